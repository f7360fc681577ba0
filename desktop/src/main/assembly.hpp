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

// The shell's own operations (window controls, the window's news) as the
// grant tables allow them to the asking window or web view.
platform::webview::OperationGate operation_gate(context::PermissionTables tables);

// Creates the configured windows and sets the shell's handlers: the main
// window's close, the command dispatcher, the exit requests. An error text
// when a window cannot be created.
std::expected<void, std::string> assemble(app::Application& app, const context::ApplicationContext& context,
                                          commands::Wiring wiring);

// Assembles, runs the set-up and then the loop;
// the program's exit code (101 after a fatal stop, reported on standard
// error).
int run_application(app::Application& app, const context::ApplicationContext& context, SetupParts parts,
                    commands::Wiring wiring);

// Brings the main window to the front: shown, then un-minimised and
// focused (each failure ignored); nothing more when it cannot be shown.
void present_main_window(platform::webview::Shell& shell);

// A fatal stop's report on standard error; the code is 101.
int fatal_stop(std::string_view message, std::string_view error);

}  // namespace quovanta
