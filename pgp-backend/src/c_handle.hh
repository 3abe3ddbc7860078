// Deleters for C handles: a std::unique_ptr<T, CFree<free_function>> frees its object with the
// library's own free function (SQLite statements, RNP handles, ...), and ignores null.
#pragma once

namespace Tavo::Pgp {

template <auto Free>
struct CFree {
    template <class T>
    void operator()(T* p) const noexcept {
        if (p) Free(p);
    }
};

}  // namespace Tavo::Pgp
