// Retrying and cached method objects: the passphrases tried and their order, the configuration
// calls stored per client and what they do when run later, what is logged, and the failures
// that store nothing.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json_test_util.hh"
#include "passphrase_cache.hh"
#include "rpc/method_variants.hh"
#include "rpc_test_support.hh"
#include "tavo_engine_testing.h"

namespace {

using rpc_test::compact;
using rpc_test::failure_of;
using rpc_test::json;

// Every line of this program goes to kLogFile, so the tests can search it for what the methods
// logged.
const std::string kLogFile = rpc_test::log_to_temporary_file("jsonrpc_variants_test");

using S = In_Tavo_Session;
using Stored = std::function<void(TAVO_SESSION)>;

// Keeps the stored calls, per client and key, as the session registry does.
class StoringAdapter : public rpc_test::TestAdapter {
public:
    // Every token is accepted, so these tests only look at the calls and the cache.
    bool verify_security_token(const std::string&) const override { return true; }
    // Storing under the same client and name again replaces the earlier call.
    void cache(const std::string& client_id, const std::string& fn_name, const Stored& f) override {
        stored[client_id][fn_name] = f;
    }

    // Keyed by client id, then by the name given to the method object.
    std::map<std::string, std::map<std::string, Stored>> stored;
};

struct SessionRelease {
    // Lets a unique_ptr end a session with release().
    void operator()(TAVO_SESSION s) const noexcept { release(s); }
};
using SessionPtr = std::unique_ptr<_TavoSession, SessionRelease>;

SessionPtr new_session() {
    TAVO_SESSION s = nullptr;
    // EXPECT rather than ASSERT, because ASSERT cannot return from a function that returns a
    // value; a failure still gives back the pointer.
    EXPECT_EQ(init(&s, nullptr, nullptr, nullptr), TAVO_STATUS_OK);
    return SessionPtr(s);
}

// The call log lines of `session` after its creation, without the session id.
std::vector<std::string> calls_of(TAVO_SESSION session) {
    // The log string must be freed with std::free; a null log reads as empty.
    std::unique_ptr<char, void (*)(void*)> log(tavo_test_call_log(), &std::free);
    // Each log line starts with a session id and a space; lines of other sessions and this
    // session's "init" are left out.
    const std::string prefix = std::to_string(tavo_test_session_id(session)) + " ";
    std::vector<std::string> calls;
    std::istringstream lines(log ? log.get() : "");
    for (std::string line; std::getline(lines, line);) {
        // rfind at position 0 tests only whether the line starts with the prefix.
        if (line.rfind(prefix, 0) == 0 && line != prefix + "init") calls.push_back(line.substr(prefix.size()));
    }
    return calls;
}

// The passphrases the cache would offer, in order: "", the stored one, the cached ones.
std::vector<std::string> offered() {
    std::vector<std::string> passphrases;
    Tavo::passphrase_cache.for_each_passphrase([&](std::string p) {
        passphrases.push_back(p);
        // Returning false keeps the walk going, so every offered passphrase is collected.
        return false;
    });
    return passphrases;
}

class VariantTest : public ::testing::Test {
protected:
    void SetUp() override {
        tavo_test_reset();
        // A fresh cache in each test, so passphrases added by one test are never offered in the
        // next.
        Tavo::passphrase_cache = Tavo::PassphraseCache(20, std::chrono::minutes(180));
        session = rpc_test::thread_session();
        // The live record counts are noted here; TearDown requires each one to be back at its
        // value, so a method that leaks or frees records fails its test.
        for (int i = 0; i < 3; ++i) live_at_start[i] = tavo_test_live(kKinds[i]);
    }
    void TearDown() override {
        for (int i = 0; i < 3; ++i) EXPECT_EQ(tavo_test_live(kKinds[i]), live_at_start[i]) << kKinds[i];
        tavo_test_reset();
    }

    // The params text is parsed as a JSON array, run through the method with this fixture's
    // context, and the answer is returned as compact JSON.
    std::string call(const FuncBase& f, const std::string& params) {
        return compact(f.call(json(params).get_array(), &ctx));
    }

