/*
 * Decides whether LATERAL can follow a JOIN at the end of the token list and builds the single
 * item for it. Checks on the last one or two tokens come first, so the budget is charged only for
 * a plausible cursor position. keyword_prefix_at then supplies the range to replace, and a probe
 * statement must be valid before the item is returned.
 */
#include "DEVORO/src/syntax/lateral/lateral.hpp"

#include "DEVORO/src/syntax/keyword_prefix.hpp"
#include "DEVORO/src/syntax/shape.hpp"
#include "DEVORO/src/syntax/token_text.hpp"

namespace devoro::syntax::lateral {

using detail::is_kw;
using detail::slice;

KeywordResult complete_lateral(TokenRefs tokens, const SyntaxRequest& request, std::uint64_t cursor,
                               AnalysisBudget& budget) {
    const std::string_view text = request.text;
    const std::size_t n = tokens.size();
    if (n == 0) return KeywordCompletion::None{};

    std::size_t join = 0;
    const SqlToken* last = tokens[n - 1];
    if (is_kw(last, text, "JOIN") && last->end < cursor && detail::all_white_space(slice(text, last->end, cursor))) {
        join = n - 1;
    } else if (last->is_word() && last->start < cursor && cursor - last->start <= 7 && last->end == cursor) {
        const std::string typed = detail::upper_ascii_copy(slice(text, last->start, cursor));
        // The n < 2 test has to come before tokens[n - 2] is read.
        if (std::string_view("LATERAL").substr(0, typed.size()) != typed || n < 2 ||
            !is_kw(tokens[n - 2], text, "JOIN"))
            return KeywordCompletion::None{};
        join = n - 2;
    } else {
        return KeywordCompletion::None{};
    }

    if (!budget.charge_pass(n)) return KeywordCompletion::AnalysisLimit{};
    auto kp = keyword_prefix_at(tokens, text, cursor, LATERAL_KEYWORDS);
    if (!kp || kp->first_token != join + 1 || kp->end_token != n || !kp->tail.empty()) return KeywordCompletion::None{};

    // Not once a right or full outer join stands at the top level of the FROM clause.
    int depth = 0;
    bool in_from = false;
    // Depth is tracked so that a RIGHT or FULL inside parentheses, such as in a subquery, does not
    // block the item.
    for (std::size_t i = 0; i < join; ++i) {
        const SqlToken* t = tokens[i];
        if (detail::is_char(t, U'(')) {
            ++depth;
        } else if (detail::is_char(t, U')')) {
            --depth;
        } else if (depth == 0) {
            if (is_kw(t, text, "FROM")) in_from = true;
            if (in_from && (is_kw(t, text, "RIGHT") || is_kw(t, text, "FULL"))) return KeywordCompletion::None{};
        }
    }

    // The probe stops at JOIN itself. A partly typed LATERAL lies between join and n and is left
    // out, so JOIN LAT is judged exactly like JOIN.
    const std::vector<Item> probe = probe_items(tokens, join, "JOIN", n);
    if (!is_valid_select(probe, text, request.system_naming, 3, false)) return KeywordCompletion::None{};

    auto range = text::position_at(text, kp->start, kp->end);
    if (!range) return std::unexpected(range.error());
    std::vector<KeywordItem> items{KeywordItem{"LATERAL ", "LATERAL", LATERAL_KEYWORDS[0]}};
    return KeywordCompletion::ExtraCandidates{std::move(items), *range};
}

}  // namespace devoro::syntax::lateral
