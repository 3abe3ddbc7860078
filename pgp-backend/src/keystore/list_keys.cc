// Search of the key store by pattern: an address, a fingerprint or key ID, or everything.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "frame.hh"
#include "keystore/keystore.hh"
#include "openpgp/validity.hh"

namespace Tavo::Pgp {

namespace {

// `text` without its leading characters of the Unicode White_Space property.
std::string_view trim_leading_white_space(std::string_view text) {
    std::int32_t offset = 0;
    const auto length = static_cast<std::int32_t>(text.size());
    while (offset < length) {
        std::int32_t next = offset;
        UChar32 c;
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), next, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        offset = next;
    }
    return text.substr(static_cast<std::size_t>(offset));
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::uint8_t hex_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    return static_cast<std::uint8_t>(c - 'A' + 10);
}

// At least 16 bytes, each a blank or a hexadecimal digit.
bool looks_hexadecimal(std::string_view pattern) {
    // Blanks count toward the 16, and a shorter digit string, such as an 8-digit short key ID, is
    // not treated as hexadecimal at all.
    if (pattern.size() < 16) return false;
    for (char c : pattern) {
        if (c != ' ' && !is_hex_digit(c)) return false;
    }
    return true;
}

// The bytes of a hexadecimal pattern (blanks skipped); none for an odd number of digits.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view pattern) {
    // Digits pair up high nibble first, across blanks: "0A 1b" gives {0x0A, 0x1B}. With "0A1",
    // `high` ends false and no bytes are returned.
    std::vector<std::uint8_t> bytes;
    bool high = true;
    for (char c : pattern) {
        if (c == ' ') continue;
        if (high) {
            bytes.push_back(static_cast<std::uint8_t>(hex_value(c) << 4));
        } else {
            bytes.back() |= hex_value(c);
        }
        high = !high;
    }
    if (!high) return std::nullopt;
    return bytes;
}

// The address with the dots of its local part removed, when there are any.
std::optional<std::string> undotted(std::string_view pattern) {
    const std::size_t dot = pattern.find('.');
    const std::size_t at = pattern.find('@');
    if (dot == std::string_view::npos || at == std::string_view::npos || dot > at) return std::nullopt;
    std::string out;
    for (char c : pattern.substr(0, at)) {
        if (c != '.') out.push_back(c);
    }
    out.append(pattern.substr(at));
    return out;
}

}  // namespace

Result<std::vector<openpgp::Fingerprint>> Keystore::list_keys(std::string_view pattern, bool private_only) {
    TraceScope scope("Keystore::list_keys");
    scope.trace([&] {
        return "pattern: " + std::string(pattern) + ", private only: " + (private_only ? "true" : "false");
    });
    // Only leading white space is removed; trailing blanks stay part of the pattern.
    const std::string_view trimmed = trim_leading_white_space(pattern);
    // Seconds since the epoch, used only for the validity check in the trace.
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();

    std::vector<openpgp::Fingerprint> found;
    // Listed whether or not it is valid now; only the trace tells an unusable one apart.
    auto add = [&](const openpgp::Cert& cert) {
        if (trace_enabled()) {
            auto valid = openpgp::ValidCert::make(cert, now);
            if (!valid.ok()) {
                scope.line("warning: certificate " + cert.fingerprint_hex() +
                           ": rejected by policy: " + valid.error().to_string());
            }
        }
        found.push_back(cert.fingerprint());
    };

    // Any ':' or '@' makes the whole trimmed pattern an address lookup, tested before the
    // hexadecimal case.
    if (trimmed.find_first_of(":@") != std::string_view::npos) {
        auto certs = cert_find_by_email(trimmed, private_only);
        if (!certs.ok()) return std::move(certs).error();
        for (const CertLookup& c : certs.value()) add(c.cert);
        // The undotted retry is tried only when the exact address matched nothing.
        if (found.empty()) {
            if (std::optional<std::string> retry = undotted(trimmed)) {
                scope.trace([] { return std::string("Retrying list_keys with undotted pattern"); });
                return list_keys(*retry, private_only);
            }
        }
    } else if (looks_hexadecimal(trimmed)) {
        // An odd digit count adds nothing and is not an error. Any even count is passed as a
        // fingerprint-kind handle, and a missing certificate returns KeyNotFound instead of an
        // empty list.
        if (std::optional<std::vector<std::uint8_t>> bytes = decode_hex(trimmed)) {
            const openpgp::KeyHandle handle(openpgp::KeyHandle::Kind::Fingerprint, std::move(*bytes));
            auto cert = cert_find_with_key_handle(handle, private_only);
            if (!cert.ok()) return std::move(cert).error();
            add(cert.value().cert);
        }
    } else if (!trimmed.empty()) {
        scope.trace([&] { return "unsupported pattern '" + std::string(trimmed) + "'"; });
    } else {
        // An empty or all-white-space pattern lists every stored certificate.
        auto certs = cert_all(private_only);
        if (!certs.ok()) return std::move(certs).error();
        for (const CertLookup& c : certs.value()) add(c.cert);
    }
    scope.trace([&] { return std::to_string(found.size()) + " matches"; });
    return found;
}

}  // namespace Tavo::Pgp
