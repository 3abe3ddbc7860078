/*
 * Keeps the passphrases that unlock secret keys and offers them to engine calls in two ways.
 * for_each_passphrase offers "", then the stored passphrase, then the unexpired entries from the
 * oldest. It copies the entries under _mtx and drops the lock before any try, so the callee may
 * re-enter the cache; ensure_passphrase and the api template build on it. The list stays ordered
 * by time stamp, because add appends and refresh moves an entry to the back, so cleanup only pops
 * from the front. config_next_passphrase instead steps newest-first through a private snapshot via
 * latest_passphrase, restarting after Empty or Exhausted.
 */
#include "passphrase_cache.hh"

#include <algorithm>
#include <utility>
#include <vector>

#include "callback_dispatcher.hh"
#include "session.hh"

namespace Tavo {

// The process-wide cache holds at most 20 passphrases, each kept for 180 minutes after it was
// added or last accepted.
PassphraseCache passphrase_cache(20, std::chrono::minutes(180));

namespace {

// Wall-clock time cut to the cache's microsecond duration, so it fits time_point and compares
// directly with stored stamps.
PassphraseCache::time_point now()
{
    return std::chrono::time_point_cast<PassphraseCache::duration>(
        std::chrono::system_clock::now());
}

}  // namespace

// The substring constructor keeps at most max_len bytes, so a 1500-byte passphrase is stored as
// its first 1000.
PassphraseCache::cache_entry::cache_entry(const std::string& text, time_point added)
    : passphrase(text, 0, max_len), tp(added)
{
}

// _cache is declared before _which, so end() is taken from a list that is already constructed;
// end() means no rotation step has been taken yet.
PassphraseCache::PassphraseCache(std::size_t max_size, duration timeout)
    : _max_size(max_size), _timeout(timeout), _which(_cache.end())
{
}

// Starts with an empty list so that _which is a valid iterator, then lets operator= take the other
// cache's state.
PassphraseCache::PassphraseCache(const PassphraseCache& other) : _which(_cache.end())
{
    *this = other;
}

PassphraseCache& PassphraseCache::operator=(const PassphraseCache& other)
{
    if (this == &other)
        return *this;

    // Read the source one lock at a time (never both at once), then fill this cache.
    cache entries;
    {
        std::lock_guard<std::mutex> lock(other._mtx);
        entries = other._cache;
    }
    std::string stored;
    {
        std::lock_guard<std::mutex> lock(other._stored_mtx);
        stored = other._stored;
    }
    {
        std::lock_guard<std::mutex> lock(_stored_mtx);
        _stored.swap(stored);
    }
    std::lock_guard<std::mutex> lock(_mtx);
    // The copies are swapped in while _mtx is held; the old contents leave with the locals after
    // the lock is released.
    _cache.swap(entries);
    _max_size = other._max_size;
    _timeout = other._timeout;
    // After the swap, _which could still point into the list now held by `entries`, so the
    // rotation restarts at end().
    _which = _cache.end();
    first_time = true;
    cleanup();
    return *this;
}

void PassphraseCache::cleanup()
{
    // Because the list is ordered by tp, the loop stops at the first live entry; with 180 minutes,
    // an entry stamped 200 minutes ago goes and one stamped 170 minutes ago stays.
    const time_point oldest_allowed = now() - _timeout;
    while (!_cache.empty() && _cache.front().tp < oldest_allowed)
        _cache.pop_front();
}

void PassphraseCache::refresh(cache::iterator entry)
{
    // The new stamp is the latest, so moving the entry to the back keeps the order cleanup relies
    // on; splice relinks the node without copying it.
    entry->tp = now();
    _cache.splice(_cache.end(), _cache, entry);
}

std::string PassphraseCache::add(const std::string& passphrase)
{
    if (passphrase.empty())
        return {};

    std::string result;
    {
        std::lock_guard<std::mutex> lock(_mtx);
        // Evicts the oldest until there is room, so with max_size 20 and 20 entries one is dropped
        // before the append.
        while (_cache.size() >= _max_size)
            _cache.pop_front();
        _cache.emplace_back(passphrase, now());
        // Returns the cut copy, not the argument, so the caller sees exactly what will be offered.
        result = _cache.back().passphrase;
    }
    callback_dispatcher.semaphore.go();
    return result;
}

std::string PassphraseCache::add_stored(const std::string& passphrase)
{
    std::lock_guard<std::mutex> lock(_stored_mtx);
    _stored = passphrase;
    return _stored;
}

bool PassphraseCache::for_each_passphrase(const passphrase_callee& callee)
{
    if (callee(std::string()))
        return true;

    std::string stored;
    {
        std::lock_guard<std::mutex> lock(_stored_mtx);
        stored = _stored;
    }
    // An empty stored passphrase is skipped, because "" was already offered.
    if (!stored.empty() && callee(std::move(stored)))
        return true;

    // Try a snapshot without the lock: the engine may ask for a passphrase again from inside
    // `callee` on this very thread.
    std::vector<cache_entry> snapshot;
    {
        std::lock_guard<std::mutex> lock(_mtx);
        cleanup();
        // Expired entries are dropped first, so only live ones are copied, in oldest-first order.
        snapshot.assign(_cache.begin(), _cache.end());
    }
    for (const cache_entry& tried : snapshot) {
        if (!callee(tried.passphrase))
            continue;
        // Meanwhile the entry may have been used, evicted or expired; refresh it if it is
        // still there.
        std::lock_guard<std::mutex> lock(_mtx);
        // Matching needs both stamp and text; if the entry was refreshed or evicted meanwhile,
        // nothing is found and the success still counts.
        auto it = std::find_if(_cache.begin(), _cache.end(), [&](const cache_entry& e) {
            return e.tp == tried.tp && e.passphrase == tried.passphrase;
        });
        if (it != _cache.end())
            refresh(it);
        return true;
    }
    return false;
}

TAVO_STATUS PassphraseCache::ensure_passphrase(TAVO_SESSION session, std::string fpr)
{
    TAVO_STATUS status = TAVO_STATUS_OK;
    // A failing config_passphrase ends the loop with its status; otherwise the loop stops at the
    // first passing probe, or status keeps the last probe's result.
    for_each_passphrase([&](std::string passphrase) {
        status = config_passphrase(session, passphrase.c_str());
        if (status != TAVO_STATUS_OK)
            return true;
        status = probe_encrypt(session, fpr.c_str());
        return status == TAVO_STATUS_OK;
    });
    return status;
}

std::string PassphraseCache::latest_passphrase(PassphraseCache& c)
{
    // A new cycle drops expired entries, puts _which past the newest, and yields the stored
    // passphrase first if there is one.
    if (c.first_time) {
        c.cleanup();
        c._which = c._cache.end();
        c.first_time = false;
        if (!c._stored.empty())
            return c._stored;
    }
    if (c._cache.empty()) {
        c.first_time = true;
        throw Empty();
    }
    // With entries A, B and C, the calls give the stored passphrase, then C, B, A, and then
    // Exhausted.
    if (c._which == c._cache.begin()) {
        c.first_time = true;
        throw Exhausted();
    }
    --c._which;
    return c._which->passphrase;
}

TAVO_STATUS PassphraseCache::config_next_passphrase(bool reset, TAVO_SESSION session)
{
    // The rotation's own snapshot of the global cache, renewed at the start of each cycle.
    static PassphraseCache _copy(20, std::chrono::minutes(180));
    // These static locals keep the rotation across calls and are shared by every caller.
    static bool new_copy = true;

    if (reset) {
        new_copy = true;
        return TAVO_STATUS_OK;
    }
    try {
        if (new_copy) {
            // The copy assignment reads the global cache only under its own locks and restarts
            // _copy's rotation.
            _copy = passphrase_cache;
            new_copy = false;
        }
        if (!session)
            session = Adapter::session();
        // An Empty or Exhausted thrown here skips the configuration, and the catch blocks map it
        // to a status; after either one, the next call takes a fresh snapshot.
        config_passphrase(session, latest_passphrase(_copy).c_str());
        return TAVO_STATUS_OK;
    } catch (const Empty&) {
        new_copy = true;
        return TAVO_PASSPHRASE_REQUIRED;
    } catch (const Exhausted&) {
        new_copy = true;
        return TAVO_WRONG_PASSPHRASE;
    }
}

}  // namespace Tavo
