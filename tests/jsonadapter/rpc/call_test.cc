// JSON-RPC request handling: the order of the checks, the answers' members, the event counter,
// answers for text that is not UTF-8, and masked log lines.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "json_test_util.hh"
#include "rpc/json_rpc.hh"
#include "rpc/log_json.hh"
#include "rpc/logger.hh"
#include "rpc/param_wrappers.hh"
#include "rpc_test_support.hh"
#include "utf8/utf8.hh"

namespace {

using rpc_test::compact;
using rpc_test::json;

// Everything is logged, at every level, so that the log paths run and can be read back.
const std::string kLogPath = rpc_test::log_to_temporary_file("call-test");

// Reads back the whole log file that every test in this file writes to, so later checks search
// text from earlier tests as well.
std::string log_text() {
    return rpc_test::file_text(kLogPath);
}

// These bodies do nothing because only their signatures matter here. They let the SecretFunc
// entries be built with the parameter types of the passphrase methods.
void set_passphrase(TAVO_SESSION, const char*) {}
void set_passphrase_for_new_keys(TAVO_SESSION, bool, const char*) {}
// Throws a value that is not a std::exception, so that the call reaches its catch-all answer.
void throw_int() {
    throw 42;
}

// A method whose parameters are secrets, as those of the server's passphrase methods.
template <class... Args>
class SecretFunc : public Func<void, Args...> {
public:
    using Func<void, Args...>::Func;
    // Returning true makes the log masking treat this method's parameters as secrets, and the
    // masking test depends on this.
    bool paramsAreSecret() const override { return true; }
};

const FunctionMap& call_table() {
    using S = In_Tavo_Session;
    // The table is built once, on the first call. "Message API" is a heading and cannot be called,
    // so requesting it is answered as an unknown method.
    static const FunctionMap table{
        {"Message API", new Separator},
        {"ping", new Func<std::string>([] { return std::string("pong"); })},
        {"echo_text", new Func<std::string, In<std::string>>([](std::string s) { return s; })},
        {"session_only", new Func<TAVO_STATUS, S>([](TAVO_SESSION) { return TAVO_STATUS_OK; })},
        {"length_after_int", new Func<void, In<int>, InLength<>>([](int, std::size_t) {})},
        {"echo_strings", new Func<TAVO_STATUS, S, InOutP<stringlist_t*>>(
                             [](TAVO_SESSION, stringlist_t**) { return TAVO_STATUS_OK; })},
        {"throw_int", new Func<void>(&throw_int)},
        {"config_passphrase", new SecretFunc<S, In<c_string>>(&set_passphrase)},
        {"config_passphrase_for_new_keys",
         new SecretFunc<S, In<bool>, In<c_string>>(&set_passphrase_for_new_keys)},
    };
    return table;
}

class CallTest : public ::testing::Test {
protected:
    // Parses the request text and answers it with this fixture's adapter, exactly as the server
    // would.
    js::Object answer(const std::string& request) { return call(call_table(), json(request).get_obj(), &adapter); }

    // "code message" of an error answer, or "result <json>" of a result answer; and its id.
    std::string outcome(const std::string& request, int* id = nullptr) {
        const js::Object a = answer(request);
        if (id != nullptr) *id = js::find_value(a, "id").get_int();
        const js::Value& error = js::find_value(a, "error");
        // An answer without an error member is reported as "result" followed by its compact JSON.
        // Otherwise it is reported as the error code and message.
        if (error.is_null()) return "result " + compact(js::find_value(a, "result"));
        return std::to_string(js::find_value(error.get_obj(), "code").get_int()) + " " +
               js::find_value(error.get_obj(), "message").get_str();
    }