    static constexpr const char* kKinds[] = {"messages", "identities", "list_nodes"};
    long live_at_start[3] = {};
    TAVO_SESSION session = nullptr;
    StoringAdapter adapter;
    std::string client_id = "A";
    // Declared after adapter and client_id, so both exist when ctx is built; calls this fixture
    // stores land under stored["A"].
    Context ctx{&adapter, client_id};
};

// Each attempt first sets the passphrase on the session and then calls the function. The order is
// the empty one, the stored "nk", then p1 and p2 in the order they were added.
TEST_F(VariantTest, RetryingMethodTriesEmptyThenStoredThenCachedPassphrasesOldestFirst) {
    Tavo::passphrase_cache.add("p1");
    Tavo::passphrase_cache.add("p2");
    Tavo::passphrase_cache.add_stored("nk");
    const FuncPC<TAVO_STATUS, S, In<c_string>> f(&delete_keypair);

    tavo_test_force_status("delete_keypair", TAVO_PASSPHRASE_REQUIRED, -1);
    // The status comes back in decimal (2560) and, in "hex", as 0xa00 with its name; the answer is
    // that of the last attempt.
    EXPECT_EQ(call(f, R"(["F1"])"),
              R"({"outParams":[],"return":{"status":2560,"hex":"0xa00 \"TAVO_PASSPHRASE_REQUIRED\""}})");
    EXPECT_EQ(calls_of(session),
              (std::vector<std::string>{"config_passphrase passphrase=", "delete_keypair fpr=F1",
                                        "config_passphrase passphrase=nk", "delete_keypair fpr=F1",
                                        "config_passphrase passphrase=p1", "delete_keypair fpr=F1",
                                        "config_passphrase passphrase=p2", "delete_keypair fpr=F1"}));

    // Any other answer ends the search at once.
    tavo_test_reset();
    // The engine answers TAVO_KEY_NOT_FOUND (513 = 0x201) right away, so there is only one
    // attempt.
    EXPECT_EQ(call(f, R"(["F1"])"),
              R"({"outParams":[],"return":{"status":513,"hex":"0x201 \"TAVO_KEY_NOT_FOUND\""}})");
    EXPECT_EQ(calls_of(session),
              (std::vector<std::string>{"config_passphrase passphrase=", "delete_keypair fpr=F1"}));

    // A passphrase the session refuses ends it too, without calling the function.
    tavo_test_reset();
    tavo_test_force_status("config_passphrase", TAVO_ILLEGAL_VALUE, 1);
    // The refusal's status, -4, is what the method returns.
    EXPECT_EQ(call(f, R"(["F1"])"),
              R"({"outParams":[],"return":{"status":-4,"hex":"-4 \"TAVO_ILLEGAL_VALUE\""}})");
    EXPECT_EQ(calls_of(session), (std::vector<std::string>{"config_passphrase passphrase="}));
}

TEST_F(VariantTest, RetriedCallsShareTheRecordsAndReturnWhatTheLastAttemptLeft) {
    // The receiver's key opens with p2 only: four attempts, the last one decrypts.
    Tavo::passphrase_cache.add("p1");
    Tavo::passphrase_cache.add("p2");
    Tavo::passphrase_cache.add_stored("nk");
    tavo_test_set_key_passphrase("F00D", "p2");
    const FuncPC<TAVO_STATUS, S, InOut<message*>, Out<message*>, InOutP<stringlist_t*>, Out<TAVO_rating>,
                 InOutP<unsigned int>>
        f(&decrypt_message);
    // Every attempt works on the same records, so the answer holds what the fourth attempt left:
    // the flags 1 come back as 257, and the keylist ["old"] as ["BEEF"]. The status is
    // TAVO_DECRYPTED, 1026 = 0x402.
    EXPECT_EQ(
        call(f, R"([{"shortmsg": "s", "to": [{"address": "me@x", "fpr": "F00D"}],
                           "from": {"address": "you@x", "fpr": "BEEF"}},
                          null, ["old"], null, 1])"),
        R"({"outParams":[257,{"rating":6},["BEEF"],)"
        R"({"shortmsg":"s","from":{"address":"you@x","fpr":"BEEF","comm_type":0,"me":false,"major_ver":0,"minor_ver":0,"flags":0},)"
        R"("to":[{"address":"me@x","fpr":"F00D","comm_type":0,"me":false,"major_ver":0,"minor_ver":0,"flags":0}],"rating":{"rating":6}},)"
        R"({"shortmsg":"s","from":{"address":"you@x","fpr":"BEEF","comm_type":0,"me":false,"major_ver":0,"minor_ver":0,"flags":0},)"
        R"("to":[{"address":"me@x","fpr":"F00D","comm_type":0,"me":false,"major_ver":0,"minor_ver":0,"flags":0}]}],)"
        R"("return":{"status":1026,"hex":"0x402 \"TAVO_DECRYPTED\""}})");
    // Four attempts of two calls each: setting the passphrase, then decrypt_message.
    EXPECT_EQ(calls_of(session).size(), 8u);
}

