/*
 * Nests and prints errors: wrap puts this error's message in front of its causes under a new
 * message of the same kind, and to_string joins that chain with colons.
 */
#include "openpgp/error.hh"

namespace openpgp {

Error Error::wrap(std::string context) const {
    std::vector<std::string> inner;
    inner.reserve(causes.size() + 1);
    inner.push_back(message);
    inner.insert(inner.end(), causes.begin(), causes.end());
    return Error(kind, std::move(context), std::move(inner));
}

std::string Error::to_string() const {
    std::string out = message;
    for (const std::string& cause : causes) {
        out += ": ";
        out += cause;
    }
    return out;
}

}  // namespace openpgp
