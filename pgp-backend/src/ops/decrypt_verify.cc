// Decryption and verification. A message is read by our own code: armor, the session key packets,
// the session key from a stored secret key, the encryption container with its modification
// detection code, and what it holds as exactly one OpenPGP message; signatures are checked
// and judged by our code too (ops/signature_check.hh).
#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame.hh"
#include "ops/key_validity.hh"
#include "ops/message_ops.hh"
#include "ops/plaintext_output.hh"
#include "ops/session_key_search.hh"
#include "ops/signature_check.hh"
#include "openpgp/armor.hh"
#include "openpgp/decompress.hh"
#include "openpgp/encrypted_data.hh"
#include "openpgp/message.hh"
#include "openpgp/scan.hh"
#include "records.hh"
#include "state.hh"

namespace Tavo::Pgp {

namespace {

constexpr const char* kNested = "Nested encryption containers not supported";
constexpr const char* kReadToEnd = "read_to_end";
// What decompressed data may hold beyond its plaintext: packet headers and signatures.
constexpr std::size_t kFramingAllowance = std::size_t{1} << 20;

// The most engine memory one decryption holds at once: a quarter more than the plaintext limit,
// room to copy decompressed data together beside the rest.
std::size_t memory_budget(std::size_t limit) {
    const std::size_t most = std::numeric_limits<std::size_t>::max();
    return limit > most - limit / 4 ? most : limit + limit / 4;
}

std::span<const std::uint8_t> bytes_of(const char* data, std::size_t size) {
    return {reinterpret_cast<const std::uint8_t*>(data), size};
}

// Data that cannot be OpenPGP at all: nothing, or no packet header first and no armor anywhere.
bool plainly_not_openpgp(std::span<const std::uint8_t> data) {
    if (data.empty()) return true;
    if ((data[0] & 0x80) != 0) return false;
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    return text.find(openpgp::kArmorMarker) == std::string_view::npos;
}

Cause bad_format() { return Cause("Bad format"); }

// The status of a decryption from the signature tallies.
BackendError decryption_status(const SignatureTallies& t) {
    if (t.good > 0) return BackendError::DecryptedAndVerified();
    if (t.revoked > 0) return BackendError::VerifySignerKeyRevoked();
    if (t.expired > 0 || t.bad_key > 0) return BackendError::Decrypted();
    if (t.bad_signature > 0) return BackendError::DecryptSignatureDoesNotMatch();
    return BackendError::Decrypted();
}

// The status of a detached verification from the signature tallies.
BackendError verification_status(const SignatureTallies& t) {
    if (t.good > 0) return BackendError::Verified();
    if (t.revoked > 0) return BackendError::VerifySignerKeyRevoked();
    if (t.expired > 0 || t.bad_key > 0) return BackendError::Decrypted();
    if (t.bad_signature > 0) return BackendError::DecryptSignatureDoesNotMatch();
    return BackendError::Unencrypted();
}

// One pgp_decrypt_and_verify call. The lists it builds are the engine's memory; whatever has
// not been handed over when it ends is released with the engine's release function.
class Decryption {
public:
    Decryption(BackendState& state, std::optional<Passphrase> passphrase)
        : state_(state), passphrase_(std::move(passphrase)), recipients_(state.memory()), signers_(state.memory()) {}
    ~Decryption() {
        recipients_.release();
        signers_.release();
    }
    Decryption(const Decryption&) = delete;
    Decryption& operator=(const Decryption&) = delete;

