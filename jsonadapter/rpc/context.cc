/*
 * Implements the per-call Context: it forwards cached configuration calls to the adapter under the
 * call's client id, and it keeps byte lengths keyed by parameter position.
 */
#include "context.hh"

#include <stdexcept>

#include "logger.hh"

namespace {

Logger& logger() {
    static Logger* const log = new Logger("ctx");
    return *log;
}

}  // namespace

void Context::cache(const std::string& fn_name, const std::function<void(TAVO_SESSION)>& f) {
    ja->cache(client_id(), fn_name, f);
}

void Context::store(int position, std::size_t value) {
    logger().debug("Store value %zu for position %d.", value, position);
    // emplace leaves an existing entry unchanged, so a second store for the same position is
    // ignored.
    obj_store.emplace(position, value);
}

std::size_t Context::retrieve(int position) {
    const auto found = obj_store.find(position);
    if (found == obj_store.end()) {
        logger().error("There is no value stored at position " + std::to_string(position) + "!");
        // The text that clients have always seen for this failure.
        throw std::out_of_range("map::at:  key not found");
    }
    logger().debug("Retrieve value %zu for position %d.", found->second, position);
    return found->second;
}
