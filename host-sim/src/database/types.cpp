/*
 * Turns SQL type texts into native field descriptions, writes those as data-format bytes and reads
 * such bytes back from a client. parse_type produces a SqlType; once paired with a name in a
 * Described, it goes through write_format, which lays the fields out in one of three record
 * shapes. In the other direction read_client_format decodes two of those shapes and puts each
 * field through check_field_type. What joins them is SqlType::width, the bytes a field takes in a
 * row including any length prefix, so the width rules in the parser, the checker and
 * catalog_length have to change together. The functions keep no state between calls.
 */
#include "host-sim/src/database/types.hpp"

#include "host-sim/src/wire/ccsid.hpp"

#include <fmt/format.h>

#include <cctype>

namespace hostsim::database {
namespace {

// The words, numbers and punctuation of a type text, upper-cased.
std::vector<std::string> type_tokens(std::string_view text) {
    // "DECIMAL(9, 2)" becomes DECIMAL ( 9 , 2 ) as six tokens, and "1M" stays one token because
    // letters and digits run together. Nothing is refused here: an unexpected character becomes a
    // token of its own, which parse_type then fails to match.
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        // The cast matters because the ctype functions take values of unsigned char or EOF, and a
        // plain char above 127 may be negative.
        auto c = static_cast<unsigned char>(text[i]);
        if (std::isspace(c)) {
            ++i;
        } else if (std::isalnum(c) || c == '_') {
            std::string w;
            while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_')) {
                w.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(text[i]))));
                ++i;
            }
            out.push_back(std::move(w));
        } else {
            out.emplace_back(1, static_cast<char>(c));
            ++i;
        }
    }
    return out;
}

// Reads a length token: digits, then at most one multiplier letter. "1M" gives 1 * 1024 * 1024 =
// 1048576, "40" gives 40, and a token without a leading digit gives nullopt. The letters are
// matched in upper case, which type_tokens has already ensured.
std::optional<std::uint64_t> number(const std::string& s) {
    if (s.empty() || s.size() > 12) return std::nullopt;
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) v = v * 10 + (s[i] - '0');
    if (i == 0) return std::nullopt;
    // True when exactly one character follows the digits. With none left, i equals the size and
    // the plain value is returned below; with two or more, as in "10MB", the token is refused.
    if (i + 1 == s.size()) {
        // LOB lengths: 1K, 2M, 1G
        switch (s[i]) {
            case 'K':
                return v * 1024;
            case 'M':
                return v * 1024 * 1024;
            case 'G':
                return v * 1024 * 1024 * 1024;
            default:
                return std::nullopt;
        }
    }
    if (i != s.size()) return std::nullopt;
    return v;
}

}  // namespace

// These types put a 4-byte handle in the row in place of the value, so width says nothing about
// the length of the data.
bool SqlType::is_locator() const {
    return code == code::kBlobLocator || code == code::kClobLocator || code == code::kDbclobLocator ||
           code == code::kXmlLocator;
}

// Bit data is the exception among the character types: CHAR(8) FOR BIT DATA has the code of CHAR
// but CCSID 65535, and so is not text. Dates, times and XML locators also answer false although
// they carry a text CCSID.
bool SqlType::is_text() const {
    switch (code) {
        case code::kChar:
        case code::kVarchar:
        case code::kDatalink:
        case code::kGraphic:
        case code::kVargraphic:
        case code::kClob:
        case code::kDbclob:
        case code::kClobLocator:
        case code::kDbclobLocator:
            return ccsid != kBinaryCcsid;
        default:
            return false;
    }
}

