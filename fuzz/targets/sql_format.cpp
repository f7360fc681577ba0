// The SQL formatter (DEVORO): its edits lie in order inside the document and
// change only white space, keeping every token and every line break; and a
// statement it does not lay out never ends up outside the compound block
// around it because it re-indented the block's opening line.

#include "DEVORO/src/formatting/formatting.hpp"
#include "DEVORO/src/statements/script/script.hpp"
#include "DEVORO/src/text/text.hpp"
#include "DEVORO/src/tokenizer/tokenizer.hpp"
#include "fuzz/support/check.hpp"

#include <algorithm>
#include <initializer_list>
#include <map>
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

// Tokens as the script reads them, comments included: a terminator set by a
// directive ("--#SET TERMINATOR @") is a token of its own even inside a word.
// Each token comes with the terminator in force at it. Nothing when the text
// cannot be read to its end.
struct ScriptToken {
    SqlToken token;
    char32_t stop;
};
std::optional<std::vector<ScriptToken>> script_tokens(std::string_view text) {
    std::vector<ScriptToken> out;
    char32_t stop = tokenizer::kNoStop;
    for (std::uint64_t position = 0;;) {
        auto token = tokenizer::next_token(text, position, false, stop);
        if (!token) return std::nullopt;
        if (!token->has_value()) return out;
        out.push_back({**token, stop});
        if ((*token)->is_comment()) {
            if (auto directive = statements::script::parse_terminator_directive(text, **token, "");
                directive && *directive)
                stop = **directive;
        }
    }
}

std::vector<std::string_view> token_texts(std::string_view text) {
    std::vector<std::string_view> out;
    auto tokens = script_tokens(text);
    if (!tokens) return out;
    for (const auto& t : *tokens) out.push_back(t.token.text(text));
    return out;
}

