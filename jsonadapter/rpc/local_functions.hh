// Functions of the method table that neither the engine nor the adapter library offers.
//
// Thread-safety: all may run on any number of threads at once (startSync and stopSync are
// serialised by the adapter library).
#pragma once

#include <string>

#include "tavo_engine.h"

// The engine's outgoing_message_rating of `msg`, plus in *only_Tavo_partners whether every
// recipient in "to" and "cc" is a Tavo user (communication type 0x7f or 0xff) and the rating is
// at least TAVO_rating_reliable. "bcc" is not examined. A null `msg` gives false. Returns the
// engine's status; the flag is set whatever it is.
TAVO_STATUS outgoing_message_rating_with_partner_info(TAVO_SESSION session, message* msg, TAVO_rating* rating,
                                                      bool* only_Tavo_partners);

// True when `il` holds an identity whose communication type, with bit 0x80 set, is below 0xff
// (signed). Elements without identity (the empty list's head) are passed over; a null list gives
// false. `session` is not used.
bool has_non_Tavo_user(TAVO_SESSION session, const identity_list* il);

// The engine's path of the OpenPGP program. Throws std::runtime_error "getBinaryPath returns
// error: " + the status text when the engine fails or gives no path.
std::string getBinaryPath();

namespace Tavo::mini {

// Start and stop the adapter library's synchronisation thread (nothing when it already runs, or
// does not run).
void startSync();
void stopSync();

}  // namespace Tavo::mini
