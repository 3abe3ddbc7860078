/*
 * Implements the module-level message functions. encrypt_message and decrypt_message hand a
 * Message's record to the engine with the thread's session and wrap the result, taking care never
 * to own a result that is the source record itself. incoming_message parses MIME text and
 * completes its identities through the same field getters and setters Message uses, so each
 * completed identity is written back through the setter.
 */
#include "message_api.hh"

#include <stdexcept>

#include <boost/python/def.hpp>
#include <boost/python/extract.hpp>

#include "engine_handles.hh"
#include "fields.hh"
#include "session.hh"
#include "status.hh"

namespace Tavo::PythonAdapter {

namespace py = boost::python;

namespace {

// `ident` after update_identity completed it in place; the status is not looked at.
Identity update_identity_helper(Identity ident)
{
    // Only the address is required, and update_identity's status is dropped, so a failing engine
    // call does not raise here.
    if (ident.address().empty())
        throw std::runtime_error("at least address needed");
    ::update_identity(Adapter::session(), ident);
    return ident;
}

// A new list of the same Identity objects, each completed as by update_identity_helper.
py::list update_identity_list_helper(const py::list& identities)
{
    py::list result;
    const py::ssize_t length = py::len(identities);
    for (py::ssize_t i = 0; i < length; ++i) {
        const py::object item = identities[i];
        // Each item is completed in place and the same object appended, so the caller's Identity
        // objects see the changes. An item that is not an Identity raises TypeError partway
        // through, after the earlier items were already completed.
        update_identity_helper(py::extract<Identity&>(item)());
        result.append(item);
    }
    return result;
}

// Completes a message's identity field through its getter and setter; a message without that
// identity stays without it. The setter runs update_identity once more on its own copy.
void complete_identity(Tavo_identity*& field)
{
    if (!field)
        return;
    const Identity completed = update_identity_helper(identity_attr(field));
    identity_attr(field, py::object(completed));
}

void complete_identities(identity_list*& field)
{
    identitylist_attr(field, update_identity_list_helper(identitylist_attr(field)));
}

}  // namespace

Message encrypt_message(Message src, const py::list& extra_keys, int enc_format, int flags)
{
    message& record = src.record();
    const Identity sender = identity_attr(record.from);
    if (sender.address().empty())
        throw std::invalid_argument("encrypt_message: src.from_.address empty");
    if (sender.username().empty())
        throw std::invalid_argument("encrypt_message: src.from_.username empty");
    // Before anything changes: a key that is not text refuses the call.
    StringListPtr extra = to_stringlist(extra_keys);
    // The default user id is written into the shared record, so the caller's Message keeps it even
    // when encryption then fails.
    if (sender.user_id().empty())
        str_attr(record.from->user_id, sender.address());

    message* encrypted = nullptr;
    const TAVO_STATUS status =
        ::encrypt_message(Adapter::session(), &record, extra.get(), &encrypted,
                          static_cast<TAVO_enc_format>(enc_format), static_cast<unsigned>(flags));
    // The engine may answer with the source itself, which stays src's.
    MessagePtr result(encrypted == &record ? nullptr : encrypted);
    // The extra keys are released before the status check, so they are freed on both paths.
    extra.reset();
    _throw_status(status);
    // With no separate result, whether null or the source itself, the caller gets a deep copy, so
    // the returned Message never shares src's record.
    if (!result)
        return Message(static_cast<const message*>(&record));
    return Message(std::move(result));
}

py::tuple decrypt_message(Message src, int flags)
{
    message& record = src.record();
    message* decrypted = nullptr;
    stringlist_t* keylist = nullptr;
    TAVO_rating rating = TAVO_rating_undefined;
    // flags is both input and output; the engine's updated value comes back as the fourth tuple
    // item.
    unsigned flags_io = static_cast<unsigned>(flags);
    const TAVO_STATUS status = ::decrypt_message(Adapter::session(), &record, &decrypted,
                                                 &keylist, &rating, &flags_io);
    // The keylist is owned before the status check, so it is freed when _throw_status throws.
    MessagePtr result(decrypted == &record ? nullptr : decrypted);
    StringListPtr keys(keylist);
    _throw_status(status);
    const py::list key_list = from_stringlist(keys.get());
    // With no separate result, src is returned itself, still sharing its record with the caller.
    const Message out = result ? Message(std::move(result)) : src;
    return py::make_tuple(out, key_list, rating, flags_io);
}

TAVO_color _color(int rating)
{
    return color_from_rating(static_cast<TAVO_rating>(rating));
}

Message outgoing_message(Identity me)
{
    if (me.address().empty() || me.user_id().empty())
        throw std::runtime_error("at least address and user_id of own user needed");
    ::myself(Adapter::session(), me);
    // myself's status is dropped. The message's sender is a copy of me as completed.
    return Message(TAVO_dir_outgoing, &me);
}

Message incoming_message(const SizedUtf8Text& mime_text)
{
    Message msg(mime_text);
    message& record = msg.record();
    // The constructor set the direction to outgoing, so it is switched here before any identity is
    // completed.
    record.dir = TAVO_dir_incoming;
    complete_identity(record.from);
    complete_identity(record.recv_by);
    complete_identities(record.to);
    complete_identities(record.cc);
    complete_identities(record.reply_to);
    return msg;
}

void def_message_functions()
{
    py::def("incoming_message", &incoming_message,
            "msg = incoming_message(mime_text)\n"
            "\n"
            "create an incoming message from a MIME text");
    py::def("outgoing_message", &outgoing_message,
            "msg = outgoing_message(ident)\n"
            "\n"
            "create an outgoing message using an own identity");
    py::def("color", &_color,
            "c = color(rating)\n"
            "\n"
            "calculate color value out of rating. Returns TAVO_color");
}

}  // namespace Tavo::PythonAdapter
