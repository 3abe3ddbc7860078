/*
 * Tests the keystore: the ordering of user IDs by address, lookups by fingerprint, key ID, key
 * handle and address, and filtering by secret keys. They also cover the certificate cache and
 * statement cache with their bounds, row deletion, failures on unreadable rows, and how the
 * database file is found, shared, protected and rejected. The KeystoreTest fixture opens a fresh
 * keystore in a temporary directory for each test and writes synthetic certificates straight into
 * its tables with store_cert_rows. Expectations then go through the Keystore methods, raw SQL
 * counts or captured trace lines, so tracing must be on before the first keystore opens.
 */
#include <string>
#include <vector>

#include <sqlite3.h>
#include <sys/stat.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine_harness.hh"
#include "frame.hh"
#include "keystore/email_collation.hh"
#include "keystore/keystore.hh"
#include "synthetic_certs.hh"

namespace {

using namespace Tavo::Pgp;
using namespace tavo_test;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Cache hits and misses are visible only in the trace; switch it on before first use.
const bool kTraceSwitchedOn = [] { return setenv("TAVO_TRACE", "", 1) == 0; }();

// Reduces a comparison result to -1, 0 or 1, so cases state only the order and not the size of the
// difference; for example 7 gives (1) - (0) = 1.
int sign(int v) { return (v > 0) - (v < 0); }

// Each pair is also compared swapped, so the ordering must be antisymmetric as well as match the
// expected direction.
TEST(EmailCollation, OrdersUserIdsByNormalisedAddress) {
    struct Case {
        const char* a;
        const char* b;
        int order;
        const char* why;
    };
    const Case cases[] = {
        {"Alice <alice@example.org>", "ALICE@Example.ORG", 0, "name and angle brackets, other letter case"},
        {"bob@b\xC3\xBC" "cher.example", "bob@xn--bcher-kva.example", 0, "IDNA form of the domain"},
        {"a@example.org", "a@example.orh", -1, "one letter of the domain"},
        {"a@example.org", "a@example.org.uk", -1, "prefix sorts first"},
        {"Alice", "a@example.org", -1, "no address before every address"},
        {"Alice", "Bob (the builder)", 0, "all texts without address are equal"},
        {"Alice <unclosed", "Alice", -1, "unusable before no address"},
        {"Alice <unclosed", "<a@b.c> trailing", 0, "all unusable texts are equal"},
        {"a@@b.example", "Alice", 0, "two at-signs: no address, like a bare name"},
        {"<xmpp:alice@example.org>", "a@example.org", 1, "a URI is an address too"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sign(email_collation(c.a, c.b)), c.order) << c.why;
        EXPECT_EQ(sign(email_collation(c.b, c.a)), -c.order) << c.why << " (swapped)";
    }
}

class KeystoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Stops the test if setenv failed, since several tests below read trace lines that would
        // otherwise never appear.
        ASSERT_TRUE(kTraceSwitchedOn);
        auto opened = keystore_open(dir.str());
        ASSERT_TRUE(opened.ok());
        // The keystore is held in an optional so the fixture only gets one after keystore_open has
        // succeeded.
        store.emplace(std::move(opened).value());
    }

    // Writes the certificate's rows directly through the raw connection and returns its bytes, so
    // tests can parse them for fingerprints and user IDs.
    std::vector<std::uint8_t> add(const CertSpec& spec) {
        auto bytes = synthetic_cert(spec);
        EXPECT_TRUE(store_cert_rows(store->connection().handle(), bytes));
        return bytes;
    }

    int count(const char* sql) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(store->connection().handle(), sql, -1, &stmt, nullptr);
        // Gives -1 when no row comes back, including when preparing failed and stmt stayed null,
        // so a broken query fails the count expectation instead of reading as zero.
        const int n = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : -1;
        sqlite3_finalize(stmt);
        return n;
    }

    TempDir dir;
    std::optional<Keystore> store;
};

