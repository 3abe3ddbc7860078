// Batch front end of the reader for differential_test.py. Reads records "<length>\n<bytes>"
// from standard input until its end; for each writes "ok <end> <length>\n<text>\n" with the
// offset just after the value and the value written with raw_utf8 (with every non-ASCII
// character escaped when the argument --escape is given), or "err 0 <length>\n<reason>\n".

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "json_spirit/json_spirit.hh"
#include "json_spirit/json_spirit_reader_template.hh"
#include "utf8/utf8.hh"

namespace {

void put_record(const char* status, std::size_t end, const std::string& text)
{
    std::cout << status << ' ' << end << ' ' << text.size() << '\n' << text << '\n';
}

} // namespace

int main(int argc, char** argv)
{
    const int options = argc > 1 && std::string(argv[1]) == "--escape" ? js::none : js::raw_utf8;
    std::ios::sync_with_stdio(false);
    std::size_t length = 0;
    while (std::cin >> length) {
        std::cin.get(); // the line feed after the length
        std::string document(length, '\0');
        if (!std::cin.read(document.data(), static_cast<std::streamsize>(length)))
            return 1;
        js::Value value;
        try {
            const auto end = js::read_range_or_throw(document.cbegin(), document.cend(), value);
            put_record("ok", static_cast<std::size_t>(end - document.cbegin()),
                       js::write(value, options));
        } catch (const utf8_exception& e) {
            put_record("err", 0, e.reason());
        } catch (const std::exception& e) {
            put_record("err", 0, e.what());
        } catch (const std::string& reason) {
            put_record("err", 0, reason);
        } catch (const js::Syntax_error<std::string::const_iterator>& e) {
            put_record("err", 0, e.reason);
        }
    }
    return 0;
}
