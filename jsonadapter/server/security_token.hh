// Random tokens and the security-token file "json-token".
//
// A token of length n is n/2 random characters, "_", then n - n/2 random characters, each drawn
// uniformly from the 62 ASCII digits and letters with the system's random source. The security
// token (n = 38) reaches clients through the token file in the engine's per-user directory,
// which only the server's user can read: a JSON object with "address", "port", "path" and
// "security_token", pretty-printed, followed by a line feed.
//
// Thread-safety: create_random_token may run on any number of threads at once. The file
// functions run once, on the main thread during start-up.
#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

// Throws std::runtime_error when the system's random source fails.
std::string create_random_token(unsigned length);

// Makes a security token, writes the token file naming `server_address`, `port_nr` and `path`,
// and returns the token. Throws what get_token_filename and write_security_file throw.
std::string create_security_token(const std::string& server_address, unsigned port_nr, const std::string& path);

// The token file's path. On the way, creates the per-user directory when it is missing (one
// level) and sets its mode to exactly 0700. Throws std::runtime_error "per_user_directory()
// fails." when the engine names no directory, boost::filesystem::filesystem_error when it
// cannot be created, and boost::system::system_error "Cannot change permissions of Tavo home
// directory to 0700 ..." when its mode cannot be set.
boost::filesystem::path get_token_filename();

// Replaces the token file's content with `content`; a new file gets mode 0600, an existing one
// keeps its mode. Throws std::runtime_error "Cannot create security token file "<path>": <errno>"
// or "Cannot write into security token file "<path>": <errno>".
void write_security_file(const std::string& content);
