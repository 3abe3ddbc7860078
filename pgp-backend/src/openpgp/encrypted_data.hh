// The encryption container of a message (RFC 4880 §5.7, §5.13): symmetrically encrypted data
// (SED), which has no modification detection code, and integrity-protected data (SEIPD v1), whose
// plaintext ends in one. Both begin with a random block whose last two octets are repeated. That
// repetition is never looked at: whether it holds tells an attacker, who may splice any
// ciphertext block in front, 16 bits of the plaintext of the block after it. Only a SEIPD
// container is ever decrypted, always whole, and its modification detection code alone tells
// whether the session key is the container's.
//
// Pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "openpgp/error.hh"
#include "openpgp/packet.hh"
#include "openpgp/session_key.hh"

namespace openpgp {

struct EncryptedData {
    std::uint8_t tag = 0;  // tag::kSymmetricData, tag::kSeipd or tag::kAead
    ChunkedBody body;
    std::optional<Error> cut_short;  // the body ends before its length says; `body` holds what there is
};

// Reads the container packet at the start of `packets`. A body that ends early is read as far
// as it goes (`cut_short`): a key can still be checked on it. Errors: those of the packet
// reader, and kind MalformedPacket when the packet is not a container.
Result<EncryptedData> read_encrypted_data(std::span<const std::uint8_t> packets);

// How many octets decrypt_seipd writes: the body without its version octet.
std::size_t seipd_plaintext_size(const EncryptedData& data) noexcept;

// Decrypts a SEIPD v1 container with `key` into `out`, which must hold exactly
// seipd_plaintext_size(data) octets, and checks the modification detection code over the
// whole plaintext (compared in constant time). Returns the message inside, the part of `out`
// between the random prefix and the modification detection code packet. Errors: kind
// Unsupported for another version or a cipher not known; CannotDecrypt when the check fails
// or the key is not the container's ("Modification detection code does not match");
// MalformedPacket for a body too short to hold the prefix and the code; `cut_short`.
Result<std::span<std::uint8_t>> decrypt_seipd(const EncryptedData& data, const SessionKey& key,
                                              std::span<std::uint8_t> out);

}  // namespace openpgp
