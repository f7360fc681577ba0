#include "zoredidaruv/src/debugger/dap/arguments/decimal.hpp"

#include "zoredidaruv/src/debugger/categories.hpp"

namespace zoredidaruv::debugger::dap::arguments::decimal {

namespace {

bool all_digits(std::string_view text) {
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

ZezuzError not_canonical() {
    return data_error("decimal value is not an exact canonical value for its digits and scale");
}

}  // namespace

std::optional<std::uint64_t> decimal_shape(std::string_view type, std::int64_t digits, std::int64_t scale) {
    if (digits < 1 || digits > 63 || scale < 0 || scale > digits) return std::nullopt;
    if (type == "zonedDecimal") return static_cast<std::uint64_t>(digits);
    if (type == "packedDecimal") return static_cast<std::uint64_t>(digits / 2 + 1);
    return std::nullopt;
}

Result<base::SecureBuffer> encode_decimal(std::string_view type, std::int64_t digits, std::int64_t scale,
                                          std::string_view value) {
    const auto length = decimal_shape(type, digits, scale);
    if (!length) return std::unexpected(invalid_input_error("invalid decimal shape"));
    const auto d = static_cast<std::size_t>(digits);
    const auto s = static_cast<std::size_t>(scale);
    if (value.size() > d + 3) return std::unexpected(data_error("decimal value exceeds its declared digits or scale"));
    bool negative = false;
    if (!value.empty() && value.front() == '-') {
        negative = true;
        value.remove_prefix(1);
    }
    std::string_view integer = value;
    std::string_view fraction;
    if (const auto point = value.find('.'); point != std::string_view::npos) {
        if (point + 1 == value.size())
            return std::unexpected(data_error("decimal value requires digits after its decimal point"));
        integer = value.substr(0, point);
        fraction = value.substr(point + 1);
    }
    if (integer.empty() || !all_digits(integer) || !all_digits(fraction)) return std::unexpected(not_canonical());
    if (fraction.size() > s) return std::unexpected(not_canonical());
    if (d == s) {
        // No integer digits are allowed: the integer part is the single digit 0.
        if (integer != "0") return std::unexpected(not_canonical());
    } else if (integer.size() > d - s || (integer.size() > 1 && integer.front() == '0')) {
        return std::unexpected(not_canonical());
    }
    bool all_zero = true;
    for (char c : integer) all_zero = all_zero && c == '0';
    for (char c : fraction) all_zero = all_zero && c == '0';
    if (negative && all_zero) return std::unexpected(data_error("negative zero is not a canonical decimal value"));

    // The digit slots: integer digits right-aligned in the first d - s,
    // fraction digits left-aligned in the last s.
    base::SecureBuffer slots(d);
    const std::string_view integer_digits = d == s ? std::string_view() : integer;
    for (std::size_t i = 0; i < integer_digits.size(); ++i)
        slots[d - s - integer_digits.size() + i] = static_cast<std::uint8_t>(integer_digits[i] - '0');
    for (std::size_t i = 0; i < fraction.size(); ++i) slots[d - s + i] = static_cast<std::uint8_t>(fraction[i] - '0');
    const std::uint8_t sign = negative ? 0xD : 0xF;
    base::SecureBuffer out(*length);
    if (type == "zonedDecimal") {
        for (std::size_t i = 0; i < d; ++i) out[i] = static_cast<std::uint8_t>(0xF0 | slots[i]);
        out[d - 1] = static_cast<std::uint8_t>((sign << 4) | slots[d - 1]);
    } else {
        // Nibbles right-aligned so the last one holds the sign.
        const std::size_t nibbles = 2 * *length;
        const std::size_t first_digit = nibbles - 1 - d;
        for (std::size_t i = 0; i < d; ++i) {
            const std::size_t nibble = first_digit + i;
            out[nibble / 2] = static_cast<std::uint8_t>(out[nibble / 2] | (nibble % 2 ? slots[i] : slots[i] << 4));
        }
        out[*length - 1] = static_cast<std::uint8_t>(out[*length - 1] | sign);
    }
    return out;
}

}  // namespace zoredidaruv::debugger::dap::arguments::decimal
