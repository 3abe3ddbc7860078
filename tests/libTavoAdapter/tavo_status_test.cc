/*
 * Checks how status codes become text and exceptions. status_to_string renders a code as hex when
 * it is positive and decimal when it is zero or negative, followed by the quoted name, or by
 * "unknown status code" for unnamed values. throw_status lets some codes through and throws for
 * the rest. Most failures become a Tavo::RuntimeError carrying the status and that same text,
 * while TAVO_OUT_OF_MEMORY and TAVO_ILLEGAL_VALUE map to standard exceptions. The expected names
 * come from a table kept separately from the code under test.
 */
#include "tavo_status.hh"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <new>
#include <set>
#include <stdexcept>

namespace {

struct StatusRow {
    int value;
    const char* name;
};

// Every named status with its name, written out independently of the code under test.
constexpr StatusRow kStatusTable[] = {
    {-9, "TAVO_VERSION_MISMATCH"},
    {-8, "TAVO_UNBOUND_ENVIRONMENT_VARIABLE"},
    {-7, "TAVO_PATH_SYNTAX_ERROR"},
    {-6, "TAVO_RECORD_NOT_FOUND"},
    {-5, "TAVO_CANNOT_CREATE_TEMP_FILE"},
    {-4, "TAVO_ILLEGAL_VALUE"},
    {-3, "TAVO_BUFFER_TOO_SMALL"},
    {-2, "TAVO_OUT_OF_MEMORY"},
    {-1, "TAVO_UNKNOWN_ERROR"},
    {0, "TAVO_STATUS_OK"},
    {0x110, "TAVO_INIT_CANNOT_LOAD_CRYPTO_LIB"},
    {0x111, "TAVO_INIT_CRYPTO_LIB_INIT_FAILED"},
    {0x112, "TAVO_INIT_NO_CRYPTO_HOME"},
    {0x114, "TAVO_INIT_CANNOT_DETERMINE_CRYPTO_VERSION"},
    {0x115, "TAVO_INIT_UNSUPPORTED_CRYPTO_VERSION"},
    {0x116, "TAVO_INIT_CANNOT_CONFIG_CRYPTO_AGENT"},
    {0x120, "TAVO_INIT_SQLITE3_WITHOUT_MUTEX"},
    {0x121, "TAVO_INIT_CANNOT_OPEN_DB"},
    {0x122, "TAVO_INIT_CANNOT_OPEN_SYSTEM_DB"},
    {0x123, "TAVO_INIT_DB_DOWNGRADE_VIOLATION"},
    {0x1ff, "TAVO_UNKNOWN_DB_ERROR"},
    {0x201, "TAVO_KEY_NOT_FOUND"},
    {0x202, "TAVO_KEY_HAS_AMBIG_NAME"},
    {0x203, "TAVO_GET_KEY_FAILED"},
    {0x204, "TAVO_CANNOT_EXPORT_KEY"},
    {0x205, "TAVO_CANNOT_EDIT_KEY"},
    {0x206, "TAVO_KEY_UNSUITABLE"},
    {0x210, "TAVO_MALFORMED_KEY_RESET_MSG"},
    {0x211, "TAVO_KEY_NOT_RESET"},
    {0x212, "TAVO_CANNOT_DELETE_KEY"},
    {0x220, "TAVO_KEY_IMPORTED"},
    {0x221, "TAVO_NO_KEY_IMPORTED"},
    {0x222, "TAVO_KEY_IMPORT_STATUS_UNKNOWN"},
    {0x223, "TAVO_SOME_KEYS_IMPORTED"},
    {0x301, "TAVO_CANNOT_FIND_IDENTITY"},
    {0x381, "TAVO_CANNOT_SET_PERSON"},
    {0x382, "TAVO_CANNOT_SET_PGP_KEYPAIR"},
    {0x383, "TAVO_CANNOT_SET_IDENTITY"},
    {0x384, "TAVO_CANNOT_SET_TRUST"},
    {0x385, "TAVO_KEY_BLACKLISTED"},
    {0x386, "TAVO_CANNOT_FIND_PERSON"},
    {0x387, "TAVO_CANNOT_SET_TAVO_PROTOCOL_VERSION"},
    {0x391, "TAVO_CANNOT_FIND_ALIAS"},
    {0x392, "TAVO_CANNOT_SET_ALIAS"},
    {0x393, "TAVO_NO_OWN_USERID_FOUND"},
    {0x400, "TAVO_UNENCRYPTED"},
    {0x401, "TAVO_VERIFIED"},
    {0x402, "TAVO_DECRYPTED"},
    {0x403, "TAVO_DECRYPTED_AND_VERIFIED"},
    {0x404, "TAVO_DECRYPT_WRONG_FORMAT"},
    {0x405, "TAVO_DECRYPT_NO_KEY"},
    {0x406, "TAVO_DECRYPT_SIGNATURE_DOES_NOT_MATCH"},
    {0x407, "TAVO_VERIFY_NO_KEY"},
    {0x408, "TAVO_VERIFIED_AND_TRUSTED"},
    {0x409, "TAVO_CANNOT_REENCRYPT"},
    {0x40a, "TAVO_VERIFY_SIGNER_KEY_REVOKED"},
    {0x4ff, "TAVO_CANNOT_DECRYPT_UNKNOWN"},
    {0x501, "TAVO_TRUSTWORD_NOT_FOUND"},
    {0x502, "TAVO_TRUSTWORDS_FPR_WRONG_LENGTH"},
    {0x503, "TAVO_TRUSTWORDS_DUPLICATE_FPR"},
    {0x601, "TAVO_CANNOT_CREATE_KEY"},
    {0x602, "TAVO_CANNOT_SEND_KEY"},
    {0x701, "TAVO_PHRASE_NOT_FOUND"},
    {0x801, "TAVO_SEND_FUNCTION_NOT_REGISTERED"},
    {0x802, "TAVO_CONTRAINTS_VIOLATED"},
    {0x803, "TAVO_CANNOT_ENCODE"},
    {0x901, "TAVO_SYNC_NO_NOTIFY_CALLBACK"},
    {0x902, "TAVO_SYNC_ILLEGAL_MESSAGE"},
    {0x903, "TAVO_SYNC_NO_INJECT_CALLBACK"},
    {0x904, "TAVO_SYNC_NO_CHANNEL"},
    {0x905, "TAVO_SYNC_CANNOT_ENCRYPT"},
    {0x906, "TAVO_SYNC_NO_MESSAGE_SEND_CALLBACK"},
    {0x907, "TAVO_SYNC_CANNOT_START"},
    {0x971, "TAVO_CANNOT_INCREASE_SEQUENCE"},
    {0x980, "TAVO_STATEMACHINE_ERROR"},
    {0x981, "TAVO_NO_TRUST"},
    {0x982, "TAVO_STATEMACHINE_INVALID_STATE"},
    {0x983, "TAVO_STATEMACHINE_INVALID_EVENT"},
    {0x984, "TAVO_STATEMACHINE_INVALID_CONDITION"},
    {0x985, "TAVO_STATEMACHINE_INVALID_ACTION"},
    {0x986, "TAVO_STATEMACHINE_INHIBITED_EVENT"},
    {0x987, "TAVO_STATEMACHINE_CANNOT_SEND"},
    {0xa00, "TAVO_PASSPHRASE_REQUIRED"},
    {0xa01, "TAVO_WRONG_PASSPHRASE"},
    {0xa02, "TAVO_PASSPHRASE_FOR_NEW_KEYS_REQUIRED"},
    {0xb00, "TAVO_CANNOT_CREATE_GROUP"},
    {0xb01, "TAVO_CANNOT_FIND_GROUP_ENTRY"},
    {0xb02, "TAVO_GROUP_EXISTS"},
    {0xb03, "TAVO_GROUP_NOT_FOUND"},
    {0xb04, "TAVO_CANNOT_ENABLE_GROUP"},
    {0xb05, "TAVO_CANNOT_DISABLE_GROUP"},
    {0xb06, "TAVO_CANNOT_ADD_GROUP_MEMBER"},
    {0xb07, "TAVO_CANNOT_DEACTIVATE_GROUP_MEMBER"},
    {0xb08, "TAVO_NO_MEMBERSHIP_STATUS_FOUND"},
    {0xb09, "TAVO_CANNOT_LEAVE_GROUP"},
    {0xb0a, "TAVO_CANNOT_JOIN_GROUP"},
    {0xb0b, "TAVO_CANNOT_RETRIEVE_MEMBERSHIP_INFO"},
    {0x1002, "TAVO_DISTRIBUTION_ILLEGAL_MESSAGE"},
    {0x1102, "TAVO_STORAGE_ILLEGAL_MESSAGE"},
    {0x1202, "TAVO_TAVOMESSAGE_ILLEGAL_MESSAGE"},
    {0x2000, "TAVO_TRANSPORT_CANNOT_INIT"},
    {0x2001, "TAVO_TRANSPORT_CANNOT_INIT_SEND"},
    {0x2002, "TAVO_TRANSPORT_CANNOT_INIT_RECV"},
    {0x2003, "TAVO_TRANSPORT_DOWN"},
    {0x20ff, "TAVO_TRANSPORT_ERROR"},
    {0xff01, "TAVO_COMMIT_FAILED"},
    {0xff02, "TAVO_MESSAGE_CONSUME"},
    {0xff03, "TAVO_MESSAGE_IGNORE"},
    {0xff04, "TAVO_CANNOT_CONFIG"},
};

// Casts plain ints, including values that have no enumerator, so unnamed codes can be passed in.
TAVO_STATUS as_status(int value)
{
    return static_cast<TAVO_STATUS>(value);
}

}  // namespace

