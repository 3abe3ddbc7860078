// The key store's writers: saving a certificate (merge, rows, cache) and deleting one.
#include <chrono>
#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include <botan/loadstor.h>
#include <botan/mac.h>

#include "frame.hh"
#include "keystore/keystore.hh"
#include "openpgp/userid.hh"
#include "openpgp/validity.hh"

namespace Tavo::Pgp {

namespace {

// Signature checks one save remembers when its caller gives it none to use.
constexpr std::size_t kSaveCheckMemory = 4096;

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// SipHash-1-3 under the all-zero key, for telling stored versions apart in traces.
std::string siphash_hex(std::span<const std::uint8_t> bytes) {
    auto mac = Botan::MessageAuthenticationCode::create_or_throw("SipHash(1,3)");
    const std::uint8_t key[16] = {};
    mac->set_key(key, sizeof key);
    mac->update(bytes.data(), bytes.size());
    const auto out = mac->final();
    char text[17];
    std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(Botan::load_le<std::uint64_t>(out.data(), 0)));
    return text;
}

// A transaction that rolls back unless committed. A rollback error is ignored: the call already
// failed, and SQLite ends the transaction on close anyway.
class Transaction {
public:
    explicit Transaction(sql::Connection& conn) : conn_(conn) {}
    ~Transaction() { rollback(); }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    // "BEGIN DEFERRED" or "BEGIN IMMEDIATE".
    sql::MaybeCause begin(std::string_view statement) {
        sql::MaybeCause failed = conn_.exec_batch(statement);
        open_ = !failed;
        return failed;
    }
    void rollback() {
        if (open_ && sqlite3_get_autocommit(conn_.handle()) == 0) (void)conn_.exec_batch("ROLLBACK");
        open_ = false;
    }
    sql::MaybeCause commit() {
        sql::MaybeCause failed = conn_.exec_batch("COMMIT");
        if (!failed) open_ = false;
        return failed;
    }

private:
    sql::Connection& conn_;
    bool open_ = false;
};

// Runs `named` once with `values`; failures are UnknownDbError with `context`.
Outcome execute(sql::Connection& conn, const NamedStatement& named, std::initializer_list<sql::Value> values,
                const char* context) {
    auto stmt = conn.statement(named.sql);
    if (!stmt.ok()) return db_error(std::move(stmt).error(), preparing(named));
    if (auto e = stmt.value().bind(values)) return db_error(std::move(*e), context);
    auto stepped = stmt.value().step();
    if (!stepped.ok()) return db_error(std::move(stepped).error(), context);
    return kSuccess;
}

// The keys this store holds under the issuers of signatures by other keys, for bounding those
// (openpgp::bound_third_party_signatures). Each key ID is looked up once per save; what a lookup
// cannot find or read counts as not held.
class StoredIssuers {
public:
    explicit StoredIssuers(Keystore& keystore) : keystore_(keystore) {}

    std::vector<const openpgp::Key*> operator()(const openpgp::KeyHandle& issuer) {
        const openpgp::KeyHandle key_id = issuer.key_id();
        auto [entry, inserted] = certs_.try_emplace(key_id.bytes());
        if (inserted) {
            Result<CertLookup> found = keystore_.cert_find_with_key_handle(issuer, false);
            if (found.ok()) entry->second = std::move(found.value().cert);
        }
        if (!entry->second || key_id.bytes().size() != openpgp::KeyId::kSize) return {};
        std::array<std::uint8_t, openpgp::KeyId::kSize> id{};
        std::copy(key_id.bytes().begin(), key_id.bytes().end(), id.begin());
        const openpgp::Key* key = entry->second->find_key(openpgp::KeyId(id));
        if (key == nullptr) return {};
        return {key};
    }

private:
    Keystore& keystore_;
    std::map<std::vector<std::uint8_t>, std::optional<openpgp::Cert>> certs_;  // nodes stay put
};

// The checks a save makes, shared by its steps: signature checks already done, and the keys
// this store holds for bounding signatures by other keys.
struct SaveChecks {
    openpgp::VerifiedSignatures* verified;
    openpgp::StoredKeys stored_keys;
};

// A certificate offered for saving. Only what is sound may be stored, and it is cleaned at most
// once per save.
struct Offer {
    openpgp::Cert cert;
    bool cleaned = false;

