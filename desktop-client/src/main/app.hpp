#pragma once
// The client's process: the asset table built on a thread of its own with
// an 8 MiB stack, the splash window shown at once, then the start-up step
// (command line, hidden main window fitted and zoomed to its monitor, the
// server checked against the ones the user set up or confirmed, the ready
// wait started, the main window sent to the server) and the window loop
// until the main window closes.

#include <string>
#include <vector>

namespace quovanta_client {

// The process entry's work; its exit code (0 when the main window's close
// ended it, 101 after a fatal start-up failure).
int run_client(std::vector<std::string> arguments);

}  // namespace quovanta_client
