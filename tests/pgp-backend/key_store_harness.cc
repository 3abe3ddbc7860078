/*
 * Turns the engine's C lists and out values into vectors and plain structs, and back. It also
 * reads fixtures and gpg colon listings, and queries the key store through the session's own
 * SQLite connection. Lists cross the boundary as malloc'd nodes: make_string_list builds them and
 * take_string_list frees whatever the engine returns. So the import and find wrappers hand nothing
 * owned back to the tests.
 */
#include "key_store_harness.hh"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include <sqlite3.h>

#include "state.hh"

namespace tavo_test {

// TAVO_OPENPGP_FIXTURES is a compile-time path; a file that will not open fails the expectation
// and reads as empty.
std::string fixture_bytes(const std::string& file) {
    std::ifstream in(std::string(TAVO_OPENPGP_FIXTURES) + "/" + file, std::ios::binary);
    EXPECT_TRUE(in.good()) << file;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

openpgp::Cert fixture_cert(const std::string& name) {
    auto cert = openpgp::parse_cert(to_bytes(fixture_bytes(name + ".asc")));
    EXPECT_TRUE(cert.ok()) << name;
    // A fixture that does not parse yields an empty Cert, after the failed expectation.
    return cert.ok() ? *cert : openpgp::Cert{};
}

ColonListing parse_colons(const std::string& text) {
    ColonListing out;
    std::istringstream lines(text);
    std::string line;
    bool fpr_pending = false;
    while (std::getline(lines, line)) {
        std::vector<std::string> f;
        std::stringstream fields(line);
        // The fields are colon-separated, counted from 0: 4 is the key ID, 5 the creation time, 6
        // the expiry, 9 the fingerprint or user ID, and 11 the capabilities.
        for (std::string field; std::getline(fields, field, ':');) f.push_back(field);
        // Padding to 12 fields makes every index below safe on short records; missing fields,
        // including trailing empty ones getline drops, read as empty.
        f.resize(12);
        if (f[0] == "pub" || f[0] == "sub" || f[0] == "sec" || f[0] == "ssb") {
            out.keys.push_back({f[4], f[5], f[6], {}, f[11]});
            fpr_pending = true;
        } else if (f[0] == "fpr" && fpr_pending) {
            out.keys.back().fpr = f[9];
            fpr_pending = false;
        } else if (f[0] == "uid") {
            // User IDs are gathered into one flat list, whichever key they follow.
            out.user_ids.push_back(f[9]);
        }
    }
    return out;
}

ColonListing fixture_colons(const std::string& name) { return parse_colons(fixture_bytes(name + ".colons")); }

std::vector<std::uint8_t> to_bytes(const std::string& text) { return {text.begin(), text.end()}; }
std::string to_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

std::vector<std::string> take_string_list(StringListItem* head) {
    std::vector<std::string> out;
    while (head != nullptr) {
        StringListItem* next = head->next;
        // A node with a null value is still freed, but adds no entry.
        if (head->value != nullptr) out.emplace_back(head->value);
        std::free(head->value);
        std::free(head);
        head = next;
    }
    return out;
}

StringListItem* make_string_list(const std::vector<std::string>& values) {
    StringListItem* head = nullptr;
    // Built from the back so that the head holds values[0]; an empty vector gives a null list.
    for (auto it = values.rbegin(); it != values.rend(); ++it) {
        // calloc zeroes the node, so the last node's next pointer is null.
        auto* item = static_cast<StringListItem*>(std::calloc(1, sizeof(StringListItem)));
        item->value = strdup(it->c_str());
        item->next = head;
        head = item;
    }
    return head;
}

ImportOutcome KeyStoreTest::import(const std::string& data, std::vector<std::string> caller_list,
                                   std::uint64_t caller_bitmap) {
    return import_keydata(session, data, std::move(caller_list), caller_bitmap);
}

ImportOutcome import_keydata(EngineSession& session, const std::string& data, std::vector<std::string> caller_list,
                             std::uint64_t caller_bitmap) {
    TavoIdentityListItem* idents = nullptr;
    // The caller's entries go in as the start of the list and the export may extend it, so
    // imported holds every entry.
    StringListItem* keys = make_string_list(caller_list);
    std::uint64_t bitmap = caller_bitmap;
    ImportOutcome out;
    out.status = pgp_import_keydata(session.handle(), data.data(), data.size(), &idents, &keys, &bitmap);
    out.imported = take_string_list(keys);
    out.changed = bitmap;
    while (idents != nullptr) {
        TavoIdentityListItem* next = idents->next;
        TavoIdentity* ident = idents->ident;
        // A null address or fpr reads as an empty string; a null username stays nullopt.
        out.identities.push_back({ident->address ? ident->address : "", ident->fpr ? ident->fpr : "",
                                  ident->username ? std::optional<std::string>(ident->username) : std::nullopt});
        EXPECT_EQ(ident->user_id, nullptr);
        std::free(ident->address);
        std::free(ident->fpr);
        std::free(ident->username);
        // Frees the identity's strings, then the identity, then its list node, all with free,
        // matching the engine's allocations.
        std::free(ident);
        std::free(idents);
        idents = next;
    }
    return out;
}

std::int64_t KeyStoreTest::query_int(const std::string& sql) {
    // Uses the session's own connection, so the queries see what the engine wrote through it.
    sqlite3* db = Tavo::Pgp::backend_state(session.handle()).keystore.connection().handle();
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    std::int64_t value = -1;
    // With no row, or after a failed prepare (which leaves stmt null, so step yields no row), the
    // value stays -1.
    if (sqlite3_step(stmt) == SQLITE_ROW) value = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return value;
}

std::int64_t KeyStoreTest::rows(const std::string& table, const std::string& fpr) {
    return query_int("SELECT count(*) FROM " + table + " WHERE primary_key = '" + fpr + "'");
}

std::vector<std::string> KeyStoreTest::column_texts(const std::string& sql) {
    sqlite3* db = Tavo::Pgp::backend_state(session.handle()).keystore.connection().handle();
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    std::vector<std::string> out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        // Takes only column 0 of each row, in the order the statement returns them.
        out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
    sqlite3_finalize(stmt);
    return out;
}

std::string KeyStoreTest::tpk_hex(const std::string& fpr) {
    const std::vector<std::string> tpk = column_texts("SELECT hex(tpk) FROM keys WHERE primary_key = '" + fpr + "'");
    // With no row stored for fpr, the result is an empty string.
    return tpk.empty() ? std::string() : tpk.front();
}

std::vector<std::string> KeyStoreTest::find(const std::string& pattern, bool private_only) {
    // A sentinel list goes in so the test can see whether the export stored its result, even an
    // empty one.
    StringListItem* const sentinel = make_string_list({"sentinel"});
    StringListItem* list = sentinel;
    const auto status = private_only ? pgp_find_private_keys(session.handle(), pattern.c_str(), &list)
                                     : pgp_find_keys(session.handle(), pattern.c_str(), &list);
    EXPECT_EQ(status, 0) << pattern;
    EXPECT_NE(list, sentinel) << "the result is stored, also when empty";
    // When the export replaced the list, the sentinel is freed here; otherwise list is still the
    // sentinel and comes back as the result below, which frees it.
    if (list != sentinel) take_string_list(sentinel);
    return take_string_list(list);
}

}  // namespace tavo_test
