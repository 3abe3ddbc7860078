/*
 * Returns early for out-of-memory or while the adapter log is off; otherwise logs one line from
 * _file with the exception text.
 */
#include "callback_guard.hh"

#include "tavo_log.hh"

namespace Tavo {

void AdapterLogReport::operator()(const char* where, TAVO_STATUS status, const char* what) const
{
    if (status == TAVO_OUT_OF_MEMORY || !Adapter::TavoLog::get_enabled())
        return;
    Adapter::TavoLog::log(
        Adapter::TavoLog::function_line(_file, where, what ? what : "unknown exception"));
}

}  // namespace Tavo
