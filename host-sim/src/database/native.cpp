/*
 * Converts single values between SQLite's dynamic types and the fixed-width, big-endian fields of
 * the host's SQL types. On the way out, Value::of takes a column from a running statement and
 * write_field picks a route by type code: integers and reals directly, decimals as digit strings
 * that are then packed or zoned, decimal floating point through encode_decfloat, and the rest as
 * text or bytes fitted to the field. On the way in, read_field matches type and width first and
 * turns the bytes into a BoundValue. Number text in either direction of arithmetic rests on
 * parse_number, whose digits-and-exponent form the decimal and decfloat paths share. What outlives
 * a call is a code page table, per-thread blanks and a per-thread scratch buffer; failures are
 * returned as error values.
 */
#include "host-sim/src/database/native.hpp"

#include "host-sim/src/wire/ccsid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

namespace hostsim::database {
namespace {

using u128 = unsigned __int128;

// This pair of codes serves both text that is no number and an integer out of range, so only the
// text tells the two apart. A decimal with too many integer digits is reported as -406 instead.
FieldError conversion_error(std::string text) { return FieldError{-802, "22003", std::move(text)}; }
FieldError length_error() { return FieldError{-404, "22001", "Value too long for its column."}; }
FieldError temporal_error() { return FieldError{-181, "22007", "Value in date, time, or timestamp string not valid."}; }
FieldError character_error() { return FieldError{-330, "22021", "Character conversion cannot be performed."}; }

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates, at
// most U+10FFFF); `bmp_only` refuses characters beyond U+FFFF, which UCS-2
// (CCSID 13488) cannot hold.
bool valid_utf8(std::string_view s, bool bmp_only) {
    // Each pass consumes one whole character: the lead byte gives its length n and its first
    // payload bits, and each following byte adds six more.
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n;
        unsigned cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 2;
            cp = c & 0x1Fu;
        } else if ((c & 0xF0) == 0xE0) {
            n = 3;
            cp = c & 0x0Fu;
        } else if ((c & 0xF8) == 0xF0) {
            n = 4;
            cp = c & 0x07u;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is refused here, before its missing bytes
        // could be read.
        if (i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k) {
            auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3Fu);
        }
        // Indexed by sequence length: the smallest code point that needs that many bytes. C1 BF,
        // for instance, decodes to 0x7F, which is below 0x80 and so an overlong form.
        static constexpr unsigned kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        if (bmp_only && cp > 0xFFFF) return false;
        i += n;
    }
    return true;
}

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Does no checking of its own: callers run digits_at over the same range first. With at most four
// digits per call here, the sum cannot overflow.
int number_at(std::string_view s, std::size_t at, std::size_t count) {
    int v = 0;
    for (std::size_t i = at; i < at + count; ++i) v = v * 10 + (s[i] - '0');
    return v;
}

// Whether year, month and day (digits already checked) name a day of the
// host's calendar: years 0001 to 9999.
bool date_in_range(std::string_view s, std::size_t at) {
    // The offsets are those of YYYY-MM-DD counted from `at`; the separators at 4 and 7 are the
    // caller's to check.
    int y = number_at(s, at, 4), m = number_at(s, at + 5, 2), d = number_at(s, at + 8, 2);
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month has to be tested before the next line, which uses it as an index into kDays.
    if (y < 1 || m < 1 || m > 12 || d < 1) return false;
    // February gains its day only in a leap year: 2024-02-29 is compared with 28 + 1 and passes,
    // 2023-02-29 with 28 and fails.
    return d <= kDays[m - 1] + (m == 2 && leap_year(y) ? 1 : 0);
}

// Hours 00-24 (24 only as 24.00.00), minutes and seconds 00-59.
bool time_in_range(std::string_view s, std::size_t at) {
    int h = number_at(s, at, 2), m = number_at(s, at + 3, 2), sec = number_at(s, at + 6, 2);
    if (h == 24) return m == 0 && sec == 0;
    return h < 24 && m < 60 && sec < 60;
}

// Latin-1 code points in CCSID 37, built once through ICU.
const std::array<std::uint8_t, 256>& ebcdic37() {
    // A function-local static, so the first caller builds the table and threads racing for it wait
    // until it is complete.
    static const auto table = [] {
        std::array<std::uint8_t, 256> t{};
        for (unsigned cp = 0; cp < 256; ++cp) {
            std::string utf8;
            if (cp < 0x80) {
                utf8.push_back(static_cast<char>(cp));
            } else {
                utf8.push_back(static_cast<char>(0xC0 | (cp >> 6)));
                utf8.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            }
            auto b = wire::encode(utf8, 37);
            // A code point that does not encode to exactly one byte gets the substitute 0x3F, so
            // every entry of the table is defined and a lookup cannot fail.
            t[cp] = b && b->size() == 1 ? (*b)[0] : 0x3F;
        }
        return t;
    }();
    return table;
}

// UTF-8 into CCSID 37 bytes at `out` (at most `room`); the byte count, or
// none when a character does not fit the CCSID or the room.
std::optional<std::size_t> utf8_to_37(std::string_view s, std::uint8_t* out, std::size_t room, bool& too_long) {
    const auto& t = ebcdic37();
    std::size_t n = 0;
    // Reset on entry because the caller reads it only after a failure, to choose between a length
    // error and a character error.
    too_long = false;
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        unsigned cp;
        if (c < 0x80) {
            cp = c;
            ++i;
        } else if ((c & 0xE0) == 0xC0 && i + 1 < s.size()) {
            // Five bits from the lead byte and six from the next: C3 A9 gives (3 << 6) | 0x29 =
            // 0xE9.
            cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
            i += 2;
        } else {
            // Longer sequences stand for characters beyond U+07FF, which the 256-entry table
            // cannot hold, so they are refused without being decoded. A two-byte lead at the very
            // end of the text lands here too.
            return std::nullopt;
        }
        // Two bytes can reach U+07FF, so this test is also what keeps the table index in bounds.
        if (cp > 0xFF) return std::nullopt;
        // Tested before the write, so a text that fills the room exactly still succeeds and the
        // first character past it sets too_long.
        if (n == room) {
            too_long = true;
            return std::nullopt;
        }
        out[n++] = t[cp];
    }
    return n;
}

// Working space for write_text_field, one per thread so that concurrent encoders do not share it.
// Nothing in it is meant to survive from one field to the next.
thread_local wire::Bytes scratch;

// The blank a CHAR field of `ccsid` is padded with: the CCSID's own space
// (0x40 in EBCDIC, 0x20 in ASCII and UTF-8, 0x0020 in UTF-16), and 0x40 for
// binary data. Looked up once per CCSID and thread.
const wire::Bytes& blank_of(std::uint16_t ccsid) {
    static const wire::Bytes ebcdic{0x40};
    // The common cases leave before the per-thread map is consulted.
    if (ccsid == 37 || ccsid == kBinaryCcsid || ccsid == 0) return ebcdic;
    thread_local std::map<std::uint16_t, wire::Bytes> known;
    if (auto it = known.find(ccsid); it != known.end()) return it->second;
    auto encoded = wire::encode(" ", ccsid);
    // A CCSID whose space cannot be encoded is remembered with 0x40, so the failing lookup is not
    // repeated. References into a std::map stay valid as others are added, which lets callers hold
    // the result.
    return known.emplace(ccsid, encoded && !encoded->empty() ? std::move(*encoded) : ebcdic).first->second;
}

// The value as text: integers and reals in SQL's spelling.
std::string_view as_text(const Value& v, std::string& storage) {
    // For a number the returned view points into `storage`, so the caller must keep that string
    // alive and unchanged while it uses the view. The other kinds leave `storage` untouched.
    switch (v.kind) {
        case SQLITE_INTEGER:
            storage = fmt::format("{}", v.integer);
            return storage;
        case SQLITE_FLOAT:
            storage = fmt::format("{}", v.real);
            return storage;
        default:
            return v.text;
    }
}

