// Date and time arithmetic as the host does it, over the texts the data
// files keep (dates YYYY-MM-DD, times HH:MM:SS, timestamps YYYY-MM-DD
// HH:MM:SS[.fraction], the host's own punctuation read too):
// HS_DURATION(value, n, unit) adds a labeled duration (TS + 1 DAY), a month
// or year landing past the month's end on its last day (2024-01-31 + 1
// MONTH is 2024-02-29); DATE(x) is x's date, a date that does not exist is
// SQL0181 / 22007.

#include "host-sim/src/sql/durations.hpp"

#include "host-sim/src/sql/functions.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>

namespace hostsim::sql {
namespace {

// Tests the bounds before reading, so a short text gives false rather than a read past its end. A
// count of 0 within the text gives true, which lets read_moment accept a timestamp ending in a
// bare point.
bool digits(std::string_view s, std::size_t at, std::size_t n) {
    if (at + n > s.size()) return false;
    for (std::size_t i = at; i < at + n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}
// Checks nothing itself: digits must have passed over the same range first. Callers read four
// digits at most, so the int cannot overflow.
int number(std::string_view s, std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// m must be 1 to 12, as it indexes the table directly.
int month_days(std::int64_t y, int m) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return days[m - 1] + (m == 2 && leap(y) ? 1 : 0);
}

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
    // January and February count as months of the previous year, so the leap day falls at the
    // year's end and shifts no later month.
    y -= m <= 2;
    // Rounds down for negative years too, keeping yoe within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // Months run from March as 0, and (153 * month + 2) / 5 is the number of days before each: 31
    // for April, 61 for May.
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the days in 400 years, 719468 those from 0000-03-01 to 1970-01-01.
    return era * 146097 + doe - 719468;
}
void civil_from_days(std::int64_t z, std::int64_t& y, int& m, int& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // Takes the leap days out of the day count before dividing by 365; otherwise the last days of
    // a long era would land in the next year.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = yoe + era * 400 + (m <= 2);
}

// A date, time or timestamp read from its text.
struct Moment {
    // Decides which fields text_of prints and how far add carries; the others stay at their
    // defaults.
    enum class Kind { Date, Time, Timestamp } kind = Kind::Date;
    std::int64_t year = 1;
    int month = 1, day = 1, hour = 0, minute = 0, second = 0;
    // Kept as text so that leading zeros and the number of digits survive to the output.
    std::string fraction;  // the fraction digits a timestamp has
};

// The month is tested before month_days uses it as an index.
bool real_day(std::int64_t y, int m, int d) { return y >= 1 && y <= 9999 && m >= 1 && m <= 12 && d >= 1 && d <= month_days(y, m); }

// Looks at eight characters from `at` and ignores what follows, so the caller must check the
// length.
bool read_time(std::string_view s, std::size_t at, Moment& out) {
    if (!digits(s, at, 2) || !digits(s, at + 3, 2) || !digits(s, at + 6, 2)) return false;
    const char a = s[at + 2], b = s[at + 5];
    if ((a != ':' && a != '.') || a != b) return false;
    out.hour = number(s, at, 2);
    out.minute = number(s, at + 3, 2);
    out.second = number(s, at + 6, 2);
    // 24:00:00 is the one reading allowed with hour 24; 24:00:01 is refused.
    if (out.hour == 24) return out.minute == 0 && out.second == 0;
    return out.hour < 24 && out.minute < 60 && out.second < 60;
}

std::optional<Moment> read_moment(std::string_view s) {
    Moment m;
    if (s.size() == 8) {
        m.kind = Moment::Kind::Time;
        if (!read_time(s, 0, m)) return std::nullopt;
        return m;
    }
    if (s.size() < 10 || !digits(s, 0, 4) || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' || !digits(s, 8, 2))
        return std::nullopt;
    m.year = number(s, 0, 4);
    m.month = number(s, 5, 2);
    m.day = number(s, 8, 2);
    if (!real_day(m.year, m.month, m.day)) return std::nullopt;
    if (s.size() == 10) return m;
    m.kind = Moment::Kind::Timestamp;
    if (s.size() < 19 || (s[10] != ' ' && s[10] != '-' && s[10] != 'T') || !read_time(s, 11, m)) return std::nullopt;
    if (s.size() > 19) {
        // At most 12 fraction digits; the point alone leaves the fraction empty, and text_of then
        // prints no point.
        if (s[19] != '.' || !digits(s, 20, s.size() - 20) || s.size() - 20 > 12) return std::nullopt;
        m.fraction = std::string(s.substr(20));
    }
    return m;
}

// Writes one punctuation whatever was read: 2024-01-31-10.20.30 comes out as 2024-01-31 10:20:30.
std::string text_of(const Moment& m) {
    if (m.kind == Moment::Kind::Time) return fmt::format("{:02}:{:02}:{:02}", m.hour, m.minute, m.second);
    auto date = fmt::format("{:04}-{:02}-{:02}", m.year, m.month, m.day);
    if (m.kind == Moment::Kind::Date) return date;
    auto out = fmt::format("{} {:02}:{:02}:{:02}", date, m.hour, m.minute, m.second);
    if (!m.fraction.empty()) out += "." + m.fraction;
    return out;
}

void fail_temporal(sqlite3_context* ctx) {
    auto e = host_error_text("SQL0181", "22007", "Value in date, time, or timestamp string not valid.");
    sqlite3_result_error(ctx, e.c_str(), static_cast<int>(e.size()));
}

// C++ division cuts toward zero, but a borrow needs rounding down: -1 second over 86400 must give
// -1 day, leaving 86399 seconds.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Adds `n` units; false when the result leaves the years 1 to 9999.
bool add(Moment& m, std::int64_t n, std::string_view unit) {
    // Units are compared in the singular upper-case spelling that duration_unit returns.
    if (unit == "YEAR" || unit == "MONTH") {
        // Counts months from year 0 with January as 0: 2023-11 + 3 MONTHS is 24286 + 3 = 24289,
        // which divides into year 2024 and remainder 1, February.
        std::int64_t months = m.year * 12 + (m.month - 1) + (unit == "YEAR" ? n * 12 : n);
        m.year = months / 12;
        m.month = static_cast<int>(months % 12) + 1;
        // Must come before month_days: a negative month count can leave a month below 1, which
        // would index outside the table.
        if (m.year < 1 || m.year > 9999) return false;
        m.day = std::min(m.day, month_days(m.year, m.month));
        return true;
    }
    std::int64_t seconds = 0, days = 0, micro = 0;
    if (unit == "DAY") days = n;
    else if (unit == "HOUR") seconds = n * 3600;
    else if (unit == "MINUTE") seconds = n * 60;
    else if (unit == "SECOND") seconds = n;
    else if (unit == "MICROSECOND") micro = n;
    if (micro != 0) {
        // Within the fraction's first six digits (digits past them are kept).
        std::string f = m.fraction;
        // Pads on the right, since "5" means 500000 microseconds.
        f.resize(std::max<std::size_t>(f.size(), 6), '0');
        std::int64_t us = std::stoll(f.substr(0, 6)) + micro;
        // With fraction "5" and 600000 added, us is 1100000: one second is carried and "100000"
        // stays. With no fraction and -1 added, the carry is -1 and "999999" stays.
        const std::int64_t carried = floor_div(us, 1000000);
        seconds += carried;
        f.replace(0, 6, fmt::format("{:06}", us - carried * 1000000));
        // Only a timestamp keeps the new fraction, though the carried seconds count for a time as
        // well.
        if (m.kind == Moment::Kind::Timestamp) m.fraction = f.substr(0, std::max<std::size_t>(m.fraction.size(), 6));
    }
    std::int64_t total = std::int64_t{m.hour} * 3600 + m.minute * 60 + m.second + seconds;
    const std::int64_t carry = floor_div(total, 86400);
    total -= carry * 86400;
    m.hour = static_cast<int>(total / 3600);
    m.minute = static_cast<int>(total / 60 % 60);
    m.second = static_cast<int>(total % 60);
    if (m.kind == Moment::Kind::Time) return true;  // a time wraps around the day
    if (m.kind == Moment::Kind::Date && unit != "DAY") return true;  // no part of a day moves a date
    // An hour of 24 is also settled here: 2024-01-31 24:00:00 + 1 DAY has days 1 and carry 1,
    // giving 2024-02-02 00:00:00.
    std::int64_t z = days_from_civil(m.year, m.month, m.day) + days + carry;
    civil_from_days(z, m.year, m.month, m.day);
    return m.year >= 1 && m.year <= 9999;
}

void duration(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL)
        return sqlite3_result_null(ctx);
    const std::string_view text(reinterpret_cast<const char*>(sqlite3_value_text(argv[0])),
                                static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
    const std::string_view unit(reinterpret_cast<const char*>(sqlite3_value_text(argv[2])),
                                static_cast<std::size_t>(sqlite3_value_bytes(argv[2])));
    auto m = read_moment(text);
    if (!m) return fail_temporal(ctx);
    // The value was readable but the result is out of range, hence a different error from the one
    // for bad input.
    if (!add(*m, sqlite3_value_int64(argv[1]), unit)) {
        auto e = host_error_text("SQL0183", "22008", "Result of date or timestamp expression not valid.");
        return sqlite3_result_error(ctx, e.c_str(), static_cast<int>(e.size()));
    }
    auto out = text_of(*m);
    // SQLITE_TRANSIENT makes SQLite copy the text, needed because `out` ends with this call.
    sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

// DATE(x): the date of a date or timestamp text.
void date_of(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
    const std::string_view text(reinterpret_cast<const char*>(sqlite3_value_text(argv[0])),
                                static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
    auto m = read_moment(text);
    // A time holds only the default date, so it is refused rather than answered with 0001-01-01.
    if (!m || m->kind == Moment::Kind::Time) return fail_temporal(ctx);
    // Changing the kind is enough for text_of to drop the time; nothing is carried, so 24:00:00
    // stays on its own day.
    m->kind = Moment::Kind::Date;
    auto out = text_of(*m);
    sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

}  // namespace

std::optional<std::string> duration_unit(std::string_view word) {
    static constexpr std::string_view units[] = {"YEAR", "MONTH", "DAY", "HOUR", "MINUTE", "SECOND", "MICROSECOND"};
    // The plural must be exactly one S longer, and case matters: "DAYS" gives DAY, while "DAYSS"
    // and "days" give none.
    for (auto u : units)
        if (word == u || (word.size() == u.size() + 1 && word.starts_with(u) && word.back() == 'S')) return std::string(u);
    return std::nullopt;
}

void register_durations(sqlite3* db) {
    constexpr int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
    sqlite3_create_function(db, "HS_DURATION", 3, flags, nullptr, duration, nullptr, nullptr);
    // Takes over one-argument calls from SQLite's own DATE; calls with modifiers still reach the
    // built-in.
    sqlite3_create_function(db, "DATE", 1, flags, nullptr, date_of, nullptr, nullptr);
}

}  // namespace hostsim::sql
