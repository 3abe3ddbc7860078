/*
 * Checks how Tavo::Utils::to_string prints engine records (identities, blob lists, string pair
 * lists, messages, groups and members), how to_cxx turns an identity list into a vector, and how
 * readKey reads from standard input. The verbose flag picks one field per line or the one-line
 * brief form, and the indent argument gives the number of leading tabs for the record and one more
 * for its fields. Records are built with the engine's constructors and owned by the Ptr handles,
 * which free them with everything they point to; groups and members are assembled on the stack.
 * The streaming operator is checked to match the verbose form at indent 0.
 */
#include "engine_handles.hh"
#include "record_dump.hh"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>

using Tavo::Utils::to_cxx;
using Tavo::Utils::to_string;

namespace {

using Tavo::BlobListPtr;
using Tavo::IdentityListPtr;
using Tavo::IdentityPtr;
using Tavo::MessagePtr;
using Tavo::StringPairListPtr;

// Exactly `text.size()` bytes from malloc, no terminator added: an over-read shows under ASan.
char* raw_bytes(const std::string& text)
{
    // The buffer goes to the blob list, which owns it from then on.
    char* p = static_cast<char*>(std::malloc(text.size()));
    std::memcpy(p, text.data(), text.size());
    return p;
}

IdentityPtr sample_identity()
{
    // Arguments in the order address, fpr, user_id, username, as the brief output, which prints
    // fpr last, shows.
    IdentityPtr ident(new_identity("a@x", nullptr, "7", "A"));
    ident->comm_type = TAVO_ct_Tavo_unconfirmed;
    std::strcpy(ident->lang, "de");
    ident->me = true;
    ident->major_ver = 3;
    ident->minor_ver = 1;
    ident->enc_format = TAVO_enc_Tavo;
    // Printed in decimal: 0x102 comes out as 258.
    ident->flags = 0x102;
    return ident;
}

}  // namespace

TEST(RecordDump, NullRecords)
{
    // Any record kind given as a null pointer prints as NULL, whatever the verbose flag and
    // indent.
    EXPECT_EQ(to_string(static_cast<Tavo_identity*>(nullptr), true, 2), "NULL");
    EXPECT_EQ(to_string(static_cast<bloblist_t*>(nullptr), true, 2), "NULL");
    EXPECT_EQ(to_string(static_cast<stringpair_list_t*>(nullptr), true, 2), "NULL");
    EXPECT_EQ(to_string(static_cast<message*>(nullptr), true, 2), "NULL");
    EXPECT_EQ(to_string(static_cast<identity_list*>(nullptr), true, 2), "NULL");
    EXPECT_EQ(to_string(static_cast<Tavo_member*>(nullptr), true, 2), "NULL");
    EXPECT_EQ(to_string(static_cast<member_list*>(nullptr), true, 2), "NULL");
    EXPECT_EQ(to_string(static_cast<Tavo_group*>(nullptr), true, 2), "NULL");
}

TEST(RecordDump, IdentityLayouts)
{
    IdentityPtr ident = sample_identity();
    // Verbose form: a leading newline, braces at the indent, fields one tab deeper, strings quoted
    // with 'NULL' for a null one, enums and booleans as numbers, and no newline after the closing
    // brace.
    EXPECT_EQ(to_string(ident.get(), true, 0),
              "\n{\n"
              "\taddress: 'a@x'\n"
              "\tuser_id: '7'\n"
              "\tusername: 'A'\n"
              "\tfpr: 'NULL'\n"
              "\tcomm_type: 127\n"
              "\tlang: 'de'\n"
              "\tme: 1\n"
              "\tmajor_ver: 3\n"
              "\tminor_ver: 1\n"
              "\tenc_format: 4\n"
              "\tflags: 258\n"
              "}");
    // Brief form: address, user_id, username and fpr on one line, with no leading newline.
    EXPECT_EQ(to_string(ident.get(), false, 0), "{ 'a@x' / '7' / 'A' / 'NULL' }");

    IdentityPtr bare(new_identity("", nullptr, nullptr, nullptr));
    // The indent of 2 puts two tabs before the brief line.
    EXPECT_EQ(to_string(bare.get(), false, 2), "\t\t{ '' / 'NULL' / 'NULL' / 'NULL' }");
    EXPECT_EQ(to_string(bare.get(), true, 1),
              "\n\t{\n"
              "\t\taddress: ''\n"
              "\t\tuser_id: 'NULL'\n"
              "\t\tusername: 'NULL'\n"
              "\t\tfpr: 'NULL'\n"
              "\t\tcomm_type: 0\n"
              "\t\tlang: ''\n"
              "\t\tme: 0\n"
              "\t\tmajor_ver: 0\n"
              "\t\tminor_ver: 0\n"
              "\t\tenc_format: 0\n"
              "\t\tflags: 0\n"
              "\t}");

    std::ostringstream streamed;
    // Streaming a pointer gives the verbose form at indent 0.
    streamed << ident.get();
    EXPECT_EQ(streamed.str(), to_string(ident.get(), true, 0));
}

