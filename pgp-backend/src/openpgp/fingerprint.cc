/*
 * Formats and parses key identifiers. hex_upper gives the text form of each type's bytes, and a
 * fingerprint's key ID or a handle's key ID is its trailing eight bytes. KeyHandle keeps a
 * fingerprint or key ID as raw bytes, so its version is read off the length alone.
 * parse_fingerprint_lenient turns free-form hex text into a fingerprint handle without checking
 * the length.
 */
#include "openpgp/fingerprint.hh"

#include <algorithm>

namespace openpgp {

std::string hex_upper(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // The high nibble is written first, so 0x3A gives "3" then "A".
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

bool KeyId::is_wildcard() const noexcept {
    return std::all_of(bytes_.begin(), bytes_.end(), [](std::uint8_t b) { return b == 0; });
}

KeyId Fingerprint::key_id() const {
    std::array<std::uint8_t, KeyId::kSize> id{};
    // With kSize 20, bytes 12 through 19 become the key ID.
    std::copy(bytes_.end() - KeyId::kSize, bytes_.end(), id.begin());
    return KeyId(id);
}

KeyHandle::KeyHandle(const openpgp::Fingerprint& fpr)
    : kind_(Kind::Fingerprint), bytes_(fpr.bytes().begin(), fpr.bytes().end()) {}

KeyHandle::KeyHandle(const openpgp::KeyId& id)
    : kind_(Kind::KeyId), bytes_(id.bytes().begin(), id.bytes().end()) {}

int KeyHandle::fingerprint_version() const noexcept {
    if (kind_ != Kind::Fingerprint) return 0;
    if (bytes_.size() == 20) return 4;
    if (bytes_.size() == 32) return 5;
    return 0;
}

KeyHandle KeyHandle::key_id() const {
    // A handle of eight bytes or fewer is returned whole as a key ID, so a short fingerprint is
    // never read before its start.
    if (kind_ == Kind::KeyId || bytes_.size() <= KeyId::kSize) return KeyHandle(Kind::KeyId, bytes_);
    return KeyHandle(Kind::KeyId, {bytes_.end() - KeyId::kSize, bytes_.end()});
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// ASCII white space only: the engine's fingerprint texts are ASCII, and any other character
// is reported as an invalid digit.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

Result<KeyHandle> parse_fingerprint_lenient(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size() && is_space(text[pos])) ++pos;
    // The prefix is skipped only once and only right after leading white space; a later "0x" fails
    // on the x.
    if (pos + 1 < text.size() && text[pos] == '0' && (text[pos + 1] == 'x' || text[pos + 1] == 'X')) {
        pos += 2;
    }
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    int high = -1;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (is_space(c)) continue;
        const int v = hex_value(c);
        if (v < 0) {
            // Quote the whole UTF-8 sequence, not a lone lead byte.
            std::size_t end = pos + 1;
            while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
            return Error(ErrorKind::InvalidFingerprint,
                         "Invalid hex digit '" + std::string(text.substr(pos, end - pos)) + "'");
        }
        if (high < 0) {
            high = v;
        } else {
            // Digits pair in order, high first: "a5" gives 0xA5, even with white space between the
            // two digits.
            bytes.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0) return Error(ErrorKind::InvalidFingerprint, "Odd number of hex digits");
    // Empty or all-space text gives a fingerprint handle with no bytes, whose version is 0.
    return KeyHandle(KeyHandle::Kind::Fingerprint, std::move(bytes));
}

}  // namespace openpgp
