// The backend's per-session state and its attachment to the engine's session record.
#pragma once

#include <cstdint>
#include <optional>

#include <botan/secmem.h>

#include "error.hh"
#include "keystore/keystore.hh"
#include "records.hh"
#include "tavo/engine_records.hh"

namespace Tavo::Pgp {

// Created by pgp_init_, destroyed by pgp_release; reached through the session's cookie.
struct BackendState {
    static constexpr std::uint64_t kTypeTag = 0x54'41'56'4f'50'47'50'31;  // "TAVOPGP1"

    // First, so that checking a foreign pointer reads no further than its first word.
    std::uint64_t type_tag;
    Keystore keystore;
    EngineAlloc alloc;
    EngineRelease release;

    EngineMemory memory() const noexcept { return {alloc, release}; }
};

// The layout numbers the engine passes to pgp_init_, in the order it passes them.
struct InterfaceLayout {
    std::uint32_t session_size;
    std::uint32_t session_cookie_offset;
    std::uint32_t session_curr_passphrase_offset;
    std::uint32_t session_new_key_pass_enable;
    std::uint32_t session_generation_passphrase_offset;
    std::uint32_t session_cipher_suite_offset;
    std::uint32_t tavo_status_size;
    std::uint32_t tavo_comm_type_size;
    std::uint32_t tavo_enc_format_size;
    std::uint32_t tavo_identity_flags_size;
    std::uint32_t tavo_cipher_suite_size;
    std::uint32_t string_list_item_size;
    std::uint32_t tavo_identity_size;
    std::uint32_t tavo_identity_list_item_size;
    std::uint32_t timestamp_size;
    std::uint32_t magic;
};

// Faults unless the engine was built against this backend's interface and record layouts.
void check_interface(const InterfaceLayout& layout);

// The body of pgp_init_ after the interface check.
Outcome attach_backend(TavoSession* session, const char* per_user_directory, EngineAlloc alloc,
                       EngineRelease release);

// The body of pgp_release.
void detach_backend(TavoSession* session);

// The session's state; a missing or foreign one is a fault.
BackendState& backend_state(TavoSession* session);

// A passphrase copied out of the engine's record for one call; wiped when released.
using Passphrase = Botan::secure_vector<std::uint8_t>;

// The engine's settings in its session record. A null or empty passphrase field means that no
// passphrase is configured; the bytes are taken as they are.
std::optional<Passphrase> current_passphrase(const TavoSession& session);
std::optional<Passphrase> generation_passphrase(const TavoSession& session);
inline bool new_key_pass_enabled(const TavoSession& session) { return session.new_key_pass_enable != 0; }

}  // namespace Tavo::Pgp
