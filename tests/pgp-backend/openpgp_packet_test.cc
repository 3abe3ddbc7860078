// Packet framing, the body cursor and ASCII armor.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <botan/base64.h>
#include <botan/hash.h>

#include "openpgp/armor.hh"
#include "openpgp/packet.hh"

namespace {

using openpgp::ErrorKind;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Takes the left operand by value, so the test data is built by appending without changing any
// named vector.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct HeaderCase {
    Bytes input;
    int tag;             // expected tag, or -1 for an error
    std::string body;    // expected body
    ErrorKind error;     // when tag == -1
    const char* why;
};

TEST(OpenpgpPacket, ReadsEveryHeaderForm) {
    const Bytes b192(192, 'x');
    // Old format is 10ttttll: 0x88 is tag 2 with a one-octet length and 0xAF is tag 11 with an
    // indeterminate length. New format is 11tttttt: 0xCB is tag 11. 0xE1 starts a partial chunk of
    // 2^1 = 2 octets, and 0x01 is the final length of 1.
    const HeaderCase cases[] = {
        {Bytes{0xC2, 0x03} + bytes("abc"), 2, "abc", {}, "new format, 1-octet length"},
        {Bytes{0xC2, 0xC0, 0x00} + b192, 2, std::string(192, 'x'), {}, "new format, 2-octet length"},
        {Bytes{0xC2, 0xFF, 0, 0, 0, 2} + bytes("ab"), 2, "ab", {}, "new format, 5-octet length"},
        {Bytes{0x88, 0x02} + bytes("ab"), 2, "ab", {}, "old format, 1-octet length"},
        {Bytes{0x89, 0x00, 0x02} + bytes("ab"), 2, "ab", {}, "old format, 2-octet length"},
        {Bytes{0x8A, 0, 0, 0, 2} + bytes("ab"), 2, "ab", {}, "old format, 4-octet length"},
        {Bytes{0xAF} + bytes("to the end"), 11, "to the end", {}, "old indeterminate length on literal data"},
        {Bytes{0xCB, 0xE1} + bytes("ab") + Bytes{0x01} + bytes("c"), 11, "abc", {}, "partial lengths on literal data"},
        {Bytes{0x8B} + bytes("ab"), -1, "", ErrorKind::MalformedPacket, "indeterminate length on a signature"},
        {Bytes{0xCD, 0xE1} + bytes("ab") + Bytes{0x01, 'c'}, -1, "", ErrorKind::MalformedPacket,
         "partial length on a user ID"},
        {Bytes{0x42, 0x00}, -1, "", ErrorKind::MalformedPacket, "high bit clear"},
        {Bytes{0xC0, 0x00}, -1, "", ErrorKind::MalformedPacket, "reserved tag 0"},
        {Bytes{0xC2, 0x05} + bytes("ab"), -1, "", ErrorKind::UnexpectedEof, "body shorter than its length"},
        {Bytes{0xC2}, -1, "", ErrorKind::UnexpectedEof, "header without length"},
        {Bytes{0xC2, 0xC0}, -1, "", ErrorKind::UnexpectedEof, "2-octet length cut"},
        {Bytes{0xC2, 0xFF, 0x00}, -1, "", ErrorKind::UnexpectedEof, "5-octet length cut"},
        {Bytes{0xCB, 0xEA} + bytes("ab"), -1, "", ErrorKind::UnexpectedEof, "partial chunk past the end"},
        {Bytes{0xC2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, -1, "", ErrorKind::UnexpectedEof, "4 GiB length"},
    };
    for (const HeaderCase& c : cases) {
        openpgp::PacketReader reader(c.input);
        auto packet = reader.next();
        if (c.tag < 0) {
            ASSERT_FALSE(packet.ok()) << c.why;
            EXPECT_EQ(packet.error().kind, c.error) << c.why;
            auto after = reader.next();
            ASSERT_TRUE(after.ok()) << c.why;
            // After any header error the reader reports the end, so a caller looping until no
            // value cannot spin on the same error.
            EXPECT_FALSE(after->has_value()) << c.why << ": the reader stops after an error";
            continue;
        }
        ASSERT_TRUE(packet.ok()) << c.why << ": " << packet.error().to_string();
        ASSERT_TRUE(packet->has_value()) << c.why;
        EXPECT_EQ((*packet)->tag, c.tag) << c.why;
        EXPECT_EQ(std::string((*packet)->body.begin(), (*packet)->body.end()), c.body) << c.why;
        // at_end confirms the reader consumed the whole input: no octet was left over or reread.
        EXPECT_TRUE(reader.at_end()) << c.why;
    }
}

TEST(OpenpgpPacket, WriterUsesShortestNewFormatHeaderAndRoundTrips) {
    // Shortest new-format header: lengths 0–191 take one octet (header 2), 192–8383 take two
    // (header 3), and longer bodies take 0xFF plus four octets (header 6). Each pair straddles one
    // of these limits.
    const struct { std::size_t size; std::size_t header; } cases[] = {
        {0, 2}, {191, 2}, {192, 3}, {8383, 3}, {8384, 6}, {100000, 6},
    };
    for (const auto& c : cases) {
        Bytes body(c.size);
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7);
        Bytes out;
        openpgp::write_packet(out, 13, body);
        EXPECT_EQ(out.size(), c.header + c.size) << c.size;
        // 0xCD is 0xC0 | 13: a new-format header for tag 13.
        EXPECT_EQ(out[0], 0xCD) << c.size;
        openpgp::PacketReader reader(out);
        auto packet = reader.next();
        ASSERT_TRUE(packet.ok() && packet->has_value()) << c.size;
        EXPECT_EQ((*packet)->tag, 13);
        EXPECT_EQ((*packet)->body, body);
    }
}

