/*
 * Implements SessionKeySearch and UnlockFailures. find walks the addressed packets and, when none
 * yields a candidate, falls back to search_hidden_recipients. Both paths try keys only through
 * try_key, which spends the shared operations_ budget and asks decryptor for a per-fingerprint
 * cached decryptor. Unlock failures collect in failures_, and UnlockFailures::outcome turns them
 * into the error returned when no session key is accepted.
 */
#include "ops/session_key_search.hh"

#include <string>
#include <vector>

#include "frame.hh"
#include "ops/key_validity.hh"
#include "ops/secret_keys.hh"

namespace Tavo::Pgp {

namespace {

// The TraceScope in find and the free trace helper share this scope, so lines from try_key and the
// hidden search land alongside find's own.
constexpr const char* kScope = "Helper::decrypt";
// Each try of a key on a packet is one private-key operation (15 ms for RSA-4096), and a
// message may carry any number of packets: more recipients than this are not searched.
constexpr std::size_t kMaxPrivateKeyOperations = 100;

template <class MakeMessage>
void trace(MakeMessage&& make) {
    // make() runs only when tracing is on, so building hex fingerprints costs nothing otherwise.
    if (trace_enabled()) trace_in_scope(kScope, make());
}

// "display: cause: cause" of a lookup failure, for a trace line.
std::string error_text(const BackendError& error) {
    std::string text = error.display();
    if (const Cause* cause = error.cause()) text += ": " + cause->to_string();
    return text;
}

}  // namespace

// A missing passphrase only sets a flag, while any other failure replaces the stored one. For
// example, WrongPassphrase followed by KeyUnsuitable leaves KeyUnsuitable as the result.
void UnlockFailures::record(BackendError failure) {
    if (failure.kind() == BackendError::Kind::PassphraseRequired) {
        passphrase_missing_ = true;
    } else {
        wrong_passphrase_ = std::move(failure);
    }
}

// A stored failure outranks a missing passphrase, and both outrank "No key", whatever order they
// were recorded in.
BackendError UnlockFailures::outcome() const {
    if (wrong_passphrase_) return *wrong_passphrase_;
    if (passphrase_missing_) return BackendError::PassphraseRequired();
    return BackendError::DecryptNoKey(Cause("No key"));
}

Result<openpgp::SessionKey> SessionKeySearch::find(std::span<const openpgp::PkeskEntry> pkesks, const Check& check) {
    TraceScope scope(kScope);
    scope.trace([&] { return std::to_string(pkesks.size()) + " PKESKs"; });
    // Set when any wildcard packet is seen; it is the only thing that enables the hidden search.
    bool hidden = false;
    // The first session key a packet yields decides: its check is the decryption of the whole
    // container, so one forged packet after another must not buy one decryption each.
    bool decided = false;
    std::optional<openpgp::SessionKey> found;
    for (const openpgp::PkeskEntry& pkesk : pkesks) {
        if (pkesk.is_wildcard()) {
            hidden = true;
            continue;
        }
        const std::string key_id = pkesk.recipient.hex();
        scope.trace([&] { return "Considering PKESK for " + key_id; });
        Result<CertLookup> lookup = keystore_.cert_find_with_key(pkesk.recipient, false);
        if (!lookup.ok()) {
            // An unknown recipient is the normal case and is not traced; any other lookup error is
            // traced, and the packet is skipped either way.
            if (lookup.error().kind() != BackendError::Kind::KeyNotFound) {
                scope.trace([&] { return "Error looking up " + key_id + ": " + error_text(lookup.error()); });
            }
            continue;
        }
        const openpgp::Cert& cert = lookup.value().cert;
        // Added before the secret and decided tests, so every addressed stored certificate becomes
        // a recipient, even after a session key is found.
        recipients_.add(cert.fingerprint_hex(), true);
        if (!lookup.value().secret || decided) continue;
        const openpgp::Key* key = cert.find_key(pkesk.recipient);
        if (key == nullptr) {
            scope.trace([&] {
                return "Inconsistent DB: cert " + cert.fingerprint_hex() + " doesn't contain a subkey with keyid " +
                       key_id + ", but DB says it does!";
            });
            continue;
        }
        // The store says this certificate has secret keys, but this particular key may still lack
        // secret material, for example a stub.
        if (!key->has_secret()) continue;
        // A packet this key cannot open (another curve's point) is not worth its unlocking.
        if (!openpgp::pkesk_fits_key(pkesk, *key)) {
            scope.trace([&] { return "Failed to decrypt PKESK for " + key->fingerprint.hex(); });
            continue;
        }
        std::optional<openpgp::SessionKey> session_key = try_key(*key, pkesk);
        if (!session_key) continue;
        // Set even when check rejects the key, so a rejected candidate still ends all key tries on
        // later packets, and the hidden search is skipped.
        decided = true;
        if (check(*session_key)) found = std::move(session_key);
    }
    if (found) return std::move(*found);
    // The hidden search is skipped once the budget is spent, so it never starts with zero
    // operations left.
    if (hidden && !decided && operation_left()) {
        Result<std::optional<openpgp::SessionKey>> searched = search_hidden_recipients(pkesks, check);
        if (!searched.ok()) return std::move(searched).error();
        if (searched.value()) return std::move(*searched.value());
    }
    return failures_.outcome();
}

Result<std::optional<openpgp::SessionKey>> SessionKeySearch::search_hidden_recipients(
    std::span<const openpgp::PkeskEntry> pkesks, const Check& check) {
    Result<std::vector<CertLookup>> certs = keystore_.cert_all(true);
    // A failure to list the store is returned as is, instead of an unlock outcome.
    if (!certs.ok()) return std::move(certs).error();
    // Only keys that may encrypt: a message is never encrypted to a certifying or signing key.
    struct Candidate {
        const openpgp::Cert* cert;
        const openpgp::Key* key;
    };
    std::vector<Candidate> candidates;
    const std::int64_t now = now_seconds();
    for (const CertLookup& lookup : certs.value()) {
        const openpgp::Result<openpgp::ValidCert> valid = openpgp::ValidCert::make(lookup.cert, now);
        // Certificates that do not validate at this moment contribute no candidates.
        if (!valid) continue;
        for (const openpgp::ValidKey& key : valid->keys()) {
            if (key.can_encrypt() && key.key->has_secret()) candidates.push_back({&lookup.cert, key.key});
        }
    }
    for (const openpgp::PkeskEntry& pkesk : pkesks) {
        if (!pkesk.is_wildcard()) continue;
        // Only the first packet that some key opens is searched: another key opens a packet not
        // made for it about once in 2^32 tries, and each candidate costs a decryption.
        bool opened = false;
        for (const Candidate& candidate : candidates) {
            const openpgp::Key& key = *candidate.key;
            if (!openpgp::pkesk_fits_key(pkesk, key)) continue;
            std::optional<openpgp::SessionKey> session_key = try_key(key, pkesk);
            if (!session_key) {
                // Once the budget is spent, the whole hidden search stops; otherwise an unlock or
                // decrypt failure only moves on to the next key.
                if (spent_) return std::optional<openpgp::SessionKey>();
                continue;
            }
            opened = true;
            const std::string fpr = key.fingerprint.hex();
            trace([&] { return "wildcard recipient appears to be " + fpr; });
            if (!check(*session_key)) {
                trace([&] { return "Failed to decrypt message using ESK decrypted by " + fpr; });
                // The packet still counts as opened, so the remaining candidates are tried on it,
                // but later wildcard packets are not.
                continue;
            }
            recipients_.add(candidate.cert->fingerprint_hex(), true);
            return std::optional<openpgp::SessionKey>(std::move(*session_key));
        }
        if (opened) break;
    }
    return std::optional<openpgp::SessionKey>();
}

std::optional<openpgp::SessionKey> SessionKeySearch::try_key(const openpgp::Key& key, const openpgp::PkeskEntry& pkesk) {
    // The budget is checked before unlocking, so no costly passphrase derivation happens once it
    // is spent.
    if (!operation_left()) return std::nullopt;
    const openpgp::SessionKeyDecryptor* ready = decryptor(key);
    if (ready == nullptr) return std::nullopt;
    // The operation is counted before decrypting, so failed decryptions use up the budget too.
    ++operations_;
    openpgp::Result<openpgp::SessionKey> session_key = ready->decrypt(pkesk.algorithm, pkesk.fields);
    if (!session_key) {
        trace([&] { return "Failed to decrypt PKESK for " + key.fingerprint.hex(); });
        return std::nullopt;
    }
    return std::move(session_key).value();
}

bool SessionKeySearch::operation_left() {
    if (operations_ < kMaxPrivateKeyOperations) return true;
    if (!spent_) {
        trace([] {
            return "Not trying the remaining PKESKs: " + std::to_string(kMaxPrivateKeyOperations) +
                   " private-key operations done";
        });
    }
    // Set on every refusal, but the trace above fires only on the first one.
    spent_ = true;
    return false;
}

const openpgp::SessionKeyDecryptor* SessionKeySearch::decryptor(const openpgp::Key& key) {
    if (const auto made = decryptors_.find(key.fingerprint); made != decryptors_.end()) {
        // A cached empty entry stands for a key that already failed, so it is neither unlocked
        // again nor its failure recorded twice.
        return made->second ? &*made->second : nullptr;
    }
    // The slot is inserted before unlocking, so every failure path below leaves an empty entry
    // cached. std::map references stay valid across later insertions.
    std::optional<openpgp::SessionKeyDecryptor>& slot = decryptors_[key.fingerprint];
    Result<UnlockedKey> unlocked = get_decrypted_key(key, passphrase_);
    if (!unlocked.ok()) {
        failures_.record(std::move(unlocked).error());
        return nullptr;
    }
    openpgp::Result<openpgp::SessionKeyDecryptor> made =
        openpgp::SessionKeyDecryptor::make(key, unlocked.value().secret);
    if (!made) {
        trace([&] { return "Creating keypair for " + key.fingerprint.hex() + ": " + made.error().to_string(); });
        return nullptr;
    }
    slot.emplace(std::move(made).value());
    return &*slot;
}

}  // namespace Tavo::Pgp
