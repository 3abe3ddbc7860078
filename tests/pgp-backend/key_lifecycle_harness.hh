// Helpers for the tests of key generation, renewal and revocation: the three exports with
// their arguments as plain values, and the certificate they left in keys.db.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "engine_status.hh"
#include "message_harness.hh"
#include "openpgp/cert.hh"

namespace tavo_test {

inline constexpr std::int64_t kDay = 86400;
inline constexpr std::int64_t kYear = 365 * kDay;
// How long a new certificate is valid: 1092 days.
inline constexpr std::int64_t kCertificateLifetime = 94348800;

// Seconds since the epoch now.
std::int64_t seconds_now();

// The identity fields key generation reads.
struct IdentityArgs {
    std::optional<std::string> address = "alice@example.org";
    std::optional<std::string> username = "Alice Example";
    std::uint32_t flags = 0;
};

// What key generation left in the identity.
struct Generated {
    std::int32_t status;
    std::string fpr;   // the identity's fpr afterwards
    bool fpr_kept;     // the identity still holds the text it had before the call
};

// The UTC calendar time of `seconds`, as the engine fills its timestamp record.
std::tm utc_tm(std::int64_t seconds);

class KeyLifecycleTest : public MessageTest {
protected:
    // _pgp_generate_keypair on an identity whose fpr holds an old text beforehand.
    Generated generate(const IdentityArgs& identity = {}, std::time_t when = 0);
    // The session's new-key passphrase switch (the byte as the engine stores it) and the
    // generation passphrase (nullopt: none).
    void new_key_passphrase(std::uint8_t switch_byte, std::optional<std::string> passphrase);

    std::int32_t renew(const std::string& fpr, std::int64_t expiration) { return renew(fpr, utc_tm(expiration)); }
    std::int32_t renew(const std::string& fpr, const std::tm& expiration);
    std::int32_t revoke(const std::string& fpr, const char* reason);

    // The certificate stored under `fpr` (secret keys included), as keys.db holds it.
    openpgp::Cert stored_cert(const std::string& fpr);
    // pgp_export_keydata's armored text ("" on failure).
    std::string exported(const std::string& fpr, bool secret);
    bool expired(const std::string& fpr, std::int64_t when);

private:
    std::string generation_passphrase_;
};

}  // namespace tavo_test
