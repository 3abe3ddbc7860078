// Merge, comparison and signature insertion of certificates (see cert.hh).
#include <algorithm>
#include <map>
#include <set>
#include <type_traits>

#include "openpgp/cert.hh"
#include "openpgp/verify.hh"

namespace openpgp {

namespace {

// Ranks are 2 for real material, 1 for a GNU stub, 0 for none. For example, a stored stub (1)
// against offered real material (2) gives the offered key.
int material_rank(const Key& key) {
    if (key.has_secret()) return 2;
    return key.secret_state == SecretState::GnuStub ? 1 : 0;
}

// The offered key replaces the stored one only with more secret material: real material beats
// a stub, a stub beats none, and on a tie the stored side stays.
void take_material(Key& stored, const Key& offered) {
    // The whole Key is copied, public fields included; callers match the two keys by fingerprint
    // before calling.
    if (material_rank(offered) > material_rank(stored)) stored = offered;
}

// Appends the signatures and unknown packets of `offered` that `kept` lacks.
void merge_trailing(std::vector<Signature>& kept_signatures, std::vector<Packet>& kept_unknown,
                    const std::vector<Signature>& offered_signatures, const std::vector<Packet>& offered_unknown) {
    // Signatures are matched by signed part. Two copies that differ only outside it count as one,
    // and the first one met stays.
    std::set<std::vector<std::uint8_t>> statements;
    for (const Signature& sig : kept_signatures) statements.insert(sig.signed_part());
    for (const Signature& sig : offered_signatures) {
        // Inserting into the set also collapses duplicates within the offered list itself.
        if (statements.insert(sig.signed_part()).second) kept_signatures.push_back(sig);
    }
    for (const Packet& packet : offered_unknown) {
        // Unknown packets are matched on full equality by linear search, which is quadratic in
        // their number.
        if (std::find(kept_unknown.begin(), kept_unknown.end(), packet) == kept_unknown.end()) {
            kept_unknown.push_back(packet);
        }
    }
}

template <class Component, class Same>
void merge_components(std::vector<Component>& kept, const std::vector<Component>& offered, Same&& same) {
    for (const Component& theirs : offered) {
        // Only the first kept component that matches is merged into. A component with no match is
        // appended whole, with its signatures, after the kept ones.
        auto ours = std::find_if(kept.begin(), kept.end(), [&](const Component& c) { return same(c, theirs); });
        if (ours == kept.end()) {
            kept.push_back(theirs);
        } else {
            merge_trailing(ours->signatures, ours->unknown, theirs.signatures, theirs.unknown);
            // Only subkeys carry key material; for the other component types this line is not
            // compiled.
            if constexpr (std::is_same_v<Component, SubkeyComponent>) take_material(ours->key, theirs.key);
        }
    }
}

// The comparison form: every component with the set of its signatures and unknown packets.
using PacketSet = std::set<std::vector<std::uint8_t>>;

PacketSet trailing_set(const std::vector<Signature>& signatures, const std::vector<Packet>& unknown) {
    PacketSet out;
    for (const Signature& sig : signatures) {
        // The tag is prefixed so that a signature and an unknown packet with equal bodies stay
        // distinct. Whole bodies are compared here, unlike merge, so a change outside the signed
        // part counts as a difference.
        std::vector<std::uint8_t> item{tag::kSignature};
        item.insert(item.end(), sig.body.begin(), sig.body.end());
        out.insert(std::move(item));
    }
    for (const Packet& packet : unknown) {
        std::vector<std::uint8_t> item{packet.tag};
        item.insert(item.end(), packet.body.begin(), packet.body.end());
        out.insert(std::move(item));
    }
    return out;
}

struct ComparisonForm {
    std::vector<std::uint8_t> primary;
    PacketSet primary_trailing;
    std::map<std::vector<std::uint8_t>, PacketSet> user_ids, user_attributes, subkeys;

