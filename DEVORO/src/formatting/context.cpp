/*
 * Does the work accounting for a formatting request and the token scans its layout routines share.
 * The forward scans take a half-open token range, clamp its end to the token count and charge the
 * counter before testing a token, so running out of work surfaces as Limit rather than as "not
 * found". Their results have two layers: an error, or a success whose optional is empty when
 * nothing matched. The lookups without a counter depend on the context's tables being filled and
 * sorted beforehand.
 */
#include "DEVORO/src/formatting/context.hpp"

#include <algorithm>
#include <new>

#include "DEVORO/src/tokenizer/tokenizer.hpp"

namespace devoro::formatting {

std::string_view to_string(FormatFailure failure) {
    switch (failure) {
        case FormatFailure::InvalidOptions:
            return "InvalidOptions";
        case FormatFailure::Invalid:
            return "Invalid";
        case FormatFailure::Limit:
            return "Limit";
    }
    // Reached only by a value that matches no enumerator.
    return "Invalid";
}

bool WorkCounter::charge(std::uint64_t units) {
    // Testing units first keeps the subtraction from wrapping, and no sum is formed that could
    // overflow. With 10 units left, a charge of 10 passes and 11 fails.
    if (units > kWorkLimit || used_ > kWorkLimit - units) {
        // One past the limit makes failure permanent: even a later charge of 0 is refused.
        used_ = kWorkLimit + 1;
        return false;
    }
    used_ += units;
    return true;
}

const TokenPosition* FormattingContext::position_of(std::uint64_t offset) const {
    auto it = std::lower_bound(token_positions.begin(), token_positions.end(), offset,
                               [](const TokenPosition& p, std::uint64_t o) { return p.offset < o; });
    // The search yields the first entry at or after the offset, so an exact match still has to be
    // confirmed.
    if (it == token_positions.end() || it->offset != offset) return nullptr;
    return &*it;
}

bool is_keyword(const FormattingContext& ctx, std::size_t i, std::string_view keyword) {
    // The bounds test comes first, so callers may pass an index past the last token.
    return i < ctx.token_count() && tokenizer::is_keyword(ctx.token(i), ctx.text, keyword);
}

bool is_any_keyword(const FormattingContext& ctx, std::size_t i, std::initializer_list<std::string_view> keywords) {
    if (i >= ctx.token_count() || !ctx.token(i).is_word()) return false;
    for (auto k : keywords) {
        if (tokenizer::is_keyword(ctx.token(i), ctx.text, k)) return true;
    }
    return false;
}

std::expected<std::string, FormatFailure> line_indentation(const FormattingContext& ctx, std::size_t token) {
    if (token >= ctx.token_count()) return std::unexpected(FormatFailure::Invalid);
    const TokenPosition* p = ctx.position_of(ctx.token(token).start);
    if (p == nullptr) return std::unexpected(FormatFailure::Invalid);
    // In "  a b", a starts at 2 with first_non_blank 2 and yields two spaces; b starts at 4 and
    // yields nothing. A token at column 0 also yields empty text.
    if (p->first_non_blank != p->offset) return std::string{};
    return std::string(ctx.text.substr(p->line_start, p->offset - p->line_start));
}

std::optional<std::size_t> previous_significant_token(const FormattingContext& ctx, std::size_t index) {
    // The token count has no table entry of its own, so the answer comes from the last token, or
    // from that token's entry when it is a comment.
    if (index == ctx.token_count()) {
        if (index == 0) return std::nullopt;
        if (!ctx.token(index - 1).is_comment()) return index - 1;
        return ctx.previous_significant[index - 1];
    }
    if (index > ctx.token_count()) return std::nullopt;
    return ctx.previous_significant[index];
}

std::expected<std::vector<std::optional<std::size_t>>, FormatFailure> new_index_table(std::size_t n,
                                                                                      WorkCounter& counter) {
    // The division bounds n at 655,360 before the multiplication, which therefore cannot overflow.
    if (n > kWorkLimit / 16 || !counter.charge(static_cast<std::uint64_t>(n) * 16))
        return std::unexpected(FormatFailure::Limit);
    try {
        return std::vector<std::optional<std::size_t>>(n);
    } catch (const std::bad_alloc&) {
        // Allocation failure is reported as Limit too; the units already charged stay spent.
        return std::unexpected(FormatFailure::Limit);
    }
}

std::expected<std::optional<std::size_t>, FormatFailure> next_significant_token(const FormattingContext& ctx,
                                                                                std::size_t first, std::size_t end,
                                                                                WorkCounter& counter) {
    end = std::min(end, ctx.token_count());
    for (std::size_t i = first; i < end; ++i) {
        if (!counter.charge(ctx.token(i).length() + 32)) return std::unexpected(FormatFailure::Limit);
        if (!ctx.token(i).is_comment()) return i;
    }
    return std::optional<std::size_t>{};
}

std::expected<std::optional<std::size_t>, FormatFailure> first_significant_token(const FormattingContext& ctx,
                                                                                 std::size_t first, std::size_t end,
                                                                                 WorkCounter& counter) {
    end = std::min(end, ctx.token_count());
    for (std::size_t i = first; i < end; ++i) {
        if (!counter.charge(1)) return std::unexpected(FormatFailure::Limit);
        if (!ctx.token(i).is_comment()) return i;
    }
    return std::optional<std::size_t>{};
}

std::expected<std::optional<std::size_t>, FormatFailure> find_keyword_in_range(
    const FormattingContext& ctx, std::size_t first, std::size_t end, std::initializer_list<std::string_view> keywords,
    WorkCounter& counter) {
    end = std::min(end, ctx.token_count());
    for (std::size_t i = first; i < end; ++i) {
        if (!counter.charge(ctx.token(i).length() + 32)) return std::unexpected(FormatFailure::Limit);
        if (ctx.token(i).is_character(U'(')) {
            if (auto m = ctx.match_before(i, end)) {
                // Continues after the closing parenthesis, so nested keywords are neither matched
                // nor charged. If the match lies at or beyond the end, the scan goes inside
                // instead.
                i = *m;
                continue;
            }
        }
        if (is_any_keyword(ctx, i, keywords)) return i;
    }
    return std::optional<std::size_t>{};
}

bool token_is_keyword_at(const FormattingContext& ctx, std::size_t i, std::size_t end, std::string_view keyword) {
    // The end may exceed the token count, since is_keyword checks that bound itself.
    return i < end && is_keyword(ctx, i, keyword);
}

bool token_is_any_keyword(const FormattingContext& ctx, std::size_t i,
                          std::initializer_list<std::string_view> keywords) {
    return is_any_keyword(ctx, i, keywords);
}

bool is_query_keyword(const FormattingContext& ctx, std::size_t i) {
    return is_any_keyword(ctx, i, {"SELECT", "WITH", "VALUES"});
}

}  // namespace devoro::formatting
