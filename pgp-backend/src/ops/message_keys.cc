/*
 * Feeds RNP the stored certificates it asks for while it checks signatures. The object registers
 * itself as the context's key provider for its whole lifetime. On each public-key request it
 * parses the identifier, looks it up in the keystore, imports the certificate into the context and
 * keeps a copy indexed by primary fingerprint. cert() later reads that copy.
 */
#include "ops/message_keys.hh"

#include <optional>

namespace Tavo::Pgp {

namespace {

// The key handle RNP names by ("keyid" or "fingerprint", in hexadecimal); none for anything else.
std::optional<openpgp::KeyHandle> key_handle(std::string_view identifier_type, std::string_view identifier) {
    // Both kinds of identifier are parsed leniently. A key ID is accepted only when the parsed
    // bytes have exactly the key ID length.
    openpgp::Result<openpgp::KeyHandle> parsed = openpgp::parse_fingerprint_lenient(identifier);
    if (!parsed) return std::nullopt;
    if (identifier_type == "fingerprint") return std::move(parsed).value();
    if (identifier_type == "keyid" && parsed->bytes().size() == openpgp::KeyId::kSize) {
        return openpgp::KeyHandle(openpgp::KeyHandle::Kind::KeyId, parsed->bytes());
    }
    return std::nullopt;
}

}  // namespace

MessageKeys::MessageKeys(rnp::Context& context, Keystore& keystore) : context_(context), keystore_(keystore) {
    context_.set_key_provider(this);
}

// Unregistering here keeps the context from calling a provider that has already been destroyed.
MessageKeys::~MessageKeys() { context_.set_key_provider(nullptr); }

void MessageKeys::request(std::string_view identifier_type, std::string_view identifier, bool secret) {
    if (secret) return;
    const std::optional<openpgp::KeyHandle> handle = key_handle(identifier_type, identifier);
    if (!handle) return;
    // Lookup failures only lose this signer's certificate.
    Result<CertLookup> found = keystore_.cert_find_with_key_handle(*handle, false);
    // Each certificate is imported only once, even when RNP asks for several of its keys.
    if (!found.ok() || certs_.contains(found.value().cert.fingerprint())) return;
    // The copy is kept only when import returns false. A certificate the context did not take is
    // therefore never returned by cert().
    if (context_.import(found.value().cert, false)) return;
    certs_.emplace(found.value().cert.fingerprint(), std::move(found.value().cert));
}

const openpgp::Cert* MessageKeys::cert(const openpgp::Fingerprint& primary) const {
    const auto it = certs_.find(primary);
    return it == certs_.end() ? nullptr : &it->second;
}

}  // namespace Tavo::Pgp
