// General helpers: files and directories, string shaping, terminal colours, sleeping,
// random numbers and strings.
//
// Failures are reported as std::runtime_error whose text names the operation and the path
// and, after a failed system call, ends with strerror(errno). Paths go to the system exactly
// as given: nothing is normalised or expanded.
//
// Thread-safety: no function here takes a lock. The random functions share g_seed and gen
// without protection, so callers must not run them on two threads at once. dir_set_cwd acts
// on the whole process. Everything else keeps no state and may run on any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace Tavo::Utils {

// ---- files and directories ----

// True when `filename` can be opened for reading (a readable directory counts); never throws.
bool path_exists(const std::string& filename);
// Follows symbolic links. Throws when the status cannot be read.
bool path_is_dir(const std::string& path);
// Removes one file or one empty directory.
void path_delete(const std::string& filename);
// Removes `path` and everything below it. Symbolic links are never followed: a link, also a
// link given as `path`, is removed as a link, so nothing outside the tree is touched.
// Stops at the first failure (what was removed stays removed) and throws a chain of nested
// runtime errors, one per directory level, outermost first.
void path_delete_all(const std::string& path);
// path_delete_all(path) for as long as path_exists(path).
void path_ensure_not_existing(const std::string& path);

// The working directory; a path longer than 2047 bytes is a failure.
std::string dir_get_cwd();
void dir_set_cwd(const std::string& dir);
// Creates the one directory `dirname`; its parent must exist and it must not exist yet.
void dir_create(const std::string& dirname, mode_t mode);
// dir_create(path, 0775) unless path_exists(path), whatever kind of object it names.
void dir_ensure(const std::string& path);
// Afterwards `path` is a new, empty directory.
void dir_recreate(const std::string& path);
// Entry names in the order the directory stream delivers them (unsorted).
std::vector<std::string> dir_list_all(const std::string& path, bool incl_dot_and_dotdot);
std::vector<std::string> dir_list_dirs(const std::string& dirname, bool incl_dot_and_dotdot);
std::vector<std::string> dir_list_files(const std::string& dirname);

// Directory part of `f` including its trailing separator; "/" and "\" both separate.
std::string path_dirname(const std::string& f);
// `path` when it starts with "/", otherwise dir_get_cwd() + "/" + path; nothing is resolved.
std::string path_get_abs(const std::string& path);

// Opens `filename` for writing (created or truncated). A failed open is not checked here:
// the caller gets a stream in the failed state.
std::ofstream file_create(const std::string& filename);
// The whole file, byte for byte.
std::string file_read(const std::string& filename);

// ---- strings (all lengths count bytes) ----

// True for nullptr and for "".
bool is_c_str_empty(const char* str);
// Fills `str` at the front with `paddingChar` up to `num` bytes.
std::string padTo(const std::string& str, std::size_t num, char paddingChar);
// First `len` bytes followed by "..." when `str` is longer than `len`.
std::string clip(const std::string& str, std::size_t len);
// Keeps head and tail of a text longer than `len` around a "... tldr ..." line.
// REQUIRES: len >= 3.
std::string tldr(const std::string& str, std::size_t len);
std::string to_lower(const std::string& data);
// One line per exception of the nested chain of `e`, indented by one blank per level.
std::string nested_exception_to_string(const std::exception& e, int level = 0,
                                       std::string src = std::string());

// ---- terminal colours ----

enum class Color : int {
    RESET = 0,
    BLACK = 1,
    RED = 2,
    GREEN = 3,
    YELLOW = 4,
    BLUE = 5,
    MAGENTA = 6,
    CYAN = 7,
    WHITE = 8,
};

// ANSI escape sequence for `col`; RESET and any unnamed value give the reset sequence.
std::string to_termcol(Color col);

// ---- time ----

void sleep_millis(int milis);

// ---- random numbers and strings ----

// Seeded at start-up with gen_seed(); afterwards also the state of random_fast.
extern std::uint32_t g_seed;
// Seeded at start-up with g_seed.
extern std::mt19937 gen;

// A non-zero seed from /dev/urandom, or from the clock when the device reports no entropy.
std::uint32_t gen_seed();
// Linear congruential step on g_seed; result in [1, max], never above 32768.
// REQUIRES: max >= 1.
std::uint32_t random_fast(int max);
// Uniform in [min, max] from gen. REQUIRES: min <= max.
unsigned char random_char(unsigned char min, unsigned char max);
// `len` bytes of random_char(min, max); "" for len <= 0.
std::string random_string(unsigned char min, unsigned char max, int len);
// `len` bytes in [min + 1, max] from random_fast; "" for len <= 0. REQUIRES: min < max.
std::string random_string_fast(unsigned char min, unsigned char max, int len);

}  // namespace Tavo::Utils
