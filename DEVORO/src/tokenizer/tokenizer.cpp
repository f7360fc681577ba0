/*
 * Cuts SQL text into tokens and builds statement boundaries, keyword tests and identifier quoting
 * on top of them. next_token is the only scanner: the bounded tokenizer and the boundary search
 * both call it in a loop, passing the position it advances, so they see the same tokens. Tokens
 * hold offsets rather than text, so the helpers that read a token need the same source text it was
 * scanned from. For a document with too many tokens, the boundary search supplies the semicolons
 * between which a single statement is tokenized.
 */
#include "DEVORO/src/tokenizer/tokenizer.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace devoro {

std::string_view to_string(SqlTokenKind kind) {
    switch (kind) {
        case SqlTokenKind::Word:
            return "Word";
        case SqlTokenKind::DelimitedIdentifier:
            return "DelimitedIdentifier";
        case SqlTokenKind::StringLiteral:
            return "StringLiteral";
        case SqlTokenKind::Comment:
            return "Comment";
        case SqlTokenKind::Character:
            return "Character";
        case SqlTokenKind::Number:
            return "Number";
    }
    // Reached only by a value outside the enumerators, such as one cast from a number. With no
    // default case, compilers can warn when a new enumerator has no name here.
    return "?";
}

std::string_view to_string(SqlTextError error) {
    switch (error) {
        case SqlTextError::DocumentLimit:
            return "DocumentLimit";
        case SqlTextError::StatementLimit:
            return "StatementLimit";
        case SqlTextError::TokenLimit:
            return "TokenLimit";
        case SqlTextError::NestingLimit:
            return "NestingLimit";
        case SqlTextError::InvalidPosition:
            return "InvalidPosition";
        case SqlTextError::InvalidIdentity:
            return "InvalidIdentity";
        case SqlTextError::InvalidContext:
            return "InvalidContext";
    }
    return "?";
}

std::string_view to_string(SqlStatementError error) {
    switch (error) {
        case SqlStatementError::DocumentLimit:
            return "DocumentLimit";
        case SqlStatementError::StatementLimit:
            return "StatementLimit";
        case SqlStatementError::StatementCount:
            return "StatementCount";
        case SqlStatementError::TokenLimit:
            return "TokenLimit";
        case SqlStatementError::NestingLimit:
            return "NestingLimit";
        case SqlStatementError::InvalidPosition:
            return "InvalidPosition";
        case SqlStatementError::InvalidSelection:
            return "InvalidSelection";
        case SqlStatementError::UnclosedString:
            return "UnclosedString";
        case SqlStatementError::UnclosedIdentifier:
            return "UnclosedIdentifier";
        case SqlStatementError::UnclosedComment:
            return "UnclosedComment";
        case SqlStatementError::UnclosedParenthesis:
            return "UnclosedParenthesis";
        case SqlStatementError::UnmatchedParenthesis:
            return "UnmatchedParenthesis";
        case SqlStatementError::UnclosedCase:
            return "UnclosedCase";
        case SqlStatementError::UnsupportedCompound:
            return "UnsupportedCompound";
        case SqlStatementError::UnsupportedDelimiter:
            return "UnsupportedDelimiter";
        case SqlStatementError::UnsupportedTerminator:
            return "UnsupportedTerminator";
    }
    return "?";
}

}  // namespace devoro

