#include "freed_blocks.hh"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <string>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(__SANITIZE_MEMORY__)
#define TAVO_TEST_SANITIZED_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define TAVO_TEST_SANITIZED_ALLOCATOR 1
#endif
#endif

#ifndef TAVO_TEST_SANITIZED_ALLOCATOR

// glibc's own entry points, which the definitions below hand over to.
extern "C" {
void __libc_free(void* block);
void* __libc_malloc(std::size_t size);
}

namespace {

using tavo_test::Holders;

enum class Owner : std::uint8_t { Ours, Rnp, Sqlite, Other };

// Room for the blocks of a few backend calls; the arrays live in .bss and cost nothing until
// used. Allocating here would call back into free.
constexpr std::size_t kMaxKept = std::size_t{1} << 20;
void* g_kept[kMaxKept];
Owner g_owner[kMaxKept];
std::size_t g_count = 0;
std::atomic<bool> g_keeping{false};
std::atomic<bool> g_overflowed{false};
std::atomic_flag g_lock = ATOMIC_FLAG_INIT;
const void* g_executable = nullptr;  // load address of this executable

class SpinLock {
public:
    SpinLock() noexcept {
        while (g_lock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~SpinLock() { g_lock.clear(std::memory_order_release); }
};

bool is_runtime(const char* path) {
    const char* name = std::strrchr(path, '/');
    name = name != nullptr ? name + 1 : path;
    return std::strncmp(name, "libc.so", 7) == 0 || std::strncmp(name, "libstdc++.so", 12) == 0 ||
           std::strncmp(name, "libgcc_s.so", 11) == 0;
}

// Whether `frame` lies inside RNP's exported function that releases memory RNP handed out: its
// contents are the caller's to wipe.
bool releases_handed_out(void* frame, const Dl_info& info, const ElfW(Sym) * symbol) {
    if (symbol == nullptr || info.dli_sname == nullptr) return false;
    const auto* start = static_cast<const char*>(info.dli_saddr);
    const auto* at = static_cast<const char*>(frame);
    if (at < start || at >= start + symbol->st_size) return false;  // a function of its own
    return std::strcmp(info.dli_sname, "rnp_buffer_destroy") == 0 ||
           std::strcmp(info.dli_sname, "rnp_output_destroy") == 0;
}

// Who called the function `skip` frames up from here, looking past the C and C++ runtimes
// (operator delete, container code). Neither backtrace (once warmed up) nor dladdr allocates.
__attribute__((noinline)) Owner owner_of_caller(int skip) {
    void* frames[16];
    const int depth = backtrace(frames, 16);
    bool in_rnp = false;
    for (int i = skip; i < depth; ++i) {
        Dl_info info;
        void* entry = nullptr;
        if (dladdr1(frames[i], &info, &entry, RTLD_DL_SYMENT) == 0 || info.dli_fname == nullptr) continue;
        const auto* symbol = static_cast<const ElfW(Sym)*>(entry);
        const bool rnp = std::strstr(info.dli_fname, "librnp") != nullptr;
        if (in_rnp && !rnp) return Owner::Rnp;
        if (rnp) {
            if (releases_handed_out(frames[i], info, symbol)) return Owner::Ours;
            in_rnp = true;
            continue;
        }
        if (info.dli_fbase == g_executable) return Owner::Ours;
        if (is_runtime(info.dli_fname)) continue;
        if (std::strstr(info.dli_fname, "libsqlite3") != nullptr) return Owner::Sqlite;
        return Owner::Other;
    }
    return in_rnp ? Owner::Rnp : Owner::Other;
}

// Keeps `block` while watching, else zeroes it and gives it back.
void release(void* block, Owner owner) noexcept {
    if (g_keeping.load(std::memory_order_relaxed)) {
        SpinLock lock;
        if (g_count < kMaxKept) {
            g_owner[g_count] = owner;
            g_kept[g_count++] = block;
            return;
        }
        g_overflowed.store(true);
    }
    std::memset(block, 0, malloc_usable_size(block));
    __libc_free(block);
}

bool watching() noexcept { return g_keeping.load(std::memory_order_relaxed); }

// What realloc does for a block: a new block of `size` holding what `block` held, which is
// released (none when `size` is 0).
void* resized(void* block, std::size_t size, Owner owner) noexcept {
    if (size == 0) {
        release(block, owner);
        return nullptr;
    }
    void* grown = __libc_malloc(size);
    if (grown == nullptr) return nullptr;
    std::memcpy(grown, block, std::min(malloc_usable_size(block), size));
    release(block, owner);
    return grown;
}

// Left out below the frame of the function that clears or searches the dead stack: its own
// callees (reading /proc/self/maps, memmem) run there.
constexpr std::uintptr_t kOwnCalls = 16 * 1024;

// The lowest address of the mapping that holds `at`, or 0 when none does.
std::uintptr_t mapping_start(std::uintptr_t at) {
    std::string maps;
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char chunk[4096];
    for (ssize_t got = 0; (got = ::read(fd, chunk, sizeof chunk)) > 0;) {
        maps.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    // Lines of "low-high perms ...", in hexadecimal.
    for (const char* line = maps.c_str(); *line != '\0';) {
        char* dash = nullptr;
        const std::uintptr_t low = std::strtoull(line, &dash, 16);
        const std::uintptr_t high = std::strtoull(dash + 1, nullptr, 16);
        if (low <= at && at < high) return low;
        line = std::strchr(line, '\n');
        if (line == nullptr) break;
        ++line;
    }
    return 0;
}

// This thread's stack from its lowest address up to `frame` less kOwnCalls (the stack grows
// down); empty when it cannot be found.
std::span<std::uint8_t> stack_below(const void* frame) {
    const auto at = reinterpret_cast<std::uintptr_t>(frame);
    const std::uintptr_t low = mapping_start(at);
    if (low == 0 || at - low <= kOwnCalls) return {};
    const std::uintptr_t top = at - kOwnCalls;
    return {reinterpret_cast<std::uint8_t*>(low), top - low};
}

}  // namespace

extern "C" void free(void* block) {
    if (block != nullptr) release(block, watching() ? owner_of_caller(2) : Owner::Other);
}

extern "C" void* realloc(void* block, std::size_t size) {
    if (block == nullptr) return __libc_malloc(size);
    return resized(block, size, watching() ? owner_of_caller(2) : Owner::Other);
}

extern "C" void* reallocarray(void* block, std::size_t count, std::size_t size) {
    std::size_t total = 0;
    if (__builtin_mul_overflow(count, size, &total)) {
        errno = ENOMEM;
        return nullptr;
    }
    if (block == nullptr) return __libc_malloc(total);
    return resized(block, total, watching() ? owner_of_caller(2) : Owner::Other);
}

namespace tavo_test {

bool FreedBlocks::available() noexcept { return true; }

FreedBlocks::FreedBlocks() noexcept {
    Dl_info info;
    if (dladdr(reinterpret_cast<const void*>(&release), &info) != 0) g_executable = info.dli_fbase;
    // The first backtrace loads the unwinder, which allocates: not while keeping.
    void* warm_up[2];
    backtrace(warm_up, 2);
    g_overflowed.store(false);
    g_keeping.store(true);
}

FreedBlocks::~FreedBlocks() {
    stop();
    SpinLock lock;
    for (std::size_t i = 0; i < g_count; ++i) {
        std::memset(g_kept[i], 0, malloc_usable_size(g_kept[i]));
        __libc_free(g_kept[i]);
    }
    g_count = 0;
}

void FreedBlocks::stop() noexcept { g_keeping.store(false); }

Holders FreedBlocks::holding(std::span<const std::vector<std::uint8_t>> secrets) const noexcept {
    Holders found;
    SpinLock lock;
    for (std::size_t i = 0; i < g_count; ++i) {
        const auto holds = [&](const std::vector<std::uint8_t>& secret) {
            return !secret.empty() &&
                   memmem(g_kept[i], malloc_usable_size(g_kept[i]), secret.data(), secret.size()) != nullptr;
        };
        if (std::none_of(secrets.begin(), secrets.end(), holds)) continue;
        switch (g_owner[i]) {
            case Owner::Ours: ++found.ours; break;
            case Owner::Rnp: ++found.rnp; break;
            case Owner::Sqlite: ++found.sqlite; break;
            case Owner::Other: ++found.other; break;
        }
    }
    return found;
}

std::size_t FreedBlocks::kept() const noexcept {
    SpinLock lock;
    return g_count;
}

bool FreedBlocks::overflowed() const noexcept { return g_overflowed.load(); }

// Not inlined: each works below a frame of its own.
__attribute__((noinline)) void clear_dead_stack() noexcept {
    const std::span<std::uint8_t> dead = stack_below(__builtin_frame_address(0));
    explicit_bzero(dead.data(), dead.size());
}

__attribute__((noinline)) std::size_t dead_stack_holding(
    std::span<const std::vector<std::uint8_t>> secrets) noexcept {
    const std::span<std::uint8_t> dead = stack_below(__builtin_frame_address(0));
    std::size_t places = 0;
    for (const std::vector<std::uint8_t>& secret : secrets) {
        if (secret.empty()) continue;
        for (std::size_t at = 0; at < dead.size();) {
            const void* found = memmem(dead.data() + at, dead.size() - at, secret.data(), secret.size());
            if (found == nullptr) break;
            ++places;
            at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - dead.data()) + 1;
        }
    }
    return places;
}

}  // namespace tavo_test

#else  // a sanitizer's allocator

namespace tavo_test {

bool FreedBlocks::available() noexcept { return false; }
FreedBlocks::FreedBlocks() noexcept = default;
FreedBlocks::~FreedBlocks() = default;
void FreedBlocks::stop() noexcept {}
Holders FreedBlocks::holding(std::span<const std::vector<std::uint8_t>>) const noexcept { return {}; }
std::size_t FreedBlocks::kept() const noexcept { return 0; }
bool FreedBlocks::overflowed() const noexcept { return false; }
void clear_dead_stack() noexcept {}
std::size_t dead_stack_holding(std::span<const std::vector<std::uint8_t>>) noexcept { return 0; }

}  // namespace tavo_test

#endif
