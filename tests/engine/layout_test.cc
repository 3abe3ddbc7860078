// The record layouts that the backend and the callers are built against, checked at run time
// as well (the header checks them at compile time).
#include "engine_fixture.hh"

#include <cstddef>
#include <type_traits>

namespace {

struct Field {
    const char *what;
    size_t actual, expected;
};

TEST(EngineLayout, RecordsHaveTheFixedOffsetsAndSizes) {
    using S = struct _TavoSession;
    const Field fields[] = {
        {"sizeof session", sizeof(S), 48},
        {"session.cookie", offsetof(S, cookie), 8},
        {"session.curr_passphrase", offsetof(S, curr_passphrase), 16},
        {"session.new_key_pass_enable", offsetof(S, new_key_pass_enable), 24},
        {"session.generation_passphrase", offsetof(S, generation_passphrase), 32},
        {"session.cipher_suite", offsetof(S, cipher_suite), 40},
        {"sizeof Tavo_identity", sizeof(Tavo_identity), 56},
        {"identity.fpr", offsetof(Tavo_identity, fpr), 8},
        {"identity.user_id", offsetof(Tavo_identity, user_id), 16},
        {"identity.username", offsetof(Tavo_identity, username), 24},
        {"identity.comm_type", offsetof(Tavo_identity, comm_type), 32},
        {"identity.lang", offsetof(Tavo_identity, lang), 36},
        {"identity.me", offsetof(Tavo_identity, me), 39},
        {"identity.major_ver", offsetof(Tavo_identity, major_ver), 40},
        {"identity.minor_ver", offsetof(Tavo_identity, minor_ver), 44},
        {"identity.enc_format", offsetof(Tavo_identity, enc_format), 48},
        {"identity.flags", offsetof(Tavo_identity, flags), 52},
        {"sizeof stringlist_t", sizeof(stringlist_t), 16},
        {"stringlist_t.next", offsetof(stringlist_t, next), 8},
        {"sizeof identity_list", sizeof(identity_list), 16},
        {"identity_list.next", offsetof(identity_list, next), 8},
        {"sizeof timestamp", sizeof(timestamp), 56},
        {"sizeof TAVO_STATUS", sizeof(TAVO_STATUS), 4},
        {"sizeof TAVO_comm_type", sizeof(TAVO_comm_type), 4},
        {"sizeof TAVO_enc_format", sizeof(TAVO_enc_format), 4},
        {"sizeof TAVO_CIPHER_SUITE", sizeof(TAVO_CIPHER_SUITE), 4},
        {"sizeof identity_flags_t", sizeof(identity_flags_t), 4},
        {"sizeof sync_handshake_signal", sizeof(sync_handshake_signal), 4},
    };
    for (const Field &f : fields) EXPECT_EQ(f.actual, f.expected) << f.what;
}

TEST(EngineLayout, EnumsCarryAnyThirtyTwoBitValue) {
    // The group driver's -9999 travels as a status although no enumerator names it.
    TAVO_STATUS odd = static_cast<TAVO_STATUS>(-9999);
    EXPECT_EQ(static_cast<int>(odd), -9999);
    EXPECT_TRUE((std::is_same_v<std::underlying_type_t<TAVO_STATUS>, int>));
    EXPECT_TRUE((std::is_same_v<std::underlying_type_t<TAVO_rating>, int>));
    EXPECT_EQ(TAVO_CONTRAINTS_VIOLATED, 0x802);
    EXPECT_EQ(TAVO_CANNOT_CONFIG, 0xff04);
    EXPECT_EQ(TAVO_rating_under_attack, -3);
    EXPECT_EQ(TAVO_ct_Tavo, 255);
    EXPECT_EQ(SYNC_NOTIFY_STOP, 127);
}

TEST_F(EngineTest, SessionStartsWithoutCookieOrPassphrase) {
    SessionPtr s = open_session();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->cookie, nullptr);
    EXPECT_EQ(s->curr_passphrase, nullptr);
    EXPECT_FALSE(s->new_key_pass_enable);
    EXPECT_EQ(s->cipher_suite, TAVO_CIPHER_SUITE_DEFAULT);
    EXPECT_NE(s->engine_private, nullptr);
}

TEST_F(EngineTest, ConfigurationWritesTheFixedOffsets) {
    SessionPtr s = open_session();
    const auto *bytes = reinterpret_cast<const unsigned char *>(s.get());
    ASSERT_EQ(config_passphrase(s.get(), "secret"), TAVO_STATUS_OK);
    EXPECT_STREQ(*reinterpret_cast<char *const *>(bytes + 16), "secret");
    ASSERT_EQ(config_passphrase_for_new_keys(s.get(), true, "new"), TAVO_STATUS_OK);
    EXPECT_TRUE(*reinterpret_cast<const bool *>(bytes + 24));
    EXPECT_STREQ(*reinterpret_cast<char *const *>(bytes + 32), "new");
    ASSERT_EQ(config_cipher_suite(s.get(), TAVO_CIPHER_SUITE_P384), TAVO_STATUS_OK);
    EXPECT_EQ(*reinterpret_cast<const int *>(bytes + 40), 3);
    EXPECT_EQ(config_cipher_suite(s.get(), static_cast<TAVO_CIPHER_SUITE>(9)), TAVO_CANNOT_CONFIG);
    EXPECT_EQ(s->cipher_suite, TAVO_CIPHER_SUITE_P384);
}

} // namespace
