// Per-thread engine sessions and the one-time set-up, in a process set up for mode Sync with
// the client running the synchronisation loop (as the Python binding does).
#include <gtest/gtest.h>

#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "callback_dispatcher.hh"
#include "engine_test_support.hh"
#include "passphrase_cache.hh"
#include "session.hh"
#include "sync.hh"
#include "tavo_status.hh"

using namespace Tavo::Adapter;
using namespace engine_test;

// Runs first (the tests run in order of definition, and each alone under CTest): nothing has
// called initialize yet in this process.
TEST(SessionBeforeInitialize, UseThrowsWithoutCallingTheEngine)
{
    // No session may be made here: the use must fail before any engine call.
    tavo_test_reset();
    session.release();  // the holder exists, without a session
    try {
        // Using the holder before initialize throws std::runtime_error with the text below.
        session();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "libTavoAdapter: No session! Before first use, call session::initialize()");
    }
    // The engine's init was not called for the failed use.
    EXPECT_TRUE(calls_of("init").empty());
}

namespace {

std::vector<sync_handshake_signal> handshakes;  // main thread only

// The listeners take ownership of what they get and free it.
TAVO_STATUS listener_message(message* m)
{
    free_message(m);
    return TAVO_STATUS_OK;
}
// Records each handshake signal for the checks, then frees both identities it was given.
TAVO_STATUS listener_handshake(Tavo_identity* me, Tavo_identity* partner,
                               sync_handshake_signal signal)
{
    handshakes.push_back(signal);
    free_identity(me);
    free_identity(partner);
    return TAVO_STATUS_OK;
}
// Passed only to a later initialize, which has no effect, so it is never expected to run.
TAVO_STATUS custom_message(message* m)
{
    free_message(m);
    return TAVO_STATUS_OK;
}

class SessionTest : public ::testing::Test {
protected:
    // The home directory object is static so it lasts to the end of the process; initialize runs
    // once for all tests in the suite.
    static void SetUpTestSuite()
    {
        static TemporaryHome home;
        Session::initialize(Sync, true);
    }
    // Each test starts with no session on this thread, one listener pair in the dispatcher and the
    // current count of live engine sessions, which TearDown compares so that no test leaves a
    // session behind.
    void SetUp() override
    {
        session.release();
        tavo_test_reset();
        handshakes.clear();
        Tavo::callback_dispatcher.targets.clear();
        Tavo::callback_dispatcher.add(listener_message, listener_handshake, {}, {});
        live_sessions = tavo_test_live("sessions");
    }
    void TearDown() override
    {
        session.release();
        Tavo::callback_dispatcher.targets.clear();
        EXPECT_EQ(tavo_test_live("sessions"), live_sessions);
        tavo_test_reset();
    }
    long live_sessions = 0;
};

}  // namespace

TEST_F(SessionTest, OnlyTheFirstInitializeTakesEffect)
{
    // Later calls with another mode and other callbacks change nothing.
    Session::initialize(Async, false, custom_message, nullptr);
    Session::initialize(Async, false);
    EXPECT_TRUE(calls_of("init").empty()) << "initialize opens no session";
    EXPECT_TRUE(Session::adapter_manages_sync_thread());
    EXPECT_FALSE(is_sync_running());

    // Still mode Sync with the dispatcher's callbacks: an injected event is processed at once
    // on this thread and its handshake reaches the dispatcher's listeners.
    EXPECT_EQ(tavo_test_inject_event(session(), TAVO_TEST_EVENT_HANDSHAKE,
                                     SYNC_NOTIFY_INIT_ADD_OUR_DEVICE),
              TAVO_STATUS_OK);
    EXPECT_EQ(handshakes, std::vector<sync_handshake_signal>{SYNC_NOTIFY_INIT_ADD_OUR_DEVICE});
    // The injected event was handled at once, so nothing waits in the queue.
    EXPECT_EQ(sync_evt_q.size(), 0u);
}

TEST_F(SessionTest, ImmediateInjectorIgnoresTheNullEventButShutdownIsStillQueued)
{
    // A null event gives 0 and causes no protocol step.
    EXPECT_EQ(_cb_inject_sync_event_do_sync_protocol_step(nullptr, nullptr), 0);
    EXPECT_TRUE(calls_of("do_sync_protocol_step").empty());
    inject_sync_shutdown();
    EXPECT_TRUE(in_shutdown());
    // With the shutdown queued, retrieving the next event with a timeout of 0 returns nullptr.
    EXPECT_EQ(_cb_retrieve_next_sync_event_dequeue_next_sync_event(nullptr, 0), nullptr);
}

