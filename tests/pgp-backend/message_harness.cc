/*
 * Builds and takes apart OpenPGP messages for the message tests. It makes literal, compressed,
 * partial-length and SEIPD packets by hand, has RNP encrypt around given packets, and makes
 * detached signatures with known damage, along with the trace line each should produce.
 * MessageTest wraps the encrypt, sign, decrypt and verify exports. It seeds every out pointer with
 * a sentinel, so each result tells whether the export wrote it, reset it or left it alone, and it
 * frees whatever was written. Keys reach the store through import, either from fixtures or built
 * here, and stored_rows dumps the tables for comparison.
 */
#include "message_harness.hh"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <botan/hash.h>
#include <bzlib.h>
#include <zlib.h>

#include <rnp/rnp.h>

#include "exports.hh"
#include "openpgp/algorithms.hh"
#include "openpgp/armor.hh"
#include "openpgp/encrypted_data.hh"
#include "openpgp/scan.hh"
#include "openpgp/signature.hh"
#include "openpgp/validity.hh"
#include "ops/secret_keys.hh"
#include "rnp/ffi.hh"

namespace tavo_test {

FixtureKeys fixture_keys(const openpgp::Cert& cert) {
    // The primary fingerprint comes first; subkey fingerprints and key IDs follow in the
    // certificate's subkey order, index for index.
    FixtureKeys keys{cert.fingerprint_hex(), {}, {}};
    for (const openpgp::SubkeyComponent& sub : cert.subkeys) {
        keys.subkeys.push_back(sub.key.fingerprint.hex());
        keys.subkey_ids.push_back(sub.key.key_id.hex());
    }
    return keys;
}

openpgp::Cert signers_cert(const std::string& first_signer, const std::string& second_signer) {
    // The binding signatures and user IDs stay those of the first fixture; only the two subkeys'
    // key material is swapped in, slot 0 from first_signer and slot 1 from second_signer.
    openpgp::Cert cert = fixture_cert("tsk-signers.first");
    cert.subkeys.at(0).key = fixture_cert("tsk-signers." + first_signer).subkeys.at(0).key;
    cert.subkeys.at(1).key = fixture_cert("tsk-signers." + second_signer).subkeys.at(1).key;
    return cert;
}

std::string literal_packet(std::string_view name, std::string_view data) {
    // A literal data body: the format octet 'b' (binary), then the name's length in one octet, so
    // names must stay under 256 bytes, then the name.
    std::vector<std::uint8_t> body{'b', static_cast<std::uint8_t>(name.size())};
    body.insert(body.end(), name.begin(), name.end());
    body.insert(body.end(), 4, 0);  // date
    body.insert(body.end(), data.begin(), data.end());
    std::vector<std::uint8_t> literal;
    openpgp::write_packet(literal, openpgp::tag::kLiteralData, body);
    return {literal.begin(), literal.end()};
}

std::string rnp_message_around(const openpgp::Cert& recipient, const std::string& key, std::string_view packets) {
    namespace rnp = Tavo::Pgp::rnp;
    rnp::RnpResult<rnp::Context> context = rnp::Context::create();
    EXPECT_TRUE(context.ok());
    EXPECT_FALSE(context.value().import(recipient, false));
    rnp_key_handle_t raw_key = nullptr;
    EXPECT_EQ(rnp_locate_key(context.value().get(), "fingerprint", key.c_str(), &raw_key), RNP_SUCCESS);
    const rnp::KeyPtr recipient_key(raw_key);
    const std::vector<std::uint8_t> plain = to_bytes(std::string(packets));  // RNP reads it in place
    rnp::RnpResult<rnp::InputPtr> input = rnp::input_from(plain);
    rnp::RnpResult<rnp::MemoryOutput> output = rnp::MemoryOutput::create();
    rnp_op_encrypt_t raw_op = nullptr;
    EXPECT_EQ(rnp_op_encrypt_create(&raw_op, context.value().get(), input.value().get(), output.value().get()),
              RNP_SUCCESS);
    const rnp::EncryptPtr op(raw_op);
    EXPECT_EQ(rnp_op_encrypt_add_recipient(raw_op, recipient_key.get()), RNP_SUCCESS);
    // RNP_ENCRYPT_NOWRAP encrypts the input as ready-made packets rather than wrapping it in a
    // literal data packet, so `packets` decides what the container holds.
    EXPECT_EQ(rnp_op_encrypt_set_flags(raw_op, RNP_ENCRYPT_NOWRAP), RNP_SUCCESS);
    EXPECT_EQ(rnp_op_encrypt_execute(raw_op), RNP_SUCCESS);
    // The bytes are copied out into the returned string before output, input and op are released.
    const std::span<const std::uint8_t> bytes = output.value().bytes();
    return {bytes.begin(), bytes.end()};
}

std::string SplitMessage::joined(std::uint8_t container_tag, const std::string& container_body) const {
    // Re-encloses the body with an ordinary length header, whatever lengths the original used.
    return head + packet(container_tag, container_body);
}

SplitMessage split(const std::string& binary) {
    const std::vector<std::uint8_t> bytes = to_bytes(binary);
    const openpgp::MessageScan scan = openpgp::scan_message(bytes);
    EXPECT_TRUE(scan.has_container);
    openpgp::Result<openpgp::EncryptedData> container =
        openpgp::read_encrypted_data(std::span(bytes).subspan(scan.container_offset));
    EXPECT_TRUE(container.ok());
    SplitMessage out{binary.substr(0, scan.container_offset), container->tag, {}};
    // Partial-length pieces are joined into one body.
    for (std::span<const std::uint8_t> piece : container->body) out.body.append(piece.begin(), piece.end());
    return out;
}

openpgp::SessionKey session_key_of(const std::string& binary, const openpgp::Key& key) {
    const std::vector<std::uint8_t> bytes = to_bytes(binary);  // the scan points into it
    const openpgp::MessageScan scan = openpgp::scan_message(bytes);
    // No passphrase is given, so the key must be unlocked or unprotected.
    const Tavo::Pgp::Result<Tavo::Pgp::UnlockedKey> unlocked = Tavo::Pgp::get_decrypted_key(key, std::nullopt);
    EXPECT_TRUE(unlocked.ok());
    openpgp::Result<openpgp::SessionKeyDecryptor> decryptor =
        openpgp::SessionKeyDecryptor::make(key, unlocked.value().secret);
    EXPECT_TRUE(decryptor.ok());
    openpgp::Result<openpgp::SessionKey> session_key =
        decryptor->decrypt(scan.pkesks.at(0).algorithm, scan.pkesks.at(0).fields);
    EXPECT_TRUE(session_key.ok()) << session_key.error().to_string();
    return std::move(session_key).value();
}

std::string cfb(const openpgp::SessionKey& key, const std::string& data, Botan::Cipher_Dir direction) {
    const std::optional<openpgp::SymmetricCipher> cipher = openpgp::symmetric_cipher(key.cipher);
    EXPECT_TRUE(cipher.has_value());
    const std::unique_ptr<Botan::Cipher_Mode> mode =
        Botan::Cipher_Mode::create_or_throw(std::string(cipher->botan_name) + "/CFB", direction);
    mode->set_key(key.key.data(), key.key.size());
    // An all-zero IV, since OpenPGP's CFB mode relies on the random prefix instead, as seipd_body
    // lays out.
    mode->start(std::vector<std::uint8_t>(cipher->block_size, 0));
    Botan::secure_vector<std::uint8_t> buffer(data.begin(), data.end());
    // finish processes the whole buffer in one call, so data need not be a multiple of the block
    // size.
    mode->finish(buffer);
    return {buffer.begin(), buffer.end()};
}

std::size_t block_size(const openpgp::SessionKey& key) {
    // Dereferences without a check, so the cipher must be one that symmetric_cipher knows.
    return openpgp::symmetric_cipher(key.cipher)->block_size;
}

std::string seipd_body(const openpgp::SessionKey& key, std::string_view packets) {
    const std::size_t bs = block_size(key);
    // The prefix is the block size plus two octets; with every octet 0x5A, the last two repeat the
    // two before them, as OpenPGP's quick check expects.
    std::string plain(bs + 2, '\x5A');
    plain += packets;
    // The header of the modification detection code packet, hashed with the plaintext before the
    // SHA-1 digest is appended as its body.
    plain += "\xD3\x14";
    const Botan::secure_vector<std::uint8_t> digest = Botan::HashFunction::create_or_throw("SHA-1")->process(
        reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size());
    plain.append(digest.begin(), digest.end());
    // The SEIPD body is version octet 1, then the ciphertext of prefix, packets and MDC.
    return "\x01" + cfb(key, plain, Botan::ENCRYPTION);
}

std::string packet(std::uint8_t tag, std::string_view body) {
    std::vector<std::uint8_t> out;
    openpgp::write_packet(out, tag, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    return to_text(out);
}

std::string partial_packet(std::uint8_t tag, std::string_view body, std::size_t first, std::size_t chunk) {
    // Partial lengths must be powers of two up to 2^30, and chunk may not exceed first.
    EXPECT_TRUE(std::has_single_bit(first) && std::has_single_bit(chunk) && chunk <= first && first <= (1u << 30));
    // The new-format header octet for the tag; the length octets follow.
    std::string out(1, static_cast<char>(0xC0 | tag));
    out.reserve(body.size() + body.size() / chunk + 8);
    // Each full piece takes a partial length octet of 224 + log2(size). For example, 5000 bytes
    // with first 4096 and chunk 512 give 4096 (octet 236), then 512 (octet 233), and 392 remain.
    for (std::size_t size = first; body.size() >= size; size = chunk) {
        out += static_cast<char>(224 + std::countr_zero(size));
        out += body.substr(0, size);
        body.remove_prefix(size);
    }
    // The rest, possibly empty, gets an ordinary length. packet_header's first octet is the tag,
    // which is already written, so only its length octets are appended. A body that ends exactly
    // on a piece boundary ends with a zero length.
    const openpgp::PacketHeader last = openpgp::packet_header(tag, body.size());
    out.append(reinterpret_cast<const char*>(last.bytes.data()) + 1, last.size - 1);
    out += body;
    return out;
}

std::string compressed_body(std::uint8_t algorithm, const std::string& inner) {
    // The compressed body starts with the algorithm octet.
    std::string body(1, static_cast<char>(algorithm));
    if (algorithm == kStored) {
        body += inner;
    } else if (algorithm == kZip || algorithm == kZlib) {
        // ZIP is raw deflate: zlib's stream without its header and checksum.
        z_stream stream{};
        // Compression level 9 and memory level 8; negative window bits give raw deflate.
        EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, algorithm == kZip ? -MAX_WBITS : MAX_WBITS, 8,
                               Z_DEFAULT_STRATEGY),
                  Z_OK);
        // deflateBound is large enough for the output of a single Z_FINISH call.
        std::string out(deflateBound(&stream, static_cast<uLong>(inner.size())), '\0');
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(inner.data()));
        stream.avail_in = static_cast<uInt>(inner.size());
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = static_cast<uInt>(out.size());
        EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
        body += out.substr(0, stream.total_out);
        deflateEnd(&stream);
    } else {
        // Any other algorithm is taken as BZip2. The buffer is the input plus 1% plus 600 bytes,
        // bzip2's bound for one-call compression, and size is updated to the bytes written.
        unsigned size = static_cast<unsigned>(inner.size() + inner.size() / 100 + 600);
        std::string out(size, '\0');
        // Block size 9 (900 kB), no verbosity and the default work factor.
        EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(inner.data()),
                                           static_cast<unsigned>(inner.size()), 9, 0, 0),
                  BZ_OK);
        body += out.substr(0, size);
    }
    return body;
}

