// The session configuration's TOML: any text read as a value; a value that
// reads and can be written reads back as the same value, and the
// normaliser's text normalises to itself. A block's lines are all entries,
// an opening line among them too, which is then output as an entry line and
// opens a block at the next normalisation: only such a text may change again.

#include "desktop/src/config/toml_value.hpp"
#include "desktop/src/subsystems/ai/agent/session/files/session_config.hpp"
#include "fuzz/support/check.hpp"

namespace {

std::string_view trimmed(std::string_view s) {
    constexpr std::string_view kBlanks = " \t\r\n\f\v";
    const auto first = s.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// Whether a block of the text holds a line that, as an entry, is an opening line.
bool block_holds_opening_line(std::string_view text) {
    bool in_block = false;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const std::string_view line = trimmed(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (!in_block) {
            in_block = line == "env = {";
        } else if (line == "}") {
            in_block = false;
        } else {
            std::string_view entry = line;
            while (!entry.empty() && entry.back() == ',') entry.remove_suffix(1);
            if (trimmed(entry) == "env = {") return true;
        }
    }
    return false;
}

}  // namespace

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
        FUZZ_CHECK(!twice || *twice == *normalized || block_holds_opening_line(text), "normalising twice changed the text");
    }
    return 0;
}
