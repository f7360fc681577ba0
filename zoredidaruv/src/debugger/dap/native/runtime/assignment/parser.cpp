/*
 * Splits what the user typed at its first "=", checks the target name, and sorts the right side
 * into a literal, a C or C++ expression, or a single name of another language. The expression
 * parser is a recursive descent over sums, products and operands; it computes no value, but checks
 * the shape against its limits and gathers the distinct paths it meets. The console entry point
 * runs it only as a check and keeps the typed text, while callers of parse_assignment_expression
 * get the paths themselves. Failures travel up unchanged as the Result of the first step that
 * refused.
 */
#include "zoredidaruv/src/debugger/dap/native/runtime/assignment/parser.hpp"

#include "zoredidaruv/src/debugger/dap/native/runtime/assignment/scalar.hpp"
#include "zoredidaruv/src/debugger/dap/native/runtime/watch.hpp"

#include <algorithm>

namespace zoredidaruv::debugger::dap::native::runtime::assignment::parser {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_path_char(char c) { return is_letter(c) || is_digit(c) || c == '_' || c == '.' || c == '[' || c == ']'; }

ZezuzError refusal(std::string_view message) { return invalid_input_error(message); }

class ExpressionParser {
public:
    // Keeps only a view, so the text must outlive the parser.
    ExpressionParser(AssignmentLanguage language, std::string_view text) : language_(language), text_(text) {}

    // Good for one call per parser: the position and token count are not reset, and the operand
    // list is moved out at the end.
    Result<std::vector<std::string>> run() {
        if (auto sum = parse_sum(0); !sum) return std::unexpected(sum.error());
        skip_blanks();
        // parse_sum stops without error at the first character it can't continue with, so
        // leftovers have to be refused here: in "a b" it ends before "b", in "a)" before the
        // parenthesis, in "1.5" before the point.
        if (at_ != text_.size()) return std::unexpected(refusal("unsupported assignment expression"));
        return std::move(operands_);
    }

private:
    void skip_blanks() {
        while (at_ < text_.size() && is_blank(text_[at_])) ++at_;
    }

    // Operators, operands and closed pairs of parentheses count one each, so "(a+b)*2" uses six
    // tokens: a, +, b, the pair, * and 2.
    Result<void> count_token() {
        if (++tokens_ > kMaxTokens) return std::unexpected(refusal("assignment expression exceeds token limit"));
        return {};
    }

    // Handles the operators that bind weakest; each term is a whole product, which gives "*", "/"
    // and "%" their precedence. Any other character ends the sum without error, and the caller
    // decides whether it may stand there.
    Result<void> parse_sum(std::size_t depth) {
        if (auto first = parse_product(depth); !first) return first;
        for (;;) {
            skip_blanks();
            if (at_ >= text_.size() || (text_[at_] != '+' && text_[at_] != '-')) return {};
            // Catches "a++b" and "a--b" by the doubled sign. With a blank between, as in "a - -1",
            // the second sign reaches parse_operand, which knows no unary sign and refuses it.
            if (at_ + 1 < text_.size() && text_[at_ + 1] == text_[at_])
                return std::unexpected(refusal("increment and decrement are unsupported"));
            ++at_;
            if (auto counted = count_token(); !counted) return counted;
            if (auto next = parse_product(depth); !next) return next;
        }
    }

    Result<void> parse_product(std::size_t depth) {
        if (auto first = parse_operand(depth); !first) return first;
        for (;;) {
            skip_blanks();
            if (at_ >= text_.size() || (text_[at_] != '*' && text_[at_] != '/' && text_[at_] != '%')) return {};
            ++at_;
            if (auto counted = count_token(); !counted) return counted;
            if (auto next = parse_operand(depth); !next) return next;
        }
    }

    Result<void> parse_operand(std::size_t depth) {
        // Depth starts at 0 and grows by one per open parenthesis, so eight nested pairs pass and
        // the content of a ninth is refused. This also bounds the recursion.
        if (depth > kMaxNesting) return std::unexpected(refusal("assignment expression exceeds nesting limit"));
        skip_blanks();
        if (at_ >= text_.size()) return std::unexpected(refusal("unsupported assignment operand"));
        const char c = text_[at_];
        if (c == '(') {
            ++at_;
            if (auto inner = parse_sum(depth + 1); !inner) return inner;
            skip_blanks();
            if (at_ >= text_.size() || text_[at_] != ')')
                return std::unexpected(refusal("unclosed assignment expression"));
            ++at_;
            // The pair is counted once, after its content, which has already counted its own
            // tokens.
            return count_token();
        }
        if (is_digit(c)) {
            const auto start = at_;
            while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
            const auto digits = text_.substr(start, at_ - start);
            // "0" alone passes but "007" doesn't: C and C++ would read a leading zero as octal.
            if (digits.size() >= 2 && digits.front() == '0')
                return std::unexpected(refusal("unsupported integer literal"));
            // Up to 16 digits always fit in 64 bits, so only longer literals need the comparison.
            if (digits.size() > 16) {
                // Above 18,446,744,073,709,551,615 the literal has no native width.
                constexpr std::string_view kLargest = "18446744073709551615";
                // Comparing as text is enough here: both strings have 20 digits and no leading
                // zero, so their byte order is their numeric order.
                if (digits.size() > kLargest.size() || (digits.size() == kLargest.size() && digits > kLargest))
                    return std::unexpected(refusal("unsupported integer literal"));
            }
            return count_token();
        }
        if (is_letter(c) || c == '_') {
            const auto start = at_;
            while (at_ < text_.size() && is_path_char(text_[at_])) ++at_;
            const auto path = text_.substr(start, at_ - start);
            if (!encoding::is_language_name(language_, path))
                return std::unexpected(refusal("unsupported assignment path"));
            // A path already listed adds nothing, so "a*a+b" gives a and b. The C++ limit is
            // therefore met only by a tenth distinct path; a repeat still passes when nine are
            // held.
            if (std::find(operands_.begin(), operands_.end(), path) == operands_.end()) {
                if (language_ == AssignmentLanguage::Cpp && operands_.size() >= kMaxCppOperands)
                    return std::unexpected(refusal("assignment exceeds operand limit"));
                operands_.emplace_back(path);
            }
            return count_token();
        }
        return std::unexpected(refusal("unsupported assignment operand"));
    }

