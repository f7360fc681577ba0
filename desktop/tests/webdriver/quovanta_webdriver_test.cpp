// The program `quovanta` driven by an independent WebDriver client: Debian's
// WebKitWebDriver starts it (on an X server and session bus of the test's
// own) and desktop/tests/webdriver/program_check.py, with a W3C WebDriver
// client of its own over HTTP and JSON, reads the splash and the main window
// as a user sees them, presses the failed start's Close button and shows a
// notification from the main window's page to a notification service on
// the session bus. A shell
// that does not allow automation, as in a release build, refuses the
// driver's session (a one-window probe of the shell, run both ways).

#include "desktop/tests/program/python_check.hpp"

#include "base/testing/build_path.hpp"

#include <unistd.h>

namespace {

using quovanta_test::quoted;

constexpr const char* kDriver = "/usr/bin/WebKitWebDriver";

TEST(QuovantaWebDriver, DrivesTheSplashAndTheMainWindowOfATestBuildOnly) {
    if (::access(kDriver, X_OK) != 0)
        GTEST_SKIP() << "WebKitWebDriver is not installed (Debian's webkit2gtk-driver; scripts/setup.sh installs it)";
#if !defined(QV_PROGRAM_ALLOWS_AUTOMATION)
    GTEST_SKIP() << "the program of this build lets no WebDriver drive it (a release build, or QV_WEBVIEW_AUTOMATION off)";
#endif
    const std::string source = base::testing::build_path(QV_SOURCE_DIR);
    quovanta_test::run_python_check(source + "/desktop/tests/webdriver/program_check.py",
                                    "--driver " + quoted(kDriver) + " --quovanta " +
                                        quoted(base::testing::build_path(QUOVANTA_BINARY)) + " --probe " +
                                        quoted(base::testing::build_path(WEBVIEW_PROBE_BINARY)) + " --fake " +
                                        quoted(base::testing::build_path(FAKE_SUBSYSTEM_BINARY)),
                                    base::testing::build_path(ERRORS_LOG));
}

}  // namespace
