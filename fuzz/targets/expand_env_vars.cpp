// Environment references in path texts: both passes run over any text with a
// fixed table of variables; the percent pass never fails, the shell pass fails
// only naming a variable that is not set, and text without references stays.

#include "expand-env-vars/expand_env_vars.hpp"
#include "fuzz/support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    const expand_env_vars::Lookup lookup = [](std::string_view name) -> std::optional<std::string> {
        if (name == "HOME") return std::string("/home/u");
        if (name == "A") return std::string("$A%A%");
        if (name == "BAD") return std::string("\xff");
        return std::nullopt;
    };
    const std::string percent = expand_env_vars::expand_percent_references(text, lookup);
    if (text.find('%') == std::string_view::npos) FUZZ_CHECK(percent == text, "text without % changed");
    auto shell = expand_env_vars::expand_shell_references(text, lookup);
    if (text.find('$') == std::string_view::npos) FUZZ_CHECK(shell && *shell == text, "text without $ changed");
    if (!shell) FUZZ_CHECK(shell.error().name != "HOME" && shell.error().name != "A", "a set variable failed");
    (void)expand_env_vars::expand_env_vars(text, lookup);
    return 0;
}