std::string compressed_packet(std::uint8_t algorithm, const std::string& inner) {
    return packet(openpgp::tag::kCompressedData, compressed_body(algorithm, inner));
}

std::string detached_signature(const BuiltKey& by, std::string_view text, const SigSpec& spec,
                               void (*damage)(std::vector<std::uint8_t>& body)) {
    // damage edits the finished signature body before it is wrapped in a packet, so the hash
    // prefix and signature stay those computed before the edit.
    std::vector<std::uint8_t> body = sign(by, std::vector<std::uint8_t>(text.begin(), text.end()), spec).body;
    if (damage != nullptr) damage(body);
    std::vector<std::uint8_t> packet;
    openpgp::write_packet(packet, openpgp::tag::kSignature, body);
    return to_text(packet);
}

std::vector<SignatureCase> hand_made_signatures(const BuiltKey& signer, const BuiltKey& stranger, std::uint32_t now) {
    const std::string text = "Signed text\r\nwith two lines\n";
    const std::string fpr = signer.key.fingerprint.hex();
    const std::string id = signer.key.key_id.hex();
    // The hash prefix a trace shows for a signature packet.
    const auto prefix = [](const std::string& packet) {
        const std::vector<std::uint8_t> bytes = to_bytes(packet);
        openpgp::PacketReader reader(bytes);
        auto read = reader.next();
        // Reads the first packet without checking the result, so every signature given here must
        // parse at least that far.
        return openpgp::hex_upper(openpgp::parse_signature((*read)->body).hash_prefix);
    };
    const auto with = [&](const SigSpec& spec, void (*damage)(std::vector<std::uint8_t>&) = nullptr) {
        return detached_signature(signer, text, spec, damage);
    };
    const auto good = [&](const std::string& signature) { return "Good signature (" + prefix(signature) + ") from " + fpr; };
    const auto bad = [&](const std::string& signature, const std::string& why) {
        return "Bad signature (" + prefix(signature) + ") from " + fpr + ": " + why;
    };
    const auto malformed = [&](const std::string& signature, const std::string& why) {
        return "Malformed signature (" + prefix(signature) + ") allegedly from " + id + ": " + why;
    };

    SigSpec binary;
    binary.type = 0x00;
    // Created a minute before now, so the signature is not in the future.
    binary.created = now - 60;
    SigSpec expired = binary, tomorrow = binary, certification = binary, critical = binary;
    expired.created = now - 7200;
    // Created two hours ago and valid for one hour, so it expired at now - 3600, the time the
    // expected trace names.
    expired.signature_expiration = 3600;
    tomorrow.created = now + 86400;
    certification.type = 0x10;
    SigSpec before_key = binary;
    // One second before the signer's key was created, so the signature predates it.
    before_key.created = signer.key.creation_time - 1;
    critical.unknown_critical = true;
    const std::string plain = with(binary);
    const std::string by_stranger = detached_signature(stranger, text, binary);
    const std::string out_of_date = with(expired);
    const std::string made_tomorrow = with(tomorrow);
    const std::string certifying = with(certification);
    const std::string predating = with(before_key);
    const std::string unknown_critical = with(critical);
    // Octet 3 of a version 4 signature body is its hash algorithm; 99 gets the unsupported-hash
    // trace.
    const std::string unknown_hash = with(binary, [](std::vector<std::uint8_t>& body) { body[3] = 99; });
    // Neither hash prefix nor issuer can be read from these.
    const std::string kUnreadable = "Malformed signature (\?\?\?\?) allegedly from (none): Unknown signature: packet unreadable";
    // Dropping the last 9 octets cuts the signature's final MPI short.
    const std::string cut_mpi = with(binary, [](std::vector<std::uint8_t>& body) { body.resize(body.size() - 9); });
    // Each case holds a name, the signature, the signed text, the expected status and the expected
    // trace line. In the subpacket case, octet 6 is the first hashed subpacket's length octet, and
    // 0x7F makes it run past the area.
    return {
        {"a good signature", plain, text, 0x401, good(plain)},
        {"changed text", plain, text + "!", 0x406, bad(plain, "Bad signature (hash prefix mismatch)")},
        {"a signer keys.db does not hold", by_stranger, text, 0x400,
         "No key to check signature (" + prefix(by_stranger) + ") allegedly from " + stranger.key.key_id.hex()},
        {"an expired signature", out_of_date, text, 0x406,
         bad(out_of_date, "Signature expired at " + openpgp::format_time(now - 3600))},
        {"a signature made tomorrow", made_tomorrow, text, 0x406,
         bad(made_tomorrow, "Signature created in the future, at " + openpgp::format_time(now + 86400))},
        {"a signature made before its key", predating, text, 0x400,
         "Certificate " + fpr + " has no valid self-signature; can't check signature (" + prefix(predating) +
             "): Signature made at " + openpgp::format_time(before_key.created) + " predates key " + fpr +
             ", created at " + openpgp::format_time(signer.key.creation_time)},
        {"a certification", certifying, text, 0x400, malformed(certifying, "Not a document signature: ")},
        {"an unknown critical subpacket", unknown_critical, text, 0x400,
         malformed(unknown_critical, "Unknown critical subpacket")},
        {"an unknown hash algorithm", unknown_hash, text, 0x400, malformed(unknown_hash, "Unsupported hash algorithm 99")},
        {"a subpacket longer than its area",
         with(binary, [](std::vector<std::uint8_t>& body) { body[6] = 0x7F; }), text, 0x400,
         kUnreadable},
        {"an MPI cut short", cut_mpi, text, 0x400, kUnreadable},
    };
}

