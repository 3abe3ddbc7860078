#include "constant_time_algo.hh"

namespace Tavo {

bool constant_time_equal(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    // volatile keeps the compiler from turning the loop into an early-exit comparison.
    volatile unsigned char acc = 0;
    for (std::string::size_type i = 0; i < a.size(); ++i) {
        acc = acc | static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return acc == 0;
}

}  // namespace Tavo
