#include "openpgp/armor.hh"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TAVO_BASE64_BLOCKS 1
#endif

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

#ifdef TAVO_BASE64_BLOCKS
// Decodes blocks of sixteen base64 digits into twelve octets each, by the method of Muła and
// Lemire ("Faster Base64 Encoding and Decoding Using AVX2 Instructions", 2018) in its SSE form:
// lookups on the two nibbles of each character flag anything outside the alphabet, a third
// lookup turns the digits into their values, and two multiply-adds and a shuffle pack them.
// Stops before the first block holding anything else (white space, padding), which is left to
// the octet-by-octet loop. Writes sixteen octets per block (the last four are overwritten by the
// next block), so `out` needs four octets of room beyond the twelve per block.
__attribute__((target("ssse3"))) std::size_t decode_blocks_ssse3(const char* in, std::size_t blocks,
                                                                 std::uint8_t* out) {
    const __m128i lut_lo = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                         0x1B, 0x1B, 0x1B, 0x1A);
    const __m128i lut_hi = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                         0x10, 0x10, 0x10, 0x10);
    const __m128i lut_roll = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i mask_2f = _mm_set1_epi8(0x2f);
    const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    std::size_t done = 0;
    for (; done < blocks; ++done) {
        const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * done));
        const __m128i hi_nibbles = _mm_and_si128(_mm_srli_epi32(text, 4), mask_2f);
        const __m128i lo_nibbles = _mm_and_si128(text, mask_2f);
        const __m128i flags = _mm_and_si128(_mm_shuffle_epi8(lut_lo, lo_nibbles), _mm_shuffle_epi8(lut_hi, hi_nibbles));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(flags, _mm_setzero_si128())) != 0xFFFF) break;
        const __m128i roll = _mm_shuffle_epi8(lut_roll, _mm_add_epi8(_mm_cmpeq_epi8(text, mask_2f), hi_nibbles));
        const __m128i values = _mm_add_epi8(text, roll);
        const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
        const __m128i groups = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12 * done), _mm_shuffle_epi8(groups, order));
    }
    return done;
}

bool have_ssse3() {
    static const bool have = __builtin_cpu_supports("ssse3");
    return have;
}
#endif

}  // namespace

namespace detail {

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

// Base64 digits to octets, fed piece by piece (Botan's decoder is slow on white space, and
// armor is full of it). White space is skipped inline; whole groups of four digits are taken at
// once where they can be, which is nearly everywhere in armor. Padding is optional, but nothing
// but padding and white space may follow it. After the first fault nothing more is decoded.
class Base64Stream {
public:
    // Decodes from the front of `text` into `out` while `out` has room for a group; returns the
    // number of octets written and removes what was decoded from `text`.
    std::size_t decode(std::string_view& text, std::uint8_t* out, std::size_t room) {
        std::uint8_t* o = out;
        std::uint8_t* const end = out + room / 3 * 3;
        std::size_t i = 0;
        while (i < text.size() && o != end && !error_) {
            if (digits_ % 4 == 0 && padding_ == 0) {
#ifdef TAVO_BASE64_BLOCKS
                const std::size_t room_left = static_cast<std::size_t>(out + room - o);
                if (room_left >= 16 && text.size() - i >= 16 && have_ssse3()) {
                    const std::size_t blocks =
                        decode_blocks_ssse3(text.data() + i, std::min((text.size() - i) / 16, (room_left - 4) / 12), o);
                    o += 12 * blocks;
                    i += 16 * blocks;
                    digits_ += 16 * blocks;
                }
#endif
                for (std::size_t groups = std::min((text.size() - i) / 4, static_cast<std::size_t>(end - o) / 3);
                     groups > 0; --groups, i += 4) {
                    const std::uint32_t group = kGroup[0][static_cast<unsigned char>(text[i])] |
                                                kGroup[1][static_cast<unsigned char>(text[i + 1])] |
                                                kGroup[2][static_cast<unsigned char>(text[i + 2])] |
                                                kGroup[3][static_cast<unsigned char>(text[i + 3])];
                    if (group & kNotADigit) break;
                    o = put(o, group);
                    digits_ += 4;
                }
                if (i == text.size() || o == end) break;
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
            } else if (padding_ != 0) {
                error_ = armor_error("base64 data after padding");
            } else {
                group_ = group_ << 6 | static_cast<std::uint32_t>(v);
                if (++digits_ % 4 == 0) {
                    o = put(o, group_);
                    group_ = 0;
                }
            }
        }
        text.remove_prefix(i);
        return static_cast<std::size_t>(o - out);
    }

