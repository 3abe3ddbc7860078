// pgp_import_keydata over GnuPG-made certificates and built ones: statuses, the out values,
// the rows of the three tables and the changed flag.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "cert_builder.hh"
#include "engine_status.hh"
#include "exports.hh"
#include "frame.hh"
#include "key_store_harness.hh"
#include "openpgp/armor.hh"
#include "openpgp/packet.hh"
#include "state.hh"
#include "synthetic_certs.hh"

namespace {

using namespace tavo_test;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Tracing is read once per process: on for the whole program, so that trace lines can be checked.
const bool kTraceSwitchedOn = [] { return setenv("TAVO_TRACE", "", 1) == 0; }();

// A fixed creation time in seconds, shared by every key and signature the tests build, so the
// built certificates and their fingerprints do not depend on the clock.
constexpr std::uint32_t kCreated = 1704067200;

// Serializes the whole certificate into the import's input string. With with_secret false, the
// packets leave out secret key material, so a secret fixture can be fed in as its public
// certificate.
std::string binary(const openpgp::Cert& cert, bool with_secret = true) {
    return to_text(openpgp::serialize(cert, with_secret));
}

// Frames one body as a single OpenPGP packet with the given tag. The tests use it to feed a lone
// signature or user ID that belongs to no certificate.
std::string packet(std::uint8_t tag, const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> out;
    openpgp::write_packet(out, tag, body);
    return to_text(out);
}

// Armors already framed packets as a public key block with no armor headers, the {} argument, so
// binary test packets can also be fed as text.
std::string armored(const std::string& packets) {
    return openpgp::armor_encode(openpgp::armor_label::kPublicKeyBlock, {}, to_bytes(packets));
}

// The certificate with its primary key's unprotected secret material.
openpgp::Cert with_secret_primary(const tavo_test::CertBuilder& builder) {
    // Copies the built certificate and then swaps in a primary that carries unprotected secret
    // material, so the import sees a secret key and can report an identity for it.
    openpgp::Cert cert = builder.cert();
    cert.primary = tavo_test::with_unprotected_secret(builder.primary());
    return cert;
}

// Self-certification fields shared by the built user IDs: the fixed creation time and key flags
// 0x03, which are certify and sign in OpenPGP.
tavo_test::SigSpec certification() {
    tavo_test::SigSpec sig_fields;
    sig_fields.created = kCreated;
    sig_fields.flags = 0x03;
    return sig_fields;
}

// gtest makes a new fixture object for each test. The row counts checked below assume each test
// starts on a key store that holds none of these certificates.
class Import : public KeyStoreTest {};

// Imports each GnuPG fixture twice. The first import must report the key as imported and changed,
// and must write rows matching the fixture's colon listing. The second import must report the same
// key and identities but no change.
TEST_F(Import, GnupgFixturesTable) {
    const struct {
        const char* file;     // .asc
        const char* listing;  // .colons
        bool secret;
    } cases[] = {
        {"rsa3072", "rsa3072", false},          {"ed25519", "ed25519", false},
        {"sha1", "sha1", false},                {"dsa-elg", "dsa-elg", false},
        {"dsa1024-elg", "dsa1024-elg", false},  {"rsa1024", "rsa1024", false},
        {"expired", "expired", false},          {"revoked", "revoked", false},
        {"revoked-subkey", "revoked-subkey", false}, {"subkeys-revoked", "subkeys-revoked", false},
        {"auth-subkey", "auth-subkey", false},  {"secret", "secret", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const ColonListing listing = fixture_colons(c.listing);
        // The first key in a colon listing is the primary, so its fingerprint is the certificate's
        // key in every table.
        const std::string fpr = listing.keys.front().fpr;
        const std::string data = fixture_bytes(std::string(c.file) + ".asc");
        // An identity is reported only when the input carries secret key material. The public
        // fixtures must leave the identity list empty.
        const std::vector<ImportedIdentity> identities =
            c.secret ? std::vector<ImportedIdentity>{{"judy@example.org", fpr, "Judy Secret"}}
                     : std::vector<ImportedIdentity>{};

        ImportOutcome first = import(data);
        EXPECT_EQ(first.status, kKeyImported);
        EXPECT_EQ(first.imported, std::vector<std::string>{fpr});
        // changed is a bitmap indexed like the imported list. The value 1 means bit 0, for the
        // list's only entry.
        EXPECT_EQ(first.changed, 1u);
        EXPECT_EQ(first.identities, identities);

        EXPECT_EQ(query_int("SELECT secret FROM keys WHERE primary_key = '" + fpr + "'"), c.secret ? 1 : 0);
        std::set<std::string> key_ids;
        // The subkeys table holds a row for every key of the certificate, the primary included.
        // Comparing as sets makes the check independent of row order.
        for (const ColonKey& key : listing.keys) key_ids.insert(key.key_id);
        const auto stored = column_texts("SELECT subkey FROM subkeys WHERE primary_key = '" + fpr + "'");
        EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()), key_ids);
        // One userids row per user ID in GnuPG's listing.
        EXPECT_EQ(rows("userids", fpr), static_cast<std::int64_t>(listing.user_ids.size()));

        // Re-importing identical data still lists the key, but must leave bit 0 clear.
        ImportOutcome again = import(data);
        EXPECT_EQ(again.status, kKeyImported);
        EXPECT_EQ(again.imported, std::vector<std::string>{fpr});
        EXPECT_EQ(again.changed, 0u) << "nothing new";
        EXPECT_EQ(again.identities, identities) << "reported again";
    }
    // Twelve cases give twelve rows. This proves no two fixtures share a primary and that the
    // second imports added no duplicate rows.
    EXPECT_EQ(query_int("SELECT count(*) FROM keys"), 12);
}

