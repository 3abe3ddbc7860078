// The script that describes a method table: the preamble byte for byte, the layout of the
// method list, and what headings and methods carry.
#include <string>

#include <gtest/gtest.h>

#include "method_description.hh"
#include "json_test_util.hh"
#include "method_objects.hh"
#include "rpc_test_support.hh"

namespace {

const bool kQuietLog = rpc_test::log_nowhere();

// The expected text ends with "var Tavo_functions = " and no line break, so the method list that
// script() writes right after the preamble completes that statement.
TEST(MethodDescription, PreambleIsFixedTextWithVersionAndSharks)
{
    const std::string expected =
        "var Direction = { In:1, Out:2, InOut:3 };\n"
        "var Type = {\n"
        "\t\tBlob    : 10, // binary strings or 'array of octet'\n"
        "\t\tString  : 20, // human-readable, NUL-terminated utf8-encoded strings\n"
        "\t\tStringList: 25,\n"
        "\t\tMessage : 30,\n"
        "\t\tTAVO_color : 50,\n"
        "\t\tTAVO_enc_format: 51,\n"
        "\t\tTAVO_STATUS: 59,\n"
        "\t\tUint16  : 80,\n"
        "\t\tSession : 90 // opaque type. only a special encoded 'handle' is used in JavaScript code\n"
        "\t};\n"
        "\n"
        "var server_version_name = \"Some Name\";\n"
        "var server_version = \"3.22.5\";\n"
        "var add_sharks = false;\n"
        "var Tavo_functions = ";
    // The first two arguments appear only inside the quoted server_version_name and server_version
    // values, and the third argument appears only as the add_sharks literal.
    EXPECT_EQ(method_description::preamble("Some Name", "3.22.5", false), expected);

    std::string with_sharks = expected;
    // The only "false" in the expected text is the add_sharks value, so replacing its five
    // characters with "true" gives "var add_sharks = true;" and leaves the rest of the preamble
    // identical.
    with_sharks.replace(with_sharks.find("false"), 5, "true");
    EXPECT_EQ(method_description::preamble("Some Name", "3.22.5", true), with_sharks);
}

TEST(MethodDescription, MethodListIsPrettyWithPlainArraysOnOneLine)
{
    // "touch" has six wrapper types, but the expected list shows four parameters. The session and
    // the bool marked ParamFlag::NoInput are absent, InOutP<unsigned int> is listed as InOut
    // Integer, and InLength<> is listed as In Integer.
    const FunctionMap table{
        {"Head", new Separator},
        {"ping", new Func<std::string>([] { return std::string("pong"); })},
        {"touch", new Func<TAVO_STATUS, In_Tavo_Session, InOut<message*>, In<bool, ParamFlag::NoInput>,
                           InOutP<unsigned int>, In<c_string>, InLength<>>(
                      [](TAVO_SESSION, message*, bool, unsigned*, const char*, std::size_t) { return TAVO_STATUS_OK; })},
    };
    // The list is indented by four spaces per level, and an empty parameter array is written on
    // one line as "[ ]". A heading carries only its name and "separator" : true, with no "return"
    // or "params".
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
    // script() writes its prefix, then the list, then ";" and the closing comment line, so the
    // prefix's trailing space sits right before the opening bracket.
    EXPECT_EQ(method_description::script("P ", table), "P " + expected + ";\n\n// End of generated file.\n");
}

TEST(MethodDescription, TextsGoOutAsTheyAre)
{
    // The name holds non-ASCII UTF-8 bytes and double quotes. The expected line keeps those bytes
    // as they are and escapes only the quotes.
    const FunctionMap table{{"gr\xc3\xbc\xc3\x9f \"x\"", new Separator}};
    EXPECT_EQ(method_description::method_list(table),
              "[\n    {\n        \"name\" : \"gr\xc3\xbc\xc3\x9f \\\"x\\\"\",\n        \"separator\" : true\n    }\n]");
    // An empty table is written in the same one-line "[ ]" form as an empty parameter array.
    EXPECT_EQ(method_description::method_list(FunctionMap{}), "[ ]");
}

} // namespace
