/*
 * Checks how path arguments are cleaned, resolved against the workspace root, read and written.
 * The plain tests run tables through functions that need no files. The Workspace fixture builds
 * two directory trees joined by symbolic links and makes one the current directory, so that
 * relative paths resolve there. Reading and writing follow different rules: an absolute path may
 * be read anywhere, while a write has to land inside the root after links are followed.
 */
#include "product-mcp/src/tools/shared/paths.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace paths_test {
namespace {

using namespace mcp::tools::shared;
namespace fs = std::filesystem;

// Puts result and error in one string so the tables below need a single expected column.
std::string outcome(const Fallible<std::string>& r) { return r ? *r : "ERROR " + r.error(); }

TEST(PathArguments, Normalize) {
    // Order matters in these rows. Spaces are trimmed and a "?" or "#" suffix is cut before
    // percent escapes are decoded, so "a%23b" keeps its decoded "#" while "#x" ends up empty.
    // Escapes can also produce "..", which passes here as "../x"; refusing it is left to the
    // resolving functions. A bad escape names the whole offending character, as with "é", not only
    // its first byte.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"  src/a.txt  ", "src/a.txt"},
        {"src/main.rs?raw=1#L10", "src/main.rs"},
        {"a%23b", "a#b"},
        {"%41", "A"},
        {"données/é.txt", "données/é.txt"},
        {"/abs/x", "/abs/x"},
        {"file:///abs/my%20file", "/abs/my file"},
        {"C:\\work\\a.txt", "C:\\work\\a.txt"},  // an ordinary name here
        {"   ", "ERROR path must not be empty"},
        {"#x", "ERROR path must not be empty"},
        {"?x", "ERROR path must not be empty"},
        {"a%2", "ERROR path contains incomplete percent escape: a%2"},
        {"%G1", "ERROR path contains invalid percent escape byte: G"},
        {"%1é", "ERROR path contains invalid percent escape byte: é"},
        {"%FF", "ERROR path is not valid UTF-8 once its percent escapes are decoded"},
        {"a%00b", "ERROR path must not contain a NUL character"},
        {"%2e%2e/x", "../x"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(normalize_path_argument(c.in)), c.out) << c.in;
}

TEST(PathArguments, SelectLines) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> start, end;
        const char* out;
    } cases[] = {
        {"a\r\nb\nc\n", {}, {}, "     1 a\n     2 b\n     3 c"},
        {"a\nb\nc", 2, {}, "     2 b\n     3 c"},
        {"a\nb\nc", 2, 2, "     2 b"},
        {"a\nb\nc", 3, 1, "     3 c"},
        {"a\nb\nc", 0, 9, "     1 a\n     2 b\n     3 c"},
        {"a\rb\n", {}, {}, "     1 a\rb"},
        {"", {}, {}, ""},
        {"", 2, {}, "ERROR start_line 2 is beyond the end of f.txt, which has 1 lines"},
        {"a\nb\nc", 5, {}, "ERROR start_line 5 is beyond the end of f.txt, which has 3 lines"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(select_lines(c.text, "f.txt", c.start, c.end)), c.out) << c.text;
}

class Workspace : public ::testing::Test {
protected:
    // The links cover each combination the resolvers must tell apart: target inside or outside,
    // file or folder, existing or missing.
    void SetUp() override {
        dir_.write("in/a.txt", "a");
        dir_.write("in/sub/b.txt", "b");
        fs::create_directories(outside_.path() / "d");
        std::ofstream(outside_.path() / "secret.txt") << "s";
        fs::create_symlink(outside_.path() / "secret.txt", dir_.path() / "link_out.txt");
        fs::create_symlink(outside_.path() / "d", dir_.path() / "dir_out");
        fs::create_symlink(dir_.path() / "in/a.txt", dir_.path() / "link_in.txt");
        // Neither this target nor the next exists. Such a link can only be judged by where it
        // points, which matters for writing, since a write through it would create the target.
        fs::create_symlink(dir_.path() / "missing_target", dir_.path() / "dangling");
        fs::create_symlink(outside_.path() / "new.txt", dir_.path() / "dangling_out");
        fs::current_path(dir_.path());
    }
    void TearDown() override { fs::current_path(dir_.path()); }

    mcp_test::WorkDir outside_;
    mcp_test::WorkDir dir_;  // created second: the working directory
};

TEST_F(Workspace, ReadingResolvesInsideTheRootAndAbsolutePathsAnywhere) {
    const std::string root = dir_.path().string();
    // A link inside the root resolves to its target's path, not its own. A ".." is refused even
    // where it would lead back inside, as in "in/../in/a.txt". The last two rows are absolute, so
    // the root does not limit them and only existence counts.
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"in/a.txt", root + "/in/a.txt"},
        {"./in/./a.txt", root + "/in/a.txt"},
        {"link_in.txt", root + "/in/a.txt"},
        {"in", root + "/in"},
        {"dir_out", "ERROR path escapes the configured source root"},  // a folder outside is not entered
        {"dir_out/x", "ERROR path escapes the configured source root"},
        {"link_out.txt", "ERROR path escapes the configured source root"},
        {"../x", "ERROR path escapes the configured source root"},
        {"in/../in/a.txt", "ERROR path escapes the configured source root"},
        {"nope.txt", "ERROR failed to access " + root + "/nope.txt: No such file or directory (os error 2)"},
        {(outside_.path() / "secret.txt").string(), (outside_.path() / "secret.txt").string()},
        {"/no/such/file", "ERROR failed to resolve /no/such/file: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        auto r = resolve_existing_path(c.in);
        EXPECT_EQ(r ? r->string() : "ERROR " + r.error(), c.out) << c.in;
    }
}