// Applies edits that must be sorted, disjoint and inside the text, and each
// replace white space with white space without losing a line break.
std::string apply_edits(std::string_view text, const std::vector<formatting::TextEdit>& edits) {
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

// Compound statements, told by their words: BEGIN ... END (a statement of
// its own, or the body of a routine or handler; a routine is defined at the
// top level only, and a DECLARE holds a body only when it declares a handler,
// so "CREATE ... BEGIN" inside a block and "DECLARE x BEGIN" are each one
// statement, whose lines move with its first line), WHILE/FOR ... DO ... END
// WHILE/FOR, LOOP ... END LOOP, REPEAT ... END REPEAT, each at the start of a
// statement (after a label, if any). CASE ... END is followed only so that its
// END closes nothing else; any other END closes a block only where a
// statement starts, as the formatter reads it ("<END" is a statement). Lines
// starting with END or UNTIL close a block and may stand at its opening
// line's indentation.
enum class Opener { Begin, Do, Loop, Repeat, Case };

constexpr std::size_t kNoLine = static_cast<std::size_t>(-1);

std::size_t indent_width(std::string_view text, std::uint64_t line_start, std::uint64_t token_start,
                         std::uint32_t tab_size) {
    std::size_t width = 0;
    for (auto i = line_start; i < token_start; ++i)
        width = text[i] == '\t' ? (width / tab_size + 1) * tab_size : width + 1;
    return width;
}

// Lines named by their first token (its index among the significant tokens,
// the same in a text and in its formatted form) when nothing but white space
// stands before it on its line.
struct BlockLayout {
    std::map<std::size_t, std::size_t> indent;        // a line's first token -> the line's indentation
    std::map<std::size_t, std::uint64_t> line_start;  // a line's first token -> the offset of the line
    // (a line inside a compound block, the block's opening line)
    std::vector<std::pair<std::size_t, std::size_t>> nested;
};

// None when the text has no compound block or its words do not nest (every
// block closed, no END without a block).
std::optional<BlockLayout> block_layout(std::string_view text, std::uint32_t tab_size) {
    auto read = script_tokens(text);
    if (!read) return std::nullopt;
    std::vector<SqlToken> tokens;
    std::vector<char32_t> stops;  // the terminator in force at each token
    for (const auto& t : *read) {
        if (t.token.is_comment()) continue;
        tokens.push_back(t.token);
        stops.push_back(t.stop);
    }
    std::vector<const SqlToken*> significant;
    for (const auto& token : tokens) significant.push_back(&token);
    BlockLayout layout;
    struct Open {
        Opener kind;
        std::size_t line;
    };
    std::vector<Open> stack;
    std::uint64_t line_start = 0;
    std::size_t line = kNoLine;  // the current line's first token, when it has a clean start
    std::uint64_t previous_end = 0;
    bool any_block = false;
    bool statement_start = true;      // the next token starts a statement
    std::optional<std::size_t> head;  // the first word of the current statement
    bool handler = false;             // the current statement declares a handler
    for (std::size_t i = 0; i < significant.size(); ++i) {
        const auto& token = *significant[i];
        std::uint64_t start_of_line = token.start;
        while (start_of_line > 0 && text[start_of_line - 1] != '\n' && text[start_of_line - 1] != '\r') --start_of_line;
        if (start_of_line != line_start || i == 0) {
            line_start = start_of_line;
            const bool clean = start_of_line >= previous_end &&
                               tokenizer::is_white_space_only(text.substr(start_of_line, token.start - start_of_line));
            line = clean ? i : kNoLine;
            if (clean) {
                layout.indent[i] = indent_width(text, start_of_line, token.start, tab_size);
                layout.line_start[i] = start_of_line;
            }
        }
        auto is = [&](std::string_view word) { return tokenizer::is_keyword(token, text, word); };
        auto next_is = [&](std::string_view word) {
            return i + 1 < significant.size() && tokenizer::is_keyword(*significant[i + 1], text, word);
        };
        auto head_is = [&](std::string_view word) {
            return head && tokenizer::is_keyword(*significant[*head], text, word);
        };
        if (line == i && !stack.empty() && stack.back().kind != Opener::Case && stack.back().line != kNoLine &&
            !is("END") && !is("UNTIL")) {
            layout.nested.emplace_back(i, stack.back().line);
        }
        previous_end = token.end;

        const bool starts = statement_start;
        statement_start = false;
        if (starts) {
            // A label ("name:") leaves the statement start to what follows it.
            if (token.is_word() && i + 1 < significant.size() && significant[i + 1]->is_character(U':')) {
                ++i;
                statement_start = true;
                continue;
            }
            head = i;
            handler = false;
        }
        if (head_is("DECLARE") && is("HANDLER")) handler = true;
        auto push = [&](Opener kind) {
            stack.push_back({kind, line});
            any_block = any_block || kind != Opener::Case;
            statement_start = kind != Opener::Case;
        };
        auto pop = [&](std::initializer_list<Opener> kinds) {
            if (stack.empty() || std::find(kinds.begin(), kinds.end(), stack.back().kind) == kinds.end()) return false;
            stack.pop_back();
            return true;
        };
        if (token.is_character(U';') || (stops[i] != tokenizer::kNoStop && token.is_character(stops[i]))) {
            statement_start = true;
            head.reset();
            handler = false;
        } else if (is("END") && (starts || (!stack.empty() && stack.back().kind == Opener::Case))) {
            bool ok = true;
            if (next_is("IF")) ok = true;
            else if (next_is("LOOP")) ok = pop({Opener::Loop});
            else if (next_is("WHILE") || next_is("FOR")) ok = pop({Opener::Do});
            else if (next_is("REPEAT")) ok = pop({Opener::Repeat});
            else if (next_is("CASE")) ok = pop({Opener::Case});
            else ok = pop({Opener::Begin, Opener::Case});
            if (!ok) return std::nullopt;
            if (next_is("IF") || next_is("LOOP") || next_is("WHILE") || next_is("FOR") || next_is("REPEAT") ||
                next_is("CASE")) {
                ++i;  // the word after END belongs to it
            }
        } else if (is("CASE")) {
            push(Opener::Case);
        } else if (is("BEGIN") && (starts || (head_is("CREATE") && stack.empty()) || (head_is("DECLARE") && handler))) {
            push(Opener::Begin);
        } else if (is("DO") && (head_is("WHILE") || head_is("FOR"))) {
            push(Opener::Do);
        } else if ((is("LOOP") || is("REPEAT")) && starts) {
            push(is("LOOP") ? Opener::Loop : Opener::Repeat);
        } else if (is("THEN") || is("ELSE")) {
            statement_start = true;
        }
    }
    if (!any_block || !stack.empty()) return std::nullopt;
    return layout;
}

// A statement the formatter leaves where it was while it moves the opening
// line of the block around it must not end up at or left of that line, when
// it stood further right before.
void check_blocks(std::string_view text, const std::string& formatted, std::uint32_t tab_size) {
    auto before = block_layout(text, tab_size);
    auto after = block_layout(formatted, tab_size);
    if (!before || !after) return;
    for (const auto& [inner, opening] : after->nested) {
        const auto inner_after = after->indent.at(inner);
        const auto opening_after = after->indent.at(opening);
        if (inner_after > opening_after) continue;
        const auto inner_before = before->indent.find(inner);
        const auto opening_before = before->indent.find(opening);
        if (inner_before == before->indent.end() || opening_before == before->indent.end()) continue;
        const bool kept = inner_before->second == inner_after;
        const bool moved = opening_before->second != opening_after;
        const bool was_inside = inner_before->second > opening_before->second;
        auto line_at = [&formatted](std::uint64_t start) {
            return formatted.substr(start, formatted.find_first_of("\r\n", start) - start);
        };
        FUZZ_CHECK(!(kept && moved && was_inside),
                   "a statement left in place now stands outside the re-indented block around it:\n" +
                       line_at(after->line_start.at(opening)) + "\n" + line_at(after->line_start.at(inner)) +
                       "\n(tab size " + std::to_string(tab_size) + ")");
    }
}

void check_format(std::string_view text, std::uint32_t tab_size, bool insert_spaces) {
    auto edits = formatting::format_document(text, std::nullopt, tab_size, insert_spaces);
    if (!edits) return;
    const std::string formatted = apply_edits(text, *edits);
    FUZZ_CHECK(token_texts(formatted) == token_texts(text), "formatting changed the tokens");

    check_blocks(text, formatted, tab_size);

    // The same document as a range request over its whole text.
    auto end = text::offset_to_position(text, text.size());
    if (end) {
        auto ranged = formatting::format_document(text, TextRange{TextPosition{0, 0}, *end}, tab_size, insert_spaces);
        if (ranged) apply_edits(text, *ranged);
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
