#include "ops/signature_check.hh"

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "frame.hh"
#include "openpgp/packet.hh"
#include "openpgp/signature.hh"
#include "openpgp/validity.hh"
#include "openpgp/verify.hh"

namespace Tavo::Pgp {

namespace {

// No signature needs more, GnuPG refuses more too, and a signer could otherwise make every
// reader hash and store it.
constexpr std::size_t kMaxSubpacketArea = 10000;
// No message needs more signatures, and each costs a key lookup and a verification.
constexpr std::size_t kMaxCheckedSignatures = 100;

// A signature's fields end within 148 KiB (two subpacket areas of at most 64 KiB, two MPIs of at
// most 8 KiB): what a longer packet holds after this changes nothing it says, and is not copied.
constexpr std::size_t kSignatureFieldsEnd = std::size_t{256} << 10;

// The signature in a whole signature packet; opaque when the packet cannot be read.
openpgp::Signature parse_packet(std::span<const std::uint8_t> packet) {
    openpgp::PacketReader reader(packet);
    openpgp::Result<std::optional<openpgp::PacketSpan>> read = reader.next_span();
    if (!read || !*read || (*read)->tag != openpgp::tag::kSignature) return {};
    const std::span<const std::uint8_t> body = (*read)->body;
    return openpgp::parse_signature(body.first(std::min(body.size(), kSignatureFieldsEnd)));
}

// Why the packet of `sig` cannot be read as a signature at all, or none.
std::optional<std::string> unreadable(const openpgp::Signature& sig) {
    if (!sig.parsed && sig.version != 3 && sig.version != 4) return "Unknown signature: version " + std::to_string(sig.version);
    if (!sig.parsed) return std::string("Unknown signature: packet unreadable");
    if (sig.version != 4) return std::nullopt;
    const std::size_t hashed = sig.hashed_end - 6;
    const std::size_t unhashed = sig.unhashed_end - sig.hashed_end - 2;
    if (std::max(hashed, unhashed) <= kMaxSubpacketArea) return std::nullopt;
    return "subpacket area of " + std::to_string(std::max(hashed, unhashed)) + " octets, more than " +
           std::to_string(kMaxSubpacketArea);
}

// Why `sig` cannot be checked as a signature of a document, whoever made it, or none.
std::optional<std::string> uncheckable_document_signature(const openpgp::Signature& sig) {
    if (sig.type != openpgp::sig_type::kBinary && sig.type != openpgp::sig_type::kText) {
        return "Not a document signature: " + openpgp::signature_type_name(sig.type);
    }
    return openpgp::uncheckable(sig);
}

// The hash prefix as traces show it: four hexadecimal digits, or "????" when unreadable.
std::string prefix_text(const openpgp::Signature& sig) {
    return sig.parsed ? openpgp::hex_upper(sig.hash_prefix) : "????";
}

// The issuer as traces name it: its key ID, or "(none)".
std::string issuer_text(const openpgp::Signature& sig) {
    if (std::optional<openpgp::KeyId> id = sig.issuer_key_id()) return id->hex();
    const std::vector<openpgp::KeyHandle> issuers = sig.issuers();
    return issuers.empty() ? "(none)" : issuers.front().key_id().hex();
}

// The key of `cert` that `handle` names, or nullptr.
const openpgp::Key* key_named(const openpgp::Cert& cert, const openpgp::KeyHandle& handle) {
    const auto named = [&](const openpgp::Key& key) {
        return handle == openpgp::KeyHandle(key.fingerprint) || handle == openpgp::KeyHandle(key.key_id);
    };
    if (named(cert.primary)) return &cert.primary;
    for (const openpgp::SubkeyComponent& subkey : cert.subkeys) {
        if (named(subkey.key)) return &subkey.key;
    }
    return nullptr;
}

// "expired at <t>" or "not valid before <t>", for a key that is not alive at `now`.
std::string liveness_problem(const openpgp::Key& key, const std::optional<std::uint32_t>& expiration,
                             std::int64_t now) {
    if (now < key.creation_time) return "not valid before " + openpgp::format_time(key.creation_time);
    const std::int64_t end = std::int64_t{key.creation_time} + expiration.value_or(0);
    return "expired at " + openpgp::format_time(end);
}

// Why a signature that verifies is not in force at `now`, or none.
std::optional<std::string> not_in_force(const openpgp::Signature& sig, std::int64_t now) {
    const std::int64_t created = *sig.creation_time();
    if (created > now) return "Signature created in the future, at " + openpgp::format_time(created);
    const std::optional<std::uint32_t> lifetime = sig.expiration_time();
    if (lifetime && *lifetime != 0 && created + *lifetime <= now) {
        return "Signature expired at " + openpgp::format_time(created + *lifetime);
    }
    return std::nullopt;
}

// A certificate from keys.db and what it is worth now; looked up once per call.
struct Signer {
    Signer(openpgp::Cert c, std::int64_t now) : cert(std::move(c)), valid(openpgp::ValidCert::make(cert, now)) {}

