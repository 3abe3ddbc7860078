/*
 * Implements the exports that need no key store: setting and checking a cipher suite against the
 * range kDefault to kRsa4k, filling a buffer from the system random generator, and the binary path
 * query. Each one checks its pointer argument first and returns IllegalValue for null.
 */
#include "simple_ops.hh"

#include <botan/system_rng.h>

namespace Tavo::Pgp {
namespace {

bool suite_supported(TavoCipherSuite suite) {
    // Any value from kDefault through kRsa4k, both included, counts as supported.
    return suite >= cipher_suite::kDefault && suite <= cipher_suite::kRsa4k;
}

}  // namespace

Outcome config_cipher_suite(TavoSession* session, TavoCipherSuite suite) {
    if (session == nullptr) return BackendError::IllegalValue("session may not be NULL");
    if (!suite_supported(suite)) {
        // An unsupported suite still changes the session: it is reset to kRsa2k before
        // CannotConfig is returned.
        session->cipher_suite = cipher_suite::kRsa2k;
        return BackendError::CannotConfig("cipher suite");
    }
    session->cipher_suite = suite;
    return kSuccess;
}

Outcome cipher_suite_is_supported(TavoSession* session, TavoCipherSuite suite) {
    if (session == nullptr) return BackendError::IllegalValue("session may not be NULL");
    if (!suite_supported(suite)) return BackendError::CannotConfig("cipher suite");
    return kSuccess;
}

Outcome random_bytes(char* buffer, std::size_t len) {
    if (buffer == nullptr) return BackendError::IllegalValue("buffer must not be NULL");
    if (len == 0) return kSuccess;
    // A generator failure throws, which the frame reports as a fault.
    Botan::System_RNG rng;
    rng.randomize(reinterpret_cast<std::uint8_t*>(buffer), len);
    return kSuccess;
}

Outcome binary_path(const char** path) {
    if (path == nullptr) return BackendError::IllegalValue("path must not be NULL");
    *path = nullptr;
    return kSuccess;
}

}  // namespace Tavo::Pgp
