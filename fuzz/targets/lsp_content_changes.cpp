// Incremental document edits: the input is a text, a NUL byte and a JSON array
// of content changes. The result is unknown or within 256 KiB, and replacing
// the whole text always gives exactly the new text.

#include <boost/json/array.hpp>

#include "DEVORO/src/lsp/params/params.hpp"
#include "DEVORO/src/lsp/server/server.hpp"
#include "fuzz/support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace devoro::lsp;
    const auto input = fuzz::as_text(data, size);
    const auto split = input.find('\0');
    if (split == std::string_view::npos) return 0;
    const std::string text(input.substr(0, split));
    auto value = parse_message_body(input.substr(split + 1));
    if (!value) return 0;
    boost::json::object params{{"textDocument", boost::json::object{{"uri", "u"}, {"version", 1}}},
                               {"contentChanges", std::move(*value)}};
    auto change = change_from_json(std::move(params));
    if (!change) return 0;
    auto changes = change->contentChanges;
    const auto result = apply_content_changes(text, std::move(change->contentChanges));
    if (result) FUZZ_CHECK(result->size() <= kMaxDocumentBytes, "a text past the document bound");
    if (!changes.empty() && !changes.back().range &&
        !changes.back().rangeLength && result) {
        FUZZ_CHECK(*result == changes.back().text, "a full replacement that is not the new text");
    }
    return 0;
}
