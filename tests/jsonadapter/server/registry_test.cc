// The session registry (sessions per connection, replay of stored calls, client time-outs) and the
// random tokens, in process against the engine stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/security_token.hh"
#include "server/session_registry.hh"
#include "rpc/logger.hh"
#include "tavo_engine_testing.h"

namespace {

// Log lines go to standard error only: no log file, no system log.
const bool log_to_stderr = (Logger::setDefaultTarget(Logger::Console), true);

std::string text_of_call_log()
{
    char* log = tavo_test_call_log();
    std::string text = log ? log : "";
    std::free(log);
    return text;
}

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { tavo_test_reset(); }
    void TearDown() override { tavo_test_reset(); }

    // A stored call that records "<client>:<key>" when it runs.
    SessionRegistry::stored_call recorder(const std::string& name)
    {
        // Captures this, so a stored call must not run after the fixture is gone; every registry
        // in these cases ends inside the test body.
        return [this, name](TAVO_SESSION) { replayed.push_back(name); };
    }

    // The order in which stored calls actually ran, compared against the expected key order.
    std::vector<std::string> replayed;
};

// Sessions belong to connections. The first get for a connection creates a session and replays the
// asking client's stored calls in byte order of their keys: 'Z' (0x5A) sorts before 'c' (0x63), so
// "Z_upper" runs before both conf_ keys.
TEST_F(RegistryTest, OneSessionPerConnectionReplayedOnceInKeyOrder)
{
    // The third argument is the client time-out in seconds (see ClientTimeouts); this one is long
    // enough that no client expires during the case.
    SessionRegistry r(nullptr, nullptr, 420);
    r.add_to_cache("A", "conf_u_s", recorder("A:conf_u_s"));
    r.add_to_cache("A", "conf_p_m", recorder("A:conf_p_m"));
    r.add_to_cache("A", "Z_upper", recorder("A:Z_upper"));  // bytes: upper case sorts first
    r.add_to_cache("A", "conf_p_m", recorder("A:conf_p_m again"));  // replaces
    r.add_to_cache("B", "conf_p_m", recorder("B:conf_p_m"));

    TAVO_SESSION first = r.get(1, "A");
    EXPECT_EQ(replayed, (std::vector<std::string>{"A:Z_upper", "A:conf_p_m again", "A:conf_u_s"}));
    replayed.clear();
    // A later get on the same connection returns the existing session and replays nothing.
    EXPECT_EQ(r.get(1, "A"), first);
    EXPECT_EQ(r.get(1, "B"), first);  // the connection's session, whoever asks: no replay
    EXPECT_TRUE(replayed.empty());

    TAVO_SESSION second = r.get(2, "B");
    EXPECT_NE(second, first);
    EXPECT_EQ(replayed, (std::vector<std::string>{"B:conf_p_m"}));
    // Connection 3 got its session through a client with no stored calls; asking again as "A"
    // still yields that same session.
    EXPECT_EQ(r.get(3, "nobody"), r.get(3, "A"));

    const std::string text = r.to_string();
    // to_string opens with a count, "sessions" and a colon, then tab-indented entries; an empty
    // registry ends the line with a period instead.
    EXPECT_EQ(text.rfind("3 sessions in registry:\n\t", 0), 0u) << text;
    EXPECT_EQ(SessionRegistry(nullptr, nullptr, 1).to_string(), "0 sessions in registry.\n");
}

TEST_F(RegistryTest, ReleasedSessionsAreGoneAndTheirConnectionsNeverComeBack)
{
    const long live = tavo_test_live("sessions");
    {
        SessionRegistry r(nullptr, nullptr, 420);
        r.add_to_cache("A", "k", recorder("A:k"));
        const SessionRegistry::ConnectionId a = r.new_connection();
        const SessionRegistry::ConnectionId b = r.new_connection();
        EXPECT_NE(a, b);
        const unsigned first_id = tavo_test_session_id(r.get(a, "A"));
        r.get(b, "A");
        EXPECT_EQ(tavo_test_live("sessions"), live + 2);

        // Releasing closes the session (the live count drops by one) and logs "<id> release";
        // releasing the same connection again changes nothing.
        r.release(a);
        r.release(a);  // nothing left to release
        EXPECT_EQ(tavo_test_live("sessions"), live + 1);
        // One session left: the count line uses the singular.
        EXPECT_EQ(r.to_string().rfind("1 session in registry:\n", 0), 0u) << r.to_string();
        const std::string log = text_of_call_log();
        EXPECT_NE(log.find(std::to_string(first_id) + " release\n"), std::string::npos) << log;

        // A later connection gets a session of its own, with its client's replay.
        replayed.clear();
        const SessionRegistry::ConnectionId c = r.new_connection();
        EXPECT_GT(c, b);
        EXPECT_GT(tavo_test_session_id(r.get(c, "A")), first_id);
        EXPECT_EQ(replayed, (std::vector<std::string>{"A:k"}));
        EXPECT_EQ(tavo_test_live("sessions"), live + 2);
    }
    // The registry's end releases what it still holds.
    EXPECT_EQ(tavo_test_live("sessions"), live);
}

