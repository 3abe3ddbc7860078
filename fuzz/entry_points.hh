// The functions libFuzzer calls, for which it ships no header. tavo_add_fuzzer includes this
// file ahead of every fuzzer's source, so that each definition follows a declaration.
#ifndef TAVO_FUZZ_ENTRY_POINTS_HH
#define TAVO_FUZZ_ENTRY_POINTS_HH

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

#endif  // TAVO_FUZZ_ENTRY_POINTS_HH
