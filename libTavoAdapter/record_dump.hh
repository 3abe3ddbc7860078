// Readable, indented text dumps of engine records, for debugging. Every dump only reads its
// record; a null record gives "NULL". `full` selects the detailed layout where a record has
// two and is passed on to nested dumps; `indent` is the number of tabs of the outermost lines.
// Thread-safety: as safe as reading the record; nothing is shared.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "tavo_engine.h"

namespace Tavo::Utils {

std::string to_string(const Tavo_identity* ident, bool full = true, int indent = 0);
// Attachment values are shown up to their first NUL, never beyond `size` bytes, and
// shortened with tldr(…, 300).
std::string to_string(const bloblist_t* blob, bool full = true, int indent = 0);
// `full` has no effect.
std::string to_string(const stringpair_list_t* spl, bool full = true, int indent = 0);
std::string to_string(const message* msg, bool full = true, int indent = 0);
std::string to_string(const identity_list* idl, bool full = true, int indent = 0);
std::string to_string(const Tavo_member* member, bool full = true, int indent = 0);
std::string to_string(const member_list* mbl, bool full = true, int indent = 0);
std::string to_string(const Tavo_group* group, bool full = true, int indent = 0);

// The non-null identities of the list starting at `idl`, in list order. Not copies: they
// stay owned by the list.
std::vector<Tavo_identity*> to_cxx(const identity_list& idl);

// One word from standard input; "" when the input is exhausted.
std::string readKey();

}  // namespace Tavo::Utils

// Each writes to_string(record, true, 0).
std::ostream& operator<<(std::ostream& o, const Tavo_identity* ident);
std::ostream& operator<<(std::ostream& o, const bloblist_t* blob);
std::ostream& operator<<(std::ostream& o, const stringpair_list_t* spl);
std::ostream& operator<<(std::ostream& o, const message* msg);
std::ostream& operator<<(std::ostream& o, const identity_list* idl);
std::ostream& operator<<(std::ostream& o, const Tavo_member* member);
std::ostream& operator<<(std::ostream& o, const member_list* mbl);
std::ostream& operator<<(std::ostream& o, const Tavo_group* group);
