/*
 * Checks a seconds count against the range a timestamp record can hold before asking the engine
 * for one, so that a null from new_timestamp can only mean lack of memory.
 */
#include "timestamp_range.hh"

#include <ctime>
#include <new>
#include <stdexcept>
#include <string>

namespace Tavo {

TimestampPtr make_timestamp(std::int64_t seconds, std::string_view shown)
{
    if (seconds < kEarliestTimestamp || seconds > kLatestTimestamp)
        throw std::overflow_error("Time " + (shown.empty() ? std::to_string(seconds) : std::string(shown)) +
                                  " is out of range: a timestamp holds the seconds from " +
                                  std::to_string(kEarliestTimestamp) + " to " +
                                  std::to_string(kLatestTimestamp));
    TimestampPtr stamp(new_timestamp(static_cast<time_t>(seconds)));
    if (!stamp)
        throw std::bad_alloc();
    return stamp;
}

}  // namespace Tavo
