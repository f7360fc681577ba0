// The program `quovanta` as its own process on an X server and session bus
// of its own (xvfb-run -a dbus-run-session): desktop/tests/python/
// quovanta_program_check.py starts it with private XDG folders and stand-in
// subsystem packages, looks at its windows, clicks the splash page's Close
// button, sends the exit requests and checks the exit codes; screenshots of
// the splash, the main window and the failed starts are left in the build
// folder (desktop/program-screens), the check's own messages beside them.

#include "base/testing/build_path.hpp"
#include "base/testing/python.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

TEST(QuovantaProgram, StartsHandsOverFailsVisiblyAndQuitsAsAUserSeesIt) {
    const std::string source = base::testing::build_path(QV_SOURCE_DIR);
    const std::string command =
        "xvfb-run -a -s '-screen 0 1280x800x24 -nolisten tcp' dbus-run-session -- " + quoted(base::testing::python3()) +
        " " + quoted(source + "/desktop/tests/python/quovanta_program_check.py") + " --quovanta " +
        quoted(base::testing::build_path(QUOVANTA_BINARY)) + " --fake " +
        quoted(base::testing::build_path(FAKE_SUBSYSTEM_BINARY)) + " --screens " +
        quoted(base::testing::build_path(SCREENS_DIR)) + " 2>" +
        quoted(base::testing::build_path(SCREENS_DIR) + "-errors.log");
    FILE* check = ::popen(command.c_str(), "r");
    ASSERT_NE(check, nullptr);
    std::vector<std::string> failures;
    std::string line, summary;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, check)) {
        line += buffer;
        if (line.empty() || line.back() != '\n') continue;
        line.pop_back();
        if (line.starts_with("FAIL ")) failures.push_back(line);
        else summary = line;
        line.clear();
    }
    const int status = ::pclose(check);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    EXPECT_TRUE(summary.ends_with(" passed, 0 failed"))
        << summary << " (the check's standard error: " << base::testing::build_path(SCREENS_DIR) << "-errors.log)";
}

}  // namespace
