/*
 * Turns a typed literal, or the displayed value of another variable, into a checked value for the
 * target's native type, and later decides whether the value read back agrees with it. The type
 * code selects a category, and the category selects the rules for parsing, range and comparison. A
 * source variable is first rewritten as a literal and then passes through parse_scalar_literal, so
 * both routes obey the same limits. Numbers are held as digits and a power of ten without
 * superfluous zeros, so different spellings of one number compare equal.
 */
#include "zoredidaruv/src/debugger/dap/native/runtime/assignment/scalar.hpp"

#include "zoredidaruv/src/debugger/dap/message/message.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace zoredidaruv::debugger::dap::native::runtime::assignment::scalar {

namespace {

// Limit in bytes for each text of a node, checked one by one and not as a sum.
constexpr std::size_t kMaxNodeText = 4096;

enum class Category : std::uint8_t { None, Text, Logical, Integer, Float, PlainDecimal };

// A text type with narrower rules than the others: it takes literals only in RPG and CL, and is
// refused on both sides of a variable-to-variable assignment.
constexpr std::uint32_t kFixedL = 30;

// A code without a case gets None, which makes its variable unassignable; a new type needs a case
// here and, if it is an integer, a range below.
Category category_of(std::uint32_t code) {
    switch (code) {
    case 1:
    case 16:
    case kFixedL: return Category::Text;
    case 3:
    case 26: return Category::Logical;
    case 4:
    case 5:
    case 6:
    case 7:
    case 34:
    case 35:
    case 36:
    case 37: return Category::Integer;
    case 8:
    case 9: return Category::Float;
    case 17:
    case 18:
    case 19:
    case 20:
    case 21: return Category::PlainDecimal;
    default: return Category::None;
    }
}

// Both ends are inclusive. 128 bits hold the signed 64-bit minimum and the unsigned 64-bit maximum
// alike.
struct IntegerRange {
    Int128 low;
    Int128 high;
};

IntegerRange range_of(std::uint32_t code) {
    switch (code) {
    case 4: return {0, 65535};
    case 5: return {0, 4294967295LL};
    case 6: return {-32768, 32767};
    case 7: return {-2147483648LL, 2147483647LL};
    // The minimum is built by subtraction because 9223372036854775808 does not fit a signed 64-bit
    // literal.
    case 34: return {-static_cast<Int128>(9223372036854775807LL) - 1, 9223372036854775807LL};
    case 35: return {-128, 127};
    case 36: return {0, static_cast<Int128>(18446744073709551615ULL)};
    // Among the integer codes only 37 arrives here. Call this for Integer codes only, since any
    // other code would get this range too.
    default: return {0, 255};
    }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// True for empty text, so callers test for emptiness themselves.
bool all_digits(std::string_view text) { return std::all_of(text.begin(), text.end(), is_digit); }

bool texts_within_limit(const protocol::VariableNode& node) {
    return node.descriptor_text.size() <= kMaxNodeText && node.name.size() <= kMaxNodeText &&
           node.expression.size() <= kMaxNodeText && node.value.size() <= kMaxNodeText &&
           node.bounds.size() <= kMaxNodeText;
}

bool takes_literals(AssignmentLanguage language, std::uint32_t code) {
    const auto category = category_of(code);
    if (category == Category::None) return false;
    return code != kFixedL || language == AssignmentLanguage::Rpg || language == AssignmentLanguage::Cl;
}

bool c_family(AssignmentLanguage language) {
    return language == AssignmentLanguage::C || language == AssignmentLanguage::Cpp;
}

// The escape a C literal may carry after a backslash, and the character it stands for.
std::optional<char> c_escape(char c) {
    // An escape without a case here, such as "\x", makes the whole literal unsupported.
    switch (c) {
    case '"': return '"';
    case '\'': return '\'';
    case '0': return '\0';
    case '\\': return '\\';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return std::nullopt;
    }
}

// The number of significant digits of the mantissa a host shows for a float.
std::size_t mantissa_digits(std::string_view text) {
    // Sign and point are skipped and the exponent is left out: "-1.2500E+02" gives 5.
    const auto exponent = text.find_first_of("eE");
    const auto mantissa = text.substr(0, exponent);
    return static_cast<std::size_t>(std::count_if(mantissa.begin(), mantissa.end(), is_digit));
}

// The number of fraction digits a plain decimal display shows.
std::optional<std::size_t> display_scale(std::string_view text) {
    // "12.50" gives 2 and "12" gives 0; a display with an exponent has no fixed scale and gives
    // none.
    if (text.find_first_of("eE") != std::string_view::npos) return std::nullopt;
    const auto point = text.find('.');
    return point == std::string_view::npos ? 0 : text.size() - point - 1;
}

// The value cut towards zero to `scale` fraction digits.
DecimalLiteral cut_to_scale(DecimalLiteral value, std::size_t scale) {
    // The smallest exponent the scale allows. For 12.345 (digits 12345, exponent -3) at scale 2 it
    // is -2, so one digit is dropped and 12.34 remains.
    const auto lowest = -static_cast<std::int64_t>(scale);
    if (value.exponent >= lowest) return value;
    const auto drop = static_cast<std::size_t>(lowest - value.exponent);
    // Nothing is left of the number: 0.004 at scale 2 becomes zero, without a sign, as
    // parse_decimal_literal writes zero.
    if (drop >= value.digits.size()) return DecimalLiteral{"0", 0, false};
    value.digits.resize(value.digits.size() - drop);
    value.exponent = static_cast<std::int32_t>(lowest);
    // Dropping digits can expose zeros at the end. 1.205 cut to scale 2 leaves 120 with exponent
    // -2, which must become 12 with exponent -1 to equal a parsed "1.20".
    while (value.digits.size() > 1 && value.digits.back() == '0') {
        value.digits.pop_back();
        ++value.exponent;
    }
    if (value.digits == "0") return DecimalLiteral{"0", 0, false};
    return value;
}

// Compares at the precision of the display, since the host may show fewer digits than were
// written. Floats are rounded to the shown digits, plain decimals are cut.
bool decimal_fits(const ScalarValue& expected, const protocol::VariableNode& read_back) {
    const auto written = parse_decimal_literal(expected.text);
    const auto shown = parse_decimal_literal(read_back.value);
    if (!written || !shown) return false;
    if (category_of(read_back.type_code) == Category::Float) {
        const auto digits = mantissa_digits(read_back.value);
        // Zero digits would give a negative precision below, and the upper bound keeps the printed
        // number well within the buffer.
        if (digits == 0 || digits > 40) return false;
        const std::string text(expected.text);
        double value = std::strtod(text.c_str(), nullptr);
        // Type 8 is compared in single precision, so the written number has to lose the same
        // digits before it is rounded for display.
        if (read_back.type_code == 8) value = static_cast<double>(static_cast<float>(value));
        char buffer[96];
        // "%E" prints one digit before the point, hence the precision of one less than the digits
        // shown. With "1.0000000E-01" on display, 0.1 is printed to 8 digits and both parse to 1
        // with exponent -1.
        std::snprintf(buffer, sizeof buffer, "%.*E", static_cast<int>(digits - 1), value);
        const auto rounded = parse_decimal_literal(buffer);
        return rounded && *rounded == *shown;
    }
    if (category_of(read_back.type_code) != Category::PlainDecimal) return false;
    const auto scale = display_scale(read_back.value);
    if (!scale) return false;
    // 12.345 written and "12.34" shown agree; "12.35" does not, because the value is cut and not
    // rounded.
    return cut_to_scale(*written, *scale) == *shown;
}

// Works on the characters without quotes. An empty display matches only an empty text, while an
// empty text also matches a field of blanks.
bool text_fits(const ScalarValue& expected, std::string_view shown) {
    const std::string_view written = expected.unquoted;
    if (shown == written) return true;
    // Padded with blanks to the field.
    if (shown.size() > written.size() && shown.substr(0, written.size()) == written &&
        shown.find_first_not_of(' ', written.size()) == std::string_view::npos)
        return true;
    // Cut to the field.
    return !shown.empty() && shown.size() < written.size() && written.substr(0, shown.size()) == shown;
}

}  // namespace

// Gives one normal form per number: no leading or trailing zeros in the digits, the scale in the
// exponent. "-012.50" becomes negative, digits 125, exponent -1. The comparisons and
// decimal_to_integer depend on this form.
std::optional<DecimalLiteral> parse_decimal_literal(std::string_view text) {
    if (text.empty() || text.size() > kMaxDecimalBytes) return std::nullopt;
    if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7F; }))
        return std::nullopt;
    DecimalLiteral value;
    if (text.front() == '-' || text.front() == '+') {
        value.negative = text.front() == '-';
        text.remove_prefix(1);
    }
    std::int64_t written_exponent = 0;
    const auto e = text.find_first_of("eE");
    std::string_view mantissa = text.substr(0, e);
    if (e != std::string_view::npos) {
        auto exponent = text.substr(e + 1);
        if (exponent.find_first_of("eE") != std::string_view::npos) return std::nullopt;
        // The five characters include the sign, so the value accumulated below stays small.
        if (exponent.empty() || exponent.size() > 5) return std::nullopt;
        bool negative = false;
        if (exponent.front() == '+' || exponent.front() == '-') {
            negative = exponent.front() == '-';
            exponent.remove_prefix(1);
        }
        if (exponent.empty() || !all_digits(exponent)) return std::nullopt;
        for (char c : exponent) written_exponent = written_exponent * 10 + (c - '0');
        if (written_exponent > kMaxExponent) return std::nullopt;
        if (negative) written_exponent = -written_exponent;
    }
    const auto point = mantissa.find('.');
    const auto whole = mantissa.substr(0, point);
    const auto fraction = point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
    if (fraction.find('.') != std::string_view::npos) return std::nullopt;
    // "5." and ".5" are accepted, a lone "." or sign is not.
    if (whole.empty() && fraction.empty()) return std::nullopt;
    if (!all_digits(whole) || !all_digits(fraction)) return std::nullopt;
    // Zeros count too, as they are removed only afterwards.
    if (whole.size() + fraction.size() > kMaxMantissaDigits) return std::nullopt;
    std::string digits = std::string(whole) + std::string(fraction);
    const auto first = digits.find_first_not_of('0');
    // Zero in any spelling gets the same form, so "-0.00" equals "0" and the sign is lost.
    if (first == std::string::npos) return DecimalLiteral{"0", 0, false};
    digits.erase(0, first);
    // Each fraction digit joined to the whole part lowers the power of ten by one.
    std::int64_t exponent = written_exponent - static_cast<std::int64_t>(fraction.size());
    // Ends before the string is empty, because its first digit is not zero.
    while (digits.back() == '0') {
        digits.pop_back();
        ++exponent;
    }
    value.digits = std::move(digits);
    value.exponent = static_cast<std::int32_t>(exponent);
    return value;
}

