// The command environment reader (VODUZO_COMMAND_ENVIRONMENT). Checked: every
// refusal carries the variable's prefix; an accepted environment keeps the
// limits (256 variables, upper-case names, values of at most 16,000 bytes
// without control characters) and its revision text, which is itself an
// environment text, reads back to the same environment.

#include "fuzz/support/check.hpp"
#include "mount/src/commands_config/commands_config.hpp"

namespace cc = voduzo::commands_config;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    auto environment = cc::parse_command_environment(text);
    if (!environment) {
        FUZZ_CHECK(environment.error()->display().starts_with("VODUZO_COMMAND_ENVIRONMENT: "),
                   environment.error()->display());
        return 0;
    }
    FUZZ_CHECK(text.size() <= cc::kMaxEnvironmentBytes, "an environment over the limit was read");
    FUZZ_CHECK(environment->variables.size() <= cc::kMaxEnvironmentVariables, "too many variables");
    for (const auto& [name, value] : environment->variables) {
        FUZZ_CHECK(name.find_first_of("abcdefghijklmnopqrstuvwxyz") == std::string::npos, name);
        FUZZ_CHECK(value.size() <= cc::kMaxVariableValueBytes && !command_form::has_control_character(value),
                   value);
    }
    const std::string again_text = cc::environment_revision_json(*environment);
    auto again = cc::parse_command_environment(again_text);
    FUZZ_CHECK(again && *again == *environment, again_text);
    return 0;
}
