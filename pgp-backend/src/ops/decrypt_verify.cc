// Decryption and verification: our armor decoder and message scan, RNP's reading with our key
// provider, our certificate model's verdict on every signature.
#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame.hh"
#include "ops/key_validity.hh"
#include "ops/message_keys.hh"
#include "ops/message_ops.hh"
#include "ops/plaintext_output.hh"
#include "ops/secret_keys.hh"
#include "ops/signature_check.hh"
#include "openpgp/armor.hh"
#include "openpgp/scan.hh"
#include "records.hh"
#include "rnp/ffi.hh"
#include "state.hh"

namespace Tavo::Pgp {

namespace {

constexpr const char* kDecryptScope = "Helper::decrypt";
constexpr const char* kNested = "Nested encryption containers not supported";

std::span<const std::uint8_t> bytes_of(const char* data, std::size_t size) {
    return {reinterpret_cast<const std::uint8_t*>(data), size};
}

// Data that RNP cannot take for OpenPGP at all: no packet header first and no armor anywhere.
// RNP would read it only to write "not an OpenPGP data provided" to standard error and fail with
// "Bad format"; the outcome is the same without asking it.
bool plainly_not_openpgp(std::span<const std::uint8_t> data) {
    if (data.empty() || (data[0] & 0x80) != 0) return false;
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    return text.find(openpgp::kArmorMarker) == std::string_view::npos;
}

// "display: cause: cause" of a lookup failure, for a trace line.
std::string error_text(const BackendError& error) {
    std::string text = error.display();
    if (const Cause* cause = error.cause()) text += ": " + cause->to_string();
    return text;
}

// A message that RNP reads in two pieces: a head, then the rest. For a large armored message
// the head is decoded ahead for the scan and the rest decoded as RNP asks for it, so that the
// decoded message is never held whole; for an attempt on a hidden recipient the head is one
// PKESK and the rest the container, in memory.
struct StreamedMessage {
    std::span<const std::uint8_t> head;
    openpgp::ArmorReader* rest = nullptr;  // else `tail`
    std::span<const std::uint8_t> tail;
    std::size_t served = 0;  // of the head, then of the tail

    static bool read(void* app_ctx, void* buf, size_t len, size_t* read) {
        auto* self = static_cast<StreamedMessage*>(app_ctx);
        auto* out = static_cast<std::uint8_t*>(buf);
        const auto take = [&](std::span<const std::uint8_t> from, std::size_t at, std::size_t most) {
            const std::size_t n = std::min(most, from.size() - at);
            std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(at), n, out);
            out += n;
            return n;
        };
        std::size_t n = 0;
        if (self->served < self->head.size()) n = take(self->head, self->served, len);
        self->served += n;
        if (n < len) {
            if (self->rest != nullptr) {
                n += self->rest->read({out, len - n});
            } else {
                const std::size_t more = take(self->tail, self->served - self->head.size(), len - n);
                self->served += more;
                n += more;
            }
        }
        *read = n;
        return self->rest == nullptr || !self->rest->failed();  // a fault ends RNP's reading; finish() reports it
    }
};

// The message to read: whole in memory, or streamed.
struct MessageInput {
    std::span<const std::uint8_t> whole;
    std::optional<StreamedMessage> streamed;
};

// RNP's reading of one message in a context of its own. Never moved: the key provider refers
// to the context, the context to the provider. Members go in reverse order: the operation
// first, the context last.
struct Reading {
    rnp::Context context;
    std::optional<MessageKeys> keys;
    std::optional<StreamedMessage> streamed;
    rnp::InputPtr input;
    std::unique_ptr<PlaintextOutput> plaintext;
    rnp::VerifyPtr op;
    rnp_result_t result = RNP_ERROR_GENERIC;
    bool recipient_used = false;

