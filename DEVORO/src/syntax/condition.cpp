/*
 * Checks that a run of items forms an SQL condition, by recursive descent over one position that
 * moves forward. parse_condition joins predicates with AND and OR, parse_predicate reads an
 * operand and its operator, and inserted items may leave the condition unfinished where the mode
 * allows it. A true result covers just the items read, so is_valid_condition and
 * condition_qualifiers also compare the position with the item count. The latter sets up
 * collection before parsing, and parse_operand then records qualifiers as it meets them.
 */
#include "DEVORO/src/syntax/condition.hpp"

#include <algorithm>

#include "DEVORO/src/syntax/token_text.hpp"

namespace devoro::syntax {

using detail::is_char;

bool ConditionParser::current_is(std::string_view keyword) const {
    const Item* item = current();
    return item && item_is_keyword(*item, text_, keyword);
}

bool ConditionParser::current_is_char(char32_t c) const {
    const Item* item = current();
    return item && item_is_char(*item, c);
}

// A closing parenthesis counts as an end too, so an unfinished condition is also accepted inside a
// group.
bool ConditionParser::at_condition_end() const { return position_ >= items_.size() || current_is_char(U')'); }

bool ConditionParser::parse_condition(unsigned depth) {
    if (depth > kMaxConditionDepth) return false;
    for (;;) {
        if (!parse_predicate(depth)) return false;
        const Item* item = current();
        if (!item) return true;
        const bool connective = item_is_keyword(*item, text_, "AND") || item_is_keyword(*item, text_, "OR");
        // Any other item ends the condition with success and is left for the caller, which is how
        // the closing parenthesis of a group is reached.
        if (!connective) return true;
        ++position_;
        // An inserted connective may end the condition: the user is still typing.
        if (item->is_inserted() && at_condition_end()) return true;
    }
}

bool ConditionParser::parse_predicate(unsigned depth) {
    // Leading NOTs are read in mode 3 alone. They are added to the depth, so a group behind them
    // starts that much closer to the limit.
    if (mode_ == 3) {
        unsigned nots = 0;
        while (current_is("NOT")) {
            ++nots;
            if (depth + nots >= kMaxConditionDepth + 1) return false;
            const bool inserted = current()->is_inserted();
            ++position_;
            if (inserted && at_condition_end()) return true;
        }
        depth += nots;
    }

    if (current_is_char(U'(')) {
        ++position_;
        if (!parse_condition(depth + 1)) return false;
        if (!current_is_char(U')')) return false;
        ++position_;
        return true;
    }

    if (!parse_operand()) return false;

    if (current_is("IS")) {
        ++position_;
        if (current_is("NOT")) ++position_;
        if (!current_is("NULL")) return false;
        ++position_;
        return true;
    }

    // Modes 2 and 3 let an inserted operator stand without its right operand. The other modes take
    // LIKE and IN too, but want them complete.
    if (mode_ == 2 || mode_ == 3) {
        bool took_not = false;
        if (mode_ == 3 && current_is("NOT")) {
            took_not = true;
            ++position_;
        }
        const bool like = current_is("LIKE");
        const bool in = !like && current_is("IN");
        if (like || in) {
            const bool inserted = current()->is_inserted();
            ++position_;
            if (inserted && at_condition_end()) return true;
            if (like) return parse_operand();
            return parse_in_list();
        }
        // The NOT has already been consumed and nothing steps back, so anything but LIKE or IN
        // after it fails the predicate.
        if (took_not) return false;

        // An operator the user is about to type.
        const Item* item = current();
        // An inserted operator is one item holding its whole text, unlike typed operators, whose
        // characters are separate tokens and are paired further down.
        static constexpr std::string_view kOperators[] = {"<>", "<=", ">=", "=", "<", ">"};
        if (item && item->is_inserted() &&
            std::find(std::begin(kOperators), std::end(kOperators), item->inserted) != std::end(kOperators)) {
            ++position_;
            if (at_condition_end()) return true;
            return parse_operand();
        }
    } else if (current_is("LIKE") || current_is("IN")) {
        const bool like = current_is("LIKE");
        ++position_;
        if (like) return parse_operand();
        return parse_in_list();
    }

    const Item* item = current();
    if (!item || !item->is_token()) return false;
    const SqlToken* op = item->token;
    if (!(is_char(op, U'<') || is_char(op, U'=') || is_char(op, U'>'))) return false;
    ++position_;
    if (!is_char(op, U'=') && position_ < items_.size() && items_[position_].is_token()) {
        const SqlToken* second = items_[position_].token;
        const bool pairs = is_char(second, U'=') || (is_char(op, U'<') && is_char(second, U'>'));
        if (pairs && second->start == op->end) ++position_;
    }
    // An inserted quantifier after a comparison must be the last item of its condition or group;
    // an operand behind it makes the predicate fail.
    if (mode_ == 3) {
        const Item* next = current();
        if (next && next->is_inserted() &&
            (next->inserted == "ANY" || next->inserted == "ALL" || next->inserted == "SOME")) {
            ++position_;
            return at_condition_end();
        }
    }
    return parse_operand();
}

bool ConditionParser::parse_in_list() {
    if (!current_is_char(U'(')) return false;
    ++position_;
    for (std::size_t values = 1;; ++values) {
        if (values > kMaxInListValues) return false;
        // An operand is required before the first comma test, so an empty list and a trailing
        // comma both fail.
        if (!parse_operand()) return false;
        if (current_is_char(U',')) {
            ++position_;
            continue;
        }
        if (!current_is_char(U')')) return false;
        ++position_;
        return true;
    }
}

bool ConditionParser::parse_operand() {
    if (current_is_char(U'+') || current_is_char(U'-')) {
        ++position_;
        auto [valid, next] = scan_numeric_literal(items_, position_, text_);
        if (!valid) return false;
        position_ = next;
        return true;
    }
    // On failure position_ has not moved, so the same item can still be tried as a string or a
    // name.
    if (auto [valid, next] = scan_numeric_literal(items_, position_, text_); valid) {
        position_ = next;
        return true;
    }
    const Item* item = current();
    if (item && item->is_token() && item->token->is(SqlTokenKind::StringLiteral) && item->token->closed) {
        ++position_;
        return true;
    }
    const std::size_t start = position_;
    if (!parse_qualified_name(items_, position_, text_, '.')) return false;
    // Three items are a qualifier, the separator and a name, as in A.X. Names of other lengths are
    // accepted but not recorded, and a qualifier used twice is recorded twice.
    if (collection_ && position_ - start == 3) {
        if (collection_->size() >= capacity_ || *counter_ > 65535) {
            // Stored separately because the parse itself just returns false; condition_qualifiers
            // reports this issue in place of UnsupportedExpression.
            issue_ = CompletionIssue::CandidateLimit;
            return false;
        }
        ++*counter_;
        const SqlToken* qualifier = items_[start].token;
        collection_->push_back({qualifier->start, qualifier->end});
    }
    return true;
}

// Glues touching tokens into one literal and then checks the bytes. Returns whether it is valid
// and the index after the glued tokens, or the unchanged position when no number starts there.
std::pair<bool, std::size_t> scan_numeric_literal(Items items, std::size_t position, std::string_view text) {
    auto token_at = [&](std::size_t i) -> const SqlToken* {
        return i < items.size() && items[i].is_token() ? items[i].token : nullptr;
    };
    const SqlToken* first = token_at(position);
    if (!first || !first->is(SqlTokenKind::Number)) return {false, position};
    std::size_t next = position + 1;
    const SqlToken* last = first;
    for (;;) {
        const SqlToken* glue = token_at(next);
        const SqlToken* number = token_at(next + 1);
        if (!glue || !number || glue->start != last->end || !number->is(SqlTokenKind::Number) ||
            number->start != glue->end)
            break;
        bool joins = is_char(glue, U'.');
        // A sign joins only after E, so 1-2 written without blanks stays a subtraction. If 1.5E-3
        // arrives as 1, point, 5E, minus and 3, the loop runs twice and next ends at position + 5.
        // The test for a start above 0 keeps the index of the byte before in range.
        if (!joins && (is_char(glue, U'+') || is_char(glue, U'-')) && glue->start > 0) {
            const char before = text[static_cast<std::size_t>(glue->start - 1)];
            joins = before == 'E' || before == 'e';
        }
        if (!joins) break;
        last = number;
        next += 2;
    }
    std::string_view literal = detail::slice(text, first->start, last->end);
    if (literal.empty() || literal.size() > kMaxNumericLiteralBytes) return {false, next};

    std::size_t i = 0;
    auto digits = [&] {
        const std::size_t from = i;
        while (i < literal.size() && literal[i] >= '0' && literal[i] <= '9') ++i;
        return i > from;
    };
    // Digits are required at the start, after a point and after an exponent. The loop above glues
    // 1.2.3 as well, but here i stops at 3 of 5 bytes and the literal is refused.
    bool valid = digits();
    if (valid && i < literal.size() && literal[i] == '.') {
        ++i;
        valid = digits();
    }
    if (valid && i < literal.size() && (literal[i] == 'E' || literal[i] == 'e')) {
        ++i;
        if (i < literal.size() && (literal[i] == '+' || literal[i] == '-')) ++i;
        valid = digits();
    }
    return {valid && i == literal.size(), next};
}

bool is_valid_condition(Items items, std::string_view text, bool empty_allowed, std::uint8_t mode) {
    if (items.empty()) return empty_allowed;
    ConditionParser parser(items, text, mode);
    return parser.parse_condition(0) && parser.position() == items.size();
}

std::expected<std::vector<ByteRange>, CompletionIssue> condition_qualifiers(TokenRefs tokens, std::string_view text,
                                                                            std::uint64_t& work_counter) {
    const std::size_t n = tokens.size();
    // Also protects the unsigned subtraction in the cost below from wrapping around.
    if (n == 0 || tokens.back()->end < tokens.front()->start)
        return std::unexpected(CompletionIssue::UnsupportedExpression);
    // A recorded name takes three tokens, so n / 3 bounds how many there can be. A.X = B.Y has 7
    // tokens in 9 bytes, which gives a capacity of 2 and a cost of 560 + 36 + 32 = 628.
    const std::uint64_t capacity = std::min<std::uint64_t>(n / 3, 256);
    const std::uint64_t cost = 80 * std::uint64_t(n) + 4 * (tokens.back()->end - tokens.front()->start) + 16 * capacity;
    // The first test keeps 65536 - cost from wrapping. The cost is added before parsing and stays
    // charged when the parse fails, so repeated calls with one counter share the limit.
    if (cost > 65536 || work_counter > 65536 - cost) return std::unexpected(CompletionIssue::CandidateLimit);
    work_counter += cost;

    std::vector<Item> items = token_items(tokens);
    std::vector<ByteRange> ranges;
    ranges.reserve(static_cast<std::size_t>(capacity));
    ConditionParser parser(items, text, 3);
    parser.collect_qualifiers(ranges, static_cast<std::size_t>(capacity), work_counter);
    const bool parsed = parser.parse_condition(0);
    if (parsed && parser.position() == items.size() && !parser.issue()) return ranges;
    return std::unexpected(parser.issue().value_or(CompletionIssue::UnsupportedExpression));
}

}  // namespace devoro::syntax
