// User IDs: the text, its grammar, the normalised e-mail address, the URI and the name part.
//
// Grammar: `[name] ["(" comment ")"] "<" content ">"` with only white space after '>', or a
// bare text. A '<' without a closing '>', more than one '<' or '>', or text after '>' is
// malformed. Every function takes the user ID as text that is valid UTF-8 (see
// `utf8_lossy`). All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "openpgp/error.hh"

namespace openpgp {

// Whether `bytes` is valid UTF-8 (no surrogates, nothing above U+10FFFF, shortest forms).
bool is_utf8(std::string_view bytes);
// Why `bytes` is not valid UTF-8 ("invalid UTF-8 sequence of 1 bytes from index 3",
// "incomplete UTF-8 sequence from index 5"), or std::nullopt when it is.
std::optional<std::string> utf8_error(std::string_view bytes);

// `bytes` as UTF-8 text with each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);
std::string utf8_lossy(std::string_view bytes);

// The normalised e-mail address of a user ID: the domain converted by IDNA (UTS #46,
// non-transitional, no STD3 rules) and then the whole address in Unicode default lower case.
// std::nullopt when the user ID has no address (a bare name). Errors (kind InvalidUserId): a
// malformed user ID, angle content that is not an addr-spec, a bare text without white space
// that contains '@' or ':' and is not an addr-spec, or a domain IDNA rejects.
Result<std::optional<std::string>> normalized_email(std::string_view user_id);

// The URI of a user ID: the angle content, or the whole trimmed bare text, when it has the form
// scheme ":" 1*non-white (scheme = ALPHA *(ALPHA / DIGIT / "+" / "-" / ".")); else
// std::nullopt. A malformed user ID is an error.
Result<std::optional<std::string>> user_id_uri(std::string_view user_id);

// The address used to index a user ID: the normalised e-mail, else the URI, else none.
std::optional<std::string> user_id_address(std::string_view user_id);

// The name part: the text before '<' without a trailing "(comment)", trimmed; none when empty
// or when the user ID has no angle brackets or is malformed.
std::optional<std::string> user_id_name(std::string_view user_id);

// The longest user ID a new key may get: RNP refuses longer ones when it generates a key.
inline constexpr std::size_t kMaxNewUserIdBytes = 128;

// The user ID of a new key: the name, a space and the address in angle brackets, or only the
// address in angle brackets without a name (an empty name counts as none). The address is
// taken as it is. Errors (kind InvalidUserId) concern the name only: it may not hold '<', '>',
// '(' or ')' or a control character (C0, DEL, C1), and the user ID it makes may not exceed
// kMaxNewUserIdBytes. `name` must be valid UTF-8.
Result<std::string> new_user_id(std::optional<std::string_view> name, std::string_view address);

}  // namespace openpgp
