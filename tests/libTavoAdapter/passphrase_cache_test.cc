// Passphrase cache, its rotation on the synchronisation thread and the retry wrapper.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine_test_support.hh"
#include "passphrase_cache.hh"
#include "session.hh"

using Tavo::PassphraseCache;
using namespace engine_test;
using Strings = std::vector<std::string>;

namespace {

// Long enough that no entry expires while a test runs, so only the capacity and the order decide
// what is offered.
constexpr auto kTimeout = std::chrono::minutes(180);
// The key that tavo_test_set_key_passphrase gives a passphrase; ensure_passphrase and api search
// for the passphrase that unlocks it.
constexpr const char kFpr[] = "0123456789ABCDEF0123456789ABCDEF01234567";

// Everything for_each_passphrase offers to a callee that refuses all.
Strings offered(PassphraseCache& cache)
{
    // Because the callee returns false every time, for_each_passphrase visits every entry and ends
    // with false, so seen holds the entries in the order they are offered.
    Strings seen;
    const bool accepted = cache.for_each_passphrase([&](std::string p) {
        seen.push_back(p);
        return false;
    });
    EXPECT_FALSE(accepted);
    return seen;
}

// The callee accepts only wanted, so true means the search stopped there; the tests then rely on
// the cache moving that entry to the newest place.
void accept(PassphraseCache& cache, const std::string& wanted)
{
    EXPECT_TRUE(cache.for_each_passphrase([&](std::string p) { return p == wanted; }));
}

class PassphraseCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tavo_test_reset();
        // The process-wide cache and rotation start empty in every test.
        Tavo::passphrase_cache = PassphraseCache(20, kTimeout);
        PassphraseCache::config_next_passphrase(true, nullptr);
        session = new_session();
        tavo_test_reset();  // forget the init above
    }
    // The session is released before the reset, so its release call is logged and then cleared
    // rather than showing up in the next test.
    void TearDown() override
    {
        session.reset();
        tavo_test_reset();
    }
    // One engine session per test, handed to ensure_passphrase, api and config_next_passphrase.
    SessionPtr session;
};

}  // namespace

TEST_F(PassphraseCacheTest, AddCutsLongPassphrasesAndIgnoresEmptyOnes)
{
    PassphraseCache cache(20, kTimeout);
    // An empty passphrase is not stored: only the leading empty entry, which is always offered
    // first, comes out.
    EXPECT_EQ(cache.add(""), "");
    EXPECT_EQ(offered(cache), Strings{""});

    // 1500 characters are cut to the first 1000, and add returns the text as it was stored.
    const std::string result = cache.add(std::string(1500, 'p'));
    EXPECT_EQ(result, std::string(1000, 'p'));
    EXPECT_EQ(offered(cache), (Strings{"", std::string(1000, 'p')}));

    EXPECT_EQ(cache.add_stored(std::string(1500, 's')), std::string(1500, 's'))
        << "the stored passphrase is kept whole";
}

TEST_F(PassphraseCacheTest, OffersEmptyThenStoredThenOldestToNewest)
{
    PassphraseCache cache(20, kTimeout);
    cache.add_stored("S");
    cache.add("X");
    cache.add("Y");
    cache.add("Y");  // no duplicate check
    // The order is the empty passphrase, then the stored one, then the cached entries from oldest
    // to newest.
    EXPECT_EQ(offered(cache), (Strings{"", "S", "X", "Y", "Y"}));

    // The accepted entry becomes the newest; refused entries stay where they are.
    accept(cache, "X");
    EXPECT_EQ(offered(cache), (Strings{"", "S", "Y", "Y", "X"}));

    // add_stored with empty text removes S rather than storing an empty passphrase.
    cache.add_stored("");
    EXPECT_EQ(offered(cache), (Strings{"", "Y", "Y", "X"})) << "empty text removes the stored one";
}

TEST_F(PassphraseCacheTest, FullCacheEvictsTheEntryUsedLongestAgo)
{
    PassphraseCache cache(3, kTimeout);
    cache.add("A");
    cache.add("B");
    cache.add("C");
    accept(cache, "A");  // order now B, C, A
    // With the capacity of 3 reached, adding D drops B, the front of the order and so the entry
    // used longest ago, leaving C, A, D.
    cache.add("D");
    EXPECT_EQ(offered(cache), (Strings{"", "C", "A", "D"}));
}

