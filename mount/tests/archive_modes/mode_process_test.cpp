// The archive tool modes as the program's own processes: the environment
// they are started with, the request lines written to them, and the exact
// lines, standard error and exit code they end with.

#include "base/testing/build_path.hpp"
#include "mount/tests/program/child_process.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <thread>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using program_test::Child;

// A unique temporary directory that lasts as long as the object. If it cannot be created, path
// stays empty, so the tests assert on path before they build any file name from it. The destructor
// removes the directory with whatever a mode left inside.
struct ModeDir {
    fs::path path;
    ModeDir() {
        // mkdtemp replaces the six X characters in place, so it needs a writable, NUL-terminated
        // buffer. The length does not change, so the string holds the finished name afterwards.
        std::string pattern = (fs::temp_directory_path() / "archive-mode-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path = pattern;
    }
    ~ModeDir() {
        // The overload with an error code reports failures through it instead of throwing, which a
        // destructor must not do.
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// A complete environment that passes the start checks: with it, empty input gets as far as the
// complaint about a missing request. The mount id is read as hexadecimal with an optional plus
// sign, so +00C0FFEE is accepted. Nine digits such as 123456789 are too many for 32 bits in
// hexadecimal, although the same digits read as decimal would fit.
const std::map<std::string, std::string> kExportEnvironment = {
    {"ZEZUZ_HOST", "127.0.0.1"},
    {"ZEZUZ_USER", "testuser"},
    {"ZEZUZ_PASSWORD", "Secret1"},
    {"VODUZO_COPY_SOURCE_MOUNT_ID", "+00C0FFEE"},
    {"VODUZO_COPY_SELECTION_TICKET", "ticket-1"},
};

// The map is taken by value, so the erase works on a copy and the shared constants stay complete
// for the next case. Erasing a name that is not there changes nothing.
std::map<std::string, std::string> without(std::map<std::string, std::string> variables, const std::string& name) {
    variables.erase(name);
    return variables;
}

// Sets the value on a copy, whether or not the name was already there. An empty value leaves the
// variable present but empty, which is a different case from without().
std::map<std::string, std::string> with(std::map<std::string, std::string> variables, const std::string& name,
                                        const std::string& value) {
    variables[name] = value;
    return variables;
}

// Builds the whole expected line, line feed included. The text goes in without JSON escaping, so
// it must hold no quotes, backslashes or control characters. The order of the keys matters,
// because the tests compare bytes and not parsed JSON.
std::string error_line(std::string_view text) {
    return R"({"error":")" + std::string(text) + R"(","type":"archiveExportError"})" "\n";
}

// What a finished process left behind. The status of -1 remains when the program did not start, so
// a test that expects exit code 1 fails as well.
struct Ended {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the program once from start to exit. The input is written in full, then closed so that the
// mode sees the end of its input, and the output is collected after the exit, when it is complete.
// With close_input false the mode has to end on its own, because wait_exit is called while its
// input is still open.
Ended run_mode(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& variables,
               const std::string& input, bool close_input = true) {
    auto child = Child::start(base::testing::build_path(VODUZO_MOUNT_BINARY), arguments, variables);
    if (!child) {
        // ADD_FAILURE is used because the ASSERT macros return without a value and cannot stand in
        // a function that returns one. The explicit return then keeps the code below from using a
        // missing child.
        ADD_FAILURE() << "the program did not start";
        return {};
    }
    child->write_input(input);
    if (close_input) child->close_input();
    Ended ended;
    ended.status = child->wait_exit();
    ended.out = child->out();
    ended.err = child->err();
    return ended;
}

// Lists the names directly inside the directory, without descending. The iterator gives no fixed
// order, so sort the result before comparing it with more than one name.
std::vector<std::string> entries_in(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    return names;
}

TEST(ArchiveExportMode, StartChecksAndFirstRequestsEndTheModeWithTheirLastLine) {
    ModeDir dir;
    ASSERT_FALSE(dir.path.empty());
    // Has no line feed at its end, so that a case can send the request unfinished or add the line
    // feed itself.
    const std::string export_request = R"({"type":"export","outputPath":")" + (dir.path / "lib").string() +
                                       R"(","maximumArchiveBytes":1048576,"targetRelease":"*CURRENT"})";
    struct Case {
        std::string what;
        std::map<std::string, std::string> variables;
        std::string input;
        std::string error;
    };
    // The environment cases send no input, so their messages show that the environment is checked
    // before a request is asked for. In the long-line case 70,000 spaces exceed the 65,536-byte
    // limit. Neither the request at the end of that line nor the valid one on the next line may be
    // taken up, so the mode has to end at the overlong line instead of skipping it.
    const std::vector<Case> cases = {
        {"no host", without(kExportEnvironment, "ZEZUZ_HOST"), "", "Source host is required"},
        {"no profile", without(kExportEnvironment, "ZEZUZ_USER"), "", "Source profile is required"},
        {"no password", without(kExportEnvironment, "ZEZUZ_PASSWORD"), "", "Missing ZEZUZ_PASSWORD"},
        {"an empty password", with(kExportEnvironment, "ZEZUZ_PASSWORD", ""), "", "Missing ZEZUZ_PASSWORD"},
        {"no mount id", without(kExportEnvironment, "VODUZO_COPY_SOURCE_MOUNT_ID"), "",
         "Missing VODUZO_COPY_SOURCE_MOUNT_ID"},
        {"an empty mount id", with(kExportEnvironment, "VODUZO_COPY_SOURCE_MOUNT_ID", ""), "",
         "Missing VODUZO_COPY_SOURCE_MOUNT_ID"},
        {"a mount id of nine digits", with(kExportEnvironment, "VODUZO_COPY_SOURCE_MOUNT_ID", "123456789"), "",
         "number too large to fit in target type"},
        {"a negative mount id", with(kExportEnvironment, "VODUZO_COPY_SOURCE_MOUNT_ID", "-1"), "",
         "invalid digit found in string"},
        {"a lone plus", with(kExportEnvironment, "VODUZO_COPY_SOURCE_MOUNT_ID", "+"), "",
         "invalid digit found in string"},
        {"no ticket", without(kExportEnvironment, "VODUZO_COPY_SELECTION_TICKET"), "",
         "Missing VODUZO_COPY_SELECTION_TICKET"},
        {"empty input", kExportEnvironment, "", "An export request is required"},
        {"cancel first", kExportEnvironment, "{\"type\":\"cancel\"}\n", "An export request is required"},
        {"close first", kExportEnvironment, "{\"type\":\"close\"}\n", "An export request is required"},
        {"invalid JSON", kExportEnvironment, "{\"type\":\n", "An export request is required"},
        {"a line over 65,536 bytes carrying a valid request at its end", kExportEnvironment,
         std::string(70000, ' ') + export_request + "\n" + export_request + "\n", "An export request is required"},
        {"a last request without its line feed", kExportEnvironment, export_request,
         "An export request is required"},
        {"a relative package path", kExportEnvironment,
         R"({"type":"export","outputPath":"lib.savfx","maximumArchiveBytes":1,"targetRelease":"*CURRENT"})" "\n",
         "Choose an absolute save-file path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto ended = run_mode({"--archive-export"}, c.variables, c.input);
        EXPECT_EQ(ended.status, 1);
        EXPECT_EQ(ended.out, error_line(c.error));
        // The same text goes to both streams, as JSON on standard output and with a prefix on
        // standard error.
        EXPECT_EQ(ended.err, "Error: " + c.error + "\n");
        // All cases share the directory, so a file left by one case also shows up in the cases
        // after it.
        EXPECT_EQ(entries_in(dir.path), std::vector<std::string>{});
    }
}

TEST(ArchiveExportMode, ASelectionThatCannotBeFetchedLeavesNoStagingFile) {
    ModeDir dir;
    ASSERT_FALSE(dir.path.empty());
    // Unlike the request in the test above, this one ends with its line feed, so it is a complete
    // line and the mode goes on to fetch the selection.
    const std::string request = R"({"type":"export","outputPath":")" + (dir.path / "lib").string() +
                                R"(","maximumArchiveBytes":1048576,"targetRelease":"*CURRENT"})" "\n";
    // No mount with that id serves a command pipe here.
    const auto ended = run_mode({"--archive-export"}, kExportEnvironment, request);
    EXPECT_EQ(ended.status, 1);
    // The text of the failure is not fixed here, only the shape of the line around it.
    ASSERT_TRUE(ended.out.starts_with(R"({"error":")")) << ended.out;
    EXPECT_TRUE(ended.out.ends_with(R"(","type":"archiveExportError"})" "\n")) << ended.out;
    // Together with the check of the ending, a single line feed means that the error is the sole
    // line, with no progress line before it.
    EXPECT_EQ(std::count(ended.out.begin(), ended.out.end(), '\n'), 1);
    EXPECT_EQ(entries_in(dir.path), std::vector<std::string>{});
}

