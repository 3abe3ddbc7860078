// Synchronisation: events, the protocol loop, and the operations that produce events or
// outgoing messages.
#include "engine_internal.hh"

using namespace tavo_engine;

namespace {

std::optional<StoredIdentity> first_own_identity() {
    std::lock_guard lock(state().mutex);
    for (auto &[address, ident] : state().identities)
        if (ident.me) return ident;
    return std::nullopt;
}

const char *kind_name(tavo_test_event_kind kind) {
    switch (kind) {
    case TAVO_TEST_EVENT_TIMEOUT: return "timeout";
    case TAVO_TEST_EVENT_HANDSHAKE: return "handshake";
    case TAVO_TEST_EVENT_PASSPHRASE: return "passphrase";
    }
    return "unknown";
}

// Handles and frees one event. Called without the mutex held: callbacks run here.
TAVO_STATUS handle_event(TAVO_SESSION session, SYNC_EVENT event) {
    // EventPtr owns the event from entry, so each early return below, including the out-of-memory
    // ones, still releases it.
    EventPtr ev(event);
    SessionState *ss = session_state(session);
    append_log(session, "sync_event",
               LogArgs().text("kind", kind_name(ev->kind)).num("signal", ev->signal));
    switch (ev->kind) {
    case TAVO_TEST_EVENT_TIMEOUT:
        return TAVO_STATUS_OK;
    case TAVO_TEST_EVENT_HANDSHAKE: {
        // Without a registered handshake callback the event is dropped with this status, which
        // do_sync_protocol does not look at.
        if (!ss->notify_handshake) return TAVO_SYNC_NO_NOTIFY_CALLBACK;
        IdentityPtr me;
        // With no own identity, me stays empty and the callback receives NULL for it, as the
        // notifyHandshake_t contract allows.
        if (auto own = first_own_identity()) {
            me.reset(identity_from(*own));
            if (!me) return TAVO_OUT_OF_MEMORY;
        }
        IdentityPtr partner(identity_dup(ev->partner));
        // A NULL partner in the event is passed on as NULL; only a failed copy of a non-NULL
        // partner counts as out of memory.
        if (ev->partner && !partner) return TAVO_OUT_OF_MEMORY;
        // The copies stay ours: the callee copies what it keeps.
        TAVO_STATUS st = ss->notify_handshake(me.get(), partner.get(), ev->signal);
        append_log(session, "callback:notifyHandshake",
                   LogArgs().ident("me", me.get()).ident("partner", partner.get())
                       .num("signal", ev->signal).num("status", st));
        // The callback's status is only logged; a handshake event reports success whatever the
        // callee returned.
        return TAVO_STATUS_OK;
    }
    case TAVO_TEST_EVENT_PASSPHRASE: {
        if (!ss->message_to_send) return TAVO_SEND_FUNCTION_NOT_REGISTERED;
        TAVO_STATUS st = ss->message_to_send(nullptr); // a passphrase request
        append_log(session, "callback:messageToSend", LogArgs().msg("msg", nullptr).num("status", st));
        // Unlike the handshake case, the callee's status is returned as is.
        return st;
    }
    }
    // Reached only for a kind outside the three handled ones; ev still frees the event.
    return TAVO_ILLEGAL_VALUE;
}

} // namespace