TEST(OpenpgpPacket, EveryTruncationStopsInsideTheInput) {
    Bytes stream;
    // A 300-octet body needs a two-octet length, so this packet ends at 3 + 300 = 303. The
    // 25-octet user ID adds 2 + 25 to reach 330. The 9000-octet packet then takes 6 + 9000.
    openpgp::write_packet(stream, 6, Bytes(300, 1));
    openpgp::write_packet(stream, 13, bytes("Alice <alice@example.org>"));
    openpgp::write_packet(stream, 2, Bytes(9000, 2));
    for (std::size_t cut = 0; cut < stream.size(); ++cut) {
        const Bytes prefix(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
        openpgp::PacketReader reader(prefix);
        bool failed = false;
        for (;;) {
            auto packet = reader.next();
            if (!packet) {
                EXPECT_EQ(packet.error().kind, ErrorKind::UnexpectedEof) << cut;
                failed = true;
                break;
            }
            if (!packet->has_value()) break;
        }
        // Only a cut at 0, 303 or 330 falls between packets and ends the stream cleanly. Every
        // other cut lies inside a header or body and must report UnexpectedEof.
        const bool at_boundary = cut == 0 || cut == 303 || cut == 330;
        EXPECT_EQ(failed, !at_boundary) << cut;
    }
}

// A body in partial lengths is walked in place, chunk by chunk, and read across its chunks; a
// body cut short keeps what there is of it, and none is kept when even its first length is cut.
TEST(OpenpgpPacket, BodiesInChunksAreWalkedInPlace) {
    const struct {
        Bytes input;
        std::vector<std::string> chunks;  // none: no body at all
        bool cut_short;
        const char* why;
    } cases[] = {
        {Bytes{0xCB, 0xE1} + bytes("ab") + Bytes{0xE0} + bytes("c") + Bytes{0x02} + bytes("de"), {"ab", "c", "de"},
         false, "three chunks"},
        {Bytes{0xCB, 0xE1} + bytes("ab") + Bytes{0x00}, {"ab"}, false, "an empty last chunk"},
        {Bytes{0xCB, 0x03} + bytes("abc"), {"abc"}, false, "one length"},
        {Bytes{0xAF} + bytes("abc"), {"abc"}, false, "old indeterminate length"},
        {Bytes{0xCB, 0xE1} + bytes("ab") + Bytes{0xE0} + bytes("c") + Bytes{0x05} + bytes("de"), {"ab", "c", "de"},
         true, "the last chunk cut"},
        {Bytes{0xCB, 0xE1} + bytes("ab") + Bytes{0xE2} + bytes("c"), {"ab", "c"}, true, "a partial chunk cut"},
        {Bytes{0xCB, 0xE1} + bytes("ab") + Bytes{0xE0} + bytes("c") + Bytes{0xC5}, {"ab", "c"}, true,
         "the length of the last chunk cut"},
        {Bytes{0xCB, 0xE2} + bytes("ab"), {"ab"}, true, "the first chunk cut"},
        {Bytes{0xAC, 0x05} + bytes("ab"), {"ab"}, true, "an old-format body cut"},
        {Bytes{0xCB}, {}, true, "no length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        openpgp::PacketReader reader(c.input);
        std::optional<openpgp::ChunkedBody> body;
        // next_body fills the out-parameter even when it returns an error, so a cut body can still
        // be inspected.
        auto packet = reader.next_body(body);
        EXPECT_EQ(packet.ok(), !c.cut_short);
        if (!packet.ok()) {
            EXPECT_EQ(packet.error().kind, ErrorKind::UnexpectedEof);
        }
        // An empty chunk list means no body is expected. Only the lone-header case has none,
        // because even the first length is missing.
        ASSERT_EQ(body.has_value(), !c.chunks.empty());
        if (!body) continue;
        std::vector<std::string> chunks;
        std::string joined;
        for (std::span<const std::uint8_t> chunk : *body) chunks.emplace_back(chunk.begin(), chunk.end());
        for (const std::string& chunk : chunks) joined += chunk;
        EXPECT_EQ(chunks, c.chunks);
        EXPECT_EQ(body->size(), joined.size());

        // Read across the chunks: two octets, then the rest, then nothing more.
        std::string front(2, '\0');
        // take copies across chunk borders: in "ab"/"c"/"de" two octets come from the first chunk,
        // and iteration then resumes at "c".
        ASSERT_TRUE(body->take(2, reinterpret_cast<std::uint8_t*>(front.data())));
        EXPECT_EQ(front, joined.substr(0, 2));
        std::string rest;
        for (std::span<const std::uint8_t> chunk : *body) rest.append(chunk.begin(), chunk.end());
        EXPECT_EQ(rest, joined.substr(2));
        // A take larger than what remains fails. Taking exactly what remains with a null
        // destination succeeds and just discards, leaving the body empty.
        EXPECT_FALSE(body->take(body->size() + 1, nullptr));
        EXPECT_TRUE(body->take(body->size(), nullptr));
        EXPECT_TRUE(body->empty());
        EXPECT_TRUE(body->begin() == body->end());
    }
}

TEST(OpenpgpPacket, BodyReaderChecksEveryLength) {
    // The first MPI states 9 bits, so it needs 2 octets: 0x01 0xFF. The second states 16 bits (two
    // octets) when only 0xAA remains.
    const Bytes body{0x00, 0x09, 0x01, 0xFF, 0x00, 0x10, 0xAA};
    openpgp::BodyReader in(body);
    std::span<const std::uint8_t> mpi;
    ASSERT_TRUE(in.mpi(mpi));
    EXPECT_EQ(Bytes(mpi.begin(), mpi.end()), (Bytes{0x01, 0xFF}));
    EXPECT_FALSE(in.mpi(mpi)) << "16 bits announced, 1 byte left";
    EXPECT_EQ(in.remaining(), 3u) << "a failed MPI read consumes nothing";
    std::uint32_t word = 0;
    // u32 needs four octets and three are left, so it fails.
    EXPECT_FALSE(in.u32(word));
}

TEST(OpenpgpPacket, MpiBitCountMustBeExact) {
    const struct {
        Bytes mpi;
        bool exact;
        const char* why;
    } cases[] = {
        {{0x00, 0x00}, true, "zero"},
        {{0x00, 0x01, 0x01}, true, "one"},
        {{0x00, 0x09, 0x01, 0xFF}, true, "top byte holds the ninth bit"},
        {{0x00, 0x10, 0x80, 0x00}, true, "a whole top byte"},
        {{0x00, 0x0F, 0x40, 0x01}, true, "a 0x40-prefixed value"},
        {{0x00, 0x0A, 0x01, 0xFF}, false, "a leading zero bit"},
        {{0x00, 0x10, 0x00, 0xFF}, false, "a leading zero byte"},
        {{0x00, 0x08, 0x01}, false, "value 1 stated as 8 bits"},
        {{0x00, 0x07, 0xFF}, false, "a bit beyond the count"},
    };
    for (const auto& c : cases) {
        openpgp::BodyReader in(c.mpi);
        std::span<const std::uint8_t> magnitude;
        // exact starts at the opposite of the expected value, so the check only passes if mpi()
        // writes the flag.
        bool exact = !c.exact;
        ASSERT_TRUE(in.mpi(magnitude, exact)) << c.why;
        EXPECT_EQ(exact, c.exact) << c.why;
    }
}

// ---- armor ---------------------------------------------------------------------------------

TEST(OpenpgpArmor, Crc24CheckValue) {
    // 0x21CF02 is the published check value of the OpenPGP CRC-24 over "123456789".
    EXPECT_EQ(openpgp::crc24(bytes("123456789")), 0x21CF02u);
}

// Eight octets at a time, the rest one by one: Botan's CRC24 at every length and offset.
TEST(OpenpgpArmor, Crc24MatchesBotan) {
    Bytes data(300);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 193 + 61);
    const std::unique_ptr<Botan::HashFunction> botan = Botan::HashFunction::create_or_throw("CRC24");
    // Offsets 0 to 8 shift the start through every alignment of an eight-octet step. Lengths grow
    // by 1 + n/8, so each short length is covered and long ones are sampled.
    for (std::size_t offset = 0; offset < 9; ++offset) {
        for (std::size_t n = 0; offset + n <= data.size(); n += 1 + n / 8) {
            botan->update(data.data() + offset, n);
            // final() also resets Botan's state, so each length starts a fresh checksum.
            const Botan::secure_vector<std::uint8_t> expected = botan->final();
            // Botan returns the 24-bit CRC as three big-endian octets.
            const std::uint32_t want = std::uint32_t{expected[0]} << 16 | std::uint32_t{expected[1]} << 8 | expected[2];
            EXPECT_EQ(openpgp::crc24({data.data() + offset, n}), want) << offset << " " << n;
        }
    }
}

TEST(OpenpgpArmor, EncodeWritesLfOnly64ColumnsAndRoundTrips) {
    Bytes data(1000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
    const std::string text = openpgp::armor_encode(openpgp::armor_label::kPublicKeyBlock,
                                                   {{"Comment", "ABCD EF01"}}, data);
    EXPECT_TRUE(text.starts_with("-----BEGIN PGP PUBLIC KEY BLOCK-----\nComment: ABCD EF01\n\n"));
    EXPECT_TRUE(text.ends_with("\n-----END PGP PUBLIC KEY BLOCK-----\n"));
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.find("Version"), std::string::npos);
    std::size_t start = 0;
    // The armor ends with '\n', so each find succeeds. Every line, headers and the checksum line
    // included, must fit in 64 columns.
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        EXPECT_LE(end - start, 64u) << text.substr(start, end - start);
        start = end + 1;
    }
    auto decoded = openpgp::armor_decode(bytes(text));
    ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
    EXPECT_EQ(decoded->label, "PUBLIC KEY BLOCK");
    EXPECT_EQ(decoded->data, data);
    ASSERT_EQ(decoded->headers.size(), 1u);
    EXPECT_EQ(decoded->headers[0].second, "ABCD EF01");
}

