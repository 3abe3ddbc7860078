#include "callback_dispatcher.hh"

#include <algorithm>
#include <stdexcept>

#include "callback_guard.hh"
#include "engine_handles.hh"
#include "passphrase_cache.hh"
#include "sync.hh"
#include "tavo_log.hh"

namespace Tavo {

CallbackDispatcher callback_dispatcher;

namespace {

// Failures of the two callbacks go to the adapter log, as from this file.
constexpr AdapterLogReport kLogFailure(Adapter::TavoLog::file_name_of(__FILE__));

}  // namespace

// ---- Semaphore ----

void Semaphore::try_wait()
{
    std::unique_lock<std::mutex> lock(mtx);
    cv.wait(lock, [this] { return !_stop.load(); });
}

void Semaphore::stop()
{
    std::lock_guard<std::mutex> lock(mtx);
    _stop = true;
}

void Semaphore::go()
{
    std::lock_guard<std::mutex> lock(mtx);
    _stop = false;
    cv.notify_all();
}

// ---- CallbackDispatcher ----

void CallbackDispatcher::add(messageToSend_t send, notifyHandshake_t handshake,
                             proc on_startup, proc on_shutdown)
{
    // Checked in every build: the Python binding reports this error to its caller.
    if (!send)
        throw std::invalid_argument("messageToSend must be set");
    std::lock_guard<std::mutex> lock(targets_mutex);
    targets.push_back(callbacks{send, handshake, std::move(on_startup), std::move(on_shutdown)});
}

void CallbackDispatcher::remove(messageToSend_t send)
{
    if (!send)
        throw std::invalid_argument("messageToSend argument needed");
    bool none_left;
    {
        std::lock_guard<std::mutex> lock(targets_mutex);
        auto it = std::find_if(targets.begin(), targets.end(),
                               [send](const callbacks& c) { return c.messageToSend == send; });
        if (it != targets.end())
            targets.erase(it);
        none_left = targets.empty();
    }
    // Unlocked: stopping joins the synchronisation thread, which may be dispatching.
    if (none_left)
        Adapter::stop_sync();
}

std::vector<CallbackDispatcher::callbacks> CallbackDispatcher::listeners() const
{
    std::lock_guard<std::mutex> lock(targets_mutex);
    return targets;
}

TAVO_STATUS CallbackDispatcher::messageToSend(message* msg)
{
    // Take the message first, so that it is freed whatever happens below.
    MessagePtr owned(msg);
    return guard_callback(
        "messageToSend", [&] { return callback_dispatcher._messageToSend(owned.get()); },
        kLogFailure);
}

TAVO_STATUS CallbackDispatcher::notifyHandshake(Tavo_identity* me, Tavo_identity* partner,
                                                sync_handshake_signal signal)
{
    return guard_callback(
        "notifyHandshake",
        [&] { return callback_dispatcher._notifyHandshake(me, partner, signal); }, kLogFailure);
}

void CallbackDispatcher::on_startup()
{
    for (const callbacks& c : listeners()) {
        if (c.on_startup)
            c.on_startup();
    }
}

void CallbackDispatcher::on_shutdown()
{
    for (const callbacks& c : listeners()) {
        if (c.on_shutdown)
            c.on_shutdown();
    }
}

// `msg` stays owned by the caller (the static callback frees it).
TAVO_STATUS CallbackDispatcher::_messageToSend(message* msg)
{
    const bool on_sync_thread = Adapter::on_sync_thread();

    // On the synchronisation thread a null message is the engine asking for a passphrase.
    if (on_sync_thread && !msg) {
        semaphore.try_wait();
        if (Adapter::in_shutdown())
            return TAVO_SYNC_NO_CHANNEL;
        const TAVO_STATUS status = PassphraseCache::config_next_passphrase(false, nullptr);
        if (status == TAVO_PASSPHRASE_REQUIRED || status == TAVO_WRONG_PASSPHRASE) {
            semaphore.stop();  // the next request waits until a passphrase is added
            // stop_sync may have opened the gate just before; it must stay open for it.
            if (Adapter::in_shutdown())
                semaphore.go();
        }
        return status;
    }
    if (on_sync_thread)
        PassphraseCache::config_next_passphrase(true, nullptr);

    for (const callbacks& c : listeners()) {
        message* copy = nullptr;
        if (msg) {
            copy = message_dup(msg);
            if (!copy)
                return TAVO_OUT_OF_MEMORY;
        }
        c.messageToSend(copy);  // the copy is the listener's now
    }
    return TAVO_STATUS_OK;
}

TAVO_STATUS CallbackDispatcher::_notifyHandshake(Tavo_identity* me, Tavo_identity* partner,
                                                 sync_handshake_signal signal)
{
    for (const callbacks& c : listeners()) {
        if (!c.notifyHandshake)
            continue;
        IdentityPtr me_copy;
        if (me) {
            me_copy.reset(identity_dup(me));
            if (!me_copy)
                return TAVO_OUT_OF_MEMORY;
        }
        IdentityPtr partner_copy;
        if (partner) {
            partner_copy.reset(identity_dup(partner));
            if (!partner_copy)
                return TAVO_OUT_OF_MEMORY;
        }
        c.notifyHandshake(me_copy.release(), partner_copy.release(), signal);
    }
    return TAVO_STATUS_OK;
}

}  // namespace Tavo
