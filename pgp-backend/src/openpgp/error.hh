// Errors of the certificate layer, carried as values.
//
// An `Error` has a kind (for callers that branch on it), its own message and the chain of
// inner causes, outermost first. The backend frame wraps it into its own error value; the
// layer never throws across its interface. `Result<T>` holds either a value or an `Error`.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace openpgp {

enum class ErrorKind {
    UnexpectedEof,        // a length points past the end of the input
    MalformedPacket,      // a header or body that breaks RFC 4880's grammar
    Unsupported,          // well-formed but not handled (key version, secret key of unknown algorithm)
    NoCertificate,        // the input holds no certificate, or does not start with a primary key
    MultipleCertificates, // exactly one was asked for
    MalformedArmor,       // ASCII armor that cannot be decoded (also a CRC mismatch)
    InvalidUserId,        // user-ID grammar or address that cannot be normalised
    InvalidFingerprint,   // text that is not a fingerprint
    BadSignature,         // a signature that does not verify, or cannot be verified
    InvalidCertificate,   // no binding self-signature in force at the reference time
    MergeMismatch,        // merging certificates of different primary keys
    BadSecretKey,         // secret key material that does not belong to its public key
    CannotUnlock,         // protected secret key material that the passphrase does not open
    MalformedMessage,     // packets that do not make one OpenPGP message (RFC 4880 §11.3)
    NestedEncryption,     // an encryption container inside an encrypted message
    CannotDecrypt,        // a session key or encrypted data that a key or session key does not open
    TooLarge,             // output beyond what its receiver takes
};

struct Error {
    ErrorKind kind;
    std::string message;              // "Unexpected EOF", "Malformed packet", ...
    std::vector<std::string> causes;  // inner causes, outermost first

    Error(ErrorKind k, std::string msg, std::vector<std::string> inner = {})
        : kind(k), message(std::move(msg)), causes(std::move(inner)) {}

    // This error as the cause of a new one with the same kind and `context` as its message.
    Error wrap(std::string context) const;

    // "message: cause: cause".
    std::string to_string() const;
};

// A value or an error. Access to the side that is not held is a programming fault (it throws
// std::bad_variant_access, which the backend frame reports as a fault).
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::move(value)) {}             // NOLINT: implicit by design
    Result(Error error) : v_(std::move(error)) {}         // NOLINT: implicit by design

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& operator*() & { return std::get<0>(v_); }
    const T& operator*() const& { return std::get<0>(v_); }

    const Error& error() const& { return std::get<1>(v_); }
    Error&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

// Success or an error, for operations without a value.
using Status = Result<std::monostate>;
inline Status success() { return std::monostate{}; }

}  // namespace openpgp
