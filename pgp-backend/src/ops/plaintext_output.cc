/*
 * Collects a decrypted plaintext in blocks from mem_, up to limit_ bytes, and hands it over as one
 * NUL-terminated buffer. extend and append write into the current block, and begin_block moves a
 * full block onto filled_ before starting the next. join copies every block into a single block,
 * and release gives that block away. Each block is scrubbed before it is released. Once the limit
 * is exceeded, everything held is wiped and every later write fails.
 */
#include "ops/plaintext_output.hh"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include <botan/mem_ops.h>

namespace Tavo::Pgp {

namespace {

// Blocks after the first: large enough to take few allocations, small enough that the last one
// holds little unused.
constexpr std::size_t kMinBlock = std::size_t{64} << 10;
constexpr std::size_t kMaxBlock = std::size_t{4} << 20;

}  // namespace

// The limit is 64 times the message size but never below 256 MiB, and it saturates instead of
// overflowing. For example, 1 MiB gives 64 MiB, raised to 256 MiB, while 10 MiB gives 640 MiB.
std::size_t plaintext_limit(std::size_t message_size) noexcept {
    constexpr std::size_t kFloor = std::size_t{256} << 20;
    constexpr std::size_t kFactor = 64;
    if (message_size > std::numeric_limits<std::size_t>::max() / kFactor) return std::numeric_limits<std::size_t>::max();
    return std::max(kFloor, message_size * kFactor);
}

PlaintextOutput::~PlaintextOutput() { wipe_and_release_all(); }

// Returns `size` writable bytes inside a single block. Example: with capacity 100 and 90 used, a
// request for 10 leaves no spare byte, so a new block of at least 11 bytes is started.
std::uint8_t* PlaintextOutput::extend(std::size_t size) {
    if (!admits(size)) return nullptr;
    // One octet more stays free for the NUL of a block that is handed over as it is.
    if (capacity_ - size_ <= size && !begin_block(size + 1)) return nullptr;
    std::uint8_t* at = data_ + size_;
    size_ += size;
    return at;
}

// The limit is checked once for the whole span. The span then fills what is left of the current
// block and spills into new blocks.
bool PlaintextOutput::append(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return true;
    if (!admits(bytes.size())) return false;
    for (;;) {
        const std::size_t n = std::min(bytes.size(), capacity_ - size_);
        if (n != 0) {
            std::memcpy(data_ + size_, bytes.data(), n);
            size_ += n;
            bytes = bytes.subspan(n);
        }
        if (bytes.empty()) return true;
        if (!begin_block(1)) return false;
    }
}

bool PlaintextOutput::join() {
    if (too_large_) return false;
    // A single block with room for the NUL needs no copy.
    if (whole() && size_ < capacity_) return true;
    const std::size_t size = this->size();
    auto* block = static_cast<std::uint8_t*>(mem_.alloc(size + 1));
    if (block == nullptr) {
        // The blocks already held stay intact, and refused_size_ records the size that could not
        // be allocated.
        refused_size_ = size + 1;
        return false;
    }
    std::size_t at = 0;
    for (const Block& filled : filled_) {
        std::memcpy(block + at, filled.data, filled.size);
        at += filled.size;
        wipe_and_release(filled.data, filled.capacity);
    }
    filled_.clear();
    filled_size_ = filled_capacity_ = 0;
    if (size_ != 0) std::memcpy(block + at, data_, size_);
    wipe_and_release(data_, capacity_);
    data_ = block;
    size_ = size;
    capacity_ = size + 1;
    return true;
}

// The body's raw bytes must lie inside the current block. memmove packs its chunks in place, in
// order, from where the body starts, because source and destination overlap.
std::span<const std::uint8_t> PlaintextOutput::gather(const openpgp::ChunkedBody& body) noexcept {
    if (body.empty()) return {};
    std::uint8_t* const start = data_ + (body.raw().data() - data_);
    std::size_t gathered = 0;
    for (std::span<const std::uint8_t> chunk : body) {
        std::memmove(start + gathered, chunk.data(), chunk.size());
        gathered += chunk.size();
    }
    return {start, gathered};
}

void PlaintextOutput::keep(std::span<const std::uint8_t> part) noexcept {
    if (!part.empty()) std::memmove(data_, part.data(), part.size());
    // Bytes beyond the kept part are scrubbed before the size shrinks.
    if (size_ > part.size()) Botan::secure_scrub_memory(data_ + part.size(), size_ - part.size());
    size_ = part.size();
}

// The caller then owns the returned buffer, and this object holds nothing more. The result is
// nullptr after the limit was exceeded or when join failed.
char* PlaintextOutput::release(std::size_t& size) {
    if (!join()) return nullptr;
    data_[size_] = 0;
    size = size_;
    capacity_ = size_ = 0;
    return reinterpret_cast<char*>(std::exchange(data_, nullptr));
}

bool PlaintextOutput::admits(std::size_t more) noexcept {
    if (too_large_) return false;
    // This relies on size() never exceeding limit_, which admits itself maintains.
    if (more <= limit_ - size()) return true;
    // Nothing of a refused plaintext stays in memory, not even until the buffer is gone.
    too_large_ = true;
    wipe_and_release_all();
    return false;
}

bool PlaintextOutput::begin_block(std::size_t least) {
    const std::size_t held = size();
    // The first block takes expected_size_. Later blocks match what is already held, between 64
    // KiB and 4 MiB, so capacity roughly doubles: holding 1 MiB gives a new 1 MiB block.
    const std::size_t wanted =
        data_ == nullptr && whole() ? expected_size_ : std::clamp(held, kMinBlock, kMaxBlock);
    // Within the limit and its NUL: the caller has checked that `least` fits.
    const std::size_t capacity = std::min(std::max(wanted, least), limit_ + 1 - held);
    // Room in the list first: once the block is allocated, nothing may throw before it is kept.
    if (data_ != nullptr && filled_.size() == filled_.capacity()) {
        filled_.reserve(std::max<std::size_t>(8, 2 * filled_.size()));
    }
    auto* block = static_cast<std::uint8_t*>(mem_.alloc(capacity));
    if (block == nullptr) {
        refused_size_ = capacity;
        return false;
    }
    if (data_ != nullptr) {
        filled_.push_back({data_, size_, capacity_});
        filled_size_ += size_;
        filled_capacity_ += capacity_;
    }
    data_ = block;
    size_ = 0;
    capacity_ = capacity;
    return true;
}

void PlaintextOutput::wipe_and_release(std::uint8_t* block, std::size_t capacity) noexcept {
    if (block == nullptr) return;
    Botan::secure_scrub_memory(block, capacity);
    mem_.release(block);
}

void PlaintextOutput::wipe_and_release_all() noexcept {
    for (const Block& filled : filled_) wipe_and_release(filled.data, filled.capacity);
    filled_.clear();
    filled_size_ = filled_capacity_ = 0;
    // Nulling data_ and capacity_ lets release and a second wipe see an empty buffer.
    wipe_and_release(std::exchange(data_, nullptr), std::exchange(capacity_, 0));
    size_ = 0;
}

}  // namespace Tavo::Pgp
