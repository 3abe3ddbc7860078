// Parameter wrappers: one object per argument of a bound function while a method call runs.
//
// A method object (method_objects.hh) builds the wrappers of its signature in argument order from the
// request's "params" elements, passes each wrapper's get_value() to the bound function, converts
// the outputs back to JSON and destroys the wrappers in reverse order. Every wrapper kind has:
//   - the constructor (element, context, position): the JSON element for this argument (a JSON
//     null for NoInput ones), the call's Context, and the argument's zero-based position among
//     all arguments, hidden ones included;
//   - c_type: what get_value() hands the bound function;
//   - takes_input: whether the argument takes an element of "params";
//   - is_output: whether it goes into "outParams", through to_json().
//
// Ownership: a wrapper owns the record or text it built from JSON and whatever the engine wrote
// into it, and releases it with the engine's free function when it is destroyed (see Ownership
// below), unless its flags hold DontOwn. Wrappers are never copied.

#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "base64.hh"
#include "context.hh"
#include "engine_handles.hh"
#include "json_conversions.hh"
#include "record_json.hh"
#include "tavo_engine.h"
#include "utf8/utf8.hh"

enum class ParamFlag : std::uint32_t {
    Default = 0,
    NoInput = 1,   // takes no "params" element; the wrapper supplies its value itself
    DontOwn = 2,   // frees nothing
    NullOkay = 4,  // a text or binary string accepts JSON null and hands over a null pointer
};

constexpr ParamFlag operator&(ParamFlag a, ParamFlag b) {
    return static_cast<ParamFlag>(static_cast<std::uint32_t>(a) & static_cast<std::uint32_t>(b));
}

constexpr bool has_flag(ParamFlag flags, ParamFlag flag) {
    return (flags & flag) != ParamFlag::Default;
}

// Who frees a value of type T: the deleter of its engine handle for records, lists and engine
// texts, called on null too; nothing for values without resources. A pointer type must say who
// frees it.
template <class T>
struct Ownership {
    static_assert(!std::is_pointer_v<T>, "say how a wrapper releases this pointer type");
    static void release(const T&) noexcept {}
};

// A wrapper holds a bare pointer (the engine writes through its address), so it calls the
// handle's deleter itself.
template <class Handle>
struct OwnedLike {
    static void release(const typename Handle::element_type* value) noexcept {
        typename Handle::deleter_type()(const_cast<typename Handle::pointer>(value));
    }
};

template <>
struct Ownership<message*> : OwnedLike<Tavo::MessagePtr> {};
template <>
struct Ownership<const message*> : OwnedLike<Tavo::MessagePtr> {};
template <>
struct Ownership<Tavo_identity*> : OwnedLike<Tavo::IdentityPtr> {};
template <>
struct Ownership<const Tavo_identity*> : OwnedLike<Tavo::IdentityPtr> {};
template <>
struct Ownership<identity_list*> : OwnedLike<Tavo::IdentityListPtr> {};
template <>
struct Ownership<const identity_list*> : OwnedLike<Tavo::IdentityListPtr> {};
template <>
struct Ownership<stringlist_t*> : OwnedLike<Tavo::StringListPtr> {};
template <>
struct Ownership<stringpair_t*> : OwnedLike<Tavo::StringPairPtr> {};
template <>
struct Ownership<stringpair_list_t*> : OwnedLike<Tavo::StringPairListPtr> {};
template <>
struct Ownership<bloblist_t*> : OwnedLike<Tavo::BlobListPtr> {};
template <>
struct Ownership<timestamp*> : OwnedLike<Tavo::TimestampPtr> {};
template <>
struct Ownership<const timestamp*> : OwnedLike<Tavo::TimestampPtr> {};
template <>
struct Ownership<char*> : OwnedLike<Tavo::TextPtr> {};
template <>
struct Ownership<const char*> : OwnedLike<Tavo::TextPtr> {};

template <class T, ParamFlag PF>
void release_unless_dont_own(const T& value) noexcept {
    if constexpr (!has_flag(PF, ParamFlag::DontOwn)) Ownership<T>::release(value);
}

// ---- inputs ----

// Common base of the input kinds: holds the converted value.
template <class T, ParamFlag PF = ParamFlag::Default>
class InBase {
public:
    using c_type = T;
    static constexpr bool takes_input = !has_flag(PF, ParamFlag::NoInput);
    static constexpr bool is_output = false;

