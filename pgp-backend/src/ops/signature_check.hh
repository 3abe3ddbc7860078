// What each signature of a message or a detached signature means, judged by our certificate
// model at the current time, not by RNP: RNP reports a revoked signer like a text that does not
// match, and judges expiry at the signature's creation time.
//
// A signature is malformed when its subpacket areas are oversized (screen_signatures: such a
// packet never reaches RNP). Each signature RNP reports is, in this order of tests: by a missing
// key (no certificate stored), malformed, by a certificate without a valid self-signature now
// ("unbound"), by a bad key (revoked, in a revoked or expired certificate, expired, or not a
// signing key of the certificate now), good, or bad (it does not verify). Traces go to the
// scope "Helper::check".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <rnp/rnp.h>

#include "keystore/keystore.hh"
#include "ops/message_keys.hh"
#include "records.hh"

namespace Tavo::Pgp {

struct SignatureTallies {
    std::uint64_t good = 0;
    std::uint64_t revoked = 0;
    std::uint64_t expired = 0;
    std::uint64_t bad_key = 0;
    std::uint64_t bad_signature = 0;
};

// A signature judged malformed before RNP saw it.
struct MalformedSignature {
    std::size_t position;     // among all the signatures, from 0
    std::string hash_prefix;  // four hex digits
    std::string issuer;       // key ID, or "(none)"
    std::string why;
};

// The signature packets RNP is to judge, joined, and in `malformed` the others: those with a
// hashed or an unhashed subpacket area of more than 10,000 octets. No signature needs that much,
// GnuPG refuses more too, and a signer could otherwise make every reader hash and store it.
std::vector<std::uint8_t> screen_signatures(std::span<const std::span<const std::uint8_t>> packets,
                                            std::vector<MalformedSignature>& malformed);

// Classifies every signature: those in `malformed` and every signature result of the executed
// `op` (none when it is null), in the order the signatures came. The certificates come from
// `keys` (what was handed to RNP), else from `keystore`. Each certificate that made a good
// signature is added once to `signers`.
void check_signatures(rnp_op_verify_t op, const std::vector<MalformedSignature>& malformed, const MessageKeys* keys,
                      Keystore& keystore, std::int64_t now, SignatureTallies& tallies, StringList& signers);

}  // namespace Tavo::Pgp
