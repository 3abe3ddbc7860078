// Bodies of the exports that need no key store.
#pragma once

#include <cstddef>

#include "error.hh"
#include "tavo/engine_records.hh"

namespace Tavo::Pgp {

Outcome config_cipher_suite(TavoSession* session, TavoCipherSuite suite);
Outcome cipher_suite_is_supported(TavoSession* session, TavoCipherSuite suite);
Outcome random_bytes(char* buffer, std::size_t len);
Outcome binary_path(const char** path);

}  // namespace Tavo::Pgp
