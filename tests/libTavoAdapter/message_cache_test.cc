// Message cache: ids, stripped copies, operations on cached content, release, and requests on
// one id from several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine_test_support.hh"
#include "message_cache.hh"

using Tavo::MessageCache;
using namespace engine_test;

namespace {

// Header field the cache puts first among a stub's optional fields to carry the cache id; cacheID
// and the tests look it up by this key.
constexpr const char kField[] = "X-Tavo-Adapter-Cache-ID";
// A blank line separates headers from body; X-Custom shows that other header fields survive on the
// stub.
constexpr const char kMime[] =
    "From: me@example.org\nTo: you@example.org\nSubject: Hello\nX-Custom: 1\n\nBody text";

// Reaches the id reader.
struct CacheProbe : MessageCache {
    using MessageCache::cacheID;
};

using Tavo::TextPtr;

// Decoding through the cache returns only a stripped stub and keeps the full content under a new
// id; if decoding fails, out stays null and the returned pointer is empty.
MessagePtr decode(const std::string& mime)
{
    message* out = nullptr;
    EXPECT_EQ(MessageCache::cache_mime_decode_message(mime.data(), mime.size(), &out, nullptr),
              TAVO_STATUS_OK);
    return MessagePtr(out);
}

// Gives "" when the message has no usable id field, as the tests below expect.
std::string id_of(const message* m)
{
    return CacheProbe::cacheID(m);
}

// Decrypts the stub's cached content; the result's body, or "" without a result.
std::string decrypted_body(TAVO_SESSION s, message* stub, TAVO_STATUS* status = nullptr)
{
    message* out = nullptr;
    stringlist_t* raw_keys = nullptr;
    // The unique_ptr holds the address of raw_keys, so free_stringlist runs on whatever the call
    // stored there, even when the call throws.
    std::unique_ptr<stringlist_t*, void (*)(stringlist_t**)> keys(
        &raw_keys, [](stringlist_t** k) { free_stringlist(*k); });
    TAVO_rating rating = TAVO_rating_undefined;
    unsigned int flags = 0;
    const TAVO_STATUS st =
        MessageCache::cache_decrypt_message(s, stub, &out, &raw_keys, &rating, &flags);
    // Taking ownership before anything else can throw keeps the result from leaking.
    MessagePtr result(out);
    if (status)
        *status = st;
    // An empty string stands for both a missing result and a result without a body.
    return result && result->longmsg ? result->longmsg : "";
}

void add_field(message* m, const char* key, const char* value)
{
    // When the message had no optional fields yet, the list returned here becomes its list.
    stringpair_list_t* node = stringpair_list_add(m->opt_fields, new_stringpair(key, value));
    if (!m->opt_fields)
        m->opt_fields = node;
}

// Every test starts from reset engine counters and records how many messages are alive, so
// TearDown can report any left behind.
class MessageCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tavo_test_reset();
        session = new_session();
        live_messages = tavo_test_live("messages");
    }
    void TearDown() override
    {
        // Locals of the test body are already destroyed here, so only cache entries can still hold
        // messages; releasing each remembered id before the count check makes it comparable to the
        // baseline.
        for (const std::string& id : ids)
            MessageCache::cache_release(id);
        session.reset();
        EXPECT_EQ(tavo_test_live("messages"), live_messages) << "a message leaked";
        tavo_test_reset();
    }
    // Decodes kMime (or `mime`) and remembers the id for clean-up.
    MessagePtr cached(const std::string& mime = kMime)
    {
        MessagePtr stub = decode(mime);
        // Read from the stub right away, before a test can remove or replace its id field.
        ids.push_back(id_of(stub.get()));
        return stub;
    }

    SessionPtr session;
    std::vector<std::string> ids;
    long live_messages = 0;
};

}  // namespace

