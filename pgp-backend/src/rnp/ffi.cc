/*
 * Wraps librnp for the backend. Context::create builds an RNP context with its own log descriptor
 * on /dev/null, hash overrides and a password provider; import, locate and set_timestamp then act
 * on that context, and check and cause_of turn each RNP result code into a Cause. Inputs read
 * caller-held memory in place. Outputs collect either into a vector of ours through the write
 * callback, or into RNP's own memory, which is wiped when the output is destroyed. The password
 * provider reads the Callbacks box that the context owns, so a generation passphrase has to be set
 * before the RNP call that asks for it.
 */
#include "rnp/ffi.hh"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <botan/secmem.h>

#include "frame.hh"

namespace Tavo::Pgp::rnp {

namespace {

// Hashes RNP refuses by date unless told otherwise. Without these rules RNP rejects SHA-1 key
// signatures made after 2024-01-19, SHA-1 data signatures after 2019-01-19 and MD5 after
// 2012-01-01; the certificate layer's policy is permissive instead.
constexpr const char* kOverriddenHashes[] = {"SHA1", "MD5", "RIPEMD160"};

// Reports the end of the input at once.
bool read_nothing(void* /*app_ctx*/, void* /*buf*/, size_t /*len*/, size_t* read) {
    *read = 0;
    // Returning true with zero bytes read signals the end of the input, not a read failure.
    return true;
}

}  // namespace

Cause cause_of(rnp_result_t result) { return Cause(rnp_result_to_string(result)); }

RnpResult<Context> Context::create() {
    rnp_ffi_t raw = nullptr;
    // The public and the secret key store formats are both given as "GPG". On failure nothing has
    // been opened yet.
    if (auto failed = check(rnp_ffi_create(&raw, "GPG", "GPG"))) return *failed;
    // From here ffi owns the handle, so every early return below destroys the context.
    FfiPtr ffi(raw);

    // RNP closes its log descriptor when the context is destroyed, so each context gets its
    // own; standard error must never be handed over.
    const int log_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (log_fd < 0) return Cause(std::string("opening /dev/null: ") + std::strerror(errno));
    // On failure the descriptor is closed here; on success it is left to RNP, which closes it with
    // the context.
    if (auto failed = check(rnp_ffi_set_log_fd(ffi.get(), log_fd))) {
        ::close(log_fd);
        return *failed;
    }
    for (const char* hash : kOverriddenHashes) {
        // Each rule is an override starting from time 0, so it covers every signature and key
        // time.
        if (auto failed = check(rnp_add_security_rule(ffi.get(), RNP_FEATURE_HASH_ALG, hash, RNP_SECURITY_OVERRIDE, 0,
                                                      RNP_SECURITY_DEFAULT))) {
            return *failed;
        }
    }
    // The box is allocated before the provider is registered, because RNP keeps the raw pointer.
    // Its address stays the same when the unique_ptr later moves into the Context.
    auto callbacks = std::make_unique<Callbacks>();
    if (auto failed = check(rnp_ffi_set_pass_provider(ffi.get(), &Context::password_callback, callbacks.get()))) {
        return *failed;
    }
    return Context(std::move(ffi), std::move(callbacks));
}

std::optional<Cause> Context::import(const openpgp::Cert& cert, bool with_secret) {
    // input is declared after bytes, so it is destroyed first and never reads freed memory.
    const openpgp::SecretBytes bytes = openpgp::serialize_for_toolkit(cert, with_secret);
    RnpResult<InputPtr> input = input_from(bytes);
    if (!input.ok()) return std::move(input).error();
    // Both the public and the secret flags are passed. Whether secret material arrives depends
    // only on what serialize_for_toolkit wrote for with_secret.
    return check(rnp_import_keys(ffi_.get(), input.value().get(), RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS,
                                 nullptr));
}

RnpResult<KeyPtr> Context::locate(const openpgp::Fingerprint& fpr) const {
    rnp_key_handle_t raw = nullptr;
    // A successful lookup can still leave the handle null; that case becomes the key-not-found
    // cause.
    if (auto failed = check(rnp_locate_key(ffi_.get(), "fingerprint", fpr.hex().c_str(), &raw))) return *failed;
    if (raw == nullptr) return cause_of(RNP_ERROR_KEY_NOT_FOUND);
    return KeyPtr(raw);
}

void Context::answer_generation_passwords(const Passphrase* passphrase) noexcept {
    callbacks_->generation_passphrase = passphrase;
}

std::optional<Cause> Context::set_timestamp(std::uint64_t seconds) {
    return check(rnp_set_timestamp(ffi_.get(), seconds));
}

// Answers only while a generation passphrase is set, only for the "protect" and "add subkey"
// requests, and only when the passphrase and its NUL fit in buf; every other request gets false.
// Example: a 10-byte passphrase needs a buf_len of at least 11.
bool Context::password_callback(rnp_ffi_t /*ffi*/, void* app_ctx, rnp_key_handle_t /*key*/, const char* pgp_context,
                                char buf[], size_t buf_len) {
    const auto* callbacks = static_cast<const Callbacks*>(app_ctx);
    const Passphrase* pass = callbacks->generation_passphrase;
    if (pass == nullptr || pgp_context == nullptr) return false;
    const std::string_view asked(pgp_context);
    if (asked != "protect" && asked != "add subkey") return false;
    if (pass->size() + 1 > buf_len) return false;
    std::memcpy(buf, pass->data(), pass->size());
    buf[pass->size()] = '\0';
    return true;
}

RnpResult<InputPtr> input_from(std::span<const std::uint8_t> bytes) {
    rnp_input_t raw = nullptr;
    const rnp_result_t result = bytes.empty() ? rnp_input_from_callback(&raw, &read_nothing, nullptr, nullptr)
                                              : rnp_input_from_memory(&raw, bytes.data(), bytes.size(), false);
    if (auto failed = check(result)) return *failed;
    return InputPtr(raw);
}

RnpResult<MemoryOutput> MemoryOutput::create(std::size_t expected_size) {
    auto buffer = std::make_unique<std::vector<std::uint8_t>>();
    // reserve only sets the capacity; the vector starts empty.
    buffer->reserve(expected_size);
    rnp_output_t raw = nullptr;
    if (auto failed = check(rnp_output_to_callback(&raw, &MemoryOutput::write, nullptr, buffer.get()))) return *failed;
    return MemoryOutput(std::move(buffer), OutputPtr(raw));
}

// A failed insert stops the process, so the callback never reports a short write and always
// returns true.
bool MemoryOutput::write(void* app_ctx, const void* buf, size_t len) {
    auto* buffer = static_cast<std::vector<std::uint8_t>*>(app_ctx);
    const auto* bytes = static_cast<const std::uint8_t*>(buf);
    try {
        buffer->insert(buffer->end(), bytes, bytes + len);
    } catch (const std::bad_alloc&) {
        out_of_memory_abort();
    }
    return true;
}

RnpResult<SecretMemoryOutput> SecretMemoryOutput::create() {
    rnp_output_t raw = nullptr;
    // A maximum of 0 puts no limit on the memory buffer.
    if (auto failed = check(rnp_output_to_memory(&raw, 0))) return *failed;
    return SecretMemoryOutput(OutputPtr(raw));
}

SecretMemoryOutput::~SecretMemoryOutput() {
    if (!out_) return;  // moved from
    std::uint8_t* buf = nullptr;
    std::size_t len = 0;
    // The wipe runs only when RNP hands back a buffer. With copy set to false these are RNP's own
    // bytes, which it frees when out_ is destroyed after this body.
    if (rnp_output_memory_get_buf(out_.get(), &buf, &len, false) == RNP_SUCCESS && buf != nullptr) {
        rnp_buffer_clear(buf, len);
    }
}

RnpResult<std::span<const std::uint8_t>> SecretMemoryOutput::finish() {
    // Finishing first makes sure the buffered key data is in the memory buffer that is read next.
    if (auto failed = check(rnp_output_finish(out_.get()))) return *failed;
    std::uint8_t* buf = nullptr;
    std::size_t len = 0;
    if (auto failed = check(rnp_output_memory_get_buf(out_.get(), &buf, &len, false))) return *failed;
    return std::span<const std::uint8_t>(buf, len);
}

}  // namespace Tavo::Pgp::rnp