    // The octets of an unfinished last group (at most two) into `out`, or the fault.
    Result<std::size_t> finish(std::uint8_t* out) {
        if (error_) return *error_;
        std::size_t n = 0;
        switch (digits_ % 4) {
            case 0: break;
            case 1: return armor_error("truncated base64 data");
            case 2: out[n++] = static_cast<std::uint8_t>(group_ >> 4); break;
            case 3:
                out[n++] = static_cast<std::uint8_t>(group_ >> 10);
                out[n++] = static_cast<std::uint8_t>(group_ >> 2);
                break;
        }
        if (padding_ != 0 && (digits_ + padding_) % 4 != 0) return armor_error("wrong base64 padding");
        return n;
    }

    const std::optional<Error>& error() const noexcept { return error_; }

private:
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    static int value(char c) {
        static constexpr std::array<std::int8_t, 256> kValues = [] {
            std::array<std::int8_t, 256> v{};
            v.fill(-1);
            for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
                v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
            }
            return v;
        }();
        return kValues[static_cast<unsigned char>(c)];
    }
    // A digit's six bits already in place for each position of a group of four; anything else
    // sets kNotADigit.
    static constexpr std::uint32_t kNotADigit = 0x01000000;
    static constexpr std::array<std::array<std::uint32_t, 256>, 4> kGroup = [] {
        std::array<std::array<std::uint32_t, 256>, 4> t{};
        for (auto& position : t) position.fill(kNotADigit);
        for (std::uint32_t i = 0; i < kAlphabet.size(); ++i) {
            const auto c = static_cast<unsigned char>(kAlphabet[i]);
            t[0][c] = i << 18;
            t[1][c] = i << 12;
            t[2][c] = i << 6;
            t[3][c] = i;
        }
        return t;
    }();
    static std::uint8_t* put(std::uint8_t* o, std::uint32_t group) {
        o[0] = static_cast<std::uint8_t>(group >> 16);
        o[1] = static_cast<std::uint8_t>(group >> 8);
        o[2] = static_cast<std::uint8_t>(group);
        return o + 3;
    }

    std::uint32_t group_ = 0;
    std::size_t digits_ = 0, padding_ = 0;
    std::optional<Error> error_;
};

}  // namespace detail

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

// Adds `data` to a CRC-24 held in the top 24 bits of `c`.
std::uint32_t crc24_add(std::uint32_t c, std::span<const std::uint8_t> data) {
    const Crc24Tables& t = kCrc24Tables;
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    for (; n >= 8; n -= 8, p += 8) {
        c ^= load_be32(p);
        const std::uint32_t d = load_be32(p + 4);
        c = t[7][c >> 24] ^ t[6][(c >> 16) & 0xff] ^ t[5][(c >> 8) & 0xff] ^ t[4][c & 0xff] ^ t[3][d >> 24] ^
            t[2][(d >> 16) & 0xff] ^ t[1][(d >> 8) & 0xff] ^ t[0][d & 0xff];
    }
    for (; n > 0; --n, ++p) c = (c << 8) ^ t[0][(c >> 24) ^ *p];
    return c;
}

}  // namespace

std::uint32_t crc24(std::span<const std::uint8_t> data) { return crc24_add(kCrc24Init, data) >> 8; }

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

Result<ArmorReader> ArmorReader::open(std::span<const std::uint8_t> input) {
    std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    const std::size_t begin = find_armor_marker(text);
    if (begin == std::string_view::npos) return armor_error("no BEGIN line");
    ArmorReader reader(text.substr(begin));

    std::string_view line;
    reader.lines_->next(line);
    line.remove_prefix(kArmorMarker.size());
    if (line.size() < kDashes.size() + 1 || line.front() != ' ' || !line.ends_with(kDashes)) {
        return armor_error("malformed BEGIN line");
    }
    reader.label_ = std::string(line.substr(1, line.size() - 1 - kDashes.size()));
    if (reader.label_.empty()) return armor_error("malformed BEGIN line");
    if (reader.label_ == "SIGNED MESSAGE") return armor_error("clear-signed messages are not supported");

    // Header lines until an empty line; a line without ':' (base64 has none) starts the data
    // early, which tolerates a missing empty line.
    while (reader.lines_->next(line)) {
        if (line.empty()) break;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || line.starts_with(kDashes)) {
            reader.take_line(line);
            break;
        }
        reader.headers_.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    }
    return reader;
}

ArmorReader::ArmorReader(std::string_view text)
    : lines_(std::make_unique<detail::LineCursor>(text)),
      base64_(std::make_unique<detail::Base64Stream>()),
      crc_(kCrc24Init) {}
ArmorReader::ArmorReader(ArmorReader&&) noexcept = default;
ArmorReader& ArmorReader::operator=(ArmorReader&&) noexcept = default;
ArmorReader::~ArmorReader() = default;

