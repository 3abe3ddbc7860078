// Shared fixture of the engine tests: a clean engine state per test, owning handles, and a
// check that every record made during the test was released again.
#pragma once

#include "tavo_engine_testing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

// A stateless deleter that calls the engine's own release function, so each handle type frees with
// the matching function.
template <auto Free>
struct CFree {
    template <class T>
    void operator()(T *p) const noexcept { Free(p); }
};
using MessagePtr = std::unique_ptr<message, CFree<free_message>>;
using IdentityPtr = std::unique_ptr<Tavo_identity, CFree<free_identity>>;
using StringListPtr = std::unique_ptr<stringlist_t, CFree<free_stringlist>>;
using IdentityListPtr = std::unique_ptr<identity_list, CFree<free_identity_list>>;
using SessionPtr = std::unique_ptr<struct _TavoSession, CFree<release>>;
using TextPtr = std::unique_ptr<char, CFree<free>>;
using TimestampPtr = std::unique_ptr<timestamp, CFree<free_timestamp>>;

// Takes ownership of the engine's log text and frees it; a null log reads as empty.
inline std::string call_log() {
    TextPtr log(tavo_test_call_log());
    return log ? std::string(log.get()) : std::string();
}

class EngineTest : public ::testing::Test {
protected:
    // The indexes match live_at_start_, so both hold five entries.
    static constexpr const char *kKinds[] = {"sessions", "messages", "identities", "list_nodes",
                                             "events"};

    void SetUp() override {
        tavo_test_reset();
        for (int i = 0; i < 5; ++i) live_at_start_[i] = tavo_test_live(kKinds[i]);
    }

    // Counts are taken after a reset and compared with the counts taken after SetUp's reset. Any
    // difference fails the test and names the kind.
    void TearDown() override {
        tavo_test_reset();
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(tavo_test_live(kKinds[i]), live_at_start_[i]) << "live " << kKinds[i];
    }

    static SessionPtr open_session(messageToSend_t send = nullptr,
                                   inject_sync_event_t inject = nullptr,
                                   ensure_passphrase_t ensure = nullptr) {
        TAVO_SESSION s = nullptr;
        // Uses EXPECT rather than ASSERT, because a helper that returns a value cannot use ASSERT.
        // A failed init yields a handle to whatever init left in s.
        EXPECT_EQ(init(&s, send, inject, ensure), TAVO_STATUS_OK);
        return SessionPtr(s);
    }

    long live_at_start_[5] = {};
};
