#include "json_adapter.hh"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>

#include <boost/variant.hpp>

#include "callback_guard.hh"
#include "constant_time_algo.hh"
#include "engine_handles.hh"
#include "locked_queue.hh"
#include "rpc/json_rpc.hh"
#include "rpc/log_json.hh"
#include "rpc/record_json.hh"
#include "security_token.hh"
#include "session_registry.hh"
#include "webserver.hh"

namespace {

// Any two distinct values: a broken or foreign object is unlikely to hold both.
constexpr std::uint64_t kGuard0 = 0x4a41'6775'6172'6430ULL;
constexpr std::uint64_t kGuard1 = 0x6472'6175'6741'4a31ULL;

// How long a closing call waits between wake-ups of the polls that still wait.
constexpr std::chrono::milliseconds kCloseRetry{333};

// Queues left unpolled are looked for at most this often, so that the look costs nothing per
// event.
constexpr std::chrono::seconds kUnpolledCheck{1};

using Clock = std::chrono::steady_clock;

using EventQueue = utility::locked_queue<js::Object>;

// An event queue's key: a connection thread, or an event-session id. Thread ids sort first.
using EventKey = boost::variant<std::thread::id, std::string>;

struct EventListenerValue {
    // A poller keeps its own pointer while it waits, so a queue outlives its map entry.
    std::shared_ptr<EventQueue> Q = std::make_shared<EventQueue>();
    // When a poll last began or ended: a queue left longer than the client timeout is closed.
    Clock::time_point last_poll = Clock::now();
};

// The calling connection thread's serial number in the session registry; 0 until the thread
// first needs an engine session. A thread id would not do: the system reuses it once the thread
// has ended.
thread_local SessionRegistry::ConnectionId this_connection = 0;

const js::Object& queue_close_event() {
    static const js::Object* const close = new js::Object{js::Pair("queue_close", js::Value(true))};
    return *close;
}

std::string to_log(const EventKey& key) {
    if (const std::thread::id* tid = boost::get<std::thread::id>(&key))
        return Logger::thread_id(std::hash<std::thread::id>{}(*tid));
    if (const std::string* id = boost::get<std::string>(&key)) return "<<" + text_for_log(*id) + ">>";
    return "(?)";
}

// For the listener functions, which the engine calls: nothing may unwind into it.
Logger& listener_log() {
    static Logger* const log = new Logger("JA:listener", Logger::Inherited);
    return *log;
}

// The listeners' reporter: the event they were building is lost.
void report_lost_event(const char* function, TAVO_STATUS status, const char* what) {
    if (status == TAVO_OUT_OF_MEMORY)
        listener_log().error("%s: out of memory, the event is lost.", function);
    else if (what)
        listener_log().error(std::string(function) + ": the event is lost: " + what);
    else
        listener_log().error("%s: unknown exception, the event is lost.", function);
}

}  // namespace

class JsonAdapter::Internal {
public:
    Internal() : Log("JAI", Logger::Inherited) {}

    // Builds one event object and appends a copy to every queue.
    void makeAndDeliverRequest(const char* function_name, const js::Array& params);
    js::Array pollForEvents(const EventKey& key, unsigned timeout_seconds);
    // Wakes the pollers of `key`'s queue and removes it; a session id is forgotten.
    void close_queue(const EventKey& key);
    // Forgets the session ids and closes the queues that no poll has used for longer than the
    // client timeout, unless a poll waits on them. REQUIRES: event_mtx is held.
    void close_unpolled(Clock::time_point now);

    // Set by prepare_run on the main thread; read-only afterwards.
    std::unique_ptr<SessionRegistry> session_registry;
    std::string token;

    std::map<EventKey, EventListenerValue> eventListener;  // guarded by event_mtx
    // Session ids that create_session returned and no poll has named yet, with their creation
    // time. A poll for an id that is neither here nor in eventListener finds the queue closed.
    std::map<std::string, Clock::time_point> new_sessions;  // guarded by event_mtx
    Clock::time_point last_unpolled_check;                  // guarded by event_mtx
    mutable Logger Log;

    std::unique_ptr<Tavo::Webserver> webserver;       // set by prepare_run
    inject_sync_event_t inject_sync_event = nullptr;  // unused
    unsigned request_count = 0;                       // unused
    std::atomic<bool> running{false};
    bool silent = false;                // unused
    bool ignore_session_error = false;  // unused
    bool deliver_html = true;
    int client_session_timeout = 420;  // seconds

    // Guards eventListener and event delivery; taken after the registry's lock, before a
    // queue's lock.
    std::recursive_mutex event_mtx;

    // Lets the main thread wait for shutdown; `running` changes under stop_mtx.
    mutable std::mutex stop_mtx;
    mutable std::condition_variable stopped;
};

