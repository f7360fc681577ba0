/*
 * Picks the keywords that fit at the cursor. parse_statement asks providers in a fixed order and
 * returns the first error or answer other than None; they draw on one AnalysisBudget, so an early
 * provider can leave less for later ones. The clause-keyword provider comes last: it tries
 * keywords that match the typed prefix in the token list and keeps those is_valid_select accepts.
 * Builtin function names depart from the first-answer rule, because they are combined with the
 * answer of complete_not.
 */
#include "DEVORO/src/syntax/keyword_completion.hpp"

#include "DEVORO/src/syntax/builtins/builtins.hpp"
#include "DEVORO/src/syntax/case/case.hpp"
#include "DEVORO/src/syntax/keyword_prefix.hpp"
#include "DEVORO/src/syntax/lateral/lateral.hpp"
#include "DEVORO/src/syntax/not_after_connective.hpp"
#include "DEVORO/src/syntax/operators/operators.hpp"
#include "DEVORO/src/syntax/quantifiers/quantifiers.hpp"
#include "DEVORO/src/syntax/shape.hpp"
#include "DEVORO/src/syntax/token_text.hpp"

namespace devoro::syntax {

using detail::slice;

std::string_view to_string(KeywordCompletion::Kind kind) {
    switch (kind) {
        case KeywordCompletion::Kind::None:
            return "None";
        case KeywordCompletion::Kind::ConditionOperand:
            return "ConditionOperand";
        case KeywordCompletion::Kind::Connective:
            return "Connective";
        case KeywordCompletion::Kind::Candidates:
            return "Candidates";
        case KeywordCompletion::Kind::ExtraCandidates:
            return "ExtraCandidates";
        case KeywordCompletion::Kind::OperatorCandidates:
            return "OperatorCandidates";
        case KeywordCompletion::Kind::BuiltinCandidates:
            return "BuiltinCandidates";
        case KeywordCompletion::Kind::AnalysisLimit:
            return "AnalysisLimit";
    }
    return "?";
}

namespace {

// Clause words whose typed form is not checked as a possible name.
bool skips_as_typed_check(const SqlToken* t, std::string_view text, std::uint8_t mode) {
    if (detail::is_any_kw(t, text, "WHERE", "AND", "OR", "GROUP", "ORDER")) return true;
    // The other modes offer only the first five clause keywords, so there these words are checked
    // as possible names.
    return (mode == 2 || mode == 3) && detail::is_any_kw(t, text, "ASC", "DESC", "JOIN", "LEFT", "RIGHT");
}

}  // namespace

// Pays one pass for the as-typed check and one for each keyword that reaches the probe. A pass
// over 1,000 tokens costs 8,016 units, so a fresh budget covers eight and the ninth gives the
// limit, which also discards the items found so far.
KeywordResult complete_clause_keywords(TokenRefs tokens, const SyntaxRequest& request, std::uint64_t cursor,
                                       std::uint8_t mode, AnalysisBudget& budget, std::size_t count) {
    const std::string_view text = request.text;
    const std::size_t n = tokens.size();
    count = std::min(count, std::size(CLAUSE_KEYWORDS));
    const std::span<const std::string_view> keywords(CLAUSE_KEYWORDS, count);

    auto found = keyword_prefix_at(tokens, text, cursor, keywords);
    if (!found) return KeywordCompletion::None{};
    KeywordPrefix kp = std::move(*found);

    if (!kp.prefix.empty() && !skips_as_typed_check(tokens[kp.first_token], text, mode)) {
        if (!budget.charge_pass(n)) return KeywordCompletion::AnalysisLimit{};
        const std::vector<Item> as_typed = token_items(tokens);
        if (is_valid_select(as_typed, text, request.system_naming, mode, true)) {
            // The typed words read as complete names; keywords may only follow them.
            if (tokens[kp.end_token - 1]->end < cursor && kp.end == cursor) {
                // The prefix becomes empty and the token range shrinks to nothing behind the typed
                // words, so a keyword is added there and replaces none of them.
                kp = KeywordPrefix{{}, {}, kp.end_token, kp.end_token, cursor, cursor};
            } else {
                return KeywordCompletion::None{};
            }
        }
    }

    std::vector<KeywordItem> items;
    const std::string_view typed = slice(text, kp.start, cursor);
    const bool typed_has_blank = detail::has_white_space(typed);
    for (std::string_view keyword : keywords) {
        if (!std::string_view(keyword).starts_with(kp.prefix)) continue;
        const bool order_direction = keyword == "ASC" || keyword == "DESC";
        if (order_direction) {
            // Only after a name of the ORDER BY list.
            if (kp.first_token == 0) continue;
            const SqlToken* before = tokens[kp.first_token - 1];
            // The gap must be 1 to 16 bytes of white space. Rejecting a touching token first also
            // keeps the unsigned subtraction from wrapping.
            if (before->end >= kp.start || kp.start - before->end > 16 || !item_identifier(Item::of(before), text) ||
                !detail::all_white_space(slice(text, before->end, kp.start)))
                continue;
        }
        // A lone A is not completed to AS: either nothing is typed or the token already spells AS.
        if (keyword == "AS" && !kp.prefix.empty() && !detail::is_kw(tokens[kp.first_token], text, "AS")) continue;

        if (!budget.charge_pass(n)) return KeywordCompletion::AnalysisLimit{};
        const std::vector<Item> probe = probe_items(tokens, kp.first_token, keyword, kp.end_token);
        if (!is_valid_select(probe, text, request.system_naming, mode, false)) continue;

        // With nothing typed, text that already follows must begin a listed clause or close a
        // parenthesis. Before a name X, for instance, AS is skipped even though the probe was
        // valid.
        if (kp.prefix.empty() && !order_direction && kp.end_token < n) {
            const SqlToken* next = tokens[kp.end_token];
            if (!detail::is_any_kw(next, text, "WHERE", "GROUP", "HAVING", "ORDER", "OFFSET", "FETCH") &&
                !detail::is_char(next, U')'))
                continue;
        }

        std::string suffix = !kp.tail.empty() ? kp.tail : std::string(detail::blank_suffix(text, kp.end));
        std::string base;
        if (typed_has_blank) {
            // The typed text stays as the user spaced it and only the remainder is added: GROUP,
            // two blanks and B, matched as the prefix GROUP B, gains just Y.
            std::string_view rest = keyword.substr(std::min(kp.prefix.size(), keyword.size()));
            // A blank already stands before the cursor, so the keyword's own blank would double
            // it.
            if (detail::white_space_before(text, cursor)) {
                while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
            }
            base = std::string(typed) + std::string(rest);
        } else {
            base = std::string(keyword);
        }
        items.push_back(KeywordItem{base + suffix, base, keyword});
    }
    if (items.empty()) return KeywordCompletion::None{};

    auto start = text::offset_to_position(text, kp.start);
    if (!start) return std::unexpected(start.error());
    auto end = text::offset_to_position(text, kp.end);
    if (!end) return std::unexpected(end.error());
    // A keyword typed across a line break therefore ends in an error, not in None.
    if (start->line != end->line) return std::unexpected(SqlTextError::InvalidPosition);
    return KeywordCompletion::Candidates{std::move(items), TextRange{*start, *end}};
}

KeywordResult parse_statement(TokenRefs tokens, const SyntaxRequest& request, std::uint64_t cursor, std::uint8_t mode) {
    if (request.trigger == CompletionTrigger::Dot) return KeywordCompletion::None{};
    AnalysisBudget budget;
    if (mode != 2 && mode != 3) return complete_clause_keywords(tokens, request, cursor, mode, budget, 5);

    KeywordResult answer = case_::complete_case(tokens, request, cursor, budget);
    if (!answer || !answer->is<KeywordCompletion::None>()) return answer;

    answer = operators::complete_operator(tokens, request, cursor, mode, budget);
    if (!answer || !answer->is<KeywordCompletion::None>()) return answer;

    if (mode == 2) return complete_clause_keywords(tokens, request, cursor, mode, budget, 11);

    answer = lateral::complete_lateral(tokens, request, cursor, budget);
    if (!answer || !answer->is<KeywordCompletion::None>()) return answer;

    answer = quantifiers::complete_quantifier(tokens, request, cursor, budget);
    if (!answer || !answer->is<KeywordCompletion::None>()) return answer;

    // Not returned at once, because complete_not must first tell whether the same cursor begins a
    // predicate.
    auto builtin = builtins::parse_builtin_call(tokens, request, cursor, budget);
    if (!builtin) return std::unexpected(builtin.error());
    // A counter at zero is read as the limit, even when builtin names were found.
    if (budget.remaining == 0) return KeywordCompletion::AnalysisLimit{};

    KeywordCompletion not_answer = complete_not(tokens, request, cursor, budget);
    if (*builtin) {
        if (not_answer.is<KeywordCompletion::AnalysisLimit>()) return not_answer;
        KeywordCompletion::BuiltinCandidates candidates{std::move(**builtin), false, false};
        // Only a Connective sets the flags; its not_item is not carried over, and other answers
        // leave both flags false.
        if (const auto* connective = not_answer.get_if<KeywordCompletion::Connective>()) {
            candidates.in_connective = true;
            candidates.after_not = connective->after_not;
        }
        return KeywordCompletion{std::move(candidates)};
    }
    if (!not_answer.is<KeywordCompletion::None>()) return not_answer;

    // Mode 3 alone reaches the twelfth entry, AS.
    return complete_clause_keywords(tokens, request, cursor, mode, budget, 12);
}

}  // namespace devoro::syntax
