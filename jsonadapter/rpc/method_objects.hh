// Method objects and method tables.
//
// A FunctionMap pairs names with method objects in table order: headings (Separator) and
// callable methods (Func and its variants). Func<R, Args...> binds a function whose parameters
// are the c_types of the wrapper list Args (param_wrappers.hh) and whose result is R. A call
// checks the number of "params" elements, builds the wrappers from the first to the last
// (refusing a NUL character in a text that the function gets as a NUL-terminated text, and
// naming the element of "params" in such an error and in every refused_value), calls
// the function once, converts the result and then the outputs from the last wrapper to the first,
// destroying each wrapper right after its output is converted, and answers
//     {"outParams": [last output first, ...], "return": JSON of the result, or null for void}.
// The walk over Args is resolved at compile time.
//
// Thread-safety: method objects and tables do not change after construction; any number of
// connection threads call them at once. The bound functions must tolerate that themselves.

#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "context.hh"
#include "json_spirit/json_spirit_value.hh"
#include "param_wrappers.hh"

class FuncBase {
public:
    virtual ~FuncBase() = default;

    virtual bool isSeparator() const = 0;
    // Adds the members that describe the entry to `o`.
    virtual void setJavaScriptSignature(js::Object& o) const = 0;
    // The JSON result of one call, or an exception. `context` is handed to the wrappers only.
    virtual js::Value call(const js::Array& parameters, Context* context) const = 0;
    // True where the parameters are secrets (passphrases): log lines then show neither them nor
    // the texts of the call's errors, which may quote them.
    virtual bool paramsAreSecret() const { return false; }
};

// A heading that structures the table; it cannot be called.
class Separator : public FuncBase {
public:
    bool isSeparator() const override { return true; }
    void setJavaScriptSignature(js::Object& o) const override;
    js::Value call(const js::Array& parameters, Context* context) const override;
};

// "Size mismatch: Array has <received> element(s), but I expect <expected> element(s)! "
[[noreturn]] void throw_size_mismatch(std::size_t received, std::size_t expected);

template <class R, class... Args>
class Func : public FuncBase {
public:
    using ReturnType = R;
    using Function = std::function<R(typename Args::c_type...)>;

    static constexpr std::size_t MAX = sizeof...(Args);
    // Elements a request must bring, and outputs it gets back.
    static constexpr std::size_t nr_of_input_params = (std::size_t{0} + ... + (Args::takes_input ? 1 : 0));
    static constexpr std::size_t nr_of_output_params = (std::size_t{0} + ... + (Args::is_output ? 1 : 0));

    explicit Func(const Function& f) : fn(f) {}
    Func(const Func&) = delete;
    Func& operator=(const Func&) = delete;

    bool isSeparator() const override { return false; }

    void setJavaScriptSignature(js::Object& o) const override {
        js::Array params;
        Type2Json<Args...>::get(params);
        o.emplace_back("return", Type2String<R>::get());
        o.emplace_back("params", js::Value(std::move(params)));
        o.emplace_back("separator", js::Value(false));
    }

    js::Value call(const js::Array& parameters, Context* context) const override {
        if (parameters.size() != nr_of_input_params) throw_size_mismatch(parameters.size(), nr_of_input_params);
        js::Array out_params;
        out_params.reserve(nr_of_output_params);
        js::Value result = walk<0>(parameters, context, out_params);
        js::Object answer;
        answer.reserve(2);
        answer.emplace_back("outParams", js::Value(std::move(out_params)));
        answer.emplace_back("return", std::move(result));
        return js::Value(std::move(answer));
    }

protected:
    // For each position, the index of its element in "params"; NoInput positions take none.
    static constexpr std::array<std::size_t, MAX + 1> input_index() {
        std::array<std::size_t, MAX + 1> index{};
        constexpr bool takes_input[] = {Args::takes_input..., false};
        std::size_t next = 0;
        for (std::size_t position = 0; position < MAX; ++position) {
            index[position] = next;
            if (takes_input[position]) ++next;
        }
        return index;
    }

    // Runs `read`, naming the element of position U in "params" as the place of a refused value.
    template <std::size_t U, class Read>
    static decltype(auto) in_params(Read&& read) {
        return read_within("params", [&]() -> decltype(auto) { return read_within(input_index()[U], read); });
    }

    const Function fn;

private:
    using Wrappers = std::tuple<Args...>;

    // A text reaches the function as a NUL-terminated text unless its length follows it: then the
    // function reads it by that length, NULs included.
    template <std::size_t U>
    static constexpr bool hands_over_c_string() {
        if constexpr (!is_c_string_input<std::tuple_element_t<U, Wrappers>>)
            return false;
        else if constexpr (U + 1 < MAX)
            return !is_length_input<std::tuple_element_t<U + 1, Wrappers>>;
        else
            return true;
    }

    template <std::size_t U>
    static const js::Value& element(const js::Array& parameters) {
        if constexpr (std::tuple_element_t<U, Wrappers>::takes_input)
            return parameters[input_index()[U]];
        else
            return js::Value::null();
    }

    // Builds the wrapper at position U, walks on, then converts its output (if any) while the
    // wrappers before it still exist; the wrapper is destroyed when this frame ends, so wrappers
    // go in reverse order of construction, also when something throws.
    template <std::size_t U, class... Built>
    js::Value walk(const js::Array& parameters, Context* context, js::Array& out_params, Built&... built) const {
        if constexpr (U == MAX) {
            if constexpr (std::is_void_v<R>) {
                fn(built.get_value()...);
                return js::Value();
            } else {
                return to_json<R>(fn(built.get_value()...));
            }
        } else {
            using Element = std::tuple_element_t<U, Wrappers>;
            Element wrapper =
                in_params<U>([&] { return Element(element<U>(parameters), context, static_cast<unsigned>(U)); });
            if constexpr (hands_over_c_string<U>()) in_params<U>([&] { refuse_nul(wrapper.value); });
            js::Value result = walk<U + 1>(parameters, context, out_params, built..., wrapper);
            if constexpr (Element::is_output) out_params.push_back(wrapper.to_json());
            return result;
        }
    }
};

// The method table: entries in table order, each a name and an owned method object.
class FunctionMap {
public:
    using Entry = std::pair<std::string, FuncBase*>;
    using const_iterator = std::vector<Entry>::const_iterator;

    // Takes ownership of every method object in `list`. A method whose name an earlier method or
    // heading already has throws std::runtime_error "Duplicate function name "<name>" in
    // FunctionMap!" after deleting every object of the list; headings may repeat.
    FunctionMap(std::initializer_list<Entry> list);
    ~FunctionMap();

    FunctionMap(const FunctionMap&) = delete;
    FunctionMap& operator=(const FunctionMap&) = delete;

    const_iterator begin() const { return v.begin(); }
    const_iterator end() const { return v.end(); }
    // The first entry named exactly `name` (headings included), or end().
    const_iterator find(const std::string& name) const;

private:
    std::vector<Entry> v;
    std::unordered_map<std::string, std::size_t> index;  // name -> place of its first entry in v
};
