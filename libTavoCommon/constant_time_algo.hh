// String comparison whose running time does not depend on where two strings differ.
#pragma once

#include <string>

namespace Tavo {

// True when `a` and `b` are equal. Strings of different lengths are unequal at once; for equal
// lengths every byte pair is combined, so the time depends on the length only.
bool constant_time_equal(const std::string& a, const std::string& b);

}  // namespace Tavo
