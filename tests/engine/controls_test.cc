// Test controls: call log, forced and in-band statuses, the passphrase gate, directories and
// the binary path.
#include "engine_fixture.hh"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

using EngineControls = EngineTest;

// Sets an environment variable for one test and makes the engine read it again.
class ScopedEnv {
public:
    // Overwrites any existing value, then resets so the engine reads the environment again.
    ScopedEnv(const char *name, const char *value) : name_(name) {
        setenv(name, value, 1);
        tavo_test_reset();
    }
    // Unsetting the variable and resetting again leaves later tests with the engine's defaults.
    ~ScopedEnv() {
        unsetenv(name_);
        tavo_test_reset();
    }

private:
    // Only the pointer is kept, so `name` must outlive the object; every use here passes a
    // literal.
    const char *name_;
};

// Each logged line holds the session id, the call name and its arguments as name=value. A space
// becomes \s, a null pointer becomes (null), and a call made without a session logs id 0.
TEST_F(EngineControls, CallLogHasOneLinePerCallWithSessionAndArguments) {
    SessionPtr s = open_session();
    unsigned int id = tavo_test_session_id(s.get());
    ASSERT_GT(id, 0u);
    EXPECT_EQ(tavo_test_session(id), s.get());
    // Only one session was opened since the reset, so the next id maps to no session.
    EXPECT_EQ(tavo_test_session(id + 1), nullptr);
    config_passphrase(s.get(), "two words");
    key_reset_user(s.get(), "user", nullptr);
    const char *path = nullptr;
    get_binary_path(TAVO_crypt_OpenPGP, &path);
    std::string sid = std::to_string(id);
    EXPECT_EQ(call_log(), sid + " init\n" + sid + " config_passphrase passphrase=two\\swords\n" +
                              sid + " key_reset_user user_id=user fpr=(null)\n" +
                              "0 get_binary_path tech=1\n");
    tavo_test_reset();
    EXPECT_EQ(call_log(), "");
}

