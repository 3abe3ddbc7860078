#include "openpgp/armor.hh"

#include <botan/hash.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>

namespace openpgp {

namespace {

constexpr std::size_t kLineColumns = 64;
constexpr std::string_view kDashes = "-----";
constexpr std::string_view kEndMarker = "-----END PGP ";
constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

Error armor_error(std::string what) {
    return Error(ErrorKind::MalformedArmor, "Malformed armor", {std::move(what)});
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim_right(std::string_view s) {
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view trim(std::string_view s) {
    s = trim_right(s);
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    return s;
}

// Splits text into lines; a final line without LF counts. CR and trailing blanks are trimmed.
class LineCursor {
public:
    explicit LineCursor(std::string_view text) : text_(text) {}
    bool next(std::string_view& line) {
        if (pos_ >= text_.size()) return false;
        const std::size_t lf = text_.find('\n', pos_);
        const std::size_t end = lf == std::string_view::npos ? text_.size() : lf;
        line = trim_right(text_.substr(pos_, end - pos_));
        pos_ = end == text_.size() ? end : end + 1;
        return true;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// Botan's decoder is slow on white space, and armor is full of it; this one skips it inline.
// Padding is optional, but nothing but padding and white space may follow it.
Result<std::vector<std::uint8_t>> base64(std::string_view text) {
    static constexpr std::array<std::int8_t, 256> kValues = [] {
        std::array<std::int8_t, 256> v{};
        v.fill(-1);
        const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (std::size_t i = 0; i < alphabet.size(); ++i) {
            v[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
        }
        return v;
    }();
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 3);
    std::uint32_t group = 0;
    std::size_t digits = 0, padding = 0;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        const std::int8_t v = kValues[static_cast<unsigned char>(c)];
        if (v < 0) {
            char shown[8];
            std::snprintf(shown, sizeof shown, c > 0x20 && c < 0x7f ? "'%c'" : "0x%02X", c & 0xff);
            return armor_error(std::string("invalid base64 character ") + shown);
        }
        if (padding != 0) return armor_error("base64 data after padding");
        group = group << 6 | static_cast<std::uint32_t>(v);
        if (++digits % 4 == 0) {
            out.push_back(static_cast<std::uint8_t>(group >> 16));
            out.push_back(static_cast<std::uint8_t>(group >> 8));
            out.push_back(static_cast<std::uint8_t>(group));
            group = 0;
        }
    }
    switch (digits % 4) {
        case 0: break;
        case 1: return armor_error("truncated base64 data");
        case 2: out.push_back(static_cast<std::uint8_t>(group >> 4)); break;
        case 3:
            out.push_back(static_cast<std::uint8_t>(group >> 10));
            out.push_back(static_cast<std::uint8_t>(group >> 2));
            break;
    }
    if (padding != 0 && (digits + padding) % 4 != 0) return armor_error("wrong base64 padding");
    return out;
}

}  // namespace

std::uint32_t crc24(std::span<const std::uint8_t> data) {
    const std::unique_ptr<Botan::HashFunction> crc = Botan::HashFunction::create_or_throw("CRC24");
    crc->update(data.data(), data.size());
    std::uint8_t out[3];
    crc->final(out);
    return std::uint32_t{out[0]} << 16 | std::uint32_t{out[1]} << 8 | out[2];
}

std::size_t find_armor_marker(std::string_view text, std::size_t from) {
    // A UTF-8 byte-order mark belongs to no line.
    const std::size_t first_line = text.starts_with(kUtf8ByteOrderMark) ? kUtf8ByteOrderMark.size() : 0;
    for (std::size_t at = text.find(kArmorMarker, from); at != std::string_view::npos;
         at = text.find(kArmorMarker, at + 1)) {
        if (at == first_line || text[at - 1] == '\n') return at;
    }
    return std::string_view::npos;
}

bool looks_armored(std::span<const std::uint8_t> input) {
    for (std::uint8_t b : input) {
        if (b & 0x80) return false;
        if (b != ' ' && b != '\t' && b != '\r' && b != '\n') break;
    }
    const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    return find_armor_marker(text) != std::string_view::npos;
}

Result<Armored> armor_decode(std::span<const std::uint8_t> input) {
    std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    const std::size_t begin = find_armor_marker(text);
    if (begin == std::string_view::npos) return armor_error("no BEGIN line");
    LineCursor lines(text.substr(begin));

    Armored armored;
    std::string_view line;
    lines.next(line);
    line.remove_prefix(kArmorMarker.size());
    if (line.size() < kDashes.size() + 1 || line.front() != ' ' || !line.ends_with(kDashes)) {
        return armor_error("malformed BEGIN line");
    }
    armored.label = std::string(line.substr(1, line.size() - 1 - kDashes.size()));
    if (armored.label.empty()) return armor_error("malformed BEGIN line");
    if (armored.label == "SIGNED MESSAGE") return armor_error("clear-signed messages are not supported");

    // Header lines until an empty line; a line without ':' (base64 has none) starts the data
    // early, which tolerates a missing empty line.
    std::string body;
    bool have_line = false;
    while (lines.next(line)) {
        if (line.empty()) break;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || line.starts_with(kDashes)) {
            have_line = true;
            break;
        }
        armored.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    }

    std::optional<std::string_view> crc_text;
    bool ended = false;
    while (have_line || lines.next(line)) {
        have_line = false;
        if (line.starts_with(kEndMarker)) {
            const std::string expected = std::string(kEndMarker) + armored.label + std::string(kDashes);
            if (line != expected) return armor_error("END line does not match the BEGIN line");
            ended = true;
            break;
        }
        if (crc_text) {
            if (!trim(line).empty()) return armor_error("data after the checksum line");
            continue;
        }
        if (line.starts_with('=')) {
            crc_text = trim(line.substr(1));
            continue;
        }
        body.append(line);
    }
    if (!ended) return armor_error("no END line");

    Result<std::vector<std::uint8_t>> data = base64(body);
    if (!data) return std::move(data).error();
    armored.data = std::move(data).value();
    if (crc_text) {
        Result<std::vector<std::uint8_t>> crc = base64(*crc_text);
        if (!crc) return std::move(crc).error();
        if (crc->size() != 3) return armor_error("malformed checksum line");
        const std::uint32_t stated = std::uint32_t{(*crc)[0]} << 16 | std::uint32_t{(*crc)[1]} << 8 | (*crc)[2];
        if (stated != crc24(armored.data)) return armor_error("checksum mismatch");
    }
    return armored;
}

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kLineBytes = kLineColumns / 4 * 3;  // input bytes per full line

// Base64 of `data` with '=' padding into `out`, which holds exactly 4 * ceil(n / 3) chars.
char* base64_into(char* out, std::span<const std::uint8_t> data) {
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t group = std::uint32_t{data[i]} << 16 | std::uint32_t{data[i + 1]} << 8 | data[i + 2];
        *out++ = kBase64Alphabet[group >> 18];
        *out++ = kBase64Alphabet[(group >> 12) & 0x3f];
        *out++ = kBase64Alphabet[(group >> 6) & 0x3f];
        *out++ = kBase64Alphabet[group & 0x3f];
    }
    if (i < data.size()) {
        const bool two = i + 1 < data.size();
        const std::uint32_t group = std::uint32_t{data[i]} << 16 | (two ? std::uint32_t{data[i + 1]} << 8 : 0);
        *out++ = kBase64Alphabet[group >> 18];
        *out++ = kBase64Alphabet[(group >> 12) & 0x3f];
        *out++ = two ? kBase64Alphabet[(group >> 6) & 0x3f] : '=';
        *out++ = '=';
    }
    return out;
}

char* append(char* out, std::string_view text) { return std::copy(text.begin(), text.end(), out); }

}  // namespace

std::size_t armor_encoded_size(std::string_view label, const ArmorHeaders& headers, std::size_t data_size) {
    const std::size_t begin_line = kArmorMarker.size() + 1 + label.size() + kDashes.size() + 1;
    const std::size_t end_line = kEndMarker.size() + label.size() + kDashes.size() + 1;
    std::size_t size = begin_line + end_line + 1;  // and the empty line after the headers
    for (const auto& [key, value] : headers) size += key.size() + 2 + value.size() + 1;
    const std::size_t encoded = (data_size + 2) / 3 * 4;
    const std::size_t lines = (encoded + kLineColumns - 1) / kLineColumns;
    return size + encoded + lines + 6;  // "=" and four base64 digits of the CRC, LF
}

void armor_encode_into(std::span<char> out, std::string_view label, const ArmorHeaders& headers,
                       std::span<const std::uint8_t> data) {
    char* p = out.data();
    p = append(append(append(append(p, kArmorMarker), " "), label), kDashes);
    *p++ = '\n';
    for (const auto& [key, value] : headers) {
        p = append(append(append(p, key), ": "), value);
        *p++ = '\n';
    }
    *p++ = '\n';
    for (std::size_t pos = 0; pos < data.size(); pos += kLineBytes) {
        p = base64_into(p, data.subspan(pos, std::min(kLineBytes, data.size() - pos)));
        *p++ = '\n';
    }
    const std::uint32_t crc = crc24(data);
    const std::uint8_t crc_bytes[3] = {static_cast<std::uint8_t>(crc >> 16), static_cast<std::uint8_t>(crc >> 8),
                                       static_cast<std::uint8_t>(crc)};
    *p++ = '=';
    p = base64_into(p, crc_bytes);
    *p++ = '\n';
    p = append(append(append(p, kEndMarker), label), kDashes);
    *p++ = '\n';
    if (p != out.data() + out.size()) throw std::logic_error("armor_encode_into: size mismatch");
}

std::string armor_encode(std::string_view label, const ArmorHeaders& headers,
                         std::span<const std::uint8_t> data) {
    std::string out(armor_encoded_size(label, headers, data.size()), '\0');
    armor_encode_into(out, label, headers, data);
    return out;
}

Result<std::vector<std::uint8_t>> dearmor_if_armored(std::span<const std::uint8_t> input) {
    if (!looks_armored(input)) return std::vector<std::uint8_t>(input.begin(), input.end());
    Result<Armored> armored = armor_decode(input);
    if (!armored) return std::move(armored).error();
    return std::move(armored->data);
}

}  // namespace openpgp
