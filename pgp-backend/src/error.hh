// BackendError: the one vocabulary of outcomes of every backend operation.
//
// Results the engine does not count as failures (decrypted, verified, imported) are values of
// this type too; the export frame turns every value into its TAVO_STATUS through one table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "openpgp/error.hh"
#include "openpgp/fingerprint.hh"
#include "tavo/engine_records.hh"

namespace Tavo::Pgp {

// One link of a chain of causes: its own text and, optionally, the next inner cause.
// Immutable; copies share the inner links.
class Cause {
public:
    explicit Cause(std::string text) : text_(std::move(text)) {}
    Cause(std::string text, Cause inner)
        : text_(std::move(text)), inner_(std::make_shared<const Cause>(std::move(inner))) {}

    // The certificate layer's error with its inner causes, in the same order.
    static Cause from(const openpgp::Error& error);

    const std::string& text() const noexcept { return text_; }
    const Cause* inner() const noexcept { return inner_.get(); }

    // "text: inner: inner".
    std::string to_string() const;
    // Cause("text", Cause("inner")), for fault messages.
    std::string report() const;

private:
    std::string text_;
    std::shared_ptr<const Cause> inner_;
};

class BackendError {
public:
    // In this order: the index into the status table.
    enum class Kind : std::uint8_t {
        StatusOk,
        InitCryptoLibInitFailed,
        InitCannotOpenDB,
        UnknownDbError,
        KeyNotFound,
        GetKeyFailed,
        KeyUnsuitable,
        CannotDeleteKey,
        KeyImported,
        NoKeyImported,
        SomeKeysImported,
        Unencrypted,
        Verified,
        Decrypted,
        DecryptedAndVerified,
        DecryptWrongFormat,
        DecryptNoKey,
        DecryptSignatureDoesNotMatch,
        VerifyNoKey,
        VerifySignerKeyRevoked,
        CannotDecryptUnknown,
        CannotCreateKey,
        PassphraseRequired,
        WrongPassphrase,
        PassphraseForNewKeysRequired,
        CannotConfig,
        IllegalValue,
        OutOfMemory,
        UnknownError,
    };
    static constexpr std::size_t kKindCount = 29;

    // Payload-free variants.
    static BackendError StatusOk() { return BackendError(Kind::StatusOk); }
    static BackendError KeyImported() { return BackendError(Kind::KeyImported); }
    static BackendError NoKeyImported() { return BackendError(Kind::NoKeyImported); }
    static BackendError SomeKeysImported() { return BackendError(Kind::SomeKeysImported); }
    static BackendError Unencrypted() { return BackendError(Kind::Unencrypted); }
    static BackendError Verified() { return BackendError(Kind::Verified); }
    static BackendError Decrypted() { return BackendError(Kind::Decrypted); }
    static BackendError DecryptedAndVerified() { return BackendError(Kind::DecryptedAndVerified); }
    static BackendError DecryptWrongFormat() { return BackendError(Kind::DecryptWrongFormat); }
    static BackendError DecryptSignatureDoesNotMatch() {
        return BackendError(Kind::DecryptSignatureDoesNotMatch);
    }
    static BackendError VerifySignerKeyRevoked() { return BackendError(Kind::VerifySignerKeyRevoked); }
    static BackendError PassphraseRequired() { return BackendError(Kind::PassphraseRequired); }
    static BackendError PassphraseForNewKeysRequired() {
        return BackendError(Kind::PassphraseForNewKeysRequired);
    }

    // Variants with a text.
    static BackendError InitCryptoLibInitFailed(std::string text) {
        return BackendError(Kind::InitCryptoLibInitFailed, std::move(text));
    }
    static BackendError CannotDecryptUnknown(std::string text) {
        return BackendError(Kind::CannotDecryptUnknown, std::move(text));
    }
    static BackendError CannotConfig(std::string text) { return BackendError(Kind::CannotConfig, std::move(text)); }
    static BackendError IllegalValue(std::string text) { return BackendError(Kind::IllegalValue, std::move(text)); }
    static BackendError OutOfMemory(std::string text, std::size_t size) {
        BackendError e(Kind::OutOfMemory, std::move(text));
        e.size_ = size;
        return e;
    }

