// Method objects and tables: element counts, the order of building, calling, converting and
// destroying wrappers, failures part-way, and the table's names.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json_test_util.hh"
#include "rpc/logger.hh"
#include "rpc/method_objects.hh"
#include "rpc_test_support.hh"

namespace {

using rpc_test::compact;
using rpc_test::failure_of;
using rpc_test::json;

// Initializing a namespace-scope constant runs rpc_test::log_nowhere() once during static
// initialization, before any test body runs.
const bool kQuietLog = rpc_test::log_nowhere();

// Shared by every Probe, by the test lambdas and by SetUp, which clears it. Each test then
// compares the exact sequence of builds, calls, output conversions and destructions that one call
// produced.
std::vector<std::string> events;

// A wrapper that records what happens to it. Its element "fail" makes its construction fail.
template <int N, bool Input = true, bool Output = false>
struct Probe {
    using c_type = int;
    // With false, the wrapper takes no element of "params" and is built from null, though it keeps
    // its own position among the function's arguments.
    static constexpr bool takes_input = Input;
    // With true, the wrapper's to_json result is put into "outParams" after the function has run.
    static constexpr bool is_output = Output;

    // A "fail" string throws before anything is recorded. A failed build therefore leaves neither
    // a "build" nor a "destroy" entry, because the object never finished construction.
    Probe(const js::Value& v, Context*, unsigned position) {
        if (v.type() == js::str_type && v.get_str() == "fail")
            throw std::runtime_error("probe " + std::to_string(N) + " fails");
        events.push_back("build " + std::to_string(N) + " at " + std::to_string(position) + " from " + compact(v));
    }
    ~Probe() { events.push_back("destroy " + std::to_string(N)); }
    // The function receives each wrapper's number as its argument, so in the output test the sum 0
    // + 1 + 2 gives the return value 3.
    int get_value() const { return N; }
    js::Value to_json() const {
        events.push_back("out " + std::to_string(N));
        return js::Value(N);
    }
};

}  // namespace

// Specializes Type2String so each Probe has a type name of the form ProbeN, for example "Probe2".
template <int N, bool Input, bool Output>
struct Type2String<Probe<N, Input, Output>> {
    static js::Value get() { return js::Value("Probe" + std::to_string(N)); }
};

namespace {

class MethodTest : public ::testing::Test {
protected:
    void SetUp() override { events.clear(); }

    // Parses the text as a JSON array and passes it to f as "params", together with the fixture's
    // context.
    js::Value call(const FuncBase& f, const std::string& params) { return f.call(json(params).get_array(), &ctx); }

