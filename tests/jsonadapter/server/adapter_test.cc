// The adapter object in process: the singleton, the guard, and the listener functions, which the
// engine calls: they must free the dispatcher's copies exactly once and let nothing escape.
// CTest runs every case in a process of its own, so each starts without a singleton.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>

#include "server/json_adapter.hh"
#include "server/mini_adapter.hh"
#include "rpc/logger.hh"
#include "tavo_engine_testing.h"
#include "webserver.hh"

namespace {

// Log lines go to standard error only: no log file, no system log.
const bool log_to_stderr = (Logger::setDefaultTarget(Logger::Console), true);

message* new_test_message(const char* shortmsg)
{
    message* msg = new_message(TAVO_dir_outgoing);
    msg->shortmsg = strdup(shortmsg);
    return msg;
}

class OtherAdapter : public JsonAdapter {
public:
    std::thread::id get_sync_thread_id() const override { return {}; }
    inject_sync_event_t getInjectSyncEvent() const override { return nullptr; }
    std::unique_ptr<Tavo::Webserver> make_webserver(const std::string&, std::uint16_t, bool,
                                                    const std::string&) const override
    {
        return nullptr;
    }
};

TEST(Adapter, InstanceBeforeCreation)
{
    try {
        JsonAdapter::getInstance();
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "You forgot to call JsonAdapter::createInstance() before!");
    }
}

TEST(Adapter, FirstInstanceWins)
{
    Tavo::mini::Adapter* const first = Tavo::mini::Adapter::createInstance();
    EXPECT_EQ(Tavo::mini::Adapter::createInstance(), first);
    EXPECT_EQ(JsonAdapter::getInstance(), first);
    OtherAdapter other;
    EXPECT_EQ(JsonAdapter::createInstance(&other), first);
    first->check_guard();
}

TEST(Adapter, ForeignSingletonIsABadCast)
{
    static OtherAdapter other;
    JsonAdapter::createInstance(&other);
    EXPECT_THROW(Tavo::mini::Adapter::createInstance(), std::bad_cast);
}

TEST(Adapter, ListenersFreeTheirCopiesWhateverHappens)
{
    const long messages = tavo_test_live("messages");
    const long identities = tavo_test_live("identities");

    // Without an adapter object: nothing can be delivered, the copies are freed all the same.
    EXPECT_EQ(JsonAdapter::messageToSend(new_test_message("lost")), TAVO_UNKNOWN_ERROR);
    EXPECT_EQ(JsonAdapter::notifyHandshake(new_identity("a@x", nullptr, nullptr, nullptr),
                                           new_identity("b@x", nullptr, nullptr, nullptr),
                                           SYNC_NOTIFY_INIT_FORM_GROUP),
              TAVO_UNKNOWN_ERROR);
    EXPECT_EQ(tavo_test_live("messages"), messages);
    EXPECT_EQ(tavo_test_live("identities"), identities);

    Tavo::mini::Adapter* const ja = Tavo::mini::Adapter::createInstance();
    // Text that is not UTF-8 cannot become an event; the engine's call still returns.
    EXPECT_EQ(JsonAdapter::messageToSend(new_test_message("bad \xff")), TAVO_UNKNOWN_ERROR);
    EXPECT_EQ(JsonAdapter::notifyHandshake(nullptr, new_identity("\xfe", nullptr, nullptr, nullptr),
                                           SYNC_NOTIFY_TIMEOUT),
              TAVO_UNKNOWN_ERROR);
    EXPECT_EQ(tavo_test_live("messages"), messages);
    EXPECT_EQ(tavo_test_live("identities"), identities);

    // Delivered: every queue gets the event; the copies are freed once.
    const std::string session = JsonAdapter::create_session();
    ja->pollForEvents2(session, 0);
    EXPECT_EQ(JsonAdapter::messageToSend(new_test_message("hello")), TAVO_STATUS_OK);
    EXPECT_EQ(JsonAdapter::messageToSend(nullptr), TAVO_STATUS_OK);
    EXPECT_EQ(JsonAdapter::notifyHandshake(nullptr, nullptr, SYNC_NOTIFY_STOP), TAVO_STATUS_OK);
    const js::Array events = ja->pollForEvents2(session, 0);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(js::find_value(events[0].get_obj(), "method").get_str(), "messageToSend");
    EXPECT_EQ(js::find_value(events[2].get_obj(), "method").get_str(), "notifyHandshake");
    EXPECT_EQ(tavo_test_live("messages"), messages);

    // The method's message stays its caller's.
    message* mine = new_test_message("mine");
    EXPECT_EQ(JsonAdapter::testMessageToSend(mine), TAVO_STATUS_OK);
    EXPECT_EQ(tavo_test_live("messages"), messages + 1);
    free_message(mine);
}

} // namespace
