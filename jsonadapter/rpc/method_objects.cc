/*
 * Holds the out-of-line parts of method objects: a Separator's description and call, the error
 * Func::call throws on a wrong element count, and FunctionMap's construction, teardown and lookup.
 * A FunctionMap keeps its entries in v, in table order, and an index from each name to its first
 * place in v, so find is a hash lookup that is turned back into an iterator over v.
 */
#include "method_objects.hh"

void Separator::setJavaScriptSignature(js::Object& o) const {
    o.emplace_back("separator", js::Value(true));
}

js::Value Separator::call(const js::Array&, Context*) const {
    // A heading answers a call with JSON null and never reads the parameters or the context.
    return js::Value();
}

void throw_size_mismatch(std::size_t received, std::size_t expected) {
    throw std::runtime_error("Size mismatch: Array has " + std::to_string(received) +
                             " element(s), but I expect " + std::to_string(expected) + " element(s)! ");
}

FunctionMap::FunctionMap(std::initializer_list<Entry> list) {
    v.reserve(list.size());
    index.reserve(list.size());
    for (const Entry& entry : list) {
        // The index holds only the entries before this one, so a method clashes with any earlier
        // method or heading of its name, while a heading is never refused.
        if (!entry.second->isSeparator() && find(entry.first) != end()) {
            // The map owns the whole list from the start: nothing may leak when it refuses it.
            for (const Entry& owned : list) delete owned.second;
            v.clear();
            index.clear();
            throw std::runtime_error("Duplicate function name \"" + entry.first + "\" in FunctionMap!");
        }
        index.try_emplace(entry.first, v.size());  // a repeated heading keeps its first place
        v.push_back(entry);
    }
}

FunctionMap::~FunctionMap() {
    for (Entry& entry : v) {
        delete entry.second;
        entry.second = nullptr;
    }
}

FunctionMap::const_iterator FunctionMap::find(const std::string& name) const {
    const auto found = index.find(name);
    // For example, with entries "A", "b" and index {"A":0, "b":1}, find("b") gives begin()+1, and
    // an unknown name gives v.end(), which equals end().
    return found == index.end() ? v.end() : v.begin() + static_cast<std::ptrdiff_t>(found->second);
}