    void clean(const SaveChecks& checks) {
        cert = openpgp::keep_sound(std::move(cert), checks.verified);
        openpgp::bound_third_party_signatures(cert, checks.stored_keys, checks.verified);
        cleaned = true;
    }
};

// What is stored under an offer's fingerprint, and whether saving the offer changes it.
struct Comparison {
    std::optional<openpgp::Cert> stored;
    bool changed = true;
};

// Without secret material on either side, an offer changes the stored certificate only with
// something the stored one lacks: what the store keeps beyond an offer (certifications within
// the bound that the offer does not carry) is no reason to write it again.
bool differs(const std::optional<openpgp::Cert>& stored, const openpgp::Cert& offer) {
    if (!stored || stored->has_secret() != offer.has_secret()) return true;
    return offer.has_secret() ? openpgp::certs_differ(*stored, offer) : openpgp::adds_to(*stored, offer);
}

// Reads the stored version and compares. An offer that differs from what is stored is cleaned
// first and compared again; one equal to it has nothing to clean, since what is stored was
// cleaned when it was saved. Fails with the lookup's error.
Result<Comparison> compare_with_stored(sql::Connection& conn, CertCache& cache, Offer& offer,
                                       const SaveChecks& checks) {
    Comparison out;
    auto found = Keystore::cert_find_(conn, offer.cert.fingerprint(), false, cache);
    if (found.ok()) {
        out.stored = std::move(found.value().cert);
    } else if (found.error().kind() != BackendError::Kind::KeyNotFound) {
        return std::move(found).error();
    }
    out.changed = differs(out.stored, offer.cert);
    if (out.changed && !offer.cleaned) {
        offer.clean(checks);
        out.changed = differs(out.stored, offer.cert);
    }
    return out;
}

// Opens the save's transaction and compares the offer with what is stored. SQLite refuses at
// once, without waiting, to turn a read into a write while another session writes. So a save
// that writes starts over holding the write lock, which it waits for up to the busy timeout,
// and compares again with what is stored then.
Result<Comparison> begin_save(Transaction& transaction, sql::Connection& conn, CertCache& cache, Offer& offer,
                              const SaveChecks& checks) {
    if (auto e = transaction.begin("BEGIN DEFERRED")) return db_error(std::move(*e), "starting transaction");
    Result<Comparison> compared = compare_with_stored(conn, cache, offer, checks);
    if (!compared.ok() || !compared.value().changed) return compared;
    transaction.rollback();
    if (auto e = transaction.begin("BEGIN IMMEDIATE")) return db_error(std::move(*e), "starting transaction");
    return compare_with_stored(conn, cache, offer, checks);
}

// The offer merged into the stored certificate; nullopt when the merge says nothing the stored
// one does not (and holds no secret material), so that nothing is to be written.
Result<std::optional<openpgp::Cert>> merge_with_stored(openpgp::Cert offer, const openpgp::Cert& stored,
                                                       const SaveChecks& checks) {
    // The stored version is cleaned too: one saved before cleaning existed loses its damage.
    auto merged = openpgp::merge(std::move(offer), openpgp::keep_sound(stored, checks.verified));
    if (!merged.ok()) return db_error(Cause::from(merged.error()), "Merging certificate with existing certificate");
    openpgp::Cert cert = std::move(merged).value();
    // What is stored comes first in the merge, so the bound keeps it and refuses newcomers;
    // when it refuses them all, or the offer only said again what is stored, nothing changed.
    openpgp::bound_third_party_signatures(cert, checks.stored_keys, checks.verified);
    if (!cert.has_secret() && !openpgp::certs_differ(stored, cert)) return std::optional<openpgp::Cert>();
    return std::optional<openpgp::Cert>(std::move(cert));
}

// The key rows of a validated certificate: one per valid key, the primary first.
Outcome write_key_rows(sql::Connection& conn, const openpgp::ValidCert& valid, const std::string& fpr,
                       const TraceScope& scope) {
    bool first = true;
    for (const openpgp::ValidKey& key : valid.keys()) {
        const std::string key_id = key.key->key_id.hex();
        scope.trace([&] {
            return std::string("  ") + (first ? "primary " : "sub") + "key: " + key_id + " (" +
                   (key.key->has_secret() ? "has" : "no") + " secret key material)";
        });
        first = false;
        if (auto e = execute(conn, statements::cert_save_insert_subkeys,
                             {std::string_view(key_id), std::string_view(fpr)}, "Executing cert save insert subkeys")) {
            return e;
        }
    }
    return kSuccess;
}

// The address rows of a validated certificate (written only when `changed`), and for a
// certificate with secret material the identity of its first valid user ID with an address.
Result<std::optional<TavoIdentityTemplate>> write_address_rows(sql::Connection& conn, const openpgp::Cert& cert,
                                                               const openpgp::ValidCert& valid,
                                                               const std::string& fpr, bool changed,
                                                               const TraceScope& scope) {
    // Prepared even when nothing is written, so that a broken statement shows up at once.
    {
        auto stmt = conn.statement(statements::cert_save_insert_userids.sql);
        if (!stmt.ok()) return db_error(std::move(stmt).error(), preparing(statements::cert_save_insert_userids));
    }
    std::optional<TavoIdentityTemplate> identity;
    for (const openpgp::ValidUserId& uid : valid.user_ids()) {
        const std::string text = cert.user_ids[uid.index].text();
        std::optional<std::string> address = openpgp::user_id_address(text);
        if (!address) continue;
        scope.trace([&] { return "  User ID: " + *address; });
        if (changed) {
            if (auto e = execute(conn, statements::cert_save_insert_userids,
                                 {std::string_view(*address), std::string_view(fpr)},
                                 "Executing cert save insert userids")) {
                return std::move(*e);
            }
        }
        if (!identity && cert.has_secret()) {
            identity = TavoIdentityTemplate{*address, openpgp::user_id_name(text), cert.fingerprint()};
        }
    }
    return identity;
}

}  // namespace