    Outcome run(std::span<const std::uint8_t> ctext, char** ptext, std::size_t* psize, StringListItem** keylist,
                char** filename_ptr);

private:
    // Makes the message binary and scans what is in front of its encryption container: session
    // key packets only, and the container must end the message.
    Outcome prepare_message(std::span<const std::uint8_t> ctext);
    // Whether the candidate `key` opens the container: it is decrypted whole and its
    // modification detection code checked. Then the message inside is `opened_`, in the first of
    // `buffers_`; else why not is kept for the answer.
    bool open_container(const openpgp::Result<openpgp::EncryptedData>& container, const openpgp::SessionKey& key);
    // What a decryption ends in when candidates were tried and none opened the container.
    std::optional<BackendError> unopened() const;
    // The contents of a compressed-data packet, kept in engine memory within the plaintext limit.
    openpgp::Result<std::span<const std::uint8_t>> inflate(std::uint8_t algorithm,
                                                           const openpgp::ChunkedBody& body);
    // Engine memory the buffers hold.
    std::size_t held() const;
    // What a failure to read the decrypted message means.
    BackendError read_failure(const openpgp::Error& error) const;
    BackendError too_large() const;
    // The buffer that holds `part`, or nullptr.
    PlaintextOutput* buffer_holding(std::span<const std::uint8_t> part);
    Outcome hand_over(PlaintextOutput& plaintext, const std::vector<std::uint8_t>& file_name, char** ptext,
                      std::size_t* psize, StringListItem** keylist, char** filename_ptr);