std::string message_fixture(const std::string& name) { return fixture_bytes("messages/" + name); }

openpgp::Cert public_part(const openpgp::Cert& cert) {
    // Serializing without secrets and parsing again gives the certificate's public part.
    auto parsed = openpgp::parse_cert(openpgp::serialize(cert, false));
    EXPECT_TRUE(parsed.ok());
    return parsed.ok() ? *parsed : openpgp::Cert{};
}

std::string dearmored(const std::string& armored) {
    auto decoded = openpgp::armor_decode(to_bytes(armored));
    EXPECT_TRUE(decoded.ok());
    // Armor that fails to decode gives an empty string.
    return decoded.ok() ? to_text(decoded->data) : std::string();
}

std::string armored_message(const std::string& binary) {
    return openpgp::armor_encode(openpgp::armor_label::kMessage, {}, to_bytes(binary));
}

void write_seed(const std::string& name, const std::string& message) {
    const char* dir = std::getenv("TAVO_WRITE_DECRYPT_SEEDS");
    // Seeds are written only when TAVO_WRITE_DECRYPT_SEEDS names a directory, and only for
    // messages under 4096 bytes.
    if (dir == nullptr || message.size() >= 4096) return;
    std::ofstream out(std::string(dir) + "/" + name, std::ios::binary);
    // A zero octet precedes the message in each seed file.
    out << '\0' << message;
}

