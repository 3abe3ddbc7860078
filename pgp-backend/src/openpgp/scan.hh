// The top-level scan of an incoming message (RFC 4880 §11.3): the session-key packets in front
// of the first encryption container, and whether anything else is there, read without
// decrypting or copying anything.
//
// The scan never fails and never reads past a length: it stops at the header of the first
// encryption container (symmetrically encrypted, integrity-protected or AEAD data), at the end
// of the input, or at the first packet whose framing is broken, and reports what it saw before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "openpgp/fingerprint.hh"
#include "openpgp/key.hh"

namespace openpgp {

// A version 3 public-key encrypted session key packet.
struct PkeskEntry {
    KeyId recipient;             // all zeros for a hidden recipient (a wildcard)
    std::uint8_t algorithm = 0;  // the public-key algorithm it was made for
    std::size_t key_id_offset = 0;  // where the 8-octet key ID lies in the scanned message
    std::span<const std::uint8_t> fields;  // after the algorithm octet, in the scanned message
    std::vector<std::uint8_t> ecdh_point;  // ECDH: the ephemeral point's MPI octets (empty if cut short)

    bool is_wildcard() const noexcept { return recipient.is_wildcard(); }
};

struct MessageScan {
    std::vector<PkeskEntry> pkesks;  // in message order; other PKESK versions are left out
    std::size_t skesk_count = 0;
    // A packet other than a session-key or marker packet comes before the container: the
    // input is no encrypted message (RFC 4880 §11.3).
    bool other_packets = false;
    bool has_container = false;      // an encryption container follows the session-key packets
    std::size_t container_offset = 0;  // where its header begins
};

// Whether the scanned message ends with its encryption container, as a message (RFC 4880
// §11.3) must: false when a packet follows it. A container whose framing is broken or cut
// short counts as ending the message; reading it tells more.
bool ends_with_container(std::span<const std::uint8_t> message, const MessageScan& scan);

MessageScan scan_message(std::span<const std::uint8_t> message);

// Whether a key of public-key algorithm `key_algorithm` can open a PKESK made for
// `pkesk_algorithm`: RSA (1, 2), ECDH (18) and ElGamal (16, 20) each with their own kind.
bool pkesk_algorithm_fits(std::uint8_t pkesk_algorithm, std::uint8_t key_algorithm) noexcept;

// Whether `key` can be tried on `pkesk` at all: its algorithm fits, and for ECDH the ephemeral
// point lies on the key's curve. A key agreement on a point of another curve (a P-256 packet
// tried with a P-384 key) can only fail, and need not cost the key's unlocking.
bool pkesk_fits_key(const PkeskEntry& pkesk, const Key& key);

}  // namespace openpgp
