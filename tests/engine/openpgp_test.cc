// OpenPGP mode: loading and attaching the backend, the key operations on it, and messages that
// GnuPG reads and writes. The program does not link the backend: the engine loads it.
#include "openpgp_fixture.hh"

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

namespace openpgp_test {
namespace {

using OpenPgpSessions = OpenPgpTest;
using OpenPgpKeys = OpenPgpTest;
using OpenPgpMessages = OpenPgpTest;

TAVO_SESSION const kUntouched = reinterpret_cast<TAVO_SESSION>(0x1);

TEST_F(OpenPgpSessions, MissingBackendFailsInitAndLeavesNothing) {
    tavo_test_set_backend_path((home_.path() / "libtavo_pgp_backend.so").c_str());
    TAVO_SESSION s = kUntouched;
    EXPECT_EQ(init(&s, nullptr, nullptr, nullptr), TAVO_INIT_CANNOT_LOAD_CRYPTO_LIB);
    EXPECT_EQ(s, kUntouched);

    tavo_test_set_backend_path(nullptr); // beside the engine
    SessionPtr attached = open_session();
    ASSERT_TRUE(attached);
    EXPECT_NE(attached->cookie, nullptr);
    EXPECT_TRUE(fs::exists(home_.path() / "keys.db"));
    attached.reset();

    // Sessions keep the mode they were made in.
    tavo_test_set_openpgp(0);
    SessionPtr plain = open_session();
    EXPECT_EQ(plain->cookie, nullptr);
    IdentityPtr me(new_identity("alice@example.org", nullptr, nullptr, "Alice"));
    ASSERT_EQ(myself(plain.get(), me.get()), TAVO_STATUS_OK);
    EXPECT_EQ(strlen(me->fpr), 40u) << "the stand-in's own fingerprint";
    stringlist_t *found = nullptr;
    ASSERT_EQ(find_keys(plain.get(), "alice@example.org", &found), TAVO_STATUS_OK);
    ASSERT_NE(found, nullptr) << "the stand-in's key store, not the backend's";
    free_stringlist(found);
}

TEST_F(OpenPgpSessions, OnUnlessTheEnvironmentSaysZero) {
    const char *const saved = getenv("TAVO_ENGINE_OPENPGP");
    const std::string saved_value = saved ? saved : "";
    const struct {
        const char *value; // NULL: unset
        bool attached;
    } cases[] = {{nullptr, true}, {"", true}, {"1", true}, {"0", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value) setenv("TAVO_ENGINE_OPENPGP", c.value, 1);
        else unsetenv("TAVO_ENGINE_OPENPGP");
        tavo_test_reset(); // the environment is read again; the mode follows it
        tavo_test_set_per_user_directory(home_.path().c_str());
        SessionPtr s = open_session();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->cookie != nullptr, c.attached);
    }
    if (saved) setenv("TAVO_ENGINE_OPENPGP", saved_value.c_str(), 1);
    else unsetenv("TAVO_ENGINE_OPENPGP");
}

TEST_F(OpenPgpSessions, FailingAttachmentFailsInitWithItsStatus) {
    const fs::path file = home_.path() / "a-file";
    write_file(file.string(), "");
    const struct {
        const char *directory; // NULL: per_user_directory() gives NULL
        TAVO_STATUS status;
    } cases[] = {{nullptr, TAVO_ILLEGAL_VALUE}, {file.c_str(), TAVO_INIT_CANNOT_OPEN_DB}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.directory ? c.directory : "(null)");
        tavo_test_set_per_user_directory(c.directory);
        const long sessions = tavo_test_live("sessions");
        TAVO_SESSION s = kUntouched;
        EXPECT_EQ(init(&s, nullptr, nullptr, nullptr), c.status);
        EXPECT_EQ(s, kUntouched);
        EXPECT_EQ(tavo_test_live("sessions"), sessions);
    }
}

