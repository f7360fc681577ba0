/*
 * Looks up built-in function names and completes a JSON_ or BSON_ name typed at the cursor.
 * parse_builtin_call finds the token under the cursor, works out which clause governs it and
 * whether a call can begin there, then offers the names that suit the clause and start with the
 * typed letters. A position that does not qualify gives nullopt, not an error. Repeated work over
 * the tokens is charged to the caller's AnalysisBudget.
 */
#include "DEVORO/src/syntax/builtins/builtins.hpp"

#include <vector>

#include "DEVORO/src/syntax/condition.hpp"
#include "DEVORO/src/syntax/shape.hpp"
#include "DEVORO/src/syntax/token_text.hpp"

namespace devoro::syntax::builtins {

using detail::is_any_kw;
using detail::is_kw;
using detail::slice;

bool find_builtin_function(std::string_view name) {
    // Five halving steps over the 32 sorted names, then one equality test.
    std::size_t base = 0;
    // The steps add up to 31, so the index stays inside the table only while it has 32 entries.
    // The name at index 5 is reached by taking 4 and then 1. A name sorting before the first entry
    // leaves `base` at 0 and fails the equality test.
    for (std::size_t step = 16; step > 0; step /= 2)
        if (BUILTIN_SCALAR_FUNCTIONS[base + step] <= name) base += step;
    return BUILTIN_SCALAR_FUNCTIONS[base] == name;
}

bool is_json_function(std::string_view name) {
    // The length picks the few names worth comparing, so a new name has to go under the case for
    // its own length. Letters must already be upper case.
    switch (name.size()) {
        case 10:
            return name == "JSON_ARRAY" || name == "JSON_QUERY" || name == "JSON_VALUE" || name == "JSON_TABLE";
        case 11:
            return name == "JSON_OBJECT" || name == "JSON_UPDATE" || name == "JSON_EXISTS";
        case 12:
            return name == "JSON_TO_BSON" || name == "BSON_TO_JSON";
        case 13:
            return name == "JSON_ARRAYAGG";
        case 14:
            return name == "JSON_OBJECTAGG";
        default:
            return false;
    }
}

// Any name not listed here is labelled a scalar function, whether it is a known built-in or not.
std::string_view function_kind_label(std::string_view name) {
    if (name == "JSON_TABLE") return kTableFunctionLabel;
    if (name == "JSON_EXISTS") return kPredicateLabel;
    if (name == "JSON_ARRAYAGG" || name == "JSON_OBJECTAGG") return kAggregateFunctionLabel;
    return kScalarFunctionLabel;
}

namespace {

enum class ClauseClass { Table, Select, Predicate, Other };

bool is_identifier_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_comparison_char(const SqlToken* t) {
    return t->is_character(U'<') || t->is_character(U'=') || t->is_character(U'>');
}

bool is_governing_keyword(const SqlToken* t, std::string_view text) {
    return is_any_kw(t, text, "SELECT", "VALUES", "FROM", "JOIN", "WHERE", "ON", "HAVING", "GROUP", "ORDER");
}

// The token ends an operand: a name, a string, a number or ')'.
bool ends_operand(const SqlToken* t, std::string_view text) {
    return item_identifier(Item::of(t), text) || t->is(SqlTokenKind::StringLiteral) || t->is(SqlTokenKind::Number) ||
           t->is_character(U')');
}

}  // namespace

std::expected<std::optional<BuiltinCallCompletion>, SqlTextError> parse_builtin_call(TokenRefs tokens,
                                                                                     const SyntaxRequest& request,
                                                                                     std::uint64_t cursor,
                                                                                     AnalysisBudget& budget) {
    const std::string_view text = request.text;
    const std::size_t n = tokens.size();
    if (request.trigger != CompletionTrigger::Manual || cursor > text.size()) return std::nullopt;

    // The identifier characters just before the cursor.
    std::size_t word_start = static_cast<std::size_t>(cursor);
    while (word_start > 0 && cursor - word_start < 17 && is_identifier_char(text[word_start - 1])) --word_start;
    // The walk back stops at 17 characters, one more than the longest word accepted, so an
    // overlong name is turned away without reading it all.
    const std::string_view word = slice(text, word_start, cursor);
    if (word.size() < 5 || word.size() > 16) return std::nullopt;
    const std::string upper = detail::upper_ascii_copy(word);
    if (!upper.starts_with("JSON_") && !upper.starts_with("BSON_")) return std::nullopt;

    auto charge = [&] {
        if (budget.charge_pass(n)) return true;
        budget.remaining = 0;
        return false;
    };
    if (!charge()) return std::nullopt;

    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < n; ++i) {
        const SqlToken* t = tokens[i];
        // The token may run on past the cursor but has to begin where the typed word does. The
        // same letters inside a string fail, because that token starts earlier.
        if (t->start == word_start && t->end >= cursor && t->is_word() && t->closed) {
            found = i;
            break;
        }
    }
    if (!found || *found == 0) return std::nullopt;
    const std::size_t w = *found;
    auto is_qualifier_mark = [](const SqlToken* t) { return t->is_character(U'.') || t->is_character(U'/'); };
    if (is_qualifier_mark(tokens[w - 1]) || (w + 1 < n && is_qualifier_mark(tokens[w + 1]))) return std::nullopt;
    if (!is_kw(tokens[0], text, "SELECT") && !is_kw(tokens[0], text, "VALUES")) return std::nullopt;

