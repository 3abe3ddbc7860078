// The top-level message scan and the PKESK key-ID rewrite, over gpg-made messages
// (fixtures/messages) and hand-made packet sequences.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "openpgp/armor.hh"
#include "openpgp/cert.hh"
#include "openpgp/packet.hh"
#include "openpgp/scan.hh"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes message(const std::string& name) {
    std::ifstream in(std::string(TAVO_OPENPGP_FIXTURES) + "/messages/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string armored = text.str();
    auto decoded = openpgp::armor_decode({reinterpret_cast<const std::uint8_t*>(armored.data()), armored.size()});
    EXPECT_TRUE(decoded.ok()) << name;
    return decoded.ok() ? decoded->data : Bytes{};
}

Bytes packet(std::uint8_t tag, const Bytes& body) {
    Bytes out;
    openpgp::write_packet(out, tag, body);
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A version 3 PKESK for key ID `id` (one octet repeated) and algorithm `algo`, with a short MPI.
Bytes pkesk(std::uint8_t id, std::uint8_t algo) {
    Bytes body{3};
    body.insert(body.end(), 8, id);
    body.insert(body.end(), {algo, 0x00, 0x08, 0xff});
    return packet(openpgp::tag::kPkesk, body);
}

std::vector<std::string> recipients(const openpgp::MessageScan& scan) {
    std::vector<std::string> out;
    for (const openpgp::PkeskEntry& p : scan.pkesks) out.push_back(p.recipient.hex());
    return out;
}

TEST(MessageScan, GpgMessages) {
    const struct {
        const char* fixture;
        std::vector<std::string> recipients;
        std::size_t skesks;
        bool container;
    } rows[] = {
        {"encrypted.asc", {"0454F8B025896DAA"}, 0, true},
        {"secret-and-public-recipients.asc", {"AC5973414162B875", "0454F8B025896DAA"}, 0, true},
        {"hidden-recipient.asc", {"0000000000000000"}, 0, true},
        {"symmetric.asc", {}, 1, true},
        {"signed-only.asc", {}, 0, false},
        {"no-integrity-protection.asc", {"0454F8B025896DAA"}, 0, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.fixture);
        const Bytes bytes = message(row.fixture);
        const openpgp::MessageScan scan = openpgp::scan_message(bytes);
        EXPECT_EQ(recipients(scan), row.recipients);
        EXPECT_EQ(scan.skesk_count, row.skesks);
        EXPECT_EQ(scan.has_container, row.container);
        for (const openpgp::PkeskEntry& p : scan.pkesks) {
            EXPECT_EQ(p.algorithm, 18) << "ECDH";
            EXPECT_EQ(p.is_wildcard(), p.recipient.hex() == "0000000000000000");
        }
    }
}

// Every prefix of a message: what the scan reports is what the whole message starts with, and
// a container counts from its header on.
TEST(MessageScan, CutMessages) {
    // Both PKESKs of this fixture are needed so that a cut can fall before, inside or after either
    // of them, or after both.
    const Bytes whole = message("secret-and-public-recipients.asc");
    const openpgp::MessageScan full = openpgp::scan_message(whole);
    ASSERT_EQ(full.pkesks.size(), 2u);
    // Starts at zero, so if the reader found no packet, every cut with at least one octet would be
    // expected to report a container.
    std::size_t container_at = 0;  // the offset of the last packet, the encrypted data
    openpgp::PacketReader reader(whole);
    // The loop runs to the end of the input or to the first framing error and keeps each span's
    // offset, so the value left over is where the last packet's header begins.
    for (auto p = reader.next_span(); p.ok() && p->has_value(); p = reader.next_span()) container_at = (*p)->offset;
    for (std::size_t size = 0; size <= whole.size(); ++size) {
        // The cut starts at zero octets and ends with the whole message; the cast is needed for
        // iterator arithmetic.
        const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
        const openpgp::MessageScan scan = openpgp::scan_message(cut);
        // A cut may lose PKESKs from the end but never gain any, and those it keeps must come in
        // the same order as in the whole message (checked below).
        ASSERT_LE(scan.pkesks.size(), full.pkesks.size());
        for (std::size_t i = 0; i < scan.pkesks.size(); ++i) {
            EXPECT_EQ(scan.pkesks[i].recipient, full.pkesks[i].recipient);
            // A PKESK is reported only once all eight octets of its key ID lie inside the cut; a
            // key ID that is cut short is left out.
            EXPECT_LE(scan.pkesks[i].key_id_offset + 8, size);
        }
        // The container is reported as soon as the first octet of its header is inside the cut,
        // even though its length and body are not.
        EXPECT_EQ(scan.has_container, size > container_at) << size;
    }
}

// Each row frames one case by hand, and the scan must report the PKESKs in front of the container
// and nothing after it.
TEST(MessageScan, PacketsAroundTheSessionKeys) {
    // The body is arbitrary: the scan looks only at the packet's tag and never needs to read the
    // encrypted data.
    const Bytes seipd = packet(openpgp::tag::kSeipd, {1, 2, 3});
    // After this packet the scan reports no later PKESK and no container, while the PKESK that
    // came before it is kept.
    const Bytes partial_pkesk = {0xC1, 0xE1, 3, 0};  // a partial length where none may be
    const struct {
        Bytes message;
        std::vector<std::string> recipients;
        bool container;
        const char* why;
    } rows[] = {
        {concat({packet(openpgp::tag::kMarker, {'P', 'G', 'P'}), pkesk(1, 1), seipd}), {"0101010101010101"}, true,
         "a marker packet in front"},
        {concat({pkesk(1, 1), packet(openpgp::tag::kPkesk, {6, 1, 2}), pkesk(2, 18), seipd}),
         {"0101010101010101", "0202020202020202"}, true, "another PKESK version is left out"},
        {concat({pkesk(1, 1), packet(openpgp::tag::kPkesk, {3, 1, 2, 3}), seipd}), {"0101010101010101"}, true,
         "a PKESK too short for its key ID"},
        {concat({pkesk(1, 1), partial_pkesk, pkesk(2, 1), seipd}), {"0101010101010101"}, false,
         "broken framing ends the scan"},
        {concat({pkesk(1, 1), packet(openpgp::tag::kSymmetricData, {9})}), {"0101010101010101"}, true, "SED"},
        {concat({pkesk(1, 1), packet(openpgp::tag::kAead, {9})}), {"0101010101010101"}, true, "AEAD"},
        {concat({pkesk(1, 1), seipd, pkesk(2, 1)}), {"0101010101010101"}, true, "the scan stops at the container"},
        {concat({packet(openpgp::tag::kCompressedData, {0}), pkesk(1, 1), seipd}), {"0101010101010101"}, true,
         "whatever comes in front"},
        {Bytes{0x00, 0x01}, {}, false, "no packet at all"},
    };
    // Among these rows, a PKESK of another version or too short for its key ID is skipped and the
    // scan goes on; broken framing or a container ends the scan.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        const openpgp::MessageScan scan = openpgp::scan_message(row.message);
        EXPECT_EQ(recipients(scan), row.recipients);
        EXPECT_EQ(scan.has_container, row.container);
    }
}