    BackendState& state_;
    std::optional<Passphrase> passphrase_;
    std::vector<std::uint8_t> decoded_;      // the binary form of an armored message
    std::span<const std::uint8_t> message_;  // the binary message
    openpgp::MessageScan scan_;
    std::size_t limit_ = 0;                  // of the plaintext
    std::size_t inflated_ = 0;               // octets decompressed so far, at every level
    bool too_large_ = false;                 // decompressed data passed the limit
    std::size_t refused_size_ = 0;           // engine memory refused while decompressing
    std::vector<std::unique_ptr<PlaintextOutput>> buffers_;  // the container's plaintext, then decompressed data
    std::span<const std::uint8_t> opened_;   // the message inside the container, once opened
    // Why the last candidate session key did not open the container: engine memory refused, or
    // else the cause, the same for every way its integrity check can fail.
    std::size_t container_refused_size_ = 0;
    std::optional<Cause> container_refusal_;
    StringList recipients_;
    StringList signers_;
    SignatureTallies tallies_;
};

Outcome Decryption::run(std::span<const std::uint8_t> ctext, char** ptext, std::size_t* psize,
                        StringListItem** keylist, char** filename_ptr) {
    if (Outcome failed = prepare_message(ctext)) return failed;
    const openpgp::Result<openpgp::EncryptedData> container =
        openpgp::read_encrypted_data(message_.subspan(scan_.container_offset));
    // Every session key that passes its packet's own checks is tried on the whole container:
    // whether its first block repeats its last two octets is not asked (it would tell, by the
    // answer or by the time taken, two octets of any block an attacker splices in front).
    SessionKeySearch search(state_.keystore, passphrase_, recipients_);
    Result<openpgp::SessionKey> key = search.find(scan_.pkesks, [&](const openpgp::SessionKey& candidate) {
        return open_container(container, candidate);
    });
    if (!key.ok()) {
        if (std::optional<BackendError> failed = unopened()) return failed;
        return std::move(key).error();
    }

    openpgp::Result<openpgp::MessageContents> contents = openpgp::read_message(
        opened_,
        [this](std::uint8_t algorithm, const openpgp::ChunkedBody& body) { return inflate(algorithm, body); });
    if (!contents) return read_failure(contents.error());
    const openpgp::ChunkedBody& content = contents->literal.content;
    if (content.size() > limit_) return too_large();

    PlaintextOutput* plaintext = content.empty() ? buffers_.front().get() : buffer_holding(content.raw());
    if (plaintext == nullptr) throw Fault("literal data outside the message's buffers");
    // The literal data is made one piece where it lies, which leaves the signatures around it
    // as they are: they are checked where they lie, without a copy, however many there are.
    const std::span<const std::uint8_t> document = plaintext->gather(content);
    check_signatures(contents->signatures, document, state_.keystore, now_seconds(), tallies_, signers_);
    plaintext->keep(document);
    if (Outcome failed = hand_over(*plaintext, contents->literal.file_name, ptext, psize, keylist, filename_ptr)) {
        return failed;
    }
    return decryption_status(tallies_);
}

Outcome Decryption::prepare_message(std::span<const std::uint8_t> ctext) {
    if (plainly_not_openpgp(ctext)) return BackendError::DecryptNoKey(bad_format());
    message_ = ctext;
    if (openpgp::looks_armored(ctext)) {
        openpgp::Result<openpgp::Armored> armored = openpgp::armor_decode(ctext);
        if (!armored) return BackendError::DecryptNoKey(Cause::from(armored.error()));
        decoded_ = std::move(armored->data);
        message_ = decoded_;
    }
    limit_ = plaintext_limit(ctext.size());
    scan_ = openpgp::scan_message(message_);
    if (!scan_.has_container) return BackendError::DecryptNoKey(Cause("decryption failed"));
    // Refused before any key is unlocked: an encrypted message is its session key packets and
    // its container, and nothing around them is part of it.
    if (scan_.other_packets) return BackendError::DecryptNoKey(Cause("Data before the encrypted data"));
    if (!openpgp::ends_with_container(message_, scan_)) {
        return BackendError::DecryptNoKey(Cause("Data after the encrypted message"));
    }
    return kSuccess;
}

bool Decryption::open_container(const openpgp::Result<openpgp::EncryptedData>& container,
                                const openpgp::SessionKey& key) {
    // Plaintext counts only once its integrity was checked: a container without a modification
    // detection code is never decrypted.
    if (!container) {
        container_refusal_ = Cause::from(container.error());
        return false;
    }
    if (container->tag == openpgp::tag::kSymmetricData) {
        container_refusal_ = Cause("Message is not integrity protected");
        return false;
    }
    if (container->tag == openpgp::tag::kAead) {
        container_refusal_ = Cause("Unsupported encryption container: AEAD encrypted data");
        return false;
    }
    // A buffer of its own for each candidate: what a wrong one made is wiped as it goes.
    const std::size_t size = openpgp::seipd_plaintext_size(*container);
    auto buffer = std::make_unique<PlaintextOutput>(state_.memory(), size, size);
    std::uint8_t* at = buffer->extend(size);
    if (at == nullptr) {
        container_refused_size_ = buffer->refused_size();
        return false;
    }
    openpgp::Result<std::span<std::uint8_t>> message = openpgp::decrypt_seipd(*container, key, {at, size});
    if (!message) {
        container_refusal_ = Cause::from(message.error());
        return false;
    }
    opened_ = *message;
    buffers_.push_back(std::move(buffer));
    return true;
}

std::optional<BackendError> Decryption::unopened() const {
    if (container_refused_size_ != 0) return BackendError::OutOfMemory("content", container_refused_size_);
    // Recorded here, once for the call, whichever candidates failed and how.
    if (container_refusal_) return recorded_unknown_error(*container_refusal_, kReadToEnd);
    return std::nullopt;
}

openpgp::Result<std::span<const std::uint8_t>> Decryption::inflate(std::uint8_t algorithm,
                                                                   const openpgp::ChunkedBody& body) {
    const std::size_t compressed = body.size();
    // Every level of compression shares one limit.
    const std::size_t most = limit_ > std::numeric_limits<std::size_t>::max() - kFramingAllowance
                                 ? std::numeric_limits<std::size_t>::max()
                                 : limit_ + kFramingAllowance;
    const std::size_t room = most - inflated_;
    const auto decompress_into = [&](PlaintextOutput& buffer) {
        return openpgp::decompress(algorithm, body, [&](std::span<const std::uint8_t> piece) {
            return buffer.append(piece);
        });
    };
    // A first block as large as the data is likely to be, but small: what a finished level leaves
    // unused stays beside the next.
    const std::size_t first = std::min(room, std::clamp(compressed * 4, std::size_t{64} << 10, std::size_t{4} << 20));
    auto buffer = std::make_unique<PlaintextOutput>(state_.memory(), first, room);
    openpgp::Status status = decompress_into(*buffer);
    if (status && !buffer->whole()) {
        // Read in one piece: the blocks are copied together when the copy fits beside them, else
        // they go and the data is made again straight into a block of its size.
        const std::size_t size = buffer->size();
        if (held() + buffer->capacity() + size + 1 <= memory_budget(limit_)) {
            if (!buffer->join()) status = openpgp::Error(openpgp::ErrorKind::TooLarge, "Decompressed data refused");
        } else {
            buffer.reset();
            buffer = std::make_unique<PlaintextOutput>(state_.memory(), size + 1, size);
            status = decompress_into(*buffer);
            if (status ? buffer->size() != size : buffer->refused_size() == 0) {
                throw Fault("compressed data decompressed differently the second time");
            }
        }
    }
    too_large_ = too_large_ || buffer->too_large();
    if (buffer->refused_size() != 0) refused_size_ = buffer->refused_size();
    if (!status) return std::move(status).error();
    inflated_ += buffer->size();
    buffers_.push_back(std::move(buffer));
    return std::span<const std::uint8_t>(buffers_.back()->bytes());
}

std::size_t Decryption::held() const {
    std::size_t held = 0;
    for (const std::unique_ptr<PlaintextOutput>& buffer : buffers_) held += buffer->capacity();
    return held;
}

BackendError Decryption::too_large() const {
    return recorded_unknown_error(
        Cause("Plaintext larger than " + std::to_string(limit_) + " octets, 256 MiB or 64 times the message's size"),
        kReadToEnd);
}

BackendError Decryption::read_failure(const openpgp::Error& error) const {
    if (too_large_) return too_large();
    if (refused_size_ != 0) return BackendError::OutOfMemory("content", refused_size_);
    if (error.kind == openpgp::ErrorKind::NestedEncryption) return BackendError::DecryptNoKey(Cause(kNested));
    return recorded_unknown_error(Cause::from(error), kReadToEnd);
}

PlaintextOutput* Decryption::buffer_holding(std::span<const std::uint8_t> part) {
    for (const std::unique_ptr<PlaintextOutput>& buffer : buffers_) {
        const std::span<const std::uint8_t> bytes = buffer->bytes();
        if (part.data() >= bytes.data() && part.data() + part.size() <= bytes.data() + bytes.size()) return buffer.get();
    }
    return nullptr;
}

Outcome Decryption::hand_over(PlaintextOutput& plaintext, const std::vector<std::uint8_t>& file_name, char** ptext,
                              std::size_t* psize, StringListItem** keylist, char** filename_ptr) {
    std::size_t size = 0;
    char* released = plaintext.release(size);
    if (released == nullptr) return BackendError::OutOfMemory("content", plaintext.refused_size());
    *ptext = released;
    *psize = size;

    if (signers_.head() == nullptr) signers_.add("", false);
    signers_.join(std::move(recipients_));
    *keylist = signers_.take();

    // From here on a failure leaves the plaintext and the key list with the caller.
    if (filename_ptr == nullptr) return kSuccess;
    if (file_name.empty()) {
        *filename_ptr = nullptr;
        return kSuccess;
    }
    Result<char*> converted =
        bytes_to_engine_string(state_.alloc, std::string_view(reinterpret_cast<const char*>(file_name.data()), file_name.size()));
    if (!converted.ok()) return std::move(converted).error();
    *filename_ptr = converted.value();
    return kSuccess;
}

// How many CR LF pairs, CRs without LF and LFs without CR `text` holds.
std::string line_end_summary(std::span<const std::uint8_t> text) {
    std::size_t crlf = 0, bare_cr = 0, bare_lf = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++crlf;
                ++i;
            } else {
                ++bare_cr;
            }
        } else if (text[i] == '\n') {
            ++bare_lf;
        }
    }
    return "Text to verify: " + std::to_string(text.size()) + " bytes with " + std::to_string(crlf) + " crlfs, " +
           std::to_string(bare_cr) + " bare crs and " + std::to_string(bare_lf) + " bare lfs";
}

