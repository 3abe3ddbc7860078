// Search, export, deletion and the secret-key test over the session's key store.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "frame.hh"
#include "ops/fpr_arg.hh"
#include "ops/key_store_ops.hh"
#include "openpgp/armor.hh"
#include "openpgp/userid.hh"
#include "openpgp/validity.hh"
#include "records.hh"
#include "state.hh"

namespace Tavo::Pgp {

// Lookup errors of kind KeyNotFound mean nothing matched: the call still succeeds and hands back
// an empty list. Any other error from the key store returns before a list is built, and *keylistp
// is left unchanged.
Outcome list_keys(TavoSession* session, const char* pattern, StringListItem** keylistp, bool private_only) {
    TraceScope scope("list_keys");
    if (session == nullptr) return BackendError::IllegalValue("session may not be NULL");
    BackendState& state = backend_state(session);
    if (pattern == nullptr) return BackendError::IllegalValue("pattern must not be NULL");
    // Invalid UTF-8 in the pattern is replaced before it reaches the key store, so matching and
    // the trace line both work on valid text.
    const std::string text = openpgp::utf8_lossy(std::string_view(pattern));
    if (keylistp == nullptr) return BackendError::IllegalValue("keylistp must not be NULL");

    std::vector<openpgp::Fingerprint> found;
    if (auto listed = state.keystore.list_keys(text, private_only); listed.ok()) {
        found = std::move(listed).value();
    } else if (listed.error().kind() != BackendError::Kind::KeyNotFound) {
        return std::move(listed).error();
    }

    // The list is built in engine memory, with one hex fingerprint per match in the order the key
    // store returned them. take() hands the list to the engine through *keylistp.
    StringList list(state.memory());
    for (const openpgp::Fingerprint& fpr : found) list.append(fpr.hex());
    scope.trace([&] {
        return "Found " + std::to_string(found.size()) + " certificates matching '" + text + "'";
    });
    *keylistp = list.take();
    return kSuccess;
}

Outcome export_keydata(TavoSession* session, const char* fpr, char** keydatap, std::size_t* keydata_lenp,
                       bool secret) {
    if (session == nullptr) return BackendError::IllegalValue("session may not be NULL");
    BackendState& state = backend_state(session);
    if (fpr == nullptr) return BackendError::IllegalValue("fpr must not be NULL");
    Result<openpgp::KeyHandle> handle = parse_fpr_arg(fpr);
    if (!handle.ok()) return std::move(handle).error();
    const std::string fpr_text = handle.value().hex();
    if (trace_enabled()) {
        trace_in_scope("pgp_export_keydata", "(" + fpr_text + ", " + (secret ? "secret" : "public") + ")");
    }
    if (keydatap == nullptr) return BackendError::IllegalValue("keydatap must not be NULL");
    if (keydata_lenp == nullptr) return BackendError::IllegalValue("keydata_lenp must not be NULL");

    // The `secret` flag is passed on as the lookup's secret_only argument. A fingerprint that is
    // not version 4 fails here as KeyNotFound before the key store is consulted.
    Result<CertLookup> found = find_cert_by_fpr(state.keystore, handle.value(), secret);
    if (!found.ok()) return std::move(found).error();
    // The current time in whole seconds since the epoch is handed to export_form together with the
    // certificate.
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const openpgp::ExportForm form = openpgp::export_form(found.value().cert, secret, now);
    // The armored size is computed before encoding so that the engine buffer can be allocated
    // once, with exactly that length. armor_encode_into then fills that span, and the same size is
    // reported through *keydata_lenp.
    const std::size_t size = openpgp::armor_encoded_size(form.label, form.headers, form.packets.size());
    Result<char*> buffer = engine_buffer(state.alloc, size);
    if (!buffer.ok()) return std::move(buffer).error();
    openpgp::armor_encode_into({buffer.value(), size}, form.label, form.headers, form.packets);
    *keydatap = buffer.value();
    *keydata_lenp = size;
    return kSuccess;
}

Outcome delete_keypair(TavoSession* session, const char* fpr) {
    if (session == nullptr) return BackendError::IllegalValue("session may not be NULL");
    BackendState& state = backend_state(session);
    if (fpr == nullptr) return BackendError::IllegalValue("fpr must not be NULL");
    Result<openpgp::KeyHandle> handle = parse_fpr_arg(fpr);
    if (!handle.ok()) return std::move(handle).error();
    if (trace_enabled()) trace_in_scope("pgp_delete_keypair", "Deleting " + handle.value().hex());
    // The key store's outcome for the delete is returned unchanged, including a failure to find
    // the certificate.
    return state.keystore.cert_delete(handle.value());
}

// Only KeyNotFound counts as a plain "no": *has_privatep is set to false and the call succeeds.
// Any other lookup error returns with *has_privatep left unwritten.
Outcome contains_priv_key(TavoSession* session, const char* fpr, bool* has_privatep) {
    if (session == nullptr) return BackendError::IllegalValue("session may not be NULL");
    if (fpr == nullptr) return BackendError::IllegalValue("fpr must not be NULL");
    Result<openpgp::KeyHandle> handle = parse_fpr_arg(fpr);
    if (!handle.ok()) return std::move(handle).error();
    if (has_privatep == nullptr) return BackendError::IllegalValue("has_privatep must not be NULL");
    BackendState& state = backend_state(session);

    // The lookup is restricted to secret certificates, so finding one means the private key is
    // held.
    Result<CertLookup> found = find_cert_by_fpr(state.keystore, handle.value(), true);
    if (found.ok()) {
        *has_privatep = true;
    } else if (found.error().kind() == BackendError::Kind::KeyNotFound) {
        *has_privatep = false;
    } else {
        return std::move(found).error();
    }
    return kSuccess;
}

}  // namespace Tavo::Pgp