TEST_F(OpenPgpKeys, ImportedOwnKeyServesMyselfExportSearchAndRating) {
    Gpg gpg;
    const std::string fpr = gpg.make_key("Alice", "alice@example.org");
    ASSERT_EQ(fpr.size(), 40u);
    SessionPtr s = open_session();

    std::string secret = gpg.export_key(fpr, true);
    identity_list *idents = nullptr;
    ASSERT_EQ(import_key(s.get(), secret.data(), secret.size(), &idents), TAVO_KEY_IMPORTED);
    ASSERT_TRUE(idents && idents->ident);
    EXPECT_STREQ(idents->ident->fpr, fpr.c_str()) << "an identity for the secret key";
    EXPECT_STREQ(idents->ident->address, "alice@example.org");
    free_identity_list(idents);

    IdentityPtr me(new_identity("alice@example.org", nullptr, nullptr, "Alice"));
    ASSERT_EQ(myself(s.get(), me.get()), TAVO_STATUS_OK);
    EXPECT_STREQ(me->fpr, fpr.c_str()) << "found among the secret keys, none generated";
    EXPECT_TRUE(me->me);
    EXPECT_STREQ(me->user_id, TAVO_OWN_USERID);

    stringlist_t *found = nullptr;
    ASSERT_EQ(find_keys(s.get(), "alice@example.org", &found), TAVO_STATUS_OK);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found->value, fpr.c_str());
    EXPECT_EQ(found->next, nullptr);
    free_stringlist(found);

    TAVO_comm_type ct = TAVO_ct_unknown;
    EXPECT_EQ(get_key_rating(s.get(), fpr.c_str(), &ct), TAVO_STATUS_OK);
    EXPECT_EQ(ct, TAVO_ct_OpenPGP_unconfirmed);
    bool expired = true;
    EXPECT_EQ(key_expired(s.get(), fpr.c_str(), time(nullptr), &expired), TAVO_STATUS_OK);
    EXPECT_FALSE(expired);
    EXPECT_EQ(probe_encrypt(s.get(), fpr.c_str()), TAVO_STATUS_OK) << "an unprotected key signs";

    char *data = nullptr;
    size_t size = 0;
    ASSERT_EQ(export_key(s.get(), fpr.c_str(), &data, &size), TAVO_STATUS_OK);
    TextPtr exported(data);
    EXPECT_EQ(strlen(data), size);
    EXPECT_EQ(std::string(data).find("PRIVATE KEY"), std::string::npos);
    Gpg peer;
    EXPECT_EQ(peer.import_key(data), 0);
    EXPECT_EQ(peer.fingerprint("alice@example.org"), fpr);

    // The secret key goes out only when asked for, and gpg takes it whole.
    ASSERT_EQ(export_secret_key(s.get(), fpr.c_str(), &data, &size), TAVO_STATUS_OK);
    TextPtr exported_secret(data);
    EXPECT_NE(std::string(data, size).find("-----BEGIN PGP PRIVATE KEY BLOCK-----"), std::string::npos);
    Gpg owner;
    EXPECT_EQ(owner.import_key(data), 0);
    EXPECT_TRUE(owner.has_secret_key(fpr));

    EXPECT_EQ(delete_keypair(s.get(), fpr.c_str()), TAVO_STATUS_OK);
    EXPECT_EQ(export_key(s.get(), fpr.c_str(), &data, &size), TAVO_KEY_NOT_FOUND);
}

TEST_F(OpenPgpKeys, UpdateIdentityTakesAUsableKeyForTheAddress) {
    Gpg gpg;
    const std::string bob = gpg.make_key("Bob", "bob@example.org");
    SessionPtr s = open_session();
    EXPECT_EQ(import(s.get(), gpg.export_key(bob, false)), std::vector<std::string>{bob});

    IdentityPtr partner(new_identity("bob@example.org", nullptr, nullptr, nullptr));
    ASSERT_EQ(update_identity(s.get(), partner.get()), TAVO_STATUS_OK);
    EXPECT_STREQ(partner->fpr, bob.c_str());
    EXPECT_EQ(partner->comm_type, TAVO_ct_OpenPGP_unconfirmed);

    IdentityPtr stranger(new_identity("carol@example.org", "0123", nullptr, nullptr));
    ASSERT_EQ(update_identity(s.get(), stranger.get()), TAVO_STATUS_OK);
    EXPECT_EQ(stranger->fpr, nullptr);
    EXPECT_EQ(stranger->comm_type, TAVO_ct_key_not_found);

    // A public key cannot sign a probe.
    EXPECT_EQ(probe_encrypt(s.get(), bob.c_str()), TAVO_KEY_NOT_FOUND);
}