std::optional<Int128> decimal_to_integer(const DecimalLiteral& value) {
    // In normal form a negative exponent means a real fraction: "2.0" is digits 2 with exponent 0
    // and passes, "2.50" is 25 with exponent -1 and doesn't.
    if (value.exponent < 0) return std::nullopt;
    // The 128-bit range ends at 39 digits, so longer numbers are refused here, which also bounds
    // the loop that appends zeros.
    if (value.digits.size() + static_cast<std::size_t>(value.exponent) >= 40) return std::nullopt;
    // Accumulated as a negative number: its range holds the most negative value.
    constexpr Int128 kLowest = -(((static_cast<Int128>(1) << 126) - 1) * 2 + 1) - 1;
    Int128 result = 0;
    const auto step = [&](int digit) {
        // Tests before multiplying, as signed overflow would be undefined. Division cuts towards
        // zero, so the quotient is the lowest result that can still take this digit.
        if (result < (kLowest + digit) / 10) return false;
        result = result * 10 - digit;
        return true;
    };
    for (char c : value.digits)
        if (!step(c - '0')) return std::nullopt;
    for (std::int32_t i = 0; i < value.exponent; ++i)
        if (!step(0)) return std::nullopt;
    if (value.negative) return result;
    // The lowest value has no positive counterpart, so negating it would overflow.
    if (result == kLowest) return std::nullopt;
    return -result;
}

