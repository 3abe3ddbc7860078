// The "EMAIL" collation: user IDs compared by their normalised e-mail address.
//
// Each text is keyed by its normalised e-mail address; failing that (a malformed user ID, a
// domain IDNA rejects) by its URI; failing that it is unusable. Unusable sorts before "no
// address", which sorts before every address; addresses compare byte by byte. Stateless and
// thread-safe; both texts are parsed again on every comparison.
#pragma once

#include <sqlite3.h>

#include <string_view>

#include "keystore/sqlite.hh"

namespace Tavo::Pgp {

inline constexpr const char* kEmailCollationName = "EMAIL";

// <0, 0 or >0 as `a` sorts before, with or after `b`.
int email_collation(std::string_view a, std::string_view b);

// Registers the collation on a connection of keys.db (every connection that writes the
// userids table or reads through its index needs it).
sql::MaybeCause register_email_collation(sqlite3* db);

}  // namespace Tavo::Pgp
