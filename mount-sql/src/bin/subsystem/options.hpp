#pragma once
// The command line of `plovern`: two optional paths with environment
// fallbacks (the command line wins), `--help` and `--version`.

#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace mount_sql::bin::subsystem {

struct Options {
    std::optional<std::string> runtime_dir;
    std::optional<std::string> mount_directory;
};

// What the parser decided: run with the options, or end at once with a text
// for standard output (help, version; status 0) or standard error (usage
// error; status 2).
struct EarlyExit {
    int status;
    std::string text;
};

// The arguments after the program name, with each option's environment
// fallback appended when the command line does not give it.
std::vector<std::string> augment_args(std::span<const char* const> args);

// Reads the augmented arguments into `Options`.
std::variant<Options, EarlyExit> options_from_matches(const std::vector<std::string>& args);

std::variant<Options, EarlyExit> parse_options(int argc, const char* const* argv);

}  // namespace mount_sql::bin::subsystem
