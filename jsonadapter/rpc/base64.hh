// Base64 of RFC 4648 (standard alphabet, "=" padding) for binary data inside JSON text.
//
// The encoder writes canonical text without line breaks. The decoder skips TAB, LF, FF, CR and
// blanks anywhere, treats "=" as the end of a group rather than of the text, accepts missing
// padding and ignores leftover low bits, and rejects every other byte outside the alphabet.
//
// Both functions keep no state and may run on any number of threads at once.

#pragma once

#include <string>
#include <string_view>

std::string base64_encode(std::string_view bytes);

// Throws std::runtime_error "Illegal character (<byte as signed 8-bit>) in base64-encoded string
// "<text>"" for the first byte that is neither in the alphabet nor skipped, the text quoted as
// quoted_text (utf8.hh) quotes it.
std::string base64_decode(std::string_view text);
