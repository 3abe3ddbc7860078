// Where RNP writes the plaintext of a message it decrypts: straight into the engine's memory,
// so that it is not copied again when it is handed over.
//
// The buffer is allocated with the engine's allocation function at the first write, about as
// large as the message (a plaintext is no longer than its message unless it was compressed), and
// doubled when that is not enough, but never beyond the size limit. Every block the plaintext
// leaves, and the whole buffer when it is not handed over, is wiped before it goes back through
// the engine's release function.
//
// The limit keeps a compressed message that expands without end (a few hundred octets can
// decompress to gigabytes) from taking the process's memory: a write that would take the
// plaintext past it is refused, and what was buffered is wiped and released at once.
//
// Thread-safety: none; one per reading of a message.
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <cstdint>
#include <memory>
#include <span>

#include "records.hh"
#include "rnp/ffi.hh"

namespace Tavo::Pgp {

// The largest plaintext a message of `message_size` octets may decrypt to: 256 MiB, or 64 times
// the message when that is more.
std::size_t plaintext_limit(std::size_t message_size) noexcept;

class PlaintextOutput {
public:
    // `expected_size`: the size to allocate at the first write (at least what is written).
    // `limit`: the most octets the plaintext may hold.
    static rnp::RnpResult<std::unique_ptr<PlaintextOutput>> create(EngineMemory mem, std::size_t expected_size,
                                                                   std::size_t limit);
    ~PlaintextOutput();
    PlaintextOutput(const PlaintextOutput&) = delete;
    PlaintextOutput& operator=(const PlaintextOutput&) = delete;

    rnp_output_t get() const noexcept { return out_.get(); }
    // The size the engine could not give, when a write failed for want of engine memory.
    std::size_t refused_size() const noexcept { return refused_size_; }
    // Whether a write was refused because the plaintext would have grown past the limit.
    bool too_large() const noexcept { return too_large_; }
    std::size_t limit() const noexcept { return limit_; }

    // Hands the plaintext over: engine memory holding it and a NUL, or null when the engine has
    // no memory for it (then refused_size() says how much was asked). The output must not be
    // written to afterwards.
    char* release(std::size_t& size);

private:
    PlaintextOutput(EngineMemory mem, std::size_t expected_size, std::size_t limit) noexcept
        : mem_(mem), expected_size_(expected_size), limit_(std::min(limit, std::numeric_limits<std::size_t>::max() - 1)) {}
    static bool write(void* app_ctx, const void* buf, size_t len);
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
    rnp::OutputPtr out_;  // last: destroyed first, while the buffer it writes to exists
};

}  // namespace Tavo::Pgp