TEST_F(SessionTest, EachThreadHasItsOwnSession)
{
    // The first use on a thread creates the session with one init and one callback registration;
    // later uses return the same session.
    TAVO_SESSION mine = session();
    EXPECT_EQ(session(), mine);
    EXPECT_EQ(calls_of("init").size(), 1u);
    EXPECT_EQ(calls_of("register_sync_callbacks").size(), 1u);

    TAVO_SESSION theirs = nullptr;
    unsigned int their_id = 0;
    std::thread other([&] {
        // The other thread gets its own session on first use; it is released when that thread
        // ends.
        theirs = session();
        their_id = tavo_test_session_id(theirs);
    });
    other.join();
    EXPECT_NE(theirs, mine);
    EXPECT_EQ(calls_of("init").size(), 2u);
    // The ended thread's session was released, without unregistering its callbacks.
    const std::string released = std::to_string(their_id) + " release";
    // The log is allocated with malloc and freed by the unique_ptr.
    std::unique_ptr<char, decltype(&std::free)> log(tavo_test_call_log(), &std::free);
    EXPECT_NE(std::string(log.get()).find(released), std::string::npos) << log.get();
    EXPECT_TRUE(calls_of("unregister_sync_callbacks").empty());
}

TEST_F(SessionTest, ReleaseThenUseCreatesANewSession)
{
    // Releasing with no session held calls nothing in the engine.
    session.release();  // none held: nothing happens
    EXPECT_TRUE(calls_of("release").empty());

    session();
    session.release();
    EXPECT_EQ(calls_of("release").size(), 1u);
    // Use after release makes a new session with its own init and registration.
    session();
    EXPECT_EQ(calls_of("init").size(), 2u);
    EXPECT_EQ(calls_of("register_sync_callbacks").size(), 2u);
}

TEST_F(SessionTest, FailedCreationLeavesNoSessionBehind)
{
    // Each use is expected to throw; check tells whether the exception type and content fit the
    // forced status.
    const auto expect_throws = [](auto check, const char* why) {
        try {
            session();
            ADD_FAILURE() << why << ": no exception";
        } catch (const std::exception& e) {
            EXPECT_TRUE(check(e)) << why << ": " << e.what();
        }
    };
    // Each forced status hits only the next init: out of memory becomes std::bad_alloc, an illegal
    // value a plain exception with that text, and any other failure a Tavo::RuntimeError holding
    // the status.
    tavo_test_force_status("init", TAVO_OUT_OF_MEMORY, 1);
    expect_throws([](const std::exception& e) { return dynamic_cast<const std::bad_alloc*>(&e); },
                  "init out of memory");
    tavo_test_force_status("init", TAVO_ILLEGAL_VALUE, 1);
    expect_throws(
        [](const std::exception& e) { return std::string(e.what()) == "illegal value"; },
        "init illegal value");
    tavo_test_force_status("init", TAVO_INIT_CANNOT_OPEN_DB, 1);
    expect_throws(
        [](const std::exception& e) {
            auto* error = dynamic_cast<const Tavo::RuntimeError*>(&e);
            return error && error->status == TAVO_INIT_CANNOT_OPEN_DB;
        },
        "init fails");

    // The session made by init is released again when the registration fails.
    tavo_test_force_status("register_sync_callbacks", TAVO_INIT_CANNOT_OPEN_DB, 1);
    expect_throws(
        [](const std::exception& e) { return dynamic_cast<const Tavo::RuntimeError*>(&e); },
        "registration fails");
    // Only the session made by the init that succeeded is released, so the live count is back to
    // its start.
    EXPECT_EQ(calls_of("release").size(), 1u);
    EXPECT_EQ(tavo_test_live("sessions"), live_sessions);

    // The holder stayed empty: the next use tries again.
    EXPECT_NE(session(), nullptr);
}

TEST_F(SessionTest, EnginePassphraseRequestsAreServedFromTheCache)
{
    constexpr const char fpr[] = "0123456789ABCDEF0123456789ABCDEF01234567";
    tavo_test_set_key_passphrase(fpr, "Y");
    // With this the engine asks the adapter's callback for the key's passphrase, and the callback
    // finds Y in the process-wide cache.
    tavo_test_use_ensure_passphrase(1);
    Tavo::passphrase_cache.add("X");
    Tavo::passphrase_cache.add("Y");
    std::unique_ptr<Tavo_identity, decltype(&free_identity)> me(
        new_identity("me@example.org", nullptr, nullptr, nullptr), &free_identity);
    EXPECT_EQ(key_reset_identity(session(), me.get(), fpr), TAVO_STATUS_OK);
    // One callback call, for this key, ending with status 0.
    EXPECT_EQ(calls_of("callback:ensure_passphrase"),
              std::vector<std::string>{std::string("fpr=") + fpr + " status=0"});
}

TEST(CallWithLock, ReturnsTheResultAndUnlocksOnException)
{
    // The unary plus turns each captureless lambda into a plain function pointer.
    EXPECT_EQ(Tavo::call_with_lock(+[](int a, int b) { return a * b; }, 6, 7), 42);
    EXPECT_THROW(Tavo::call_with_lock(+[](const char* what) -> int {
                     throw std::runtime_error(what);
                 }, "failed"),
                 std::runtime_error);
    // try_lock succeeds only if the mutex was released after the exception.
    ASSERT_TRUE(Tavo::call_with_lock_mutex.try_lock());
    Tavo::call_with_lock_mutex.unlock();
}