    AssignmentLanguage language_;
    std::string_view text_;
    // Index of the next unread character; it only moves forward.
    std::size_t at_ = 0;
    std::size_t tokens_ = 0;
    std::vector<std::string> operands_;
};

}  // namespace

Result<std::vector<std::string>> parse_assignment_expression(AssignmentLanguage language, std::string_view text) {
    // Checked before parsing, so the parser sees at most 256 bytes, all ASCII.
    if (text.size() > kMaxExpressionBytes ||
        std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7F; }))
        return std::unexpected(refusal("assignment expression exceeds input limit"));
    return ExpressionParser(language, text).run();
}

}  // namespace zoredidaruv::debugger::dap::native::runtime::assignment::parser

namespace zoredidaruv::debugger::dap::native::runtime::assignment {

namespace {

// Control characters of a console text: below 32 but the tab, and 127 to
// 159 (0x7F, and C2 80 to C2 9F in UTF-8).
bool has_console_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
        // In valid UTF-8 the byte C2 can only start a two-byte character, so looking at the byte
        // after it is enough: C2 85 is refused, C2 A9 passes.
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

// The result is a view into the argument's text, not a copy.
std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

}  // namespace

NameForm name_form_of(AssignmentLanguage language) {
    switch (language) {
    case AssignmentLanguage::Rpg: return NameForm::UpperCase;
    case AssignmentLanguage::Cl: return NameForm::ClVariable;
    case AssignmentLanguage::C:
    // C and C++ names are case-sensitive, so they keep their spelling.
    case AssignmentLanguage::Cpp: break;
    }
    return NameForm::AsWritten;
}

Result<ConsoleAssignment> parse_console_assignment(AssignmentLanguage language, std::string_view text) {
    const auto syntax = [] { return std::unexpected(invalid_input_error("unsupported console assignment syntax")); };
    if (text.size() > kMaxConsoleBytes || has_console_control(text)) return syntax();
    // Only the first "=" splits; later ones belong to the right side, so a quoted value may
    // contain one, as in x = 'a=b'.
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) return std::unexpected(invalid_input_error("missing assignment"));
    const auto left = trim_blanks(text.substr(0, equals));
    const auto right = trim_blanks(text.substr(equals + 1));
    if (left.size() > kMaxTargetBytes || !encoding::is_language_name(language, left) || right.empty()) return syntax();

    const bool c_family = language == AssignmentLanguage::C || language == AssignmentLanguage::Cpp;
    // Tested before the expression, for two reasons: "true" and "false" would otherwise be read as
    // paths, and "-5" or "1.5" would be refused, as the expression grammar has neither signs nor
    // fractions. The target's type is not known here, so only the literal's form is checked.
    const bool literal = scalar::is_quoted_text_literal(language, right) ||
                         scalar::parse_decimal_literal(right).has_value() ||
                         (c_family && (right == "true" || right == "false"));
    const auto form = name_form_of(language);
    ConsoleAssignment assignment;
    if (literal) {
        assignment.target = normalize_variable_name(form, left);
        assignment.value_kind = ValueKind::Literal;
        assignment.value = std::string(right);
        return assignment;
    }
    if (c_family) {
        // Only success matters here; the operand list is dropped and the text is kept as typed.
        if (auto parsed = parser::parse_assignment_expression(language, right); !parsed)
            return std::unexpected(std::move(parsed).error());
        assignment.target = std::string(left);
        assignment.value_kind = ValueKind::Reference;
        assignment.value = std::string(right);
        return assignment;
    }
    // Languages outside the C family take no arithmetic: the right side must be one name, which is
    // normalised like the target.
    if (!encoding::is_language_name(language, right))
        return std::unexpected(invalid_input_error("this language requires a literal or identifier RHS"));
    assignment.target = normalize_variable_name(form, left);
    assignment.value_kind = ValueKind::Reference;
    assignment.value = normalize_variable_name(form, right);
    return assignment;
}

}  // namespace zoredidaruv::debugger::dap::native::runtime::assignment