    // Variants with a cause and a text.
    static BackendError InitCannotOpenDB(Cause c, std::string text) {
        return BackendError(Kind::InitCannotOpenDB, std::move(text), std::move(c));
    }
    static BackendError UnknownDbError(Cause c, std::string text) {
        return BackendError(Kind::UnknownDbError, std::move(text), std::move(c));
    }
    static BackendError GetKeyFailed(Cause c, std::string text) {
        return BackendError(Kind::GetKeyFailed, std::move(text), std::move(c));
    }
    static BackendError KeyUnsuitable(Cause c, std::string text) {
        return BackendError(Kind::KeyUnsuitable, std::move(text), std::move(c));
    }
    static BackendError CannotDeleteKey(Cause c, std::string text) {
        return BackendError(Kind::CannotDeleteKey, std::move(text), std::move(c));
    }
    static BackendError CannotCreateKey(Cause c, std::string text) {
        return BackendError(Kind::CannotCreateKey, std::move(text), std::move(c));
    }
    static BackendError WrongPassphrase(Cause c, std::string text) {
        return BackendError(Kind::WrongPassphrase, std::move(text), std::move(c));
    }
    static BackendError UnknownError(Cause c, std::string text) {
        return BackendError(Kind::UnknownError, std::move(text), std::move(c));
    }
    // An unknown error that has no lower error behind it.
    static BackendError UnknownError(std::string text) { return BackendError(Kind::UnknownError, std::move(text)); }

    // Variants with only a cause.
    static BackendError DecryptNoKey(Cause c) { return BackendError(Kind::DecryptNoKey, {}, std::move(c)); }
    static BackendError VerifyNoKey(Cause c) { return BackendError(Kind::VerifyNoKey, {}, std::move(c)); }

    static BackendError KeyNotFound(openpgp::KeyHandle handle) {
        BackendError e(Kind::KeyNotFound);
        e.handle_ = std::move(handle);
        return e;
    }

    Kind kind() const noexcept { return kind_; }
    TavoStatus status() const noexcept;
    const std::string& text() const noexcept { return text_; }
    const Cause* cause() const noexcept { return cause_ ? &*cause_ : nullptr; }
    const openpgp::KeyHandle* key_handle() const noexcept { return handle_ ? &*handle_ : nullptr; }
    std::size_t size() const noexcept { return size_; }

    // The text shown after "-> error: " in the trace.
    std::string display() const;
    // The variant's name with its payload, for fault messages.
    std::string report() const;

private:
    explicit BackendError(Kind k, std::string text = {}, std::optional<Cause> cause = std::nullopt)
        : kind_(k), text_(std::move(text)), cause_(std::move(cause)) {}

    Kind kind_;
    std::string text_;
    std::optional<Cause> cause_;
    std::optional<openpgp::KeyHandle> handle_;
    std::size_t size_ = 0;
};

const char* kind_name(BackendError::Kind kind) noexcept;

// Success, or the one error value an operation ended in.
using Outcome = std::optional<BackendError>;
inline constexpr std::nullopt_t kSuccess = std::nullopt;

// A value or the error value an operation ended in.
template <class T, class E = BackendError>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
    Result(E error) : v_(std::move(error)) {}  // NOLINT: implicit by design

    bool ok() const noexcept { return v_.index() == 0; }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

// Appends `text` with its control characters written as escapes (\n, \r, \t, \xHH, and \u00HH for
// the C1 controls U+0080..U+009F in UTF-8), so that outside text can neither break a line nor
// steer a terminal; with `quotes_and_backslashes`, '"' and '\' are escaped too. Everything
// else passes as it is.
void append_escaped(std::string& out, std::string_view text, bool quotes_and_backslashes = false);

// How an error value is made from a lower failure and the step that met it, for example
// &BackendError::UnknownDbError.
using MakeError = BackendError (*)(Cause cause, std::string context);

// The one way a lower failure (of SQLite, RNP, the certificate layer) becomes an error value:
// first the diagnostic record, "Error: " + cause + ": " + context and a backtrace of the
// calling thread, written to standard error at once, whether or not tracing is on; then
// make(cause, context).
BackendError recorded(MakeError make, Cause cause, std::string context);

// recorded() for the most common kind.
inline BackendError recorded_unknown_error(Cause cause, std::string context) {
    return recorded(&BackendError::UnknownError, std::move(cause), std::move(context));
}

}  // namespace Tavo::Pgp
