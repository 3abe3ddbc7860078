// Choosing and unlocking secret keys for the operations that sign, decrypt, renew or revoke.
//
// The certificate layer picks the candidates (validated certificate, flags, liveness,
// revocation, secret material) and decrypts the chosen key's secret material itself; RNP is
// handed the key unprotected, in the export's context only: the stored certificate never
// changes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.hh"
#include "openpgp/cert.hh"
#include "openpgp/key.hh"
#include "openpgp/secret_material.hh"
#include "openpgp/validity.hh"
#include "rnp/ffi.hh"
#include "state.hh"

namespace Tavo::Pgp {

// The certificate taken at `now` under the permissive policy. Failure: KeyUnsuitable, context
// "<FPR> rejected by policy", after the diagnostic record.
Result<openpgp::ValidCert> validate_for_use(const openpgp::Cert& cert, std::int64_t now);

// Which keys may do a secret-key operation.
struct SecretKeyFilter {
    std::uint8_t flag;       // key flag required (sign 0x02, certify 0x01, ...)
    bool alive_only = true;  // false: expired keys qualify too (renewal)
};

// The keys of `cert` that are not revoked, carry real secret material (GNU stubs do not) and
// pass `filter`, primary first, then subkeys in stored order.
std::vector<const openpgp::Key*> secret_key_candidates(const openpgp::ValidCert& cert, SecretKeyFilter filter);

// A key whose secret values are known, in the clear, for this call only.
struct UnlockedKey {
    const openpgp::Key* key;
    openpgp::SecretValues secret;
};

// The secret values of `key`, checked against its public key (openpgp::unlock_secret_material)
// before anything can use them. Deriving the key from the passphrase is the costly step: a
// call does it at most once per key and hands the result on (see hand_over_unlocked).
// * Unprotected: the passphrase is not looked at.
// * Protected without a passphrase: PassphraseRequired, after the trace line "Can't decrypt
//   <FPR>: no password configured"; nothing on standard error.
// * Protected, and the passphrase does not open it: WrongPassphrase with the cause ("Bad
//   password", or why it cannot be decrypted at all) and the context "Decrypting secret key
//   material for <FPR>", after the diagnostic record.
// * Material that does not belong to the key: KeyUnsuitable with the check's error as cause and
//   the context "Checking secret key material for <FPR>", after the diagnostic record.
// Runs in its own trace scope "_pgp_get_decrypted_key".
Result<UnlockedKey> get_decrypted_key(const openpgp::Key& key, const std::optional<Passphrase>& passphrase);

// The first of `candidates` that get_decrypted_key unlocks. When none does: the last
// WrongPassphrase, else PassphraseRequired, else the last KeyUnsuitable, else (no candidates)
// UnknownError "empty iterator" with the cause "decrypting secret key material"; this step
// writes nothing to standard error.
Result<UnlockedKey> get_first_decrypted_key(std::span<const openpgp::Key* const> candidates,
                                            const std::optional<Passphrase>& passphrase);

// Hands `cert` to `context` with its secret key material, the keys in `unlocked` as
// unprotected keys, so that RNP can use them without a passphrase (it never derives one).
// The unprotected form exists only in wiped memory. A failure is RNP's cause.
std::optional<Cause> hand_over_unlocked(rnp::Context& context, const openpgp::Cert& cert,
                                        std::span<const UnlockedKey> unlocked);

// RNP's handle on a key handed over unlocked, ready to sign. Failure: UnknownError with
// `context_text` (e.g. "Creating key pair from signing key"), after the diagnostic record.
Result<rnp::KeyPtr> key_pair(const rnp::Context& context, const openpgp::Key& key, const std::string& context_text);

}  // namespace Tavo::Pgp
