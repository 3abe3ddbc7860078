#include "nfc.hh"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "utf8.hh"

namespace {

// Conjoining Hangul jamo and syllables (Unicode section 3.12).
constexpr uint32_t kSBase = 0xAC00, kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
constexpr uint32_t kLCount = 19, kVCount = 21, kTCount = 28;
constexpr uint32_t kSCount = kLCount * kVCount * kTCount;

uint8_t canonicalClass(uint32_t c) {
    const auto it = NFC_CombiningClass.find(c);
    return it == NFC_CombiningClass.end() ? 0 : it->second;
}

// The one-level mapping of c, or (-1, -1) when c has none.
std::pair<int32_t, int32_t> decompose(uint32_t c) {
    const auto it = NFC_Decompose.find(c);
    return it == NFC_Decompose.end() ? std::make_pair(-1, -1) : it->second;
}

// Appends the full canonical decomposition of c.
void decompose_full(uint32_t c, std::u32string& out) {
    const auto [first, second] = decompose(c);
    if (first < 0) {
        out += static_cast<char32_t>(c);
        return;
    }
    decompose_full(static_cast<uint32_t>(first), out);
    if (second >= 0) decompose_full(static_cast<uint32_t>(second), out);
}

// Sorts every run of non-starters by class, keeping the order of equal classes; starters never
// move. A stable sort per run keeps long runs of marks from taking quadratic time.
void canonicalOrdering(std::u32string& text) {
    const auto by_class = [](char32_t a, char32_t b) { return canonicalClass(a) < canonicalClass(b); };
    auto it = text.begin();
    while (it != text.end()) {
        it = std::find_if(it, text.end(), [](char32_t c) { return canonicalClass(c) != 0; });
        const auto run_end = std::find_if(it, text.end(), [](char32_t c) { return canonicalClass(c) == 0; });
        if (run_end - it > 1) std::stable_sort(it, run_end, by_class);
        it = run_end;
    }
}

// The primary composite of the pair, Hangul included, if there is one.
std::optional<uint32_t> compose(uint32_t first, uint32_t second) {
    // Unsigned wrap-around makes each range test a single comparison.
    if (first - kLBase < kLCount && second - kVBase < kVCount)
        return kSBase + ((first - kLBase) * kVCount + (second - kVBase)) * kTCount;
    if (first - kSBase < kSCount && (first - kSBase) % kTCount == 0 && second - kTBase - 1 < kTCount - 1)
        return first + (second - kTBase);
    const auto it = NFC_Compose.find({first, second});
    if (it == NFC_Compose.end()) return std::nullopt;
    return it->second;
}

// Code points below this need no table lookup: class 0, quick check Yes. Derived from the
// tables rather than written down, so it cannot drift from them.
uint32_t first_listed_code_point() {
    return std::min({*NFC_No.begin(), *NFC_Maybe.begin(), NFC_CombiningClass.begin()->first});
}

std::string normalise(boost::string_view text) {
    return toUtf8(createNFC(fromUtf8_decompose(text)));
}

}  // namespace

std::ostream& operator<<(std::ostream& os, IsNFC value) {
    switch (value) {
        case IsNFC::No: return os << "No";
        case IsNFC::Maybe: return os << "Maybe";
        case IsNFC::Yes: return os << "Yes";
    }
    throw std::logic_error("Unknown value of IsNFC");
}

IsNFC isNFC_quick_check(boost::string_view text) {
    const uint32_t first_listed = first_listed_code_point();
    const char* const start = text.data();
    const char* const end = start + text.size();
    const char* p = start;
    uint8_t last_class = 0;
    try {
        for (; p < end; ++p) {
            const uint32_t c = parseUtf8(p, end);
            if (c < first_listed) {
                last_class = 0;
                continue;
            }
            const uint8_t cls = canonicalClass(c);
            if (cls != 0 && last_class > cls) return IsNFC::No;
            if (NFC_No.count(c)) return IsNFC::No;
            if (NFC_Maybe.count(c)) return IsNFC::Maybe;
            last_class = cls;
        }
    } catch (const utf8_exception& e) {
        throw illegal_utf8(text, static_cast<uint32_t>(p - start), e.reason());
    }
    return IsNFC::Yes;
}

bool isNFC(boost::string_view text) {
    switch (isNFC_quick_check(text)) {
        case IsNFC::No: return false;
        case IsNFC::Yes: return true;
        case IsNFC::Maybe: break;
    }
    return normalise(text) == text;
}

std::string toNFC(boost::string_view text) {
    if (isNFC_quick_check(text) == IsNFC::Yes) return std::string(text.data(), text.size());
    return normalise(text);
}

bool isUtf8(const char* begin, const char* end) {
    try {
        for (const char* p = begin; p < end; ++p) parseUtf8(p, end);
    } catch (const utf8_exception&) {
        return false;
    }
    return true;
}

std::u32string fromUtf8_decompose(boost::string_view text) {
    std::u32string nfd;
    nfd.reserve(text.size() * 5 / 4);
    const char* const start = text.data();
    const char* const end = start + text.size();
    const char* p = start;
    try {
        for (; p < end; ++p) decompose_full(parseUtf8(p, end), nfd);
    } catch (const utf8_exception& e) {
        // The quick check may have stopped before this sequence: report it the same way.
        throw illegal_utf8(text, static_cast<uint32_t>(p - start), e.reason());
    }
    canonicalOrdering(nfd);
    return nfd;
}

std::u32string createNFC(std::u32string nfd) {
    if (nfd.size() < 2) return nfd;
    // One pass, composing in place. `starter` is the output index of the last starter; a
    // code point combines with it unless blocked: by a starter in between, or by a mark in
    // between whose class is not lower than its own. As marks come ordered by class, the mark
    // written last decides, and a starter combines only when nothing is left between them.
    constexpr std::size_t kNone = std::u32string::npos;
    std::size_t starter = kNone;
    uint8_t last_class = 0;  // class of the code point written last
    std::size_t out = 0;
    for (std::size_t in = 0; in < nfd.size(); ++in) {
        const char32_t c = nfd[in];
        const uint8_t cls = canonicalClass(c);
        if (starter != kNone && (last_class == 0 || last_class < cls)) {
            if (const auto composite = compose(nfd[starter], c)) {
                nfd[starter] = *composite;
                continue;
            }
        }
        if (cls == 0) starter = out;
        last_class = cls;
        nfd[out++] = c;
    }
    nfd.resize(out);
    return nfd;
}

NFCComposeMap generate_nfc_compose() {
    NFCComposeMap compose_map;
    for (const auto& [composite, mapping] : NFC_Decompose) {
        if (mapping.second < 0 || NFC_No.count(composite)) continue;
        compose_map[{static_cast<uint32_t>(mapping.first), static_cast<uint32_t>(mapping.second)}] = composite;
    }
    return compose_map;
}
