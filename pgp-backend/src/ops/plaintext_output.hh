// Where the plaintext of a message is made: straight in the engine's memory, so that it is not
// copied again when it is handed over.
//
// The buffer is allocated with the engine's allocation function at the first write, as large as
// the caller expects, and doubled when that is not enough, but never beyond the size limit.
// Every block the plaintext leaves, and the whole buffer when it is not handed over, is wiped
// before it goes back through the engine's release function.
//
// The limit keeps a compressed message that expands without end (a few hundred octets can
// decompress to gigabytes) from taking the process's memory: a write that would take the
// plaintext past it is refused, and what was buffered is wiped and released at once.
//
// Thread-safety: none; one per plaintext in the making.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>

#include "records.hh"

namespace Tavo::Pgp {

// The largest plaintext a message of `message_size` octets may decrypt to: 256 MiB, or 64 times
// the message when that is more.
std::size_t plaintext_limit(std::size_t message_size) noexcept;

class PlaintextOutput {
public:
    // `expected_size`: the size to allocate at the first write (at least what is written).
    // `limit`: the most octets the buffer may hold.
    PlaintextOutput(EngineMemory mem, std::size_t expected_size, std::size_t limit) noexcept
        : mem_(mem), expected_size_(expected_size), limit_(std::min(limit, std::numeric_limits<std::size_t>::max() - 1)) {}
    ~PlaintextOutput();
    PlaintextOutput(const PlaintextOutput&) = delete;
    PlaintextOutput& operator=(const PlaintextOutput&) = delete;

    // Room for `size` more octets at the end, for the caller to write now; nullptr when the
    // engine has no memory (refused_size() says how much was asked) or the buffer would pass
    // its limit (too_large()).
    std::uint8_t* extend(std::size_t size);
    // Appends `bytes`; false as for extend.
    bool append(std::span<const std::uint8_t> bytes);
    // What the buffer holds; valid until the next change.
    std::span<std::uint8_t> bytes() noexcept { return {data_, size_}; }
    // Keeps only `parts`, pieces of bytes() in increasing order that do not overlap, moved to
    // the front one after the other; what they leave is wiped.
    void keep(std::span<const std::span<const std::uint8_t>> parts) noexcept;

    // The size the engine could not give, when an allocation failed.
    std::size_t refused_size() const noexcept { return refused_size_; }
    // Whether a write was refused because the buffer would have grown past the limit.
    bool too_large() const noexcept { return too_large_; }
    std::size_t limit() const noexcept { return limit_; }

    // Hands the plaintext over: engine memory holding it and a NUL, or null when the engine has
    // no memory for it (then refused_size() says how much was asked). The buffer is empty
    // afterwards.
    char* release(std::size_t& size);

private:
    // Room for `needed` more octets and a NUL; false when the engine has no memory or the
    // plaintext would pass the limit.
    bool reserve(std::size_t needed);
    void wipe_and_release(std::uint8_t* block, std::size_t capacity) noexcept;

    EngineMemory mem_;
    std::size_t expected_size_;
    std::size_t limit_;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::size_t refused_size_ = 0;
    bool too_large_ = false;
};

}  // namespace Tavo::Pgp
