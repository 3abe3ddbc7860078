// Key import: certificates and stand-alone key revocations, binary or armored, block by block.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "frame.hh"
#include "ops/fpr_arg.hh"
#include "ops/key_store_ops.hh"
#include "openpgp/armor.hh"
#include "openpgp/cert.hh"
#include "openpgp/packet.hh"
#include "openpgp/signature.hh"
#include "openpgp/verify.hh"
#include "records.hh"
#include "state.hh"

namespace Tavo::Pgp {

namespace {

using Kind = BackendError::Kind;

// Everything one import call fills in, shared by its blocks.
struct ImportResults {
    IdentityList private_idents;
    StringList imported_keys;
    std::uint64_t changed = 0;

    void mark_changed(std::size_t index) {
        if (index < 64) changed |= std::uint64_t{1} << index;
    }
};

BackendError reading_keyring_failed(const openpgp::Error& error) {
    return recorded_unknown_error(Cause::from(error), "Error reading keyring");
}

// Saves one certificate read from the keyring and records it; the save's error when it fails.
std::optional<BackendError> import_one(Keystore& keystore, openpgp::Cert cert,
                                       openpgp::VerifiedSignatures& verified, ImportResults& results,
                                       const TraceScope& scope) {
    const std::string fpr = cert.fingerprint_hex();
    if (trace_enabled()) {
        scope.line("Importing certificate " + fpr);
        for (const openpgp::UserIdComponent& uid : cert.user_ids) scope.line("  User ID: " + uid.text());
    }
    const bool read_with_secret = cert.has_secret();

    auto saved = keystore.cert_save(std::move(cert), &verified);
    if (!saved.ok()) return std::move(saved).error();

    const std::size_t index = results.imported_keys.append(fpr);
    scope.trace([&] { return "Adding " + fpr + " to imported_keys"; });
    // A public certificate merged into a stored secret one yields an identity too; the
    // engine asked only about what it handed in.
    if (saved.value().identity && read_with_secret) {
        scope.trace([&] { return "Adding " + saved.value().identity->report() + " to private_idents"; });
        results.private_idents.prepend(*saved.value().identity);
    }
    if (saved.value().changed) results.mark_changed(index);
    return std::nullopt;
}

// Signature checks are most of an import's work, and each certificate's are independent of the
// others'. So certificates are read a window at a time, and the next window is checked on other
// threads while this one is saved; the saves stay sequential, one transaction each, and find
// the checks done.
constexpr std::size_t kReadAhead = 128;
constexpr std::size_t kMaxCheckers = 8;
// Bounds the memory of one window's results; a success left out is checked again when saved.
constexpr std::size_t kMaxRemembered = std::size_t{1} << 14;

// The certificates of one window and the signature checks that cleaning them succeed,
// done on up to kMaxCheckers threads from construction on. Only a head start: cert_save checks
// again whatever is missing, so a failure here (no thread, no memory) merely costs time.
class CheckedWindow {
public:
    CheckedWindow(std::vector<openpgp::Cert> certs, std::optional<openpgp::Error> read_error, bool at_end)
        : certs_(std::move(certs)), read_error_(std::move(read_error)), at_end_(at_end) {
        const std::size_t cores = std::thread::hardware_concurrency();
        // One core stays with the saves; a single certificate is checked by its save.
        const std::size_t workers =
            certs_.size() < 2 ? 0 : std::min({certs_.size(), cores > 1 ? cores - 1 : 0, kMaxCheckers});
        found_.assign(workers, openpgp::VerifiedSignatures(kMaxRemembered));
        try {
            threads_.reserve(workers);
            for (std::size_t w = 0; w < workers; ++w) {
                threads_.emplace_back([this, w, workers] {
                    try {
                        // Cleaning checks every signature the primary key made; what the save
                        // validates afterwards is among them.
                        for (std::size_t i = w; i < certs_.size(); i += workers) {
                            (void)openpgp::keep_sound(certs_[i], &found_[w]);
                        }
                    } catch (...) {
                        // See above: the save checks again and reports.
                    }
                });
            }
        } catch (const std::system_error&) {
            // Fewer threads than asked: the ones started still cover their share.
        }
    }
    CheckedWindow(const CheckedWindow&) = delete;
    CheckedWindow& operator=(const CheckedWindow&) = delete;