// Walks the tokens once from left to right with the cursor i: base name, bracketed arguments, then
// an optional CCSID or FOR BIT DATA clause. CCSID defaults and checks come last, when the clause
// is known. "VARCHAR(40) CCSID 1208" gives code 448, width 42, CCSID 1208.
std::expected<SqlType, std::string> parse_type(std::string_view text, const TypeContext& ctx) {
    auto t = type_tokens(text);
    std::size_t i = 0;
    // Moves the cursor on a match and leaves it alone otherwise, so it serves both for required
    // words and for optional ones whose result is ignored.
    auto word = [&](std::string_view w) {
        if (i < t.size() && t[i] == w) {
            ++i;
            return true;
        }
        return false;
    };
    auto fail = [&] { return std::unexpected(fmt::format("type {:?} not valid", std::string(text))); };
    // (n) or (n, m); absent values keep their defaults.
    std::vector<std::uint64_t> args;
    // Missing brackets are a success with no arguments, which lets each type apply its own
    // default. "()", a trailing comma and a missing closing bracket all fail.
    auto read_args = [&]() -> bool {
        if (!word("(")) return true;
        for (;;) {
            if (i >= t.size()) return false;
            auto n = number(t[i++]);
            if (!n) return false;
            args.push_back(*n);
            if (word(")")) return true;
            if (!word(",")) return false;
        }
    };
    if (t.empty()) return fail();
    std::string base = t[i++];
    if (base == "DOUBLE") word("PRECISION");
    // The long spellings are folded into one base name before the arguments are read, because the
    // length comes after the last word, as in CHAR VARYING(40) or CHAR LARGE OBJECT(1M).
    if ((base == "CHAR" || base == "CHARACTER") && word("VARYING")) base = "VARCHAR";
    if ((base == "CHAR" || base == "CHARACTER") && word("LARGE")) {
        if (!word("OBJECT")) return fail();
        base = "CLOB";
    }
    if (base == "BINARY" && word("LARGE")) {
        if (!word("OBJECT")) return fail();
        base = "BLOB";
    }
    if (!read_args()) return fail();
    SqlType s;
    s.ccsid = 0;
    auto arg = [&](std::size_t k, std::uint64_t d) { return k < args.size() ? args[k] : d; };
    bool text_type = false;
    std::uint64_t length = 0;
    if (base == "SMALLINT") {
        // The initialisers here and below run code, width, precision, scale, CCSID. A CCSID left
        // at 0 means not chosen yet, and for character and date types it is filled in after the
        // clause has been read.
        s = {code::kSmallint, 2, 4, 0};
    } else if (base == "INTEGER" || base == "INT") {
        s = {code::kInteger, 4, 9, 0};
    } else if (base == "BIGINT") {
        s = {code::kBigint, 8, 19, 0};
    } else if (base == "REAL") {
        s = {code::kFloat, 4, 24, 0};
    } else if (base == "DOUBLE" || base == "FLOAT") {
        s = {code::kFloat, 8, 53, 0};
    } else if (base == "DECFLOAT") {
        // Without an argument this is the 34-digit form in 16 bytes; DECFLOAT(16) takes 8.
        auto p = arg(0, 34);
        if (p != 16 && p != 34) return fail();
        s = {code::kDecfloat, p == 16 ? 8u : 16u, static_cast<std::uint16_t>(p), 0};
    } else if (base == "BOOLEAN") {
        s = {code::kBoolean, 1, 1, 0};
    } else if (base == "DECIMAL" || base == "DEC" || base == "NUMERIC") {
        auto p = arg(0, 5), sc = arg(1, 0);
        if (p < 1 || p > 63 || sc > p) return fail();
        bool zoned = base == "NUMERIC";
        // Zoned data has one digit to a byte, packed data two digits to a byte with a half byte
        // for the sign. At precision 9 NUMERIC is 9 bytes wide and DECIMAL is 9 / 2 + 1 = 5.
        s = {zoned ? code::kNumeric : code::kDecimal, static_cast<std::uint32_t>(zoned ? p : p / 2 + 1),
             static_cast<std::uint16_t>(p), static_cast<std::uint16_t>(sc)};
    } else if (base == "DATE") {
        s = {code::kDate, 10, 0, 0};
    } else if (base == "TIME") {
        s = {code::kTime, 8, 0, 0};
    } else if (base == "TIMESTAMP") {
        auto f = arg(0, 6);
        if (f > 12) return fail();
        // The text form has 19 characters up to the seconds. Fractional digits add a separator as
        // well, so TIMESTAMP(6) is 20 + 6 = 26 wide, while TIMESTAMP(0) has no separator and stays
        // at 19.
        s = {code::kTimestamp, static_cast<std::uint32_t>(f == 0 ? 19 : 20 + f), 0, static_cast<std::uint16_t>(f)};
    } else if (base == "CHAR" || base == "CHARACTER") {
        length = arg(0, 1);
        if (length < 1 || length > 32765) return fail();
        s = {code::kChar, static_cast<std::uint32_t>(length), 0, 0};
        text_type = true;
    } else if (base == "VARCHAR") {
        length = arg(0, 0);
        // A varying type has no default length, so a missing argument is an error, whereas an
        // explicit 0 is accepted.
        if (args.empty() || length > 32739) return fail();
        // The 2 extra bytes are the length prefix of a varying field; catalog_length takes them
        // off again.
        s = {code::kVarchar, static_cast<std::uint32_t>(length + 2), 0, 0};
        text_type = true;
    } else if (base == "DATALINK") {
        length = arg(0, 200);
        if (length < 1 || length > 32718) return fail();
        s = {code::kDatalink, static_cast<std::uint32_t>(length + 2), 0, 0};
        text_type = true;
    } else if (base == "GRAPHIC") {
        length = arg(0, 1);
        if (length < 1 || length > 16383) return fail();
        // The declared length counts 16-bit units, so GRAPHIC(10) is 20 bytes and VARGRAPHIC(10),
        // with its prefix, 22. text_type stays false, which rules out FOR BIT DATA for both.
        s = {code::kGraphic, static_cast<std::uint32_t>(2 * length), 0, 0, 1200};
    } else if (base == "VARGRAPHIC") {
        length = arg(0, 0);
        if (args.empty() || length > 16369) return fail();
        s = {code::kVargraphic, static_cast<std::uint32_t>(2 * length + 2), 0, 0, 1200};
    } else if (base == "BINARY") {
        length = arg(0, 1);
        if (length < 1 || length > 32766) return fail();
        // Setting the binary CCSID now is what makes a later CCSID clause on a binary type fail.
        s = {code::kBinary, static_cast<std::uint32_t>(length), 0, 0, kBinaryCcsid};
    } else if (base == "VARBINARY") {
        length = arg(0, 0);
        if (args.empty() || length > 32739) return fail();
        s = {code::kVarbinary, static_cast<std::uint32_t>(length + 2), 0, 0, kBinaryCcsid};
    } else if (base == "ROWID") {
        s = {code::kRowid, 42, 0, 0, kBinaryCcsid};
    } else if (base == "CLOB" || base == "BLOB" || base == "DBCLOB") {
        length = arg(0, 1024 * 1024);
        // 2G is 2147483648, one more than the largest length allowed, so it is lowered by one and
        // not refused.
        if (length == 2147483648ull) length = 2147483647;  // 2G
        if (length < 1 || length > 2147483647) return fail();
        bool db = base == "DBCLOB";
        std::uint64_t bytes = db ? length * 2 : length;
        // The limit is compared in bytes, not characters. At the default of 32740 a CLOB(32740)
        // travels inline, and so does a DBCLOB(16370); one character more turns either into a
        // locator.
        bool inline_lob = bytes <= ctx.lob_inline_limit;
        std::uint16_t c = base == "BLOB" ? (inline_lob ? code::kBlob : code::kBlobLocator)
                          : db           ? (inline_lob ? code::kDbclob : code::kDbclobLocator)
                                         : (inline_lob ? code::kClob : code::kClobLocator);
        // An inline LOB is its data plus a 4-byte length prefix; a locator is 4 bytes in total.
        // The declared length would be lost in the second case, so lob_length keeps it, in
        // characters for a DBCLOB.
        s = {c, static_cast<std::uint32_t>(inline_lob ? bytes + 4 : 4), 0, 0};
        s.ccsid = base == "BLOB" ? kBinaryCcsid : db ? 1200 : 0;
        s.lob_length = static_cast<std::uint32_t>(length);
        text_type = base == "CLOB";
    } else if (base == "XML") {
        // XML goes out as a locator whatever the inline limit, with the largest LOB length as its
        // maximum.
        s = {code::kXmlLocator, 4, 0, 0, 1208};
        s.lob_length = 2147483647;
    } else {
        return fail();
    }
    // Nullability goes out as the low bit of the type code, so a parsed INTEGER is sent as 497.
    s.nullable = true;
    // CCSID n or FOR BIT DATA after character types.
    if (word("CCSID")) {
        if (i >= t.size()) return fail();
        auto n = number(t[i++]);
        if (!n || *n > 65535) return fail();
        // Binary types have no character set to replace. For a character type, CCSID 65535 is
        // allowed and has the same effect as FOR BIT DATA.
        if (s.ccsid == kBinaryCcsid) return fail();
        s.ccsid = static_cast<std::uint16_t>(*n);
    } else if (word("FOR")) {
        if (!text_type || !word("BIT") || !word("DATA")) return fail();
        s.ccsid = kBinaryCcsid;
    }
    // Anything left over makes the whole text invalid, for example a second clause or a stray word
    // such as "INTEGER KEY".
    if (i != t.size()) return fail();
    // Has to follow the clause so that an explicit CCSID wins. Date and time types are included
    // because their fields hold characters; numbers keep CCSID 0.
    if ((text_type || s.code == code::kDate || s.code == code::kTime || s.code == code::kTimestamp) && s.ccsid == 0)
        s.ccsid = ctx.text_ccsid;
    // Double-byte types hold 16-bit units, so just the two 16-bit CCSIDs are accepted, even when
    // the clause names another supported one.
    if (s.code == code::kGraphic || s.code == code::kVargraphic || s.code == code::kDbclob ||
        s.code == code::kDbclobLocator) {
        if (s.ccsid != 1200 && s.ccsid != 13488) return fail();
    }
    // 13488 is let through without asking the converter, and bit data is skipped because is_text
    // is false for it.
    if (s.is_text() && s.ccsid != 13488 && !wire::ccsid_supported(s.ccsid)) return fail();
    return s;
}

