// The wrapper lists of the server's method signatures bind the engine's, the message cache's and
// group management's functions with exactly their C types (a mismatch, const included, does not
// compile), and each asks for the number of "params" elements and gives the outputs that
// clients rely on.
#include <string>

#include <gtest/gtest.h>

#include "group_manager_api.h"
#include "json_test_util.hh"
#include "message_cache.hh"
#include "rpc/logger.hh"
#include "rpc/method_objects.hh"
#include "rpc/param_wrappers.hh"

namespace {

// Calls rpc_test::log_nowhere() during static initialization, so it runs before any test body.
// Only that call matters here, not the stored value.
const bool kQuietLog = rpc_test::log_nowhere();

// Accepts only a function whose parameters are exactly the wrappers' c_types.
template <class R, class... Args>
FuncBase* exact(R (*f)(typename Args::c_type...)) {
    // The parameter type is spelled from each wrapper's c_type, so R and Args must be given
    // explicitly, and f must match that exact function-pointer type. For example, an engine
    // function taking message* where the list says In<const message*> is rejected. Entries built
    // with new Func directly are not held to this check.
    return new Func<R, Args...>(f);
}

using S = In_Tavo_Session;
using M = Tavo::MessageCache;
// Short aliases keep the long wrapper lists in the table readable.
constexpr ParamFlag NoInput = ParamFlag::NoInput;
constexpr ParamFlag NullOkay = ParamFlag::NullOkay;

// Keys are the method names that clients send. They need not match the bound C function's name;
// for example, "revoke" is bound to revoke_key. The static local is built once on first call.
const FunctionMap& signatures() {
    // Each entry's wrapper list decides both the argument conversion and the "params" description
    // that the test below checks. Changing a list changes what clients see.
    static const FunctionMap table{
        {"encrypt_message", exact<TAVO_STATUS, S, InOut<message*>, In<stringlist_t*>, Out<message*>,
                                  In<TAVO_enc_format>, In<unsigned int>>(&encrypt_message)},
        {"cache_encrypt_message", exact<TAVO_STATUS, S, InOut<message*>, In<stringlist_t*>, Out<message*>,
                                        In<TAVO_enc_format>, In<unsigned int>>(&M::cache_encrypt_message)},
        {"encrypt_message_and_add_priv_key",
         exact<TAVO_STATUS, S, In<message*>, Out<message*>, In<c_string>, In<TAVO_enc_format>, In<unsigned int>>(
             &encrypt_message_and_add_priv_key)},
        {"encrypt_message_for_self",
         exact<TAVO_STATUS, S, In<Tavo_identity*>, In<message*>, In<stringlist_t*>, Out<message*>,
               In<TAVO_enc_format>, In<unsigned int>>(&encrypt_message_for_self)},
        {"cache_encrypt_message_for_self",
         exact<TAVO_STATUS, S, In<Tavo_identity*>, In<message*>, In<stringlist_t*>, Out<message*>,
               In<TAVO_enc_format>, In<unsigned int>>(&M::cache_encrypt_message_for_self)},
        {"decrypt_message", exact<TAVO_STATUS, S, InOut<message*>, Out<message*>, InOutP<stringlist_t*>,
                                  Out<TAVO_rating>, InOutP<unsigned int>>(&decrypt_message)},
        {"cache_decrypt_message", exact<TAVO_STATUS, S, InOut<message*>, Out<message*>, InOutP<stringlist_t*>,
                                        Out<TAVO_rating>, InOutP<unsigned int>>(&M::cache_decrypt_message)},
        {"get_key_rating_for_user",
         exact<TAVO_STATUS, S, In<c_string>, In<c_string>, Out<TAVO_rating>>(&get_key_rating_for_user)},
        {"mime_encode_message",
         exact<TAVO_STATUS, In<const message*>, In<bool>, Out<char*>, In<bool, NoInput>>(&mime_encode_message)},
        {"cache_mime_encode_message",
         exact<TAVO_STATUS, In<int>, In<const message*>, In<bool>, Out<char*>, In<bool, NoInput>>(
             &M::cache_mime_encode_message)},
        {"cache_release",
         new Func<TAVO_STATUS, In<c_string>>([](const char* id) { return M::cache_release(id); })},
        {"mime_decode_message",
         exact<TAVO_STATUS, In<c_string>, InLength<>, Out<message*>, In<bool*, NoInput>>(&mime_decode_message)},
        {"cache_mime_decode_message",
         exact<TAVO_STATUS, In<c_string>, InLength<>, Out<message*>, In<bool*, NoInput>>(
             &M::cache_mime_decode_message)},
        {"get_trustwords", exact<TAVO_STATUS, S, In<const Tavo_identity*>, In<const Tavo_identity*>, In<Language>,
                                 Out<char*>, Out<unsigned long>, In<bool>>(&get_trustwords)},
        {"re_evaluate_message_rating",
         exact<TAVO_STATUS, S, InOut<message*>, In<stringlist_t*>, In<TAVO_rating>, Out<TAVO_rating>>(
             &re_evaluate_message_rating)},
        {"get_languagelist", exact<TAVO_STATUS, S, Out<char*>>(&get_languagelist)},
        {"is_Tavo_user", exact<TAVO_STATUS, S, In<Tavo_identity*>, Out<bool>>(&is_Tavo_user)},
        {"config_passive_mode", exact<void, S, In<bool>>(&config_passive_mode)},
        {"config_cipher_suite", new Func<void, S, In<TAVO_CIPHER_SUITE>>(&config_cipher_suite)},
        {"config_passphrase", new Func<void, S, In<c_string>>(&config_passphrase)},
        {"config_passphrase_for_new_keys",
         new Func<void, S, In<bool>, In<c_string>>(&config_passphrase_for_new_keys)},
        {"set_own_key", exact<TAVO_STATUS, S, InOut<Tavo_identity*>, In<c_string>>(&set_own_key)},
        {"get_identity", exact<TAVO_STATUS, S, In<c_string>, In<c_string>, Out<Tavo_identity*>>(&get_identity)},
        {"set_identity", exact<TAVO_STATUS, S, In<const Tavo_identity*>>(&set_identity)},
        {"mark_as_comprimized", exact<TAVO_STATUS, S, In<c_string>>(&mark_as_compromized)},
        {"identity_rating", exact<TAVO_STATUS, S, In<Tavo_identity*>, Out<TAVO_rating>>(&identity_rating)},
        {"outgoing_message_rating",
         exact<TAVO_STATUS, S, In<message*>, Out<TAVO_rating>>(&outgoing_message_rating)},
        {"outgoing_message_rating_with_partner_info",
         new Func<TAVO_STATUS, S, In<message*>, Out<TAVO_rating>, Out<bool>>(
             [](TAVO_SESSION, message*, TAVO_rating*, bool*) { return TAVO_STATUS_OK; })},
        {"set_identity_flags",
         exact<TAVO_STATUS, S, InOut<Tavo_identity*>, In<unsigned int>>(&set_identity_flags)},
        {"myself", exact<TAVO_STATUS, S, InOut<Tavo_identity*>>(&myself)},
        {"import_key", exact<TAVO_STATUS, S, In<binary_string>, InLength<>, Out<identity_list*>>(&import_key)},
        {"import_key_with_fpr_return", exact<TAVO_STATUS, S, In<binary_string>, InLength<>, Out<identity_list*>,
                                             Out<stringlist_t*>, Out<unsigned long>>(&import_key_with_fpr_return)},
        {"export_key", exact<TAVO_STATUS, S, In<c_string>, Out<char*>, Out<unsigned long>>(&export_key)},
        {"find_keys", exact<TAVO_STATUS, S, In<c_string>, Out<stringlist_t*>>(&find_keys)},
        {"own_key_is_listed", exact<TAVO_STATUS, S, In<c_string>, Out<bool>>(&own_key_is_listed)},
        {"own_identities_retrieve", exact<TAVO_STATUS, S, Out<identity_list*>>(&own_identities_retrieve)},
        {"key_reset_identity", exact<TAVO_STATUS, S, In<Tavo_identity*>, In<c_string>>(&key_reset_identity)},
        {"key_reset_user", exact<TAVO_STATUS, S, In<c_string>, In<c_string, NullOkay>>(&key_reset_user)},
        {"key_reset_all_own_keys", exact<TAVO_STATUS, S>(&key_reset_all_own_keys)},
        {"trust_personal_key", exact<TAVO_STATUS, S, In<Tavo_identity*>>(&trust_personal_key)},
        {"least_trust", exact<TAVO_STATUS, S, In<c_string>, Out<TAVO_comm_type>>(&least_trust)},
        {"renew_key", exact<TAVO_STATUS, S, In<c_string>, In<const timestamp*>>(&renew_key)},
        {"revoke", exact<TAVO_STATUS, S, In<c_string>, In<c_string>>(&revoke_key)},
        {"key_expired", exact<TAVO_STATUS, S, In<c_string>, In<long>, Out<bool>>(&key_expired)},
        {"OpenPGP_list_keyinfo",
         exact<TAVO_STATUS, S, In<c_string>, Out<stringpair_list_t*>>(&OpenPGP_list_keyinfo)},
        {"deliverHandshakeResult",
         exact<TAVO_STATUS, S, In<sync_handshake_result>, In<const identity_list*>>(&deliverHandshakeResult)},
        {"create_session", new Func<std::string>([] { return std::string("abcdef_ghijkl"); })},
        {"adapter_group_create",
         exact<TAVO_STATUS, S, InOut<Tavo_identity*>, InOut<Tavo_identity*>, InOut<identity_list*>>(
             &adapter_group_create)},
        {"adapter_group_dissolve",
         exact<TAVO_STATUS, S, In<Tavo_identity*>, In<Tavo_identity*>>(&adapter_group_dissolve)},
        {"adapter_group_query_groups", exact<TAVO_STATUS, S, Out<identity_list*>>(&adapter_group_query_groups)},
        {"adapter_group_query_manager",
         exact<TAVO_STATUS, S, In<const Tavo_identity*>, Out<Tavo_identity*>>(&adapter_group_query_manager)},
        {"adapter_group_query_members",
         exact<TAVO_STATUS, S, In<const Tavo_identity*>, Out<identity_list*>>(&adapter_group_query_members)},
        {"startSync", new Func<void>([] {})},
        {"testMessageToSend", new Func<TAVO_STATUS, In<message*>>([](message*) { return TAVO_STATUS_OK; })},
    };
    // Returns the same object on every call, so find() and end() in the test below compare
    // iterators of one map.
    return table;
}

// The expected element count leaves out the session and NoInput wrappers but counts InLength. For
// example, mime_encode_message has four wrappers, one of them a NoInput bool, and expects 3.
// import_key_with_fpr_return has S plus five wrappers, including InLength, and expects 5. Outputs
// are listed last parameter first.
TEST(Signatures, ElementCountsAndOutputs) {
    // Name, "params" elements, and the directions of the outputs in "outParams" order.
    const std::tuple<const char*, std::size_t, std::vector<std::string>> rows[] = {
        {"encrypt_message", 5, {"Out Message", "InOut Message"}},
        {"encrypt_message_and_add_priv_key", 5, {"Out Message"}},
        {"encrypt_message_for_self", 6, {"Out Message"}},
        {"decrypt_message",
         5,
         {"InOut Integer", "Out TAVO_rating", "InOut StringList", "Out Message", "InOut Message"}},
        {"get_key_rating_for_user", 3, {"Out TAVO_rating"}},
        {"mime_encode_message", 3, {"Out String"}},
        {"cache_mime_encode_message", 4, {"Out String"}},
        {"cache_release", 1, {}},
        {"mime_decode_message", 3, {"Out Message"}},
        {"get_trustwords", 6, {"Out Integer", "Out String"}},
        {"re_evaluate_message_rating", 4, {"Out TAVO_rating", "InOut Message"}},
        {"get_languagelist", 1, {"Out String"}},
        {"config_passphrase_for_new_keys", 2, {}},
        {"get_identity", 3, {"Out Identity"}},
        {"outgoing_message_rating_with_partner_info", 3, {"Out Bool", "Out TAVO_rating"}},
        {"import_key_with_fpr_return", 5, {"Out Integer", "Out StringList", "Out IdentityList"}},
        {"export_key", 3, {"Out Integer", "Out String"}},
        {"key_reset_user", 2, {}},
        {"key_reset_all_own_keys", 0, {}},
        {"key_expired", 3, {"Out Bool"}},
        {"OpenPGP_list_keyinfo", 2, {"Out StringPairList"}},
        {"deliverHandshakeResult", 2, {}},
        {"create_session", 0, {}},
        {"adapter_group_create", 3, {"InOut IdentityList", "InOut Identity", "InOut Identity"}},
        {"startSync", 0, {}},
        {"testMessageToSend", 1, {}},
    };
    // Each row is a tuple unpacked into the method name, the element count and the expected output
    // list.
    for (const auto& [name, elements, outputs] : rows) {
        // ASSERT ends the test at the first name missing from the table, so later rows are not
        // reached.
        const auto entry = signatures().find(name);
        ASSERT_NE(entry, signatures().end()) << name;
        js::Object description;
        // Fills description with the method's "params" array; each element has a "direction" and a
        // "type".
        entry->second->setJavaScriptSignature(description);
        const js::Array& params = js::find_value(description, "params").get_array();
        EXPECT_EQ(params.size(), elements) << name;
        std::vector<std::string> last_first;
        // Walks the params from last to first and skips entries whose direction is "In". For
        // decrypt_message this yields InOut Integer, Out TAVO_rating, InOut StringList, Out
        // Message, InOut Message, which is its five wrappers after S, in reverse.
        for (auto p = params.rbegin(); p != params.rend(); ++p) {
            const std::string direction = js::find_value(p->get_obj(), "direction").get_str();
            if (direction != "In")
                last_first.push_back(direction + " " + js::find_value(p->get_obj(), "type").get_str());
        }
        // Compared per row; a mismatch names the method, and the test goes on to the next row.
        EXPECT_EQ(last_first, outputs) << name;
    }
}

}  // namespace
