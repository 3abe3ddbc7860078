// The server's method table: 81 methods under 10 headings, in the order clients see them in
// "/Tavo_functions.js".
//
// Every engine function is bound with exactly its C type: a retrying method (FuncPC) or a plain
// one (`plain` below) takes a function pointer whose parameters must be the wrappers' c_types,
// so a signature that drifts fails to compile instead of converting. The adapter object's
// operations are bound through std::function. The table refers to no
// object of another unit during its construction, so it can be built before main.
#include "method_table.hh"

#include <functional>
#include <sstream>
#include <string>

#include "group_manager_api.h"
#include "json_adapter.hh"
#include "message_cache.hh"
#include "rpc/local_functions.hh"
#include "rpc/method_variants.hh"
#include "rpc/param_wrappers.hh"
#include "server_version.hh"

// The adapter object, for methods bound to its operations.
template <>
class In<JsonAdapter*, ParamFlag::NoInput> : public InBase<JsonAdapter*, ParamFlag::NoInput> {
public:
    // Builds no value from the request: the JSON value, the context and the position are ignored,
    // and the parameter holds whatever JsonAdapter::getInstance() returns when a call's parameters
    // are built. The lookup therefore happens per call and not while the table is built, which is
    // what lets the table be constructed before main even though the adapter object is made later.
    In(const js::Value&, Context*, unsigned) : InBase(JsonAdapter::getInstance()) {}
};