TEST(RecordDump, Attachments)
{
    const std::string long_value = std::string(150, 'h') + std::string(100, 'm') +
                                   std::string(150, 't');
    // The 400 characters plus a closing NUL give the size of 401 seen in the dump.
    BlobListPtr blobs(new_bloblist(raw_bytes(long_value + '\0'), long_value.size() + 1,
                                   "text/plain", "a.txt"));
    bloblist_add(blobs.get(), raw_bytes("abc"), 3, "application/x", nullptr);  // no NUL at all
    bloblist_add(blobs.get(), raw_bytes(std::string("ab\0cd", 5)), 5, nullptr, "b");
    // The fourth blob is then emptied by hand to check a null value with size 0.
    bloblist_t* empty = bloblist_add(blobs.get(), raw_bytes("x"), 1, nullptr, nullptr);
    std::free(empty->value);
    empty->value = nullptr;
    empty->size = 0;

    // A long value shows its first 148 and last 148 characters around a marker; "abc" without a
    // NUL is printed from its size, "ab\0cd" stops at the embedded NUL, and a null value prints
    // 'NULL'. A list, unlike an identity, ends with a newline.
    EXPECT_EQ(to_string(blobs.get(), true, 0),
              "\n[\n"
              "\t{\n"
              "\t\tmime_type: 'text/plain'\n"
              "\t\tfilename: 'a.txt'\n"
              "\t\tsize: 401\n"
              "\t\tvalue: '\n" + std::string(148, 'h') + "\n... tldr ...\n" +
                  std::string(148, 't') + "'\n"
              "\t}\n"
              "\t{\n"
              "\t\tmime_type: 'application/x'\n"
              "\t\tfilename: 'NULL'\n"
              "\t\tsize: 3\n"
              "\t\tvalue: 'abc'\n"
              "\t}\n"
              "\t{\n"
              "\t\tmime_type: 'NULL'\n"
              "\t\tfilename: 'b'\n"
              "\t\tsize: 5\n"
              "\t\tvalue: 'ab'\n"
              "\t}\n"
              "\t{\n"
              "\t\tmime_type: 'NULL'\n"
              "\t\tfilename: 'NULL'\n"
              "\t\tsize: 0\n"
              "\t\tvalue: 'NULL'\n"
              "\t}\n"
              "]\n");
    // Brief blobs show only mime_type, filename and size, the size quoted too.
    EXPECT_EQ(to_string(blobs.get(), false, 1),
              "\n\t[\n"
              "\t\t{ 'text/plain' / 'a.txt' / '401' }\n"
              "\t\t{ 'application/x' / 'NULL' / '3' }\n"
              "\t\t{ 'NULL' / 'b' / '5' }\n"
              "\t\t{ 'NULL' / 'NULL' / '0' }\n"
              "\t]\n");
}

TEST(RecordDump, StringPairs)
{
    StringPairListPtr pairs(new_stringpair_list(nullptr));  // a node without a pair
    stringpair_list_add(pairs.get(), new_stringpair("k", "v"));
    stringpair_list_add(pairs.get(), new_stringpair(nullptr, ""));
    // The head was filled; put a node without a pair at the end again.
    auto* tail = static_cast<stringpair_list_t*>(std::calloc(1, sizeof(stringpair_list_t)));
    pairs->next->next = tail;

    const std::string expected = "\n\t[\n"
                                 "\t\t{ 'k' : 'v' }\n"
                                 "\t\t{ 'NULL' : '' }\n"
                                 "\t\t{ '' }\n"
                                 "\t]\n";
    // Pair lists print the same whether verbose or not; a node without a pair prints as { '' },
    // and a null key as 'NULL'.
    EXPECT_EQ(to_string(pairs.get(), true, 1), expected);
    EXPECT_EQ(to_string(pairs.get(), false, 1), expected);
}