// Linux lists one directory per thread under /proc/<pid>/task, and the dot entries are skipped.
// The result is 0 when the directory cannot be opened, for example because the process is gone,
// and the caller's loop treats that as not ready yet.
std::size_t thread_count(pid_t pid) {
    std::size_t n = 0;
    if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') ++n;
        }
        ::closedir(d);
    }
    return n;
}

TEST(ArchiveExportMode, ThePasswordIsGoneFromTheProcessEnvironmentWhileTheModeWaits) {
    // A value that occurs nowhere else in the environment, so a match can come only from the
    // password itself.
    const std::string password = "Zq8Wx4Lm2Unique";
    auto child = Child::start(base::testing::build_path(VODUZO_MOUNT_BINARY), {"--archive-export"},
                              with(kExportEnvironment, "ZEZUZ_PASSWORD", password));
    ASSERT_TRUE(child);
    // The reader thread and the runtime exist only after the start has taken
    // the password; wait (bounded) until they do.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // One thread is the bare process; a second one shows that the start has passed the point where
    // the password is taken. Reading the environment earlier could still find it there. After the
    // deadline the checks run anyway and decide the result.
    while (thread_count(child->pid()) < 2 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::yield();
    }
    // This file shows the memory block that the process received at its start. Removing a variable
    // with unsetenv does not clear that block, so the test passes only if the bytes themselves
    // were overwritten.
    std::ifstream environ("/proc/" + std::to_string(child->pid()) + "/environ", std::ios::binary);
    if (!environ) GTEST_SKIP() << "the child's environment cannot be read through /proc";
    std::stringstream block;
    block << environ.rdbuf();
    const std::string text = block.str();
    // The control for the two checks below: an empty or failed read would also contain no
    // password, but it would not contain the ticket.
    EXPECT_NE(text.find("VODUZO_COPY_SELECTION_TICKET=ticket-1"), std::string::npos);
    EXPECT_EQ(text.find(password), std::string::npos);
    EXPECT_EQ(text.find("ZEZUZ_PASSWORD"), std::string::npos);
    // The open input has kept the mode waiting until here. Closing it without a request leads to
    // the same end as the empty input case above.
    child->close_input();
    EXPECT_EQ(child->wait_exit(), 1);
    EXPECT_EQ(child->out(), error_line("An export request is required"));
}

