// Parsers on many threads at once share only the parser library's grammar bookkeeping; run
// under ThreadSanitizer this shows that sharing is synchronised.

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json_spirit/json_spirit.hh"

namespace {

TEST(JsonReaderThreads, EightThreadsParseAndWriteAtOnce)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    std::vector<std::string> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &results] {
            const std::string text = "{\"id\":" + std::to_string(t) +
                                     ",\"params\":[\"\\u00e9\",1.5,true,null,{\"k\":[]}]}";
            std::string last;
            for (int round = 0; round < kRounds; ++round) {
                js::Value value;
                if (round % 2 == 0) {
                    if (!js::read(text, value))
                        return;
                } else {
                    js::read_or_throw(text, value);
                }
                js::Value failed;
                js::read("[1,", failed);
                last = js::write(value);
            }
            results[t] = last;
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(results[t], "{\"id\":" + std::to_string(t) +
                                  ",\"params\":[\"\\u00E9\",1.5,true,null,{\"k\":[]}]}");
    }
}

TEST(JsonReaderThreads, DeepDocumentsOnSeveralThreadsAtOnce)
{
    // Each deep document is parsed on a thread the reader starts for it.
    const std::string deep = std::string(js::kMaxNestingDepth, '[') + std::string(js::kMaxNestingDepth, ']');
    const std::string too_deep = "[" + deep + "]";
    // The parser library sets its grammar bookkeeping up on a process's first parse, through
    // Boost's call_once, whose atomics ThreadSanitizer does not follow: that parse runs alone.
    js::Value first;
    ASSERT_TRUE(js::read("[]", first));
    std::vector<int> parsed(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                js::Value value;
                parsed[t] += js::read(deep, value) ? 1 : 0;
                parsed[t] += js::read(too_deep, value) ? 100 : 0;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(parsed, std::vector<int>(4, 3));
}

} // namespace