namespace tavo_engine {

TAVO_STATUS emit_message(TAVO_SESSION session, const char *subject) {
    SessionState *ss = session_state(session);
    // A NULL session state is treated the same as having no send callback.
    if (!ss || !ss->message_to_send) return TAVO_SEND_FUNCTION_NOT_REGISTERED;
    MessagePtr msg(new_message(TAVO_dir_outgoing));
    if (!msg) return TAVO_OUT_OF_MEMORY;
    // Both copy_text calls share ok, so one check after them catches either failure; msg then
    // frees whatever was already set.
    bool ok = true;
    msg->shortmsg = copy_text(subject, &ok);
    msg->longmsg = copy_text("This message was made by the test engine.", &ok);
    if (!ok) return TAVO_OUT_OF_MEMORY;
    // With no own identity, from and to stay unset and the message is still sent.
    if (auto own = first_own_identity()) {
        msg->from = identity_from(*own);
        Tavo_identity *to = identity_from(*own);
        msg->to = to ? new_identity_list(to) : nullptr;
        if (!msg->from || !to || !msg->to) {
            // If the list node could not be made, to is not yet held by msg and must be freed
            // here; once it sits in msg->to it is released with msg.
            if (to && !msg->to) free_identity(to);
            return TAVO_OUT_OF_MEMORY;
        }
    }
    message *handed = msg.release(); // the callee's from here on
    TAVO_STATUS st = ss->message_to_send(handed);
    append_log(session, "callback:messageToSend",
               LogArgs().text("msg", subject).num("status", st));
    return st;
}

TAVO_STATUS inject_event(TAVO_SESSION session, tavo_test_event_kind kind,
                         sync_handshake_signal signal, const Tavo_identity *partner) {
    SessionState *ss = session_state(session);
    if (!ss || !ss->inject_sync_event) return TAVO_SYNC_NO_INJECT_CALLBACK;
    EventPtr ev(tavo_test_new_event(kind, signal));
    if (!ev) return TAVO_OUT_OF_MEMORY;
    // The partner copy is stored inside the event, so free_Sync_event releases it together with
    // the event.
    if (partner && !(ev->partner = identity_dup(partner))) return TAVO_OUT_OF_MEMORY;
    SYNC_EVENT handed = ev.release();
    // A non-zero result means the event was not queued, and the callee did not take it.
    int refused = ss->inject_sync_event(handed, ss->management);
    append_log(session, "callback:inject_sync_event",
               LogArgs().text("kind", kind_name(kind)).num("signal", signal).num("result", refused));
    if (refused) {
        free_Sync_event(handed); // not taken, so still ours
        return TAVO_SYNC_CANNOT_START;
    }
    return TAVO_STATUS_OK;
}

} // namespace tavo_engine

