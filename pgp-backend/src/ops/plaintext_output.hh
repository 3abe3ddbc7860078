// Where the plaintext of a message is made: straight in the engine's memory, so that it is not
// copied again when it is handed over.
//
// The buffer grows in blocks allocated with the engine's allocation function: the first as large
// as the caller expects, then each as large as what is held, from 64 KiB up to 4 MiB, so that
// growing never copies what is held and holds little more than it. Whoever reads the data in one
// piece joins the blocks first: one copy in all, into a block of its size and a NUL that is then
// handed over as it is. Every block the plaintext leaves, and the whole buffer when it is not
// handed over, is wiped before it goes back through the engine's release function.
//
// The limit keeps a compressed message that expands without end (a few hundred octets can
// decompress to gigabytes) from taking the process's memory: a write that would take the
// plaintext past it is refused, and what was buffered is wiped and released at once. Together
// the blocks take no more than the limit and a NUL, but for what extend() leaves unused at the end
// of a block.
//
// Thread-safety: none; one per plaintext in the making.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "openpgp/packet.hh"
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

    // Room for `size` more octets at the end, in one piece, for the caller to write now (in a
    // new block when the last has too little); nullptr when the engine has no memory
    // (refused_size() says how much was asked) or the buffer would pass its limit (too_large()).
    std::uint8_t* extend(std::size_t size);
    // Appends `bytes`, filling the last block before a new one is begun; false as for extend.
    bool append(std::span<const std::uint8_t> bytes);
    // Makes the buffer one block holding what it holds and room for a NUL (nothing to do when it
    // is one already), each earlier block wiped and released once copied; false when the engine
    // has no memory for it (refused_size()) or a write was refused as too large.
    bool join();
    // Whether the buffer is in one block (or none): bytes(), gather() and keep() need it.
    bool whole() const noexcept { return filled_.empty(); }
    // What the buffer holds, when whole(); valid until the next change.
    std::span<std::uint8_t> bytes() noexcept { return {data_, size_}; }
    // Makes `body`, a packet body that lies in bytes(), one piece where it begins, and returns
    // it: each chunk moves down over the lengths in front of it, never over those still to be
    // read after it, and nothing outside the body changes. Needs whole().
    std::span<const std::uint8_t> gather(const openpgp::ChunkedBody& body) noexcept;
    // Keeps only `part`, a piece of bytes(), moved to the front; what it leaves is wiped.
    void keep(std::span<const std::uint8_t> part) noexcept;
    // The octets held, and the engine memory their blocks take.
    std::size_t size() const noexcept { return filled_size_ + size_; }
    std::size_t capacity() const noexcept { return filled_capacity_ + capacity_; }

    // The size the engine could not give, when an allocation failed.
    std::size_t refused_size() const noexcept { return refused_size_; }
    // Whether a write was refused because the buffer would have grown past the limit.
    bool too_large() const noexcept { return too_large_; }
    std::size_t limit() const noexcept { return limit_; }

    // Hands the plaintext over, joined first when it is not one block with room for its NUL:
    // engine memory holding it and a NUL, or null when the engine has no memory for it (then
    // refused_size() says how much was asked). The buffer is empty afterwards.
    char* release(std::size_t& size);

private:
    struct Block {
        std::uint8_t* data;
        std::size_t size;
        std::size_t capacity;
    };

    // Whether `more` octets fit within the limit; when they do not, the buffer is wiped and
    // released and stays refused.
    bool admits(std::size_t more) noexcept;
    // Begins a new last block of at least `least` octets.
    bool begin_block(std::size_t least);
    void wipe_and_release(std::uint8_t* block, std::size_t capacity) noexcept;
    void wipe_and_release_all() noexcept;

    EngineMemory mem_;
    std::size_t expected_size_;
    std::size_t limit_;
    std::vector<Block> filled_;  // the blocks before the last, in order
    std::size_t filled_size_ = 0;
    std::size_t filled_capacity_ = 0;
    std::uint8_t* data_ = nullptr;  // the last block
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::size_t refused_size_ = 0;
    bool too_large_ = false;
};

}  // namespace Tavo::Pgp
