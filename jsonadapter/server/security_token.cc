/*
 * Generates random tokens from the kernel's getrandom source and writes the security token to a
 * JSON file in the engine's per-user directory, together with the server's address, port and path.
 * create_security_token draws the token, serialises the object and passes the text to
 * write_security_file. That function asks get_token_filename for the path, which creates the
 * directory and restricts it to its owner before the file is opened.
 */
#include "security_token.hh"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <boost/filesystem/operations.hpp>
#include <boost/system/system_error.hpp>

#include "json_spirit/json_spirit_value.hh"
#include "json_spirit/json_spirit_writer.hh"
#include "tavo_engine.h"

namespace {

constexpr std::string_view kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
static_assert(kAlphabet.size() == 62);
// Random bytes at or above this are dropped, so that byte % 62 is uniform.
constexpr unsigned kUniformLimit = 256 - 256 % kAlphabet.size();

void fill_random(unsigned char* buffer, std::size_t size) {
    while (size > 0) {
        // getrandom may deliver fewer bytes than asked, so the loop advances past what arrived and
        // asks again. EINTR means a signal interrupted the call, and the call is repeated.
        const ssize_t n = ::getrandom(buffer, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        buffer += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Appends `count` characters drawn uniformly from kAlphabet.
void append_random_characters(std::string& out, unsigned count) {
    // One refill of 64 bytes normally gives close to 62 usable characters, because only 8 of the
    // 256 byte values are rejected.
    unsigned char bytes[64];
    while (count > 0) {
        fill_random(bytes, sizeof bytes);
        for (const unsigned char b : bytes) {
            // kUniformLimit is 256 - 256 % 62 = 248, so bytes 248 to 255 are skipped. Without
            // this, the first 8 alphabet characters would come up slightly more often than the
            // rest.
            if (b >= kUniformLimit) continue;
            out += kAlphabet[b % kAlphabet.size()];
            if (--count == 0) break;
        }
    }
}

// Closes a descriptor when it goes.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

std::string create_random_token(unsigned length) {
    std::string token;
    // The extra 1 is for the '_' separator. For example, length 38 gives 19 characters, then '_',
    // then 19 characters: 39 in all.
    token.reserve(std::size_t{length} + 1);
    append_random_characters(token, length / 2);
    token += '_';
    // length - length/2 gives any odd character to the second half; length 5 yields 2 characters,
    // '_', then 3.
    append_random_characters(token, length - length / 2);
    return token;
}

std::string create_security_token(const std::string& server_address, unsigned port_nr, const std::string& path) {
    std::string token = create_random_token(38);
    js::Object o;
    o.emplace_back("address", js::Value(server_address));
    o.emplace_back("port", js::Value(static_cast<std::uint64_t>(port_nr)));
    o.emplace_back("path", js::Value(path));
    o.emplace_back("security_token", js::Value(token));
    // raw_utf8 writes non-ASCII text in the address or path as UTF-8 instead of escaping it.
    write_security_file(js::write(js::Value(std::move(o)), js::pretty_print | js::raw_utf8, 0) + "\n");
    return token;
}

boost::filesystem::path get_token_filename() {
    const char* home = per_user_directory();
    if (home == nullptr) throw std::runtime_error("per_user_directory() fails.");
    const boost::filesystem::path dir(home);
    // Throws for a non-directory at that path as well.
    boost::filesystem::create_directory(dir);

    boost::system::error_code ec;
    // owner_all sets the mode to exactly 0700, so a directory that existed before with wider
    // permissions is narrowed too.
    boost::filesystem::permissions(dir, boost::filesystem::owner_all, ec);
    if (ec) throw boost::system::system_error(ec, "Cannot change permissions of Tavo home directory to 0700 ");
    return dir / "json-token";
}

void write_security_file(const std::string& content) {
    const boost::filesystem::path path = get_token_filename();
    // O_TRUNC discards a previous token. Mode 0600 applies only when the file is newly created.
    const FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0)
        throw std::runtime_error("Cannot create security token file \"" + path.string() +
                                 "\": " + std::to_string(errno));
    // A single write; a short count is reported as failure and not retried.
    const ssize_t written = ::write(fd.get(), content.data(), content.size());
    if (written < 0 || static_cast<std::size_t>(written) != content.size())
        throw std::runtime_error("Cannot write into security token file \"" + path.string() +
                                 "\": " + std::to_string(errno));
}
