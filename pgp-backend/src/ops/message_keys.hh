// The keys RNP asks for while it checks the signatures of a message: the certificate stored
// with a key of that ID or fingerprint is handed over in its public form; nothing happens when
// the store has none, or when RNP asks for a secret key (its second try for a signer's key:
// there is nothing more to give).
//
// Thread-safety: none; one per RNP context, used on the thread of the export call.
#pragma once

#include <map>
#include <string_view>

#include "keystore/keystore.hh"
#include "openpgp/cert.hh"
#include "rnp/ffi.hh"

namespace Tavo::Pgp {

class MessageKeys final : public rnp::KeyProvider {
public:
    // Serves `context` from `keystore` until destroyed; both must outlive it.
    MessageKeys(rnp::Context& context, Keystore& keystore);
    ~MessageKeys() override;
    MessageKeys(const MessageKeys&) = delete;
    MessageKeys& operator=(const MessageKeys&) = delete;

    void request(std::string_view identifier_type, std::string_view identifier, bool secret) override;

    // Our copy of the certificate handed over under this primary fingerprint, or nullptr.
    const openpgp::Cert* cert(const openpgp::Fingerprint& primary) const;

private:
    rnp::Context& context_;
    Keystore& keystore_;
    std::map<openpgp::Fingerprint, openpgp::Cert> certs_;  // handed over, by primary fingerprint
};

}  // namespace Tavo::Pgp
