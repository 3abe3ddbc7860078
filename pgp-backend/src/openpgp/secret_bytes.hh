// Bytes that may hold secret key material.
//
// Their memory is overwritten before it is given back, so that no copy of a secret key outlives
// its buffer in freed heap. Every buffer of ours that holds secret key material, whole or in
// part, is one of these: key packets, serialised certificates, stored rows, decoded key blocks,
// passphrases. Message data is not: its plaintext has buffers of its own, wiped as they go.
//
// The memory comes from the ordinary heap, not from Botan's locked pool: that pool is destroyed
// at process exit, and a host may release its last session from a static destructor after it,
// when freeing memory of the pool would touch memory that is gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <botan/mem_ops.h>

namespace openpgp {

template <class T>
struct WipingAllocator {
    using value_type = T;

    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>& /*other*/) noexcept {}  // NOLINT: rebinding is implicit

    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        Botan::secure_scrub_memory(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }

    template <class U>
    bool operator==(const WipingAllocator<U>& /*other*/) const noexcept {
        return true;
    }
};

using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

}  // namespace openpgp