TEST_F(KeystoreTest, UnknownFingerprintIsKeyNotFoundWithoutDiagnostics) {
    const auto cert = parse_or_die(synthetic_cert({.seed = 7}));
    CaptureStderr();
    // The certificate was only built, never stored, so the lookup must miss; status 0x201 and no
    // "Error: " record show that not-found is reported without a diagnostic.
    auto found = store->cert_find(cert.fingerprint(), false);
    const std::string err = GetCapturedStderr();
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().status(), 0x201);
    EXPECT_EQ(found.error().display(), "Key " + cert.fingerprint_hex() + " not present in database");
    EXPECT_EQ(err.find("Error: "), std::string::npos) << err;
}

TEST_F(KeystoreTest, SecretOnlyLookupsSkipPublicCertificates) {
    const auto pub = parse_or_die(add({.seed = 1, .user_ids = {"pub@example.org"}}));
    const auto sec = parse_or_die(add({.seed = 2, .user_ids = {"sec@example.org"}, .secret = true}));

    // The public certificate is present, but a secret-only lookup must still refuse it.
    EXPECT_FALSE(store->cert_find(pub.fingerprint(), true).ok());
    auto found = store->cert_find(sec.fingerprint(), true);
    ASSERT_TRUE(found.ok());
    EXPECT_TRUE(found.value().secret);
    EXPECT_TRUE(found.value().cert.has_secret());

    auto all_secret = store->cert_all(true);
    ASSERT_TRUE(all_secret.ok());
    ASSERT_EQ(all_secret.value().size(), 1u);
    EXPECT_EQ(all_secret.value()[0].cert.fingerprint(), sec.fingerprint());
    // A secret-only address lookup with nothing secret is an empty list, not an error.
    EXPECT_EQ(store->cert_find_by_email("pub@example.org", true).value().size(), 0u);
}

TEST_F(KeystoreTest, SecondLookupHitsTheCache) {
    const auto cert = parse_or_die(add({.seed = 3, .user_ids = {"a@example.org"}}));
    const std::string fpr = cert.fingerprint_hex();
    CaptureStderr();
    // The first lookup parses and caches the certificate with the cache still empty; the second
    // finds it with one entry.
    ASSERT_TRUE(store->cert_find(cert.fingerprint(), false).ok());
    ASSERT_TRUE(store->cert_find(cert.fingerprint(), false).ok());
    const std::string trace = GetCapturedStderr();
    EXPECT_THAT(trace, HasSubstr("Keystore::cert_find_: Got "));
    EXPECT_THAT(trace, HasSubstr(" Keystore::parse_cert: Looking up " + fpr + " in cache (w/0 of 32 entries) -> miss!\n"));
    EXPECT_THAT(trace, HasSubstr(" Keystore::parse_cert: Looking up " + fpr + " in cache (w/1 of 32 entries) -> hit!\n"));
}

TEST_F(KeystoreTest, LeastRecentlyUsedEntryIsEvictedAtThe33rd) {
    std::vector<openpgp::Fingerprint> fprs;
    // Looking up all 33 in order fills the 32 slots and then evicts fprs[0], the least recently
    // used.
    for (std::uint32_t i = 0; i < 33; ++i) fprs.push_back(parse_or_die(add({.seed = 100 + i})).fingerprint());
    for (const auto& f : fprs) ASSERT_TRUE(store->cert_find(f, false).ok());
    EXPECT_EQ(store->cache().size(), CertCache::kCapacity);

    CaptureStderr();
    // fprs[32] went in last and is a hit at 32 of 32; fprs[0] was evicted by it and is a miss.
    ASSERT_TRUE(store->cert_find(fprs[32], false).ok());
    ASSERT_TRUE(store->cert_find(fprs[0], false).ok());
    const std::string trace = GetCapturedStderr();
    EXPECT_THAT(trace, HasSubstr(fprs[32].hex() + " in cache (w/32 of 32 entries) -> hit!"));
    EXPECT_THAT(trace, HasSubstr(fprs[0].hex() + " in cache (w/32 of 32 entries) -> miss!"));
}

