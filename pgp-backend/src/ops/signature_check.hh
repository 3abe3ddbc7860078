// What each signature of a message or a detached signature means, judged by our own code at the
// current time: the signer's certificate from keys.db, the signature checked with Botan, and the
// certificate and key judged by our certificate model. RNP is not asked: it writes what it finds
// wrong with a signature to standard error, and judges expiry at the signature's creation time.
//
// Each signature is, in this order of tests: malformed when its packet cannot be read as a v3
// or v4 signature or has a subpacket area of more than 10,000 octets; by a missing key when
// keys.db holds no certificate with a key it names as its issuer; malformed when it cannot be
// checked (no signature of a document, no creation time, an unknown critical subpacket, hash or
// public-key algorithm); by a bad key that is refused (openpgp::refused_key) when its certificate
// has no valid self-signature now; by a certificate without a valid self-signature now, or by a
// key created after the signature, which no binding covered when it was made ("unbound"); by a
// bad key (revoked, in a revoked or expired certificate, expired, refused, or not a signing key of the
// certificate now); bad when it does not verify, has expired or was made in the future; else
// good. Only the first 100 signatures are judged so; every later one is malformed ("too many
// signatures") without being read further. Traces go to the scope "Helper::check".
#pragma once

#include <cstdint>
#include <span>

#include "keystore/keystore.hh"
#include "records.hh"

namespace Tavo::Pgp {

struct SignatureTallies {
    std::uint64_t good = 0;
    std::uint64_t revoked = 0;
    std::uint64_t expired = 0;
    std::uint64_t bad_key = 0;
    std::uint64_t bad_signature = 0;
};

// Classifies every signature packet in `runs` (each run whole packets one after the other, the
// runs in the order the message holds them; other packets among them are passed over) as a
// signature over `document`. Each certificate that made a good signature is added once to
// `signers`.
void check_signatures(std::span<const std::span<const std::uint8_t>> runs, std::span<const std::uint8_t> document,
                      Keystore& keystore, std::int64_t now, SignatureTallies& tallies, StringList& signers);

}  // namespace Tavo::Pgp
