#include "keystore/keystore.hh"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>

#include "frame.hh"
#include "keystore/email_collation.hh"
#include "openpgp/userid.hh"

namespace Tavo::Pgp {

namespace statements {
// The texts are part of the database's interface: keep them byte for byte.
const NamedStatement cert_find{"cert_find", "SELECT tpk, secret FROM keys WHERE primary_key == ?"};
// The tsk_ variants add secret == 1, so only rows stored as holding secret material match.
const NamedStatement tsk_find{"tsk_find",
                              "SELECT tpk, secret FROM keys\n"
                              "                 WHERE primary_key == ? and secret == 1"};
// cert_save writes one subkeys row for each valid key, the primary included, so a certificate is
// found through its primary key ID as well as through its subkeys' IDs.
const NamedStatement cert_find_with_key{"cert_find_with_key",
                                        "SELECT tpk, secret FROM subkeys\n"
                                        "                LEFT JOIN keys\n"
                                        "                 ON subkeys.primary_key == keys.primary_key\n"
                                        "                WHERE subkey == ?"};
const NamedStatement tsk_find_with_key{"tsk_find_with_key",
                                       "SELECT tpk, secret FROM subkeys\n"
                                       "                LEFT JOIN keys\n"
                                       "                 ON subkeys.primary_key == keys.primary_key\n"
                                       "                WHERE subkey == ? and keys.secret == 1"};
// The userid column is declared COLLATE EMAIL, so == here compares under that collation: a stored
// text and the asked one match when their rank and normalised address agree.
const NamedStatement cert_find_by_email{"cert_find_by_email",
                                        "SELECT tpk, secret FROM userids\n"
                                        "                LEFT JOIN keys\n"
                                        "                 ON userids.primary_key == keys.primary_key\n"
                                        "                WHERE userid == ?"};
const NamedStatement tsk_find_by_email{"tsk_find_by_email",
                                       "SELECT tpk, secret FROM userids\n"
                                       "                LEFT JOIN keys\n"
                                       "                 ON userids.primary_key == keys.primary_key\n"
                                       "               WHERE userid == ? and keys.secret == 1"};
const NamedStatement cert_all{"cert_all", "select tpk, secret from keys"};
const NamedStatement tsk_all{"tsk_all", "select tpk, secret from keys where secret = 1"};
// primary_key is unique, so saving a fingerprint again overwrites its row rather than adding one.
const NamedStatement cert_save_insert_primary{"cert_save_insert_primary",
                                              "INSERT OR REPLACE INTO keys (primary_key, secret, tpk)\n"
                                              "                VALUES (?, ?, ?)"};
// UNIQUE(subkey, primary_key) makes writing the same pair again replace the row instead of
// duplicating it; one subkey ID may still map to several certificates.
const NamedStatement cert_save_insert_subkeys{"cert_save_insert_subkeys",
                                              "INSERT OR REPLACE INTO subkeys (subkey, primary_key)\n"
                                              "                VALUES (?, ?)"};
const NamedStatement cert_save_insert_userids{"cert_save_insert_userids",
                                              "INSERT OR REPLACE INTO userids (userid, primary_key)\n"
                                              "                VALUES (?, ?)"};
// The cascades remove the certificate's subkeys and userids rows with it; cert_delete reads
// sqlite3_changes to tell a missing fingerprint from a deletion.
const NamedStatement cert_delete{"cert_delete", "DELETE FROM keys WHERE primary_key = ?"};
}  // namespace statements

namespace {

// File connections are serialised by SQLite's own mutex and keep a private page cache; the
// in-memory one parses URIs and has no mutex.
constexpr int kFileOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX |
                               SQLITE_OPEN_PRIVATECACHE;
constexpr int kMemoryOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(kFileOpenFlags == 0x50006 && kMemoryOpenFlags == 0x8046);
// Milliseconds, used both as SQLite's busy timeout and as the retry deadline in exec_pragmas.
constexpr int kBusyTimeoutMs = 5000;

// WAL lets readers go on while one session writes; secure_delete makes SQLite overwrite deleted
// content instead of leaving it in free pages.
constexpr std::string_view kPragmas =
    "PRAGMA secure_delete=true;\n"
    "                                PRAGMA foreign_keys=true;\n"
    "                                PRAGMA locking_mode=NORMAL;\n"
    "                                PRAGMA journal_mode=WAL;";

// IF NOT EXISTS lets every open run this on an existing database without touching its tables or
// rows.
constexpr std::string_view kKeysTable =
    "CREATE TABLE IF NOT EXISTS keys (\n"
    "                    primary_key TEXT UNIQUE PRIMARY KEY,\n"
    "                    secret BOOLEAN,\n"
    "                    tpk BLOB\n"
    "                 );\n"
    "                 CREATE INDEX IF NOT EXISTS keys_index\n"
    "                   ON keys (primary_key, secret)";

constexpr std::string_view kSubkeysTable =
    "CREATE TABLE IF NOT EXISTS subkeys (\n"
    "                   subkey TEXT NOT NULL,\n"
    "                   primary_key TEXT NOT NULL,\n"
    "                   UNIQUE(subkey, primary_key),\n"
    "                   FOREIGN KEY (primary_key)\n"
    "                       REFERENCES keys(primary_key)\n"
    "                     ON DELETE CASCADE\n"
    "                 );\n"
    "                 CREATE INDEX IF NOT EXISTS subkeys_index\n"
    "                   ON subkeys (subkey, primary_key)";

// Both the column and its index name the EMAIL collation, so the collation must be registered on
// the connection before this batch runs.
constexpr std::string_view kUseridsTable =
    "CREATE TABLE IF NOT EXISTS userids (\n"
    "                    userid TEXT NOT NULL COLLATE EMAIL,\n"
    "                    primary_key TEXT NOT NULL,\n"
    "                    UNIQUE(userid, primary_key),\n"
    "                    FOREIGN KEY (primary_key)\n"
    "                        REFERENCES keys(primary_key)\n"
    "                      ON DELETE CASCADE\n"
    "                 );\n"
    "                 CREATE INDEX IF NOT EXISTS userids_index\n"
    "                   ON userids (userid COLLATE EMAIL, primary_key)";

}  // namespace

// E.g. "preparing cert_find query", the context of a failed prepare.
std::string preparing(const NamedStatement& stmt) { return std::string("preparing ") + stmt.name + " query"; }

namespace {

// Reads tpk and secret of the current row into an owned copy, which may hold secret keys.
struct StoredRow {
    openpgp::SecretBytes tpk;
    bool secret;
};
Result<StoredRow, Cause> read_row(sql::Statement& stmt) {
    // Column 0 is tpk and column 1 is secret, the order in which every lookup statement selects
    // them.
    auto tpk = stmt.column_blob(0);
    if (!tpk.ok()) return std::move(tpk).error();
    auto secret = stmt.column_int(1);
    if (!secret.ok()) return std::move(secret).error();
    return StoredRow{{tpk.value().begin(), tpk.value().end()}, secret.value() != 0};
}

// Runs a single-row lookup; std::nullopt when there is no row.
Result<std::optional<StoredRow>> find_row(sql::Connection& conn, const NamedStatement& named, std::string_view param) {
    auto stmt = conn.statement(named.sql);
    if (!stmt.ok()) return db_error(std::move(stmt).error(), preparing(named));
    if (auto e = stmt.value().bind({param})) return db_error(std::move(*e), "executing query");
    auto has_row = stmt.value().step();
    if (!has_row.ok()) return db_error(std::move(has_row).error(), "executing query");
    // No row is not an error here; callers decide, e.g. cert_find_ turns it into KeyNotFound.
    if (!has_row.value()) return std::optional<StoredRow>();
    // Only the first row is read; a key ID held by several certificates yields whichever row
    // SQLite returns first.
    auto row = read_row(stmt.value());
    if (!row.ok()) return db_error(std::move(row).error(), "executing query");
    return std::optional<StoredRow>(std::move(row).value());
}

// Switching a fresh file to WAL needs an exclusive lock that SQLite refuses at once, without
// its busy handler, while another session holds the file; wait for it as the busy timeout would.
sql::MaybeCause exec_pragmas(sql::Connection& conn) {
    using Clock = std::chrono::steady_clock;
    // One deadline covers all attempts, so retries stop about 5000 ms after the first one.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
    for (;;) {
        sql::MaybeCause e = conn.exec_batch(kPragmas);
        // The low byte of an extended code is its primary code, so every SQLITE_BUSY variant
        // counts as busy; any other failure returns at once.
        const bool busy = e && (sqlite3_extended_errcode(conn.handle()) & 0xff) == SQLITE_BUSY;
        if (!busy || Clock::now() >= deadline) return e;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// keys.db holds secret keys, so only its owner may read or write it, whatever the umask.
// SQLite gives the journal, WAL and shared-memory files it creates the database file's mode,
// so the database file decides for all of them. A file made before loses its group and other
// bits, and so do companions it left behind. Nothing here fails the open: a path that cannot
// be opened is SQLite's to report.
void keep_private(const std::string& path) {
    // O_EXCL succeeds only when this call creates the file, whose mode is then at most 0600; the
    // fchmod gives back owner bits the umask removed.
    const int created = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (created >= 0) {
        (void)::fchmod(created, S_IRUSR | S_IWUSR);
        ::close(created);
        return;
    }
    // Reached only for a file that already existed; the empty suffix is the database file itself.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const int fd = ::open((path + suffix).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        // Non-regular files are left alone; a 0644 file becomes 0600, keeping only the owner's
        // bits.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
            (void)::fchmod(fd, st.st_mode & S_IRWXU);
        }
        ::close(fd);
    }
}

}  // namespace

std::string keys_db_path(std::string_view directory) {
    std::string path(directory);
    // E.g. "/data" gives "/data/keys.db"; an empty directory gives the relative "keys.db".
    if (!path.empty() && path.back() != '/') path += '/';
    return path + "keys.db";
}

Result<Keystore> keystore_open(std::optional<std::string_view> directory) {
    // No directory means an in-memory database, and path stays empty.
    const std::string path = directory ? keys_db_path(*directory) : std::string();
    const std::string shown = openpgp::utf8_lossy(path);
    auto fail = [](Cause cause, std::string context) {
        return recorded(&BackendError::InitCannotOpenDB, std::move(cause), std::move(context));
    };

    // SQLite as Debian builds it reads any name starting with "file:" as a URI, whatever the
    // open flags say; "./" keeps a relative directory of that name a plain path.
    const std::string file_name = path.starts_with("file:") ? "./" + path : path;
    // Runs before SQLite opens the file, so a newly made database already exists owner-only when
    // SQLite starts writing to it.
    if (directory) keep_private(file_name);
    auto opened = directory ? sql::Connection::open(file_name, kFileOpenFlags)
                            : sql::Connection::open(":memory:", kMemoryOpenFlags);
    if (!opened.ok()) {
        return fail(std::move(opened).error(),
                    directory ? "Opening keys DB ('" + shown + "')" : std::string("Creating in-memory keys DB"));
    }
    sql::Connection conn = std::move(opened).value();

    // The timeout comes first: sessions that start together would otherwise fail at once on
    // each other's locks while switching the fresh file to WAL.
    if (auto e = conn.busy_timeout(kBusyTimeoutMs)) return fail(std::move(*e), "Setting busy time ('" + shown + "')");
    if (auto e = exec_pragmas(conn)) return fail(std::move(*e), "Setting pragmas on keys DB ('" + shown + "')");
    if (auto e = register_email_collation(conn.handle())) return fail(std::move(*e), "Registering EMAIL collation function");
    if (auto e = conn.exec_batch(kKeysTable)) return fail(std::move(*e), "Creating keys table ('" + shown + "')");
    if (auto e = conn.exec_batch(kSubkeysTable)) return fail(std::move(*e), "Creating subkeys table ('" + shown + "')");
    if (auto e = conn.exec_batch(kUseridsTable)) return fail(std::move(*e), "Creating userids table ('" + shown + "')");
    return Keystore(std::move(conn));
}

// Returns a certificate the caller owns. On a hit this is a copy of the cached one; on a miss it
// is the parsed one, after a copy of it went into the cache. Either way, changes made by the
// caller never reach the cache.
Result<openpgp::Cert> Keystore::parse_cert(CertCache& cache, std::span<const std::uint8_t> stored_bytes) {
    TraceScope scope("Keystore::parse_cert");
    const CertCache::Digest digest = CertCache::digest_of(stored_bytes);
    // Counted before the lookup, so both traces show the size the cache had when it was asked,
    // e.g. "w/3 of 32 entries".
    const std::size_t entries = cache.size();
    auto looked_up = [&](const openpgp::Cert& cert, const char* result) {
        return "Looking up " + cert.fingerprint_hex() + " in cache (w/" + std::to_string(entries) + " of " +
               std::to_string(CertCache::kCapacity) + " entries) -> " + result;
    };

    if (const openpgp::Cert* cached = cache.find(digest)) {
        scope.trace([&] { return looked_up(*cached, "hit!"); });
        // Copied at once, since the pointer holds only until the cache changes again.
        return openpgp::Cert(*cached);
    }
    auto parsed = openpgp::parse_cert(stored_bytes);
    if (!parsed.ok()) {
        // Bytes that fail to parse give GetKeyFailed, not a database error, and nothing is cached
        // for them.
        return recorded(&BackendError::GetKeyFailed, Cause::from(parsed.error()), "Parsing certificate");
    }
    scope.trace([&] { return looked_up(parsed.value(), "miss!"); });
    // put takes its certificate by value, so this stores a copy, and the parsed one is still
    // returned.
    cache.put(digest, parsed.value());
    return std::move(parsed).value();
}

Result<CertLookup> Keystore::cert_find_(sql::Connection& conn, const openpgp::Fingerprint& fpr, bool secret_only,
                                        CertCache& cache) {
    TraceScope scope("Keystore::cert_find_");
    const NamedStatement& named = secret_only ? statements::tsk_find : statements::cert_find;
    auto row = find_row(conn, named, fpr.hex());
    if (!row.ok()) return std::move(row).error();
    if (!row.value()) return BackendError::KeyNotFound(openpgp::KeyHandle(fpr));
    StoredRow& stored = *row.value();
    scope.trace([&] { return "Got " + std::to_string(stored.tpk.size()) + " bytes of certificate data"; });
    auto cert = parse_cert(cache, stored.tpk);
    if (!cert.ok()) return std::move(cert).error();
    return CertLookup{std::move(cert).value(), stored.secret};
}

Result<CertLookup> Keystore::find_one_with_key(const std::vector<std::uint8_t>& key_id,
                                               const openpgp::KeyHandle& not_found, bool secret_only) {
    const NamedStatement& named = secret_only ? statements::tsk_find_with_key : statements::cert_find_with_key;
    auto row = find_row(conn, named, openpgp::hex_upper(key_id));
    if (!row.ok()) return std::move(row).error();
    // KeyNotFound names the handle the caller gave, which may be a full fingerprint even though
    // only its key ID was searched.
    if (!row.value()) return BackendError::KeyNotFound(not_found);
    auto cert = parse_cert(cert_cache, row.value()->tpk);
    if (!cert.ok()) return std::move(cert).error();
    return CertLookup{std::move(cert).value(), row.value()->secret};
}

Result<CertLookup> Keystore::cert_find_with_key(const openpgp::KeyId& key_id, bool secret_only) {
    const openpgp::KeyHandle handle(key_id);
    // The handle built from the key ID serves both as the searched bytes and as the not-found
    // report.
    return find_one_with_key(handle.bytes(), handle, secret_only);
}

Result<CertLookup> Keystore::cert_find_with_key_handle(const openpgp::KeyHandle& handle, bool secret_only) {
    // A fingerprint handle is searched by its key ID, so any certificate with a key of that ID
    // matches, and the first row found is returned.
    return find_one_with_key(handle.key_id().bytes(), handle, secret_only);
}

// Collects every row into one vector; a row that fails to read or parse fails the whole call and
// drops what was already found.
Result<std::vector<CertLookup>> Keystore::find_all(const NamedStatement& named, std::optional<std::string_view> address) {
    auto stmt = conn.statement(named.sql);
    if (!stmt.ok()) return db_error(std::move(stmt).error(), preparing(named));
    // Without an address the statement has no parameter, and an empty list is bound.
    sql::MaybeCause bound = address ? stmt.value().bind({*address}) : stmt.value().bind({});
    if (bound) return db_error(std::move(*bound), "executing query");

    std::vector<CertLookup> found;
    for (;;) {
        auto has_row = stmt.value().step();
        if (!has_row.ok()) {
            return recorded_unknown_error(std::move(has_row).error(), "parsing result");
        }
        if (!has_row.value()) return found;
        auto row = read_row(stmt.value());
        if (!row.ok()) return recorded_unknown_error(std::move(row).error(), "parsing result");
        auto cert = parse_cert(cert_cache, row.value().tpk);
        if (!cert.ok()) return std::move(cert).error();
        found.push_back({std::move(cert).value(), row.value().secret});
    }
}

Result<std::vector<CertLookup>> Keystore::cert_all(bool secret_only) {
    // Returns all certificates, or only those stored with secret material.
    return find_all(secret_only ? statements::tsk_all : statements::cert_all, std::nullopt);
}

Result<std::vector<CertLookup>> Keystore::cert_find_by_email(std::string_view address, bool secret_only) {
    // The address is matched under the EMAIL collation, so every certificate with a user ID of
    // that normalised address is returned.
    return find_all(secret_only ? statements::tsk_find_by_email : statements::cert_find_by_email, address);
}

}  // namespace Tavo::Pgp
