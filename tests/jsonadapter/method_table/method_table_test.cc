// The server's method table in process, called through the server's own adapter object (prepared
// on a free port, not serving): its entries and headings, the kind of every method as the engine
// sees it, and ownership: every method, every failing conversion and every failed allocation
// leave the engine's live record counts where they were.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "callback_dispatcher.hh"
#include "json_test_util.hh"
#include "message_cache.hh"
#include "rpc/json_rpc.hh"
#include "rpc/method_variants.hh"
#include "server/method_table.hh"
#include "server/mini_adapter.hh"
#include "session.hh"
#include "sync.hh"
#include "tavo_engine_testing.h"

namespace {

using rpc_test::json;

// A per-user directory of this process; the engine reads TAVO_HOME at its first use.
struct Home {
    Home()
    {
        char pattern[] = "/tmp/tavo-method-table-XXXXXX";
        path = ::mkdtemp(pattern);
        ::setenv("TAVO_HOME", path.c_str(), 1);
    }
    ~Home()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};
const Home kHome;
const std::string kLogFile = rpc_test::log_to_temporary_file("method_table_test");

// The server's adapter object as main sets it up, prepared but not serving.
JsonAdapter& adapter()
{
    static JsonAdapter* const ja = [] {
        Tavo::Adapter::Session::initialize(Tavo::Adapter::Async, false);
        Tavo::callback_dispatcher.add(&JsonAdapter::messageToSend, &JsonAdapter::notifyHandshake, {}, {});
        JsonAdapter* created = Tavo::mini::Adapter::createInstance();
        created->prepare_run("127.0.0.1", 0, 0, &Tavo::CallbackDispatcher::messageToSend);
        return created;
    }();
    return *ja;
}

std::string token()
{
    return js::find_value(json(rpc_test::file_text(kHome.path + "/json-token")).get_obj(), "security_token").get_str();
}

const js::Object& rows_file()
{
    static const js::Object rows = json(rpc_test::file_text(TAVO_METHOD_ROWS)).get_obj();
    return rows;
}

const js::Array& rows() { return js::find_value(rows_file(), "rows").get_array(); }

std::string text_of(const js::Object& row, const char* member) { return js::find_value(row, member).get_str(); }

// The answer to `method` with `params`, as the server gives it.
js::Object call(const std::string& method, const js::Array& params, const std::string& client_id = "C")
{
    js::Object request{{"jsonrpc", "2.0"}, {"id", 1},           {"security_token", token()},
                       {"client_id", client_id}, {"method", method}, {"params", params}};
    return ::call(method_table(), request, &adapter());
}

bool failed(const js::Object& answer) { return !js::find_value(answer, "error").is_null(); }

// A message stub of the message cache and its id, for rows that name "$stub" and "$stub_id".
struct Stub {
    js::Value message;
    std::string id;
};

Stub new_stub()
{
    const js::Object answer =
        call("cache_mime_decode_message", {js::Value(text_of(rows_file(), "stub_mime")), js::Value(), js::Value()});
    const js::Value& stub = js::find_value(js::find_value(answer, "result").get_obj(), "outParams").get_array().at(0);
    const js::Value& id_field = js::find_value(stub.get_obj(), "opt_fields").get_array().at(0);
    return {stub, js::find_value(id_field.get_obj(), "value").get_str()};
}

js::Array substituted(const js::Array& params, const Stub& stub)
{
    js::Array out = params;
    for (js::Value& p : out) {
        if (p.type() == js::str_type && p.get_str() == "$stub")
            p = stub.message;
        else if (p.type() == js::str_type && p.get_str() == "$stub_id")
            p = js::Value(stub.id);
    }
    return out;
}

bool uses_stub(const js::Array& params)
{
    for (const js::Value& p : params) {
        if (p.type() == js::str_type && (p.get_str() == "$stub" || p.get_str() == "$stub_id"))
            return true;
    }
    return false;
}

// The engine's live records of every kind the wrappers handle.
std::vector<long> live()
{
    return {tavo_test_live("messages"), tavo_test_live("identities"), tavo_test_live("list_nodes")};
}

// Releases the cache entries whose ids `value` carries (in any "X-Tavo-Adapter-Cache-ID" field).
void release_cache_entries(const js::Value& value)
{
    if (value.type() == js::array_type) {
        for (const js::Value& element : value.get_array())
            release_cache_entries(element);
    } else if (value.type() == js::obj_type) {
        const js::Object& o = value.get_obj();
        const js::Value& key = js::find_value(o, "key");
        if (key.type() == js::str_type && key.get_str() == "X-Tavo-Adapter-Cache-ID" &&
            js::find_value(o, "value").type() == js::str_type)
            Tavo::MessageCache::cache_release(js::find_value(o, "value").get_str());
        for (const js::Pair& member : o)
            release_cache_entries(member.value_);
    }
}

// Runs `row`'s method with `params` (after `prepare`, which may make allocations fail) and
// expects the live counts to be back where they were once the call is over and what it left in
// the message cache and the synchronisation queue (which hold records of their own) is gone.
js::Object expect_balanced(const js::Object& row, const std::function<js::Array(const js::Array&)>& vary,
                           const std::function<void()>& prepare, const std::string& why)
{
    const std::string name = text_of(row, "name");
    const js::Array& params = js::find_value(row, "params").get_array();
    const std::vector<long> before = live();
    const Stub stub = uses_stub(params) ? new_stub() : Stub{};
    const js::Array args = vary(substituted(params, stub));
    prepare();
    const js::Object answer = call(name, args);
    tavo_test_fail_alloc_after(-1);
    if (!stub.id.empty())
        Tavo::MessageCache::cache_release(stub.id);
    release_cache_entries(js::Value(answer));
    Tavo::Adapter::sync_evt_q.clear();
    EXPECT_EQ(live(), before) << name << ": " << why;
    return answer;
}

// Whether an answer shows that memory ran out: an error, or the engine's status for it.
bool out_of_memory(const js::Object& answer)
{
    if (failed(answer))
        return true;
    const js::Value& status = js::find_value(js::find_value(answer, "result").get_obj(), "return");
    if (status.type() != js::obj_type)
        return false;
    const js::Value& code = js::find_value(status.get_obj(), "status");
    return code.type() == js::int_type && code.get_int() == TAVO_OUT_OF_MEMORY;
}

js::Array unchanged(const js::Array& params) { return params; }

class MethodTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        adapter();
        tavo_test_reset();
        Tavo::Adapter::sync_evt_q.clear();
    }
    void TearDown() override { tavo_test_reset(); }
};