    rpc_test::TestAdapter adapter;
    std::string client_id;
    // Declared after adapter and client_id, so both are already initialized when ctx is built from
    // them.
    Context ctx{&adapter, client_id};
};

using Events = std::vector<std::string>;

TEST_F(MethodTest, SizeMismatchBuildsNothing) {
    // Only wrappers that take input count toward the expected size: three Probes, minus the hidden
    // Probe 1, give 2. The size check throws before any wrapper is built, which the empty events
    // list confirms.
    Func<int, Probe<0>, Probe<1, false>, Probe<2>> f([](int a, int b, int c) { return a + b + c; });
    EXPECT_EQ(failure_of([&] { call(f, "[1]"); }),
              "Size mismatch: Array has 1 element(s), but I expect 2 element(s)! ");
    EXPECT_EQ(failure_of([&] { call(f, "[1, 2, 3]"); }),
              "Size mismatch: Array has 3 element(s), but I expect 2 element(s)! ");
    EXPECT_TRUE(events.empty());

    // A function with no wrappers expects 0 elements, so even a lone null is refused.
    Func<void> none([] {});
    EXPECT_EQ(failure_of([&] { call(none, "[null]"); }),
              "Size mismatch: Array has 1 element(s), but I expect 0 element(s)! ");
}

TEST_F(MethodTest, OutputsComeLastFirstAfterTheResult) {
    // Trace: wrappers 0, 1 and 2 are built in order and the function returns 3. Outputs are then
    // handled from the last wrapper backward, each one converted and destroyed before the next:
    // out 2, destroy 2, destroy 1, out 0, destroy 0. That order gives outParams [2,0].
    Func<int, Probe<0, true, true>, Probe<1>, Probe<2, true, true>> f([](int a, int b, int c) {
        events.push_back("call");
        return a + b + c;
    });
    EXPECT_EQ(compact(call(f, R"([null, 7, {"x": 1}])")), R"({"outParams":[2,0],"return":3})");
    EXPECT_EQ(events, (Events{"build 0 at 0 from null", "build 1 at 1 from 7", "build 2 at 2 from {\"x\":1}",
                              "call", "out 2", "destroy 2", "destroy 1", "out 0", "destroy 0"}));
}

TEST_F(MethodTest, HiddenArgumentsKeepTheirPositionsAndGetNull) {
    // The two elements "a" and "b" go to positions 1 and 3. Hidden wrappers 0 and 2 are built from
    // null in between, and all four are destroyed in reverse order.
    Func<void, Probe<0, false>, Probe<1>, Probe<2, false>, Probe<3>> f([](int, int, int, int) {});
    EXPECT_EQ(compact(call(f, R"(["a", "b"])")), R"({"outParams":[],"return":null})");
    EXPECT_EQ(events, (Events{"build 0 at 0 from null", "build 1 at 1 from \"a\"", "build 2 at 2 from null",
                              "build 3 at 3 from \"b\"", "destroy 3", "destroy 2", "destroy 1", "destroy 0"}));
}

TEST_F(MethodTest, FailureAtPosition3DestroysTheOthersAndCallsNothing) {
    bool called = false;
    // Because Probe 0 is hidden, params[0..3] feed Probes 1 to 4, and "fail" at params[2] reaches
    // Probe 3. Wrappers 2, 1 and 0 are destroyed in reverse order, Probe 4 is never built, and the
    // function is not called.
    Func<void, Probe<0, false>, Probe<1>, Probe<2>, Probe<3>, Probe<4>> f(
        [&](int, int, int, int, int) { called = true; });
    EXPECT_EQ(failure_of([&] { call(f, R"([1, 2, "fail", 4])"); }), "probe 3 fails");
    EXPECT_FALSE(called);
    EXPECT_EQ(events, (Events{"build 0 at 0 from null", "build 1 at 1 from 1", "build 2 at 2 from 2", "destroy 2",
                              "destroy 1", "destroy 0"}));
}

TEST_F(MethodTest, ThrowingFunctionDestroysAllWrappers) {
    // When the function throws, Probe 0's output is never converted (there is no "out 0" entry),
    // yet both wrappers are still destroyed.
    Func<int, Probe<0, true, true>, Probe<1>> f([](int, int) -> int { throw std::logic_error("engine gone"); });
    EXPECT_EQ(failure_of([&] { call(f, "[0, 1]"); }), "engine gone");
    EXPECT_EQ(events, (Events{"build 0 at 0 from 0", "build 1 at 1 from 1", "destroy 1", "destroy 0"}));
}

TEST_F(MethodTest, FailingOutputConversionFreesEverything) {
    // The engine leaves a text that is not UTF-8; the wrapper still frees it (LeakSanitizer).
    Func<TAVO_STATUS, Out<char*>, Out<message*>> f([](char** text, message** msg) {
        *text = new_string("\xff", 1);
        *msg = new_message(TAVO_dir_outgoing);
        return TAVO_STATUS_OK;
    });
    // rfind with start 0 only tests whether the message begins with this prefix; whatever follows
    // it is not compared.
    EXPECT_EQ(failure_of([&] { call(f, "[null, null]"); }).rfind("Illegal UTF-8 string \"«ff»\"", 0), 0u);
}

// A text whose length the function also gets is read by that length, NULs included; any other
// text reaches it as a NUL-terminated text, so a NUL character is refused, naming the element of
// "params", before the function runs.
TEST_F(MethodTest, ATextWithoutItsLengthMustHoldNoNul) {
    std::string got;
    Func<void, In<c_string>, InLength<>> sized(
        [&](const char* text, std::size_t size) { got.assign(text, size); });
    call(sized, R"(["a\u0000b", null])");
    EXPECT_EQ(got, std::string("a\0b", 3));

    bool called = false;
    // Probe 0 is hidden, so the text is params[1]. The reported "position 1" is the index of the
    // NUL inside "a«00»b".
    Func<void, Probe<0, false>, In<bool>, In<c_string, ParamFlag::NullOkay>> plain(
        [&](int, bool, const char*) { called = true; });
    EXPECT_EQ(failure_of([&] { call(plain, R"([true, "a\u0000b"])"); }),
              "Illegal string \"a«00»b\" at position 1 of params[1]: NUL character");
    // A Language argument is refused the same way; here the NUL is at index 0.
    Func<void, In<Language>> language([&](const char*) { called = true; });
    EXPECT_EQ(failure_of([&] { call(language, R"(["\u0000e"])"); }),
              "Illegal string \"«00»e\" at position 0 of params[0]: NUL character");
    // For a nested record, the error names the member path, params[1].fpr, with the NUL at index 1
    // of "F«00»".
    Func<void, In<stringlist_t*>, In<const Tavo_identity*>> records(
        [&](stringlist_t*, const Tavo_identity*) { called = true; });
    EXPECT_EQ(failure_of([&] { call(records, R"([["a"], {"fpr": "F\u0000"}])"); }),
              "Illegal string \"F«00»\" at position 1 of params[1].fpr: NUL character");
    // None of the three refused calls reached its function, because the NUL check runs before the
    // call.
    EXPECT_FALSE(called);
}

TEST_F(MethodTest, VoidAndValueResults) {
    Func<void> nothing([] {});
    EXPECT_EQ(compact(call(nothing, "[]")), R"({"outParams":[],"return":null})");
    Func<std::string> text([] { return std::string("pong"); });
    EXPECT_EQ(compact(call(text, "[]")), R"({"outParams":[],"return":"pong"})");
    Func<js::Array> array([] { return js::Array{js::Value(1), js::Value("two")}; });
    EXPECT_EQ(compact(call(array, "[]")), R"({"outParams":[],"return":[1,"two"]})");
    // A status result becomes an object holding the decimal code and a hex form with its name; 544
    // is 0x220.
    Func<TAVO_STATUS> status([] { return TAVO_KEY_IMPORTED; });
    EXPECT_EQ(compact(call(status, "[]")),
              R"({"outParams":[],"return":{"status":544,"hex":"0x220 \"TAVO_KEY_IMPORTED\""}})");
}