    // Waits for the checks; the certificates and the successes are then the caller's.
    std::vector<openpgp::Cert>& checked_certs(openpgp::VerifiedSignatures& verified) {
        threads_.clear();
        for (const openpgp::VerifiedSignatures& part : found_) verified.absorb(part);
        return certs_;
    }
    const std::optional<openpgp::Error>& read_error() const { return read_error_; }
    bool at_end() const { return at_end_; }

private:
    std::vector<openpgp::Cert> certs_;
    std::optional<openpgp::Error> read_error_;  // reported after the certificates before it
    bool at_end_;
    std::vector<openpgp::VerifiedSignatures> found_;  // one per thread
    std::vector<std::jthread> threads_;                // declared last: joined before the rest goes
};

// Reads the next window and starts checking it.
std::unique_ptr<CheckedWindow> read_window(openpgp::CertReader& reader) {
    std::vector<openpgp::Cert> certs;
    std::optional<openpgp::Error> read_error;
    bool at_end = false;
    while (!read_error && !at_end && certs.size() < kReadAhead) {
        auto next = reader.next();
        if (!next.ok()) {
            read_error = std::move(next).error();
        } else if (!next.value()) {
            at_end = true;
        } else {
            certs.push_back(std::move(*next.value()));
        }
    }
    return std::make_unique<CheckedWindow>(std::move(certs), std::move(read_error), at_end);
}

BackendError import_certificates(Keystore& keystore, std::span<const std::uint8_t> packets,
                                 ImportResults& results, const TraceScope& scope) {
    openpgp::CertReader reader(packets);
    BackendError status = BackendError::NoKeyImported();
    std::unique_ptr<CheckedWindow> next = read_window(reader);
    for (;;) {
        const std::unique_ptr<CheckedWindow> window = std::move(next);
        openpgp::VerifiedSignatures verified(kMaxRemembered);
        std::vector<openpgp::Cert>& certs = window->checked_certs(verified);
        if (!window->read_error() && !window->at_end()) next = read_window(reader);
        for (openpgp::Cert& cert : certs) {
            // A primary key whose MPIs misstate their lengths is damaged, and with it the
            // fingerprint everything else hangs on: the keyring cannot be read as it stands.
            if (!cert.primary.exact_mpis) {
                return reading_keyring_failed(openpgp::Error(openpgp::ErrorKind::MalformedPacket, "Malformed packet",
                                                             {"MPI of primary key " + cert.fingerprint_hex() +
                                                              " does not state its bit length"}));
            }
            if (std::optional<BackendError> failed =
                    import_one(keystore, std::move(cert), verified, results, scope)) {
                return std::move(*failed);
            }
            status = BackendError::KeyImported();
        }
        if (window->read_error()) return reading_keyring_failed(*window->read_error());
        if (window->at_end()) return status;
    }
}

BackendError import_revocation(Keystore& keystore, const openpgp::Signature& sig, ImportResults& results,
                               const TraceScope& scope) {
    for (const openpgp::KeyHandle& issuer : sig.issuers()) {
        auto found = keystore.cert_find_with_key_handle(issuer, false);
        if (!found.ok()) {
            scope.trace([&] {
                return "Can't merge signature: no certificate for " + issuer.hex() + " available: " +
                       found.error().display();
            });
            continue;
        }
        openpgp::Cert cert = std::move(found.value().cert);
        const std::string fpr = cert.fingerprint_hex();
        if (openpgp::Status verified = openpgp::verify_key_revocation(sig, cert.primary); !verified) {
            scope.trace([&] {
                return "Revocation certificate not issued by " + fpr + ": " + verified.error().to_string();
            });
            continue;
        }
        if (auto inserted = openpgp::insert_signature(cert, sig); !inserted.ok()) {
            scope.trace([&] { return "Merging signature with " + fpr + " failed: " + inserted.error().to_string(); });
            return recorded_unknown_error(Cause::from(inserted.error()), "inserting packets");
        }
        auto saved = keystore.cert_save(std::move(cert));
        if (!saved.ok()) {
            scope.trace([&] { return "Saving updated certificate " + fpr + " failed: " + saved.error().display(); });
            return std::move(saved).error();
        }
        const std::size_t index = results.imported_keys.append(fpr);
        if (saved.value().changed) results.mark_changed(index);
        return BackendError::KeyImported();
    }
    scope.trace([&] {
        const std::optional<openpgp::KeyId> issuer = sig.issuer_key_id();
        return "Failed to import revocation certificate allegedly issued by " +
               (issuer ? issuer->hex() : std::string("<no issuer subpacket>")) + ".";
    });
    return BackendError::NoKeyImported();
}

// Imports one block; the outcome is always a BackendError.
BackendError import_block(BackendState& state, std::span<const std::uint8_t> block, ImportResults& results) {
    TraceScope scope("import_keydata");
    auto packets = openpgp::dearmor_if_armored(block);
    if (!packets.ok()) return BackendError::UnknownError(Cause::from(packets.error()), "Creating packet parser");
    const openpgp::SecretBytes& bytes = packets.value();

    // Looked at where it lies: it may be a secret key.
    openpgp::PacketReader reader(bytes);
    auto first = reader.next_span();
    if (!first.ok()) return BackendError::UnknownError(Cause::from(first.error()), "Creating packet parser");
    if (!first.value()) return BackendError::UnknownError(Cause("Unexpected EOF"), "No data");

    const openpgp::PacketSpan& packet = *first.value();
    switch (packet.tag) {
        case openpgp::tag::kPublicKey:
        case openpgp::tag::kSecretKey:
            return import_certificates(state.keystore, bytes, results, scope);
        case openpgp::tag::kSignature: {
            const openpgp::Signature sig = openpgp::parse_signature(packet.body);
            if (sig.parsed && sig.type == openpgp::sig_type::kKeyRevocation) {
                return import_revocation(state.keystore, sig, results, scope);
            }
            scope.trace([&] { return "Can't import a " + openpgp::signature_type_name(sig.type) + " signature"; });
            return BackendError::NoKeyImported();
        }
        default:
            scope.trace([&] { return "Can't import a " + openpgp::packet_tag_name(packet.tag) + " packet"; });
            return BackendError::NoKeyImported();
    }
}

// The running status of a multi-block import after one more block. It starts from the first
// block's status, so that blocks that all fail never add up to keys imported.
BackendError combine(BackendError running, BackendError block) {
    if (block.kind() == running.kind()) return running;
    switch (block.kind()) {
        case Kind::KeyImported:
            return BackendError::SomeKeysImported();
        case Kind::NoKeyImported:
        case Kind::KeyNotFound:
        case Kind::UnknownError:
            if (running.kind() == Kind::KeyImported) return BackendError::SomeKeysImported();
            if (running.kind() == Kind::UnknownError) return block;
            return running;
        default:
            return running;
    }
}

// Whether `data` starts with the header of a key or signature packet, old or new format: such
// input is binary OpenPGP, whatever text its user IDs or notations hold.
bool starts_binary(std::string_view data) {
    const std::optional<std::uint8_t> first =
        openpgp::PacketReader(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())).peek_tag();
    return first == openpgp::tag::kPublicKey || first == openpgp::tag::kSecretKey || first == openpgp::tag::kSignature;
}

// Where armored blocks begin: every armor marker that begins a line.
std::vector<std::size_t> armor_offsets(std::string_view data) {
    std::vector<std::size_t> offsets;
    if (starts_binary(data)) return offsets;
    for (std::size_t at = openpgp::find_armor_marker(data); at != std::string_view::npos;
         at = openpgp::find_armor_marker(data, at + 1)) {
        offsets.push_back(at);
    }
    return offsets;
}

std::string offsets_text(const std::vector<std::size_t>& offsets) {
    std::string out = "[";
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(offsets[i]);
    }
    return out + "]";
}

}  // namespace