TEST_F(PassphraseCacheTest, ExpiredEntriesAreDropped)
{
    // A second of lifetime: "new" must survive until it is read, even on a loaded machine.
    const auto lifetime = std::chrono::milliseconds(1000);
    PassphraseCache cache(20, lifetime);
    cache.add("old");
    // 1200 ms is past the 1000 ms lifetime, so "old" has expired before "new" is added.
    std::this_thread::sleep_for(lifetime + std::chrono::milliseconds(200));
    cache.add("new");
    EXPECT_EQ(offered(cache), (Strings{"", "new"}));

    // A copy drops what has expired by then.
    std::this_thread::sleep_for(lifetime + std::chrono::milliseconds(200));
    // After another 1200 ms "new" has also expired; the copy drops it, leaving only the empty
    // passphrase.
    PassphraseCache copy(cache);
    EXPECT_EQ(offered(copy), Strings{""});
}

TEST_F(PassphraseCacheTest, EnsurePassphraseConfiguresTheOneThatUnlocksTheKey)
{
    tavo_test_set_key_passphrase(kFpr, "Y");
    PassphraseCache cache(20, kTimeout);
    // With nothing cached only the empty passphrase is tried; the key wants "Y", so the result is
    // PASSPHRASE_REQUIRED.
    EXPECT_EQ(cache.ensure_passphrase(session.get(), kFpr), TAVO_PASSPHRASE_REQUIRED)
        << "only the empty passphrase to try";
    EXPECT_EQ(configured_passphrases(), Strings{""});

    cache.add("X");
    cache.add("Y");
    cache.add("Z");
    // The reset clears the call log, and the key's passphrase is set again after it.
    tavo_test_reset();
    tavo_test_set_key_passphrase(kFpr, "Y");
    EXPECT_EQ(cache.ensure_passphrase(session.get(), kFpr), TAVO_STATUS_OK);
    // The search stops at the first passphrase that unlocks the key: "", X, then Y, so Z is never
    // configured.
    EXPECT_EQ(configured_passphrases(), (Strings{"", "X", "Y"}));
    // The session keeps the passphrase that worked as its current one.
    EXPECT_STREQ(session->curr_passphrase, "Y");
    EXPECT_EQ(offered(cache), (Strings{"", "X", "Z", "Y"})) << "Y was refreshed";

    // A refused configuration ends the search with its status.
    tavo_test_reset();
    // Only the first config_passphrase call fails, which is the empty passphrase, so the search
    // ends at once and no operation is tried.
    tavo_test_force_status("config_passphrase", TAVO_ILLEGAL_VALUE, 1);
    EXPECT_EQ(cache.ensure_passphrase(session.get(), kFpr), TAVO_ILLEGAL_VALUE);
    EXPECT_TRUE(calls_of("probe_encrypt").empty());
}

TEST_F(PassphraseCacheTest, RotationGoesStoredThenNewestToOldestThenStartsOver)
{
    Tavo::passphrase_cache.add_stored("S");
    Tavo::passphrase_cache.add("X");
    Tavo::passphrase_cache.add("Y");
    Tavo::passphrase_cache.add("Z");

    TAVO_SESSION s = session.get();
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(PassphraseCache::config_next_passphrase(false, s), TAVO_STATUS_OK);
    // After the four passphrases the cycle ends: the fifth call configures nothing and reports
    // WRONG_PASSPHRASE, and the next call starts a new cycle.
    EXPECT_EQ(PassphraseCache::config_next_passphrase(false, s), TAVO_WRONG_PASSPHRASE);
    EXPECT_EQ(configured_passphrases(), (Strings{"S", "Z", "Y", "X"}));

    // Added during a cycle: offered from the next cycle on, before the older entries.
    EXPECT_EQ(PassphraseCache::config_next_passphrase(false, s), TAVO_STATUS_OK);  // S
    Tavo::passphrase_cache.add("W");
    // The cycle under way goes on with Z; W is not offered in it.
    EXPECT_EQ(PassphraseCache::config_next_passphrase(false, s), TAVO_STATUS_OK);  // Z
    // A call with the reset flag returns OK and configures nothing, as the expected list shows;
    // the calls after it start a new cycle with S and then the newest entry, W.
    EXPECT_EQ(PassphraseCache::config_next_passphrase(true, s), TAVO_STATUS_OK);   // reset
    EXPECT_EQ(PassphraseCache::config_next_passphrase(false, s), TAVO_STATUS_OK);  // S
    EXPECT_EQ(PassphraseCache::config_next_passphrase(false, s), TAVO_STATUS_OK);  // W
    EXPECT_EQ(configured_passphrases(), (Strings{"S", "Z", "Y", "X", "S", "Z", "S", "W"}));
}

