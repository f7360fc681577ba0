// Path arguments of the workspace tools: normalize_path_argument either
// refuses or gives a non-empty UTF-8 text without NUL; a relative result that
// check_relative_path accepts has no ".." component; line selection never
// fails for a start within the text.

#include "base/json/writer.hpp"
#include "fuzz/support/check.hpp"
#include "product-mcp/src/tools/shared/paths.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    using namespace mcp::tools::shared;
    auto normalized = normalize_path_argument(text);
    if (normalized) {
        FUZZ_CHECK(!normalized->empty(), "an empty path was accepted");
        FUZZ_CHECK(base::json::is_valid_utf8(*normalized), "a normalized path is not UTF-8");
        FUZZ_CHECK(normalized->find('\0') == std::string::npos, "a normalized path holds NUL");
        if (auto rel = check_relative_path(*normalized)) {
            for (const auto& part : *rel) FUZZ_CHECK(part != "..", "a relative path escapes: " + *normalized);
        }
    }
    if (base::json::is_valid_utf8(text)) {
        auto lines = select_lines(text, "f", 1, std::nullopt);
        FUZZ_CHECK(lines.has_value(), "line 1 of a text is refused");
    }
    return 0;
}