TEST_F(KeystoreTest, ChangingAFoundCertificateDoesNotChangeTheStore) {
    const auto cert = parse_or_die(add({.seed = 4, .user_ids = {"a@example.org"}}));
    auto first = store->cert_find(cert.fingerprint(), false);
    ASSERT_TRUE(first.ok());
    // Changes only the returned certificate; the next lookup, served from the cache, must still
    // show the stored user ID.
    first.value().cert.user_ids.clear();
    auto second = store->cert_find(cert.fingerprint(), false);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second.value().cert.user_ids.size(), 1u);
}

TEST_F(KeystoreTest, KeyIdAndHandleLookupsFindTheHoldingCertificate) {
    // Uses the second subkey, so the lookup has to resolve a key that is neither the primary nor
    // the first subkey.
    const auto cert = parse_or_die(add({.seed = 5, .subkeys = 2}));
    const openpgp::Key& sub = cert.subkeys[1].key;

    auto by_id = store->cert_find_with_key(sub.key_id, false);
    ASSERT_TRUE(by_id.ok());
    EXPECT_EQ(by_id.value().cert.fingerprint(), cert.fingerprint());

    auto by_handle = store->cert_find_with_key_handle(openpgp::KeyHandle(sub.fingerprint), false);
    ASSERT_TRUE(by_handle.ok());
    EXPECT_EQ(by_handle.value().cert.fingerprint(), cert.fingerprint());

    const auto other = parse_or_die(synthetic_cert({.seed = 6}));
    // This certificate was never stored; the error must carry the handle in the kind it was given,
    // a fingerprint.
    auto missing = store->cert_find_with_key_handle(openpgp::KeyHandle(other.fingerprint()), false);
    ASSERT_FALSE(missing.ok());
    ASSERT_NE(missing.error().key_handle(), nullptr);
    EXPECT_TRUE(missing.error().key_handle()->is_fingerprint()) << "reported as given";
    EXPECT_EQ(missing.error().display(), "Key " + other.fingerprint_hex() + " not present in database");
}

TEST_F(KeystoreTest, AddressLookupUsesTheEmailCollation) {
    // Both user IDs name one address, differing in letter case and in Unicode versus IDNA domain
    // form; with Bob's row the table must hold just 2 rows.
    const auto alice = parse_or_die(add({.seed = 8, .user_ids = {"Alice <alice@b\xC3\xBC" "cher.example>", "ALICE@xn--bcher-kva.example"}}));
    add({.seed = 9, .user_ids = {"Bob <bob@example.org>"}});
    EXPECT_EQ(count("SELECT count(*) FROM userids"), 2) << "two forms of one address share a row";

    // Queries in IDNA form, in mixed case with an uppercase umlaut, and as a full user ID with a
    // name must all reach Alice.
    for (const char* query : {"alice@xn--bcher-kva.example", "Alice@B\xC3\x9C" "CHER.example",
                              "A. Person <ALICE@bücher.example>"}) {
        auto found = store->cert_find_by_email(query, false);
        ASSERT_TRUE(found.ok()) << query;
        ASSERT_EQ(found.value().size(), 1u) << query;
        EXPECT_EQ(found.value()[0].cert.fingerprint(), alice.fingerprint()) << query;
    }
    EXPECT_EQ(store->cert_find_by_email("carol@example.org", false).value().size(), 0u);
}