    // The clause that governs the word.
    std::size_t clause = 0;
    // A keyword governs only outside parentheses and CASE: in `SELECT A FROM T WHERE F(JSON_` the
    // clause is WHERE with `parens` at 1. A negative count means a closing token without its
    // opening one.
    int parens = 0;
    int cases = 0;
    for (std::size_t i = 0; i < w; ++i) {
        const SqlToken* t = tokens[i];
        if (t->is_character(U'(')) ++parens;
        else if (t->is_character(U')')) --parens;
        else if (is_kw(t, text, "CASE")) ++cases;
        else if (is_kw(t, text, "END")) --cases;
        else if (parens == 0 && cases == 0 && is_governing_keyword(t, text)) clause = i;
        if (parens < 0 || parens > 32 || cases < 0) return std::nullopt;
    }
    if (cases != 0) return std::nullopt;
    const bool top_level = parens == 0;
    // The AND of a BETWEEN separates two bounds, while the checks below read AND as joining
    // conditions, so a BETWEEN after the clause keyword ends the attempt.
    for (std::size_t i = clause + 1; i < w; ++i)
        if (is_kw(tokens[i], text, "BETWEEN")) return std::nullopt;

    const SqlToken* clause_token = tokens[clause];
    ClauseClass kind = ClauseClass::Other;
    if (is_any_kw(clause_token, text, "FROM", "JOIN")) kind = ClauseClass::Table;
    else if (is_any_kw(clause_token, text, "SELECT", "VALUES")) kind = ClauseClass::Select;
    else if (is_any_kw(clause_token, text, "WHERE", "ON", "HAVING")) kind = ClauseClass::Predicate;
    const bool directly_after_clause = w == clause + 1;
    if (kind == ClauseClass::Table && (!top_level || !directly_after_clause)) return std::nullopt;

    const SqlToken* prev = tokens[w - 1];
    bool predicate = false;
    if (kind == ClauseClass::Table || kind == ClauseClass::Predicate) {
        if (!charge()) return std::nullopt;
        // The probe tests whether the text leading up to the word forms a usable SELECT. For FROM
        // it includes the typed word in the place of a table name; for the other keywords it ends
        // at the keyword.
        std::vector<Item> probe;
        for (std::size_t i = 0; i < clause; ++i) probe.push_back(Item::of(tokens[i]));
        if (is_kw(clause_token, text, "FROM")) {
            for (std::size_t i = clause; i <= w; ++i) probe.push_back(Item::of(tokens[i]));
        } else if (is_kw(clause_token, text, "JOIN")) {
            probe.push_back(Item::text("JOIN"));
        } else if (is_kw(clause_token, text, "WHERE")) {
            probe.push_back(Item::text("WHERE"));
        } else if (is_kw(clause_token, text, "ON")) {
            probe.push_back(Item::text("ON"));
        } else {
            probe.push_back(Item::text("HAVING"));
        }
        if (!is_valid_select(probe, text, request.system_naming, 3, false)) return std::nullopt;
        if (kind == ClauseClass::Predicate && is_any_kw(prev, text, "AND", "OR")) {
            if (!charge()) return std::nullopt;
            // What stands between the clause keyword and the AND or OR must be a whole condition.
            // In `SELECT A FROM T WHERE A = 1 AND JSON_`, `clause` is 4 and `w` is 9, so the three
            // tokens from index 5 are tested.
            const std::vector<Item> condition = token_items(tokens.subspan(clause + 1, w - 1 - (clause + 1)));
            if (!is_valid_condition(condition, text, false, 3)) return std::nullopt;
        }
        predicate = kind == ClauseClass::Predicate;
    }

