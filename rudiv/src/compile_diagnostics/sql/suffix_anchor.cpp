/*
 * Ties the source text that follows the embedded SQL to its copy in the generated source, so that
 * generated line numbers past that point can be related to the user's lines.
 * anchor_generated_suffix starts from the processor's last expansion and checks in turn the
 * statement it points to, the copied suffix, the comment that repeats the statement, and the call
 * block between that comment and the suffix. The text checks come before the first change to the
 * processor; after them it closes the input and output files and adds an expansion for the
 * generated lines.
 */
#include "rudiv/src/compile_diagnostics/sql/sql.hpp"

#include <algorithm>

namespace rudiv::compile_diagnostics::sql {
namespace {

using Failure = std::unexpected<std::string>;

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The words are views into `text` and stay valid only as long as its characters do. Line ends
// separate words like blanks, so two neighbouring words may come from different lines.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && ascii_space(text[i])) ++i;
        const auto start = i;
        while (i < text.size() && !ascii_space(text[i])) ++i;
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

std::string_view without_leading_blanks(std::string_view line) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    return line;
}

// Line `n` (1-based) of an LF-separated text without its LF, and the offset after its LF.
struct Line {
    std::string_view text;
    std::size_t end;  // offset just after the line's LF (or the text's end)
};
std::optional<Line> line_at(std::string_view text, std::uint64_t n) {
    std::size_t start = 0;
    for (std::uint64_t i = 1; i < n; ++i) {
        const auto lf = text.find('\n', start);
        if (lf == std::string_view::npos || lf + 1 >= text.size()) return std::nullopt;
        start = lf + 1;
    }
    if (start >= text.size()) return std::nullopt;
    const auto lf = text.find('\n', start);
    if (lf == std::string_view::npos) return Line{text.substr(start), text.size()};
    return Line{text.substr(start, lf - start), lf + 1};
}

std::uint64_t line_count(std::string_view text) {
    if (text.empty()) return 0;
    // An unterminated last line counts too, so "a\nb" and "a\nb\n" both give 2.
    return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')) + (text.back() == '\n' ? 0 : 1);
}

bool is_digits(std::string_view w) {
    return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_host_variable(std::string_view w) {
    if (w.size() < 2 || w[0] != ':') return false;
    const auto ident_start = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!ident_start(w[1])) return false;
    return std::all_of(w.begin() + 2, w.end(), [&](char c) { return ident_start(c) || (c >= '0' && c <= '9'); });
}

// "EXEC SQL VALUES <digits> INTO :<identifier>" without its ";".
std::optional<std::string_view> anchor_statement(std::string_view line) {
    line = without_leading_blanks(line);
    // The semicolon must be the very last character, so a trailing blank or a CR left before the
    // LF rejects the line.
    if (line.empty() || line.back() != ';') return std::nullopt;
    const auto statement = line.substr(0, line.size() - 1);
    const auto w = words(statement);
    // Blanks must separate the six words: "EXEC SQL VALUES 1 INTO :rc" passes, while "INTO:rc"
    // leaves five words and fails.
    if (w.size() != 6 || !ascii_iequals(w[0], "EXEC") || !ascii_iequals(w[1], "SQL") ||
        !ascii_iequals(w[2], "VALUES") || !is_digits(w[3]) || !ascii_iequals(w[4], "INTO") || !is_host_variable(w[5]))
        return std::nullopt;
    // The view keeps the inner spacing as written, because the caller compares it byte for byte
    // with the generated comment.
    return statement;
}

// Case is ignored but spacing is not: a second blank between two words makes the line count as
// another SQL statement for the caller.
bool is_declaration_statement(std::string_view line) {
    std::string upper(line);
    for (auto& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return upper == "EXEC SQL BEGIN DECLARE SECTION;" || upper == "EXEC SQL END DECLARE SECTION;" ||
           upper == "EXEC SQL INCLUDE SQLCA;";
}

bool has_embedded_sql(std::string_view text) {
    const auto w = words(text);
    for (std::size_t i = 0; i + 1 < w.size(); ++i)
        if (ascii_iequals(w[i], "EXEC") && ascii_iequals(w[i + 1], "SQL")) return true;
    return false;
}

}  // namespace

// Accepts one balanced brace block with nothing but blanks around it. Braces in literals and
// comments do not count, so `{ f("}"); }` is closed, while `{ } x` is refused for the text after
// it. A backslash outside literals and comments, or the start of a raw string, is refused because
// the scan does not model it.
bool is_closed_call_block(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && ascii_space(text[i])) ++i;
    if (i == text.size() || text[i] != '{') return false;
    int depth = 0;
    bool closed = false;
    while (i < text.size() && !closed) {
        const char c = text[i];
        if (c == '"' || c == '\'') {
            for (++i;; ++i) {
                if (i >= text.size() || text[i] == '\n' || text[i] == '\r') return false;
                if (text[i] == '\\') {
                    if (i + 1 >= text.size() || text[i + 1] == '\n' || text[i + 1] == '\r') return false;
                    // Steps over the escaped character, so an escaped quote does not end the
                    // literal.
                    ++i;
                } else if (text[i] == c) {
                    break;
                }
            }
            ++i;
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            while (i < text.size() && text[i] != '\n') ++i;
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            const auto close = text.find("*/", i + 2);
            if (close == std::string_view::npos) return false;
            i = close + 2;
        } else if (c == '\\' || (c == 'R' && i + 1 < text.size() && text[i + 1] == '"')) {
            return false;
        } else {
            // Nesting of 32 is accepted; the 33rd open brace is refused.
            if (c == '{' && ++depth > 32) return false;
            if (c == '}') closed = --depth == 0;
            ++i;
        }
    }
    if (!closed) return false;
    for (; i < text.size(); ++i)
        if (!ascii_space(text[i])) return false;
    return true;
}

