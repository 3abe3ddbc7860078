// Parse and write throughput of js::Value beside nlohmann::json on three documents shaped like
// the server's traffic: a large request with an attachment, an array of identities with
// non-ASCII names, and many small requests parsed one by one.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "json_spirit.hh"

namespace {

std::string base64_text(std::size_t size, std::mt19937& rng)
{
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text(size, 'A');
    for (char& c : text)
        c = kAlphabet[rng() % 64];
    return text;
}

std::string hex_text(std::size_t size, std::mt19937& rng)
{
    std::string text(size, '0');
    for (char& c : text)
        c = "0123456789ABCDEF"[rng() % 16];
    return text;
}

js::Value identity(int i, std::mt19937& rng, bool non_ascii)
{
    static const char* const kNames[] = {"Jürgen Müller", "Zoë Ågren", "Łukasz Żółć",
                                         "Émilie Côté", "Иван Петров", "李小龍"};
    const std::string name = non_ascii ? kNames[i % 6] : "Alice Example";
    return js::Value(js::Object{
        js::Pair("address", js::Value("user" + std::to_string(i) + "@example.org")),
        js::Pair("fpr", js::Value(hex_text(40, rng))),
        js::Pair("user_id", js::Value("TOFU_user" + std::to_string(i))),
        js::Pair("username", js::Value(name)),
        js::Pair("comm_type", js::Value(static_cast<int>(rng() % 256))),
        js::Pair("lang", js::Value("de")),
        js::Pair("me", js::Value(false)),
        js::Pair("flags", js::Value(0)),
    });
}

js::Value request(int id, js::Array params)
{
    return js::Value(js::Object{
        js::Pair("jsonrpc", js::Value("2.0")),
        js::Pair("id", js::Value(id)),
        js::Pair("security_token", js::Value("Mbh2dpXcETQJWxd3xfyCmoaHEYNn5BUsOTQHx3pyPZ0")),
        js::Pair("method", js::Value("encrypt_message")),
        js::Pair("params", js::Value(std::move(params))),
    });
}

// About 1 MiB: a message with a 700 KiB Base64 attachment, a long text and 200 recipients.
std::string large_request()
{
    std::mt19937 rng(1);
    js::Array recipients;
    for (int i = 0; i < 200; ++i)
        recipients.push_back(identity(i, rng, i % 3 == 0));
    std::string long_text;
    while (long_text.size() < 250 * 1024)
        long_text += "Dear friend,\n\tthe \"minutes\" of the meeting follow below. Regards\r\n";
    js::Object message{
        js::Pair("dir", js::Value(1)),
        js::Pair("id", js::Value("<a1b2c3@example.org>")),
        js::Pair("shortmsg", js::Value("Meeting minutes")),
        js::Pair("longmsg", js::Value(long_text)),
        js::Pair("attachments", js::Value(js::Array{js::Value(js::Object{
                                    js::Pair("value", js::Value(base64_text(700 * 1024, rng))),
                                    js::Pair("mime_type", js::Value("application/pdf")),
                                    js::Pair("filename", js::Value("minutes.pdf")),
                                })})),
        js::Pair("to", js::Value(recipients)),
        js::Pair("sent", js::Value(std::int64_t{1765612800})),
    };
    return js::write(request(1, js::Array{js::Value(message), js::Value(js::Array()),
                                          js::Value(js::Object{js::Pair("enc_format",
                                                                        js::Value(3))})}),
                     js::raw_utf8);
}

// About 100 KiB: 1,000 identities, a third of them with non-ASCII names.
std::string identity_array()
{
    std::mt19937 rng(2);
    js::Array identities;
    for (int i = 0; i < 1000; ++i)
        identities.push_back(identity(i, rng, i % 3 == 0));
    return js::write(js::Value(identities), js::raw_utf8);
}

// 10,000 requests of about 200 bytes each.
std::vector<std::string> small_requests()
{
    std::vector<std::string> texts;
    for (int i = 0; i < 10'000; ++i) {
        texts.push_back(js::write(
            request(i, js::Array{js::Value("user" + std::to_string(i) + "@example.org"),
                                 js::Value(i % 7), js::Value(0.5 * i), js::Value(true),
                                 js::Value()}),
            js::raw_utf8));
    }
    return texts;
}

const std::string& document(int which)
{
    static const std::string large = large_request();
    static const std::string identities = identity_array();
    return which == 0 ? large : identities;
}

const std::vector<std::string>& small_documents()
{
    static const std::vector<std::string> texts = small_requests();
    return texts;
}

std::int64_t total_size(const std::vector<std::string>& texts)
{
    std::int64_t size = 0;
    for (const std::string& text : texts)
        size += static_cast<std::int64_t>(text.size());
    return size;
}

void label(benchmark::State& state, int which)
{
    state.SetLabel(which == 0 ? "1 MiB request" : "identity array");
}

// --- single documents -------------------------------------------------------------------

void BM_ParseJsonSpirit(benchmark::State& state)
{
    const std::string& text = document(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        js::Value value;
        if (!js::read(text, value))
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
    label(state, static_cast<int>(state.range(0)));
}

void BM_ParseNlohmann(benchmark::State& state)
{
    const std::string& text = document(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        nlohmann::json value = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
    label(state, static_cast<int>(state.range(0)));
}

// Writes with raw UTF-8, as the server replies; nlohmann's dump() copies UTF-8 as well.
void BM_WriteJsonSpirit(benchmark::State& state)
{
    const std::string& text = document(static_cast<int>(state.range(0)));
    js::Value value;
    js::read(text, value);
    std::int64_t bytes = 0;
    for (auto _ : state) {
        const std::string out = js::write(value, js::raw_utf8);
        bytes += static_cast<std::int64_t>(out.size());
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(bytes);
    label(state, static_cast<int>(state.range(0)));
}

void BM_WriteNlohmann(benchmark::State& state)
{
    const std::string& text = document(static_cast<int>(state.range(0)));
    const nlohmann::json value = nlohmann::json::parse(text);
    std::int64_t bytes = 0;
    for (auto _ : state) {
        const std::string out = value.dump();
        bytes += static_cast<std::int64_t>(out.size());
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(bytes);
    label(state, static_cast<int>(state.range(0)));
}

// Writes with every non-ASCII character escaped, as the log lines are written.
void BM_WriteEscapedJsonSpirit(benchmark::State& state)
{
    const std::string& text = document(static_cast<int>(state.range(0)));
    js::Value value;
    js::read(text, value);
    std::int64_t bytes = 0;
    for (auto _ : state) {
        const std::string out = js::write(value);
        bytes += static_cast<std::int64_t>(out.size());
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(bytes);
    label(state, static_cast<int>(state.range(0)));
}

void BM_WriteEscapedNlohmann(benchmark::State& state)
{
    const std::string& text = document(static_cast<int>(state.range(0)));
    const nlohmann::json value = nlohmann::json::parse(text);
    std::int64_t bytes = 0;
    for (auto _ : state) {
        const std::string out = value.dump(-1, ' ', true);
        bytes += static_cast<std::int64_t>(out.size());
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(bytes);
    label(state, static_cast<int>(state.range(0)));
}

// --- many small requests ----------------------------------------------------------------

void BM_ParseSmallJsonSpirit(benchmark::State& state)
{
    const std::vector<std::string>& texts = small_documents();
    for (auto _ : state) {
        for (const std::string& text : texts) {
            js::Value value;
            if (!js::read(text, value))
                state.SkipWithError("read failed");
            benchmark::DoNotOptimize(value);
        }
    }
    state.SetBytesProcessed(state.iterations() * total_size(texts));
}

void BM_ParseSmallNlohmann(benchmark::State& state)
{
    const std::vector<std::string>& texts = small_documents();
    for (auto _ : state) {
        for (const std::string& text : texts) {
            nlohmann::json value = nlohmann::json::parse(text);
            benchmark::DoNotOptimize(value);
        }
    }
    state.SetBytesProcessed(state.iterations() * total_size(texts));
}

void BM_WriteSmallJsonSpirit(benchmark::State& state)
{
    const std::vector<std::string>& texts = small_documents();
    std::vector<js::Value> values(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i)
        js::read(texts[i], values[i]);
    for (auto _ : state) {
        for (const js::Value& value : values) {
            const std::string out = js::write(value, js::raw_utf8);
            benchmark::DoNotOptimize(out);
        }
    }
    state.SetBytesProcessed(state.iterations() * total_size(texts));
}

void BM_WriteSmallNlohmann(benchmark::State& state)
{
    const std::vector<std::string>& texts = small_documents();
    std::vector<nlohmann::json> values;
    for (const std::string& text : texts)
        values.push_back(nlohmann::json::parse(text));
    for (auto _ : state) {
        for (const nlohmann::json& value : values) {
            const std::string out = value.dump();
            benchmark::DoNotOptimize(out);
        }
    }
    state.SetBytesProcessed(state.iterations() * total_size(texts));
}

} // namespace

BENCHMARK(BM_ParseJsonSpirit)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseNlohmann)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteJsonSpirit)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteNlohmann)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteEscapedJsonSpirit)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteEscapedNlohmann)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseSmallJsonSpirit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseSmallNlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteSmallJsonSpirit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteSmallNlohmann)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
