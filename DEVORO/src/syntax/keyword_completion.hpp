#pragma once
// The keyword completion pass: which SQL keywords fit at an editor cursor so that
// the statement stays of a supported shape. The answer types here are shared by
// every keyword provider of the syntax layer.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "DEVORO/src/text/text.hpp"
#include "DEVORO/src/tokenizer/token.hpp"

namespace devoro::syntax {

// What made the editor ask for completion.
enum class CompletionTrigger : std::uint8_t {
    Manual = 0,
    Space = 1,  // the user typed a blank
    Dot = 2,    // the user typed a dot
};

// The parts of an analysis request the syntax providers read.
struct SyntaxRequest {
    std::string_view text;       // the SQL text the token offsets point into
    bool system_naming = false;  // a slash also separates a qualifier from a name
    CompletionTrigger trigger = CompletionTrigger::Manual;
};

// References to a statement's tokens, in text order, without comments.
using TokenRefs = std::span<const SqlToken* const>;

// The shared work counter of one analysis. Every provider pass over n tokens
// costs 8 n + 16 units; a pass that cannot be paid answers the analysis limit.
struct AnalysisBudget {
    static constexpr std::uint32_t kInitial = 65536;
    std::uint32_t remaining = kInitial;

    // Takes `units` when that many are left; otherwise leaves the counter as it is.
    bool charge(std::uint64_t units) {
        if (units > remaining) return false;
        remaining -= static_cast<std::uint32_t>(units);
        return true;
    }
    static constexpr std::uint64_t pass_cost(std::size_t tokens) { return 8 * std::uint64_t(tokens) + 16; }
    bool charge_pass(std::size_t tokens) { return charge(pass_cost(tokens)); }
};

// One completion candidate.
struct KeywordItem {
    std::string insert_text;   // replaces the range
    std::string label;         // shown in the list
    std::string_view keyword;  // the entry of the provider's static table

    friend bool operator==(const KeywordItem&, const KeywordItem&) = default;
};

// SQL/JSON (or built-in scalar) function names that fit at the cursor.
struct BuiltinCallCompletion {
    std::vector<KeywordItem> candidates;  // never empty
    TextRange range;                      // the word being typed, to its token's end
    bool table_function = false;          // the word directly follows FROM or JOIN

    friend bool operator==(const BuiltinCallCompletion&, const BuiltinCallCompletion&) = default;
};

// The answer of the pass and of each provider. The alternatives' indexes are the
// ordinals the analysis relies on.
struct KeywordCompletion {
    enum class Kind : std::uint8_t {
        None = 0,
        ConditionOperand = 1,
        Connective = 2,
        Candidates = 3,
        ExtraCandidates = 4,
        OperatorCandidates = 5,
        BuiltinCandidates = 6,
        AnalysisLimit = 7,
    };

    // No keyword completion applies.
    struct None {
        friend bool operator==(const None&, const None&) = default;
    };
    // A search-condition operand is expected at the cursor.
    struct ConditionOperand {
        friend bool operator==(const ConditionOperand&, const ConditionOperand&) = default;
    };
    // The cursor begins a new predicate after WHERE, AND or OR (optionally NOT).
    struct Connective {
        std::optional<KeywordItem> not_item;
        bool after_not = false;
        friend bool operator==(const Connective&, const Connective&) = default;
    };
    // Keywords that answer the request alone.
    struct Candidates {
        std::vector<KeywordItem> items;
        TextRange range;
        friend bool operator==(const Candidates&, const Candidates&) = default;
    };
    // Keywords added to the name candidates of an equal replace range.
    struct ExtraCandidates {
        std::vector<KeywordItem> items;
        TextRange range;
        friend bool operator==(const ExtraCandidates&, const ExtraCandidates&) = default;
    };
    // Operators that answer the request alone.
    struct OperatorCandidates {
        std::vector<KeywordItem> items;
        TextRange range;
        friend bool operator==(const OperatorCandidates&, const OperatorCandidates&) = default;
    };
    // SQL/JSON function names, with the NOT provider's view of the same cursor.
    struct BuiltinCandidates {
        BuiltinCallCompletion call;
        bool in_connective = false;
        bool after_not = false;
        friend bool operator==(const BuiltinCandidates&, const BuiltinCandidates&) = default;
    };
    // The analysis budget ran out before a provider could decide.
    struct AnalysisLimit {
        friend bool operator==(const AnalysisLimit&, const AnalysisLimit&) = default;
    };

    using Value = std::variant<None, ConditionOperand, Connective, Candidates, ExtraCandidates, OperatorCandidates,
                               BuiltinCandidates, AnalysisLimit>;
    Value value;

    KeywordCompletion() = default;
    template <class T>
    requires std::is_constructible_v<Value, T&&> KeywordCompletion(T&& v) : value(std::forward<T>(v)) {}

    Kind kind() const { return static_cast<Kind>(value.index()); }
    template <class T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&value);
    }
    template <class T>
    T* get_if() {
        return std::get_if<T>(&value);
    }

    friend bool operator==(const KeywordCompletion&, const KeywordCompletion&) = default;
};

std::string_view to_string(KeywordCompletion::Kind kind);

using KeywordResult = std::expected<KeywordCompletion, SqlTextError>;

// The clause keywords; completion modes offer the first 5, 11 or 12.
inline constexpr std::string_view CLAUSE_KEYWORDS[] = {"WHERE", "AND",  "OR",        "GROUP BY",   "ORDER BY", "ASC",
                                                       "DESC",  "JOIN", "LEFT JOIN", "RIGHT JOIN", "ON",       "AS"};

// The keyword completion pass over the statement's tokens at a cursor (a byte
// offset on a character boundary). The mode (0 to 3, low byte read) chooses the
// providers and how many clause keywords are offered. Errors come only from
// turning byte ranges into editor ranges.
KeywordResult parse_statement(TokenRefs tokens, const SyntaxRequest& request, std::uint64_t cursor, std::uint8_t mode);

// The clause-keyword provider: the first `count` entries of CLAUSE_KEYWORDS that
// begin with the typed prefix and keep the statement valid.
KeywordResult complete_clause_keywords(TokenRefs tokens, const SyntaxRequest& request, std::uint64_t cursor,
                                       std::uint8_t mode, AnalysisBudget& budget, std::size_t count);

}  // namespace devoro::syntax
