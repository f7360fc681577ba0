/*
 * Checks how a single remote root given on a command line becomes a layout with one writable
 * mapping at "/". A root that a Unix-like shell on Windows has rewritten to a Windows path is
 * first turned back, using the install and temporary folders found in the ShellEnvironment, and
 * the result is then validated. The last test shows that resolve_remote_root passes a refusal on
 * to its caller.
 */
#include "mount/src/filesystem/paths/remote_root.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using voduzo::filesystem::paths::remote_root_layout;
using voduzo::filesystem::paths::ShellEnvironment;

TEST(RemoteRoot, UndoesShellRewritingAndChecksTheRoot) {
    const ShellEnvironment plain{};
    const ShellEnvironment git_bash{.msystem_set = true, .shell = "C:\\Program Files\\Git\\usr\\bin\\bash.exe"};
    // Gives the root /c/tools. The input \c\tools\home\me is rewritten to /home/me, while
    // /c/tools/x stays as it is because it already begins with a slash.
    const ShellEnvironment git_bash_no_exe{.msystem_set = true, .shell = "/c/tools/usr/bin/bash"};
    const ShellEnvironment installed{.msystem_set = true, .exepath = "C:\\Program Files\\Git\\"};
    // The trailing backslash does not count in the comparison, so the folder itself, given without
    // one, still maps to /tmp.
    const ShellEnvironment temp{.msystem_set = true, .temp_dir = "C:\\Users\\me\\AppData\\Local\\Temp\\"};
    // Which message appears depends on the fault: empty roots, backslashes and ".." give this one,
    // while "." components and drive letters with forward slashes give the separator message.
    const std::string shape = "remote root must be a friendly path or an absolute ZID i IFS path";
    const std::string separator = "remote path contains an invalid separator, drive or traversal component";
    const struct {
        const char* name;
        const ShellEnvironment& environment;
        std::string root;
        std::string expected;  // the layout's path, or the error
    } cases[] = {
        {"IFS root", plain, "/home/me", "/home/me"},
        {"trailing slashes", plain, "/home/me///", "/home/me"},
        {"only slashes", plain, "///", "/"},
        {"friendly QSYS path kept as given", plain, "QSYS/MYLIB", "QSYS/MYLIB"},
        {"empty", plain, "", shape},
        {"drive path with slashes outside Git-Bash", plain, "C:/data", separator},
        {"drive path with backslashes outside Git-Bash", plain, "C:\\data", shape},
        {"traversal", plain, "/a/../b", shape},
        {"dot component", plain, "/a/./b", separator},
        {"4097 bytes", plain, "/" + std::string(4096, 'x'), "remote path must contain between 1 and 4096 bytes"},
        {"far too long to copy", git_bash, std::string(9000, 'x'), "remote path must contain between 1 and 4096 bytes"},
        {"shell root, letters folded for the comparison only", git_bash, "c:\\program files\\git\\QSYS\\MYLIB",
         "/QSYS/MYLIB"},
        {"shell root with slashes", git_bash, "C:/Program Files/Git/home/me", "/home/me"},
        {"equal to the shell root is not rewritten", git_bash, "C:/Program Files/Git", separator},
        {"a root that only starts alike", git_bash, "C:/Program Files/Gitx/a", separator},
        {"shell without .exe", git_bash_no_exe, "/c/tools/x", "/c/tools/x"},
        {"shell without .exe, rewritten", git_bash_no_exe, "\\c\\tools\\home\\me", "/home/me"},
        {"install root", installed, "C:/Program Files/Git/home/me", "/home/me"},
        {"temporary folder item", temp, "C:/Users/me/AppData/Local/Temp/build", "/tmp/build"},
        {"temporary folder itself", temp, "c:\\users\\me\\appdata\\local\\temp", "/tmp"},
        {"absolute root never rewritten", git_bash, "/Program Files/Git/home", "/Program Files/Git/home"},
        {"unmatched keeps the text as given", git_bash, "D:\\data", shape},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto layout = remote_root_layout(c.root, c.environment);
        if (!layout) {
            EXPECT_EQ(layout.error()->display(), c.expected);
            continue;
        }
        // Has to stop the test on a mismatch, since front() on an empty vector is undefined.
        ASSERT_EQ(layout->size(), 1u);
        EXPECT_EQ(layout->front().path, c.expected);
        EXPECT_EQ(layout->front().mount_at, "/");
        EXPECT_FALSE(layout->front().read_only);
    }
}

// A root the layout refuses fails the start-up before anything connects
// (the inputs name no host).
TEST(RemoteRoot, ARefusedRootEndsTheStartUpBeforeSignOn) {
    auto context = voduzo::filesystem::paths::resolve_remote_root("/a/../b", {});
    ASSERT_FALSE(context);
    // The same text as the traversal case above, so the refusal arrives unchanged.
    EXPECT_EQ(context.error()->display(), "remote root must be a friendly path or an absolute ZID i IFS path");
}

}  // namespace