    explicit Reading(rnp::Context c) : context(std::move(c)) {}
};

// A context with the key provider, ready for `read`.
Result<std::unique_ptr<Reading>> prepare_reading(Keystore& keystore, std::optional<MessageKeys::SecretKeys> secret_keys) {
    rnp::RnpResult<rnp::Context> context = rnp::Context::create();
    if (!context.ok()) return BackendError::DecryptNoKey(std::move(context).error());
    auto reading = std::make_unique<Reading>(std::move(context).value());
    reading->keys.emplace(reading->context, keystore, secret_keys);
    return reading;
}

// The size of the plaintext to expect and the most to accept.
struct PlaintextSize {
    std::size_t expected;  // about the message's size: more only when it was compressed
    std::size_t limit;
};

// Runs RNP's decrypting reader over the message, which must stay unchanged meanwhile; the
// plaintext goes to engine memory. A failure to set the reader up is DecryptNoKey; how the
// reading went is in the Reading.
Outcome read(Reading& reading, const MessageInput& message, PlaintextSize size, EngineMemory mem) {
    // A reading may run again in the same context: the operation goes before what it reads and writes.
    reading.op.reset();
    reading.plaintext.reset();
    reading.input.reset();
    reading.streamed.reset();
    reading.result = RNP_ERROR_GENERIC;
    reading.recipient_used = false;
    rnp_input_t raw_input = nullptr;
    if (message.streamed) {
        reading.streamed = message.streamed;
        if (auto failed = rnp::check(
                rnp_input_from_callback(&raw_input, &StreamedMessage::read, nullptr, &*reading.streamed))) {
            return BackendError::DecryptNoKey(std::move(*failed));
        }
        reading.input.reset(raw_input);
    } else {
        rnp::RnpResult<rnp::InputPtr> input = rnp::input_from(message.whole);
        if (!input.ok()) return BackendError::DecryptNoKey(std::move(input).error());
        reading.input = std::move(input).value();
    }
    rnp::RnpResult<std::unique_ptr<PlaintextOutput>> output = PlaintextOutput::create(mem, size.expected + 1, size.limit);
    if (!output.ok()) return BackendError::DecryptNoKey(std::move(output).error());
    reading.plaintext = std::move(output).value();
    rnp_op_verify_t raw = nullptr;
    if (auto failed = rnp::check(rnp_op_verify_create(&raw, reading.context.get(), reading.input.get(),
                                                      reading.plaintext->get()))) {
        return BackendError::DecryptNoKey(std::move(*failed));
    }
    reading.op.reset(raw);
    // Signatures are judged afterwards, by us; they never fail the decryption.
    if (auto failed = rnp::check(rnp_op_verify_set_flags(raw, RNP_VERIFY_IGNORE_SIGS_ON_DECRYPT))) {
        return BackendError::DecryptNoKey(std::move(*failed));
    }
    reading.result = rnp_op_verify_execute(raw);
    reading.context.rethrow_callback_fault();
    rnp_recipient_handle_t used = nullptr;
    reading.recipient_used = rnp_op_verify_get_used_recipient(raw, &used) == RNP_SUCCESS && used != nullptr;
    return kSuccess;
}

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
    // Makes the message binary and scans it: a large armored message is decoded only as far as
    // the scan needs, and later as RNP reads it.
    Outcome prepare_message(std::span<const std::uint8_t> ctext);
    // A message held whole must end with its encryption container: anything after it is refused.
    Outcome refuse_data_after_message() const;
    MessageInput input();
    // The reading that decrypted the message, or the last one tried when none did.
    Result<std::unique_ptr<Reading>> decrypt();
    // Lists the stored certificates the PKESKs address, and hides from RNP the PKESKs that
    // their stored secret key cannot open (see hide_unfit_pkesks).
    void find_recipients();
    // Reads the message again in `reading` until a stored secret key opens a hidden recipient's
    // PKESK; `reading` holds the last attempt.
    Outcome search_hidden_recipient(Reading& reading);
    // Sets the key ID of each PKESK in `unfit_` to zero in our copy of the message (`own_`), so
    // that RNP never tries the stored key it names: an ECDH key agreement on a point that is not
    // on the key's curve fails, and RNP leaks memory on every such failure.
    void hide_unfit_pkesks();
    // What a reading that did not end in readable, integrity-checked plaintext means.
    Outcome failure_of(const Reading& reading) const;
    Outcome hand_over(Reading& reading, char** ptext, std::size_t* psize, StringListItem** keylist,
                      char** filename_ptr);