std::expected<SuffixAnchor, std::string> anchor_generated_suffix(SqlProcessor& processor, std::string_view p,
                                                                 std::string_view g) {
    if (processor.expansions.empty()) return Failure("Missing SQL anchor.");
    // A copy, because the push_back further down may reallocate the vector.
    const auto anchor = processor.expansions.back();
    const auto i_line = anchor.input_line, f = anchor.first_output_line;
    // The anchor must belong to a real input line and cover one output line, since the repeated
    // statement is looked up at fixed offsets from it.
    if (i_line == 0 || f == 0 || anchor.last_output_line != f) return Failure("Unsupported SQL suffix anchor.");
    const auto statement_line = line_at(p, i_line);
    if (!statement_line) return Failure("SQL anchor exceeds the protected source.");
    const auto statement = anchor_statement(statement_line->text);
    if (!statement || statement_line->end >= p.size()) return Failure("Unsupported original SQL suffix statement.");
    // Line i_line was found above, so the earlier lines exist and line_at can be dereferenced
    // without a check.
    for (std::uint64_t n = 1; n < i_line; ++n) {
        const auto line = without_leading_blanks(line_at(p, n)->text);
        const auto w = words(line);
        if (w.size() >= 2 && ascii_iequals(w[0], "EXEC") && ascii_iequals(w[1], "SQL") &&
            !is_declaration_statement(line))
            return Failure("Additional SQL statements are outside the finite suffix profile.");
    }
    const auto suffix = p.substr(statement_line->end);
    if (words(suffix).empty() || has_embedded_sql(suffix) || g.size() < suffix.size() || !g.ends_with(suffix))
        return Failure("The original SQL suffix was not copied exactly.");
    const auto suffix_at = g.size() - suffix.size();
    // The first occurrence must be the tail itself and begin at a line start; otherwise the suffix
    // could be paired with the wrong generated line.
    if (g.find(suffix) != suffix_at || (suffix_at > 0 && g[suffix_at - 1] != '\n'))
        return Failure("Ambiguous SQL suffix occurrence.");
    constexpr std::string_view kComment = "The native SQL comment does not match the protected statement.";
    const auto open = line_at(g, f);
    const auto text = line_at(g, f + 1);
    const auto close = line_at(g, f + 2);
    // The comment takes three whole lines, f to f + 2. Requiring it to end at or before the suffix
    // also keeps the length of the block below from wrapping around.
    if (!open || !text || !close || open->text != "/***$$$" || g[open->end - 1] != '\n' || text->text != *statement ||
        g[text->end - 1] != '\n' || close->text != "$$$***/" || g[close->end - 1] != '\n' || close->end > suffix_at)
        return Failure(std::string(kComment));
    const auto block = g.substr(close->end, suffix_at - close->end);
    if (block.empty() || !is_closed_call_block(block))
        return Failure("Unclosed or unsupported generated SQL call block.");
    // The suffix begins at a line start, so the number of LFs before it is the number of generated
    // lines before it.
    const auto before_suffix = static_cast<std::uint64_t>(std::count(g.begin(), g.begin() + suffix_at, '\n'));
    auto* input = file_with_id(processor, kInputFileId);
    if (!input) return Failure("Missing protected SQL input.");
    input->closed = 1;
    input->line_count = line_count(p);
    if (auto ok = check_expansion_map(processor); !ok) return Failure(ok.error());
    processor.expansions.push_back(SqlExpansion{0, f + 2, before_suffix});
    auto* output = file_with_id(processor, kOutputFileId);
    if (!output) return Failure("Missing collected SQL output.");
    output->closed = 1;
    output->line_count = line_count(g);
    if (auto ok = check_expansion_map(processor); !ok) return Failure(ok.error());
    return SuffixAnchor{i_line + 1, before_suffix + 1, line_count(g)};
}

}  // namespace rudiv::compile_diagnostics::sql
