// Every entry point the engine calls. Each runs inside the export frame; the bodies live with
// their subjects.
#include "exports.hh"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "frame.hh"
#include "ops/key_lifecycle.hh"
#include "ops/key_store_ops.hh"
#include "ops/message_ops.hh"
#include "ops/key_validity.hh"
#include "simple_ops.hh"
#include "state.hh"

using namespace Tavo::Pgp;

TavoStatus pgp_init_(TAVO_SESSION session, std::uintptr_t /*unused2*/, const char* per_user_directory,
                     void* (*alloc)(std::size_t), void (*release)(void*), std::uint32_t session_size,
                     std::uint32_t session_cookie_offset, std::uint32_t session_curr_passphrase_offset,
                     std::uint32_t session_new_key_pass_enable, std::uint32_t session_generation_passphrase_offset,
                     std::uint32_t session_cipher_suite_offset, std::uint32_t tavo_status_size,
                     std::uint32_t tavo_comm_type_size, std::uint32_t tavo_enc_format_size,
                     std::uint32_t tavo_identity_flags_size, std::uint32_t tavo_cipher_suite_size,
                     std::uint32_t string_list_item_size, std::uint32_t tavo_identity_size,
                     std::uint32_t tavo_identity_list_item_size, std::uint32_t timestamp_size,
                     std::uint32_t /*unused21*/, std::uint32_t /*unused22*/, std::uint32_t magic) {
    // export_frame runs the lambda and turns the Outcome it returns into the engine's status:
    // kSuccess gives 0, and an error value gives its status from the table indexed by
    // BackendError::Kind.
    return export_frame("pgp_init_", [&]() -> Outcome {
        // Every layout number and the magic are checked before attach_backend writes anything into
        // the session. A mismatch is a fault that ends the process, so the return value is not
        // used. unused2, unused21 and unused22 are never read.
        check_interface({session_size, session_cookie_offset, session_curr_passphrase_offset,
                         session_new_key_pass_enable, session_generation_passphrase_offset,
                         session_cipher_suite_offset, tavo_status_size, tavo_comm_type_size, tavo_enc_format_size,
                         tavo_identity_flags_size, tavo_cipher_suite_size, string_list_item_size,
                         tavo_identity_size, tavo_identity_list_item_size, timestamp_size, magic});
        // The only outcome that can fail here: the state goes into the session's cookie, or
        // InitCannotOpenDB comes back when keys.db cannot be opened or set up.
        return attach_backend(session, per_user_directory, alloc, release);
    });
}

TavoStatus pgp_release(TAVO_SESSION session) {
    return export_frame("pgp_release", [&]() -> Outcome {
        // Ends in kSuccess whenever it returns. A session without attached state is a fault inside
        // detach_backend, not an error value.
        detach_backend(session);
        return kSuccess;
    });
}

TavoStatus pgp_config_cipher_suite(TAVO_SESSION session, TavoCipherSuite suite) {
    // Outside suites 0 to 7, RSA 2048 (5) is still stored before CannotConfig comes back, so the
    // session record changes on failure too.
    return export_frame("pgp_config_cipher_suite", [&] { return config_cipher_suite(session, suite); });
}

TavoStatus pgp_cipher_suite_is_supported(TAVO_SESSION session, TavoCipherSuite suite) {
    // Unlike pgp_config_cipher_suite, this only answers the question and leaves the session record
    // as it is.
    return export_frame("pgp_cipher_suite_is_supported", [&] { return cipher_suite_is_supported(session, suite); });
}

TavoStatus pgp_binary(const char** path) {
    // The backend runs no external program, so *path is set to null.
    return export_frame("pgp_binary", [&] { return binary_path(path); });
}

TavoStatus pgp_random(char* buffer, std::size_t len) {
    return export_frame("pgp_random", [&] { return random_bytes(buffer, len); });
}

// These three skip export_frame and read no argument. stub_export gets only the name and gives -1.
TavoStatus pgp_list_keyinfo(TAVO_SESSION, const char*, StringPairListItem**) { return stub_export("pgp_list_keyinfo"); }
TavoStatus pgp_recv_key(TAVO_SESSION, const char*) { return stub_export("pgp_recv_key"); }
TavoStatus pgp_send_key(TAVO_SESSION, const char*) { return stub_export("pgp_send_key"); }

TavoStatus pgp_decrypt_and_verify(TAVO_SESSION session, const char* ctext, std::size_t csize, const char* dsigtext,
                                  std::size_t /*dsigsize*/, char** ptext, std::size_t* psize, StringListItem** keylist,
                                  char** filename_ptr) {
    // dsigsize is dropped. dsigtext is passed on only so that a non-null detached signature can be
    // refused with IllegalValue.
    return export_frame("pgp_decrypt_and_verify", [&] {
        return decrypt_and_verify(session, ctext, csize, dsigtext, ptext, psize, keylist, filename_ptr);
    });
}

TavoStatus pgp_verify_text(TAVO_SESSION session, const char* text, std::size_t size, const char* signature,
                           std::size_t sig_size, StringListItem** keylist) {
    // keylist may be null here, unlike the output pointers of the decrypt and sign calls.
    return export_frame("pgp_verify_text",
                        [&] { return verify_text(session, text, size, signature, sig_size, keylist); });
}

