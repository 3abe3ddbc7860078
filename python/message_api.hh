// Message functions: encryption and decryption (behind Message.encrypt and Message.decrypt),
// the colour of a rating, and new outgoing and incoming messages. Engine calls use the calling
// thread's session.
#pragma once

#include <string>

#include <boost/python/list.hpp>
#include <boost/python/tuple.hpp>

#include "identity.hh"
#include "message.hh"
#include "text.hh"
#include "tavo_engine.h"

namespace Tavo::PythonAdapter {

// The encrypted message, always a record of its own: when the engine gives none back, or gives
// back `src` itself, a copy of `src`. The sender needs an address and a username; an empty user
// id of the sender becomes its address in `src`'s record (which the caller shares), once the extra
// keys were taken as texts (else nothing changes). Decryption
// and verification outcomes (TAVO_UNENCRYPTED and the like) do not raise.
Message encrypt_message(Message src, const boost::python::list& extra_keys, int enc_format,
                        int flags);
// (message, key list, rating, flags). The message is the decrypted record, or `src` itself
// (shared) when the engine gives none back.
boost::python::tuple decrypt_message(Message src, int flags);

TAVO_color _color(int rating);
// A new outgoing message whose sender is a copy of `me`, after myself completed `me` (its
// status is not looked at). Needs an address and a user id (std::runtime_error).
Message outgoing_message(Identity me);
// A new incoming message parsed from MIME text; its sender, receiver and the identities of to,
// cc and reply_to are completed by the engine (bcc stays as parsed).
Message incoming_message(const SizedUtf8Text& mime_text);

// Registers incoming_message, outgoing_message and color in the current scope.
void def_message_functions();

}  // namespace Tavo::PythonAdapter