TEST_F(MethodTable, EntriesUnderTheirHeadingsInTableOrder)
{
    const FunctionMap& table = method_table();
    std::vector<std::size_t> headings;
    std::set<std::string> names;
    std::size_t place = 0, cached = 0, passphrase = 0, new_keys = 0;
    for (const auto& [name, f] : table) {
        ++place;
        if (f->isSeparator()) {
            headings.push_back(place);
            continue;
        }
        EXPECT_TRUE(names.insert(name).second) << name;
        if (dynamic_cast<const FuncCache<void, In_Tavo_Session, In<bool>>*>(f) ||
            dynamic_cast<const FuncCache<void, In_Tavo_Session, In<TAVO_CIPHER_SUITE>>*>(f))
            ++cached;
        passphrase += dynamic_cast<const FuncCachePassphrase<void, In_Tavo_Session, In<c_string>>*>(f) != nullptr;
        new_keys += dynamic_cast<const FuncCachePassphrase4NewKeys<void, In_Tavo_Session, In<bool>, In<c_string>>*>(
                        f) != nullptr;
    }
    EXPECT_EQ(place, 91u);
    EXPECT_EQ(headings, (std::vector<std::size_t>{1, 10, 16, 28, 38, 63, 65, 70, 75, 86}));
    EXPECT_EQ(names.size(), 81u);
    EXPECT_EQ(cached, 4u);
    EXPECT_EQ(passphrase, 1u);
    EXPECT_EQ(new_keys, 1u);
    for (const char* unknown : {"mark_as_compromized", "revoke_key", "Encrypt_message", "encrypt_Message"})
        EXPECT_EQ(table.find(unknown), table.end()) << unknown;
}

// The rows file that both this test and the HTTP tests use names every method once, in order.
TEST_F(MethodTable, RowsFileFollowsTheTable)
{
    std::vector<std::string> methods, listed;
    for (const auto& [name, f] : method_table()) {
        if (!f->isSeparator())
            methods.push_back(name);
    }
    for (const js::Value& row : rows())
        listed.push_back(text_of(row.get_obj(), "name"));
    EXPECT_EQ(listed, methods);
}