// Fills from the last byte backwards and keeps only the low `bytes` bytes. A negative number cast
// to unsigned therefore comes out in two's complement at any width: -2 in two bytes is FF FE.
void put_be(std::uint8_t* out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(v);
        v >>= 8;
    }
}

// Encodes the text behind the room left for a length prefix, then writes the prefix once the
// encoded size is known and fills the rest of the field. The order matters because the length is
// that of the encoded bytes, not of the UTF-8 text. `out` must have type.width bytes, and after an
// error it may already hold part of the value.
std::expected<void, FieldError> write_text_field(const SqlType& type, std::string_view text, std::uint8_t* out) {
    bool varying = type.code == code::kVarchar || type.code == code::kDatalink || type.code == code::kVargraphic;
    bool lob = type.code == code::kClob || type.code == code::kDbclob || type.code == code::kBlob;
    std::size_t prefix = lob ? 4 : varying ? 2 : 0;
    // The width counts the prefix too: a VARCHAR field of width 12 has room for 10 bytes.
    std::size_t room = type.width - prefix;
    std::size_t n = 0;
    // Binary data is copied byte for byte, with no character check and no conversion.
    if (type.ccsid == kBinaryCcsid) {
        if (text.size() > room) return std::unexpected(length_error());
        if (!text.empty()) std::memcpy(out + prefix, text.data(), text.size());
        n = text.size();
    } else if (type.ccsid == 37) {
        bool too_long = false;
        auto r = utf8_to_37(text, out + prefix, room, too_long);
        // Both failures come back as an empty optional; the flag is checked first so that a text
        // that is merely too long is not reported as unconvertible.
        if (!r) {
            if (too_long) return std::unexpected(length_error());
            return std::unexpected(character_error());
        }
        n = *r;
    } else {
        // encode_text appends to its output, so without this the previous value's bytes would
        // stand before this one's.
        scratch.clear();
        // UCS-2 holds no character beyond U+FFFF: a surrogate pair is no
        // graphic data of CCSID 13488.
        if (type.ccsid == 13488 && !valid_utf8(text, true)) return std::unexpected(character_error());
        // Within the range just checked, the two CCSIDs share the same two-byte units, so the
        // UTF-16 encoder serves both.
        std::uint16_t ccsid = type.ccsid == 13488 ? 1200 : type.ccsid;
        if (auto e = encode_text(text, ccsid, scratch); !e) return std::unexpected(character_error());
        if (scratch.size() > room) return std::unexpected(length_error());
        if (!scratch.empty()) std::memcpy(out + prefix, scratch.data(), scratch.size());
        n = scratch.size();
    }
    // Double-byte types count characters of two bytes in their prefix: two letters take four bytes
    // and a prefix of 2.
    bool double_byte = type.code == code::kVargraphic || type.code == code::kDbclob;
    if (varying) {
        put_be(out, double_byte ? n / 2 : n, 2);
        // The tail is cleared so that the bytes behind a short value do not depend on what the
        // buffer held before.
        std::memset(out + 2 + n, 0, room - n);
    } else if (lob) {
        put_be(out, double_byte ? n / 2 : n, 4);
        std::memset(out + 4 + n, 0, room - n);
    } else if (type.code == code::kGraphic) {
        // Pads with the two-byte blank 0x0020, starting at the end of the encoded text, which is a
        // whole number of units.
        for (std::size_t k = n; k + 1 < type.width; k += 2) {
            out[k] = 0x00;
            out[k + 1] = 0x20;
        }
    } else {
        // CHAR: blanks of the CCSID (a blank of binary data is 0x40 too).
        const wire::Bytes& blank = blank_of(type.ccsid);
        if (blank.size() == 1) {
            std::memset(out + n, blank[0], type.width - n);
        } else {
            // A blank of two bytes (UTF-16) fills the field's whole units.
            if ((type.width - n) % blank.size() != 0) return std::unexpected(length_error());
            for (std::size_t k = n; k < type.width; k += blank.size()) std::memcpy(out + k, blank.data(), blank.size());
        }
    }
    return {};
}

// Checks the bounds before any character. Callers put it first in their conditions and count on
// the short circuit to keep later indexing inside the text.
bool digits_at(std::string_view s, std::size_t at, std::size_t count) {
    if (at + count > s.size()) return false;
    for (std::size_t i = at; i < at + count; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
    }
    return true;
}

// A temporal text in native form, built on the stack: every row of a
// temporal column passes here.
struct NativeTemporal {
    // Larger than the longest text built here, a timestamp of 32 bytes with 12 fraction digits.
    // Neither put checks the room left, so what is appended must be bounded beforehand.
    std::array<char, 48> chars{};
    std::size_t size = 0;
    std::string_view text() const { return {chars.data(), size}; }
    void put(std::string_view part) {
        // (an empty part, such as the fraction of a text without one, may
        // have no data pointer at all)
        if (part.empty()) return;
        std::memcpy(chars.data() + size, part.data(), part.size());
        size += part.size();
    }
    void put(std::size_t count, char c) {
        std::memset(chars.data() + size, c, count);
        size += count;
    }
};

// A temporal text (ISO or the host's native punctuation) in native form.
std::expected<NativeTemporal, FieldError> native_temporal(const SqlType& type, std::string_view s) {
    NativeTemporal out;
    if (type.code == code::kDate) {
        // Only the first ten characters are examined and kept, so a timestamp text converts to its
        // date: "2024-02-29 10:00:00" gives "2024-02-29". The calendar test comes last because it
        // does arithmetic on characters that must already be known to be digits.
        if (s.size() < 10 || !digits_at(s, 0, 4) || s[4] != '-' || !digits_at(s, 5, 2) || s[7] != '-' ||
            !digits_at(s, 8, 2) || !date_in_range(s, 0))
            return std::unexpected(temporal_error());
        out.put(s.substr(0, 10));
        return out;
    }
    auto time_valid = [&](std::size_t at) {
        // The `at + 8` test has to precede the separator reads on the next lines, which index up
        // to at + 5.
        if (!digits_at(s, at, 2) || at + 8 > s.size() || !digits_at(s, at + 3, 2) || !digits_at(s, at + 6, 2))
            return false;
        char a = s[at + 2], b = s[at + 5];
        if ((a != ':' && a != '.') || (b != ':' && b != '.')) return false;
        return time_in_range(s, at);
    };
    // HH.MM.SS: the text with the host's separators.
    auto put_time = [&](std::size_t at) {
        out.put(s.substr(at, 8));
        // After eight characters are appended, the separators sit 6 and 3 places before the end;
        // writing both turns 10:30:00 into 10.30.00.
        out.chars[out.size - 6] = out.chars[out.size - 3] = '.';
    };
    if (type.code == code::kTime) {
        // Unlike a date, a time must have exactly eight characters, so no fraction is accepted.
        if (!time_valid(0) || s.size() != 8) return std::unexpected(temporal_error());
        put_time(0);
        return out;
    }
    // A space, a hyphen or a T may separate date and time; the output form uses the hyphen
    // whichever came in.
    if (s.size() < 19 || !digits_at(s, 0, 4) || s[4] != '-' || !digits_at(s, 5, 2) || s[7] != '-' ||
        !digits_at(s, 8, 2) || (s[10] != ' ' && s[10] != '-' && s[10] != 'T') || !date_in_range(s, 0))
        return std::unexpected(temporal_error());
    if (!time_valid(11)) return std::unexpected(temporal_error());
    std::string_view fraction;
    if (s.size() > 19) {
        // A point with nothing behind it passes, since zero digits are in order, and counts as no
        // fraction.
        if (s[19] != '.' || !digits_at(s, 20, s.size() - 20) || s.size() - 20 > 12)
            return std::unexpected(temporal_error());
        // 24.00.00 has no fraction but zeros.
        if (s.substr(11, 2) == "24" && s.find_first_not_of('0', 20) != std::string_view::npos)
            return std::unexpected(temporal_error());
        fraction = s.substr(20);
    }
    // (a timestamp field holds at most 12 fraction digits: 32 bytes)
    if (type.width > out.chars.size()) return std::unexpected(temporal_error());
    out.put(s.substr(0, 10));
    out.put(1, '-');
    put_time(11);
    if (type.width > 19) {
        // A width of 26 leaves 26 - 20 = 6 fraction digits: "123" is filled to "123000" and
        // "123456789" is cut to "123456". The subtraction relies on the width test above, as it is
        // unsigned.
        const std::size_t digits = type.width - 20;
        const std::size_t kept = std::min(digits, fraction.size());
        out.put(1, '.');
        out.put(fraction.substr(0, kept));
        out.put(digits - kept, '0');
    }
    return out;
}

