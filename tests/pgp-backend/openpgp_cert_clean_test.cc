// keep_sound: what of a certificate may be stored. Sound certificates pass byte for byte; each
// kind of damage or forgery is dropped with nothing around it; secret material is judged by what
// can be checked without the passphrase.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cert_builder.hh"
#include "openpgp/cert.hh"
#include "openpgp/key.hh"
#include "openpgp/validity.hh"
#include "openpgp/verify.hh"

#ifndef TAVO_OPENPGP_FIXTURES
#error "TAVO_OPENPGP_FIXTURES must name the fixtures folder"
#endif

namespace {

using openpgp::Cert;
using openpgp::Signature;
using Bytes = std::vector<std::uint8_t>;
using tavo_test::SigSpec;

// Every key and signature made here is dated from this one time, so the checks on signatures made
// before a key, or keys bound before they exist, are reckoned from it.
constexpr std::uint32_t kCreated = 1704067200;

// Reads the whole armored file as bytes. A missing or unreadable file gives an empty buffer, which
// fails to parse; the test is marked failed with the name, and an empty Cert is returned so the
// caller can go on.
Cert fixture(const std::string& name) {
    std::ifstream in(std::string(TAVO_OPENPGP_FIXTURES) + "/" + name + ".asc", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    auto cert = openpgp::parse_cert(Bytes(s.begin(), s.end()));
    EXPECT_TRUE(cert.ok()) << name;
    return cert.ok() ? *cert : Cert{};
}

// Builds a SigSpec dated kCreated. Flags, when given, are the key flags the signature states; the
// fixture uses 0x01 for certify, 0x03 for certify and sign, 0x02 for sign and 0x0C for encryption.
SigSpec spec(std::uint8_t type, std::optional<std::uint8_t> flags = std::nullopt) {
    SigSpec s;
    s.type = type;
    s.created = kCreated;
    s.flags = flags;
    return s;
}

// The same signature with one bit of its last MPI flipped: still exact, no longer valid.
Signature tampered(const Signature& sig) {
    Bytes body = sig.body;
    // Flipping the lowest bit of the final octet changes the signature value but keeps its length
    // and framing, so it still parses exactly but no longer verifies.
    body.back() ^= 0x01;
    return openpgp::parse_signature(body);
}

// The same signature with its unhashed area changed: it says the same.
Signature reissued(const Signature& sig) {
    Bytes body = sig.body;
    // The unhashed area is not covered by the signature, so the copy still verifies but its bytes
    // differ from the original's.
    body[sig.unhashed_end - 1] ^= 0x01;
    return openpgp::parse_signature(body);
}

// The same signature with its first MPI stated one byte longer, with a leading zero byte.
Signature padded(const Signature& sig) {
    // The two octets after the unhashed area are the left 16 bits of the hash; skipping them puts
    // `mpi` at the first MPI's two-octet bit count.
    const std::size_t mpi = sig.unhashed_end + 2;
    Bytes body(sig.body.begin(), sig.body.begin() + static_cast<std::ptrdiff_t>(mpi));
    // The bit count grows by 8 for the added zero octet. For example, a count of 0x00FF becomes
    // 0x0107, written back high octet first.
    const unsigned bits = (sig.body[mpi] << 8 | sig.body[mpi + 1]) + 8;
    body.push_back(static_cast<std::uint8_t>(bits >> 8));
    body.push_back(static_cast<std::uint8_t>(bits));
    body.push_back(0);
    // The original MPI data and the rest of the body follow unchanged, skipping only the old
    // two-octet count, so the value is the same but its stated length is one octet too long.
    body.insert(body.end(), sig.body.begin() + static_cast<std::ptrdiff_t>(mpi) + 2, sig.body.end());
    return openpgp::parse_signature(body);
}

// A certificate with one of everything, and another key to sign with.
struct Fixture {
    // Three independent Ed25519 keys: the certificate's primary, an outside key for third-party
    // signatures, and the signing subkey, which is kept so cases can refer to it.
    tavo_test::BuiltKey primary = tavo_test::ed25519_key(kCreated);
    tavo_test::BuiltKey other = tavo_test::ed25519_key(kCreated);
    tavo_test::BuiltKey signing = tavo_test::ed25519_key(kCreated);
    Cert cert;

    Fixture() {
        tavo_test::CertBuilder builder(primary);
        // The resulting cert has one direct-key signature, two user IDs, subkeys[0] able to sign
        // and subkeys[1] for encryption. Cases work on subkeys[1] because a subkey that cannot
        // sign needs no back-signature.
        builder.direct_key(spec(0x1F, 0x01))
            .user_id("Alice <alice@example.org>", {spec(0x13, 0x03)})
            .user_id("Alice (work) <alice@work.example>", {spec(0x13, 0x03)})
            .subkey(signing, {spec(0x18, 0x02)})
            .subkey(tavo_test::ed25519_key(kCreated), {spec(0x18, 0x0C)});
        cert = builder.cert();
    }
    Signature by(const tavo_test::BuiltKey& signer, const Bytes& data, std::uint8_t type) const {
        return tavo_test::sign(signer, data, spec(type));
    }
    // The same, dated a second before `when`.
    Signature before(const tavo_test::BuiltKey& signer, const Bytes& data, std::uint8_t type,
                     std::uint32_t when) const {
        SigSpec early = spec(type);
        // With `when` set to kCreated, the signature is dated one second before the primary key
        // exists.
        early.created = when - 1;
        return tavo_test::sign(signer, data, early);
    }
    // The data a certification of user ID `i` is made over, taken from the stored value so it
    // matches what the cert holds.
    Bytes uid_data(std::size_t i) const {
        const Bytes& v = cert.user_ids[i].value;
        return tavo_test::user_id_data(primary.key, std::string(v.begin(), v.end()));
    }
};

TEST(KeepSound, SoundCertificatesPassByteForByte) {
    const Fixture f;
    // Serialized bytes are compared, so any reordering, re-encoding or dropped packet counts as a
    // failure, not only a missing component.
    EXPECT_EQ(openpgp::serialize(openpgp::keep_sound(f.cert)), openpgp::serialize(f.cert));
    for (const char* name : {"rsa3072", "ed25519", "sha1", "dsa-elg", "rsa1024", "expired", "revoked",
                             "revoked-subkey", "subkeys-revoked", "auth-subkey", "ecdsa-brainpoolP256r1",
                             "soft-revoked", "secret", "secret-subkeys", "unprotected", "armor-marker"}) {
        const Cert cert = fixture(name);
        EXPECT_EQ(openpgp::serialize(openpgp::keep_sound(cert)), openpgp::serialize(cert)) << name;
    }
}

// Each case adds one thing to a copy of the sound fixture. `kept` says whether keep_sound must
// return the damaged cert unchanged or give back exactly the sound original.
TEST(KeepSound, DropsWhatIsNotSound) {
    const Fixture f;
    const Bytes key = tavo_test::key_data(f.primary.key);
    const struct {
        const char* what;
        std::function<void(Cert&)> damage;
        bool kept;  // whether what the damage added stays
    } cases[] = {
        {"an own certification that does not verify",
         [&](Cert& c) { c.user_ids[0].signatures.push_back(tampered(c.user_ids[0].signatures[0])); }, false},
        {"an own certification with another unhashed area",
         [&](Cert& c) { c.user_ids[0].signatures.push_back(reissued(c.user_ids[0].signatures[0])); }, false},
        {"an own direct-key signature that does not verify",
         [&](Cert& c) { c.primary_signatures.push_back(tampered(c.primary_signatures[0])); }, false},
        {"a document signature among key signatures",
         [&](Cert& c) { c.primary_signatures.push_back(f.by(f.primary, key, 0x00)); }, false},
        {"a certification where a subkey binding belongs",
         [&](Cert& c) { c.subkeys[1].signatures.push_back(c.user_ids[0].signatures[0]); }, false},
        {"a subkey binding by another key",
         [&](Cert& c) {
             // A binding of type 0x18 over the right key data, but made by the outside key rather
             // than the primary.
             c.subkeys[1].signatures.push_back(f.by(f.other, tavo_test::binding_data(f.primary.key, c.subkeys[1].key), 0x18));
         },
         false},
        {"a user ID certified only by another key",
         [&](Cert& c) {
             openpgp::UserIdComponent& uid = c.user_ids.emplace_back();
             const std::string text = "Mallory <mallory@example.org>";
             uid.value.assign(text.begin(), text.end());
             uid.signatures.push_back(f.by(f.other, tavo_test::user_id_data(f.primary.key, text), 0x13));
         },
         false},
        {"a subkey whose binding does not verify",
         [&](Cert& c) {
             openpgp::SubkeyComponent sub = c.subkeys[1];
             // The copied component keeps the old binding signatures, but those were made over the
             // old subkey, so over the new key they fail to verify.
             sub.key = tavo_test::ed25519_key(kCreated).key;
             c.subkeys.push_back(sub);
         },
         false},
        {"a signing subkey without back-signature",
         [&](Cert& c) {
             tavo_test::CertBuilder builder(f.primary);
             // The subkey may sign (0x02); the false argument leaves out the back-signature that
             // such a subkey needs.
             builder.subkey(tavo_test::ed25519_key(kCreated), {spec(0x18, 0x02)}, false);
             c.subkeys.push_back(builder.cert().subkeys[0]);
         },
         false},
        {"an own certification made before the primary key",
         [&](Cert& c) { c.user_ids[0].signatures.push_back(f.before(f.primary, f.uid_data(0), 0x13, kCreated)); },
         false},
        {"an own direct-key signature made before the primary key",
         [&](Cert& c) { c.primary_signatures.push_back(f.before(f.primary, key, 0x1F, kCreated)); }, false},
        {"a subkey bound before it was made",
         [&](Cert& c) {
             tavo_test::CertBuilder builder(f.primary);
             SigSpec early = spec(0x18, 0x0C);
             early.created = kCreated + 50;
             // The key is created at kCreated + 100 and its binding dates from kCreated + 50,
             // fifty seconds earlier.
             builder.subkey(tavo_test::ed25519_key(kCreated + 100), {early});
             c.subkeys.push_back(builder.cert().subkeys[0]);
         },
         false},
        {"an own key revocation made before the primary key",
         [&](Cert& c) { c.primary_signatures.push_back(f.before(f.primary, key, 0x20, kCreated)); }, true},
        {"an MPI that misstates its length, in a certification by another key",
         [&](Cert& c) { c.user_ids[0].signatures.push_back(padded(f.by(f.other, f.uid_data(0), 0x10))); }, false},
        {"an unknown packet", [&](Cert& c) { c.user_ids[0].unknown.push_back({60, {1, 2, 3}}); }, false},
        {"a certification by another key",
         [&](Cert& c) { c.user_ids[1].signatures.push_back(f.by(f.other, f.uid_data(1), 0x10)); }, true},
        {"a certification revocation by another key",
         [&](Cert& c) { c.user_ids[1].signatures.push_back(f.by(f.other, f.uid_data(1), 0x30)); }, true},
        {"a key revocation by another key",
         [&](Cert& c) { c.primary_signatures.push_back(f.by(f.other, key, 0x20)); }, true},
        {"an own subkey revocation",
         [&](Cert& c) {
             c.subkeys[1].signatures.push_back(
                 f.by(f.primary, tavo_test::binding_data(f.primary.key, c.subkeys[1].key), 0x28));
         },
         true},
    };
    for (const auto& c : cases) {
        Cert damaged = f.cert;
        c.damage(damaged);
        const Cert cleaned = openpgp::keep_sound(damaged);
        // Comparing with f.cert, not with a cert cleaned some other way, checks that removing the
        // damage takes nothing else with it.
        const Bytes expected = openpgp::serialize(c.kept ? damaged : f.cert);
        EXPECT_EQ(openpgp::serialize(cleaned), expected) << c.what;
    }
}

TEST(KeepSound, SignatureNamingOnlyAnotherKeyIsTheirs) {
    // Made by the primary key, but naming another key as its issuer: like every signature by
    // another key it is kept without a check and is never a binding, so it is never checked.
    const Fixture f;
    // The public half is the outside key's, so the signature's issuer names that key, while the
    // secret used to sign is the primary's.
    const tavo_test::BuiltKey misnamed{f.other.key, f.primary.secret};
    const std::string text = "Nina <nina@example.org>";
    // A cert of the primary key alone; the only user ID is the one added below.
    Cert cert = tavo_test::CertBuilder(f.primary).cert();
    openpgp::UserIdComponent& uid = cert.user_ids.emplace_back();
    uid.value.assign(text.begin(), text.end());
    uid.signatures.push_back(tavo_test::sign(misnamed, tavo_test::user_id_data(f.primary.key, text), spec(0x13, 0x03)));
    // The signature is mathematically valid under the primary key, so only its naming keeps it
    // from counting as a self-certification.
    ASSERT_TRUE(openpgp::verify_user_id(uid.signatures[0], f.primary.key, f.primary.key, uid.value).ok());

    // Without a self-certification that counts, the cert has no valid user ID at the given time.
    EXPECT_FALSE(openpgp::ValidCert::make(cert, kCreated + 1).ok());
    // The user ID is dropped as a whole, together with its one signature.
    EXPECT_TRUE(openpgp::keep_sound(cert).user_ids.empty()) << "no certification by the primary key";
}

TEST(KeepSound, PrimaryWhoseSignaturesCannotBeCheckedKeepsThem) {
    // An EdDSA key on a curve this layer cannot check (Ed448's OID): damage cannot be told
    // from soundness there, so its own signatures and what they bind stay.
    const tavo_test::BuiltKey ed = tavo_test::ed25519_key(kCreated);
    Bytes body = ed.key.public_body;
    const Bytes ed448 = {0x2B, 0x65, 0x71};
    // In the v4 public key body, index 6 holds the curve OID's length and the OID starts at index
    // 7; the nine octets erased are the Ed25519 OID, replaced by the three octets of Ed448's.
    body.erase(body.begin() + 7, body.begin() + 16);
    body[6] = static_cast<std::uint8_t>(ed448.size());
    body.insert(body.begin() + 7, ed448.begin(), ed448.end());
    auto key = openpgp::parse_key(body, false);
    ASSERT_TRUE(key.ok());
    ASSERT_FALSE(openpgp::can_verify_with(*key));
    // Signatures are still made with the Ed25519 secret, but the stated curve makes them
    // impossible to check.
    const tavo_test::BuiltKey unverifiable{*key, ed.secret};

    tavo_test::CertBuilder builder(unverifiable);
    builder.user_id("Otto <otto@example.org>", {spec(0x13, 0x03)});
    Cert cert = builder.cert();
    EXPECT_EQ(openpgp::serialize(openpgp::keep_sound(cert)), openpgp::serialize(cert));
    // A copy of the only certification with a padded MPI. Its stated length is wrong whatever the
    // curve, so it can be judged without verifying.
    cert.user_ids[0].signatures.push_back(padded(cert.user_ids[0].signatures[0]));
    // Only the original stays: the structural check on MPI lengths applies even where the
    // signature itself cannot be checked.
    EXPECT_EQ(openpgp::keep_sound(cert).user_ids[0].signatures.size(), 1u) << "what misstates an MPI still goes";
}

TEST(KeepSound, SecretMaterial) {
    const Cert unprotected = fixture("unprotected");
    const Cert protected_ = fixture("secret");
    const Cert stub = fixture("secret-subkeys");
    ASSERT_EQ(unprotected.primary.secret_state, openpgp::SecretState::Unprotected);
    ASSERT_EQ(protected_.primary.secret_state, openpgp::SecretState::Protected);
    ASSERT_EQ(stub.primary.secret_state, openpgp::SecretState::GnuStub);

    // Takes the key by value, so each case changes its own copy and leaves the fixtures untouched.
    auto with_part = [](openpgp::Key key, const std::function<void(openpgp::SecretBytes&)>& change) {
        change(key.secret_part);
        return key;
    };
    const openpgp::Key& plain = unprotected.primary;
    const openpgp::Key& locked = protected_.primary;
    const struct {
        const char* what;
        openpgp::Key key;
        bool sound;
    } cases[] = {
        {"unprotected, as made", plain, true},
        {"protected, as made", locked, true},
        {"a GNU stub", stub.primary, true},
        {"no material", fixture("rsa3072").primary, true},
        {"unprotected, a bit flipped in a value", with_part(plain, [](auto& b) { b[40] ^= 0x10; }), false},
        {"unprotected, a bit flipped in the checksum", with_part(plain, [](auto& b) { b.back() ^= 0x01; }), false},
        {"unprotected, a value's bit count misstated", with_part(plain, [](auto& b) { b[2] ^= 0x01; }), false},
        {"unprotected, a byte more", with_part(plain, [](auto& b) { b.push_back(0); }), false},
        {"unprotected, cut short", with_part(plain, [](auto& b) { b.resize(b.size() - 3); }), false},
        {"protected, an unknown cipher", with_part(locked, [](auto& b) { b[1] = 99; }), false},
        {"protected, an unknown S2K specifier", with_part(locked, [](auto& b) { b[2] = 2; }), false},
        {"protected, cut inside the IV", with_part(locked, [](auto& b) { b.resize(20); }), false},
        {"protected, a bit flipped in the encrypted data", with_part(locked, [](auto& b) { b.back() ^= 0x01; }), true},
    };
    // For unprotected material the values and checksum can be checked directly. For protected
    // material only the framing can be checked, so a flipped bit in the encrypted data still
    // counts as sound.
    for (const auto& c : cases) EXPECT_EQ(openpgp::secret_material_sound(c.key), c.sound) << c.what;

    // Unsound material goes, the key stays: here the primary's, while the subkey keeps its own.
    Cert damaged = unprotected;
    // The final octets hold the checksum of unprotected material, so this flip makes it fail.
    damaged.primary.secret_part.back() ^= 0x01;
    const Cert cleaned = openpgp::keep_sound(damaged);
    // Only the secret part is taken away. The public body stays byte for byte, the subkey's own
    // secret stays, and the user ID keeps its binding.
    EXPECT_FALSE(cleaned.primary.has_secret());
    EXPECT_EQ(cleaned.primary.public_body, unprotected.primary.public_body);
    EXPECT_TRUE(cleaned.subkeys.at(0).key.has_secret());
    EXPECT_EQ(cleaned.user_ids.size(), 1u);

    // So does whole material with a right checksum that is not the key's own.
    Cert forged = unprotected;
    // The checksum is consistent because the values are a real RSA key's own, but they do not
    // belong to the stored public key.
    forged.primary = tavo_test::with_secret(plain, tavo_test::secret_values(tavo_test::rsa_key(1024, kCreated)));
    ASSERT_TRUE(openpgp::secret_material_sound(forged.primary));
    // keep_sound checks more than secret_material_sound does: it drops secret material that does
    // not match the public key.
    EXPECT_FALSE(openpgp::keep_sound(forged).primary.has_secret());
}

TEST(BoundThirdPartySignatures, KeepsTheFirstAndWhatStoredKeysMade) {
    const Fixture f;
    const Bytes key = tavo_test::key_data(f.primary.key);
    const tavo_test::BuiltKey stored_signer = tavo_test::ed25519_key(kCreated);
    // Each component starts with one signature by the primary, which does not count toward this
    // bound.
    constexpr std::size_t kBound = openpgp::kMaxThirdPartySignatures;
    // Per component: the first signatures by other keys, one more than the bound, then one by
    // the stored signer (which a lookup finds) after them.
    Cert cert = f.cert;
    auto flood = [&](std::vector<Signature>& signatures, const Bytes& data, std::uint8_t type) {
        // The loop runs kBound + 1 times, each time with a fresh key, so no two of these
        // signatures share an issuer.
        for (std::size_t i = 0; i <= kBound; ++i) signatures.push_back(f.by(tavo_test::ed25519_key(kCreated), data, type));
        signatures.push_back(f.by(stored_signer, data, type));
    };
    flood(cert.primary_signatures, key, 0x20);
    flood(cert.user_ids[0].signatures, f.uid_data(0), 0x10);
    flood(cert.subkeys[1].signatures, tavo_test::binding_data(f.primary.key, cert.subkeys[1].key), 0x28);
    // Taken before the call because bound_third_party_signatures changes `cert` in place; the rows
    // below compare the two.
    const Cert flooded = cert;

    // Finds stored_signer by key ID or fingerprint, as an issuer may be named either way, and
    // finds nothing for any other issuer.
    const openpgp::StoredKeys stored_keys = [&](const openpgp::KeyHandle& issuer) {
        const bool found = issuer == openpgp::KeyHandle(stored_signer.key.key_id) ||
                           issuer == openpgp::KeyHandle(stored_signer.key.fingerprint);
        return found ? std::vector<const openpgp::Key*>{&stored_signer.key} : std::vector<const openpgp::Key*>{};
    };
    // Each component had kBound + 2 third-party signatures and keeps kBound of them, so two go
    // from each of the three components.
    EXPECT_EQ(openpgp::bound_third_party_signatures(cert, stored_keys), 3 * 2u);
    const struct {
        const char* component;
        const std::vector<Signature>& before;
        const std::vector<Signature>& after;
    } components[] = {  // each with one signature of the primary key's in front
        {"primary key", flooded.primary_signatures, cert.primary_signatures},
        {"user ID", flooded.user_ids[0].signatures, cert.user_ids[0].signatures},
        {"subkey", flooded.subkeys[1].signatures, cert.subkeys[1].signatures},
    };
    for (const auto& c : components) {
        // What stays is the primary's signature, the first kBound - 1 outside signatures in their
        // order, and the stored signer's signature last, even though it came after the bound.
        ASSERT_EQ(c.after.size(), 1 + kBound) << c.component;
        for (std::size_t i = 0; i + 1 < c.after.size(); ++i) EXPECT_EQ(c.after[i].body, c.before[i].body) << c.component;
        EXPECT_EQ(c.after.back().body, c.before.back().body) << c.component << ": the stored signer's stays";
    }

    // Within the bound nothing goes.
    Cert within = f.cert;
    // Exactly kBound third-party signatures on one component: reaching the bound removes nothing.
    for (std::size_t i = 0; i < kBound; ++i) within.user_ids[0].signatures.push_back(f.by(f.other, f.uid_data(0), 0x10));
    EXPECT_EQ(openpgp::bound_third_party_signatures(within, stored_keys), 0u);
}

}  // namespace
