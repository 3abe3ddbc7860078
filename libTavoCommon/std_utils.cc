/*
 * Wraps POSIX calls and standard streams in helpers that throw std::runtime_error on failure, plus
 * string shaping, colour codes and random data. dir_list_all checks the path before reading a
 * directory stream. dir_list_dirs and dir_list_files filter its names with path_is_dir, and
 * path_delete_all recurses over it, removing children before their parent. The random helpers
 * share g_seed: gen_seed fills it at start-up, gen is seeded from it, and random_fast then uses it
 * as its own state.
 */
#include "std_utils.hh"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <thread>

#include "tavo_log.hh"

namespace Tavo::Utils {

namespace {

// "op("PATH") -  " followed by the system's description of errno.
[[noreturn]] void throw_errno(const char* op, const std::string& path)
{
    // The description is taken from errno before the message is built, since building it allocates
    // and a failed allocation may change errno.
    const std::string err = std::strerror(errno);
    throw std::runtime_error(std::string(op) + "(\"" + path + "\") -  " + err);
}

[[noreturn]] void throw_list_error(const std::string& path, const char* what)
{
    throw std::runtime_error("dir_list_all(\"" + path + "\") -  " + what);
}

// Like path_is_dir, but a symbolic link is never a directory here, so that path_delete_all
// removes links instead of descending through them.
bool is_dir_not_link(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        throw_errno("path_is_dir", path);
    }
    return S_ISDIR(st.st_mode);
}

// Deleter for DirPtr, so every return or throw after opendir closes the stream.
struct DirCloser {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

}  // namespace

// ---- files and directories ----

bool path_exists(const std::string& filename)
{
    // The stream is opened only as a test and closes when probe goes out of scope; any open
    // failure, such as missing permission, reads as not existing.
    std::ifstream probe(filename);
    return probe.is_open();
}

bool path_is_dir(const std::string& path)
{
    struct stat st {};
    // stat follows links, so a link to a directory counts as a directory; a missing path or a
    // dangling link throws instead of returning false.
    if (::stat(path.c_str(), &st) != 0) {
        throw_errno("path_is_dir", path);
    }
    return S_ISDIR(st.st_mode);
}

void path_delete(const std::string& filename)
{
    // A non-empty directory makes remove fail, which is why path_delete_all empties directories
    // first.
    if (std::remove(filename.c_str()) != 0) {
        throw_errno("path_delete", filename);
    }
}

void path_delete_all(const std::string& path)
{
    try {
        if (!is_dir_not_link(path)) {
            path_delete(path);
            return;
        }
        // Children are listed without . and .., otherwise the recursion would revisit this
        // directory and its parent.
        for (const std::string& name : dir_list_all(path, false)) {
            path_delete_all(path + "/" + name);
        }
        path_delete(path);
    } catch (...) {
        std::throw_with_nested(std::runtime_error("path_delete_all(\"" + path + "\")"));
    }
}

void path_ensure_not_existing(const std::string& path)
{
    while (path_exists(path)) {
        path_delete_all(path);
    }
}

std::string dir_get_cwd()
{
    char buf[2048];
    if (::getcwd(buf, sizeof buf) == nullptr) {
        const std::string err = std::strerror(errno);
        throw std::runtime_error("failed to get current working directory: " + err);
    }
    return buf;
}

void dir_set_cwd(const std::string& dir)
{
    if (::chdir(dir.c_str()) != 0) {
        const std::string err = std::strerror(errno);
        throw std::runtime_error("dir_set_cwd(" + dir + ")" + err);
    }
}

void dir_create(const std::string& dirname, mode_t mode)
{
    if (::mkdir(dirname.c_str(), mode) != 0) {
        throw_errno("dir_create", dirname);
    }
}

void dir_ensure(const std::string& path)
{
    if (!path_exists(path)) {
        dir_create(path, 0775);
    }
}

void dir_recreate(const std::string& path)
{
    // Removal comes first, so dir_ensure, which creates only what is absent, makes the directory
    // afresh.
    path_ensure_not_existing(path);
    dir_ensure(path);
}

std::vector<std::string> dir_list_all(const std::string& path, bool incl_dot_and_dotdot)
{
    // The existence check comes first so that a missing path gets its own message instead of the
    // errno text path_is_dir would throw.
    if (!path_exists(path)) {
        throw_list_error(path, "Error: does not exist");
    }
    if (!path_is_dir(path)) {
        throw_list_error(path, "Error: is not a directory");
    }
    DirPtr dir(::opendir(path.c_str()));
    if (!dir) {
        throw_list_error(path, "Error opening dir");
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (!incl_dot_and_dotdot && (name == "." || name == "..")) {
            continue;
        }
        names.emplace_back(name);
    }
    return names;
}

std::vector<std::string> dir_list_dirs(const std::string& dirname, bool incl_dot_and_dotdot)
{
    std::vector<std::string> dirs;
    // Names are joined with "/" because dir_list_all returns bare names; with incl_dot_and_dotdot,
    // . and .. are directories and so are kept.
    for (std::string& name : dir_list_all(dirname, incl_dot_and_dotdot)) {
        if (path_is_dir(dirname + "/" + name)) {
            dirs.push_back(std::move(name));
        }
    }
    return dirs;
}

std::vector<std::string> dir_list_files(const std::string& dirname)
{
    std::vector<std::string> files;
    for (std::string& name : dir_list_all(dirname, false)) {
        // Anything that is not a directory after following links counts as a file, including links
        // to files, devices and sockets.
        if (!path_is_dir(dirname + "/" + name)) {
            files.push_back(std::move(name));
        }
    }
    return files;
}

std::string path_dirname(const std::string& f)
{
    if (f.empty()) {
        return f;
    }
    if (f == "/") {
        return std::string();
    }
    const auto is_separator = [](char c) { return c == '/' || c == '\\'; };
    std::size_t len = f.size();
    if (is_separator(f[len - 1])) {
        --len;  // one trailing separator is ignored
    }
    // Scans back to the last separator: "a/b/c" stops at index 3 and gives "a/b/"; "a/b/" first
    // drops its trailing slash and gives "a/"; "/a" gives "/"; "abc" reaches index 0 without a
    // separator and gives "".
    while (len > 0) {
        --len;
        if (is_separator(f[len])) {
            break;
        }
    }
    if (is_separator(f[len])) {
        ++len;
    }
    return f.substr(0, len);
}

std::string path_get_abs(const std::string& path)
{
    // Only a leading "/" counts as absolute; "." and ".." stay as they are, e.g. "../x" in /tmp/w
    // gives "/tmp/w/../x".
    if (!path.empty() && path[0] == '/') {
        return path;
    }
    return dir_get_cwd() + "/" + path;
}

std::ofstream file_create(const std::string& filename)
{
    return std::ofstream(filename, std::ios::out | std::ios::trunc | std::ios::binary);
}

std::string file_read(const std::string& filename)
{
    std::ifstream in(filename, std::ios::in | std::ios::binary);
    if (!in.is_open()) {
        throw std::runtime_error("Could not open the file: " + filename);
    }
    // istreambuf_iterator reads the raw buffer to end of file without skipping whitespace, so
    // every byte is kept, NUL bytes included.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ---- strings ----

bool is_c_str_empty(const char* str)
{
    return str == nullptr || str[0] == '\0';
}

std::string padTo(const std::string& str, std::size_t num, char paddingChar)
{
    if (str.size() >= num) {
        return str;
    }
    return std::string(num - str.size(), paddingChar) + str;
}

std::string clip(const std::string& str, std::size_t len)
{
    if (str.size() <= len) {
        return str;
    }
    return str.substr(0, len) + "...";
}

std::string tldr(const std::string& str, std::size_t len)
{
    if (str.size() <= len) {
        return str;
    }
    // Keeps (len - 3) / 2 bytes from each end: len 23 keeps 10 head and 10 tail bytes. The leading
    // line break and the marker line make the result longer than len.
    const std::size_t half = (len - 3) / 2;
    return "\n" + str.substr(0, half) + "\n... tldr ...\n" + str.substr(str.size() - half);
}

std::string to_lower(const std::string& data)
{
    std::string lower = data;
    for (char& c : lower) {
        // The cast to unsigned char keeps bytes above 0x7f from reaching tolower as negative
        // values.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return lower;
}

std::string nested_exception_to_string(const std::exception& e, int level, std::string src)
{
    src += std::string(static_cast<std::size_t>(level), ' ');
    src += "exception: ";
    src += e.what();
    src += '\n';
    // A nested_exception made outside a handler holds nothing, and rethrowing it would terminate.
    const auto* holder = dynamic_cast<const std::nested_exception*>(&e);
    if (holder == nullptr || holder->nested_ptr() == nullptr)
        return src;
    try {
        holder->rethrow_nested();
    } catch (const std::exception& nested) {
        return nested_exception_to_string(nested, level + 1, std::move(src));
    } catch (...) {
        // A nested object that is no standard exception ends the chain silently.
    }
    return src;
}

// ---- terminal colours ----

std::string to_termcol(Color col)
{
    switch (col) {
    case Color::BLACK: return "\033[30m";
    case Color::RED: return "\033[31m";
    case Color::GREEN: return "\033[32m";
    case Color::YELLOW: return "\033[33m";
    case Color::BLUE: return "\033[34m";
    case Color::MAGENTA: return "\033[35m";
    case Color::CYAN: return "\033[36m";
    case Color::WHITE: return "\033[37m";
    case Color::RESET: break;
    }
    return "\033[0m";
}

// ---- time ----

void sleep_millis(int milis)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milis));
}

