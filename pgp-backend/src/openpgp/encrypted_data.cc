#include "openpgp/encrypted_data.hh"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include <botan/block_cipher.h>
#include <botan/hash.h>
#include <botan/mem_ops.h>

#include "openpgp/algorithms.hh"

namespace openpgp {

namespace {

constexpr std::uint8_t kSeipdVersion = 1;
// The modification detection code packet: its header (tag 19, length 20) and a SHA-1 digest.
constexpr std::size_t kMdcSize = 2 + 20;
constexpr std::size_t kMaxBlockSize = 16;

// Where the encrypted octets begin: after the version octet of a SEIPD body.
std::optional<std::size_t> encrypted_start(const EncryptedData& data) {
    if (data.tag == tag::kSymmetricData) return 0;
    if (data.tag != tag::kSeipd) return std::nullopt;
    std::uint8_t version = 0;
    if (ChunkedBody body = data.body; !body.take(1, &version) || version != kSeipdVersion) return std::nullopt;
    return 1;
}

// Decrypts `data` in place in OpenPGP's CFB mode without resynchronisation (RFC 4880 §13.9),
// starting from a zero IV. Each keystream block is the encryption of the ciphertext block before
// it, so the keystream of many blocks is computed in one call, which lets the cipher work on
// several blocks at once.
void cfb_decrypt_in_place(const Botan::BlockCipher& cipher, std::span<std::uint8_t> data) {
    const std::size_t bs = cipher.block_size();
    constexpr std::size_t kBatchBlocks = 512;
    SecretBytes keystream(kBatchBlocks * bs);  // wiped: with the ciphertext it gives the plaintext
    std::array<std::uint8_t, kMaxBlockSize> previous{};  // the IV, then the last ciphertext block
    for (std::size_t pos = 0; pos < data.size();) {
        const std::size_t len = std::min(kBatchBlocks * bs, data.size() - pos);
        const std::size_t blocks = (len + bs - 1) / bs;
        std::copy_n(previous.begin(), bs, keystream.begin());
        std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(pos), (blocks - 1) * bs, keystream.begin() + static_cast<std::ptrdiff_t>(bs));
        if (len % bs == 0) std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(pos + len - bs), bs, previous.begin());
        cipher.encrypt_n(keystream.data(), keystream.data(), blocks);
        Botan::xor_buf(data.data() + pos, keystream.data(), len);
        pos += len;
    }
}

std::unique_ptr<Botan::BlockCipher> cipher_for(const SessionKey& key) {
    const std::optional<SymmetricCipher> cipher = symmetric_cipher(key.cipher);
    if (!cipher || cipher->key_size != key.key.size()) return nullptr;
    std::unique_ptr<Botan::BlockCipher> block_cipher = Botan::BlockCipher::create(cipher->botan_name);
    if (block_cipher) block_cipher->set_key(key.key);
    return block_cipher;
}

}  // namespace

Result<EncryptedData> read_encrypted_data(std::span<const std::uint8_t> packets) {
    PacketReader reader(packets);
    EncryptedData data;
    const std::optional<std::uint8_t> peeked = reader.peek_tag();
    if (peeked != tag::kSymmetricData && peeked != tag::kSeipd && peeked != tag::kAead) {
        return Error(ErrorKind::MalformedPacket, "Malformed packet", {"not an encryption container"});
    }
    data.tag = *peeked;
    std::optional<ChunkedBody> body;
    Result<std::optional<PacketSpan>> packet = reader.next_body(body);
    if (!packet) {
        if (packet.error().kind != ErrorKind::UnexpectedEof || !body) return std::move(packet).error();
        data.cut_short = std::move(packet).error();
    }
    data.body = *body;
    return data;
}

std::size_t seipd_plaintext_size(const EncryptedData& data) noexcept {
    const std::size_t size = data.body.size();
    return size == 0 ? 0 : size - 1;
}

Result<std::span<std::uint8_t>> decrypt_seipd(const EncryptedData& data, const SessionKey& key,
                                              std::span<std::uint8_t> out) {
    if (data.cut_short) return *data.cut_short;
    if (data.tag != tag::kSeipd || !encrypted_start(data)) {
        return Error(ErrorKind::Unsupported, "Unsupported encryption container");
    }
    const std::unique_ptr<Botan::BlockCipher> cipher = cipher_for(key);
    if (!cipher) return Error(ErrorKind::Unsupported, "Unsupported session key algorithm " + std::to_string(key.cipher));
    const std::size_t bs = cipher->block_size();
    ChunkedBody body = data.body;
    if (out.size() != seipd_plaintext_size(data) || !body.take(1, nullptr) || !body.take(out.size(), out.data())) {
        return Error(ErrorKind::MalformedPacket, "Malformed packet", {"encryption container"});
    }
    if (out.size() < bs + 2 + kMdcSize) {
        return Error(ErrorKind::MalformedPacket, "Malformed packet", {"encryption container too short"});
    }
    cfb_decrypt_in_place(*cipher, out);

    // The digest covers the random prefix, the message and the code packet's own header.
    const std::size_t hashed = out.size() - (kMdcSize - 2);
    const Botan::secure_vector<std::uint8_t> digest =
        Botan::HashFunction::create_or_throw("SHA-1")->process(out.data(), hashed);
    const bool header = out[hashed - 2] == 0xD3 && out[hashed - 1] == 0x14;
    const bool matches = Botan::constant_time_compare(digest.data(), out.data() + hashed, digest.size());
    if (!header || !matches) {
        return Error(ErrorKind::CannotDecrypt, "Modification detection code does not match");
    }
    return out.subspan(bs + 2, out.size() - bs - 2 - kMdcSize);
}

}  // namespace openpgp
