// Method objects that add a behaviour to Func (method_objects.hh):
//
//   FuncPC                        calls its engine function through the passphrase cache's retry
//                                 wrapper, so a call that needs a passphrase is repeated with
//                                 every passphrase the cache knows (Tavo::PassphraseCache::api).
//   FuncCache                     one of the engine's configuration calls that take one value;
//   FuncCachePassphrase           config_passphrase, which also adds the passphrase to the cache;
//   FuncCachePassphrase4NewKeys   config_passphrase_for_new_keys, which also stores the
//                                 passphrase for new keys.
//
// Each configuration method remembers the call for the calling client under its key once it
// has configured the session that serves the request: the adapter object (Context::cache) runs
// the stored call on every engine session it later makes for that client. A stored call owns
// copies of what it needs (the bound function, the value, the passphrase), so it outlives the
// request. The stored passphrase calls add their passphrase to the cache again and configure the
// session with the owned copy the cache returns. The engine's status of a configuration call is
// dropped.
//
// Only a call that passed every check (element count, types, UTF-8) and ran is stored, and only
// then does a passphrase reach the cache: a request answered with an error leaves no trace to be
// replayed. The values are read before Func::call, so a missing element or one of the wrong type
// is reported as such.
//
// Thread-safety: as Func; every call builds its own logger, values and stored call.

#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

#include "context.hh"
#include "logger.hh"
#include "method_objects.hh"
#include "param_wrappers.hh"
#include "passphrase_cache.hh"
#include "tavo_engine.h"

namespace method_variants {

// params[index], or std::out_of_range naming the missing element.
const js::Value& param_at(const js::Array& params, std::size_t index);

}  // namespace method_variants

// Only the forms below exist: a session first, the rest as listed.
template <class R, class... Args>
class FuncPC;

template <class... Args>
class FuncPC<TAVO_STATUS, In_Tavo_Session, Args...> : public Func<TAVO_STATUS, In_Tavo_Session, Args...> {
public:
    using Base = Func<TAVO_STATUS, In_Tavo_Session, Args...>;

    // `f` must take exactly the wrappers' c_types: the binding does not convert.
    explicit FuncPC(TAVO_STATUS (*f)(TAVO_SESSION, typename Args::c_type...))
        : Base([f](TAVO_SESSION session, typename Args::c_type... arguments) {
              return Tavo::passphrase_cache.api(f, session, arguments...);
          }) {}
};

template <class R, class... Args>
class FuncCache;

template <class T>
class FuncCache<void, In_Tavo_Session, In<T>> : public Func<void, In_Tavo_Session, In<T>> {
public:
    using Base = Func<void, In_Tavo_Session, In<T>>;

    FuncCache(const std::string& name, const std::function<void(TAVO_SESSION, T)>& f) : Base(f), func_name(name) {}

    js::Value call(const js::Array& params, Context* ctx) const override {
        Logger log("FuncCache::call");
        const T value =
            Base::template in_params<1>([&] { return from_json<T>(method_variants::param_at(params, 0)); });
        log << Logger::Debug << "func_name=\"" << func_name << "\", value=" << value << ".";
        js::Value result = Base::call(params, ctx);
        ctx->cache(func_name, [f = this->fn, value](TAVO_SESSION session) { f(session, value); });
        return result;
    }

    const std::string func_name;
};

template <class R, class... Args>
class FuncCachePassphrase;

template <>
class FuncCachePassphrase<void, In_Tavo_Session, In<c_string>> : public Func<void, In_Tavo_Session, In<c_string>> {
public:
    using Base = Func<void, In_Tavo_Session, In<c_string>>;

    explicit FuncCachePassphrase(const std::string& func_name);

    js::Value call(const js::Array& params, Context* ctx) const override;
    bool paramsAreSecret() const override { return true; }

    const std::string func_name;
};

template <class R, class... Args>
class FuncCachePassphrase4NewKeys;

template <>
class FuncCachePassphrase4NewKeys<void, In_Tavo_Session, In<bool>, In<c_string>>
    : public Func<void, In_Tavo_Session, In<bool>, In<c_string>> {
public:
    using Base = Func<void, In_Tavo_Session, In<bool>, In<c_string>>;

    explicit FuncCachePassphrase4NewKeys(const std::string& func_name);

    js::Value call(const js::Array& params, Context* ctx) const override;
    bool paramsAreSecret() const override { return true; }

    const std::string func_name;
};
