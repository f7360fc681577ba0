#include "DEVORO/database/src/sql/floating/floating.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace devoro::sql::floating {
namespace {

ZezuzError inexact() { return new_zezuz_error(ErrorCategory::InvalidInput, "invalid or inexact SQL floating value"); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

struct DecimalClass {
    std::size_t digits;
    int min_exponent;
    int max_exponent;
    int bias;
    int exponent_continuation_bits;
    int total_bits;
};
constexpr DecimalClass kDecimal64{16, -398, 369, 398, 8, 64};
constexpr DecimalClass kDecimal128{34, -6176, 6111, 6176, 12, 128};

Pattern sign_bit(const DecimalClass& c) { return Pattern{1} << (c.total_bits - 1); }

// Combination field 11110 (infinity) or 11111 and the next bit (NaNs).
Pattern special(const DecimalClass& c, unsigned top_bits, int count, bool negative) {
    Pattern p = Pattern{top_bits} << (c.total_bits - 1 - count);
    return negative ? p | sign_bit(c) : p;
}

Result<Pattern> encode_decimal(const DecimalClass& c, DecimalNumber number) {
    std::string digits = std::move(number.coefficient);
    long long exponent = number.exponent;
    while (digits.size() > c.digits || exponent < c.min_exponent) {
        if (digits == "0") {
            exponent = c.min_exponent;
            break;
        }
        if (digits.back() != '0') return std::unexpected(inexact());
        digits.pop_back();
        ++exponent;
    }
    if (digits == "0" && exponent > c.max_exponent) exponent = c.max_exponent;
    while (exponent > c.max_exponent) {
        if (digits.size() >= c.digits) return std::unexpected(inexact());
        digits.push_back('0');
        --exponent;
    }
    digits.insert(0, c.digits - digits.size(), '0');
    const auto biased = static_cast<unsigned>(exponent + c.bias);
    const unsigned first = static_cast<unsigned>(digits[0] - '0');
    const unsigned high = biased >> c.exponent_continuation_bits;  // two bits
    const unsigned combination = first < 8 ? (high << 3) | first : 0x18U | (high << 1) | (first & 1U);
    Pattern p = number.negative ? sign_bit(c) : 0;
    p |= Pattern{combination} << (c.total_bits - 6);
    p |= Pattern{biased & ((1U << c.exponent_continuation_bits) - 1)}
         << (c.total_bits - 6 - c.exponent_continuation_bits);
    const std::size_t declets = (c.digits - 1) / 3;
    for (std::size_t i = 0; i < declets; ++i) {
        const std::size_t at = 1 + 3 * i;
        const unsigned three =
            static_cast<unsigned>((digits[at] - '0') * 100 + (digits[at + 1] - '0') * 10 + (digits[at + 2] - '0'));
        p |= Pattern{dpd_declet(three)} << (10 * (declets - 1 - i));
    }
    return p;
}

Result<Pattern> parse_decimal_class(std::string_view text, const DecimalClass& c) {
    std::string_view body = text;
    const bool negative = body.starts_with('-');
    if (negative) body.remove_prefix(1);
    if (body == "NaN") return special(c, 0x1F, 5, negative);
    if (body == "sNaN") return special(c, 0x3F, 6, negative);
    if (body == "Infinity") return special(c, 0x1E, 5, negative);
    auto number = parse_decimal_number(text);
    if (!number) return std::unexpected(std::move(number.error()));
    return encode_decimal(c, std::move(*number));
}

Result<Pattern> parse_binary_class(std::string_view text, bool wide) {
    struct Named {
        std::string_view text;
        std::uint64_t wide_pattern;
        std::uint32_t narrow_pattern;
    };
    static constexpr Named named[] = {
        {"NaN", 0x7FF8000000000000, 0x7FC00000},
        {"-NaN", 0xFFF8000000000000, 0xFFC00000},
        {"Infinity", 0x7FF0000000000000, 0x7F800000},
        {"-Infinity", 0xFFF0000000000000, 0xFF800000},
    };
    for (const auto& n : named)
        if (text == n.text) return wide ? Pattern{n.wide_pattern} : Pattern{n.narrow_pattern};
    if (!parse_decimal_number(text)) return std::unexpected(inexact());
    const std::string copy(text);
    errno = 0;
    const double value = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(value)) return std::unexpected(inexact());
    if (wide) return Pattern{std::bit_cast<std::uint64_t>(value)};
    const float narrow = std::strtof(copy.c_str(), nullptr);
    if (std::isinf(narrow)) return std::unexpected(inexact());
    return Pattern{std::bit_cast<std::uint32_t>(narrow)};
}

}  // namespace

