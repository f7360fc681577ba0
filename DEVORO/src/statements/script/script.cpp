/*
 * Cuts a script into statement spans at a terminator that a comment such as "--#SET TERMINATOR @"
 * can change on the way. split_script takes one token at a time and first asks
 * parse_terminator_directive about it; other tokens are tested as terminator, then for nesting and
 * content. Semicolon text is gathered from chunk_start and handed to split_semicolon_statements in
 * one piece, while other terminators add their spans directly. An error drops the spans found so
 * far. A list is complete only when the end of the text was reached.
 */
#include "DEVORO/src/statements/script/script.hpp"

#include "DEVORO/src/tokenizer/tokenizer.hpp"

namespace devoro::statements::script {
namespace {

constexpr bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The next piece of `text` between ASCII whitespace, starting at `offset`.
std::optional<std::string_view> next_piece(std::string_view text, std::size_t& offset) {
    while (offset < text.size() && is_ascii_space(text[offset])) ++offset;
    if (offset >= text.size()) return std::nullopt;
    const std::size_t start = offset;
    while (offset < text.size() && !is_ascii_space(text[offset])) ++offset;
    // `offset` now stands just past the piece, so repeated calls with the same variable walk
    // through the words in order.
    return text.substr(start, offset - start);
}

// The token is the first thing on its line (only whitespace before it, including
// the line prefix when the line starts before the text).
bool starts_its_line(std::string_view text, std::uint64_t token_start, std::string_view line_prefix) {
    std::size_t line_start = static_cast<std::size_t>(token_start);
    while (line_start > 0 && text[line_start - 1] != '\n' && text[line_start - 1] != '\r') --line_start;
    const std::string_view before = text.substr(line_start, static_cast<std::size_t>(token_start) - line_start);
    if (!tokenizer::is_white_space_only(before)) return false;
    // The prefix matters only on the first line of the text; after a line break it belongs to
    // another line.
    if (line_start == 0 && !line_prefix.empty() && !tokenizer::is_white_space_only(line_prefix)) return false;
    return true;
}

SqlStatementError unclosed_error(const SqlToken& token, std::string_view text) {
    if (token.is(SqlTokenKind::DelimitedIdentifier)) return SqlStatementError::UnclosedIdentifier;
    if (token.is(SqlTokenKind::StringLiteral)) return SqlStatementError::UnclosedString;
    return SqlStatementError::UnclosedComment;
}

// A token left open at the end of the text; line comments are never open.
bool is_unclosed(const SqlToken& token, std::string_view text) {
    if (token.closed) return false;
    if (token.is_comment()) return token.text(text).starts_with("/*");
    return true;
}

using DirectiveResult = std::expected<std::optional<char32_t>, SqlStatementError>;

// A success that holds no character, which callers must tell apart from an error. The in-place
// form makes nullopt the inner optional.
DirectiveResult not_directive() { return DirectiveResult(std::in_place, std::nullopt); }

}  // namespace

// Only these five single-byte characters can end statements. Letters, digits, quotes, ";;" and
// characters of several UTF-8 bytes give none.
std::optional<char32_t> terminator_character(std::string_view word) {
    if (word.size() != 1) return std::nullopt;
    switch (word[0]) {
        case '!':
        case ';':
        case '@':
        case '^':
        case '~':
            return static_cast<char32_t>(word[0]);
        default:
            return std::nullopt;
    }
}

std::expected<std::optional<char32_t>, SqlStatementError> parse_terminator_directive(std::string_view text,
                                                                                     const SqlToken& token,
                                                                                     std::string_view line_prefix) {
    // The end is compared with the text size first, so that the slice below stays within the text.
    if (!token.is_comment() || token.end > text.size()) return not_directive();
    const std::string_view comment = token.text(text);
    if (!comment.starts_with("--")) return not_directive();
    // Behind other code on its line, as in "a --#SET TERMINATOR @", the same words are an ordinary
    // comment.
    if (!starts_its_line(text, token.start, line_prefix)) return not_directive();

    const std::string_view body = comment.substr(2);
    std::size_t offset = 0;
    const auto set = next_piece(body, offset);
    if (!set || !tokenizer::equals_ignore_ascii_case(*set, "#SET")) return not_directive();
    const auto keyword = next_piece(body, offset);
    if (!keyword || !tokenizer::equals_ignore_ascii_case(*keyword, "TERMINATOR")) return not_directive();

    // From here on the comment is a directive and any fault is an error.
    if (comment.size() > kMaxDirectiveBytes) return std::unexpected(SqlStatementError::UnsupportedTerminator);
    const auto value = next_piece(body, offset);
    if (!value) return std::unexpected(SqlStatementError::UnsupportedTerminator);
    const auto terminator = terminator_character(*value);
    if (!terminator) return std::unexpected(SqlStatementError::UnsupportedTerminator);
    // A further word after the character is an error, not a remark to be ignored.
    if (next_piece(body, offset)) return std::unexpected(SqlStatementError::UnsupportedTerminator);
    return std::optional<char32_t>{*terminator};
}

// `pending` bars a directive until the first terminator has passed, just as content does, for a
// statement that was already open before this text. With `stop_at` the split ends at the first
// terminator that starts at or after that offset: with terminators at 1 and 6 and a stop at 4, it
// ends at 6.
std::expected<SpanList, SqlStatementError> split_script(std::string_view text, char32_t terminator,
                                                        std::string_view line_prefix, bool pending,
                                                        std::optional<std::uint64_t> stop_at) {
    SpanList list;
    std::uint64_t chunk_start = 0;
    // Depth serves the nesting limit alone; a terminator inside parentheses still ends the
    // statement.
    std::size_t depth = 0;
    bool content = false;
    std::size_t count = 0;
    std::uint64_t position = 0;

    for (;;) {
        // The call advances `position`. It gets the current terminator each time, so a change made
        // by a directive applies from the next token on.
        auto scanned = tokenizer::next_token(text, position, true, terminator);
        if (!scanned) return std::unexpected(to_statement_error(scanned.error()));
        if (!*scanned) {
            if (terminator == U';') {
                auto split = split_semicolon_statements(list, text.substr(chunk_start), chunk_start);
                if (!split) return std::unexpected(split.error());
            } else {
                // The tail has no terminator, so both ends are the text size. It is added even
                // when empty: with "@" as terminator, "a@" gives {0, 1, 2, true} and {2, 2, 2,
                // false}.
                list.spans.push_back({chunk_start, text.size(), text.size(), content});
            }
            list.complete = true;
            return list;
        }
        const SqlToken token = **scanned;
        if (++count > tokenizer::kMaxTokens) return std::unexpected(SqlStatementError::TokenLimit);
        if (is_unclosed(token, text)) return std::unexpected(unclosed_error(token, text));

        auto directive = parse_terminator_directive(text, token, line_prefix);
        if (!directive) return std::unexpected(directive.error());

        if (!*directive) {
            if (token.is_character(terminator)) {
                const bool stop_here = stop_at && token.start >= *stop_at;
                // Without a stop, a semicolon leaves chunk_start where it is, so that
                // split_semicolon_statements later gets the whole run and not single statements.
                if (terminator == U';') {
                    if (stop_here) {
                        auto split = split_semicolon_statements(list, text.substr(chunk_start, token.end - chunk_start),
                                                                chunk_start);
                        if (!split) return std::unexpected(split.error());
                        list.complete = false;
                        return list;
                    }
                } else {
                    list.spans.push_back({chunk_start, token.start, token.end, content});
                    if (stop_here) {
                        list.complete = false;
                        return list;
                    }
                    chunk_start = token.end;
                }
                depth = 0;
                content = false;
                pending = false;
                continue;
            }
            if (token.is_character(U'(')) {
                if (++depth > tokenizer::kMaxNesting) return std::unexpected(SqlStatementError::NestingLimit);
            } else if (token.is_character(U')')) {
                // A surplus closing parenthesis is passed over, which also keeps the unsigned
                // depth from wrapping.
                if (depth > 0) --depth;
            }
            // Comments are not content, so a directive may follow them at the start of a
            // statement.
            if (!token.is_comment()) content = true;
            continue;
        }

        // A terminator directive may only stand between statements.
        if (content || pending) return std::unexpected(SqlStatementError::UnsupportedTerminator);
        // With the semicolon, the text before the directive goes to the splitter and the directive
        // gets a span of its own. With other terminators that text has no span yet, so the
        // directive's span begins at chunk_start and takes it in.
        std::uint64_t span_start = chunk_start;
        if (terminator == U';') {
            auto split =
                split_semicolon_statements(list, text.substr(chunk_start, token.start - chunk_start), chunk_start);
            if (!split) return std::unexpected(split.error());
            span_start = token.start;
        }
        chunk_start = token.end;
        list.spans.push_back({span_start, token.end, token.end, false});
        // A stop before or within the directive, or right at its end, is met by this span, so the
        // scan ends before the new terminator is used.
        if (stop_at && *stop_at <= token.end) {
            list.complete = false;
            return list;
        }
        depth = 0;
        content = false;
        pending = false;
        terminator = **directive;
    }
}

}  // namespace devoro::statements::script