// A retrying method sets the empty passphrase before anything else reaches the engine; the
// others never do.
TEST_F(MethodTable, RetryingMethodsAreTheOnesThatTryPassphrases)
{
    std::size_t retrying = 0, plain = 0;
    for (const js::Value& value : rows()) {
        const js::Object& row = value.get_obj();
        const std::string name = text_of(row, "name");
        if (name == "startSync" || name == "stopSync" || name == "shutdown")
            continue; // run in the ownership test; their calls come from other threads
        const Stub stub = uses_stub(js::find_value(row, "params").get_array()) ? new_stub() : Stub{};
        tavo_test_reset();
        const js::Object answer = call(name, substituted(js::find_value(row, "params").get_array(), stub));
        EXPECT_FALSE(failed(answer)) << name << ": " << rpc_test::compact(js::Value(answer));
        std::unique_ptr<char, void (*)(void*)> log(tavo_test_call_log(), &std::free);
        std::istringstream lines(log.get());
        std::string first;
        while (std::getline(lines, first) && first.find(" init") != std::string::npos) {
        }
        const bool tries_passphrases = first.find(" config_passphrase passphrase=") != std::string::npos &&
                                       first.substr(first.find('=') + 1).empty();
        const std::string kind = text_of(row, "kind");
        EXPECT_EQ(tries_passphrases, kind == "retrying") << name << ": " << first;
        retrying += kind == "retrying";
        plain += kind == "plain";
        if (!stub.id.empty())
            Tavo::MessageCache::cache_release(stub.id);
        release_cache_entries(js::Value(answer));
    }
    EXPECT_EQ(retrying, 50u);
    EXPECT_EQ(plain, 25u - 3u);
}

TEST_F(MethodTable, EveryMethodReleasesWhatItBuilt)
{
    // A queue to deliver to, so that the test message becomes an event.
    const js::Value session = js::find_value(js::find_value(call("create_session", {}), "result").get_obj(), "return");
    call("pollForEvents", {session, js::Value(0)});
    for (const js::Value& row : rows())
        expect_balanced(row.get_obj(), unchanged, [] {}, "a valid call");
    const js::Object answer = call("pollForEvents", {session, js::Value(0)});
    const js::Array& events = js::find_value(js::find_value(answer, "result").get_obj(), "return").get_array();
    bool delivered = false;
    for (const js::Value& event : events)
        delivered = delivered || js::find_value(event.get_obj(), "method").get_str() == "messageToSend";
    EXPECT_TRUE(delivered) << "testMessageToSend delivered no event";
}

TEST_F(MethodTable, FailingConversionsReleaseWhatWasBuilt)
{
    // Each element in turn replaced by a value of a JSON type it cannot have (a text where
    // anything else is read, an object where a text is read); the wrappers before it are built.
    const js::Value wrong[] = {js::Value("not this"), js::Value(js::Object{{"not", "this"}})};
    for (const js::Value& row : rows()) {
        const std::size_t count = js::find_value(row.get_obj(), "params").get_array().size();
        for (std::size_t position = 0; position < count; ++position) {
            for (const js::Value& value : wrong) {
                expect_balanced(
                    row.get_obj(),
                    [&](const js::Array& params) {
                        js::Array varied = params;
                        varied[position] = value;
                        return varied;
                    },
                    [] {}, "element " + std::to_string(position) + " is " + rpc_test::compact(value));
            }
        }
    }
}

TEST_F(MethodTable, FailedAllocationsReleaseWhatWasBuilt)
{
    for (const js::Value& row : rows()) {
        const std::string name = text_of(row.get_obj(), "name");
        if (name == "startSync" || name == "stopSync" || name == "shutdown")
            continue; // they build no records
        // Allocation n fails, for n = 0, 1, ... until the call needs no more than n.
        long n = 0;
        while (n < 1000 && out_of_memory(expect_balanced(
                               row.get_obj(), unchanged, [n] { tavo_test_fail_alloc_after(n); },
                               "allocation " + std::to_string(n) + " fails")))
            ++n;
        EXPECT_LT(n, 1000) << name << " never got through";
    }
}

} // namespace