// Digits and exponent of a number text: "-12.5e3" gives 125, 2.
struct Parsed {
    // The value is digits times ten to the exponent. Trailing zeros are kept, so "1.500" is 1500
    // with exponent -3, which lets decimal floating point keep the scale as written.
    bool negative = false;
    std::string digits;  // without leading zeros, "0" for zero
    int exponent = 0;
};

// Accepts blanks around the number, one sign, digits with at most one point and an optional
// exponent, and nothing else. ".5" and "5." are numbers, while "." and an empty text are not.
std::optional<Parsed> parse_number(std::string_view s) {
    Parsed p;
    std::size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) p.negative = s[i++] == '-';
    bool any = false, dot = false;
    int fraction = 0;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c >= '0' && c <= '9') {
            any = true;
            // A leading zero is dropped from the digits but still counted as a fraction digit
            // below it, so "0.05" becomes 5 with exponent -2.
            if (!(p.digits.empty() && c == '0')) p.digits.push_back(c);
            if (dot) ++fraction;
            // Bounds the memory a long text can take: more than 200 significant digits are refused
            // instead of being cut.
            if (p.digits.size() > 200) return std::nullopt;
        } else if (c == '.' && !dot) {
            dot = true;
        } else {
            break;
        }
    }
    if (!any) return std::nullopt;
    long exp = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool neg = false;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
        if (i == s.size()) return std::nullopt;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
            exp = exp * 10 + (s[i] - '0');
            // Tested after each digit, which stops the sum long before it could overflow and
            // bounds the zeros that integer_of later appends.
            if (exp > 100000) return std::nullopt;
        }
        if (neg) exp = -exp;
    }
    while (i < s.size() && s[i] == ' ') ++i;
    if (i != s.size()) return std::nullopt;
    if (p.digits.empty()) p.digits = "0";
    // Each fraction digit moves the point one place: "12.5e3" has the digits 125, exponent 3 and
    // one fraction digit, hence 3 - 1 = 2.
    p.exponent = static_cast<int>(exp) - fraction;
    return p;
}

