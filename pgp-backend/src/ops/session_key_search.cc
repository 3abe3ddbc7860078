#include "ops/session_key_search.hh"

#include <string>
#include <vector>

#include "frame.hh"
#include "ops/secret_keys.hh"

namespace Tavo::Pgp {

namespace {

constexpr const char* kScope = "Helper::decrypt";

template <class MakeMessage>
void trace(MakeMessage&& make) {
    if (trace_enabled()) trace_in_scope(kScope, make());
}

// "display: cause: cause" of a lookup failure, for a trace line.
std::string error_text(const BackendError& error) {
    std::string text = error.display();
    if (const Cause* cause = error.cause()) text += ": " + cause->to_string();
    return text;
}

}  // namespace

void UnlockFailures::record(BackendError failure) {
    if (failure.kind() == BackendError::Kind::PassphraseRequired) {
        passphrase_missing_ = true;
    } else {
        wrong_passphrase_ = std::move(failure);
    }
}

BackendError UnlockFailures::outcome() const {
    if (wrong_passphrase_) return *wrong_passphrase_;
    if (passphrase_missing_) return BackendError::PassphraseRequired();
    return BackendError::DecryptNoKey(Cause("No key"));
}

Result<openpgp::SessionKey> SessionKeySearch::find(std::span<const openpgp::PkeskEntry> pkesks, const Check& check) {
    TraceScope scope(kScope);
    scope.trace([&] { return std::to_string(pkesks.size()) + " PKESKs"; });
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
            if (lookup.error().kind() != BackendError::Kind::KeyNotFound) {
                scope.trace([&] { return "Error looking up " + key_id + ": " + error_text(lookup.error()); });
            }
            continue;
        }
        const openpgp::Cert& cert = lookup.value().cert;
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
        if (!key->has_secret()) continue;
        // A packet this key cannot open (another curve's point) is not worth its unlocking.
        if (!openpgp::pkesk_fits_key(pkesk, *key)) {
            scope.trace([&] { return "Failed to decrypt PKESK for " + key->fingerprint.hex(); });
            continue;
        }
        std::optional<openpgp::SessionKey> session_key = try_key(*key, pkesk);
        if (!session_key) continue;
        decided = true;
        if (check(*session_key)) found = std::move(session_key);
    }
    if (found) return std::move(*found);
    if (hidden && !decided) {
        Result<std::optional<openpgp::SessionKey>> searched = search_hidden_recipients(pkesks, check);
        if (!searched.ok()) return std::move(searched).error();
        if (searched.value()) return std::move(*searched.value());
    }
    return failures_.outcome();
}

Result<std::optional<openpgp::SessionKey>> SessionKeySearch::search_hidden_recipients(
    std::span<const openpgp::PkeskEntry> pkesks, const Check& check) {
    Result<std::vector<CertLookup>> certs = keystore_.cert_all(true);
    if (!certs.ok()) return std::move(certs).error();
    for (const openpgp::PkeskEntry& pkesk : pkesks) {
        if (!pkesk.is_wildcard()) continue;
        // Only the first packet that some key opens is searched: another key opens a packet not
        // made for it about once in 2^32 tries, and each candidate costs a decryption.
        bool opened = false;
        for (const CertLookup& lookup : certs.value()) {
            const openpgp::Cert& cert = lookup.cert;
            std::vector<const openpgp::Key*> keys{&cert.primary};
            for (const openpgp::SubkeyComponent& sub : cert.subkeys) keys.push_back(&sub.key);
            for (const openpgp::Key* key : keys) {
                if (!key->has_secret() || !openpgp::pkesk_fits_key(pkesk, *key)) continue;
                std::optional<openpgp::SessionKey> session_key = try_key(*key, pkesk);
                if (!session_key) continue;
                opened = true;
                const std::string fpr = key->fingerprint.hex();
                trace([&] { return "wildcard recipient appears to be " + fpr; });
                if (!check(*session_key)) {
                    trace([&] { return "Failed to decrypt message using ESK decrypted by " + fpr; });
                    continue;
                }
                recipients_.add(cert.fingerprint_hex(), true);
                return std::optional<openpgp::SessionKey>(std::move(*session_key));
            }
        }
        if (opened) break;
    }
    return std::optional<openpgp::SessionKey>();
}

std::optional<openpgp::SessionKey> SessionKeySearch::try_key(const openpgp::Key& key, const openpgp::PkeskEntry& pkesk) {
    const openpgp::SessionKeyDecryptor* ready = decryptor(key);
    if (ready == nullptr) return std::nullopt;
    openpgp::Result<openpgp::SessionKey> session_key = ready->decrypt(pkesk.algorithm, pkesk.fields);
    if (!session_key) {
        trace([&] { return "Failed to decrypt PKESK for " + key.fingerprint.hex(); });
        return std::nullopt;
    }
    return std::move(session_key).value();
}

const openpgp::SessionKeyDecryptor* SessionKeySearch::decryptor(const openpgp::Key& key) {
    if (const auto made = decryptors_.find(key.fingerprint); made != decryptors_.end()) {
        return made->second ? &*made->second : nullptr;
    }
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
