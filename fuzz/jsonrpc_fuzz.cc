// Request bytes through the reader, the JSON-RPC layer on a test table (records, lists, Base64
// and length parameters, outputs) and the writer, with every log line built and written. After
// each input the engine's live records must be back where they were.
//
// A top-level member "fail_alloc_after": n (ignored by the request handling) makes the engine's
// allocations fail after n successes, so that failure paths are explored too.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "json_rpc.hh"
#include "json_spirit.hh"
#include "logger.hh"
#include "rpc_test_support.hh"
#include "tavo_engine_testing.h"

namespace {

constexpr const char* kCounted[] = {"messages", "identities", "list_nodes"};
long live_at_start[3];
rpc_test::TestAdapter* adapter;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Every line is built and written, to a sink.
    Logger::setDefaultTarget(Logger::File);
    Logger::start("jsonrpc-fuzz", "/dev/null");
    adapter = new rpc_test::TestAdapter;
    rpc_test::thread_session();
    for (int i = 0; i < 3; ++i)
        live_at_start[i] = tavo_test_live(kCounted[i]);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    js::Value request;
    if (!js::read(std::string(reinterpret_cast<const char*>(data), size), request) ||
        request.type() != js::obj_type)
        return 0;

    const js::Value& fail_after = js::find_value(request.get_obj(), "fail_alloc_after");
    if (fail_after.type() == js::int_type)
        tavo_test_fail_alloc_after(fail_after.get_int64() & 0xFFFF);

    const js::Object answer = call(rpc_test::test_table(), request.get_obj(), adapter);
    const std::string reply = js::write(js::Value(answer), js::raw_utf8);
    if (reply.empty())
        std::abort();

    tavo_test_reset(); // engine state and the allocation failure
    for (int i = 0; i < 3; ++i) {
        if (tavo_test_live(kCounted[i]) != live_at_start[i]) {
            std::fprintf(stderr, "live %s: %ld, expected %ld\n", kCounted[i], tavo_test_live(kCounted[i]),
                         live_at_start[i]);
            std::abort();
        }
    }
    return 0;
}
