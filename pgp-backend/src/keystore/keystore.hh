// The key database "keys.db" of one engine session and its lookups.
//
// Tables: keys (fingerprint, secret flag, certificate bytes), subkeys (key ID -> fingerprint)
// and userids (address under the EMAIL collation -> fingerprint); the last two follow their
// keys row by cascade. Every statement run after opening is one of the named statements below,
// with bound parameters only.
//
// Thread-safety: none. A Keystore is used by the thread running an export on its session, one
// export at a time; sessions share the file through SQLite's locking (WAL, 5 s busy timeout).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hh"
#include "keystore/cert_cache.hh"
#include "keystore/sqlite.hh"
#include "openpgp/cert.hh"
#include "openpgp/fingerprint.hh"
#include "openpgp/verify.hh"
#include "records.hh"

namespace Tavo::Pgp {

struct NamedStatement {
    const char* name;  // as in "preparing <name> query"
    std::string_view sql;
};

// "preparing <name> query", the context of a statement SQLite refused to prepare.
std::string preparing(const NamedStatement& stmt);

// A failure of the database as UnknownDbError with `context`, after the diagnostic record.
inline BackendError db_error(Cause cause, std::string context) {
    return recorded(&BackendError::UnknownDbError, std::move(cause), std::move(context));
}

namespace statements {
extern const NamedStatement cert_find;
extern const NamedStatement tsk_find;
extern const NamedStatement cert_find_with_key;
extern const NamedStatement tsk_find_with_key;
extern const NamedStatement cert_find_by_email;
extern const NamedStatement tsk_find_by_email;
extern const NamedStatement cert_all;
extern const NamedStatement tsk_all;
extern const NamedStatement cert_save_insert_primary;
extern const NamedStatement cert_save_insert_subkeys;
extern const NamedStatement cert_save_insert_userids;
extern const NamedStatement cert_delete;
}  // namespace statements

// What a save reports: whether the stored data was written anew, and, for a certificate with
// secret key material, the identity of its first valid user ID with an address.
struct SaveOutcome {
    std::optional<TavoIdentityTemplate> identity;
    bool changed = false;
};

// A certificate as found, with the secret flag of its row. The certificate is the caller's own
// copy, independent of the cache.
struct CertLookup {
    openpgp::Cert cert;
    bool secret;
};

class Keystore {
public:
    Keystore(Keystore&&) noexcept = default;
    Keystore& operator=(Keystore&&) noexcept = default;

    // Lookups. With `secret_only`, only rows stored with secret = 1 are found.
    // No row: KeyNotFound with the fingerprint, key ID or handle as given.
    Result<CertLookup> cert_find(const openpgp::Fingerprint& fpr, bool secret_only) {
        return cert_find_(conn, fpr, secret_only, cert_cache);
    }
    // Takes the connection and the cache apart so that a writer can call it inside its own
    // transaction on the same connection.
    static Result<CertLookup> cert_find_(sql::Connection& conn, const openpgp::Fingerprint& fpr,
                                         bool secret_only, CertCache& cache);
    // When several certificates hold a key with this ID, the first row SQLite yields wins.
    Result<CertLookup> cert_find_with_key(const openpgp::KeyId& key_id, bool secret_only);
    Result<CertLookup> cert_find_with_key_handle(const openpgp::KeyHandle& handle, bool secret_only);
    // Every stored certificate, in the order SQLite yields them; possibly empty.
    Result<std::vector<CertLookup>> cert_all(bool secret_only);
    // The certificates with a user ID whose address equals `address` under the EMAIL collation.
    Result<std::vector<CertLookup>> cert_find_by_email(std::string_view address, bool secret_only);

    // The one writer: merges `cert` with the stored certificate of its fingerprint and stores
    // the result with its key IDs and addresses, in one transaction (see cert_save.cc).
    // Signature checks go through `verified` when given (the caller's, for this call only).
    Result<SaveOutcome> cert_save(openpgp::Cert cert, openpgp::VerifiedSignatures* verified = nullptr);
    // Saves many certificates in a row while alive: the write-ahead log is checkpointed every
    // kBulkCheckpointPages pages instead of every kCheckpointPages. Each checkpoint copies every
    // page written since the last one and flushes the database; the saves of a bulk touch index
    // pages all over a large file, so the more saves between checkpoints, the more of them share
    // one copy of a page. A longer log costs a little at first (the log file grows, to 16 MiB
    // here), so the interval is a compromise. What is left in the log afterwards is checkpointed
    // by the next commit or the close, as usual.
    class BulkSaves {
    public:
        explicit BulkSaves(sql::Connection& conn) noexcept : conn_(&conn) {
            conn.wal_autocheckpoint(kBulkCheckpointPages);
        }
        BulkSaves(const BulkSaves&) = delete;
        BulkSaves& operator=(const BulkSaves&) = delete;
        ~BulkSaves() { conn_->wal_autocheckpoint(kCheckpointPages); }

    private:
        sql::Connection* conn_;
    };
    static constexpr int kCheckpointPages = 1000;  // SQLite's default
    static constexpr int kBulkCheckpointPages = 4000;
    BulkSaves bulk_saves() noexcept { return BulkSaves(conn); }

    // Deletes the certificate stored under `fpr` (its key and address rows follow by cascade).
    Outcome cert_delete(const openpgp::KeyHandle& fpr);
    // The fingerprints of the certificates a search pattern names (see list_keys.cc).
    Result<std::vector<openpgp::Fingerprint>> list_keys(std::string_view pattern, bool private_only);

    // The certificate of `stored_bytes`, from the cache or parsed (and then cached).
    static Result<openpgp::Cert> parse_cert(CertCache& cache, std::span<const std::uint8_t> stored_bytes);

    sql::Connection& connection() noexcept { return conn; }
    CertCache& cache() noexcept { return cert_cache; }

private:
    friend Result<Keystore> keystore_open(std::optional<std::string_view> directory);
    explicit Keystore(sql::Connection c) : conn(std::move(c)) {}

    Result<CertLookup> find_one_with_key(const std::vector<std::uint8_t>& key_id,
                                         const openpgp::KeyHandle& not_found, bool secret_only);
    Result<std::vector<CertLookup>> find_all(const NamedStatement& stmt, std::optional<std::string_view> address);
    void cache_cert(const CertCache::Digest& digest, openpgp::Cert cert);

    CertCache cert_cache;
    sql::Connection conn;
};

// Opens (creating when missing) "keys.db" in `directory`, or a private in-memory database
// without one, and makes sure the schema exists. Failure: InitCannotOpenDB with the failed
// step's context, after the diagnostic record on standard error.
Result<Keystore> keystore_open(std::optional<std::string_view> directory);

// The database path for a directory: "<directory>/keys.db", one separator.
std::string keys_db_path(std::string_view directory);

}  // namespace Tavo::Pgp