std::vector<openpgp::Packet> message_packets(const std::string& armored) {
    std::vector<openpgp::Packet> out;
    auto decoded = openpgp::armor_decode(to_bytes(armored));
    if (!decoded.ok()) return out;
    openpgp::PacketReader reader(decoded->data);
    for (;;) {
        auto packet = reader.next();
        // Stops at the end of the data or at the first packet that does not read, returning the
        // packets before it.
        if (!packet.ok() || !packet->has_value()) return out;
        out.push_back(std::move(**packet));
    }
}

std::vector<std::string> pkesk_key_ids(const std::vector<openpgp::Packet>& packets) {
    std::vector<std::string> out;
    for (const openpgp::Packet& p : packets) {
        // Version 3: the version octet, then the 8-octet key ID.
        if (p.tag != openpgp::tag::kPkesk || p.body.size() < 9) continue;
        out.push_back(openpgp::hex_upper(std::span<const std::uint8_t>(p.body).subspan(1, 8)));
    }
    return out;
}

FixtureKeys MessageTest::store(const openpgp::Cert& cert) {
    // Armored with the private key label whenever the certificate holds secrets.
    const std::string armored = openpgp::armor_encode(
        cert.has_secret() ? openpgp::armor_label::kPrivateKeyBlock : openpgp::armor_label::kPublicKeyBlock, {},
        openpgp::serialize(cert));
    // The store is checked only through the import status; the returned keys come from the
    // certificate itself, not from the store.
    EXPECT_EQ(import(armored).status, 0x220) << cert.fingerprint_hex();
    return fixture_keys(cert);
}