TEST_F(Import, AddressesAreNormalized) {
    import(fixture_bytes("rsa3072.asc"));
    import(fixture_bytes("ed25519.asc"));
    // ORDER BY makes the expected list independent of which fixture was imported first. The
    // strings are the normalized addresses, not the raw user ID texts.
    const auto addresses = column_texts("SELECT userid FROM userids ORDER BY userid");
    EXPECT_EQ(addresses, (std::vector<std::string>{"alice.rsa@example.org", "alice@example.org", "bob.ed@example.org",
                                                   "bob@xn--bcher-kva.example"}));
}

TEST_F(Import, SecretMaterialOnlyOnASubkeyCounts) {
    // The fingerprint comes from the "secret" listing. secret-subkeys.asc is expected to carry the
    // same primary, with secret material only on its subkeys, and that is still enough to mark the
    // key secret and report Judy's identity.
    const std::string fpr = fixture_colons("secret").keys.front().fpr;
    const ImportOutcome out = import(fixture_bytes("secret-subkeys.asc"));
    EXPECT_EQ(out.status, kKeyImported);
    EXPECT_EQ(out.identities, (std::vector<ImportedIdentity>{{"judy@example.org", fpr, "Judy Secret"}}));
    EXPECT_EQ(query_int("SELECT secret FROM keys"), 1);
}

TEST_F(Import, PublicCertificateOverSecretOneKeepsTheSecret) {
    const openpgp::Cert secret = fixture_cert("secret");
    const std::string fpr = secret.fingerprint_hex();
    ASSERT_EQ(import(fixture_bytes("secret.asc")).status, kKeyImported);

    // The same certificate without secret material. The stored row already has it, so the stored
    // state and the input differ, which counts as a change.
    const ImportOutcome out = import(binary(secret, false));
    EXPECT_EQ(out.status, kKeyImported);
    EXPECT_EQ(out.imported, std::vector<std::string>{fpr});
    EXPECT_EQ(out.changed, 1u) << "one side has secret material, the other not";
    EXPECT_TRUE(out.identities.empty()) << "the engine handed in no secret key";
    // The public import must not clear the stored secret flag or the stored secret material, as
    // pgp_contains_priv_key then confirms.
    EXPECT_EQ(query_int("SELECT secret FROM keys"), 1);
    bool has_private = false;
    EXPECT_EQ(pgp_contains_priv_key(session.handle(), fpr.c_str(), &has_private), 0);
    EXPECT_TRUE(has_private);
}

