/*
 * Tests the engine record helpers: byte-to-string conversion, byte buffers, TavoIdentity records,
 * and the StringList and IdentityList wrappers that own engine linked lists until take() hands
 * them over or release() frees them. Records come from the allocator passed in, either std::malloc
 * or one that always fails, and the helpers below free them with std::free to match. An engine
 * list whose single item has a null value counts as empty, so additions fill that item instead of
 * appending. Allocation failures either come back as errors or, for records, end the process
 * inside export_frame.
 */
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame.hh"
#include "records.hh"

namespace {

using namespace Tavo::Pgp;

// Records built through kMalloc are released with std::free by the helpers below.
const EngineMemory kMalloc{&std::malloc, &std::free};

// Always returns null, so every allocation made through it fails and the out-of-memory paths run.
void* failing_alloc(std::size_t) { return nullptr; }

std::vector<std::string> values(const StringListItem* item) {
    std::vector<std::string> out;
    // A null value shows as "<null>", so an unfilled placeholder item stays visible in
    // comparisons.
    for (; item != nullptr; item = item->next) out.push_back(item->value ? item->value : "<null>");
    return out;
}

void free_list(StringListItem* item) {
    while (item != nullptr) {
        // The next pointer is read before the item is freed.
        StringListItem* next = item->next;
        std::free(item->value);
        std::free(item);
        item = next;
    }
}

void free_identity(TavoIdentity* ident) {
    std::free(ident->address);
    std::free(ident->fpr);
    std::free(ident->username);
    std::free(ident);
}

// An engine list whose single item has no value: the engine's empty list.
StringListItem* engine_empty_list() {
    // calloc zeroes both value and next, which makes this item the engine's empty placeholder.
    auto* item = static_cast<StringListItem*>(std::calloc(1, sizeof(StringListItem)));
    return item;
}

openpgp::Fingerprint test_fpr() {
    std::array<std::uint8_t, 20> b{};
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 13);
    return openpgp::Fingerprint(b);
}

TEST(EngineRecords, BytesToEngineStringReplacesNul) {
    auto r = bytes_to_engine_string(&std::malloc, std::string_view("a\0b", 3));
    ASSERT_TRUE(r.ok());
    // Four bytes are compared so that the terminating NUL is checked as well.
    EXPECT_EQ(std::memcmp(r.value(), "a_b", 4), 0);
    std::free(r.value());

    auto oom = bytes_to_engine_string(&failing_alloc, "abc");
    ASSERT_FALSE(oom.ok());
    // The 4 bytes are the three characters plus the terminator.
    EXPECT_EQ(oom.error().display(), "Out of memory: 4 bytes for bytes_to_engine_string");
}

TEST(EngineRecords, ByteBufferIsNulTerminatedAndUntouchedOnFailure) {
    char* out = nullptr;
    std::size_t size = 99;
    // A falsy Outcome means success. Even empty input gets a one-byte buffer holding only the
    // terminator, with size 0.
    ASSERT_FALSE(engine_byte_buffer(&std::malloc, {}, &out, &size));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(out[0], '\0');
    std::free(out);

    // This sentinel pointer is never dereferenced; it only shows that a failed call leaves both
    // the pointer and the size unchanged.
    char* untouched = reinterpret_cast<char*>(0x1);
    size = 99;
    Outcome e = engine_byte_buffer(&failing_alloc, {1, 2, 3}, &untouched, &size);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status(), -2);
    EXPECT_EQ(e->display(), "Out of memory: 4 bytes for slice");
    EXPECT_EQ(untouched, reinterpret_cast<char*>(0x1));
    EXPECT_EQ(size, 99u);
}

TEST(EngineRecords, IdentityFromTemplate) {
    TavoIdentity* ident = identity_from_template(&std::malloc, {"alice@example.org", std::nullopt, test_fpr()});
    EXPECT_STREQ(ident->address, "alice@example.org");
    EXPECT_STREQ(ident->fpr, test_fpr().hex().c_str());
    EXPECT_EQ(std::strlen(ident->fpr), 40u);
    EXPECT_EQ(ident->username, nullptr);
    EXPECT_EQ(ident->user_id, nullptr);
    EXPECT_EQ(ident->comm_type, 0);
    EXPECT_EQ(ident->lang[0] | ident->lang[1] | ident->lang[2], 0);
    EXPECT_FALSE(ident->me);
    EXPECT_EQ(ident->major_ver | ident->minor_ver | ident->flags, 0u);
    EXPECT_EQ(ident->enc_format, 0);

    // The engine's old text is released with free and replaced.
    ident->fpr = static_cast<char*>(std::realloc(ident->fpr, 3));
    // The old fpr was shrunk to 3 bytes just above, so set_identity_fpr has to free it and write a
    // new string rather than reuse the buffer.
    set_identity_fpr(&std::malloc, ident, test_fpr());
    EXPECT_STREQ(ident->fpr, test_fpr().hex().c_str());
    free_identity(ident);
}