FixtureKeys MessageTest::store_fixture(const std::string& name) {
    EXPECT_EQ(import(fixture_bytes(name + ".asc")).status, 0x220) << name;
    return fixture_keys(fixture_cert(name));
}

BuiltKey MessageTest::store_made_signer(std::uint32_t created) {
    BuiltKey signer = ed25519_key(created);
    CertBuilder cert(signer);
    SigSpec self;
    self.created = created;
    // Key flags 0x03 on the self-signature: certify and sign.
    self.flags = 0x03;
    cert.user_id("Signer <signer@example.org>", {self});
    store(cert.cert());
    return signer;
}

void MessageTest::use_passphrase(std::optional<std::string> passphrase) {
    passphrase_ = passphrase.value_or("");
    // passphrase_ owns the text the session points at, so it stays valid until the next call
    // replaces both.
    session.curr_passphrase = passphrase ? passphrase_.data() : nullptr;
}

namespace {

// What the out pointer holds before a call: the exports reset it, or leave it alone.
char kUntouched = 0;
// Paired with kUntouched: if both values are still in place after a call, the export left the out
// values alone.
constexpr std::size_t kUntouchedSize = 12345;

Written take_written(std::int32_t status, char* out, std::size_t size) {
    // The fields in order: status, text, reset (out null and size 0), and untouched (both
    // sentinels still there).
    Written written{status, {}, out == nullptr && size == 0, out == &kUntouched && size == kUntouchedSize};
    if (out != nullptr && out != &kUntouched) {
        EXPECT_EQ(status, 0);
        // Reads one byte past the text, because the export must leave a NUL after size bytes.
        EXPECT_EQ(out[size], '\0') << "a NUL follows the text";
        written.text.assign(out, size);
        // The export's buffer is released with free.
        std::free(out);
    }
    return written;
}

}  // namespace