    BackendState& state_;
    std::optional<Passphrase> passphrase_;
    std::span<const std::uint8_t> ctext_;  // as the caller gave it
    std::vector<std::uint8_t> own_;        // decoded armor (or its head), or a copy for the key-ID rewrite
    std::span<const std::uint8_t> message_;  // the whole binary message, unless it is streamed
    std::optional<openpgp::ArmorReader> armor_;  // the rest of a streamed message
    PlaintextSize plaintext_size_{};
    openpgp::MessageScan scan_;
    std::vector<const openpgp::PkeskEntry*> unfit_;  // of scan_, addressed to a stored key that cannot open them
    UnlockFailures unlock_failures_;
    StringList recipients_;
    StringList signers_;
    SignatureTallies tallies_;
};

Outcome Decryption::run(std::span<const std::uint8_t> ctext, char** ptext, std::size_t* psize,
                        StringListItem** keylist, char** filename_ptr) {
    if (Outcome failed = prepare_message(ctext)) return failed;
    Result<std::unique_ptr<Reading>> reading = decrypt();
    if (!reading.ok()) return std::move(reading).error();
    if (Outcome failed = failure_of(*reading.value())) return failed;
    check_signatures(reading.value()->op.get(), *reading.value()->keys, state_.keystore, now_seconds(), tallies_,
                     signers_);
    if (Outcome failed = hand_over(*reading.value(), ptext, psize, keylist, filename_ptr)) return failed;
    return decryption_status(tallies_);
}

Outcome Decryption::prepare_message(std::span<const std::uint8_t> ctext) {
    if (plainly_not_openpgp(ctext)) return BackendError::DecryptNoKey(rnp::cause_of(RNP_ERROR_BAD_FORMAT));
    ctext_ = message_ = ctext;
    plaintext_size_ = {ctext.size(), plaintext_limit(ctext.size())};
    if (!openpgp::looks_armored(ctext)) {
        scan_ = openpgp::scan_message(message_);
        return refuse_data_after_message();
    }
    openpgp::Result<openpgp::ArmorReader> reader = openpgp::ArmorReader::open(ctext);
    if (!reader) return BackendError::DecryptNoKey(Cause::from(reader.error()));
    // Base64 takes four digits for three octets.
    plaintext_size_.expected = ctext.size() / 4 * 3;
    // The head, longer each time, until the scan has seen what is in front of the container.
    for (std::size_t step = 16 * 1024;; step *= 2) {
        const std::size_t had = own_.size();
        own_.resize(had + step);
        const std::size_t got = reader->read({own_.data() + had, step});
        own_.resize(had + got);
        scan_ = openpgp::scan_message(own_);
        if (got < step) break;  // the whole message is decoded
        if (scan_.has_container) {
            armor_ = std::move(reader).value();
            message_ = {};
            return kSuccess;
        }
    }
    if (openpgp::Status decoded = reader->finish(); !decoded) return BackendError::DecryptNoKey(Cause::from(decoded.error()));
    message_ = own_;
    return refuse_data_after_message();
}

Outcome Decryption::refuse_data_after_message() const {
    // RNP would read what follows as part of the container and fail its integrity check, after
    // the keys were unlocked; a streamed message leaves that to RNP.
    if (openpgp::ends_with_container(message_, scan_)) return kSuccess;
    return BackendError::DecryptNoKey(Cause("Data after the encrypted message"));
}

MessageInput Decryption::input() {
    if (!armor_) return {message_, std::nullopt};
    return {{}, StreamedMessage{own_, &*armor_, {}}};
}

