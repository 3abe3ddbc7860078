/*
 * Renders engine records as indented text for debugging and writes them to streams. Each to_string
 * overload returns "NULL" for a null pointer. Otherwise it builds the text in an ostringstream and
 * nests the dump of each record-valued field at indent + 1, passing `full` down; list records walk
 * their next chains. Null strings print as NULL, enums as int and flags as 0 or 1. Attachment
 * values are bounded by their size and shortened. The stream operators at the end all go through
 * write_dump, which uses the full layout at indent 0. to_cxx and readKey are small standalone
 * helpers.
 */
#include "record_dump.hh"

#include <cstring>
#include <iostream>
#include <sstream>

#include "std_utils.hh"

namespace Tavo::Utils {

namespace {

// Attachment values are passed to tldr with this limit, so a large attachment cannot fill the
// dump.
constexpr std::size_t kAttachmentShownBytes = 300;

std::string tabs(int n)
{
    // An indent of 2 gives "\t\t".
    return std::string(static_cast<std::size_t>(n), '\t');
}

const char* text_or_null(const char* s)
{
    // Lets null C strings be streamed, because inserting a null char* into an ostream is
    // undefined.
    return s ? s : "NULL";
}

// Enumerations travel as any 32-bit value, so they are written as signed numbers.
template <class Enum>
int number(Enum e)
{
    return static_cast<int>(e);
}

// Up to the first NUL, and never beyond `size`: a value need not be NUL-terminated.
std::string attachment_text(const bloblist_t& blob)
{
    if (!blob.value) {
        return "NULL";
    }
    // strnlen stops at the first NUL or at size, whichever comes first. A value "ab\0…" shows as
    // "ab", and a 500-byte value with no NUL is taken whole and then passed to tldr with the
    // 300-byte limit.
    return tldr(std::string(blob.value, ::strnlen(blob.value, blob.size)), kAttachmentShownBytes);
}

}  // namespace

std::string to_string(const Tavo_identity* ident, bool full, int indent)
{
    if (!ident) {
        return "NULL";
    }
    std::ostringstream o;
    // The compact form puts address, user_id, username and fpr on one tabbed line, quoted and
    // separated by " / ", with no leading newline.
    if (!full) {
        o << tabs(indent) << "{ '" << text_or_null(ident->address) << "' / '"
          << text_or_null(ident->user_id) << "' / '" << text_or_null(ident->username)
          << "' / '" << text_or_null(ident->fpr) << "' }";
        return o.str();
    }
    const std::string in = tabs(indent + 1);
    // The full form opens with a newline so that it starts on its own line after a label such as
    // "from: ". lang is a fixed array read with strnlen up to its size, because it need not end in
    // NUL.
    o << "\n"
      << tabs(indent) << "{\n"
      << in << "address: '" << text_or_null(ident->address) << "'\n"
      << in << "user_id: '" << text_or_null(ident->user_id) << "'\n"
      << in << "username: '" << text_or_null(ident->username) << "'\n"
      << in << "fpr: '" << text_or_null(ident->fpr) << "'\n"
      << in << "comm_type: " << number(ident->comm_type) << "\n"
      << in << "lang: '" << std::string(ident->lang, ::strnlen(ident->lang, sizeof ident->lang))
      << "'\n"
      << in << "me: " << (ident->me ? 1 : 0) << "\n"
      << in << "major_ver: " << ident->major_ver << "\n"
      << in << "minor_ver: " << ident->minor_ver << "\n"
      << in << "enc_format: " << number(ident->enc_format) << "\n"
      << in << "flags: " << ident->flags << "\n"
      << tabs(indent) << "}";
    return o.str();
}

std::string to_string(const bloblist_t* blob, bool full, int indent)
{
    if (!blob) {
        return "NULL";
    }
    std::ostringstream o;
    // The list text starts on a new line, has one entry per node at indent + 1, and closes with
    // "]" and a newline, unlike identity and member lists.
    o << "\n" << tabs(indent) << "[\n";
    for (const bloblist_t* node = blob; node; node = node->next) {
        if (full) {
            const std::string in = tabs(indent + 2);
            o << tabs(indent + 1) << "{\n"
              << in << "mime_type: '" << text_or_null(node->mime_type) << "'\n"
              << in << "filename: '" << text_or_null(node->filename) << "'\n"
              << in << "size: " << node->size << "\n"
              << in << "value: '" << attachment_text(*node) << "'\n"
              << tabs(indent + 1) << "}\n";
        } else {
            o << tabs(indent + 1) << "{ '" << text_or_null(node->mime_type) << "' / '"
              << text_or_null(node->filename) << "' / '" << node->size << "' }\n";
        }
    }
    o << tabs(indent) << "]\n";
    return o.str();
}

std::string to_string(const stringpair_list_t* spl, bool /*full*/, int indent)
{
    if (!spl) {
        return "NULL";
    }
    std::ostringstream o;
    o << "\n" << tabs(indent) << "[\n";
    for (const stringpair_list_t* node = spl; node; node = node->next) {
        o << tabs(indent + 1) << "{ '";
        // A node with a null pair still prints "{ '' }", so every node gives one line.
        if (node->value) {
            o << text_or_null(node->value->key) << "' : '" << text_or_null(node->value->value);
        }
        o << "' }\n";
    }
    o << tabs(indent) << "]\n";
    return o.str();
}

std::string to_string(const message* msg, bool full, int indent)
{
    if (!msg) {
        return "NULL";
    }
    const std::string in = tabs(indent + 1);
    std::ostringstream o;
    // Nested records are dumped at indent + 1, the same depth as the field labels, so their braces
    // line up under the label.
    o << "\n"
      << tabs(indent) << "{\n"
      << in << "from: " << to_string(msg->from, full, indent + 1) << "\n"
      << in << "to: " << to_string(msg->to, full, indent + 1) << "\n"
      << in << "shortmsg: '" << text_or_null(msg->shortmsg) << "'\n"
      << in << "longmsg: '" << text_or_null(msg->longmsg) << "'\n"
      << in << "enc_format: " << number(msg->enc_format) << "\n"
      << in << "dir: " << (msg->dir == TAVO_dir_incoming ? "incomming" : "outgoing") << "\n"
      << in << "id: '" << text_or_null(msg->id) << "'\n"
      << in << "opt_fields: " << to_string(msg->opt_fields, full, indent + 1) << "\n"
      << in << "attachments: " << to_string(msg->attachments, full, indent + 1) << "\n"
      << tabs(indent) << "}\n";
    return o.str();
}

std::string to_string(const identity_list* idl, bool full, int indent)
{
    if (!idl) {
        return "NULL";
    }
    std::ostringstream o;
    o << "\n" << tabs(indent) << "[\n";
    // Each identity is dumped with `full` passed through; in the compact form each one is a single
    // tabbed line.
    for (const identity_list* node = idl; node; node = node->next) {
        o << to_string(node->ident, full, indent + 1) << "\n";
    }
    o << tabs(indent) << "]";
    return o.str();
}

std::string to_string(const Tavo_member* member, bool full, int indent)
{
    if (!member) {
        return "NULL";
    }
    const std::string in = tabs(indent + 1);
    std::ostringstream o;
    // Unlike the other record dumps, a member begins without a newline, so inside member_list each
    // member starts directly on its own line.
    o << tabs(indent) << "{\n"
      << in << "ident: " << to_string(member->ident, full, indent + 1) << "\n"
      << in << "joined: " << (member->joined ? 1 : 0) << "\n"
      << tabs(indent) << "}";
    return o.str();
}

std::string to_string(const member_list* mbl, bool full, int indent)
{
    if (!mbl) {
        return "NULL";
    }
    std::ostringstream o;
    o << "\n" << tabs(indent) << "[\n";
    for (const member_list* node = mbl; node; node = node->next) {
        o << to_string(node->member, full, indent + 1) << "\n";
    }
    o << tabs(indent) << "]";
    return o.str();
}

std::string to_string(const Tavo_group* group, bool full, int indent)
{
    if (!group) {
        return "NULL";
    }
    const std::string in = tabs(indent + 1);
    std::ostringstream o;
    o << "\n"
      << tabs(indent) << "{\n"
      << in << "group_identity: " << to_string(group->group_identity, full, indent + 1) << "\n"
      << in << "manager: " << to_string(group->manager, full, indent + 1) << "\n"
      << in << "active: " << (group->active ? 1 : 0) << "\n"
      << in << "members: " << to_string(group->members, full, indent + 1) << "\n"
      << tabs(indent) << "}";
    return o.str();
}

std::vector<Tavo_identity*> to_cxx(const identity_list& idl)
{
    std::vector<Tavo_identity*> idents;
    // The walk starts at idl itself. Nodes without an ident are skipped, so a three-node list
    // whose middle node has none gives two pointers.
    for (const identity_list* node = &idl; node; node = node->next) {
        if (node->ident) {
            idents.push_back(node->ident);
        }
    }
    return idents;
}

std::string readKey()
{
    std::string word;
    // operator>> skips leading whitespace and stops at the next whitespace; at end of input or on
    // failure, word stays empty.
    std::cin >> word;
    return word;
}

}  // namespace Tavo::Utils

