#pragma once
// Paths as the session code shows them: as text, with bytes that are not
// UTF-8 replaced by U+FFFD (display_path). On this platform paths already use
// "/", so the slash form written into configuration files is the same text.

#include <filesystem>
#include <string>

namespace quovanta::subsystems::ai::agent::session::files {

std::string display_path(const std::filesystem::path& path);
std::string slash_path(const std::filesystem::path& path);

// The .codex folder of a session folder (the app server's CODEX_HOME).
std::filesystem::path codex_home(const std::filesystem::path& session_dir);

}  // namespace quovanta::subsystems::ai::agent::session::files