// Tests a type by its code, since the code decides which widths are possible. The ranges are
// somewhat wider than those of parse_type: a CHAR may be 32766 bytes here and 32765 there.
// Narrowing one can make a format that the server itself described fail when a client sends it
// back. The error text has no field number; read_client_format adds it.
std::expected<void, std::string> check_field_type(const SqlType& t) {
    auto refuse = [&](std::string_view why) {
        return std::unexpected(fmt::format("type {} of width {} {}", t.code, t.width, why));
    };
    // CCSID 0, meaning none stated, is accepted for character data but not for graphic data; the
    // binary CCSID is accepted for both.
    auto text_ccsid = [&](bool graphic) {
        if (t.ccsid == kBinaryCcsid) return true;
        if (graphic) return t.ccsid == 1200 || t.ccsid == 13488;
        return t.ccsid == 0 || t.ccsid == 13488 || wire::ccsid_supported(t.ccsid);
    };
    const auto w = t.width;
    switch (t.code) {
        case code::kSmallint:
            return w == 2 ? std::expected<void, std::string>{} : refuse("not 2 bytes");
        case code::kInteger:
            return w == 4 ? std::expected<void, std::string>{} : refuse("not 4 bytes");
        case code::kBigint:
            return w == 8 ? std::expected<void, std::string>{} : refuse("not 8 bytes");
        case code::kFloat:
            return w == 4 || w == 8 ? std::expected<void, std::string>{} : refuse("not 4 or 8 bytes");
        case code::kDecfloat:
            return w == 8 || w == 16 ? std::expected<void, std::string>{} : refuse("not 8 or 16 bytes");
        case code::kBoolean:
            return w == 1 ? std::expected<void, std::string>{} : refuse("not 1 byte");
        case code::kDecimal:
        case code::kNumeric: {
            if (t.precision < 1 || t.precision > 63) return refuse("with a precision outside 1 to 63");
            if (t.scale > t.precision) return refuse("with a scale above its precision");
            // The same formula as in parse_type: precision 9 has to come with 5 bytes packed or 9
            // bytes zoned.
            std::uint32_t expected = t.code == code::kDecimal ? t.precision / 2u + 1 : t.precision;
            return w == expected ? std::expected<void, std::string>{} : refuse("not its precision's width");
        }
        case code::kDate:
            return w >= 6 && w <= 10 ? std::expected<void, std::string>{} : refuse("not a date width");
        case code::kTime:
            return w == 8 ? std::expected<void, std::string>{} : refuse("not a time width");
        case code::kTimestamp:
            return w >= 19 && w <= 32 ? std::expected<void, std::string>{} : refuse("not a timestamp width");
        case code::kChar:
        case code::kBinary:
            if (w < 1 || w > 32766) return refuse("outside 1 to 32766 bytes");
            // BINARY shares the width range of CHAR, but its CCSID is not looked at.
            return t.code == code::kBinary || text_ccsid(false) ? std::expected<void, std::string>{}
                                                                : refuse("in an unknown CCSID");
        case code::kVarchar:
        case code::kDatalink:
        case code::kVarbinary:
        case code::kRowid:
            // The lower bound is the 2-byte length prefix alone, which is a field of maximum
            // length 0.
            if (w < 2 || w > 32768) return refuse("outside 2 to 32768 bytes");
            return (t.code != code::kVarchar && t.code != code::kDatalink) || text_ccsid(false) ? std::expected<void, std::string>{}
                                                                 : refuse("in an unknown CCSID");
        case code::kGraphic:
        case code::kVargraphic:
            // The 2-byte prefix of VARGRAPHIC is itself even, so one test of the total width
            // covers both types.
            if (w < 2 || w > 32768 || w % 2 != 0) return refuse("not an even width of 16-bit units");
            return text_ccsid(true) ? std::expected<void, std::string>{} : refuse("in a CCSID without graphic data");
        case code::kBlob:
        case code::kClob:
        case code::kDbclob:
            // The width includes the 4-byte length prefix, so 4 is an empty LOB. As the prefix is
            // even, an odd DBCLOB width means half a character.
            if (w < 4 || w > 64u * 1024 * 1024) return refuse("not an inline LOB width");
            if (t.code == code::kDbclob && (w % 2 != 0 || !text_ccsid(true))) return refuse("not DBCLOB data");
            return t.code != code::kClob || text_ccsid(false) ? std::expected<void, std::string>{}
                                                              : refuse("in an unknown CCSID");
        case code::kBlobLocator:
        case code::kClobLocator:
        case code::kDbclobLocator:
        case code::kXmlLocator:
            return w == 4 ? std::expected<void, std::string>{} : refuse("not a 4-byte locator");
        default:
            return refuse("not a type the host knows");
    }
}

