/*
 * Checks a certificate at a given time, chooses the keys that hold secret material for a key flag,
 * unlocks them with the session passphrase, and gives RNP a copy of the certificate carrying the
 * unlocked material. Callers go in that order: validate_for_use, then secret_key_candidates, then
 * get_first_decrypted_key or get_decrypted_key per key, then hand_over_unlocked, and last key_pair
 * to get RNP's handle for a key.
 */
#include "ops/secret_keys.hh"

#include <algorithm>

#include "frame.hh"

namespace Tavo::Pgp {

namespace {

constexpr const char* kScope = "_pgp_get_decrypted_key";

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
        // Skips revoked keys, keys without secret material, and keys whose flags share no bit with
        // filter.flag. With alive_only, expired keys are skipped too. The order of cert.keys() is
        // kept, so the primary key comes first when it qualifies.
        if (key.revoked() || !key.key->has_secret() || (key.flags & filter.flag) == 0) continue;
        if (filter.alive_only && !key.alive) continue;
        out.push_back(key.key);
    }
    return out;
}

Result<UnlockedKey> get_decrypted_key(const openpgp::Key& key, const std::optional<Passphrase>& passphrase) {
    TraceScope scope(kScope);
    // Only protected material needs a passphrase. For any other state the material is unlocked
    // with no passphrase, even when one is configured.
    const bool is_protected = key.secret_state == openpgp::SecretState::Protected;
    if (is_protected && !passphrase) {
        scope.trace([&] { return "Can't decrypt " + key.fingerprint.hex() + ": no password configured"; });
        return BackendError::PassphraseRequired();
    }
    openpgp::Result<openpgp::SecretValues> unlocked = openpgp::unlock_secret_material(
        key, is_protected ? std::optional<std::span<const std::uint8_t>>(*passphrase) : std::nullopt);
    if (unlocked) return UnlockedKey{&key, std::move(unlocked).value()};
    const openpgp::Error& error = unlocked.error();
    // Material that does not belong to its public key must never sign or decrypt: it would make
    // signatures nobody can verify.
    if (error.kind != openpgp::ErrorKind::CannotUnlock)
        return recorded(&BackendError::KeyUnsuitable, Cause::from(error),
                        "Checking secret key material for " + key.fingerprint.hex());
    return recorded(&BackendError::WrongPassphrase, Cause::from(error),
                    "Decrypting secret key material for " + key.fingerprint.hex());
}

Result<UnlockedKey> get_first_decrypted_key(std::span<const openpgp::Key* const> candidates,
                                            const std::optional<Passphrase>& passphrase) {
    bool passphrase_missing = false;
    std::optional<BackendError> wrong_passphrase;
    // Each field keeps the last failure of its kind, so later candidates overwrite earlier ones.
    std::optional<BackendError> unsuitable;  // material that is not the key's
    for (const openpgp::Key* key : candidates) {
        Result<UnlockedKey> unlocked = get_decrypted_key(*key, passphrase);
        if (unlocked.ok()) return std::move(unlocked).value();
        BackendError& failed = unlocked.error();
        if (failed.kind() == BackendError::Kind::PassphraseRequired) {
            passphrase_missing = true;
        } else if (failed.kind() == BackendError::Kind::KeyUnsuitable) {
            unsuitable = std::move(failed);
        } else {
            wrong_passphrase = std::move(failed);
        }
    }
    // The reported error does not depend on the order in which candidates failed: a wrong
    // passphrase wins over a missing one, and a missing one wins over unsuitable material. An
    // empty candidate list reaches the unknown error below.
    if (wrong_passphrase) return std::move(*wrong_passphrase);
    if (passphrase_missing) return BackendError::PassphraseRequired();
    if (unsuitable) return std::move(*unsuitable);
    return BackendError::UnknownError(Cause("decrypting secret key material"), "empty iterator");
}

std::optional<Cause> hand_over_unlocked(rnp::Context& context, const openpgp::Cert& cert,
                                        std::span<const UnlockedKey> unlocked) {
    // The copy is needed so that the certificate in the keystore keeps its protected material.
    // Keys without a secret packet stay public even when they were unlocked.
    openpgp::Cert rnp_form = cert;
    const auto unlock = [&](openpgp::Key& key) {
        const auto it = std::find_if(unlocked.begin(), unlocked.end(),
                                     [&](const UnlockedKey& u) { return u.key->fingerprint == key.fingerprint; });
        if (it == unlocked.end() || !key.secret_packet) return;
        key.secret_part = openpgp::unprotected_secret_part(it->secret);
        key.secret_state = openpgp::SecretState::Unprotected;
    };
    unlock(rnp_form.primary);
    for (openpgp::SubkeyComponent& sub : rnp_form.subkeys) unlock(sub.key);
    return context.import(rnp_form, true);
}

Result<rnp::KeyPtr> key_pair(const rnp::Context& context, const openpgp::Key& key, const std::string& context_text) {
    // Only looks the key up in the context, so it fails when the earlier import left RNP without
    // that key.
    rnp::RnpResult<rnp::KeyPtr> handle = context.locate(key.fingerprint);
    if (!handle.ok()) return recorded_unknown_error(std::move(handle).error(), context_text);
    return std::move(handle).value();
}

}  // namespace Tavo::Pgp
