// What each signature of a message or a detached signature means, judged by our certificate
// model at the current time, not by RNP: RNP reports a revoked signer like a text that does not
// match, and judges expiry at the signature's creation time.
//
// Each signature RNP reports is, in this order of tests: by a missing key (no certificate
// stored), malformed, by a certificate without a valid self-signature now ("unbound"), by a bad
// key (revoked, in a revoked or expired certificate, expired, or not a signing key of the
// certificate now), good, or bad (it does not verify). Traces go to the scope "Helper::check".
#pragma once

#include <cstdint>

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

// Classifies every signature result of the executed `op`. The certificates come from `keys`
// (what was handed to RNP), else from `keystore`. Each certificate that made a good signature
// is added once to `signers`.
void check_signatures(rnp_op_verify_t op, const MessageKeys& keys, Keystore& keystore, std::int64_t now,
                      SignatureTallies& tallies, StringList& signers);

}  // namespace Tavo::Pgp
