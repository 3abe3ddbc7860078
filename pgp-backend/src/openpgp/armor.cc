#include "openpgp/armor.hh"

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

// Botan's decoder is slow on white space, and armor is full of it. This one is fed the lines as
// they come, skips white space inline, takes whole groups of four digits at once where it can
// (nearly everywhere in armor), and appends to reserved memory through a small buffer, so that
// the data is written once. Padding is optional, but nothing but padding and white space may
// follow it. The first fault is kept for `finish`.
class Base64Decoder {
public:
    explicit Base64Decoder(std::size_t expected_size) { out_.reserve(expected_size); }

    void feed(std::string_view text) {
        if (error_) return;
        for (std::size_t i = 0; i < text.size();) {
            if (o_ + 3 > std::end(buffer_)) flush();
            // Whole groups while they last and fit into the buffer.
            if (digits_ % 4 == 0 && padding_ == 0) {
                std::size_t groups = std::min((text.size() - i) / 4, static_cast<std::size_t>(std::end(buffer_) - o_) / 3);
                for (; groups > 0; --groups, i += 4) {
                    const int a = value(text[i]), b = value(text[i + 1]), c = value(text[i + 2]), d = value(text[i + 3]);
                    if ((a | b | c | d) < 0) break;
                    put(static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d));
                    digits_ += 4;
                }
                if (i == text.size() || o_ + 3 > std::end(buffer_)) continue;
            }
            const char c = text[i++];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
            if (c == '=') {
                ++padding_;
                continue;
            }
            const int v = value(c);
            if (v < 0) {
                char shown[8];
                std::snprintf(shown, sizeof shown, c > 0x20 && c < 0x7f ? "'%c'" : "0x%02X", c & 0xff);
                error_ = armor_error(std::string("invalid base64 character ") + shown);
                return;
            }
            if (padding_ != 0) {
                error_ = armor_error("base64 data after padding");
                return;
            }
            group_ = group_ << 6 | static_cast<std::uint32_t>(v);
            if (++digits_ % 4 == 0) {
                put(group_);
                group_ = 0;
            }
        }
    }

    Result<std::vector<std::uint8_t>> finish() {
        if (error_) return std::move(*error_);
        switch (digits_ % 4) {
            case 0: break;
            case 1: return armor_error("truncated base64 data");
            case 2: *o_++ = static_cast<std::uint8_t>(group_ >> 4); break;
            case 3:
                *o_++ = static_cast<std::uint8_t>(group_ >> 10);
                *o_++ = static_cast<std::uint8_t>(group_ >> 2);
                break;
        }
        if (padding_ != 0 && (digits_ + padding_) % 4 != 0) return armor_error("wrong base64 padding");
        flush();
        return std::move(out_);
    }

private:
    static int value(char c) {
        static constexpr std::array<std::int8_t, 256> kValues = [] {
            std::array<std::int8_t, 256> v{};
            v.fill(-1);
            const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
            for (std::size_t i = 0; i < alphabet.size(); ++i) {
                v[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
            }
            return v;
        }();
        return kValues[static_cast<unsigned char>(c)];
    }
    void put(std::uint32_t group) {
        *o_++ = static_cast<std::uint8_t>(group >> 16);
        *o_++ = static_cast<std::uint8_t>(group >> 8);
        *o_++ = static_cast<std::uint8_t>(group);
    }
    void flush() {
        out_.insert(out_.end(), buffer_, o_);
        o_ = buffer_;
    }

    std::vector<std::uint8_t> out_;
    std::uint8_t buffer_[3 * 1024];
    std::uint8_t* o_ = buffer_;
    std::uint32_t group_ = 0;
    std::size_t digits_ = 0, padding_ = 0;
    std::optional<Error> error_;
};

Result<std::vector<std::uint8_t>> base64(std::string_view text) {
    Base64Decoder decoder(text.size() / 4 * 3 + 3);
    decoder.feed(text);
    return decoder.finish();
}

}  // namespace

namespace {

// The CRC-24 in a 32-bit register (the 24 bits at the top), eight octets at a time through
// eight tables ("slicing by 8"): Botan's one octet at a time made the checksum the slowest
// step of reading a large armored message. The armor tests check it against Botan's.
constexpr std::uint32_t kCrc24Polynomial = 0x864CFB00;
constexpr std::uint32_t kCrc24Init = 0xB704CE00;

using Crc24Tables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr Crc24Tables make_crc24_tables() {
    Crc24Tables t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i << 24;
        for (int bit = 0; bit < 8; ++bit) c = (c & 0x80000000u) ? (c << 1) ^ kCrc24Polynomial : c << 1;
        t[0][i] = c;
    }
    for (std::size_t k = 1; k < t.size(); ++k) {
        for (std::size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
    }
    return t;
}

constexpr Crc24Tables kCrc24Tables = make_crc24_tables();

std::uint32_t load_be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

}  // namespace

std::uint32_t crc24(std::span<const std::uint8_t> data) {
    const Crc24Tables& t = kCrc24Tables;
    std::uint32_t c = kCrc24Init;
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    for (; n >= 8; n -= 8, p += 8) {
        c ^= load_be32(p);
        const std::uint32_t d = load_be32(p + 4);
        c = t[7][c >> 24] ^ t[6][(c >> 16) & 0xff] ^ t[5][(c >> 8) & 0xff] ^ t[4][c & 0xff] ^ t[3][d >> 24] ^
            t[2][(d >> 16) & 0xff] ^ t[1][(d >> 8) & 0xff] ^ t[0][d & 0xff];
    }
    for (; n > 0; --n, ++p) c = (c << 8) ^ t[0][(c >> 24) ^ *p];
    return c >> 8;
}

bool looks_armored(std::span<const std::uint8_t> input) {
    for (std::uint8_t b : input) {
        if (b & 0x80) return false;
        if (b != ' ' && b != '\t' && b != '\r' && b != '\n') break;
    }
    const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    return text.find(kArmorMarker) != std::string_view::npos;
}

Result<Armored> armor_decode(std::span<const std::uint8_t> input) {
    std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    const std::size_t begin = text.find(kArmorMarker);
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
    Base64Decoder body((text.size() - begin) / 4 * 3);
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
        body.feed(line);
    }
    if (!ended) return armor_error("no END line");

    Result<std::vector<std::uint8_t>> data = body.finish();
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
