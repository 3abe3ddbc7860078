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

BackendError db_error(Cause cause, std::string context) {
    write_error_record(cause, context);
    return BackendError::UnknownDbError(std::move(cause), std::move(context));
}

std::string preparing(const NamedStatement& stmt) { return std::string("preparing ") + stmt.name + " query"; }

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

}  // namespace

Result<SaveOutcome> Keystore::cert_save(openpgp::Cert cert, openpgp::VerifiedSignatures* verified) {
    TraceScope scope("Keystore::cert_save");
    const std::string fpr = cert.fingerprint_hex();
    scope.trace([&] { return "Saving " + fpr; });
    // Cleaning and validating check the same signatures: the second time costs nothing.
    openpgp::VerifiedSignatures own_checks(kSaveCheckMemory);
    if (verified == nullptr) verified = &own_checks;
    StoredIssuers stored_issuers(*this);
    const openpgp::StoredKeys stored_keys = std::ref(stored_issuers);

    std::optional<openpgp::Cert> stored;
    bool changed = true;
    bool cleaned = false;
    // Without secret material on either side, an offer changes the stored certificate only
    // with something the stored one lacks: what the store keeps beyond an offer (certifications
    // within the bound that the offer does not carry) is no reason to write it again.
    auto differs = [&] {
        if (!stored || stored->has_secret() != cert.has_secret()) return true;
        return cert.has_secret() ? openpgp::certs_differ(*stored, cert) : openpgp::adds_to(*stored, cert);
    };
    // Reads the stored version and compares. Only what is sound may be stored, so an offer that
    // differs from what is stored is cleaned first and compared again; one equal to it has
    // nothing to clean, since what is stored was cleaned when it was saved. Outcome: success,
    // or the lookup's error.
    auto compare_with_stored = [&]() -> Outcome {
        stored.reset();
        auto found = cert_find_(conn, cert.fingerprint(), false, cert_cache);
        if (found.ok()) {
            stored = std::move(found.value().cert);
        } else if (found.error().kind() != BackendError::Kind::KeyNotFound) {
            return std::move(found).error();
        }
        changed = differs();
        if (changed && !cleaned) {
            cert = openpgp::keep_sound(std::move(cert), verified);
            openpgp::bound_third_party_signatures(cert, stored_keys, verified);
            cleaned = true;
            changed = differs();
        }
        return kSuccess;
    };

    Transaction transaction(conn);
    if (auto e = transaction.begin("BEGIN DEFERRED")) return db_error(std::move(*e), "starting transaction");
    if (auto e = compare_with_stored()) return std::move(*e);
    if (changed) {
        // SQLite refuses at once, without waiting, to turn a read into a write while another
        // session writes. So a save that writes starts over holding the write lock, which it
        // waits for up to the busy timeout, and compares again with what is stored then.
        transaction.rollback();
        if (auto e = transaction.begin("BEGIN IMMEDIATE")) return db_error(std::move(*e), "starting transaction");
        if (auto e = compare_with_stored()) return std::move(*e);
    }
    scope.trace([&] { return std::string("changed: ") + (changed ? "true" : "false"); });
    if (!changed && !cert.has_secret()) return SaveOutcome{std::nullopt, false};

    if (changed && stored) {
        // The stored version is cleaned too: one saved before cleaning existed loses its damage.
        auto merged = openpgp::merge(std::move(cert), openpgp::keep_sound(*stored, verified));
        if (!merged.ok()) {
            return db_error(Cause::from(merged.error()), "Merging certificate with existing certificate");
        }
        cert = std::move(merged).value();
        // What is stored comes first in the merge, so the bound keeps it and refuses newcomers;
        // when it refuses them all, or the offer only said again what is stored, nothing changed.
        openpgp::bound_third_party_signatures(cert, stored_keys, verified);
        if (!cert.has_secret() && !openpgp::certs_differ(*stored, cert)) return SaveOutcome{std::nullopt, false};
    }
    stored.reset();

    const bool secret = cert.has_secret();
    const openpgp::SecretBytes bytes = openpgp::serialize<openpgp::SecretBytes>(cert, true);
    scope.trace([&] {
        return "Serializing " + std::to_string(bytes.size()) + " bytes (" + siphash_hex(bytes) + ")";
    });

    if (changed) {
        if (auto e = execute(conn, statements::cert_save_insert_primary,
                             {std::string_view(fpr), std::int64_t{secret ? 1 : 0}, sql::Blob{bytes}},
                             "Executing cert save insert primary")) {
            return std::move(*e);
        }
    }

    std::optional<TavoIdentityTemplate> identity;
    if (auto valid = openpgp::ValidCert::make(cert, now_seconds(), openpgp::Policy::Permissive, verified);
        valid.ok()) {
        if (changed) {
            bool first = true;
            for (const openpgp::ValidKey& key : valid->keys()) {
                const std::string key_id = key.key->key_id.hex();
                scope.trace([&] {
                    return std::string("  ") + (first ? "primary " : "sub") + "key: " + key_id + " (" +
                           (key.key->has_secret() ? "has" : "no") + " secret key material)";
                });
                first = false;
                if (auto e = execute(conn, statements::cert_save_insert_subkeys,
                                     {std::string_view(key_id), std::string_view(fpr)},
                                     "Executing cert save insert subkeys")) {
                    return std::move(*e);
                }
            }
        }

        // Prepared even when nothing is written, so that a broken statement shows up at once.
        {
            auto stmt = conn.statement(statements::cert_save_insert_userids.sql);
            if (!stmt.ok()) return db_error(std::move(stmt).error(), preparing(statements::cert_save_insert_userids));
        }
        for (const openpgp::ValidUserId& uid : valid->user_ids()) {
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
            if (!identity && secret) {
                identity = TavoIdentityTemplate{*address, openpgp::user_id_name(text), cert.fingerprint()};
            }
        }
    }

    if (auto e = transaction.commit()) return db_error(std::move(*e), "committing transaction");
    cache_cert(CertCache::digest_of(bytes), std::move(cert));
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
        const std::string context = "Deleting " + fpr_text;
        write_error_record(cause, context);
        return BackendError::CannotDeleteKey(std::move(cause), context);
    };
    if (auto e = stmt.value().bind({std::string_view(fpr_text)})) return cannot_delete(std::move(*e));
    auto stepped = stmt.value().step();
    if (!stepped.ok()) return cannot_delete(std::move(stepped).error());
    if (sqlite3_changes(conn.handle()) == 0) return BackendError::KeyNotFound(fpr);
    return kSuccess;
}

}  // namespace Tavo::Pgp
