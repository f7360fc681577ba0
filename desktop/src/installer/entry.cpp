/*
 * Matches the first argument against a fixed list of options and turns a listed one into a Failed
 * text naming it.
 */
#include "desktop/src/installer/entry.hpp"

#include "base/json/writer.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace quovanta::installer {

Outcome run_installer_command(std::span<const std::string> args) {
    static constexpr std::array<std::string_view, 5> kOperations = {
        "--extract-application", "--install-mount-defaults", "--configure-mount-sql-codex",
        "--configure-mount-sql-claude", "--migrate-vscode-extensions"};
    if (args.empty() || !base::json::is_valid_utf8(args.front())) return NotAnInstallerOperation{};
    // The whole argument must match: "--install-mount-defaults=1" is not an installer operation.
    if (std::ranges::find(kOperations, std::string_view(args.front())) == kOperations.end())
        return NotAnInstallerOperation{};
    return Failed{args.front() + " is not yet available"};
}

}  // namespace quovanta::installer