    rpc_test::TestAdapter adapter;
};

// Starts every request with a valid jsonrpc member and the correct token, then appends the given
// members after a comma. An empty argument leaves only those two members.
std::string with_token(const std::string& members) {
    return std::string(R"({"jsonrpc":"2.0","security_token":")") + rpc_test::kToken + "\"" +
           (members.empty() ? "" : "," + members) + "}";
}

TEST_F(CallTest, ChecksRunInAFixedOrder) {
    struct Case {
        std::string request;
        std::string outcome;
        int id;
    };
    const std::string bad_id = "-32600 Invalid request: no valid member \"id\" found.";
    const std::string token = "-32600 Invalid request: Wrong security token.";
    const std::string pong = R"(result {"outParams":[],"return":"pong"})";
    // The cases show the order of the checks: jsonrpc, then token, then method, then method
    // lookup, then id, then params. Thus "nope" with a string id fails as an unknown method, and a
    // wrong token wins over an unknown method. The id 4294967301 is 2^32 + 5 and is answered as 5.
    // A missing, null or negative id is answered as -1, and so is any request that fails before
    // the id is read.
    const Case cases[] = {
        {with_token(R"("method":"ping")"), pong, -1},
        {with_token(R"("method":"ping","id":null)"), pong, -1},
        {with_token(R"("method":"ping","id":4294967301)"), pong, 5},
        {with_token(R"("method":"ping","id":-1)"), pong, -1},
        {with_token(R"("method":"ping","id":"7")"), bad_id, -1},
        {with_token(R"("method":"nope","id":"7")"), "-32601 Method \"nope\" is unknown to me.", -1},
        {with_token(R"("method":"ping","id":1.5,"params":{})"), bad_id, -1},
        {R"({"jsonrpc":2.0,"method":"ping","id":3})", "-32600 Invalid request: no valid member \"jsonrpc\" found.",
         -1},
        {R"({"jsonrpc":"2.0 ","method":"ping","id":3})",
         "-32600 Invalid request: no valid member \"jsonrpc\" found.", -1},
        {R"({"jsonrpc":"2.0","method":"ping","id":3})", token, -1},
        {R"({"jsonrpc":"2.0","method":"nope","id":3})", token, -1},
        {R"({"jsonrpc":"2.0","security_token":5,"method":"ping"})", token, -1},
        {R"({"jsonrpc":"2.0","security_token":"s3cr3t-tokeN","method":"ping"})", token, -1},
        {with_token(R"("id":3)"), "-32600 Invalid request: no valid member \"method\" found.", -1},
        {with_token(R"("method":["ping"],"id":3)"), "-32600 Invalid request: no valid member \"method\" found.",
         -1},
        {with_token(R"("method":"Message API","id":3)"), "-32601 Method \"Message API\" is unknown to me.", -1},
        {with_token(R"("method":"Ping","id":3)"), "-32601 Method \"Ping\" is unknown to me.", -1},
        {with_token(R"("method":"ping","id":3,"params":{})"),
         "-32600 Invalid request: no valid member \"params\" found.", 3},
        {with_token(R"("method":"ping","id":3,"params":null)"), pong, 3},
        {with_token(R"("method":"ping","id":3,"params":[])"), pong, 3},
        {with_token(R"("method":"ping","id":3,"params":[1])"),
         "-32603 std::exception caught: \"Size mismatch: Array has 1 element(s), but I expect 0 element(s)! \".",
         3},
        {with_token(R"("method":"length_after_int","id":3,"params":[1, null])"),
         "-32603 std::exception caught: \"map::at:  key not found\".", 3},
        {with_token(R"("method":"throw_int","id":3)"), "-32603 Unknown exception occured. :-(", 3},
        {with_token(R"("method":"ping","method":"nope","id":9,"id":"x")"), pong, 9},  // first occurrence counts
    };
    // Each case checks both the outcome text and the id that the answer carries.
    for (const Case& c : cases) {
        int id = 0;
        EXPECT_EQ(outcome(c.request, &id), c.outcome) << c.request;
        EXPECT_EQ(id, c.id) << c.request;
    }
}

TEST_F(CallTest, AnswersHaveTheirMembersInOrder) {
    const js::Object result = answer(with_token(R"("method":"ping","id":1)"));
    // The members must appear in the order jsonrpc, id, thread_id, result.
    EXPECT_EQ(compact(js::Value(result)), R"({"jsonrpc":"2.0","id":1,"thread_id":")" + Logger::thread_id() +
                                              R"(","result":{"outParams":[],"return":"pong"}})");
    EXPECT_EQ(Logger::thread_id().size(), 7u);

    const std::string request = with_token(R"("method":"nope","id":2,"client_id":"c")");
    const js::Object error = answer(request);
    // The id is read after the method name, so an unknown method is answered with -1.
    EXPECT_EQ(compact(js::Value(error)),
              R"({"jsonrpc":"2.0","id":-1,"thread_id":")" + Logger::thread_id() +
                  R"(","error":{"code":-32601,"message":"Method \"nope\" is unknown to me.",)"
                  R"("data":)" +
                  compact(json(request)) + "}}");

    // A null data value leaves the "data" member out of the error altogether.
    const js::Object no_data = make_error(PARSE_ERROR, "bad", js::Value(), 42);
    EXPECT_EQ(compact(js::find_value(no_data, "error")), R"({"code":-32700,"message":"bad"})");
}

