// Connection threads run requests and log at the same time: every answer is right, the lines of
// one message stay together, and events carry distinct numbers.
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json_test_util.hh"
#include "rpc/json_rpc.hh"
#include "rpc_test_support.hh"

namespace {

const std::string kLogPath = rpc_test::log_to_temporary_file("threads-test");

TEST(Threads, ConcurrentRequestsAndEvents) {
    constexpr int kThreads = 6;
    constexpr int kRequests = 60;
    rpc_test::TestAdapter adapter;
    const std::string token = std::string(R"("jsonrpc":"2.0","security_token":")") + rpc_test::kToken + "\"";
    // Multi-line log messages: the request's parameters hold a line feed.
    const js::Value strings = rpc_test::json("{" + token + R"(,"method":"echo_strings","params":[["a\nb","c"]]})");
    const js::Value ping = rpc_test::json("{" + token + R"(,"method":"ping","id":7})");

    std::vector<std::vector<std::uint64_t>> numbers(kThreads);
    std::vector<int> good(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRequests; ++i) {
                const js::Object a = call(rpc_test::test_table(), (i % 2 ? strings : ping).get_obj(), &adapter);
                good[t] += js::find_value(a, "error").is_null() ? 1 : 0;
                numbers[t].push_back(
                    js::find_value(make_request("messageToSend", js::Array()), "request_nr").get_uint64());
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    std::set<std::uint64_t> distinct;
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(good[t], kRequests);
        distinct.insert(numbers[t].begin(), numbers[t].end());
    }
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kRequests));

    // A bracketed group runs from "⎡" to "⎣" on one thread without other lines between.
    std::istringstream log(rpc_test::file_text(kLogPath));
    std::string open_tag;
    int groups = 0;
    for (std::string line; std::getline(log, line);) {
        const std::string tag = line.substr(19, 7);
        const bool first = line.find(" :⎡ ") != std::string::npos;
        const bool last = line.find(" :⎣ ") != std::string::npos;
        if (!open_tag.empty()) {
            ASSERT_EQ(tag, open_tag) << line;
        }
        if (first) {
            ASSERT_TRUE(open_tag.empty()) << line;
            open_tag = tag;
            ++groups;
        }
        if (last) open_tag.clear();
    }
    EXPECT_GE(groups, kThreads * kRequests / 2);
}

}  // namespace
