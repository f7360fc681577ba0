#include "host-sim/src/sql/functions.hpp"

#include "host-sim/src/sql/assignment.hpp"
#include "host-sim/src/sql/decimal.hpp"
#include "host-sim/src/sql/durations.hpp"
#include "host-sim/src/sql/row_reads.hpp"

#include "host-sim/src/wire/ccsid.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string>

namespace hostsim::sql {
namespace {

bool any_null(int argc, sqlite3_value** argv) {
    for (int i = 0; i < argc; ++i) {
        if (sqlite3_value_type(argv[i]) == SQLITE_NULL) return true;
    }
    return false;
}

void concat(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (any_null(argc, argv)) return sqlite3_result_null(ctx);
    std::string out;
    for (int i = 0; i < argc; ++i) {
        auto* t = sqlite3_value_text(argv[i]);
        out.append(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_value_bytes(argv[i])));
    }
    sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

// CHAR(x) and VARCHAR(x) of one argument: the value as text (a number's
// decimal digits; SQLite's own CHAR would take it as a code point).
void as_text(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (any_null(argc, argv)) return sqlite3_result_null(ctx);
    auto* t = sqlite3_value_text(argv[0]);
    sqlite3_result_text(ctx, reinterpret_cast<const char*>(t), sqlite3_value_bytes(argv[0]), SQLITE_TRANSIENT);
}

// DIGITS(x[, precision, scale]): the absolute value's digits without sign or
// decimal point, zero-padded to the precision (the translation adds the
// declared precision and scale of a column; without them the digits of the
// integer part).
void digits(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (any_null(argc, argv)) return sqlite3_result_null(ctx);
    std::string text;
    if (sqlite3_value_numeric_type(argv[0]) == SQLITE_INTEGER) {
        text = std::to_string(sqlite3_value_int64(argv[0]));
    } else {
        text.assign(reinterpret_cast<const char*>(sqlite3_value_text(argv[0])),
                    static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
    }
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.erase(0, 1);
    auto point = text.find('.');
    std::string whole = text.substr(0, point), fraction = point == std::string::npos ? "" : text.substr(point + 1);
    if (whole.find_first_not_of("0123456789") != std::string::npos ||
        fraction.find_first_not_of("0123456789") != std::string::npos) {
        auto message = host_error_text("SQL0420", "22018", "Character in CAST argument not valid.");
        return sqlite3_result_error(ctx, message.c_str(), static_cast<int>(message.size()));
    }
    if (argc < 3) {
        whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size() - (whole.empty() ? 0 : 1)));
        return sqlite3_result_text(ctx, whole.data(), static_cast<int>(whole.size()), SQLITE_TRANSIENT);
    }
    const auto precision = static_cast<std::size_t>(std::clamp<std::int64_t>(sqlite3_value_int64(argv[1]), 1, 63));
    const auto scale =
        static_cast<std::size_t>(std::clamp<std::int64_t>(sqlite3_value_int64(argv[2]), 0, static_cast<std::int64_t>(precision)));
    fraction.resize(scale, '0');
    const auto integer_digits = precision - scale;
    if (whole.size() > integer_digits) whole.erase(0, whole.size() - integer_digits);
    std::string out(integer_digits - whole.size(), '0');
    out += whole + fraction;
    sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

// BIGINT(x): the value as a 64-bit integer.
void bigint(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (any_null(argc, argv)) return sqlite3_result_null(ctx);
    sqlite3_result_int64(ctx, sqlite3_value_int64(argv[0]));
}

// HS_ZONED(x, precision, scale): the bytes of a zoned decimal field as the
// host stores it (digits 0xF0-0xF9, the last one's zone 0xD when negative).
void zoned(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (any_null(argc, argv)) return sqlite3_result_null(ctx);
    const auto precision = std::clamp<std::int64_t>(sqlite3_value_int64(argv[1]), 1, 31);
    const auto scale = std::clamp<std::int64_t>(sqlite3_value_int64(argv[2]), 0, precision);
    const double value = sqlite3_value_double(argv[0]);
    auto scaled = static_cast<long long>(std::llround(std::fabs(value) * std::pow(10.0, static_cast<double>(scale))));
    std::string digits(static_cast<std::size_t>(precision), '0');
    for (auto k = digits.size(); k-- > 0 && scaled > 0; scaled /= 10) digits[k] = static_cast<char>('0' + scaled % 10);
    std::string out;
    for (char d : digits) out.push_back(static_cast<char>(0xF0 | (d - '0')));
    if (value < 0) out.back() = static_cast<char>(0xD0 | (out.back() & 0x0F));
    sqlite3_result_blob(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

// HS_HOST_CHAR(text, width, ccsid): a fixed-width character field's bytes as
// the host stores it, in its CCSID and padded with that CCSID's blank.
void host_char(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (any_null(argc, argv)) return sqlite3_result_null(ctx);
    const auto width = static_cast<std::size_t>(std::clamp<std::int64_t>(sqlite3_value_int64(argv[1]), 0, 32766));
    const auto ccsid = static_cast<std::uint32_t>(std::clamp<std::int64_t>(sqlite3_value_int64(argv[2]), 1, 65535));
    std::string_view text(reinterpret_cast<const char*>(sqlite3_value_text(argv[0])),
                          static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
    auto bytes = wire::encode(text, ccsid);
    auto blank = wire::encode(" ", ccsid);
    if (!bytes || !blank || blank->empty()) {
        auto message = host_error_text("SQL0332", "57017", "Character conversion not defined.");
        return sqlite3_result_error(ctx, message.c_str(), static_cast<int>(message.size()));
    }
    if (bytes->size() > width) bytes->resize(width);
    while (bytes->size() + blank->size() <= width) bytes->insert(bytes->end(), blank->begin(), blank->end());
    sqlite3_result_blob(ctx, bytes->data(), static_cast<int>(bytes->size()), SQLITE_TRANSIENT);
}

void division_by_zero(sqlite3_context* ctx) {
    auto text = host_error_text("SQL0802", "22012", "Data conversion or data mapping error.");
    sqlite3_result_error(ctx, text.c_str(), static_cast<int>(text.size()));
}

// HS_NZ(x): the divisor of a division, x itself unless it is zero; SQLite
// would give NULL for a division by zero where the host fails the statement.
void non_zero(sqlite3_context* ctx, int, sqlite3_value** argv) {
    auto* v = argv[0];
    switch (sqlite3_value_numeric_type(v)) {
        case SQLITE_INTEGER:
            if (sqlite3_value_int64(v) == 0) return division_by_zero(ctx);
            break;
        case SQLITE_FLOAT:
            if (sqlite3_value_double(v) == 0.0) return division_by_zero(ctx);
            break;
        default:
            break;
    }
    sqlite3_result_value(ctx, v);
}

// A decimal text as sign, significant digits and the exponent of its
// first digit; none when the text is no plain number.
struct DecimalKey {
    int sign = 0;        // -1, 0, 1
    std::string digits;  // without leading and trailing zeros
    long adjusted = 0;   // exponent of the first digit
};

std::optional<DecimalKey> decimal_key(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    DecimalKey k;
    bool negative = false;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    std::string digits;
    long point = -1;  // digits before the point
    bool any = false;
    std::size_t i = 0;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c >= '0' && c <= '9') {
            any = true;
            digits.push_back(c);
        } else if (c == '.' && point < 0) {
            point = static_cast<long>(digits.size());
        } else {
            break;
        }
    }
    if (!any) return std::nullopt;
    if (point < 0) point = static_cast<long>(digits.size());
    long exponent = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool negative_exponent = false;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative_exponent = s[i++] == '-';
        if (i == s.size()) return std::nullopt;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
            exponent = exponent * 10 + (s[i] - '0');
            if (exponent > 100'000'000) return std::nullopt;
        }
        if (negative_exponent) exponent = -exponent;
    }
    if (i != s.size()) return std::nullopt;
    auto first = digits.find_first_not_of('0');
    if (first == std::string::npos) return k;  // zero
    auto last = digits.find_last_not_of('0');
    k.sign = negative ? -1 : 1;
    k.adjusted = point - static_cast<long>(first) - 1 + exponent;
    k.digits = digits.substr(first, last - first + 1);
    return k;
}

// -2 for -Infinity, 2 for Infinity, 3 for NaN and other texts.
int special_rank(std::string_view s) {
    std::string w;
    for (char c : s)
        if (c != ' ') w.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
    if (w == "INFINITY" || w == "+INFINITY" || w == "INF") return 2;
    if (w == "-INFINITY" || w == "-INF") return -2;
    return 3;
}

// HS_DECFLOAT(x, digits): x as the value a DECFLOAT of 16 or 34 digits
// holds, in the host's text of a decimal float: the coefficient rounded
// half-even to the digits (its exponent kept, so 1.20 stays 1.20), an
// exponent below the format's range rounded away; NULL for NULL. A value
// beyond the range or no number fails as HS_DECFLOAT_FITS does. A decimal
// float column keeps its values in this form.
void decfloat_value(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
    const std::size_t digits = sqlite3_value_int(argv[1]) == 16 ? 16 : 34;
    const long emin = digits == 16 ? -398 : -6176, emax = digits == 16 ? 369 : 6111;  // of the last digit
    std::string_view s(reinterpret_cast<const char*>(sqlite3_value_text(argv[0])),
                       static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
    auto fail = [&](std::string_view id, std::string_view state, std::string_view text) {
        auto e = host_error_text(id, state, text);
        sqlite3_result_error(ctx, e.c_str(), static_cast<int>(e.size()));
    };
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    bool negative = false;
    std::string_view body = s;
    if (!body.empty() && (body.front() == '-' || body.front() == '+')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    std::string word;
    for (char c : body) word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    if (word == "INFINITY" || word == "INF") {
        auto text = std::string(negative ? "-" : "") + "Infinity";
        return sqlite3_result_text(ctx, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    if (word == "NAN" || word == "SNAN") {
        auto text = std::string(negative ? "-" : "") + (word == "NAN" ? "NaN" : "sNaN");
        return sqlite3_result_text(ctx, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    // Coefficient digits and the exponent of the last one.
    std::string d;
    long exponent = 0;
    bool point = false, any = false;
    std::size_t i = 0;
    for (; i < body.size(); ++i) {
        char c = body[i];
        if (c >= '0' && c <= '9') {
            any = true;
            if (!(d.empty() && c == '0')) d.push_back(c);
            if (point) --exponent;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E') && any) {
        ++i;
        bool minus = false;
        if (i < body.size() && (body[i] == '-' || body[i] == '+')) minus = body[i++] == '-';
        long e = 0;
        std::size_t start = i;
        for (; i < body.size() && body[i] >= '0' && body[i] <= '9'; ++i) e = std::min(e * 10 + (body[i] - '0'), 100'000'000L);
        if (i == start) any = false;
        exponent += minus ? -e : e;
    }
    if (!any || i != body.size()) return fail("SQL0420", "22018", "Value for cast argument not valid.");
    if (d.empty()) d = "0";
    // Half-even rounding of the digits past `keep`.
    auto round_to = [&](std::size_t keep) {
        std::string dropped = d.substr(keep);
        d.resize(keep);
        exponent += static_cast<long>(dropped.size());
        bool up = dropped[0] > '5' ||
                  (dropped[0] == '5' && (dropped.find_first_not_of('0', 1) != std::string::npos ||
                                         (!d.empty() && (d.back() - '0') % 2 == 1)));
        if (d.empty()) d = "0";
        if (!up) return;
        std::size_t k = d.size();
        while (k > 0 && d[k - 1] == '9') d[--k] = '0';
        if (k == 0) {
            d.insert(d.begin(), '1');
            if (d.size() > digits) {
                d.pop_back();
                ++exponent;
            }
        } else {
            ++d[k - 1];
        }
    };
    if (d.size() > digits) round_to(digits);
    if (d == "0") exponent = std::clamp(exponent, emin, emax);
    while (exponent > emax && d.size() < digits) {
        d.push_back('0');
        --exponent;
    }
    if (exponent > emax) return fail("SQL0406", "22003", "Conversion error on assignment to column or variable.");
    if (exponent < emin) {
        auto lose = static_cast<std::size_t>(emin - exponent);
        if (lose > d.size()) {
            d = "0";
            exponent = emin;
        } else if (lose == d.size()) {
            d = "0" + d;  // the rounding digit follows a zero
            round_to(1);
        } else {
            round_to(d.size() - lose);
        }
        while (d.size() > 1 && d.front() == '0') d.erase(0, 1);
    }
    // The host's text: plain while the exponent is not positive and the
    // adjusted exponent is -6 or more, else one digit, a point and an exponent.
    const long adjusted = exponent + static_cast<long>(d.size()) - 1;
    std::string out = negative ? "-" : "";
    if (exponent <= 0 && adjusted >= -6) {
        long before = static_cast<long>(d.size()) + exponent;
        if (exponent == 0) out += d;
        else if (before > 0)
            out += d.substr(0, static_cast<std::size_t>(before)) + "." + d.substr(static_cast<std::size_t>(before));
        else out += "0." + std::string(static_cast<std::size_t>(-before), '0') + d;
    } else {
        out += d.substr(0, 1);
        if (d.size() > 1) out += "." + d.substr(1);
        out += (adjusted >= 0 ? "E+" : "E-") + std::to_string(adjusted >= 0 ? adjusted : -adjusted);
    }
    sqlite3_result_text(ctx, out.c_str(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

// HS_DECFLOAT_FITS(x, digits): 1 when x (NULL, a number, Infinity or NaN)
// fits a DECFLOAT of 16 or 34 digits once rounded half-even to them; else
// the host's error for the assignment (SQL0406 out of range, SQL0420 not a
// number). A decimal float column checks its values with it.
void decfloat_fits(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_int(ctx, 1);
    const int digits = sqlite3_value_int(argv[1]) == 16 ? 16 : 34;
    const long emax = digits == 16 ? 384 : 6144;
    std::string_view text(reinterpret_cast<const char*>(sqlite3_value_text(argv[0])),
                          static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
    auto key = decimal_key(text);
    if (!key) {
        std::string word;
        for (char c : text)
            if (c != ' ' && c != '-' && c != '+')
                word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
        if (word == "INFINITY" || word == "INF" || word == "NAN" || word == "SNAN") return sqlite3_result_int(ctx, 1);
        auto e = host_error_text("SQL0420", "22018", "Value for cast argument not valid.");
        return sqlite3_result_error(ctx, e.c_str(), static_cast<int>(e.size()));
    }
    long adjusted = key->adjusted;
    const auto& d = key->digits;
    if (d.size() > static_cast<std::size_t>(digits)) {
        // Half-even rounding carries into a new digit only from all nines.
        const auto kept = std::string_view(d).substr(0, static_cast<std::size_t>(digits));
        char next = d[static_cast<std::size_t>(digits)];
        bool rest = d.find_first_not_of('0', static_cast<std::size_t>(digits) + 1) != std::string::npos;
        bool up = next > '5' || (next == '5' && (rest || (kept.back() - '0') % 2 == 1));
        if (up && kept.find_first_not_of('9') == std::string_view::npos) ++adjusted;
    }
    if (key->sign != 0 && adjusted > emax) {
        auto e = host_error_text("SQL0406", "22003", "Conversion error on assignment to column or variable.");
        return sqlite3_result_error(ctx, e.c_str(), static_cast<int>(e.size()));
    }
    sqlite3_result_int(ctx, 1);
}

// HS_NUMBER(x): the operand of a CAST to a numeric type, x itself when it
// is NULL, a number or a text that spells one (a numeric constant between
// blanks); any other text fails as the host's cast does (SQL0420), where
// SQLite would take it as 0.
void cast_number(sqlite3_context* ctx, int, sqlite3_value** argv) {
    auto* v = argv[0];
    if (sqlite3_value_type(v) == SQLITE_TEXT) {
        std::string_view text(reinterpret_cast<const char*>(sqlite3_value_text(v)),
                              static_cast<std::size_t>(sqlite3_value_bytes(v)));
        if (!decimal_key(text)) {
            auto e = host_error_text("SQL0420", "22018", "Value for cast argument not valid.");
            return sqlite3_result_error(ctx, e.c_str(), static_cast<int>(e.size()));
        }
    }
    sqlite3_result_value(ctx, v);
}

int decfloat_collation(void*, int na, const void* a, int nb, const void* b) {
    return hostsim::sql::compare_decimal_texts(std::string_view(static_cast<const char*>(a), static_cast<std::size_t>(na)),
                                               std::string_view(static_cast<const char*>(b), static_cast<std::size_t>(nb)));
}

void mod(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (any_null(argc, argv)) return sqlite3_result_null(ctx);
    auto a = sqlite3_value_int64(argv[0]);
    auto b = sqlite3_value_int64(argv[1]);
    if (b == 0) return division_by_zero(ctx);
    sqlite3_result_int64(ctx, a % b);
}

// Dates arrive as 'YYYY-MM-DD' (CURRENT_DATE) or 'YYYY-MM-DD hh:mm:ss'.
template <int Start, int Length>
void date_part(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
    if (any_null(argc, argv)) return sqlite3_result_null(ctx);
    std::string t(reinterpret_cast<const char*>(sqlite3_value_text(argv[0])),
                  static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
    if (t.size() < 10 || t[4] != '-' || t[7] != '-') return sqlite3_result_error(ctx, "not a date", -1);
    sqlite3_result_int(ctx, std::atoi(t.substr(Start, Length).c_str()));
}

// The identity value the connection's (the job's) latest INSERT generated:
// HS_IDENTITY_SET(v) from the identity triggers, IDENTITY_VAL_LOCAL() for the
// job's statements (NULL before any).
struct LastIdentity {
    bool set = false;
    sqlite3_int64 value = 0;
};

void identity_set(sqlite3_context* ctx, int, sqlite3_value** argv) {
    auto* last = static_cast<LastIdentity*>(sqlite3_user_data(ctx));
    if (sqlite3_value_type(argv[0]) != SQLITE_NULL) {
        last->set = true;
        last->value = sqlite3_value_int64(argv[0]);
    }
    sqlite3_result_null(ctx);
}

void identity_val_local(sqlite3_context* ctx, int, sqlite3_value**) {
    auto* last = static_cast<LastIdentity*>(sqlite3_user_data(ctx));
    if (!last->set) return sqlite3_result_null(ctx);
    sqlite3_result_int64(ctx, last->value);
}

}  // namespace

std::string host_error_text(std::string_view message_id, std::string_view sqlstate, std::string_view text) {
    return "HOST:" + std::string(message_id) + ":" + std::string(sqlstate) + ":" + std::string(text);
}

std::optional<HostError> host_error_of(std::string_view m) {
    auto at = m.find("HOST:SQL");
    if (at == std::string_view::npos) return std::nullopt;
    m.remove_prefix(at + 5);
    auto c1 = m.find(':');
    if (c1 == std::string_view::npos) return std::nullopt;
    auto c2 = m.find(':', c1 + 1);
    if (c2 == std::string_view::npos) return std::nullopt;
    return HostError{std::string(m.substr(0, c1)), std::string(m.substr(c1 + 1, c2 - c1 - 1)),
                     std::string(m.substr(c2 + 1))};
}

int compare_decimal_texts(std::string_view a, std::string_view b) {
    auto ka = decimal_key(a), kb = decimal_key(b);
    if (!ka || !kb) {
        int ra = ka ? 0 : special_rank(a), rb = kb ? 0 : special_rank(b);
        if (ra != rb) return ra < rb ? -1 : 1;
        if (ra != 3) return 0;
        int c = a.compare(b);
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    if (ka->sign != kb->sign) return ka->sign < kb->sign ? -1 : 1;
    if (ka->sign == 0) return 0;
    int magnitude;
    if (ka->adjusted != kb->adjusted) {
        magnitude = ka->adjusted < kb->adjusted ? -1 : 1;
    } else {
        int c = ka->digits.compare(kb->digits);  // same first-digit exponent: digit by digit
        magnitude = c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    return ka->sign * magnitude;
}

void register_functions(sqlite3* db) {
    constexpr int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
    register_assignment(db);
    register_durations(db);
    register_decimal(db);
    register_row_reads(db);
    // One value per connection: the set and the read share it, the read
    // owns it. Not deterministic: it changes with the job's inserts.
    auto* last = new LastIdentity;
    sqlite3_create_function_v2(db, "HS_IDENTITY_SET", 1, SQLITE_UTF8, last, identity_set, nullptr, nullptr, nullptr);
    sqlite3_create_function_v2(db, "IDENTITY_VAL_LOCAL", 0, SQLITE_UTF8, last, identity_val_local, nullptr, nullptr,
                               [](void* p) { delete static_cast<LastIdentity*>(p); });
    sqlite3_create_function(db, "CONCAT", -1, flags, nullptr, concat, nullptr, nullptr);
    sqlite3_create_function(db, "MOD", 2, flags, nullptr, mod, nullptr, nullptr);
    sqlite3_create_function(db, "CHAR", 1, flags, nullptr, as_text, nullptr, nullptr);
    sqlite3_create_function(db, "VARCHAR", 1, flags, nullptr, as_text, nullptr, nullptr);
    sqlite3_create_function(db, "DIGITS", 1, flags, nullptr, digits, nullptr, nullptr);
    sqlite3_create_function(db, "BIGINT", 1, flags, nullptr, bigint, nullptr, nullptr);
    sqlite3_create_function(db, "HS_ZONED", 3, flags, nullptr, zoned, nullptr, nullptr);
    sqlite3_create_function(db, "HS_HOST_CHAR", 3, flags, nullptr, host_char, nullptr, nullptr);
    sqlite3_create_function(db, "DIGITS", 3, flags, nullptr, digits, nullptr, nullptr);
    sqlite3_create_function(db, "HS_NZ", 1, flags, nullptr, non_zero, nullptr, nullptr);
    sqlite3_create_function(db, "HS_NUMBER", 1, flags, nullptr, cast_number, nullptr, nullptr);
    sqlite3_create_function(db, "HS_DECFLOAT_FITS", 2, flags, nullptr, decfloat_fits, nullptr, nullptr);
    sqlite3_create_function(db, "HS_DECFLOAT", 2, flags, nullptr, decfloat_value, nullptr, nullptr);
    sqlite3_create_collation(db, std::string(kDecfloatCollation).c_str(), SQLITE_UTF8, nullptr, decfloat_collation);
    sqlite3_create_function(db, "YEAR", 1, flags, nullptr, date_part<0, 4>, nullptr, nullptr);
    sqlite3_create_function(db, "MONTH", 1, flags, nullptr, date_part<5, 2>, nullptr, nullptr);
    sqlite3_create_function(db, "DAY", 1, flags, nullptr, date_part<8, 2>, nullptr, nullptr);
}

}  // namespace hostsim::sql