// The point's place is the digit count plus the exponent. Digits 125 give "12.5" for exponent -1,
// "0.00125" for -5 and "12500" for 2.
std::string decimal_to_plain_text(const DecimalLiteral& value) {
    const auto length = static_cast<std::int64_t>(value.digits.size());
    const auto point = length + value.exponent;
    std::string text = value.negative ? "-" : "";
    // Used when zeros would stretch the text past about 2,000 characters. The result contains an
    // "e", which parse_scalar_literal refuses for plain decimal targets.
    const auto exponent_form = [&] {
        text += value.digits;
        text += 'e';
        text += std::to_string(value.exponent);
        return text;
    };
    if (point <= 0) {
        if (length + (-point) + 2 > 2048) return exponent_form();
        text += "0.";
        text.append(static_cast<std::size_t>(-point), '0');
        text += value.digits;
        return text;
    }
    if (std::max(length, point) > 2047) return exponent_form();
    if (point < length) {
        text.append(value.digits, 0, static_cast<std::size_t>(point));
        text += '.';
        text.append(value.digits, static_cast<std::size_t>(point));
        return text;
    }
    text += value.digits;
    text.append(static_cast<std::size_t>(point - length), '0');
    return text;
}

// Reads typed literals as well as displayed values, hence both the quoted and the bare digits.
// Spellings must match exactly: "True" gives none.
std::optional<std::uint8_t> parse_logical_literal(std::string_view text) {
    if (text == "0" || text == "'0'" || text == "false" || text == "FALSE") return 0;
    if (text == "1" || text == "'1'" || text == "true" || text == "TRUE") return 1;
    return std::nullopt;
}

