// HS_ASSIGN(value, type, column): a value as a column of the host type
// `type` holds it, or the host's refusal when it cannot hold it. The data
// files' triggers (runsql.cpp) pass every inserted or updated value through
// it, so that neither the database server nor RUNSQL stores what a later
// read of the table could not give back.

#include "host-sim/src/sql/assignment.hpp"

#include "host-sim/src/sql/functions.hpp"
#include "host-sim/src/sql/translate.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace hostsim::sql {
namespace {

// A column type taken apart by parse_column_type. A length of -1 means none could be read, and
// assign then skips the length check for texts and binaries and takes 5 digits for a decimal.
struct ColumnType {
    std::string base;    // CHAR, VARCHAR, DECIMAL, ...
    int length = -1;     // the first number in parentheses
    int scale = 0;       // the second
    bool bytes = false;  // FOR BIT DATA: lengths in bytes
};

// Takes DECIMAL(5,2) apart into base DECIMAL, length 5 and scale 2. The parenthesis must follow
// the base directly; when a blank or nothing follows it, as in DATE, length and scale keep their
// defaults.
ColumnType parse_column_type(std::string_view type) {
    ColumnType t;
    std::size_t end = type.find_first_of(" (");
    t.base = std::string(type.substr(0, end));
    if (end != std::string_view::npos && type[end] == '(') {
        auto close = type.find(')', end);
        // Without a closing parenthesis the rest of the text counts as inside.
        auto inside = type.substr(end + 1, close == std::string_view::npos ? std::string_view::npos : close - end - 1);
        auto comma = inside.find(',');
        auto number = [](std::string_view s) {
            while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
            int n = -1;
            auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
            if (ec != std::errc{}) return -1;
            // A length in K or M (CLOB(1M)) counts as large: not checked here.
            if (p != s.data() + s.size() && (*p == 'K' || *p == 'M' || *p == 'G')) return -1;
            return n;
        };
        t.length = number(inside.substr(0, comma));
        // An unreadable scale comes back as -1 and is raised to 0, because assign later casts the
        // scale to an unsigned count of digits to keep.
        if (comma != std::string_view::npos) t.scale = std::max(0, number(inside.substr(comma + 1)));
    }
    t.bytes = type.find("FOR BIT DATA") != std::string_view::npos;
    return t;
}

// Characters of UTF-8 text.
std::size_t characters(std::string_view s) {
    // Every UTF-8 character has exactly one byte that is not a continuation byte (10xxxxxx), so
    // counting those bytes counts the characters.
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// The byte offset just after the first `count` characters.
std::size_t prefix_bytes(std::string_view s, std::size_t count) {
    // The offset returned is that of the lead byte of the next character, so a cut there never
    // splits one. With a two-byte character followed by "1", a count of 1 gives offset 2. A text
    // of `count` characters or fewer gives its full size.
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            if (n == count) return i;
            ++n;
        }
    }
    return s.size();
}