Outcome import_keys(TavoSession* session, const char* keydata, std::size_t size,
                    TavoIdentityListItem** private_idents, StringListItem** imported_keys,
                    std::uint64_t* changed_key_index) {
    if (session == nullptr) return BackendError::IllegalValue("session may not be NULL");
    BackendState& state = backend_state(session);
    if (changed_key_index != nullptr && imported_keys == nullptr) {
        return BackendError::IllegalValue(
            "When changed_key_index is provided, import_keys must also be provided.");
    }
    if (keydata == nullptr) return BackendError::IllegalValue("keydata must not be NULL");

    const EngineMemory mem = state.memory();
    ImportResults results{IdentityList(mem, private_idents ? *private_idents : nullptr),
                          StringList(mem, imported_keys ? *imported_keys : nullptr),
                          changed_key_index ? *changed_key_index : 0};

    const Keystore::BulkSaves bulk = state.keystore.bulk_saves();
    const std::string_view data(keydata, size);
    const std::vector<std::size_t> offsets = armor_offsets(data);
    if (trace_enabled()) trace_in_scope("pgp_import_keydata", "armor block offsets: " + offsets_text(offsets));

    auto block_at = [&](std::size_t i) {
        const std::size_t end = i + 1 < offsets.size() ? offsets[i + 1] : data.size();
        const std::string_view block = data.substr(offsets[i], end - offsets[i]);
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(block.data()), block.size());
    };
    BackendError status = offsets.empty()
                              ? import_block(state, std::span(reinterpret_cast<const std::uint8_t*>(keydata), size),
                                             results)
                              : import_block(state, block_at(0), results);
    for (std::size_t i = 1; i < offsets.size(); ++i) {
        status = combine(std::move(status), import_block(state, block_at(i), results));
    }

    // Without an output, the list holds only what this call built: the engine asked for none.
    if (private_idents != nullptr) {
        *private_idents = results.private_idents.take();
    } else {
        results.private_idents.release();
    }
    if (imported_keys != nullptr) {
        *imported_keys = results.imported_keys.take();
    } else {
        results.imported_keys.release();
    }
    if (changed_key_index != nullptr) *changed_key_index = results.changed;
    return status;
}

}  // namespace Tavo::Pgp
