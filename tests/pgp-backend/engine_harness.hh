// Plays the engine for the backend's tests: a session record with the engine's layout,
// malloc/free as the allocation functions (or others a test gives) and a temporary per-user
// directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "engine_session.hh"
#include "exports.hh"

namespace tavo_test {

// A fresh directory under the system's temporary directory, removed with its content.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// The engine's allocation and release functions as pgp_init_ takes them. Blocks the backend hands
// over are freed by the tests with free: another allocation function must hand out malloc's blocks.
struct EngineAllocator {
    void* (*alloc)(std::size_t) = &std::malloc;
    void (*release)(void*) = &std::free;
};

// The 23 arguments of pgp_init_ as the engine passes them; tests change one at a time.
struct InitArgs {
    TAVO_SESSION session = nullptr;
    const char* directory = nullptr;
    EngineAllocator allocator;
    std::uint32_t values[15] = {48, 8, 16, 24, 32, 40, 4, 4, 4, 4, 4, 16, 56, 16, 56};  // 6 to 20
    std::uint32_t magic = 0xdeadbeef;

    static constexpr const char* kNames[15] = {
        "session_size",
        "session_cookie_offset",
        "session_curr_passphrase_offset",
        "session_new_key_pass_enable",
        "session_generation_passphrase_offset",
        "session_cipher_suite_offset",
        "tavo_status_size",
        "tavo_comm_type_size",
        "tavo_enc_format_size",
        "tavo_identity_flags_size",
        "tavo_cipher_suite_size",
        "string_list_item_size",
        "tavo_identity_size",
        "tavo_identity_list_item_size",
        "timestamp_size",
    };
};

Tavo::Pgp::TavoStatus call_pgp_init(const InitArgs& args);

// Attaches `session` to the backend with its key store in `directory`: pgp_init_'s status.
Tavo::Pgp::TavoStatus attach_session(EngineSession& session, const std::string& directory,
                                     EngineAllocator allocator = {});

// Frees an engine string list the backend handed over (the harness's engine allocates with
// malloc).
void free_string_list(Tavo::Pgp::StringListItem* head);

// An engine session attached to the backend in a fresh per-user directory.
class AttachedSession : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    EngineAllocator allocator;  // a fixture may change it before SetUp
    TempDir dir;
    EngineSession session;
};

}  // namespace tavo_test
