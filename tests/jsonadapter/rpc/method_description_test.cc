// The script that describes a method table: the preamble byte for byte, the layout of the
// method list, and what headings and methods carry.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "rpc/method_description.hh"
#include "json_test_util.hh"
#include "rpc/method_objects.hh"
#include "rpc_test_support.hh"

namespace {

// Evaluated during static initialisation so nothing is logged; only the call matters.
const bool kQuietLog = rpc_test::log_nowhere();

// The fixed lines are compared byte for byte over HTTP; here, what the preamble takes in.
TEST(MethodDescription, PreambleEndsWithVersionAndSharks) {
    // The preamble is 16 lines and ends with "var Tavo_functions = ", so the method list has to
    // follow it directly.
    const std::string text = method_description::preamble("Some Name", "1.2.3", false);
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 16);
    EXPECT_EQ(text.substr(0, text.find('\n') + 1), "var Direction = { In:1, Out:2, InOut:3 };\n");
    const std::string tail =
        "\t};\n\nvar server_version_name = \"Some Name\";\nvar server_version = \"1.2.3\";\n"
        "var add_sharks = false;\nvar Tavo_functions = ";
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    // The last argument only switches add_sharks between false and true.
    const std::string with_sharks = method_description::preamble("Some Name", "1.2.3", true);
    const std::string sharks = "\nvar add_sharks = true;\nvar Tavo_functions = ";
    EXPECT_EQ(with_sharks.substr(with_sharks.size() - sharks.size()), sharks);
}

TEST(MethodDescription, MethodListIsPrettyWithPlainArraysOnOneLine) {
    // Of the six parameters of "touch", four are listed. The session and the bool marked NoInput
    // get no entry, and InLength<> shows up as an In Integer.
    const FunctionMap table{
        {"Head", new Separator},
        {"ping", new Func<std::string>([] { return std::string("pong"); })},
        {"touch",
         new Func<TAVO_STATUS, In_Tavo_Session, InOut<message*>, In<bool, ParamFlag::NoInput>,
                  InOutP<unsigned int>, In<c_string>, InLength<>>(
             [](TAVO_SESSION, message*, bool, unsigned*, const char*, std::size_t) { return TAVO_STATUS_OK; })},
    };
    // Four-space indentation; an empty params list is written "[ ]" on one line.
    const std::string expected = R"([
    {
        "name" : "Head",
        "separator" : true
    },
    {
        "name" : "ping",
        "return" : "String",
        "params" : [ ],
        "separator" : false
    },
    {
        "name" : "touch",
        "return" : "TAVO_STATUS",
        "params" : [
            {
                "direction" : "InOut",
                "type" : "Message"
            },
            {
                "direction" : "InOut",
                "type" : "Integer"
            },
            {
                "direction" : "In",
                "type" : "String"
            },
            {
                "direction" : "In",
                "type" : "Integer"
            }
        ],
        "separator" : false
    }
])";
    EXPECT_EQ(method_description::method_list(table), expected);
    // The script is the preamble text given, the list, then ";", a blank line and the closing
    // comment line.
    EXPECT_EQ(method_description::script("P ", table), "P " + expected + ";\n\n// End of generated file.\n");
}

TEST(MethodDescription, TextsGoOutAsTheyAre) {
    // UTF-8 bytes in a name pass through unescaped, and only the quotes get a backslash.
    const FunctionMap table{{"gr\xc3\xbc\xc3\x9f \"x\"", new Separator}};
    EXPECT_EQ(
        method_description::method_list(table),
        "[\n    {\n        \"name\" : \"gr\xc3\xbc\xc3\x9f \\\"x\\\"\",\n        \"separator\" : true\n    }\n]");
    // An empty table gives "[ ]" with no line feeds.
    EXPECT_EQ(method_description::method_list(FunctionMap{}), "[ ]");
}

}  // namespace