TavoStatus pgp_sign_only(TAVO_SESSION session, const char* fpr, const char* ptext, std::size_t psize, char** stext,
                         std::size_t* ssize) {
    return export_frame("pgp_sign_only", [&] { return sign_only(session, fpr, ptext, psize, stext, ssize); });
}

TavoStatus pgp_encrypt_only(TAVO_SESSION session, const StringListItem* keylist, const char* ptext, std::size_t psize,
                            char** ctext, std::size_t* csize) {
    return export_frame("pgp_encrypt_only", [&] {
        // The final false means no signature. pgp_encrypt_and_sign passes true, and then the first
        // listed certificate must have secret key material.
        return encrypt_sign_optional(session, keylist, ptext, psize, ctext, csize, false);
    });
}

TavoStatus pgp_encrypt_and_sign(TAVO_SESSION session, const StringListItem* keylist, const char* ptext,
                                std::size_t psize, char** ctext, std::size_t* csize) {
    return export_frame("pgp_encrypt_and_sign", [&] {
        return encrypt_sign_optional(session, keylist, ptext, psize, ctext, csize, true);
    });
}

TavoStatus pgp_generate_keypair(TAVO_SESSION session, TavoIdentity* identity) {
    // A `when` of 0 means "now" to generate_keypair, because only values above 0 set the creation
    // time. Both entry points therefore appear in the trace under the one frame name
    // "_pgp_generate_keypair".
    return _pgp_generate_keypair(session, identity, 0);
}

TavoStatus _pgp_generate_keypair(TAVO_SESSION session, TavoIdentity* identity, std::time_t when) {
    return export_frame("_pgp_generate_keypair", [&] { return generate_keypair(session, identity, when); });
}

TavoStatus pgp_delete_keypair(TAVO_SESSION session, const char* fpr) {
    return export_frame("pgp_delete_keypair", [&] { return delete_keypair(session, fpr); });
}

TavoStatus pgp_import_keydata(TAVO_SESSION session, const char* keydata, std::size_t size,
                              TavoIdentityListItem** private_idents, StringListItem** imported_keys,
                              std::uint64_t* changed_key_index) {
    return export_frame("pgp_import_keydata", [&] {
        // Each output pointer may be null, but once the arguments pass their checks, every
        // non-null output is written whatever the import outcome.
        return import_keys(session, keydata, size, private_idents, imported_keys, changed_key_index);
    });
}

TavoStatus pgp_export_keydata(TAVO_SESSION session, const char* fpr, char** keydatap, std::size_t* keydata_lenp,
                              bool secret) {
    return export_frame("pgp_export_keydata",
                        [&] { return export_keydata(session, fpr, keydatap, keydata_lenp, secret); });
}

TavoStatus pgp_find_keys(TAVO_SESSION session, const char* pattern, StringListItem** keylistp) {
    // The final flag limits the search to certificates stored with secret key material: false
    // here, true in pgp_find_private_keys.
    return export_frame("pgp_find_keys", [&] { return list_keys(session, pattern, keylistp, false); });
}

TavoStatus pgp_find_private_keys(TAVO_SESSION session, const char* pattern, StringListItem** keylistp) {
    return export_frame("pgp_find_private_keys", [&] { return list_keys(session, pattern, keylistp, true); });
}

TavoStatus pgp_renew_key(TAVO_SESSION session, const char* fpr, const std::tm* expiration) {
    // expiration is read as a UTC calendar time. All keys get new self-signatures, or nothing is
    // stored.
    return export_frame("pgp_renew_key", [&] { return renew_key(session, fpr, expiration); });
}

TavoStatus pgp_revoke_key(TAVO_SESSION session, const char* fpr, const char* reason) {
    return export_frame("pgp_revoke_key", [&] { return revoke_key(session, fpr, reason); });
}

TavoStatus pgp_key_expired(TAVO_SESSION session, const char* fpr, std::time_t when, bool* expiredp) {
    // A negative `when` answers true. A certificate that is not valid at `when` gives UnknownError
    // "Invalid certificate" instead of an answer.
    return export_frame("pgp_key_expired", [&] { return key_expired_at(session, fpr, when, expiredp); });
}

TavoStatus pgp_key_revoked(TAVO_SESSION session, const char* fpr, bool* revokedp) {
    return export_frame("pgp_key_revoked", [&] { return key_revoked_now(session, fpr, revokedp); });
}

TavoStatus pgp_key_created(TAVO_SESSION session, const char* fpr, std::time_t* createdp) {
    return export_frame("pgp_key_created", [&] { return key_creation_time(session, fpr, createdp); });
}

TavoStatus pgp_get_key_rating(TAVO_SESSION session, const char* fpr, TavoCommType* comm_typep) {
    return export_frame("pgp_get_key_rating", [&] { return key_rating(session, fpr, comm_typep); });
}

TavoStatus pgp_contains_priv_key(TAVO_SESSION session, const char* fpr, bool* has_privatep) {
    // A fingerprint with no stored certificate still succeeds, with *has_private set to false,
    // unlike the other key questions, which give KeyNotFound.
    return export_frame("pgp_contains_priv_key", [&] { return contains_priv_key(session, fpr, has_privatep); });
}

// bzip2 calls this hook on an internal inconsistency. The message is built in full before it is
// written, and the process aborts without going back into bzip2 or through export_frame.
void bz_internal_error(int errcode) {
    const std::string message = "tavo_pgp_backend: bzip2 internal error " + std::to_string(errcode) + "\n";
    write_stderr(message);
    std::abort();
}