TEST_F(KeystoreTest, UnparsableRowFailsTheListWithOneRecord) {
    auto empty = store->cert_all(false);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty.value().empty());

    add({.seed = 10});
    // The tpk blob 0x01 0x02 is not a certificate; one bad row fails the whole list with status
    // 0x203.
    ASSERT_EQ(sqlite3_exec(store->connection().handle(),
                           "INSERT INTO keys (primary_key, secret, tpk) VALUES ('00', 0, x'0102')", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    CaptureStderr();
    auto all = store->cert_all(false);
    const std::string err = GetCapturedStderr();
    ASSERT_FALSE(all.ok());
    EXPECT_EQ(all.error().status(), 0x203);
    EXPECT_EQ(all.error().display(), "Getting key: Parsing certificate");
    std::size_t records = 0;
    // Counts the "Error: " records, which must be exactly one even though the failure passes
    // through nested calls.
    for (std::size_t at = err.find("Error: "); at != std::string::npos; at = err.find("Error: ", at + 1)) ++records;
    EXPECT_EQ(records, 1u) << err;
    EXPECT_THAT(err, HasSubstr(": Parsing certificate\n"));
}

TEST_F(KeystoreTest, RowWithoutBlobCannotBeRead) {
    // A keys row with a NULL blob makes the list fail; the handle lookup fails as plain not-found
    // because no subkeys row points at it.
    ASSERT_EQ(sqlite3_exec(store->connection().handle(), "INSERT INTO keys VALUES ('AB', 0, NULL)", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    CaptureStderr();
    auto all = store->cert_all(false);
    auto one = store->cert_find_with_key_handle({openpgp::KeyHandle::Kind::Fingerprint, {0xAB}}, false);
    const std::string err = GetCapturedStderr();
    ASSERT_FALSE(all.ok());
    EXPECT_EQ(all.error().display(), "Unknown error: parsing result");
    EXPECT_THAT(err, HasSubstr(": parsing result\n"));
    EXPECT_FALSE(one.ok());  // no subkeys row: simply not found
}

TEST_F(KeystoreTest, DeletingAKeyRemovesItsRowsByCascade) {
    const auto cert = parse_or_die(add({.seed = 11, .user_ids = {"a@example.org"}, .subkeys = 1}));
    // One primary plus one subkey gives two subkeys rows.
    EXPECT_EQ(count("SELECT count(*) FROM subkeys"), 2);
    auto del = store->connection().statement(statements::cert_delete.sql);
    ASSERT_TRUE(del.ok());
    // bind yields a false value when binding succeeded.
    ASSERT_FALSE(del.value().bind({std::string_view(cert.fingerprint_hex())}));
    ASSERT_TRUE(del.value().step().ok());
    // Deleting only the keys row must take its subkeys and userids rows with it.
    EXPECT_EQ(count("SELECT count(*) FROM subkeys"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM userids"), 0);
}

TEST_F(KeystoreTest, StatementsAreReusedAndTheCacheIsBounded) {
    const auto cert = parse_or_die(add({.seed = 13}));
    ASSERT_TRUE(store->cert_find(cert.fingerprint(), false).ok());
    const std::size_t after_first = store->connection().cached_statements();
    ASSERT_TRUE(store->cert_find(cert.fingerprint(), false).ok());
    // Repeating the lookup reuses the prepared statement, so the cache does not grow.
    EXPECT_EQ(store->connection().cached_statements(), after_first);

    // Twenty distinct SQL texts push the statement cache to its capacity and no further.
    for (int i = 0; i < 20; ++i) {
        const std::string sql = "SELECT " + std::to_string(i);
        ASSERT_TRUE(store->connection().statement(sql).ok());
    }
    EXPECT_EQ(store->connection().cached_statements(), sql::StatementCache::kCapacity);
}

TEST(Keystore, SessionsShareTheFileAndReopeningKeepsRows) {
    TempDir dir;
    auto first = keystore_open(dir.str());
    // The trailing slash names the same directory, so both sessions share one keys.db and the
    // second sees rows the first wrote.
    auto second = keystore_open(dir.str() + "/");
    ASSERT_TRUE(first.ok() && second.ok());
    const auto bytes = synthetic_cert({.seed = 12, .user_ids = {"a@example.org"}});
    ASSERT_TRUE(store_cert_rows(first.value().connection().handle(), bytes));
    const auto cert = parse_or_die(bytes);
    EXPECT_TRUE(second.value().cert_find(cert.fingerprint(), false).ok());

    { auto drop = std::move(first); }
    { auto drop = std::move(second); }
    // Both sessions were moved into scopes that ended, so they are closed before this reopen.
    auto reopened = keystore_open(dir.str());
    ASSERT_TRUE(reopened.ok());
    EXPECT_TRUE(reopened.value().cert_find(cert.fingerprint(), false).ok());
}

// A directory name is a path, never an SQLite URI with options.
TEST(Keystore, DirectoryNamedLikeAUriIsAPlainPath) {
    TempDir dir;
    const auto old_cwd = std::filesystem::current_path();
    // Working from the temporary directory makes the URI-like name a relative path there.
    std::filesystem::current_path(dir.path());
    std::filesystem::create_directory("file:db?mode=memory");
    {
        auto store = keystore_open("file:db?mode=memory");
        EXPECT_TRUE(store.ok());
    }
    const bool created = std::filesystem::exists(dir.path() / "file:db?mode=memory" / "keys.db");
    // The working directory is restored before the expectation, and the check used an absolute
    // path so its result stays valid.
    std::filesystem::current_path(old_cwd);
    EXPECT_TRUE(created);
}

// keys.db holds secret keys: it, and the files SQLite keeps beside it, are its owner's alone
// whatever the umask; a keys.db made before with wider modes is narrowed when opened.
TEST(Keystore, FilesAreTheOwnersAlone) {
    // Saves the process umask and restores it when the test ends.
    struct UmaskGuard {
        const mode_t saved = ::umask(0);
        ~UmaskGuard() { ::umask(saved); }
    } umask_guard;
    const auto mode = [](const std::filesystem::path& path) -> unsigned {
        struct stat st {};
        // A file that cannot be stat'ed gives 0, so a missing -wal or -shm file fails the 0600
        // check.
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    };
    // Umask 0 would allow 0666 and 0277 would leave 0400; keys.db must end up 0600 under both.
    for (const mode_t umask : {mode_t{0}, mode_t{0277}}) {
        ::umask(umask);
        TempDir dir;
        const std::filesystem::path db = dir.path() / "keys.db";
        {
            auto store = keystore_open(dir.str());
            ASSERT_TRUE(store.ok());
            EXPECT_TRUE(store_cert_rows(store.value().connection().handle(), synthetic_cert({.seed = 13})));
            for (const char* suffix : {"", "-wal", "-shm"}) {
                EXPECT_EQ(mode(db.string() + suffix), 0600u) << "umask " << umask << ", keys.db" << suffix;
            }
        }
        // Widens the closed file so the reopen must narrow it back.
        ASSERT_EQ(::chmod(db.c_str(), 0664), 0);
        auto reopened = keystore_open(dir.str());
        ASSERT_TRUE(reopened.ok());
        EXPECT_EQ(mode(db), 0600u) << "umask " << umask << ", reopened";
    }
}

TEST(Keystore, InMemoryDatabaseWithoutDirectory) {
    // Without a directory the store lives in memory and starts empty.
    auto store = keystore_open(std::nullopt);
    ASSERT_TRUE(store.ok());
    EXPECT_EQ(store.value().cert_all(false).value().size(), 0u);
}

TEST(Keystore, NotADatabaseFailsAtThePragmas) {
    TempDir dir;
    {
        std::FILE* f = std::fopen((dir.path() / "keys.db").c_str(), "w");
        std::fputs("this is not an SQLite database, just text that is long enough to be read", f);
        std::fclose(f);
    }
    CaptureStderr();
    auto store = keystore_open(dir.str());
    const std::string err = GetCapturedStderr();
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(store.error().status(), 0x121);
    EXPECT_EQ(store.error().display(), "Opening the database failed: Setting pragmas on keys DB ('" + dir.str() + "/keys.db')");
    EXPECT_THAT(err, HasSubstr("Error: file is not a database"));
}

}  // namespace