// The one-pass writer against Botan's base64 at every length around the line and group
// boundaries, empty data included.
TEST(OpenpgpArmor, EncodeMatchesBotanBase64AtEveryLength) {
    // 48 input octets fill one 64-column line, so 0 to 150 crosses three line boundaries and every
    // base64 padding case.
    for (std::size_t n = 0; n <= 150; ++n) {
        Bytes data(n);
        for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 151 + n);
        const std::string text = openpgp::armor_encode("MESSAGE", {}, data);
        // armor_encoded_size must predict the exact output length for each n, empty data included.
        EXPECT_EQ(text.size(), openpgp::armor_encoded_size("MESSAGE", {}, n)) << n;
        const std::size_t body = text.find("\n\n") + 2;
        // Data lines are 64 digits, a multiple of four, so no data line starts with '='. The last
        // "\n=" therefore marks the checksum line.
        const std::size_t crc = text.rfind("\n=") + 1;
        std::string lines = text.substr(body, crc - body);
        lines.erase(std::remove(lines.begin(), lines.end(), '\n'), lines.end());
        EXPECT_EQ(lines, Botan::base64_encode(data.data(), data.size())) << n;
        auto decoded = openpgp::armor_decode(bytes(text));
        ASSERT_TRUE(decoded.ok()) << n;
        EXPECT_EQ(decoded->data, data) << n;
    }
}

