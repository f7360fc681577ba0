#pragma once
// The commands the client's pages call: its own four (`get_win_url`,
// `get_system_text`, `get_version`, `get_user_name`) and the few plugin
// commands of the granted table that mean something here. Every call is
// decided by the authority first; a name that passes and names nothing is
// "Command <name> not found". Answers are JSON text.

#include "desktop-client/src/api/config.hpp"

#include "platform/src/webview/shell.hpp"

#include <filesystem>
#include <functional>
#include <string>

namespace quovanta_client {

inline constexpr std::string_view kProductName = "Quovanta client";
inline constexpr std::string_view kIdentifier = "quovanta.client";
inline constexpr std::string_view kAppVersion = "1.0.1";

struct CommandContext {
    SharedConfig* config = nullptr;
    // Where bin/config.json is looked for (the executable's folder).
    std::function<base::Result<std::filesystem::path>()> resource_folder;
    // Hands an accepted address to the desktop's opener.
    std::function<void(std::string)> open;
    // The main window's title as it is now.
    std::function<std::string()> main_title;
    // Runs work off the UI thread (the asynchronous commands).
    std::function<void(std::function<void()>)> run_async;
};

// The account name of the user the client runs as, "Unknown" when the
// system cannot say.
std::string current_user_name();

// Serves one call (on the UI thread).
void handle_command(const CommandContext& context, platform::webview::Invocation call, platform::webview::Reply reply);

}  // namespace quovanta_client