// A PKESK's fields are what follows its algorithm octet, up to the end of the packet.
TEST(MessageScan, PkeskFields) {
    const Bytes bytes = message("hidden-recipient.asc");
    const openpgp::MessageScan scan = openpgp::scan_message(bytes);
    ASSERT_EQ(scan.pkesks.size(), 1u);
    const openpgp::PkeskEntry& pkesk = scan.pkesks[0];
    // The fields begin after the eight key-ID octets and the one algorithm octet.
    EXPECT_EQ(pkesk.fields.data(), bytes.data() + pkesk.key_id_offset + 8 + 1);
    // In this fixture the PKESK sits right in front of the container, so its fields run up to the
    // container's offset.
    EXPECT_EQ(pkesk.fields.data() + pkesk.fields.size(), bytes.data() + scan.container_offset);
}

// The first argument is the packet's algorithm and the second is the key's, as the failure
// messages about the second argument show; several key algorithms can fit one packet algorithm.
TEST(MessageScan, AlgorithmsThatFit) {
    EXPECT_TRUE(openpgp::pkesk_algorithm_fits(1, 1));
    EXPECT_TRUE(openpgp::pkesk_algorithm_fits(1, 2));
    EXPECT_TRUE(openpgp::pkesk_algorithm_fits(18, 18));
    EXPECT_TRUE(openpgp::pkesk_algorithm_fits(16, 20));
    EXPECT_FALSE(openpgp::pkesk_algorithm_fits(1, 3)) << "RSA sign-only";
    EXPECT_FALSE(openpgp::pkesk_algorithm_fits(18, 22)) << "EdDSA cannot decrypt";
    EXPECT_FALSE(openpgp::pkesk_algorithm_fits(99, 99)) << "unknown algorithms fit nothing";
}