TEST_F(Workspace, WritingStaysInsideTheRootOnceLinksAreResolved) {
    const std::string root = dir_.path().string();
    // Unlike reading, the target and its parent folders may be missing, as with "new/dir/x.txt".
    // An absolute path is accepted only below the root, and the root itself, ".", is not a place
    // to write.
    struct Case {
        std::string in;
        std::string out;  // empty: refused
    } cases[] = {
        {"new/dir/x.txt", root + "/new/dir/x.txt"},
        {"in/a.txt", root + "/in/a.txt"},
        {"link_in.txt", root + "/in/a.txt"},
        {root + "/in/c.txt", root + "/in/c.txt"},
        {"dangling", root + "/missing_target"},
        {"link_out.txt", ""},
        {"dangling_out", ""},
        {"dir_out/x.txt", ""},
        {(outside_.path() / "y.txt").string(), ""},
        {"/etc/passwd", ""},
        {".", ""},
    };
    for (const auto& c : cases) {
        auto r = resolve_output_path(c.in);
        if (c.out.empty()) {
            ASSERT_FALSE(r.has_value()) << c.in << " -> " << r->string();
            EXPECT_TRUE(r.error().starts_with("refusing to write ")) << r.error();
        } else {
            ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error();
            EXPECT_EQ(r->string(), c.out) << c.in;
        }
    }
    // Kept out of the table because a ".." is refused with another message than the one the rows
    // above share.
    EXPECT_EQ(resolve_output_path("../x").error(), "path escapes the configured source root");
}

// Only a regular file is read: a fifo with no writer would block the read
// for good, a device has no end.
TEST_F(Workspace, WholeFileReadsTakeRegularFilesOnly) {
    ASSERT_EQ(::mkfifo((dir_.path() / "fifo").c_str(), 0600), 0);
    struct Case {
        std::string path, expected;
    } cases[] = {
        {(dir_.path() / "in/a.txt").string(), "ok a"},
        {(dir_.path() / "fifo").string(), "error not a regular file"},
        {"/dev/zero", "error not a regular file"},
        {(dir_.path() / "in").string(), "error not a regular file"},
    };
    for (const auto& c : cases) {
        // The fifo row would hang the test, not fail it, if the file type were not checked before
        // reading.
        auto r = read_file_bytes(c.path, 1 << 20);
        EXPECT_EQ(r ? "ok " + *r : "error " + r.error(), c.expected) << c.path;
    }
}

TEST_F(Workspace, AtomicWriteKeepsTheModeAndLeavesNoTemporaryFile) {
    const auto file = dir_.path() / "in/a.txt";
    ::chmod(file.c_str(), 0640);
    // The file already exists with mode 0640, so the call has to carry that mode over to the new
    // content.
    ASSERT_TRUE(write_file_atomically(file, "new text").has_value());
    EXPECT_EQ(dir_.read("in/a.txt"), "new text");
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits and keeps permissions together with the setuid, setgid and
    // sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // A temporary file left beside the target would raise this count to three.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_.path() / "in")) ++entries;
    EXPECT_EQ(entries, 2u);  // a.txt and sub
}

TEST(PathArguments, DisplayAndRelative) {
    EXPECT_EQ(display_path("/w/root", "/w/root"), ".");
    EXPECT_EQ(display_path("/w/root", "/w/root/a/b.txt"), "a/b.txt");
    // The prefix is matched by whole path components: "/w/rootless" begins with the same
    // characters as "/w/root" but lies outside it, so the full path is shown.
    EXPECT_EQ(display_path("/w/root", "/w/rootless/b.txt"), "/w/rootless/b.txt");
    // Outside the root display_path falls back to the full path, while relative_path reports an
    // error.
    EXPECT_EQ(relative_path("/w/root", "/x").error(), "failed to build relative path for /x: prefix not found");
}

TEST(PathArguments, RequiredEnv) {
    ::setenv("MCP_TEST_VAR", "  v1  ", 1);
    EXPECT_EQ(outcome(required_env("MCP_TEST_VAR")), "v1");
    ::setenv("MCP_TEST_VAR", " \t ", 1);
    // A variable holding only blanks is reported as empty, which is a different error from one
    // that is not set at all.
    EXPECT_EQ(outcome(required_env("MCP_TEST_VAR")), "ERROR environment variable MCP_TEST_VAR must not be empty");
    ::unsetenv("MCP_TEST_VAR");
    EXPECT_EQ(outcome(required_env("MCP_TEST_VAR")), "ERROR missing required environment variable MCP_TEST_VAR");
}

}  // namespace
}  // namespace paths_test
