#include "message_harness.hh"

#include <cstdlib>
#include <cstring>

#include <rnp/rnp.h>

#include "exports.hh"
#include "openpgp/armor.hh"
#include "openpgp/signature.hh"
#include "openpgp/validity.hh"
#include "rnp/ffi.hh"

namespace tavo_test {

FixtureKeys fixture_keys(const openpgp::Cert& cert) {
    FixtureKeys keys{cert.fingerprint_hex(), {}, {}};
    for (const openpgp::SubkeyComponent& sub : cert.subkeys) {
        keys.subkeys.push_back(sub.key.fingerprint.hex());
        keys.subkey_ids.push_back(sub.key.key_id.hex());
    }
    return keys;
}

openpgp::Cert signers_cert(const std::string& first_signer, const std::string& second_signer) {
    openpgp::Cert cert = fixture_cert("tsk-signers.first");
    cert.subkeys.at(0).key = fixture_cert("tsk-signers." + first_signer).subkeys.at(0).key;
    cert.subkeys.at(1).key = fixture_cert("tsk-signers." + second_signer).subkeys.at(1).key;
    return cert;
}

std::string literal_packet(std::string_view name, std::string_view data) {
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
    EXPECT_EQ(rnp_op_encrypt_set_flags(raw_op, RNP_ENCRYPT_NOWRAP), RNP_SUCCESS);
    EXPECT_EQ(rnp_op_encrypt_execute(raw_op), RNP_SUCCESS);
    const std::span<const std::uint8_t> bytes = output.value().bytes();
    return {bytes.begin(), bytes.end()};
}

std::string detached_signature(const BuiltKey& by, std::string_view text, const SigSpec& spec,
                               void (*damage)(std::vector<std::uint8_t>& body)) {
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
    binary.created = now - 60;
    SigSpec expired = binary, tomorrow = binary, certification = binary, critical = binary;
    expired.created = now - 7200;
    expired.signature_expiration = 3600;
    tomorrow.created = now + 86400;
    certification.type = 0x10;
    critical.unknown_critical = true;
    const std::string plain = with(binary);
    const std::string by_stranger = detached_signature(stranger, text, binary);
    const std::string out_of_date = with(expired);
    const std::string made_tomorrow = with(tomorrow);
    const std::string certifying = with(certification);
    const std::string unknown_critical = with(critical);
    const std::string unknown_hash = with(binary, [](std::vector<std::uint8_t>& body) { body[3] = 99; });
    // Neither hash prefix nor issuer can be read from these.
    const std::string kUnreadable = "Malformed signature (\?\?\?\?) allegedly from (none): Unknown signature: packet unreadable";
    const std::string cut_mpi = with(binary, [](std::vector<std::uint8_t>& body) { body.resize(body.size() - 9); });
    return {
        {"a good signature", plain, text, 0x401, good(plain)},
        {"changed text", plain, text + "!", 0x406, bad(plain, "Bad signature (hash prefix mismatch)")},
        {"a signer keys.db does not hold", by_stranger, text, 0x400,
         "No key to check signature (" + prefix(by_stranger) + ") allegedly from " + stranger.key.key_id.hex()},
        {"an expired signature", out_of_date, text, 0x406,
         bad(out_of_date, "Signature expired at " + openpgp::format_time(now - 3600))},
        {"a signature made tomorrow", made_tomorrow, text, 0x406,
         bad(made_tomorrow, "Signature created in the future, at " + openpgp::format_time(now + 86400))},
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
    auto parsed = openpgp::parse_cert(openpgp::serialize(cert, false));
    EXPECT_TRUE(parsed.ok());
    return parsed.ok() ? *parsed : openpgp::Cert{};
}

std::string dearmored(const std::string& armored) {
    auto decoded = openpgp::armor_decode(to_bytes(armored));
    EXPECT_TRUE(decoded.ok());
    return decoded.ok() ? to_text(decoded->data) : std::string();
}

std::string armored_message(const std::string& binary) {
    return openpgp::armor_encode(openpgp::armor_label::kMessage, {}, to_bytes(binary));
}

std::vector<openpgp::Packet> message_packets(const std::string& armored) {
    std::vector<openpgp::Packet> out;
    auto decoded = openpgp::armor_decode(to_bytes(armored));
    if (!decoded.ok()) return out;
    openpgp::PacketReader reader(decoded->data);
    for (;;) {
        auto packet = reader.next();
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
    const std::string armored = openpgp::armor_encode(
        cert.has_secret() ? openpgp::armor_label::kPrivateKeyBlock : openpgp::armor_label::kPublicKeyBlock, {},
        openpgp::serialize(cert));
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
    self.flags = 0x03;
    cert.user_id("Signer <signer@example.org>", {self});
    store(cert.cert());
    return signer;
}

void MessageTest::use_passphrase(std::optional<std::string> passphrase) {
    passphrase_ = passphrase.value_or("");
    session.curr_passphrase = passphrase ? passphrase_.data() : nullptr;
}

namespace {

// What the out pointer holds before a call: the exports reset it, or leave it alone.
char kUntouched = 0;
constexpr std::size_t kUntouchedSize = 12345;

Written take_written(std::int32_t status, char* out, std::size_t size) {
    Written written{status, {}, out == nullptr && size == 0, out == &kUntouched && size == kUntouchedSize};
    if (out != nullptr && out != &kUntouched) {
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out[size], '\0') << "a NUL follows the text";
        written.text.assign(out, size);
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
    char* filename = &kUntouchedName;
    const auto status = pgp_decrypt_and_verify(session.handle(), message.data(), message.size(), nullptr, 0, &ptext,
                                               &psize, &keylist, with_filename ? &filename : nullptr);
    Decrypted out{status,          {}, psize, ptext == &kUntouched, keylist != &kUntouchedList, {},
                  filename != &kUntouchedName, {}};
    if (ptext != nullptr && ptext != &kUntouched) {
        EXPECT_EQ(ptext[psize], '\0') << "a NUL follows the plaintext";
        out.plaintext.emplace(ptext, psize);
        std::free(ptext);
    }
    if (out.keylist_written) out.keylist = take_string_list(keylist);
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
    std::vector<std::string> rows = column_texts("SELECT primary_key || secret || hex(tpk) FROM keys ORDER BY 1");
    for (const std::string table : {"subkeys", "userids"}) {
        for (std::string& row : column_texts("SELECT " + std::string(table == "subkeys" ? "subkey" : "userid") +
                                             " || primary_key FROM " + table + " ORDER BY 1")) {
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

}  // namespace tavo_test
