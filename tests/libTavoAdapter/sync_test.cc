// The synchronisation event queue and thread, in a process set up for mode Async with the
// library running the thread (as the server does).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "callback_dispatcher.hh"
#include "engine_test_support.hh"
#include "passphrase_cache.hh"
#include "session.hh"
#include "sync.hh"

using namespace Tavo::Adapter;
using namespace engine_test;
using Tavo::callback_dispatcher;

namespace {

constexpr auto kNoHang = std::chrono::seconds(60);  // generous bound for "does not hang"

// Passes a time-out of 0 so the call returns at once. TearDown relies on this to drain the queue
// without blocking.
SYNC_EVENT retrieve_now()
{
    return _cb_retrieve_next_sync_event_dequeue_next_sync_event(nullptr, 0);
}

// Waits until `done` holds; false after kNoHang.
bool eventually(const std::function<bool()>& done)
{
    // The deadline uses steady_clock, so changes to the wall clock cannot stretch or shorten the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + kNoHang;
    // The condition is checked before the deadline, so a condition that already holds returns true
    // without sleeping.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // Polls every 5 ms. The sync thread gives no other signal that it has caught up.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Counts the recorded calls of `function` whose argument text contains `args_part`. The default
// empty string matches every call, because find("") returns 0.
std::size_t count_calls(const std::string& function, const std::string& args_part = "")
{
    const auto calls = calls_of(function);
    return std::count_if(calls.begin(), calls.end(), [&](const std::string& args) {
        return args.find(args_part) != std::string::npos;
    });
}

// What the test listener saw, in order: "start", "stop", "handshake <signal>" (with "-" for a
// null identity), shared with the synchronisation thread.
std::mutex seen_mtx;
std::vector<std::string> seen;  // guarded by seen_mtx

// Takes the lock because the listener hooks run on the synchronisation thread while the test
// thread reads through seen_so_far.
void note(const std::string& what)
{
    std::lock_guard<std::mutex> lock(seen_mtx);
    seen.push_back(what);
}
// Returns a copy made under the lock, so callers can compare it without holding seen_mtx.
std::vector<std::string> seen_so_far()
{
    std::lock_guard<std::mutex> lock(seen_mtx);
    return seen;
}

// The listener frees each message it is handed and records nothing, so only handshakes and
// start/stop show up in `seen`.
TAVO_STATUS listener_message(message* m)
{
    free_message(m);
    return TAVO_STATUS_OK;
}
TAVO_STATUS listener_handshake(Tavo_identity* me, Tavo_identity* partner,
                               sync_handshake_signal signal)
{
    // Records the numeric signal, plus " -" for each null identity. For example, signal 2 with
    // both identities null is recorded as "handshake 2 - -".
    note("handshake " + std::to_string(signal) + (me ? "" : " -") + (partner ? "" : " -"));
    free_identity(me);
    free_identity(partner);
    return TAVO_STATUS_OK;
}

class SyncTest : public ::testing::Test {
protected:
    // Runs once for the whole suite. The function-local static keeps the temporary home alive
    // until the program exits, so it outlasts every test.
    static void SetUpTestSuite()
    {
        static TemporaryHome home;
        Session::initialize(Async, false);
    }

    void SetUp() override
    {
        // Clears the test engine's recorded calls and forced statuses, so count_calls and
        // tavo_test_live start fresh in each test.
        tavo_test_reset();
        Tavo::passphrase_cache = Tavo::PassphraseCache(20, std::chrono::minutes(180));
        Tavo::PassphraseCache::config_next_passphrase(true, nullptr);
        callback_dispatcher.semaphore.go();
        {
            std::lock_guard<std::mutex> lock(seen_mtx);
            seen.clear();
        }
        // Clearing first leaves exactly one target: the listener registered on the next line,
        // whose start and stop hooks append "start" and "stop".
        callback_dispatcher.targets.clear();
        callback_dispatcher.add(listener_message, listener_handshake, [] { note("start"); },
                                [] { note("stop"); });
        // This snapshot is compared in TearDown to prove that every event created during the test
        // was freed exactly once.
        live_events = tavo_test_live("events");
    }
    void TearDown() override
    {
        // Stopping the thread first means no other thread dequeues while the leftover events are
        // drained below.
        stop_sync();
        while (sync_evt_q.size() > 0)
            free_Sync_event(retrieve_now());
        callback_dispatcher.targets.clear();
        session.release();
        // Fails if any event was leaked or double-counted compared with the count taken in SetUp.
        EXPECT_EQ(tavo_test_live("events"), live_events) << "every event freed once";
        tavo_test_reset();
    }
    long live_events = 0;
};

}  // namespace

TEST_F(SyncTest, NewestRealEventIsTakenFirst)
{
    SYNC_EVENT a = tavo_test_new_event(TAVO_TEST_EVENT_HANDSHAKE, SYNC_NOTIFY_INIT_FORM_GROUP);
    SYNC_EVENT b = tavo_test_new_event(TAVO_TEST_EVENT_HANDSHAKE, SYNC_NOTIFY_INIT_FORM_GROUP);
    // A return of 0 means the event was accepted into the queue.
    EXPECT_EQ(_cb_inject_sync_event_enqueue_sync_event(a, nullptr), 0);
    EXPECT_EQ(_cb_inject_sync_event_enqueue_sync_event(b, nullptr), 0);
    // b was enqueued last yet comes out first: the newest real event is taken first.
    EXPECT_EQ(retrieve_now(), b);
    EXPECT_EQ(retrieve_now(), a);
    // Retrieval hands ownership to the caller, so the test frees both events itself.
    free_Sync_event(a);
    free_Sync_event(b);

    // Nothing queued: a new time-out event at once.
    SYNC_EVENT timeout = retrieve_now();
    EXPECT_EQ(tavo_test_event_kind_of(timeout), TAVO_TEST_EVENT_TIMEOUT);
    free_Sync_event(timeout);
}

TEST_F(SyncTest, NullEventDropsWhatIsQueuedAndStaysLast)
{
    EXPECT_FALSE(in_shutdown());
    const long before = tavo_test_live("events");
    _cb_inject_sync_event_enqueue_sync_event(tavo_test_new_event(TAVO_TEST_EVENT_TIMEOUT, {}),
                                             nullptr);
    _cb_inject_sync_event_enqueue_sync_event(tavo_test_new_event(TAVO_TEST_EVENT_TIMEOUT, {}),
                                             nullptr);
    // Frees both queued time-out events (the live count drops back to `before`) and leaves a
    // single null entry in the queue.
    inject_sync_shutdown();
    EXPECT_EQ(tavo_test_live("events"), before) << "queued events freed";
    EXPECT_EQ(sync_evt_q.size(), 1u);
    EXPECT_TRUE(in_shutdown());

    SYNC_EVENT later = tavo_test_new_event(TAVO_TEST_EVENT_TIMEOUT, {});
    _cb_inject_sync_event_enqueue_sync_event(later, nullptr);
    EXPECT_TRUE(in_shutdown()) << "a later event goes in front of the null event";
    // The later event comes out ahead of the null entry, and in_shutdown stays true until the null
    // entry itself is taken.
    EXPECT_EQ(retrieve_now(), later);
    EXPECT_EQ(retrieve_now(), nullptr);
    EXPECT_FALSE(in_shutdown());
    free_Sync_event(later);
}

TEST_F(SyncTest, RetrieveWaitsForAnEventThatArrives)
{
    SYNC_EVENT event = tavo_test_new_event(TAVO_TEST_EVENT_TIMEOUT, {});
    // The event pointer is captured by value. The main thread still owns it and frees it after the
    // join.
    std::thread injector([event] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        _cb_inject_sync_event_enqueue_sync_event(event, nullptr);
    });
    // A non-zero time-out makes the call block until the injector enqueues the event about 50 ms
    // later.
    EXPECT_EQ(_cb_retrieve_next_sync_event_dequeue_next_sync_event(nullptr, 60), event);
    injector.join();
    free_Sync_event(event);
}