TEST_F(PassphraseCacheTest, RotationWithoutCachedPassphrases)
{
    TAVO_SESSION s = session.get();
    // With neither a stored passphrase nor cached entries, every call reports PASSPHRASE_REQUIRED
    // and configures nothing.
    EXPECT_EQ(PassphraseCache::config_next_passphrase(false, s), TAVO_PASSPHRASE_REQUIRED);
    EXPECT_EQ(PassphraseCache::config_next_passphrase(false, s), TAVO_PASSPHRASE_REQUIRED);
    EXPECT_TRUE(configured_passphrases().empty());

    Tavo::passphrase_cache.add_stored("S");
    EXPECT_EQ(PassphraseCache::config_next_passphrase(false, s), TAVO_STATUS_OK);
    // The end of a cycle here reports PASSPHRASE_REQUIRED, not WRONG_PASSPHRASE, and the next call
    // offers S again.
    EXPECT_EQ(PassphraseCache::config_next_passphrase(false, s), TAVO_PASSPHRASE_REQUIRED);
    EXPECT_EQ(PassphraseCache::config_next_passphrase(false, s), TAVO_STATUS_OK);
    EXPECT_EQ(configured_passphrases(), (Strings{"S", "S"}));
}

// ---- the retry wrapper ----

TEST_F(PassphraseCacheTest, RetryTriesEmptyStoredThenOldestToNewest)
{
    tavo_test_set_key_passphrase(kFpr, "Y");
    PassphraseCache cache(20, kTimeout);
    // With nothing cached the operation runs once with the empty passphrase, and its status is
    // returned as it is.
    EXPECT_EQ(cache.api(probe_encrypt, session.get(), kFpr), TAVO_PASSPHRASE_REQUIRED);
    EXPECT_EQ(configured_passphrases(), Strings{""}) << "nothing cached: one attempt";
    EXPECT_EQ(calls_of("probe_encrypt").size(), 1u);

    cache.add_stored("S");
    cache.add("X");
    cache.add("Y");
    tavo_test_reset();
    tavo_test_set_key_passphrase(kFpr, "Y");
    EXPECT_EQ(cache.api(probe_encrypt, session.get(), kFpr), TAVO_STATUS_OK);
    // The empty, the stored and then the oldest to newest entry are tried until probe_encrypt
    // succeeds with Y.
    EXPECT_EQ(configured_passphrases(), (Strings{"", "S", "X", "Y"}));

    // Now X is accepted: it ends the loop and becomes the newest entry.
    tavo_test_reset();
    tavo_test_set_key_passphrase(kFpr, "X");
    EXPECT_EQ(cache.api(probe_encrypt, session.get(), kFpr), TAVO_STATUS_OK);
    // X, now the key's passphrase, ends the retry before Y and is moved to the newest place.
    EXPECT_EQ(configured_passphrases(), (Strings{"", "S", "X"}));
    tavo_test_reset();
    tavo_test_set_key_passphrase(kFpr, "X");
    EXPECT_EQ(cache.api(probe_encrypt, session.get(), kFpr), TAVO_STATUS_OK);
    // Because X is now newest, Y is tried before it on the next call.
    EXPECT_EQ(configured_passphrases(), (Strings{"", "S", "Y", "X"}));
}

TEST_F(PassphraseCacheTest, RetryGivesUpAfterEveryPassphraseWasRefused)
{
    tavo_test_set_key_passphrase(kFpr, "the right one");
    PassphraseCache cache(20, kTimeout);
    cache.add_stored("S");
    Strings expected{"", "S"};
    // 21 entries into a capacity of 20: P0 is evicted, so expected lists P1 to P20 after "" and S.
    for (int i = 0; i < 21; ++i) {  // the first one is pushed out
        cache.add("P" + std::to_string(i));
        if (i > 0)
            expected.push_back("P" + std::to_string(i));
    }
    // Every attempt is refused: 22 calls, one each for "", S and the 20 cached entries, and the
    // result is WRONG_PASSPHRASE.
    EXPECT_EQ(cache.api(probe_encrypt, session.get(), kFpr), TAVO_WRONG_PASSPHRASE);
    EXPECT_EQ(configured_passphrases(), expected);
    EXPECT_EQ(calls_of("probe_encrypt").size(), 22u);
    // The last passphrase tried stays configured after the search fails.
    EXPECT_STREQ(session->curr_passphrase, "P20");
}

