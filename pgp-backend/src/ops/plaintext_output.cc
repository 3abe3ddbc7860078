#include "ops/plaintext_output.hh"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include <botan/mem_ops.h>

namespace Tavo::Pgp {

rnp::RnpResult<std::unique_ptr<PlaintextOutput>> PlaintextOutput::create(EngineMemory mem, std::size_t expected_size) {
    std::unique_ptr<PlaintextOutput> output(new PlaintextOutput(mem, expected_size));
    rnp_output_t raw = nullptr;
    if (auto failed = rnp::check(rnp_output_to_callback(&raw, &PlaintextOutput::write, nullptr, output.get()))) {
        return *failed;
    }
    output->out_.reset(raw);
    return output;
}

PlaintextOutput::~PlaintextOutput() {
    out_.reset();
    wipe_and_release(data_, capacity_);
}

bool PlaintextOutput::write(void* app_ctx, const void* buf, size_t len) {
    auto* self = static_cast<PlaintextOutput*>(app_ctx);
    if (len == 0) return true;
    if (!self->reserve(len)) return false;
    std::memcpy(self->data_ + self->size_, buf, len);
    self->size_ += len;
    return true;
}

bool PlaintextOutput::reserve(std::size_t needed) {
    if (capacity_ - size_ > needed) return true;
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    if (needed >= kMax - size_ - 1) {
        refused_size_ = kMax;
        return false;
    }
    const std::size_t least = size_ + needed + 1;
    const std::size_t capacity = std::max({least, capacity_ == 0 ? expected_size_ : capacity_ * 2});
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