// Ids are decimal digits without a leading zero, two to 38 characters long, and consecutive
// decodes differ only in a trailing counter that grows by one.
TEST_F(MessageCacheTest, IdsShareTheProcessPartAndCount)
{
    MessagePtr first = cached();
    MessagePtr second = cached();
    const std::string a = id_of(first.get()), b = id_of(second.get());
    ASSERT_GE(a.size(), 2u);
    ASSERT_LE(a.size(), 38u);
    EXPECT_EQ(a.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_NE(a[0], '0');

    // a = range + counter and b = range + (counter + 1), for some split of a.
    bool consecutive = false;
    // Tries every split of a into a fixed front and a counter: a = "4217" with split 1 gives
    // counter 217, and b = "4218" matches "4" + "218".
    for (std::size_t split = 1; split < a.size() && !consecutive; ++split) {
        // A counter starting with '0' would lose that digit in to_string, and one over 18 digits
        // could overflow in stoll, so such splits are skipped.
        if (a[split] == '0' || a.size() - split > 18)
            continue;
        const std::string next = std::to_string(std::stoll(a.substr(split)) + 1);
        consecutive = b == a.substr(0, split) + next;
    }
    EXPECT_TRUE(consecutive) << a << " then " << b;
}

// The stub keeps subject, sender and recipients but has no body, formatted body, attachments or
// recv_by; the id field is placed ahead of the fields from the MIME text.
TEST_F(MessageCacheTest, StrippedCopyKeepsHeadersAndHidesTheBody)
{
    MessagePtr stub = cached();
    EXPECT_STREQ(stub->shortmsg, "Hello");
    EXPECT_EQ(stub->longmsg, nullptr);
    EXPECT_EQ(stub->longmsg_formatted, nullptr);
    EXPECT_EQ(stub->attachments, nullptr);
    EXPECT_EQ(stub->recv_by, nullptr);
    EXPECT_STREQ(stub->from->address, "me@example.org");
    EXPECT_STREQ(stub->to->ident->address, "you@example.org");
    ASSERT_NE(stub->opt_fields, nullptr);
    EXPECT_STREQ(stub->opt_fields->value->key, kField) << "the id field comes first";
    ASSERT_NE(stub->opt_fields->next, nullptr);
    EXPECT_STREQ(stub->opt_fields->next->value->key, "X-Custom");

    // Without a subject, the stub's longmsg holds "Tavo" when there is a body and stays null when
    // the body is empty.
    MessagePtr no_subject = cached("From: me@example.org\n\nBody text");
    EXPECT_EQ(no_subject->shortmsg, nullptr);
    EXPECT_STREQ(no_subject->longmsg, "Tavo") << "a placeholder shows that there is a body";

    MessagePtr nothing = cached("From: me@example.org\n\n");
    EXPECT_EQ(nothing->longmsg, nullptr);
}

// cacheID reads only the first id field and removeCacheID removes only that one, so an id field
// carried in the decoded text shows once the cache's own is gone.
TEST_F(MessageCacheTest, IdIsTheFirstCacheIdField)
{
    // A field that came with the MIME text stays behind the new one.
    MessagePtr stub = cached(std::string("From: me@example.org\n") + kField + ": 999\n\nx");
    EXPECT_NE(id_of(stub.get()), "999");
    MessageCache::removeCacheID(stub.get());
    EXPECT_EQ(id_of(stub.get()), "999") << "only the first field is removed";

    // A pair without a key is passed over; a field without a value gives no id.
    MessagePtr m(new_message(TAVO_dir_incoming));
    add_field(m.get(), nullptr, "x");
    add_field(m.get(), kField, nullptr);
    add_field(m.get(), kField, "42");
    // The first pair with the id key decides: its value is null, so the id is empty despite the
    // later 42, and decrypt rejects the message with TAVO_ILLEGAL_VALUE instead of throwing.
    EXPECT_EQ(id_of(m.get()), "");
    TAVO_STATUS status;
    decrypted_body(session.get(), m.get(), &status);
    EXPECT_EQ(status, TAVO_ILLEGAL_VALUE);
}

// A forced decode failure is passed on unchanged, the out-parameter keeps its prior value and no
// message stays alive.
TEST_F(MessageCacheTest, DecodeFailureCachesNothing)
{
    tavo_test_force_status("mime_decode_message", TAVO_ILLEGAL_VALUE, 1);
    // A non-null marker that is only compared, never dereferenced, so any write to the
    // out-parameter would show.
    message* untouched = reinterpret_cast<message*>(0x1);
    EXPECT_EQ(MessageCache::cache_mime_decode_message(kMime, std::strlen(kMime), &untouched,
                                                      nullptr),
              TAVO_ILLEGAL_VALUE);
    EXPECT_EQ(untouched, reinterpret_cast<message*>(0x1));
    EXPECT_EQ(tavo_test_live("messages"), live_messages);
}

// Decryption runs on the cached full content rather than the stub: the result has subject and body
// and the same id, while the stub comes back stripped.
TEST_F(MessageCacheTest, DecryptWorksOnTheCachedContentEveryTime)
{
    MessagePtr stub = cached();
    TAVO_STATUS status;
    message* out = nullptr;
    stringlist_t* keys = nullptr;
    TAVO_rating rating = TAVO_rating_undefined;
    unsigned int flags = 0;
    status = MessageCache::cache_decrypt_message(session.get(), stub.get(), &out, &keys, &rating,
                                                 &flags);
    MessagePtr result(out);
    free_stringlist(keys);
    EXPECT_EQ(status, TAVO_DECRYPTED) << "the engine's status is passed on";
    ASSERT_NE(result, nullptr);
    EXPECT_STREQ(result->shortmsg, "Hello");
    EXPECT_STREQ(result->longmsg, "Body text");
    EXPECT_EQ(id_of(result.get()), ids[0]);
    EXPECT_EQ(stub->longmsg, nullptr) << "the body went back to the cache";
    EXPECT_EQ(stub->attachments, nullptr);

    // Again on the same stub (as the retry wrapper does): the same content, a new result.
    EXPECT_EQ(decrypted_body(session.get(), stub.get(), &status), "Body text");
    EXPECT_EQ(status, TAVO_DECRYPTED);
}

// Null messages are rejected with TAVO_ILLEGAL_VALUE, and decrypting a null stub gives no result.
TEST_F(MessageCacheTest, InvalidRequests)
{
    message* out = nullptr;
    char* text = nullptr;
    Tavo_identity* self = new_identity("me@example.org", nullptr, nullptr, nullptr);
    EXPECT_EQ(MessageCache::cache_encrypt_message(session.get(), nullptr, nullptr, &out,
                                                  TAVO_enc_PGP_MIME, 0),
              TAVO_ILLEGAL_VALUE);
    EXPECT_EQ(MessageCache::cache_encrypt_message_for_self(session.get(), self, nullptr, nullptr,
                                                           &out, TAVO_enc_PGP_MIME, 0),
              TAVO_ILLEGAL_VALUE);
    EXPECT_EQ(MessageCache::cache_mime_encode_message(0, nullptr, false, &text, false),
              TAVO_ILLEGAL_VALUE);
    EXPECT_EQ(decrypted_body(session.get(), nullptr), "");
    free_identity(self);

    // Unknown ids: the same text as a failed map lookup, which the server passes to clients.
    MessagePtr unknown(new_message(TAVO_dir_incoming));
    add_field(unknown.get(), kField, "1");
    // An outgoing message without an id field is treated like an unknown id.
    MessagePtr no_id(new_message(TAVO_dir_outgoing));
    // Runs call and requires a std::out_of_range with exactly this map lookup text; returning
    // normally is a failure.
    const auto expect_unknown = [](auto call, const char* why) {
        try {
            call();
            ADD_FAILURE() << why << ": no exception";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "unordered_map::at: key not found") << why;
        }
    };
    expect_unknown([&] { decrypted_body(session.get(), unknown.get()); }, "decrypt");
    expect_unknown(
        [&] {
            MessageCache::cache_encrypt_message(session.get(), no_id.get(), nullptr, &out,
                                                TAVO_enc_PGP_MIME, 0);
        },
        "encrypt without id");
    expect_unknown(
        [&] { MessageCache::cache_mime_encode_message(0, unknown.get(), false, &text, false); },
        "encode");
    // Releasing an id that was never cached still reports TAVO_STATUS_OK.
    EXPECT_EQ(MessageCache::cache_release("1"), TAVO_STATUS_OK);
}