TEST_F(OpenPgpKeys, MyselfKeepsItsKeyWhileItIsFit) {
    SessionPtr s = open_session();
    ASSERT_EQ(config_cipher_suite(s.get(), TAVO_CIPHER_SUITE_CV25519), TAVO_STATUS_OK);
    IdentityPtr me(new_identity("alice@example.org", nullptr, nullptr, "Alice"));
    ASSERT_EQ(myself(s.get(), me.get()), TAVO_STATUS_OK);
    const std::string first = me->fpr;
    EXPECT_EQ(first.size(), 40u);
    EXPECT_TRUE(me->me);
    IdentityPtr again(new_identity("alice@example.org", nullptr, nullptr, "Alice"));
    ASSERT_EQ(myself(s.get(), again.get()), TAVO_STATUS_OK);
    EXPECT_EQ(again->fpr, first) << "the stored own key, no new one";

    // Renewal and revocation reach the backend.
    const time_t now = time(nullptr);
    TimestampPtr in_a_year(new_timestamp(now + 365 * 86400));
    ASSERT_EQ(renew_key(s.get(), first.c_str(), in_a_year.get()), TAVO_STATUS_OK);
    bool expired = false;
    ASSERT_EQ(key_expired(s.get(), first.c_str(), now + 2 * 365 * 86400, &expired), TAVO_STATUS_OK);
    EXPECT_TRUE(expired);

    // Expired, it is no longer used: myself makes another.
    TimestampPtr in_a_second(new_timestamp(time(nullptr) + 1));
    ASSERT_EQ(renew_key(s.get(), first.c_str(), in_a_second.get()), TAVO_STATUS_OK);
    while (key_expired(s.get(), first.c_str(), time(nullptr), &expired) == TAVO_STATUS_OK && !expired)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(expired);
    ASSERT_EQ(myself(s.get(), again.get()), TAVO_STATUS_OK);
    EXPECT_NE(again->fpr, first) << "an expired key is no longer used";
    ASSERT_EQ(renew_key(s.get(), first.c_str(), in_a_year.get()), TAVO_STATUS_OK);

    ASSERT_EQ(revoke_key(s.get(), first.c_str(), "retired"), TAVO_STATUS_OK);
    TAVO_comm_type ct = TAVO_ct_unknown;
    ASSERT_EQ(get_key_rating(s.get(), first.c_str(), &ct), TAVO_STATUS_OK);
    EXPECT_EQ(ct, TAVO_ct_key_revoked);

    ASSERT_EQ(myself(s.get(), again.get()), TAVO_STATUS_OK);
    EXPECT_EQ(strlen(again->fpr), 40u);
    EXPECT_NE(again->fpr, first) << "a revoked key is no longer used";

    const std::string before = again->fpr;
    ASSERT_EQ(generate_keypair(s.get(), again.get()), TAVO_STATUS_OK);
    EXPECT_NE(again->fpr, before);
    stringlist_t *found = nullptr;
    ASSERT_EQ(find_keys(s.get(), "alice@example.org", &found), TAVO_STATUS_OK);
    size_t count = 0;
    for (stringlist_t *n = found; n; n = n->next) ++count;
    free_stringlist(found);
    EXPECT_EQ(count, 3u);
}

