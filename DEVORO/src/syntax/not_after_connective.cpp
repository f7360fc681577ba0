/*
 * Recognises the start of a predicate in the top-level WHERE clause and decides whether NOT can be
 * offered there. The work runs in stages: find the token index where the predicate begins, scan
 * the tokens before it for the clause structure, check that what stands between WHERE and the
 * cursor is a finished condition plus a connective, then probe the statement with NOT inserted.
 * Failing an early stage gives None, while failing a late one still gives a Connective, only
 * without the item.
 */
#include "DEVORO/src/syntax/not_after_connective.hpp"

#include "DEVORO/src/syntax/condition.hpp"
#include "DEVORO/src/syntax/shape.hpp"
#include "DEVORO/src/syntax/token_text.hpp"

namespace devoro::syntax {

using detail::is_kw;
using detail::slice;

bool is_separated_from(std::uint64_t word_start, std::string_view text, std::uint64_t previous_end) {
    // The first test also keeps the unsigned subtraction from wrapping. With a previous end of 20,
    // a word at 22 after two blanks gives false, while a word at 20 or 37 gives true.
    if (previous_end >= word_start || word_start - previous_end > 16) return true;
    return !detail::all_white_space(slice(text, previous_end, word_start));
}

bool is_not_clause_keyword(const SqlToken& token, std::string_view text) {
    return !detail::is_any_kw(&token, text, "GROUP", "HAVING", "ORDER", "OFFSET", "FETCH");
}

KeywordCompletion complete_not(TokenRefs tokens, const SyntaxRequest& request, std::uint64_t cursor,
                               AnalysisBudget& budget) {
    const std::string_view text = request.text;
    const std::size_t n = tokens.size();
    if (!budget.charge_pass(n)) return KeywordCompletion::AnalysisLimit{};

    // The token under the cursor, when it is something the user may be typing.
    std::size_t c = 0;
    bool on_token = false;
    for (std::size_t i = 0; i < n; ++i) {
        const SqlToken* t = tokens[i];
        if (t->start > cursor || cursor > t->end) continue;
        bool qualifies = t->is(SqlTokenKind::DelimitedIdentifier) || is_kw(t, text, "NOT");
        if (!qualifies) {
            auto name = item_identifier(Item::of(t), text);
            qualifies = name && *name != "ASC" && *name != "DESC";
        }
        if (qualifies) {
            c = i;
            on_token = true;
            break;
        }
    }
    if (!on_token) {
        c = detail::count_ending_by(tokens, cursor);
        // A word starting at the cursor that did not qualify above occupies the place of the
        // predicate, so nothing can begin here.
        if (c < n && tokens[c]->start == cursor &&
            (tokens[c]->is_word() || tokens[c]->is(SqlTokenKind::DelimitedIdentifier)))
            return KeywordCompletion::None{};
    }

    // The cursor must lie in the top-level WHERE clause.
    int depth = 0;
    bool seen_from = false;
    std::optional<std::size_t> where;
    // Only tokens at depth 0 decide the clause. A second FROM or WHERE, a WHERE before FROM, or a
    // later clause keyword ends the search, as does nesting deeper than 32.
    for (std::size_t i = 0; i < c; ++i) {
        const SqlToken* t = tokens[i];
        if (detail::is_char(t, U'(')) {
            if (++depth > 32) return KeywordCompletion::None{};
            continue;
        }
        if (detail::is_char(t, U')')) {
            if (--depth < 0) return KeywordCompletion::None{};
            continue;
        }
        if (depth != 0) continue;
        if (is_kw(t, text, "FROM")) {
            if (seen_from) return KeywordCompletion::None{};
            seen_from = true;
        } else if (is_kw(t, text, "WHERE")) {
            if (where || !seen_from) return KeywordCompletion::None{};
            where = i;
        } else if (seen_from && !is_not_clause_keyword(*t, text)) {
            return KeywordCompletion::None{};
        }
    }
    if (!where || depth != 0) return KeywordCompletion::None{};

    // Counts the condition tokens between WHERE and the predicate start. It cannot wrap, because
    // where was found among the tokens before c.
    std::size_t a = c - (*where + 1);
    const std::uint64_t s = on_token ? tokens[c]->start : cursor;
    const bool after_not = a > 0 && is_kw(tokens[c - 1], text, "NOT");
    std::size_t last = c;  // one past the last remaining condition token
    if (after_not) {
        const SqlToken* not_token = tokens[c - 1];
        if (not_token->end >= s || s - not_token->end > 16 || !detail::all_white_space(slice(text, not_token->end, s)))
            return KeywordCompletion::None{};
        a -= 1;
        last = c - 1;
    }
    // For WHERE a = 1 AND NOT x with the cursor on x, a starts at 5 and drops to 4 once NOT is set
    // aside; AND is then the connective and the three tokens a = 1 are the condition checked. With
    // a at 0 the predicate directly follows WHERE and there is nothing to check.
    if (a > 0) {
        const SqlToken* connective = tokens[last - 1];
        if (!is_kw(connective, text, "AND") && !is_kw(connective, text, "OR")) return KeywordCompletion::None{};
        const std::vector<Item> condition = token_items(tokens.subspan(*where + 1, last - 1 - (*where + 1)));
        if (!is_valid_condition(condition, text, false, 3)) return KeywordCompletion::None{};
    }

    // A NOT already stands here, so the flag reports it and no second one is offered.
    if (after_not) return KeywordCompletion::Connective{std::nullopt, true};

    KeywordCompletion::Connective without_item{std::nullopt, false};
    const std::string_view typed = slice(text, s, cursor);
    if (typed.size() > 3 || (on_token && !tokens[c]->is_word()) || !detail::is_ascii(typed) ||
        std::string_view("NOT").substr(0, typed.size()) != detail::upper_ascii_copy(typed))
        return without_item;
    if (c == 0 || is_separated_from(s, text, tokens[c - 1]->end)) return without_item;
    const std::size_t after = on_token ? c + 1 : c;
    // NOT is offered only at the end of the statement or right before a clause keyword.
    if (after < n && is_not_clause_keyword(*tokens[after], text)) return without_item;
    if (!budget.charge_pass(n)) return KeywordCompletion::AnalysisLimit{};
    const std::vector<Item> probe = probe_items(tokens, c, "NOT", after);
    if (!is_valid_select(probe, text, request.system_naming, 3, false)) return without_item;
    return KeywordCompletion::Connective{KeywordItem{"NOT ", "NOT", "NOT"}, false};
}

}  // namespace devoro::syntax
