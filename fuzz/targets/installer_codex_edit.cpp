// The installer's managed block in a user's Codex config.toml: whatever the
// file holds, an install that goes ahead leaves every byte of the file as
// it was in front of the block, and removing again gives back the file
// byte for byte.

#include "fuzz/support/check.hpp"
#include "desktop/src/installer/codex/configure.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace codex = quovanta::installer::codex;
    using quovanta::installer::AgentAction;
    const std::string_view content = fuzz::as_text(data, size);
    constexpr std::string_view connector = "/opt/quovanta/bin/quovanta_mount_sql_mcp \"x\"";
    auto installed = codex::edit_config(AgentAction::Install, content, connector);
    (void)codex::edit_config(AgentAction::Remove, content, connector);
    if (!installed) return 0;
    FUZZ_CHECK(installed->starts_with(content), "the install changed the file's own bytes");
    auto removed = codex::edit_config(AgentAction::Remove, *installed, connector);
    FUZZ_CHECK(removed.has_value(), "the installed block cannot be removed: " + removed.error());
    FUZZ_CHECK(*removed == content, "removal does not give back the file");
    return 0;
}
