// Encryption, signing and detached signatures: the certificate layer picks the keys, RNP writes
// the packets, our armor writer wraps them.
#include <algorithm>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "frame.hh"
#include "ops/fpr_arg.hh"
#include "ops/key_validity.hh"
#include "ops/message_ops.hh"
#include "ops/secret_keys.hh"
#include "openpgp/armor.hh"
#include "openpgp/userid.hh"
#include "records.hh"
#include "rnp/ffi.hh"
#include "state.hh"

namespace Tavo::Pgp {

namespace {

// Reported as the failure context for the context, certificate import, input, operation set-up and
// empty-recipient failures of an encryption.
constexpr const char* kSetUpEncryptor = "Setting up encryptor";
constexpr const char* kSetUpSigner = "Setting up signer";
constexpr const char* kSignerKeyPair = "Creating key pair from signing key";
// Added to the plaintext size to size the output of an encryption: a 1000-octet text asks for
// 17384 octets.
constexpr std::size_t kMessageOverhead = 16 * 1024;

// The signing key of a certificate, handed to `context` unlocked: the first key that may sign
// and unlocks with the passphrase.
Result<rnp::KeyPtr> unlocked_signer(rnp::Context& context, const openpgp::ValidCert& cert,
                                    const std::optional<Passphrase>& passphrase) {
    // None of a revoked certificate's keys may sign; RNP would refuse them too, but only after
    // writing to standard error.
    if (cert.revoked()) {
        // The revocation is nested inside a cause about secret key material and reported as
        // UnknownError with the context "empty iterator", so no key of the certificate is tried.
        Cause why("certificate " + cert.cert().fingerprint_hex() + " is revoked");
        return BackendError::UnknownError(Cause("decrypting secret key material", std::move(why)), "empty iterator");
    }
    // Only keys flagged for signing are candidates, and the first that the passphrase unlocks is
    // taken; a failure here is passed on unchanged.
    const std::vector<const openpgp::Key*> candidates = secret_key_candidates(cert, {.flag = openpgp::key_flag::kSign});
    Result<UnlockedKey> signer = get_first_decrypted_key(candidates, passphrase);
    if (!signer.ok()) return std::move(signer).error();
    // The certificate goes into the context with just this one unlocked key before key_pair asks
    // the context for its handle.
    if (auto failed = hand_over_unlocked(context, cert.cert(), std::span(&signer.value(), 1))) {
        return recorded_unknown_error(*failed, kSignerKeyPair);
    }
    return key_pair(context, *signer.value().key, kSignerKeyPair);
}

// The message or signature RNP wrote, armored straight into the engine's buffer.
Outcome hand_over_armored(const BackendState& state, const rnp::MemoryOutput& output, char** out,
                          std::size_t* out_size) {
    const std::span<const std::uint8_t> bytes = output.bytes();
    // The armored length is worked out first so the engine buffer is allocated exactly once, at
    // that size. The message label serves both messages and detached signatures, with no armor
    // headers.
    const std::size_t size = openpgp::armor_encoded_size(openpgp::armor_label::kMessage, {}, bytes.size());
    Result<char*> buffer = engine_buffer(state.alloc, size);
    if (!buffer.ok()) return std::move(buffer).error();
    openpgp::armor_encode_into({buffer.value(), size}, openpgp::armor_label::kMessage, {}, bytes);
    *out = buffer.value();
    *out_size = size;
    return kSuccess;
}

// One RNP call of the writer set-up, with the context its failure is reported under.
struct Step {
    const char* context;
    // Held as a callable rather than a result so the call is made only when every earlier step
    // succeeded.
    std::function<rnp_result_t()> call;
};

// A failed call becomes UnknownError with `context`.
Outcome step(const char* context, rnp_result_t result) {
    // rnp::check yields a failure only for a non-success code, which is recorded under `context`.
    if (auto failed = rnp::check(result)) return recorded_unknown_error(*failed, context);
    return kSuccess;
}

// Runs the steps in order up to the first failure.
Outcome run_steps(std::initializer_list<Step> steps) {
    for (const Step& s : steps) {
        // Stops at the first failing step, so the calls after it are never made.
        if (Outcome failed = step(s.context, s.call())) return failed;
    }
    return kSuccess;
}

// The keys a message goes to, and the certificates they come from.
struct Recipients {
    std::vector<openpgp::Fingerprint> keys;  // in list order, repeats kept
    std::vector<openpgp::Cert> certs;        // each certificate once
};

// Adds the usable encryption keys of one certificate; false when it has none. A revoked
// certificate has none, whatever its subkeys say (and RNP would refuse them). A refused key
// (openpgp::refused_key) is left out with a trace line.
bool add_recipient_keys(const openpgp::ValidCert& valid, Recipients& recipients, const TraceScope& scope) {
    if (valid.revoked()) return false;
    bool any = false;
    for (const openpgp::ValidKey& key : valid.keys()) {
        // Keys that are not alive, are revoked or lack the communications-encryption flag are
        // passed over; a key flagged only for storage encryption is never a recipient.
        if (!key.alive || key.revoked() || (key.flags & openpgp::key_flag::kEncryptCommunications) == 0) continue;
        if (std::optional<std::string> refused = openpgp::refused_key(*key.key)) {
            scope.trace([&] {
                return "warning: " + valid.cert().fingerprint_hex() + ": key " + key.key->fingerprint.hex() +
                       " is unusable: " + *refused;
            });
            continue;
        }
        recipients.keys.push_back(key.key->fingerprint);
        any = true;
    }
    const auto same_cert = [&](const openpgp::Cert& c) { return c.fingerprint() == valid.cert().fingerprint(); };
    // Certificates are kept once by fingerprint while keys are not: a recipient listed twice puts
    // its subkey into `keys` twice and its certificate into `certs` once.
    if (any && std::none_of(recipients.certs.begin(), recipients.certs.end(), same_cert)) {
        recipients.certs.push_back(valid.cert());
    }
    return any;
}

// Encrypts (and signs, with a signer) `input` to the recipients, whose certificates are
// imported into `context` here unless `signer_cert` (imported with its secret keys) is one.
Outcome write_encrypted(rnp::Context& context, const Recipients& recipients, const rnp::KeyPtr& signer,
                        const std::optional<openpgp::Fingerprint>& signer_cert, std::span<const std::uint8_t> text,
                        rnp::MemoryOutput& output) {
    for (const openpgp::Cert& cert : recipients.certs) {
        // The signer's certificate is already in the context with its secret key, so it is not
        // imported again; with no signer the optional is empty, the comparison is false, and every
        // certificate is imported.
        if (cert.fingerprint() == signer_cert) continue;
        if (auto failed = context.import(cert, false)) return recorded_unknown_error(*failed, kSetUpEncryptor);
    }
    rnp::RnpResult<rnp::InputPtr> input = rnp::input_from(text);
    if (!input.ok()) return recorded_unknown_error(std::move(input).error(), kSetUpEncryptor);
    rnp_op_encrypt_t raw_op = nullptr;
    if (Outcome failed =
            step(kSetUpEncryptor, rnp_op_encrypt_create(&raw_op, context.get(), input.value().get(), output.get()))) {
        return failed;
    }
    // Wrapped right after creation so the operation is freed on every later return, failed or not.
    const rnp::EncryptPtr op(raw_op);
    for (const openpgp::Fingerprint& key : recipients.keys) {
        // Each key is found in the context by fingerprint, which works only because the
        // certificates were imported above.
        rnp::RnpResult<rnp::KeyPtr> handle = context.locate(key);
        if (!handle.ok()) return recorded_unknown_error(std::move(handle).error(), kSetUpEncryptor);
        if (Outcome failed = step(kSetUpEncryptor, rnp_op_encrypt_add_recipient(op.get(), handle.value().get()))) {
            return failed;
        }
    }
    // AES-256 with no AEAD and no compression, which is what the reading side opens: it refuses
    // AEAD containers and containers without a modification detection code. Armor stays off here
    // because hand_over_armored wraps the binary output afterwards.
    if (Outcome failed = run_steps({
            {kSetUpEncryptor, [&] { return rnp_op_encrypt_set_cipher(op.get(), RNP_ALGNAME_AES_256); }},
            {kSetUpEncryptor, [&] { return rnp_op_encrypt_set_aead(op.get(), "None"); }},
            {kSetUpEncryptor, [&] { return rnp_op_encrypt_set_compression(op.get(), "Uncompressed", 0); }},
            {kSetUpEncryptor, [&] { return rnp_op_encrypt_set_armor(op.get(), false); }},
        })) {
        return failed;
    }
    if (signer) {
        // Only when the first recipient's key was unlocked for signing; the signature uses
        // SHA-512.
        if (Outcome failed = run_steps({
                {kSetUpSigner, [&] { return rnp_op_encrypt_add_signature(op.get(), signer.get(), nullptr); }},
                {kSetUpSigner, [&] { return rnp_op_encrypt_set_hash(op.get(), RNP_ALGNAME_SHA512); }},
            })) {
            return failed;
        }
    }
    // The literal packet carries an empty file name and a modification time of zero, then the
    // operation runs.
    return run_steps({
        {"Setting up literal writer", [&] { return rnp_op_encrypt_set_file_name(op.get(), ""); }},
        {"Setting up literal writer", [&] { return rnp_op_encrypt_set_file_mtime(op.get(), 0); }},
        {"Encrypting message", [&] { return rnp_op_encrypt_execute(op.get()); }},
    });
}

// A detached signature over `text` by `signer`.
Outcome write_detached_signature(rnp::Context& context, const rnp::KeyPtr& signer, std::span<const std::uint8_t> text,
                                 rnp::MemoryOutput& output) {
    rnp::RnpResult<rnp::InputPtr> input = rnp::input_from(text);
    if (!input.ok()) return recorded_unknown_error(std::move(input).error(), kSetUpSigner);
    rnp_op_sign_t raw_op = nullptr;
    if (Outcome failed = step(kSetUpSigner,
                              rnp_op_sign_detached_create(&raw_op, context.get(), input.value().get(), output.get()))) {
        return failed;
    }
    const rnp::SignPtr op(raw_op);
    // Armor is off for the same reason as in encryption: the binary signature is wrapped by
    // hand_over_armored.
    return run_steps({
        {kSetUpSigner, [&] { return rnp_op_sign_add_signature(op.get(), signer.get(), nullptr); }},
        {kSetUpSigner, [&] { return rnp_op_sign_set_hash(op.get(), RNP_ALGNAME_SHA512); }},
        {kSetUpSigner, [&] { return rnp_op_sign_set_armor(op.get(), false); }},
        {"Signing message", [&] { return rnp_op_sign_execute(op.get()); }},
    });
}

// Reinterprets the caller's characters as octets without copying, so the span lives only as long
// as the caller's buffer.
std::span<const std::uint8_t> bytes_of(const char* text, std::size_t size) {
    return {reinterpret_cast<const std::uint8_t*>(text), size};
}

}  // namespace

Outcome encrypt_sign_optional(TavoSession* session, const StringListItem* keylist, const char* ptext, std::size_t psize,
                              char** ctext, std::size_t* csize, bool sign) {
    TraceScope scope("pgp_encrypt_sign_optional");
    if (session == nullptr) return BackendError::IllegalValue("session may not be NULL");
    BackendState& state = backend_state(session);
    if (ptext == nullptr) return BackendError::IllegalValue("ptext must not be NULL");
    if (ctext == nullptr) return BackendError::IllegalValue("ctextp must not be NULL");
    *ctext = nullptr;
    if (csize == nullptr) return BackendError::IllegalValue("csizep must not be NULL");
    *csize = 0;
    const std::optional<Passphrase> passphrase = current_passphrase(*session);

    std::vector<std::string> entries;
    // The list ends at its last item or at the first item whose value is null, whichever comes
    // first.
    for (const StringListItem* item = keylist; item != nullptr && item->value != nullptr; item = item->next) {
        entries.push_back(openpgp::utf8_lossy(std::string_view(item->value)));
    }
    if (trace_enabled()) {
        scope.line(std::to_string(entries.size()) + " recipients.");
        for (std::size_t i = 0; i < entries.size(); ++i) scope.line("  " + std::to_string(i) + ". " + entries[i]);
        if (sign) scope.line("First recipient will sign the message");
    }

    // A fresh RNP context for each call holds only the certificates and the signing key this
    // message needs.
    rnp::RnpResult<rnp::Context> created = rnp::Context::create();
    if (!created.ok()) return recorded_unknown_error(std::move(created).error(), kSetUpEncryptor);
    rnp::Context& context = created.value();

    const std::int64_t now = now_seconds();
    Recipients recipients;
    rnp::KeyPtr signer;
    std::optional<openpgp::Fingerprint> signer_cert;
    // Every entry must parse, be found and validate; the first failure ends the whole call, and
    // nothing has been written yet.
    for (std::size_t index = 0; index < entries.size(); ++index) {
        Result<openpgp::KeyHandle> handle = parse_fpr_arg(entries[index].c_str());
        if (!handle.ok()) return std::move(handle).error();
        Result<CertLookup> found = find_cert_by_fpr(state.keystore, handle.value(), false);
        if (!found.ok()) return std::move(found).error();
        const openpgp::Cert& cert = found.value().cert;
        Result<openpgp::ValidCert> valid = validate_for_use(cert, now);
        if (!valid.ok()) return std::move(valid).error();

        // A certificate with no usable encryption key is only traced; the call fails later only
        // when no entry gave any key.
        if (!add_recipient_keys(valid.value(), recipients, scope)) {
            scope.trace([&] {
                return "warning: " + cert.fingerprint_hex() + " doesn't have any valid encryption-capable subkeys";
            });
        }
        // The first entry both receives the message and signs it; its certificate was already
        // counted as a recipient above.
        if (index == 0 && sign) {
            Result<rnp::KeyPtr> unlocked = unlocked_signer(context, valid.value(), passphrase);
            if (!unlocked.ok()) return std::move(unlocked).error();
            signer = std::move(unlocked).value();
            signer_cert = cert.fingerprint();
        }
    }
    // An empty recipient list never reaches RNP, which would refuse it noisily.
    if (recipients.keys.empty()) return recorded_unknown_error(Cause("no recipients"), kSetUpEncryptor);

    // The message is about as long as the text: PKESKs, packet headers and a signature more.
    rnp::RnpResult<rnp::MemoryOutput> output = rnp::MemoryOutput::create(psize + kMessageOverhead);
    if (!output.ok()) return recorded_unknown_error(std::move(output).error(), kSetUpEncryptor);
    if (Outcome failed =
            write_encrypted(context, recipients, signer, signer_cert, bytes_of(ptext, psize), output.value())) {
        return failed;
    }
    return hand_over_armored(state, output.value(), ctext, csize);
}

Outcome sign_only(TavoSession* session, const char* fpr, const char* ptext, std::size_t psize, char** stext,
                  std::size_t* ssize) {
    if (session == nullptr) return BackendError::IllegalValue("session may not be NULL");
    BackendState& state = backend_state(session);
    if (fpr == nullptr) return BackendError::IllegalValue("fpr must not be NULL");
    // The fingerprint is parsed before the output pointers are checked, so a bad fingerprint is
    // reported with the outputs left untouched.
    Result<openpgp::KeyHandle> handle = parse_fpr_arg(fpr);
    if (!handle.ok()) return std::move(handle).error();
    if (ptext == nullptr) return BackendError::IllegalValue("ptext must not be NULL");
    if (stext == nullptr) return BackendError::IllegalValue("stextp must not be NULL");
    *stext = nullptr;
    if (ssize == nullptr) return BackendError::IllegalValue("ssizep must not be NULL");
    *ssize = 0;
    const std::optional<Passphrase> passphrase = current_passphrase(*session);

    Result<CertLookup> found = find_cert_by_fpr(state.keystore, handle.value(), true);
    if (!found.ok()) return std::move(found).error();
    // The certificate is validated at the current time before any context is made or any key
    // unlocked.
    Result<openpgp::ValidCert> valid = validate_for_use(found.value().cert, now_seconds());
    if (!valid.ok()) return std::move(valid).error();

    rnp::RnpResult<rnp::Context> created = rnp::Context::create();
    if (!created.ok()) return recorded_unknown_error(std::move(created).error(), kSetUpSigner);
    rnp::Context& context = created.value();
    Result<rnp::KeyPtr> signer = unlocked_signer(context, valid.value(), passphrase);
    if (!signer.ok()) return std::move(signer).error();

    // No size hint here, unlike encryption: a signature does not grow with the text.
    rnp::RnpResult<rnp::MemoryOutput> output = rnp::MemoryOutput::create();
    if (!output.ok()) return recorded_unknown_error(std::move(output).error(), kSetUpSigner);
    if (Outcome failed = write_detached_signature(context, signer.value(), bytes_of(ptext, psize), output.value())) {
        return failed;
    }
    return hand_over_armored(state, output.value(), stext, ssize);
}

}  // namespace Tavo::Pgp
