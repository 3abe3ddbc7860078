// Passphrase cache: the passphrases that unlock the user's secret keys, so that an engine call
// that needs one can be retried with each known passphrase without asking the client again.
// It holds up to `max_size` passphrases, each for `timeout` after it was added or last used
// with success, plus one stored passphrase (the passphrase for new keys) that never expires.
//
// Every text handed out is an owned copy: entries may leave the cache on another thread at
// any time.
//
// Thread-safety: add, add_stored, for_each_passphrase, ensure_passphrase and api may run on
// any thread. No lock is held while a passphrase is tried, so the engine may call its
// ensure-passphrase callback from inside a retried call on the same thread.
// config_next_passphrase is for the synchronisation thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "tavo_engine.h"

namespace Tavo {

class PassphraseCache {
public:
    using duration = std::chrono::microseconds;
    using time_point = std::chrono::time_point<std::chrono::system_clock, duration>;

    struct cache_entry {
        static constexpr std::size_t max_len = 1000;

        // Keeps the first max_len bytes of `passphrase`.
        cache_entry(const std::string& passphrase, time_point tp);

        std::string passphrase;
        time_point tp;  // when added or last used with success
    };

    using cache = std::list<cache_entry>;
    // Returns true when the offered passphrase will do, false to be offered the next one.
    using passphrase_callee = std::function<bool(std::string)>;

    struct Empty : std::underflow_error {
        Empty() : std::underflow_error("passphrase cache empty") {}
        ~Empty() override = default;
    };
    struct Exhausted : std::underflow_error {
        Exhausted() : std::underflow_error("out of passphrases") {}
        ~Exhausted() override = default;
    };

    // REQUIRES: max_size >= 1.
    PassphraseCache(std::size_t max_size, duration timeout);
    // Take the other cache's entries, stored passphrase, capacity and timeout (read under its
    // locks); the rotation starts afresh and expired entries are dropped.
    PassphraseCache(const PassphraseCache& other);
    PassphraseCache& operator=(const PassphraseCache& other);
    ~PassphraseCache() = default;

    // Appends `passphrase` (cut to max_len bytes) as the newest entry, dropping the oldest
    // while full, and opens the dispatcher's gate. Returns the text as cached; an empty
    // passphrase changes nothing and gives "".
    std::string add(const std::string& passphrase);
    // Replaces the stored passphrase ("" removes it); returns it.
    std::string add_stored(const std::string& passphrase);

    // Offers "", then the stored passphrase (if any), then the unexpired entries from the
    // oldest to the newest, until `callee` returns true; the entry it accepts becomes the
    // newest. No lock is held while `callee` runs.
    bool for_each_passphrase(const passphrase_callee& callee);

    // Configures `session` with the first passphrase that lets probe_encrypt(fpr) succeed.
    // Returns OK, the status of the first failing config_passphrase, or that of the last
    // probe_encrypt.
    TAVO_STATUS ensure_passphrase(TAVO_SESSION session, std::string fpr);

    // One step of the rotation over `c`: the stored passphrase, then the entries from the
    // newest to the oldest. Throws Empty or Exhausted, after which the next call starts over.
    static std::string latest_passphrase(PassphraseCache& c);

    // Configures `session` (null: the calling thread's own) with the next passphrase of the
    // rotation over a snapshot of `passphrase_cache`; reset restarts the rotation. Returns OK,
    // TAVO_PASSPHRASE_REQUIRED (nothing cached) or TAVO_WRONG_PASSPHRASE (all tried).
    // Synchronisation thread only: the rotation state has no lock.
    static TAVO_STATUS config_next_passphrase(bool reset = false, TAVO_SESSION session = nullptr);

    // Calls f(session, a...) after configuring each passphrase in the order of
    // for_each_passphrase while f answers TAVO_PASSPHRASE_REQUIRED or TAVO_WRONG_PASSPHRASE.
    // Returns the status of the last engine call. Every attempt gets the same arguments.
    template <typename... A>
    TAVO_STATUS api(TAVO_STATUS (*f)(TAVO_SESSION, A...), TAVO_SESSION session,
                    std::type_identity_t<A>... a)
    {
        TAVO_STATUS status = TAVO_STATUS_OK;
        for_each_passphrase([&](std::string passphrase) {
            status = config_passphrase(session, passphrase.c_str());
            if (status != TAVO_STATUS_OK)
                return true;
            status = f(session, a...);
            return status != TAVO_PASSPHRASE_REQUIRED && status != TAVO_WRONG_PASSPHRASE;
        });
        return status;
    }

protected:
    // Drops expired entries from the front. REQUIRES: _mtx held.
    void cleanup();
    // Renews the entry's time and moves it to the back. REQUIRES: _mtx held.
    void refresh(cache::iterator entry);

private:
    cache _cache;                 // oldest first, ordered by tp; guarded by _mtx
    std::string _stored;          // "" = none; guarded by _stored_mtx
    mutable std::mutex _mtx;      // guards _cache; never held while a passphrase is tried
    mutable std::mutex _stored_mtx;  // guards _stored; never held together with _mtx
    std::size_t _max_size;        // fixed after construction or assignment
    duration _timeout;            // fixed after construction or assignment
    // Rotation state of latest_passphrase; no lock (one thread drives a rotation).
    cache::iterator _which;
    bool first_time = true;
};

extern PassphraseCache passphrase_cache;

}  // namespace Tavo
