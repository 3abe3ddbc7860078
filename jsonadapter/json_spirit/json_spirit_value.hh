// The JSON value model: one value type holding an object, an array, a string, a bool, a signed or
// unsigned 64-bit integer, a double or null, with accessors that check the kind they are asked
// for.
//
// Objects keep their members in insertion order and may repeat a name; nothing merges or
// reorders them. Strings are byte strings: the model neither checks nor converts encodings.
//
// Ownership: a value owns its whole tree. Copying copies the tree; assignment copies first and
// then swaps, so a failed copy leaves the target unchanged.
//
// Thread-safety: values carry no locks. Any number of threads may read one value at once; a
// value that one thread modifies must not be used by another at the same time.

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/variant.hpp>

namespace json_spirit {

enum Value_type { obj_type, array_type, str_type, bool_type, int_type, real_type, null_type };

// "Object", "Array", "string", "boolean", "integer", "real" or "null".
// REQUIRES: `type` is one of the enumerators; anything else stops the process.
std::string value_type_to_string(Value_type type);

// The marker held by a null value.
struct Null {};

template <class Config> class Value_impl;

// Throws std::runtime_error naming `wanted`, the kind of `actual` and `actual` written as compact
// JSON; of a text longer than kQuoteLimit (utf8.hh) only the start shows, then cut_mark of its
// length. Writing `actual` can throw the UTF-8 decoder's exception instead, when it holds a
// string that is not UTF-8.
template <class Config>
[[noreturn]] void throw_type_mismatch(Value_type wanted, const Value_impl<Config>& actual);

template <class Config>
class Value_impl {
public:
    using Config_type = Config;
    using String_type = typename Config::String_type;
    using Object = typename Config::Object_type;
    using Array = typename Config::Array_type;

    Value_impl() : v_(Null()) {}
    Value_impl(const Object& value) : v_(value) {}
    Value_impl(Object&& value) : v_(std::move(value)) {}
    Value_impl(const Array& value) : v_(value) {}
    Value_impl(Array&& value) : v_(std::move(value)) {}
    Value_impl(const String_type& value) : v_(value) {}
    Value_impl(String_type&& value) : v_(std::move(value)) {}
    // REQUIRES: `value` is not null.
    Value_impl(const char* value) : v_(String_type(value)) {}
    Value_impl(bool value) : v_(value) {}
    Value_impl(int value) : v_(static_cast<std::int64_t>(value)) {}
    Value_impl(std::int64_t value) : v_(value) {}
    Value_impl(std::uint64_t value) : v_(value) {}
    Value_impl(double value) : v_(value) {}

    Value_impl(const Value_impl& other) = default;

    // Leaves `other` holding a moved-from alternative of its kind. noexcept so that vectors of
    // values move their elements when they grow instead of copying whole trees; moving an
    // object or array allocates its new wrapper, and running out of memory there ends the
    // process.
    Value_impl(Value_impl&& other) noexcept : v_(std::move(other.v_)) {}

    Value_impl& operator=(const Value_impl& other)
    {
        Value_impl copy(other);
        v_.swap(copy.v_);
        return *this;
    }

    Value_impl& operator=(Value_impl&& other) noexcept
    {
        v_.swap(other.v_);
        return *this;
    }

    Value_type type() const
    {
        // The variant's index follows the alternatives below; both integers report int_type.
        static constexpr Value_type kTypeOfIndex[] = {obj_type, array_type, str_type, bool_type,
                                                      int_type, real_type,  null_type, int_type};
        return kTypeOfIndex[v_.which()];
    }

    bool is_null() const { return type() == null_type; }
    bool is_uint64() const { return v_.which() == kUint64Index; }

    // Throws std::runtime_error (see throw_type_mismatch) unless type() is `vtype`.
    void check_type(Value_type vtype) const
    {
        if (type() != vtype)
            throw_type_mismatch(vtype, *this);
    }

    Object& get_obj() { return get<Object>(obj_type); }
    const Object& get_obj() const { return get<Object>(obj_type); }
    Array& get_array() { return get<Array>(array_type); }
    const Array& get_array() const { return get<Array>(array_type); }
    const String_type& get_str() const { return get<String_type>(str_type); }
    bool get_bool() const { return get<bool>(bool_type); }