namespace {

template <class Record>
std::ostream& write_dump(std::ostream& o, const Record* record)
{
    // Every stream operator shares this full, indent-0 layout, so `std::cout << msg` prints the
    // same text as to_string(msg).
    return o << Tavo::Utils::to_string(record, true, 0);
}

}  // namespace

// An exact pointer match, this overload takes priority over the generic const void* inserter,
// which would print only the address.
std::ostream& operator<<(std::ostream& o, const Tavo_identity* ident)
{
    return write_dump(o, ident);
}

std::ostream& operator<<(std::ostream& o, const bloblist_t* blob)
{
    return write_dump(o, blob);
}

std::ostream& operator<<(std::ostream& o, const stringpair_list_t* spl)
{
    return write_dump(o, spl);
}

std::ostream& operator<<(std::ostream& o, const message* msg)
{
    return write_dump(o, msg);
}

std::ostream& operator<<(std::ostream& o, const identity_list* idl)
{
    return write_dump(o, idl);
}

std::ostream& operator<<(std::ostream& o, const Tavo_member* member)
{
    return write_dump(o, member);
}

std::ostream& operator<<(std::ostream& o, const member_list* mbl)
{
    return write_dump(o, mbl);
}

std::ostream& operator<<(std::ostream& o, const Tavo_group* group)
{
    return write_dump(o, group);
}