// Here too the text is inserted without escaping, and the category comes first in the line.
std::string import_error(std::string_view category, std::string_view text) {
    return R"({"category":")" + std::string(category) + R"(","error":")" + std::string(text) +
           R"(","type":"archiveImportError"})" "\n";
}

TEST(ArchiveImportMode, FirstRequestsTheModeRefusesEndItWithTheirCategoryAndText) {
    ModeDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::map<std::string, std::string> full = {
        {"ZEZUZ_HOST", "127.0.0.1"}, {"ZEZUZ_USER", "testuser"}, {"ZEZUZ_PASSWORD", "Secret1"}};
    // Sixty-four hexadecimal digits, the form of a package id. The cases derive two wrong ids from
    // it: substr(1) leaves 63 digits, and adding a g restores the length of 64 but with a
    // character that is not hexadecimal. Length and digits are thus tested apart.
    const std::string good_id(64, 'A');
    auto preview = [&](const std::string& id) {
        return R"({"type":"preview","path":")" + (dir.path / "none.savfx").string() + R"(","expectedPackageId":")" +
               id + R"(","destination":"NEWLIB","maximumArchiveBytes":1048576})" "\n";
    };
    struct Case {
        std::string what;
        std::map<std::string, std::string> variables;
        std::string input;
        std::string category;
        // When this is set, standard error is compared too.
        std::string error;  // empty: only the category and the prefix are checked
        std::string prefix;
    };
    // Some cases also fix the order of the checks. Browsing a file is refused for its path when
    // the environment is full, but without a password the same path yields the password message,
    // so the password is checked first. The host and profile cases browse /QSYS.LIB, which the
    // path check allows, and so they fail for the missing variable alone.
    const std::vector<Case> cases = {
        {"empty input", full, "", "InvalidInput", "An open, browse or preview request is required"},
        {"execute first", full, "{\"type\":\"execute\",\"operationId\":\"x\"}\n", "InvalidInput",
         "Open or preview the package before execution"},
        {"cancel first", full, "{\"type\":\"cancel\"}\n", "InvalidInput", "Open or preview the package before execution"},
        {"close first with fields", full, "{\"type\":\"close\",\"why\":1}\n", "InvalidInput",
         "Open or preview the package before execution"},
        {"a first line over 65,536 bytes", full, std::string(70000, ' ') + "{\"type\":\"close\"}\n", "InvalidInput",
         "Invalid request: Import request exceeds its limit or is incomplete"},
        {"a first request without its line feed", full, "{\"type\":\"close\"}", "InvalidInput",
         "Invalid request: Import request exceeds its limit or is incomplete"},
        {"not JSON", full, "{\"type\":\n", "InvalidInput", "", "Invalid request: "},
        {"an open with an extra field", full,
         "{\"type\":\"open\",\"path\":\"/x.savfx\",\"maximumArchiveBytes\":1,\"extra\":true}\n", "InvalidInput", "",
         "Invalid request: "},
        {"a package id of 63 digits", full, preview(good_id.substr(1)), "InvalidInput",
         "Open and validate the package before requesting a preview"},
        {"a package id with a g", full, preview(good_id.substr(1) + "g"), "InvalidInput",
         "Open and validate the package before requesting a preview"},
        {"browse without a host", without(full, "ZEZUZ_HOST"), "{\"type\":\"browse\",\"path\":\"/QSYS.LIB\"}\n",
         "InvalidInput", "Destination host is required"},
        {"browse without a profile", without(full, "ZEZUZ_USER"), "{\"type\":\"browse\",\"path\":\"/QSYS.LIB\"}\n",
         "InvalidInput", "Destination profile is required"},
        {"browse of a file without a password", without(full, "ZEZUZ_PASSWORD"),
         "{\"type\":\"browse\",\"path\":\"/QSYS.LIB/A.LIB/F.FILE\"}\n", "InvalidInput",
         "Destination password is required"},
        {"browse of a file", full, "{\"type\":\"browse\",\"path\":\"/QSYS.LIB/A.LIB/F.FILE\"}\n", "InvalidInput",
         "Browse QSYS or one destination library"},
        {"browse of an IFS folder", full, "{\"type\":\"browse\",\"path\":\"/home/user\"}\n", "InvalidInput",
         "Browse QSYS or one destination library"},
        {"an open of a relative path", full,
         "{\"type\":\"open\",\"path\":\"first.savfx\",\"maximumArchiveBytes\":1048576}\n", "InvalidInput",
         "Choose an absolute .savfx package path"},
        {"an open of another extension", full,
         "{\"type\":\"open\",\"path\":\"/tmp/first.zip\",\"maximumArchiveBytes\":1048576}\n", "InvalidInput",
         "Choose an absolute .savfx package path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto ended = run_mode({"--archive-import"}, c.variables, c.input);
        EXPECT_EQ(ended.status, 1);
        if (!c.error.empty()) {
            EXPECT_EQ(ended.out, import_error(c.category, c.error));
            EXPECT_EQ(ended.err, "Error: " + c.error + "\n");
        } else {
            // For these cases the wording after the prefix is left open, so the line is checked at
            // its start and its end.
            const std::string head = R"({"category":")" + c.category + R"(","error":")" + c.prefix;
            EXPECT_TRUE(ended.out.starts_with(head)) << ended.out;
            EXPECT_TRUE(ended.out.ends_with(R"(","type":"archiveImportError"})" "\n")) << ended.out;
        }
        EXPECT_EQ(entries_in(dir.path), std::vector<std::string>{});
    }
}

TEST(ArchiveImportMode, APackageThatIsNotThereIsRefusedByTheReader) {
    ModeDir dir;
    ASSERT_FALSE(dir.path.empty());
    const std::string request = R"({"type":"open","path":")" + (dir.path / "missing.savfx").string() +
                                R"(","maximumArchiveBytes":1048576})" "\n";
    // Runs without the three variables, since opening a local package needs no destination.
    const auto ended = run_mode({"--archive-import"}, {}, request);
    EXPECT_EQ(ended.status, 1);
    EXPECT_TRUE(ended.out.ends_with(R"(","type":"archiveImportError"})" "\n")) << ended.out;
    EXPECT_EQ(std::count(ended.out.begin(), ended.out.end(), '\n'), 1);
}

}  // namespace
