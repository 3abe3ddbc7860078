/*
 * Builds the server's version record and its text and JSON forms. The first ServerVersion
 * constructed reads the package-version file once per process, guarded by a once_flag, and keeps
 * the result in a string that is never freed. Every record then points its package_version at that
 * string. server_version() creates the 3.22.5 record on first use, and to_json adds the engine
 * version and protocol version each time it runs.
 */
#include "server_version.hh"

#include <cstdint>
#include <mutex>
#include <ostream>
#include <sstream>
#include <stdexcept>

#include <boost/algorithm/string/trim.hpp>

#include "json_spirit/json_spirit_reader.hh"
#include "rpc/logger.hh"
#include "rpc/record_json.hh"
#include "std_utils.hh"
#include "tavo_engine.h"

namespace {

constexpr const char* kReleaseName = "(93) Ostrakon";
constexpr const char* kPackageVersionFile = "PackageVersion";
constexpr const char* kProtocolVersion = "3.3";

std::once_flag package_version_looked_up;
// Written once under package_version_looked_up, never freed.
const std::string* package_version = nullptr;

// The package version from the file, or null.
const std::string* read_package_version(Logger& log) {
    std::string text;
    try {
        text = Tavo::Utils::file_read(kPackageVersionFile);
    } catch (const std::runtime_error& e) {
        log.info("Cannot read file \"%s\": %s", kPackageVersionFile, e.what());
        return nullptr;
    }
    boost::algorithm::trim(text);
    try {
        js::Value value;
        // Text that is not JSON, or not an object, throws here or in get_obj. The catch below only
        // warns, and `text` still holds the whole trimmed file, which is then returned.
        js::read_or_throw(text, value);
        const js::Object& o = value.get_obj();
        // A null or missing member means no package version, unlike an unparsable file, which is
        // kept whole.
        if (js::find_value(o, "package_version").is_null()) return nullptr;
        text = Tavo::utility::from_json_object<std::string, js::str_type>(o, "package_version");
    } catch (const std::runtime_error& e) {
        log.warning("Cannot parse file \"%s\" as JSON object: %s", kPackageVersionFile, e.what());
    }
    return new std::string(std::move(text));
}

}  // namespace

ServerVersion::ServerVersion(unsigned major_nr, unsigned minor_nr, unsigned patch_nr)
    : major{major_nr}, minor{minor_nr}, patch{patch_nr}, name{kReleaseName}, package_version{nullptr} {
    Logger log("ServerVersion", Logger::Inherited);
    // Concurrent first constructions wait here for the single read; later records skip it and only
    // copy the pointer.
    std::call_once(package_version_looked_up, [&log] { ::package_version = read_package_version(log); });
    package_version = ::package_version ? ::package_version->c_str() : nullptr;
    log.debug("ServerVersion set as %u.%u.%u name=\"%s\" package_version=\"%s\".", this->major, this->minor,
              this->patch, name.c_str(), package_version ? package_version : "(null)");
}

std::string ServerVersion::major_minor_patch() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

const ServerVersion& server_version() {
    // Heap-allocated and never deleted, so the reference stays valid while the process exits.
    static const ServerVersion* const sv = new ServerVersion(3, 22, 5);
    return *sv;
}

std::ostream& operator<<(std::ostream& out, const ServerVersion& sv) {
    out << sv.major_minor_patch() << " \"" << sv.name << '"';
    if (sv.package_version != nullptr) out << ". package_version=\"" << sv.package_version << "\" ";
    return out;
}

template <>
js::Value to_json<ServerVersion>(const ServerVersion& value) {
    // Queried on every conversion; a null result becomes JSON null below.
    const char* engine_version = get_engine_version();
    js::Object o;
    o.reserve(8);
    o.emplace_back("major", js::Value(static_cast<std::uint64_t>(value.major)));
    o.emplace_back("minor", js::Value(static_cast<std::uint64_t>(value.minor)));
    o.emplace_back("patch", js::Value(static_cast<std::uint64_t>(value.patch)));
    o.emplace_back("api_version", js::Value(value.major_minor_patch()));
    o.emplace_back("name", js::Value(value.name));
    o.emplace_back("package_version", value.package_version ? js::Value(value.package_version) : js::Value());
    o.emplace_back("engine_version", engine_version ? js::Value(engine_version) : js::Value());
    o.emplace_back("tavo_protocol_version", js::Value(kProtocolVersion));
    return js::Value(std::move(o));
}
