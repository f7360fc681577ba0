// The SQL formatter (DEVORO): its edits lie in order inside the document and
// change only white space, keeping every token and every line break; and a
// compound block whose statements were indented inside it stays so, however
// the formatter lays out the statements (or leaves them as written).

#include "DEVORO/src/formatting/formatting.hpp"
#include "DEVORO/src/text/text.hpp"
#include "DEVORO/src/tokenizer/tokenizer.hpp"
#include "fuzz/support/check.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

using namespace devoro;

namespace {

std::size_t line_breaks(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) ++n;
    }
    return n;
}

std::vector<std::string_view> token_texts(std::string_view text) {
    std::vector<std::string_view> out;
    std::uint64_t position = 0;
    for (;;) {
        auto token = tokenizer::next_token(text, position, false);
        if (!token || !token->has_value()) return out;
        out.push_back((*token)->text(text));
    }
}

// Applies edits that must be sorted, disjoint and inside the text, and each
// replace white space with white space without losing a line break.
std::string apply(std::string_view text, const std::vector<formatting::TextEdit>& edits) {
    std::string out;
    std::uint64_t copied = 0;
    for (const auto& edit : edits) {
        auto start = text::position_to_offset(text, edit.range.start);
        auto end = text::position_to_offset(text, edit.range.end);
        FUZZ_CHECK(start && end && *start <= *end && *start >= copied, "edit range out of order or not in the text");
        const std::string_view replaced = text.substr(*start, *end - *start);
        FUZZ_CHECK(tokenizer::is_white_space_only(replaced) && tokenizer::is_white_space_only(edit.new_text),
                   "an edit changes more than white space");
        FUZZ_CHECK(line_breaks(edit.new_text) >= line_breaks(replaced), "an edit removes a line break");
        out.append(text.substr(copied, *start - copied));
        out.append(edit.new_text);
        copied = *end;
    }
    out.append(text.substr(copied));
    return out;
}

// Compound blocks, told by their words alone: BEGIN ... END, WHILE/FOR ... DO
// ... END, LOOP ... END LOOP, REPEAT ... END REPEAT. CASE ... END is followed
// only so that its END closes nothing else. Lines starting with END or UNTIL
// close a block and may stand at its opening line's indentation.
enum class Opener { Block, Case };

struct LineStart {
    std::size_t indent = 0;
    std::size_t depth = 0;  // compound blocks open around the line's first token
    bool closes = false;    // the line starts with END
};

std::size_t indent_width(std::string_view text, std::uint64_t line_start, std::uint64_t token_start,
                         std::uint32_t tab_size) {
    std::size_t width = 0;
    for (auto i = line_start; i < token_start; ++i)
        width = text[i] == '\t' ? (width / tab_size + 1) * tab_size : width + 1;
    return width;
}

// For each line whose first token starts it (not inside a comment or literal
// that began on an earlier line): its indentation and the innermost compound
// block's opening line, checked to hold the line's statement further right.
// None when the text has no compound block or its words do not nest.
std::optional<std::vector<std::pair<std::size_t, std::size_t>>> nested_lines(std::string_view text,
                                                                             std::uint32_t tab_size) {
    auto tokens = tokenizer::tokenize_bounded(text);
    if (!tokens) return std::nullopt;
    auto significant = tokenizer::significant_tokens(*tokens);
    // (indentation of a line inside a block, indentation of the block's opening line)
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    struct Open {
        Opener kind;
        std::size_t line_indent;
    };
    std::vector<Open> stack;
    std::uint64_t line_start = 0;
    std::size_t current_indent = 0;
    std::uint64_t previous_end = 0;
    bool any_block = false;
    for (std::size_t i = 0; i < significant.size(); ++i) {
        const auto& token = *significant[i];
        // Where does the token's line start, and is the token the first on it?
        std::uint64_t start_of_line = token.start;
        while (start_of_line > 0 && text[start_of_line - 1] != '\n' && text[start_of_line - 1] != '\r') --start_of_line;
        const bool first_on_line = start_of_line >= previous_end && tokenizer::is_white_space_only(text.substr(
                                                                        start_of_line, token.start - start_of_line));
        if (start_of_line != line_start || i == 0) {
            line_start = start_of_line;
            current_indent = indent_width(text, start_of_line, token.start, tab_size);
        }
        auto is = [&](std::string_view word) { return tokenizer::is_keyword(token, text, word); };
        auto next_is = [&](std::string_view word) {
            return i + 1 < significant.size() && tokenizer::is_keyword(*significant[i + 1], text, word);
        };
        auto previous_is = [&](std::string_view word) {
            return i > 0 && tokenizer::is_keyword(*significant[i - 1], text, word);
        };
        if (first_on_line && !stack.empty() && stack.back().kind == Opener::Block && !is("END") && !is("UNTIL")) {
            pairs.emplace_back(current_indent, stack.back().line_indent);
        }
        previous_end = token.end;
        if (is("END")) {
            if (next_is("IF")) continue;
            if (stack.empty()) return std::nullopt;
            if (next_is("CASE") && stack.back().kind != Opener::Case) return std::nullopt;
            stack.pop_back();
        } else if (is("CASE") && !previous_is("END")) {
            stack.push_back({Opener::Case, current_indent});
        } else if ((is("BEGIN") || is("DO") || is("LOOP") || is("REPEAT")) && !previous_is("END")) {
            stack.push_back({Opener::Block, current_indent});
            any_block = true;
        }
    }
    if (!any_block) return std::nullopt;
    return pairs;
}

bool statements_inside_blocks(const std::vector<std::pair<std::size_t, std::size_t>>& pairs) {
    return std::all_of(pairs.begin(), pairs.end(), [](const auto& p) { return p.first > p.second; });
}

void check_format(std::string_view text, std::uint32_t tab_size, bool insert_spaces) {
    auto edits = formatting::format_document(text, std::nullopt, tab_size, insert_spaces);
    if (!edits) return;
    const std::string formatted = apply(text, *edits);
    FUZZ_CHECK(token_texts(formatted) == token_texts(text), "formatting changed the tokens");

    auto before = nested_lines(text, tab_size);
    if (before && statements_inside_blocks(*before)) {
        auto after = nested_lines(formatted, tab_size);
        FUZZ_CHECK(after && statements_inside_blocks(*after),
                   "a statement inside a compound block is no longer indented inside it:\n" + formatted);
    }

    // The same document as a range request over its whole text.
    auto end = text::offset_to_position(text, text.size());
    if (end) {
        auto ranged = formatting::format_document(text, TextRange{TextPosition{0, 0}, *end}, tab_size, insert_spaces);
        if (ranged) apply(text, *ranged);
    }
}

}  // namespace

// Indented by two and four spaces, and by tabs of a width the input chooses.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    check_format(text, 2, true);
    check_format(text, 4, true);
    check_format(text, 1 + size % formatting::kMaxTabSize, false);
    return 0;
}
