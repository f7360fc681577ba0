#pragma once
// A Python check of the desktop program run on an X server and session bus
// of its own (xvfb-run -a dbus-run-session), as the program tests run them:
// the check prints one "FAIL ..." line per failed check and a summary line
// "N passed, M failed"; its standard error goes to a log file.

#include "base/testing/python.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace quovanta_test {

// `text` as one word of a POSIX shell command.
inline std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs `script` with `arguments` (already quoted) and reports its failures
// and summary as test failures.
inline void run_python_check(const std::string& script, const std::string& arguments, const std::string& errors_log) {
    const std::string command = "xvfb-run -a -s '-screen 0 1280x800x24 -nolisten tcp' dbus-run-session -- " +
                                quoted(base::testing::python3()) + " " + quoted(script) + " " + arguments + " 2>" +
                                quoted(errors_log);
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
    EXPECT_TRUE(summary.ends_with(" passed, 0 failed")) << summary << " (the check's standard error: " << errors_log << ")";
}

}  // namespace quovanta_test