namespace devoro::tokenizer {
namespace {

// Setting bit 0x20 maps upper case onto lower case, so one range test serves both: 'A' (0x41)
// becomes 0x61, while '@' (0x40) becomes 0x60, just below 'a'.
constexpr bool is_ascii_letter(char32_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
constexpr bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
constexpr bool is_word_symbol(char32_t c) { return c == '#' || c == '$' || c == '@' || c == '_'; }

// Bytes of multi-byte characters are outside both ranges and pass unchanged, so these two can run
// over UTF-8 byte by byte.
constexpr char to_lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
constexpr char to_upper_ascii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

SqlToken make_token(std::uint64_t start, std::uint64_t end, std::uint32_t kind, bool closed) {
    SqlToken token;
    token.start = start;
    token.end = end;
    token.kind = kind;
    token.closed = closed;
    return token;
}

}  // namespace

bool is_word_start(char32_t c) {
    if (c < 0x80) return is_ascii_letter(c) || is_word_symbol(c);
    // U+00AA is the first alphabetic character beyond ASCII, so lower code points need no lookup.
    return c >= 0xAA && is_alphabetic(c);
}

// Whatever can start a word can also continue it; digits and numeric characters can only continue
// one. U+00B2 is the first numeric character beyond ASCII.
bool is_word_part(char32_t c) {
    if (c < 0x80) return is_ascii_letter(c) || is_ascii_digit(c) || is_word_symbol(c);
    return (c >= 0xAA && is_alphabetic(c)) || (c >= 0xB2 && is_numeric_category(c));
}

std::expected<std::optional<SqlToken>, SqlTextError> next_token(std::string_view text, std::uint64_t& position,
                                                                bool nesting_check, char32_t stop) {
    const std::size_t size = text.size();
    // Clamps a position past the end, which then yields no token.
    std::size_t p = position < size ? static_cast<std::size_t>(position) : size;

    // Whitespace never makes a token.
    while (p < size) {
        const unsigned char b = static_cast<unsigned char>(text[p]);
        if (b < 0x80) {
            if (b == ' ' || (b >= 0x09 && b <= 0x0D)) {
                ++p;
                continue;
            }
            break;
        }
        const auto ch = decode_utf8(text, p);
        // White space beyond ASCII is skipped too, by its whole encoded length so that p stays on
        // a character boundary.
        if (!is_white_space(ch.value)) break;
        p += ch.length;
    }
    if (p >= size) {
        // An empty optional means the end of the text, not a failure. Here the position moves to
        // the end, whereas an error leaves it where it was.
        position = size;
        return std::optional<SqlToken>{};
    }

    const std::size_t start = p;
    const char b0 = text[p];
    // Guards the reads of text[p + 1] in the two comment tests, which must come first because
    // otherwise the delimiters would be split into single-character tokens.
    const bool two = size - p >= 2;

    // Line comment: up to the first CR or LF.
    if (two && b0 == '-' && text[p + 1] == '-') {
        std::size_t q = p + 2;
        while (q < size && text[q] != '\n' && text[q] != '\r') ++q;
        // The line break stays outside the comment and is skipped as white space by the next call.
        position = q;
        return make_token(start, q, kind_value(SqlTokenKind::Comment), false);
    }

    // Block comment; comments nest.
    if (two && b0 == '/' && text[p + 1] == '*') {
        std::size_t depth = 1;
        // Starting after both opening characters keeps the star from also serving as half of a
        // closing delimiter.
        std::size_t q = p + 2;
        while (q < size) {
            const char c = text[q];
            if (c == '/' && q + 1 < size && text[q + 1] == '*') {
                ++depth;
                q += 2;
                // Checked only when the depth grows, so a depth of exactly kMaxNesting is still
                // accepted.
                if (nesting_check && depth > kMaxNesting) return std::unexpected(SqlTextError::NestingLimit);
            } else if (c == '*' && q + 1 < size && text[q + 1] == '/') {
                q += 2;
                // An inner close only lowers the depth; the token ends when the outermost comment
                // closes.
                if (--depth == 0) {
                    position = q;
                    return make_token(start, q, kind_value(SqlTokenKind::Comment), true);
                }
            } else {
                // The delimiters are ASCII and never occur inside a multi-byte
                // character, so stepping byte by byte stays on the same boundaries.
                ++q;
            }
        }
        // An unclosed comment swallows the rest of the text and is reported through closed, not as
        // an error.
        position = size;
        return make_token(start, size, kind_value(SqlTokenKind::Comment), false);
    }

    // Delimited identifier or string: a doubled quote is an escaped quote.
    if (b0 == '"' || b0 == '\'') {
        const auto kind = kind_value(b0 == '"' ? SqlTokenKind::DelimitedIdentifier : SqlTokenKind::StringLiteral);
        std::size_t q = p + 1;
        while (q < size) {
            const void* hit = std::memchr(text.data() + q, b0, size - q);
            if (hit == nullptr) break;
            q = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
            // The pair is skipped as a unit, so 'it''s' is one token: the quote at 3 is followed
            // by another, the search resumes at 5 and the quote at 6 ends the token at 7.
            if (q + 1 < size && text[q + 1] == b0) {
                q += 2;
                continue;
            }
            position = q + 1;
            return make_token(start, q + 1, kind, true);
        }
        // As with block comments, a missing closing quote makes the token run to the end of the
        // text.
        position = size;
        return make_token(start, size, kind, false);
    }

    const auto first = decode_utf8(text, p);
    // Tested before the word rule, so the stop character is a token of its own even if it could be
    // part of a word. Inside comments and quoted text it has no effect, since those have already
    // returned.
    if (first.value == stop) {
        position = p + first.length;
        return make_token(start, p + first.length, static_cast<std::uint32_t>(first.value), true);
    }

    if (is_word_start(first.value) || is_ascii_digit(first.value)) {
        std::size_t q = p + first.length;
        while (q < size) {
            const unsigned char b = static_cast<unsigned char>(text[q]);
            if (b < 0x80) {
                // The stop character also ends a run in progress. ASCII is decided here without
                // decoding, as it makes up most SQL.
                if (b == stop || !(is_ascii_letter(b) || is_ascii_digit(b) || is_word_symbol(b))) break;
                ++q;
                continue;
            }
            const auto ch = decode_utf8(text, q);
            if (ch.value == stop || !is_word_part(ch.value)) break;
            q += ch.length;
        }
        position = q;
        // Only the first character decides the class, so "1abc" is one Number. A point is not a
        // word character, so "12.5" gives Number, character, Number.
        const auto kind = kind_value(is_ascii_digit(first.value) ? SqlTokenKind::Number : SqlTokenKind::Word);
        return make_token(start, q, kind, true);
    }

    // Anything else is a single-character token covering all bytes of that character; its kind is
    // the code point, below kSqlTokenKindBase.
    position = p + first.length;
    return make_token(start, p + first.length, static_cast<std::uint32_t>(first.value), true);
}

namespace {

// The tokens from `start` (a token's start) to the end of the token that
// reaches `end`, at most 8192, parentheses and block comments nested at most
// 32 deep.
std::expected<std::vector<SqlToken>, SqlTextError> tokenize_window(std::string_view text, std::uint64_t start,
                                                                   std::uint64_t end) {
    // Room for as many tokens as the text can hold, up to the limit, at once:
    // the list of a long document passes 128 KiB, and growing it by doubling
    // maps, fills and unmaps a larger block each time. Only the pages the
    // tokens are written to are ever touched.
    std::vector<SqlToken> tokens;
    // A token covers at least one byte, so the byte count of the window bounds its token count.
    tokens.reserve(std::min<std::uint64_t>(kMaxTokens, end - start));
    std::size_t depth = 0;
    std::uint64_t position = start;
    // The whole text is passed to next_token, so a token that begins before the end is kept whole,
    // not cut at it.
    while (position < end) {
        auto scanned = next_token(text, position, true, kNoStop);
        if (!scanned) return std::unexpected(scanned.error());
        if (!*scanned) break;
        const SqlToken& token = **scanned;
        // Tested before adding: exactly kMaxTokens tokens pass and one more fails.
        if (tokens.size() >= kMaxTokens) return std::unexpected(SqlTextError::TokenLimit);
        if (token.is_character(U'(')) {
            if (++depth > kMaxNesting) return std::unexpected(SqlTextError::NestingLimit);
        } else if (token.is_character(U')')) {
            // A surplus ")" is ignored; lowering the unsigned depth below zero would wrap and trip
            // the nesting limit at the next "(".
            if (depth > 0) --depth;
        }
        tokens.push_back(token);
    }
    return tokens;
}

}  // namespace

std::expected<std::vector<SqlToken>, SqlTextError> tokenize_bounded(std::string_view text) {
    return tokenize_window(text, 0, text.size());
}

std::vector<StatementCut> statement_cuts(std::string_view text, const StatementBoundaries& boundaries, bool any_depth) {
    std::vector<StatementCut> cuts{StatementCut{}};
    std::uint64_t counted = 0;  // line breaks counted up to here
    std::uint32_t line = 0;
    // The count resumes where it last stopped, so all cuts together cost one pass over the text.
    // This needs rising targets, which the boundaries give by being in text order.
    const auto count_lines = [&](std::uint64_t to) {
        for (; counted < to; ++counted) {
            const char c = text[counted];
            // A CR LF pair is counted once, at its LF.
            if (c == '\n' || (c == '\r' && (counted + 1 >= text.size() || text[counted + 1] != '\n'))) ++line;
        }
    };
    for (const auto& end : boundaries.ends) {
        // A ";" inside parentheses makes a cut only when any_depth asks for it.
        if (end.depth != 0 && !any_depth) continue;
        std::uint64_t after = end.start + 1;
        while (after < text.size() && (text[after] == ' ' || text[after] == '\t')) ++after;
        // Other text after the ";", even a comment, prevents the cut, and so does the end of the
        // text without a break.
        if (after >= text.size() || (text[after] != '\n' && text[after] != '\r')) continue;
        after += text.compare(after, 2, "\r\n") == 0 ? 2 : 1;
        count_lines(after);
        cuts.push_back(StatementCut{after, line, end.tokens_before + 1});
    }
    count_lines(text.size());
    // When the last cut already lies at the end, as after a final ";\n", no second one is added.
    if (cuts.back().offset != text.size()) cuts.push_back(StatementCut{text.size(), line, boundaries.tokens});
    return cuts;
}

// Scans the whole text without storing tokens, so neither their number nor the depth of
// parentheses is limited here; only nested block comments can fail.
std::expected<StatementBoundaries, SqlTextError> find_statement_boundaries(std::string_view text) {
    StatementBoundaries found;
    std::size_t depth = 0;
    std::uint64_t position = 0;
    for (;;) {
        auto scanned = next_token(text, position, true, kNoStop);
        if (!scanned) return std::unexpected(scanned.error());
        if (!*scanned) break;
        const SqlToken& token = **scanned;
        if (token.is_character(U'(')) {
            ++depth;
        } else if (token.is_character(U')')) {
            if (depth > 0) --depth;
        } else if (token.is_character(U';')) {
            // The count is taken before this token is added, so it is the index of the ";" itself.
            // Comments count as tokens.
            found.ends.push_back(StatementEnd{token.start, depth, found.tokens});
        }
        ++found.tokens;
    }
    return found;
}

// The first call scans and every later call returns that result, error included, whatever text it
// passes; one object must therefore serve one text. Concurrent callers wait for the first scan.
const std::expected<StatementBoundaries, SqlTextError>& DocumentStatements::of(std::string_view text) const {
    std::call_once(once_, [&] { found_ = find_statement_boundaries(text); });
    return found_;
}

std::expected<std::vector<SqlToken>, SqlTextError> tokenize_statement_around(std::string_view text,
                                                                             std::uint64_t offset,
                                                                             const DocumentStatements* statements) {
    // Holds the result of a local scan so that the reference below stays valid until the function
    // returns.
    std::optional<std::expected<StatementBoundaries, SqlTextError>> scanned;
    if (statements == nullptr) scanned = find_statement_boundaries(text);
    const auto& found = statements != nullptr ? statements->of(text) : *scanned;
    if (!found) return std::unexpected(found.error());
    // A document within the limit is tokenized whole, so the result may cover more than the
    // statement around the offset.
    if (found->tokens <= kMaxTokens) return tokenize_bounded(text);
    // The ";" ending at or before the offset and the first starting at or after it.
    const auto& ends = found->ends;
    // The ends are in text order, as the binary search needs. With ";" at 10 and 20, offset 15
    // gives the window 10 to 21, both semicolons included. An offset on a ";" belongs to the
    // statement it ends.
    const auto after = std::ranges::lower_bound(ends, offset, {}, &StatementEnd::start);
    const std::uint64_t from = after == ends.begin() ? 0 : std::prev(after)->start;
    const std::uint64_t to = after == ends.end() ? text.size() : after->start + 1;
    // Starting at 0 or at a known ";" token means the scan never begins inside a string or
    // comment. A single statement can still exceed the token or nesting limit.
    return tokenize_window(text, from, to);
}

// The result points into the caller's tokens, so it is valid only while that storage is neither
// moved nor freed.
std::vector<const SqlToken*> significant_tokens(std::span<const SqlToken> tokens) {
    std::vector<const SqlToken*> result;
    result.reserve(tokens.size());
    for (const auto& token : tokens) {
        if (!token.is_comment()) result.push_back(&token);
    }
    return result;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (to_lower_ascii(a[i]) != to_lower_ascii(b[i])) return false;
    }
    return true;
}

bool is_keyword(const SqlToken& token, std::string_view text, std::string_view keyword) {
    // Only plain words match, so a quoted "FROM" is never a keyword. The end check keeps a token
    // from a longer text from being read out of range.
    if (!token.is_word() || token.end > text.size() || token.length() != keyword.size()) return false;
    return equals_ignore_ascii_case(token.text(text), keyword);
}

bool is_keyword_values(const SqlToken& token, std::string_view text) { return is_keyword(token, text, "VALUES"); }

bool is_keyword_distinct_or_all(const SqlToken& token, std::string_view text) {
    return is_keyword(token, text, "DISTINCT") || is_keyword(token, text, "ALL");
}

bool is_from_or_comma(const SqlToken& token, std::string_view text) {
    return token.is_character(U',') || is_keyword(token, text, "FROM");
}

bool is_condition_end_keyword(const SqlToken& token, std::string_view text) {
    // Spares the walk through the list for tokens that cannot match.
    if (!token.is_word()) return false;
    for (auto keyword : CONDITION_END_KEYWORDS) {
        if (is_keyword(token, text, keyword)) return true;
    }
    return false;
}

// Searches from the cursor and leaves it just after the match, so repeated calls visit successive
// matches: one found at index 2 leaves the cursor at 3. Without a match it ends at the size.
bool is_keyword_between_or_case(std::span<const SqlToken* const> tokens, std::size_t& cursor, std::string_view text) {
    while (cursor < tokens.size()) {
        const SqlToken& token = *tokens[cursor++];
        if (is_keyword(token, text, "BETWEEN") || is_keyword(token, text, "CASE")) return true;
    }
    cursor = tokens.size();
    return false;
}

// The same search over the tokens themselves; comments may stay in the list because they never
// match a keyword.
bool is_keyword_between_or_case(std::span<const SqlToken> tokens, std::size_t& cursor, std::string_view text) {
    while (cursor < tokens.size()) {
        const SqlToken& token = tokens[cursor++];
        if (is_keyword(token, text, "BETWEEN") || is_keyword(token, text, "CASE")) return true;
    }
    cursor = tokens.size();
    return false;
}

std::optional<std::string> identifier_name(const SqlToken& token, std::string_view text) {
    if (token.end > text.size() || token.start > token.end) return std::nullopt;
    const std::string_view raw = token.text(text);
    if (token.is_word()) {
        std::string name;
        name.reserve(raw.size());
        for (char c : raw) {
            // Upper-casing is defined here for ASCII only, so a word with any other character has
            // no name rather than a partly folded one.
            if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
            name.push_back(to_upper_ascii(c));
        }
        return name;
    }
    // Requiring a closed token ensures that the last byte dropped is the quote, not part of the
    // name. Case is kept, and an empty pair of quotes gives an empty name.
    if (token.is(SqlTokenKind::DelimitedIdentifier) && token.closed && raw.size() >= 2) {
        const std::string_view inner = raw.substr(1, raw.size() - 2);
        std::string name;
        name.reserve(inner.size());
        for (std::size_t i = 0; i < inner.size(); ++i) {
            name.push_back(inner[i]);
            // Skips the second quote of a pair, so the token "a""b" gives the name a"b.
            if (inner[i] == '"' && i + 1 < inner.size() && inner[i + 1] == '"') ++i;
        }
        return name;
    }
    return std::nullopt;
}

std::string quote_identifier(std::string_view name, bool force_quotes) {
    // Lower case needs quotes because identifier_name folds unquoted words to upper case and the
    // name would change. An empty name is quoted as well.
    bool plain = !force_quotes && !name.empty() && name[0] >= 'A' && name[0] <= 'Z';
    for (std::size_t i = 1; plain && i < name.size(); ++i) {
        const char c = name[i];
        plain = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    }
    // A reserved word is quoted even if its characters are plain, or it would be read as a
    // keyword.
    if (plain && !is_reserved_word(name)) return std::string(name);

    std::string quoted;
    quoted.reserve(name.size() + 2);
    quoted.push_back('"');
    for (char c : name) {
        quoted.push_back(c);
        // Doubling embedded quotes is the inverse of identifier_name, so the name survives being
        // written and read back.
        if (c == '"') quoted.push_back('"');
    }
    quoted.push_back('"');
    return quoted;
}

// Each part is quoted on its own and the dot stays outside: schema a b and name c give "a b"."c".
std::string qualified_name(std::optional<std::string_view> schema, std::string_view name) {
    if (!schema) return quote_identifier(name);
    std::string result = quote_identifier(*schema);
    result.push_back('.');
    result += quote_identifier(name);
    return result;
}

}  // namespace devoro::tokenizer