TEST_F(SyncTest, ThreadRunsTheLoopUntilStopped)
{
    // Stopping when nothing is running calls no hook and leaves no shutdown marker behind.
    stop_sync();  // not running: nothing at all
    EXPECT_TRUE(seen_so_far().empty());
    EXPECT_FALSE(in_shutdown());
    EXPECT_FALSE(is_sync_running());

    start_sync();
    EXPECT_TRUE(is_sync_running());
    const std::thread::id id = sync_thread_id();
    EXPECT_NE(id, std::thread::id());
    // The test thread is never the synchronisation thread, so this must be false here.
    EXPECT_FALSE(on_sync_thread());
    start_sync();  // already running
    EXPECT_EQ(sync_thread_id(), id);

    // An event injected through any session reaches the listeners from the thread's loop.
    EXPECT_EQ(tavo_test_inject_event(session(), TAVO_TEST_EVENT_HANDSHAKE,
                                     SYNC_NOTIFY_INIT_ADD_OTHER_DEVICE),
              TAVO_STATUS_OK);
    // Waiting for "start" and the injected handshake before stopping pins down the expected order
    // below.
    ASSERT_TRUE(eventually([] { return seen_so_far().size() >= 2; }));

    stop_sync();
    EXPECT_FALSE(is_sync_running());
    EXPECT_EQ(sync_thread_id(), std::thread::id());
    // The handshake signal recorded is the enum's numeric value: SYNC_NOTIFY_INIT_ADD_OTHER_DEVICE
    // shows up as 2. Stopping adds "stop" and then a handshake with signal 127 and null
    // identities.
    EXPECT_EQ(seen_so_far(),
              (std::vector<std::string>{"start", "handshake 2 - -", "stop", "handshake 127 - -"}));
    EXPECT_EQ(count_calls("unregister_sync_callbacks"), 1u);
    EXPECT_EQ(count_calls("do_sync_protocol_ended"), 1u);

    // It can be started again.
    start_sync();
    EXPECT_TRUE(is_sync_running());
    stop_sync();
    // Each start/stop cycle ends the protocol exactly once, so the count rises to 2.
    EXPECT_EQ(count_calls("do_sync_protocol_ended"), 2u);
}

