// The engine's records as the backend reads and writes them.
//
// The backend never includes the engine's headers: these declarations are its own view of the
// shared layouts, and pgp_init_ refuses an engine whose numbers differ (see state.cc). Every
// pointer stored into these records by the backend is allocated with the engine's allocation
// function and becomes the engine's to free.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Tavo::Pgp {

using TavoStatus = std::int32_t;
using TavoCommType = std::int32_t;
using TavoCipherSuite = std::int32_t;
using IdentityFlags = std::uint32_t;

using EngineAlloc = void* (*)(std::size_t);
using EngineRelease = void (*)(void*);

// The engine's session record; the backend touches only these fields.
struct TavoSession {
    void* engine_private;         // the engine's own
    void* cookie;                 // the attached BackendState, or null
    char* curr_passphrase;        // null or "" = no passphrase
    // The engine's bool, read as the byte it is: any non-zero value means on. A C++ bool
    // holding another value than 0 or 1 would be undefined behaviour.
    std::uint8_t new_key_pass_enable;
    char* generation_passphrase;
    TavoCipherSuite cipher_suite;
};

struct TavoIdentity {
    char* address;
    char* fpr;
    char* user_id;
    char* username;
    TavoCommType comm_type;
    char lang[3];
    bool me;
    unsigned int major_ver;
    unsigned int minor_ver;
    std::int32_t enc_format;
    IdentityFlags flags;
};

struct TavoIdentityListItem {
    TavoIdentity* ident;
    TavoIdentityListItem* next;
};

// An engine list may start with one item whose value is null: that is an empty list.
struct StringListItem {
    char* value;
    StringListItem* next;
};

// The engine's broken-down time; only its size is part of the contract.
inline constexpr std::uint32_t kTimestampSize = 56;

inline constexpr std::uint32_t kInterfaceMagic = 0xdeadbeef;

static_assert(sizeof(void*) == 8, "the engine interface is defined for 64-bit pointers");
static_assert(sizeof(TavoSession) == 48);
static_assert(offsetof(TavoSession, cookie) == 8);
static_assert(offsetof(TavoSession, curr_passphrase) == 16);
static_assert(offsetof(TavoSession, new_key_pass_enable) == 24);
static_assert(offsetof(TavoSession, generation_passphrase) == 32);
static_assert(offsetof(TavoSession, cipher_suite) == 40);
static_assert(sizeof(TavoIdentity) == 56);
static_assert(offsetof(TavoIdentity, comm_type) == 32);
static_assert(offsetof(TavoIdentity, lang) == 36);
static_assert(offsetof(TavoIdentity, me) == 39);
static_assert(offsetof(TavoIdentity, major_ver) == 40);
static_assert(offsetof(TavoIdentity, enc_format) == 48);
static_assert(offsetof(TavoIdentity, flags) == 52);
static_assert(sizeof(TavoIdentityListItem) == 16);
static_assert(sizeof(StringListItem) == 16);

// Engine status values the backend produces.
namespace status {
inline constexpr TavoStatus kOk = 0;
inline constexpr TavoStatus kUnknownError = -1;
inline constexpr TavoStatus kOutOfMemory = -2;
inline constexpr TavoStatus kIllegalValue = -4;
inline constexpr TavoStatus kCannotConfig = 0xff04;
}  // namespace status

namespace cipher_suite {
inline constexpr TavoCipherSuite kDefault = 0;
inline constexpr TavoCipherSuite kCv25519 = 1;
inline constexpr TavoCipherSuite kP256 = 2;
inline constexpr TavoCipherSuite kP384 = 3;
inline constexpr TavoCipherSuite kP521 = 4;
inline constexpr TavoCipherSuite kRsa2k = 5;
inline constexpr TavoCipherSuite kRsa3k = 6;
inline constexpr TavoCipherSuite kRsa4k = 7;
inline constexpr TavoCipherSuite kRsa8k = 8;
}  // namespace cipher_suite

}  // namespace Tavo::Pgp
