/*
 * Parses OpenPGP user ID text and pulls out its e-mail address, URI and name, checks and repairs
 * UTF-8, and builds the user ID for a new key. parse_user_id splits the text into an angle form or
 * a bare form; normalized_email, user_id_uri and user_id_name all start from that result. The
 * e-mail path splits at '@', checks the local part, converts the domain by a plain-ASCII shortcut
 * or by ICU's UTS #46 ToASCII, and then lower-cases the whole address. utf8_error and utf8_lossy
 * share utf8_valid_prefix, so both agree on where an ill-formed sequence starts and how long it
 * is.
 */
#include "openpgp/userid.hh"

#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>

namespace openpgp {

namespace {

// ---- UTF-8 ----------------------------------------------------------------------------------

// Length of the well-formed prefix of the sequence at `s[0]` (Unicode "maximal subpart"):
// equals the sequence length when it is complete and valid.
std::size_t utf8_valid_prefix(std::string_view s, std::size_t& needed) {
    // Precondition: `s` is not empty. Callers pass a suffix that starts at a position inside the
    // input.
    const auto b0 = static_cast<unsigned char>(s[0]);
    // Limits for the next byte. They are narrowed only for E0, ED, F0 and F4, which shuts out
    // overlong forms, surrogates and values above U+10FFFF, and they are reset after that byte.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 < 0x80) { needed = 1; return 1; }
    if (b0 >= 0xC2 && b0 <= 0xDF) needed = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        needed = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no UTF-16 surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        needed = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        needed = 1;
        return 0;
    }
    std::size_t n = 1;
    // The loop stops at the end of the input, so a cut-off sequence returns n < needed. For
    // example, E2 82 at the end gives 2 against 3.
    for (; n < needed && n < s.size(); ++n) {
        const auto b = static_cast<unsigned char>(s[n]);
        // E0 80 fails here because lo is A0, so the valid prefix is 1 byte.
        if (b < lo || b > hi) break;
        lo = 0x80;
        hi = 0xBF;
    }
    return n;
}

// ---- white space and trimming -----------------------------------------------------------------

// Code point at `pos` and its length; U_SENTINEL for an ill-formed sequence.
UChar32 code_point_at(std::string_view s, std::size_t pos, std::size_t& length) {
    int32_t i = static_cast<int32_t>(pos);
    UChar32 c = 0;
    // U8_NEXT moves `i` past the sequence, or past its ill-formed part, and sets `c` negative when
    // the sequence is ill-formed. `length` is the number of bytes it used, which is never zero.
    U8_NEXT(s.data(), i, static_cast<int32_t>(s.size()), c);
    length = static_cast<std::size_t>(i) - pos;
    return c;
}

bool is_ascii(unsigned char c) { return c < 0x80; }

// The ASCII members of Unicode's White_Space: HT, LF, VT, FF, CR and space.
bool is_ascii_white_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Whether the code point at `pos` is white space; `length` gets its length. ASCII, nearly
// every character met here, is decided without ICU.
bool white_space_at(std::string_view s, std::size_t pos, std::size_t& length) {
    const auto c = static_cast<unsigned char>(s[pos]);
    if (is_ascii(c)) {
        length = 1;
        return is_ascii_white_space(c);
    }
    return u_isUWhiteSpace(code_point_at(s, pos, length));
}

bool has_white_space(std::string_view s) {
    // `n` is set by each call, so `pos` always advances by whole sequences.
    for (std::size_t pos = 0, n = 0; pos < s.size(); pos += n) {
        if (white_space_at(s, pos, n)) return true;
    }
    return false;
}

std::string_view trim(std::string_view s) {
    std::size_t n = 0;
    while (!s.empty() && white_space_at(s, 0, n)) s.remove_prefix(n);
    while (!s.empty()) {
        // Step back to the start of the last code point.
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        // Only a sequence that ends exactly at the end of the text is removed. U+3000 (E3 80 80)
        // at the end is one 3-byte step.
        if (!white_space_at(s, start, n) || start + n != s.size()) break;
        s.remove_suffix(n);
    }
    return s;
}

// ---- grammar ----------------------------------------------------------------------------------

struct ParsedUserId {
    // True only when the text had exactly one '<' and a later '>'.
    bool angle = false;
    std::string_view before;   // angle form: the text before '<'
    std::string_view content;  // angle form: between '<' and '>'; bare form: the trimmed text
};

Result<ParsedUserId> parse_user_id(std::string_view uid) {
    const std::size_t lt = uid.find('<');
    const std::size_t gt = uid.find('>');
    ParsedUserId parsed;
    // With neither bracket the text is the bare form.
    if (lt == std::string_view::npos && gt == std::string_view::npos) {
        parsed.content = trim(uid);
        return parsed;
    }
    auto malformed = [](const char* why) { return Error(ErrorKind::InvalidUserId, "Malformed user ID", {why}); };
    // Both brackets must be present, with '<' before '>'.
    if (lt == std::string_view::npos || gt == std::string_view::npos || gt < lt) {
        return malformed("unbalanced angle brackets");
    }
    // A search past the first of each bracket finds any second one.
    if (uid.find('<', lt + 1) != std::string_view::npos || uid.find('>', gt + 1) != std::string_view::npos) {
        return malformed("more than one angle bracket");
    }
    // After '>' only white space may follow, so "Ann <a@b> x" is malformed.
    if (!trim(uid.substr(gt + 1)).empty()) return malformed("text after '>'");
    parsed.angle = true;
    // Kept untrimmed; user_id_name trims it.
    parsed.before = uid.substr(0, lt);
    // Not trimmed, so spaces inside "< a@b >" reach the address checks and are refused there.
    parsed.content = uid.substr(lt + 1, gt - lt - 1);
    return parsed;
}

// ---- addr-spec --------------------------------------------------------------------------------

bool is_forbidden_in_local_part(unsigned char c) {
    // C0 controls and DEL. Bytes from 0x80 up pass, so UTF-8 local parts are allowed.
    if (c < 0x20 || c == 0x7f) return true;
    switch (c) {
        case '<': case '>': case '(': case ')': case '[': case ']': case ',': case ';': case ':':
        case '"': case '\\': case '@':
            return true;
        default:
            return false;
    }
}

struct IdnaCloser {
    void operator()(UIDNA* p) const noexcept { uidna_close(p); }
};

// Whether UTS #46 ToASCII maps `domain` to its ASCII lower case without error: ASCII letters,
// digits and hyphens in labels of 1 to 63 octets that neither start nor end with a hyphen nor
// have hyphens in their third and fourth places (which covers "xn--"), at most 253 octets in
// all, no trailing dot. Anything else goes to ICU.
bool is_plain_ascii_domain(std::string_view domain) {
    // The empty and overlong cases fall to ICU, which gives the error.
    if (domain.empty() || domain.size() > 253) return false;
    std::size_t label_start = 0;
    // `i == size` acts as a final dot that closes the last label. A trailing dot gives an empty
    // label and so goes to ICU.
    for (std::size_t i = 0; i <= domain.size(); ++i) {
        if (i == domain.size() || domain[i] == '.') {
            const std::string_view label = domain.substr(label_start, i - label_start);
            if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
            // Labels such as "xn--abc" are left to ICU, which checks their Punycode.
            if (label.size() >= 4 && label[2] == '-' && label[3] == '-') return false;
            label_start = i + 1;
            continue;
        }
        const char c = domain[i];
        // Any other character, such as '_' or a non-ASCII byte, sends the domain to ICU.
        const bool ldh = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ldh) return false;
    }
    return true;
}

