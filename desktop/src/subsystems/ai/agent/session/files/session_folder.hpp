#pragma once
// Where a session lives on disk. The session folder belongs to a server,
// not to one session: every session whose context names the same server
// uses $XDG_DATA_HOME/Quovanta/ai/<server folder name> (the temporary folder
// stands in when the data folder cannot be had), so login files, the
// configuration, the history and the skills of earlier sessions are found
// again. Its .codex folder is the app server's CODEX_HOME. Folders are made
// private to the user (0700), files 0600.
//
// The preparation also seeds the user's own Codex configuration ($CODEX_HOME,
// else $HOME/.codex) with the default template when it has no config.toml,
// and marks the session folder as a trusted project.

#include "desktop/src/subsystems/ai/agent/app_state.hpp"
#include "desktop/src/subsystems/protocol/relay.hpp"

#include "base/error.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace quovanta::subsystems::ai::agent::session::files {

// ASCII letters, digits, "_" and "-" of the server URL's host part, every
// other character as "_", outer "_" removed; "default" when nothing is left.
std::string server_folder_name(const std::optional<std::string>& server_url);

// $XDG_DATA_HOME/Quovanta/ai (or $HOME/.local/share/Quovanta/ai), else the
// temporary folder's Quovanta/ai.
std::filesystem::path sessions_base_dir();

base::Result<void> ensure_project_trust(const std::filesystem::path& session_dir);

base::Result<std::filesystem::path> prepare_session_files(const app_state::AppState& state,
                                                          const protocol::AgentRequestContext& context);

}  // namespace quovanta::subsystems::ai::agent::session::files
