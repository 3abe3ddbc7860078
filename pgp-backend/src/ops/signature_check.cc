#include "ops/signature_check.hh"

#include <algorithm>
#include <array>
#include <cctype>
#include <deque>
#include <string>

#include "frame.hh"
#include "openpgp/packet.hh"
#include "openpgp/signature.hh"
#include "openpgp/validity.hh"
#include "rnp/ffi.hh"

namespace Tavo::Pgp {

namespace {

using SignaturePtr = rnp::SignatureHandlePtr;

// RNP's texts (fingerprints, key IDs, JSON), or none. `text` is read after the call that set it.
std::optional<std::string> rnp_text(rnp_result_t result, char*& text) {
    const rnp::RnpBuffer owned(text);
    if (result != RNP_SUCCESS || text == nullptr) return std::nullopt;
    return std::string(text);
}

// The two left octets of the signed hash as four upper-case hex digits: "lbits" in RNP's dump
// of the packet. The signature's own "lbits" comes last (an embedded one would come earlier).
std::string hash_prefix(rnp_signature_handle_t sig) {
    char* json = nullptr;
    const std::optional<std::string> dump = rnp_text(rnp_signature_packet_to_json(sig, 0, &json), json);
    constexpr std::string_view kField = "\"lbits\":\"";
    const std::size_t at = dump ? dump->rfind(kField) : std::string::npos;
    if (at == std::string::npos || dump->size() - at - kField.size() < 4) return "????";
    std::string prefix = dump->substr(at + kField.size(), 4);
    for (char& c : prefix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return prefix;
}

// The issuer's key ID, as the signature names it.
std::string issuer(rnp_signature_handle_t sig) {
    char* keyid = nullptr;
    return rnp_text(rnp_signature_get_keyid(sig, &keyid), keyid).value_or("(none)");
}

// RNP's fingerprint of `key` and of its primary key.
struct SignerKey {
    openpgp::Fingerprint key;
    openpgp::Fingerprint primary;
};

std::optional<openpgp::Fingerprint> fingerprint_from_hex(const std::string& hex) {
    openpgp::Result<openpgp::KeyHandle> parsed = openpgp::parse_fingerprint_lenient(hex);
    if (!parsed || parsed->fingerprint_version() != 4) return std::nullopt;
    std::array<std::uint8_t, openpgp::Fingerprint::kSize> bytes{};
    std::copy(parsed->bytes().begin(), parsed->bytes().end(), bytes.begin());
    return openpgp::Fingerprint(bytes);
}

std::optional<SignerKey> signer_key(rnp_key_handle_t key) {
    char* own = nullptr;
    const std::optional<std::string> own_hex = rnp_text(rnp_key_get_fprint(key, &own), own);
    bool primary = false;
    if (!own_hex || rnp_key_is_primary(key, &primary) != RNP_SUCCESS) return std::nullopt;
    std::optional<std::string> primary_hex = own_hex;
    if (!primary) {
        char* of_primary = nullptr;
        primary_hex = rnp_text(rnp_key_get_primary_fprint(key, &of_primary), of_primary);
    }
    const std::optional<openpgp::Fingerprint> key_fpr = fingerprint_from_hex(*own_hex);
    const std::optional<openpgp::Fingerprint> primary_fpr = primary_hex ? fingerprint_from_hex(*primary_hex) : std::nullopt;
    if (!key_fpr || !primary_fpr) return std::nullopt;
    return SignerKey{*key_fpr, *primary_fpr};
}

bool is_malformed(rnp_result_t status) {
    return status == RNP_ERROR_SIGNATURE_UNKNOWN || status == RNP_ERROR_BAD_FORMAT || status == RNP_ERROR_NOT_SUPPORTED ||
           status == RNP_ERROR_NOT_IMPLEMENTED;
}

// "expired at <t>" or "not valid before <t>", for a key that is not alive at `now`.
std::string liveness_problem(const openpgp::Key& key, const std::optional<std::uint32_t>& expiration,
                             std::int64_t now) {
    if (now < key.creation_time) return "not valid before " + openpgp::format_time(key.creation_time);
    const std::int64_t end = std::int64_t{key.creation_time} + expiration.value_or(0);
    return "expired at " + openpgp::format_time(end);
}

class Checker {
public:
    Checker(const MessageKeys* keys, Keystore& keystore, std::int64_t now, SignatureTallies& tallies,
            StringList& signers)
        : keys_(keys), keystore_(keystore), now_(now), tallies_(tallies), signers_(signers) {}

    void check(const MalformedSignature& ours) {
        trace([&] {
            return "Malformed signature (" + ours.hash_prefix + ") allegedly from " + ours.issuer + ": " + ours.why;
        });
    }

    void check(rnp_op_verify_signature_t result) {
        const rnp_result_t status = rnp_op_verify_signature_get_status(result);
        rnp_signature_handle_t raw_sig = nullptr;
        const SignaturePtr sig(rnp_op_verify_signature_get_handle(result, &raw_sig) == RNP_SUCCESS ? raw_sig : nullptr);
        const std::string prefix = sig ? hash_prefix(sig.get()) : "????";
        rnp_key_handle_t raw_key = nullptr;
        const rnp::KeyPtr key(rnp_op_verify_signature_get_key(result, &raw_key) == RNP_SUCCESS ? raw_key : nullptr);

        const std::optional<SignerKey> signer = key ? signer_key(key.get()) : std::nullopt;
        const openpgp::Cert* cert = signer ? find_cert(signer->primary) : nullptr;
        if (status == RNP_ERROR_KEY_NOT_FOUND || cert == nullptr) {
            trace([&] { return "No key to check signature (" + prefix + ") allegedly from " + issuer_of(sig); });
            return;
        }
        if (is_malformed(status)) {
            trace([&] {
                return "Malformed signature (" + prefix + ") allegedly from " + issuer_of(sig) + ": " +
                       rnp::cause_of(status).text();
            });
            return;
        }
        const std::string cert_fpr = cert->fingerprint_hex();
        openpgp::Result<openpgp::ValidCert> valid = openpgp::ValidCert::make(*cert, now_);
        if (!valid) {
            trace([&] {
                return "Certificate " + cert_fpr + " has no valid self-signature; can't check signature (" + prefix +
                       "): " + valid.error().to_string();
            });
            return;
        }
        if (bad_key(*valid, signer->key, cert_fpr, prefix)) return;
        if (status == RNP_SUCCESS) {
            signers_.add(cert_fpr, true);
            trace([&] { return "Good signature (" + prefix + ") from " + cert_fpr; });
            ++tallies_.good;
            return;
        }
        trace([&] { return "Bad signature (" + prefix + ") from " + cert_fpr + ": " + rnp::cause_of(status).text(); });
        ++tallies_.bad_signature;
    }

private:
    template <class MakeMessage>
    void trace(MakeMessage&& make) const {
        if (trace_enabled()) trace_in_scope("Helper::check", make());
    }

    static std::string issuer_of(const SignaturePtr& sig) { return sig ? issuer(sig.get()) : "(none)"; }

    // The certificate handed to RNP under this fingerprint, else the stored one; both are ours.
    const openpgp::Cert* find_cert(const openpgp::Fingerprint& primary) {
        if (const openpgp::Cert* handed_over = keys_ ? keys_->cert(primary) : nullptr) return handed_over;
        Result<CertLookup> found = keystore_.cert_find(primary, false);
        if (!found.ok()) return nullptr;
        looked_up_.push_back(std::move(found.value().cert));
        return &looked_up_.back();
    }

    // Whether the signing key is unusable now; if so, traces and counts why.
    bool bad_key(const openpgp::ValidCert& valid, const openpgp::Fingerprint& key_fpr, const std::string& cert_fpr,
                 const std::string& prefix) {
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
        } else if (key == nullptr || !key->can_sign()) {
            problem = "key " + key_fpr.hex() + (key == nullptr ? " has no valid binding signature" : " may not sign");
            reason = "reason: other";
            tally = &tallies_.bad_key;
        } else {
            return false;
        }
        trace([&] { return "Can't check signature (" + prefix + "): key " + cert_fpr + " is bad: " + problem; });
        trace([&] { return reason; });
        ++*tally;
        return true;
    }

    const MessageKeys* keys_;
    Keystore& keystore_;
    std::int64_t now_;
    SignatureTallies& tallies_;
    StringList& signers_;
    std::deque<openpgp::Cert> looked_up_;  // stable addresses
};

}  // namespace

std::vector<std::uint8_t> screen_signatures(std::span<const std::span<const std::uint8_t>> packets,
                                            std::vector<MalformedSignature>& malformed) {
    constexpr std::size_t kMaxSubpacketArea = 10000;
    std::vector<std::uint8_t> kept;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        openpgp::PacketReader reader(packets[i]);
        openpgp::Result<std::optional<openpgp::PacketSpan>> packet = reader.next_span();
        const openpgp::Signature sig = packet && *packet ? openpgp::parse_signature((*packet)->body) : openpgp::Signature{};
        if (sig.parsed && sig.version == 4) {
            const std::size_t hashed = sig.hashed_end - 6;
            const std::size_t unhashed = sig.unhashed_end - sig.hashed_end - 2;
            if (std::max(hashed, unhashed) > kMaxSubpacketArea) {
                const std::optional<openpgp::KeyId> issuer = sig.issuer_key_id();
                malformed.push_back({i, openpgp::hex_upper(sig.hash_prefix), issuer ? issuer->hex() : "(none)",
                                     "subpacket area of " + std::to_string(std::max(hashed, unhashed)) +
                                         " octets, more than " + std::to_string(kMaxSubpacketArea)});
                continue;
            }
        }
        kept.insert(kept.end(), packets[i].begin(), packets[i].end());
    }
    return kept;
}

void check_signatures(rnp_op_verify_t op, const std::vector<MalformedSignature>& malformed, const MessageKeys* keys,
                      Keystore& keystore, std::int64_t now, SignatureTallies& tallies, StringList& signers) {
    TraceScope scope("Helper::check");
    std::size_t count = 0;
    if (op != nullptr && rnp_op_verify_get_signature_count(op, &count) != RNP_SUCCESS) count = 0;
    Checker checker(keys, keystore, now, tallies, signers);
    // Ours and RNP's in the order the signatures came; RNP reports one result per signature
    // it was handed, in order.
    auto ours = malformed.begin();
    for (std::size_t position = 0, i = 0; i < count || ours != malformed.end(); ++position) {
        if (ours != malformed.end() && (ours->position == position || i >= count)) {
            checker.check(*ours++);
            continue;
        }
        rnp_op_verify_signature_t result = nullptr;
        if (rnp_op_verify_get_signature_at(op, i++, &result) == RNP_SUCCESS && result != nullptr) checker.check(result);
    }
}

}  // namespace Tavo::Pgp
