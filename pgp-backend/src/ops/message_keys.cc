#include "ops/message_keys.hh"

#include <algorithm>

#include "frame.hh"
#include "ops/secret_keys.hh"

namespace Tavo::Pgp {

namespace {

constexpr const char* kDecryptScope = "Helper::decrypt";

// The key handle RNP names by ("keyid" or "fingerprint", in hexadecimal); none for anything else.
std::optional<openpgp::KeyHandle> key_handle(std::string_view identifier_type, std::string_view identifier) {
    openpgp::Result<openpgp::KeyHandle> parsed = openpgp::parse_fingerprint_lenient(identifier);
    if (!parsed) return std::nullopt;
    if (identifier_type == "fingerprint") return std::move(parsed).value();
    if (identifier_type == "keyid" && parsed->bytes().size() == openpgp::KeyId::kSize) {
        return openpgp::KeyHandle(openpgp::KeyHandle::Kind::KeyId, parsed->bytes());
    }
    return std::nullopt;
}

std::optional<openpgp::KeyId> key_id_of(const openpgp::KeyHandle& handle) {
    if (handle.kind() != openpgp::KeyHandle::Kind::KeyId || handle.bytes().size() != openpgp::KeyId::kSize) {
        return std::nullopt;
    }
    std::array<std::uint8_t, openpgp::KeyId::kSize> id{};
    std::copy(handle.bytes().begin(), handle.bytes().end(), id.begin());
    return openpgp::KeyId(id);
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

MessageKeys::MessageKeys(rnp::Context& context, Keystore& keystore, std::optional<SecretKeys> secret_keys)
    : context_(context), keystore_(keystore), secret_keys_(secret_keys) {
    context_.set_key_provider(this);
}

MessageKeys::~MessageKeys() { context_.set_key_provider(nullptr); }

void MessageKeys::request(std::string_view identifier_type, std::string_view identifier, bool secret) {
    std::string asked = std::string(identifier_type) + ":" + std::string(identifier);
    if (!secret) {
        public_requests_.insert(std::move(asked));
        give_public(identifier_type, identifier);
        return;
    }
    // Verification needs no secret key; a signer's key asked for again has been given already.
    if (!secret_keys_ || public_requests_.contains(asked)) return;
    if (identifier_type != "keyid" && identifier_type != "fingerprint") return;
    const std::optional<openpgp::KeyHandle> handle = key_handle(identifier_type, identifier);
    if (const std::optional<openpgp::KeyId> id = handle ? key_id_of(*handle) : std::nullopt) {
        if (id->is_wildcard()) return;  // RNP cannot use a hidden recipient; the caller searches
        const auto addressed = [&](const openpgp::PkeskEntry& p) { return p.recipient == *id; };
        if (std::any_of(secret_keys_->pkesks.begin(), secret_keys_->pkesks.end(), addressed)) {
            if (secret_keys_->unlock) give_secret_for(*id);
            return;
        }
    }
    nested_ = true;
}

bool MessageKeys::unlock(const openpgp::Cert& cert, const openpgp::Key& key) {
    if (!secret_keys_) return false;
    if (const auto tried = unlocked_.find(key.fingerprint); tried != unlocked_.end()) return tried->second;
    if (!give_secret(cert, key)) return false;
    Outcome failed = get_decrypted_key(context_, key, *secret_keys_->passphrase);
    if (failed) secret_keys_->failures->record(std::move(*failed));
    unlocked_.emplace(key.fingerprint, !failed);
    return !failed;
}

bool MessageKeys::give_secret_keys_ahead() {
    if (!secret_keys_ || !secret_keys_->unlock) return false;
    for (const openpgp::PkeskEntry& pkesk : secret_keys_->pkesks) {
        if (pkesk.is_wildcard()) continue;
        give_secret_for(pkesk.recipient);
        if (usable_.contains(pkesk.recipient)) return true;
    }
    return false;
}

const openpgp::Cert* MessageKeys::cert(const openpgp::Fingerprint& primary) const {
    const auto it = certs_.find(primary);
    return it == certs_.end() ? nullptr : &it->second;
}

std::optional<Cause> MessageKeys::import(const openpgp::Cert& cert, bool with_secret) {
    if (std::optional<Cause> failed = context_.import(cert, with_secret)) return failed;
    if (with_secret) with_secret_.insert(cert.fingerprint());
    certs_.insert_or_assign(cert.fingerprint(), cert);
    return std::nullopt;
}

void MessageKeys::give_public(std::string_view identifier_type, std::string_view identifier) {
    const std::optional<openpgp::KeyHandle> handle = key_handle(identifier_type, identifier);
    if (!handle) return;
    // Lookup failures only lose this signer's certificate.
    Result<CertLookup> found = keystore_.cert_find_with_key_handle(*handle, false);
    if (!found.ok() || certs_.contains(found.value().cert.fingerprint())) return;
    (void)import(found.value().cert, false);
}

bool MessageKeys::give_secret(const openpgp::Cert& cert, const openpgp::Key& key) {
    if (with_secret_.contains(cert.fingerprint())) return true;
    std::optional<Cause> failed = import(cert, true);
    if (failed && trace_enabled()) {
        trace_in_scope(kDecryptScope, "Creating keypair for " + key.fingerprint.hex() + ": " + failed->to_string());
    }
    return !failed;
}

void MessageKeys::give_secret_for(const openpgp::KeyId& recipient) {
    Result<CertLookup> found = keystore_.cert_find_with_key(recipient, false);
    if (!found.ok() || !found.value().secret) return;
    const openpgp::Cert& cert = found.value().cert;
    if (with_secret_.contains(cert.fingerprint())) return;
    const openpgp::Key* key = cert.find_key(recipient);
    if (key == nullptr) {
        if (trace_enabled()) {
            trace_in_scope(kDecryptScope, "Inconsistent DB: cert " + cert.fingerprint_hex() +
                                              " doesn't contain a subkey with keyid " + recipient.hex() +
                                              ", but DB says it does!");
        }
        return;
    }
    if (!give_secret(cert, *key)) return;
    // Every key of this certificate that the message addresses, now: RNP does not ask again. A
    // key that cannot open its PKESK (hidden from RNP) is not unlocked for it.
    for (const openpgp::PkeskEntry& pkesk : secret_keys_->pkesks) {
        const openpgp::Key* addressed = cert.find_key(pkesk.recipient);
        if (addressed == nullptr || !addressed->has_secret() || !openpgp::pkesk_fits_key(pkesk, *addressed)) continue;
        if (unlock(cert, *addressed)) usable_.insert(addressed->key_id);
    }
}

}  // namespace Tavo::Pgp
