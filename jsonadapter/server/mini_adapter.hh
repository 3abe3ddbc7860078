// The server's concrete adapter object: JsonAdapter tied to the adapter library's
// synchronisation thread and its queueing injector, and to the server's URL handlers (ev_server).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "json_adapter.hh"

namespace Tavo::mini {

class Adapter : public JsonAdapter {
public:
    // Makes a new Adapter the singleton unless there is one already (the new one is then
    // discarded) and returns the singleton; std::bad_cast when it is of another class.
    static Adapter* createInstance();

    ~Adapter() override = default;

    // Tavo::Adapter::sync_thread_id().
    std::thread::id get_sync_thread_id() const override;
    // Tavo::Adapter::_cb_inject_sync_event_enqueue_sync_event.
    inject_sync_event_t getInjectSyncEvent() const override;
    // An ev_server.
    std::unique_ptr<Tavo::Webserver> make_webserver(const std::string& address, std::uint16_t port,
                                                    bool deliver_html, const std::string& base_url) const override;

private:
    Adapter() = default;
};

}  // namespace Tavo::mini