TEST_F(OpenPgpKeys, PassphraseForNewKeysIsTheBackendsToAskFor) {
    SessionPtr s = open_session();
    ASSERT_EQ(config_cipher_suite(s.get(), TAVO_CIPHER_SUITE_CV25519), TAVO_STATUS_OK);
    ASSERT_EQ(config_passphrase_for_new_keys(s.get(), true, nullptr), TAVO_STATUS_OK);
    IdentityPtr me(new_identity("bob@example.org", nullptr, "u1", "Bob"));
    EXPECT_EQ(myself(s.get(), me.get()), TAVO_PASSPHRASE_FOR_NEW_KEYS_REQUIRED);
    EXPECT_EQ(me->fpr, nullptr) << "the identity stays as it was";
    EXPECT_STREQ(me->user_id, "u1");
    EXPECT_FALSE(me->me);

    ASSERT_EQ(config_passphrase_for_new_keys(s.get(), true, "new keys"), TAVO_STATUS_OK);
    ASSERT_EQ(myself(s.get(), me.get()), TAVO_STATUS_OK);
    EXPECT_EQ(probe_encrypt(s.get(), me->fpr), TAVO_PASSPHRASE_REQUIRED);
    ASSERT_EQ(config_passphrase(s.get(), "new keys"), TAVO_STATUS_OK);
    EXPECT_EQ(probe_encrypt(s.get(), me->fpr), TAVO_STATUS_OK);
}

// A message from alice (whose secret key the engine holds) to the given recipients.
MessagePtr outgoing(const std::vector<const char *> &to, const char *body = "Hello, Bob.\n") {
    MessagePtr msg(new_message(TAVO_dir_outgoing));
    msg->from = new_identity("alice@example.org", nullptr, nullptr, "Alice");
    msg->shortmsg = strdup("Greetings");
    msg->longmsg = strdup(body);
    for (const char *address : to) {
        identity_list *node =
            identity_list_add(msg->to, new_identity(address, nullptr, nullptr, nullptr));
        if (!msg->to) msg->to = node;
    }
    return msg;
}

class OpenPgpCorrespondence : public OpenPgpTest {
protected:
    void SetUp() override {
        OpenPgpTest::SetUp();
        if (IsSkipped()) return;
        alice_ = alice_gpg_.make_key("Alice", "alice@example.org", alice_passphrase());
        bob_ = bob_gpg_.make_key("Bob", "bob@example.org");
        s_ = open_session();
        import(s_.get(), alice_gpg_.export_key(alice_, true, alice_passphrase()));
        import(s_.get(), bob_gpg_.export_key(bob_, false));
        bob_gpg_.import_key(alice_gpg_.export_key(alice_, false));
    }
    void TearDown() override {
        s_.reset();
        OpenPgpTest::TearDown();
    }
    virtual std::string alice_passphrase() const { return ""; }

    Gpg alice_gpg_, bob_gpg_;
    std::string alice_, bob_;
    SessionPtr s_;
};

TEST_F(OpenPgpCorrespondence, EncryptedMessageIsReadBySignedGpg) {
    MessagePtr src = outgoing({"bob@example.org"});
    message *dst = nullptr;
    ASSERT_EQ(encrypt_message(s_.get(), src.get(), nullptr, &dst, TAVO_enc_inline, 0),
              TAVO_STATUS_OK);
    MessagePtr out(dst);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->enc_format, TAVO_enc_inline);
    EXPECT_STREQ(out->shortmsg, "Greetings") << "the subject stays in clear";
    EXPECT_STREQ(src->longmsg, "Hello, Bob.\n") << "the source stays as it was";
    ASSERT_EQ(std::string(out->longmsg).rfind("-----BEGIN PGP MESSAGE-----", 0), 0u);

    auto [status, plaintext] = bob_gpg_.decrypt(out->longmsg);
    EXPECT_EQ(plaintext, "Hello, Bob.\n");
    EXPECT_NE(status.find("[GNUPG:] DECRYPTION_OKAY"), std::string::npos) << status;
    EXPECT_NE(status.find("[GNUPG:] GOODSIG "), std::string::npos) << status;
    EXPECT_NE(status.find("[GNUPG:] VALIDSIG " + alice_), std::string::npos) << status;

    // Format 3 gives inline too; extra keys are recipients as well.
    stringlist_t *extra = new_stringlist(alice_.c_str());
    ASSERT_EQ(encrypt_message(s_.get(), src.get(), extra, &dst, TAVO_enc_PGP_MIME, 0),
              TAVO_STATUS_OK);
    free_stringlist(extra);
    MessagePtr again(dst);
    EXPECT_EQ(again->enc_format, TAVO_enc_inline);
    EXPECT_EQ(bob_gpg_.decrypt(again->longmsg).second, "Hello, Bob.\n");
}

