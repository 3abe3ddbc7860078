// Class-form log lines for the group drivers, which must never let an exception out: a line
// that cannot be built (out of memory) is dropped, so logging never changes an outcome.
#ifndef TAVO_ADAPTER_GROUP_LOG_HH
#define TAVO_ADAPTER_GROUP_LOG_HH

#include <exception>
#include <string_view>

#include "std_utils.hh"
#include "tavo_log.hh"

namespace Tavo::Adapter {

inline void log_class_line(const TavoLog::TavoLogger& logger, std::string_view function,
                           std::string_view msg) noexcept {
    try {
        logger.logRaw(TavoLog::class_line(logger, function, msg));
    } catch (...) {
    }
}

// The exception and those nested in it, one line each.
inline void log_class_exception(const TavoLog::TavoLogger& logger, std::string_view function,
                                const std::exception& e) noexcept {
    try {
        logger.logRaw(TavoLog::class_line(logger, function, Utils::nested_exception_to_string(e, 0, "")));
    } catch (...) {
    }
}

}  // namespace Tavo::Adapter

#endif  // TAVO_ADAPTER_GROUP_LOG_HH