std::size_t ArmorReader::read(std::span<std::uint8_t> out) {
    std::size_t n = 0;
    while (n < out.size()) {
        if (pending_begin_ != pending_end_) {
            const std::size_t k = std::min(out.size() - n, pending_end_ - pending_begin_);
            std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(pending_begin_), k,
                        out.begin() + static_cast<std::ptrdiff_t>(n));
            pending_begin_ += k;
            n += k;
            continue;
        }
        if (data_ended_ || base64_->error()) break;
        if (data_.empty() && !next_data_line()) continue;
        // Whole groups straight into `out`; what is left of it, through `pending_`.
        if (out.size() - n >= 3) {
            const std::size_t k = base64_->decode(data_, out.data() + n, out.size() - n);
            crc_ = crc24_add(crc_, out.subspan(n, k));
            n += k;
            continue;
        }
        pending_begin_ = 0;
        pending_end_ = base64_->decode(data_, pending_.data(), pending_.size());
        crc_ = crc24_add(crc_, {pending_.data(), pending_end_});
    }
    return n;
}

bool ArmorReader::failed() const noexcept { return base64_->error().has_value() || structure_error_.has_value(); }

void ArmorReader::take_line(std::string_view line) {
    if (line.starts_with(kEndMarker)) {
        if (line != std::string(kEndMarker) + label_ + std::string(kDashes)) {
            structure_error_ = armor_error("END line does not match the BEGIN line");
        }
        ended_ = true;
        return;
    }
    if (crc_text_) {
        if (!trim(line).empty()) structure_error_ = armor_error("data after the checksum line");
        return;
    }
    if (line.starts_with('=')) {
        crc_text_ = trim(line.substr(1));
        return;
    }
    data_ = line;
}

bool ArmorReader::next_data_line() {
    std::string_view line;
    while (!ended_ && !structure_error_ && !crc_text_ && data_.empty()) {
        if (!lines_->next(line)) break;
        take_line(line);
    }
    if (!data_.empty()) return true;
    // The data ends here: the octets of an unfinished last group come last.
    data_ended_ = true;
    Result<std::size_t> rest = base64_->finish(pending_.data());
    pending_begin_ = 0;
    pending_end_ = rest ? *rest : 0;
    if (!rest) end_error_ = std::move(rest).error();
    crc_ = crc24_add(crc_, {pending_.data(), pending_end_});
    return false;
}

Status ArmorReader::finish() {
    std::array<std::uint8_t, 4096> sink;
    while (read(sink) != 0) {
    }
    // A fault in the base64 stops the data; the lines are still read to their end.
    std::string_view line;
    while (!ended_ && !structure_error_ && lines_->next(line)) {
        if (!crc_text_ && !line.starts_with(kEndMarker) && !line.starts_with('=')) continue;
        take_line(line);
    }
    if (structure_error_) return *structure_error_;
    if (!ended_) return armor_error("no END line");
    if (base64_->error()) return *base64_->error();
    if (end_error_) return *end_error_;
    if (crc_text_) {
        std::string_view digits = *crc_text_;
        detail::Base64Stream crc_base64;
        std::array<std::uint8_t, 6> crc{};
        std::size_t size = crc_base64.decode(digits, crc.data(), crc.size());
        Result<std::size_t> rest = crc_base64.finish(crc.data() + size);
        if (!rest) return std::move(rest).error();
        size += *rest;
        if (size != 3 || !digits.empty()) return armor_error("malformed checksum line");
        const std::uint32_t stated = std::uint32_t{crc[0]} << 16 | std::uint32_t{crc[1]} << 8 | crc[2];
        if (stated != crc_ >> 8) return armor_error("checksum mismatch");
    }
    return success();
}

Result<Armored> armor_decode(std::span<const std::uint8_t> input) {
    Result<ArmorReader> reader = ArmorReader::open(input);
    if (!reader) return std::move(reader).error();
    Armored armored{reader->label(), reader->headers(), {}};
    // Base64 takes four digits for three octets.
    armored.data.reserve(input.size() / 4 * 3);
    std::array<std::uint8_t, 16 * 1024> chunk;
    for (std::size_t n; (n = reader->read(chunk)) != 0;) armored.data.insert(armored.data.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    if (Status done = reader->finish(); !done) return std::move(done).error();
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

Result<SecretBytes> dearmor_if_armored(std::span<const std::uint8_t> input) {
    if (!looks_armored(input)) return SecretBytes(input.begin(), input.end());
    Result<ArmorReader> reader = ArmorReader::open(input);
    if (!reader) return std::move(reader).error();
    // Base64 takes four digits for three octets: room for all of it, so the buffer never moves.
    SecretBytes data(input.size() / 4 * 3);
    data.resize(reader->read(data));
    if (Status done = reader->finish(); !done) return std::move(done).error();
    return data;
}

}  // namespace openpgp
