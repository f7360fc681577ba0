/*
 * Finds the function call whose argument list holds the cursor and tells which argument the cursor
 * is in. The statement's tokens are read once up to the cursor, with one frame on a stack for each
 * parenthesis still open. An opening parenthesis is judged by the two tokens before it, and later
 * tokens can still turn its frame into something other than a call. The stack is then walked from
 * the innermost frame outwards to the first named one. Finding no call is an empty result, while
 * exceeded size limits and bad positions are errors.
 */
#include "DEVORO/src/call_context/call_context.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "DEVORO/src/call_context/statement_around.hpp"
#include "DEVORO/src/tokenizer/tokenizer.hpp"
#include "DEVORO/src/tokenizer/unicode.hpp"

namespace devoro::call_context {
namespace {

using tokenizer::is_keyword;

constexpr std::array<std::string_view, 5> kStatementsWithoutCalls = {"CREATE", "ALTER", "DROP", "DECLARE", "CALL"};

// A parenthesis after one of these words opens an unnamed frame, which the search passes through
// to the call around it: in F(A AND (B the cursor is still in F.
constexpr std::array<std::string_view, 33> kNeverFunctionNames = {
    "SELECT",  "FROM",      "JOIN", "WHERE", "ON",     "HAVING", "GROUP", "ORDER", "BY",   "WITH",   "AS",
    "RETURNS", "AND",       "OR",   "NOT",   "IN",     "EXISTS", "ANY",   "ALL",   "SOME", "VALUES", "OVER",
    "FILTER",  "PARTITION", "ROWS", "RANGE", "GROUPS", "CASE",   "WHEN",  "THEN",  "ELSE", "USING",  "COLUMNS"};

// After one of these words, a name followed by a parenthesis can be a call: SELECT F( is one,
// while in INTO T( the word before the name makes it a column list.
constexpr std::array<std::string_view, 19> kCallBoundaryKeywords = {
    "SELECT", "VALUES", "RETURN", "DISTINCT", "ALL",  "WHERE", "ON",     "HAVING",  "BY",  "AND",
    "OR",     "NOT",    "WHEN",   "THEN",     "ELSE", "CASE",  "CONCAT", "BETWEEN", "LIKE"};

// Words after which a parenthesis no longer holds an argument list.
constexpr std::array<std::string_view, 9> kNotAnArgumentList = {"SELECT", "WITH", "VALUES", "AS",     "FROM",
                                                                "FOR",    "IN",   "USING",  "PLACING"};

constexpr std::size_t kMaxDelimitedNameToken = 1026;
constexpr std::size_t kMaxNameToken = 512;
constexpr std::size_t kMaxNameBytes = 512;
constexpr std::size_t kMaxNameCharacters = 128;

template <std::size_t N>
bool is_any_keyword(const SqlToken& token, std::string_view text, const std::array<std::string_view, N>& words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view word) { return is_keyword(token, text, word); });
}

struct Frame {
    const SqlToken* name = nullptr;
    std::uint64_t argument_index = 0;
    std::uint32_t case_depth = 0;
    bool qualified = false;
    bool not_a_call = false;
    // not_a_call ends the search only when the walk reaches this frame, while blocking also rules
    // out every call nested inside it. After OVER only the first is set, so OVER (ORDER BY F(
    // still finds F.
    bool blocking = false;
};

Frame open_frame(const SqlToken* prev, const SqlToken* prev_prev, std::string_view text, bool stack_empty,
                 bool with_statement, bool select_seen) {
    Frame frame;
    if (prev != nullptr && prev->closed && (prev->is_word() || prev->is(SqlTokenKind::DelimitedIdentifier)) &&
        !is_any_keyword(*prev, text, kNeverFunctionNames)) {
        frame.name = prev;
    }
    if (prev != nullptr && is_keyword(*prev, text, "COLUMNS")) {
        frame.not_a_call = true;
        frame.blocking = true;
    } else if (frame.name != nullptr && prev_prev != nullptr &&
               (((prev_prev->is_word() || prev_prev->is(SqlTokenKind::DelimitedIdentifier) ||
                  prev_prev->is(SqlTokenKind::StringLiteral) || prev_prev->is(SqlTokenKind::Number)) &&
                 !is_call_boundary_keyword(*prev_prev, text)) ||
                prev_prev->is_character(U')'))) {
        // INSERT INTO T(, TABLE X(, ... ) X(: a column list, not a call.
        frame.not_a_call = true;
        frame.blocking = true;
    } else if (frame.name != nullptr && stack_empty && with_statement && !select_seen) {
        // WITH C(A, B) AS ...: a common table expression's column list.
        frame.not_a_call = true;
        // The first name after WITH is already caught by the branch above. This one is for later
        // names, as in WITH A AS (...), B(, where a comma stands before the name.
        frame.blocking = true;
    } else {
        frame.not_a_call = prev != nullptr && (is_keyword(*prev, text, "OVER") || is_keyword(*prev, text, "FILTER"));
    }
    frame.qualified = prev_prev != nullptr && (prev_prev->is_character(U'.') || prev_prev->is_character(U'/'));
    return frame;
}

}  // namespace