TEST_F(VariantTest, CachedMethodStoresTheCallThenConfiguresTheSession) {
    // Running the method configures this session at once and stores the call for client A under
    // "conf_p_m".
    const FuncCache<void, S, In<bool>> f("conf_p_m", &config_passive_mode);
    EXPECT_EQ(call(f, "[true]"), R"({"outParams":[],"return":null})");
    EXPECT_EQ(calls_of(session), std::vector<std::string>{"config_passive_mode enable=true"});
    ASSERT_EQ(adapter.stored.size(), 1u);
    ASSERT_EQ(adapter.stored["A"].count("conf_p_m"), 1u);
    EXPECT_NE(rpc_test::file_text(kLogFile).find(R"(func_name="conf_p_m", value=true.)"), std::string::npos);

    // The stored call configures another session the same way.
    SessionPtr later = new_session();
    // Run on a new session, the stored call makes the same engine call with the same value.
    adapter.stored["A"]["conf_p_m"](later.get());
    EXPECT_EQ(calls_of(later.get()), std::vector<std::string>{"config_passive_mode enable=true"});

    // A value the engine refuses is stored all the same; the status is dropped.
    const FuncCache<void, S, In<TAVO_CIPHER_SUITE>> suite(
        "config_cipher_suite", [](TAVO_SESSION s, TAVO_CIPHER_SUITE cs) { config_cipher_suite(s, cs); });
    EXPECT_EQ(call(suite, "[99]"), R"({"outParams":[],"return":null})");
    EXPECT_NE(rpc_test::file_text(kLogFile).find(R"(func_name="config_cipher_suite", value=99.)"),
              std::string::npos);
    adapter.stored["A"]["config_cipher_suite"](later.get());
    EXPECT_EQ(calls_of(later.get()).back(), "config_cipher_suite suite=99");
}

TEST_F(VariantTest, ConfigurationCallsThatFailStoreNothing) {
    const FuncCache<void, S, In<bool>> passive("conf_p_m", &config_passive_mode);
    const FuncCachePassphrase<void, S, In<c_string>> passphrase("config_passphrase");
    const FuncCachePassphrase4NewKeys<void, S, In<bool>, In<c_string>> new_keys("config_passphrase4nk");
    struct Row {
        const FuncBase& method;
        const char* params;
        const char* failure;
    };
    // Every row fails while its params are read. Each is expected to store nothing, call nothing
    // in the engine and leave the offered passphrases as they were. A byte that is not UTF-8 shows
    // up in the message as «e4».
    const Row rows[] = {
        {passive, "[]", "Missing element 0 of params, which has 0 element(s)."},
        {passive, "[1]", "get_value< boolean > called on 'integer' value: 1"},
        {passive, "[true, true]", "Size mismatch: Array has 2 element(s), but I expect 1 element(s)! "},
        {passphrase, R"(["pw", 1])", "Size mismatch: Array has 2 element(s), but I expect 1 element(s)! "},
        {passphrase, "[\"p\xe4sswort\"]",
         "Illegal UTF-8 string \"p«e4»sswort\" at position 2: Unexpected end of string"},
        {new_keys, R"([true, "pw", 1])", "Size mismatch: Array has 3 element(s), but I expect 2 element(s)! "},
        {new_keys, "[true, \"p\xe4\"]", "Illegal UTF-8 string \"p«e4»\" at position 2: Unexpected end of string"},
    };
    Tavo::passphrase_cache.add_stored("before");
    for (const Row& row : rows) {
        EXPECT_EQ(failure_of([&] { call(row.method, row.params); }), row.failure) << row.params;
        EXPECT_TRUE(adapter.stored.empty()) << row.params;
        EXPECT_TRUE(calls_of(session).empty()) << row.params;
        // Only "before" is offered after "", so no failing row added or replaced a passphrase.
        EXPECT_EQ(offered(), (std::vector<std::string>{"", "before"})) << row.params;
    }
}

