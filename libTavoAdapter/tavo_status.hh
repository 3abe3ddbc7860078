// Printable names of engine statuses, and the exception for a status that means failure.
#pragma once

#include <stdexcept>
#include <string>

#include "tavo_engine.h"

namespace Tavo {

// A runtime error caused by an engine status. `text` is also what what() returns.
struct RuntimeError : std::runtime_error {
    RuntimeError(const std::string& _text, TAVO_STATUS _status);

    std::string text;
    TAVO_STATUS status;
};

// The enumerator's name of every named status ("TAVO_KEY_NOT_FOUND"), "unknown status code"
// for any other value. The text is static. Thread-safe.
const char* status_name(TAVO_STATUS status);

// The code followed by the quoted name, e.g. 0x220 "TAVO_KEY_IMPORTED" or 0 "TAVO_STATUS_OK";
// codes above 0 in lower-case hexadecimal, others in signed decimal. Accepts every value:
// one without a name gives "unknown status code". Thread-safe.
std::string status_to_string(TAVO_STATUS status);

// Returns for statuses that are results rather than failures: TAVO_STATUS_OK,
// TAVO_KEY_IMPORTED, 0x400 to 0x4ff (decryption and verification results) and
// TAVO_STATEMACHINE_CANNOT_SEND. Otherwise throws std::bad_alloc for TAVO_OUT_OF_MEMORY,
// std::invalid_argument("illegal value") for TAVO_ILLEGAL_VALUE and RuntimeError for the rest.
void throw_status(TAVO_STATUS status);

}  // namespace Tavo
