// The Python class Message: a handle on one engine message record. Copies of a Message share
// the record, which is freed with free_message when the last sharer goes (a Blob taken from the
// message's attachments is one); copy(), deepcopy() and the constructor from a record make
// independent records. The attachments are Blobs (blob.hh).
#pragma once

#include <memory>
#include <string>

#include <boost/python/dict.hpp>
#include <boost/python/list.hpp>
#include <boost/python/tuple.hpp>

#include "engine_handles.hh"
#include "identity.hh"
#include "text.hh"
#include "tavo_engine.h"

namespace Tavo::PythonAdapter {

struct AttachmentList;

// The record shared by copies of a Message, and the attachment list that Blobs from the
// attachments getter refer to while any of them lives.
struct MessageRecord {
    explicit MessageRecord(MessagePtr record) : msg(std::move(record)) {}

    MessagePtr msg;  // never null
    std::weak_ptr<AttachmentList> attachments_in_use;
};

class Message {
public:
    class Blob;

    // A new record of direction `dir`; its sender a copy of `from`'s record when given.
    explicit Message(int dir = TAVO_dir_outgoing, Identity* from = nullptr);
    // A record parsed from MIME text, direction outgoing.
    explicit Message(const std::string& mime_text);
    // Holds a deep copy of `record`, which stays the caller's.
    explicit Message(const message* record);
    // Takes over `record` (not null).
    explicit Message(MessagePtr record);
    Message(const Message& second) = default;  // shares the record
    Message& operator=(const Message& second) = default;

    operator message*() { return _record->msg.get(); }
    operator const message*() const { return _record->msg.get(); }
    message& record() { return *_record->msg; }
    const message& record() const { return *_record->msg; }

    // The MIME text. IndexError ".from_.address missing" without a sender address.
    std::string _str() const;
    std::string _repr() const;

    // A tuple of Blobs referring to the attachment nodes themselves.
    boost::python::tuple attachments();
    // Moves the data of the given Blobs into a new attachment list. ValueError for a Blob
    // without data or given twice, BufferError for one whose data a buffer view still shows;
    // nothing changes then.
    void attachments(const boost::python::list& value);

    void remove_opt_field(const Utf8Text& name);
    void set_opt_field(const Utf8Text& name, const Utf8Text& value);
    void set_recv_by(Identity& identity);

    // Encrypted copies: with no extra keys, PGP/MIME and no flags; or as given, format 0
    // meaning PGP/MIME.
    Message encrypt();
    Message _encrypt(const boost::python::list& extra_keys, int enc_format, int flags);
    // (decrypted message, keys, rating, flags).
    boost::python::tuple decrypt(int flags);

    TAVO_rating outgoing_rating();
    TAVO_color outgoing_color();

    Message copy() const;
    Message deepcopy(const boost::python::dict& memo) const;

private:
    std::shared_ptr<MessageRecord> _record;  // never null
};

// Creates the class Message in the current scope.
void def_message_class();

}  // namespace Tavo::PythonAdapter