// Names are at most eight characters, hence the short forms TIMESTMP, VARG and VARBIN. These three
// are not accepted by parse_type, so the result cannot in general be parsed back into a type.
std::string type_name(const SqlType& t) {
    switch (t.code) {
        case code::kSmallint:
            return "SMALLINT";
        case code::kInteger:
            return "INTEGER";
        case code::kBigint:
            return "BIGINT";
        case code::kFloat:
            // REAL and DOUBLE share one type code and differ in width alone.
            return t.width == 4 ? "REAL" : "DOUBLE";
        case code::kDecfloat:
            return "DECFLOAT";
        case code::kBoolean:
            return "BOOLEAN";
        case code::kDecimal:
            return "DECIMAL";
        case code::kNumeric:
            return "NUMERIC";
        case code::kDate:
            return "DATE";
        case code::kTime:
            return "TIME";
        case code::kTimestamp:
            return "TIMESTMP";
        case code::kChar:
            return "CHAR";
        case code::kVarchar:
            return "VARCHAR";
        case code::kDatalink:
            return "DATALINK";
        case code::kGraphic:
            return "GRAPHIC";
        case code::kVargraphic:
            return "VARG";
        case code::kBinary:
            return "BINARY";
        case code::kVarbinary:
            return "VARBIN";
        case code::kRowid:
            return "ROWID";
        case code::kBlob:
        case code::kBlobLocator:
            return "BLOB";
        case code::kClob:
        case code::kClobLocator:
            return "CLOB";
        case code::kDbclob:
        case code::kDbclobLocator:
            return "DBCLOB";
        case code::kXmlLocator:
            return "XML";
        default:
            return "UNKNOWN";
    }
}