namespace {

using S = In_Tavo_Session;
using AdapterArg = In<JsonAdapter*, ParamFlag::NoInput>;
using M = Tavo::MessageCache;
using Status = TAVO_STATUS;
// Short names for the parameter flags, so the long wrapper lists below stay readable. NullOkay
// appears only on key_reset_user's second string. NoInput appears on the adapter argument and on
// the trailing bool and bool* of the MIME functions.
constexpr ParamFlag NoInput = ParamFlag::NoInput;
constexpr ParamFlag NullOkay = ParamFlag::NullOkay;

// A plain method over a function that takes exactly the wrappers' c_types.
template <class R, class... Args>
FuncBase* plain(R (*f)(typename Args::c_type...)) {
    // R is deduced from f, while Args are given explicitly as wrapper classes, so f's parameter
    // list is spelled from each wrapper's c_type. A function whose parameters differ in any way,
    // even by const or by integer width, leaves no match and the entry fails to compile. The Func
    // allocated here lives as long as the table, which is never destroyed.
    return new Func<R, Args...>(f);
}

// A configuration method: the engine function takes the session and one value; a status it
// returns is dropped.
template <class T>
FuncBase* cached(const char* key, void (*f)(TAVO_SESSION, T)) {
    // Used for engine setters that return nothing; f is handed to FuncCache unchanged, together
    // with `key`. The keys are not the method names (config_passive_mode goes under "conf_p_m"),
    // so changing a key changes what FuncCache receives without changing what clients call.
    return new FuncCache<void, S, In<T>>(key, f);
}

// Overload chosen when the setter returns a status, as seen from the pointer's type. T comes from
// the pointer's second parameter, and the table fixes it explicitly (cached<bool>,
// cached<TAVO_CIPHER_SUITE>), so the setter's value parameter must be exactly that type.
template <class T>
FuncBase* cached(const char* key, TAVO_STATUS (*f)(TAVO_SESSION, T)) {
    // The lambda discards the status, so both overloads hand FuncCache a callable of one shape,
    // void(TAVO_SESSION, T). It captures only the function pointer, by value, so it can be kept
    // and run later without referring to anything from this call.
    return new FuncCache<void, S, In<T>>(key, [f](TAVO_SESSION session, T value) { f(session, value); });
}

// A free function with exactly the type Status(const char*) that plain<Status, In<c_string>>
// requires. It forwards to the static MessageCache::cache_release, and binding through it keeps
// this entry in the same form as the other plain entries.
TAVO_STATUS cache_release(const char* id) {
    return M::cache_release(id);
}

// Formats the server's record with operator<< for ServerVersion, so the "version" method returns
// one line of text. The "serverVersion" method returns the same record as a JSON object through
// to_json.
std::string version_as_a_string() {
    std::ostringstream out;
    out << server_version();
    return out.str();
}

// Builds the whole table in one initializer list, and each value is allocated with new; nothing
// frees the map or its entries. A Separator entry stands for a heading, not a method. Several keys
// differ from the function they bind: "revoke" calls revoke_key, "pollForEvents" calls
// JsonAdapter::pollForEvents2 and "shutdown" calls shutdown_now. Clients must send the key, not
// the C name.
const FunctionMap* build() {
    // Entries differ only in their wrapper lists, and each list must follow the bound function's
    // parameters in order; S supplies the session. The cache_ variants bind MessageCache functions
    // with the same lists as their counterparts without the prefix. The exception is
    // cache_mime_encode_message, which takes an extra leading In<int>.
    return new FunctionMap{
        {"Message API", new Separator},
        {"encrypt_message", new FuncPC<Status, S, InOut<message*>, In<stringlist_t*>, Out<message*>,
                                       In<TAVO_enc_format>, In<unsigned int>>(&encrypt_message)},
        {"cache_encrypt_message", new FuncPC<Status, S, InOut<message*>, In<stringlist_t*>, Out<message*>,
                                             In<TAVO_enc_format>, In<unsigned int>>(&M::cache_encrypt_message)},
        {"encrypt_message_and_add_priv_key",
         new FuncPC<Status, S, In<message*>, Out<message*>, In<c_string>, In<TAVO_enc_format>, In<unsigned int>>(
             &encrypt_message_and_add_priv_key)},
        {"encrypt_message_for_self",
         new FuncPC<Status, S, In<Tavo_identity*>, In<message*>, In<stringlist_t*>, Out<message*>,
                    In<TAVO_enc_format>, In<unsigned int>>(&encrypt_message_for_self)},
        {"cache_encrypt_message_for_self",
         new FuncPC<Status, S, In<Tavo_identity*>, In<message*>, In<stringlist_t*>, Out<message*>,
                    In<TAVO_enc_format>, In<unsigned int>>(&M::cache_encrypt_message_for_self)},
        {"decrypt_message", new FuncPC<Status, S, InOut<message*>, Out<message*>, InOutP<stringlist_t*>,
                                       Out<TAVO_rating>, InOutP<unsigned int>>(&decrypt_message)},
        {"cache_decrypt_message", new FuncPC<Status, S, InOut<message*>, Out<message*>, InOutP<stringlist_t*>,
                                             Out<TAVO_rating>, InOutP<unsigned int>>(&M::cache_decrypt_message)},
        {"get_key_rating_for_user",
         new FuncPC<Status, S, In<c_string>, In<c_string>, Out<TAVO_rating>>(&get_key_rating_for_user)},

        {"MIME handling API", new Separator},
        {"mime_encode_message",
         plain<Status, In<const message*>, In<bool>, Out<char*>, In<bool, NoInput>>(&mime_encode_message)},
        {"cache_mime_encode_message",
         plain<Status, In<int>, In<const message*>, In<bool>, Out<char*>, In<bool, NoInput>>(
             &M::cache_mime_encode_message)},
        {"cache_release", plain<Status, In<c_string>>(&cache_release)},
        {"mime_decode_message",
         plain<Status, In<c_string>, InLength<>, Out<message*>, In<bool*, NoInput>>(&mime_decode_message)},
        {"cache_mime_decode_message", plain<Status, In<c_string>, InLength<>, Out<message*>, In<bool*, NoInput>>(
                                          &M::cache_mime_decode_message)},

        {"Tavo Engine Core API", new Separator},
        {"get_trustwords", new FuncPC<Status, S, In<const Tavo_identity*>, In<const Tavo_identity*>, In<Language>,
                                      Out<char*>, Out<unsigned long>, In<bool>>(&get_trustwords)},
        {"re_evaluate_message_rating",
         new FuncPC<Status, S, InOut<message*>, In<stringlist_t*>, In<TAVO_rating>, Out<TAVO_rating>>(
             &re_evaluate_message_rating)},
        {"get_languagelist", new FuncPC<Status, S, Out<char*>>(&get_languagelist)},
        {"is_Tavo_user", new FuncPC<Status, S, In<Tavo_identity*>, Out<bool>>(&is_Tavo_user)},
        {"config_passive_mode", cached<bool>("conf_p_m", &config_passive_mode)},
        {"config_unencrypted_subject", cached<bool>("conf_u_s", &config_unencrypted_subject)},
        {"config_service_log", cached<bool>("conf_service_log", &config_service_log)},
        {"config_cipher_suite", cached<TAVO_CIPHER_SUITE>("config_cipher_suite", &config_cipher_suite)},
        {"config_passphrase", new FuncCachePassphrase<void, S, In<c_string>>("config_passphrase")},
        {"config_passphrase_for_new_keys",
         new FuncCachePassphrase4NewKeys<void, S, In<bool>, In<c_string>>("config_passphrase4nk")},
        {"set_comm_partner_key",
         new FuncPC<Status, S, InOut<Tavo_identity*>, In<c_string>>(&set_comm_partner_key)},

        {"Identity Management API", new Separator},
        {"get_identity", new FuncPC<Status, S, In<c_string>, In<c_string>, Out<Tavo_identity*>>(&get_identity)},
        {"set_identity", new FuncPC<Status, S, In<const Tavo_identity*>>(&set_identity)},
        {"mark_as_comprimized", new FuncPC<Status, S, In<c_string>>(&mark_as_compromized)},
        {"identity_rating", new FuncPC<Status, S, In<Tavo_identity*>, Out<TAVO_rating>>(&identity_rating)},
        {"outgoing_message_rating",
         new FuncPC<Status, S, In<message*>, Out<TAVO_rating>>(&outgoing_message_rating)},
        {"outgoing_message_rating_with_partner_info",
         new FuncPC<Status, S, In<message*>, Out<TAVO_rating>, Out<bool>>(
             &outgoing_message_rating_with_partner_info)},
        {"outgoing_message_rating_preview",
         new FuncPC<Status, S, In<message*>, Out<TAVO_rating>>(&outgoing_message_rating_preview)},
        {"set_identity_flags",
         new FuncPC<Status, S, InOut<Tavo_identity*>, In<unsigned int>>(&set_identity_flags)},
        {"unset_identity_flags",
         new FuncPC<Status, S, InOut<Tavo_identity*>, In<unsigned int>>(&unset_identity_flags)},

        {"Low level Key Management API", new Separator},
        {"generate_keypair", new FuncPC<Status, S, InOut<Tavo_identity*>>(&generate_keypair)},
        {"delete_keypair", new FuncPC<Status, S, In<c_string>>(&delete_keypair)},
        {"import_key", new FuncPC<Status, S, In<binary_string>, InLength<>, Out<identity_list*>>(&import_key)},
        {"import_key_with_fpr_return",
         new FuncPC<Status, S, In<binary_string>, InLength<>, Out<identity_list*>, Out<stringlist_t*>,
                    Out<unsigned long>>(&import_key_with_fpr_return)},
        {"export_key", new FuncPC<Status, S, In<c_string>, Out<char*>, Out<unsigned long>>(&export_key)},
        {"find_keys", new FuncPC<Status, S, In<c_string>, Out<stringlist_t*>>(&find_keys)},
        {"get_trust", new FuncPC<Status, S, InOut<Tavo_identity*>>(&get_trust)},
        {"own_key_is_listed", new FuncPC<Status, S, In<c_string>, Out<bool>>(&own_key_is_listed)},
        {"own_identities_retrieve", new FuncPC<Status, S, Out<identity_list*>>(&own_identities_retrieve)},
        {"set_own_key", new FuncPC<Status, S, InOut<Tavo_identity*>, In<c_string>>(&set_own_key)},
        {"key_reset_identity", new FuncPC<Status, S, In<Tavo_identity*>, In<c_string>>(&key_reset_identity)},
        {"key_reset_user", new FuncPC<Status, S, In<c_string>, In<c_string, NullOkay>>(&key_reset_user)},
        {"key_reset_all_own_keys", new FuncPC<Status, S>(&key_reset_all_own_keys)},
        {"myself", new FuncPC<Status, S, InOut<Tavo_identity*>>(&myself)},
        {"update_identity", new FuncPC<Status, S, InOut<Tavo_identity*>>(&update_identity)},
        {"trust_personal_key", new FuncPC<Status, S, In<Tavo_identity*>>(&trust_personal_key)},
        {"trust_own_key", new FuncPC<Status, S, In<Tavo_identity*>>(&trust_own_key)},
        {"key_mistrusted", new FuncPC<Status, S, In<Tavo_identity*>>(&key_mistrusted)},
        {"key_reset_trust", new FuncPC<Status, S, In<Tavo_identity*>>(&key_reset_trust)},
        {"least_trust", new FuncPC<Status, S, In<c_string>, Out<TAVO_comm_type>>(&least_trust)},
        {"get_key_rating", new FuncPC<Status, S, In<c_string>, Out<TAVO_comm_type>>(&get_key_rating)},
        {"renew_key", new FuncPC<Status, S, In<c_string>, In<const timestamp*>>(&renew_key)},
        {"revoke", new FuncPC<Status, S, In<c_string>, In<c_string>>(&revoke_key)},
        {"key_expired", new FuncPC<Status, S, In<c_string>, In<long>, Out<bool>>(&key_expired)},

        {"from openpgp_compat", new Separator},
        {"OpenPGP_list_keyinfo",
         new FuncPC<Status, S, In<c_string>, Out<stringpair_list_t*>>(&OpenPGP_list_keyinfo)},

        {"Event Listener & Results", new Separator},
        {"deliverHandshakeResult",
         plain<Status, S, In<sync_handshake_result>, In<const identity_list*>>(&deliverHandshakeResult)},
        {"pollForEvents",
         new Func<js::Array, AdapterArg, In<std::string>, In<unsigned>>(&JsonAdapter::pollForEvents2)},
        {"create_session", new Func<std::string>(&JsonAdapter::create_session)},
        {"close_session", new Func<void, AdapterArg, In<std::string>>(&JsonAdapter::close_session)},

        {"Sync", new Separator},
        {"leave_device_group", new FuncPC<Status, S>(&leave_device_group)},
        {"enable_identity_for_sync", new FuncPC<Status, S, InOut<Tavo_identity*>>(&enable_identity_for_sync)},
        {"disable_identity_for_sync", new FuncPC<Status, S, InOut<Tavo_identity*>>(&disable_identity_for_sync)},
        {"disable_all_sync_channels", plain<Status, S>(&disable_all_sync_channels)},

        {"Group Manager API", new Separator},
        {"adapter_group_create",
         plain<Status, S, InOut<Tavo_identity*>, InOut<Tavo_identity*>, InOut<identity_list*>>(
             &adapter_group_create)},
        {"adapter_group_dissolve",
         plain<Status, S, In<Tavo_identity*>, In<Tavo_identity*>>(&adapter_group_dissolve)},
        {"adapter_group_invite_member",
         plain<Status, S, In<Tavo_identity*>, In<Tavo_identity*>>(&adapter_group_invite_member)},
        {"adapter_group_remove_member",
         plain<Status, S, In<Tavo_identity*>, In<Tavo_identity*>>(&adapter_group_remove_member)},
        {"adapter_group_join", plain<Status, S, In<Tavo_identity*>, In<Tavo_identity*>>(&adapter_group_join)},
        {"adapter_group_query_groups", plain<Status, S, Out<identity_list*>>(&adapter_group_query_groups)},
        {"adapter_group_query_manager",
         plain<Status, S, In<const Tavo_identity*>, Out<Tavo_identity*>>(&adapter_group_query_manager)},
        {"adapter_group_query_members",
         plain<Status, S, In<const Tavo_identity*>, Out<identity_list*>>(&adapter_group_query_members)},
        {"startSync", plain<void>(&Tavo::mini::startSync)},
        {"stopSync", plain<void>(&Tavo::mini::stopSync)},

        {"Other", new Separator},
        // A copy of the server's record.
        {"serverVersion", new Func<ServerVersion>(&server_version)},
        {"version", plain<std::string>(&version_as_a_string)},
        {"getBinaryPath", plain<std::string>(&getBinaryPath)},
        // The message stays its wrapper's, which releases it once after the call.
        {"testMessageToSend", new Func<Status, In<message*>>(&JsonAdapter::testMessageToSend)},
        {"shutdown", new Func<void, AdapterArg>(&JsonAdapter::shutdown_now)},
    };
}

}  // namespace

// The function-local static is built exactly once, on the first call, with C++'s thread-safe
// initialisation of local statics. Because it is local, a caller in another unit that runs during
// static initialisation still gets a complete table, whatever order the units are initialised in.
const FunctionMap& method_table() {
    // Never destroyed: detached connection threads may still call methods while the process
    // exits.
    static const FunctionMap* const functions = build();
    // Every caller receives a reference to the one shared map, and the const reference offers no
    // way to change it.
    return *functions;
}

namespace {
// Built during static initialisation, before main.
[[maybe_unused]] const FunctionMap& built_before_main = method_table();
}  // namespace