// The packets of a detached signature: signature packets, and marker packets to pass over.
// Failure: anything else in `input`, which is an error of the verification as a whole.
Result<std::span<const std::uint8_t>> signature_packets(std::span<const std::uint8_t> input) {
    bool any_signature = false;
    openpgp::PacketReader reader(input);
    for (;;) {
        openpgp::Result<std::optional<openpgp::PacketSpan>> packet = reader.next_span();
        if (packet && !*packet && any_signature) return input;
        const bool signature = packet && *packet && (*packet)->tag == openpgp::tag::kSignature;
        if (packet && *packet && (*packet)->tag == openpgp::tag::kMarker) continue;
        if (!signature) {
            // Nothing of a signature: the text is no signature at all.
            if (!any_signature) return BackendError::VerifyNoKey(bad_format());
            return recorded_unknown_error(bad_format(), "Verifying text");
        }
        any_signature = true;
    }
}

}  // namespace

Outcome decrypt_and_verify(TavoSession* session, const char* ctext, std::size_t csize, const char* dsigtext,
                           char** ptext, std::size_t* psize, StringListItem** keylist, char** filename_ptr) {
    if (session == nullptr) return BackendError::IllegalValue("session may not be NULL");
    BackendState& state = backend_state(session);
    if (ctext == nullptr) return BackendError::IllegalValue("ctext must not be NULL");
    if (dsigtext != nullptr) return BackendError::IllegalValue("detached signatures over encrypted data are not supported");
    if (ptext == nullptr) return BackendError::IllegalValue("ptextp must not be NULL");
    *ptext = nullptr;
    if (psize == nullptr) return BackendError::IllegalValue("psizep must not be NULL");
    *psize = 0;
    if (keylist == nullptr) return BackendError::IllegalValue("keylistp must not be NULL");

    Decryption decryption(state, current_passphrase(*session));
    return decryption.run(bytes_of(ctext, csize), ptext, psize, keylist, filename_ptr);
}

