#pragma once
// The command window on GTK 3: it loads the configured action on a worker,
// shows its title, the CL preview and the form behind "Advanced", runs the
// action on another worker and shows the output in a monospaced view with
// two theme-coloured scroll bars of its own; Copy puts the output on the
// clipboard and Download saves it. Workers hand their result back through
// the window model's slot and an idle call on the window's thread.

#include <cstdint>
#include <expected>
#include <string>

namespace quovanta_command {

// Until the window is closed; an error text when it cannot be shown.
std::expected<void, std::string> show_command_window(std::uint32_t mount_id, const std::string& action_id,
                                                     const std::string& revision, const std::string& path);

// A modal error box with the caption "Quovanta".
void show_error_box(const std::string& text);

}  // namespace quovanta_command
