#include "utf8.hh"

#include <bit>
#include <cstdio>
#include <cstring>

namespace {

// "0x" and two upper-case hex digits.
std::string o2h(uint8_t octet) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02hhX", octet);
    return buf;
}

// "<U+" and at least four upper-case hex digits and ">".
std::string u2h(uint32_t value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "<U+%04X>", static_cast<unsigned>(value));
    return buf;
}

// The text with every octet outside 0x20..0x7E written as «hh», so that any text can be shown.
std::string escape(boost::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (const char ch : text) {
        const auto octet = static_cast<uint8_t>(ch);
        if (octet >= 0x20 && octet <= 0x7E) {
            out += ch;
        } else {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\xC2\xAB%02x\xC2\xBB", static_cast<unsigned>(octet));
            out += buf;
        }
    }
    return out;
}

class cont_without_start : public utf8_exception {
public:
    using utf8_exception::utf8_exception;
    std::string reason() const override {
        return "Continuation octet " + o2h(octet) + " without start octet";
    }
};

class no_unicode : public utf8_exception {
public:
    using utf8_exception::utf8_exception;
    std::string reason() const override { return "Octet " + o2h(octet) + " is illegal in UTF-8"; }
};

class unexpected_end : public utf8_exception {
public:
    using utf8_exception::utf8_exception;
    std::string reason() const override { return "Unexpected end of string"; }
};

class overlong_sequence : public utf8_exception {
public:
    overlong_sequence(uint8_t octet_, uint32_t value) : utf8_exception(octet_), unicode(value) {}
    std::string reason() const override { return "Overlong sequence for " + u2h(unicode); }
    uint32_t unicode;
};

class surrogate : public utf8_exception {
public:
    surrogate(uint8_t octet_, uint32_t value) : utf8_exception(octet_), surr(value) {}
    std::string reason() const override {
        return "UTF-8-encoded UTF-16 surrogate " + u2h(surr) + " detected";
    }
    uint32_t surr;
};

class too_big : public utf8_exception {
public:
    too_big(uint8_t octet_, uint32_t value) : utf8_exception(octet_), unicode(value) {}
    std::string reason() const override {
        return "Value " + u2h(unicode) + " is too big for Unicode";
    }
    uint32_t unicode;
};

// Steps onto the next octet and returns it if it continues the sequence. `last` is the octet
// read before it, which an unexpected end of the text reports.
inline uint8_t next_continuation(const char*& p, const char* end, uint8_t last) {
    ++p;
    if (p == end) throw unexpected_end(last);
    const auto octet = static_cast<uint8_t>(*p);
    if ((octet & 0xC0) != 0x80) throw unexpected_end(octet);
    return octet;
}

// The decoder proper, kept inline so that assert_utf8's loop gets it without a call.
inline uint32_t decode(const char*& p, const char* end) {
    if (p >= end) throw unexpected_end(0xFF);
    const auto lead = static_cast<uint8_t>(*p);
    if (lead < 0x80) return lead;
    if (lead < 0xC0) throw cont_without_start(lead);
    if (lead < 0xC2) throw no_unicode(lead);
    if (lead < 0xE0) {
        // Leads from 0xC2 up give at least 0x80: never overlong.
        const uint8_t c1 = next_continuation(p, end, lead);
        return (uint32_t{lead} & 0x1F) << 6 | (c1 & 0x3F);
    }
    if (lead < 0xF0) {
        const uint8_t c1 = next_continuation(p, end, lead);
        const uint8_t c2 = next_continuation(p, end, c1);
        const uint32_t value =
            (uint32_t{lead} & 0x0F) << 12 | uint32_t{c1 & 0x3Fu} << 6 | (c2 & 0x3F);
        if (value < 0x800) throw overlong_sequence(lead, value);
        if (value >= 0xD800 && value <= 0xDFFF) throw surrogate(lead, value);
        return value;
    }
    if (lead < 0xF5) {
        const uint8_t c1 = next_continuation(p, end, lead);
        const uint8_t c2 = next_continuation(p, end, c1);
        const uint8_t c3 = next_continuation(p, end, c2);
        const uint32_t value = (uint32_t{lead} & 0x07) << 18 | uint32_t{c1 & 0x3Fu} << 12 |
                               uint32_t{c2 & 0x3Fu} << 6 | (c3 & 0x3F);
        if (value < 0x10000) throw overlong_sequence(lead, value);
        if (value > 0x10FFFF) throw too_big(lead, value);
        return value;
    }
    throw no_unicode(lead);
}

constexpr uint64_t kHighBits = 0x8080808080808080u;

// Given the high bits of eight octets read from memory, the number of leading octets with a
// clear high bit.
inline int ascii_octets_before(uint64_t high) {
    if constexpr (std::endian::native == std::endian::little) return std::countr_zero(high) / 8;
    return std::countl_zero(high) / 8;
}

}  // namespace

utf8_exception::~utf8_exception() = default;

illegal_utf8::illegal_utf8(boost::string_view text, uint32_t position, const std::string& reason)
    : std::runtime_error("Illegal UTF-8 string \"" + escape(text) + "\" at position " +
                         std::to_string(position) + ": " + reason) {}

illegal_utf8::illegal_utf8(const std::string& message) : std::runtime_error(message) {}

illegal_utf8::~illegal_utf8() = default;

uint32_t parseUtf8(const char*& p, const char* end) { return decode(p, end); }

void assert_utf8(boost::string_view text) {
    const char* const start = text.data();
    const char* const end = start + text.size();
    const char* p = start;
    try {
        while (p < end) {
            // Most text is mostly ASCII: pass over it eight octets at a time, and jump straight
            // to the first octet that is not ASCII, so that mixed text costs no branch per
            // ASCII octet.
            if (end - p >= 8) {
                uint64_t word;
                std::memcpy(&word, p, sizeof word);
                const uint64_t high = word & kHighBits;
                if (high == 0) {
                    p += 8;
                    continue;
                }
                p += ascii_octets_before(high);
            }
            decode(p, end);
            ++p;
        }
    } catch (const utf8_exception& e) {
        throw illegal_utf8(text, static_cast<uint32_t>(p - start), e.reason());
    }
}

void toUtf8(char32_t c, std::string& out) {
    const auto v = static_cast<uint32_t>(c);
    if (v <= 0x7F) {
        out += static_cast<char>(v);
    } else if (v <= 0x7FF) {
        const char seq[] = {static_cast<char>(0xC0 | v >> 6), static_cast<char>(0x80 | (v & 0x3F))};
        out.append(seq, sizeof seq);
    } else if (v <= 0xFFFF) {
        const char seq[] = {static_cast<char>(0xE0 | v >> 12),
                            static_cast<char>(0x80 | (v >> 6 & 0x3F)),
                            static_cast<char>(0x80 | (v & 0x3F))};
        out.append(seq, sizeof seq);
    } else if (v <= 0x10FFFF) {
        const char seq[] = {static_cast<char>(0xF0 | v >> 18),
                            static_cast<char>(0x80 | (v >> 12 & 0x3F)),
                            static_cast<char>(0x80 | (v >> 6 & 0x3F)),
                            static_cast<char>(0x80 | (v & 0x3F))};
        out.append(seq, sizeof seq);
    } else {
        throw too_big(0, v);
    }
}

std::string toUtf8(const std::u32string& s) {
    std::string out;
    out.reserve(s.size());
    for (const char32_t c : s) toUtf8(c, out);
    return out;
}
