// The session key of an encrypted message, searched among the stored secret keys ("Helper::decrypt").
//
// PKESKs are taken in message order. For one addressed to a key the store holds, that
// certificate becomes a recipient; when it has secret keys and nothing has been decrypted yet,
// the addressed key is unlocked with the call's passphrase, made ready to decrypt and tried on
// the packet. The first session key that passes its packet's own checks (padding or key
// unwrap, then the algorithm octet and the checksum) is the candidate, and the caller's check
// of it (on the encrypted data as a whole) decides; later packets are not tried. A hidden
// recipient (key ID zero) is searched afterwards, only when no packet yielded a candidate:
// every stored secret key whose binding lets it encrypt and that fits the packet (its
// algorithm, for ECDH its curve) is tried on it, and for the first hidden packet that some key
// opens, each key's candidate is checked in turn; the certificate whose key opens the data
// becomes the last recipient.
//
// Each key is unlocked and made ready at most once per search, however many packets it is
// tried on, and each try is one private-key operation (a key agreement for ECDH). A search
// makes at most 100 of them, addressed and hidden packets together: the packets left when they
// are spent are not tried, so a message of many forged packets costs what 100 recipients do.
// Trace lines go to the scope "Helper::decrypt": "<n> PKESKs", "Considering PKESK for <KEYID>",
// "Error looking up ...", "Inconsistent DB: ...", "Creating keypair for <FPR>: <error>", "Failed
// to decrypt PKESK for <FPR>", "Not trying the remaining PKESKs: 100 private-key operations
// done", "wildcard recipient appears to be <FPR>", "Failed to decrypt message using ESK
// decrypted by <FPR>".
//
// Thread-safety: none; one per decryption, on the thread of the export call.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>

#include "error.hh"
#include "keystore/keystore.hh"
#include "openpgp/scan.hh"
#include "openpgp/session_key.hh"
#include "records.hh"
#include "state.hh"

namespace Tavo::Pgp {

// The unlocking failures of one decryption, across every PKESK: without a success, the last
// wrong passphrase (or material that is not its key's) wins over a missing passphrase, and both
// over "No key".
class UnlockFailures {
public:
    // Keeps a PassphraseRequired, WrongPassphrase or KeyUnsuitable outcome.
    void record(BackendError failure);
    // What a decryption without a usable key ends in.
    BackendError outcome() const;

private:
    bool passphrase_missing_ = false;
    std::optional<BackendError> wrong_passphrase_;
};

class SessionKeySearch {
public:
    // Whether a candidate session key opens the encrypted data.
    using Check = std::function<bool(const openpgp::SessionKey&)>;

    // The stored certificates the PKESKs address go to `recipients`, each once. `keystore`,
    // `passphrase` and `recipients` must outlive the search.
    SessionKeySearch(Keystore& keystore, const std::optional<Passphrase>& passphrase, StringList& recipients)
        : keystore_(keystore), passphrase_(passphrase), recipients_(recipients) {}

    // The session key that one of `pkesks` (the message's, in order) yields and `check`
    // accepts. Else: the last WrongPassphrase (or KeyUnsuitable), else PassphraseRequired, else
    // DecryptNoKey "No key"; or the key store's failure to list its secret keys.
    Result<openpgp::SessionKey> find(std::span<const openpgp::PkeskEntry> pkesks, const Check& check);

private:
    // Tries `key` on `pkesk`; a failure is traced (or recorded, when the key did not unlock).
    // Nothing is tried once the call's private-key operations are spent.
    std::optional<openpgp::SessionKey> try_key(const openpgp::Key& key, const openpgp::PkeskEntry& pkesk);
    // Whether one more private-key operation may be made; the first time none may, traced.
    bool operation_left();
    // `key` unlocked and ready to decrypt, made once; nullptr when it cannot be.
    const openpgp::SessionKeyDecryptor* decryptor(const openpgp::Key& key);
    Result<std::optional<openpgp::SessionKey>> search_hidden_recipients(std::span<const openpgp::PkeskEntry> pkesks,
                                                                        const Check& check);

    Keystore& keystore_;
    const std::optional<Passphrase>& passphrase_;
    StringList& recipients_;
    UnlockFailures failures_;
    std::map<openpgp::Fingerprint, std::optional<openpgp::SessionKeyDecryptor>> decryptors_;
    std::size_t operations_ = 0;  // private-key operations made
    bool spent_ = false;          // a packet went untried for want of them
};

}  // namespace Tavo::Pgp
