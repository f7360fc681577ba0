#pragma once
// Diagnostics of one SQL document found without the host: unterminated tokens,
// unbalanced parentheses, and a few patterns of plain SELECT statements (trailing
// comma or missing item before FROM, missing operands in WHERE and ON conditions).

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "DEVORO/src/text/text.hpp"
#include "DEVORO/src/tokenizer/token.hpp"
#include "DEVORO/src/tokenizer/tokenizer.hpp"

namespace devoro::local_diagnostics {

enum class LocalDiagnosticKind : std::uint8_t {
    UnterminatedString = 0,
    UnterminatedIdentifier = 1,
    UnterminatedBlockComment = 2,
    UnexpectedClosingParenthesis = 3,
    UnclosedOpeningParenthesis = 4,
    TrailingCommaBeforeFrom = 5,
    MissingSelectItem = 6,
    MissingWhereCondition = 7,
    MissingComparisonOperand = 8,
    MissingLogicalOperand = 9,
};

// The fixed message and the code ("DEVORO001" ...) the language server reports.
std::string_view diagnostic_message(LocalDiagnosticKind kind);
std::string_view diagnostic_code(LocalDiagnosticKind kind);

struct LocalDiagnostic {
    std::string_view message;
    TextRange range;
    LocalDiagnosticKind kind = LocalDiagnosticKind::UnterminatedString;
    friend bool operator==(const LocalDiagnostic&, const LocalDiagnostic&) = default;
};

inline constexpr std::size_t kMaxDiagnostics = 32;
inline constexpr std::uint64_t kMaxDocumentBytes = 262144;

struct LocalDiagnostics {
    std::vector<LocalDiagnostic> items;
    bool truncated = false;
};

std::expected<LocalDiagnostics, SqlTextError> collect_diagnostics(std::string_view text);

// The diagnostics of a whole document at any size up to its bound: those of
// collect_diagnostics when the text is one tokenized range, else those of
// each statement on its own (cut after a ";" that ends its line, at any
// depth, so an unclosed parenthesis is reported in its own statement and the
// rest are still checked), at most kMaxDiagnostics in document order. The
// document's kept statement boundaries are used when given. TokenLimit when
// one statement is over a tokenized range's bound.
std::expected<LocalDiagnostics, SqlTextError> collect_document_diagnostics(
    std::string_view text, const tokenizer::DocumentStatements* statements = nullptr);

// A closed delimited identifier, or an ASCII Word of at most 128 bytes that is no
// reserved word.
bool is_plain_name(const SqlToken& token, std::string_view text);
// A closed delimited identifier or ASCII Word of at most 128 bytes (reserved words allowed).
bool is_simple_name(const SqlToken& token, std::string_view text);

// The statement tracker of one collect_diagnostics call.
enum class StatementState : std::uint8_t {
    Start,
    AfterSet,
    AfterSetSchema,
    SchemaSet,
    Values,
    SelectList,
    FromClause,
    SelectOther,
    Off
};
enum class FromState : std::uint8_t {
    Idle,
    ExpectTable,
    AfterTable,
    AfterQualifier,
    AfterQualifiedTable,
    ExpectAlias,
    AfterAlias,
    ExpectJoin,
    ExpectOuterOrJoin,
    Condition,
    ExpectBy
};
enum class ConditionState : std::uint8_t {
    ExpectLeft,
    AfterLeftName,
    AfterLeftQualifier,
    AfterLeft,
    ExpectRight,
    AfterRightName,
    AfterRightQualifier,
    AfterRight,
    ExpectCondition,
    Abandoned
};
enum class ItemState : std::uint8_t { ExpectItem, AfterName, AfterQualifier, AfterItem };
enum class ListShape : std::uint8_t {
    Unrecognized,
    ExpectItem,
    AfterName,
    AfterQualifier,
    AfterQualifiedName,
    AfterStar,
    AfterAs,
    AfterAlias
};

struct PendingDiagnostic {
    LocalDiagnosticKind kind;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

struct DiagnosticTracker {
    StatementState statement = StatementState::Start;
    FromState from = FromState::Idle;
    ConditionState condition = ConditionState::ExpectLeft;
    ItemState item = ItemState::ExpectItem;
    ListShape shape = ListShape::Unrecognized;
    bool quantifier_allowed = false;
    bool comma_seen = false;
    std::uint64_t comma_start = 0;
    bool join_needs_on = false;
    bool on_condition = false;
    bool boundaries_unsafe = false;
    std::uint64_t depth = 0;
    std::uint64_t values_case_depth = 0;
    std::uint64_t select_case_depth = 0;
    std::optional<char> pending_operator;
    std::optional<PendingDiagnostic> deferred;
    std::array<std::uint64_t, 33> unclosed{};
    std::size_t unclosed_count = 0;
    std::size_t unclosed_cursor = 0;
};

}  // namespace devoro::local_diagnostics

namespace devoro::analysis {

// The join keywords of a followed FROM clause: JOIN, INNER, CROSS, LEFT, RIGHT and
// FULL move the tracker's FROM state and set whether an ON condition is needed.
bool is_join_keyword(local_diagnostics::DiagnosticTracker& tracker, std::string_view text, const SqlToken& token);

}  // namespace devoro::analysis
