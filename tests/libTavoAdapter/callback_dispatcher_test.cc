// Callback dispatcher off the synchronisation thread, and its semaphore.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "callback_dispatcher.hh"
#include "engine_test_support.hh"

using Tavo::CallbackDispatcher;
using Tavo::callback_dispatcher;
using namespace engine_test;

namespace {

using Tavo::IdentityPtr;

// Exercises the callback dispatcher, which fans engine events out to registered listeners, and its
// Semaphore gate. Listener functions store what they receive in file-level vectors, and the
// fixture empties these around each test. TearDown compares the engine's live message and identity
// counts with the values taken in SetUp, so each test also shows that every copy handed to a
// listener, and every original, was freed. Tests register through add(), dispatch through the
// static messageToSend and notifyHandshake, and read the public targets list directly. Allocation
// failure is injected with tavo_test_fail_alloc_after so that every failure point is reached in
// turn.
struct Handshake {
    IdentityPtr me;
    IdentityPtr partner;
    sync_handshake_signal signal;
};

// What the two test listeners received; each owns what it got.
std::vector<MessagePtr> messages_a, messages_b;
// One entry per call of listener_a: true when it was passed a null message. This lets a test check
// the order of real and null deliveries.
std::vector<bool> null_messages;
std::vector<Handshake> handshakes;

// Takes ownership by wrapping the message in a MessagePtr. A null m is stored as an empty handle,
// and the test later clears the vector to free what was stored.
TAVO_STATUS listener_a(message* m)
{
    null_messages.push_back(m == nullptr);
    messages_a.emplace_back(m);
    return TAVO_STATUS_OK;
}
// Owns its copy like listener_a but records no null flag, so messages_b.size() counts its
// deliveries.
TAVO_STATUS listener_b(message* m)
{
    messages_b.emplace_back(m);
    return TAVO_UNKNOWN_ERROR;  // ignored by the dispatcher
}
TAVO_STATUS handshake_listener(Tavo_identity* me, Tavo_identity* partner,
                               sync_handshake_signal signal)
{
    // Both identities are owned from here on. A null partner becomes an empty IdentityPtr, which
    // the handshake test checks.
    handshakes.push_back({IdentityPtr(me), IdentityPtr(partner), signal});
    return TAVO_STATUS_OK;
}

message* new_text_message(const char* subject)
{
    message* m = new_message(TAVO_dir_outgoing);
    // The subject is a heap copy of the literal, so the record never points into string-literal
    // storage.
    m->shortmsg = strdup(subject);
    return m;
}

class CallbackDispatcherTest : public ::testing::Test {
protected:
    // The live counts are read after tavo_test_reset, so they describe the state this test starts
    // from.
    void SetUp() override
    {
        tavo_test_reset();
        callback_dispatcher.targets.clear();
        messages_a.clear();
        messages_b.clear();
        null_messages.clear();
        handshakes.clear();
        live_messages = tavo_test_live("messages");
        live_identities = tavo_test_live("identities");
    }
    // Clearing the vectors destroys their handles, so anything a listener still holds is freed
    // before the live counts are compared.
    void TearDown() override
    {
        callback_dispatcher.targets.clear();
        messages_a.clear();
        messages_b.clear();
        handshakes.clear();
        // Every copy and every message handed over has been freed.
        EXPECT_EQ(tavo_test_live("messages"), live_messages);
        EXPECT_EQ(tavo_test_live("identities"), live_identities);
        tavo_test_reset();
    }
    long live_messages = 0;
    long live_identities = 0;
};

}  // namespace

TEST_F(CallbackDispatcherTest, RefusesNullListeners)
{
    try {
        // add() with a null message callback must throw before it changes the list, which the
        // empty-check below confirms.
        callback_dispatcher.add(nullptr, handshake_listener, {}, {});
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "messageToSend must be set");
    }
    EXPECT_TRUE(callback_dispatcher.targets.empty());
    try {
        // remove(nullptr) is refused as well, with a text of its own.
        callback_dispatcher.remove(nullptr);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "messageToSend argument needed");
    }
}

