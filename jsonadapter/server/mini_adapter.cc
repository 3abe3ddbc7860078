/*
 * Makes the server's Adapter the JsonAdapter singleton and supplies what JsonAdapter asks of it:
 * the sync thread's id, the event injector and an ev_server for the web server.
 */
#include "mini_adapter.hh"

#include <memory>
#include <typeinfo>

#include "ev_server.hh"
#include "sync.hh"

namespace Tavo::mini {

Adapter* Adapter::createInstance() {
    std::unique_ptr<Adapter> fresh(new Adapter);
    JsonAdapter* const singleton = JsonAdapter::createInstance(fresh.get());
    // When another object was already the singleton, `fresh` keeps ownership and deletes the
    // unused Adapter on return or on the throw below.
    if (singleton == fresh.get()) fresh.release();  // the singleton lives until the process ends
    Adapter* const adapter = dynamic_cast<Adapter*>(singleton);
    if (adapter == nullptr) throw std::bad_cast();
    return adapter;
}

std::thread::id Adapter::get_sync_thread_id() const {
    return Tavo::Adapter::sync_thread_id();
}

inject_sync_event_t Adapter::getInjectSyncEvent() const {
    return &Tavo::Adapter::_cb_inject_sync_event_enqueue_sync_event;
}

std::unique_ptr<Tavo::Webserver> Adapter::make_webserver(const std::string& address, std::uint16_t port,
                                                         bool deliver_html, const std::string& base_url) const {
    return std::make_unique<ev_server>(address, port, deliver_html, base_url);
}

}  // namespace Tavo::mini