// Makes the running SQL function, and with it the statement, fail with the host's message. SQLite
// copies the message, so the local string may go once this returns.
void fail(sqlite3_context* ctx, std::string_view id, std::string_view state, const std::string& text) {
    auto e = host_error_text(id, state, text);
    sqlite3_result_error(ctx, e.c_str(), static_cast<int>(e.size()));
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// yyyy-mm-dd at the start of `s`, a real day.
bool real_date(std::string_view s) {
    if (s.size() < 10 || s[4] != '-' || s[7] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (s[i] < '0' || s[i] > '9') return false;
    // The digits are copied into strings first because atoi needs a terminating null, which a view
    // does not have.
    int y = std::atoi(std::string(s.substr(0, 4)).c_str());
    int m = std::atoi(std::string(s.substr(5, 2)).c_str());
    int d = std::atoi(std::string(s.substr(8, 2)).c_str());
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (y < 1 || m < 1 || m > 12 || d < 1) return false;
    // February gets its 29th day here: 2024-02-29 passes and 1900-02-29 does not, since 1900 is
    // divisible by 100 but not by 400.
    return d <= days[m - 1] + (m == 2 && leap(y) ? 1 : 0);
}

// hh:mm:ss or hh.mm.ss at the start of `s` (24:00:00 included).
bool real_time(std::string_view s) {
    // Both separators must be the same, so 10:30.00 is refused.
    if (s.size() < 8 || (s[2] != ':' && s[2] != '.') || s[5] != s[2]) return false;
    for (std::size_t i : {0, 1, 3, 4, 6, 7})
        if (s[i] < '0' || s[i] > '9') return false;
    int h = (s[0] - '0') * 10 + (s[1] - '0'), m = (s[3] - '0') * 10 + (s[4] - '0'), x = (s[6] - '0') * 10 + (s[7] - '0');
    // Hour 24 is taken only as the end of the day: 24:00:01 is refused.
    if (h == 24) return m == 0 && x == 0;
    return h < 24 && m < 60 && x < 60;
}

// A number's decimal text split into sign, integer digits and fraction digits.
struct DecimalText {
    bool negative = false;
    std::string whole, fraction;
};

// Works on digits alone, never through a double, so that no digit of a long decimal is lost. Gives
// nothing for a text that is not a plain or exponent number. The whole part comes back without
// leading zeros, and is empty for a value below 1.
std::optional<DecimalText> decimal_text(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    DecimalText d;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        d.negative = s.front() == '-';
        s.remove_prefix(1);
    }
    int exponent = 0;
    if (auto e = s.find_first_of("eE"); e != std::string_view::npos) {
        auto ex = s.substr(e + 1);
        if (!ex.empty() && ex.front() == '+') ex.remove_prefix(1);
        auto [p, ec] = std::from_chars(ex.data(), ex.data() + ex.size(), exponent);
        // The limit on the exponent also bounds the loops below, which move or add one digit for
        // each step of it.
        if (ec != std::errc{} || p != ex.data() + ex.size() || exponent > 400 || exponent < -400) return std::nullopt;
        s = s.substr(0, e);
    }
    auto point = s.find('.');
    d.whole = std::string(s.substr(0, point));
    if (point != std::string_view::npos) d.fraction = std::string(s.substr(point + 1));
    // ".5" and "5." are both numbers; a lone point or sign is not.
    if (d.whole.empty() && d.fraction.empty()) return std::nullopt;
    if (d.whole.find_first_not_of("0123456789") != std::string::npos ||
        d.fraction.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    // A positive exponent moves digits from the fraction to the whole part, with zeros once the
    // fraction runs out: 1.25e1 becomes 12 and 5, and 5e2 becomes 500.
    for (; exponent > 0; --exponent) {
        d.whole.push_back(d.fraction.empty() ? '0' : d.fraction.front());
        if (!d.fraction.empty()) d.fraction.erase(0, 1);
    }
    // A negative exponent moves digits the other way: 5e-2 first gives the fraction 5, then 05,
    // with an empty whole part.
    for (; exponent < 0; ++exponent) {
        d.fraction.insert(d.fraction.begin(), d.whole.empty() ? '0' : d.whole.back());
        if (!d.whole.empty()) d.whole.pop_back();
    }
    // Leading zeros must go because assign compares the number of whole digits with the column's
    // room; 0007 needs one digit and 0.50 needs none.
    auto first = d.whole.find_first_not_of('0');
    d.whole = first == std::string::npos ? "" : d.whole.substr(first);
    return d;
}

// The SQL function itself. It ends in one of three ways: the value as given, a converted or
// shortened value, or an error through fail. A null passes before the type is read, so refusing
// nulls is not its task.
void assign(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
    const std::string_view type(reinterpret_cast<const char*>(sqlite3_value_text(argv[1])),
                                static_cast<std::size_t>(sqlite3_value_bytes(argv[1])));
    const std::string column(reinterpret_cast<const char*>(sqlite3_value_text(argv[2])),
                             static_cast<std::size_t>(sqlite3_value_bytes(argv[2])));
    const auto t = parse_column_type(type);
    const auto kind = sqlite3_value_type(argv[0]);
    if (is_binary_float(type)) {
        // A column without SQLite's affinity: a whole number or a number's
        // text becomes the double a REAL column holds; a double (-0.0 with
        // its sign) and anything else (a NaN's bit pattern) stay as
        // they are, read before the value is looked at as text.
        if (kind == SQLITE_INTEGER)
            return sqlite3_result_double(ctx, static_cast<double>(sqlite3_value_int64(argv[0])));
        if (kind == SQLITE_TEXT) {
            const std::string number(reinterpret_cast<const char*>(sqlite3_value_text(argv[0])),
                                     static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
            char* end = nullptr;
            const double d = std::strtod(number.c_str(), &end);
            // The whole text must be a finite number to be converted. Texts such as "12x" or "inf"
            // fall through and stay texts.
            if (!number.empty() && end == number.c_str() + number.size() && std::isfinite(d))
                return sqlite3_result_double(ctx, d);
        }
        return sqlite3_result_value(ctx, argv[0]);
    }
    const std::string_view text(reinterpret_cast<const char*>(sqlite3_value_text(argv[0])),
                                static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
    auto too_long = [&] {
        fail(ctx, "SQL0404", "22001", fmt::format("Value for column or variable {} too long.", column));
    };
    auto out_of_range = [&] {
        fail(ctx, "SQL0406", "22003", fmt::format("Conversion error on assignment to column {}.", column));
    };
    const bool character = t.base == "CHAR" || t.base == "VARCHAR" || t.base == "GRAPHIC" || t.base == "VARGRAPHIC" ||
                           t.base == "CHARACTER" || t.base == "NCHAR" || t.base == "NVARCHAR";
    if (character || t.base == "BINARY" || t.base == "VARBINARY") {
        if (t.length < 0) return sqlite3_result_value(ctx, argv[0]);
        // Lengths count bytes for binary types, FOR BIT DATA columns and blobs, and characters
        // otherwise: a two-byte letter takes one place in a CHAR(1), but does not fit one FOR BIT
        // DATA.
        const bool in_bytes = t.bytes || kind == SQLITE_BLOB || t.base == "BINARY" || t.base == "VARBINARY";
        const std::size_t length = in_bytes ? text.size() : characters(text);
        // A shorter value is returned as it is, without padding it to the length of a CHAR.
        if (length <= static_cast<std::size_t>(t.length)) return sqlite3_result_value(ctx, argv[0]);
        // Blanks past the length are cut, as the host does; anything else
        // does not fit.
        const std::size_t keep = in_bytes ? static_cast<std::size_t>(t.length) : prefix_bytes(text, t.length);
        // For CHAR(3), "abc" followed by two blanks is stored as "abc", while "abcd" is refused. A
        // blob past the length is refused whatever its bytes are.
        if (kind == SQLITE_BLOB || text.find_first_not_of(' ', keep) != std::string_view::npos) return too_long();
        // The text still belongs to the argument, so SQLite is told to take its own copy.
        return sqlite3_result_text(ctx, text.data(), static_cast<int>(keep), SQLITE_TRANSIENT);
    }
    if (t.base == "SMALLINT" || t.base == "INTEGER" || t.base == "INT" || t.base == "BIGINT") {
        const std::int64_t lo = t.base == "SMALLINT" ? INT16_MIN : t.base == "BIGINT" ? INT64_MIN : INT32_MIN;
        const std::int64_t hi = t.base == "SMALLINT" ? INT16_MAX : t.base == "BIGINT" ? INT64_MAX : INT32_MAX;
        if (kind == SQLITE_INTEGER) {
            auto v = sqlite3_value_int64(argv[0]);
            if (v < lo || v > hi) return out_of_range();
            return sqlite3_result_int64(ctx, v);
        }
        if (kind == SQLITE_FLOAT) {
            double v = sqlite3_value_double(argv[0]);
            // The fraction is cut before storing, so the bounds lie one further out: 32767.9 fits
            // a SMALLINT as 32767 and 32768.0 does not. The condition is written negated so that a
            // NaN, for which every comparison is false, is refused as well.
            if (!(v > static_cast<double>(lo) - 1.0 && v < static_cast<double>(hi) + 1.0)) return out_of_range();
            return sqlite3_result_int64(ctx, static_cast<std::int64_t>(v));
        }
        return sqlite3_result_value(ctx, argv[0]);
    }
    if ((t.base == "DECIMAL" || t.base == "NUMERIC" || t.base == "DEC") && kind != SQLITE_BLOB) {
        // A decimal type with no precision counts as having 5 digits.
        const int precision = t.length < 0 ? 5 : t.length;
        auto d = decimal_text(text);
        if (!d) return sqlite3_result_value(ctx, argv[0]);  // not a number: SQLite's own refusal follows
        // Only whole digits can overflow. DECIMAL(5,2) has room for three of them, so 1234.5 is
        // refused while 123.456 goes on and is cut to 123.45.
        if (static_cast<int>(d->whole.size()) > precision - t.scale) return out_of_range();
        // Digits past the scale are cut (truncation, not rounding).
        std::string fraction = d->fraction.substr(0, static_cast<std::size_t>(t.scale));
        // Nothing was cut, so the value keeps the form it came in.
        if (fraction == d->fraction) return sqlite3_result_value(ctx, argv[0]);
        std::string kept = (d->negative ? "-" : "") + (d->whole.empty() ? "0" : d->whole);
        if (!fraction.empty()) kept += "." + fraction;
        // (a decimal with a fraction or of more than 15 digits keeps its digits as text)
        if (precision > 15 || t.scale > 0)
            return sqlite3_result_text(ctx, kept.data(), static_cast<int>(kept.size()), SQLITE_TRANSIENT);
        // At most 15 whole digits get this far, so they fit 64 bits and the conversion cannot
        // overflow.
        if (t.scale == 0 || fraction.find_first_not_of('0') == std::string::npos) {
            std::int64_t n = 0;
            auto whole = d->whole.empty() ? std::string("0") : d->whole;
            std::from_chars(whole.data(), whole.data() + whole.size(), n);
            return sqlite3_result_int64(ctx, d->negative ? -n : n);
        }
        return sqlite3_result_double(ctx, std::strtod(kept.c_str(), nullptr));
    }
    // Date and time values must be texts; a number is refused. The size is tested first, so the
    // fixed positions read after it exist.
    if (t.base == "DATE" || t.base == "TIME" || t.base == "TIMESTAMP") {
        bool ok = kind == SQLITE_TEXT;
        if (ok && t.base == "DATE") ok = text.size() == 10 && real_date(text);
        if (ok && t.base == "TIME") ok = text.size() == 8 && real_time(text);
        if (ok && t.base == "TIMESTAMP")
            ok = text.size() >= 19 && real_date(text) && (text[10] == '-' || text[10] == ' ' || text[10] == 'T') &&
                 real_time(text.substr(11));
        if (!ok) return fail(ctx, "SQL0181", "22007", "Value in date, time, or timestamp string not valid.");
        return sqlite3_result_value(ctx, argv[0]);
    }
    // Types with no branch above are stored as given.
    sqlite3_result_value(ctx, argv[0]);
}

}  // namespace

// Both the base name and the kStoredAsGiven ending are needed. A DOUBLE declared without that
// ending is not converted by assign.
bool is_binary_float(std::string_view type) {
    const auto base = type.substr(0, type.find_first_of(" ("));
    return (base == "DOUBLE" || base == "FLOAT" || base == "REAL") && type.ends_with(kStoredAsGiven);
}

// Compares the bare base name, so lengths and clauses after it do not matter. Each name listed has
// its own branch in assign; one added here without a branch there would pass its values unchanged.
bool checks_assignment(std::string_view type) {
    if (is_binary_float(type)) return true;
    static constexpr std::string_view kinds[] = {"CHAR",     "VARCHAR", "GRAPHIC",   "VARGRAPHIC", "CHARACTER",
                                                 "BINARY",   "VARBINARY", "SMALLINT", "INTEGER",   "INT",
                                                 "BIGINT",   "DECIMAL", "NUMERIC",   "DEC",        "DATE",
                                                 "TIME",     "TIMESTAMP"};
    const auto base = type.substr(0, type.find_first_of(" ("));
    for (auto k : kinds)
        if (base == k) return true;
    return false;
}

void register_assignment(sqlite3* db) {
    // SQLite keeps functions per connection, so each connection that fires a trigger calling
    // HS_ASSIGN needs this first. The deterministic flag holds because the result depends on the
    // three arguments alone, and must go if assign ever reads other state.
    sqlite3_create_function(db, "HS_ASSIGN", 3, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, assign, nullptr, nullptr);
}

}  // namespace hostsim::sql
