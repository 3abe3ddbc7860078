/*
 * Tests the general helpers: string utilities, nested-exception formatting, terminal colour codes,
 * constant-time comparison, the fast and slow random generators, and file and directory helpers.
 * The file tests each run in a fresh directory made by mkdtemp and removed with std::filesystem.
 * Several tests compare exact error texts, including their double space and the platform's
 * strerror wording, so a change to a message format breaks them.
 */
#include "std_utils.hh"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "constant_time_algo.hh"

namespace fs = std::filesystem;
using namespace Tavo::Utils;

namespace {

std::string enoent()
{
    // Uses the platform's own text for ENOENT, so the expected messages match whatever the C
    // library produces.
    return std::strerror(ENOENT);
}

// Message of `e` and of every exception nested in it, outermost first.
std::vector<std::string> chain_of(const std::exception& e)
{
    std::vector<std::string> texts{e.what()};
    try {
        // Rethrows the nested exception only when `e` carries one, so the recursion ends at the
        // innermost level.
        std::rethrow_if_nested(e);
    } catch (const std::exception& nested) {
        auto rest = chain_of(nested);
        texts.insert(texts.end(), rest.begin(), rest.end());
    }
    return texts;
}

// Returns what() of a runtime_error, or "(no exception)" so that a missing throw shows up in the
// comparison. Other exception types propagate.
template <class F>
std::string error_of(F&& f)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no exception)";
}

// A fresh directory per test, removed afterwards with the standard library.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = (fs::temp_directory_path() / "tavo-utils-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place inside the string's buffer, so `tmpl` holds the
        // created name afterwards.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
    }
    void TearDown() override { fs::remove_all(root_); }

    std::string at(const std::string& name) const { return root_ + "/" + name; }
    static void write(const std::string& path, const std::string& content)
    {
        // The temporary stream is written and closed at the end of the statement. Binary mode
        // keeps NUL and 0xff bytes unchanged.
        std::ofstream(path, std::ios::binary) << content;
    }

    std::string root_;
};

}  // namespace

// ---- strings ----