TEST_F(VariantTest, PassphraseMethodAddsToTheCacheAndStoresItsOwnCopy) {
    // Held by a unique_ptr, so the method object can be destroyed before its stored call runs.
    auto f = std::make_unique<FuncCachePassphrase<void, S, In<c_string>>>("config_passphrase");
    EXPECT_EQ(call(*f, R"(["secret-one"])"), R"({"outParams":[],"return":null})");
    // The passphrase is offered right after the empty one.
    EXPECT_EQ(offered(), (std::vector<std::string>{"", "secret-one"}));
    EXPECT_EQ(calls_of(session), std::vector<std::string>{"config_passphrase passphrase=secret-one"});
    const std::string log = rpc_test::file_text(kLogFile);
    EXPECT_NE(log.find("func_name=\"config_passphrase\", value is confidential. \n"), std::string::npos);
    // The log says only that the value is confidential; the passphrase itself must not appear in
    // it.
    EXPECT_EQ(log.find("secret-one"), std::string::npos) << "a passphrase was logged";

    // The stored call outlives the method object and the request: it adds the passphrase again
    // and configures the new session with it.
    const Stored stored = adapter.stored.at("A").at("config_passphrase");
    adapter.stored.clear();
    // Both the map entry and the method object are gone, so the stored copy has to carry its
    // passphrase by itself.
    f.reset();
    SessionPtr later = new_session();
    stored(later.get());
    // Running the stored call adds the passphrase again, and the cache then holds it twice.
    EXPECT_EQ(offered(), (std::vector<std::string>{"", "secret-one", "secret-one"}));
    EXPECT_EQ(calls_of(later.get()), std::vector<std::string>{"config_passphrase passphrase=secret-one"});
}

TEST_F(VariantTest, EmptyOrNullPassphrase) {
    const FuncCachePassphrase<void, S, In<c_string>> f("config_passphrase");
    EXPECT_EQ(call(f, R"([""])"), R"({"outParams":[],"return":null})");
    // The empty passphrase is passed to the session and stored, but not added to the cache.
    EXPECT_EQ(offered(), std::vector<std::string>{""}) << "an empty passphrase is not cached";
    EXPECT_EQ(adapter.stored["A"].count("config_passphrase"), 1u);
    EXPECT_EQ(calls_of(session), std::vector<std::string>{"config_passphrase passphrase="});

    adapter.stored.clear();
    // A null is refused while the params are read. Nothing is stored, and the call count stays at
    // the one call from before.
    EXPECT_EQ(failure_of([&] { call(f, "[null]"); }), "get_value< string > called on 'null' value: null");
    EXPECT_TRUE(adapter.stored.empty());
    EXPECT_EQ(calls_of(session).size(), 1u);
}

TEST_F(VariantTest, NewKeyPassphraseMethodStoresThePassphraseForNewKeys) {
    Tavo::passphrase_cache.add_stored("before");
    const FuncCachePassphrase4NewKeys<void, S, In<bool>, In<c_string>> f("config_passphrase4nk");
    // The second parameter is missing, so the stored passphrase stays "before" and nothing is
    // stored.
    EXPECT_EQ(failure_of([&] { call(f, "[true]"); }), "Missing element 1 of params, which has 1 element(s).");
    EXPECT_EQ(offered(), (std::vector<std::string>{"", "before"}));
    EXPECT_TRUE(adapter.stored.empty());

    EXPECT_EQ(call(f, R"([true, "new-keys-secret"])"), R"({"outParams":[],"return":null})");
    // "new-keys-secret" replaces "before" as the stored passphrase rather than being added next to
    // it.
    EXPECT_EQ(offered(), (std::vector<std::string>{"", "new-keys-secret"}));
    EXPECT_EQ(calls_of(session),
              std::vector<std::string>{"config_passphrase_for_new_keys enable=true passphrase=new-keys-secret"});
    const std::string log = rpc_test::file_text(kLogFile);
    EXPECT_NE(log.find("func_name=\"config_passphrase4nk\", value is confidential.\n"), std::string::npos);
    EXPECT_EQ(log.find("new-keys-secret"), std::string::npos) << "a passphrase was logged";

    Tavo::passphrase_cache.add_stored("changed");
    SessionPtr later = new_session();
    adapter.stored.at("A").at("config_passphrase4nk")(later.get());
    // The stored call sets its own passphrase as the stored one again, so "changed" is replaced.
    EXPECT_EQ(offered(), (std::vector<std::string>{"", "new-keys-secret"}));
    EXPECT_EQ(calls_of(later.get()),
              std::vector<std::string>{"config_passphrase_for_new_keys enable=true passphrase=new-keys-secret"});
}

}  // namespace
