// Validation throughput of assert_utf8 beside a plain validator that checks one octet at a time
// (the ranges of the Unicode Standard's table of well-formed sequences, section 3.9), in the
// same process on the same 1 MiB texts. Names follow bench/CMakeLists.txt: side/text.

#include <cstdint>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "utf8/utf8.hh"

namespace {

constexpr std::size_t kTextSize = 1 << 20;

// Code points drawn from [low, high], or printable ASCII with probability `ascii_share`.
struct Mix {
    uint32_t low;
    uint32_t high;
    double ascii_share;
};

// About kTextSize octets, each code point drawn from one of the mixes picked at random, cut at a
// code point boundary. A fixed seed: every run sees the same text.
std::string make_text(std::initializer_list<Mix> mixes) {
    std::mt19937 rng(12345);
    std::uniform_int_distribution<uint32_t> ascii(0x20, 0x7E);
    std::string text;
    std::uniform_int_distribution<std::size_t> pick_mix(0, mixes.size() - 1);
    std::string one;
    while (true) {
        const Mix& mix = mixes.begin()[pick_mix(rng)];
        std::bernoulli_distribution pick_ascii(mix.ascii_share);
        std::uniform_int_distribution<uint32_t> wide(mix.low, mix.high);
        one.clear();
        toUtf8(pick_ascii(rng) ? ascii(rng) : wide(rng), one);
        if (text.size() + one.size() > kTextSize) return text;
        text += one;
    }
}

// The peer: every octet read and range-checked on its own.
bool plain_is_utf8(const std::string& text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char lead = s[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        unsigned char low = 0x80, high = 0xBF;  // range of the second octet
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead == 0xE0) {
            length = 3, low = 0xA0;
        } else if (lead == 0xED) {
            length = 3, high = 0x9F;
        } else if (lead >= 0xE1 && lead <= 0xEF) {
            length = 3;
        } else if (lead == 0xF0) {
            length = 4, low = 0x90;
        } else if (lead == 0xF4) {
            length = 4, high = 0x8F;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            length = 4;
        } else {
            return false;
        }
        if (n - i < length) return false;
        if (s[i + 1] < low || s[i + 1] > high) return false;
        for (std::size_t k = 2; k < length; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
        }
        i += length;
    }
    return true;
}

void ours(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        assert_utf8(text);  // throws on a fault, so returning means the whole text was checked
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void plain(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        const bool valid = plain_is_utf8(text);
        benchmark::DoNotOptimize(valid);
        if (!valid) {
            state.SkipWithError("plain validator rejected a well-formed text");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

int main(int argc, char** argv) {
    static const struct {
        const char* name;
        std::string text;
    } texts[] = {
        {"ASCII", make_text({{0x20, 0x7E, 1.0}})},
        {"Western European: 80% ASCII, 20% U+00A0-U+00FF", make_text({{0xA0, 0xFF, 0.8}})},
        {"mixed: ASCII, Cyrillic, CJK and emoji at random",
         make_text({{0x20, 0x7E, 1.0}, {0x400, 0x4FF, 0.0}, {0x4E00, 0x9FFF, 0.0},
                    {0x1F300, 0x1F64F, 0.0}})},
        {"Cyrillic: U+0400-U+04FF, 15% ASCII", make_text({{0x400, 0x4FF, 0.15}})},
        {"CJK: U+4E00-U+9FFF", make_text({{0x4E00, 0x9FFF, 0.0}})},
        {"emoji: U+1F300-U+1F64F", make_text({{0x1F300, 0x1F64F, 0.0}})},
    };
    for (const auto& t : texts) {
        benchmark::RegisterBenchmark((std::string("ours/") + t.name).c_str(), ours, t.text);
        benchmark::RegisterBenchmark((std::string("plain/") + t.name).c_str(), plain, t.text);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
