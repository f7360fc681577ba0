// A small recursive-descent reader of simple search conditions, used by the FROM
// clause walk to find the qualifiers of an ON condition.

#include "DEVORO/src/scope/condition_qualifiers.hpp"

#include <algorithm>

#include "DEVORO/src/scope/token_ops.hpp"

namespace devoro::scope {

using namespace detail;

namespace {

constexpr unsigned kMaxConditionDepth = 32;
constexpr std::size_t kMaxInValues = 32;

// Reads tokens from pos onward; each parse method moves pos past what it accepted and returns
// false on a refusal, without restoring pos, so there is no backtracking. A refusal leaves error
// empty unless a limit was hit, which lets the caller tell an unsupported condition from an
// exhausted budget.
struct Parser {
    TokenSpan items;
    std::string_view text;
    std::size_t pos = 0;
    std::vector<ByteRange>* collection = nullptr;
    std::size_t capacity = 0;
    std::uint64_t* work = nullptr;
    std::optional<analysis::CompletionIssue> error;

    const SqlToken* at(std::size_t i) const { return i < items.size() ? items[i] : nullptr; }
    bool word_at(std::size_t i, std::string_view k) const { return at(i) && kw(*at(i), text, k); }
    bool char_at(std::size_t i, char32_t c) const { return at(i) && is_char(*at(i), c); }

    // Joins neighbouring tokens back into one numeric literal and then checks its spelling by
    // hand. pos moves past the joined tokens even when the spelling is refused.
    bool scan_numeric_literal() {
        const SqlToken* first = at(pos);
        if (!first || !is_number(*first)) return false;
        std::size_t i = pos;
        std::uint64_t last_end = first->end;
        while (true) {
            const SqlToken* glue = at(i + 1);
            const SqlToken* number = at(i + 2);
            // Only pieces that touch are joined, so 1.5 can be one literal while "1 .5" stops
            // after the first number.
            if (!glue || !number || glue->start != last_end || !is_number(*number) || number->start != glue->end) break;
            bool dot = is_char(*glue, U'.');
            // A sign belongs to the number only directly after an exponent letter: in 1E+5 the
            // byte before "+" is "E", whereas in 1+5 it is "1" and the literal ends there.
            bool sign = (is_char(*glue, U'+') || is_char(*glue, U'-')) && glue->start > 0 &&
                        (text[glue->start - 1] == 'E' || text[glue->start - 1] == 'e');
            if (!dot && !sign) break;
            i += 2;
            last_end = number->end;
        }
        pos = i + 1;
        std::string_view literal = text.substr(first->start, last_end - first->start);
        if (literal.empty() || literal.size() > 128) return false;
        std::size_t k = 0;
        auto digits = [&] {
            std::size_t begin = k;
            while (k < literal.size() && literal[k] >= '0' && literal[k] <= '9') ++k;
            return k > begin;
        };
        // Digits are required before the dot, after it, and after an exponent, so "1." is refused
        // here as a literal.
        if (!digits()) return false;
        if (k < literal.size() && literal[k] == '.') {
            ++k;
            if (!digits()) return false;
        }
        if (k < literal.size() && (literal[k] == 'E' || literal[k] == 'e')) {
            ++k;
            if (k < literal.size() && (literal[k] == '+' || literal[k] == '-')) ++k;
            if (!digits()) return false;
        }
        return k == literal.size();
    }

    // A delimited name counts when it is closed, even if it spells a reserved word; a plain word
    // counts when it is not reserved or when no name could be taken from it.
    static bool is_name(const SqlToken& t, std::string_view text) {
        if (is_delimited(t)) return t.closed;
        if (!t.is_word()) return false;
        auto name = tokenizer::identifier_name(t, text);
        return !name || !tokenizer::is_reserved_word(*name);
    }

    bool parse_operand() {
        if (char_at(pos, U'+') || char_at(pos, U'-')) {
            ++pos;
            return scan_numeric_literal();
        }
        if (at(pos) && is_number(*at(pos))) return scan_numeric_literal();
        if (at(pos) && is_string(*at(pos))) {
            if (!at(pos)->closed) return false;
            ++pos;
            return true;
        }
        if (!at(pos) || !is_name(*at(pos), text)) return false;
        // Only two-part references are collected. For A.B.C, pos stops on the second dot, which no
        // rule accepts afterwards, so the whole condition is refused.
        if (char_at(pos + 1, U'.')) {
            if (!at(pos + 2) || !is_name(*at(pos + 2), text)) return false;
            if (collection) {
                // Both the list size and the one unit of work are checked before the entry is
                // added, and a hit is recorded in error to set it apart from a syntax refusal.
                if (collection->size() >= capacity || *work > kWorkLimit - 1) {
                    error = analysis::CompletionIssue::CandidateLimit;
                    return false;
                }
                ++*work;
                collection->emplace_back(at(pos)->start, at(pos)->end);
            }
            pos += 3;
            return true;
        }
        ++pos;
        return true;
    }

