// Checks the decoder against a reference written straight from the table of well-formed byte
// sequences in the Unicode Standard (section 3.9, table 3-7), which tests each octet's range
// instead of decoding first and testing the value afterwards:
//  - assert_utf8 and isUtf8 accept exactly the well-formed texts;
//  - on well-formed text parseUtf8 yields the reference's code points and lengths, and toUtf8
//    gives back the input;
//  - on malformed text the reported position lies within the first ill-formed sequence, and
//    assert_utf8's message is exactly the one of a walk with parseUtf8 from the start (the
//    whole-text check takes shortcuts, but must report what that walk reports);
//  - toNFC of well-formed text is stable and in NFC.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "utf8/nfc.hh"
#include "utf8/utf8.hh"

namespace {

struct Decoded {
    std::vector<uint32_t> code_points;
    std::vector<std::size_t> starts;
    std::size_t bad_start = std::string::npos;  // start of the first ill-formed sequence
};

Decoded reference_decode(const uint8_t* data, std::size_t size) {
    Decoded out;
    std::size_t i = 0;
    while (i < size) {
        const uint8_t b = data[i];
        std::size_t length = 0;
        uint8_t low = 0x80, high = 0xBF;  // allowed range of the second octet
        if (b <= 0x7F) {
            length = 1;
        } else if (b >= 0xC2 && b <= 0xDF) {
            length = 2;
        } else if (b == 0xE0) {
            length = 3, low = 0xA0;
        } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
            length = 3;
        } else if (b == 0xED) {
            length = 3, high = 0x9F;
        } else if (b == 0xF0) {
            length = 4, low = 0x90;
        } else if (b >= 0xF1 && b <= 0xF3) {
            length = 4;
        } else if (b == 0xF4) {
            length = 4, high = 0x8F;
        }
        bool ok = length != 0 && i + length <= size;
        for (std::size_t k = 1; ok && k < length; ++k) {
            const uint8_t c = data[i + k];
            ok = k == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
        }
        if (!ok) {
            out.bad_start = i;
            return out;
        }
        uint32_t cp = length == 1 ? b : b & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) cp = cp << 6 | (data[i + k] & 0x3F);
        out.code_points.push_back(cp);
        out.starts.push_back(i);
        i += length;
    }
    return out;
}

void check(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "disagreement: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto* text = reinterpret_cast<const char*>(data);
    const boost::string_view view(text, size);
    const Decoded want = reference_decode(data, size);
    const bool well_formed = want.bad_start == std::string::npos;

    check(isUtf8(text, text + size) == well_formed, "isUtf8");

    // Walk with parseUtf8 as the JSON writer does, up to the first fault.
    const char* p = text;
    const char* const end = text + size;
    std::u32string decoded;
    std::string walk_message;
    try {
        for (; p < end; ++p) {
            const std::size_t start = static_cast<std::size_t>(p - text);
            const uint32_t cp = parseUtf8(p, end);
            check(decoded.size() < want.code_points.size(), "decoded past the fault");
            check(want.starts[decoded.size()] == start, "sequence start");
            check(want.code_points[decoded.size()] == cp, "code point");
            decoded += static_cast<char32_t>(cp);
        }
        check(well_formed, "parseUtf8 accepted an ill-formed text");
        check(toUtf8(decoded) == std::string(text, size), "round trip");
    } catch (const utf8_exception& e) {
        check(!well_formed && decoded.size() == want.code_points.size(), "parseUtf8 fault");
        check(!e.reason().empty(), "reason");
        walk_message = illegal_utf8(view, static_cast<uint32_t>(p - text), e.reason()).what();
    }

    try {
        assert_utf8(view);
        check(well_formed, "assert_utf8 accepted an ill-formed text");
    } catch (const illegal_utf8& e) {
        check(!well_formed, "assert_utf8 rejected a well-formed text");
        const std::string what = e.what();
        check(what == walk_message, "assert_utf8 and the parseUtf8 walk report differently");
        const std::size_t at = what.rfind("\" at position ");
        check(at != std::string::npos, "message form");
        const std::size_t position = std::strtoull(what.c_str() + at + 14, nullptr, 10);
        check(position >= want.bad_start && position <= want.bad_start + 3 && position <= size,
              "position outside the first ill-formed sequence");
    }

    if (well_formed) {
        const std::string nfc = toNFC(view);
        check(isNFC(nfc), "toNFC result is not NFC");
        check(toNFC(nfc) == nfc, "toNFC is not stable");
        if (isNFC_quick_check(view) == IsNFC::Yes) check(nfc == std::string(text, size), "Yes");
    } else {
        try {
            (void)toNFC(view);
            check(false, "toNFC accepted an ill-formed text");
        } catch (const illegal_utf8&) {
        }
    }
    return 0;
}