bool is_quoted_text_literal(AssignmentLanguage language, std::string_view text) {
    if (text.size() < 2 || text.size() > kMaxTextLiteralBytes || message::has_control_character(text)) return false;
    const char quote = text.front();
    if (!c_family(language)) {
        if (quote != '\'') return false;
        for (std::size_t i = 1; i < text.size(); ++i) {
            if (text[i] != '\'') continue;
            // Outside C and C++ a doubled quote stands for one quote and does not close the
            // literal: 'it''s' is valid.
            if (i + 1 < text.size() && text[i + 1] == '\'') {
                ++i;
                continue;
            }
            // The first closing quote must be the last character, so 'a'b' is refused and '' is a
            // valid empty text.
            return i + 1 == text.size();
        }
        return false;
    }
    if (quote != '"' && quote != '\'') return false;
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            // Skipping the escaped character keeps an escaped quote from closing the literal; a
            // literal whose last quote is escaped runs to the end and is refused.
            if (i + 1 >= text.size() || !c_escape(text[i + 1])) return false;
            ++i;
            continue;
        }
        if (text[i] == quote) return i + 1 == text.size();
    }
    return false;
}

// Expects text that is_quoted_text_literal accepted: the first and last characters are removed
// without a look at them. 'it''s' gives it's.
std::string unquote_text_literal(AssignmentLanguage language, std::string_view text) {
    std::string characters;
    if (text.size() < 2) return characters;
    const auto inner = text.substr(1, text.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
        if (c_family(language) && inner[i] == '\\' && i + 1 < inner.size()) {
            characters += c_escape(inner[i + 1]).value_or(inner[i + 1]);
            ++i;
        } else if (!c_family(language) && inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') {
            characters += '\'';
            ++i;
        } else {
            characters += inner[i];
        }
    }
    return characters;
}