    openpgp::Cert cert;
    openpgp::Result<openpgp::ValidCert> valid;  // refers to `cert` in place
};

class Checker {
public:
    Checker(std::span<const std::uint8_t> document, Keystore& keystore, std::int64_t now, SignatureTallies& tallies,
            StringList& signers)
        : document_(document), keystore_(keystore), now_(now), tallies_(tallies), signers_(signers) {}

    void check(std::span<const std::uint8_t> packet) {
        const openpgp::Signature sig = parse_packet(packet);
        const std::string prefix = prefix_text(sig);
        const std::string issuer = issuer_text(sig);
        if (std::optional<std::string> why = unreadable(sig)) return malformed(prefix, issuer, *why);

        const openpgp::Key* key = nullptr;
        const Signer* signer = find_signer(sig, key);
        if (signer == nullptr) {
            trace([&] { return "No key to check signature (" + prefix + ") allegedly from " + issuer; });
            return;
        }
        std::optional<std::string> why = uncheckable_document_signature(sig);
        // A refused key is a bad key, judged below.
        const std::optional<std::string> refused = openpgp::refused_key(*key);
        if (!why && !refused && !openpgp::can_verify_with(*key)) {
            why = "Unsupported public-key algorithm " + std::to_string(key->algorithm);
        }
        if (why) return malformed(prefix, issuer, *why);

        const std::string cert_fpr = signer->cert.fingerprint_hex();
        if (!signer->valid) {
            // A refused key is bad whatever its certificate; with a refused primary key, no
            // self-signature can be checked, so its certificate is never valid.
            if (refused) {
                return report_bad_key(prefix, cert_fpr, refused_problem(*key, *refused), kOtherReason,
                                      tallies_.bad_key);
            }
            return unbound(cert_fpr, prefix, signer->valid.error().to_string());
        }
        // When the signature was made, its key did not exist, let alone a binding of it.
        if (openpgp::made_before(sig, *key)) {
            return unbound(cert_fpr, prefix,
                           "Signature made at " + openpgp::format_time(*sig.creation_time()) + " predates key " +
                               key->fingerprint.hex() + ", created at " +
                               openpgp::format_time(key->creation_time));
        }
        if (bad_key(signer->valid.value(), *key, refused, cert_fpr, prefix)) return;

        openpgp::Status verified = openpgp::verify_document(sig, *key, document_);
        if (verified) {
            if (std::optional<std::string> stale = not_in_force(sig, now_)) {
                verified = openpgp::Error(openpgp::ErrorKind::BadSignature, *std::move(stale));
            }
        }
        if (!verified) {
            trace([&] { return "Bad signature (" + prefix + ") from " + cert_fpr + ": " + verified.error().to_string(); });
            ++tallies_.bad_signature;
            return;
        }
        signers_.add(cert_fpr, true);
        trace([&] { return "Good signature (" + prefix + ") from " + cert_fpr; });
        ++tallies_.good;
    }

    // A signature beyond kMaxCheckedSignatures: malformed, and read only for its trace line.
    void too_many(std::span<const std::uint8_t> packet) const {
        if (!trace_enabled()) return;
        const openpgp::Signature sig = parse_packet(packet);
        malformed(prefix_text(sig), issuer_text(sig), "too many signatures");
    }

private:
    static constexpr const char* kOtherReason = "reason: other";
    template <class MakeMessage>
    void trace(MakeMessage&& make) const {
        if (trace_enabled()) trace_in_scope("Helper::check", make());
    }

    void malformed(const std::string& prefix, const std::string& issuer, const std::string& why) const {
        trace([&] { return "Malformed signature (" + prefix + ") allegedly from " + issuer + ": " + why; });
    }

    void unbound(const std::string& cert_fpr, const std::string& prefix, const std::string& why) const {
        trace([&] {
            return "Certificate " + cert_fpr + " has no valid self-signature; can't check signature (" + prefix +
                   "): " + why;
        });
    }

