/*
 * Works out where the agent's programs, its MCP folder and its config templates lie, from the
 * project folder and a set of optional overrides. inputs_from_environment gathers the overrides
 * and resolve_app_state takes them as an argument, so the resolving itself reads no environment
 * variable. It fails only when the running program's path cannot be read or has no parent.
 */
#include "desktop/src/subsystems/ai/agent/app_state.hpp"

#include "desktop/src/subsystems/ai/agent/session/files/paths.hpp"
#include "desktop/src/subsystems/ai/error.hpp"

#include "base/log/log.hpp"

#include <cstdlib>

namespace quovanta::subsystems::ai::agent::app_state {

namespace fs = std::filesystem;
using session::files::display_path;

namespace {

constexpr const char* kStateLog = "quovanta_lib::subsystems::ai::agent::app_state";

// A variable set to nothing still counts as given: it yields an empty string, not nullopt.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

bool exists_any(const fs::path& p) {
    // With the error code a path that cannot be examined counts as absent instead of throwing.
    std::error_code ec;
    return fs::exists(p, ec);
}

}  // namespace

ResolveInputs inputs_from_environment() {
    return {std::nullopt, env("QUOVANTA_SIDECAR_DIR"), env("CODEX_APP_SERVER_BIN"), env("QUOVANTA_MCP_BIN")};
}

base::Result<AppState> resolve_app_state(const fs::path& project_dir, const ResolveInputs& inputs) {
    fs::path program;
    if (inputs.program) {
        program = *inputs.program;
    } else {
        std::error_code ec;
        program = fs::read_symlink("/proc/self/exe", ec);
        if (ec) return std::unexpected(ai_error_code("failed to locate YVO executable", ec));
    }
    // Holds even when sidecar_dir replaces the program's folder below.
    if (!program.has_parent_path()) return std::unexpected(ai_error("YVO executable has no parent directory"));
    const fs::path executable_dir = inputs.sidecar_dir ? fs::path(*inputs.sidecar_dir) : program.parent_path();
    AppState state;
    state.codex_bin = inputs.codex_bin ? *inputs.codex_bin : display_path(executable_dir / kCodexProgram);
    // "/opt/q/codex" gives the folder "/opt/q"; a bare "codex" gives "", for which
    // session_search_path leaves PATH unchanged.
    const fs::path codex(state.codex_bin);
    // A bare name has an empty folder; only an empty path or a root has none.
    state.bin_dir = codex.empty() || codex == codex.root_path() ? executable_dir : codex.parent_path();
    state.mcp_dir = project_dir / "mcp";
    // The first candidate that exists wins; with none, the project's "mcp" set above stays, though
    // it does not exist.
    for (const fs::path& candidate : {project_dir / "mcp", project_dir / "binaries" / "mcp", project_dir / "bin" / "mcp"}) {
        if (exists_any(candidate)) {
            state.mcp_dir = candidate;
            break;
        }
    }
    state.mcp_bin = inputs.mcp_bin ? fs::path(*inputs.mcp_bin) : executable_dir / kMcpProgram;
    QV_INFO(kStateLog, "resolved headless agent paths", {"project_dir", display_path(project_dir)},
            {"executable_dir", display_path(executable_dir)}, {"codex_bin", state.codex_bin}, {"bin_dir", display_path(state.bin_dir)},
            {"mcp_dir", display_path(state.mcp_dir)}, {"mcp_bin", display_path(state.mcp_bin)});
    // The templates are only named here, so a missing one goes unnoticed at this point.
    const fs::path templates = project_dir / ".codex";
    state.config_default_template = templates / "config.toml.default.file";
    state.config_template = templates / "config.toml.file";
    state.agents_template = templates / "AGENTS.md.file";
    state.rules_template = templates / "rules" / "default.rules.file";
    return state;
}

}  // namespace quovanta::subsystems::ai::agent::app_state