TEST_F(OpenPgpCorrespondence, NothingGoesOutPartlyInClear) {
    message *const untouched = reinterpret_cast<message *>(0x1);
    // (recipients, format, change to the message, status, whether *dst becomes NULL)
    const struct Case {
        const char *name;
        std::vector<const char *> to;
        TAVO_enc_format format;
        void (*change)(message *);
        TAVO_STATUS status;
        bool dst_null;
    } cases[] = {
        {"one recipient without key", {"bob@example.org", "carol@example.org"}, TAVO_enc_inline,
         nullptr, TAVO_UNENCRYPTED, true},
        {"no recipient", {}, TAVO_enc_inline, nullptr, TAVO_UNENCRYPTED, true},
        {"format none", {"bob@example.org"}, TAVO_enc_none, nullptr, TAVO_UNENCRYPTED, true},
        {"S/MIME", {"bob@example.org"}, TAVO_enc_S_MIME, nullptr, TAVO_ILLEGAL_VALUE, false},
        {"attachment", {"bob@example.org"}, TAVO_enc_inline,
         [](message *m) { m->attachments = new_bloblist(strdup("x"), 1, "text/plain", "x.txt"); },
         TAVO_ILLEGAL_VALUE, false},
        {"formatted body", {"bob@example.org"}, TAVO_enc_inline,
         [](message *m) { m->longmsg_formatted = strdup("<p>Hello</p>"); }, TAVO_ILLEGAL_VALUE,
         false},
        {"sender without own key", {"bob@example.org"}, TAVO_enc_inline,
         [](message *m) {
             free(m->from->address);
             m->from->address = strdup("mallory@example.org");
         },
         TAVO_UNENCRYPTED, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MessagePtr src = outgoing(c.to);
        if (c.change) c.change(src.get());
        message *dst = untouched;
        EXPECT_EQ(encrypt_message(s_.get(), src.get(), nullptr, &dst, c.format, 0), c.status);
        EXPECT_EQ(dst, c.dst_null ? nullptr : untouched);
    }
}

TEST_F(OpenPgpCorrespondence, UnencryptedMessageIsNotDecrypted) {
    MessagePtr src = outgoing({"alice@example.org"}, "no armor here");
    message *dst = reinterpret_cast<message *>(0x1);
    stringlist_t *keys = nullptr;
    TAVO_rating rating = TAVO_rating_undefined;
    unsigned int flags = 0;
    EXPECT_EQ(decrypt_message(s_.get(), src.get(), &dst, &keys, &rating, &flags), TAVO_UNENCRYPTED);
    EXPECT_EQ(dst, nullptr);
    EXPECT_EQ(rating, TAVO_rating_unencrypted);
}

// What decrypt_message gave, with outputs that start as sentinels.
struct Decrypted {
    TAVO_STATUS status;
    MessagePtr dst;
    std::vector<std::string> keys;
    TAVO_rating rating;
    bool untouched; // no output written
};

Decrypted decrypt(TAVO_SESSION s, const std::string &armored, const char *from = nullptr) {
    MessagePtr src(new_message(TAVO_dir_incoming));
    if (from) src->from = new_identity(from, nullptr, nullptr, nullptr);
    src->shortmsg = strdup("Re: Greetings");
    src->longmsg = strdup(armored.c_str());
    message *const no_message = reinterpret_cast<message *>(0x1);
    const TAVO_rating no_rating = static_cast<TAVO_rating>(99);
    message *dst = no_message;
    stringlist_t *keys = new_stringlist("old"); // replaced, not leaked
    stringlist_t *const old_keys = keys;
    TAVO_rating rating = no_rating;
    unsigned int flags = 0;
    Decrypted result{decrypt_message(s, src.get(), &dst, &keys, &rating, &flags), nullptr, {},
                     rating, dst == no_message && keys == old_keys && rating == no_rating};
    if (dst != no_message) result.dst.reset(dst);
    for (stringlist_t *n = keys; n && n->value; n = n->next) result.keys.emplace_back(n->value);
    free_stringlist(keys);
    EXPECT_STREQ(src->longmsg, armored.c_str()) << "the source stays as it was";
    return result;
}

TEST_F(OpenPgpCorrespondence, MessagesFromGpgAreDecryptedAndRated) {
    Decrypted signed_by_bob =
        decrypt(s_.get(), bob_gpg_.encrypt("Hello, Alice.\n", alice_, bob_), "bob@example.org");
    EXPECT_EQ(signed_by_bob.status, TAVO_DECRYPTED_AND_VERIFIED);
    EXPECT_EQ(signed_by_bob.keys, (std::vector<std::string>{bob_, alice_}));
    EXPECT_EQ(signed_by_bob.rating, TAVO_rating_reliable);
    ASSERT_NE(signed_by_bob.dst, nullptr);
    EXPECT_STREQ(signed_by_bob.dst->longmsg, "Hello, Alice.\n");
    EXPECT_STREQ(signed_by_bob.dst->shortmsg, "Re: Greetings");
    EXPECT_EQ(signed_by_bob.dst->enc_format, TAVO_enc_none);
    EXPECT_EQ(signed_by_bob.dst->rating, TAVO_rating_reliable);

    Decrypted unsigned_message = decrypt(s_.get(), bob_gpg_.encrypt("Unsigned.\n", alice_));
    EXPECT_EQ(unsigned_message.status, TAVO_DECRYPTED);
    EXPECT_EQ(unsigned_message.rating, TAVO_rating_unreliable);
    EXPECT_EQ(unsigned_message.keys, (std::vector<std::string>{"", alice_}));

    // Text before the armor (a quoting mail client's, say) is passed over.
    Decrypted quoted = decrypt(s_.get(), "Bob wrote:\n" + bob_gpg_.encrypt("Quoted.\n", alice_));
    EXPECT_EQ(quoted.status, TAVO_DECRYPTED);

    Decrypted not_for_us = decrypt(s_.get(), bob_gpg_.encrypt("For Bob.\n", bob_));
    EXPECT_EQ(not_for_us.status, TAVO_DECRYPT_NO_KEY);
    EXPECT_EQ(not_for_us.rating, TAVO_rating_cannot_decrypt);
    EXPECT_EQ(not_for_us.dst, nullptr);

    // A NUL would cut the plaintext short in longmsg: refused, nothing written.
    Decrypted with_nul =
        decrypt(s_.get(), bob_gpg_.encrypt(std::string("before\0after", 12), alice_, bob_));
    EXPECT_EQ(with_nul.status, TAVO_DECRYPT_WRONG_FORMAT);
    EXPECT_TRUE(with_nul.untouched);

    // Signed before Bob revoked his key, read after we learnt of it: no longer trusted.
    const std::string signed_before = bob_gpg_.encrypt("Revoked since.\n", alice_, bob_);
    std::string revocation = read_file(bob_gpg_.file("openpgp-revocs.d/" + bob_ + ".rev"));
    const size_t armor = revocation.find(":-----BEGIN");
    ASSERT_NE(armor, std::string::npos) << "gpg keeps a revocation certificate for every new key";
    revocation.erase(armor, 1);  // gpg disarms the certificate with a leading colon
    ASSERT_EQ(bob_gpg_.import_key(revocation), 0);
    import(s_.get(), bob_gpg_.export_key(bob_, false));
    Decrypted revoked_signer = decrypt(s_.get(), signed_before);
    EXPECT_EQ(revoked_signer.status, TAVO_VERIFY_SIGNER_KEY_REVOKED);
    EXPECT_EQ(revoked_signer.rating, TAVO_rating_b0rken);
}

TEST_F(OpenPgpCorrespondence, OnlyTheSendersOwnKeyMakesAMessageReliable) {
    const std::string signed_by_bob = bob_gpg_.encrypt("Hello, Alice.\n", alice_, bob_);
    const struct {
        const char *from; // NULL: no From
        TAVO_STATUS status;
        TAVO_rating rating;
    } cases[] = {
        {"bob@example.org", TAVO_DECRYPTED_AND_VERIFIED, TAVO_rating_reliable},
        {"BOB@Example.org", TAVO_DECRYPTED_AND_VERIFIED, TAVO_rating_reliable},
        // Bob's good signature claims nothing for another sender: as if his key were unknown.
        {"carol@example.org", TAVO_DECRYPTED, TAVO_rating_unreliable},
        // Alice's key is in the key list too, as a recipient; it signed nothing.
        {"alice@example.org", TAVO_DECRYPTED, TAVO_rating_unreliable},
        {nullptr, TAVO_DECRYPTED, TAVO_rating_unreliable},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.from ? c.from : "(no From)");
        Decrypted read = decrypt(s_.get(), signed_by_bob, c.from);
        EXPECT_EQ(read.status, c.status);
        EXPECT_EQ(read.rating, c.rating);
        ASSERT_NE(read.dst, nullptr);
        EXPECT_EQ(read.dst->rating, c.rating);
        EXPECT_STREQ(read.dst->longmsg, "Hello, Alice.\n");
        EXPECT_EQ(read.keys, (std::vector<std::string>{bob_, alice_}));
    }
}