// Turns the field width back into the declared length: VARCHAR(40) has width 42 and gives 40,
// VARGRAPHIC(10) has width 22 and gives 10, DECIMAL(9, 2) gives 9. The varying types need a width
// of at least 2, because the subtraction is unsigned.
std::uint32_t catalog_length(const SqlType& t) {
    switch (t.code) {
        case code::kDecimal:
        case code::kNumeric:
        case code::kDecfloat:
            return t.precision;
        case code::kVarchar:
        case code::kDatalink:
        case code::kVarbinary:
            return t.width - 2;
        case code::kGraphic:
            return t.width / 2;
        case code::kVargraphic:
            return (t.width - 2) / 2;
        default:
            // For a LOB the declared length comes first, since its width is 4 for a locator or
            // includes the prefix when inline.
            return t.lob_length ? t.lob_length : t.width;
    }
}

std::uint64_t row_width(const std::vector<Described>& fields) {
    // Summed in 64 bits so that several large inline LOBs do not wrap the total.
    std::uint64_t w = 0;
    for (const auto& f : fields) w += f.type.width;
    return w;
}

namespace {

// The maximum length of a LOB field (a result column's or a marker's), in
// characters; 0 for other fields.
std::uint32_t lob_max_length(const Described& f) {
    // An XML locator is not among the cases, so an XML result column reports 0, while an XML
    // marker that has been given a locator reports its maximum length.
    switch (f.type.code) {
        case code::kBlob:
        case code::kClob:
        case code::kDbclob:
        case code::kBlobLocator:
        case code::kClobLocator:
        case code::kDbclobLocator:
            return f.type.lob_length;
        default:
            return f.locator ? f.type.lob_length : 0;
    }
}

// Fills a cell of fixed size: 2 bytes of length, 2 of CCSID, then the name padded with zeros to
// `field` bytes. With a field of 30 the cell takes 34 bytes however short the name is. A name that
// cannot be encoded is written as empty, with length 0.
void write_name(wire::Writer& w, std::string_view name, std::uint16_t ccsid, std::size_t field) {
    auto bytes = wire::encode(name, ccsid);
    wire::Bytes b = bytes ? *bytes : wire::Bytes{};
    // The cut is made after encoding, so the limit counts bytes of the target CCSID and not
    // characters.
    if (b.size() > field) b.resize(field);
    w.u16(static_cast<std::uint16_t>(b.size()));
    w.u16(ccsid);
    w.bytes(b);
    w.fill(field - b.size(), 0);
}

}  // namespace

