// The in-process cost of one JSON-RPC request: read the request text, run it through the
// request handling on a test table, write the answer. Two requests: one without parameters, and
// one with a message carrying a 700 KiB attachment that comes back as an in/out parameter. Each
// runs with the log target None and with File (every line at every level written to a file).
//
// Peer in the same run ("read+write only"): reading the same request text and writing the value
// back, the JSON work that any handling of the request needs; the ratio shows what the handling
// adds (the peer writes no log, so it stands beside the log target None only). Sample names
// follow bench/CMakeLists.txt ("ours/ROW"); the figure is CPU time per request (the log is
// written on the calling thread). Every answer must be the one the first answer was checked to
// be (a result, no error; of the same length), else the sample fails.
//
// The log file is $TAVO_BENCH_LOG, or a file in /tmp that is removed at the end.

#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>

#include "json_spirit/json_spirit.hh"
#include "rpc/base64.hh"
#include "rpc/json_rpc.hh"
#include "rpc/logger.hh"
#include "rpc_test_support.hh"

namespace {

// The request handling is measured on the engine stand-in's echoes: its sessions stay off the
// OpenPGP backend and out of the per-user directory.
[[maybe_unused]] const bool kEchoEngine = ::setenv("TAVO_ENGINE_OPENPGP", "0", 1) == 0;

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

// Keeps the log file small between runs (the writer appends, so it continues at the new end).
void truncate_log() { [[maybe_unused]] int ignored = ::truncate(log_path().c_str(), 0); }

std::string answer_to(const std::string& text, rpc_test::TestAdapter& adapter)
{
    js::Value request;
    js::read_or_throw(text, request);
    // As the server's endpoint does it.
    js::Object answer = call(rpc_test::test_table(), std::move(request.get_obj()), &adapter);
    return write_answer(std::move(answer), text.size(), request_memory_limit(text.size()));
}

std::string read_and_write(const std::string& text)
{
    js::Value request;
    js::read_or_throw(text, request);
    return js::write(request, js::raw_utf8);
}

// "" when `reply` answers the request with a result, else what is wrong.
std::string fault_of_answer(const std::string& reply)
{
    js::Value answer;
    if (!js::read(reply, answer) || answer.type() != js::obj_type)
        return "the answer is not a JSON object";
    const js::Object& fields = answer.get_obj();
    for (const js::Pair& field : fields) {
        if (field.name_ == "error")
            return "the answer is an error: " + reply.substr(0, 200);
    }
    for (const js::Pair& field : fields) {
        if (field.name_ == "result")
            return "";
    }
    return "the answer has no result";
}

// Times `work` on `text`; every reply must be as long as the first, which `fault` checks.
template <typename Work>
void time_replies(benchmark::State& state, const std::string& text, Work work,
                  std::string (*fault)(const std::string& reply, const std::string& text))
{
    const std::string first = work(text);
    if (const std::string wrong = fault(first, text); !wrong.empty()) {
        state.SkipWithError(wrong.c_str());
        return;
    }
    for (auto _ : state) {
        std::string reply = work(text);
        if (reply.size() != first.size()) {
            state.SkipWithError("a reply differs from the first");
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
}

void request(benchmark::State& state, const std::string& text, Logger::Target target)
{
    Logger::setDefaultTarget(target);
    rpc_test::TestAdapter adapter;
    time_replies(
        state, text, [&adapter](const std::string& t) { return answer_to(t, adapter); },
        [](const std::string& reply, const std::string&) { return fault_of_answer(reply); });
    truncate_log();
}

void read_and_write_only(benchmark::State& state, const std::string& text)
{
    time_replies(state, text, read_and_write, [](const std::string& reply, const std::string& request) {
        return reply == request ? std::string() : std::string("the text written is not the text read");
    });
}

void register_all()
{
    const std::pair<const char*, const std::string* (*)()> requests[] = {
        {"no parameters", [] { return &no_params_request(); }},
        {"message with a 700 KiB attachment, returned as in/out", [] { return &attachment_request(); }},
    };
    for (const auto& [name, text] : requests) {
        const std::string row = name;
        benchmark::RegisterBenchmark(("ours/" + row + ", log None").c_str(),
                                     [text = text](benchmark::State& s) { request(s, *text(), Logger::None); })
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("read+write only/" + row + ", log None").c_str(),
                                     [text = text](benchmark::State& s) { read_and_write_only(s, *text()); })
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("ours/" + row + ", log File").c_str(),
                                     [text = text](benchmark::State& s) { request(s, *text(), Logger::File); })
            ->Unit(benchmark::kMicrosecond);
    }
}

} // namespace

int main(int argc, char** argv)
{
    Logger::setDefaultTarget(Logger::File);
    Logger::start("jsonrpc-bench", log_path());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (std::getenv("TAVO_BENCH_LOG") == nullptr)
        ::unlink(log_path().c_str());
    return 0;
}
