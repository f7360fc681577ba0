/*
 * Completes built-in scalar function names where an item of a top-level select list or VALUES list
 * begins. It first settles the typed prefix and the token index j where the name stands, then
 * walks the tokens before j to find where the current list item starts. Names are offered only if
 * the two positions agree, so the middle of an expression gets nothing.
 */
#include "DEVORO/src/syntax/scalars/scalars.hpp"

#include "DEVORO/src/syntax/builtins/builtins.hpp"
#include "DEVORO/src/syntax/token_text.hpp"

namespace devoro::syntax::scalars {

using detail::is_kw;
using detail::slice;

namespace {

// Words that end a select list at the top level.
constexpr std::string_view SELECT_LIST_END_KEYWORDS[] = {"FROM",  "JOIN",   "WHERE", "ON",    "GROUP",  "HAVING",
                                                         "ORDER", "OFFSET", "FETCH", "UNION", "EXCEPT", "INTERSECT"};

bool ends_select_list(const SqlToken* t, std::string_view text) {
    for (std::string_view k : SELECT_LIST_END_KEYWORDS)
        if (is_kw(t, text, k)) return true;
    return false;
}

}  // namespace

std::vector<KeywordItem> collect_prefixed_functions(std::string_view prefix) {
    std::vector<KeywordItem> items;
    // Matching is byte for byte, so the caller passes the prefix in upper case. An empty prefix
    // matches the whole table, and the table order is kept.
    for (std::string_view name : builtins::BUILTIN_SCALAR_FUNCTIONS)
        if (name.substr(0, prefix.size()) == prefix)
            items.push_back(KeywordItem{std::string(name), std::string(name), name});
    return items;
}

std::expected<std::optional<BuiltinCallCompletion>, SqlTextError> complete_function_names(TokenRefs tokens,
                                                                                          const SyntaxRequest& request,
                                                                                          std::uint64_t cursor,
                                                                                          AnalysisBudget& budget) {
    const std::string_view text = request.text;
    const std::size_t n = tokens.size();
    if (n == 0 || request.trigger == CompletionTrigger::Dot) return std::nullopt;
    const bool select = is_kw(tokens[0], text, "SELECT");
    if (!select && !is_kw(tokens[0], text, "VALUES")) return std::nullopt;
    // The whole cost is charged once, for example 2144 for ten tokens. The return type has no
    // value for a limit, so a failed charge shows only through remaining being set to zero.
    if (!budget.charge(8 * std::uint64_t(n) + 2064)) {
        budget.remaining = 0;
        return std::nullopt;
    }

    std::string prefix;
    std::uint64_t s = cursor;
    std::size_t j = 0;
    std::optional<std::size_t> typed;
    for (std::size_t i = 0; i < n; ++i) {
        // The strict test on start means a word that merely begins at the cursor is not being
        // typed; the other branch turns that position down.
        if (tokens[i]->is_word() && tokens[i]->start < cursor && cursor <= tokens[i]->end) {
            typed = i;
            break;
        }
    }
    if (typed) {
        j = *typed;
        const std::string_view word = slice(text, tokens[j]->start, cursor);
        if (!detail::is_ascii(word) || word.size() > 16) return std::nullopt;
        prefix = detail::upper_ascii_copy(word);
        s = tokens[j]->start;
    } else {
        for (const SqlToken* t : tokens)
            if (t->start < cursor && cursor < t->end) return std::nullopt;
        j = detail::count_ending_by(tokens, cursor);
        if (j == 0) return std::nullopt;
        if (j < n && tokens[j]->start == cursor &&
            (tokens[j]->is_word() || tokens[j]->is(SqlTokenKind::DelimitedIdentifier)))
            return std::nullopt;
        // Without a typed word, white space must precede the cursor: directly after the comma in
        // SELECT a, nothing is offered, but one blank later it is.
        if (tokens[j - 1]->end >= cursor || !detail::all_white_space(slice(text, tokens[j - 1]->end, cursor)))
            return std::nullopt;
    }

    const std::size_t after = typed ? j + 1 : j;
    if (after < n && (tokens[after]->is_character(U'.') || tokens[after]->is_character(U'/'))) return std::nullopt;

    int parens = 0;
    int cases = 0;
    std::size_t item_start = 1;
    // In SELECT a, CO the comma at index 2 moves item_start to 3, which equals j. In SELECT a + CO
    // it stays 1 while j is 3, so nothing is offered. DISTINCT or ALL right after SELECT moves it
    // to 2.
    for (std::size_t i = 1; i < j; ++i) {
        const SqlToken* t = tokens[i];
        // This runs before the counters change, so commas and clause words inside parentheses or a
        // CASE expression are ignored.
        if (parens == 0 && cases == 0) {
            if (ends_select_list(t, text)) return std::nullopt;
            if (t->is_character(U',')) item_start = i + 1;
            if (i == 1 && select && (is_kw(t, text, "ALL") || is_kw(t, text, "DISTINCT"))) item_start = 2;
        }
        if (t->is_character(U'(')) ++parens;
        if (t->is_character(U')')) --parens;
        if (is_kw(t, text, "CASE")) ++cases;
        if (is_kw(t, text, "END")) --cases;
        if (parens > 32 || parens < 0 || cases < 0) return std::nullopt;
    }
    // An unclosed parenthesis or CASE means the cursor is nested. A cursor in the first word has j
    // at 0 and fails here too.
    if (parens != 0 || cases != 0 || j != item_start) return std::nullopt;

    std::vector<KeywordItem> items = collect_prefixed_functions(prefix);
    if (items.empty()) return std::nullopt;
    // The range stops at the cursor, so any rest of the word behind it is kept.
    auto range = text::position_at(text, s, cursor);
    if (!range) return std::unexpected(range.error());
    return BuiltinCallCompletion{std::move(items), *range, false};
}

}  // namespace devoro::syntax::scalars