// Encoding msg_src builds MIME from the stub's current headers and the body cached at decoding,
// then removes the entry; failed requests leave it in place.
TEST_F(MessageCacheTest, EncodingUsesTheCachedBodyAndEndsTheEntry)
{
    MessagePtr stub = cached();
    char* raw = nullptr;
    // Neither a bad selector nor a missing result ends the entry.
    EXPECT_EQ(MessageCache::cache_mime_encode_message(5, stub.get(), false, &raw, false),
              TAVO_ILLEGAL_VALUE);
    // msg_dst asks for the encryption result, which does not exist before cache_encrypt_message
    // has run.
    EXPECT_EQ(MessageCache::cache_mime_encode_message(MessageCache::msg_dst, stub.get(), false,
                                                      &raw, false),
              TAVO_ILLEGAL_VALUE);

    // After an encryption, the source is still the content cached at decoding.
    message* out = nullptr;
    // Encryption also works on the cached content, and its result comes back as a stub with the
    // same id.
    EXPECT_EQ(MessageCache::cache_encrypt_message(session.get(), stub.get(), nullptr, &out,
                                                  TAVO_enc_PGP_MIME, 0),
              TAVO_STATUS_OK);
    MessagePtr encrypted(out);
    ASSERT_NE(encrypted, nullptr);
    EXPECT_EQ(encrypted->attachments, nullptr) << "the stub of the result is stripped too";
    EXPECT_EQ(id_of(encrypted.get()), ids[0]);

    std::free(stub->shortmsg);
    stub->shortmsg = strdup("");  // a subject the client emptied stays empty
    EXPECT_EQ(MessageCache::cache_mime_encode_message(MessageCache::msg_src, stub.get(), false,
                                                      &raw, false),
              TAVO_STATUS_OK);
    TextPtr text(raw);
    const std::string mime = text.get();
    // Headers come from the stub, so the cached subject "Hello" is absent, the body follows the
    // blank line and the id field is left out.
    EXPECT_EQ(mime.find("Hello"), std::string::npos) << mime;
    EXPECT_NE(mime.find("\n\nBody text"), std::string::npos) << mime;
    EXPECT_EQ(mime.find(kField), std::string::npos) << mime;

    EXPECT_THROW(MessageCache::cache_mime_encode_message(MessageCache::msg_src, stub.get(),
                                                         false, &raw, false),
                 std::out_of_range)
        << "the entry is gone";
}