// pos advances past the replacement, so replacing "\n" with "\r\n" does not match its own output
// again.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
        s.replace(pos, from.size(), to);
    }
    return s;
}

TEST(OpenpgpArmor, DecoderToleratesAndRejects) {
    const Bytes data = bytes("some binary \x01\x02\x03 data that spans more than one base64 line, surely");
    const std::string good = openpgp::armor_encode("MESSAGE", {{"Hash", "SHA256"}}, data);
    const std::size_t crc_line = good.rfind("\n=");
    // Keeps everything up to the newline before the '=' line, then resumes after that line's
    // newline, so only the checksum line is removed.
    const std::string no_crc = good.substr(0, crc_line + 1) + good.substr(good.find('\n', crc_line + 1) + 1);
    std::string bad_crc = good;
    // Changes the first checksum digit, which alters the CRC while keeping the line well formed.
    bad_crc[crc_line + 2] = bad_crc[crc_line + 2] == 'A' ? 'B' : 'A';

    const struct { std::string text; bool ok; const char* why; } cases[] = {
        {good, true, "as written"},
        {replace_all(good, "\n", "\r\n"), true, "CRLF line ends"},
        {replace_all(good, "\n", "  \n"), true, "trailing blanks"},
        {replace_all(good, "SHA256\n\n", "SHA256\n"), true, "no empty line after the headers"},
        {"Subject: mail\n\n" + good, true, "text before the BEGIN line"},
        {no_crc, true, "no checksum line"},
        {bad_crc, false, "checksum mismatch"},
        {replace_all(good, "PGP MESSAGE", "PGP SIGNED MESSAGE"), false, "clear-signed block"},
        {good.substr(0, good.find("-----END")), false, "no END line"},
        {replace_all(good, "END PGP MESSAGE", "END PGP SIGNATURE"), false, "END label differs"},
        {replace_all(good, "Hash: SHA256\n\n", "Hash: SHA256\n\n*"), false, "invalid base64 character"},
        {replace_all(good, "Hash: SHA256\n\n", "Hash: SHA256\n\nQQ=="), false, "base64 data after padding"},
        {replace_all(good, "Hash: SHA256\n\n", "Hash: SHA256\n\nQ"), false, "a lone trailing base64 digit"},
        {"-----BEGIN PGP-----\n\n-----END PGP-----\n", false, "no label"},
        {"no armor here", false, "no BEGIN line"},
    };
    for (const auto& c : cases) {
        auto decoded = openpgp::armor_decode(bytes(c.text));
        EXPECT_EQ(decoded.ok(), c.ok) << c.why << (decoded.ok() ? "" : ": " + decoded.error().to_string());
        if (decoded.ok()) {
            EXPECT_EQ(decoded->data, data) << c.why;
        } else {
            EXPECT_EQ(decoded.error().kind, ErrorKind::MalformedArmor) << c.why;
        }
    }
}