TEST_F(Import, UserIdsWithoutAddressAndUris) {
    // Three user IDs: one with no address, one whose address is in mixed case and whose name
    // carries a comment, and one holding a URI in angle brackets.
    tavo_test::CertBuilder named(tavo_test::ed25519_key(kCreated));
    named.user_id("Nobody", {certification()})
        .user_id("Some Body (note) <Some.Body@Example.ORG>", {certification()})
        .user_id("<xmpp:some@example.org>", {certification()});
    const openpgp::Cert cert = with_secret_primary(named);
    const std::string fpr = cert.fingerprint_hex();
    ImportOutcome out = import(binary(cert));
    EXPECT_EQ(out.status, kKeyImported);
    // The identity takes the first user ID that has an address. The address is lowercased and the
    // name is kept without its parenthesized comment.
    EXPECT_EQ(out.identities, (std::vector<ImportedIdentity>{{"some.body@example.org", fpr, "Some Body"}}))
        << "the first user ID with an address";
    // "Nobody" has no address and gets no userids row. The URI is stored without its angle
    // brackets.
    EXPECT_EQ(column_texts("SELECT userid FROM userids ORDER BY userid"),
              (std::vector<std::string>{"some.body@example.org", "xmpp:some@example.org"}));

    tavo_test::CertBuilder nameless(tavo_test::ed25519_key(kCreated));
    // This key's only user ID has no address. It is still imported, but yields no identity to
    // report.
    nameless.user_id("Nobody At All", {certification()});
    out = import(binary(with_secret_primary(nameless)));
    EXPECT_EQ(out.status, kKeyImported);
    EXPECT_EQ(out.imported.size(), 1u);
    EXPECT_TRUE(out.identities.empty());
}

TEST_F(Import, InvalidCertificateGetsOnlyItsKeysRow) {
    // Unsigned: no binding self-signature at all.
    const auto bytes = synthetic_cert({.seed = 7, .user_ids = {"U <u@example.org>"}, .subkeys = 1});
    const std::string fpr = parse_or_die(bytes).fingerprint_hex();
    const ImportOutcome out = import(bytes);
    // The key is still counted as imported and changed. Because nothing binds its user ID or
    // subkey, only the keys row is written: not even the primary's row in subkeys.
    EXPECT_EQ(out.status, kKeyImported);
    EXPECT_EQ(out.changed, 1u);
    EXPECT_EQ(rows("keys", fpr), 1);
    EXPECT_EQ(rows("subkeys", fpr), 0);
    EXPECT_EQ(rows("userids", fpr), 0);
}

TEST_F(Import, FailedSaveLeavesTheDatabaseAsItWas) {
    const std::string fpr = fixture_colons("rsa3072").keys.front().fpr;
    // A temporary trigger makes every insert into subkeys abort with the message 'refused'. This
    // forces the save to fail after the keys row has been written.
    ASSERT_EQ(query_int("CREATE TEMP TRIGGER refuse BEFORE INSERT ON subkeys BEGIN SELECT RAISE(ABORT, 'refused'); "
                        "END"),
              -1);
    // The failure is reported on stderr. Capturing it keeps the output quiet and lets the test
    // check the message and the step that failed.
    CaptureStderr();
    const ImportOutcome out = import(fixture_bytes("rsa3072.asc"));
    const std::string diagnostics = GetCapturedStderr();
    EXPECT_EQ(out.status, kUnknownDbError);
    EXPECT_TRUE(out.imported.empty());
    EXPECT_NE(diagnostics.find("Error: refused"), std::string::npos) << diagnostics;
    EXPECT_NE(diagnostics.find(": Executing cert save insert subkeys\n"), std::string::npos) << diagnostics;
    // The keys row was inserted before the subkeys insert failed. It must be gone, so the whole
    // save runs as one transaction.
    EXPECT_EQ(query_int("SELECT count(*) FROM keys"), 0) << "the keys row went with the rollback";

    query_int("DROP TRIGGER refuse");
    // A second import can only succeed if the failed one left no transaction open. It now stores a
    // subkeys row for each of the certificate's keys, the primary included.
    EXPECT_EQ(import(fixture_bytes("rsa3072.asc")).status, kKeyImported) << "no transaction was left open";
    EXPECT_EQ(rows("subkeys", fpr), 3);
}

