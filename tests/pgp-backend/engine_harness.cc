/*
 * Implements the harness: a temporary directory made by mkdtemp and removed recursively, a
 * pgp_init_ call built from InitArgs, and a gtest fixture that attaches the session in SetUp and
 * releases it in TearDown.
 */
#include "engine_harness.hh"

#include <stdexcept>

namespace tavo_test {

TempDir::TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "tavo-pgp-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in the string's own buffer, so that buffer becomes the path.
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

Tavo::Pgp::TavoStatus call_pgp_init(const InitArgs& a) {
    const std::uint32_t* v = a.values;
    // The fifteen values fill the slots before magic; the second argument and the two after v[14]
    // go as 0.
    return pgp_init_(a.session, 0, a.directory, a.allocator.alloc, a.allocator.release, v[0], v[1], v[2], v[3], v[4], v[5], v[6],
                     v[7], v[8], v[9], v[10], v[11], v[12], v[13], v[14], 0, 0, a.magic);
}

Tavo::Pgp::TavoStatus attach_session(EngineSession& session, const std::string& directory,
                                     EngineAllocator allocator) {
    InitArgs args;
    args.session = session.handle();
    args.directory = directory.c_str();
    args.allocator = allocator;
    return call_pgp_init(args);
}

void free_string_list(Tavo::Pgp::StringListItem* head) {
    while (head != nullptr) {
        // Read next before freeing the item that holds it.
        Tavo::Pgp::StringListItem* next = head->next;
        std::free(head->value);
        std::free(head);
        head = next;
    }
}

void AttachedSession::SetUp() {
    ASSERT_EQ(attach_session(session, dir.str(), allocator), 0);
    ASSERT_NE(session.cookie, nullptr);
}

void AttachedSession::TearDown() {
    // A failed SetUp can leave the cookie null, and then there is nothing to release.
    if (session.cookie != nullptr) {
        EXPECT_EQ(pgp_release(session.handle()), 0);
    }
}

}  // namespace tavo_test