Result<std::unique_ptr<Reading>> Decryption::decrypt() {
    TraceScope scope(kDecryptScope);
    // Without a container nothing is decrypted (no key is unlocked); RNP still reads what there is.
    if (scan_.has_container) {
        scope.trace([&] { return std::to_string(scan_.pkesks.size()) + " PKESKs"; });
        find_recipients();
    }
    Result<std::unique_ptr<Reading>> first = prepare_reading(
        state_.keystore, MessageKeys::SecretKeys{scan_.pkesks, scan_.has_container, &passphrase_, &unlock_failures_});
    if (!first.ok()) return first;
    const bool hidden = scan_.has_container && std::any_of(scan_.pkesks.begin(), scan_.pkesks.end(),
                                                           [](const auto& p) { return p.is_wildcard(); });
    // A container that no addressed key can open is not handed to RNP, which would only say so
    // on standard error; hidden recipients are then searched at once.
    const bool unopenable = scan_.has_container && !first.value()->keys->give_secret_keys_ahead();
    if (!unopenable) {
        if (Outcome failed = read(*first.value(), input(), plaintext_size_, state_.memory())) return std::move(*failed);
    }
    if (armor_) {
        // The armor is read to its end whatever RNP read of it: a fault anywhere in it means
        // that there is no message to decrypt.
        openpgp::Status decoded = armor_->finish();
        if (!decoded) return BackendError::DecryptNoKey(Cause::from(decoded.error()));
    }
    if (unopenable) {
        if (!hidden) return unlock_failures_.outcome();
        if (Outcome failed = search_hidden_recipient(*first.value())) return std::move(*failed);
        if (!first.value()->recipient_used) return unlock_failures_.outcome();
        return first;
    }

    Reading& tried = *first.value();
    if (tried.result == RNP_SUCCESS || tried.recipient_used || tried.keys->nested() || !hidden) return first;
    if (Outcome failed = search_hidden_recipient(tried)) return std::move(*failed);
    return first;
}

void Decryption::find_recipients() {
    for (const openpgp::PkeskEntry& pkesk : scan_.pkesks) {
        if (pkesk.is_wildcard()) continue;
        const std::string key_id = pkesk.recipient.hex();
        trace_in_scope(kDecryptScope, "Considering PKESK for " + key_id);
        Result<CertLookup> found = state_.keystore.cert_find_with_key(pkesk.recipient, false);
        if (!found.ok()) {
            if (found.error().kind() != BackendError::Kind::KeyNotFound && trace_enabled()) {
                trace_in_scope(kDecryptScope, "Error looking up " + key_id + ": " + error_text(found.error()));
            }
            continue;
        }
        recipients_.add(found.value().cert.fingerprint_hex(), true);
        const openpgp::Key* key = found.value().cert.find_key(pkesk.recipient);
        if (found.value().secret && key != nullptr && key->has_secret() && !openpgp::pkesk_fits_key(pkesk, *key)) {
            unfit_.push_back(&pkesk);
        }
    }
    if (!unfit_.empty()) {
        if (!armor_ && message_.data() != own_.data()) {
            own_.assign(message_.begin(), message_.end());
            message_ = own_;
        }
        hide_unfit_pkesks();
    }
}

