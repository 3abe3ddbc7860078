// Feeds arbitrary bytes to the armor decoder, the packet reader, the certificate parser and the
// user-ID functions. Beyond "no crash" it checks two properties that hostile input must not
// break: a parsed certificate serialises to bytes that parse back to the same certificate, and
// armor round-trips any data.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "openpgp/armor.hh"
#include "openpgp/cert.hh"
#include "openpgp/fingerprint.hh"
#include "openpgp/userid.hh"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void parse_and_round_trip(std::span<const std::uint8_t> packets) {
    openpgp::CertReader reader(packets);
    for (int i = 0; i < 64; ++i) {
        openpgp::Result<std::optional<openpgp::Cert>> next = reader.next();
        if (!next || !next->has_value()) return;
        const openpgp::Cert& cert = **next;
        const std::vector<std::uint8_t> stored = openpgp::serialize(cert);
        openpgp::Result<openpgp::Cert> again = openpgp::parse_cert(stored);
        check(again.ok());
        check(again->fingerprint() == cert.fingerprint());
        check(openpgp::serialize(*again) == stored);
        check(again->has_secret() == cert.has_secret());
        for (const openpgp::UserIdComponent& uid : cert.user_ids) {
            (void)openpgp::user_id_address(uid.text());
            for (const openpgp::Signature& sig : uid.signatures) {
                (void)sig.issuers();
                (void)sig.revocation_reason();
                (void)sig.hashed_part();
            }
        }
        (void)openpgp::serialize(cert, false);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);

    parse_and_round_trip(input);
    if (openpgp::Result<openpgp::Armored> armored = openpgp::armor_decode(input)) {
        parse_and_round_trip(armored->data);
        const std::string text = openpgp::armor_encode(armored->label, armored->headers, armored->data);
        openpgp::Result<openpgp::Armored> again = openpgp::armor_decode(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        check(again.ok() && again->data == armored->data);
    }

    // Short texts only: user IDs and fingerprints are small, and IDNA is slow on megabytes.
    if (size <= 512) {
        const std::string text = openpgp::utf8_lossy(input);
        (void)openpgp::normalized_email(text);
        (void)openpgp::user_id_uri(text);
        (void)openpgp::user_id_name(text);
        (void)openpgp::parse_fingerprint_lenient(text);
    }
    return 0;
}