class OpenPgpProtectedKey : public OpenPgpCorrespondence {
protected:
    std::string alice_passphrase() const override { return "alice secret"; }
};

TEST_F(OpenPgpProtectedKey, PassphraseStatusesWriteNothing) {
    MessagePtr src = outgoing({"bob@example.org"});
    message *const untouched = reinterpret_cast<message *>(0x1);
    message *dst = untouched;
    EXPECT_EQ(encrypt_message(s_.get(), src.get(), nullptr, &dst, TAVO_enc_inline, 0),
              TAVO_PASSPHRASE_REQUIRED);
    EXPECT_EQ(dst, untouched);
    EXPECT_EQ(src->opt_fields, nullptr) << "the source stays as it was";
    EXPECT_EQ(probe_encrypt(s_.get(), alice_.c_str()), TAVO_PASSPHRASE_REQUIRED);

    ASSERT_EQ(config_passphrase(s_.get(), "wrong"), TAVO_STATUS_OK);
    EXPECT_EQ(encrypt_message(s_.get(), src.get(), nullptr, &dst, TAVO_enc_inline, 0),
              TAVO_WRONG_PASSPHRASE);
    EXPECT_EQ(dst, untouched);
    EXPECT_EQ(probe_encrypt(s_.get(), alice_.c_str()), TAVO_WRONG_PASSPHRASE);

    ASSERT_EQ(config_passphrase(s_.get(), "alice secret"), TAVO_STATUS_OK);
    EXPECT_EQ(probe_encrypt(s_.get(), alice_.c_str()), TAVO_STATUS_OK);
    ASSERT_EQ(encrypt_message(s_.get(), src.get(), nullptr, &dst, TAVO_enc_inline, 0),
              TAVO_STATUS_OK);
    MessagePtr out(dst);
    EXPECT_EQ(bob_gpg_.decrypt(out->longmsg).second, "Hello, Bob.\n");
}

TEST_F(OpenPgpProtectedKey, DecryptionAsksForThePassphrase) {
    const std::string armored = bob_gpg_.encrypt("Hello, Alice.\n", alice_, bob_);
    for (const char *passphrase : {"", "wrong"}) {
        ASSERT_EQ(config_passphrase(s_.get(), passphrase), TAVO_STATUS_OK);
        Decrypted refused = decrypt(s_.get(), armored);
        EXPECT_EQ(refused.status, *passphrase ? TAVO_WRONG_PASSPHRASE : TAVO_PASSPHRASE_REQUIRED);
        EXPECT_TRUE(refused.untouched);
    }
    ASSERT_EQ(config_passphrase(s_.get(), "alice secret"), TAVO_STATUS_OK);
    Decrypted read = decrypt(s_.get(), armored, "bob@example.org");
    EXPECT_EQ(read.status, TAVO_DECRYPTED_AND_VERIFIED);
    ASSERT_NE(read.dst, nullptr);
    EXPECT_STREQ(read.dst->longmsg, "Hello, Alice.\n");
}

} // namespace
} // namespace openpgp_test
