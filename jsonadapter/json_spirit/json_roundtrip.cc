// json-roundtrip: reads one JSON document and writes it back.
//
//   json-roundtrip [--options=N] [--precision=N] FILE|-
//
// N for --options is a sum of the writer's option bits (1 pretty, 2 raw UTF-8, 4 16 digits,
// 8 single-line arrays, 16 escape all). Exit 0 with the text and a line break on standard
// output; exit 1 with the reason on standard error for anything else.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "json_spirit.hh"
#include "utf8/utf8.hh"

namespace {

constexpr int kExitFailure = 1;

// Parses the decimal number after `prefix` in `arg`; false if `arg` is not that option.
bool option_value(const std::string& arg, const std::string& prefix, unsigned long& out)
{
    if (arg.compare(0, prefix.size(), prefix) != 0)
        return false;
    const std::string digits = arg.substr(prefix.size());
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos ||
        digits.size() > 9)
        throw std::invalid_argument("bad number in " + arg);
    out = std::stoul(digits);
    return true;
}

std::string read_input(const std::string& path)
{
    std::ostringstream text;
    if (path == "-") {
        text << std::cin.rdbuf();
        if (std::cin.bad())
            throw std::runtime_error("cannot read standard input");
        return text.str();
    }
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    text << file.rdbuf();
    if (file.bad())
        throw std::runtime_error("cannot read " + path);
    return text.str();
}

int run(int argc, char** argv)
{
    unsigned long options = js::none;
    unsigned long precision = 0;
    std::string path;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (option_value(arg, "--options=", options) ||
            option_value(arg, "--precision=", precision))
            continue;
        if (!path.empty() || (arg.size() > 1 && arg[0] == '-'))
            throw std::invalid_argument(
                "usage: json-roundtrip [--options=N] [--precision=N] FILE|-");
        path = arg;
    }
    if (path.empty())
        throw std::invalid_argument("usage: json-roundtrip [--options=N] [--precision=N] FILE|-");

    js::Value value;
    js::read_or_throw(read_input(path), value);
    const std::string text =
        js::write(value, static_cast<int>(options), static_cast<unsigned>(precision));
    std::cout << text << '\n';
    std::cout.flush();
    if (!std::cout)
        throw std::runtime_error("cannot write standard output");
    return EXIT_SUCCESS;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
    } catch (const utf8_exception& e) {
        std::cerr << "cannot write: " << e.reason() << '\n';
    } catch (...) {
        std::cerr << "unknown error\n";
    }
    return kExitFailure;
}