extern "C" {

SYNC_EVENT new_sync_timeout_event(void) {
    return tavo_test_new_event(TAVO_TEST_EVENT_TIMEOUT, SYNC_NOTIFY_TIMEOUT);
}

SYNC_EVENT tavo_test_new_event(tavo_test_event_kind kind, sync_handshake_signal signal) {
    // The zeroed allocation leaves partner NULL, which free_Sync_event relies on when it frees the
    // partner.
    auto *ev = static_cast<SYNC_EVENT>(allocate_zeroed(sizeof(struct Sync_event)));
    if (!ev) return nullptr;
    ev->kind = kind;
    ev->signal = signal;
    // Counts live events; free_Sync_event undoes this with -1.
    live_change(Live::events, 1);
    return ev;
}

// Gives -1 for NULL so that a missing event can be told apart from any real kind.
int tavo_test_event_kind_of(SYNC_EVENT event) { return event ? event->kind : -1; }

void free_Sync_event(SYNC_EVENT event) {
    if (!event) return;
    free_identity(event->partner);
    free(event);
    live_change(Live::events, -1);
}

TAVO_STATUS do_sync_protocol(TAVO_SESSION session) {
    // begin_call can end the call with its own status before the NULL-session check below.
    if (auto st = begin_call(session, "do_sync_protocol", nullptr)) return *st;
    if (!session) return TAVO_ILLEGAL_VALUE;
    SessionState *ss = session_state(session);
    if (!ss->retrieve) return TAVO_SYNC_NO_NOTIFY_CALLBACK;
    // The threshold is read again under the mutex on every round, so a change to it applies from
    // the next wait on.
    for (;;) {
        unsigned int threshold;
        {
            std::lock_guard lock(state().mutex);
            threshold = state().sync_threshold;
        }
        SYNC_EVENT ev = ss->retrieve(ss->management, threshold);
        if (!ev) break; // shutdown
        // The status of each handled event is ignored and the loop goes on until retrieve returns
        // NULL.
        handle_event(session, ev);
    }
    append_log(session, "do_sync_protocol_ended");
    return TAVO_STATUS_OK;
}

TAVO_STATUS do_sync_protocol_step(TAVO_SESSION session, SYNC_EVENT event) {
    // The event is owned before begin_call, so an early return from begin_call or a NULL session
    // still frees it.
    EventPtr ev(event); // taken in every case
    if (auto st = begin_call(session, "do_sync_protocol_step", nullptr,
                             LogArgs().text("event", event ? kind_name(event->kind) : nullptr)))
        return *st;
    if (!session) return TAVO_ILLEGAL_VALUE;
    if (!ev) return TAVO_STATUS_OK;
    return handle_event(session, ev.release());
}

TAVO_STATUS deliverHandshakeResult(TAVO_SESSION session, sync_handshake_result result,
                                   const identity_list *identities) {
    LogArgs args;
    args.num("result", result);
    // Nodes with a NULL ident, such as an empty head, are skipped when logging.
    for (const identity_list *n = identities; n; n = n->next)
        if (n->ident) args.ident("ident", n->ident);
    if (auto st = begin_call(session, "deliverHandshakeResult", nullptr, args)) return *st;
    if (!session) return TAVO_ILLEGAL_VALUE;
    // Only -1, 0 and 1 are accepted; a valid result is checked and nothing is stored.
    if (result < SYNC_HANDSHAKE_CANCEL || result > SYNC_HANDSHAKE_REJECTED) return TAVO_ILLEGAL_VALUE;
    return TAVO_STATUS_OK;
}

TAVO_STATUS leave_device_group(TAVO_SESSION session) {
    if (auto st = begin_call(session, "leave_device_group", nullptr)) return *st;
    if (!session) return TAVO_ILLEGAL_VALUE;
    {
        std::lock_guard lock(state().mutex);
        // Every own identity loses the device-group flag. The lock is dropped before emit_message,
        // which calls into the send callback.
        for (auto &[address, ident] : state().identities)
            if (ident.me) ident.flags &= ~static_cast<identity_flags_t>(TAVO_idf_devicegroup);
    }
    // The send status is ignored, so this returns OK even when no send callback is registered.
    emit_message(session, "leave device group");
    return TAVO_STATUS_OK;
}

static TAVO_STATUS change_sync_flag(TAVO_SESSION session, Tavo_identity *ident, bool enable) {
    const char *fn = enable ? "enable_identity_for_sync" : "disable_identity_for_sync";
    if (auto st = begin_call(session, fn, text_of(ident), LogArgs().ident("ident", ident))) return *st;
    // The address is required because it is the key of the stored identity.
    if (!session || !ident || !ident->address) return TAVO_ILLEGAL_VALUE;
    // The caller's record is changed first, and its flags are then copied to the stored identity
    // with the same address; if no identity is stored under that address, only the caller's record
    // changes.
    if (enable) ident->flags &= ~static_cast<identity_flags_t>(TAVO_idf_not_for_sync);
    else ident->flags |= TAVO_idf_not_for_sync;
    {
        std::lock_guard lock(state().mutex);
        auto it = state().identities.find(ident->address);
        if (it != state().identities.end()) it->second.flags = ident->flags;
    }
    // Only enabling starts a handshake, and inject_event's status is not passed on.
    if (enable) inject_event(session, TAVO_TEST_EVENT_HANDSHAKE, SYNC_NOTIFY_INIT_ADD_OUR_DEVICE, ident);
    return TAVO_STATUS_OK;
}

TAVO_STATUS enable_identity_for_sync(TAVO_SESSION session, Tavo_identity *ident) {
    return change_sync_flag(session, ident, true);
}

TAVO_STATUS disable_identity_for_sync(TAVO_SESSION session, Tavo_identity *ident) {
    return change_sync_flag(session, ident, false);
}

TAVO_STATUS disable_all_sync_channels(TAVO_SESSION session) {
    if (auto st = begin_call(session, "disable_all_sync_channels", nullptr)) return *st;
    if (!session) return TAVO_ILLEGAL_VALUE;
    // Unlike change_sync_flag, this touches only stored own identities and injects no event.
    std::lock_guard lock(state().mutex);
    for (auto &[address, ident] : state().identities)
        if (ident.me) ident.flags |= TAVO_idf_not_for_sync;
    return TAVO_STATUS_OK;
}

} // extern "C"