TEST_F(CallTest, TheClientIdReachesTheSession) {
    EXPECT_EQ(outcome(with_token(R"("method":"session_only","client_id":"c1")")),
              R"(result {"outParams":[],"return":{"status":0,"hex":"0 \"TAVO_STATUS_OK\""}})");
    EXPECT_EQ(rpc_test::last_session_client(), "c1");
    // A client_id that is not a string reaches the session as an empty text.
    outcome(with_token(R"("method":"session_only","client_id":17)"));
    EXPECT_EQ(rpc_test::last_session_client(), "");
}

TEST_F(CallTest, EventsCarryConsecutiveNumbers) {
    // Each event takes the next value of one counter, so two events made in a row differ by
    // exactly one. The check uses ">= 1" because earlier events in the process may already have
    // advanced the counter.
    const js::Object first = make_request("messageToSend", js::Array{js::Value()});
    const js::Object second = make_request("notifyHandshake", js::Array());
    const std::uint64_t nr = js::find_value(first, "request_nr").get_uint64();
    EXPECT_GE(nr, 1u);
    EXPECT_EQ(js::find_value(second, "request_nr").get_uint64(), nr + 1);
    // An event's members come in the order method, request_nr, thread_id, params.
    EXPECT_EQ(compact(js::Value(second)), R"({"method":"notifyHandshake","request_nr":)" + std::to_string(nr + 1) +
                                              R"(,"thread_id":")" + Logger::thread_id() + R"(","params":[]})");
}

TEST_F(CallTest, TextThatIsNotUtf8IsAnsweredNotThrown) {
    // A string parameter with 0xFF: the parameter check answers, the log lines do not throw.
    EXPECT_EQ(outcome(with_token("\"method\":\"echo_text\",\"id\":4,\"params\":[\"\xff\"]")),
              "-32603 std::exception caught: \"Illegal UTF-8 string \"«ff»\" at position 0: Octet 0xFF is "
              "illegal in UTF-8\".");
    // Texts of string lists are not checked: the answer object carries the bytes as they are;
    // the log line shows U+FFFD for them.
    EXPECT_EQ(
        outcome(with_token("\"method\":\"echo_strings\",\"id\":5,\"params\":[[\"a\xff\"]]")),
        "result {\"outParams\":[[\"a\xff\"]],\"return\":{\"status\":0,\"hex\":\"0 \\\"TAVO_STATUS_OK\\\"\"}}");
    EXPECT_NE(log_text().find("make_result(): result: {\"outParams\":[[\"a\\uFFFD\"]]"), std::string::npos);
}