TEST(RecordDump, Message)
{
    MessagePtr msg(new_message(TAVO_dir_outgoing));
    msg->from = new_identity("f@x", nullptr, nullptr, "F");
    msg->to = new_identity_list(new_identity("t@x", "TFPR", nullptr, nullptr));
    identity_list_add(msg->to, nullptr);  // adds nothing
    msg->shortmsg = strdup("hi");
    const std::string long_text(400, 'L');  // never shortened
    msg->longmsg = strdup(long_text.c_str());
    msg->opt_fields = new_stringpair_list(new_stringpair("X-A", "1"));
    msg->attachments = new_bloblist(raw_bytes("abc"), 3, "text/plain", nullptr);

    // In the brief message the nested records are brief and keep their own tabs, so "from: " is
    // followed by a tab; the list fields end with their own newline and the field's newline,
    // giving a blank line, and dir is printed by name.
    EXPECT_EQ(to_string(msg.get(), false, 0),
              "\n{\n"
              "\tfrom: \t{ 'f@x' / 'NULL' / 'F' / 'NULL' }\n"
              "\tto: \n\t[\n\t\t{ 't@x' / 'NULL' / 'NULL' / 'TFPR' }\n\t]\n"
              "\tshortmsg: 'hi'\n"
              "\tlongmsg: '" + long_text + "'\n"
              "\tenc_format: 0\n"
              "\tdir: outgoing\n"
              "\tid: 'NULL'\n"
              "\topt_fields: \n\t[\n\t\t{ 'X-A' : '1' }\n\t]\n\n"
              "\tattachments: \n\t[\n\t\t{ 'text/plain' / 'NULL' / '3' }\n\t]\n\n"
              "}\n");

    // With verbose set the nested identity and blob are printed field by field.
    const std::string full = to_string(msg.get(), true, 0);
    EXPECT_NE(full.find("\tfrom: \n\t{\n\t\taddress: 'f@x'\n"), std::string::npos) << full;
    EXPECT_NE(full.find("\t\tvalue: 'abc'\n"), std::string::npos) << full;

    MessagePtr incoming(new_message(TAVO_dir_incoming));
    // Null nested records print a bare NULL, null strings a quoted 'NULL'.
    EXPECT_EQ(to_string(incoming.get(), true, 1),
              "\n\t{\n"
              "\t\tfrom: NULL\n"
              "\t\tto: NULL\n"
              "\t\tshortmsg: 'NULL'\n"
              "\t\tlongmsg: 'NULL'\n"
              "\t\tenc_format: 0\n"
              "\t\tdir: incomming\n"
              "\t\tid: 'NULL'\n"
              "\t\topt_fields: NULL\n"
              "\t\tattachments: NULL\n"
              "\t}\n");
}

TEST(RecordDump, Group)
{
    IdentityPtr group_ident(new_identity("g@x", "GFPR", nullptr, "G"));
    IdentityPtr member_ident(new_identity("m@x", nullptr, nullptr, nullptr));
    Tavo_member member{member_ident.get(), false};
    member_list second{nullptr, nullptr};
    // The second node has no member and prints as a bare NULL line with no indent.
    member_list members{&member, &second};
    Tavo_group group{group_ident.get(), nullptr, true, &members};

    // The group's nested member is dumped even in brief form; only the identities inside it are
    // brief.
    EXPECT_EQ(to_string(&group, false, 0),
              "\n{\n"
              "\tgroup_identity: \t{ 'g@x' / 'NULL' / 'G' / 'GFPR' }\n"
              "\tmanager: NULL\n"
              "\tactive: 1\n"
              "\tmembers: \n\t[\n"
              "\t\t{\n"
              "\t\t\tident: \t\t\t{ 'm@x' / 'NULL' / 'NULL' / 'NULL' }\n"
              "\t\t\tjoined: 0\n"
              "\t\t}\n"
              "NULL\n"
              "\t]\n"
              "}");
    // A member at indent 0 has no leading newline, unlike the group.
    EXPECT_EQ(to_string(&member, false, 0),
              "{\n\tident: \t{ 'm@x' / 'NULL' / 'NULL' / 'NULL' }\n\tjoined: 0\n}");

    std::ostringstream streamed;
    streamed << &group << &members << &member;
    // Each streamed pointer gives the verbose form at indent 0.
    EXPECT_EQ(streamed.str(), to_string(&group, true, 0) + to_string(&members, true, 0) +
                                  to_string(&member, true, 0));
}

TEST(RecordDump, ToCxxSkipsEmptyNodes)
{
    IdentityListPtr empty(new_identity_list(nullptr));
    // A list whose only node has no identity gives an empty vector.
    EXPECT_TRUE(to_cxx(*empty).empty());

    Tavo_identity* a = new_identity("a@x", nullptr, nullptr, nullptr);
    Tavo_identity* b = new_identity("b@x", nullptr, nullptr, nullptr);
    IdentityListPtr list(new_identity_list(a));
    // A zeroed node in the middle of the list is skipped.
    auto* hole = static_cast<identity_list*>(std::calloc(1, sizeof(identity_list)));
    list->next = hole;
    hole->next = new_identity_list(b);
    // The vector holds the list's own pointers a and b, in list order.
    EXPECT_EQ(to_cxx(*list), (std::vector<Tavo_identity*>{a, b}));
}

TEST(RecordDump, ReadKeyTakesOneWord)
{
    // readKey skips leading whitespace, returns one word at a time, and returns an empty string
    // once input is used up.
    std::istringstream input("  first second\n");
    // std::cin reads from the string until the saved buffer is put back.
    std::streambuf* saved = std::cin.rdbuf(input.rdbuf());
    EXPECT_EQ(Tavo::Utils::readKey(), "first");
    EXPECT_EQ(Tavo::Utils::readKey(), "second");
    EXPECT_EQ(Tavo::Utils::readKey(), "");
    std::cin.rdbuf(saved);
}
