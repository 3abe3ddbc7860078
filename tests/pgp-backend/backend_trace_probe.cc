// Calls two exports of the shared library, so tests can watch its trace under a given
// environment.
#include <cstddef>

#include "exports.hh"

int main() {
    const char* path = nullptr;
    if (pgp_binary(&path) != 0) return 1;
    return pgp_random(nullptr, 1) == -4 ? 0 : 1;
}
