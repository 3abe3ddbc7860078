/*
 * Builds the script that describes a method table to browser clients. preamble writes fixed type
 * constants and the version variables and ends on the open assignment "var Tavo_functions = ".
 * method_list turns each table entry into one JSON object. script joins a preamble text, that list
 * and kTrailer, so the preamble text must end where the array is meant to go.
 */
#include "method_description.hh"

#include "json_spirit/json_spirit_writer.hh"

namespace method_description {

std::string preamble(std::string_view release_name, std::string_view version, bool add_sharks) {
    std::string text =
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
        "\n";
    text.append("var server_version_name = \"").append(release_name).append("\";\n");
    text.append("var server_version = \"").append(version).append("\";\n");
    text.append("var add_sharks = ").append(add_sharks ? "true" : "false").append(";\n");
    // No semicolon here: the array comes next and kTrailer closes the statement with ";".
    text.append("var Tavo_functions = ");
    return text;
}

std::string method_list(const FunctionMap& table) {
    js::Array entries;
    for (const FunctionMap::Entry& entry : table) {
        js::Object description;
        // "name" goes in first, so it leads every object; a Separator then adds only "separator":
        // true, while a Func adds "return", "params" and "separator".
        description.emplace_back("name", js::Value(entry.first));
        entry.second->setJavaScriptSignature(description);
        entries.push_back(js::Value(std::move(description)));
    }
    return js::write(js::Value(std::move(entries)), js::pretty_print | js::raw_utf8 | js::single_line_arrays);
}

std::string script(std::string_view preamble_text, const FunctionMap& table) {
    std::string text(preamble_text);
    // With an empty table this adds "[ ]", so the script still assigns an array.
    text += method_list(table);
    text += kTrailer;
    return text;
}

}  // namespace method_description