Outcome verify_text(TavoSession* session, const char* text, std::size_t size, const char* signature,
                    std::size_t sig_size, StringListItem** keylist) {
    if (session == nullptr) return BackendError::IllegalValue("session may not be NULL");
    BackendState& state = backend_state(session);
    if (size == 0 || sig_size == 0) return BackendError::DecryptWrongFormat();
    if (text == nullptr) return BackendError::IllegalValue("text must not be NULL");
    if (signature == nullptr) return BackendError::IllegalValue("signature must not be NULL");
    const std::span<const std::uint8_t> data = bytes_of(text, size);
    if (trace_enabled()) trace_in_scope("pgp_verify_text", line_end_summary(data));
    std::span<const std::uint8_t> signature_data = bytes_of(signature, sig_size);
    if (plainly_not_openpgp(signature_data)) return BackendError::VerifyNoKey(bad_format());

    // The armor's CRC-24 is checked, as for a message.
    std::vector<std::uint8_t> decoded;
    if (openpgp::looks_armored(signature_data)) {
        openpgp::Result<openpgp::Armored> armored = openpgp::armor_decode(signature_data);
        if (!armored) return BackendError::VerifyNoKey(Cause::from(armored.error()));
        decoded = std::move(armored->data);
        signature_data = decoded;
    }
    Result<std::span<const std::uint8_t>> packets = signature_packets(signature_data);
    if (!packets.ok()) return std::move(packets).error();

    SignatureTallies tallies;
    StringList signers(state.memory());
    const std::span<const std::uint8_t> runs[] = {packets.value()};
    check_signatures(runs, data, state.keystore, now_seconds(), tallies, signers);
    if (signers.head() == nullptr) signers.add("", false);
    if (keylist != nullptr) {
        *keylist = signers.take();
    } else {
        signers.release();
    }
    return verification_status(tallies);
}

}  // namespace Tavo::Pgp