// The reverse of unquote_text_literal. In the C family, a"b becomes "a\"b"; elsewhere only the
// single quote is doubled.
std::optional<std::string> quote_text_literal(AssignmentLanguage language, std::string_view characters) {
    std::string text;
    if (c_family(language)) {
        text = "\"";
        for (char c : characters) {
            if (c == '"' || c == '\\') text += '\\';
            text += c;
        }
        text += '"';
    } else {
        text = "'";
        for (char c : characters) {
            if (c == '\'') text += '\'';
            text += c;
        }
        text += '\'';
    }
    // Quoting adds characters and escapes no control characters, so the finished literal is tested
    // again for length and content.
    if (!is_quoted_text_literal(language, text)) return std::nullopt;
    return text;
}

// Logical types do not count as numbers, so scalar_from_variable never mixes the two.
bool is_numeric_type(std::uint32_t code) {
    const auto category = category_of(code);
    return category == Category::Integer || category == Category::Float || category == Category::PlainDecimal;
}

bool is_assignable_scalar(AssignmentLanguage language, const protocol::VariableNode& node) {
    return node.children.empty() && takes_literals(language, node.type_code) && texts_within_limit(node);
}

std::string integer_text(Int128 value) {
    if (value == 0) return "0";
    const bool negative = value < 0;
    std::string digits;
    while (value != 0) {
        const auto digit = static_cast<int>(value % 10);
        // The remainder of a negative number is zero or negative, so each digit is negated by
        // itself. Negating the whole value would overflow for the lowest one.
        digits += static_cast<char>('0' + (negative ? -digit : digit));
        value /= 10;
    }
    if (negative) digits += '-';
    std::reverse(digits.begin(), digits.end());
    return digits;
}

// The target supplies the type rules; its current value is not used. The resulting text is a
// uniform spelling for numbers and logicals, while text keeps the literal as typed.
Result<ScalarValue> parse_scalar_literal(AssignmentLanguage language, const protocol::VariableNode& target,
                                         std::string_view literal) {
    if (!is_assignable_scalar(language, target)) return std::unexpected(invalid_input_error("unsupported native scalar type"));
    ScalarValue value;
    switch (category_of(target.type_code)) {
    case Category::Text:
        if (!is_quoted_text_literal(language, literal))
            return std::unexpected(invalid_input_error("text assignments require a supported quoted literal"));
        value.kind = ScalarKind::Text;
        value.text = std::string(literal);
        value.unquoted = unquote_text_literal(language, literal);
        return value;
    case Category::Logical: {
        const auto bit = parse_logical_literal(literal);
        if (!bit) return std::unexpected(invalid_input_error("logical assignment requires zero or one"));
        value.kind = ScalarKind::Logical;
        value.logical = *bit;
        // All accepted spellings end as one per language family: "true" becomes 1 in C and C++,
        // and '1' with its quotes elsewhere.
        value.text = c_family(language) ? (*bit ? "1" : "0") : (*bit ? "'1'" : "'0'");
        return value;
    }
    default: break;
    }
    const auto number = parse_decimal_literal(literal);
    if (!number) return std::unexpected(invalid_input_error("unsupported numeric literal"));
    const auto category = category_of(target.type_code);
    if (category == Category::Integer) {
        // Any notation of a whole number will do: "1e3" gives 1000. For type 35, "127" passes and
        // "128" is out of range.
        const auto integer = decimal_to_integer(*number);
        const auto range = range_of(target.type_code);
        if (!integer || *integer < range.low || *integer > range.high)
            return std::unexpected(invalid_input_error("integer assignment is outside native range"));
        value.kind = ScalarKind::Integer;
        value.integer = *integer;
        value.text = integer_text(*integer);
        return value;
    }
    // The typed literal is tested, because the parsed number no longer shows which notation was
    // used.
    if (category == Category::PlainDecimal && literal.find_first_of("eE") != std::string_view::npos)
        return std::unexpected(invalid_input_error("decimal assignment requires plain decimal notation"));
    value.kind = ScalarKind::Decimal;
    // For a float target, "1.5e3" is written as 1500.
    value.text = decimal_to_plain_text(*number);
    return value;
}