// msg_dst encodes the result stored by cache_encrypt_message, and that text contains the original
// body.
TEST_F(MessageCacheTest, EncodingTheResult)
{
    MessagePtr stub = cached();
    message* out = nullptr;
    ASSERT_EQ(MessageCache::cache_encrypt_message(session.get(), stub.get(), nullptr, &out,
                                                  TAVO_enc_PGP_MIME, 0),
              TAVO_STATUS_OK);
    MessagePtr encrypted(out);
    char* raw = nullptr;
    EXPECT_EQ(MessageCache::cache_mime_encode_message(MessageCache::msg_dst, encrypted.get(),
                                                      false, &raw, false),
              TAVO_STATUS_OK);
    TextPtr text(raw);
    EXPECT_NE(std::string(text.get()).find("Body text"), std::string::npos);
    EXPECT_EQ(MessageCache::cache_release(ids[0]), TAVO_STATUS_OK) << "already gone: ignored";
}

// Injects an allocation failure after a growing number of allocations until decryption succeeds;
// whichever step fails, once allocation works again the stub must still yield the body, so it was
// returned to the cache each time.
TEST_F(MessageCacheTest, AnExceptionWhileTheBodyIsLentOutPutsItBack)
{
    MessagePtr stub = cached();
    bool threw = false;
    for (long budget = 0; budget < 200; ++budget) {
        tavo_test_fail_alloc_after(budget);
        try {
            // Fails inside the engine (no result) or while the result is stripped (throws).
            const bool done = decrypted_body(session.get(), stub.get()) == "Body text";
            // Reset before the break so the loop never leaves allocations failing.
            tavo_test_fail_alloc_after(-1);
            if (done)
                break;
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        tavo_test_fail_alloc_after(-1);
        EXPECT_EQ(decrypted_body(session.get(), stub.get()), "Body text") << budget;
    }
    // At least one budget must reach the path where the exception escapes, or the put-back after a
    // throw went unchecked.
    EXPECT_TRUE(threw);
}

// Two threads with their own sessions and stubs decrypt the same id 100 times each; lost counts
// any result without the body, which would mean one request met the content while the other had it
// lent out.
TEST_F(MessageCacheTest, TwoThreadsOnOneIdNeverLoseTheBody)
{
    MessagePtr stub = cached();
    const std::string id = ids[0];
    std::atomic<int> lost{0};
    auto decrypt_many = [&] {
        SessionPtr own = new_session();
        // Each request carries its own stub, as each client request does.
        MessagePtr mine(new_message(TAVO_dir_incoming));
        add_field(mine.get(), kField, id.c_str());
        for (int i = 0; i < 100; ++i) {
            if (decrypted_body(own.get(), mine.get()) != "Body text")
                ++lost;
        }
    };
    std::thread other(decrypt_many);
    decrypt_many();
    other.join();
    EXPECT_EQ(lost, 0);
}

// Decoded without cached(), because each round releases its id itself while a worker may be in the
// middle of a decrypt.
TEST_F(MessageCacheTest, ReleaseDuringAnOperationWaitsForIt)
{
    for (int round = 0; round < 20; ++round) {
        MessagePtr stub = decode(kMime);
        const std::string id = id_of(stub.get());
        std::atomic<int> lost{0};
        std::thread worker([&] {
            SessionPtr own = new_session();
            for (int i = 0; i < 50; ++i) {
                try {
                    // Every decrypt that runs must see the full body; after the release, the
                    // worker's next call throws out_of_range and it stops.
                    if (decrypted_body(own.get(), stub.get()) != "Body text")
                        ++lost;
                } catch (const std::out_of_range&) {
                    break;  // released
                }
            }
        });
        // Only gives the worker a chance to start first; the order is not forced, so the worker
        // may run no decrypt at all.
        std::this_thread::yield();
        EXPECT_EQ(MessageCache::cache_release(id), TAVO_STATUS_OK);
        worker.join();
        EXPECT_EQ(lost, 0);
        // Once the worker has finished, the released id is unknown to every caller.
        EXPECT_THROW(decrypted_body(session.get(), stub.get()), std::out_of_range);
    }
}