    bool operator==(const ComparisonForm&) const = default;
};

ComparisonForm comparison_form(const Cert& cert) {
    ComparisonForm form;
    // The primary key is compared by its public body only; secret material plays no part.
    form.primary = cert.primary.public_body;
    form.primary_trailing = trailing_set(cert.primary_signatures, cert.primary_unknown);
    for (const UserIdComponent& uid : cert.user_ids) {
        // Components with equal bytes fold into one map entry holding the union of their sets, so
        // duplicated components are not seen as a difference.
        form.user_ids[uid.value].merge(trailing_set(uid.signatures, uid.unknown));
    }
    for (const UserAttributeComponent& uat : cert.user_attributes) {
        form.user_attributes[uat.value].merge(trailing_set(uat.signatures, uat.unknown));
    }
    for (const SubkeyComponent& sub : cert.subkeys) {
        form.subkeys[sub.key.public_body].merge(trailing_set(sub.signatures, sub.unknown));
    }
    return form;
}

Result<bool> add_unique(std::vector<Signature>& signatures, Signature sig) {
    // Whole bodies are compared here, not signed parts as merge_trailing does.
    const bool present = std::any_of(signatures.begin(), signatures.end(),
                                     [&](const Signature& s) { return s.body == sig.body; });
    if (present) return false;
    signatures.push_back(std::move(sig));
    return true;
}

}  // namespace

Result<Cert> merge(Cert offered, const Cert& stored) {
    if (offered.fingerprint() != stored.fingerprint()) {
        return Error(ErrorKind::MergeMismatch, "Cannot merge certificates of different keys",
                     {offered.fingerprint_hex() + " and " + stored.fingerprint_hex()});
    }
    // Starting from a copy of stored keeps its order; offered additions can only be appended after
    // it.
    Cert merged = stored;
    take_material(merged.primary, offered.primary);
    merge_trailing(merged.primary_signatures, merged.primary_unknown, offered.primary_signatures,
                   offered.primary_unknown);
    merge_components(merged.user_ids, offered.user_ids,
                     [](const UserIdComponent& a, const UserIdComponent& b) { return a.value == b.value; });
    merge_components(merged.user_attributes, offered.user_attributes,
                     [](const UserAttributeComponent& a, const UserAttributeComponent& b) { return a.value == b.value; });
    merge_components(merged.subkeys, offered.subkeys, [](const SubkeyComponent& a, const SubkeyComponent& b) {
        return a.key.fingerprint == b.key.fingerprint;
    });
    return merged;
}

bool certs_differ(const Cert& a, const Cert& b) {
    // Only when both sides hold secrets are serialized forms compared, where order matters. If
    // just one side has secrets, the comparison form is used and the secrets are ignored.
    if (a.has_secret() && b.has_secret()) return serialize<SecretBytes>(a, true) != serialize<SecretBytes>(b, true);
    return !(comparison_form(a) == comparison_form(b));
}

bool adds_to(const Cert& stored, const Cert& offered) {
    const ComparisonForm have = comparison_form(stored);
    const ComparisonForm offer = comparison_form(offered);
    auto holds = [](const PacketSet& kept, const PacketSet& more) {
        // std::includes needs both ranges sorted by the same order, which std::set ensures.
        return std::includes(kept.begin(), kept.end(), more.begin(), more.end());
    };
    auto holds_all = [&](const auto& kept, const auto& more) {
        return std::all_of(more.begin(), more.end(), [&](const auto& component) {
            const auto found = kept.find(component.first);
            // A component missing from stored, or one with a signature or unknown packet stored
            // lacks, counts as an addition.
            return found != kept.end() && holds(found->second, component.second);
        });
    };
    // A differing primary public body also counts as adding.
    return have.primary != offer.primary || !holds(have.primary_trailing, offer.primary_trailing) ||
           !holds_all(have.user_ids, offer.user_ids) || !holds_all(have.user_attributes, offer.user_attributes) ||
           !holds_all(have.subkeys, offer.subkeys);
}

Result<bool> insert_signature(Cert& cert, Signature sig) {
    const Key& primary = cert.primary;
    switch (sig.type) {
        case sig_type::kDirectKey:
        case sig_type::kKeyRevocation: {
            Status ok = verify_direct_key(sig, primary, primary);
            if (!ok) return std::move(ok).error();
            return add_unique(cert.primary_signatures, std::move(sig));
        }
        case sig_type::kSubkeyBinding:
        case sig_type::kSubkeyRevocation:
            // The signature is tried against each subkey in stored order, and the first one it
            // verifies for gets it.
            for (SubkeyComponent& sub : cert.subkeys) {
                if (verify_key_binding(sig, primary, primary, sub.key)) return add_unique(sub.signatures, std::move(sig));
            }
            break;
        case sig_type::kGenericCert:
        case sig_type::kPersonaCert:
        case sig_type::kCasualCert:
        case sig_type::kPositiveCert:
        case sig_type::kCertRevocation:
            // User IDs are tried before user attributes, and the first verifying component gets
            // the signature.
            for (UserIdComponent& uid : cert.user_ids) {
                if (verify_user_id(sig, primary, primary, uid.value)) return add_unique(uid.signatures, std::move(sig));
            }
            for (UserAttributeComponent& uat : cert.user_attributes) {
                if (verify_user_attribute(sig, primary, primary, uat.value)) {
                    return add_unique(uat.signatures, std::move(sig));
                }
            }
            break;
        default:
            // Types outside these cases fail at once, without trying any component.
            return Error(ErrorKind::BadSignature, "Can't insert a " + signature_type_name(sig.type) + " signature");
    }
    // Reached when no component verified. This includes signatures made by another key, since the
    // primary key is always passed as signer.
    return Error(ErrorKind::BadSignature, "No component of " + cert.fingerprint_hex() + " matches the " +
                                              signature_type_name(sig.type) + " signature");
}

}  // namespace openpgp
