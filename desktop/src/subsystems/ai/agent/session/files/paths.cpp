/*
 * Turns session paths into valid UTF-8 text for messages and configuration, and places the .codex
 * folder by a plain join that touches no disk.
 */
#include "desktop/src/subsystems/ai/agent/session/files/paths.hpp"

#include "base/json/writer.hpp"

namespace quovanta::subsystems::ai::agent::session::files {

std::string display_path(const std::filesystem::path& path) { return base::json::to_valid_utf8(path.native()); }

std::string slash_path(const std::filesystem::path& path) { return display_path(path); }

std::filesystem::path codex_home(const std::filesystem::path& session_dir) { return session_dir / ".codex"; }

}  // namespace quovanta::subsystems::ai::agent::session::files