TEST_F(Import, Revocations) {
    // The revoked fixture without its revocation, then the revocation alone.
    openpgp::Cert cert = fixture_cert("revoked");
    const std::string fpr = cert.fingerprint_hex();
    // Signature type 0x20 is an OpenPGP key revocation.
    auto is_revocation = [](const openpgp::Signature& s) { return s.type == 0x20; };
    const auto it = std::find_if(cert.primary_signatures.begin(), cert.primary_signatures.end(), is_revocation);
    ASSERT_NE(it, cert.primary_signatures.end());
    const std::string revocation = packet(openpgp::tag::kSignature, it->body);
    // The revocation is removed from the certificate, so the certificate is stored unrevoked first
    // and the lone revocation can be tested on its own.
    cert.primary_signatures.erase(it);

    ImportOutcome out = import(revocation);
    // A lone revocation whose issuer is not in the store changes nothing and lists no key.
    EXPECT_EQ(out.status, kNoKeyImported) << "its issuer is not stored yet";
    EXPECT_TRUE(out.imported.empty());

    ASSERT_EQ(import(binary(cert)).status, kKeyImported);
    // revoked is preset to true, so reading false proves that pgp_key_revoked wrote the value.
    bool revoked = true;
    ASSERT_EQ(pgp_key_revoked(session.handle(), fpr.c_str(), &revoked), 0);
    EXPECT_FALSE(revoked);

    // Now the issuer is stored, so the same packet merges into the certificate, lists it, sets bit
    // 0, and makes it revoked.
    out = import(revocation);
    EXPECT_EQ(out.status, kKeyImported);
    EXPECT_EQ(out.imported, std::vector<std::string>{fpr});
    EXPECT_EQ(out.changed, 1u);
    ASSERT_EQ(pgp_key_revoked(session.handle(), fpr.c_str(), &revoked), 0);
    EXPECT_TRUE(revoked);

    out = import(armored(revocation));
    EXPECT_EQ(out.status, kKeyImported);
    EXPECT_EQ(out.imported, std::vector<std::string>{fpr});
    // The armored copy carries the same packet. Because it is already stored, the key is listed
    // again with bit 0 clear.
    EXPECT_EQ(out.changed, 0u) << "already stored";
}

TEST_F(Import, SignaturesThatAreNoSelfRevocation) {
    tavo_test::CertBuilder target(tavo_test::ed25519_key(kCreated));
    target.user_id("Target <target@example.org>", {certification()});
    tavo_test::CertBuilder revoker(tavo_test::ed25519_key(kCreated));
    revoker.user_id("Revoker <revoker@example.org>", {certification()});
    ASSERT_EQ(import(binary(target.cert())).status, kKeyImported);
    // Both keys are stored, so every signature below has a known issuer. Import still must not
    // accept any of them.
    ASSERT_EQ(import(binary(revoker.cert())).status, kKeyImported);

    tavo_test::SigSpec sig_fields;
    sig_fields.created = kCreated;
    sig_fields.type = 0x20;
    // A type 0x20 signature by the revoker over the target's key: a revocation, but not a
    // self-revocation.
    const auto by_other = tavo_test::sign(revoker.primary(), tavo_test::key_data(target.primary().key), sig_fields);
    sig_fields.type = 0x00;
    // Type 0x00 is a signature over a binary document. It belongs to no certificate.
    const auto document = tavo_test::sign(revoker.primary(), to_bytes("a document"), sig_fields);
    const struct {
        const char* what;
        std::string data;
    } cases[] = {
        {"revocation by another key", packet(openpgp::tag::kSignature, by_other.body)},
        {"binary document signature", packet(openpgp::tag::kSignature, document.body)},
        {"user ID packet", packet(openpgp::tag::kUserId, to_bytes("Lone <lone@example.org>"))},
    };
    // Each input must import nothing and leave the changed bitmap at zero.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ImportOutcome out = import(c.data);
        EXPECT_EQ(out.status, kNoKeyImported);
        EXPECT_TRUE(out.imported.empty());
        EXPECT_EQ(out.changed, 0u);
    }
}

// A user ID's text can look like an armor header line; in binary input it starts no block.
std::string binary_with_marker_user_id() {
    // The user ID text holds a newline followed by an armor header line. Read as binary packets,
    // it must stay one user ID and start no armor block.
    tavo_test::CertBuilder builder(tavo_test::ed25519_key(kCreated));
    builder.user_id("Mark\n-----BEGIN PGP PUBLIC KEY BLOCK-----\n<mark@example.org>", {certification()});
    return binary(builder.cert());
}