    // The unsigned alternative comes out as its bit pattern taken as signed.
    std::int64_t get_int64() const
    {
        check_type(int_type);
        if (is_uint64())
            return static_cast<std::int64_t>(boost::get<std::uint64_t>(v_));
        return boost::get<std::int64_t>(v_);
    }

    // The signed alternative comes out as its bit pattern taken as unsigned.
    std::uint64_t get_uint64() const
    {
        check_type(int_type);
        if (is_uint64())
            return boost::get<std::uint64_t>(v_);
        return static_cast<std::uint64_t>(boost::get<std::int64_t>(v_));
    }

    // The low 32 bits of get_int64(); range checks are the caller's business.
    int get_int() const { return static_cast<int>(get_int64()); }

    // Integers convert to the nearest double; a real is never readable as an integer.
    double get_real() const
    {
        if (type() == int_type) {
            if (is_uint64())
                return static_cast<double>(boost::get<std::uint64_t>(v_));
            return static_cast<double>(boost::get<std::int64_t>(v_));
        }
        return get<double>(real_type);
    }

    // What lookups that find nothing return. A function-local static rather than a static data
    // member: tables built during static initialisation (before main) look members up too, and
    // the initialisation of a template's static data member is unordered, so such a lookup could
    // read a value that is not constructed yet. Initialising a local static is thread-safe.
    static const Value_impl& null()
    {
        static const Value_impl value;
        return value;
    }

private:
    static constexpr int kUint64Index = 7;

    template <class T>
    T& get(Value_type vtype)
    {
        check_type(vtype);
        return *boost::get<T>(&v_);
    }

    template <class T>
    const T& get(Value_type vtype) const
    {
        check_type(vtype);
        return *boost::get<T>(&v_);
    }

    // The order of the alternatives is part of the model: type() maps indices to kinds.
    boost::variant<boost::recursive_wrapper<Object>, boost::recursive_wrapper<Array>, String_type,
                   bool, std::int64_t, double, Null, std::uint64_t>
        v_;
};

// A member of an object.
template <class Config>
struct Pair_impl {
    using String_type = typename Config::String_type;
    using Value_type = typename Config::Value_type;

    Pair_impl(const String_type& name, const Value_type& value) : name_(name), value_(value) {}
    Pair_impl(String_type&& name, Value_type&& value)
        : name_(std::move(name)), value_(std::move(value))
    {
    }

    String_type name_;
    Value_type value_;
};

// The one configuration the system uses: objects are vectors of pairs in insertion order.
template <class String>
struct Config_vector {
    using String_type = String;
    using Value_type = Value_impl<Config_vector>;
    using Pair_type = Pair_impl<Config_vector>;
    using Object_type = std::vector<Pair_type>;
    using Array_type = std::vector<Value_type>;

    // Appends a member even when one of that name exists; returns the stored value.
    static Value_type& add(Object_type& obj, const String_type& name, const Value_type& value)
    {
        obj.emplace_back(name, value);
        return obj.back().value_;
    }

    static Value_type& add(Object_type& obj, String_type&& name, Value_type&& value)
    {
        obj.emplace_back(std::move(name), std::move(value));
        return obj.back().value_;
    }

    static const String_type& get_name(const Pair_type& pair) { return pair.name_; }
    static const Value_type& get_value(const Pair_type& pair) { return pair.value_; }
};

using Config = Config_vector<std::string>;
using Value = Config::Value_type;
using Object = Config::Object_type;
using Array = Config::Array_type;
using Pair = Config::Pair_type;

// The value of the first member named `name` (compared byte for byte), or Value::null() when
// there is none. The result refers into `obj` and stays valid while `obj` is unchanged.
inline const Value& find_value(const Object& obj, std::string_view name)
{
    for (const Pair& member : obj) {
        if (member.name_ == name)
            return member.value_;
    }
    return Value::null();
}

extern template class Value_impl<Config>;
extern template void throw_type_mismatch(Value_type, const Value&);

} // namespace json_spirit

namespace js = json_spirit;
