#pragma once
// The desktop program's own options, read once the installer operations
// have declined the command line: the usage text and the version, each
// printed without starting the desktop, and an option the program does not
// know, refused with a word of why. Links (quovanta:...) and other
// arguments start the desktop, or go to the running one.

#include <string>
#include <string_view>
#include <vector>

namespace quovanta {

struct CommandLineOutcome {
    enum class Kind { StartDesktop, Usage, Version, UnknownOption };
    Kind kind = Kind::StartDesktop;
    // What to print (standard output for the usage and the version,
    // standard error for a refusal) and the exit code.
    std::string text;
    int exit_code = 0;
};

// `args` without the program's own name.
CommandLineOutcome read_command_line(const std::vector<std::string>& args);

}  // namespace quovanta
