#pragma once
// The one SQL scanner of the library, the bounded tokenizer, and the identifier
// and keyword operations every reader shares.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "DEVORO/src/tokenizer/token.hpp"
#include "DEVORO/src/tokenizer/unicode.hpp"

namespace devoro::tokenizer {

using devoro::SqlTextError;
using devoro::SqlToken;
using devoro::SqlTokenKind;

// Limits of one tokenized range.
inline constexpr std::size_t kMaxTokens = 8192;
// Nested parentheses, CASE levels and block comments allowed.
inline constexpr std::size_t kMaxNesting = 32;

// No stop character.
inline constexpr char32_t kNoStop = 0xFFFFFFFF;

// Scans one token starting at `position`, skipping whitespace first, and moves
// `position` to the token's end (or to the text's end when no token is left).
// `position` must lie on a character boundary. With `nesting_check` a block
// comment nested deeper than 32 levels gives `NestingLimit`. The stop character
// (the statement terminator in force, or kNoStop) is always a token of its own.
// Allocates nothing.
std::expected<std::optional<SqlToken>, SqlTextError> next_token(std::string_view text, std::uint64_t& position,
                                                                bool nesting_check, char32_t stop = kNoStop);

// ASCII letters, # $ @ _, and Alphabetic characters from U+00AA up.
bool is_word_start(char32_t c);
// Characters that continue a word (stop character aside): word starts, ASCII
// digits and numeric characters (Nd, Nl, No) from U+00B2 up.
bool is_word_part(char32_t c);

// All tokens of the text, at most 8192, with parentheses and block comments
// nested at most 32 deep; otherwise `TokenLimit` or `NestingLimit`.
std::expected<std::vector<SqlToken>, SqlTextError> tokenize_bounded(std::string_view text);

// One ";" token of a text: its offset, the parentheses open around it and
// the tokens (comments included) before it.
struct StatementEnd {
    std::uint64_t start = 0;
    std::size_t depth = 0;
    std::size_t tokens_before = 0;
    friend constexpr bool operator==(const StatementEnd&, const StatementEnd&) = default;
};

// Where the statements of a whole text end: its ";" tokens in order (never
// one inside a string, a delimited identifier or a comment) and how many
// tokens the text holds, from one scan that keeps no token. A block comment
// nested deeper than 32 levels gives `NestingLimit`.
struct StatementBoundaries {
    std::vector<StatementEnd> ends;
    std::size_t tokens = 0;
};
std::expected<StatementBoundaries, SqlTextError> find_statement_boundaries(std::string_view text);

// Where a script can be cut into statements read on their own: the start of
// the line after each ";" that ends its line (outside parentheses only,
// unless `any_depth`), with its line number and the tokens before it. The
// first cut is the text's start, the last its end.
struct StatementCut {
    std::uint64_t offset = 0;
    std::uint32_t line = 0;
    std::size_t tokens = 0;
};
std::vector<StatementCut> statement_cuts(std::string_view text, const StatementBoundaries& boundaries, bool any_depth);

// The statement boundaries of one version of a document, kept with it: found
// on the first call, by whichever reader (on whichever thread) asks first,
// and handed to every later reader of that version without a scan. Every
// call passes that version's text; a new version gets a new object.
class DocumentStatements {
public:
    const std::expected<StatementBoundaries, SqlTextError>& of(std::string_view text) const;

private:
    mutable std::once_flag once_;
    mutable std::expected<StatementBoundaries, SqlTextError> found_;
};
using SharedDocumentStatements = std::shared_ptr<const DocumentStatements>;

// The tokens a reader of one editor position needs: all of the text's when
// they are at most 8192 (as tokenize_bounded), else those of the statement
// around `offset` (the ";" tokens bounding it included, offsets the text's),
// again at most 8192 with parentheses and block comments nested at most 32
// deep. The statement is found from the document's kept boundaries when
// given, else from a scan of its own.
std::expected<std::vector<SqlToken>, SqlTextError> tokenize_statement_around(
    std::string_view text, std::uint64_t offset, const DocumentStatements* statements = nullptr);

// The tokens of a range that are not comments, in order. The pointers refer into
// the given range.
std::vector<const SqlToken*> significant_tokens(std::span<const SqlToken> tokens);

// The token is a Word equal to the keyword, ASCII letters compared
// case-insensitively and other bytes exactly. A delimited identifier never matches.
bool is_keyword(const SqlToken& token, std::string_view text, std::string_view keyword);
// Same comparison on a plain text (no token class test).
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

bool is_keyword_values(const SqlToken& token, std::string_view text);
bool is_keyword_distinct_or_all(const SqlToken& token, std::string_view text);
// The Word FROM or the character comma.
bool is_from_or_comma(const SqlToken& token, std::string_view text);
// SELECT FROM JOIN ON WHERE GROUP ORDER BY HAVING FETCH OFFSET: the words that
// end a search condition.
bool is_condition_end_keyword(const SqlToken& token, std::string_view text);
inline constexpr std::array<std::string_view, 11> CONDITION_END_KEYWORDS = {
    "SELECT", "FROM", "JOIN", "ON", "WHERE", "GROUP", "ORDER", "BY", "HAVING", "FETCH", "OFFSET"};

// Advances `cursor` past the next Word BETWEEN or CASE and returns true; returns
// false with the cursor at the end when none is left.
bool is_keyword_between_or_case(std::span<const SqlToken* const> tokens, std::size_t& cursor, std::string_view text);
bool is_keyword_between_or_case(std::span<const SqlToken> tokens, std::size_t& cursor, std::string_view text);

// The name an identifier token stands for: an all-ASCII Word upper-cased, a closed
// delimited identifier unquoted (doubled quotes made single, case kept); none for
// anything else.
std::optional<std::string> identifier_name(const SqlToken& token, std::string_view text);

// The text to write for an identifier: as it is when not forced and the name is a
// non-reserved A-Z word of A-Z, 0-9 and _; otherwise in double quotes with inner
// double quotes doubled.
std::string quote_identifier(std::string_view name, bool force_quotes = false);

// The name equals one of the reserved words exactly (upper case only).
bool is_reserved_word(std::string_view name);

// The reserved words, sorted byte-wise.
extern const std::array<std::string_view, 506> RESERVED_WORDS;

// schema.name, both quoted as needed, or the quoted name alone.
std::string qualified_name(std::optional<std::string_view> schema, std::string_view name);

}  // namespace devoro::tokenizer