// Groups of four digits are decoded at once; a blank anywhere splits one.
TEST(OpenpgpArmor, DecoderSkipsWhiteSpaceAnywhereInTheBase64) {
    Bytes data(40);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 11);
    const std::string good = openpgp::armor_encode("MESSAGE", {}, data);
    const std::size_t body = good.find("\n\n") + 2;
    const std::size_t end = good.find('\n', body);
    // Blanks go at every position of the first data line, up to and including its newline. 40
    // octets encode to one 56-digit line, so every group boundary and every split point inside a
    // group is tried.
    for (std::size_t at = body; at <= end; ++at) {
        for (const char* blank : {" ", "\t", " \t "}) {
            const std::string text = good.substr(0, at) + blank + good.substr(at);
            auto decoded = openpgp::armor_decode(bytes(text));
            ASSERT_TRUE(decoded.ok()) << at;
            EXPECT_EQ(decoded->data, data) << at;
        }
    }
}

// Every digit in every place of a block of sixteen, against Botan's decoder.
TEST(OpenpgpArmor, DecoderTakesEveryDigitEverywhere) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t rotation = 0; rotation < alphabet.size(); ++rotation) {
        std::string digits;
        // Four copies of a rotated 64-digit alphabet give 256 digits without padding, decoding to
        // 192 octets. Each rotation moves every digit to a new position.
        for (int i = 0; i < 4; ++i) digits += alphabet.substr(rotation) + alphabet.substr(0, rotation);
        // The digits are split into a 64-digit line and a 192-digit line, so a data line longer
        // than 64 columns is accepted too.
        const std::string text = "-----BEGIN PGP MESSAGE-----\n\n" + digits.substr(0, 64) + "\n" + digits.substr(64) +
                                 "\n-----END PGP MESSAGE-----\n";
        auto decoded = openpgp::armor_decode(bytes(text));
        ASSERT_TRUE(decoded.ok()) << rotation;
        const Botan::secure_vector<std::uint8_t> expected = Botan::base64_decode(digits);
        EXPECT_EQ(decoded->data, Bytes(expected.begin(), expected.end())) << rotation;
    }
}

