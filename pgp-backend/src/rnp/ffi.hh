// The backend's one door to librnp: an RNP context per export call, RAII for every RNP handle,
// inputs and outputs over memory, and RNP's failures as causes.
//
// RNP computes; it never decides. The certificate layer has chosen every key and checked every
// precondition before a certificate is handed over here, and RNP sees only the certificates
// the call needs.
//
// Every Context gets, on creation: overrides that keep SHA-1, MD5 and RIPEMD-160 acceptable at
// every time (the certificate layer's permissive policy decides); a fresh descriptor on
// /dev/null as RNP's log (RNP closes it when the context is destroyed, so it is never fd 2);
// and a password provider that answers nothing, except with a generation passphrase while one
// is set. RNP never unlocks a key: secret keys it is to use are handed over unprotected (see
// ops/secret_keys.hh), the others it holds at most locked.
//
// Thread-safety: none. A Context belongs to the export call that created it and is destroyed on
// every way out of it; nothing is shared between contexts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include "c_handle.hh"
#include "error.hh"
#include "openpgp/cert.hh"
#include "openpgp/fingerprint.hh"
#include "state.hh"

namespace Tavo::Pgp::rnp {

using FfiPtr = std::unique_ptr<std::remove_pointer_t<rnp_ffi_t>, CFree<rnp_ffi_destroy>>;
using KeyPtr = std::unique_ptr<std::remove_pointer_t<rnp_key_handle_t>, CFree<rnp_key_handle_destroy>>;
using InputPtr = std::unique_ptr<std::remove_pointer_t<rnp_input_t>, CFree<rnp_input_destroy>>;
using OutputPtr = std::unique_ptr<std::remove_pointer_t<rnp_output_t>, CFree<rnp_output_destroy>>;
using EncryptPtr = std::unique_ptr<std::remove_pointer_t<rnp_op_encrypt_t>, CFree<rnp_op_encrypt_destroy>>;
using SignPtr = std::unique_ptr<std::remove_pointer_t<rnp_op_sign_t>, CFree<rnp_op_sign_destroy>>;
using GeneratePtr = std::unique_ptr<std::remove_pointer_t<rnp_op_generate_t>, CFree<rnp_op_generate_destroy>>;
using UidPtr = std::unique_ptr<std::remove_pointer_t<rnp_uid_handle_t>, CFree<rnp_uid_handle_destroy>>;
// A text or buffer that RNP allocated (fingerprints, JSON, copies of outputs).
using RnpBuffer = std::unique_ptr<char, CFree<rnp_buffer_destroy>>;

// RNP's text for a result code ("Bad password", "Key not found", ...).
Cause cause_of(rnp_result_t result);
// nullopt for RNP_SUCCESS, else the cause.
inline std::optional<Cause> check(rnp_result_t result) {
    if (result == RNP_SUCCESS) return std::nullopt;
    return cause_of(result);
}

template <class T>
using RnpResult = Result<T, Cause>;

class Context {
public:
    // A new RNP context with the rules above. Failure: the cause (RNP's text, or the errno text
    // of opening /dev/null); nothing is left open.
    static RnpResult<Context> create();

    // Movable, not assignable: the callbacks of the context being replaced would outlive
    // their state for a moment.
    Context(Context&&) noexcept = default;
    Context& operator=(Context&&) = delete;
    ~Context() = default;

    rnp_ffi_t get() const noexcept { return ffi_.get(); }

    // Hands a certificate over in the form RNP accepts (see openpgp::serialize_for_toolkit):
    // with its secret key material as stored when `with_secret`, else its public keys only.
    // A certificate imported twice is merged by RNP.
    std::optional<Cause> import(const openpgp::Cert& cert, bool with_secret);

    // The key (primary or subkey) with exactly this fingerprint; "Key not found" when the
    // context holds none.
    RnpResult<KeyPtr> locate(const openpgp::Fingerprint& fpr) const;

    // While set, the password provider answers RNP's key-generation requests ("protect" and
    // "add subkey") with `passphrase`; nullptr (the default) answers nothing. The passphrase
    // must outlive the setting.
    void answer_generation_passwords(const Passphrase* passphrase) noexcept;

    // RNP's clock for what it creates (key generation only); 0 means the real time.
    std::optional<Cause> set_timestamp(std::uint64_t seconds);

private:
    // What the C callbacks reach through their context pointer; boxed so a Context can move.
    struct Callbacks {
        const Passphrase* generation_passphrase = nullptr;
    };

    Context(FfiPtr ffi, std::unique_ptr<Callbacks> callbacks) noexcept
        : callbacks_(std::move(callbacks)), ffi_(std::move(ffi)) {}

    static bool password_callback(rnp_ffi_t ffi, void* app_ctx, rnp_key_handle_t key, const char* pgp_context,
                                  char buf[], size_t buf_len);

    // Declared first: the ffi, whose callbacks point into it, is destroyed before it.
    std::unique_ptr<Callbacks> callbacks_;
    FfiPtr ffi_;
};

// An RNP input over bytes the caller keeps alive and unchanged until the input is destroyed.
// Empty bytes get a reader that reports the end at once: RNP refuses an empty memory input.
RnpResult<InputPtr> input_from(std::span<const std::uint8_t> bytes);

// An RNP output that collects everything written to it in memory of ours, grown as RNP
// writes. `expected_size` reserves room up front (a message is about as long as its text), so
// that large outputs are not copied on the way. Running out of memory stops the process, as
// for every working buffer of the backend.
class MemoryOutput {
public:
    static RnpResult<MemoryOutput> create(std::size_t expected_size = 0);

    MemoryOutput(MemoryOutput&&) noexcept = default;
    MemoryOutput& operator=(MemoryOutput&&) = delete;  // as for Context

    rnp_output_t get() const noexcept { return out_.get(); }
    // Flushes what RNP still holds back: operations (encryption, signing) flush by themselves,
    // key and revocation exports do not. Call it before reading what such an export wrote.
    std::optional<Cause> finish() { return check(rnp_output_finish(out_.get())); }
    // What has been written so far; valid until the next write.
    std::span<const std::uint8_t> bytes() const noexcept { return *buffer_; }
    // Takes the bytes; the output must not be written to afterwards.
    std::vector<std::uint8_t> take() noexcept { return std::move(*buffer_); }

private:
    MemoryOutput(std::unique_ptr<std::vector<std::uint8_t>> buffer, OutputPtr out) noexcept
        : buffer_(std::move(buffer)), out_(std::move(out)) {}
    static bool write(void* app_ctx, const void* buf, size_t len);

    // Boxed so that the callback's pointer survives moves; the output goes first.
    std::unique_ptr<std::vector<std::uint8_t>> buffer_;
    OutputPtr out_;
};

// An RNP output into RNP's own memory, for what holds secret keys (the export of a new key):
// read in place, and wiped (rnp_buffer_clear) before RNP frees it.
class SecretMemoryOutput {
public:
    static RnpResult<SecretMemoryOutput> create();
    SecretMemoryOutput(SecretMemoryOutput&&) noexcept = default;
    SecretMemoryOutput& operator=(SecretMemoryOutput&&) = delete;  // as for Context
    ~SecretMemoryOutput();

    rnp_output_t get() const noexcept { return out_.get(); }
    // Flushes what RNP holds back (key exports do not flush by themselves) and gives what was
    // written, valid while the output lives; nothing may be written afterwards.
    RnpResult<std::span<const std::uint8_t>> finish();

private:
    explicit SecretMemoryOutput(OutputPtr out) noexcept : out_(std::move(out)) {}

    OutputPtr out_;
};

}  // namespace Tavo::Pgp::rnp
