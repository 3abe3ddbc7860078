/*
 * Implements the Python class Message over an engine message record shared through MessageRecord.
 * The constructors create, parse, copy or take over a record and pass it through share, so a null
 * record becomes std::bad_alloc. Property accessors reach the record's fields through the
 * fields.hh converters. The methods hand the record to engine calls with the thread's session and
 * turn statuses into exceptions. The attachments getter and setter meet in
 * MessageRecord::attachments_in_use, a weak pointer to the AttachmentList that live Blobs hold, so
 * replacing the list can park the old one with those Blobs instead of freeing it under them.
 */
#include "message.hh"

#include <cstdlib>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/python/args.hpp>
#include <boost/python/class.hpp>
#include <boost/python/extract.hpp>
#include <boost/python/init.hpp>

#include "blob.hh"
#include "fields.hh"
#include "message_api.hh"
#include "session.hh"
#include "status.hh"

namespace Tavo::PythonAdapter {

namespace py = boost::python;

namespace {

// The statuses of the two MIME functions as exceptions; `call` names the function.
void throw_mime_status(TAVO_STATUS status, const std::string& call)
{
    // OK returns normally, so callers can run this right after the engine call. Any other status
    // throws, and a status without a case of its own keeps its number in the text: a status of 7
    // from decoding reads "mime_decode_message: unknown error (7)".
    switch (status) {
    case TAVO_STATUS_OK:
        return;
    case TAVO_OUT_OF_MEMORY:
        throw std::bad_alloc();
    case TAVO_BUFFER_TOO_SMALL:
        throw std::runtime_error(call + ": buffer too small");
    case TAVO_CANNOT_CREATE_TEMP_FILE:
        throw std::runtime_error(call + ": cannot create temp file");
    default:
        throw std::runtime_error(call + ": unknown error (" +
                                 std::to_string(static_cast<int>(status)) + ")");
    }
}

// A null record is turned into std::bad_alloc here, so MessageRecord::msg is never null for any
// constructor that goes through share.
std::shared_ptr<MessageRecord> share(MessagePtr record)
{
    if (!record)
        throw std::bad_alloc();
    return std::make_shared<MessageRecord>(std::move(record));
}

// Stops at the end of the list or at the first node with no identity. Both a null list and a head
// node whose ident is null count 0.
std::size_t identity_count(const identity_list* list)
{
    std::size_t count = 0;
    for (; list && list->ident; list = list->next)
        ++count;
    return count;
}

// Property accessors over the record's fields, one instance per field.
template <char* message::*Field>
std::string get_text(Message& m)
{
    // Each template instance is bound to one member pointer at compile time:
    // get_text<&message::id> reads record().id. How null, empty and owned strings convert is left
    // to str_attr.
    return str_attr(m.record().*Field);
}
template <char* message::*Field>
void set_text(Message& m, const Utf8Text& value)
{
    str_attr(m.record().*Field, value);
}
template <timestamp* message::*Field>
long get_time(Message& m)
{
    return timestamp_attr(m.record().*Field);
}
template <timestamp* message::*Field>
void set_time(Message& m, long value)
{
    timestamp_attr(m.record().*Field, value);
}
template <Tavo_identity* message::*Field>
Identity get_identity(Message& m)
{
    return identity_attr(m.record().*Field);
}
template <Tavo_identity* message::*Field>
void set_identity(Message& m, const py::object& value)
{
    identity_attr(m.record().*Field, value);
}
template <identity_list* message::*Field>
py::list get_identities(Message& m)
{
    return identitylist_attr(m.record().*Field);
}
template <identity_list* message::*Field>
void set_identities(Message& m, const py::list& value)
{
    identitylist_attr(m.record().*Field, value);
}
template <stringlist_t* message::*Field>
py::list get_texts(Message& m)
{
    return strlist_attr(m.record().*Field);
}
template <stringlist_t* message::*Field>
void set_texts(Message& m, const py::list& value)
{
    strlist_attr(m.record().*Field, value);
}

// The one- and two-argument forms of Message.encrypt.
Message encrypt_with_keys(Message& m, const py::list& extra_keys)
{
    // Format 0 passes through _encrypt, which maps it to PGP/MIME, so encrypt(keys) and
    // encrypt(keys, 0) behave alike; flags stay 0.
    return m._encrypt(extra_keys, 0, 0);
}
Message encrypt_with_format(Message& m, const py::list& extra_keys, int enc_format)
{
    return m._encrypt(extra_keys, enc_format, 0);
}

int get_dir(Message& m)
{
    // dir and enc_format are plain ints in Python; the setters cast the given int straight to the
    // engine enum.
    return static_cast<int>(m.record().dir);
}
void set_dir(Message& m, int value)
{
    m.record().dir = static_cast<TAVO_msg_direction>(value);
}
int get_enc_format(Message& m)
{
    return static_cast<int>(m.record().enc_format);
}
void set_enc_format(Message& m, int value)
{
    m.record().enc_format = static_cast<TAVO_enc_format>(value);
}
py::dict get_opt_fields(Message& m)
{
    return strdict_attr(m.record().opt_fields);
}
void set_opt_fields(Message& m, const py::dict& value)
{
    strdict_attr(m.record().opt_fields, value);
}

}  // namespace

// _record is built in the initializer list, before the body runs. If identity_dup fails and the
// body throws, the member's destructor frees the new record.
Message::Message(int dir, Identity* from)
    : _record(share(MessagePtr(new_message(static_cast<TAVO_msg_direction>(dir)))))
{
    if (from) {
        // The Identity converts to its engine record, and the sender becomes identity_dup's result
        // from it rather than that record itself.
        const Tavo_identity* sender = *from;
        _record->msg->from = identity_dup(sender);
        if (!_record->msg->from)
            throw std::bad_alloc();
    }
}

// MessagePtr owns whatever record the decoder produced before the status is checked, so that
// record is freed when throw_mime_status throws. A successful parse that yields no record falls
// back to an empty message. In both cases the direction is outgoing.
Message::Message(const std::string& mime_text)
{
    message* parsed = nullptr;
    const TAVO_STATUS status =
        mime_decode_message(mime_text.data(), mime_text.size(), &parsed, nullptr);
    MessagePtr record(parsed);
    throw_mime_status(status, "mime_decode_message");
    if (record)
        record->dir = TAVO_dir_outgoing;
    else
        record.reset(new_message(TAVO_dir_outgoing));
    _record = share(std::move(record));
}

// A null from message_dup reaches share and becomes std::bad_alloc.
Message::Message(const message* record) : _record(share(MessagePtr(message_dup(record)))) {}

Message::Message(MessagePtr record) : _record(share(std::move(record))) {}

// A sender address is required before encoding; Boost.Python shows std::out_of_range as
// IndexError. TextPtr owns the encoded text before the status check, so it is freed on the error
// path too. require_output is applied to the text before it is copied into the returned string.
std::string Message::_str() const
{
    const message& m = record();
    if (!m.from || !m.from->address || !*m.from->address)
        throw std::out_of_range(".from_.address missing");
    char* encoded = nullptr;
    const TAVO_STATUS status = mime_encode_message(&m, false, &encoded, false);
    TextPtr text(encoded);
    throw_mime_status(status, "mime_encode_message");
    return std::string(require_output(text.get(), "mime_encode_message"));
}

std::string Message::_repr() const
{
    // Goes through _str, so repr fails the same way as str when the message has no sender address.
    return "Message(" + repr(_str()) + ")";
}

py::tuple Message::attachments()
{
    // Every Blob handed out while any of them lives shares one AttachmentList. A new one is made
    // only when none is alive, and it holds the record so the message outlives its Blobs.
    std::shared_ptr<AttachmentList> list = _record->attachments_in_use.lock();
    if (!list) {
        list = std::make_shared<AttachmentList>();
        list->record = _record;
        _record->attachments_in_use = list;
    }
    py::list blobs;
    // The loop stops at the first node without a value, so a list made of an empty head node gives
    // an empty tuple.
    for (bloblist_t* node = record().attachments; node && node->value; node = node->next)
        blobs.append(std::make_shared<Blob>(node, list));
    return py::tuple(blobs);
}

void Message::attachments(const py::list& value)
{
    // Hold every item first: fetching an item can run Python code (a list subclass), which must
    // neither free a Blob already fetched nor change one already checked.
    std::vector<py::object> items;
    // The length is read once, and each item is taken by index into a vector that keeps a
    // reference to it.
    const py::ssize_t length = py::len(value);
    items.reserve(static_cast<std::size_t>(length));
    for (py::ssize_t i = 0; i < length; ++i)
        items.emplace_back(value[i]);

    // From here on no Python code runs until the data has moved. Check everything before
    // anything changes.
    std::vector<Blob*> blobs;
    // The set compares node addresses, so it catches the same Blob listed twice and also two Blob
    // objects made over the same node by separate getter calls. For [b, b] the second item fails
    // before anything is allocated.
    std::set<const bloblist_t*> nodes;
    for (const py::object& item : items) {
        // An item that is not a Blob raises TypeError here, while nothing has changed yet.
        Blob& blob = py::extract<Blob&>(item)();
        if (!blob.node().value)
            throw std::invalid_argument("Blob has no data");
        if (!nodes.insert(&blob.node()).second)
            throw std::invalid_argument("Blob given twice");
        blobs.push_back(&blob);
    }

    // The new list starts as an empty head node. Each bloblist_add result becomes the start of the
    // next add, and a null result means the add failed.
    BlobListPtr list(new_bloblist(nullptr, 0, nullptr, nullptr));
    if (!list)
        throw std::bad_alloc();
    // Until the move the data belongs to the Blobs: a list given up must not free it.
    const auto give_up_list = [&list] {
        // Nulling value on every node already added keeps the list's destructor away from the
        // buffers that still belong to the Blobs.
        for (bloblist_t* added = list.get(); added; added = added->next)
            added->value = nullptr;
        list.reset();
    };
    bloblist_t* tail = list.get();
    for (Blob* blob : blobs) {
        const bloblist_t& node = blob->node();
        // Pointer and size go in as they are, so the new node and the Blob share one buffer until
        // the Blobs are emptied below.
        tail = bloblist_add(tail, node.value, node.size, node.mime_type, node.filename);
        if (!tail) {
            give_up_list();
            throw std::bad_alloc();
        }
    }

    // A live view would read the data after it moved: decided at the move itself.
    for (Blob* blob : blobs) {
        // This check sits after the list is built and just before the Blobs are emptied, with no
        // Python code in between. A single exported Blob cancels the whole move, and
        // PyErr_SetString plus throw_error_already_set raise it as BufferError.
        if (blob->exported()) {
            give_up_list();
            PyErr_SetString(PyExc_BufferError, "Blob data is shown by a buffer view");
            py::throw_error_already_set();
        }
    }

    // The data is the new list's now: empty the Blobs.
    for (Blob* blob : blobs) {
        // value is nulled rather than freed, because the new list now holds that buffer. The
        // Blob's mime_type and filename are released with std::free.
        bloblist_t& node = blob->node();
        node.value = nullptr;
        node.size = 0;
        std::free(node.mime_type);
        node.mime_type = nullptr;
        std::free(node.filename);
        node.filename = nullptr;
    }

    // The old list is wrapped before the swap, so it is freed when this call ends unless live
    // Blobs still point into it.
    BlobListPtr old(record().attachments);
    record().attachments = list.release();
    // Blobs taken from the old list keep it until the last of them goes.
    if (std::shared_ptr<AttachmentList> in_use = _record->attachments_in_use.lock()) {
        in_use->retired = std::move(old);
        // Cutting the link both ways makes the next getter call build a fresh AttachmentList for
        // the new list, while the old Blobs keep only the retired list.
        in_use->record.reset();
        _record->attachments_in_use.reset();
    }
}

void Message::remove_opt_field(const Utf8Text& name)
{
    // The engine's status goes through _throw_status; the name is passed as a UTF-8 C string.
    _throw_status(message_remove_opt_field(Adapter::session(), &record(), name.c_str()));
}

void Message::set_opt_field(const Utf8Text& name, const Utf8Text& value)
{
    _throw_status(
        message_set_opt_field(Adapter::session(), &record(), name.c_str(), value.c_str()));
}

// The checks run in a fixed order (direction, completeness, ownership), so an outgoing message
// fails with "message not incoming" whatever identity is given. The copy is made before the old
// recv_by is freed, so a failed identity_dup leaves the message unchanged.
void Message::set_recv_by(Identity& identity)
{
    message& m = record();
    if (m.dir != TAVO_dir_incoming)
        throw std::invalid_argument("message not incoming");
    if (identity.address().empty() || identity.user_id().empty())
        throw std::invalid_argument("identity incomplete");
    if (identity.user_id() != TAVO_OWN_USERID)
        throw std::invalid_argument("identity non-own");
    const Tavo_identity* own = identity;
    IdentityPtr copy(identity_dup(own));
    if (!copy)
        throw std::bad_alloc();
    free_identity(m.recv_by);
    m.recv_by = copy.release();
}

Message Message::encrypt()
{
    // Passes PGP/MIME directly; _encrypt would map format 0 to the same format.
    return encrypt_message(*this, py::list(), TAVO_enc_PGP_MIME, 0);
}

Message Message::_encrypt(const py::list& extra_keys, int enc_format, int flags)
{
    // Asking for TAVO_enc_none still encrypts, as PGP/MIME; any other value goes to
    // encrypt_message as given.
    if (enc_format == TAVO_enc_none)
        enc_format = TAVO_enc_PGP_MIME;
    return encrypt_message(*this, extra_keys, enc_format, flags);
}

py::tuple Message::decrypt(int flags)
{
    return decrypt_message(*this, flags);
}

TAVO_rating Message::outgoing_rating()
{
    // Everything is checked before any engine call. Recipients are counted in to and cc only, so a
    // message whose only recipients are in bcc is refused. myself is then given m.from itself, so
    // whatever it completes stays in the record and is seen by the rating.
    message& m = record();
    if (m.dir != TAVO_dir_outgoing)
        throw std::invalid_argument("Message.dir must be outgoing");
    const Identity from = identity_attr(m.from);
    if (from.address().empty())
        throw std::invalid_argument("from.address needed");
    if (from.username().empty())
        throw std::invalid_argument("from.username needed");
    if (identity_count(m.to) + identity_count(m.cc) == 0)
        throw std::invalid_argument("either to or cc needed");
    const TAVO_SESSION session = Adapter::session();
    _throw_status(myself(session, m.from));
    TAVO_rating rating = TAVO_rating_undefined;
    _throw_status(outgoing_message_rating(session, &m, &rating));
    return rating;
}

TAVO_color Message::outgoing_color()
{
    // Computes the rating first, so the same argument errors apply, and then maps it with
    // color_from_rating.
    return color_from_rating(outgoing_rating());
}

Message Message::copy() const
{
    // Goes through the const message* constructor, so the copy gets a record of its own and no
    // shared attachment list. The C++ copy constructor, by contrast, shares the record.
    return Message(&record());
}

Message Message::deepcopy(const py::dict&) const
{
    // The memo dict is not consulted: copy() already duplicates the whole record, so __deepcopy__
    // and __copy__ return the same kind of result.
    return copy();
}

void def_message_class()
{
    // The first init takes dir and from as optional arguments, using the constructor's defaults,
    // and the second takes SizedUtf8Text for the MIME constructor. The attachments member pointers
    // are cast to pick the getter and setter overloads. Boost.Python tries overloads from the last
    // registered back to the first, so each encrypt call reaches the one that fits its argument
    // count.
    py::class_<Message>("Message",
                        "Message(dir=1, from=None)\n"
                        "\n"
                        "new Tavo message\n"
                        "\n"
                        "   dir         1 for outgoing, 2 for incoming\n"
                        "   from        Identity() of sender\n"
                        "\n"
                        "Message(mime_text)\n"
                        "\n"
                        "new incoming Tavo message\n"
                        "\n"
                        "   mime_text       text in Multipurpose Internet Mail Extensions format\n",
                        py::init<py::optional<int, Identity*>>())
        .def(py::init<SizedUtf8Text>())
        .def("__str__", &Message::_str,
             "the string representation of a Message is it's MIME text")
        .def("__repr__", &Message::_repr)
        .add_property("dir", &get_dir, &set_dir, "0: incoming, 1: outgoing message")
        .add_property("id", &get_text<&message::id>, &set_text<&message::id>, "message ID")
        .add_property("shortmsg", &get_text<&message::shortmsg>, &set_text<&message::shortmsg>,
                      "subject or short message")
        .add_property("longmsg", &get_text<&message::longmsg>, &set_text<&message::longmsg>,
                      "body or long version of message")
        .add_property("longmsg_formatted", &get_text<&message::longmsg_formatted>,
                      &set_text<&message::longmsg_formatted>,
                      "HTML body or fromatted long version of message")
        .add_property("attachments", static_cast<py::tuple (Message::*)()>(&Message::attachments),
                      static_cast<void (Message::*)(const py::list&)>(&Message::attachments),
                      "tuple of Blobs with attachments; setting moves Blobs to attachment tuple")
        .add_property("sent", &get_time<&message::sent>, &set_time<&message::sent>,
                      "time when message was sent in UTC seconds since epoch")
        .add_property("recv", &get_time<&message::recv>, &set_time<&message::recv>,
                      "time when message was received in UTC seconds since epoch")
        .add_property("from_", &get_identity<&message::from>, &set_identity<&message::from>,
                      "identity where message is from")
        .add_property("recv_by", &get_identity<&message::recv_by>,
                      &set_identity<&message::recv_by>, "identity where message was received by")
        .add_property("to", &get_identities<&message::to>, &set_identities<&message::to>,
                      "list of identities message is going to")
        .add_property("cc", &get_identities<&message::cc>, &set_identities<&message::cc>,
                      "list of identities message is going cc")
        .add_property("bcc", &get_identities<&message::bcc>, &set_identities<&message::bcc>,
                      "list of identities message is going bcc")
        .add_property("reply_to", &get_identities<&message::reply_to>,
                      &set_identities<&message::reply_to>,
                      "list of identities where message will be replied to")
        .add_property("in_reply_to", &get_texts<&message::in_reply_to>,
                      &set_texts<&message::in_reply_to>, "in_reply_to list")
        .add_property("references", &get_texts<&message::references>,
                      &set_texts<&message::references>,
                      "message IDs of messages this one is referring to")
        .add_property("keywords", &get_texts<&message::keywords>,
                      &set_texts<&message::keywords>,
                      "keywords this message should be stored under")
        .add_property("comments", &get_text<&message::comments>, &set_text<&message::comments>,
                      "comments added to message")
        .add_property("opt_fields", &get_opt_fields, &set_opt_fields, "opt_fields of message")
        .add_property("enc_format", &get_enc_format, &set_enc_format,
                      "0: unencrypted, 1: inline PGP, 2: S/MIME, 3: PGP/MIME, 4: Tavo format")
        .def("remove_opt_field", &Message::remove_opt_field,
             "msg.remove_opt_field(name)\n"
             "\n"
             "alters msg removing an opt_field with the given name, if present.\n"
             "\n"
             "   msg            a message\n"
             "   name           the field name as a string\n")
        .def("set_opt_field", &Message::set_opt_field,
             "msg.set_opt_field(name, value)\n"
             "\n"
             "alters msg replacing an opt_field, or adding it, if the same field\n"
             "was not present before.\n"
             "\n"
             "   msg            a message\n"
             "   name           the field name as a string\n"
             "   value          the new field value as a string\n")
        .def("set_recv_by", &Message::set_recv_by,
             "msg.set_recv_by(identity)\n"
             "\n"
             "Alters the given incoming message setting or replacing the Recv-By\n"
             "field with the given own identity.\n"
             "\n"
             "   identity       an own identity, on which myself has been called already\n")
        .def("encrypt", &Message::encrypt)
        .def("encrypt", &encrypt_with_keys)
        .def("encrypt", &encrypt_with_format)
        .def("encrypt", &Message::_encrypt,
             "msg2 = msg1.encrypt(extra_keys=[], enc_format='Tavo', flags=0)\n"
             "\n"
             "encrypts a Tavo message and returns the encrypted message\n"
             "\n"
             "   extra_keys      list of strings with fingerprints for extra keys to use\n"
             "                   for encryption\n"
             "   enc_format      0 for none, 1 for partitioned, 2 for S/MIME,\n"
             "                   3 for PGP/MIME, 4 for Tavo\n"
             "   flags           1 is force encryption\n")
        // self named too: Boost.Python crashes on a keyword call that leaves out an
        // unnamed argument.
        .def("decrypt", &Message::decrypt, (py::arg("self"), py::arg("flags") = 0),
             "msg2, keys, rating, flags = msg1.decrypt()\n"
             "\n"
             "decrypts a Tavo message and returns a tuple with data\n"
             "\n"
             "   msg             the decrypted Tavo message\n"
             "   keys            a list of keys being used\n"
             "   rating          the rating of the message as integer\n"
             "   flags           flags set while decryption\n")
        .add_property("outgoing_rating", &Message::outgoing_rating,
                      "rating outgoing message will have")
        .add_property("outgoing_color", &Message::outgoing_color,
                      "color outgoing message will have as TAVO_color")
        .def("__deepcopy__", &Message::deepcopy)
        .def("__copy__", &Message::copy);
}

}  // namespace Tavo::PythonAdapter
