// What an encryption container holds, read as exactly one OpenPGP message (RFC 4880 §11.3):
//
//   Message    :- Literal | Compressed | Signature, Message | One-Pass, Message, Signature
//   Compressed :- a compressed-data packet whose contents are one Message
//
// so one literal data packet, in front of it signatures and one-pass signatures in any order,
// after it exactly one signature for each one-pass signature, and nothing else; compression
// is taken off on the way (by the caller, who decides how much output to take). Marker packets
// are ignored wherever they are (RFC 4880 §5.8). An encryption container or session key packet
// inside is refused: the message would be encrypted twice.
//
// Pure and thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "openpgp/error.hh"
#include "openpgp/packet.hh"

namespace openpgp {

struct LiteralData {
    std::uint8_t format = 0;               // 'b', 't', 'u', ...
    std::vector<std::uint8_t> file_name;   // raw octets; empty when there is none
    std::uint32_t date = 0;
    ChunkedBody content;
};

struct MessageContents {
    LiteralData literal;
    // Where the signature packets lie, in the order the message holds them (those in front of
    // the literal data first, then those after it): runs of whole packets, in which one-pass
    // signature and marker packets are to be passed over. At most two runs for each level of
    // compression, however many packets they hold.
    std::vector<std::span<const std::uint8_t>> signatures;
};

// The contents of a compressed-data packet of `algorithm` whose compressed body is `body`. The
// bytes must stay valid and unchanged while the message is used.
using Inflate =
    std::function<Result<std::span<const std::uint8_t>>(std::uint8_t algorithm, const ChunkedBody& body)>;

// Reads `data` as one message, taking compression off with `inflate`. The contents refer into
// `data` and into what `inflate` returned. Errors: kind NestedEncryption ("Nested encryption
// containers not supported"); kind MalformedMessage ("Malformed message" with the cause: a
// packet out of place, a packet cut short, the message ending early, data after it, compressed
// data nested more than 8 deep); the errors of `inflate` as they are.
Result<MessageContents> read_message(std::span<const std::uint8_t> data, const Inflate& inflate);

}  // namespace openpgp
