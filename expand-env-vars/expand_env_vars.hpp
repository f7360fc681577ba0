#pragma once
// Expansion of environment references in path texts, in two passes:
// - the percent pass: %NAME% replaced by the variable's value, or by nothing
//   when it is not set, has an empty or "="-holding name, or is not UTF-8; a
//   "%" without a closing one stays. Never fails.
// - the shell pass: $NAME, ${NAME}, ${NAME:-DEFAULT}, $$, and a leading "~"
//   (alone or before a "/") for the home folder. An unset variable without a
//   default fails, naming the variable.
// `expand_env_vars` picks the pass by the first character: "%" the percent
// pass, anything else the shell pass (with "~" only for texts starting so).

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace expand_env_vars {

// The value of a variable, or none when it is not set.
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

// Reads the process environment.
Lookup process_environment();

std::string expand_percent_references(std::string_view text, const Lookup& lookup = process_environment());

struct ShellLookupError {
    std::string name;
    bool not_unicode = false;  // set but not UTF-8
    std::string value;         // the value, when not_unicode
    // "error looking key 'NAME' up: environment variable not found" and the like.
    std::string display() const;
};

std::expected<std::string, ShellLookupError> expand_shell_references(std::string_view text,
                                                                     const Lookup& lookup = process_environment());

// "~" or "~/..." with the home folder put in; other texts unchanged.
std::string expand_tilde(std::string_view text, const std::optional<std::string>& home);

// The combined expansion; failures read
// "failed to expand shell path <text>: <lookup error>".
std::expected<std::string, std::string> expand_env_vars(std::string_view text,
                                                        const Lookup& lookup = process_environment());

}  // namespace expand_env_vars
