// What of a certificate is sound enough to store (see keep_sound in cert.hh).
#include <algorithm>
#include <set>
#include <type_traits>
#include <utility>

#include "openpgp/cert.hh"
#include "openpgp/secret_material.hh"
#include "openpgp/verify.hh"

namespace openpgp {

namespace {

enum class Place { Primary, UserId, UserAttribute, Subkey };

bool is_certification(std::uint8_t type) {
    return type >= sig_type::kGenericCert && type <= sig_type::kPositiveCert;
}

// The signature types that belong at `place`, whoever made them.
bool belongs_at(Place place, std::uint8_t type) {
    switch (place) {
        case Place::Primary:
            return type == sig_type::kDirectKey || type == sig_type::kKeyRevocation;
        case Place::UserId:
        case Place::UserAttribute:
            return is_certification(type) || type == sig_type::kCertRevocation;
        case Place::Subkey:
            return type == sig_type::kSubkeyBinding || type == sig_type::kSubkeyRevocation;
    }
    return false;
}

// What another key may say at `place`: certify or revoke. Binding a subkey is the owner's alone.
bool others_may_make(Place place, std::uint8_t type) {
    return belongs_at(place, type) && type != sig_type::kSubkeyBinding;
}

// Keeps material that is whole and, where that can be told without the passphrase, belongs to
// the key: forged values would make it a secret key of the user's that signs for nobody.
void drop_unsound_material(Key& key) {
    if (secret_material_sound(key) && check_secret_material(key, std::nullopt)) return;
    key.secret_packet = false;
    key.secret_part.clear();
    key.secret_state = SecretState::None;
}

class Cleaner {
public:
    Cleaner(const Key& primary, VerifiedSignatures* verified)
        : primary_(primary), checkable_(can_verify_with(primary)), verified_(verified) {}

    // The signatures at `place` that may stay; `verifies` checks one the primary key may have
    // made. Of signatures that say the same (equal signed parts), the first stays.
    template <class Verifies>
    std::vector<Signature> keep(std::vector<Signature> signatures, Place place, Verifies&& verifies) const {
        std::vector<Signature> kept;
        std::set<std::vector<std::uint8_t>> statements;
        for (Signature& sig : signatures) {
            if (!sig.exact || !belongs_at(place, sig.type)) continue;
            const bool sound = sig.may_be_issued_by(primary_) ? !checkable_ || verifies(sig).ok()
                                                              : others_may_make(place, sig.type);
            if (sound && statements.insert(sig.signed_part()).second) kept.push_back(std::move(sig));
        }
        return kept;
    }

    // Whether `signatures` (already kept) hold one of `type_test`'s types by the primary key.
    template <class TypeTest>
    bool has_own(const std::vector<Signature>& signatures, TypeTest&& type_test) const {
        for (const Signature& sig : signatures) {
            if (type_test(sig.type) && sig.may_be_issued_by(primary_)) return true;
        }
        return false;
    }

