// The engine's status values as the backend tests expect them, written out here rather than
// taken from the backend, so that a wrong value in the backend's table shows.
#pragma once

#include <cstdint>

namespace tavo_test {

inline constexpr std::int32_t kUnknownDbError = 0x1ff;
inline constexpr std::int32_t kKeyNotFound = 0x201;
inline constexpr std::int32_t kKeyUnsuitable = 0x206;
inline constexpr std::int32_t kKeyImported = 0x220;
inline constexpr std::int32_t kNoKeyImported = 0x221;
inline constexpr std::int32_t kSomeKeysImported = 0x223;
inline constexpr std::int32_t kUnencrypted = 0x400;
inline constexpr std::int32_t kVerified = 0x401;
inline constexpr std::int32_t kDecrypted = 0x402;
inline constexpr std::int32_t kDecryptedAndVerified = 0x403;
inline constexpr std::int32_t kDecryptWrongFormat = 0x404;
inline constexpr std::int32_t kDecryptNoKey = 0x405;
inline constexpr std::int32_t kDecryptSignatureDoesNotMatch = 0x406;
inline constexpr std::int32_t kVerifyNoKey = 0x407;
inline constexpr std::int32_t kVerifySignerKeyRevoked = 0x40a;
inline constexpr std::int32_t kCannotCreateKey = 0x601;
inline constexpr std::int32_t kPassphraseRequired = 0xa00;
inline constexpr std::int32_t kWrongPassphrase = 0xa01;
inline constexpr std::int32_t kPassphraseForNewKeysRequired = 0xa02;
inline constexpr std::int32_t kUnknownError = -1;
inline constexpr std::int32_t kIllegalValue = -4;

}  // namespace tavo_test
