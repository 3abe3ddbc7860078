// The server's version record: version number 3.22.5, a release name, and the optional package
// version that an installation supplies in the file "PackageVersion" in the working directory.
//
// The file is looked up once per process, by the first record made from numbers (the one that
// server_version() makes). Its trimmed text is read as a JSON object whose member
// "package_version" (a string, or null/missing for none) is the package version; a text that is
// no such object is taken whole, with a warning. A missing file leaves no package version.
//
// Thread-safety: server_version() is created once, thread-safely, and never changes; copies of
// records may be read on any thread.
#pragma once

#include <iosfwd>
#include <string>

#include "rpc/json_conversions.hh"

struct ServerVersion {
    // Reads "PackageVersion" when no record did so before in this process.
    ServerVersion(unsigned major, unsigned minor, unsigned patch);

    // "3.22.5"
    std::string major_minor_patch() const;

    unsigned major;
    unsigned minor;
    unsigned patch;
    std::string name;
    // Null when there is none; shared by all copies and kept until the process ends.
    const char* package_version;
};

// The server's record, 3.22.5.
const ServerVersion& server_version();

// 3.22.5 "<name>", followed by . package_version="<text>" and a blank when there is one.
std::ostream& operator<<(std::ostream& out, const ServerVersion& sv);

// {"major", "minor", "patch", "api_version", "name", "package_version" (null when none),
//  "engine_version", "tavo_protocol_version"}
template <>
js::Value to_json<ServerVersion>(const ServerVersion& value);
TAVO_TYPE_NAME(ServerVersion, "ServerVersion");
