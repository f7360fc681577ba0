#pragma once
// Keyword and built-in function hover: finds the documentation card of the SQL
// keyword, keyword phrase, special register or built-in function under an editor
// position, and refuses it where the words are used as names instead.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "DEVORO/src/lsp/keyword_hover/keyword_docs.hpp"
#include "DEVORO/src/text/text.hpp"
#include "DEVORO/src/tokenizer/token.hpp"
#include "DEVORO/src/tokenizer/tokenizer.hpp"

namespace devoro::lsp::keyword_hover {

// Longest text searched, and longest statement around the position.
inline constexpr std::size_t kMaxDocumentBytes = 262144;
inline constexpr std::size_t kMaxStatementBytes = 65536;
// Entries looked at per phrase length, and the longest phrase in words.
inline constexpr std::size_t kWalkBudget = 512;
inline constexpr std::size_t kMaxPhraseWords = 4;

// A card found: the entry (pointing into the constant tables) and the range of the
// word under the cursor (only that word, also for a phrase of several words).
struct KeywordHover {
    const KeywordDoc* doc = nullptr;
    TextRange range;
};

// The state of one walk over the tables: the wanted word count and the entries
// the walk may still look at.
struct WalkState {
    std::size_t wanted_words = 1;
    std::size_t remaining = kWalkBudget;
};

struct WalkStep {
    // The entry has the wanted word count, or the budget is spent.
    bool stop = false;
    // The entry, only when its word count is the wanted one.
    const KeywordDoc* entry = nullptr;
};

// The number of pieces between single spaces of a name (0 for the empty name).
std::size_t word_count(std::string_view name);

// One step of a walk: spends one entry of the budget and reports whether the
// entry has the wanted number of words.
WalkStep word_count_step(WalkState& state, const KeywordDoc& doc);

// The card for the word under the LSP position (zero-based line, UTF-16
// character), none, or DocumentLimit, StatementLimit, InvalidPosition,
// TokenLimit or NestingLimit.
std::expected<std::optional<KeywordHover>, SqlTextError> keyword_hover(
    std::string_view text, std::uint32_t line, std::uint32_t character, const tokenizer::DocumentStatements* statements = nullptr);

// True when the phrase occupying tokens [start, end) of a statement's significant
// tokens is NOT used as a keyword there (a qualified name part, an alias, a table
// or object name, the schema of SET SCHEMA, a register called like a function).
bool keyword_at(std::span<const SqlToken* const> tokens, std::string_view text, std::size_t start, std::size_t end,
                std::string_view name, bool function_like);

struct WindowContext {
    // The cursor word is OVER right after the ")" of an aggregate or window call.
    bool over_after_call = false;
    // The innermost parenthesis open at the cursor holds a window clause.
    bool in_window = false;
};

WindowContext window_context(std::span<const SqlToken* const> tokens, std::string_view text, std::size_t cursor);

// The first entry named `name` (byte for byte) among the keyword-table entries of
// the keyword functions (COALESCE and the SQL/JSON scalars) and then the string,
// numeric and cast, date and time, array/DATALINK/XML and miscellaneous function
// tables; null when there is none.
const KeywordDoc* find_function_entry(std::string_view name);

// The name is an aggregate function's, or an OLAP function's other than PARTITION
// BY, RANGE and OVER.
bool is_aggregate_or_window_name(std::string_view name);

// The name is one of the special registers documented.
bool is_special_register(std::string_view name);

}  // namespace devoro::lsp::keyword_hover
