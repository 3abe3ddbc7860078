#include "ops/plaintext_output.hh"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include <botan/mem_ops.h>

namespace Tavo::Pgp {

std::size_t plaintext_limit(std::size_t message_size) noexcept {
    constexpr std::size_t kFloor = std::size_t{256} << 20;
    constexpr std::size_t kFactor = 64;
    if (message_size > std::numeric_limits<std::size_t>::max() / kFactor) return std::numeric_limits<std::size_t>::max();
    return std::max(kFloor, message_size * kFactor);
}

PlaintextOutput::~PlaintextOutput() { wipe_and_release(data_, capacity_); }

std::uint8_t* PlaintextOutput::extend(std::size_t size) {
    if (!reserve(size)) return nullptr;
    std::uint8_t* at = data_ + size_;
    size_ += size;
    return at;
}

bool PlaintextOutput::append(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return true;
    std::uint8_t* at = extend(bytes.size());
    if (at == nullptr) return false;
    std::memcpy(at, bytes.data(), bytes.size());
    return true;
}

void PlaintextOutput::keep(std::span<const std::span<const std::uint8_t>> parts) noexcept {
    std::size_t front = 0;
    for (std::span<const std::uint8_t> part : parts) {
        // Each part lies at or after `front`, so moving it down never overwrites what is still to move.
        std::memmove(data_ + front, part.data(), part.size());
        front += part.size();
    }
    if (size_ > front) Botan::secure_scrub_memory(data_ + front, size_ - front);
    size_ = front;
}

bool PlaintextOutput::reserve(std::size_t needed) {
    if (too_large_) return false;
    if (capacity_ - size_ > needed) return true;
    if (needed > limit_ - size_) {
        // Nothing of a refused plaintext stays in memory, not even until the buffer is gone.
        too_large_ = true;
        wipe_and_release(std::exchange(data_, nullptr), std::exchange(capacity_, 0));
        size_ = 0;
        return false;
    }
    // At most the limit and its NUL.
    const std::size_t most = limit_ + 1;
    const std::size_t least = size_ + needed + 1;
    const std::size_t grown = capacity_ == 0 ? expected_size_ : (capacity_ > most / 2 ? most : capacity_ * 2);
    const std::size_t capacity = std::max(least, std::min(grown, most));
    auto* block = static_cast<std::uint8_t*>(mem_.alloc(capacity));
    if (block == nullptr) {
        refused_size_ = capacity;
        return false;
    }
    if (size_ != 0) std::memcpy(block, data_, size_);
    wipe_and_release(data_, capacity_);
    data_ = block;
    capacity_ = capacity;
    return true;
}

char* PlaintextOutput::release(std::size_t& size) {
    if (data_ == nullptr) expected_size_ = 0;  // an empty plaintext needs its NUL only
    if (!reserve(0)) return nullptr;
    data_[size_] = 0;
    size = size_;
    capacity_ = size_ = 0;
    return reinterpret_cast<char*>(std::exchange(data_, nullptr));
}

void PlaintextOutput::wipe_and_release(std::uint8_t* block, std::size_t capacity) noexcept {
    if (block == nullptr) return;
    Botan::secure_scrub_memory(block, capacity);
    mem_.release(block);
}

}  // namespace Tavo::Pgp
