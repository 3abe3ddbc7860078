/*
 * Implements the two passphrase configuration methods and the bounds-checked lookup they share.
 * Each one reads its values, runs the engine call through Func::call, adds the passphrase to the
 * cache and then stores a replay closure with the context.
 */
#include "method_variants.hh"

namespace method_variants {

const js::Value& param_at(const js::Array& params, std::size_t index) {
    // For example, index 1 on a one-element array throws "Missing element 1 of params, which has 1
    // element(s).".
    if (index >= params.size())
        throw std::out_of_range("Missing element " + std::to_string(index) + " of params, which has " +
                                std::to_string(params.size()) + " element(s).");
    return params[index];
}

}  // namespace method_variants

using method_variants::param_at;

FuncCachePassphrase<void, In_Tavo_Session, In<c_string>>::FuncCachePassphrase(const std::string& name)
    : Base([](TAVO_SESSION session, const char* passphrase) { config_passphrase(session, passphrase); }),
      func_name(name) {}

js::Value FuncCachePassphrase<void, In_Tavo_Session, In<c_string>>::call(const js::Array& params,
                                                                         Context* ctx) const {
    Logger log("FuncCachePasswd::call");
    // Read before Base::call, so a missing or non-string element fails here; this copy is also the
    // one the closure below keeps.
    const std::string passphrase = param_at(params, 0).get_str();
    log << Logger::Debug << "func_name=\"" << func_name << "\", value is confidential. ";
    js::Value result = Base::call(params, ctx);
    // Reached only after Base::call returned, so a call that threw leaves the cache untouched.
    Tavo::passphrase_cache.add(passphrase);
    ctx->cache(func_name, [passphrase](TAVO_SESSION session) {
        const std::string cached = Tavo::passphrase_cache.add(passphrase);
        config_passphrase(session, cached.c_str());
    });
    return result;
}

FuncCachePassphrase4NewKeys<void, In_Tavo_Session, In<bool>, In<c_string>>::FuncCachePassphrase4NewKeys(
    const std::string& name)
    : Base([](TAVO_SESSION session, bool enable, const char* passphrase) {
          config_passphrase_for_new_keys(session, enable, passphrase);
      }),
      func_name(name) {}

js::Value FuncCachePassphrase4NewKeys<void, In_Tavo_Session, In<bool>, In<c_string>>::call(const js::Array& params,
                                                                                           Context* ctx) const {
    Logger log("FuncCachePasswd4NK::call");
    const bool enable = param_at(params, 0).get_bool();
    const std::string passphrase = param_at(params, 1).get_str();
    log << Logger::Debug << "func_name=\"" << func_name << "\", value is confidential.";
    js::Value result = Base::call(params, ctx);
    // Uses add_stored, not add, and the closure below captures enable along with its own copy of
    // the passphrase.
    Tavo::passphrase_cache.add_stored(passphrase);
    ctx->cache(func_name, [enable, passphrase](TAVO_SESSION session) {
        const std::string stored = Tavo::passphrase_cache.add_stored(passphrase);
        config_passphrase_for_new_keys(session, enable, stored.c_str());
    });
    return result;
}