TEST_F(MethodTest, PlaceholdersOfAnyTypeAreIgnored) {
    // The third element of mime_encode_message's params is a placeholder. Null, a number and an
    // object all succeed, with return status 0 (the first member of the return object) and a
    // string as the first out parameter.
    const FuncBase& encode = *rpc_test::test_table().find("mime_encode_message")->second;
    for (const char* placeholder : {"null", "7", "{\"a\": []}"}) {
        const js::Value answer = call(encode, std::string(R"([{"shortmsg":"hi"}, true, )") + placeholder + "]");
        const js::Object& o = answer.get_obj();
        EXPECT_EQ(js::find_value(o, "return").get_obj()[0].value_.get_int(), 0) << placeholder;
        EXPECT_EQ(js::find_value(o, "outParams").get_array()[0].type(), js::str_type);
    }
}

TEST_F(MethodTest, JavaScriptSignatures) {
    js::Object heading;
    // A separator's signature holds only "separator":true, and calling it returns null whatever it
    // is given.
    Separator().setJavaScriptSignature(heading);
    EXPECT_EQ(compact(js::Value(heading)), R"({"separator":true})");
    EXPECT_TRUE(Separator().call(js::Array(), &ctx).is_null());

    js::Object method;
    // The signature lists the return type and each parameter's direction and type in order, then
    // "separator":false.
    rpc_test::test_table().find("import_key")->second->setJavaScriptSignature(method);
    EXPECT_EQ(
        compact(js::Value(method)),
        R"({"return":"TAVO_STATUS","params":[{"direction":"In","type":"BinaryString"},)"
        R"({"direction":"In","type":"Integer"},{"direction":"Out","type":"IdentityList"}],"separator":false})");
}

TEST(FunctionMapTest, NamesAndDuplicates) {
    // Iteration keeps the order of the initializer list. Two separators may share a name, and find
    // returns the first of them. Lookup is case-sensitive, so "B" is not found.
    const FunctionMap table{
        {"Heading", new Separator},
        {"a", new Func<void>([] {})},
        {"Heading", new Separator},
        {"b", new Func<void>([] {})},
    };
    std::vector<std::string> names;
    for (const auto& [name, method] : table) names.push_back(name + (method->isSeparator() ? "/" : ""));
    EXPECT_EQ(names, (std::vector<std::string>{"Heading/", "a", "Heading/", "b"}));
    EXPECT_EQ(table.find("b")->first, "b");
    EXPECT_EQ(table.find("Heading"), table.begin());
    EXPECT_EQ(table.find("B"), table.end());
    EXPECT_EQ(table.find("zzz"), table.end());

    // The refused lists' objects are deleted (LeakSanitizer would see them otherwise).
    EXPECT_EQ(failure_of([] {
                  FunctionMap t{{"m", new Func<void>([] {})}, {"m", new Func<void>([] {})}};
              }),
              "Duplicate function name \"m\" in FunctionMap!");
    EXPECT_EQ(failure_of([] {
                  // A function that reuses a separator's name is refused. The error names "h" and
                  // is raised before "x" would be considered.
                  FunctionMap t{{"h", new Separator}, {"h", new Func<void>([] {})}, {"x", new Separator}};
              }),
              "Duplicate function name \"h\" in FunctionMap!");
}

}  // namespace