    if (is_kw(prev, text, "NOT")) {
        const bool fits =
            w - 1 == clause + 1 ||
            (w >= 2 && (tokens[w - 2]->is_character(U'(') || is_any_kw(tokens[w - 2], text, "AND", "OR")));
        if (!fits) return std::nullopt;
    }
    if (is_comparison_char(prev)) {
        std::size_t op = w - 1;
        // Two neighbouring comparison tokens count as one operator only when they touch: `<=`,
        // `<>` and `>=` pass, `< =` does not. `op` then moves to the first of them, so that the
        // token before it can be tested as the left operand.
        if (op >= 1 && op - 1 > clause && is_comparison_char(tokens[op - 1])) {
            const SqlToken* first = tokens[op - 1];
            const bool pair = first->end == prev->start &&
                              ((first->is_character(U'<') && (prev->is_character(U'=') || prev->is_character(U'>'))) ||
                               (first->is_character(U'>') && prev->is_character(U'=')));
            if (!pair) return std::nullopt;
            op -= 1;
        }
        if (op == clause + 1 || op == 0 || !ends_operand(tokens[op - 1], text)) return std::nullopt;
    }
    const bool after_distinct =
        kind == ClauseClass::Select && w >= 2 && w - 1 == clause + 1 && is_any_kw(prev, text, "DISTINCT", "ALL");
    const bool after_punctuation = prev->is_character(U'(') || prev->is_character(U'*') || prev->is_character(U'+') ||
                                   prev->is_character(U',') || prev->is_character(U'-') || prev->is_character(U'/') ||
                                   is_comparison_char(prev);
    // These are places where an expression can begin. Otherwise only AND, OR, NOT and CONCAT let
    // one follow, so a word after a plain name, as in `SELECT A JSON_`, gets nothing.
    if (directly_after_clause || after_distinct || after_punctuation) {
        if (kind == ClauseClass::Other) return std::nullopt;
    } else if (kind != ClauseClass::Table) {
        const bool continues = is_any_kw(prev, text, "AND", "OR", "NOT", "CONCAT");
        if (!continues || kind == ClauseClass::Other) return std::nullopt;
    }

    bool exists_allowed = false;
    if (predicate) {
        // A predicate fits only where a condition starts, so an opening parenthesis counts only
        // when it groups conditions: `WHERE (JSON_` allows it, `WHERE F(JSON_` does not.
        exists_allowed = directly_after_clause || is_any_kw(prev, text, "AND", "OR", "NOT") ||
                         (prev->is_character(U'(') && w >= 2 &&
                          (tokens[w - 2]->is_character(U'(') ||
                           is_any_kw(tokens[w - 2], text, "WHERE", "ON", "HAVING", "AND", "OR", "NOT")));
    }
    // Narrower than ClauseClass::Select, as VALUES gets no aggregates.
    const bool aggregates = is_any_kw(clause_token, text, "SELECT", "HAVING");

    std::vector<std::string_view> names;
    if (kind == ClauseClass::Table) {
        names.assign(std::begin(JSON_TABLE_FUNCTIONS), std::end(JSON_TABLE_FUNCTIONS));
    } else {
        names.assign(std::begin(JSON_SCALAR_FUNCTIONS), std::end(JSON_SCALAR_FUNCTIONS));
        if (aggregates)
            names.insert(names.end(), std::begin(JSON_AGGREGATE_FUNCTIONS), std::end(JSON_AGGREGATE_FUNCTIONS));
        if (exists_allowed)
            names.insert(names.end(), std::begin(JSON_PREDICATE_FUNCTIONS), std::end(JSON_PREDICATE_FUNCTIONS));
    }
    std::vector<KeywordItem> candidates;
    for (std::string_view name : names)
        if (name.starts_with(upper)) candidates.push_back(KeywordItem{std::string(name), std::string(name), name});
    if (candidates.empty()) return std::nullopt;

    // The range runs to the token's end, not to the cursor: with the cursor after `JSON_VA` in
    // `JSON_VALUE`, all ten letters are covered.
    auto range = text::position_at(text, word_start, tokens[w]->end);
    if (!range) return std::unexpected(range.error());
    return BuiltinCallCompletion{std::move(candidates), *range, kind == ClauseClass::Table};
}

}  // namespace devoro::syntax::builtins
