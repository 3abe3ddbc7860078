/*
 * Builds unsigned test certificates byte by byte and writes the key-store rows for them. key_body
 * makes one key packet body from a seed and an index; synthetic_cert writes the primary key packet
 * (index 0), then one user ID packet per string, then subkey packets with indexes 1 to n, with no
 * signature packets anywhere. store_cert_rows parses those bytes back with parse_or_die and
 * inserts rows in a fixed order: the keys row first, then subkeys rows, then userids rows. Each
 * insert is a prepared statement stepped once. Any failure stops the later inserts.
 */
#include "synthetic_certs.hh"

#include <stdexcept>

#include "keystore/keystore.hh"
#include "keystore/sqlite.hh"
#include "openpgp/packet.hh"
#include "openpgp/userid.hh"

namespace tavo_test {
namespace {

constexpr std::uint8_t kEd25519Oid[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0xDA, 0x47, 0x0F, 0x01};

// Appends v big-endian, most significant byte first: 0x01020304 becomes 01 02 03 04.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// An EdDSA v4 key body whose 32-byte point is derived from (seed, index).
std::vector<std::uint8_t> key_body(std::uint32_t seed, std::uint32_t index, bool secret) {
    std::vector<std::uint8_t> body = {4};
    // The creation time is a fixed base plus the index, so the primary and each subkey of one
    // certificate get different times.
    put32(body, 1700000000u + index);
    body.push_back(22);  // EdDSA
    body.push_back(sizeof kEd25519Oid);
    body.insert(body.end(), std::begin(kEd25519Oid), std::end(kEd25519Oid));
    // 0x0107 is 263 bits: 32 point bytes plus the 0x40 prefix byte, whose highest set bit is bit
    // 6, gives 32*8 + 7.
    body.push_back(0x01);  // 263-bit MPI: 0x40 prefix and the point
    body.push_back(0x07);
    body.push_back(0x40);
    // Eight big-endian words make the 32 point bytes. Word i is the (seed, index) word plus i,
    // wrapping modulo 2^32, so the point changes with both seed and index.
    for (int i = 0; i < 8; ++i) put32(body, seed * 2654435761u + index * 40503u + static_cast<std::uint32_t>(i));
    if (secret) {
        body.push_back(0);  // S2K usage 0: unprotected
        body.push_back(0x00);
        body.push_back(0xFF);  // 255-bit scalar
        std::uint16_t checksum = 0;
        // Byte i of the scalar is seed + i + 1 truncated to 8 bits. For seed 0 the bytes are 1 to
        // 32.
        for (int i = 0; i < 32; ++i) {
            const auto b = static_cast<std::uint8_t>(seed + i + 1);
            body.push_back(b);
            checksum = static_cast<std::uint16_t>(checksum + b);
        }
        // The two-octet checksum of an unprotected secret key sums every octet of the secret MPI,
        // including its two length octets, modulo 65536. For seed 0: 528 + 0 + 255 = 783 = 0x030F,
        // written as 03 0F.
        checksum = static_cast<std::uint16_t>(checksum + 0x00 + 0xFF);
        body.push_back(static_cast<std::uint8_t>(checksum >> 8));
        body.push_back(static_cast<std::uint8_t>(checksum));
    }
    return body;
}

}  // namespace

std::vector<std::uint8_t> synthetic_cert(const CertSpec& spec) {
    std::vector<std::uint8_t> out;
    openpgp::write_packet(out, spec.secret ? openpgp::tag::kSecretKey : openpgp::tag::kPublicKey,
                          key_body(spec.seed, 0, spec.secret));
    // The user ID bytes are the string's bytes as they are, with no terminator.
    for (const std::string& uid : spec.user_ids) {
        openpgp::write_packet(out, openpgp::tag::kUserId,
                              std::span(reinterpret_cast<const std::uint8_t*>(uid.data()), uid.size()));
    }
    // Subkey indexes start at 1 so none repeats the primary's index 0. A count of zero or less
    // writes no subkey.
    for (int i = 1; i <= spec.subkeys; ++i) {
        openpgp::write_packet(out, spec.secret ? openpgp::tag::kSecretSubkey : openpgp::tag::kPublicSubkey,
                              key_body(spec.seed, static_cast<std::uint32_t>(i), spec.secret));
    }
    return out;
}

openpgp::Cert parse_or_die(const std::vector<std::uint8_t>& bytes) {
    auto cert = openpgp::parse_cert(bytes);
    // Throws instead of returning, so a malformed synthetic certificate stops the test rather than
    // storing partial rows.
    if (!cert.ok()) throw std::runtime_error("synthetic certificate does not parse: " + cert.error().to_string());
    return std::move(cert).value();
}

bool store_cert_rows(sqlite3* db, const std::vector<std::uint8_t>& bytes) {
    using Tavo::Pgp::NamedStatement;
    namespace st = Tavo::Pgp::statements;
    const openpgp::Cert cert = parse_or_die(bytes);
    const std::string fpr = cert.fingerprint_hex();

    // Prepares the named SQL, lets bind fill its parameters, and steps once. It is true only when
    // the step ends with SQLITE_DONE. A prepare failure returns false before bind runs.
    auto run = [&](const NamedStatement& named, auto bind) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db, named.sql.data(), static_cast<int>(named.sql.size()), &raw, nullptr) != SQLITE_OK) {
            return false;
        }
        // The statement is held in StmtPtr for the rest of the call, so the early returns below
        // need no explicit cleanup.
        Tavo::Pgp::sql::StmtPtr stmt(raw);
        bind(stmt.get());
        return sqlite3_step(stmt.get()) == SQLITE_DONE;
    };
    // Parameters are the fingerprint, a 0/1 secret flag, and the certificate bytes exactly as
    // passed in, not re-serialized.
    bool ok = run(st::cert_save_insert_primary, [&](sqlite3_stmt* s) {
        sqlite3_bind_text(s, 1, fpr.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(s, 2, cert.has_secret() ? 1 : 0);
        sqlite3_bind_blob(s, 3, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    });
    // The primary's own key ID is included, so a certificate with n subkeys gets n + 1 subkeys
    // rows.
    std::vector<std::string> key_ids = {cert.key_id().hex()};
    for (const auto& sub : cert.subkeys) key_ids.push_back(sub.key.key_id.hex());
    for (const std::string& id : key_ids) {
        // With ok && run, once one insert fails the later statements are not even prepared.
        ok = ok && run(st::cert_save_insert_subkeys, [&](sqlite3_stmt* s) {
                 sqlite3_bind_text(s, 1, id.c_str(), -1, SQLITE_TRANSIENT);
                 sqlite3_bind_text(s, 2, fpr.c_str(), -1, SQLITE_TRANSIENT);
             });
    }
    for (const auto& uid : cert.user_ids) {
        const auto address = openpgp::user_id_address(uid.text());
        // A user ID with no extractable address gets no userids row.
        if (!address) continue;
        ok = ok && run(st::cert_save_insert_userids, [&](sqlite3_stmt* s) {
                 sqlite3_bind_text(s, 1, address->c_str(), -1, SQLITE_TRANSIENT);
                 sqlite3_bind_text(s, 2, fpr.c_str(), -1, SQLITE_TRANSIENT);
             });
    }
    return ok;
}

}  // namespace tavo_test