TEST_F(Import, ArmoredBlocksAreCombined) {
    const std::string rsa = fixture_bytes("rsa3072.asc");
    const std::string ed = fixture_bytes("ed25519.asc");
    // An armored block that holds only a user ID packet, so its import fails. It lets the cases
    // mix succeeding and failing blocks.
    const std::string uid_block = armored(packet(openpgp::tag::kUserId, to_bytes("Lone <lone@example.org>")));
    std::string commented = rsa;
    // Inserted right after the BEGIN line, as an armor header whose value names another block
    // type. The parser must not treat that text as a new block.
    commented.insert(commented.find('\n') + 1, "Comment: see -----BEGIN PGP SIGNATURE----- below\n");
    const struct {
        const char* what;
        std::string data;
        std::int32_t status;
        std::size_t imported;
    } cases[] = {
        {"leading mail header", "From: a@example.org\nSubject: key\n\n" + rsa, kKeyImported, 1},
        {"two blocks that import", rsa + ed, kKeyImported, 2},
        {"imports, then fails", rsa + uid_block, kSomeKeysImported, 1},
        {"fails, then imports", uid_block + ed, kSomeKeysImported, 1},
        {"every block fails", uid_block + uid_block, kNoKeyImported, 0},
        {"a bad block among good ones", rsa + "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n!!!\n" + ed,
         kSomeKeysImported, 2},
        {"text between two blocks", rsa + "\nThe other key:\n\n" + ed, kKeyImported, 2},
        {"a header naming another block", commented, kKeyImported, 1},
        {"a marker inside a line of the text before", "see -----BEGIN PGP PUBLIC KEY BLOCK----- below\n" + ed,
         kKeyImported, 1},
        {"after a byte-order mark", "\xEF\xBB\xBF" + ed, kKeyImported, 1},
        {"binary, a user ID holding a marker line", binary_with_marker_user_id(), kKeyImported, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ImportOutcome out = import(c.data);
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(out.imported.size(), c.imported);
    }
}

TEST_F(Import, DamagedKeyringKeepsWhatCameBefore) {
    const openpgp::Cert rsa = fixture_cert("rsa3072");
    const openpgp::Cert ed = fixture_cert("ed25519");
    // Only the first 40 bytes of a third certificate, so reading the keyring hits end of input
    // partway through a packet.
    const std::string third = binary(fixture_cert("dsa-elg")).substr(0, 40);
    CaptureStderr();
    const ImportOutcome out = import(binary(rsa) + binary(ed) + third);
    const std::string diagnostics = GetCapturedStderr();
    // The unreadable tail makes the whole call fail with kUnknownError. The two certificates read
    // before it are still listed, flagged in bits 0 and 1 (3), and kept in the store.
    EXPECT_EQ(out.status, kUnknownError);
    EXPECT_EQ(out.imported, (std::vector<std::string>{rsa.fingerprint_hex(), ed.fingerprint_hex()}));
    EXPECT_EQ(out.changed, 3u);
    EXPECT_NE(diagnostics.find("Error: Unexpected EOF"), std::string::npos) << diagnostics;
    EXPECT_NE(diagnostics.find(": Error reading keyring\n"), std::string::npos) << diagnostics;
    EXPECT_EQ(query_int("SELECT count(*) FROM keys"), 2);
}

// A primary key's MPI whose bit count is off by one still reads as the same number of bytes, but
// it is no key anyone made: the keyring cannot be read from there on.
TEST_F(Import, PrimaryKeyWithMisstatedMpiEndsTheKeyring) {
    const openpgp::Cert rsa = fixture_cert("rsa3072");
    openpgp::Cert ed = fixture_cert("ed25519");
    std::vector<std::uint8_t> body = ed.primary.public_body;
    // Bytes 16 and 17 hold the big-endian bit count of the Ed25519 point's MPI: 263, which is
    // 0x0107.
    ASSERT_EQ(body[16] << 8 | body[17], 263) << "the 0x40-prefixed Ed25519 point";
    // 263 becomes 264. Both counts round up to 33 bytes, so the packet still parses, but
    // exact_mpis turns false.
    body[17] = 8;
    auto misstated = openpgp::parse_key(body, false);
    ASSERT_TRUE(misstated.ok());
    ASSERT_FALSE(misstated->exact_mpis);
    ed.primary = *misstated;
    CaptureStderr();
    const ImportOutcome out = import(binary(rsa) + binary(ed));
    const std::string diagnostics = GetCapturedStderr();
    // The certificate before the misstated key is listed and stored. The error names the malformed
    // primary, and the keyring is not read past it.
    EXPECT_EQ(out.status, kUnknownError);
    EXPECT_EQ(out.imported, std::vector<std::string>{rsa.fingerprint_hex()});
    EXPECT_NE(diagnostics.find("Error: Malformed packet: MPI of primary key " + ed.fingerprint_hex()), std::string::npos)
        << diagnostics;
    EXPECT_NE(diagnostics.find(": Error reading keyring\n"), std::string::npos) << diagnostics;
    EXPECT_EQ(query_int("SELECT count(*) FROM keys"), 1);
}

TEST_F(Import, ChangedBitmapFollowsTheListIndex) {
    std::string ring;
    std::vector<std::string> fprs;
    // 65 distinct synthetic certificates, seeds 100 to 164, concatenated as one binary keyring.
    for (std::uint32_t i = 0; i < 65; ++i) {
        const auto bytes = synthetic_cert({.seed = 100 + i});
        fprs.push_back(parse_or_die(bytes).fingerprint_hex());
        ring += to_text(bytes);
    }
    ImportOutcome out = import(ring);
    EXPECT_EQ(out.status, kKeyImported);
    EXPECT_EQ(out.imported, fprs);
    // The bitmap has 64 bits, so entries 0 to 63 set every bit and entry 64 has no bit left to
    // set.
    EXPECT_EQ(out.changed, ~std::uint64_t{0}) << "the 65th sets no bit";

    const std::string one = binary(fixture_cert("rsa1024"));
    // The caller passes a list that already holds two entries and a bitmap with bit 0 set. The new
    // fingerprint is appended as entry 2.
    out = import(one, {"AAAA", "BBBB"}, 0b1);
    EXPECT_EQ(out.imported.size(), 3u);
    EXPECT_EQ(out.imported[2], fixture_cert("rsa1024").fingerprint_hex());
    // Bit 2 marks the new entry, and the caller's bit 0 is kept: 0b100 | 0b1 = 0b101.
    EXPECT_EQ(out.changed, 0b101u) << "entry 2; the caller's bits stay";
}

// A keyring is read ahead and its signatures checked in parallel before the certificates are
// saved in order: each still gets the rows its own signatures earn, a damaged signature among
// good ones earns nothing, secret material is kept only where it is the key's own, and a
// keyring longer than one read-ahead window loses nothing.
TEST_F(Import, SignaturesCheckedAheadStillDecideEachCertificate) {
    // Binding fields for the signing subkeys: key flag 0x02, sign.
    tavo_test::SigSpec binding;
    binding.created = kCreated;
    binding.flags = 0x02;
    std::vector<openpgp::Cert> certs;
    for (int i = 0; i < 4; ++i) {
        const std::string n = std::to_string(i);
        tavo_test::CertBuilder builder(tavo_test::ed25519_key(kCreated));
        builder.user_id("Ahead " + n + " <ahead" + n + "@example.org>", {certification()})
            .subkey(tavo_test::ed25519_key(kCreated), {binding});
        certs.push_back(builder.cert());
        // Certificate 1 carries its primary's own unprotected secret material.
        if (i == 1) certs.back().primary = tavo_test::with_unprotected_secret(builder.primary());
        if (i == 3) {
            const auto forged = tavo_test::secret_values(tavo_test::ed25519_key(kCreated));
            // Certificate 3 carries secret values taken from a separate key, not from its own
            // primary. The secret flag must therefore stay 0.
            certs.back().primary = tavo_test::with_secret(builder.primary().key, forged);
        }
    }
    openpgp::Signature& damaged = certs[2].user_ids[0].signatures[0];
    std::vector<std::uint8_t> body = damaged.body;
    // Flipping the last byte of certificate 2's only user ID certification makes it fail to
    // verify. Certificate 2 then earns only its keys row, like an unsigned certificate.
    body.back() ^= 0x01;
    damaged = openpgp::parse_signature(body);

    std::string ring;
    std::vector<std::string> fprs;
    // Certificate 0 appears twice, and every occurrence is listed. The second occurrence, entry 3,
    // finds nothing new.
    for (const std::size_t i : {0, 1, 2, 0, 3}) {
        ring += binary(certs[i]);
        fprs.push_back(certs[i].fingerprint_hex());
    }
    ImportOutcome out = import(ring);
    EXPECT_EQ(out.status, kKeyImported);
    EXPECT_EQ(out.imported, fprs);
    // Bits 0, 1, 2 and 4 are set. Certificate 2's fresh keys row still counts as a change; only
    // entry 3 stays clear.
    EXPECT_EQ(out.changed, 0b10111u) << "the repeated certificate is no change";
    for (const std::size_t i : {0, 1, 3}) {
        // Two subkeys rows: the primary and its one bound subkey.
        EXPECT_EQ(rows("subkeys", certs[i].fingerprint_hex()), 2) << i;
        EXPECT_EQ(rows("userids", certs[i].fingerprint_hex()), 1) << i;
    }
    EXPECT_EQ(rows("keys", certs[2].fingerprint_hex()), 1);
    EXPECT_EQ(rows("subkeys", certs[2].fingerprint_hex()), 0);
    EXPECT_EQ(rows("userids", certs[2].fingerprint_hex()), 0);
    EXPECT_EQ(query_int("SELECT secret FROM keys WHERE primary_key = '" + certs[1].fingerprint_hex() + "'"), 1);
    EXPECT_EQ(query_int("SELECT secret FROM keys WHERE primary_key = '" + certs[3].fingerprint_hex() + "'"), 0);

    ring.clear();
    fprs.clear();
    for (std::uint32_t i = 0; i < 300; ++i) {
        const auto bytes = synthetic_cert({.seed = 1000 + i});
        fprs.push_back(parse_or_die(bytes).fingerprint_hex());
        ring += to_text(bytes);
    }
    // 300 synthetic certificates, seeds 1000 to 1299, followed by the already stored certificate
    // 3. The last certificate sits past the first read-ahead window.
    out = import(ring + binary(certs[3]));
    fprs.push_back(certs[3].fingerprint_hex());
    EXPECT_EQ(out.status, kKeyImported);
    EXPECT_EQ(out.imported, fprs);
    // 4 earlier certificates plus 300 new ones. The repeated certificate 3 adds no row.
    EXPECT_EQ(query_int("SELECT count(*) FROM keys"), 304);
}

// While one window of a long keyring is saved, the next is read and checked: a failed save or
// damage in a later window ends the import in order, with everything before it kept.
TEST_F(Import, LongKeyringStopsWhereItFails) {
    std::string ring, first_half;
    std::vector<std::string> fprs;
    for (std::uint32_t i = 0; i < 400; ++i) {
        const auto bytes = synthetic_cert({.seed = 5000 + i});
        fprs.push_back(parse_or_die(bytes).fingerprint_hex());
        ring += to_text(bytes);
        // After 200 certificates, the text read so far is kept as the first half, for the damaged
        // run below.
        if (i == 199) first_half = ring;
    }
    const std::vector<std::string> first_100(fprs.begin(), fprs.begin() + 100);
    const std::vector<std::string> first_200(fprs.begin(), fprs.begin() + 200);

    // The trigger refuses only the keys row of certificate 100, so certificates 0 to 99 save
    // before the failure.
    ASSERT_EQ(query_int("CREATE TEMP TRIGGER refuse BEFORE INSERT ON keys WHEN NEW.primary_key = '" + fprs[100] +
                        "' BEGIN SELECT RAISE(ABORT, 'refused'); END"),
              -1);
    CaptureStderr();
    ImportOutcome out = import(ring);
    // The diagnostics are captured only to keep the test output quiet.
    GetCapturedStderr();
    EXPECT_EQ(out.status, kUnknownDbError);
    EXPECT_EQ(out.imported, first_100) << "a save fails in the first window";
    query_int("DROP TRIGGER refuse");

    // The 200 certificates are followed by a truncated one. The rows of certificates 0 to 99 from
    // the failed run are already stored, so the count ends at 200, not 300.
    const std::string damaged = first_half + binary(fixture_cert("dsa-elg")).substr(0, 40);
    CaptureStderr();
    out = import(damaged);
    GetCapturedStderr();
    EXPECT_EQ(out.status, kUnknownError);
    EXPECT_EQ(out.imported, first_200) << "damage in the second window";
    EXPECT_EQ(query_int("SELECT count(*) FROM keys"), 200);
}

TEST_F(Import, EmptyCallerListPlaceholderIsFilledFirst) {
    TavoIdentityListItem* idents = nullptr;
    // A zeroed list item that is a placeholder with no value. The import must fill it instead of
    // appending after it, so the list ends with exactly one fingerprint.
    auto* keys = static_cast<StringListItem*>(std::calloc(1, sizeof(StringListItem)));
    std::uint64_t bitmap = 0;
    const std::string data = fixture_bytes("rsa1024.asc");
    EXPECT_EQ(pgp_import_keydata(session.handle(), data.data(), data.size(), &idents, &keys, &bitmap), kKeyImported);
    EXPECT_EQ(take_string_list(keys), std::vector<std::string>{fixture_cert("rsa1024").fingerprint_hex()});
    // The placeholder is entry 0, so bit 0 is set.
    EXPECT_EQ(bitmap, 1u);
    // rsa1024.asc carries no secret material, so no identity list is created.
    EXPECT_EQ(idents, nullptr);
}

TEST_F(Import, ArgumentsAndUnreadableInput) {
    const std::string data = fixture_bytes("secret.asc");
    std::uint64_t bitmap = 42;
    // Asking for a changed bitmap without a key list is rejected, and the bitmap is left untouched
    // at 42.
    EXPECT_EQ(pgp_import_keydata(session.handle(), data.data(), data.size(), nullptr, nullptr, &bitmap),
              kIllegalValue);
    EXPECT_EQ(bitmap, 42u);
    StringListItem* keys = nullptr;
    // Null data and a null session are rejected before any input is read.
    EXPECT_EQ(pgp_import_keydata(session.handle(), nullptr, 0, nullptr, &keys, &bitmap), kIllegalValue);
    EXPECT_EQ(pgp_import_keydata(nullptr, data.data(), data.size(), nullptr, nullptr, nullptr), kIllegalValue);

    // Empty input, plain text and an armored block that cannot be decoded yield no packets at all.
    // That is kUnknownError, not kNoKeyImported.
    EXPECT_EQ(import(std::string()).status, kUnknownError) << "no data";
    EXPECT_EQ(import(std::string("just some text")).status, kUnknownError);
    EXPECT_EQ(import(std::string("-----BEGIN PGP PUBLIC KEY BLOCK-----\n\n!!!\n")).status, kUnknownError);

    // Without out lists the secret key is still stored, and the lists built are released.
    EXPECT_EQ(pgp_import_keydata(session.handle(), data.data(), data.size(), nullptr, nullptr, nullptr),
              kKeyImported);
    // Every out argument is null, yet the secret certificate is still stored with its secret flag.
    EXPECT_EQ(query_int("SELECT secret FROM keys"), 1);
}

TEST_F(Import, TraceLinesOfImportSearchAndExport) {
    // The five bytes "junk\n" come before the armor, so the traced block offset is [5].
    const std::string data = "junk\n" + fixture_bytes("secret.asc");
    const std::string fpr = fixture_cert("secret").fingerprint_hex();
    ASSERT_TRUE(kTraceSwitchedOn);
    CaptureStderr();
    import(data);
    const std::string trace = GetCapturedStderr();
    for (const std::string& line : std::vector<std::string>{"pgp_import_keydata: armor block offsets: [5]\n",
                                   "import_keydata: Importing certificate " + fpr + "\n",
                                   "import_keydata:   User ID: Judy Secret <judy@example.org>\n",
                                   "Keystore::cert_save: Saving " + fpr + "\n", "Keystore::cert_save: changed: true\n",
                                   "Keystore::cert_save:   User ID: judy@example.org\n",
                                   "Keystore::cert_save: saved\n",
                                   "import_keydata: Adding " + fpr + " to imported_keys\n"}) {
        EXPECT_NE(trace.find(line), std::string::npos) << line << "\nin\n" << trace;
    }

    StringListItem* found = nullptr;
    char* exported = nullptr;
    std::size_t size = 0;
    CaptureStderr();
    // The pattern has a leading space and dots in the local part. The trace shows the store
    // retrying without the dots and then finding the one key.
    EXPECT_EQ(pgp_find_keys(session.handle(), " j.u.dy@example.org", &found), 0);
    // false asks for the public export, which the trace reports as "public".
    EXPECT_EQ(pgp_export_keydata(session.handle(), fpr.c_str(), &exported, &size, false), 0);
    EXPECT_EQ(pgp_delete_keypair(session.handle(), fpr.c_str()), 0);
    const std::string more = GetCapturedStderr();
    EXPECT_EQ(take_string_list(found), std::vector<std::string>{fpr});
    std::free(exported);
    for (const std::string& line : std::vector<std::string>{
             "Keystore::list_keys: pattern:  j.u.dy@example.org, private only: false\n",
             "Keystore::list_keys: Retrying list_keys with undotted pattern\n",
             "Keystore::list_keys: 1 matches\n",
             "list_keys: Found 1 certificates matching ' j.u.dy@example.org'\n",
             "pgp_export_keydata: (" + fpr + ", public)\n",
             "pgp_delete_keypair: Deleting " + fpr + "\n"}) {
        EXPECT_NE(more.find(line), std::string::npos) << line << "\nin\n" << more;
    }
}

}  // namespace
