// The SQL tokenizer (DEVORO): tokens cover the text in order with only white
// space between them, and every identifier it names quotes back to itself.

#include "DEVORO/src/tokenizer/tokenizer.hpp"
#include "fuzz/support/check.hpp"

#include <string>

using namespace devoro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    auto tokens = tokenizer::tokenize_bounded(text);
    if (!tokens) return 0;
    std::uint64_t previous_end = 0;
    for (const auto& token : *tokens) {
        FUZZ_CHECK(token.start >= previous_end && token.start < token.end && token.end <= size,
                   "token out of order or outside the text");
        FUZZ_CHECK(tokenizer::is_white_space_only(text.substr(previous_end, token.start - previous_end)),
                   "text between tokens that is not white space");
        previous_end = token.end;
        auto name = tokenizer::identifier_name(token, text);
        if (!name) continue;
        const std::string quoted = tokenizer::quote_identifier(*name, true);
        auto requoted = tokenizer::tokenize_bounded(quoted);
        FUZZ_CHECK(requoted && requoted->size() == 1, "a quoted identifier is not one token: " + quoted);
        FUZZ_CHECK(tokenizer::identifier_name(requoted->front(), quoted) == name,
                   "a quoted identifier names another: " + quoted);
    }
    FUZZ_CHECK(tokenizer::is_white_space_only(text.substr(previous_end)), "text after the last token");

    // The scanner on its own, without the bounds, finds the same tokens.
    std::uint64_t position = 0;
    for (const auto& token : *tokens) {
        auto next = tokenizer::next_token(text, position, false);
        FUZZ_CHECK(next && next->has_value() && **next == token, "token-by-token scan differs");
    }
    return 0;
}
