/*
 * Offers the quantifiers that may stand after a comparison sign. A short backward scan of the raw
 * bytes rejects most cursor positions before the budget is touched. After that, keyword_prefix_at
 * gives the prefix and range, the token before it must be a comparison sign, and each matching
 * quantifier is inserted in a probe statement and validated.
 */
#include "DEVORO/src/syntax/quantifiers/quantifiers.hpp"

#include "DEVORO/src/syntax/keyword_prefix.hpp"
#include "DEVORO/src/syntax/shape.hpp"
#include "DEVORO/src/syntax/token_text.hpp"

namespace devoro::syntax::quantifiers {

namespace {

bool is_skippable_blank(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

KeywordResult complete_quantifier(TokenRefs tokens, const SyntaxRequest& request, std::uint64_t cursor,
                                  AnalysisBudget& budget) {
    const std::string_view text = request.text;
    // The bound on the cursor has to hold before the scan below reads text by index.
    if (request.trigger == CompletionTrigger::Dot || cursor > text.size()) return KeywordCompletion::None{};

    std::size_t p = static_cast<std::size_t>(cursor);
    std::size_t skipped = 0;
    while (p > 0 && is_skippable_blank(text[p - 1])) {
        // Sixteen blank bytes, line breaks included, are accepted; the seventeenth gives up.
        if (++skipped > 16) return KeywordCompletion::None{};
        --p;
    }
    if (skipped == 0) {
        std::size_t letters = 0;
        while (letters < 5 && p - letters > 0 && is_ascii_letter(text[p - letters - 1])) ++letters;
        // Counting stops at five letters, which is enough to tell that the word is longer than
        // SOME. Zero letters means the cursor directly follows something else, so a blank is
        // needed after the sign before an untyped quantifier is offered.
        if (letters == 0 || letters > 4) return KeywordCompletion::None{};
        const std::string typed = detail::upper_ascii_copy(text.substr(p - letters, letters));
        const bool fits = (letters <= 3 && (std::string_view("ANY").starts_with(typed) ||
                                            std::string_view("ALL").starts_with(typed))) ||
                          std::string_view("SOME").starts_with(typed);
        if (!fits) return KeywordCompletion::None{};
    } else {
        if (p == 0) return KeywordCompletion::None{};
        const char before = text[p - 1];
        if (before != '<' && before != '=' && before != '>') return KeywordCompletion::None{};
    }

    const std::size_t n = tokens.size();
    if (!budget.charge_pass(n)) return KeywordCompletion::AnalysisLimit{};
    auto kp = keyword_prefix_at(tokens, text, cursor, QUANTIFIER_KEYWORDS);
    // A first_token of 0 would leave no token to read before the prefix.
    if (!kp || !kp->tail.empty() || kp->first_token == 0) return KeywordCompletion::None{};
    const SqlToken* op = tokens[kp->first_token - 1];
    // When letters were typed, the byte scan did not look at what precedes them, so this is where
    // the sign is checked for that case.
    if (!(op->is_character(U'<') || op->is_character(U'=') || op->is_character(U'>'))) return KeywordCompletion::None{};

    std::vector<KeywordItem> items;
    for (std::string_view quantifier : QUANTIFIER_KEYWORDS) {
        if (!std::string_view(quantifier).starts_with(kp->prefix)) continue;
        // The charge is per probe: prefix A pays for ANY and ALL, while an empty prefix pays for
        // all three.
        if (!budget.charge_pass(n)) return KeywordCompletion::AnalysisLimit{};
        const std::vector<Item> probe = probe_items(tokens, kp->first_token, quantifier, kp->end_token);
        if (!is_valid_select(probe, text, request.system_naming, 3, false)) continue;
        items.push_back(KeywordItem{std::string(quantifier) + std::string(detail::blank_suffix(text, kp->end)),
                                    std::string(quantifier), quantifier});
    }
    if (items.empty()) return KeywordCompletion::None{};
    auto range = text::position_at(text, kp->start, kp->end);
    if (!range) return std::unexpected(range.error());
    return KeywordCompletion::Candidates{std::move(items), *range};
}

}  // namespace devoro::syntax::quantifiers
