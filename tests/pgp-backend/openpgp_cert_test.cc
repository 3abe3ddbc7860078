// Certificates made by GnuPG parse with the fingerprints and key IDs gpg lists; the grammar,
// the serialiser and hostile input.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "openpgp/armor.hh"
#include "openpgp/cert.hh"

#ifndef TAVO_OPENPGP_FIXTURES
#error "TAVO_OPENPGP_FIXTURES must name the fixtures folder"
#endif

namespace {

using openpgp::ErrorKind;
using Bytes = std::vector<std::uint8_t>;

// Opens the fixture under the folder that TAVO_OPENPGP_FIXTURES names, reading bytes without
// newline translation. A missing file is recorded as a test failure rather than an abort, so the
// caller still gets a string, which is empty in that case.
std::string read_fixture(const std::string& name) {
    std::ifstream in(std::string(TAVO_OPENPGP_FIXTURES) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Turns the armored ".asc" fixture into its raw packet stream. When decoding fails it records the
// failure and returns an empty vector, so callers keep running.
Bytes binary_fixture(const std::string& name) {
    auto armored = openpgp::armor_decode(bytes(read_fixture(name + ".asc")));
    EXPECT_TRUE(armored.ok()) << name;
    return armored.ok() ? armored->data : Bytes{};
}

// Parses the armored ".asc" text directly, so parse_cert is expected to dearmor by itself. On
// failure the error text goes into the test log and a default-constructed Cert comes back in place
// of an abort.
openpgp::Cert cert_fixture(const std::string& name) {
    auto cert = openpgp::parse_cert(bytes(read_fixture(name + ".asc")));
    EXPECT_TRUE(cert.ok()) << name << ": " << (cert.ok() ? "" : cert.error().to_string());
    return cert.ok() ? *cert : openpgp::Cert{};
}

// One key of a `gpg --with-colons` listing.
struct ListedKey {
    std::string key_id, fingerprint;
    unsigned bits = 0;
    int algorithm = 0;
    std::uint32_t created = 0;
};
// User IDs are kept as a set, so the comparison ignores their order and collapses duplicates.
struct Listing {
    std::vector<ListedKey> keys;  // primary first
    std::set<std::string> user_ids;
};

// Splits on ':' with getline. A trailing empty field after a final ':' produces no element, so
// callers only index fields that a record line fills.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::stringstream in(line);
    for (std::string f; std::getline(in, f, ':');) out.push_back(f);
    return out;
}

// Key lines give the bit count (field 2), algorithm (3), key ID (4) and creation time (5). Each
// "fpr" line stores field 9 on the key most recently pushed, so it must follow its own key line.
// "uid" lines contribute field 9 as the user ID text.
Listing read_listing(const std::string& name) {
    Listing listing;
    std::stringstream in(read_fixture(name + ".colons"));
    for (std::string line; std::getline(in, line);) {
        const std::vector<std::string> f = fields(line);
        if (f[0] == "pub" || f[0] == "sec" || f[0] == "sub" || f[0] == "ssb") {
            listing.keys.push_back({f[4], "", static_cast<unsigned>(std::stoul(f[2])), std::stoi(f[3]),
                                    static_cast<std::uint32_t>(std::stoul(f[5]))});
        } else if (f[0] == "fpr") {
            listing.keys.back().fingerprint = f[9];
        } else if (f[0] == "uid") {
            listing.user_ids.insert(f[9]);
        }
    }
    return listing;
}

// These nine fixtures carry no secret material: SecretMaterialStates expects has_secret() to be
// false for each. "secret" and "secret-subkeys" are left out for that reason.
const char* const kPublicFixtures[] = {"rsa3072", "ed25519",        "sha1",        "dsa-elg", "rsa1024",
                                       "expired", "revoked",        "revoked-subkey", "auth-subkey"};

TEST(OpenpgpCert, GnupgFixturesMatchTheColonListing) {
    // This list is kPublicFixtures plus "secret", whose listing gives "sec"/"ssb" lines in place
    // of "pub"/"sub".
    for (const std::string name : {"rsa3072", "ed25519", "sha1", "dsa-elg", "rsa1024", "expired", "revoked",
                                   "revoked-subkey", "auth-subkey", "secret"}) {
        SCOPED_TRACE(name);
        const Listing listing = read_listing(name);
        const openpgp::Cert cert = cert_fixture(name);
        // Asserting here keeps listing.keys[i] in range for the loop below. The +1 accounts for
        // the primary key, which the listing puts first.
        ASSERT_EQ(cert.subkeys.size() + 1, listing.keys.size());
        // Primary first, then subkeys in stored order, so index i lines up with the i-th key line
        // of the listing.
        std::vector<const openpgp::Key*> keys{&cert.primary};
        for (const auto& sub : cert.subkeys) keys.push_back(&sub.key);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const ListedKey& want = listing.keys[i];
            EXPECT_EQ(keys[i]->fingerprint.hex(), want.fingerprint);
            EXPECT_EQ(keys[i]->key_id.hex(), want.key_id);
            EXPECT_EQ(keys[i]->algorithm, want.algorithm);
            EXPECT_EQ(keys[i]->creation_time, want.created);
            // The bit count is compared only when the key reports a nonzero modulus_bits(). Keys
            // reporting 0 are checked on fingerprint, ID, algorithm and time alone.
            if (keys[i]->modulus_bits() != 0) {
                EXPECT_EQ(keys[i]->modulus_bits(), want.bits);
            }
        }
        EXPECT_EQ(cert.fingerprint_hex(), listing.keys[0].fingerprint);
        EXPECT_EQ(cert.key_id().hex(), listing.keys[0].key_id);
        std::set<std::string> user_ids;
        for (const auto& uid : cert.user_ids) user_ids.insert(uid.text());
        EXPECT_EQ(user_ids, listing.user_ids);
    }
}

TEST(OpenpgpCert, SecretMaterialStates) {
    // Passing this check requires that the parser finds no secret in any packet of these nine
    // certificates.
    for (const char* name : kPublicFixtures) EXPECT_FALSE(cert_fixture(name).has_secret()) << name;

    const openpgp::Cert full = cert_fixture("secret");
    EXPECT_TRUE(full.has_secret());
    EXPECT_EQ(full.primary.secret_state, openpgp::SecretState::Protected);
    EXPECT_EQ(full.subkeys.at(0).key.secret_state, openpgp::SecretState::Protected);

    // --export-secret-subkeys: the primary is a GNU dummy stub, the subkey is real.
    const openpgp::Cert stubbed = cert_fixture("secret-subkeys");
    // Within the secret-subkeys export only the primary is a stub. The cert as a whole still
    // reports a secret because has_secret() also looks at subkeys.
    EXPECT_EQ(stubbed.primary.secret_state, openpgp::SecretState::GnuStub);
    EXPECT_FALSE(stubbed.primary.has_secret());
    EXPECT_TRUE(stubbed.has_secret()) << "a subkey's material counts";
    // A stub changes only the secret part, so the fingerprint, which comes from public material,
    // equals that of the full export.
    EXPECT_EQ(stubbed.fingerprint(), full.fingerprint());

    // Stripping the subkey's material leaves no secret at all.
    openpgp::Cert only_stub = stubbed;
    // With the subkeys gone only the GnuStub primary remains, and a stub does not count as secret
    // material.
    only_stub.subkeys.clear();
    EXPECT_FALSE(only_stub.has_secret());
}

TEST(OpenpgpCert, SignatureFieldsOfTheFixtures) {
    const openpgp::Cert sha1 = cert_fixture("sha1");
    ASSERT_FALSE(sha1.user_ids.at(0).signatures.empty());
    const openpgp::Signature& self_sig = sha1.user_ids[0].signatures[0];
    EXPECT_TRUE(self_sig.parsed);
    EXPECT_EQ(self_sig.version, 4);
    EXPECT_EQ(self_sig.type, openpgp::sig_type::kPositiveCert);
    // Hash algorithm ID 2 is SHA-1 in the OpenPGP numbering; the fixture was made with SHA-1
    // certification digests.
    EXPECT_EQ(self_sig.hash_algorithm, 2) << "--cert-digest-algo SHA1";
    EXPECT_EQ(self_sig.creation_time(), 1704067200u);
    const std::vector<openpgp::KeyHandle> issuers = self_sig.issuers();
    // issuers() is expected to yield a handle for the issuer fingerprint and one for the issuer
    // key ID. Both are looked up, not just one.
    EXPECT_NE(std::find(issuers.begin(), issuers.end(), openpgp::KeyHandle(sha1.fingerprint())), issuers.end());
    EXPECT_NE(std::find(issuers.begin(), issuers.end(), openpgp::KeyHandle(sha1.key_id())), issuers.end());
    EXPECT_EQ(self_sig.issuer_key_id(), sha1.key_id());
    EXPECT_FALSE(self_sig.has_unknown_critical());

    const openpgp::Cert expired = cert_fixture("expired");
    // The key expiration subpacket holds seconds after key creation, not an absolute time, so the
    // expected value is the difference of the two absolute times.
    EXPECT_EQ(expired.user_ids.at(0).signatures.at(0).key_expiration_time(), 978220800u - 946684800u);

    const openpgp::Cert auth = cert_fixture("auth-subkey");
    EXPECT_EQ(auth.subkeys.at(0).signatures.at(0).type, openpgp::sig_type::kSubkeyBinding);
    // Key-flag bit 0x20 is the authentication flag in OpenPGP. The binding signature must report
    // exactly that bit and no other.
    EXPECT_EQ(auth.subkeys[0].signatures[0].key_flags(), 0x20);

    const openpgp::Cert signing = cert_fixture("ed25519");
    const openpgp::Signature& binding = signing.subkeys.at(0).signatures.at(0);
    EXPECT_EQ(binding.key_flags(), 0x02);
    ASSERT_TRUE(binding.embedded_signature().has_value()) << "a signing subkey carries a back-signature";
    // The embedded back-signature is raw bytes; parsing it must give a primary-key binding made by
    // the subkey.
    EXPECT_EQ(openpgp::parse_signature(*binding.embedded_signature()).type, openpgp::sig_type::kPrimaryKeyBinding);

    const openpgp::Cert revoked = cert_fixture("revoked");
    bool key_revocation = false;
    // Every key revocation found must carry a reason, and the flag below also demands that at
    // least one exists.
    for (const auto& sig : revoked.primary_signatures) {
        if (sig.type != openpgp::sig_type::kKeyRevocation) continue;
        key_revocation = true;
        ASSERT_TRUE(sig.revocation_reason().has_value());
    }
    EXPECT_TRUE(key_revocation);

    const openpgp::Cert revoked_sub = cert_fixture("revoked-subkey");
    const auto& sub_sigs = revoked_sub.subkeys.at(0).signatures;
    EXPECT_TRUE(std::any_of(sub_sigs.begin(), sub_sigs.end(), [](const openpgp::Signature& s) {
        // Reason code 0 is the "no reason specified" value, so the reason subpacket must be
        // present even when it says nothing.
        return s.type == openpgp::sig_type::kSubkeyRevocation && s.revocation_reason() &&
               s.revocation_reason()->code == 0;
    }));
}

TEST(OpenpgpCert, StreamYieldsEachCertificateInOrder) {
    Bytes keyring;
    std::vector<std::string> expected;
    // The keyring is the binary fixtures back to back. The expected order is that of
    // kPublicFixtures, with each primary fingerprint taken from its listing.
    for (const char* name : kPublicFixtures) {
        const Bytes one = binary_fixture(name);
        keyring.insert(keyring.end(), one.begin(), one.end());
        expected.push_back(read_listing(name).keys.at(0).fingerprint);
    }
    auto all = openpgp::parse_certs(keyring);
    ASSERT_TRUE(all.ok()) << all.error().to_string();
    std::vector<std::string> got;
    for (const auto& cert : *all) got.push_back(cert.fingerprint_hex());
    EXPECT_EQ(got, expected);

    // parse_cert accepts exactly one certificate, so the concatenated keyring is an error rather
    // than its first entry.
    auto one = openpgp::parse_cert(keyring);
    ASSERT_FALSE(one.ok());
    EXPECT_EQ(one.error().kind, ErrorKind::MultipleCertificates);

    // Damage after two certificates: both come out, then the error, then the end.
    Bytes two = binary_fixture("rsa3072");
    const Bytes second = binary_fixture("ed25519");
    two.insert(two.end(), second.begin(), second.end());
    // Each tail follows two good certificates. 0x99 is an old-format public-key header with a
    // two-octet length of 0x0030 = 48, followed by one byte. 0x0A has its high bit clear, so it is
    // not a packet header. 0xCE is a new-format public-subkey header of length 1.
    const struct { Bytes tail; ErrorKind kind; const char* why; } damages[] = {
        {{0x99, 0x00, 0x30, 0x04}, ErrorKind::UnexpectedEof, "key packet announcing 48 bytes, 1 given"},
        {{0x0A, 0x0D}, ErrorKind::MalformedPacket, "text after the last packet"},
        {{0xCE, 0x01, 0x04}, ErrorKind::UnexpectedEof, "subkey packet holding a version octet only"},
    };
    for (const auto& d : damages) {
        Bytes damaged = two;
        damaged.insert(damaged.end(), d.tail.begin(), d.tail.end());
        // Unlike parse_certs, the reader hands out certificates one at a time, so those before the
        // damage are still delivered.
        openpgp::CertReader reader(damaged);
        for (int i = 0; i < 2; ++i) {
            auto next = reader.next();
            ASSERT_TRUE(next.ok() && next->has_value()) << d.why << ", certificate " << i;
            if (i == 1) {
                // The second certificate is ed25519, which must end at its own packets with 2
                // subkeys. The "subkey packet holding a version octet only" tail must not be
                // absorbed into it as a third subkey.
                EXPECT_EQ((*next)->subkeys.size(), 2u) << d.why;
            }
        }
        auto third = reader.next();
        ASSERT_FALSE(third.ok()) << d.why;
        EXPECT_EQ(third.error().kind, d.kind) << d.why;
        // After reporting an error the reader ends the stream: the next call succeeds with no
        // value instead of repeating the error.
        auto after = reader.next();
        ASSERT_TRUE(after.ok()) << d.why;
        EXPECT_FALSE(after->has_value()) << d.why;
        // The whole-stream parser gives no partial result: any damage fails the entire call.
        EXPECT_FALSE(openpgp::parse_certs(damaged).ok()) << d.why;
    }
}

TEST(OpenpgpCert, GrammarErrors) {
    Bytes user_id_first;
    // A stream whose first packet is a user ID has no primary key, which counts as no certificate
    // rather than a malformed one.
    openpgp::write_packet(user_id_first, openpgp::tag::kUserId, bytes("a@example.org"));
    Bytes v3_body = cert_fixture("rsa1024").primary.body(false);
    // The first body octet is the key version. Rewriting an otherwise v4 body as v3 must be
    // refused as unsupported, not misread.
    v3_body[0] = 3;
    Bytes v3_key;
    openpgp::write_packet(v3_key, openpgp::tag::kPublicKey, v3_body);

    const struct { Bytes input; ErrorKind kind; const char* why; } cases[] = {
        {{}, ErrorKind::NoCertificate, "empty input"},
        {user_id_first, ErrorKind::NoCertificate, "does not start with a primary key"},
        {v3_key, ErrorKind::Unsupported, "v3 primary key"},
        {bytes("-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nab!d\n-----END PGP PUBLIC KEY BLOCK-----\n"),
         ErrorKind::MalformedArmor, "bad base64"},
    };
    for (const auto& c : cases) {
        auto cert = openpgp::parse_cert(c.input);
        ASSERT_FALSE(cert.ok()) << c.why;
        EXPECT_EQ(cert.error().kind, c.kind) << c.why << ": " << cert.error().to_string();
    }
}

TEST(OpenpgpKey, SecretStateFromTheS2kUsageAndPacketErrors) {
    const Bytes pub = cert_fixture("ed25519").primary.body(false);
    // Appends a secret part to the public body of the ed25519 primary, giving a secret-key packet
    // body.
    auto with = [&](Bytes tail) {
        Bytes body = pub;
        body.insert(body.end(), tail.begin(), tail.end());
        return body;
    };
    using openpgp::SecretState;
    // The first octet is the S2K usage. 0 means no protection, and 254 or 255 is followed by an
    // S2K specifier. Another nonzero value is a legacy cipher ID, which also means protected. S2K
    // type 0x65 with "GNU" and mode 1 or 2 marks a stub; mode 3 is not a known stub mode and is
    // read as Protected.
    const struct { Bytes secret_part; SecretState state; const char* why; } states[] = {
        {{0x00, 0x00, 0x01, 0x01, 0x00, 0x01}, SecretState::Unprotected, "usage 0"},
        {{0xFE, 0x09, 0x03, 0x08, 1, 2, 3, 4, 5, 6, 7, 8, 0x60}, SecretState::Protected, "usage 254"},
        {{0x07, 1, 2, 3}, SecretState::Protected, "legacy cipher octet"},
        {{0xFE, 0x00, 0x65, 0x02, 'G', 'N', 'U', 0x01}, SecretState::GnuStub, "gnu-dummy"},
        {{0xFF, 0x00, 0x65, 0x02, 'G', 'N', 'U', 0x02, 0x10}, SecretState::GnuStub, "gnu-divert-to-card"},
        {{0xFE, 0x00, 0x65, 0x02, 'G', 'N', 'U', 0x03}, SecretState::Protected, "unknown GNU mode"},
    };
    for (const auto& c : states) {
        auto key = openpgp::parse_key(with(c.secret_part), true);
        ASSERT_TRUE(key.ok()) << c.why << ": " << key.error().to_string();
        EXPECT_EQ(key->secret_state, c.state) << c.why;
        // body(true) must rebuild the exact input, secret part included, and body(false) must
        // return the public part alone. Together they show the split point is found for every
        // state.
        EXPECT_EQ(key->body(true), with(c.secret_part)) << c.why;
        EXPECT_EQ(key->body(false), pub) << c.why;
        // The fingerprint is derived from the public part only, so every secret variant matches
        // the public certificate.
        EXPECT_EQ(key->fingerprint, cert_fixture("ed25519").fingerprint()) << c.why;
    }

    Bytes v5 = pub;
    v5[0] = 5;
    // Version 4, a zero creation time, algorithm 99 and two octets the parser cannot interpret.
    Bytes unknown_algorithm = {0x04, 0, 0, 0, 0, 99, 0xAB, 0xCD};
    Bytes reserved_oid = pub;
    // Offset 6 follows the version octet (1), creation time (4) and algorithm octet (1) of a v4
    // body.
    reserved_oid[6] = 0x00;  // the curve OID length octet
    const struct { Bytes body; bool secret; ErrorKind kind; const char* why; } errors[] = {
        {pub, true, ErrorKind::UnexpectedEof, "secret-key packet without a secret part"},
        {with({0x00}), false, ErrorKind::MalformedPacket, "public-key packet with trailing data"},
        {v5, false, ErrorKind::Unsupported, "v5 key"},
        {unknown_algorithm, true, ErrorKind::Unsupported, "secret key of an unknown algorithm"},
        {reserved_oid, false, ErrorKind::MalformedPacket, "reserved OID length 0"},
        {Bytes(pub.begin(), pub.end() - 1), false, ErrorKind::UnexpectedEof, "point cut short"},
    };
    for (const auto& c : errors) {
        auto key = openpgp::parse_key(c.body, c.secret);
        ASSERT_FALSE(key.ok()) << c.why;
        EXPECT_EQ(key.error().kind, c.kind) << c.why << ": " << key.error().to_string();
    }
    // The same unknown-algorithm body that fails as a secret key must pass as a public key, with
    // its body kept verbatim.
    auto opaque = openpgp::parse_key(unknown_algorithm, false);
    ASSERT_TRUE(opaque.ok()) << "a public key of an unknown algorithm is kept opaque";
    EXPECT_FALSE(opaque->known_algorithm);
    EXPECT_EQ(opaque->public_body, unknown_algorithm);
}

TEST(OpenpgpCert, KeepsUnknownPacketsAndBrokenSignatures) {
    const openpgp::Cert base = cert_fixture("rsa1024");
    Bytes input;
    // The packets are hand-built so that noise sits between real ones: a marker, a trust packet, a
    // truncated signature, a private tag 60 packet and an unparseable v5 signature.
    openpgp::write_packet(input, openpgp::tag::kPublicKey, base.primary.body(false));
    openpgp::write_packet(input, openpgp::tag::kMarker, bytes("PGP"));
    openpgp::write_packet(input, openpgp::tag::kUserId, base.user_ids.at(0).value);
    openpgp::write_packet(input, openpgp::tag::kTrust, Bytes{0x00, 0x00});
    openpgp::write_packet(input, openpgp::tag::kSignature, base.user_ids[0].signatures.at(0).body);
    // Version 4 and type 0x13 are present, but the body ends before the hash fields. It must be
    // kept unparsed rather than rejected.
    openpgp::write_packet(input, openpgp::tag::kSignature, Bytes{0x04, 0x13, 0x01});  // cut after 3 octets
    openpgp::write_packet(input, 60, bytes("private"));
    openpgp::write_packet(input, openpgp::tag::kSignature, Bytes{0x05, 0x20, 0x16});  // unknown version
    openpgp::write_packet(input, openpgp::tag::kUserAttribute, Bytes{0x05, 0x01, 0xFF, 0xD8, 0xFF});
    // This signature comes right after the user attribute, so it belongs to that attribute and not
    // to the user ID.
    openpgp::write_packet(input, openpgp::tag::kSignature, base.user_ids[0].signatures.at(0).body);

    auto cert = openpgp::parse_cert(input);
    ASSERT_TRUE(cert.ok()) << cert.error().to_string();
    const auto& uid = cert->user_ids.at(0);
    // Three signatures remain on the user ID: the good one, the cut one and the v5 one. The
    // private packet goes into unknown instead.
    ASSERT_EQ(uid.signatures.size(), 3u) << "marker and trust packets are dropped";
    EXPECT_TRUE(uid.signatures[0].parsed);
    EXPECT_FALSE(uid.signatures[1].parsed) << "unreadable signature kept opaque";
    EXPECT_TRUE(uid.signatures[1].hashed_part().empty());
    EXPECT_FALSE(uid.signatures[2].parsed);
    // Even for an unknown version the type octet is read, so it shows 0x20 while parsed stays
    // false.
    EXPECT_EQ(uid.signatures[2].type, 0x20);
    ASSERT_EQ(uid.unknown.size(), 1u);
    EXPECT_EQ(uid.unknown[0].tag, 60);
    ASSERT_EQ(cert->user_attributes.size(), 1u);
    EXPECT_EQ(cert->user_attributes[0].signatures.size(), 1u) << "a signature binds to the packet before it";

    // Serialising twice after a parse must give identical bytes, unknown packet included, so no
    // information is lost on the second pass.
    auto again = openpgp::parse_cert(openpgp::serialize(*cert));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(openpgp::serialize(*again), openpgp::serialize(*cert));
    EXPECT_EQ(again->user_ids.at(0).unknown.size(), 1u);
}

TEST(OpenpgpCert, SerialiseRoundTripsAndDropsSecretsInPublicForm) {
    for (const std::string name : {"rsa3072", "ed25519", "dsa-elg", "revoked-subkey", "secret", "secret-subkeys"}) {
        SCOPED_TRACE(name);
        const openpgp::Cert cert = cert_fixture(name);
        const Bytes stored = openpgp::serialize(cert);
        auto reparsed = openpgp::parse_cert(stored);
        ASSERT_TRUE(reparsed.ok()) << reparsed.error().to_string();
        // Stability is checked after one parse, not against the fixture bytes, because packet
        // headers may be rewritten.
        EXPECT_EQ(openpgp::serialize(*reparsed), stored);
        EXPECT_EQ(reparsed->has_secret(), cert.has_secret());

        // serialize with false writes the public form. Parsing it back must show no secret and no
        // secret packet on the primary, while keeping every subkey.
        auto public_form = openpgp::parse_cert(openpgp::serialize(cert, false));
        ASSERT_TRUE(public_form.ok());
        EXPECT_FALSE(public_form->has_secret());
        EXPECT_FALSE(public_form->primary.secret_packet);
        EXPECT_EQ(public_form->fingerprint(), cert.fingerprint());
        EXPECT_EQ(public_form->subkeys.size(), cert.subkeys.size());
    }
    // The stored form holds gpg's packets in gpg's order; only the headers are rewritten.
    auto packets_of = [](const Bytes& input) {
        std::vector<openpgp::Packet> out;
        openpgp::PacketReader reader(input);
        for (auto p = reader.next(); p.ok() && p->has_value(); p = reader.next()) out.push_back(**p);
        return out;
    };
    for (const char* name : kPublicFixtures) {
        // Only the public fixtures are compared here, since their stored form must keep gpg's
        // packets and their order exactly.
        EXPECT_EQ(packets_of(openpgp::serialize(cert_fixture(name))), packets_of(binary_fixture(name))) << name;
    }
}

TEST(OpenpgpCert, TruncatedAndFlippedInputNeverCrashes) {
    const Bytes input = binary_fixture("ed25519");
    // Every prefix, from empty up to one byte short, must parse or fail cleanly. A prefix can
    // never hold more than the one certificate of the input.
    for (std::size_t cut = 0; cut < input.size(); ++cut) {
        const Bytes prefix(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(cut));
        auto certs = openpgp::parse_certs(prefix);
        if (certs.ok()) {
            EXPECT_LE(certs->size(), 1u) << cut;
        }
    }
    for (std::size_t i = 0; i < input.size(); ++i) {
        Bytes flipped = input;
        // XOR with 0xA5 changes several bits of each byte in turn. The result is ignored: only
        // completion of the call is under test.
        flipped[i] ^= 0xA5;
        (void)openpgp::parse_certs(flipped);
    }
}

}  // namespace