TEST_F(CallTest, LogLinesMaskTheTokenAndPassphrasesInEveryForm) {
    const std::string secret = "correct horse battery";
    // As a text, as Latin-1 (quoted by the UTF-8 check), inside an array or an object (quoted
    // by the type check), with an element too many, and with a method named twice.
    const std::string params[] = {
        "[\"" + secret + "\"]",         "[\"" + secret + "\xe4\"]", "[[\"" + secret + "\"]]",
        "[{\"p\":\"" + secret + "\"}]", "[\"" + secret + "\",3]",
    };
    for (const std::string& p : params) {
        outcome(with_token(R"("method":"config_passphrase","id":1,"params":)" + p));
        // substr(1) drops the leading "[", so a form such as ["s"] becomes [true,"s"] for the
        // method with the extra bool.
        outcome(with_token(R"("method":"config_passphrase_for_new_keys","id":2,"params":[true,)" + p.substr(1)));
    }
    // The first "method" member counts, so this request runs "ping" with one parameter too many.
    // The duplicated passphrase name must still keep the secret out of the log.
    outcome(with_token(R"("method":"ping","method":"config_passphrase","params":[")" + secret + "\"]"));
    const js::Object unknown = answer(with_token(R"("method":"nope","id":4)"));

    const std::string log = log_text();
    // Searching for a prefix of the secret also catches a quote that shows only part of it.
    EXPECT_EQ(log.find("correct horse"), std::string::npos);
    EXPECT_EQ(log.find(rpc_test::kToken), std::string::npos);
    // The method name stays readable while its parameters are masked as "***", both in the request
    // log and in the make_error data.
    EXPECT_NE(log.find("method_name=\"config_passphrase\"\n"), std::string::npos);
    EXPECT_NE(log.find("params=***"), std::string::npos);
    EXPECT_NE(log.find(R"(make_error(): "***" data: {"jsonrpc":"2.0","security_token":"***",)"),
              std::string::npos);
    EXPECT_NE(log.find(R"("security_token":"***","method":"nope")"), std::string::npos);
    EXPECT_NE(log.find(R"("params":"***")"), std::string::npos);
    // Replies are unchanged.
    EXPECT_EQ(js::find_value(js::find_value(js::find_value(unknown, "error").get_obj(), "data").get_obj(),
                             "security_token")
                  .get_str(),
              rpc_test::kToken);
}

TEST_F(CallTest, ALargeRequestIsMovedIntoItsErrorAndLoggedByAPrefix) {
    const std::string big(1 << 20, 'q');
    js::Object request = json(R"({"jsonrpc":"2.0","method":"nope","security_token":")" +
                              std::string(rpc_test::kToken) + R"(","params":[")" + big + "\"]}")
                             .get_obj();
    const js::Object copy = request;
    const std::size_t log_before = log_text().size();
    // The request is passed as an rvalue. On the error path it is moved into the error's data,
    // which leaves the caller's object empty.
    const js::Object error = call(call_table(), std::move(request), &adapter);
    EXPECT_TRUE(request.empty());
    EXPECT_EQ(compact(js::find_value(js::find_value(error, "error").get_obj(), "data")), compact(js::Value(copy)));
    // The make_error line shows a prefix of the data: a few KiB, not the megabyte.
    EXPECT_LT(log_text().size() - log_before, 3 * kLogValueLimit);

    // A result leaves the request as it was.
    js::Object ping = json(with_token(R"("method":"ping")")).get_obj();
    EXPECT_EQ(compact(js::find_value(call(call_table(), std::move(ping), &adapter), "result")),
              R"({"outParams":[],"return":"pong"})");
    // On the result path nothing is moved, so the ping request keeps its three members: jsonrpc,
    // security_token and method.
    EXPECT_EQ(ping.size(), 3u);
}

TEST_F(CallTest, ErrorAnswersQuoteABoundedPrefixOfTheRequest) {
    const std::string name(kQuoteLimit + 10, 'm');
    EXPECT_EQ(outcome(with_token("\"method\":\"" + name + "\"")),
              "-32601 Method \"" + name.substr(0, kQuoteLimit) + "\xE2\x80\xA6 (4106 bytes)\" is unknown to me.");

    // Without the token: the request is echoed whole while the answer stays within its limit,
    // else by the start of its text; written, its control octets take six octets each.
    const std::string request =
        R"({"jsonrpc":"2.0","method":"nope","params":[")" + std::string(1000, '\x01') + "\"]}";
    const std::string whole = js::write(json(request), js::raw_utf8);
    const auto data_of = [](const std::string& text) {
        return js::find_value(json(text).get_obj(), "error").get_obj();
    };
    // With a 1 MiB limit the whole request fits and is echoed as an object. With 5000 it does not
    // fit, so the data becomes a string holding the first kQuoteLimit bytes, an ellipsis and the
    // total size.
    const std::string echoed = write_answer(answer(request), 0, 1 << 20);
    EXPECT_EQ(compact(js::find_value(data_of(echoed), "data")), whole);
    const std::string cut = write_answer(answer(request), 0, 5000);
    EXPECT_LT(cut.size(), echoed.size());
    EXPECT_EQ(js::find_value(data_of(cut), "data").get_str(),
              whole.substr(0, kQuoteLimit) + "\xE2\x80\xA6 (" + std::to_string(whole.size()) + " bytes)");

    // A body that is no request shows by its quote_prefix.
    const std::string body(10000, '\x01');
    // A body that failed to parse shows as its quote_prefix in the data, not as JSON.
    const std::string parse_error = write_answer(make_parse_error("not JSON", body), 0, 5000);
    EXPECT_EQ(js::find_value(data_of(parse_error), "data").get_str(), quote_prefix(body));
}

