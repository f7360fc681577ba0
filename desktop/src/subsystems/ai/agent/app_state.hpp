#pragma once
// The paths the AI service resolves once at start and shares, read-only,
// with every agent session: the app server's program and folder, the
// templates of the project folder's .codex folder, the MCP resource folder
// and the product MCP server's program.

#include "base/error.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quovanta::subsystems::ai::agent::app_state {

struct AppState {
    std::string codex_bin;
    std::filesystem::path bin_dir;
    std::filesystem::path config_default_template;
    std::filesystem::path config_template;
    std::filesystem::path agents_template;
    std::filesystem::path rules_template;
    std::filesystem::path mcp_dir;
    std::filesystem::path mcp_bin;
};

using SharedAppState = std::shared_ptr<const AppState>;

// What the resolution reads besides the project folder (the process's own
// values by default; tests give their own).
struct ResolveInputs {
    std::optional<std::filesystem::path> program;  // none: /proc/self/exe
    std::optional<std::string> sidecar_dir;        // QUOVANTA_SIDECAR_DIR
    std::optional<std::string> codex_bin;          // CODEX_APP_SERVER_BIN
    std::optional<std::string> mcp_bin;            // QUOVANTA_MCP_BIN
};
ResolveInputs inputs_from_environment();

// The program names beside kestrune when no variable names them.
inline constexpr const char* kCodexProgram = "codex-app-server";
inline constexpr const char* kMcpProgram = "quovanta-mcp";

// Resolves the paths (and logs them); "failed to locate YVO executable" or
// "YVO executable has no parent directory" when the program's own path
// cannot be had.
base::Result<AppState> resolve_app_state(const std::filesystem::path& project_dir, const ResolveInputs& inputs);

}  // namespace quovanta::subsystems::ai::agent::app_state
