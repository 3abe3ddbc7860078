// The keys RNP asks for while it reads one message, answered from the key store.
//
// * A public key (a signer's): the certificate stored with a key of that ID or fingerprint is
//   handed over in its public form; nothing happens when the store has none.
// * A secret key for a PKESK in front of the message's encryption container: the certificate
//   holding that key is handed over with its secret keys, and every key of it that such a
//   PKESK addresses is unlocked with the call's passphrase, in PKESK order. Unlocking failures
//   are remembered for the outcome. RNP asks once per certificate it lacks, so a key is
//   unlocked now or never. No key is unlocked twice: a key tried once keeps its outcome for
//   every later reading in the same context (the search for a hidden recipient has RNP read
//   again, once for each key it tries on each hidden recipient).
// * A secret key asked for right after the public one: RNP's second try for a signer's key;
//   there is nothing more to give.
// * Any other secret key belongs to an encryption container inside the decrypted data; it is
//   refused and remembered (`nested`).
//
// Thread-safety: none; one per RNP context, used on the thread of the export call.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "error.hh"
#include "keystore/keystore.hh"
#include "openpgp/cert.hh"
#include "openpgp/scan.hh"
#include "rnp/ffi.hh"
#include "state.hh"

namespace Tavo::Pgp {

// The unlocking failures of one decryption, across every PKESK and every attempt: without a
// success, the last wrong passphrase wins over a missing one, and both over "No key".
class UnlockFailures {
public:
    // Keeps a PassphraseRequired or WrongPassphrase outcome.
    void record(BackendError failure);
    // What a decryption without a usable key ends in.
    BackendError outcome() const;

private:
    bool passphrase_missing_ = false;
    std::optional<BackendError> wrong_passphrase_;
};

class MessageKeys final : public rnp::KeyProvider {
public:
    // How secret keys for PKESKs are given (absent: only public keys are, as in verification).
    struct SecretKeys {
        std::span<const openpgp::PkeskEntry> pkesks;  // in front of the container; may be empty
        bool unlock = true;  // false: those requests are recognised but answered elsewhere
        const std::optional<Passphrase>* passphrase = nullptr;
        UnlockFailures* failures = nullptr;
    };

    // Serves `context` from `keystore` until destroyed; both must outlive it.
    MessageKeys(rnp::Context& context, Keystore& keystore, std::optional<SecretKeys> secret_keys);
    ~MessageKeys() override;
    MessageKeys(const MessageKeys&) = delete;
    MessageKeys& operator=(const MessageKeys&) = delete;

    void request(std::string_view identifier_type, std::string_view identifier, bool secret) override;

    // Makes `key` of `cert` usable for decryption in the context: the certificate is handed over
    // with its secret keys (once) and the key unlocked with the call's passphrase (once; later
    // calls give the first outcome). False when it cannot be used; a failure to unlock is
    // recorded, a failure to hand over traced. Requires secret keys to be given.
    bool unlock(const openpgp::Cert& cert, const openpgp::Key& key);

    // Hands over ahead of RNP, in PKESK order, what RNP would ask for first: the secret keys
    // the PKESKs address, until one of them is usable (unprotected or unlocked). True when one
    // is. Without one RNP cannot open the container, and says so on standard error: the
    // caller then leaves it unasked.
    bool give_secret_keys_ahead();

    // Whether a secret key for an inner encryption container was refused.
    bool nested() const noexcept { return nested_; }
    // Our copy of the certificate handed over under this primary fingerprint, or nullptr.
    const openpgp::Cert* cert(const openpgp::Fingerprint& primary) const;

private:
    std::optional<Cause> import(const openpgp::Cert& cert, bool with_secret);
    void give_public(std::string_view identifier_type, std::string_view identifier);
    void give_secret_for(const openpgp::KeyId& recipient);
    // Hands `cert` over with its secret keys unless that is done; a failure is traced for `key`.
    bool give_secret(const openpgp::Cert& cert, const openpgp::Key& key);

    rnp::Context& context_;
    Keystore& keystore_;
    std::optional<SecretKeys> secret_keys_;
    std::map<openpgp::Fingerprint, openpgp::Cert> certs_;  // handed over, by primary fingerprint
    std::set<openpgp::Fingerprint> with_secret_;           // of those, handed over with secret keys
    std::map<openpgp::Fingerprint, bool> unlocked_;        // keys tried: usable or not
    std::set<openpgp::KeyId> usable_;                      // keys handed over ready to decrypt
    std::set<std::string> public_requests_;                // "<type>:<identifier>"
    bool nested_ = false;
};

}  // namespace Tavo::Pgp