    InBase(const InBase&) = delete;
    InBase& operator=(const InBase&) = delete;

    T get_value() const { return value; }

protected:
    explicit InBase(T v) : value(std::move(v)) {}
    ~InBase() = default;

    T value;
};

// An input: from_json<T> of its element. Records built here are released afterwards.
template <class T, ParamFlag PF = ParamFlag::Default>
class In : public InBase<T, PF> {
public:
    In(const js::Value& v, Context*, unsigned) : InBase<T, PF>(from_json<T>(v)) {}
    ~In() { release_unless_dont_own<T, PF>(this->value); }
};

// A text read in place from the request, which outlives the call: a session id, say, can be as
// large as the request, and each copy would cost that much again.
template <ParamFlag PF>
class In<std::string, PF> {
public:
    using c_type = const std::string&;
    static constexpr bool takes_input = !has_flag(PF, ParamFlag::NoInput);
    static constexpr bool is_output = false;

    In(const js::Value& v, Context*, unsigned) : value(utf8_text(v)) {}
    In(const In&) = delete;
    In& operator=(const In&) = delete;

    const std::string& get_value() const { return value; }

private:
    const std::string& value;
};

// Hidden arguments: fixed values.
template <>
class In<bool, ParamFlag::NoInput> : public InBase<bool, ParamFlag::NoInput> {
public:
    In(const js::Value&, Context*, unsigned) : InBase(false) {}
};

template <>
class In<bool*, ParamFlag::NoInput> : public InBase<bool*, ParamFlag::NoInput> {
public:
    In(const js::Value&, Context*, unsigned) : InBase(nullptr) {}
};

// The engine session of the calling thread for the request's client, from the call's adapter.
// Releases nothing: the session stays the adapter's.
class In_Tavo_Session : public InBase<TAVO_SESSION, ParamFlag::NoInput> {
public:
    In_Tavo_Session(const js::Value&, Context* ctx, unsigned)
        : InBase(ctx->adapter()->session_for_thread(ctx->client_id())) {}
};

// The two text kinds: a NUL-terminated text (c_string) and bytes that travel as Base64 text
// (binary_string, checked as UTF-8 before decoding). Each stores its byte length (embedded NULs
// counted) for a following InLength and hands over its own copy, followed by a NUL; with
// NullOkay a JSON null gives a null pointer and the length 0. A c_string without a following
// InLength must hold no NUL character; the method object checks that, since only it sees what
// follows (method_objects.hh).
template <class Kind, ParamFlag PF>
class TextIn {
public:
    using c_type = const char*;
    static constexpr bool takes_input = !has_flag(PF, ParamFlag::NoInput);
    static constexpr bool is_output = false;

    TextIn(const js::Value& v, Context* ctx, unsigned param_nr)
        : is_null(v.is_null()), value(has_flag(PF, ParamFlag::NullOkay) && is_null ? std::string() : read(v)) {
        ctx->store(static_cast<int>(param_nr), value.size());
    }
    TextIn(const TextIn&) = delete;
    TextIn& operator=(const TextIn&) = delete;

    const char* get_value() const { return is_null ? nullptr : value.c_str(); }

    const bool is_null;
    const std::string value;

private:
    static std::string read(const js::Value& v) {
        if constexpr (std::is_same_v<Kind, binary_string>) {
            const std::string& text = v.get_str();
            assert_utf8(text);
            return base64_decode(text);
        } else {
            return from_json<std::string>(v);
        }
    }
};

template <ParamFlag PF>
class In<c_string, PF> : public TextIn<c_string, PF> {
public:
    using TextIn<c_string, PF>::TextIn;
};

template <ParamFlag PF>
class In<binary_string, PF> : public TextIn<binary_string, PF> {
public:
    using TextIn<binary_string, PF>::TextIn;
};

// A two-letter language code, handed over as a NUL-terminated text.
template <ParamFlag PF>
class In<Language, PF> {
public:
    using c_type = const char*;
    static constexpr bool takes_input = !has_flag(PF, ParamFlag::NoInput);
    static constexpr bool is_output = false;

