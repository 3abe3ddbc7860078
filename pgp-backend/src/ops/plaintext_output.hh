// Where RNP writes the plaintext of a message it decrypts: straight into the engine's memory,
// so that it is not copied again when it is handed over.
//
// The buffer is allocated with the engine's allocation function at the first write, about as
// large as the message (a plaintext is no longer than its message unless it was compressed), and
// doubled when that is not enough. Every block the plaintext leaves, and the whole buffer when
// it is not handed over, is wiped before it goes back through the engine's release function.
//
// Thread-safety: none; one per reading of a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "records.hh"
#include "rnp/ffi.hh"

namespace Tavo::Pgp {

class PlaintextOutput {
public:
    // `expected_size`: the size to allocate at the first write (at least what is written).
    static rnp::RnpResult<std::unique_ptr<PlaintextOutput>> create(EngineMemory mem, std::size_t expected_size);
    ~PlaintextOutput();
    PlaintextOutput(const PlaintextOutput&) = delete;
    PlaintextOutput& operator=(const PlaintextOutput&) = delete;

    rnp_output_t get() const noexcept { return out_.get(); }
    // The size the engine could not give, when a write failed for want of engine memory.
    std::size_t refused_size() const noexcept { return refused_size_; }

    // Hands the plaintext over: engine memory holding it and a NUL, or null when the engine has
    // no memory for it (then refused_size() says how much was asked). The output must not be
    // written to afterwards.
    char* release(std::size_t& size);

private:
    explicit PlaintextOutput(EngineMemory mem, std::size_t expected_size) noexcept
        : mem_(mem), expected_size_(expected_size) {}
    static bool write(void* app_ctx, const void* buf, size_t len);
    // Room for `needed` more octets and a NUL; false when the engine has no memory.
    bool reserve(std::size_t needed);
    void wipe_and_release(std::uint8_t* block, std::size_t capacity) noexcept;

    EngineMemory mem_;
    std::size_t expected_size_;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::size_t refused_size_ = 0;
    rnp::OutputPtr out_;  // last: destroyed first, while the buffer it writes to exists
};

}  // namespace Tavo::Pgp