void ascii_lower_in_place(std::string& text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
}

Result<std::string> idna_to_ascii(std::string_view domain) {
    // For such a domain, ToASCII only lower-cases, so ICU can be skipped.
    if (is_plain_ascii_domain(domain)) {
        std::string out(domain);
        ascii_lower_in_place(out);
        return out;
    }
    auto fail = [&](const char* why) {
        return Error(ErrorKind::InvalidUserId, "Invalid domain", {std::string(domain), why});
    };
    UErrorCode status = U_ZERO_ERROR;
    // Non-transitional processing with no STD3 flag, as described in the header.
    std::unique_ptr<UIDNA, IdnaCloser> idna(uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII, &status));
    if (U_FAILURE(status)) return fail(u_errorName(status));
    // A first guess at the size: a 10-byte domain gets 104 bytes.
    std::string out(domain.size() * 4 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        status = U_ZERO_ERROR;
        const int32_t n = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                                                 out.data(), static_cast<int32_t>(out.size()), &info, &status);
        // On overflow `n` is the length needed, so the second attempt is given n + 1 bytes.
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(static_cast<std::size_t>(n) + 1);
            continue;
        }
        // ICU reports IDNA failures in `info.errors`, not in `status`.
        if (U_FAILURE(status)) return fail(u_errorName(status));
        if (info.errors != 0) return fail("rejected by IDNA");
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    // Reached only when both attempts overflowed.
    return fail("buffer");
}

