/*
 * Turns each text into a rank and an address, orders first by rank and then by address, and hands
 * that comparison to SQLite under kEmailCollationName.
 */
#include "keystore/email_collation.hh"

#include <optional>
#include <string>

#include "openpgp/userid.hh"

namespace Tavo::Pgp {
namespace {

struct CollationKey {
    enum class Rank { Unusable, NoAddress, Address };  // in sort order
    Rank rank;
    std::string address;
};

CollationKey collation_key(std::string_view text) {
    using Rank = CollationKey::Rank;
    auto from = [](const std::optional<std::string>& address) {
        // A parse that succeeds without giving an address ranks NoAddress, which still sorts after
        // any text neither parser accepts.
        return address ? CollationKey{Rank::Address, *address} : CollationKey{Rank::NoAddress, {}};
    };
    if (auto email = openpgp::normalized_email(text); email.ok()) return from(email.value());
    if (auto uri = openpgp::user_id_uri(text); uri.ok()) return from(uri.value());
    return {Rank::Unusable, {}};
}

}  // namespace

int email_collation(std::string_view a, std::string_view b) {
    const CollationKey ka = collation_key(a);
    const CollationKey kb = collation_key(b);
    if (ka.rank != kb.rank) return ka.rank < kb.rank ? -1 : 1;
    return ka.address.compare(kb.address);  // byte order, then length
}

sql::MaybeCause register_email_collation(sqlite3* db) {
    return sql::create_collation(db, kEmailCollationName, &email_collation);
}

}  // namespace Tavo::Pgp