TEST_F(SyncTest, PassphraseRequestsWaitForANewPassphrase)
{
    TAVO_SESSION s = session();
    start_sync();
    // Nothing cached: the request is answered TAVO_PASSPHRASE_REQUIRED and the gate closes.
    tavo_test_inject_event(s, TAVO_TEST_EVENT_PASSPHRASE, {});
    // 2560 is 0xa00, TAVO_PASSPHRASE_REQUIRED in the status table.
    ASSERT_TRUE(eventually(
        [] { return count_calls("callback:messageToSend", "status=2560") == 1; }));

    // The next request waits until a passphrase is added, then configures it.
    tavo_test_inject_event(s, TAVO_TEST_EVENT_PASSPHRASE, {});
    // Waiting until the thread has seen the second request ensures that request is already blocked
    // when the passphrase is added, rather than finding it cached.
    ASSERT_TRUE(eventually([] { return count_calls("sync_event", "kind=passphrase") == 2; }));
    Tavo::passphrase_cache.add("fresh");
    ASSERT_TRUE(
        eventually([] { return count_calls("callback:messageToSend", "status=0") == 1; }));
    // The waiting request configures the newly added passphrase exactly once.
    EXPECT_EQ(count_calls("config_passphrase", "passphrase=fresh"), 1u);
    stop_sync();
}