// The header is 8 bytes for Original and 16 for the other two forms. Original and Extended records
// hold the name inside the record; SuperExtended records point to names stored behind all of them.
// Each record starts with its own length, so any field added or resized must leave the sum of the
// writes equal to that number.
wire::Bytes write_format(DescriptorForm form, const std::vector<Described>& fields, std::uint16_t name_ccsid,
                         bool markers) {
    wire::Writer w;
    auto count = static_cast<std::uint32_t>(fields.size());
    auto width = static_cast<std::uint32_t>(row_width(fields));
    w.u32(1);  // format token
    if (form == DescriptorForm::Original) {
        w.u16(static_cast<std::uint16_t>(count));
        w.u16(static_cast<std::uint16_t>(width));
        for (const auto& f : fields) {
            // 12 bytes up to the CCSID, 1 for the direction, 7 of fill and 34 for the name cell
            // make 54, the record size read_client_format expects.
            w.u16(54);
            w.u16(f.type.wire_code());
            w.u16(static_cast<std::uint16_t>(f.type.width));
            w.u16(f.type.scale);
            w.u16(f.type.precision);
            w.u16(f.type.ccsid);
            // Result columns have no direction, so the default held in Described is replaced by 0
            // for them.
            w.u8(markers ? f.direction : 0);
            w.fill(7, 0);
            write_name(w, f.name, name_ccsid, 30);
        }
        return w.take();
    }
    w.u32(count);
    w.u32(0);
    w.u32(width);
    if (form == DescriptorForm::Extended) {
        for (const auto& f : fields) {
            // The 4-byte width, the locator and the maximum length account for the growth to 64:
            // 14 bytes up to the CCSID, 6 for direction and fill, 8 for locator and length, 2 of
            // fill and 34 for the name cell.
            w.u16(64);
            w.u16(f.type.wire_code());
            w.u32(f.type.width);
            w.u16(f.type.scale);
            w.u16(f.type.precision);
            w.u16(f.type.ccsid);
            w.u8(markers ? f.direction : 0);
            w.fill(5, 0);
            w.u32(f.locator);
            w.u32(lob_max_length(f));
            w.fill(2, 0);
            write_name(w, f.name, name_ccsid, 30);
        }
        return w.take();
    }
    // SuperExtended: 48-byte fixed records, then each field's variable
    // region (its name) in field order, tiling the rest of the format.
    std::vector<wire::Bytes> names;
    // All names are encoded before any record is written, because each record states where its
    // name will lie and that depends on the encoded lengths before it.
    for (const auto& f : fields) {
        auto b = wire::encode(f.name, name_ccsid);
        names.push_back(b ? *b : wire::Bytes{});
        if (names.back().size() > 512) names.back().resize(512);
    }
    std::size_t fixed_end = 16 + 48 * fields.size();
    // Runs ahead of the writer as the position, from the start of the format, where the next name
    // will begin.
    std::size_t region = fixed_end;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto& f = fields[i];
        std::size_t start = 16 + 48 * i;
        // The 8 bytes are the entry's own length, its code and its CCSID. A field without a name
        // gets no entry, and its record shows 0 for both offset and length.
        std::size_t len = names[i].empty() ? 0 : 8 + names[i].size();
        w.u16(48);
        w.u16(f.type.wire_code());
        w.u32(f.type.width);
        w.u16(f.type.scale);
        w.u16(f.type.precision);
        w.u16(f.type.ccsid);
        // A marker's locator in bytes 17-20, where clients read it.
        w.u8(markers ? f.direction : 0);
        w.u8(0);
        w.u8(0);
        w.u32(f.locator);
        w.u8(f.type.array ? 0x40 : 0);
        w.u32(f.type.array ? f.type.cardinality : 0);
        w.u32(lob_max_length(f));
        w.fill(2, 0);
        // The offset counts from the start of this record, not of the format. With two fields
        // whose names encode to 2 and 5 bytes, the names begin at 16 + 96 = 112. The first record,
        // at 16, says offset 96 and length 10; the second, at 64, says 122 - 64 = 58 and length
        // 13.
        w.u32(len ? static_cast<std::uint32_t>(region - start) : 0);
        w.u32(static_cast<std::uint32_t>(len));
        w.fill(8, 0);
        region += len;
    }
    // Must keep the field order and skip the same empty names as the loop above, or the offsets
    // already written would point at the wrong entries.
    for (const auto& n : names) {
        if (n.empty()) continue;
        w.u32(static_cast<std::uint32_t>(8 + n.size()));
        w.u16(0x3840);
        w.u16(name_ccsid);
        w.bytes(n);
    }
    return w.take();
}