std::uint16_t dpd_declet(unsigned three_digits) {
    const unsigned d1 = three_digits / 100, d2 = three_digits / 10 % 10, d3 = three_digits % 10;
    const auto bit = [](unsigned digit, int n) { return (digit >> n) & 1U; };
    const unsigned a = bit(d1, 3), b = bit(d1, 2), c = bit(d1, 1), d = bit(d1, 0);
    const unsigned e = bit(d2, 3), f = bit(d2, 2), g = bit(d2, 1), h = bit(d2, 0);
    const unsigned i = bit(d3, 3), j = bit(d3, 2), k = bit(d3, 1), m = bit(d3, 0);
    // Bits 9..0 of the declet for each combination of large digits (8 or 9).
    unsigned pqr = 0, stu = 0, v = 1, wxy = 0;
    switch ((a << 2) | (e << 1) | i) {
        case 0b000:
            pqr = (b << 2) | (c << 1) | d, stu = (f << 2) | (g << 1) | h, v = 0, wxy = (j << 2) | (k << 1) | m;
            break;
        case 0b001:
            pqr = (b << 2) | (c << 1) | d, stu = (f << 2) | (g << 1) | h, wxy = m;
            break;
        case 0b010:
            pqr = (b << 2) | (c << 1) | d, stu = (j << 2) | (k << 1) | h, wxy = 0b010 | m;
            break;
        case 0b100:
            pqr = (j << 2) | (k << 1) | d, stu = (f << 2) | (g << 1) | h, wxy = 0b100 | m;
            break;
        case 0b110:
            pqr = (j << 2) | (k << 1) | d, stu = h, wxy = 0b110 | m;
            break;
        case 0b101:
            pqr = (f << 2) | (g << 1) | d, stu = 0b010 | h, wxy = 0b110 | m;
            break;
        case 0b011:
            pqr = (b << 2) | (c << 1) | d, stu = 0b100 | h, wxy = 0b110 | m;
            break;
        default:
            pqr = d, stu = 0b110 | h, wxy = 0b110 | m;
            break;
    }
    return static_cast<std::uint16_t>((pqr << 7) | (stu << 4) | (v << 3) | wxy);
}

Result<DecimalNumber> parse_decimal_number(std::string_view text) {
    DecimalNumber out;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        out.negative = text[0] == '-';
        text.remove_prefix(1);
    }
    const auto e = text.find_first_of("Ee");
    const std::string_view mantissa = text.substr(0, e);
    long long exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view part = text.substr(e + 1);
        if (part.find_first_of("Ee") != std::string_view::npos) return std::unexpected(inexact());
        bool negative_exponent = false;
        if (!part.empty() && (part[0] == '+' || part[0] == '-')) {
            negative_exponent = part[0] == '-';
            part.remove_prefix(1);
        }
        if (part.empty() || !std::ranges::all_of(part, is_digit)) return std::unexpected(inexact());
        for (char ch : part) {
            exponent = exponent * 10 + (ch - '0');
            if (exponent > std::numeric_limits<std::int32_t>::max() + 1LL) return std::unexpected(inexact());
        }
        if (negative_exponent) exponent = -exponent;
        if (exponent > std::numeric_limits<std::int32_t>::max()) return std::unexpected(inexact());
    }
    std::size_t dots = 0, digits = 0, after_dot = 0;
    for (char ch : mantissa) {
        if (ch == '.') {
            ++dots;
        } else if (is_digit(ch)) {
            ++digits;
            if (dots) ++after_dot;
            out.coefficient.push_back(ch);
        } else {
            return std::unexpected(inexact());
        }
    }
    if (dots > 1 || digits == 0) return std::unexpected(inexact());
    const auto first = out.coefficient.find_first_not_of('0');
    out.coefficient = first == std::string::npos ? "0" : out.coefficient.substr(first);
    exponent -= static_cast<long long>(after_dot);
    if (exponent < std::numeric_limits<std::int32_t>::min()) return std::unexpected(inexact());
    out.exponent = static_cast<std::int32_t>(exponent);
    return out;
}

Result<Pattern> parse_exact_float(std::string_view text, bool decimal, bool wide) {
    if (text.starts_with("0x")) {
        const std::size_t want = decimal ? (wide ? 32 : 16) : (wide ? 16 : 8);
        const auto digits = text.substr(2);
        if (digits.size() != want) return std::unexpected(inexact());
        Pattern p = 0;
        for (char ch : digits) {
            const int v = hex_value(ch);
            if (v < 0) return std::unexpected(inexact());
            p = (p << 4) | static_cast<unsigned>(v);
        }
        return p;
    }
    if (text.empty() || text.size() > 128) return std::unexpected(inexact());
    if (!decimal) return parse_binary_class(text, wide);
    return parse_decimal_class(text, wide ? kDecimal128 : kDecimal64);
}

std::string pattern_text(Pattern pattern, int bits) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "0x";
    for (int shift = bits - 4; shift >= 0; shift -= 4)
        out.push_back(hex[static_cast<unsigned>(pattern >> shift) & 0xFU]);
    return out;
}

}  // namespace devoro::sql::floating
