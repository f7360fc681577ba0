#pragma once
// The installer operations the program's command line may name, run before
// anything of the desktop is set up. Only the whole first argument selects
// one (compared exactly); anything else, or no argument, starts the
// desktop. The operations take positional arguments only, never prompt,
// and report through lines on the standard streams and the exit code.

#include <span>
#include <string>
#include <variant>

namespace quovanta::installer {

struct NotAnInstallerOperation {};
struct Handled {};
struct Failed {
    std::string text;
};
using Outcome = std::variant<NotAnInstallerOperation, Handled, Failed>;

// `args`: the command line without the program's name.
Outcome run_installer_command(std::span<const std::string> args);

}  // namespace quovanta::installer