TEST_F(SyncTest, StopGetsThroughAClosedPassphraseGate)
{
    TAVO_SESSION s = session();
    start_sync();
    tavo_test_inject_event(s, TAVO_TEST_EVENT_PASSPHRASE, {});
    ASSERT_TRUE(eventually(
        [] { return count_calls("callback:messageToSend", "status=2560") == 1; }));
    tavo_test_inject_event(s, TAVO_TEST_EVENT_PASSPHRASE, {});
    ASSERT_TRUE(eventually([] { return count_calls("sync_event", "kind=passphrase") == 2; }));

    // Running stop_sync through std::async lets wait_for bound the wait, so a stop blocked behind
    // the closed passphrase gate shows up as a failure after kNoHang.
    auto stopping = std::async(std::launch::async, stop_sync);
    ASSERT_EQ(stopping.wait_for(kNoHang), std::future_status::ready) << "stop_sync hangs";
    // 2308 is 0x904, TAVO_SYNC_NO_CHANNEL.
    EXPECT_EQ(count_calls("callback:messageToSend", "status=2308"), 1u)
        << "the waiting request answers TAVO_SYNC_NO_CHANNEL";
    EXPECT_FALSE(is_sync_running());
}

TEST_F(SyncTest, StartAndStopFromTwoThreadsAtOnce)
{
    const long sessions_before = tavo_test_live("sessions");
    // Both threads start, query and stop 20 times at the same moment, interleaving on the shared
    // thread state.
    auto churn = [] {
        for (int i = 0; i < 20; ++i) {
            start_sync();
            is_sync_running();
            stop_sync();
        }
    };
    std::thread other(churn);
    churn();
    other.join();
    // Whichever thread stopped last, this guarantees the thread is down before the checks.
    stop_sync();
    EXPECT_FALSE(is_sync_running());
    // An unchanged session count means each synchronisation thread released the session it
    // created.
    EXPECT_EQ(tavo_test_live("sessions"), sessions_before) << "each thread released its session";
}

TEST_F(SyncTest, FailuresOnTheThreadEndItQuietly)
{
    // The session of the thread cannot be created.
    tavo_test_force_status("init", TAVO_INIT_CANNOT_OPEN_DB, 1);
    start_sync();
    ASSERT_TRUE(eventually([] { return seen_so_far().size() >= 2; }));
    // With session creation failing, the listener sees only start and stop. No handshake appears
    // before stop_sync is called.
    EXPECT_EQ(seen_so_far(), (std::vector<std::string>{"start", "stop"}));
    stop_sync();
    EXPECT_EQ(sync_evt_q.size(), 0u) << "no stale null event ends the next loop";

    // A start hook throws.
    callback_dispatcher.add(listener_message, nullptr,
                            [] { throw std::runtime_error("hook failed"); }, {});
    // A second target is now registered whose start hook throws. Each stop_sync call, even after
    // the thread has already ended on its own, adds one "handshake 127 - -" from the first
    // listener. The first one below comes from the stop on the previous line.
    start_sync();
    ASSERT_TRUE(eventually([] { return seen_so_far().size() >= 5; }));
    stop_sync();
    EXPECT_EQ(seen_so_far(), (std::vector<std::string>{"start", "stop", "handshake 127 - -",
                                                       "start", "stop", "handshake 127 - -"}));

    // Once the cause is gone, the thread runs its loop again.
    callback_dispatcher.targets.pop_back();
    start_sync();
    tavo_test_inject_event(session(), TAVO_TEST_EVENT_HANDSHAKE, SYNC_NOTIFY_INIT_FORM_GROUP);
    // Six entries already exist. A normal run adds "start" and the handshake, giving at least 8.
    // SYNC_NOTIFY_INIT_FORM_GROUP is recorded as 3.
    ASSERT_TRUE(eventually([] { return seen_so_far().size() >= 8; }));
    EXPECT_EQ(seen_so_far().back(), "handshake 3 - -");
}
