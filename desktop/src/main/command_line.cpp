#include "desktop/src/main/command_line.hpp"

#include "desktop/src/packages/application/manifest.hpp"

namespace quovanta {

namespace {

constexpr std::string_view kUsage =
    "Usage: quovanta [quovanta:LINK]\n"
    "       quovanta INSTALLER-OPERATION ARGUMENTS...\n"
    "\n"
    "Starts the Quovanta desktop, or hands LINK to the desktop already running\n"
    "for this user. The installer operations are listed in docs/desktop.md.\n"
    "\n"
    "  -h, --help     print this text and exit\n"
    "      --version  print the version and exit\n";

}  // namespace

CommandLineOutcome read_command_line(const std::vector<std::string>& args) {
    using Kind = CommandLineOutcome::Kind;
    for (const auto& arg : args) {
        if (arg == "-h" || arg == "--help") return {Kind::Usage, std::string(kUsage), 0};
        if (arg == "--version")
            return {Kind::Version, "quovanta " + std::string(application::kDesktopVersion) + "\n", 0};
        // A link or a folder of a second start is the desktop's; an option
        // that is neither the program's nor an installer operation is a
        // mistake worth saying, not a start.
        if (is_option(arg))
            return {Kind::UnknownOption,
                    "quovanta: unknown option '" + arg + "'\nTry 'quovanta --help' for the options.\n", 2};
    }
    return {};
}

}  // namespace quovanta
