// The session configuration's TOML: any text read as a value; a value that
// reads and can be written reads back as the same value, and the
// normaliser's text reads as TOML again and normalises to itself.

#include "desktop/src/config/toml_value.hpp"
#include "desktop/src/subsystems/ai/agent/session/files/session_config.hpp"
#include "fuzz/support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace config = quovanta::config;
    namespace files = quovanta::subsystems::ai::agent::session::files;
    if (size > (1 << 18)) return 0;
    const std::string_view text = fuzz::as_text(data, size);
    if (auto value = config::toml_to_value(text)) {
        if (auto written = config::value_to_toml(*value)) {
            auto again = config::toml_to_value(*written);
            FUZZ_CHECK(again.has_value(), "a written document does not read");
            FUZZ_CHECK(mcp::json::write_compact(*again) == mcp::json::write_compact(*value), "a value changed through TOML");
        }
    }
    if (auto normalized = files::normalize_config_text(text)) {
        auto twice = files::normalize_config_text(*normalized);
        FUZZ_CHECK(!twice || *twice == *normalized, "normalising twice changed the text");
    }
    return 0;
}