TEST_F(PassphraseCacheTest, RetryStopsAtOnceOnAnyOtherStatus)
{
    PassphraseCache cache(20, kTimeout);
    cache.add("X");
    struct Case {
        const char* forced_fn;
        TAVO_STATUS forced;
        Strings attempts;
        const char* why;
    } cases[] = {
        {"probe_encrypt", TAVO_PASSPHRASE_FOR_NEW_KEYS_REQUIRED, {""}, "new-key passphrase"},
        {"probe_encrypt", TAVO_KEY_NOT_FOUND, {""}, "an error"},
        {"config_passphrase", TAVO_ILLEGAL_VALUE, {""}, "configuration refused"},
    };
    for (const Case& c : cases) {
        tavo_test_reset();
        // The count of 1 forces the status on the next call of that function only, which is the
        // attempt with the empty passphrase.
        tavo_test_force_status(c.forced_fn, c.forced, 1);
        EXPECT_EQ(cache.api(probe_encrypt, session.get(), kFpr), c.forced) << c.why;
        EXPECT_EQ(configured_passphrases(), c.attempts) << c.why;
    }
    // A refused configuration of the stored passphrase: the operation is not called for it.
    tavo_test_reset();
    tavo_test_set_key_passphrase(kFpr, "Y");
    PassphraseCache rejecting(20, kTimeout);
    rejecting.add_stored("reject");  // the stand-in refuses to configure this text
    rejecting.add("Y");
    // The empty passphrase is configured and the operation refuses it; configuring "reject" then
    // fails with ILLEGAL_VALUE, which ends the retry before Y and without a second probe_encrypt.
    EXPECT_EQ(rejecting.api(probe_encrypt, session.get(), kFpr), TAVO_ILLEGAL_VALUE);
    EXPECT_EQ(configured_passphrases(), (Strings{"", "reject"}));
    EXPECT_EQ(calls_of("probe_encrypt").size(), 1u);
}

namespace {

// An engine operation that asks for the key's passphrase from inside the call once the
// retry has reached the cached entries, as an engine may do on the same thread.
TAVO_STATUS asks_for_passphrase_inside(TAVO_SESSION s, const char* fpr)
{
    // Only when the outer retry has configured X does the operation start a nested search for the
    // same key.
    if (s->curr_passphrase && std::string(s->curr_passphrase) == "X")
        Tavo::Adapter::_ensure_passphrase(s, fpr);
    return probe_encrypt(s, fpr);
}

}  // namespace

TEST_F(PassphraseCacheTest, EngineMayAskForAPassphraseFromInsideARetriedCall)
{
    tavo_test_set_key_passphrase(kFpr, "Y");
    Tavo::passphrase_cache.add("X");
    Tavo::passphrase_cache.add("Y");
    EXPECT_EQ(Tavo::passphrase_cache.api(asks_for_passphrase_inside, session.get(), kFpr),
              TAVO_STATUS_OK);
    // The nested search runs inside the outer attempt with X and starts again from the empty
    // passphrase, so "" and X appear twice before Y.
    EXPECT_EQ(configured_passphrases(), (Strings{"", "X", "", "X", "Y"}));
}

// No result is checked: the test passes when the adding, retrying and rotating threads, all on the
// shared process-wide cache, finish.
TEST_F(PassphraseCacheTest, ConcurrentAddsRetriesAndRotation)
{
    tavo_test_set_key_passphrase(kFpr, "P5");
    std::atomic<bool> done{false};
    std::thread adder([&] {
        // i runs 0 to 39 and wraps, so the same 40 texts keep being added until done is set.
        for (int i = 0; !done; i = (i + 1) % 40) {
            Tavo::passphrase_cache.add("P" + std::to_string(i));
            Tavo::passphrase_cache.add_stored("S" + std::to_string(i));
        }
    });
    std::thread retrier([&] {
        SessionPtr own = new_session();
        for (int i = 0; i < 200; ++i)
            Tavo::passphrase_cache.api(probe_encrypt, own.get(), kFpr);
    });
    for (int i = 0; i < 500; ++i)
        PassphraseCache::config_next_passphrase(i % 7 == 0, session.get());
    retrier.join();
    // The adder stops only after the retrier has joined, so the retries run while entries are
    // still being added.
    done = true;
    adder.join();
}
