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

// The engine's communication types: how well a key or a channel protects, from 0 (unknown) to
// 255. The backend rates keys with a few of them and names any of them in traces.
namespace comm_type {
inline constexpr TavoCommType kUnknown = 0;
inline constexpr TavoCommType kNoEncryption = 1;
inline constexpr TavoCommType kNoEncryptedChannel = 2;
inline constexpr TavoCommType kKeyNotFound = 3;
inline constexpr TavoCommType kKeyExpired = 4;
inline constexpr TavoCommType kKeyRevoked = 5;
inline constexpr TavoCommType kKeyB0rken = 6;
inline constexpr TavoCommType kKeyExpiredButConfirmed = 7;
inline constexpr TavoCommType kMyKeyNotIncluded = 9;
inline constexpr TavoCommType kSecurityByObscurity = 10;
inline constexpr TavoCommType kB0rkenCrypto = 11;
inline constexpr TavoCommType kKeyTooShort = 12;
inline constexpr TavoCommType kCompromised = 14;
inline constexpr TavoCommType kMistrusted = 15;
inline constexpr TavoCommType kUnconfirmedEncryption = 16;
inline constexpr TavoCommType kOpenPgpWeakUnconfirmed = 17;
inline constexpr TavoCommType kToBeChecked = 32;
inline constexpr TavoCommType kSMimeUnconfirmed = 33;
inline constexpr TavoCommType kCmsUnconfirmed = 34;
inline constexpr TavoCommType kStrongButUnconfirmed = 48;
inline constexpr TavoCommType kOpenPgpUnconfirmed = 56;
inline constexpr TavoCommType kOtrUnconfirmed = 58;
inline constexpr TavoCommType kUnconfirmedEncAnon = 64;
inline constexpr TavoCommType kTavoUnconfirmed = 127;
inline constexpr TavoCommType kConfirmed = 128;
inline constexpr TavoCommType kConfirmedEncryption = 144;
inline constexpr TavoCommType kOpenPgpWeak = 145;
inline constexpr TavoCommType kToBeCheckedConfirmed = 160;
inline constexpr TavoCommType kSMime = 161;
inline constexpr TavoCommType kCms = 162;
inline constexpr TavoCommType kStrongEncryption = 176;
inline constexpr TavoCommType kOpenPgp = 184;
inline constexpr TavoCommType kOtr = 186;
inline constexpr TavoCommType kConfirmedEncAnon = 192;
inline constexpr TavoCommType kTavo = 255;
}  // namespace comm_type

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