bool is_call_boundary_keyword(const SqlToken& token, std::string_view text) {
    return is_any_keyword(token, text, kCallBoundaryKeywords);
}

// Both limits hold at once: 128 four-byte characters fill the 512 bytes exactly and pass, while a
// 129th character fails even in plain ASCII.
bool is_bounded_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameBytes) return false;
    std::size_t characters = 0;
    for (std::size_t offset = 0; offset < name.size();) {
        const auto c = tokenizer::decode_utf8(name, offset);
        if (c.value == U'\0' || c.value == U'\n' || c.value == U'\r') return false;
        offset += c.length;
        if (++characters > kMaxNameCharacters) return false;
    }
    return true;
}

std::expected<std::optional<CallContext>, SqlTextError> find_call_context(
    std::string_view text, std::uint32_t line, std::uint32_t character, const tokenizer::DocumentStatements* statements) {
    if (text.size() > kMaxDocumentBytes) return std::unexpected(SqlTextError::DocumentLimit);
    const auto offset = text::position_to_offset(text, line, character);
    if (!offset) return std::unexpected(offset.error());
    const auto tokens = tokenizer::tokenize_statement_around(text, *offset, statements);
    if (!tokens) return std::unexpected(tokens.error());

    const auto statement = statement_around(*tokens, *offset, text.size());
    if (statement.byte_length() > kMaxStatementBytes) return std::unexpected(SqlTextError::StatementLimit);
    const std::span<const SqlToken> range(tokens->data() + statement.first, statement.last - statement.first);

    // No call context inside a comment, nor at the end of one that runs on.
    for (const SqlToken& token : range) {
        if (token.is_comment() && token.start <= *offset &&
            (token.end > *offset || (token.end == *offset && !token.closed))) {
            return std::nullopt;
        }
    }

    bool with_statement = false;
    const auto first = std::find_if(range.begin(), range.end(), [](const SqlToken& t) { return !t.is_comment(); });
    if (first != range.end()) {
        if (is_any_keyword(*first, text, kStatementsWithoutCalls)) return std::nullopt;
        with_statement = is_keyword(*first, text, "WITH");
    }

    std::vector<Frame> stack;
    const SqlToken* prev = nullptr;
    const SqlToken* prev_prev = nullptr;
    bool select_seen = false;
    for (const SqlToken& token : range) {
        // A token that ends exactly at the cursor still counts: right after F(A the argument index
        // is 0, and right after F(A, it is 1.
        if (token.end > *offset) break;
        if (token.is_comment()) continue;
        if (stack.empty() && is_keyword(token, text, "SELECT")) select_seen = true;
        if (token.is_character(U'(')) {
            stack.push_back(open_frame(prev, prev_prev, text, stack.empty(), with_statement, select_seen));
        } else if (token.is_character(U')')) {
            // Without an open frame to match, the nesting is unknown, so no call is reported; this
            // also keeps pop_back off an empty stack.
            if (stack.empty()) return std::nullopt;
            stack.pop_back();
        } else if (token.is_character(U',')) {
            // Only the innermost frame counts a comma, so in F(G(1, 2), 3 the index of F becomes
            // 1, not 2.
            if (!stack.empty()) ++stack.back().argument_index;
        } else if (!stack.empty()) {
            Frame& top = stack.back();
            if (is_keyword(token, text, "CASE")) {
                ++top.case_depth;
            } else if (is_keyword(token, text, "END") && top.case_depth > 0) {
                // An END without a CASE is left alone, since the unsigned depth would wrap below
                // zero.
                --top.case_depth;
            }
            // Words between CASE and its END are ignored here, so F(CASE WHEN A IN (1) THEN 2 END,
            // stays a call, while F(SELECT does not.
            if (top.case_depth == 0 && is_any_keyword(token, text, kNotAnArgumentList)) top.not_a_call = true;
        }
        prev_prev = prev;
        prev = &token;
    }

    // Every open frame is checked, not just the innermost: in INTO T(F( the frame of T blocks even
    // though F looks like a call.
    if (std::any_of(stack.begin(), stack.end(), [](const Frame& f) { return f.blocking; })) return std::nullopt;
    const Frame* call = nullptr;
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        // This test comes before the name test, so a subquery as in F((SELECT A ends the search
        // instead of reaching F.
        if (it->not_a_call) return std::nullopt;
        if (it->name != nullptr) {
            call = &*it;
            break;
        }
    }
    if (call == nullptr) return std::nullopt;

    const SqlToken& name_token = *call->name;
    const bool delimited = name_token.is(SqlTokenKind::DelimitedIdentifier);
    if (name_token.length() > (delimited ? kMaxDelimitedNameToken : kMaxNameToken)) return std::nullopt;
    auto name = tokenizer::identifier_name(name_token, text);
    if (!name || !is_bounded_name(*name)) return std::nullopt;
    const auto name_range = text::position_at(text, name_token.start, name_token.end);
    if (!name_range) return std::unexpected(name_range.error());
    return CallContext{std::move(*name), *name_range, call->argument_index, delimited, call->qualified};
}

}  // namespace devoro::call_context
