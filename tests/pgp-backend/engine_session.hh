// The engine's session record, declared as the engine declares it: what the backend's tests and
// fuzzers hand to pgp_init_ in the engine's place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "exports.hh"

namespace tavo_test {

struct EngineSession {
    void* engine_private = nullptr;
    void* cookie = nullptr;
    char* curr_passphrase = nullptr;
    bool new_key_pass_enable = false;
    char* generation_passphrase = nullptr;
    std::int32_t cipher_suite = 0;

    TAVO_SESSION handle() { return reinterpret_cast<TAVO_SESSION>(this); }
};
static_assert(sizeof(EngineSession) == 48);
static_assert(offsetof(EngineSession, cookie) == 8);
static_assert(offsetof(EngineSession, cipher_suite) == 40);

}  // namespace tavo_test