TEST_F(EngineControls, TraceFileGetsEachLogLine) {
    char path[] = "/tmp/tavo-engine-trace-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        // The session and the variable both end inside this block, so the trace is read only after
        // all its lines were written.
        ScopedEnv env("TAVO_ENGINE_TRACE", path);
        SessionPtr s = open_session();
        config_passive_mode(s.get(), true);
    }
    FILE *f = fopen(path, "r");
    ASSERT_NE(f, nullptr);
    char buffer[256] = {};
    // One byte is held back so the buffer stays terminated; 255 bytes hold both expected lines.
    size_t n = fread(buffer, 1, sizeof buffer - 1, f);
    fclose(f);
    unlink(path);
    std::string trace(buffer, n);
    EXPECT_NE(trace.find(" init\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find(" config_passive_mode enable=true\n"), std::string::npos) << trace;
}

TEST_F(EngineControls, ForcedStatusEndsTheCallWithoutOutput) {
    SessionPtr s = open_session();
    // A sentinel that no call would write, so an untouched output shows.
    Tavo_identity *out = reinterpret_cast<Tavo_identity *>(0x1);
    set_identity(s.get(), IdentityPtr(new_identity("a@x", nullptr, nullptr, nullptr)).get());

    tavo_test_force_status("get_identity", TAVO_CANNOT_FIND_IDENTITY, 1);
    EXPECT_EQ(get_identity(s.get(), "a@x", nullptr, &out), TAVO_CANNOT_FIND_IDENTITY);
    EXPECT_EQ(out, reinterpret_cast<Tavo_identity *>(0x1)) << "no output on a forced status";
    ASSERT_EQ(get_identity(s.get(), "a@x", nullptr, &out), TAVO_STATUS_OK) << "count 1 is used up";
    free_identity(out);

    // The pattern "*" matches every call. Count -1 keeps forcing until a later setting, and count
    // 0 with status OK switches forcing off, after which the real result comes back.
    tavo_test_force_status("*", TAVO_OUT_OF_MEMORY, -1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(delete_keypair(s.get(), "F"), TAVO_OUT_OF_MEMORY);
    tavo_test_force_status("*", TAVO_STATUS_OK, 0);
    EXPECT_EQ(delete_keypair(s.get(), "F"), TAVO_KEY_NOT_FOUND);

    tavo_test_force_status("init", TAVO_INIT_CANNOT_OPEN_DB, 1);
    // A forced init leaves the session pointer exactly as it was.
    TAVO_SESSION failed = reinterpret_cast<TAVO_SESSION>(0x1);
    EXPECT_EQ(init(&failed, nullptr, nullptr, nullptr), TAVO_INIT_CANNOT_OPEN_DB);
    EXPECT_EQ(failed, reinterpret_cast<TAVO_SESSION>(0x1));
}

TEST_F(EngineControls, InBandStatusInTheFirstText) {
    SessionPtr s = open_session();
    stringlist_t *keys = nullptr;
    // When the first text is "status:" followed by a number, hexadecimal or decimal, that number
    // becomes the call's status and the outputs stay null.
    EXPECT_EQ(find_keys(s.get(), "status:0x201", &keys), TAVO_KEY_NOT_FOUND);
    EXPECT_EQ(keys, nullptr);
    IdentityPtr ident(new_identity("status:769", nullptr, nullptr, nullptr));
    EXPECT_EQ(myself(s.get(), ident.get()), TAVO_CANNOT_FIND_IDENTITY);
    EXPECT_FALSE(ident->me);
}

TEST_F(EngineControls, InitFailsFromTheEnvironment) {
    // The variable's decimal number is the status that init returns, and no session is handed out.
    ScopedEnv env("TAVO_ENGINE_INIT_STATUS", "289");
    TAVO_SESSION s = nullptr;
    EXPECT_EQ(init(&s, nullptr, nullptr, nullptr), TAVO_INIT_CANNOT_OPEN_DB);
    EXPECT_EQ(s, nullptr);
}

TEST_F(EngineControls, PassphraseGateAnswersByConfiguredPassphrase) {
    SessionPtr s = open_session();
    tavo_test_set_key_passphrase("FPR1", "right");
    struct Case {
        const char *configured;
        TAVO_STATUS expected;
    } cases[] = {{nullptr, TAVO_PASSPHRASE_REQUIRED},
                 {"", TAVO_PASSPHRASE_REQUIRED},
                 {"wrong", TAVO_WRONG_PASSPHRASE},
                 {"right", TAVO_STATUS_OK}};
    // Null and the empty passphrase both count as no passphrase. Only keys given one through
    // tavo_test_set_key_passphrase are gated.
    for (const Case &c : cases) {
        ASSERT_EQ(config_passphrase(s.get(), c.configured), TAVO_STATUS_OK);
        EXPECT_EQ(probe_encrypt(s.get(), "FPR1"), c.expected) << (c.configured ? c.configured : "NULL");
        EXPECT_EQ(probe_encrypt(s.get(), "OTHER"), TAVO_STATUS_OK) << "other keys are not gated";
    }
    EXPECT_EQ(config_passphrase(s.get(), "reject"), TAVO_ILLEGAL_VALUE);
    // The last loop round configured "right", and the refused "reject" leaves it in place.
    EXPECT_STREQ(s->curr_passphrase, "right") << "a refused passphrase changes nothing";
}

TEST_F(EngineControls, GatedOperationWritesNoOutput) {
    SessionPtr s = open_session();
    IdentityPtr me(new_identity("me@x", nullptr, nullptr, "Me"));
    ASSERT_EQ(myself(s.get(), me.get()), TAVO_STATUS_OK);
    // myself gave the identity a fingerprint, which is now gated by "pw".
    tavo_test_set_key_passphrase(me->fpr, "pw");

    MessagePtr src(new_message(TAVO_dir_incoming));
    src->recv_by = identity_dup(me.get());
    message *dst = reinterpret_cast<message *>(0x1);
    stringlist_t *keylist = nullptr;
    TAVO_rating rating = TAVO_rating_undefined;
    unsigned int flags = 0;
    EXPECT_EQ(decrypt_message(s.get(), src.get(), &dst, &keylist, &rating, &flags),
              TAVO_PASSPHRASE_REQUIRED);
    // A gated call returns before it touches dst or flags.
    EXPECT_EQ(dst, reinterpret_cast<message *>(0x1));
    EXPECT_EQ(flags, 0u);
    config_passphrase(s.get(), "pw");
    // With the right passphrase configured, the same message decrypts, setting flag 0x100 and a
    // reliable rating.
    ASSERT_EQ(decrypt_message(s.get(), src.get(), &dst, &keylist, &rating, &flags), TAVO_DECRYPTED);
    EXPECT_EQ(flags, 0x100u);
    EXPECT_EQ(rating, TAVO_rating_reliable);
    free_message(dst);
    free_stringlist(keylist);
}

// Records the fingerprint the engine asks about. Configuring "cached" matches the passphrase set
// on key K, so the gated call can then go on.
std::string g_ensure_fpr;
TAVO_STATUS ensure_by_configuring(TAVO_SESSION session, const char *fpr) {
    g_ensure_fpr = fpr;
    return config_passphrase(session, "cached");
}

TEST_F(EngineControls, EnsurePassphraseIsAskedOnlyWhenSwitchedOn) {
    SessionPtr s = open_session(nullptr, nullptr, ensure_by_configuring);
    tavo_test_set_key_passphrase("K", "cached");
    char *data = nullptr;
    size_t size = 0;
    g_ensure_fpr.clear();
    // Before set_own_key there is no key K to revoke.
    EXPECT_EQ(revoke_key(s.get(), "K", nullptr), TAVO_KEY_NOT_FOUND);
    IdentityPtr me(new_identity("me@x", "K", nullptr, nullptr));
    ASSERT_EQ(set_own_key(s.get(), me.get(), "K"), TAVO_STATUS_OK);
    // Without the switch the callback is never asked, so the export fails and g_ensure_fpr stays
    // empty.
    EXPECT_EQ(export_secret_key(s.get(), "K", &data, &size), TAVO_PASSPHRASE_REQUIRED);
    EXPECT_EQ(g_ensure_fpr, "");

    // Once the switch is on, the engine passes K to the callback, which configures the passphrase
    // before the export goes on.
    tavo_test_use_ensure_passphrase(1);
    ASSERT_EQ(export_secret_key(s.get(), "K", &data, &size), TAVO_STATUS_OK);
    EXPECT_EQ(g_ensure_fpr, "K");
    // The exported data is a NUL-terminated text whose length equals the reported size.
    EXPECT_EQ(strlen(data), size);
    free(data);
}

TEST_F(EngineControls, NewKeysNeedAPassphraseWhenEnabled) {
    SessionPtr s = open_session();
    IdentityPtr ident(new_identity("new@x", nullptr, nullptr, nullptr));
    config_passphrase_for_new_keys(s.get(), true, nullptr);
    EXPECT_EQ(generate_keypair(s.get(), ident.get()), TAVO_PASSPHRASE_FOR_NEW_KEYS_REQUIRED);
    EXPECT_EQ(ident->fpr, nullptr);
    ident->flags = 0x400; // such identities are exempt
    EXPECT_EQ(generate_keypair(s.get(), ident.get()), TAVO_STATUS_OK);
    ASSERT_NE(ident->fpr, nullptr);
    EXPECT_EQ(strlen(ident->fpr), 40u);
}

TEST_F(EngineControls, PerUserDirectoryComesFromTheEnvironmentOrTheOverride) {
    char tmpl[] = "/tmp/tavo-engine-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // The home directory does not exist yet, so per_user_directory must create it.
    std::string home = std::string(tmpl) + "/home";
    {
        ScopedEnv env("TAVO_HOME", home.c_str());
        const char *dir = per_user_directory();
        ASSERT_NE(dir, nullptr);
        EXPECT_EQ(std::string(dir), home);
        struct stat st {};
        ASSERT_EQ(stat(dir, &st), 0) << "created when missing";
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // A null override makes the call return null, yet the text returned earlier stays
        // readable.
        tavo_test_set_per_user_directory(nullptr);
        EXPECT_EQ(per_user_directory(), nullptr);
        EXPECT_STREQ(dir, home.c_str()) << "texts handed out stay valid";
    }
    {
        // Setting this variable to "1" makes per_user_directory return null.
        ScopedEnv env("TAVO_HOME_NULL", "1");
        EXPECT_EQ(per_user_directory(), nullptr);
    }
    // Only the inner directory was created by the engine; both are removed, innermost first.
    rmdir(home.c_str());
    rmdir(tmpl);
}

TEST_F(EngineControls, BinaryPathFromTheEnvironment) {
    const char *path = nullptr;
    ASSERT_EQ(get_binary_path(TAVO_crypt_OpenPGP, &path), TAVO_STATUS_OK);
    EXPECT_NE(path, nullptr);
    {
        // The value "null" gives a null path with success, "status:" with a number gives that
        // status, and any other value is returned as the path.
        ScopedEnv env("TAVO_ENGINE_BINARY_PATH", "null");
        EXPECT_EQ(get_binary_path(TAVO_crypt_OpenPGP, &path), TAVO_STATUS_OK);
        EXPECT_EQ(path, nullptr);
    }
    {
        ScopedEnv env("TAVO_ENGINE_BINARY_PATH", "status:-1");
        EXPECT_EQ(get_binary_path(TAVO_crypt_OpenPGP, &path), TAVO_UNKNOWN_ERROR);
    }
    {
        ScopedEnv env("TAVO_ENGINE_BINARY_PATH", "/opt/pgp");
        EXPECT_EQ(get_binary_path(TAVO_crypt_OpenPGP, &path), TAVO_STATUS_OK);
        EXPECT_STREQ(path, "/opt/pgp");
    }
}

TEST_F(EngineControls, BackendAttachmentNeedsTheBackendInTheProcess) {
    SessionPtr s = open_session();
    // No backend is present in the test process, so attaching fails and leaves the session's
    // cookie null.
    EXPECT_EQ(tavo_test_attach_backend(s.get()), TAVO_INIT_CANNOT_LOAD_CRYPTO_LIB);
    EXPECT_EQ(s->cookie, nullptr);
}

} // namespace