// ---- random numbers and strings ----

std::uint32_t gen_seed()
{
    std::uint32_t seed = 0;
    bool from_device = false;
    try {
        if (std::random_device("/dev/urandom").entropy() > 0) {
            seed = std::random_device("/dev/urandom")();
            from_device = true;
        }
    } catch (const std::exception&) {
        // No usable device: fall back to the clock. This runs during static initialisation,
        // where an escaping exception would end the process.
    }
    if (!from_device) {
        TAVO_LOG("gen_seed(): No real random device present, falling back to epoch-time");
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        seed = static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(now).count());
    }
    // Never 0: callers take 0 for "no seed".
    return seed != 0 ? seed : 1;
}

// Both are defined in this order in one file, so g_seed is initialised before gen reads it; later
// changes to g_seed do not reseed gen.
std::uint32_t g_seed = gen_seed();
std::mt19937 gen(g_seed);

std::uint32_t random_fast(int max)
{
    g_seed = g_seed * 214013u + 2531011u;
    // Bits 16 to 30 give 0 to 32767; the modulo and +1 map that to 1..max, e.g. max 6 gives 1 to
    // 6.
    return ((g_seed >> 16) & 0x7fffu) % static_cast<std::uint32_t>(max) + 1;
}

unsigned char random_char(unsigned char min, unsigned char max)
{
    // uniform_int_distribution is not defined for character types.
    std::uniform_int_distribution<unsigned int> dist(min, max);
    return static_cast<unsigned char>(dist(gen));
}

std::string random_string(unsigned char min, unsigned char max, int len)
{
    std::string result;
    if (len > 0) {
        result.reserve(static_cast<std::size_t>(len));
        for (int i = 0; i < len; ++i) {
            result.push_back(static_cast<char>(random_char(min, max)));
        }
    }
    return result;
}

std::string random_string_fast(unsigned char min, unsigned char max, int len)
{
    std::string result;
    if (len > 0) {
        result.reserve(static_cast<std::size_t>(len));
        for (int i = 0; i < len; ++i) {
            // random_fast never returns 0, so the lowest byte is min + 1: min 10, max 20 gives
            // bytes 11 to 20.
            result.push_back(static_cast<char>(min + random_fast(max - min)));
        }
    }
    return result;
}

}  // namespace Tavo::Utils