TEST(StdUtilsStrings, PathDirnameTable)
{
    struct Case {
        const char* in;
        const char* out;
    };
    // Backslash counts as a separator alongside '/', and a trailing separator is not taken as the
    // split point: "/usr/lib/" gives "/usr/", the same as "/usr/lib".
    const Case cases[] = {
        {"", ""},          {"/", ""},       {"//", "/"},       {"/usr", "/"},
        {"/usr/lib", "/usr/"}, {"/usr/lib/", "/usr/"}, {"lib", ""}, {"a\\b", "a\\"},
        {"\\", "\\"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(path_dirname(c.in), c.out) << "input: '" << c.in << "'";
    }
}

TEST(StdUtilsStrings, PadClipLower)
{
    // padTo pads on the left and never shortens longer input. clip appends "..." only when it
    // actually cuts.
    EXPECT_EQ(padTo("7", 3, '0'), "007");
    EXPECT_EQ(padTo("1234", 3, '0'), "1234");
    EXPECT_EQ(clip("abcdef", 3), "abc...");
    EXPECT_EQ(clip("abc", 3), "abc");
    // Only ASCII letters change; the non-ASCII byte 0xC4 is left as it is.
    EXPECT_EQ(to_lower("MiXeD 123 \xC4"), "mixed 123 \xC4");
    EXPECT_TRUE(is_c_str_empty(nullptr));
    EXPECT_TRUE(is_c_str_empty(""));
    EXPECT_FALSE(is_c_str_empty("x"));
}

TEST(StdUtilsStrings, TldrKeepsHeadAndTail)
{
    // Both cases fit (max-4)/2 characters kept from each end: (10-4)/2 = 3 and (300-4)/2 = 148.
    // Input exactly max long comes back unchanged.
    EXPECT_EQ(tldr("abcdefghijklmnop", 10), "\nabc\n... tldr ...\nnop");
    EXPECT_EQ(tldr("abcdefghij", 10), "abcdefghij");

    // The 148/100/148 layout makes each kept part a single letter, so any shift in the cut points
    // changes the result.
    std::string long_text(148, 'h');
    long_text += std::string(100, 'm');
    long_text += std::string(148, 't');
    EXPECT_EQ(tldr(long_text, 300),
              "\n" + std::string(148, 'h') + "\n... tldr ...\n" + std::string(148, 't'));
}

TEST(StdUtilsNestedException, OneLinePerLevel)
{
    try {
        try {
            try {
                throw std::runtime_error("Z");
            } catch (...) {
                std::throw_with_nested(std::logic_error("Y"));
            }
        } catch (...) {
            std::throw_with_nested(std::runtime_error("X"));
        }
    } catch (const std::exception& e) {
        EXPECT_EQ(nested_exception_to_string(e), "exception: X\n exception: Y\n  exception: Z\n");
        // The second argument sets the starting indent, and the header string is placed before the
        // first line.
        EXPECT_EQ(nested_exception_to_string(e, 2, "head\n"),
                  "head\n  exception: X\n   exception: Y\n    exception: Z\n");
    }
}

TEST(StdUtilsNestedException, NonStandardNestedEndsChain)
{
    try {
        try {
            // A nested exception that is not a std::exception ends the chain without adding a
            // line.
            throw 42;
        } catch (...) {
            std::throw_with_nested(std::runtime_error("outer"));
        }
    } catch (const std::exception& e) {
        EXPECT_EQ(nested_exception_to_string(e), "exception: outer\n");
    }
}

TEST(StdUtilsNestedException, EmptyNestedEndsChain)
{
    // Thrown with nothing in flight: the nested pointer is null, which must not terminate.
    try {
        std::throw_with_nested(std::runtime_error("alone"));
    } catch (const std::exception& e) {
        EXPECT_EQ(nested_exception_to_string(e), "exception: alone\n");
    }
}

TEST(StdUtilsStrings, TermcolEscapes)
{
    // The eight colours map to escape codes 30 to 37. RESET and out-of-range values, such as 42
    // and -1, give the reset sequence.
    const std::pair<Color, const char*> cases[] = {
        {Color::BLACK, "\033[30m"},   {Color::RED, "\033[31m"},  {Color::GREEN, "\033[32m"},
        {Color::YELLOW, "\033[33m"},  {Color::BLUE, "\033[34m"}, {Color::MAGENTA, "\033[35m"},
        {Color::CYAN, "\033[36m"},    {Color::WHITE, "\033[37m"}, {Color::RESET, "\033[0m"},
        {static_cast<Color>(42), "\033[0m"}, {static_cast<Color>(-1), "\033[0m"},
    };
    for (const auto& [col, seq] : cases) {
        EXPECT_EQ(to_termcol(col), seq) << static_cast<int>(col);
    }
}

TEST(ConstantTimeEqual, Cases)
{
    EXPECT_TRUE(Tavo::constant_time_equal("", ""));
    EXPECT_TRUE(Tavo::constant_time_equal("token-123", "token-123"));
    EXPECT_FALSE(Tavo::constant_time_equal("token-123", "token-124"));  // last byte only
    EXPECT_FALSE(Tavo::constant_time_equal("Xoken-123", "token-123"));  // first byte only
    EXPECT_FALSE(Tavo::constant_time_equal("token", "token-123"));      // prefix
    // The strings are built with an explicit length, so bytes after the NUL are compared. Read as
    // C strings, both would be just "a".
    EXPECT_FALSE(Tavo::constant_time_equal(std::string("a\0b", 3), std::string("a\0c", 3)));
}

// ---- random numbers and strings ----

TEST(StdUtilsRandom, FastGeneratorSteps)
{
    // The seed is already non-zero before any test sets it.
    EXPECT_NE(g_seed, 0u);
    EXPECT_NE(gen_seed(), 0u);

    g_seed = 0;
    // 0 * 214013 + 2531011 = 0x269EC3; bits 16..30 give 0x26 = 38.
    EXPECT_EQ(random_fast(100), 39u);
    EXPECT_EQ(g_seed, 2531011u);

    const std::uint32_t before = g_seed;
    EXPECT_EQ(random_fast(1), 1u);
    EXPECT_NE(g_seed, before);

    g_seed = 0xffffffffu;  // wraps in 32 bits
    random_fast(7);
    // The unsigned 32-bit product wraps exactly as the generator's arithmetic does, so this
    // expression is the expected next state.
    EXPECT_EQ(g_seed, 0xffffffffu * 214013u + 2531011u);
}

TEST(StdUtilsRandom, StringBounds)
{
    // The bounds 65 and 70 are the characters 'A' to 'F'.
    const std::string fast = random_string_fast(65, 70, 3000);
    const std::string slow = random_string(65, 70, 3000);
    ASSERT_EQ(fast.size(), 3000u);
    ASSERT_EQ(slow.size(), 3000u);
    const std::set<char> fast_set(fast.begin(), fast.end());
    const std::set<char> slow_set(slow.begin(), slow.end());
    // 3000 draws over 5 or 6 values: missing one would be a fault, not chance.
    EXPECT_EQ(fast_set, (std::set<char>{'B', 'C', 'D', 'E', 'F'})) << "min itself never occurs";
    EXPECT_EQ(slow_set, (std::set<char>{'A', 'B', 'C', 'D', 'E', 'F'}));

    EXPECT_EQ(random_string_fast(65, 70, 0), "");
    EXPECT_EQ(random_string(65, 70, 0), "");
    // Negative lengths are treated like 0 and give an empty string.
    EXPECT_EQ(random_string_fast(65, 70, -3), "");
    EXPECT_EQ(random_string(65, 70, -3), "");
    // Equal bounds leave only one possible value.
    EXPECT_EQ(random_char(200, 200), 200);
    EXPECT_EQ(random_string(0, 255, 64).size(), 64u);
}

// ---- files and directories ----

using StdUtilsFiles = TempDirTest;

TEST_F(StdUtilsFiles, ListEmptyDirectory)
{
    EXPECT_TRUE(dir_list_all(root_, false).empty());
    auto with_dots = dir_list_all(root_, true);
    // Directory order is unspecified, so the results are sorted before comparing.
    std::sort(with_dots.begin(), with_dots.end());
    EXPECT_EQ(with_dots, (std::vector<std::string>{".", ".."}));
}

TEST_F(StdUtilsFiles, ListDirsAndFiles)
{
    dir_create(at("sub"), 0700);
    write(at("file"), "x");
    // The link target "sub" is relative and resolves against the link's own directory.
    ASSERT_EQ(::symlink("sub", at("link-to-sub").c_str()), 0);

    auto all = dir_list_all(root_, false);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::string>{"file", "link-to-sub", "sub"}));

    auto dirs = dir_list_dirs(root_, false);
    std::sort(dirs.begin(), dirs.end());
    EXPECT_EQ(dirs, (std::vector<std::string>{"link-to-sub", "sub"}));  // links are followed
    // Neither the link to a directory nor the directory itself counts as a file.
    EXPECT_EQ(dir_list_files(root_), (std::vector<std::string>{"file"}));
}

