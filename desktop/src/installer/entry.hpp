#pragma once
// The installer operations the program's command line may name. Only the
// first argument is looked at: one of the five options is an installer
// operation (none of which this build carries yet: each is answered as an
// error); anything else, or no argument, starts the desktop.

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
