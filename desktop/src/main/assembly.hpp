#pragma once
// The program's assembly on a shell: the configured windows created hidden
// with their pages, the close handling of the main window (hidden, never
// closed), the command dispatcher, the exit-request handling that runs the
// shutdown first, the set-up hook, and the loop until the exit.

#include "desktop/src/context/context.hpp"
#include "desktop/src/main/application.hpp"
#include "desktop/src/main/commands.hpp"
#include "desktop/src/main/setup.hpp"

namespace quovanta {

// The shell's options of one configured window.
platform::webview::WindowOptions window_options(const context::WindowDefinition& window);

// Creates the windows, sets the handlers, runs the set-up and then the loop;
// the program's exit code (101 after a fatal stop, reported on standard
// error).
int run_application(app::Application& app, const context::ApplicationContext& context, SetupParts parts,
                    commands::Wiring wiring);

// A fatal stop's report on standard error; the code is 101.
int fatal_stop(std::string_view message, std::string_view error);

}  // namespace quovanta