Written MessageTest::encrypt_list(const Tavo::Pgp::StringListItem* keylist, std::string_view text, bool sign) {
    char* out = &kUntouched;
    std::size_t size = kUntouchedSize;
    const auto status = sign ? pgp_encrypt_and_sign(session.handle(), keylist, text.data(), text.size(), &out, &size)
                             : pgp_encrypt_only(session.handle(), keylist, text.data(), text.size(), &out, &size);
    return take_written(status, out, size);
}

Written MessageTest::encrypt(const std::vector<std::string>& keys, std::string_view text, bool sign) {
    StringListItem* list = make_string_list(keys);
    Written written = encrypt_list(list, text, sign);
    // The list belongs to this function and is freed after the call.
    take_string_list(list);
    return written;
}

Written MessageTest::sign(const std::string& fpr, std::string_view text) {
    char* out = &kUntouched;
    std::size_t size = kUntouchedSize;
    const auto status = pgp_sign_only(session.handle(), fpr.c_str(), text.data(), text.size(), &out, &size);
    return take_written(status, out, size);
}

namespace {

// What the out pointers hold before a reading call: the exports write them or leave them alone.
StringListItem kUntouchedList{};
char kUntouchedName = 0;

}  // namespace

Decrypted MessageTest::decrypt(std::string_view message, bool with_filename) {
    char* ptext = &kUntouched;
    std::size_t psize = kUntouchedSize;
    StringListItem* keylist = &kUntouchedList;
    // Sentinels in every out pointer let Decrypted report which ones the export wrote.
    char* filename = &kUntouchedName;
    // The filename out pointer is passed only with with_filename; otherwise the export gets null.
    const auto status = pgp_decrypt_and_verify(session.handle(), message.data(), message.size(), nullptr, 0, &ptext,
                                               &psize, &keylist, with_filename ? &filename : nullptr);
    // Whether the plaintext was left untouched is judged by the pointer alone; psize is reported
    // as it stands after the call.
    Decrypted out{status,          {}, psize, ptext == &kUntouched, keylist != &kUntouchedList, {},
                  filename != &kUntouchedName, {}};
    if (ptext != nullptr && ptext != &kUntouched) {
        EXPECT_EQ(ptext[psize], '\0') << "a NUL follows the plaintext";
        out.plaintext.emplace(ptext, psize);
        std::free(ptext);
    }
    if (out.keylist_written) out.keylist = take_string_list(keylist);
    // A filename set to null counts as written but leaves filename empty.
    if (out.filename_written && filename != nullptr) {
        out.filename = filename;
        std::free(filename);
    }
    return out;
}

Verified MessageTest::verify(std::string_view text, std::string_view signature, bool with_keylist) {
    StringListItem* keylist = &kUntouchedList;
    const auto status = pgp_verify_text(session.handle(), text.data(), text.size(), signature.data(),
                                        signature.size(), with_keylist ? &keylist : nullptr);
    Verified out{status, keylist != &kUntouchedList, {}};
    if (out.keylist_written) out.keylist = take_string_list(keylist);
    return out;
}

std::vector<std::string> MessageTest::stored_rows() {
    // Each keys row concatenates primary_key, secret and the hex tpk, sorted, so two stores can be
    // compared as lists of strings.
    std::vector<std::string> rows = column_texts("SELECT primary_key || secret || hex(tpk) FROM keys ORDER BY 1");
    // Then come the subkey and user ID rows, each joined with its primary key and sorted within
    // its own table.
    for (const std::string table : {"subkeys", "userids"}) {
        for (std::string& row : column_texts("SELECT " + std::string(table == "subkeys" ? "subkey" : "userid") +
                                             " || primary_key FROM " + table + " ORDER BY 1")) {
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

}  // namespace tavo_test