// Decodes the Original and Extended layouts of write_format. Just the type part of each record is
// used; direction, locator, maximum length and name are passed over, so lob_length stays 0 in the
// result. The first invalid field fails the whole format.
std::expected<ClientFormat, std::string> read_client_format(wire::ByteView data, bool extended) {
    wire::Reader r(data);
    ClientFormat out;
    std::size_t header = extended ? 16 : 8;
    std::size_t record = extended ? 64 : 54;
    // The reader gives no value past the end of the data, so a header cut short shows up as a
    // missing count or size.
    auto count = extended ? r.u32(4) : (r.u16(4) ? std::optional<std::uint32_t>(*r.u16(4)) : std::nullopt);
    auto size = extended ? r.u32(12) : (r.u16(6) ? std::optional<std::uint32_t>(*r.u16(6)) : std::nullopt);
    if (!count || !size) return std::unexpected("marker format shorter than its header");
    if (*count > 128) return std::unexpected("marker format with more than 128 fields");
    // An exact match is required: two Extended fields need 16 + 2 * 64 = 144 bytes. The reads in
    // the loop below depend on this check, as they dereference their results without testing them.
    if (data.size() != header + record * *count) return std::unexpected("marker format length and count disagree");
    out.row_size = *size;
    for (std::uint32_t i = 0; i < *count; ++i) {
        std::size_t at = header + record * i;
        SqlType t;
        if (*r.u16(at) != record) return std::unexpected("marker field record of the wrong length");
        auto wire_code = *r.u16(at + 2);
        // The low bit of the code is the nullable flag: 497 becomes 496 with nullable set, 496
        // stays as it is with the flag off.
        t.code = static_cast<std::uint16_t>(wire_code & ~1u);
        t.nullable = (wire_code & 1) != 0;
        // The width takes 4 bytes in an Extended record and 2 in an Original one, which moves
        // everything after it by 2.
        if (extended) {
            t.width = *r.u32(at + 4);
            t.scale = *r.u16(at + 8);
            t.precision = *r.u16(at + 10);
            t.ccsid = *r.u16(at + 12);
        } else {
            t.width = *r.u16(at + 4);
            t.scale = *r.u16(at + 6);
            t.precision = *r.u16(at + 8);
            t.ccsid = *r.u16(at + 10);
        }
        // A width of 0 is a field the client binds no data for (an output
        // of a CALL with arrays); any other field must fit its type. Values
        // are read through these types only after read_field checks them again.
        if (auto valid = check_field_type(t); t.width != 0 && !valid)
            return std::unexpected(fmt::format("marker field {} not valid: {}", i + 1, valid.error()));
        // A field of width 0 is kept as well, so that positions in the list still match the marker
        // numbers.
        out.fields.push_back(t);
    }
    return out;
}

}  // namespace hostsim::database