    // The stored certificate with a key that `sig` names as its issuer (fingerprints first), and
    // that key in `key`; nullptr when keys.db holds none. Lookup failures only lose the signer.
    const Signer* find_signer(const openpgp::Signature& sig, const openpgp::Key*& key) {
        for (const openpgp::KeyHandle& issuer : sig.issuers()) {
            const Signer* signer = signer_with(issuer);
            if (signer != nullptr && (key = key_named(signer->cert, issuer)) != nullptr) return signer;
        }
        return nullptr;
    }

    const Signer* signer_with(const openpgp::KeyHandle& issuer) {
        for (const Signer& known : found_) {
            if (key_named(known.cert, issuer) != nullptr) return &known;
        }
        Result<CertLookup> found = keystore_.cert_find_with_key_handle(issuer, false);
        if (!found.ok()) return nullptr;
        return &found_.emplace_back(std::move(found.value().cert), now_);
    }

    static std::string refused_problem(const openpgp::Key& key, const std::string& why) {
        return "key " + key.fingerprint.hex() + ": " + why;
    }

    void report_bad_key(const std::string& prefix, const std::string& cert_fpr, const std::string& problem,
                        const std::string& reason, std::uint64_t& tally) const {
        trace([&] { return "Can't check signature (" + prefix + "): key " + cert_fpr + " is bad: " + problem; });
        trace([&] { return reason; });
        ++tally;
    }

    // Whether `signing_key`, refused or not as `refused` says, is unusable now; if so, traces and
    // counts why.
    bool bad_key(const openpgp::ValidCert& valid, const openpgp::Key& signing_key,
                 const std::optional<std::string>& refused, const std::string& cert_fpr, const std::string& prefix) {
        const openpgp::Fingerprint& key_fpr = signing_key.fingerprint;
        const openpgp::ValidKey* key = nullptr;
        for (const openpgp::ValidKey& k : valid.keys()) {
            if (k.key->fingerprint == key_fpr) key = &k;
        }
        std::string problem, reason;
        std::uint64_t* tally = nullptr;
        if (key != nullptr && key->revoked()) {
            problem = "key " + key_fpr.hex() + " is revoked";
            reason = "reason: key is revoked";
            tally = &tallies_.revoked;
        } else if (valid.revoked()) {
            problem = "certificate " + cert_fpr + " is revoked";
            reason = "reason: cert is revoked";
            tally = &tallies_.revoked;
        } else if (!valid.primary_alive()) {
            problem = "certificate " + liveness_problem(*valid.primary().key, valid.primary().expiration, now_);
            reason = "reason: cert is expired: " + problem;
            tally = &tallies_.expired;
        } else if (key != nullptr && !key->alive) {
            problem = "key " + key_fpr.hex() + " " + liveness_problem(*key->key, key->expiration, now_);
            reason = "reason: key is expired: " + problem;
            tally = &tallies_.expired;
        } else if (refused) {
            problem = refused_problem(signing_key, *refused);
            reason = kOtherReason;
            tally = &tallies_.bad_key;
        } else if (key == nullptr || !key->can_sign()) {
            problem = "key " + key_fpr.hex() + (key == nullptr ? " has no valid binding signature" : " may not sign");
            reason = kOtherReason;
            tally = &tallies_.bad_key;
        } else {
            return false;
        }
        report_bad_key(prefix, cert_fpr, problem, reason, *tally);
        return true;
    }

    openpgp::DocumentHashes document_;
    Keystore& keystore_;
    std::int64_t now_;
    SignatureTallies& tallies_;
    StringList& signers_;
    std::deque<Signer> found_;  // stable addresses: each ValidCert refers to its certificate
};

}  // namespace

void check_signatures(std::span<const std::span<const std::uint8_t>> runs, std::span<const std::uint8_t> document,
                      Keystore& keystore, std::int64_t now, SignatureTallies& tallies, StringList& signers) {
    TraceScope scope("Helper::check");
    Checker checker(document, keystore, now, tallies, signers);
    std::size_t judged = 0;
    for (const std::span<const std::uint8_t> packets : runs) {
        openpgp::PacketReader reader(packets);
        for (std::size_t start = 0;; start = reader.offset()) {
            const openpgp::Result<std::optional<openpgp::PacketSpan>> packet = reader.next_span();
            if (!packet || !*packet) break;
            if ((*packet)->tag != openpgp::tag::kSignature) continue;
            const std::span<const std::uint8_t> signature = packets.subspan(start, reader.offset() - start);
            if (judged++ < kMaxCheckedSignatures) {
                checker.check(signature);
            } else {
                checker.too_many(signature);
            }
        }
    }
}

}  // namespace Tavo::Pgp