    In(const js::Value& v, Context*, unsigned) {
        const std::string& text = v.get_str();
        if (text.size() != 2)
            throw std::runtime_error("Language must be a string of length 2, but I got \"" + quoted_text(text) +
                                     "\".");
        refuse_nul(text);
        value[0] = text[0];
        value[1] = text[1];
    }
    In(const In&) = delete;
    In& operator=(const In&) = delete;

    const char* get_value() const { return value; }

    char value[3] = {};
};

// The byte length that the text or binary string just before it stored; its own element is a
// placeholder.
template <ParamFlag PF = ParamFlag::Default>
class InLength : public InBase<std::size_t, PF> {
public:
    InLength(const js::Value&, Context* ctx, unsigned param_nr)
        : InBase<std::size_t, PF>(ctx->retrieve(static_cast<int>(param_nr) - 1)) {}
};

// An input that the function may change in place; reported in "outParams".
template <class T, ParamFlag PF = ParamFlag::Default>
class InOut : public In<T, PF> {
public:
    static constexpr bool is_output = true;
    using In<T, PF>::In;

    js::Value to_json() const { return ::to_json<T>(this->value); }
};

// ---- outputs ----

// An output: the function receives the address of a slot that starts out zero, false or null,
// and what it leaves there goes into "outParams". The element is a placeholder.
template <class T, ParamFlag PF = ParamFlag::Default>
class Out {
public:
    using c_type = T*;
    static constexpr bool takes_input = !has_flag(PF, ParamFlag::NoInput);
    static constexpr bool is_output = true;

    Out(const js::Value&, Context*, unsigned) : value() {}
    ~Out() { release_unless_dont_own<T, PF>(value); }
    Out(const Out&) = delete;
    Out& operator=(const Out&) = delete;

    T* get_value() { return &value; }
    js::Value to_json() const { return ::to_json<T>(value); }

protected:
    explicit Out(T v) : value(std::move(v)) {}

    T value;
};

// An engine-allocated text output, released with Tavo_free.
template <ParamFlag PF>
class Out<c_string, PF> : public Out<char*, PF> {
public:
    using Out<char*, PF>::Out;
};

// An input handed over by address: the function may replace the value, and what it leaves there
// goes into "outParams" and is released afterwards.
template <class T, ParamFlag PF = ParamFlag::Default>
class InOutP : public Out<T, PF> {
public:
    InOutP(const js::Value& v, Context*, unsigned) : Out<T, PF>(from_json<T>(v)) {}
};

// Whether W hands over a text of the request (a c_string), and whether it is an InLength.
template <class W>
inline constexpr bool is_c_string_input = false;
template <ParamFlag PF>
inline constexpr bool is_c_string_input<In<c_string, PF>> = true;

template <class W>
inline constexpr bool is_length_input = false;
template <ParamFlag PF>
inline constexpr bool is_length_input<InLength<PF>> = true;

// ---- type descriptions ----

inline js::Value parameter_description(const char* direction, js::Value type) {
    js::Object description;
    description.emplace_back("direction", js::Value(direction));
    description.emplace_back("type", std::move(type));
    return js::Value(std::move(description));
}

template <class T, ParamFlag PF>
struct Type2String<In<T, PF>> {
    static js::Value get() { return parameter_description("In", Type2String<T>::get()); }
};

template <ParamFlag PF>
struct Type2String<InLength<PF>> {
    static js::Value get() { return parameter_description("In", Type2String<std::size_t>::get()); }
};

template <class T, ParamFlag PF>
struct Type2String<InOut<T, PF>> {
    static js::Value get() { return parameter_description("InOut", Type2String<T>::get()); }
};

template <class T, ParamFlag PF>
struct Type2String<Out<T, PF>> {
    static js::Value get() { return parameter_description("Out", Type2String<T>::get()); }
};

template <class T, ParamFlag PF>
struct Type2String<InOutP<T, PF>> {
    static js::Value get() { return parameter_description("InOut", Type2String<T>::get()); }
};

// Appends the descriptions of the wrappers that take a "params" element, in order: one per
// element a client sends.
template <class... Args>
struct Type2Json {
    static void get(js::Array& out) { (append<Args>(out), ...); }

private:
    template <class W>
    static void append(js::Array& out) {
        if constexpr (W::takes_input) out.push_back(Type2String<W>::get());
    }
};
