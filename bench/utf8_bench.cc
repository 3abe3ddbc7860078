// Validation throughput of assert_utf8 over 1 MiB of text of three kinds. The bytes-per-second
// column is the figure to watch.

#include <cstdint>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "utf8.hh"

namespace {

constexpr std::size_t kTextSize = 1 << 20;

// About kTextSize octets of code points drawn from [low, high] (and ASCII with probability
// `ascii_share`), cut at a code point boundary. Fixed seed: every run sees the same text.
std::string make_text(uint32_t low, uint32_t high, double ascii_share) {
    std::mt19937 rng(12345);
    std::uniform_int_distribution<uint32_t> wide(low, high), ascii(0x20, 0x7E);
    std::bernoulli_distribution pick_ascii(ascii_share);
    std::string text;
    std::string one;
    while (true) {
        one.clear();
        toUtf8(pick_ascii(rng) ? ascii(rng) : wide(rng), one);
        if (text.size() + one.size() > kTextSize) break;
        text += one;
    }
    return text;
}

void run(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        assert_utf8(text);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(text.size()));
}

void BM_AssertUtf8_Ascii(benchmark::State& state) {
    static const std::string text = make_text(0x20, 0x7E, 1.0);
    run(state, text);
}

// Western European text: mostly ASCII with accented letters from U+00A0 to U+00FF.
void BM_AssertUtf8_Latin1(benchmark::State& state) {
    static const std::string text = make_text(0xA0, 0xFF, 0.8);
    run(state, text);
}

void BM_AssertUtf8_Cjk(benchmark::State& state) {
    static const std::string text = make_text(0x4E00, 0x9FFF, 0.0);
    run(state, text);
}

BENCHMARK(BM_AssertUtf8_Ascii);
BENCHMARK(BM_AssertUtf8_Latin1);
BENCHMARK(BM_AssertUtf8_Cjk);

}  // namespace

BENCHMARK_MAIN();