// Unicode default full lower case (root locale).
std::string lower_case(std::string_view text) {
    std::string out(text);
    // For ASCII, Unicode default lower case is the same as ASCII lower case.
    if (std::all_of(text.begin(), text.end(), [](char c) { return is_ascii(static_cast<unsigned char>(c)); })) {
        ascii_lower_in_place(out);
        return out;
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t length16 = 0;
    // UTF-16 never needs more units than the UTF-8 has bytes; the extra unit leaves room for a
    // terminator.
    std::u16string utf16(text.size() + 1, u'\0');
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(utf16.data()), static_cast<int32_t>(utf16.size()), &length16,
                         text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
    // On failure the unchanged copy of `text` is returned.
    if (U_FAILURE(status)) return out;
    std::u16string lower(static_cast<std::size_t>(length16) * 3 + 1, u'\0');
    status = U_ZERO_ERROR;
    const int32_t lower_length =
        u_strToLower(reinterpret_cast<UChar*>(lower.data()), static_cast<int32_t>(lower.size()),
                     reinterpret_cast<const UChar*>(utf16.data()), length16, "", &status);
    if (U_FAILURE(status)) return out;
    // Each UTF-16 unit becomes at most 3 UTF-8 bytes; a surrogate pair becomes 4 bytes from 2
    // units.
    out.assign(static_cast<std::size_t>(lower_length) * 3 + 1, '\0');
    int32_t length8 = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &length8,
                reinterpret_cast<const UChar*>(lower.data()), lower_length, &status);
    // A failed conversion yields an empty string.
    out.resize(U_FAILURE(status) ? 0 : static_cast<std::size_t>(length8));
    return out;
}

Result<std::string> normalize_addr_spec(std::string_view addr) {
    auto invalid = [&](const char* why) {
        return Error(ErrorKind::InvalidUserId, "Invalid e-mail address", {std::string(addr), why});
    };
    const std::size_t at = addr.find('@');
    if (at == std::string_view::npos) return invalid("no '@'");
    // Exactly one '@' is allowed. Quoted local parts cannot hold one, because '"' is forbidden.
    if (addr.find('@', at + 1) != std::string_view::npos) return invalid("more than one '@'");
    const std::string_view local = addr.substr(0, at);
    const std::string_view domain = addr.substr(at + 1);
    if (local.empty()) return invalid("empty local part");
    if (domain.empty()) return invalid("empty domain");
    for (char c : local) {
        if (is_forbidden_in_local_part(static_cast<unsigned char>(c))) return invalid("forbidden character in local part");
    }
    // This catches the space and non-ASCII white space such as U+00A0, which the byte check above
    // lets through.
    if (has_white_space(local)) return invalid("white space in local part");
    Result<std::string> ascii_domain = idna_to_ascii(domain);
    // The domain error, "Invalid domain", is passed on as it is.
    if (!ascii_domain) return std::move(ascii_domain).error();
    return lower_case(std::string(local) + "@" + *ascii_domain);
}

bool is_uri(std::string_view s) {
    const std::size_t colon = s.find(':');
    // A scheme must come before the colon and at least one character after it.
    if (colon == std::string_view::npos || colon == 0 || colon + 1 >= s.size()) return false;
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!alpha(s[0])) return false;
    for (char c : s.substr(1, colon - 1)) {
        if (!alpha(c) && !digit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    // "mailto:a b" is refused for the space.
    return !has_white_space(s.substr(colon + 1));
}

}  // namespace

bool is_utf8(std::string_view bytes) { return !utf8_error(bytes).has_value(); }

std::optional<std::string> utf8_error(std::string_view bytes) {
    for (std::size_t pos = 0; pos < bytes.size();) {
        // ASCII bytes are passed over without decoding.
        if (is_ascii(static_cast<unsigned char>(bytes[pos]))) {
            ++pos;
            continue;
        }
        std::size_t needed = 0;
        const std::size_t valid = utf8_valid_prefix(bytes.substr(pos), needed);
        if (valid == needed) {
            pos += needed;
            continue;
        }
        // A valid start that runs into the end is incomplete. For "ab" followed by E2 82, this
        // reports index 2.
        if (pos + valid == bytes.size() && valid > 0) {
            return "incomplete UTF-8 sequence from index " + std::to_string(pos);
        }
        // A bad lead byte is counted as 1 byte. E0 80 gives "invalid UTF-8 sequence of 1 bytes
        // from index 0".
        return "invalid UTF-8 sequence of " + std::to_string(valid == 0 ? 1 : valid) + " bytes from index " +
               std::to_string(pos);
    }
    return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t needed = 0;
        const std::size_t valid = utf8_valid_prefix(bytes.substr(pos), needed);
        if (valid == needed) {
            out.append(bytes, pos, valid);
            pos += valid;
        } else {
            // U+FFFD encoded in UTF-8.
            out.append("\xEF\xBF\xBD");
            // Each ill-formed prefix becomes one U+FFFD: E2 82 'A' gives U+FFFD then 'A'. A bad
            // lead byte uses up one byte.
            pos += valid == 0 ? 1 : valid;
        }
    }
    return out;
}