    bool parse_predicate(unsigned depth) {
        while (word_at(pos, "NOT")) {
            ++pos;
            // NOT words and parentheses share one depth budget, which bounds the recursion. depth
            // is a by-value copy, so a NOT does not count against the next predicate after AND or
            // OR.
            if (++depth >= kMaxConditionDepth + 1) return false;
        }
        // A parenthesis here opens a whole nested condition, never an operand, so (A.X) = 1 is
        // refused.
        if (char_at(pos, U'(')) {
            ++pos;
            if (!parse_condition(depth + 1)) return false;
            if (!char_at(pos, U')')) return false;
            ++pos;
            return true;
        }
        if (!parse_operand()) return false;
        if (word_at(pos, "IS")) {
            ++pos;
            if (word_at(pos, "NOT")) ++pos;
            if (!word_at(pos, "NULL")) return false;
            ++pos;
            return true;
        }
        bool negated = false;
        // NOT is consumed only with LIKE or IN right behind it.
        if (word_at(pos, "NOT") && (word_at(pos + 1, "LIKE") || word_at(pos + 1, "IN"))) {
            ++pos;
            negated = true;
        }
        if (word_at(pos, "LIKE")) {
            ++pos;
            return parse_operand();
        }
        if (word_at(pos, "IN")) {
            ++pos;
            if (!char_at(pos, U'(')) return false;
            ++pos;
            for (std::size_t count = 1;; ++count) {
                // An IN list needs at least one value and holds at most 32; the check on count
                // comes before the 33rd value is read.
                if (count > kMaxInValues || !parse_operand()) return false;
                if (char_at(pos, U')')) {
                    ++pos;
                    return true;
                }
                if (!char_at(pos, U',')) return false;
                ++pos;
            }
        }
        if (negated) return false;
        const SqlToken* op = at(pos);
        if (!op || !(is_char(*op, U'<') || is_char(*op, U'=') || is_char(*op, U'>'))) return false;
        ++pos;
        if (!is_char(*op, U'=')) {
            const SqlToken* second = at(pos);
            // The second character must touch the first to make <=, >= or <>. In "< =" the "=" is
            // left over and is then refused as an operand.
            if (second && second->start == op->end &&
                (is_char(*second, U'=') || (is_char(*op, U'<') && is_char(*second, U'>')))) {
                ++pos;
            }
        }
        return parse_operand();
    }

    bool parse_condition(unsigned depth) {
        if (depth > kMaxConditionDepth) return false;
        while (true) {
            // AND and OR are read in one flat loop without precedence, which is enough because the
            // condition is only validated and never evaluated.
            if (!parse_predicate(depth)) return false;
            if (word_at(pos, "AND") || word_at(pos, "OR")) {
                ++pos;
                continue;
            }
            return true;
        }
    }
};

}  // namespace

std::expected<std::vector<ByteRange>, analysis::CompletionIssue> condition_qualifiers(TokenSpan tokens,
                                                                                     std::string_view text,
                                                                                     std::uint64_t& work) {
    // The end-before-start test also protects the unsigned subtraction in the cost below from
    // wrapping.
    if (tokens.empty() || tokens.back()->end < tokens.front()->start)
        return std::unexpected(analysis::CompletionIssue::UnsupportedExpression);
    const std::uint64_t n = tokens.size();
    // A qualified reference takes three tokens, so n / 3 bounds how many can occur.
    const std::uint64_t capacity = std::min<std::uint64_t>(n / 3, 256);
    // Charged up front, before parsing. For "A.X = B.Y", with 7 tokens over 9 bytes and a capacity
    // of 2, this is 560 + 36 + 32 = 628.
    const std::uint64_t cost = 80 * n + 4 * (tokens.back()->end - tokens.front()->start) + 16 * capacity;
    if (cost > kWorkLimit || work > kWorkLimit - cost) return std::unexpected(analysis::CompletionIssue::CandidateLimit);
    work += cost;
    std::vector<ByteRange> ranges;
    Parser parser;
    parser.items = tokens;
    parser.text = text;
    parser.collection = &ranges;
    parser.capacity = capacity;
    parser.work = &work;
    // pos must have reached the end, or trailing tokens after a valid condition would go
    // unnoticed.
    if (parser.parse_condition(0) && parser.pos == tokens.size() && !parser.error) return ranges;
    return std::unexpected(parser.error.value_or(analysis::CompletionIssue::UnsupportedExpression));
}

}  // namespace devoro::scope