// Digits of a decimal value with `scale` fraction digits (cut, not rounded).
// Integers and reals are spelled into a buffer on the stack: rows are
// encoded value by value, so a value costs no allocation.
std::optional<Parsed> number_of(const Value& v, int scale) {
    if (v.kind == SQLITE_FLOAT) {
        if (!std::isfinite(v.real)) return std::nullopt;
        // Fixed notation with `scale` fraction digits, correctly rounded
        // (as printf's "%.*f"): at most 309 integer digits and 63 fraction
        // digits of a decimal column.
        // Past the 15 digits a double holds, its shortest spelling: 0.1 in a
        // scale of 22 is 0.1, not the binary value's 0.1000000000000000055511.
        char spelled[400];
        const auto r = scale > 15 ? std::to_chars(spelled, spelled + sizeof spelled, v.real, std::chars_format::fixed)
                                  : std::to_chars(spelled, spelled + sizeof spelled, v.real, std::chars_format::fixed, scale);
        if (r.ec != std::errc{}) return std::nullopt;
        return parse_number(std::string_view(spelled, static_cast<std::size_t>(r.ptr - spelled)));
    }
    if (v.kind == SQLITE_INTEGER) {
        Parsed p;
        p.negative = v.integer < 0;
        std::uint64_t magnitude = static_cast<std::uint64_t>(v.integer);
        // Negating in unsigned arithmetic is what makes the smallest 64-bit integer work, as its
        // magnitude 2^63 has no signed form. Twenty characters hold the largest unsigned 64-bit
        // value.
        if (p.negative) magnitude = 0 - magnitude;
        char digits[20];
        char* end = digits + sizeof digits;
        char* at = end;
        do {
            *--at = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        p.digits.assign(at, end);
        return p;
    }
    return parse_number(v.text);
}

std::optional<std::int64_t> integer_of(const Value& v) {
    if (v.kind == SQLITE_INTEGER) return v.integer;
    if (v.kind == SQLITE_FLOAT) {
        if (!(v.real > -9.3e18 && v.real < 9.3e18)) return std::nullopt;
        // The cast truncates toward zero as the text path does: 2.9 gives 2 and -2.9 gives -2.
        return static_cast<std::int64_t>(v.real);
    }
    auto p = parse_number(v.text);
    if (!p) return std::nullopt;
    // Fraction digits are cut.
    std::string d = p->digits;
    int e = p->exponent;
    // "12.75" is 1275 with exponent -2 and loses two digits to become "12"; 5 with exponent -2 has
    // no integer digits and becomes "0". A positive exponent appends zeros instead.
    if (e < 0) d = static_cast<int>(d.size()) > -e ? d.substr(0, d.size() + e) : "0";
    else d.append(static_cast<std::size_t>(e), '0');
    // Nineteen digits always fit an unsigned 64-bit number, so the conversion after this test
    // cannot overflow.
    if (d.size() > 19) return std::nullopt;
    errno = 0;
    auto u = std::strtoull(d.c_str(), nullptr, 10);
    // The magnitude 2^63 is let through here and refused on the next line unless the number is
    // negative, since only the negative range reaches it.
    if (errno || u > 9223372036854775808ull) return std::nullopt;
    if (!p->negative && u > 9223372036854775807ull) return std::nullopt;
    return p->negative ? static_cast<std::int64_t>(0 - u) : static_cast<std::int64_t>(u);
}

// Gives the value as a double, or nothing when it is no number. The blob branch exists because
// SQLite turns a bound NaN into NULL, so a NaN travels as its bit pattern.
std::optional<double> real_of(const Value& v) {
    if (v.kind == SQLITE_INTEGER) return static_cast<double>(v.integer);
    if (v.kind == SQLITE_FLOAT) return v.real;
    if (v.kind == SQLITE_BLOB) {
        // A NaN a marker bound: its binary64 bit pattern, high byte first.
        if (v.text.size() != 8) return std::nullopt;
        std::uint64_t bits = 0;
        for (char c : v.text) bits = (bits << 8) | static_cast<unsigned char>(c);
        const double d = std::bit_cast<double>(bits);
        // Eight bytes that spell an ordinary number are refused: the blob form stands for NaN
        // alone, and other blobs are not taken for reals.
        if (!std::isnan(d)) return std::nullopt;
        return d;
    }
    auto p = parse_number(v.text);
    if (!p) return std::nullopt;
    // Rejoined without a decimal point, "-12.5e3" being spelled "-125e2", so strtod does not
    // depend on the locale's separator.
    return std::strtod(fmt::format("{}{}e{}", p->negative ? "-" : "", p->digits, p->exponent).c_str(), nullptr);
}

// Packs three decimal digits into ten bits as densely packed decimal. A digit up to 7 needs three
// bits, while 8 and 9 need only their low bit once they are marked as large. v[k] is the bit of
// weight 2^k, and undeclet reverses the layout.
std::uint16_t declet(int a, int b, int c) {
    auto bit = [](int d, int k) { return (d >> k) & 1; };
    bool la = a >= 8, lb = b >= 8, lc = c >= 8;
    int v[10] = {};  // v[9] .. v[0]
    auto set3 = [&](int hi, int x, int y, int z) {
        v[hi] = x;
        v[hi - 1] = y;
        v[hi - 2] = z;
    };
    // With three small digits each keeps its own three bits around a zero in v[3]: 1, 2, 3 gives
    // 001 010 0 011, which is 0x0A3.
    if (!la && !lb && !lc) {
        set3(9, bit(a, 2), bit(a, 1), bit(a, 0));
        set3(6, bit(b, 2), bit(b, 1), bit(b, 0));
        v[3] = 0;
        set3(2, bit(c, 2), bit(c, 1), bit(c, 0));
    } else {
        // v[3] set means at least one digit is large. The low bits stay where the plain layout has
        // them; v[2] and v[1], and with two or three large digits v[6] and v[5], tell which are
        // large, and the high bits of the small digits move into what is free. The digits 5, 9, 2
        // give 101 011 1 010, or 0x2BA.
        v[3] = 1;
        v[0] = bit(c, 0);
        v[4] = bit(b, 0);
        v[7] = bit(a, 0);
        if (!la && !lb && lc) {
            v[9] = bit(a, 2), v[8] = bit(a, 1), v[6] = bit(b, 2), v[5] = bit(b, 1), v[2] = 0, v[1] = 0;
        } else if (!la && lb && !lc) {
            v[9] = bit(a, 2), v[8] = bit(a, 1), v[6] = bit(c, 2), v[5] = bit(c, 1), v[2] = 0, v[1] = 1;
        } else if (la && !lb && !lc) {
            v[9] = bit(c, 2), v[8] = bit(c, 1), v[6] = bit(b, 2), v[5] = bit(b, 1), v[2] = 1, v[1] = 0;
        } else if (la && lb && !lc) {
            v[9] = bit(c, 2), v[8] = bit(c, 1), v[6] = 0, v[5] = 0, v[2] = 1, v[1] = 1;
        } else if (la && !lb && lc) {
            v[9] = bit(b, 2), v[8] = bit(b, 1), v[6] = 0, v[5] = 1, v[2] = 1, v[1] = 1;
        } else if (!la && lb && lc) {
            v[9] = bit(a, 2), v[8] = bit(a, 1), v[6] = 1, v[5] = 0, v[2] = 1, v[1] = 1;
        } else {
            // With all three large there are no high bits to place, so v[9] and v[8] are zero and
            // 999 becomes 0x0FF.
            v[9] = 0, v[8] = 0, v[6] = 1, v[5] = 1, v[2] = 1, v[1] = 1;
        }
    }
    std::uint16_t out = 0;
    for (int k = 9; k >= 0; --k) out = static_cast<std::uint16_t>((out << 1) | v[k]);
    return out;
}

// Reads ten bits back into three digits, in the order declet took them. All 1024 patterns decode
// to digits 0 to 9, so no error is possible.
std::array<int, 3> undeclet(unsigned d) {
    auto b = [&](int k) { return static_cast<int>((d >> k) & 1); };
    auto three = [&](int hi) { return (b(hi) << 2) | (b(hi - 1) << 1) | b(hi - 2); };
    if (!b(3)) return {three(9), three(6), three(2)};
    // The upper two bits of a small digit that had to move to places 9 and 8. The cases that use
    // it add the digit's low bit from its usual place.
    int hi2 = (b(9) << 2) | (b(8) << 1);
    switch ((b(2) << 1) | b(1)) {
        case 0:
            return {three(9), three(6), 8 + b(0)};
        case 1:
            return {three(9), 8 + b(4), (b(6) << 2) | (b(5) << 1) | b(0)};
        case 2:
            return {8 + b(7), three(6), hi2 | b(0)};
        default:
            switch ((b(6) << 1) | b(5)) {
                case 0:
                    return {8 + b(7), 8 + b(4), hi2 | b(0)};
                case 1:
                    return {8 + b(7), hi2 | b(4), 8 + b(0)};
                case 2:
                    return {three(9), 8 + b(4), 8 + b(0)};
                default:
                    // Bits 9 and 8 are ignored here, so 0x0FF and 0x3FF both read as 999.
                    return {8 + b(7), 8 + b(4), 8 + b(0)};
            }
    }
}

// Layout figures of one decimal floating format. The stored exponent is the real one plus `bias`,
// and it belongs to the last digit of the coefficient, not to the first.
struct DecfloatFormat {
    int continuation_bits;  // exponent continuation
    int bias;
    int emin, emax;  // of the coefficient's last digit
    int total_bits;
};

// Any digit count but 16 gets the 34-digit layout, so callers must pass one of these two.
DecfloatFormat decfloat_format(int digits) {
    if (digits == 16) return {8, 398, -398, 369, 64};
    return {12, 6176, -6176, 6111, 128};
}

}  // namespace

Value Value::of(sqlite3_stmt* s, int column) {
    // One call that takes the connection's mutex per column; the value
    // accessors after it take none. The value is read at once, while the
    // connection serves only this thread's statement.
    sqlite3_value* value = sqlite3_column_value(s, column);
    Value v;
    v.kind = sqlite3_value_type(value);
    switch (v.kind) {
        case SQLITE_INTEGER:
            v.integer = sqlite3_value_int64(value);
            break;
        case SQLITE_FLOAT:
            v.real = sqlite3_value_double(value);
            break;
        case SQLITE_TEXT: {
            // The pointer is fetched before the length because fetching the text may convert the
            // value, and the byte count is that of the converted form. The same order is used for
            // blobs.
            auto* p = reinterpret_cast<const char*>(sqlite3_value_text(value));
            v.text = std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(value)));
            break;
        }
        case SQLITE_BLOB: {
            auto* p = static_cast<const char*>(sqlite3_value_blob(value));
            // SQLite gives a null pointer for an empty blob, so an empty string stands in for it
            // and the length is 0.
            v.text = std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_value_bytes(value)));
            break;
        }
        // A NULL sets only the kind; callers have to look at that, as the other members keep their
        // initial values.
        default:
            break;
    }
    return v;
}

namespace {

// The digits of a parsed number fitted to precision and scale (see
// scale_digits).
std::expected<ScaledDigits, FieldError> scale_parsed(const Parsed& parsed, int precision, int scale) {
    // The value is digits x 10^exponent: its integer digits (with zeros
    // after them for a positive exponent) and its fraction digits (with
    // zeros before them when the digits are fewer than the exponent asks),
    // assembled straight into `precision` digits: every row of a decimal
    // column passes here.
    const std::string_view d = parsed.digits;
    // Take 12.5 for precision 5 and scale 2: the digits 125 with exponent -1 split into "12" and
    // "5", one zero goes in front and one behind, and the result is "01250".
    const long e = parsed.exponent;
    const std::size_t frac = e < 0 ? static_cast<std::size_t>(-e) : 0;
    std::string_view int_digits = d.size() > frac ? d.substr(0, d.size() - frac) : std::string_view{};
    std::size_t int_zeros = e > 0 ? static_cast<std::size_t>(e) : 0;
    while (!int_digits.empty() && int_digits.front() == '0') int_digits.remove_prefix(1);
    // Zero stays zero whatever its exponent, so "0e5" must not claim five integer digits.
    if (int_digits.empty()) int_zeros = 0;
    const std::size_t int_size = int_digits.size() + int_zeros;
    // Only integer digits can overflow a decimal column. The comparison is signed, and passing it
    // guarantees that the count of leading zeros computed below does not wrap.
    if (static_cast<long>(int_size) > static_cast<long>(precision) - scale)
        return std::unexpected(FieldError{-406, "22003", "Value out of range for its decimal column."});
    // The zeros between the point and the first digit: 5 with exponent -2 needs one, so that scale
    // 3 gives "050".
    const std::size_t frac_lead = frac > d.size() ? frac - d.size() : 0;
    const std::string_view frac_digits = d.size() > frac ? d.substr(d.size() - frac) : d;
    ScaledDigits out;
    auto& digits = out.digits;
    digits.reserve(static_cast<std::size_t>(precision));
    digits.append(static_cast<std::size_t>(precision - scale) - int_size, '0');
    digits.append(int_digits);
    digits.append(int_zeros, '0');
    // Fraction digits beyond the scale are cut; missing ones are zeros.
    std::size_t room = static_cast<std::size_t>(scale);
    std::size_t n = std::min(frac_lead, room);
    digits.append(n, '0');
    room -= n;
    n = std::min(frac_digits.size(), room);
    digits.append(frac_digits.substr(0, n));
    room -= n;
    digits.append(room, '0');
    // The sign is judged after cutting: -0.004 at scale 2 leaves only zeros and becomes a plain
    // zero, so no negative zero is written.
    out.negative = parsed.negative && digits.find_first_not_of('0') != std::string::npos;
    return out;
}

}  // namespace