Result<SaveOutcome> Keystore::cert_save(openpgp::Cert cert, openpgp::VerifiedSignatures* verified) {
    TraceScope scope("Keystore::cert_save");
    const std::string fpr = cert.fingerprint_hex();
    scope.trace([&] { return "Saving " + fpr; });
    // Cleaning and validating check the same signatures: the second time costs nothing.
    openpgp::VerifiedSignatures own_checks(kSaveCheckMemory);
    StoredIssuers stored_issuers(*this);
    const SaveChecks checks{verified != nullptr ? verified : &own_checks, std::ref(stored_issuers)};

    Offer offer{std::move(cert)};
    Transaction transaction(conn);
    Result<Comparison> compared = begin_save(transaction, conn, cert_cache, offer, checks);
    if (!compared.ok()) return std::move(compared).error();
    const bool changed = compared.value().changed;
    scope.trace([&] { return std::string("changed: ") + (changed ? "true" : "false"); });
    if (!changed && !offer.cert.has_secret()) return SaveOutcome{std::nullopt, false};

    if (changed && compared.value().stored) {
        auto merged = merge_with_stored(std::move(offer.cert), *compared.value().stored, checks);
        if (!merged.ok()) return std::move(merged).error();
        if (!merged.value()) return SaveOutcome{std::nullopt, false};
        offer.cert = std::move(*merged.value());
    }
    compared.value().stored.reset();
    openpgp::Cert& saved = offer.cert;

    const openpgp::SecretBytes bytes = openpgp::serialize<openpgp::SecretBytes>(saved, true);
    scope.trace([&] {
        return "Serializing " + std::to_string(bytes.size()) + " bytes (" + siphash_hex(bytes) + ")";
    });
    if (changed) {
        if (auto e = execute(conn, statements::cert_save_insert_primary,
                             {std::string_view(fpr), std::int64_t{saved.has_secret() ? 1 : 0}, sql::Blob{bytes}},
                             "Executing cert save insert primary")) {
            return std::move(*e);
        }
    }

    std::optional<TavoIdentityTemplate> identity;
    if (auto valid = openpgp::ValidCert::make(saved, now_seconds(), openpgp::Policy::Permissive, checks.verified);
        valid.ok()) {
        if (changed) {
            if (auto e = write_key_rows(conn, *valid, fpr, scope)) return std::move(*e);
        }
        auto written = write_address_rows(conn, saved, *valid, fpr, changed, scope);
        if (!written.ok()) return std::move(written).error();
        identity = std::move(written).value();
    }

    if (auto e = transaction.commit()) return db_error(std::move(*e), "committing transaction");
    cache_cert(CertCache::digest_of(bytes), std::move(saved));
    scope.trace([] { return std::string("saved"); });
    return SaveOutcome{std::move(identity), changed};
}

void Keystore::cache_cert(const CertCache::Digest& digest, openpgp::Cert cert) {
    TraceScope scope("Keystore::cache_cert");
    if (cert_cache.find(digest) != nullptr) return;
    const std::size_t before = cert_cache.size();
    cert_cache.remove_fingerprint(cert.fingerprint());
    const std::size_t purged = before - cert_cache.size();
    if (purged > 0) {
        scope.trace([&] {
            return "Purging " + std::to_string(purged) + " stale entries that also map to " + cert.fingerprint_hex();
        });
    }
    cert_cache.put(digest, std::move(cert));
}

Outcome Keystore::cert_delete(const openpgp::KeyHandle& fpr) {
    const std::string fpr_text = fpr.hex();
    auto stmt = conn.statement(statements::cert_delete.sql);
    if (!stmt.ok()) return db_error(std::move(stmt).error(), preparing(statements::cert_delete));
    auto cannot_delete = [&](Cause cause) {
        return recorded(&BackendError::CannotDeleteKey, std::move(cause), "Deleting " + fpr_text);
    };
    if (auto e = stmt.value().bind({std::string_view(fpr_text)})) return cannot_delete(std::move(*e));
    auto stepped = stmt.value().step();
    if (!stepped.ok()) return cannot_delete(std::move(stepped).error());
    if (sqlite3_changes(conn.handle()) == 0) return BackendError::KeyNotFound(fpr);
    return kSuccess;
}

}  // namespace Tavo::Pgp