TEST_F(CallbackDispatcherTest, RemoveTakesTheFirstMatchingRegistration)
{
    callback_dispatcher.add(listener_a, nullptr, {}, {});
    callback_dispatcher.add(listener_b, nullptr, {}, {});
    callback_dispatcher.add(listener_a, handshake_listener, {}, {});
    // Only the first registration whose messageToSend matches is removed. Of the two listener_a
    // entries, the one at index 0 goes, and the one carrying handshake_listener stays at the end.
    callback_dispatcher.remove(listener_a);
    ASSERT_EQ(callback_dispatcher.targets.size(), 2u);
    EXPECT_EQ(callback_dispatcher.targets[0].messageToSend, listener_b);
    EXPECT_EQ(callback_dispatcher.targets[1].notifyHandshake, handshake_listener);

    // A captureless lambda converts to a function pointer that matches no entry, so both
    // registrations remain.
    callback_dispatcher.remove([](message*) { return TAVO_STATUS_OK; });  // never added
    EXPECT_EQ(callback_dispatcher.targets.size(), 2u);
    callback_dispatcher.remove(listener_b);
    callback_dispatcher.remove(listener_a);
    EXPECT_TRUE(callback_dispatcher.targets.empty());
    callback_dispatcher.remove(listener_a);  // on an empty list: only stops sync (not running)
}

TEST_F(CallbackDispatcherTest, EveryListenerGetsItsOwnCopyAndTheMessageIsFreed)
{
    // Without listeners the message is just freed (TearDown checks the live count).
    EXPECT_EQ(CallbackDispatcher::messageToSend(new_text_message("alone")), TAVO_STATUS_OK);

    callback_dispatcher.add(listener_a, nullptr, {}, {});
    callback_dispatcher.add(listener_b, nullptr, {}, {});
    // Each listener receives its own duplicate, and the dispatcher frees `sent` itself. The test
    // never frees it, and TearDown would report a leak if it stayed live.
    message* sent = new_text_message("hello");
    EXPECT_EQ(CallbackDispatcher::messageToSend(sent), TAVO_STATUS_OK);
    ASSERT_EQ(messages_a.size(), 1u);
    ASSERT_EQ(messages_b.size(), 1u);
    // Distinct pointers show that each listener got a separate copy, not a shared one.
    EXPECT_NE(messages_a[0].get(), messages_b[0].get());
    EXPECT_STREQ(messages_a[0]->shortmsg, "hello");
    EXPECT_STREQ(messages_b[0]->shortmsg, "hello");
    messages_a.clear();  // freeing one copy leaves the other intact
    EXPECT_STREQ(messages_b[0]->shortmsg, "hello");

    // Off the synchronisation thread a null message goes to every listener as null, and no
    // passphrase is configured.
    EXPECT_EQ(CallbackDispatcher::messageToSend(nullptr), TAVO_STATUS_OK);
    // listener_a has now been called twice: first with the copy of "hello" (false), then with null
    // (true).
    EXPECT_EQ(null_messages, (std::vector<bool>{false, true}));
    EXPECT_EQ(messages_b.size(), 2u);
    // calls_of reads the engine's call log. An empty result means config_passphrase never ran
    // during these dispatches.
    EXPECT_TRUE(calls_of("config_passphrase").empty());
}

// Allocation failing at every point in turn: the fan-out stops with TAVO_OUT_OF_MEMORY, the
// listeners served before keep their copies, and nothing leaks (TearDown counts).
TEST_F(CallbackDispatcherTest, OutOfMemoryStopsTheFanOutAndStillFreesTheMessage)
{
    callback_dispatcher.add(listener_a, nullptr, {}, {});
    callback_dispatcher.add(listener_b, nullptr, {}, {});
    bool saw_partial = false;
    // A budget of n lets n allocations succeed before the next one fails. Raising it step by step
    // reaches every allocation inside messageToSend, until one run completes within the 40 tries.
    for (long budget = 0; budget < 40; ++budget) {
        message* sent = new_text_message("hello");
        messages_a.clear();
        messages_b.clear();
        tavo_test_fail_alloc_after(budget);
        const TAVO_STATUS status = CallbackDispatcher::messageToSend(sent);
        // -1 switches injection off, so the assertions and the next iteration's new_text_message
        // allocate normally.
        tavo_test_fail_alloc_after(-1);
        // Success means every copy could be made; listener_b was served too, so the walk ends
        // here.
        if (status == TAVO_STATUS_OK) {
            EXPECT_EQ(messages_b.size(), 1u);
            break;
        }
        EXPECT_EQ(status, TAVO_OUT_OF_MEMORY);
        EXPECT_TRUE(messages_b.empty());
        // A partial run is one where listener_a kept its copy while the copy for listener_b
        // failed. The test requires at least one such run.
        saw_partial = saw_partial || messages_a.size() == 1;
    }
    EXPECT_TRUE(saw_partial);
}

