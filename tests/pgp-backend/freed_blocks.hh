// Keeps the heap blocks that the process frees for a while, so that a test can look into them
// for bytes that must not outlive their use (secret key material, plaintext); and looks into
// the stack that returned calls left behind.
//
// Linked into a test executable, it defines free, realloc and reallocarray ahead of the C
// library's (the executable comes first in symbol lookup, so every library's calls land here).
// While a FreedBlocks is alive, freed blocks are kept whole instead of going back to the
// allocator, which would reuse and overwrite them, each with the code that freed it; they go
// back when it is destroyed. Growing a block always moves it then, so that its old copy is kept
// like any freed block. Outside that time every block is zeroed as it goes back, so that what a
// test finds was written while it watched.
//
// A sanitizer's allocator owns these functions: under one, nothing is defined and available()
// is false (and the dead stack, which a sanitizer poisons, is neither cleared nor searched).
// One FreedBlocks at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavo_test {

// Whose code gave a block back: the first caller of free outside the C and C++ runtimes.
// Memory RNP hands out and the caller releases through rnp_buffer_destroy or
// rnp_output_destroy counts as the caller's: wiping it is the caller's job.
struct Holders {
    std::size_t ours = 0;    // this executable: the backend, linked in statically, and the test
    std::size_t rnp = 0;     // librnp's own memory
    std::size_t sqlite = 0;  // libsqlite3's own memory (page cache, records)
    std::size_t other = 0;   // any other library
};

class FreedBlocks {
public:
    // False when the build's allocator cannot be watched (sanitizers).
    static bool available() noexcept;

    FreedBlocks() noexcept;  // starts keeping
    ~FreedBlocks();          // gives every kept block back
    FreedBlocks(const FreedBlocks&) = delete;
    FreedBlocks& operator=(const FreedBlocks&) = delete;

    // Stops keeping further blocks; those kept so far stay until destruction.
    void stop() noexcept;

    // The kept blocks that hold one of `secrets` (or more) somewhere in them, by who gave them
    // back; each block counts once.
    Holders holding(std::span<const std::vector<std::uint8_t>> secrets) const noexcept;
    std::size_t kept() const noexcept;
    // True when more blocks were freed than could be kept (the rest went back unseen).
    bool overflowed() const noexcept;
};

// The stack below the caller's frame, where the calls it made left their locals when they
// returned: zeroed, so that what is found there later was written since, and searched. This
// thread's stack only; the 16 KiB right below the caller are left out, for the calls made here.
void clear_dead_stack() noexcept;
// The places where one of `secrets` starts there.
std::size_t dead_stack_holding(std::span<const std::vector<std::uint8_t>> secrets) noexcept;

}  // namespace tavo_test