// The entry for number text. A text that does not parse yields -802, while a number with too many
// integer digits yields -406 from scale_parsed.
std::expected<ScaledDigits, FieldError> scale_digits(std::string_view text, int precision, int scale) {
    auto p = parse_number(text);
    if (!p) return std::unexpected(conversion_error("Value not a valid number."));
    return scale_parsed(*p, precision, scale);
}

namespace {

// `digits` are exactly `precision` decimal digit characters.
void pack_digits(bool negative, std::string_view digits, int precision, std::uint8_t* out) {
    // Two digits to a byte with the last half byte for the sign. An even precision leaves one half
    // byte over, which goes in front as zero: -1234 at precision 4 takes three bytes, 01 23 4D.
    int width = precision / 2 + 1;
    int nibbles = 2 * width;
    // Pad nibbles, the digits, the sign.
    int pad = nibbles - 1 - precision;
    auto nibble_at = [&](int k) -> int {
        if (k < pad) return 0;
        if (k == nibbles - 1) return negative ? 0xD : 0xF;
        return digits[static_cast<std::size_t>(k - pad)] - '0';
    };
    for (int i = 0; i < width; ++i) out[i] = static_cast<std::uint8_t>((nibble_at(2 * i) << 4) | nibble_at(2 * i + 1));
}

// One byte per digit with F in the upper half; a negative number has D there in its last byte, so
// -123 is F1 F2 D3.
void zone_digits(bool negative, std::string_view digits, int precision, std::uint8_t* out) {
    for (int i = 0; i < precision; ++i)
        out[i] = static_cast<std::uint8_t>(0xF0 | (digits[static_cast<std::size_t>(i)] - '0'));
    if (negative) out[precision - 1] = static_cast<std::uint8_t>(0xD0 | (out[precision - 1] & 0x0F));
}

// The digits of an integer or a finite real fitted to precision and scale
// as scale_parsed fits them, built on the stack: most values of a decimal
// column come from SQLite as one of these, and every row passes here. A
// real is spelled with `scale` fraction digits, correctly rounded (as
// number_of spells it). None for a value of another kind (text, a
// non-finite real) or a precision beyond the buffer: the general path
// takes those.
struct StackDigits {
    // text must be given the precision the digits were built for, as the length is not stored.
    bool negative = false;
    std::array<char, 64> chars{};
    std::string_view text(int precision) const { return {chars.data(), static_cast<std::size_t>(precision)}; }
};
std::optional<std::expected<StackDigits, FieldError>> number_digits(const Value& v, int precision, int scale) {
    // The outer optional says whether this path applies, the inner result whether the value fits.
    // An empty optional sends the caller to number_of, whereas an error is final.
    if (precision < 1 || precision > 63 || scale < 0 || scale > precision) return std::nullopt;
    char spelled[400];
    std::string_view int_digits, frac_digits;
    bool negative = false;
    if (v.kind == SQLITE_INTEGER) {
        std::uint64_t magnitude = static_cast<std::uint64_t>(v.integer);
        negative = v.integer < 0;
        if (negative) magnitude = 0 - magnitude;
        char* end = spelled + 20;
        char* at = end;
        do {
            *--at = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        int_digits = std::string_view(at, static_cast<std::size_t>(end - at));
    } else if (v.kind == SQLITE_FLOAT && std::isfinite(v.real)) {
        const auto r = scale > 15 ? std::to_chars(spelled, spelled + sizeof spelled, v.real, std::chars_format::fixed)
                                  : std::to_chars(spelled, spelled + sizeof spelled, v.real, std::chars_format::fixed, scale);
        if (r.ec != std::errc{}) return std::nullopt;
        std::string_view s(spelled, static_cast<std::size_t>(r.ptr - spelled));
        if (!s.empty() && s.front() == '-') {
            negative = true;
            s.remove_prefix(1);
        }
        const auto point = s.find('.');
        int_digits = s.substr(0, point);
        if (point != std::string_view::npos) frac_digits = s.substr(point + 1);
        // Past scale 15 the shortest spelling can have fewer or more fraction digits than the
        // scale. 0.1 at scale 22 has one, so it goes to the general path, which fills or cuts.
        if (frac_digits.size() != static_cast<std::size_t>(scale)) return std::nullopt;
    } else {
        return std::nullopt;
    }
    while (!int_digits.empty() && int_digits.front() == '0') int_digits.remove_prefix(1);
    if (static_cast<int>(int_digits.size()) > precision - scale)
        return std::unexpected(FieldError{-406, "22003", "Value out of range for its decimal column."});
    StackDigits out;
    char* at = out.chars.data();
    // The overflow test above ensures that this does not wrap. Leading zeros, integer digits and
    // fraction then fill exactly `precision` characters.
    const std::size_t lead = static_cast<std::size_t>(precision - scale) - int_digits.size();
    std::memset(at, '0', lead);
    at += lead;
    if (!int_digits.empty()) std::memcpy(at, int_digits.data(), int_digits.size());
    at += int_digits.size();
    // (an integer has no fraction digits: zeros)
    std::memset(at, '0', static_cast<std::size_t>(scale));
    if (!frac_digits.empty()) std::memcpy(at, frac_digits.data(), frac_digits.size());
    // A small negative real may round to nothing, as -0.001 does at scale 2; its minus is dropped
    // as in scale_parsed.
    out.negative = negative && out.text(precision).find_first_not_of('0') != std::string_view::npos;
    return out;
}

}  // namespace

// `d` must have been scaled to this same precision, and `out` must have precision / 2 + 1 bytes.
// The zoned form needs one byte per digit instead.
void write_packed(const ScaledDigits& d, int precision, std::uint8_t* out) {
    pack_digits(d.negative, d.digits, precision, out);
}

void write_zoned(const ScaledDigits& d, int precision, std::uint8_t* out) {
    zone_digits(d.negative, d.digits, precision, out);
}

namespace {
// Puts the point back into a digit string: "01250" with scale 2 is "12.50". Fraction zeros are
// kept, at least one digit stands before the point, and a zero loses its minus.
std::string digits_text(bool negative, std::string_view digits, int scale) {
    std::string integer(digits.substr(0, digits.size() - static_cast<std::size_t>(scale)));
    while (integer.size() > 1 && integer.front() == '0') integer.erase(0, 1);
    if (integer.empty()) integer = "0";
    std::string out = (negative && digits.find_first_not_of('0') != std::string_view::npos) ? "-" : "";
    out += integer;
    if (scale > 0) out += "." + std::string(digits.substr(digits.size() - static_cast<std::size_t>(scale)));
    return out;
}
}  // namespace

std::expected<std::string, std::string> read_packed(wire::ByteView field, int precision, int scale) {
    // The exact width is required before field.back() is used, and it also fixes where the digits
    // start.
    if (field.size() != static_cast<std::size_t>(precision / 2 + 1)) return std::unexpected("packed width");
    std::string digits;
    std::size_t nibbles = field.size() * 2;
    int sign = field.back() & 0x0F;
    if (sign < 0xA) return std::unexpected("packed sign");
    // Skips the half byte that fills an even precision: with precision 4 in three bytes this is 6
    // - 1 - 4 = 1.
    std::size_t skip = nibbles - 1 - static_cast<std::size_t>(precision);
    for (std::size_t k = skip; k + 1 < nibbles; ++k) {
        int n = (field[k / 2] >> (k % 2 ? 0 : 4)) & 0x0F;
        if (n > 9) return std::unexpected("packed digit");
        digits.push_back(static_cast<char>('0' + n));
    }
    // B and D mean negative; the other sign codes from A to F are taken as positive.
    return digits_text(sign == 0xB || sign == 0xD, digits, scale);
}

std::expected<std::string, std::string> read_zoned(wire::ByteView field, int precision, int scale) {
    if (field.size() != static_cast<std::size_t>(precision) || field.empty()) return std::unexpected("zoned width");
    std::string digits;
    for (auto b : field) {
        if ((b & 0x0F) > 9) return std::unexpected("zoned digit");
        digits.push_back(static_cast<char>('0' + (b & 0x0F)));
    }
    // Only the last byte's upper half carries the sign. In the bytes before it just the digit half
    // is used, so F1 F2 D3 reads as -123.
    int zone = field.back() >> 4;
    if (zone < 0xA) return std::unexpected("zoned sign");
    return digits_text(zone == 0xB || zone == 0xD, digits, scale);
}

// Encodes coefficient times ten to the exponent in three stages: round the coefficient to the
// format's digits, bring the exponent into range by trading zeros or digits, then lay out the
// bits. The only failure is a value too large for the format. A 16-digit result lies wholly in
// `low`.
std::expected<Decimal128Bits, std::string> encode_decfloat(bool negative, std::string_view coefficient, int exponent,
                                                           int digits) {
    auto f = decfloat_format(digits);
    std::string d(coefficient);
    while (d.size() > 1 && d.front() == '0') d.erase(0, 1);
    if (d.empty()) d = "0";
    // Shortens the coefficient and raises the exponent by the digits dropped, so the magnitude
    // stays the same up to rounding. `keep` must be below the current length, because the first
    // dropped digit is read unconditionally.
    auto round_to = [&](std::size_t keep) {
        // Half-even rounding of the digits beyond `keep`.
        std::string dropped = d.substr(keep);
        d.resize(keep);
        exponent += static_cast<int>(dropped.size());
        bool up = false;
        if (dropped[0] > '5') up = true;
        else if (dropped[0] == '5') {
            bool rest = dropped.find_first_not_of('0', 1) != std::string::npos;
            // An exact half goes to the even neighbour: 25 shortened by one digit gives 2, 35
            // gives 4. Any nonzero digit behind the 5 rounds up.
            up = rest || (!d.empty() && (d.back() - '0') % 2 == 1);
        }
        if (up) {
            int k = static_cast<int>(d.size()) - 1;
            while (k >= 0 && d[static_cast<std::size_t>(k)] == '9') d[static_cast<std::size_t>(k--)] = '0';
            // A carry out of all nines: 999 has become 000, which turns into 100 with the exponent
            // raised by one, keeping the length at `keep`.
            if (k < 0) {
                d.insert(d.begin(), '1');
                d.pop_back();
                ++exponent;
            } else {
                ++d[static_cast<std::size_t>(k)];
            }
        }
    };
    if (d.size() > static_cast<std::size_t>(digits)) round_to(static_cast<std::size_t>(digits));
    // Zero has no digits to trade, so its exponent is simply brought to the nearest one allowed.
    if (d == "0") exponent = std::clamp(exponent, f.emin, f.emax);
    // An exponent that is too high can be lowered by lengthening the coefficient: with 16 digits,
    // 1E370 is stored as 10E369. If the digits run out first, the value is out of range.
    while (exponent > f.emax && d.size() < static_cast<std::size_t>(digits)) {
        d.push_back('0');
        --exponent;
    }
    if (exponent > f.emax) return std::unexpected("decimal floating value out of range");
    if (exponent < f.emin) {
        auto lose = static_cast<std::size_t>(f.emin - exponent);
        if (lose >= d.size()) {
            d = "0";
            exponent = f.emin;
        } else {
            // An exponent that is too low is raised by giving up digits: with 16 digits, 123E-400
            // must lose two and becomes 1E-398.
            round_to(d.size() - lose);
        }
    }
    std::string padded = std::string(static_cast<std::size_t>(digits) - d.size(), '0') + d;
    auto biased = static_cast<unsigned>(exponent + f.bias);
    // The first digit sits in the combination field and the remaining 15 or 33 form whole groups
    // of three, which is why the coefficient is padded in front to its full length.
    int msd = padded[0] - '0';
    unsigned top = biased >> f.continuation_bits;
    // Five bits carry the top two exponent bits and the first digit. A digit up to 7 is stored in
    // full after them; 8 and 9 are marked by a leading 11 and keep only their low bit. The top
    // bits are at most 2, which leaves 11110 and 11111 free for infinity and NaN.
    unsigned combination =
        msd < 8 ? ((top << 3) | static_cast<unsigned>(msd)) : (0x18u | (top << 1) | static_cast<unsigned>(msd & 1));
    u128 bits = negative ? 1 : 0;
    bits = (bits << 5) | combination;
    bits = (bits << f.continuation_bits) | (biased & ((1u << f.continuation_bits) - 1));
    // For the number 1 in 16 digits the stored exponent is 0 + 398, the combination is 01000 and
    // the last group holds the 1, giving 0x2238000000000001.
    for (std::size_t i = 1; i < padded.size(); i += 3) {
        bits = (bits << 10) | declet(padded[i] - '0', padded[i + 1] - '0', padded[i + 2] - '0');
    }
    return Decimal128Bits{static_cast<std::uint64_t>(bits >> 64), static_cast<std::uint64_t>(bits)};
}

// Recognizes the words for infinity and NaN in any case, with an optional sign, for texts that
// parse_number refuses. Blanks around the word are not skipped.
std::optional<Decimal128Bits> decfloat_special(std::string_view text, int digits) {
    bool negative = !text.empty() && text.front() == '-';
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
    std::string word;
    for (char c : text) word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    unsigned top;  // the bits after the sign
    if (word == "INFINITY" || word == "INF") top = 0x3C;
    else if (word == "NAN") top = 0x3E;
    else if (word == "SNAN") top = 0x3F;
    else return std::nullopt;
    u128 bits = (u128{negative ? 1u : 0u} << 6) | top;
    // The sign and six more bits make seven, so this shift puts them at the top of the format and
    // leaves the rest zero.
    bits <<= (digits == 16 ? 64 : 128) - 7;
    return Decimal128Bits{static_cast<std::uint64_t>(bits >> 64), static_cast<std::uint64_t>(bits)};
}

// Chooses between plain and scientific notation so that the coefficient's digits and exponent can
// be read back. 125 with exponent -1 is "12.5", 5 with -3 is "0.005", and 125 with 3 is "1.25E+5".
std::string decimal_float_text(bool negative, std::string_view coefficient, int exponent) {
    std::string d(coefficient);
    while (d.size() > 1 && d.front() == '0') d.erase(0, 1);
    if (d.empty()) d = "0";
    const int adjusted = exponent + static_cast<int>(d.size()) - 1;
    std::string out = negative ? "-" : "";
    // A positive exponent is not written out as zeros, because they would look like digits of the
    // coefficient. Very small values, such as 5 with exponent -7, also go to scientific form:
    // "5E-7".
    if (exponent <= 0 && adjusted >= -6) {
        auto point = static_cast<int>(d.size()) + exponent;  // digits before the point
        if (exponent == 0) out += d;
        else if (point > 0)
            out += d.substr(0, static_cast<std::size_t>(point)) + "." + d.substr(static_cast<std::size_t>(point));
        else out += "0." + std::string(static_cast<std::size_t>(-point), '0') + d;
        return out;
    }
    out += d.substr(0, 1);
    if (d.size() > 1) out += "." + d.substr(1);
    return out + fmt::format("E{}{}", adjusted >= 0 ? "+" : "-", adjusted >= 0 ? adjusted : -adjusted);
}

// Searching for a capital E separates numbers from the special words, none of which contains one.
std::string decfloat_text(const Decimal128Bits& bits, int digits) {
    auto raw = decode_decfloat(bits, digits);
    auto e = raw.find('E');
    if (e == std::string::npos) return raw;  // Infinity, NaN
    bool negative = raw.front() == '-';
    return decimal_float_text(negative, std::string_view(raw).substr(negative ? 1 : 0, e - (negative ? 1 : 0)),
                              std::stoi(raw.substr(e + 1)));
}

// Undoes encode_decfloat and yields the bare coefficient, an E and the exponent. Trailing zeros
// are kept: 1.50 stored with two fraction digits reads "150E-2".
std::string decode_decfloat(const Decimal128Bits& in, int digits) {
    auto f = decfloat_format(digits);
    u128 bits = digits == 16 ? u128{in.low} : ((u128{in.high} << 64) | in.low);
    int total = f.total_bits;
    bool negative = (bits >> (total - 1)) & 1;
    unsigned combination = static_cast<unsigned>((bits >> (total - 6)) & 0x1F);
    std::string sign = negative ? "-" : "";
    // These two patterns also begin with 11, so they must be recognized before the branch that
    // takes 11 as the mark of a first digit 8 or 9.
    if (combination == 0x1E) return sign + "Infinity";
    if (combination == 0x1F) return sign + (((bits >> (total - 7)) & 1) ? "sNaN" : "NaN");
    unsigned top, msd;
    if ((combination >> 3) == 3) {
        top = (combination >> 1) & 3;
        msd = 8 + (combination & 1);
    } else {
        top = combination >> 3;
        msd = combination & 7;
    }
    auto continuation =
        static_cast<unsigned>((bits >> (total - 6 - f.continuation_bits)) & ((1u << f.continuation_bits) - 1));
    int exponent = static_cast<int>((top << f.continuation_bits) | continuation) - f.bias;
    std::string d(1, static_cast<char>('0' + msd));
    // Five groups for 16 digits and eleven for 34, read from the highest down.
    int declets = (digits - 1) / 3;
    for (int k = declets - 1; k >= 0; --k) {
        auto dd = undeclet(static_cast<unsigned>((bits >> (10 * k)) & 0x3FF));
        for (int x : dd) d.push_back(static_cast<char>('0' + x));
    }
    while (d.size() > 1 && d.front() == '0') d.erase(0, 1);
    return fmt::format("{}{}E{}", sign, d, exponent);
}

// Appends to `out`, leaving what is already there; on an error nothing has been appended.
std::expected<void, std::string> encode_text(std::string_view utf8, std::uint16_t ccsid, wire::Bytes& out) {
    if (ccsid == 1208) {
        // Only well-formed UTF-8 is text of CCSID 1208.
        if (!valid_utf8(utf8, false)) return std::unexpected("text not valid UTF-8");
        out.insert(out.end(), utf8.begin(), utf8.end());
        return {};
    }
    auto b = wire::encode(utf8, ccsid);
    if (!b) return std::unexpected(b.error());
    out.insert(out.end(), b->begin(), b->end());
    return {};
}

// Writes one value into the type.width bytes at `out`, which the caller provides. `locator`
// matters only for locator types. After an error the field's content is not usable, since some
// routes write before they find the fault.
std::expected<void, FieldError> write_field(const SqlType& type, const Value& v, std::uint8_t* out,
                                            std::uint32_t locator) {
    if (type.is_locator()) {
        // The text behind a locator is what its CCSID can hold, as inline.
        if (v.kind == SQLITE_TEXT && ((type.ccsid == 13488 && !valid_utf8(v.text, true)) ||
                                      (type.ccsid == 1208 && !valid_utf8(v.text, false))))
            return std::unexpected(character_error());
        put_be(out, locator, 4);
        return {};
    }
    std::string storage;
    switch (type.code) {
        case code::kSmallint:
        case code::kInteger:
        case code::kBigint: {
            // Fraction digits are cut before the range test, so 3.9 fits a SMALLINT as 3 while
            // 40000 is refused. The limits follow from the field's width.
            auto n = integer_of(v);
            std::int64_t lo = type.width == 2 ? INT16_MIN : type.width == 4 ? INT32_MIN : INT64_MIN;
            std::int64_t hi = type.width == 2 ? INT16_MAX : type.width == 4 ? INT32_MAX : INT64_MAX;
            if (!n || *n < lo || *n > hi)
                return std::unexpected(conversion_error("Value out of range for an integer."));
            put_be(out, static_cast<std::uint64_t>(*n), static_cast<int>(type.width));
            return {};
        }
        case code::kFloat: {
            auto r = real_of(v);
            if (!r) return std::unexpected(conversion_error("Value not a valid number."));
            if (type.width == 4) put_be(out, std::bit_cast<std::uint32_t>(static_cast<float>(*r)), 4);
            else put_be(out, std::bit_cast<std::uint64_t>(*r), 8);
            return {};
        }
        case code::kDecfloat: {
            const int digits = type.width == 8 ? 16 : 34;
            std::optional<Parsed> p;
            std::expected<Decimal128Bits, std::string> bits;
            // The shortest spelling of a real is what gets encoded, so 0.1 becomes exactly 1E-1
            // and not the long expansion of its binary form. An infinity or NaN does not parse and
            // is taken up by decfloat_special.
            if (v.kind == SQLITE_FLOAT) p = parse_number(fmt::format("{}", v.real));
            else p = parse_number(as_text(v, storage));
            if (p) {
                bits = encode_decfloat(p->negative, p->digits, p->exponent, digits);
            } else if (auto special = decfloat_special(as_text(v, storage), digits)) {
                bits = *special;
            } else {
                return std::unexpected(FieldError{-420, "22018", "Value for cast argument not valid."});
            }
            if (!bits)
                return std::unexpected(FieldError{-406, "22003", "Conversion error on assignment to column or variable."});
            if (type.width == 8) put_be(out, bits->low, 8);
            else {
                put_be(out, bits->high, 8);
                put_be(out + 8, bits->low, 8);
            }
            return {};
        }
        case code::kBoolean: {
            auto n = integer_of(v);
            if (!n) return std::unexpected(conversion_error("Value not a valid boolean."));
            // The characters 1 and 0 in EBCDIC. Any nonzero integer counts as true, but a fraction
            // is cut first, so 0.5 is false.
            out[0] = *n ? 0xF1 : 0xF0;
            return {};
        }
        case code::kDecimal:
        case code::kNumeric: {
            // Integers and finite reals are normally settled here without allocating. Its error is
            // returned at once, as the general path below would judge the value the same way.
            if (auto fast = number_digits(v, type.precision, type.scale)) {
                if (!*fast) return std::unexpected(fast->error());
                const auto& d = **fast;
                if (type.code == code::kDecimal) pack_digits(d.negative, d.text(type.precision), type.precision, out);
                else zone_digits(d.negative, d.text(type.precision), type.precision, out);
                return {};
            }
            auto p = number_of(v, type.scale);
            if (!p) return std::unexpected(conversion_error("Value not a valid number."));
            // The exponent bound parse_number puts on a spelled number.
            if (p->exponent > 100000 || p->exponent < -100000)
                return std::unexpected(conversion_error("Value not a valid number."));
            auto d = scale_parsed(*p, type.precision, type.scale);
            if (!d) return std::unexpected(d.error());
            if (type.code == code::kDecimal) write_packed(*d, type.precision, out);
            else write_zoned(*d, type.precision, out);
            return {};
        }
        case code::kDate:
        case code::kTime:
        case code::kTimestamp: {
            auto t = native_temporal(type, as_text(v, storage));
            if (!t) return std::unexpected(t.error());
            // From here the value is plain characters, so a copy of the type is relabelled CHAR to
            // use the blank-padded route. A CCSID that names no character set is replaced by 37,
            // or the text would be copied unconverted.
            SqlType text = type;
            text.code = code::kChar;
            if (text.ccsid == 0 || text.ccsid == kBinaryCcsid) text.ccsid = 37;
            return write_text_field(text, t->text(), out);
        }
        case code::kBinary:
        case code::kVarbinary:
        case code::kRowid: {
            std::string_view bytes = as_text(v, storage);
            // A ROWID has the same two-byte length as VARBINARY; only BINARY starts at the first
            // byte. All three are filled up with zeros, not blanks.
            bool varying = type.code != code::kBinary;
            std::size_t room = type.width - (varying ? 2 : 0);
            if (bytes.size() > room) return std::unexpected(length_error());
            if (varying) put_be(out, bytes.size(), 2);
            if (!bytes.empty()) std::memcpy(out + (varying ? 2 : 0), bytes.data(), bytes.size());
            std::memset(out + (varying ? 2 : 0) + bytes.size(), 0, room - bytes.size());
            return {};
        }
        default:
            return write_text_field(type, as_text(v, storage), out);
    }
}

// Turns one parameter marker's bytes into a value to bind. The exact width is compared before
// anything is read, because the cases below use the reader's results without testing them.
std::expected<BoundValue, std::string> read_field(const SqlType& type, wire::ByteView field) {
    if (auto valid = check_field_type(type); !valid) return std::unexpected(valid.error());
    if (field.size() != type.width) return std::unexpected("marker field width");
    wire::Reader r(field);
    BoundValue out;
    auto text_of = [&](wire::ByteView bytes) -> std::expected<std::string, std::string> {
        // The same substitution as when writing: CCSID 13488 is handled as UTF-16. Date and time
        // text tagged with no CCSID or as binary is read as 37.
        std::uint16_t ccsid = type.ccsid == 13488 ? 1200 : type.ccsid;
        if (ccsid == 0 || ccsid == 65535) ccsid = 37;
        if (ccsid == 1208) return std::string(bytes.begin(), bytes.end());
        return wire::decode(bytes, ccsid);
    };
    switch (type.code) {
        case code::kSmallint:
            // The detour through the signed type of the field's own width extends the sign: FF FE
            // becomes -2, not 65534.
            out.value = std::int64_t{static_cast<std::int16_t>(*r.u16(0))};
            break;
        case code::kInteger:
            out.value = std::int64_t{static_cast<std::int32_t>(*r.u32(0))};
            break;
        case code::kBigint:
            out.value = static_cast<std::int64_t>(*r.u64(0));
            break;
        case code::kFloat:
            if (type.width == 4) out.value = double{std::bit_cast<float>(*r.u32(0))};
            else if (type.width == 8) out.value = std::bit_cast<double>(*r.u64(0));
            else return std::unexpected("float width");
            break;
        case code::kDecfloat: {
            Decimal128Bits bits;
            if (type.width == 8) bits.low = *r.u64(0);
            else if (type.width == 16) bits = {*r.u64(0), *r.u64(8)};
            else return std::unexpected("decfloat width");
            // Kept as its exact text: a double would lose digits and range.
            out.value = decfloat_text(bits, type.width == 8 ? 16 : 34);
            break;
        }
        case code::kBoolean:
            // Just the two EBCDIC digits are accepted, mirroring what write_field produces.
            if (field[0] != 0xF0 && field[0] != 0xF1) return std::unexpected("boolean value");
            out.value = std::int64_t{field[0] == 0xF1};
            break;
        case code::kDecimal:
        case code::kNumeric: {
            auto t = type.code == code::kDecimal ? read_packed(field, type.precision, type.scale)
                                                 : read_zoned(field, type.precision, type.scale);
            if (!t) return std::unexpected(t.error());
            // Eighteen digits always fit a 64-bit integer, nineteen may not. Longer numbers and
            // those with a fraction stay text, so no digit is lost.
            if (type.scale == 0 && type.precision <= 18) out.value = static_cast<std::int64_t>(std::stoll(*t));
            else out.value = *t;
            break;
        }
        case code::kDate:
        case code::kTime:
        case code::kTimestamp: {
            auto t = text_of(field);
            if (!t) return std::unexpected(t.error());
            std::string s = *t;
            // Only a date, time or timestamp the host can hold binds.
            if (type.code == code::kDate && s.size() == 10 && !native_temporal(type, s))
                return std::unexpected("date value out of range");
            if (type.code == code::kTime && s.size() == 8) {
                if (!native_temporal(type, s)) return std::unexpected("time value out of range");
                // Native separators are replaced by SQLite's: 10.30.00 becomes 10:30:00. The check
                // comes first, so the fixed positions are known to hold separators.
                s[2] = s[5] = ':';
            }
            if (type.code == code::kTimestamp && s.size() >= 19) {
                if (!native_temporal(type, s)) return std::unexpected("timestamp value out of range");
                // "2024-02-29-10.30.00.123456" becomes "2024-02-29 10:30:00.123456"; the fraction
                // stays as it came.
                s[10] = ' ';
                s[13] = s[16] = ':';
            }
            out.value = std::move(s);
            break;
        }
        case code::kBinary:
            out.value = wire::Bytes(field.begin(), field.end());
            break;
        case code::kVarbinary:
        case code::kRowid: {
            auto n = *r.u16(0);
            // The stated length is the client's, so it is compared with the field before any byte
            // is taken. Bytes behind it are ignored.
            if (n + 2u > field.size()) return std::unexpected("varying length beyond its field");
            out.value = wire::Bytes(field.begin() + 2, field.begin() + 2 + n);
            break;
        }
        case code::kChar:
        case code::kGraphic: {
            // Binary data keeps every byte, including any that look like trailing blanks.
            if (type.ccsid == kBinaryCcsid) {
                out.value = wire::Bytes(field.begin(), field.end());
                break;
            }
            // Blanks are stripped after decoding, so the padding is recognized whatever its bytes
            // were in the CCSID. An all-blank field becomes an empty text.
            auto t = text_of(field);
            if (!t) return std::unexpected(t.error());
            while (!t->empty() && t->back() == ' ') t->pop_back();
            out.value = std::move(*t);
            break;
        }
        case code::kVarchar:
        case code::kDatalink:
        case code::kVargraphic: {
            std::size_t n = *r.u16(0);
            // A VARGRAPHIC length counts two-byte characters. The count was widened beforehand, so
            // doubling 40000 does not wrap at 16 bits.
            if (type.code == code::kVargraphic) n *= 2;
            if (n + 2 > field.size()) return std::unexpected("varying length beyond its field");
            auto bytes = field.subspan(2, n);
            if (type.ccsid == kBinaryCcsid) {
                out.value = wire::Bytes(bytes.begin(), bytes.end());
                break;
            }
            auto t = text_of(bytes);
            if (!t) return std::unexpected(t.error());
            out.value = std::move(*t);
            break;
        }
        // Types without a case of their own, CLOB and BLOB among them, cannot be read as inline
        // markers.
        default:
            return std::unexpected(fmt::format("marker type {} not supported", type.code));
    }
    return out;
}

}  // namespace hostsim::database