TEST(EngineRecords, IdentityListPrependsInReverseOrder) {
    IdentityList list(kMalloc);
    list.prepend({"a@x.org", std::string("A"), test_fpr()});
    list.prepend({"b@x.org", std::nullopt, test_fpr()});
    // After take() the list no longer owns the items, so the loop below frees them.
    TavoIdentityListItem* head = list.take();
    ASSERT_NE(head, nullptr);
    EXPECT_STREQ(head->ident->address, "b@x.org");
    ASSERT_NE(head->next, nullptr);
    EXPECT_STREQ(head->next->ident->address, "a@x.org");
    EXPECT_STREQ(head->next->ident->username, "A");
    EXPECT_EQ(head->next->next, nullptr);
    while (head != nullptr) {
        TavoIdentityListItem* next = head->next;
        free_identity(head->ident);
        std::free(head);
        head = next;
    }
}

TEST(EngineRecords, StringListAdd) {
    StringList list(kMalloc);
    list.add("x", true);
    list.add("x", true);
    EXPECT_EQ(values(list.head()), std::vector<std::string>{"x"}) << "duplicate skipped";
    list.add("y", true);
    list.add("x", false);
    EXPECT_EQ(values(list.head()), (std::vector<std::string>{"x", "y", "x"}));
    free_list(list.take());

    StringList from_engine(kMalloc, engine_empty_list());
    from_engine.add("x", false);
    EXPECT_EQ(values(from_engine.head()), std::vector<std::string>{"x"}) << "placeholder filled, not appended";
    free_list(from_engine.take());
}

// Indexes count the engine's own items, and values fill a placeholder before new items follow.
TEST(EngineRecords, StringListAppendReturnsIndexes) {
    StringListItem* engine_list = engine_empty_list();
    engine_list->value = strdup("engine");
    engine_list->next = engine_empty_list();
    StringList list(kMalloc, engine_list);
    // The engine's first item holds index 0 and "a" fills its empty second item, so "a" gets index
    // 1.
    EXPECT_EQ(list.append("a"), 1u);
    EXPECT_EQ(list.append("b"), 2u);
    list.add("a", true);
    EXPECT_EQ(list.append("c"), 3u) << "a skipped duplicate adds nothing";
    EXPECT_EQ(values(list.head()), (std::vector<std::string>{"engine", "a", "b", "c"}));

    // After take() a list starts over from whatever head it is given.
    free_list(list.take());
    // Once take() has emptied the list, the next value starts again at index 0.
    EXPECT_EQ(list.append("d"), 0u);
    EXPECT_EQ(values(list.head()), std::vector<std::string>{"d"});
    // release frees whatever the list still owns and leaves its head null.
    list.release();
    EXPECT_EQ(list.head(), nullptr);
}

// A list not handed over is released with everything in it, the engine's items included
// (ASan reports what is left).
TEST(EngineRecords, IdentityListReleasesEverything) {
    auto* engine_item = static_cast<TavoIdentityListItem*>(std::calloc(1, sizeof(TavoIdentityListItem)));
    engine_item->ident = identity_from_template(&std::malloc, {"e@x.org", std::string("E"), test_fpr()});
    engine_item->ident->user_id = strdup("E <e@x.org>");
    IdentityList list(kMalloc, engine_item);
    list.prepend({"a@x.org", std::nullopt, test_fpr()});
    // prepend places the new item ahead of the engine's item; release then frees both, including
    // the engine item's user_id.
    ASSERT_EQ(list.head()->next, engine_item);
    list.release();
    EXPECT_EQ(list.head(), nullptr);
}

TEST(EngineRecords, StringListJoin) {
    StringList a(kMalloc), b(kMalloc);
    a.add("a", false);
    b.add("b", false);
    b.add("c", false);
    // join moves b's items after a's and leaves b empty.
    a.join(std::move(b));
    EXPECT_EQ(values(a.head()), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(b.head(), nullptr);
    free_list(a.take());

    // The placeholder is released (ASan would report it otherwise) and replaced.
    StringList empty(kMalloc, engine_empty_list()), other(kMalloc);
    other.add("b", false);
    empty.join(std::move(other));
    EXPECT_EQ(values(empty.head()), std::vector<std::string>{"b"});
    free_list(empty.take());
}

// A failed record allocation ends the process with a message instead of returning an Outcome;
// export_frame supplies the context.
TEST(EngineRecordsDeathTest, FailedRecordAllocationIsAFault) {
    EXPECT_DEATH(
        {
            export_frame("test_export", [] {
                identity_from_template(&failing_alloc, {"a@x.org", std::nullopt, test_fpr()});
                return Outcome{};
            });
        },
        "Out of memory allocating a TavoIdentity");
    EXPECT_DEATH(
        {
            export_frame("test_export", [] {
                StringList list({&failing_alloc, &std::free});
                list.add("x", false);
                return Outcome{};
            });
        },
        "Out of memory allocating a StringListItem");
}

}  // namespace
