// Callback dispatcher: fans the engine's message-to-send and handshake callbacks out to every
// registered listener, each with a copy of its own, and answers the engine's passphrase
// requests on the synchronisation thread from the passphrase cache.
//
// Ownership: a message handed to `messageToSend` becomes the dispatcher's and is freed once
// every listener has its copy. Identities handed to `notifyHandshake` stay the caller's. Every
// copy a listener receives is the listener's to free (free_message, free_identity).
//
// Thread-safety: the engine may call the two static callbacks on any thread. Each event and each
// round of hooks goes to the listeners registered when it started: add() and remove() may run
// meanwhile, from a listener too, on any thread, and count from the next event on. Reaching
// `targets` directly is for a single thread with no event under way.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "tavo_engine.h"

namespace Tavo {

// A gate: try_wait() blocks while it is closed. Only the synchronisation thread waits on it;
// stop() closes it there, go() opens it from whatever thread adds a passphrase.
class Semaphore {
public:
    void try_wait();
    void stop();
    void go();

private:
    std::mutex mtx;               // guards the waiting; _stop changes only under it
    std::condition_variable cv;   // woken by go()
    std::atomic_bool _stop{false};  // true while the gate is closed
};

class CallbackDispatcher {
public:
    using proc = std::function<void()>;

    struct callbacks {
        messageToSend_t messageToSend;      // never null; the listener's key for remove()
        notifyHandshake_t notifyHandshake;  // null: the listener gets no handshake events
        proc on_startup;                    // may be empty
        proc on_shutdown;                   // may be empty
    };

    // Appends a listener; the same functions added twice are called twice.
    // Throws std::invalid_argument "messageToSend must be set" for a null messageToSend.
    void add(messageToSend_t messageToSend, notifyHandshake_t notifyHandshake,
             proc on_startup, proc on_shutdown);
    // Removes the first listener registered with `messageToSend`. When none is left afterwards,
    // stops the synchronisation thread if it runs. Throws std::invalid_argument
    // "messageToSend argument needed" for null.
    void remove(messageToSend_t messageToSend);

    // Engine callbacks, forwarding to `callback_dispatcher`. They let no exception out.
    static TAVO_STATUS messageToSend(message* msg);
    static TAVO_STATUS notifyHandshake(Tavo_identity* me, Tavo_identity* partner,
                                       sync_handshake_signal signal);

    // Hooks of the synchronisation thread: every listener's on_startup / on_shutdown in
    // order of registration.
    void on_startup();
    void on_shutdown();

    std::vector<callbacks> targets;  // in order of registration; guarded by targets_mutex
    Semaphore semaphore;             // gate for passphrase requests on the sync thread

protected:
    // A copy of `targets`, which dispatch walks while listeners may change the original.
    std::vector<callbacks> listeners() const;

    TAVO_STATUS _messageToSend(message* msg);
    TAVO_STATUS _notifyHandshake(Tavo_identity* me, Tavo_identity* partner,
                                 sync_handshake_signal signal);

private:
    mutable std::mutex targets_mutex;  // held only to change or copy `targets`
};

extern CallbackDispatcher callback_dispatcher;

}  // namespace Tavo
