#include "desktop/src/installer/entry.hpp"

#include "base/json/writer.hpp"
#include "desktop/src/installer/claude/configure.hpp"
#include "desktop/src/installer/codex/configure.hpp"
#include "desktop/src/installer/extract.hpp"
#include "desktop/src/installer/mount_defaults.hpp"
#include "desktop/src/installer/user_check.hpp"
#include "desktop/src/installer/vscode/migration.hpp"

#include <optional>
#include <string_view>

namespace quovanta::installer {

namespace {

Outcome from(const std::expected<void, std::string>& done) {
    if (!done) return Failed{done.error()};
    return Handled{};
}

std::optional<AgentAction> action_of(const std::string& word) {
    if (word == "install") return AgentAction::Install;
    if (word == "remove") return AgentAction::Remove;
    return std::nullopt;
}

Outcome agent_operation(std::span<const std::string> args, std::string_view agent, bool codex) {
    if (args.size() != 3)
        return Failed{std::string(args.front()) + " requires install|remove and the absolute installed connector path"};
    auto action = action_of(args[1]);
    if (!action) return Failed{std::string(agent) + " registration action must be install or remove"};
    if (codex) return from(codex::configure(*action, args[2]));
    claude::configure(*action, args[2]);
    return Handled{};
}

Outcome mount_defaults(std::span<const std::string> args) {
    if (args.size() != 2) return Failed{"--install-mount-defaults requires a defaults directory"};
    if (auto user = require_interactive_user(); !user) return Failed{user.error()};
    auto target = mount_storage_folder();
    if (!target) return Failed{target.error()};
    return from(install_mount_defaults(args[1], *target));
}

Outcome vscode_migration(std::span<const std::string> args) {
    const bool with_profile = args.size() == 5 && args[3] == "--profile";
    if (args.size() != 3 && !with_profile)
        return Failed{"--migrate-vscode-extensions requires a payload directory, VS Code CLI path, and optional --profile name"};
    std::optional<std::string> profile;
    if (with_profile) profile = args[4];
    return from(migrate_vscode_extensions(args[1], args[2], profile));
}

}  // namespace

Outcome run_installer_command(std::span<const std::string> args) {
    if (args.empty() || !base::json::is_valid_utf8(args.front())) return NotAnInstallerOperation{};
    const std::string_view option = args.front();
    if (option == "--extract-application") {
        if (args.size() != 3) return Failed{"--extract-application requires an archive path and destination path"};
        return from(extract_application(args[1], args[2]));
    }
    if (option == "--install-mount-defaults") return mount_defaults(args);
    if (option == "--configure-mount-sql-codex") return agent_operation(args, "Codex", true);
    if (option == "--configure-mount-sql-claude") return agent_operation(args, "Claude", false);
    if (option == "--migrate-vscode-extensions") return vscode_migration(args);
    return NotAnInstallerOperation{};
}

}  // namespace quovanta::installer
