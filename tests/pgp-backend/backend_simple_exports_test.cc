/*
 * Tests the backend exports that need no attached session: setting and querying the cipher suite,
 * filling a buffer with random bytes, and reporting a binary path. Each one returns -4 when given
 * a null pointer.
 */
#include <algorithm>
#include <array>

#include <gtest/gtest.h>

#include "engine_harness.hh"

namespace {

using tavo_test::EngineSession;

TEST(CipherSuite, ConfigStoresSupportedSuitesAndFallsBackToRsa2k) {
    struct Case {
        std::int32_t suite;
        std::int32_t status;
        std::int32_t stored;
    };
    // Suites 0, 1, 4 and 7 are stored as given. Out-of-range values, negatives included, return
    // 0xff04 and still store 5, replacing the 3 set beforehand.
    const Case cases[] = {
        {0, 0, 0}, {1, 0, 1}, {4, 0, 4}, {7, 0, 7}, {8, 0xff04, 5}, {1000, 0xff04, 5}, {-1, 0xff04, 5},
    };
    for (const Case& c : cases) {
        EngineSession session;
        session.cipher_suite = 3;
        EXPECT_EQ(pgp_config_cipher_suite(session.handle(), c.suite), c.status) << c.suite;
        EXPECT_EQ(session.cipher_suite, c.stored) << c.suite;
    }
    EXPECT_EQ(pgp_config_cipher_suite(nullptr, 1), -4);
}

TEST(CipherSuite, SupportQueryLeavesTheRecordAlone) {
    EngineSession session;
    session.cipher_suite = 3;
    EXPECT_EQ(pgp_cipher_suite_is_supported(session.handle(), 7), 0);
    EXPECT_EQ(pgp_cipher_suite_is_supported(session.handle(), 8), 0xff04);
    EXPECT_EQ(session.cipher_suite, 3);
    EXPECT_EQ(pgp_cipher_suite_is_supported(nullptr, 0), -4);
}

TEST(Random, FillsExactlyTheGivenBytes) {
    // The 64 bytes are written between two zero guard bytes; a check that the guards stay zero
    // catches any write outside the range.
    std::array<char, 66> buffer{};
    EXPECT_EQ(pgp_random(buffer.data() + 1, 64), 0);
    EXPECT_EQ(buffer.front(), 0);
    EXPECT_EQ(buffer.back(), 0);
    EXPECT_TRUE(std::any_of(buffer.begin() + 1, buffer.end() - 1, [](char c) { return c != 0; }));

    EXPECT_EQ(pgp_random(buffer.data(), 0), 0);
    EXPECT_EQ(pgp_random(nullptr, 16), -4);
}

TEST(Binary, PathIsAlwaysNull) {
    // The pointer starts non-null, which shows that pgp_binary overwrites it.
    const char* path = "something";
    EXPECT_EQ(pgp_binary(&path), 0);
    EXPECT_EQ(path, nullptr);
    EXPECT_EQ(pgp_binary(nullptr), -4);
}

}  // namespace