// The encryption subkey of the secret-key fixture `name` (tsk-<suite>.asc).
openpgp::Key encryption_key(const std::string& name) {
    std::ifstream in(std::string(TAVO_OPENPGP_FIXTURES) + "/" + name + ".asc", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string armored = text.str();
    auto decoded = openpgp::armor_decode({reinterpret_cast<const std::uint8_t*>(armored.data()), armored.size()});
    EXPECT_TRUE(decoded.ok()) << name;
    auto cert = openpgp::parse_cert(decoded->data);
    EXPECT_TRUE(cert.ok()) << name;
    return cert->subkeys.back().key;
}

// An ECDH key is tried on a PKESK only when the packet's ephemeral point is one the key's curve
// can agree on: P-256 and brainpoolP256r1 points have the same size, yet only one curve holds them.
TEST(MessageScan, EcdhKeysFitPacketsOfTheirCurve) {
    const openpgp::Key p256 = encryption_key("tsk-nistp256");
    const openpgp::Key p384 = encryption_key("tsk-nistp384");
    const openpgp::Key cv25519 = encryption_key("tsk-cv25519");
    static constexpr std::uint8_t kBrainpoolP256r1[] = {0x2B, 0x24, 0x03, 0x03, 0x02, 0x08, 0x01, 0x01, 0x07};
    // The copy keeps the P-256 public values and changes only the curve OID, so any difference in
    // the result can come only from the curve.
    openpgp::Key brainpool = p256;
    brainpool.fields.curve_oid.assign(std::begin(kBrainpoolP256r1), std::end(kBrainpoolP256r1));
    // The key's own first public value serves as an ephemeral point known to lie on P-256.
    const Bytes p256_point = p256.fields.mpis.at(0);
    Bytes off_curve = p256_point;
    // Flipping one bit of a coordinate octet leaves the length and the prefix unchanged, so only
    // the curve equation can reject the point.
    off_curve[10] ^= 0x01;
    // 33 octets: a 0x40 prefix and 32 filler octets, the form this row accepts for Curve25519.
    Bytes x25519_point(33, 0x07);
    x25519_point[0] = 0x40;

    const struct {
        const openpgp::Key* key;
        Bytes point;
        bool fits;
        const char* why;
    } rows[] = {
        {&p256, p256_point, true, "a P-256 point on P-256"},
        {&brainpool, p256_point, false, "the same octets on brainpoolP256r1"},
        {&p384, p256_point, false, "too short for P-384"},
        {&p256, off_curve, false, "a bit flipped: off the curve"},
        {&p256, Bytes{0x00}, false, "the point at infinity"},
        {&p256, Bytes{}, false, "no point"},
        {&cv25519, x25519_point, true, "0x40 and 32 octets on Curve25519"},
        {&cv25519, p256_point, false, "a P-256 point on Curve25519"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        // Only the algorithm and the point are set, so the check can depend on nothing else.
        openpgp::PkeskEntry entry;
        entry.algorithm = openpgp::pk_algo::kEcdh;
        entry.ecdh_point = row.point;
        EXPECT_EQ(openpgp::pkesk_fits_key(entry, *row.key), row.fits);
    }
    openpgp::PkeskEntry rsa;
    rsa.algorithm = openpgp::pk_algo::kRsa;
    // The RSA entry has an empty point and is refused for an ECDH key before any point is looked
    // at.
    EXPECT_FALSE(openpgp::pkesk_fits_key(rsa, p256)) << "algorithms first";

    // The scan keeps the point of a gpg-made ECDH packet.
    const openpgp::MessageScan scan = openpgp::scan_message(message("encrypted.asc"));
    ASSERT_EQ(scan.pkesks.size(), 1u);
    // The point a gpg-made packet carries has the same 0x40-and-32-octets form as the Curve25519
    // row above.
    EXPECT_EQ(scan.pkesks[0].ecdh_point.size(), 33u);
    EXPECT_EQ(scan.pkesks[0].ecdh_point.at(0), 0x40);
}

// next_span gives the packets next() gives, without copying: the first chunk of a body in
// partial lengths.
TEST(PacketSpans, AsReadInPlace) {
    // The header takes two octets, so the body starts at offset 2; the final chunk's length octet
    // and 'c' are at 4 and 5, so the next packet starts at offset 6.
    const Bytes partial = {0xCB, 0xE1, 'a', 'b', 0x01, 'c', 0xC2, 0x00};  // literal "ab"+"c", then a tag 2
    openpgp::PacketReader spans(partial);
    auto first = spans.next_span();
    ASSERT_TRUE(first.ok() && first->has_value());
    EXPECT_EQ((*first)->tag, openpgp::tag::kLiteralData);
    EXPECT_EQ((*first)->offset, 0u);
    EXPECT_TRUE((*first)->partial);
    EXPECT_EQ(Bytes((*first)->body.begin(), (*first)->body.end()), (Bytes{'a', 'b'}));
    // The span points into the input itself, which shows that nothing was copied.
    EXPECT_EQ((*first)->body.data(), partial.data() + 2);
    auto second = spans.next_span();
    ASSERT_TRUE(second.ok() && second->has_value());
    EXPECT_EQ((*second)->offset, 6u);
    EXPECT_FALSE((*second)->partial);
    EXPECT_TRUE((*second)->body.empty());

    // A second reader over the same input, because next() joins every chunk of a partial body into
    // one copied body.
    openpgp::PacketReader packets(partial);
    auto copied = packets.next();
    ASSERT_TRUE(copied.ok() && copied->has_value());
    EXPECT_EQ((*copied)->body, (Bytes{'a', 'b', 'c'}));
}

}  // namespace
