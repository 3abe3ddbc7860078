/*
 * Turns the engine's fingerprint strings into key handles and resolves a handle to a stored
 * certificate through its version-4 fingerprint.
 */
#include "ops/fpr_arg.hh"

#include <algorithm>
#include <array>

#include "frame.hh"
#include "openpgp/userid.hh"

namespace Tavo::Pgp {

Result<openpgp::KeyHandle> parse_fpr_arg(const char* fpr) {
    openpgp::Result<openpgp::KeyHandle> parsed = openpgp::parse_fingerprint_lenient(openpgp::utf8_lossy(std::string_view(fpr)));
    if (parsed) return std::move(parsed).value();
    return recorded_unknown_error(Cause::from(parsed.error()), "Not a fingerprint");
}

Result<CertLookup> find_cert_by_fpr(Keystore& keystore, const openpgp::KeyHandle& handle, bool secret_only) {
    // The version check comes before the copy: only a version-4 handle's bytes are copied into the
    // fixed-size fingerprint array.
    if (handle.fingerprint_version() != 4) return BackendError::KeyNotFound(handle);
    std::array<std::uint8_t, openpgp::Fingerprint::kSize> bytes{};
    std::copy(handle.bytes().begin(), handle.bytes().end(), bytes.begin());
    return keystore.cert_find(openpgp::Fingerprint(bytes), secret_only);
}

}  // namespace Tavo::Pgp