TEST(StatusNames, EveryRowOfTheTable)
{
    // Pins the row count, so a row dropped from the table fails the test instead of silently
    // reducing coverage.
    ASSERT_EQ(std::size(kStatusTable), 109u);
    std::set<int> values;
    for (const StatusRow& row : kStatusTable) {
        // A repeated value would make the name check ambiguous, so duplicates stop the test.
        ASSERT_TRUE(values.insert(row.value).second) << "duplicate row " << row.value;
        // 16 bytes hold the longest possible text: "-2147483648" is 11 characters and "0xffffffff"
        // is 10, each plus the terminator.
        char code[16];
        // Positive values use lowercase hex and the rest use decimal. For example, 0x220 becomes
        // `0x220 "TAVO_KEY_IMPORTED"` and -9 becomes `-9 "TAVO_VERSION_MISMATCH"`.
        std::snprintf(code, sizeof code, row.value > 0 ? "0x%x" : "%d", row.value);
        EXPECT_EQ(Tavo::status_to_string(as_status(row.value)),
                  std::string(code) + " \"" + row.name + "\"");
    }
}

TEST(StatusNames, CodesAndUnknownValues)
{
    struct Case {
        int value;
        const char* text;
    };
    // Covers named values at both ends of each sign, unnamed gaps, and the 32-bit extremes.
    // INT32_MIN is not positive and stays decimal, while INT32_MAX is printed as 0x7fffffff.
    const Case cases[] = {
        {0, "0 \"TAVO_STATUS_OK\""},
        {-1, "-1 \"TAVO_UNKNOWN_ERROR\""},
        {-2, "-2 \"TAVO_OUT_OF_MEMORY\""},
        {0x220, "0x220 \"TAVO_KEY_IMPORTED\""},
        {0x4ff, "0x4ff \"TAVO_CANNOT_DECRYPT_UNKNOWN\""},
        {0xa01, "0xa01 \"TAVO_WRONG_PASSPHRASE\""},
        {0x20ff, "0x20ff \"TAVO_TRANSPORT_ERROR\""},
        {0xff04, "0xff04 \"TAVO_CANNOT_CONFIG\""},
        {0x1fe, "0x1fe \"unknown status code\""},   // between two named values
        {0x1234, "0x1234 \"unknown status code\""},
        {-10, "-10 \"unknown status code\""},
        {-9999, "-9999 \"unknown status code\""},   // the group layer's unnamed status
        {INT32_MIN, "-2147483648 \"unknown status code\""},
        {INT32_MAX, "0x7fffffff \"unknown status code\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Tavo::status_to_string(as_status(c.value)), c.text);
    }
}

TEST(ThrowStatus, ResultsPass)
{
    // Passing is not tied to having a name: the unnamed 0x4fe passes. 0x987 passes while its
    // neighbours 0x986 and 0x988 throw in the next test.
    for (int value : {0, 0x220, 0x400, 0x401, 0x4fe, 0x4ff, 0x987}) {
        EXPECT_NO_THROW(Tavo::throw_status(as_status(value))) << std::hex << value;
    }
}

TEST(ThrowStatus, FailuresThrowWithTheirText)
{
    // The list mixes negative codes, a named failure (0xa00), unnamed values (0x3ff, 0x500, 0x988,
    // 0x1234) and codes just outside the passing ones.
    for (int value : {-9, -3, -1, 0x221, 0x223, 0x3ff, 0x500, 0xa00, 0x986, 0x988, 0x1234}) {
        try {
            Tavo::throw_status(as_status(value));
            // Reached only when throw_status returned normally for a value that should fail.
            ADD_FAILURE() << "no exception for " << value;
        } catch (const Tavo::RuntimeError& e) {
            EXPECT_EQ(e.status, value);
            EXPECT_EQ(e.text, Tavo::status_to_string(as_status(value)));
            // what() must return the same text that is stored in the `text` member.
            EXPECT_EQ(std::string(e.what()), e.text);
        }
    }
}

TEST(ThrowStatus, StandardExceptions)
{
    // Unlike -1, -3 and -9, which raise RuntimeError, these two statuses raise standard library
    // exceptions.
    EXPECT_THROW(Tavo::throw_status(TAVO_OUT_OF_MEMORY), std::bad_alloc);
    try {
        Tavo::throw_status(TAVO_ILLEGAL_VALUE);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "illegal value");
    }
}