TEST(LogJson, PrefixesWithoutInvalidUtf8AndMasksForTopLevelMembers) {
    EXPECT_EQ(json_for_log(js::Value(std::string("é"))), "\"\\u00E9\"");
    EXPECT_EQ(json_for_log(js::Value(std::string("\xff\xc3\xa9"))), "\"\\uFFFD\\u00E9\"");
    EXPECT_EQ(json_for_log(js::Value(std::string("\xff\xc3\xa9")), js::raw_utf8), "\"\xEF\xBF\xBD\xC3\xA9\"");
    // Only a top-level security_token is masked, and a nested one stays as it is. Passing true
    // also masks the whole params value as "***", while a value that is not an object passes
    // through unchanged.
    EXPECT_EQ(
        masked_json_for_log(json(R"({"a":{"security_token":"x"},"security_token":"y","params":[1]})"), false),
        R"({"a":{"security_token":"x"},"security_token":"***","params":[1]})");
    EXPECT_EQ(masked_json_for_log(json(R"({"params":["p"],"method":"config_passphrase"})"), true),
              R"({"params":"***","method":"config_passphrase"})");
    EXPECT_EQ(masked_json_for_log(json(R"("plain")"), true), R"("plain")");
    EXPECT_EQ(
        masked_answer_for_log(
            json(R"({"id":1,"error":{"code":-32603,"message":"quotes p","data":{"params":["p"]}}})").get_obj(),
            true),
        R"({"id":1,"error":{"code":-32603,"message":"***","data":{"params":"***"}}})");
    // With false, a string data is replaced by its length, and "body text" is 9 bytes.
    EXPECT_EQ(masked_answer_for_log(json(R"({"error":{"message":"m","data":"body text"}})").get_obj(), false),
              R"x({"error":{"message":"m","data":"(9 bytes)"}})x");

    // Long values, names and texts show their first kLogValueLimit bytes, then the cut mark,
    // never a split character.
    std::string accents = "a";
    // The leading "a" moves every two-byte character off even offsets, so a cut made at a fixed
    // byte count can land inside a character unless the cutter avoids it.
    for (int i = 0; i < 3000; ++i) accents += "é";
    struct Case {
        std::string line;
        const char* why;
    };
    const Case cases[] = {
        {json_for_log(js::Value(js::Array(3000, js::Value(1)))), "array"},
        {json_for_log(js::Value(std::string(9000, 'x'))), "string"},
        {json_for_log(js::Value("a" + std::string(3000, '\0')), js::raw_utf8), "escapes"},
        {masked_json_for_log(js::Value(js::Object{js::Pair(std::string(9000, 'n'), js::Value(1))}), false),
         "name"},
        {masked_json_for_log(js::Value(js::Object(2000, js::Pair("k", js::Value("v")))), false), "members"},
        {text_for_log(accents), "text"},
        {json_for_log(js::Value(accents), js::raw_utf8), "raw string"},
    };
    // Every line must stay within 8 bytes of kLogValueLimit on either side, end with kLogCut, and
    // remain valid UTF-8.
    for (const Case& c : cases) {
        EXPECT_LE(c.line.size(), kLogValueLimit + kLogCut.size() + 8) << c.why;
        EXPECT_GE(c.line.size(), kLogValueLimit - 8) << c.why;
        EXPECT_EQ(c.line.substr(c.line.size() - kLogCut.size()), kLogCut) << c.why;
        EXPECT_NO_THROW(assert_utf8(c.line)) << c.why;
    }
    // A value well under the limit is written whole, with no cut mark.
    EXPECT_EQ(json_for_log(js::Value(std::string(100, 'x'))), "\"" + std::string(100, 'x') + "\"");
}

}  // namespace
