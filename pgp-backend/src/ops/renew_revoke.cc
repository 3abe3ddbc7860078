// Renewal and revocation of own certificates. Our layer checks the arguments, picks the
// signers and the keys, and decides whether the result holds; RNP makes the signatures. What
// RNP exports is never stored: the new signatures are taken out of it and inserted into our own
// certificate, which then goes through Keystore::cert_save.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "frame.hh"
#include "ops/fpr_arg.hh"
#include "ops/key_lifecycle.hh"
#include "ops/key_validity.hh"
#include "ops/secret_keys.hh"
#include "openpgp/cert.hh"
#include "openpgp/packet.hh"
#include "openpgp/validity.hh"
#include "rnp/ffi.hh"
#include "state.hh"

namespace Tavo::Pgp {

namespace {

constexpr const char* kPrimarySignerKeyPair = "Creating key pair from certification key";
constexpr const char* kInvalidExpiration = "invalid expiration time";
constexpr const char* kSelfSignature = "setting expiration (generating self signature)";
constexpr const char* kSelfSignatureAndBacksig = "setting expiration (generating self signature and backsig)";
constexpr const char* kNotTheCertificateKey = "the certification key is not the primary key";

// A secret-key S2K part without material (usage 255, cipher 0, S2K type 101, hash SHA-1,
// "GNU", mode 1: gnu-dummy). RNP renews a subkey only when it holds a secret key for it.
constexpr std::uint8_t kGnuDummy[] = {0xFF, 0x00, 0x65, 0x02, 'G', 'N', 'U', 0x01};

// The record's six fields as a UTC calendar time: an existing day of the proleptic Gregorian
// calendar (years as std::chrono::year takes them, -32767 to 32767) and a time of day without
// leap seconds. std::nullopt for anything else.
std::optional<std::int64_t> utc_seconds(const std::tm& tm) {
    const std::int64_t year = std::int64_t{tm.tm_year} + 1900;
    // Compared as unsigned numbers, negative values fail too.
    if (year < -32767 || year > 32767 || static_cast<unsigned>(tm.tm_mon) > 11 ||
        static_cast<unsigned>(tm.tm_mday) - 1 > 30 || static_cast<unsigned>(tm.tm_hour) > 23 ||
        static_cast<unsigned>(tm.tm_min) > 59 || static_cast<unsigned>(tm.tm_sec) > 59) {
        return std::nullopt;
    }
    const std::chrono::year_month_day day{std::chrono::year(static_cast<int>(year)),
                                          std::chrono::month(static_cast<unsigned>(tm.tm_mon) + 1),
                                          std::chrono::day(static_cast<unsigned>(tm.tm_mday))};
    if (!day.ok()) return std::nullopt;
    const std::int64_t days = std::chrono::sys_days(day).time_since_epoch().count();
    return days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

// Hands `rnp_form` to `context` with the `unlocked` keys usable (the certification key first),
// and checks that RNP holds the certification key.
Outcome hand_over_signers(rnp::Context& context, const openpgp::Cert& rnp_form, const std::vector<UnlockedKey>& unlocked) {
    if (auto failed = hand_over_unlocked(context, rnp_form, unlocked)) {
        return recorded_unknown_error(*failed, kPrimarySignerKeyPair);
    }
    Result<rnp::KeyPtr> pair = key_pair(context, *unlocked.front().key, kPrimarySignerKeyPair);
    if (!pair.ok()) return std::move(pair).error();
    return kSuccess;
}

Result<rnp::Context> new_context(const char* context_text) {
    rnp::RnpResult<rnp::Context> created = rnp::Context::create();
    if (!created.ok()) return recorded_unknown_error(std::move(created).error(), context_text);
    return std::move(created).value();
}

// The signatures of `cert`'s keys as RNP exports them now that are not among `before`, except
// those on the user IDs in `left_alone`.
Result<std::vector<openpgp::Signature>> new_signatures(const rnp::Context& context, const openpgp::Cert& cert,
                                                       const std::set<std::vector<std::uint8_t>>& before,
                                                       const std::set<std::vector<std::uint8_t>>& left_alone,
                                                       const char* context_text) {
    rnp::RnpResult<rnp::KeyPtr> primary = context.locate(cert.fingerprint());
    if (!primary.ok()) return recorded_unknown_error(std::move(primary).error(), context_text);
    rnp::RnpResult<rnp::MemoryOutput> output = rnp::MemoryOutput::create();
    if (!output.ok()) return recorded_unknown_error(std::move(output).error(), context_text);
    if (auto failed = rnp::check(rnp_key_export(primary.value().get(), output.value().get(),
                                                RNP_KEY_EXPORT_PUBLIC | RNP_KEY_EXPORT_SUBKEYS))) {
        return recorded_unknown_error(*failed, context_text);
    }
    if (auto failed = output.value().finish()) return recorded_unknown_error(*failed, context_text);
    openpgp::Result<openpgp::Cert> exported = openpgp::parse_cert(output.value().bytes());
    if (!exported) return recorded_unknown_error(Cause::from(exported.error()), context_text);
    std::vector<openpgp::Signature> out;
    const auto collect = [&](const std::vector<openpgp::Signature>& signatures) {
        for (const openpgp::Signature& sig : signatures) {
            if (!before.contains(sig.body)) out.push_back(sig);
        }
    };
    collect(exported->primary_signatures);
    for (const openpgp::UserIdComponent& uid : exported->user_ids) {
        if (!left_alone.contains(uid.value)) collect(uid.signatures);
    }
    for (const openpgp::UserAttributeComponent& uat : exported->user_attributes) collect(uat.signatures);
    for (const openpgp::SubkeyComponent& sub : exported->subkeys) collect(sub.signatures);
    return out;
}

std::set<std::vector<std::uint8_t>> signature_bodies(const openpgp::Cert& cert) {
    std::set<std::vector<std::uint8_t>> out;
    for (const openpgp::Signature& sig : cert.primary_signatures) out.insert(sig.body);
    for (const openpgp::UserIdComponent& uid : cert.user_ids) {
        for (const openpgp::Signature& sig : uid.signatures) out.insert(sig.body);
    }
    for (const openpgp::UserAttributeComponent& uat : cert.user_attributes) {
        for (const openpgp::Signature& sig : uat.signatures) out.insert(sig.body);
    }
    for (const openpgp::SubkeyComponent& sub : cert.subkeys) {
        for (const openpgp::Signature& sig : sub.signatures) out.insert(sig.body);
    }
    return out;
}

// The lifetime RNP is given for `key` to expire at `expiration`. Expiration times OpenPGP cannot
// express for this key (not after its creation, or more than 2^32 - 1 seconds after it) never
// reach RNP.
Result<std::uint32_t> lifetime_for(const openpgp::Key& key, std::int64_t expiration, const char* context_text) {
    const std::int64_t creation = key.creation_time;
    const std::int64_t lifetime = expiration - creation;
    if (lifetime <= 0 || lifetime > std::numeric_limits<std::uint32_t>::max()) {
        const std::string relation = lifetime <= 0 ? ") is not after the creation time ("
                                                   : ") is more than 2^32 - 1 seconds after the creation time (";
        return recorded_unknown_error(Cause("expiration time (" + openpgp::format_time(expiration) + relation +
                                            openpgp::format_time(creation) + ") of " + key.fingerprint.hex()),
                                      context_text);
    }
    return static_cast<std::uint32_t>(lifetime);
}

// Sets one key's expiration in `context`, where the primary key (and the key itself when it
// signs its own back-signature) is usable.
Outcome set_expiration(const rnp::Context& context, const openpgp::Key& key, std::uint32_t lifetime,
                       const char* context_text) {
    rnp::RnpResult<rnp::KeyPtr> handle = context.locate(key.fingerprint);
    if (!handle.ok()) return recorded_unknown_error(std::move(handle).error(), context_text);
    if (auto failed = rnp::check(rnp_key_set_expiration(handle.value().get(), lifetime))) {
        return recorded_unknown_error(*failed, context_text);
    }
    return kSuccess;
}

// A key to renew, and whether it signs for itself: every key but the first that can certify,
// sign or authenticate. (An authentication key makes no back-signature, but its secret key is
// required all the same.)
struct Renewal {
    const openpgp::Key* key;
    bool signs_itself;
};

// The keys bound now that are not revoked, in order.
std::vector<Renewal> keys_to_renew(const openpgp::ValidCert& valid) {
    std::vector<Renewal> renewals;
    for (const openpgp::ValidKey& key : valid.keys()) {
        if (key.revoked()) continue;
        const bool signs_itself = !renewals.empty() && (key.can_certify() || key.can_sign() || key.can_authenticate());
        renewals.push_back({key.key, signs_itself});
    }
    return renewals;
}

// What RNP is given: RNP sees a secret key for every key it renews, so a renewed subkey without
// secret material (one that does not sign for itself) goes over as a gnu-dummy stub.
openpgp::Cert with_stubs(const openpgp::Cert& cert, const std::vector<Renewal>& renewals) {
    openpgp::Cert rnp_form = cert;
    for (openpgp::SubkeyComponent& sub : rnp_form.subkeys) {
        const bool renewed_by_primary = std::any_of(renewals.begin(), renewals.end(), [&](const Renewal& r) {
            return !r.signs_itself && r.key->fingerprint == sub.key.fingerprint;
        });
        if (!renewed_by_primary || sub.key.secret_packet) continue;
        sub.key.secret_packet = true;
        sub.key.secret_part.assign(std::begin(kGnuDummy), std::end(kGnuDummy));
        sub.key.secret_state = openpgp::SecretState::GnuStub;
    }
    return rnp_form;
}

std::set<std::vector<std::uint8_t>> revoked_user_ids(const openpgp::ValidCert& valid) {
    std::set<std::vector<std::uint8_t>> out;
    for (const openpgp::ValidUserId& uid : valid.user_ids()) {
        if (uid.revocation == openpgp::RevocationStatus::Revoked) out.insert(valid.cert().user_ids[uid.index].value);
    }
    return out;
}

// A renewal holds only when every key it renewed lives at `now` afterwards. It may not: the
// primary key's expiration comes from a self-signature the renewal left alone when nothing
// else speaks for the key (every user ID revoked, no direct-key signature). The first key that
// does not live, as the cause; none when all do.
std::optional<std::string> not_renewed(const openpgp::Cert& renewed, const std::vector<Renewal>& renewals,
                                       std::int64_t now) {
    const openpgp::Result<openpgp::ValidCert> after = openpgp::ValidCert::make(renewed, now);
    if (!after) return after.error().to_string();
    for (const Renewal& renewal : renewals) {
        const auto& keys = after->keys();
        const auto key = std::find_if(keys.begin(), keys.end(), [&](const openpgp::ValidKey& k) {
            return k.key->fingerprint == renewal.key->fingerprint;
        });
        if (key == keys.end() || !key->alive) return renewal.key->fingerprint.hex() + " is still expired";
    }
    return std::nullopt;
}

}  // namespace

Outcome renew_key(TavoSession* session, const char* fpr, const std::tm* expiration) {
    if (session == nullptr) return BackendError::IllegalValue("session may not be NULL");
    if (fpr == nullptr) return BackendError::IllegalValue("fpr must not be NULL");
    Result<openpgp::KeyHandle> handle = parse_fpr_arg(fpr);
    if (!handle.ok()) return std::move(handle).error();
    if (expiration == nullptr) return BackendError::IllegalValue("expiration must not be NULL");
    const std::optional<Passphrase> passphrase = current_passphrase(*session);
    BackendState& state = backend_state(session);

    const std::optional<std::int64_t> new_expiration = utc_seconds(*expiration);
    if (!new_expiration) {
        return recorded_unknown_error(Cause(std::string(kInvalidExpiration) + " (None)"), kInvalidExpiration);
    }
    Result<CertLookup> found = find_cert_by_fpr(state.keystore, handle.value(), true);
    if (!found.ok()) return std::move(found).error();
    const openpgp::Cert& cert = found.value().cert;
    if (std::int64_t{cert.primary.creation_time} >= *new_expiration) {
        return recorded_unknown_error(Cause("creation time (" + openpgp::format_time(cert.primary.creation_time) +
                                            ") can't be after expiration time (" +
                                            openpgp::format_time(*new_expiration) + ")"),
                                      kInvalidExpiration);
    }
    Result<openpgp::ValidCert> valid = validate_for_use(cert, now_seconds());
    if (!valid.ok()) return std::move(valid).error();

    const std::vector<Renewal> renewals = keys_to_renew(valid.value());
    const openpgp::Cert rnp_form = with_stubs(cert, renewals);
    Result<rnp::Context> created = new_context(kPrimarySignerKeyPair);
    if (!created.ok()) return std::move(created).error();
    rnp::Context& context = created.value();
    const std::vector<const openpgp::Key*> candidates =
        secret_key_candidates(valid.value(), {.flag = openpgp::key_flag::kCertify, .alive_only = false});
    // The first candidate the passphrase unlocks signs for the certificate.
    Result<UnlockedKey> signer = get_first_decrypted_key(candidates, passphrase);
    if (!signer.ok()) return std::move(signer).error();
    std::vector<UnlockedKey> unlocked;
    unlocked.push_back(std::move(signer).value());

    // Every key is unlocked and every expiration checked before RNP sees the certificate, each
    // key once; then RNP signs.
    std::vector<std::uint32_t> lifetimes;
    for (const Renewal& renewal : renewals) {
        if (renewal.signs_itself) {
            if (!renewal.key->has_secret()) {
                return recorded_unknown_error(Cause("no secret key material for " + renewal.key->fingerprint.hex()),
                                              "Can't extend signing-capable subkey's expiration: secret key "
                                              "material is not available");
            }
            Result<UnlockedKey> own = get_decrypted_key(*renewal.key, passphrase);
            if (!own.ok()) return std::move(own).error();
            unlocked.push_back(std::move(own).value());
        }
        const char* context_text = renewal.signs_itself ? kSelfSignatureAndBacksig : kSelfSignature;
        // RNP signs every binding with the primary key.
        if (unlocked.front().key->fingerprint != cert.fingerprint()) {
            return recorded_unknown_error(Cause(kNotTheCertificateKey), context_text);
        }
        Result<std::uint32_t> lifetime = lifetime_for(*renewal.key, *new_expiration, context_text);
        if (!lifetime.ok()) return std::move(lifetime).error();
        lifetimes.push_back(lifetime.value());
    }
    if (Outcome failed = hand_over_signers(context, rnp_form, unlocked)) return failed;
    for (std::size_t i = 0; i < renewals.size(); ++i) {
        const char* context_text = renewals[i].signs_itself ? kSelfSignatureAndBacksig : kSelfSignature;
        if (renewals[i].signs_itself) {
            Result<rnp::KeyPtr> pair = key_pair(context, *renewals[i].key, "Creating key pair from subkey");
            if (!pair.ok()) return std::move(pair).error();
        }
        if (Outcome failed = set_expiration(context, *renewals[i].key, lifetimes[i], context_text)) return failed;
    }

    // RNP re-signs revoked user IDs too; a newer self-signature would take their revocation
    // back, so theirs are dropped.
    Result<std::vector<openpgp::Signature>> added =
        new_signatures(context, cert, signature_bodies(rnp_form), revoked_user_ids(valid.value()),
                       "inserting new self signatures");
    if (!added.ok()) return std::move(added).error();
    openpgp::Cert renewed = cert;
    for (openpgp::Signature& sig : added.value()) {
        openpgp::Result<bool> inserted = openpgp::insert_signature(renewed, std::move(sig));
        if (!inserted) return recorded_unknown_error(Cause::from(inserted.error()), "inserting new self signatures");
    }
    // Judged once the new signatures exist: RNP dates them when it makes them.
    if (const std::int64_t signed_by = now_seconds(); *new_expiration > signed_by) {
        if (std::optional<std::string> still_expired = not_renewed(renewed, renewals, signed_by)) {
            return recorded_unknown_error(Cause(*still_expired), "renewal not effective");
        }
    }
    Result<SaveOutcome> saved = state.keystore.cert_save(std::move(renewed));
    if (!saved.ok()) return std::move(saved).error();
    return kSuccess;
}

Outcome revoke_key(TavoSession* session, const char* fpr, const char* reason) {
    if (session == nullptr) return BackendError::IllegalValue("session may not be NULL");
    if (fpr == nullptr) return BackendError::IllegalValue("fpr must not be NULL");
    Result<openpgp::KeyHandle> handle = parse_fpr_arg(fpr);
    if (!handle.ok()) return std::move(handle).error();
    const char* const reason_text = reason != nullptr ? reason : "";
    const std::optional<Passphrase> passphrase = current_passphrase(*session);
    BackendState& state = backend_state(session);

    Result<CertLookup> found = find_cert_by_fpr(state.keystore, handle.value(), true);
    if (!found.ok()) return std::move(found).error();
    const openpgp::Cert& cert = found.value().cert;
    const std::int64_t now = now_seconds();
    Result<openpgp::ValidCert> valid = validate_for_use(cert, now);
    if (!valid.ok()) return std::move(valid).error();

    Result<rnp::Context> created = new_context(kPrimarySignerKeyPair);
    if (!created.ok()) return std::move(created).error();
    rnp::Context& context = created.value();
    Result<UnlockedKey> signer =
        get_first_decrypted_key(secret_key_candidates(valid.value(), {.flag = openpgp::key_flag::kCertify}), passphrase);
    if (!signer.ok()) return std::move(signer).error();
    // Only the primary key's own revocation revokes the certificate; RNP would sign with the
    // primary key whatever was chosen.
    std::vector<UnlockedKey> unlocked;
    unlocked.push_back(std::move(signer).value());
    if (Outcome failed = hand_over_signers(context, cert, unlocked)) return failed;
    if (unlocked.front().key->fingerprint != cert.fingerprint()) {
        return recorded_unknown_error(Cause(kNotTheCertificateKey), "revocation not effective");
    }

    constexpr const char* kGenerating = "generating revocation certificate";
    rnp::RnpResult<rnp::KeyPtr> primary = context.locate(cert.fingerprint());
    if (!primary.ok()) return recorded_unknown_error(std::move(primary).error(), kGenerating);
    rnp::RnpResult<rnp::MemoryOutput> output = rnp::MemoryOutput::create();
    if (!output.ok()) return recorded_unknown_error(std::move(output).error(), kGenerating);
    if (auto failed = rnp::check(
            rnp_key_export_revocation(primary.value().get(), output.value().get(), 0, nullptr, "no", reason_text))) {
        return recorded_unknown_error(*failed, kGenerating);
    }
    if (auto failed = output.value().finish()) return recorded_unknown_error(*failed, kGenerating);

    constexpr const char* kMerging = "merging revocation certificate";
    openpgp::PacketReader packets(output.value().bytes());
    openpgp::Result<std::optional<openpgp::Packet>> packet = packets.next();
    if (!packet) return recorded_unknown_error(Cause::from(packet.error()), kMerging);
    if (!packet->has_value() || (*packet)->tag != openpgp::tag::kSignature || !packets.at_end()) {
        return recorded_unknown_error(Cause("not one signature packet"), kMerging);
    }
    openpgp::Cert revoked = cert;
    openpgp::Result<bool> inserted = openpgp::insert_signature(revoked, openpgp::parse_signature((*packet)->body));
    if (!inserted) return recorded_unknown_error(Cause::from(inserted.error()), kMerging);

    openpgp::Result<openpgp::ValidCert> after = openpgp::ValidCert::make(revoked, now);
    if (!after || !after->revoked()) {
        return recorded_unknown_error(Cause("the certificate is not revoked by the new signature"),
                                      "revocation not effective");
    }
    Result<SaveOutcome> saved = state.keystore.cert_save(std::move(revoked));
    if (!saved.ok()) return std::move(saved).error();
    return kSuccess;
}

}  // namespace Tavo::Pgp