void JsonAdapter::Internal::makeAndDeliverRequest(const char* function_name, const js::Array& params) {
    const js::Object event = make_request(function_name, params);
    std::lock_guard<std::recursive_mutex> lock(event_mtx);
    close_unpolled(Clock::now());
    const bool debug = Log.enabled(Logger::Debug);
    if (debug)
        Log << Logger::Debug << "makeAndDeliverRequest: \nRequest: " << json_for_log(js::Value(event))
            << "\nGoes to " << static_cast<unsigned long>(eventListener.size()) << " listener(s).";
    for (auto& [key, listener] : eventListener) {
        if (debug)
            Log << Logger::Debug << " ~~~ " << to_log(key) << " has "
                << static_cast<unsigned long>(listener.Q->size()) << " old events waiting.";
        listener.Q->push_back(event);
    }
}

js::Array JsonAdapter::Internal::pollForEvents(const EventKey& key, unsigned timeout_seconds) {
    Logger L("JAI:poll", Logger::Inherited);
    const bool debug = L.enabled(Logger::Debug);
    js::Array result;
    std::shared_ptr<EventQueue> queue;
    {
        std::lock_guard<std::recursive_mutex> lock(event_mtx);
        const Clock::time_point now = Clock::now();
        close_unpolled(now);
        auto entry = eventListener.find(key);
        if (entry == eventListener.end()) {
            // A session id gets its queue with its first poll, and only when create_session
            // made it: a made-up id would collect every event from now on.
            const std::string* id = boost::get<std::string>(&key);
            if (id != nullptr && new_sessions.erase(*id) == 0) {
                if (debug) L << Logger::Debug << "No session " << to_log(key) << ": closed.";
                result.push_back(queue_close_event());
                return result;
            }
            entry = eventListener.emplace(key, EventListenerValue()).first;
        }
        entry->second.last_poll = now;
        queue = entry->second.Q;
    }
    js::Object event;
    if (const std::size_t n = queue->size(); n > 0) {
        if (debug)
            L << Logger::Debug << static_cast<unsigned long>(n) << " events in queue for key " << to_log(key)
              << ":";
        result.reserve(n);
        // Another poll on the same key may take events meanwhile: stop at an empty queue
        // instead of waiting for more.
        while (result.size() < n && queue->try_pop_front(event)) {
            if (debug)
                L << Logger::Debug << "\t#" << static_cast<unsigned long>(result.size()) << ": "
                  << json_for_log(js::Value(event));
            result.emplace_back(std::move(event));
        }
    } else {
        if (debug)
            L << Logger::Debug << "Queue for key " << to_log(key) << " is empty. I'll block for "
              << timeout_seconds << " seconds.";
        // A poll that does not wait is not counted as waiting, so a closing call does not wait
        // for it.
        const bool got = timeout_seconds == 0 ? queue->try_pop_front(event)
                                              : queue->try_pop_front(event, std::chrono::seconds(timeout_seconds));
        if (got) {
            if (debug) L << Logger::Debug << "Success! Got this event: " << json_for_log(js::Value(event));
            result.emplace_back(std::move(event));
        } else if (debug) {
            L << Logger::Debug << "Timeout. No event after " << timeout_seconds << " seconds arrived. So sad.";
        }
    }
    {
        // The poll has ended: the client's time to the next one starts now.
        std::lock_guard<std::recursive_mutex> lock(event_mtx);
        if (const auto entry = eventListener.find(key); entry != eventListener.end() && entry->second.Q == queue)
            entry->second.last_poll = Clock::now();
    }
    if (debug)
        L << Logger::Debug << "Return array with " << static_cast<unsigned long>(result.size()) << " elements.";
    return result;
}