TEST_F(CallbackDispatcherTest, HandshakesGoToListenersWithAHandshakeCallback)
{
    callback_dispatcher.add(listener_a, nullptr, {}, {});
    callback_dispatcher.add(listener_b, handshake_listener, {}, {});
    IdentityPtr me(new_identity("me@example.org", nullptr, nullptr, "Me"));
    EXPECT_EQ(CallbackDispatcher::notifyHandshake(me.get(), nullptr, SYNC_NOTIFY_INIT_FORM_GROUP),
              TAVO_STATUS_OK);
    ASSERT_EQ(handshakes.size(), 1u);
    // The listener receives a copy, not the caller's identity, which `me` still owns.
    EXPECT_NE(handshakes[0].me.get(), me.get());
    EXPECT_STREQ(handshakes[0].me->address, "me@example.org");
    // A null partner is passed on as null rather than copied.
    EXPECT_EQ(handshakes[0].partner, nullptr);
    EXPECT_EQ(handshakes[0].signal, SYNC_NOTIFY_INIT_FORM_GROUP);

    // A failing copy of either identity: nothing reaches the listener, nothing leaks.
    IdentityPtr partner(new_identity("partner@example.org", nullptr, nullptr, nullptr));
    // The same budget walk as for messages. Either identity copy may fail, and any failure must
    // reach no listener, so a delivery happens only after both copies succeed.
    for (long budget = 0; budget < 20; ++budget) {
        handshakes.clear();
        tavo_test_fail_alloc_after(budget);
        const TAVO_STATUS status =
            CallbackDispatcher::notifyHandshake(me.get(), partner.get(), SYNC_NOTIFY_TIMEOUT);
        tavo_test_fail_alloc_after(-1);
        if (status == TAVO_STATUS_OK)
            break;
        EXPECT_EQ(status, TAVO_OUT_OF_MEMORY);
        EXPECT_TRUE(handshakes.empty());
    }
    // The loop left through break, so the final run delivered exactly once.
    ASSERT_EQ(handshakes.size(), 1u);
    EXPECT_STREQ(handshakes[0].partner->address, "partner@example.org");
}

TEST_F(CallbackDispatcherTest, HooksRunInOrderOfRegistration)
{
    std::string ran;
    callback_dispatcher.add(listener_a, nullptr, [&] { ran += "start-a "; },
                            [&] { ran += "stop-a "; });
    callback_dispatcher.add(listener_b, nullptr, {}, {});
    callback_dispatcher.add(listener_a, nullptr, [&] { ran += "start-c "; },
                            [&] { ran += "stop-c "; });
    // on_startup runs the start hooks in list order and skips listener_b's empty ones. on_shutdown
    // runs the stop hooks in the same order, not reversed.
    callback_dispatcher.on_startup();
    callback_dispatcher.on_shutdown();
    EXPECT_EQ(ran, "start-a start-c stop-a stop-c ");
}

// Listeners that change the list while an event is dispatched: the event goes to the listeners
// registered when it started, each once; the change counts from the next event on.
namespace {

// Shared by the counting listeners below; each appends its letter when called.
std::string dispatch_order;

TAVO_STATUS counting_b(message* m)
{
    free_message(m);
    dispatch_order += "b ";
    return TAVO_STATUS_OK;
}
TAVO_STATUS counting_c(message* m)
{
    free_message(m);
    dispatch_order += "c ";
    return TAVO_STATUS_OK;
}
TAVO_STATUS removes_itself(message* m)
{
    free_message(m);
    dispatch_order += "r ";
    // Removes its own registration in the middle of a dispatch. The running event must still reach
    // the listeners after it.
    callback_dispatcher.remove(removes_itself);
    return TAVO_STATUS_OK;
}
TAVO_STATUS adds_listeners(message* m)
{
    free_message(m);
    dispatch_order += "a ";
    // Adds another counting_b on every call, so the list grows by one per event.
    callback_dispatcher.add(counting_b, nullptr, {}, {});
    return TAVO_STATUS_OK;
}
TAVO_STATUS handshake_adds_listeners(Tavo_identity* me, Tavo_identity* partner,
                                     sync_handshake_signal)
{
    free_identity(me);
    free_identity(partner);
    dispatch_order += "h ";
    // Registers counting_c together with this same handshake callback. The next handshake
    // therefore reaches two handshake listeners.
    callback_dispatcher.add(counting_c, handshake_adds_listeners, {}, {});
    return TAVO_STATUS_OK;
}

}  // namespace