// Init is forced to fail for one call. get throws with the status number and its name, creates no
// session and runs no replay; the next get succeeds and replays normally.
TEST_F(RegistryTest, InitFailureStoresNothingAndTheNextCallTriesAgain)
{
    SessionRegistry r(nullptr, nullptr, 420);
    r.add_to_cache("A", "k", recorder("A:k"));
    tavo_test_force_status("init", TAVO_INIT_CANNOT_OPEN_DB, 1);
    try {
        r.get(1, "A");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "init() fails: 0x121 \"TAVO_INIT_CANNOT_OPEN_DB\"");
    }
    EXPECT_TRUE(replayed.empty());
    EXPECT_NE(r.get(1, "A"), nullptr);
    EXPECT_EQ(replayed, (std::vector<std::string>{"A:k"}));
}

// An exception from a stored call leaves get, but the session stays registered. The next get
// returns it without restarting the replay, so "b" never runs.
TEST_F(RegistryTest, ThrowingStoredCallKeepsTheSessionAndStopsTheReplay)
{
    SessionRegistry r(nullptr, nullptr, 420);
    r.add_to_cache("A", "a", [](TAVO_SESSION) { throw std::runtime_error("bad call"); });
    r.add_to_cache("A", "b", recorder("A:b"));
    EXPECT_THROW(r.get(1, "A"), std::runtime_error);
    EXPECT_TRUE(replayed.empty());
    const TAVO_SESSION kept = r.get(1, "A");
    EXPECT_NE(kept, nullptr);
    EXPECT_TRUE(replayed.empty());
}

// A client's clock is its last add_to_cache or get. Any get drops the stored calls of every client
// silent longer than the time-out.
TEST_F(RegistryTest, ClientTimeouts)
{
    using namespace std::chrono_literals;
    {
        SCOPED_TRACE("timeout 1: a client silent for more than a second loses its calls");
        SessionRegistry r(nullptr, nullptr, 1);
        r.add_to_cache("A", "k", recorder("A:k"));
        r.add_to_cache("C", "k", recorder("C:k"));
        // 1100 ms exceeds the one-second time-out with 100 ms to spare.
        std::this_thread::sleep_for(1100ms);
        r.get(1, "B");       // the check runs on anyone's call
        r.get(2, "A");
        r.get(3, "C");
        // Both A and C had expired before B's call, so neither replays.
        EXPECT_TRUE(replayed.empty());
    }
    {
        SCOPED_TRACE("timeout 1: a client seen within the second keeps its calls");
        SessionRegistry r(nullptr, nullptr, 1);
        r.add_to_cache("A", "k", recorder("A:k"));
        r.get(1, "B");
        r.get(2, "A");
        EXPECT_EQ(replayed, (std::vector<std::string>{"A:k"}));
        replayed.clear();
    }
    {
        SCOPED_TRACE("timeout 0: each call drops every other client seen earlier");
        SessionRegistry r(nullptr, nullptr, 0);
        r.add_to_cache("A", "k", recorder("A:k"));
        // The pause makes A's last contact strictly earlier than B's, so a zero time-out expires
        // A.
        std::this_thread::sleep_for(2ms);
        r.add_to_cache("B", "k", recorder("B:k"));
        r.get(1, "B");  // the caller's own calls survive its call
        EXPECT_EQ(replayed, (std::vector<std::string>{"B:k"}));
        replayed.clear();
        r.get(2, "A");
        EXPECT_TRUE(replayed.empty());
    }
    {
        SCOPED_TRACE("negative: every call drops every stored call, the caller's too");
        SessionRegistry r(nullptr, nullptr, -1);
        r.add_to_cache("A", "k", recorder("A:k"));
        r.get(1, "A");
        EXPECT_TRUE(replayed.empty());
    }
}

// A token is n random characters with '_' inserted at index n / 2. n = 0 gives "_", n = 1 puts '_'
// at index 0, and n = 12 puts it at index 6 of 13.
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

// 200 tokens of 38 characters make 7600 draws. All 62 digits and ASCII letters are expected to
// appear, and nothing else.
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