TEST(OpenpgpArmor, DearmorPassesBinaryThrough) {
    const Bytes binary{0x99, 0x00, 0x01, 0x04};
    auto same = openpgp::dearmor_if_armored(binary);
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(Bytes(same->begin(), same->end()), binary);
    // A binary packet stream may contain the marker bytes by chance; its first byte decides.
    const Bytes binary_with_marker = Bytes{0xC2, 0x20} + bytes("-----BEGIN PGP MESSAGE----- xxxx");
    // 0xC2 at the start is a packet header, so marker text later in the buffer does not make it
    // armored.
    EXPECT_FALSE(openpgp::looks_armored(binary_with_marker));
    EXPECT_TRUE(openpgp::looks_armored(bytes("\n\n-----BEGIN PGP MESSAGE-----\n")));
}

TEST(OpenpgpArmor, MarkerCountsOnlyAtTheStartOfALine) {
    const std::string block = openpgp::armor_encode("PUBLIC KEY BLOCK", {}, bytes("data"));
    const struct {
        std::string text;
        std::size_t offset;
        const char* why;
    } cases[] = {
        {block, 0, "at the start"},
        {"Subject: key\r\n\r\n" + block, 16, "after CRLF"},
        {"\xEF\xBB\xBF" + block, 3, "after a byte-order mark"},
        {"see " + block, std::string::npos, "inside a line"},
        {"Comment: -----BEGIN PGP PUBLIC KEY BLOCK-----\n" + block, 46, "a header naming a block"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(openpgp::find_armor_marker(c.text), c.offset) << c.why;
        auto decoded = openpgp::armor_decode(bytes(c.text));
        // armor_decode succeeds exactly when find_armor_marker finds a line-start marker.
        EXPECT_EQ(decoded.ok(), c.offset != std::string::npos) << c.why;
    }
    // Header lines are headers whatever they hold.
    const std::string headed = openpgp::armor_encode(
        "PUBLIC KEY BLOCK", {{"Comment", "see -----BEGIN PGP SIGNATURE----- below"}, {"Comment", "-----END PGP X-----"}},
        bytes("data"));
    // Header lines are read as headers even when they hold BEGIN or END marker text. The block
    // still decodes with both headers and its data intact.
    auto decoded = openpgp::armor_decode(bytes(headed));
    ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
    EXPECT_EQ(decoded->headers.size(), 2u);
    EXPECT_EQ(decoded->data, bytes("data"));
}

}  // namespace