void JsonAdapter::Internal::close_unpolled(Clock::time_point now) {
    if (now - last_unpolled_check < kUnpolledCheck) return;
    last_unpolled_check = now;
    const Clock::time_point limit = now - std::chrono::seconds(client_session_timeout);
    for (auto it = new_sessions.begin(); it != new_sessions.end();) {
        if (it->second < limit) {
            it = new_sessions.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = eventListener.begin(); it != eventListener.end();) {
        if (it->second.last_poll < limit && it->second.Q->waiting() == 0) {
            Log << Logger::Debug << "Close the queue of " << to_log(it->first) << ": not polled for "
                << client_session_timeout << " seconds.";
            it = eventListener.erase(it);
        } else {
            ++it;
        }
    }
}

void JsonAdapter::Internal::close_queue(const EventKey& key) {
    std::lock_guard<std::recursive_mutex> lock(event_mtx);
    if (const std::string* id = boost::get<std::string>(&key)) new_sessions.erase(*id);
    const auto entry = eventListener.find(key);
    const char* found = entry == eventListener.end() ? "NO" : "1";
    if (const std::string* id = boost::get<std::string>(&key))
        Log << Logger::Debug << "Close session \"" << text_for_log(*id) << "\": " << found
            << " entry in eventListener map for session_id \"" << text_for_log(*id) << "\".";
    else
        Log << Logger::Debug << "Connection Close Callback: " << found << " entry in eventListener map for Thread "
            << boost::get<std::thread::id>(key) << ".";
    if (entry == eventListener.end()) return;

    EventQueue& queue = *entry->second.Q;
    Log.debug("%d listener(s) waiting on event queue", queue.waiting());
    while (queue.waiting() > 0) {
        queue.push_back(queue_close_event());
        std::this_thread::sleep_for(kCloseRetry);
    }
    eventListener.erase(entry);
}

// ---- JsonAdapter ----

const char* const JsonAdapter::BaseUrl = "/ja/0.1/";
JsonAdapter* JsonAdapter::singleton = nullptr;
std::recursive_mutex JsonAdapter::get_instance_mutex;

JsonAdapter::JsonAdapter() : guard_0(kGuard0), i(new Internal), guard_1(kGuard1) {}

JsonAdapter::~JsonAdapter() {
    delete i;
    i = nullptr;
}

JsonAdapter* JsonAdapter::createInstance(JsonAdapter* instance) {
    std::lock_guard<std::recursive_mutex> lock(get_instance_mutex);
    if (singleton == nullptr) singleton = instance;
    return singleton;
}

JsonAdapter* JsonAdapter::getInstance() {
    if (singleton == nullptr) throw std::logic_error("You forgot to call JsonAdapter::createInstance() before!");
    return singleton;
}

void JsonAdapter::check_guard() const {
    if (guard_0 == kGuard0 && guard_1 == kGuard1 && i != nullptr) return;
    char text[127];
    std::snprintf(text, sizeof text, "JS::check_guard failed: guard0=%llu, guard1=%llu this=%p i=%p.\n",
                  static_cast<unsigned long long>(guard_0), static_cast<unsigned long long>(guard_1),
                  static_cast<const void*>(this), static_cast<const void*>(i));
    std::fputs(text, stderr);
    throw std::logic_error(text);
}

Logger::Stream JsonAdapter::Log(Logger::Severity sev) const {
    check_guard();
    return i->Log << sev;
}

JsonAdapter& JsonAdapter::ignore_session_errors(bool b) {
    check_guard();
    i->ignore_session_error = b;
    return *this;
}

JsonAdapter& JsonAdapter::deliver_html(bool b) {
    check_guard();
    i->deliver_html = b;
    return *this;
}

void JsonAdapter::set_client_session_timeout(int seconds) {
    check_guard();
    i->client_session_timeout = seconds;
}

messageToSend_t JsonAdapter::getMessageToSend() const {
    return &JsonAdapter::messageToSend;
}

bool JsonAdapter::verify_security_token(const std::string& token) const {
    check_guard();
    const bool equal = Tavo::constant_time_equal(token, i->token);
    if (!equal)
        i->Log << Logger::Notice << "sec_token=\"" << std::string(kLogMask)
               << "\" (len=" << static_cast<unsigned long>(i->token.size()) << ") is unequal to \""
               << std::string(kLogMask) << "\" (len=" << static_cast<unsigned long>(token.size()) << ")!";
    return equal;
}

void JsonAdapter::cache(const std::string& client_id, const std::string& fn_name,
                        const std::function<void(TAVO_SESSION)>& f) {
    if (!i->session_registry) throw std::logic_error("JsonAdapter::cache() before prepare_run()");
    i->session_registry->add_to_cache(client_id, fn_name, f);
}

void JsonAdapter::prepare_run(const std::string& address, unsigned start_port, unsigned end_port,
                              messageToSend_t mts) {
    check_guard();
    i->session_registry = std::make_unique<SessionRegistry>(mts ? mts : getMessageToSend(), getInjectSyncEvent(),
                                                            i->client_session_timeout);
    // Ports are 16-bit: the range ends at 65535 at the latest and never wraps to 0.
    const unsigned last_port = std::min(end_port, 65535u);
    for (unsigned port = start_port; port <= last_port && !i->webserver; ++port) {
        try {
            i->webserver = make_webserver(address, static_cast<std::uint16_t>(port), i->deliver_html, BaseUrl);
        } catch (...) {
            // taken, or not an address of this host: try the next port
        }
    }
    if (!i->webserver)
        throw std::runtime_error("Cannot bind to a port between " + std::to_string(start_port) + " and " +
                                 std::to_string(end_port) + ".");
    const unsigned port = i->webserver->port();
    i->token = create_security_token(address, port, BaseUrl);
    i->Log << Logger::Debug << "Bound to port " << port << ", sec_token=\"" << std::string(kLogMask) << "\".";
}

void JsonAdapter::run() {
    try {
        check_guard();
        Logger L("JA:run", Logger::Inherited);
        L << Logger::Info << "This is " << static_cast<const void*>(this) << ", thread id "
          << std::this_thread::get_id() << ".";
        if (L.enabled(Logger::Debug)) L << Logger::Debug << "Registry:\n" << i->session_registry->to_string();
        {
            std::lock_guard<std::mutex> lock(i->stop_mtx);
            i->running = true;
        }
        i->webserver->run();
    } catch (const std::exception& e) {
        i->Log << Logger::Error << "Exception in JsonAdapter::run(): \"" << e.what() << "\"";
        throw;
    }
}

bool JsonAdapter::running() const {
    return i->running;
}

void JsonAdapter::wait_for_shutdown(std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(i->stop_mtx);
    i->stopped.wait_for(lock, limit, [this] { return !i->running; });
}

void JsonAdapter::shutdown(timeval*) {
    check_guard();
    i->Log << Logger::Debug << "JS::shutdown() was called.";
    {
        std::lock_guard<std::mutex> lock(i->stop_mtx);
        i->running = false;
    }
    i->stopped.notify_all();
    if (i->webserver) i->webserver->shutdown();
}

void JsonAdapter::shutdown_now() {
    shutdown(nullptr);
}

ServerVersion JsonAdapter::version() {
    return server_version();
}

TAVO_SESSION JsonAdapter::getSessionForThread(const std::string& client_id) {
    JsonAdapter* ja = getInstance();
    if (!ja->i->session_registry)
        throw std::logic_error("JsonAdapter::getSessionForThread() before prepare_run()");
    SessionRegistry& registry = *ja->i->session_registry;
    if (this_connection == 0) this_connection = registry.new_connection();
    return registry.get(this_connection, client_id);
}

TAVO_SESSION JsonAdapter::session_for_thread(const std::string& client_id) {
    return getSessionForThread(client_id);
}

TAVO_STATUS JsonAdapter::messageToSend(message* msg) {
    const Tavo::MessagePtr owned(msg);  // the dispatcher's copy is ours from here on
    return Tavo::guard_callback(
        "messageToSend",
        [&owned] {
            testMessageToSend(owned.get());
            return TAVO_STATUS_OK;
        },
        report_lost_event);
}

TAVO_STATUS JsonAdapter::testMessageToSend(message* msg) {
    js::Array params{to_json<message*>(msg)};
    getInstance()->i->makeAndDeliverRequest("messageToSend", params);
    return TAVO_STATUS_OK;
}

TAVO_STATUS JsonAdapter::notifyHandshake(Tavo_identity* me, Tavo_identity* partner, sync_handshake_signal signal) {
    const Tavo::IdentityPtr owned_me(me);  // the dispatcher's copies are ours from here on
    const Tavo::IdentityPtr owned_partner(partner);
    return Tavo::guard_callback(
        "notifyHandshake",
        [&] {
            js::Array params{to_json<Tavo_identity*>(owned_me.get()), to_json<Tavo_identity*>(owned_partner.get()),
                             to_json<sync_handshake_signal>(signal)};
            getInstance()->i->makeAndDeliverRequest("notifyHandshake", params);
            return TAVO_STATUS_OK;
        },
        report_lost_event);
}

std::string JsonAdapter::create_session() {
    JsonAdapter* ja = getInstance();
    ja->check_guard();
    Internal& internal = *ja->i;
    std::string id = create_random_token(12);
    std::lock_guard<std::recursive_mutex> lock(internal.event_mtx);
    const Clock::time_point now = Clock::now();
    internal.close_unpolled(now);
    internal.new_sessions.emplace(id, now);
    return id;
}

js::Array JsonAdapter::pollForEvents2(const std::string& session_id, unsigned timeout_seconds) {
    check_guard();
    return i->pollForEvents(EventKey(session_id), timeout_seconds);
}

js::Array JsonAdapter::pollForEvents(unsigned timeout_seconds) {
    check_guard();
    return i->pollForEvents(EventKey(std::this_thread::get_id()), timeout_seconds);
}

void JsonAdapter::close_session(const std::string& session_id) {
    check_guard();
    i->close_queue(EventKey(session_id));
}

void JsonAdapter::connection_close_cb() {
    check_guard();
    i->close_queue(EventKey(std::this_thread::get_id()));
    if (this_connection != 0 && i->session_registry) i->session_registry->release(this_connection);
    this_connection = 0;
}
