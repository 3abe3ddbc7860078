#include "ops/secret_keys.hh"

#include "frame.hh"
#include "openpgp/secret_material.hh"

namespace Tavo::Pgp {

namespace {

// Material that does not belong to its public key must never sign or decrypt: it would make
// signatures nobody can verify. `unlocked`, when given, is locked again.
Outcome check_material(const openpgp::Key& key, std::optional<std::span<const std::uint8_t>> passphrase,
                       rnp_key_handle_t unlocked) {
    const openpgp::Status checked = openpgp::check_secret_material(key, passphrase);
    if (checked) return kSuccess;
    if (unlocked != nullptr) (void)rnp_key_lock(unlocked);
    return recorded(&BackendError::KeyUnsuitable, Cause::from(checked.error()),
                    "Checking secret key material for " + key.fingerprint.hex());
}

}  // namespace

Result<openpgp::ValidCert> validate_for_use(const openpgp::Cert& cert, std::int64_t now) {
    openpgp::Result<openpgp::ValidCert> valid = openpgp::ValidCert::make(cert, now);
    if (valid) return std::move(valid).value();
    return recorded(&BackendError::KeyUnsuitable, Cause::from(valid.error()),
                    cert.fingerprint_hex() + " rejected by policy");
}

std::vector<const openpgp::Key*> secret_key_candidates(const openpgp::ValidCert& cert, SecretKeyFilter filter) {
    std::vector<const openpgp::Key*> out;
    for (const openpgp::ValidKey& key : cert.keys()) {
        if (key.revoked() || !key.key->has_secret() || (key.flags & filter.flag) == 0) continue;
        if (filter.alive_only && !key.alive) continue;
        out.push_back(key.key);
    }
    return out;
}

Outcome get_decrypted_key(rnp::Context& context, const openpgp::Key& key, const std::optional<Passphrase>& passphrase) {
    TraceScope scope("_pgp_get_decrypted_key");
    if (key.secret_state != openpgp::SecretState::Protected) return check_material(key, std::nullopt, nullptr);
    const std::string fpr = key.fingerprint.hex();
    if (!passphrase) {
        scope.trace([&] { return "Can't decrypt " + fpr + ": no password configured"; });
        return BackendError::PassphraseRequired();
    }
    rnp::RnpResult<rnp::KeyPtr> handle = context.locate(key.fingerprint);
    std::optional<Cause> failed =
        handle.ok() ? rnp::Context::unlock(handle.value().get(), *passphrase) : std::move(handle).error();
    if (!failed) return check_material(key, *passphrase, handle.value().get());
    return recorded(&BackendError::WrongPassphrase, std::move(*failed), "Decrypting secret key material for " + fpr);
}

Result<const openpgp::Key*> get_first_decrypted_key(rnp::Context& context,
                                                    std::span<const openpgp::Key* const> candidates,
                                                    const std::optional<Passphrase>& passphrase) {
    bool passphrase_missing = false;
    std::optional<BackendError> wrong_passphrase;
    std::optional<BackendError> unsuitable;  // material that is not the key's
    for (const openpgp::Key* key : candidates) {
        Outcome failed = get_decrypted_key(context, *key, passphrase);
        if (!failed) return key;
        if (failed->kind() == BackendError::Kind::PassphraseRequired) {
            passphrase_missing = true;
        } else if (failed->kind() == BackendError::Kind::KeyUnsuitable) {
            unsuitable = std::move(failed);
        } else {
            wrong_passphrase = std::move(failed);
        }
    }
    if (wrong_passphrase) return std::move(*wrong_passphrase);
    if (passphrase_missing) return BackendError::PassphraseRequired();
    if (unsuitable) return std::move(*unsuitable);
    return BackendError::UnknownError(Cause("decrypting secret key material"), "empty iterator");
}

Result<rnp::KeyPtr> key_pair(const rnp::Context& context, const openpgp::Key& key, const std::string& context_text) {
    rnp::RnpResult<rnp::KeyPtr> handle = context.locate(key.fingerprint);
    if (!handle.ok()) return recorded_unknown_error(std::move(handle).error(), context_text);
    return std::move(handle).value();
}

}  // namespace Tavo::Pgp
