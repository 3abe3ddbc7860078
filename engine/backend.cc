// Finding the OpenPGP backend's exports and attaching the backend to sessions.
#include "backend.hh"

#include "engine_internal.hh"

#include <dlfcn.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <string>

namespace tavo_engine {
namespace {

// Used when no path was set, or when dladdr cannot name this library's file.
constexpr const char kBackendFile[] = "libtavo_pgp_backend.so";

// Shared by find_backend and set_backend_path under mutex. path is consulted only while no backend
// has been found yet.
struct Loader {
    std::mutex mutex;
    std::optional<Backend> backend; // set once found; never changes afterwards
    std::optional<std::string> path;
};

Loader &loader() {
    static Loader *l = new Loader; // never destroyed: sessions may be released during exit
    return *l;
}

// Casts dlsym's result to the export's function-pointer type and stores it; false when the name is
// missing.
template <class Fn>
bool resolve(void *handle, const char *name, Fn *fn) {
    *fn = reinterpret_cast<Fn>(dlsym(handle, name));
    return *fn != nullptr;
}

// The && chain stops at the first missing export, and the partly filled Backend is then discarded.
std::optional<Backend> exports_of(void *handle) {
    Backend b{};
    bool ok = resolve(handle, "pgp_init_", &b.init) && resolve(handle, "pgp_release", &b.release) &&
              resolve(handle, "pgp_decrypt_and_verify", &b.decrypt_and_verify) &&
              resolve(handle, "pgp_sign_only", &b.sign_only) &&
              resolve(handle, "pgp_encrypt_and_sign", &b.encrypt_and_sign) &&
              resolve(handle, "pgp_generate_keypair", &b.generate_keypair) &&
              resolve(handle, "pgp_delete_keypair", &b.delete_keypair) &&
              resolve(handle, "pgp_import_keydata", &b.import_keydata) &&
              resolve(handle, "pgp_export_keydata", &b.export_keydata) &&
              resolve(handle, "pgp_find_keys", &b.find_keys) &&
              resolve(handle, "pgp_find_private_keys", &b.find_private_keys) &&
              resolve(handle, "pgp_renew_key", &b.renew_key) &&
              resolve(handle, "pgp_revoke_key", &b.revoke_key) &&
              resolve(handle, "pgp_key_expired", &b.key_expired) &&
              resolve(handle, "pgp_key_revoked", &b.key_revoked) &&
              resolve(handle, "pgp_get_key_rating", &b.get_key_rating) &&
              resolve(handle, "pgp_contains_priv_key", &b.contains_priv_key);
    if (!ok) return std::nullopt;
    return b;
}

// The backend's file in the directory this library was loaded from.
std::string beside_engine() {
    // Asks dladdr which file holds find_backend, a function of this library. For example,
    // "/opt/lib/libengine.so" gives "/opt/lib/libtavo_pgp_backend.so". With no slash, or when
    // dladdr fails, the bare name is left to dlopen's usual search.
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void *>(&find_backend), &info) || !info.dli_fname)
        return kBackendFile;
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? kBackendFile : path.substr(0, slash + 1) + kBackendFile;
}

} // namespace

const Backend *find_backend(bool may_load) {
    Loader &l = loader();
    std::lock_guard lock(l.mutex);
    // After the first success, every call returns the cached exports without searching again.
    if (l.backend) return &*l.backend;
    // RTLD_DEFAULT searches the process's global scope. If the backend is present but lacks an
    // export, backend stays empty and the next call searches again.
    if (dlsym(RTLD_DEFAULT, "pgp_init_")) {
        l.backend = exports_of(RTLD_DEFAULT);
    } else if (may_load) {
        // Local binding: the backend's symbols stay out of the process's global scope, so a
        // program that links another copy of them is not disturbed. The handle is never closed.
        std::string path = l.path ? *l.path : beside_engine();
        // A failed dlopen leaves backend empty, so a later call with may_load tries once more.
        if (void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))
            l.backend = exports_of(handle);
    }
    return l.backend ? &*l.backend : nullptr;
}

// Has no effect after a backend has been found, because find_backend returns the cached one first.
void set_backend_path(const char *path) {
    Loader &l = loader();
    std::lock_guard lock(l.mutex);
    if (path) l.path = std::string(path);
    else l.path.reset();
}

TAVO_STATUS attach_backend(TAVO_SESSION session, const Backend &backend) {
    using S = struct _TavoSession;
    // Describes the session record's layout to the backend: the record's size, the offsets of five
    // of its fields, the sizes of the shared types and the interface magic. The engine's malloc
    // and free go with them.
    TAVO_STATUS st = backend.init(
        session, 0, per_user_directory(), malloc, free, sizeof(S), offsetof(S, cookie),
        offsetof(S, curr_passphrase), offsetof(S, new_key_pass_enable),
        offsetof(S, generation_passphrase), offsetof(S, cipher_suite), sizeof(TAVO_STATUS),
        sizeof(TAVO_comm_type), sizeof(TAVO_enc_format), sizeof(identity_flags_t),
        sizeof(TAVO_CIPHER_SUITE), sizeof(stringlist_t), sizeof(Tavo_identity),
        sizeof(identity_list), sizeof(timestamp), 0, 0, TAVO_INTERFACE_MAGIC);
    // The session gets a backend only when init succeeds; after a failed init it has none.
    if (st == TAVO_STATUS_OK) session_state(session)->backend = &backend;
    return st;
}

} // namespace tavo_engine