// Checks the source and the pairing of categories; whether the target itself can be assigned is
// left to parse_scalar_literal, to which each accepted path leads.
Result<ScalarValue> scalar_from_variable(AssignmentLanguage language, const protocol::VariableNode& target,
                                         const protocol::VariableNode& source) {
    const auto unsupported = [] { return std::unexpected(invalid_input_error("unsupported native RHS scalar")); };
    if (!source.children.empty() || source.type_code == kFixedL || category_of(source.type_code) == Category::None ||
        !texts_within_limit(source))
        return unsupported();
    const auto target_category = category_of(target.type_code);
    const auto source_category = category_of(source.type_code);
    // Stricter than for literals, which RPG and CL may assign to this type.
    if (target.type_code == kFixedL) return unsupported();
    const bool source_numeric = is_numeric_type(source.type_code);
    if (target_category == Category::Text && source_category != Category::Text)
        return std::unexpected(invalid_input_error("native scalar categories do not match"));
    if (is_numeric_type(target.type_code) && !source_numeric)
        return std::unexpected(invalid_input_error("native scalar categories do not match"));
    if (target_category == Category::Logical && source_category != Category::Logical)
        return std::unexpected(invalid_input_error("native scalar categories do not match"));
    // A text value is written as the language's literal of its characters,
    // and a number in plain notation whatever notation its display uses.
    if (target_category == Category::Text) {
        // The displayed value counts as bare characters, so quotes within it become part of the
        // text.
        const auto literal = quote_text_literal(language, source.value);
        if (!literal) return unsupported();
        return parse_scalar_literal(language, target, *literal);
    }
    if (source_numeric) {
        // A float shown as "1.25E+02" becomes "125", which integer and plain decimal targets can
        // take; the exponent form would be refused for the latter.
        const auto number = parse_decimal_literal(source.value);
        if (!number) return unsupported();
        return parse_scalar_literal(language, target, decimal_to_plain_text(*number));
    }
    // Only a logical source for a logical target can still succeed here.
    return parse_scalar_literal(language, target, source.value);
}

}  // namespace zoredidaruv::debugger::dap::native::runtime::assignment::scalar

namespace zoredidaruv::debugger::dap::native::runtime::assignment {

// Compares by the kind that parse_scalar_literal chose, and by value rather than spelling: for the
// integer 5, a display of "5" or "+5.0" agrees. A display that can't be parsed counts as a
// mismatch.
bool literal_fits_type(const ScalarValue& expected, const protocol::VariableNode& read_back) {
    switch (expected.kind) {
    case ScalarKind::Integer: {
        const auto shown = scalar::parse_decimal_literal(read_back.value);
        if (!shown) return false;
        const auto integer = scalar::decimal_to_integer(*shown);
        return integer && *integer == expected.integer;
    }
    case ScalarKind::Logical: {
        const auto bit = scalar::parse_logical_literal(read_back.value);
        return bit && *bit == expected.logical;
    }
    case ScalarKind::Decimal: return scalar::decimal_fits(expected, read_back);
    case ScalarKind::Text: return scalar::text_fits(expected, read_back.value);
    }
    return false;
}

// Removes every equal entry, not just the first, and keeps the order of the rest. Case counts, so
// both sides must already be in the same spelling.
void remove_matching_names(std::vector<std::string>& names, std::string_view name) {
    std::erase_if(names, [&](const std::string& entry) { return entry == name; });
}

}  // namespace zoredidaruv::debugger::dap::native::runtime::assignment
