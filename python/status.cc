/*
 * Converts engine statuses into C++ exceptions that the module's translation turns into Python
 * errors. Success and the 0x400 to 0x4ff results pass, two statuses get dedicated standard
 * exceptions, and every other status carries its name, or a hexadecimal text built here without a
 * locale when the engine has no name for it.
 */
#include "status.hh"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "tavo_status.hh"

namespace Tavo::PythonAdapter {

namespace {

// "Tavo 0x" and the status's 32-bit pattern in lower-case hexadecimal, at least four digits.
// Written without any locale.
std::string unnamed_status_text(TAVO_STATUS status)
{
    char digits[8];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits,
                                         static_cast<std::uint32_t>(status), 16);
    (void)ec;  // eight digits always suffice
    const std::size_t length = static_cast<std::size_t>(end - digits);
    std::string text = "Tavo 0x";
    // For example, status 0x21 gives the digits "21" with length 2, so two zeros are added and the
    // text is "Tavo 0x0021".
    if (length < 4)
        text.append(4 - length, '0');
    text.append(digits, length);
    return text;
}

}  // namespace

void _throw_status(TAVO_STATUS status)
{
    const int code = static_cast<int>(status);
    if (code == TAVO_STATUS_OK || (code >= 0x400 && code <= 0x4ff))
        return;
    if (status == TAVO_OUT_OF_MEMORY)
        throw std::bad_alloc();
    if (status == TAVO_ILLEGAL_VALUE)
        throw std::invalid_argument("illegal value");
    const char* name = status_name(status);
    // The fallback text of status_name marks a status that has no name.
    if (std::strcmp(name, "unknown status code") == 0)
        throw std::runtime_error(unnamed_status_text(status));
    throw std::runtime_error(name);
}

void throw_no_result(const char* call)
{
    throw std::runtime_error(std::string(call) + " returned no result");
}

}  // namespace Tavo::PythonAdapter