TEST_F(CallbackDispatcherTest, ListenersMayChangeTheListDuringDispatch)
{
    const auto dispatch = [] {
        dispatch_order.clear();
        EXPECT_EQ(CallbackDispatcher::messageToSend(new_text_message("hello")), TAVO_STATUS_OK);
        return dispatch_order;
    };

    callback_dispatcher.add(removes_itself, nullptr, {}, {});
    callback_dispatcher.add(counting_b, nullptr, {}, {});
    callback_dispatcher.add(counting_c, nullptr, {}, {});
    // The first event still served r, since the removal only counts from the next event. The
    // second event no longer sees r.
    EXPECT_EQ(dispatch(), "r b c ");
    EXPECT_EQ(dispatch(), "b c ");

    callback_dispatcher.targets.clear();
    callback_dispatcher.add(adds_listeners, nullptr, {}, {});
    callback_dispatcher.add(counting_c, nullptr, {}, {});
    // The counting_b added during this event is not served by it. The second event reaches it
    // after a and c and adds one more, leaving adds_listeners, counting_c and two counting_b: four
    // entries.
    EXPECT_EQ(dispatch(), "a c ");
    EXPECT_EQ(dispatch(), "a c b ");
    EXPECT_EQ(callback_dispatcher.targets.size(), 4u);

    callback_dispatcher.targets.clear();
    callback_dispatcher.add(counting_c, handshake_adds_listeners, {}, {});
    // One handshake listener answers the first notification and registers a second one, so the
    // next notification reaches two.
    for (const char* expected : {"h ", "h h "}) {
        dispatch_order.clear();
        EXPECT_EQ(CallbackDispatcher::notifyHandshake(nullptr, nullptr, SYNC_NOTIFY_START),
                  TAVO_STATUS_OK);
        EXPECT_EQ(dispatch_order, expected);
    }

    callback_dispatcher.targets.clear();
    std::string ran;
    const auto adding_hook = [&] {
        ran += "start ";
        callback_dispatcher.add(counting_b, nullptr, {}, {});
    };
    // The start hook registers a listener that has no hooks of its own. on_startup neither calls
    // it in the run that added it nor later, so each call adds exactly one "start ".
    callback_dispatcher.add(counting_b, nullptr, adding_hook, {});
    callback_dispatcher.on_startup();
    EXPECT_EQ(ran, "start ");
    callback_dispatcher.on_startup();
    EXPECT_EQ(ran, "start start ");
}

// Registration from another thread while events are dispatched (the server's connection threads
// and the synchronisation thread dispatch at any time).
TEST_F(CallbackDispatcherTest, ListenersChangeWhileOtherThreadsDispatch)
{
    // Static, because the captureless lambda must convert to the function-pointer type
    // messageToSend_t and so cannot capture a local.
    static std::atomic<int> received{0};
    const messageToSend_t counting = [](message* m) {
        free_message(m);
        ++received;
        return TAVO_STATUS_OK;
    };
    received = 0;
    callback_dispatcher.add(counting, nullptr, {}, {});
    std::atomic<bool> done{false};
    auto dispatcher = std::async(std::launch::async, [&] {
        int events = 0;
        // Keeps dispatching until the main thread is done and at least ten events have gone out,
        // so dispatching overlaps the registration changes.
        while (!done || events < 10) {
            CallbackDispatcher::messageToSend(nullptr);
            ++events;
        }
        return events;
    });
    const messageToSend_t extra = [](message* m) {
        free_message(m);
        return TAVO_STATUS_OK;
    };
    // Each round adds and removes extra while the other thread dispatches. Only counting stays
    // registered throughout.
    for (int i = 0; i < 200; ++i) {
        callback_dispatcher.add(extra, nullptr, {}, {});
        callback_dispatcher.remove(extra);
    }
    done = true;
    // The first listener was registered throughout: it got every event.
    EXPECT_EQ(received.load(), dispatcher.get());
}

TEST(SemaphoreTest, StopHoldsWaitersUntilGo)
{
    Tavo::Semaphore gate;
    // A fresh gate is open. If try_wait blocked here, the test would hang at this line.
    gate.try_wait();  // open at construction

    gate.stop();
    std::atomic<bool> passed{false};
    auto waiter = std::async(std::launch::async, [&] {
        gate.try_wait();
        passed = true;
    });
    // The 100 ms wait only samples the state; the waiter must still be inside try_wait at that
    // point.
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_FALSE(passed);
    gate.go();
    // 30 s is a generous bound so that a slow machine does not fail the test.
    EXPECT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(passed);
}
