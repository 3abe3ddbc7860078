// The in-process cost of one JSON-RPC request: read the request text, run it through the
// request handling on a test table, write the answer. Two requests: one without parameters, and
// one with a message carrying a 700 KiB attachment that comes back as an in/out parameter. Each
// runs with the log target None and with File (every line at every level written to a file).
//
// Peer in the same run: reading the same request text and writing the value back, the JSON work
// that any handling of the request needs; the ratio shows what the handling adds.
//
// The log file is $TAVO_BENCH_LOG, or a file in /tmp that is removed at the end.

#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "base64.hh"
#include "json_rpc.hh"
#include "json_spirit.hh"
#include "logger.hh"
#include "rpc_test_support.hh"

namespace {

std::string log_path()
{
    const char* path = std::getenv("TAVO_BENCH_LOG");
    return path != nullptr ? path : "/tmp/jsonrpc-bench-" + std::to_string(::getpid()) + ".log";
}

std::string request_text(const std::string& method, const js::Array& params)
{
    return js::write(js::Value(js::Object{
        js::Pair("jsonrpc", js::Value("2.0")),
        js::Pair("id", js::Value(42)),
        js::Pair("security_token", js::Value(rpc_test::kToken)),
        js::Pair("method", js::Value(method)),
        js::Pair("params", js::Value(params)),
    }));
}

const std::string& no_params_request()
{
    static const std::string text = request_text("ping", js::Array());
    return text;
}

const std::string& attachment_request()
{
    static const std::string text = [] {
        std::mt19937 rng(7);
        std::string bytes(700 * 1024, '\0');
        for (char& b : bytes)
            b = static_cast<char>(rng());
        js::Object identity{js::Pair("address", js::Value("alice@example.org")),
                            js::Pair("username", js::Value("Alice")), js::Pair("comm_type", js::Value(56))};
        js::Object msg{
            js::Pair("dir", js::Value(1)),
            js::Pair("shortmsg", js::Value("Quarterly figures")),
            js::Pair("longmsg", js::Value("See the attachment.")),
            js::Pair("attachments", js::Value(js::Array{js::Value(js::Object{
                                        js::Pair("value", js::Value(base64_encode(bytes))),
                                        js::Pair("mime_type", js::Value("application/pdf")),
                                        js::Pair("filename", js::Value("figures.pdf")),
                                    })})),
            js::Pair("from", js::Value(identity)),
            js::Pair("to", js::Value(js::Array{js::Value(identity)})),
        };
        return request_text("touch_message", js::Array{js::Value(msg)});
    }();
    return text;
}

void set_target(const benchmark::State& state)
{
    Logger::setDefaultTarget(state.range(1) != 0 ? Logger::File : Logger::None);
}

// Keeps the log file small between runs (the writer appends, so it continues at the new end).
void truncate_log() { [[maybe_unused]] int ignored = ::truncate(log_path().c_str(), 0); }

const std::string& request_for(const benchmark::State& state)
{
    return state.range(0) != 0 ? attachment_request() : no_params_request();
}

void BM_Request(benchmark::State& state)
{
    set_target(state);
    rpc_test::TestAdapter adapter;
    const std::string& text = request_for(state);
    for (auto _ : state) {
        js::Value request;
        js::read_or_throw(text, request);
        js::Object answer = call(rpc_test::test_table(), request.get_obj(), &adapter);
        std::string reply = js::write(js::Value(std::move(answer)), js::raw_utf8);
        benchmark::DoNotOptimize(reply);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    truncate_log();
}

void BM_ReadAndWriteOnly(benchmark::State& state)
{
    const std::string& text = request_for(state);
    for (auto _ : state) {
        js::Value request;
        js::read_or_throw(text, request);
        std::string written = js::write(request, js::raw_utf8);
        benchmark::DoNotOptimize(written);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Arguments: {0: no parameters, 1: 700 KiB attachment} x {0: target None, 1: target File}.
BENCHMARK(BM_Request)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"attachment", "file_log"})->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadAndWriteOnly)->ArgsProduct({{0, 1}, {0}})->ArgNames({"attachment", "file_log"})->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    Logger::setDefaultTarget(Logger::File);
    Logger::start("jsonrpc-bench", log_path());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (std::getenv("TAVO_BENCH_LOG") == nullptr)
        ::unlink(log_path().c_str());
    return 0;
}
