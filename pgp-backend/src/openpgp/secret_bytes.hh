// Bytes that may hold secret key material.
//
// Their memory comes from Botan's secure allocator, which overwrites it before giving it back
// (and locks it in memory while its pool lasts), so that no copy of a secret key outlives its
// buffer in freed heap. Every buffer of ours that holds secret key material, whole or in part,
// is one of these: key packets, serialised certificates, stored rows, decoded key blocks.
// Message data is not: wiping it would cost a pass over every plaintext for nothing.
#pragma once

#include <cstdint>

#include <botan/secmem.h>

namespace openpgp {

using SecretBytes = Botan::secure_vector<std::uint8_t>;

}  // namespace openpgp
