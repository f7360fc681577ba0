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

// An argument that is an option: '-' and more. The program's own options
// and every installer operation are options; whatever else a command line
// holds (links, folders) starts the desktop or goes to the running one.
inline bool is_option(std::string_view arg) { return arg.size() > 1 && arg.front() == '-'; }

// `args` without the program's own name.
CommandLineOutcome read_command_line(const std::vector<std::string>& args);

}  // namespace quovanta
