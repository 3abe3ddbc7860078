// The session registry (sessions per thread, replay of stored calls, client time-outs) and the
// random tokens, in process against the engine stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "security_token.hh"
#include "session_registry.hh"
#include "logger.hh"
#include "tavo_engine_testing.h"

namespace {

// Log lines go to standard error only: no log file, no system log.
const bool log_to_stderr = (Logger::setDefaultTarget(Logger::Console), true);

// Distinct ids of threads that stay alive (so no id is reused) until the object goes.
class LiveThreadIds {
public:
    explicit LiveThreadIds(int n)
    {
        for (int k = 0; k < n; ++k)
            threads_.emplace_back([this] {
                std::unique_lock<std::mutex> lock(mtx_);
                cv_.wait(lock, [this] { return done_; });
            });
    }
    ~LiveThreadIds()
    {
        {
            std::lock_guard<std::mutex> lock(mtx_);
            done_ = true;
        }
        cv_.notify_all();
        for (std::thread& t : threads_)
            t.join();
    }
    std::thread::id operator[](int k) const { return threads_[k].get_id(); }

private:
    std::mutex mtx_;
    std::condition_variable cv_;
    bool done_ = false;
    std::vector<std::thread> threads_;
};

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { tavo_test_reset(); }
    void TearDown() override { tavo_test_reset(); }

    // A stored call that records "<client>:<key>" when it runs.
    SessionRegistry::stored_call recorder(const std::string& name)
    {
        return [this, name](TAVO_SESSION) { replayed.push_back(name); };
    }

    std::vector<std::string> replayed;
    LiveThreadIds tid{4};
};

TEST_F(RegistryTest, OneSessionPerThreadReplayedOnceInKeyOrder)
{
    SessionRegistry r(nullptr, nullptr, 420);
    r.add_to_cache("A", "conf_u_s", recorder("A:conf_u_s"));
    r.add_to_cache("A", "conf_p_m", recorder("A:conf_p_m"));
    r.add_to_cache("A", "Z_upper", recorder("A:Z_upper"));  // bytes: upper case sorts first
    r.add_to_cache("A", "conf_p_m", recorder("A:conf_p_m again"));  // replaces
    r.add_to_cache("B", "conf_p_m", recorder("B:conf_p_m"));

    TAVO_SESSION first = r.get(tid[0], "A");
    EXPECT_EQ(replayed, (std::vector<std::string>{"A:Z_upper", "A:conf_p_m again", "A:conf_u_s"}));
    replayed.clear();
    EXPECT_EQ(r.get(tid[0], "A"), first);
    EXPECT_EQ(r.get(tid[0], "B"), first);  // the thread's session, whoever asks: no replay
    EXPECT_TRUE(replayed.empty());

    TAVO_SESSION second = r.get(tid[1], "B");
    EXPECT_NE(second, first);
    EXPECT_EQ(replayed, (std::vector<std::string>{"B:conf_p_m"}));
    EXPECT_EQ(r.get(tid[2], "nobody"), r.get(tid[2], "A"));

    const std::string text = r.to_string();
    EXPECT_EQ(text.rfind("3 sessions in registry:\n\t", 0), 0u) << text;
    EXPECT_EQ(SessionRegistry(nullptr, nullptr, 1).to_string(), "0 sessions in registry.\n");
}

TEST_F(RegistryTest, InitFailureStoresNothingAndTheNextCallTriesAgain)
{
    SessionRegistry r(nullptr, nullptr, 420);
    r.add_to_cache("A", "k", recorder("A:k"));
    tavo_test_force_status("init", TAVO_INIT_CANNOT_OPEN_DB, 1);
    try {
        r.get(tid[0], "A");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "init() fails: 0x121 \"TAVO_INIT_CANNOT_OPEN_DB\"");
    }
    EXPECT_TRUE(replayed.empty());
    EXPECT_NE(r.get(tid[0], "A"), nullptr);
    EXPECT_EQ(replayed, (std::vector<std::string>{"A:k"}));
}

TEST_F(RegistryTest, ThrowingStoredCallKeepsTheSessionAndStopsTheReplay)
{
    SessionRegistry r(nullptr, nullptr, 420);
    r.add_to_cache("A", "a", [](TAVO_SESSION) { throw std::runtime_error("bad call"); });
    r.add_to_cache("A", "b", recorder("A:b"));
    EXPECT_THROW(r.get(tid[0], "A"), std::runtime_error);
    EXPECT_TRUE(replayed.empty());
    const TAVO_SESSION kept = r.get(tid[0], "A");
    EXPECT_NE(kept, nullptr);
    EXPECT_TRUE(replayed.empty());
}

TEST_F(RegistryTest, ClientTimeouts)
{
    using namespace std::chrono_literals;
    {
        SCOPED_TRACE("timeout 1: a client silent for more than a second loses its calls");
        SessionRegistry r(nullptr, nullptr, 1);
        r.add_to_cache("A", "k", recorder("A:k"));
        r.add_to_cache("C", "k", recorder("C:k"));
        std::this_thread::sleep_for(1100ms);
        r.get(tid[0], "B");       // the check runs on anyone's call
        r.get(tid[1], "A");
        r.get(tid[2], "C");
        EXPECT_TRUE(replayed.empty());
    }
    {
        SCOPED_TRACE("timeout 1: a client seen within the second keeps its calls");
        SessionRegistry r(nullptr, nullptr, 1);
        r.add_to_cache("A", "k", recorder("A:k"));
        r.get(tid[0], "B");
        r.get(tid[1], "A");
        EXPECT_EQ(replayed, (std::vector<std::string>{"A:k"}));
        replayed.clear();
    }
    {
        SCOPED_TRACE("timeout 0: each call drops every other client seen earlier");
        SessionRegistry r(nullptr, nullptr, 0);
        r.add_to_cache("A", "k", recorder("A:k"));
        std::this_thread::sleep_for(2ms);
        r.add_to_cache("B", "k", recorder("B:k"));
        r.get(tid[0], "B");  // the caller's own calls survive its call
        EXPECT_EQ(replayed, (std::vector<std::string>{"B:k"}));
        replayed.clear();
        r.get(tid[1], "A");
        EXPECT_TRUE(replayed.empty());
    }
    {
        SCOPED_TRACE("negative: every call drops every stored call, the caller's too");
        SessionRegistry r(nullptr, nullptr, -1);
        r.add_to_cache("A", "k", recorder("A:k"));
        r.get(tid[0], "A");
        EXPECT_TRUE(replayed.empty());
    }
}

TEST(RandomToken, Shape)
{
    EXPECT_EQ(create_random_token(0), "_");
    const std::string one = create_random_token(1);
    ASSERT_EQ(one.size(), 2u);
    EXPECT_EQ(one[0], '_');
    for (const unsigned n : {12u, 38u, 39u}) {
        const std::string token = create_random_token(n);
        ASSERT_EQ(token.size(), n + 1);
        EXPECT_EQ(token[n / 2], '_') << token;
    }
}

TEST(RandomToken, EveryDigitAndLetterOccursAndNothingElse)
{
    std::set<char> seen;
    for (int k = 0; k < 200; ++k)
        for (const char c : create_random_token(38))
            if (c != '_')
                seen.insert(c);
    EXPECT_EQ(seen.size(), 62u);
    for (const char c : seen)
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) << c;
}

} // namespace
