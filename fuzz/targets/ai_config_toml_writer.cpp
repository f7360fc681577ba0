// kestrune's session configuration: an update (the input's JSON, merged into
// a configuration as the app server's writes are, and filled in as the
// defaults are) and the TOML writer. What the writer gives reads back to the
// same value, and writing that again gives the same text: a store never
// makes the file unreadable or different.

#include "fuzz/support/check.hpp"
#include "desktop/src/config/toml_value.hpp"
#include "desktop/src/subsystems/ai/agent/session/files/session_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto incoming = mcp::json::read(fuzz::as_text(data, size), {.max_bytes = 1 << 16, .max_depth = 32});
    if (!incoming) return 0;
    namespace files = quovanta::subsystems::ai::agent::session::files;
    auto config = mcp::json::read(R"({"model":"m","projects":{"/home/u/O'Neil/app":{"trust_level":"trusted"}},)"
                                  R"("mcp_servers":{"quovanta_mcp":{"command":"/p","args":["a"]}}})");
    FUZZ_CHECK(config.has_value(), "the base configuration does not read");
    files::merge_config_value(*config, *incoming);
    files::fill_missing_config(*config, *incoming);
    for (const mcp::json::Value* value : {&*incoming, &*config}) {
        auto text = quovanta::config::value_to_toml(*value);
        if (!text) continue;
        auto back = quovanta::config::toml_to_value(*text);
        FUZZ_CHECK(back.has_value(), "stored TOML does not read back: " + *text);
        auto again = quovanta::config::value_to_toml(*back);
        FUZZ_CHECK(again.has_value() && *again == *text, "stored TOML reads back to another value: " + *text);
    }
    return 0;
}