TEST_F(StdUtilsFiles, ListErrors)
{
    write(at("file"), "x");
    EXPECT_EQ(error_of([&] { dir_list_all(at("missing"), false); }),
              "dir_list_all(\"" + at("missing") + "\") -  Error: does not exist");
    EXPECT_EQ(error_of([&] { dir_list_all(at("file"), false); }),
              "dir_list_all(\"" + at("file") + "\") -  Error: is not a directory");
}

TEST_F(StdUtilsFiles, CreateEnsureRecreate)
{
    const std::string dir = at("d");
    dir_create(dir, 0700);
    EXPECT_TRUE(path_is_dir(dir));
    // dir_create fails when the path already exists and does not create missing parents.
    EXPECT_EQ(error_of([&] { dir_create(dir, 0700); }),
              "dir_create(\"" + dir + "\") -  " + std::strerror(EEXIST));
    EXPECT_EQ(error_of([&] { dir_create(at("no/parent"), 0700); }),
              "dir_create(\"" + at("no/parent") + "\") -  " + enoent());

    // dir_ensure leaves any existing object alone, a regular file included.
    write(at("plain"), "keep");
    EXPECT_NO_THROW(dir_ensure(at("plain")));
    EXPECT_EQ(file_read(at("plain")), "keep");

    // Clearing the umask lets the mode check see dir_ensure's own bits, 0775. The old mask is
    // restored right after the call.
    const mode_t old_mask = ::umask(0);
    dir_ensure(at("fresh"));
    ::umask(old_mask);
    struct stat st {};
    ASSERT_EQ(::stat(at("fresh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0775u);

    write(dir + "/inner", "x");
    // Any contents are removed, and an empty directory is left in place.
    dir_recreate(dir);
    EXPECT_TRUE(path_is_dir(dir));
    EXPECT_TRUE(dir_list_all(dir, false).empty());
}

TEST_F(StdUtilsFiles, DeleteTree)
{
    dir_create(at("t"), 0700);
    dir_create(at("t/a"), 0700);
    dir_create(at("t/a/b"), 0700);
    dir_create(at("t/empty"), 0700);
    write(at("t/a/b/f"), "1");
    write(at("t/g"), "2");

    path_delete_all(at("t"));
    EXPECT_FALSE(fs::exists(at("t")));
    // The root itself is removed too, leaving the temporary directory empty.
    EXPECT_TRUE(fs::is_empty(root_));

    write(at("single"), "x");
    path_ensure_not_existing(at("single"));
    EXPECT_FALSE(fs::exists(at("single")));
    // A path that does not exist is not an error.
    EXPECT_NO_THROW(path_ensure_not_existing(at("never-was")));
}

TEST_F(StdUtilsFiles, DeleteTreeLeavesLinkTargetsAlone)
{
    // Outside the tree: a directory with a file, and a file.
    dir_create(at("outside"), 0700);
    write(at("outside/precious"), "data");
    write(at("outside-file"), "data");

    dir_create(at("t"), 0700);
    dir_create(at("t/sub"), 0700);
    // Absolute links point outside the tree, and one link dangles, to show that only the links are
    // deleted and their targets are kept.
    ASSERT_EQ(::symlink(at("outside").c_str(), at("t/sub/dirlink").c_str()), 0);
    ASSERT_EQ(::symlink(at("outside-file").c_str(), at("t/filelink").c_str()), 0);
    ASSERT_EQ(::symlink(at("gone").c_str(), at("t/dangling").c_str()), 0);

    path_delete_all(at("t"));
    // symlink_status inspects the link itself, so this also catches a leftover dangling link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(at("t"))));
    EXPECT_EQ(file_read(at("outside/precious")), "data");
    EXPECT_EQ(file_read(at("outside-file")), "data");

    // A root that is itself a link is removed as a link.
    ASSERT_EQ(::symlink(at("outside").c_str(), at("rootlink").c_str()), 0);
    path_delete_all(at("rootlink"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(at("rootlink"))));
    EXPECT_EQ(file_read(at("outside/precious")), "data");
}

TEST_F(StdUtilsFiles, DeleteMissingPathNestsCause)
{
    const std::string missing = at("missing");
    try {
        path_delete_all(missing);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        // The outer error has no cause text of its own; the ENOENT text comes from a nested
        // path_is_dir error.
        EXPECT_EQ(chain_of(e), (std::vector<std::string>{
                                   "path_delete_all(\"" + missing + "\")",
                                   "path_is_dir(\"" + missing + "\") -  " + enoent()}));
        EXPECT_EQ(nested_exception_to_string(e),
                  "exception: path_delete_all(\"" + missing + "\")\n exception: path_is_dir(\"" +
                      missing + "\") -  " + enoent() + "\n");
    }
    // path_delete reports the missing path directly, without nesting.
    EXPECT_EQ(error_of([&] { path_delete(missing); }),
              "path_delete(\"" + missing + "\") -  " + enoent());
}

TEST_F(StdUtilsFiles, ReadAndCreate)
{
    // The bytes include NUL, 0xff and a newline, to show that file_read is binary-safe.
    const std::string bytes("a\0b\xff\n", 5);
    write(at("f"), bytes);
    EXPECT_EQ(file_read(at("f")), bytes);
    EXPECT_TRUE(path_exists(at("f")));
    EXPECT_TRUE(path_exists(root_));  // a readable directory counts
    EXPECT_FALSE(path_exists(at("missing")));

    {
        // The stream goes out of scope at the closing brace, which flushes and closes the file
        // before it is read back.
        std::ofstream out = file_create(at("f"));
        ASSERT_TRUE(out.good());
        out << "new";
    }
    // "new" replacing all 5 bytes shows the file was truncated rather than overwritten in place.
    EXPECT_EQ(file_read(at("f")), "new");  // cut to length 0 first
    // An unopenable path gives a stream in a failed state instead of an exception.
    EXPECT_FALSE(file_create(at("no/such/dir")).good());
    EXPECT_EQ(error_of([&] { file_read(at("missing")); }),
              "Could not open the file: " + at("missing"));
}

TEST_F(StdUtilsFiles, WorkingDirectory)
{
    const std::string before = dir_get_cwd();
    dir_set_cwd(root_);
    // The expected absolute paths are built from the reported working directory.
    const std::string cwd = dir_get_cwd();
    EXPECT_EQ(path_get_abs("data"), cwd + "/data");
    EXPECT_EQ(path_get_abs(""), cwd + "/");
    EXPECT_EQ(path_get_abs("/abs/x"), "/abs/x");
    // The original directory is restored before the error check, so a failed check leaves the
    // process where it started.
    dir_set_cwd(before);

    // This message has no separator: the strerror text follows the closing parenthesis directly.
    EXPECT_EQ(error_of([&] { dir_set_cwd(at("missing")); }),
              "dir_set_cwd(" + at("missing") + ")" + enoent());
}
