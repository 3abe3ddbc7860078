// Small, fast certificates for key-store tests and benchmarks.
//
// They are syntactically complete (an Ed25519 primary key packet, user IDs, optional subkeys)
// but unsigned: the key store only parses what it stores, it does not judge validity. The
// `seed` makes every key distinct, so every certificate has its own fingerprint.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "openpgp/cert.hh"

namespace tavo_test {

struct CertSpec {
    std::uint32_t seed;
    std::vector<std::string> user_ids = {};
    bool secret = false;
    int subkeys = 0;
};

// The certificate's binary packets.
std::vector<std::uint8_t> synthetic_cert(const CertSpec& spec);

// Parses `bytes` (which must hold one certificate).
openpgp::Cert parse_or_die(const std::vector<std::uint8_t>& bytes);

// Writes the rows a stored certificate has: keys, one subkeys row per key, one userids row per
// address. `db` must have the EMAIL collation registered. Returns false on an SQLite error.
bool store_cert_rows(sqlite3* db, const std::vector<std::uint8_t>& bytes);

}  // namespace tavo_test
