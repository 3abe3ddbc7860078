// Operations: the synchronisation loop, messages handed to messageToSend, visible echoes of
// the identity, message, MIME, codec and key operations, and concurrent use.
#include "engine_fixture.hh"

#include <cstring>
#include <deque>
#include <thread>
#include <vector>

namespace {

using EngineOperations = EngineTest;

// ---- callback recorders (plain functions: the engine takes C function pointers) ----------

std::deque<SYNC_EVENT> g_queue; // what the retrieve callback hands out, NULL last
// Every threshold the engine passes to retrieve_from_queue is kept, including the call that finds
// the queue empty. Three queued events therefore leave four entries.
std::vector<unsigned int> g_thresholds;
// One handshake notification as record_handshake saw it. The addresses are copied into std::string
// so the record outlives the identities, and "(null)" stands for a missing identity.
struct Notified {
    std::string me, partner;
    sync_handshake_signal signal;
};
// The notifications in arrival order. The sync loop test expects exactly one, from the handshake
// event.
std::vector<Notified> g_notified;
std::vector<std::string> g_sent; // shortmsg of each message, "(null)" for a passphrase request
// The value record_injection returns to the engine. Zero takes the event into g_injected, which
// the test must then release with free_Sync_event. Any other value refuses it.
int g_inject_answer = 0;
// Events the injection callback accepted, in order. Each is owned by the test from then on.
std::vector<SYNC_EVENT> g_injected;

// The threshold is recorded before the emptiness check, so the final call that returns nullptr is
// counted too. That nullptr is what the sync loop test relies on to stop do_sync_protocol.
SYNC_EVENT retrieve_from_queue(void *, unsigned int threshold) {
    g_thresholds.push_back(threshold);
    if (g_queue.empty()) return nullptr;
    SYNC_EVENT ev = g_queue.front();
    g_queue.pop_front();
    return ev;
}

// Addresses are copied at once because the identities belong to the engine. A NULL one becomes
// "(null)", which the sync loop test expects for the partner.
TAVO_STATUS record_handshake(Tavo_identity *me, Tavo_identity *partner, sync_handshake_signal signal) {
    g_notified.push_back({me ? me->address : "(null)", partner ? partner->address : "(null)", signal});
    return TAVO_STATUS_OK;
}

// Takes ownership of the message and frees it after noting its subject, so nothing leaks. A
// message without shortmsg is recorded as "" and a NULL message as "(null)".
TAVO_STATUS record_message(message *msg) {
    g_sent.push_back(msg ? (msg->shortmsg ? msg->shortmsg : "") : "(null)");
    free_message(msg); // ours now
    return TAVO_STATUS_OK;
}

// Only an accepted event (answer 0) is stored. A refused one stays with the engine, so storing it
// too would free it twice.
int record_injection(SYNC_EVENT ev, void *) {
    if (g_inject_answer == 0) g_injected.push_back(ev);
    return g_inject_answer;
}

// The recorders are globals that outlive a single test. Every test that registers these callbacks
// calls this first so earlier counts do not leak in. It also resets g_inject_answer to 0, meaning
// accept.
void clear_recorders() {
    g_queue.clear();
    g_thresholds.clear();
    g_notified.clear();
    g_sent.clear();
    g_inject_answer = 0;
    g_injected.clear();
}

// With no callbacks registered the loop reports TAVO_SYNC_NO_NOTIFY_CALLBACK. Once they are
// registered it drains the queue, handing each event to its handler until the NULL event.
TEST_F(EngineOperations, SyncLoopHandlesEventsUntilTheNullEvent) {
    clear_recorders();
    SessionPtr s = open_session(record_message);
    EXPECT_EQ(do_sync_protocol(s.get()), TAVO_SYNC_NO_NOTIFY_CALLBACK) << "no retrieve callback";
    ASSERT_EQ(register_sync_callbacks(s.get(), nullptr, record_handshake, retrieve_from_queue),
              TAVO_STATUS_OK);
    // The own identity made by myself is what the handshake notification carries as `me`, hence
    // "me@x" in the record.
    IdentityPtr me(new_identity("me@x", nullptr, nullptr, "Me"));
    ASSERT_EQ(myself(s.get(), me.get()), TAVO_STATUS_OK);

    // Every retrieve call receives this threshold: three events plus the final empty call give {7,
    // 7, 7, 7}.
    tavo_test_set_sync_threshold(7);
    // The timeout event raises no callback. The handshake event gives the single notification, and
    // the passphrase event sends a NULL message to messageToSend, recorded as "(null)".
    g_queue = {new_sync_timeout_event(),
               tavo_test_new_event(TAVO_TEST_EVENT_HANDSHAKE, SYNC_NOTIFY_INIT_FORM_GROUP),
               tavo_test_new_event(TAVO_TEST_EVENT_PASSPHRASE, SYNC_NOTIFY_UNDEFINED)};
    EXPECT_EQ(do_sync_protocol(s.get()), TAVO_STATUS_OK);
    EXPECT_EQ(g_thresholds, (std::vector<unsigned int>{7, 7, 7, 7}));
    ASSERT_EQ(g_notified.size(), 1u);
    EXPECT_EQ(g_notified[0].me, "me@x");
    EXPECT_EQ(g_notified[0].partner, "(null)");
    EXPECT_EQ(g_notified[0].signal, SYNC_NOTIFY_INIT_FORM_GROUP);
    EXPECT_EQ(g_sent, std::vector<std::string>{"(null)"}) << "a passphrase request";
    // Zero live events shows the loop freed all three it took, none twice and none left over.
    EXPECT_EQ(tavo_test_live("events"), 0) << "every event freed once";

    // A NULL event given to a single step is accepted as a no-op returning OK.
    EXPECT_EQ(do_sync_protocol_step(s.get(), nullptr), TAVO_STATUS_OK);
    // After unregistering, a step with a real event fails again with TAVO_SYNC_NO_NOTIFY_CALLBACK.
    unregister_sync_callbacks(s.get());
    EXPECT_EQ(do_sync_protocol_step(
                  s.get(), tavo_test_new_event(TAVO_TEST_EVENT_HANDSHAKE, SYNC_NOTIFY_SOLE)),
              TAVO_SYNC_NO_NOTIFY_CALLBACK);
}

TEST_F(EngineOperations, InjectedEventsAreTakenOrFreed) {
    clear_recorders();
    SessionPtr s = open_session(record_message, record_injection);
    IdentityPtr me(new_identity("me@x", nullptr, nullptr, nullptr));
    // Both flags start set. Enabling for sync must clear only TAVO_idf_not_for_sync and keep
    // TAVO_idf_list.
    me->flags = TAVO_idf_not_for_sync | TAVO_idf_list;
    ASSERT_EQ(enable_identity_for_sync(s.get(), me.get()), TAVO_STATUS_OK);
    EXPECT_EQ(me->flags, static_cast<identity_flags_t>(TAVO_idf_list));
    // Enabling injects exactly one handshake event. The callback accepted it, so the test frees it
    // just below.
    ASSERT_EQ(g_injected.size(), 1u);
    EXPECT_EQ(tavo_test_event_kind_of(g_injected[0]), TAVO_TEST_EVENT_HANDSHAKE);
    free_Sync_event(g_injected[0]);

    g_inject_answer = 1; // refused: the engine keeps and frees the event
    // A refusal from the injection callback surfaces to the caller as TAVO_SYNC_CANNOT_START.
    EXPECT_EQ(tavo_test_inject_event(s.get(), TAVO_TEST_EVENT_HANDSHAKE, SYNC_NOTIFY_SOLE),
              TAVO_SYNC_CANNOT_START);
    // Disabling sets TAVO_idf_not_for_sync again on the caller's identity.
    ASSERT_EQ(disable_identity_for_sync(s.get(), me.get()), TAVO_STATUS_OK);
    EXPECT_TRUE(me->flags & TAVO_idf_not_for_sync);
}

// Each operation that produces an outgoing message gives it to messageToSend. The four calls below
// together hand over four messages, and only send_ping also injects an event.
TEST_F(EngineOperations, OperationsHandOutgoingMessagesToTheCallee) {
    clear_recorders();
    SessionPtr s = open_session(record_message, record_injection);
    IdentityPtr me(new_identity("me@x", nullptr, nullptr, "Me"));
    IdentityPtr partner(new_identity("you@x", nullptr, nullptr, nullptr));
    ASSERT_EQ(myself(s.get(), me.get()), TAVO_STATUS_OK);
    // Copied into a std::string because resetting the key may replace me->fpr.
    std::string old_fpr = me->fpr;
    ASSERT_EQ(key_reset_all_own_keys(s.get()), TAVO_STATUS_OK);
    ASSERT_EQ(send_ping(s.get(), me.get(), partner.get()), TAVO_STATUS_OK);
    ASSERT_EQ(leave_device_group(s.get()), TAVO_STATUS_OK);
    ASSERT_EQ(tavo_test_emit_message(s.get()), TAVO_STATUS_OK);
    EXPECT_EQ(g_sent.size(), 4u);
    ASSERT_EQ(g_injected.size(), 1u) << "send_ping injects a handshake";
    free_Sync_event(g_injected[0]);

    // update_identity reads the stored state back into `me`, so a changed fingerprint proves the
    // reset replaced the own key.
    ASSERT_EQ(update_identity(s.get(), me.get()), TAVO_STATUS_OK);
    EXPECT_NE(std::string(me->fpr), old_fpr) << "own key was reset";
    // A session opened without messageToSend cannot emit and reports
    // TAVO_SEND_FUNCTION_NOT_REGISTERED.
    SessionPtr silent = open_session();
    EXPECT_EQ(tavo_test_emit_message(silent.get()), TAVO_SEND_FUNCTION_NOT_REGISTERED);
}

TEST_F(EngineOperations, MyselfAndFlagsEchoVisibly) {
    SessionPtr s = open_session();
    // The user_id passed here is replaced by myself with TAVO_OWN_USERID, as the check below
    // shows.
    IdentityPtr me(new_identity("me@x", nullptr, "me@x", "Me"));
    ASSERT_EQ(myself(s.get(), me.get()), TAVO_STATUS_OK);
    EXPECT_TRUE(me->me);
    EXPECT_STREQ(me->user_id, TAVO_OWN_USERID);
    ASSERT_NE(me->fpr, nullptr);
    EXPECT_EQ(strlen(me->fpr), 40u);
    EXPECT_STREQ(me->lang, "en");
    EXPECT_EQ(me->comm_type, TAVO_ct_Tavo);
    EXPECT_EQ(me->major_ver, 3u);
    EXPECT_EQ(me->minor_ver, 3u);

    // Setting 0x102 and then clearing 0x2 leaves 0x100 (0x102 & ~0x2), given that the identity had
    // no flags before.
    ASSERT_EQ(set_identity_flags(s.get(), me.get(), 0x102), TAVO_STATUS_OK);
    ASSERT_EQ(unset_identity_flags(s.get(), me.get(), 0x2), TAVO_STATUS_OK);
    EXPECT_EQ(me->flags, 0x100u);

    identity_list *own = nullptr;
    // The stored own identity carries the same fingerprint and flags, so the flag calls change the
    // store and not only the caller's struct.
    ASSERT_EQ(own_identities_retrieve(s.get(), &own), TAVO_STATUS_OK);
    IdentityListPtr own_owner(own);
    ASSERT_NE(own, nullptr);
    EXPECT_STREQ(own->ident->fpr, me->fpr);
    EXPECT_EQ(own->ident->flags, 0x100u);

    bool is_tavo = false;
    // A NULL identity is rejected with TAVO_ILLEGAL_VALUE before anything is written to is_tavo.
    EXPECT_EQ(is_Tavo_user(s.get(), nullptr, &is_tavo), TAVO_ILLEGAL_VALUE);
    ASSERT_EQ(is_Tavo_user(s.get(), me.get(), &is_tavo), TAVO_STATUS_OK);
    EXPECT_TRUE(is_tavo);
}

TEST_F(EngineOperations, EncryptAndDecryptRoundTrip) {
    SessionPtr s = open_session();
    MessagePtr src(new_message(TAVO_dir_outgoing));
    src->from = new_identity("me@x", nullptr, nullptr, "Me");
    src->shortmsg = strdup("hi");
    src->longmsg = strdup("body");
    message *dst = nullptr;
    // Without any recipient nothing is encrypted: TAVO_UNENCRYPTED comes back and dst stays
    // nullptr.
    EXPECT_EQ(encrypt_message(s.get(), src.get(), nullptr, &dst, TAVO_enc_PGP_MIME, 0),
              TAVO_UNENCRYPTED) << "no recipient";
    EXPECT_EQ(dst, nullptr);

    // With one recipient, PGP/MIME encryption succeeds and puts its content into attachments. It
    // also adds opt_fields to src itself.
    src->to = new_identity_list(new_identity("you@x", nullptr, nullptr, nullptr));
    ASSERT_EQ(encrypt_message(s.get(), src.get(), nullptr, &dst, TAVO_enc_PGP_MIME, 0), TAVO_STATUS_OK);
    MessagePtr encrypted(dst);
    EXPECT_EQ(encrypted->enc_format, TAVO_enc_PGP_MIME);
    ASSERT_NE(encrypted->attachments, nullptr);
    ASSERT_NE(src->opt_fields, nullptr) << "src changes visibly in place";

    // Pre-filled with "old" to show the call replaces the list; the replacement is owned by
    // `keys`.
    stringlist_t *keylist = new_stringlist("old");
    TAVO_rating rating = TAVO_rating_undefined;
    // Goes in as 1 and must come back 0x101: the bit passed in is kept and 0x100 is added.
    unsigned int flags = 1;
    // The rating set on the encrypted message is what decrypt_message reports back.
    encrypted->rating = TAVO_rating_trusted;
    ASSERT_EQ(decrypt_message(s.get(), encrypted.get(), &dst, &keylist, &rating, &flags), TAVO_DECRYPTED);
    MessagePtr decrypted(dst);
    StringListPtr keys(keylist);
    EXPECT_EQ(flags, 0x101u);
    EXPECT_EQ(rating, TAVO_rating_trusted);
    EXPECT_EQ(decrypted->attachments, nullptr);
    EXPECT_STREQ(decrypted->longmsg, "body");
    EXPECT_STRNE(keylist->value, "old");

    TAVO_rating out = TAVO_rating_undefined;
    // outgoing_message_rating echoes src->rating here, and color_from_rating maps reliable to
    // yellow.
    src->rating = TAVO_rating_reliable;
    ASSERT_EQ(outgoing_message_rating(s.get(), src.get(), &out), TAVO_STATUS_OK);
    EXPECT_EQ(out, TAVO_rating_reliable);
    EXPECT_EQ(color_from_rating(out), TAVO_color_yellow);

    // In this mode encrypt_message hands back src itself. dst is therefore only compared and never
    // wrapped in a MessagePtr, since that would free src a second time.
    tavo_test_set_dst_mode("encrypt_message", TAVO_TEST_DST_SRC);
    ASSERT_EQ(encrypt_message(s.get(), src.get(), nullptr, &dst, TAVO_enc_PGP_MIME, 0), TAVO_STATUS_OK);
    EXPECT_EQ(dst, src.get());
}

TEST_F(EngineOperations, UnencryptedResultShape) {
    SessionPtr s = open_session();
    MessagePtr src(new_message(TAVO_dir_incoming));
    src->from = new_identity("me@x", nullptr, nullptr, "Me");
    src->to = new_identity_list(new_identity("you@x", nullptr, nullptr, nullptr));
    // "*" applies the unencrypted result to every operation, encrypt and decrypt alike.
    tavo_test_set_dst_mode("*", TAVO_TEST_DST_UNENCRYPTED);

    // A non-null sentinel shows the call actively writes nullptr rather than leaving dst alone.
    message *dst = reinterpret_cast<message *>(0x1);
    EXPECT_EQ(encrypt_message(s.get(), src.get(), nullptr, &dst, TAVO_enc_PGP_MIME, 0),
              TAVO_UNENCRYPTED);
    EXPECT_EQ(dst, nullptr);

    dst = reinterpret_cast<message *>(0x1);
    stringlist_t *keylist = new_stringlist("old"); // freed by the call
    TAVO_rating rating = TAVO_rating_undefined;
    unsigned int flags = 1;
    // When decrypting finds no encryption, dst is nulled, the key list is freed and nulled, and
    // the rating becomes unencrypted. flags keeps the 1 passed in.
    EXPECT_EQ(decrypt_message(s.get(), src.get(), &dst, &keylist, &rating, &flags),
              TAVO_UNENCRYPTED);
    EXPECT_EQ(dst, nullptr);
    EXPECT_EQ(keylist, nullptr);
    EXPECT_EQ(rating, TAVO_rating_unencrypted);
    EXPECT_EQ(flags, 1u);
}

TEST_F(EngineOperations, OperationOutOfMemoryWritesNoOutput) {
    SessionPtr s = open_session();
    MessagePtr src(new_message(TAVO_dir_outgoing));
    src->longmsg = strdup("body");
    src->to = new_identity_list(new_identity("you@x", nullptr, nullptr, nullptr));
    message *dst = reinterpret_cast<message *>(0x1);
    // Arms the injected allocation failure with a count of 3, so the encryption runs out of memory
    // partway.
    tavo_test_fail_alloc_after(3);
    EXPECT_EQ(encrypt_message(s.get(), src.get(), nullptr, &dst, TAVO_enc_PGP_MIME, 0), TAVO_OUT_OF_MEMORY);
    // The sentinel is still there: an operation that runs out of memory writes nothing to dst.
    EXPECT_EQ(dst, reinterpret_cast<message *>(0x1));
}

TEST_F(EngineOperations, MimeKeepsHeaderFieldsAndExactlySizeBytes) {
    MessagePtr msg(new_message(TAVO_dir_outgoing));
    msg->id = strdup("id-1");
    msg->from = new_identity("me@x", nullptr, nullptr, "Me Myself");
    msg->to = new_identity_list(new_identity("you@x", nullptr, nullptr, nullptr));
    msg->bcc = new_identity_list(new_identity("hidden@x", nullptr, nullptr, nullptr));
    msg->reply_to = new_identity_list(new_identity("answers@x", nullptr, nullptr, "Answers"));
    // A subject with a line break must survive encoding and decoding unchanged.
    msg->shortmsg = strdup("two\nlines");
    msg->longmsg = strdup("the body\n");
    // An optional field is carried as a header and must come back as an opt_fields entry.
    msg->opt_fields = new_stringpair_list(new_stringpair("X-Tavo-Adapter-Cache-ID", "42"));
    char *text = nullptr;
    ASSERT_EQ(mime_encode_message(msg.get(), false, &text, false), TAVO_STATUS_OK);
    TextPtr owner(text);

    // The decoder is given strlen(text), not the padded length, so the trailing garbage must be
    // ignored. Any of it in the result would show bytes were read past the size.
    std::string padded = std::string(text) + "TRAILING GARBAGE";
    message *decoded = nullptr;
    ASSERT_EQ(mime_decode_message(padded.c_str(), strlen(text), &decoded, nullptr), TAVO_STATUS_OK);
    MessagePtr back(decoded);
    // A decoded message is always marked incoming, whatever direction was encoded.
    EXPECT_EQ(back->dir, TAVO_dir_incoming);
    EXPECT_STREQ(back->id, "id-1");
    EXPECT_STREQ(back->from->username, "Me Myself");
    EXPECT_STREQ(back->to->ident->address, "you@x");
    EXPECT_STREQ(back->bcc->ident->address, "hidden@x");
    EXPECT_STREQ(back->reply_to->ident->username, "Answers");
    EXPECT_STREQ(back->shortmsg, "two\nlines");
    EXPECT_STREQ(back->longmsg, "the body\n");
    ASSERT_NE(back->opt_fields, nullptr);
    EXPECT_STREQ(back->opt_fields->value->key, "X-Tavo-Adapter-Cache-ID");
    EXPECT_STREQ(back->opt_fields->value->value, "42");
}

TEST_F(EngineOperations, MimeCarriesFormattedBodyAndAttachments) {
    // A multipart body: the first part is the body, a text/html part the formatted body, every
    // other part one attachment in order, with its media type and file name.
    const std::string mime =
        "Subject: parts\nContent-Type: multipart/mixed; boundary=\"b1\"\n\npreamble\n"
        "--b1\nContent-Type: text/plain\n\nplain body\n"
        "--b1\nContent-Type: application/octet-stream; name=\"data.bin\"\n\nDATA\nline\n"
        "--b1\nContent-Type: text/html\n\n<p>formatted</p>\n"
        "--b1\nContent-Type: application/pgp-encrypted\r\nContent-Disposition: attachment; "
        "filename=\"x.asc\"\r\n\r\nVersion: 1\r\n"
        "--b1--\nepilogue";
    message *decoded = nullptr;
    // The part bodies come back without the line break that precedes each boundary: "plain body"
    // and not "plain body\n".
    ASSERT_EQ(mime_decode_message(mime.data(), mime.size(), &decoded, nullptr), TAVO_STATUS_OK);
    MessagePtr msg(decoded);
    EXPECT_STREQ(msg->longmsg, "plain body");
    EXPECT_STREQ(msg->longmsg_formatted, "<p>formatted</p>");
    EXPECT_EQ(msg->opt_fields, nullptr) << "Content-Type describes the body, it is no field";
    ASSERT_NE(msg->attachments, nullptr);
    // The text/html part sits between the two attachments in the source, yet only two attachments
    // remain. It became longmsg_formatted instead.
    const bloblist_t *first = msg->attachments, *second = first->next;
    EXPECT_EQ(std::string(first->value, first->size), "DATA\nline");
    EXPECT_STREQ(first->mime_type, "application/octet-stream");
    EXPECT_STREQ(first->filename, "data.bin");
    ASSERT_NE(second, nullptr);
    // This part uses CRLF line ends. Its value is still "Version: 1" without the CRLF, and its
    // filename comes from Content-Disposition rather than a Content-Type name.
    EXPECT_EQ(std::string(second->value, second->size), "Version: 1");
    EXPECT_STREQ(second->mime_type, "application/pgp-encrypted");
    EXPECT_STREQ(second->filename, "x.asc");
    EXPECT_EQ(second->next, nullptr);

    // Written back and read again, nothing changes.
    char *text = nullptr;
    ASSERT_EQ(mime_encode_message(msg.get(), false, &text, false), TAVO_STATUS_OK);
    TextPtr owner(text);
    message *again = nullptr;
    ASSERT_EQ(mime_decode_message(text, strlen(text), &again, nullptr), TAVO_STATUS_OK);
    MessagePtr back(again);
    EXPECT_STREQ(back->longmsg, "plain body");
    EXPECT_STREQ(back->longmsg_formatted, "<p>formatted</p>");
    ASSERT_NE(back->attachments, nullptr);
    ASSERT_NE(back->attachments->next, nullptr);
    EXPECT_STREQ(back->attachments->mime_type, "application/octet-stream");
    EXPECT_STREQ(back->attachments->filename, "data.bin");
    EXPECT_STREQ(back->attachments->next->mime_type, "application/pgp-encrypted");
    EXPECT_EQ(std::string(back->attachments->next->value, back->attachments->next->size), "Version: 1");

    // A text/html body alone is the formatted body, also after a round trip; a part holding
    // the first boundary the encoder would pick makes it pick another.
    const std::string html = "Content-Type: text/html; charset=utf-8\n\n<b>hi</b>";
    // A lone text/html body fills longmsg_formatted and leaves longmsg NULL.
    ASSERT_EQ(mime_decode_message(html.data(), html.size(), &decoded, nullptr), TAVO_STATUS_OK);
    MessagePtr formatted(decoded);
    EXPECT_EQ(formatted->longmsg, nullptr);
    EXPECT_STREQ(formatted->longmsg_formatted, "<b>hi</b>");
    // The 15-byte attachment holds the boundary text the encoder would try first. It must still
    // come back intact, with the default media type application/octet-stream since none was given.
    formatted->attachments = new_bloblist(strdup("--tavo-part-0--"), 15, nullptr, nullptr);
    ASSERT_EQ(mime_encode_message(formatted.get(), false, &text, false), TAVO_STATUS_OK);
    TextPtr owner2(text);
    ASSERT_EQ(mime_decode_message(text, strlen(text), &decoded, nullptr), TAVO_STATUS_OK);
    MessagePtr formatted_back(decoded);
    EXPECT_EQ(formatted_back->longmsg, nullptr);
    EXPECT_STREQ(formatted_back->longmsg_formatted, "<b>hi</b>");
    ASSERT_NE(formatted_back->attachments, nullptr);
    EXPECT_EQ(std::string(formatted_back->attachments->value, formatted_back->attachments->size),
              "--tavo-part-0--");
    EXPECT_STREQ(formatted_back->attachments->mime_type, "application/octet-stream");

    // Out of memory while filing the parts: nothing is handed out.
    for (long n = 0; n < 12; ++n) {
        tavo_test_fail_alloc_after(n);
        message *none = reinterpret_cast<message *>(0x1);
        const TAVO_STATUS status = mime_decode_message(mime.data(), mime.size(), &none, nullptr);
        // Disarmed before the checks and free_message so their own allocations are not failed.
        tavo_test_fail_alloc_after(-1);
        if (status == TAVO_STATUS_OK) {
            free_message(none);
            break;
        }
        EXPECT_EQ(status, TAVO_OUT_OF_MEMORY);
        EXPECT_EQ(none, reinterpret_cast<message *>(0x1));
    }
}

TEST_F(EngineOperations, CodecsRoundTripAndRejectMalformedInput) {
    // The bytes include a zero and a 0xff, so the round trip must copy by size and not stop at a
    // NUL.
    const char per[] = {'S', 0x01, 0x00, static_cast<char>(0xff)};
    char *xer = nullptr;
    ASSERT_EQ(PER_to_XER_Sync_msg(per, sizeof per, &xer), TAVO_STATUS_OK);
    TextPtr xer_owner(xer);
    char *data = nullptr;
    size_t size = 0;
    ASSERT_EQ(XER_to_PER_Sync_msg(xer, &data, &size), TAVO_STATUS_OK);
    TextPtr data_owner(data);
    // The PER produced from the XER must have the same length and the same bytes as the input.
    ASSERT_EQ(size, sizeof per);
    EXPECT_EQ(memcmp(data, per, size), 0);
    // The same bytes are refused when decoded as a distribution message.
    EXPECT_EQ(PER_to_XER_Distribution_msg(per, sizeof per, &xer), TAVO_DISTRIBUTION_ILLEGAL_MESSAGE);
    // Malformed XER gives TAVO_SYNC_ILLEGAL_MESSAGE.
    EXPECT_EQ(XER_to_PER_Sync_msg("<Sync>0</Sync>", &data, &size), TAVO_SYNC_ILLEGAL_MESSAGE);
}

TEST_F(EngineOperations, ExportedKeysImportAgain) {
    SessionPtr s = open_session();
    IdentityPtr me(new_identity("me@x", nullptr, nullptr, "Me"));
    ASSERT_EQ(myself(s.get(), me.get()), TAVO_STATUS_OK);
    char *data = nullptr;
    size_t size = 0;
    ASSERT_EQ(export_secret_key(s.get(), me->fpr, &data, &size), TAVO_STATUS_OK);
    TextPtr owner(data);
    tavo_test_reset();

    identity_list *priv = nullptr;
    stringlist_t *fprs = nullptr;
    // Seeded with 99 so the test sees the import writes 0.
    uint64_t changed = 99;
    ASSERT_EQ(import_key_with_fpr_return(s.get(), data, size, &priv, &fprs, &changed), TAVO_KEY_IMPORTED);
    IdentityListPtr priv_owner(priv);
    StringListPtr fprs_owner(fprs);
    ASSERT_NE(priv, nullptr);
    EXPECT_STREQ(priv->ident->address, "me@x");
    EXPECT_STREQ(fprs->value, me->fpr);
    EXPECT_EQ(changed, 0u);
    // 11 is the length of "no key here". Text holding no key yields TAVO_NO_KEY_IMPORTED.
    EXPECT_EQ(import_key(s.get(), "no key here", 11, nullptr), TAVO_NO_KEY_IMPORTED);
    bool listed = false;
    ASSERT_EQ(own_key_is_listed(s.get(), me->fpr, &listed), TAVO_STATUS_OK);
    EXPECT_TRUE(listed);
}

TEST_F(EngineOperations, TrustwordsNeedTwoDifferentFingerprints) {
    SessionPtr s = open_session();
    IdentityPtr a(new_identity("a@x", "AAAA1111", nullptr, nullptr));
    IdentityPtr b(new_identity("b@x", "BBBB2222", nullptr, nullptr));
    char *words = nullptr;
    size_t wsize = 0;
    // A NULL second identity fails the fingerprint length check.
    EXPECT_EQ(get_trustwords(s.get(), a.get(), nullptr, "en", &words, &wsize, false),
              TAVO_TRUSTWORDS_FPR_WRONG_LENGTH);
    // The same identity on both sides is refused as a duplicate fingerprint.
    EXPECT_EQ(get_trustwords(s.get(), a.get(), a.get(), "en", &words, &wsize, false),
              TAVO_TRUSTWORDS_DUPLICATE_FPR);
    // Swapping the two identities gives the same words, and wsize equals their strlen.
    ASSERT_EQ(get_trustwords(s.get(), a.get(), b.get(), "", &words, &wsize, true), TAVO_STATUS_OK);
    TextPtr ab(words);
    ASSERT_EQ(get_trustwords(s.get(), b.get(), a.get(), "", &words, &wsize, true), TAVO_STATUS_OK);
    TextPtr ba(words);
    EXPECT_STREQ(ab.get(), ba.get()) << "both sides see the same words";
    EXPECT_EQ(strlen(ab.get()), wsize);
}

// Four threads each make 50 own identities in their own session. A fresh session then retrieves
// all 200, so sessions write to one shared store without losing entries.
TEST_F(EngineOperations, ConcurrentSessionsShareOneStoreAndLog) {
    constexpr int kThreads = 4, kCalls = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            SessionPtr s = open_session();
            for (int i = 0; i < kCalls; ++i) {
                // Each address is unique across threads ("user<t>-<i>@x"), so none merge and the
                // count stays exact.
                std::string address = "user" + std::to_string(t) + "-" + std::to_string(i) + "@x";
                IdentityPtr ident(new_identity(address.c_str(), nullptr, nullptr, nullptr));
                EXPECT_EQ(myself(s.get(), ident.get()), TAVO_STATUS_OK);
            }
        });
    }
    // All threads are joined before counting, so every myself call has finished.
    for (auto &th : threads) th.join();
    SessionPtr s = open_session();
    identity_list *own = nullptr;
    ASSERT_EQ(own_identities_retrieve(s.get(), &own), TAVO_STATUS_OK);
    IdentityListPtr owner(own);
    int count = 0;
    for (identity_list *n = own; n; n = n->next) ++count;
    EXPECT_EQ(count, kThreads * kCalls);
}

} // namespace