// Reads the same bytes as chars and shares the string_view logic.
std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
    return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<std::optional<std::string>> normalized_email(std::string_view user_id) {
    Result<ParsedUserId> parsed = parse_user_id(user_id);
    if (!parsed) return std::move(parsed).error();
    const std::string_view content = parsed->content;
    const bool must_be_address =
        parsed->angle || (!has_white_space(content) && content.find_first_of("@:") != std::string_view::npos);
    if (!must_be_address) return std::optional<std::string>();
    Result<std::string> addr = normalize_addr_spec(content);
    if (!addr) return std::move(addr).error();
    return std::optional<std::string>(std::move(addr).value());
}

Result<std::optional<std::string>> user_id_uri(std::string_view user_id) {
    Result<ParsedUserId> parsed = parse_user_id(user_id);
    if (!parsed) return std::move(parsed).error();
    // Bare content is already trimmed; angle content is used as it stands.
    if (!is_uri(parsed->content)) return std::optional<std::string>();
    return std::optional<std::string>(std::string(parsed->content));
}

std::optional<std::string> user_id_address(std::string_view user_id) {
    if (Result<std::optional<std::string>> email = normalized_email(user_id); email && email->has_value()) {
        return std::move(email).value();
    }
    if (Result<std::optional<std::string>> uri = user_id_uri(user_id); uri && uri->has_value()) {
        return std::move(uri).value();
    }
    return std::nullopt;
}

std::optional<std::string> user_id_name(std::string_view user_id) {
    Result<ParsedUserId> parsed = parse_user_id(user_id);
    if (!parsed || !parsed->angle) return std::nullopt;
    std::string_view name = trim(parsed->before);
    // Finds the '(' that matches the final ')' by counting depth from the end. "Ann (a (b))" goes
    // to depth 2, then back to 0 at the first '(' and leaves "Ann". An unbalanced comment leaves
    // the name whole.
    if (name.ends_with(')')) {
        // The comment's opening parenthesis, allowing nested ones inside it.
        int depth = 0;
        for (std::size_t i = name.size(); i-- > 0;) {
            if (name[i] == ')') ++depth;
            if (name[i] == '(' && --depth == 0) {
                name = trim(name.substr(0, i));
                break;
            }
        }
    }
    // "(work) <a@b>" gives none.
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

Result<std::string> new_user_id(std::optional<std::string_view> name, std::string_view address) {
    // A missing or empty name gives just "<address>".
    if (!name || name->empty()) return "<" + std::string(address) + ">";
    auto invalid = [](std::string why) { return Error(ErrorKind::InvalidUserId, "Invalid name: " + why); };
    for (std::size_t i = 0; i < name->size(); ++i) {
        const auto c = static_cast<unsigned char>((*name)[i]);
        if (c == '<' || c == '>' || c == '(' || c == ')') return invalid(std::string("contains '") + (*name)[i] + "'");
        // C1 controls (U+0080 to U+009F) are 0xC2 0x80 to 0xC2 0x9F in UTF-8.
        const bool c1 = c == 0xC2 && i + 1 < name->size() && static_cast<unsigned char>((*name)[i + 1]) < 0xA0;
        if (c < 0x20 || c == 0x7F || c1) return invalid("contains a control character");
    }
    std::string user_id = std::string(*name) + " <" + std::string(address) + ">";
    // The limit counts bytes, not characters. A 100-byte name with a 22-byte address gives 100 + 2
    // + 22 + 1 = 125, which is allowed.
    if (user_id.size() > kMaxNewUserIdBytes) {
        return Error(ErrorKind::InvalidUserId, "User ID too long (" + std::to_string(user_id.size()) +
                                                   " bytes, at most " + std::to_string(kMaxNewUserIdBytes) + ")");
    }
    return user_id;
}

}  // namespace openpgp