// RNP cannot use a PKESK whose recipient is hidden (key ID zero). Each stored secret key that
// fits the packet is tried in turn, in the context of the first reading: handed over and
// unlocked at most once, then RNP reads that PKESK alone, with the key's ID in its key-ID
// field, in front of the container, so that an attempt costs one key's try, however many
// PKESKs the message holds. A key that does not fit (another algorithm, an ECDH key of
// another curve) is never tried.
Outcome Decryption::search_hidden_recipient(Reading& reading) {
    Result<std::vector<CertLookup>> certs = state_.keystore.cert_all(true);
    if (!certs.ok()) return std::move(certs).error();
    if (armor_) {
        // Each attempt reads the container again: decode it once.
        openpgp::Result<openpgp::Armored> armored = openpgp::armor_decode(ctext_);
        if (!armored) return BackendError::DecryptNoKey(Cause::from(armored.error()));
        own_ = std::move(armored->data);
        message_ = own_;
        armor_.reset();
    }
    if (scan_.container_offset > message_.size()) return kSuccess;
    const std::span<const std::uint8_t> container = message_.subspan(scan_.container_offset);

    for (const openpgp::PkeskEntry& pkesk : scan_.pkesks) {
        if (!pkesk.is_wildcard()) continue;
        const std::span<const std::uint8_t> original = message_.subspan(pkesk.packet_offset, pkesk.packet_size);
        std::vector<std::uint8_t> packet(original.begin(), original.end());
        openpgp::PkeskEntry in_packet = pkesk;
        in_packet.key_id_offset -= pkesk.packet_offset;
        for (const CertLookup& lookup : certs.value()) {
            const openpgp::Cert& cert = lookup.cert;
            std::vector<const openpgp::Key*> keys{&cert.primary};
            for (const openpgp::SubkeyComponent& sub : cert.subkeys) keys.push_back(&sub.key);
            for (const openpgp::Key* key : keys) {
                if (!key->has_secret() || !openpgp::pkesk_fits_key(pkesk, *key)) continue;
                if (!reading.keys->unlock(cert, *key)) continue;
                openpgp::set_pkesk_recipient(packet, in_packet, key->key_id);
                if (Outcome failed = read(reading, {{}, StreamedMessage{packet, nullptr, container}}, plaintext_size_,
                                          state_.memory())) {
                    return failed;
                }
                if (reading.recipient_used) {
                    trace_in_scope(kDecryptScope, "wildcard recipient appears to be " + key->fingerprint.hex());
                    recipients_.add(cert.fingerprint_hex(), true);
                    return kSuccess;
                }
                trace_in_scope(kDecryptScope, "Failed to decrypt PKESK for " + key->fingerprint.hex());
            }
        }
    }
    return kSuccess;
}

void Decryption::hide_unfit_pkesks() {
    for (const openpgp::PkeskEntry* pkesk : unfit_) openpgp::set_pkesk_recipient(own_, *pkesk, openpgp::KeyId());
}

Outcome Decryption::failure_of(const Reading& reading) const {
    if (reading.plaintext->too_large()) {
        return recorded_unknown_error(Cause("Plaintext larger than " + std::to_string(reading.plaintext->limit()) +
                                            " octets, 256 MiB or 64 times the message's size"),
                                      "read_to_end");
    }
    if (const std::size_t refused = reading.plaintext->refused_size()) return BackendError::OutOfMemory("content", refused);
    if (reading.result != RNP_SUCCESS) {
        if (reading.keys->nested()) return BackendError::DecryptNoKey(Cause(kNested));
        if (!reading.recipient_used) {
            if (scan_.has_container) return unlock_failures_.outcome();
            return BackendError::DecryptNoKey(rnp::cause_of(reading.result));
        }
        return recorded_unknown_error(rnp::cause_of(reading.result), "read_to_end");
    }
    char* raw_mode = nullptr;
    bool validated = false;
    if (auto failed = rnp::check(rnp_op_verify_get_protection_info(reading.op.get(), &raw_mode, nullptr, &validated))) {
        return recorded_unknown_error(std::move(*failed), "read_to_end");
    }
    const rnp::RnpBuffer mode(raw_mode);
    const std::string_view protection = mode ? mode.get() : "none";
    if (protection == "none") return BackendError::DecryptNoKey(Cause("decryption failed"));
    if (validated) return kSuccess;
    // Plaintext is handed out only once its integrity was checked. Without a modification
    // detection code there is nothing to check; with one, RNP reports it unchecked when the
    // decrypted data held another encryption container that it opened with a key it had.
    if (protection == "cfb") return recorded_unknown_error(Cause("Message is not integrity protected"), "read_to_end");
    return BackendError::DecryptNoKey(Cause(kNested));
}

