// Merge, comparison and signature insertion of certificates (see cert.hh).
#include <algorithm>
#include <map>
#include <set>
#include <type_traits>

#include "openpgp/cert.hh"
#include "openpgp/verify.hh"

namespace openpgp {

namespace {

int material_rank(const Key& key) {
    if (key.has_secret()) return 2;
    return key.secret_state == SecretState::GnuStub ? 1 : 0;
}

// The stored key replaces the offered one when it has at least as much secret material, and
// some: real material beats a stub, a stub beats none, and on a tie the stored side wins.
void take_material(Key& offered, const Key& stored) {
    const int stored_rank = material_rank(stored);
    if (stored_rank > 0 && stored_rank >= material_rank(offered)) offered = stored;
}

bool contains_signature(const std::vector<Signature>& signatures, const Signature& sig) {
    return std::any_of(signatures.begin(), signatures.end(), [&](const Signature& s) { return s.body == sig.body; });
}

void merge_trailing(std::vector<Signature>& signatures, std::vector<Packet>& unknown,
                    const std::vector<Signature>& stored_signatures, const std::vector<Packet>& stored_unknown) {
    for (const Signature& sig : stored_signatures) {
        if (!contains_signature(signatures, sig)) signatures.push_back(sig);
    }
    for (const Packet& packet : stored_unknown) {
        if (std::find(unknown.begin(), unknown.end(), packet) == unknown.end()) unknown.push_back(packet);
    }
}

template <class Component, class Same>
void merge_components(std::vector<Component>& offered, const std::vector<Component>& stored, Same&& same) {
    for (const Component& theirs : stored) {
        auto ours = std::find_if(offered.begin(), offered.end(), [&](const Component& c) { return same(c, theirs); });
        if (ours == offered.end()) {
            offered.push_back(theirs);
        } else {
            merge_trailing(ours->signatures, ours->unknown, theirs.signatures, theirs.unknown);
            if constexpr (std::is_same_v<Component, SubkeyComponent>) take_material(ours->key, theirs.key);
        }
    }
}

// The comparison form: every component with the set of its signatures and unknown packets.
using PacketSet = std::set<std::vector<std::uint8_t>>;

PacketSet trailing_set(const std::vector<Signature>& signatures, const std::vector<Packet>& unknown) {
    PacketSet out;
    for (const Signature& sig : signatures) {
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
    form.primary = cert.primary.public_body;
    form.primary_trailing = trailing_set(cert.primary_signatures, cert.primary_unknown);
    for (const UserIdComponent& uid : cert.user_ids) {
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
    if (contains_signature(signatures, sig)) return false;
    signatures.push_back(std::move(sig));
    return true;
}

}  // namespace

Result<Cert> merge(Cert offered, const Cert& stored) {
    if (offered.fingerprint() != stored.fingerprint()) {
        return Error(ErrorKind::MergeMismatch, "Cannot merge certificates of different keys",
                     {offered.fingerprint_hex() + " and " + stored.fingerprint_hex()});
    }
    take_material(offered.primary, stored.primary);
    merge_trailing(offered.primary_signatures, offered.primary_unknown, stored.primary_signatures,
                   stored.primary_unknown);
    merge_components(offered.user_ids, stored.user_ids,
                     [](const UserIdComponent& a, const UserIdComponent& b) { return a.value == b.value; });
    merge_components(offered.user_attributes, stored.user_attributes,
                     [](const UserAttributeComponent& a, const UserAttributeComponent& b) { return a.value == b.value; });
    merge_components(offered.subkeys, stored.subkeys, [](const SubkeyComponent& a, const SubkeyComponent& b) {
        return a.key.fingerprint == b.key.fingerprint;
    });
    return offered;
}

bool certs_differ(const Cert& a, const Cert& b) {
    if (a.has_secret() && b.has_secret()) return serialize(a, true) != serialize(b, true);
    return !(comparison_form(a) == comparison_form(b));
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
            for (SubkeyComponent& sub : cert.subkeys) {
                if (verify_key_binding(sig, primary, primary, sub.key)) return add_unique(sub.signatures, std::move(sig));
            }
            break;
        case sig_type::kGenericCert:
        case sig_type::kPersonaCert:
        case sig_type::kCasualCert:
        case sig_type::kPositiveCert:
        case sig_type::kCertRevocation:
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
            return Error(ErrorKind::BadSignature, "Can't insert a " + signature_type_name(sig.type) + " signature");
    }
    return Error(ErrorKind::BadSignature, "No component of " + cert.fingerprint_hex() + " matches the " +
                                              signature_type_name(sig.type) + " signature");
}

}  // namespace openpgp
