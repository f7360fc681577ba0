// The program `quovanta` as its own process on an X server and session bus
// of its own (xvfb-run -a dbus-run-session): desktop/tests/python/
// quovanta_program_check.py starts it with private XDG folders and stand-in
// subsystem packages, looks at its windows, clicks the splash page's Close
// button, reads and clicks the tray's menu as a desktop panel does, sends
// the exit requests and checks the exit codes; screenshots of the splash,
// the main window and the failed starts are left in the build folder
// (desktop/program-screens), the check's own messages beside them.

#include "desktop/tests/program/python_check.hpp"

#include "base/testing/build_path.hpp"

namespace {

using quovanta_test::quoted;

TEST(QuovantaProgram, StartsHandsOverFailsVisiblyAndQuitsAsAUserSeesIt) {
    const std::string source = base::testing::build_path(QV_SOURCE_DIR);
    quovanta_test::run_python_check(source + "/desktop/tests/python/quovanta_program_check.py",
                                    "--quovanta " + quoted(base::testing::build_path(QUOVANTA_BINARY)) + " --fake " +
                                        quoted(base::testing::build_path(FAKE_SUBSYSTEM_BINARY)) + " --screens " +
                                        quoted(base::testing::build_path(SCREENS_DIR)),
                                    base::testing::build_path(SCREENS_DIR) + "-errors.log");
}

}  // namespace
