// The columns a JSON_TABLE table function declares in its COLUMNS list. Only flat
// lists of FOR ORDINALITY, VARCHAR(n) PATH and INTEGER PATH columns are modelled.

#include <algorithm>

#include "DEVORO/src/scope/scope.hpp"
#include "DEVORO/src/scope/token_ops.hpp"

namespace devoro::scope {

using namespace detail;

namespace {

// An unterminated delimited name or string literal fails these two tests, so the checks below
// never treat a half-typed token as a complete context item or path.
bool is_closed_name_token(const SqlToken& t) { return (t.is_word() || is_delimited(t)) && t.closed; }
bool is_closed_string(const SqlToken& t) { return is_string(t) && t.closed; }

bool is_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// `open` is the index of the table function's own opening parenthesis. The first mismatch ends the
// call with a status, and the work already charged to the builder stays charged.
std::expected<JsonTableColumns, ScopeStatus> json_table_columns(ScopeBuilder& builder, TokenSpan tokens,
                                                                std::size_t open) {
    const std::string_view text = builder.text();
    const std::uint64_t n = tokens.size();
    const std::uint64_t before = builder.work;
    if (!charge(builder.work, n + 3)) return std::unexpected(kUnsupportedScope);
    // The final charge is computed from `before`, so it replaces the first one instead of adding
    // to it. With 20 tokens and `open` at 1, gross is 95 and rebate 3, which sets work to `before`
    // + 92.
    const std::uint64_t first_sum = builder.work;
    const std::uint64_t gross = 4 * n + 15;
    const std::uint64_t rebate = 3 * static_cast<std::uint64_t>(open);
    // The subtraction is unsigned, so a rebate larger than gross would wrap to a huge value.
    if (gross < rebate) return std::unexpected(kUnsupportedScope);
    const std::uint64_t second = before + (gross - rebate);
    if (second < first_sum || second > kWorkLimit) return std::unexpected(kUnsupportedScope);
    builder.work = second;

    auto close = matching_parenthesis(tokens, open);
    if (!close) return std::unexpected(close.error());
    const std::size_t inner = *close - open - 1;
    // At least five inner tokens must exist before the fixed offsets `open + 1` and `open + 2` are
    // read. The longer qualified form has its own `inner > 6` test.
    if (inner <= 4) return std::unexpected(kUnsupportedScope);
    auto tok = [&](std::size_t i) -> const SqlToken& { return *tokens[i]; };

    // Zero can mean "not found" because a real comma sits at `open + 2` or later.
    std::size_t context_end = 0;  // index of the comma after the context item
    if (is_closed_name_token(tok(open + 1)) || is_closed_string(tok(open + 1))) {
        if (is_char(tok(open + 2), U',')) context_end = open + 2;
    }
    if (context_end == 0 && inner > 6 && is_closed_name_token(tok(open + 1)) && is_char(tok(open + 2), U'.') &&
        is_closed_name_token(tok(open + 3)) && is_char(tok(open + 4), U',')) {
        context_end = open + 4;
    }
    // The bound is tested first, so the short-circuit keeps the three lookups after the comma at
    // or before the closing parenthesis.
    if (context_end == 0 || context_end + 3 > *close || !is_closed_string(tok(context_end + 1)) ||
        !kw(tok(context_end + 2), text, "COLUMNS") || !is_open(tok(context_end + 3))) {
        return std::unexpected(kUnsupportedScope);
    }
    // Literals and the dot are skipped. The checked names are thrown away; the loop matters only
    // for the error it can return.
    for (std::size_t i = open + 1; i < context_end; ++i) {
        const SqlToken& t = tok(i);
        if (!t.is_word() && !is_delimited(t)) continue;
        if (!charge(builder.work, 3 * t.length() + 1)) return std::unexpected(kUnsupportedScope);
        auto name = checked_name(&t, text);
        if (!name) return std::unexpected(name.error());
    }
    const std::size_t columns_open = context_end + 3;
    auto columns_close = matching_parenthesis(tokens, columns_open);
    if (!columns_close) return std::unexpected(columns_close.error());
    // The COLUMNS list must be the last thing in the call, so any token between the two closing
    // parentheses is refused.
    if (*columns_close + 1 != *close) return std::unexpected(kUnsupportedScope);

    ColumnSet set;
    set.derived = true;
    std::size_t part_start = columns_open + 1;
    long depth = 0;
    // The loop includes the closing parenthesis, which ends the last definition just as a comma
    // ends the earlier ones. An empty list or a trailing comma yields a definition of zero tokens,
    // which matches no accepted shape.
    for (std::size_t i = columns_open + 1; i <= *columns_close; ++i) {
        const SqlToken& t = tok(i);
        if (i < *columns_close && !(depth == 0 && is_char(t, U','))) {
            // Depth keeps a comma inside a type's parentheses from splitting a definition in two.
            if (is_open(t)) ++depth;
            if (is_close(t) && depth > 0) --depth;
            continue;
        }
        TokenSpan def = tokens.subspan(part_start, i - part_start);
        part_start = i + 1;
        if (!charge(builder.work, def.size() + 1)) return std::unexpected(kUnsupportedScope);
        bool accepted = false;
        if (def.size() == 3) {
            accepted = kw(*def[1], text, "FOR") && kw(*def[2], text, "ORDINALITY");
        } else if (def.size() == 7) {
            if (kw(*def[1], text, "VARCHAR") && is_open(*def[2]) && is_number(*def[3]) && is_close(*def[4]) &&
                kw(*def[5], text, "PATH") && is_closed_string(*def[6])) {
                std::string_view digits = def[3]->text(text);
                // A number token may still hold a sign, point or exponent, so only plain digits go
                // on to the parser. VARCHAR(0) is refused just below.
                if (!is_digits(digits)) return std::unexpected(kUnsupportedScope);
                auto length = parse_u32_decimal(digits);
                if (!length || *length == 0) return std::unexpected(kUnsupportedScope);
                if (!charge(builder.work, digits.size())) return std::unexpected(kUnsupportedScope);
                accepted = true;
            }
        } else if (def.size() == 4) {
            accepted = kw(*def[1], text, "INTEGER") && kw(*def[2], text, "PATH") && is_closed_string(*def[3]);
        }
        if (!accepted) return std::unexpected(kUnsupportedScope);
        if (set.columns.size() >= kMaxColumns) return std::unexpected(kCandidateLimit);
        // This pays for checking the name and comparing it with each earlier column before either
        // happens. A name of length 4 after two columns costs 12 + 10 + 1 = 23.
        const std::uint64_t len = def[0]->length();
        if (!charge(builder.work, 3 * len + set.columns.size() * (len + 1) + 1))
            return std::unexpected(kUnsupportedScope);
        auto name = checked_name(def[0], text);
        if (!name) return std::unexpected(name.error());
        if (std::find(set.columns.begin(), set.columns.end(), *name) != set.columns.end())
            return std::unexpected(kUnsupportedScope);
        set.columns.push_back(std::move(*name));
    }
    // The second value is the index just past the call's closing parenthesis, where the caller can
    // resume reading.
    return JsonTableColumns{std::move(set), *close + 1};
}

}  // namespace devoro::scope
