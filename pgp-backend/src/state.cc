/*
 * Ties the backend's state to an engine session. check_interface compares the engine's record
 * layout with this build's, attach_backend opens the key store and stores a new BackendState in
 * the session's cookie, backend_state recovers it for each call, and detach_backend deletes it.
 * state_of checks the type tag on every recovery, so a cookie that points elsewhere is a fault and
 * is never read as state. attach_backend must come before backend_state, which faults on a null
 * cookie. Passphrases are read from the session's C strings, and an empty one counts as none.
 */
#include "state.hh"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "frame.hh"

namespace Tavo::Pgp {
namespace {

std::string hex32(std::uint32_t v) {
    // 16 bytes hold "0x", at most eight hex digits of a 32-bit value and the NUL: 0xffffffff takes
    // 11.
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
}

BackendState* state_of(TavoSession* session, const char* null_message) {
    auto* state = static_cast<BackendState*>(session->cookie);
    if (state == nullptr) fault(null_message);
    if (state->type_tag != BackendState::kTypeTag) {
        fault("magic: the session's state pointer does not point to this backend's state");
    }
    return state;
}

std::optional<Passphrase> passphrase_from(const char* field) {
    // A null or empty field gives nullopt, so an empty passphrase is never passed on. The bytes
    // are copied without the NUL.
    if (field == nullptr || field[0] == '\0') return std::nullopt;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(field);
    return Passphrase(bytes, bytes + std::strlen(field));
}

}  // namespace

void check_interface(const InterfaceLayout& layout) {
    // The tag is compared first, so a wrong engine is reported by its tag before any size or
    // offset test.
    if (layout.magic != kInterfaceMagic) {
        fault("magic: engine interface tag is " + hex32(layout.magic) + ", this backend needs " +
              hex32(kInterfaceMagic));
    }
    constexpr std::uint32_t kMinSessionSize = sizeof(TavoSession);
    // A larger engine session is accepted. A smaller one would put fields the backend reads past
    // its end.
    if (layout.session_size < kMinSessionSize) {
        fault("session_size: the engine's session record (" + std::to_string(layout.session_size) +
              " bytes) is smaller than the backend's view of it (" + std::to_string(kMinSessionSize) + " bytes)");
    }
    struct Check {
        const char* name;
        std::uint32_t passed;
        std::uint32_t required;
    };
    const Check checks[] = {
        {"session_cookie_offset", layout.session_cookie_offset, offsetof(TavoSession, cookie)},
        {"session_curr_passphrase_offset", layout.session_curr_passphrase_offset, offsetof(TavoSession, curr_passphrase)},
        {"session_new_key_pass_enable", layout.session_new_key_pass_enable, offsetof(TavoSession, new_key_pass_enable)},
        {"session_generation_passphrase_offset", layout.session_generation_passphrase_offset,
         offsetof(TavoSession, generation_passphrase)},
        {"session_cipher_suite_offset", layout.session_cipher_suite_offset, offsetof(TavoSession, cipher_suite)},
        {"tavo_status_size", layout.tavo_status_size, sizeof(TavoStatus)},
        {"tavo_comm_type_size", layout.tavo_comm_type_size, sizeof(TavoCommType)},
        {"tavo_enc_format_size", layout.tavo_enc_format_size, sizeof(TavoIdentity::enc_format)},
        {"tavo_identity_flags_size", layout.tavo_identity_flags_size, sizeof(IdentityFlags)},
        {"tavo_cipher_suite_size", layout.tavo_cipher_suite_size, sizeof(TavoCipherSuite)},
        {"string_list_item_size", layout.string_list_item_size, sizeof(StringListItem)},
        {"tavo_identity_size", layout.tavo_identity_size, sizeof(TavoIdentity)},
        {"tavo_identity_list_item_size", layout.tavo_identity_list_item_size, sizeof(TavoIdentityListItem)},
        {"timestamp_size", layout.timestamp_size, kTimestampSize},
    };
    // The first mismatch faults with its name and both values, for example "tavo_identity_size:
    // engine passed 48, this backend needs 56".
    for (const Check& c : checks) {
        if (c.passed != c.required) {
            fault(std::string(c.name) + ": engine passed " + std::to_string(c.passed) + ", this backend needs " +
                  std::to_string(c.required));
        }
    }
}

Outcome attach_backend(TavoSession* session, const char* per_user_directory, EngineAlloc alloc,
                       EngineRelease release) {
    if (session == nullptr) return BackendError::IllegalValue("session may not be NULL");
    if (per_user_directory == nullptr) return BackendError::IllegalValue("per_user_directory may not be NULL");

    // The key store is opened before the cookie is examined. An open failure is returned as it is
    // and leaves the session unchanged.
    auto keystore = keystore_open(std::string_view(per_user_directory));
    if (!keystore.ok()) return std::move(keystore).error();

    if (session->cookie != nullptr) fault("pgp_init_: the session already has backend state attached");
    // The state lives on the heap, held only through the raw cookie, until detach_backend deletes
    // it.
    session->cookie = new BackendState{BackendState::kTypeTag, std::move(keystore).value(), alloc, release};
    return kSuccess;
}

void detach_backend(TavoSession* session) {
    if (session == nullptr) return;
    // The unique_ptr deletes the state, and the key store with it, when the function returns,
    // after the cookie has been cleared. A null session is ignored, and a null cookie is a fault.
    std::unique_ptr<BackendState> state(state_of(session, "pgp_release: the session's state pointer is NULL"));
    session->cookie = nullptr;
}

BackendState& backend_state(TavoSession* session) { return *state_of(session, "NULL pointer"); }

std::optional<Passphrase> current_passphrase(const TavoSession& session) {
    return passphrase_from(session.curr_passphrase);
}

std::optional<Passphrase> generation_passphrase(const TavoSession& session) {
    return passphrase_from(session.generation_passphrase);
}

}  // namespace Tavo::Pgp