    VerifiedSignatures* verified() const { return verified_; }

private:
    const Key& primary_;
    bool checkable_;  // false: the primary key's signatures cannot be checked at all
    VerifiedSignatures* verified_;
};

// Drops signatures by other keys beyond kMaxThirdPartySignatures from one component; see
// bound_third_party_signatures. `verifies(sig, signer)` checks one over this component.
template <class Verifies>
std::size_t bound_component(std::vector<Signature>& signatures, const Key& primary, const StoredKeys& stored_keys,
                            Verifies&& verifies) {
    auto third_party = [&](const Signature& sig) { return !sig.may_be_issued_by(primary); };
    const auto count = static_cast<std::size_t>(std::count_if(signatures.begin(), signatures.end(), third_party));
    if (count <= kMaxThirdPartySignatures) return 0;

    auto vouched_for = [&](const Signature& sig) {
        for (const KeyHandle& issuer : sig.issuers()) {
            for (const Key* signer : stored_keys(issuer)) {
                if (verifies(sig, *signer)) return true;
            }
        }
        return false;
    };
    std::vector<bool> vouched(signatures.size());
    std::size_t kept = 0;
    for (std::size_t i = 0; i < signatures.size(); ++i) {
        vouched[i] = third_party(signatures[i]) && vouched_for(signatures[i]);
        kept += vouched[i] ? 1 : 0;
    }
    std::vector<Signature> out;
    for (std::size_t i = 0; i < signatures.size(); ++i) {
        if (third_party(signatures[i]) && !vouched[i]) {
            if (kept >= kMaxThirdPartySignatures) continue;
            ++kept;
        }
        out.push_back(std::move(signatures[i]));
    }
    const std::size_t dropped = signatures.size() - out.size();
    signatures = std::move(out);
    return dropped;
}

}  // namespace

std::size_t bound_third_party_signatures(Cert& cert, const StoredKeys& stored_keys, VerifiedSignatures* verified) {
    const Key& primary = cert.primary;
    std::size_t dropped = bound_component(cert.primary_signatures, primary, stored_keys,
                                          [&](const Signature& sig, const Key& signer) {
                                              return verify_direct_key(sig, signer, primary, verified).ok();
                                          });
    for (UserIdComponent& uid : cert.user_ids) {
        dropped += bound_component(uid.signatures, primary, stored_keys, [&](const Signature& sig, const Key& signer) {
            return verify_user_id(sig, signer, primary, uid.value, verified).ok();
        });
    }
    for (UserAttributeComponent& uat : cert.user_attributes) {
        dropped += bound_component(uat.signatures, primary, stored_keys, [&](const Signature& sig, const Key& signer) {
            return verify_user_attribute(sig, signer, primary, uat.value, verified).ok();
        });
    }
    for (SubkeyComponent& sub : cert.subkeys) {
        dropped += bound_component(sub.signatures, primary, stored_keys, [&](const Signature& sig, const Key& signer) {
            return verify_key_binding(sig, signer, primary, sub.key, verified).ok();
        });
    }
    return dropped;
}

Cert keep_sound(Cert cert, VerifiedSignatures* verified) {
    drop_unsound_material(cert.primary);
    const Key& primary = cert.primary;
    const Cleaner cleaner(primary, verified);

    cert.primary_unknown.clear();
    cert.primary_signatures =
        cleaner.keep(std::move(cert.primary_signatures), Place::Primary,
                     [&](const Signature& sig) { return verify_direct_key(sig, primary, primary, cleaner.verified()); });

    // User IDs and user attributes alike: each stays with its sound signatures when the
    // primary key certified it.
    auto keep_certified = [&](auto& components, Place place, auto&& verify) {
        std::vector<std::remove_reference_t<decltype(components.front())>> kept;
        for (auto& component : components) {
            component.unknown.clear();
            component.signatures = cleaner.keep(std::move(component.signatures), place, [&](const Signature& sig) {
                return verify(sig, primary, primary, component.value, cleaner.verified());
            });
            if (cleaner.has_own(component.signatures, is_certification)) kept.push_back(std::move(component));
        }
        components = std::move(kept);
    };
    keep_certified(cert.user_ids, Place::UserId, verify_user_id);
    keep_certified(cert.user_attributes, Place::UserAttribute, verify_user_attribute);

    std::vector<SubkeyComponent> subkeys;
    for (SubkeyComponent& sub : cert.subkeys) {
        if (!sub.key.exact_mpis) continue;
        drop_unsound_material(sub.key);
        sub.unknown.clear();
        sub.signatures = cleaner.keep(std::move(sub.signatures), Place::Subkey, [&](const Signature& sig) {
            return sig.type == sig_type::kSubkeyBinding
                       ? verify_subkey_binding(sig, primary, sub.key, cleaner.verified())
                       : verify_key_binding(sig, primary, primary, sub.key, cleaner.verified());
        });
        const bool bound =
            cleaner.has_own(sub.signatures, [](std::uint8_t type) { return type == sig_type::kSubkeyBinding; });
        if (bound) subkeys.push_back(std::move(sub));
    }
    cert.subkeys = std::move(subkeys);
    return cert;
}

}  // namespace openpgp
