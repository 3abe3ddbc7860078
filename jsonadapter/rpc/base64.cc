/*
 * Encodes bytes as Base64 and decodes it back, using lookup tables built at compile time from the
 * alphabet. The encoder writes each full three-byte group with two lookups in a table of character
 * pairs, then writes the tail into text already filled with '='. The decoder tries a fast path
 * that reads four alphabet characters at once. Otherwise it falls back to a fetch that skips
 * whitespace and treats '=' or the end of the text as a missing value. An illegal byte escapes as
 * IllegalCharacter and is rethrown as std::runtime_error.
 */
#include "base64.hh"

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "logger.hh"
#include "utf8/utf8.hh"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Classes of the decoding table besides the values 0 to 63.
constexpr std::uint8_t kPadding = 64;
constexpr std::uint8_t kSkipped = 65;
constexpr std::uint8_t kIllegal = 66;
// What fetching gives for padding and for the end of the text; it enters the formulas as 255.
constexpr unsigned kNone = 255;

constexpr std::array<std::uint8_t, 256> make_values() {
    std::array<std::uint8_t, 256> values{};
    for (auto& v : values) v = kIllegal;
    // Every byte that is neither in the alphabet nor listed below stays kIllegal.
    for (std::uint8_t i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = i;
    values['='] = kPadding;
    for (unsigned char c : {'\t', '\n', '\f', '\r', ' '}) values[c] = kSkipped;
    return values;
}

constexpr std::array<std::uint8_t, 256> values = make_values();

// The two characters of every 12-bit value, so that a group of three bytes takes two lookups.
constexpr std::array<std::array<char, 2>, 4096> make_pairs() {
    std::array<std::array<char, 2>, 4096> pairs{};
    // The upper six bits pick the first character and the lower six the second; e.g. 0x041 (65)
    // gives 1 and 1, "BB".
    for (unsigned v = 0; v < 4096; ++v) pairs[v] = {kAlphabet[v >> 6], kAlphabet[v & 63]};
    return pairs;
}

constexpr std::array<std::array<char, 2>, 4096> pairs = make_pairs();

// The value of a character at each place of a group of four, shifted into place; characters
// outside the alphabet set kNotInGroup.
constexpr std::uint32_t kNotInGroup = 0x80000000u;
constexpr std::array<std::uint32_t, 256> make_shifted(unsigned shift) {
    std::array<std::uint32_t, 256> shifted{};
    for (unsigned c = 0; c < 256; ++c)
        shifted[c] = values[c] < 64 ? std::uint32_t{values[c]} << shift : kNotInGroup;
    return shifted;
}

constexpr std::array<std::uint32_t, 256> shifted18 = make_shifted(18);
constexpr std::array<std::uint32_t, 256> shifted12 = make_shifted(12);
constexpr std::array<std::uint32_t, 256> shifted6 = make_shifted(6);
constexpr std::array<std::uint32_t, 256> shifted0 = make_shifted(0);

struct IllegalCharacter {
    char c;
};

Logger& logger() {
    static Logger* const log = new Logger("b64");
    return *log;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    const std::size_t n = bytes.size();
    // Four characters per started group of three bytes, e.g. 4 bytes give 8. Pre-filling with '='
    // leaves the padding in place for a short tail.
    std::string text((n + 2) / 3 * 4, '=');
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    char* out = text.data();
    std::size_t i = 0;
    // Written as i + 3 <= n so that a size below 3 cannot wrap an unsigned bound.
    for (; i + 3 <= n; i += 3, out += 4) {
        const unsigned group = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
        std::memcpy(out, pairs[group >> 12].data(), 2);
        std::memcpy(out + 2, pairs[group & 0xFFF].data(), 2);
    }
    // One leftover byte gives two characters and two '='; e.g. "M" (77) gives 77 >> 2 = 19 'T' and
    // (77 & 3) << 4 = 16 'Q', so "TQ==".
    if (n - i == 1) {
        out[0] = kAlphabet[in[i] >> 2];
        out[1] = kAlphabet[(in[i] & 3) << 4];
    } else if (n - i == 2) {
        out[0] = kAlphabet[in[i] >> 2];
        out[1] = kAlphabet[(in[i] & 3) << 4 | in[i + 1] >> 4];
        out[2] = kAlphabet[(in[i + 1] & 15) << 2];
    }
    logger().debug("encode %zu input bytes into %zd output bytes.", n, static_cast<ssize_t>(text.size()));
    return text;
}

std::string base64_decode(std::string_view text) {
    // Every group but the last consumes at least four bytes and yields at most three.
    std::string bytes((text.size() + 3) / 4 * 3, '\0');
    char* out = bytes.data();
    const char* cursor = text.data();
    const char* const end = cursor + text.size();

    // Returns the next alphabet value, skipping whitespace. A '=' is consumed and gives kNone, as
    // the end of the text does. It throws before advancing, so the cursor stays on the illegal
    // byte.
    const auto fetch = [&]() -> unsigned {
        while (cursor < end) {
            const std::uint8_t v = values[static_cast<unsigned char>(*cursor)];
            if (v == kIllegal) throw IllegalCharacter{*cursor};
            ++cursor;
            if (v < 64) return v;
            if (v == kPadding) return kNone;
        }
        return kNone;
    };

    try {
        while (cursor < end) {
            // Four alphabet characters in a row, the common case, without the general fetch.
            if (end - cursor >= 4) {
                const std::uint32_t group = shifted18[static_cast<unsigned char>(cursor[0])] |
                                            shifted12[static_cast<unsigned char>(cursor[1])] |
                                            shifted6[static_cast<unsigned char>(cursor[2])] |
                                            shifted0[static_cast<unsigned char>(cursor[3])];
                // Any non-alphabet character sends the same four positions through the general
                // fetch below, from the unchanged cursor.
                if ((group & kNotInGroup) == 0) {
                    out[0] = static_cast<char>(group >> 16);
                    out[1] = static_cast<char>(group >> 8);
                    out[2] = static_cast<char>(group);
                    out += 3;
                    cursor += 4;
                    continue;
                }
            }
            const unsigned a = fetch();
            const unsigned b = fetch();
            const unsigned c = fetch();
            const unsigned d = fetch();
            // A kNone value drops the bytes that need it: missing b writes nothing, missing c one
            // byte, missing d two. E.g. "QQ==" gives a = b = 16, so 64 + 1 = 65 'A', and stops
            // there.
            if (b != kNone) *out++ = static_cast<char>((a * 4 + (b >> 4)) & 0xFF);
            if (c != kNone) *out++ = static_cast<char>((b * 16 + (c >> 2)) & 0xFF);
            if (d != kNone) *out++ = static_cast<char>((c * 64 + d) & 0xFF);
        }
    } catch (const IllegalCharacter& illegal) {
        // The byte is shown as signed 8-bit, so 0xC3 appears as -61.
        throw std::runtime_error("Illegal character (" + std::to_string(static_cast<std::int8_t>(illegal.c)) +
                                 ") in base64-encoded string \"" + quoted_text(text) + "\"");
    }
    // Shrinks the buffer from its upper bound to the bytes actually written.
    bytes.resize(static_cast<std::size_t>(out - bytes.data()));
    logger().debug("decode %zu input bytes into %zd output bytes.", text.size(),
                   static_cast<ssize_t>(bytes.size()));
    return bytes;
}