Outcome Decryption::hand_over(Reading& reading, char** ptext, std::size_t* psize, StringListItem** keylist,
                              char** filename_ptr) {
    // RNP keeps the literal data's file name as a C string: "" when there is none.
    std::string name;
    if (filename_ptr != nullptr) {
        char* raw_name = nullptr;
        if (auto failed = rnp::check(rnp_op_verify_get_file_info(reading.op.get(), &raw_name, nullptr))) {
            return recorded_unknown_error(std::move(*failed), "read_to_end");
        }
        const rnp::RnpBuffer owned(raw_name);
        if (raw_name != nullptr) name = raw_name;
    }

    std::size_t size = 0;
    char* plaintext = reading.plaintext->release(size);
    if (plaintext == nullptr) return BackendError::OutOfMemory("content", reading.plaintext->refused_size());
    *ptext = plaintext;
    *psize = size;

    if (signers_.head() == nullptr) signers_.add("", false);
    signers_.join(std::move(recipients_));
    *keylist = signers_.take();

    // From here on a failure leaves the plaintext and the key list with the caller.
    if (filename_ptr == nullptr) return kSuccess;
    if (name.empty()) {
        *filename_ptr = nullptr;
        return kSuccess;
    }
    Result<char*> converted = bytes_to_engine_string(state_.alloc, name);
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

// RNP's verdict for a whole detached verification in which signatures were read: one of them
// failing is no failure of the verification.
bool signature_failure(rnp_result_t result) {
    return result == RNP_ERROR_SIGNATURE_INVALID || result == RNP_ERROR_SIGNATURE_EXPIRED ||
           result == RNP_ERROR_KEY_NOT_FOUND;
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
    const std::span<const std::uint8_t> signature_data = bytes_of(signature, sig_size);
    if (plainly_not_openpgp(signature_data)) return BackendError::VerifyNoKey(rnp::cause_of(RNP_ERROR_BAD_FORMAT));

    rnp::RnpResult<rnp::Context> context = rnp::Context::create();
    if (!context.ok()) return BackendError::VerifyNoKey(std::move(context).error());
    MessageKeys keys(context.value(), state.keystore, std::nullopt);
    rnp::RnpResult<rnp::InputPtr> data_input = rnp::input_from(data);
    if (!data_input.ok()) return BackendError::VerifyNoKey(std::move(data_input).error());
    // RNP reads armor without checking its CRC-24; ours checks it, as for a message.
    std::span<const std::uint8_t> signature_bytes = signature_data;
    std::vector<std::uint8_t> decoded;
    if (openpgp::looks_armored(signature_bytes)) {
        openpgp::Result<openpgp::Armored> armored = openpgp::armor_decode(signature_bytes);
        if (!armored) return BackendError::VerifyNoKey(Cause::from(armored.error()));
        decoded = std::move(armored->data);
        signature_bytes = decoded;
    }
    rnp::RnpResult<rnp::InputPtr> signature_input = rnp::input_from(signature_bytes);
    if (!signature_input.ok()) return BackendError::VerifyNoKey(std::move(signature_input).error());
    rnp_op_verify_t raw = nullptr;
    if (auto failed = rnp::check(rnp_op_verify_detached_create(&raw, context.value().get(), data_input.value().get(),
                                                               signature_input.value().get()))) {
        return BackendError::VerifyNoKey(std::move(*failed));
    }
    const rnp::VerifyPtr op(raw);
    const rnp_result_t result = rnp_op_verify_execute(raw);
    context.value().rethrow_callback_fault();
    std::size_t count = 0;
    if (rnp_op_verify_get_signature_count(raw, &count) != RNP_SUCCESS) count = 0;
    if (result != RNP_SUCCESS) {
        if (count == 0) return BackendError::VerifyNoKey(rnp::cause_of(result));
        if (!signature_failure(result)) return recorded_unknown_error(rnp::cause_of(result), "Verifying text");
    }

    SignatureTallies tallies;
    StringList signers(state.memory());
    check_signatures(raw, keys, state.keystore, now_seconds(), tallies, signers);
    if (signers.head() == nullptr) signers.add("", false);
    if (keylist != nullptr) {
        *keylist = signers.take();
    } else {
        signers.release();
    }
    return verification_status(tallies);
}

}  // namespace Tavo::Pgp
