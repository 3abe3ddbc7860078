// Reads arbitrary bytes with both entry points and writes whatever was built. Both entry points
// must agree, a successful read must write text that reads again, and nothing may crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "json_spirit/json_spirit.hh"
#include "utf8/utf8.hh"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    js::Value value;
    const bool read_ok = js::read(text, value);

    js::Value positioned;
    bool positioned_ok = true;
    try {
        js::read_or_throw(text, positioned);
    } catch (const js::Error_position& e) {
        positioned_ok = false;
        if (e.line_ == 0 || e.column_ == 0)
            std::abort();
    } catch (const std::runtime_error&) {
        positioned_ok = false;
    }
    if (read_ok != positioned_ok)
        std::abort();

    // Partial results are written too: they are what a caller sees after a failed read.
    const std::string raw = js::write(value, js::raw_utf8);
    if (js::write(positioned, js::raw_utf8) != raw)
        std::abort();
    try {
        js::write(value, js::pretty_print | js::always_escape_nonascii);
    } catch (const utf8_exception&) {
        // Strings read from text are not checked as UTF-8.
    }

    if (read_ok) {
        js::Value again;
        if (!js::read(raw, again))
            std::abort();
    }
    return 0;
}
