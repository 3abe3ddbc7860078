// The Python class Blob: one attachment, that is one node of an engine attachment list, with
// the buffer protocol so that Python reads and writes its bytes in place.
//
// A Blob made from data owns its node. Giving it to Message.attachments moves the data into the
// message and leaves the Blob empty (length 0). A Blob from the attachments getter refers to the
// message's own node: it keeps the message's record alive and, once the message replaces its
// attachment list, keeps that list alive, so it stays valid for as long as it lives.
//
// Buffer views are counted per node: while one lives, the node's data cannot be moved.
#pragma once

#include <Python.h>

#include <map>
#include <memory>
#include <string>

#include <boost/python/object.hpp>

#include "engine_handles.hh"
#include "message.hh"

namespace Tavo::PythonAdapter {

// An attachment list that Blobs refer to. While it is its message's list, the record frees it
// and this keeper holds the record; after the message replaced it, the keeper owns it.
struct AttachmentList {
    std::shared_ptr<MessageRecord> record;     // null once the list is retired
    BlobListPtr retired;                       // the list after its message replaced it
    std::map<const bloblist_t*, int> exports;  // live buffer views per node
};

class Message::Blob {
public:
    // Refers to `node` of the list kept by `list`.
    Blob(bloblist_t* node, std::shared_ptr<AttachmentList> list);
    // A new node holding a copy of the bytes of `data` (any object with a contiguous buffer,
    // else std::invalid_argument "need a contiguous buffer to read"). A MIME type or file name
    // of None counts as empty.
    Blob(const boost::python::object& data, const boost::python::object& mime_type,
         const boost::python::object& filename);
    Blob(const boost::python::object& data, const boost::python::object& mime_type);
    explicit Blob(const boost::python::object& data);
    ~Blob();
    Blob(const Blob&) = delete;
    Blob& operator=(const Blob&) = delete;

    std::size_t size() const { return _node->size; }
    std::string mime_type() const;
    void mime_type(const std::string& value);
    std::string filename() const;
    void filename(const std::string& value);
    std::string _repr() const;

    // The node, for the attachments setter.
    bloblist_t& node() { return *_node; }
    // Whether a buffer view of the node's data lives.
    bool exported() const;

    // Buffer procedures of the Python type.
    static int getbuffer(PyObject* exporter, Py_buffer* view, int flags);
    static void releasebuffer(PyObject* exporter, Py_buffer* view);
    static PyBufferProcs bp;

private:
    void add_export();
    void remove_export();

    bloblist_t* _node;                    // never null
    std::shared_ptr<AttachmentList> _list;  // null: this Blob owns _node
    int _exports = 0;                     // live buffer views of an owned node
};

// Creates the class Blob in the current scope and installs its buffer procedures.
void def_blob_class();

}  // namespace Tavo::PythonAdapter
