/*
 * Turns variable declarations into storage and back: parse_decl builds a tree of VariableDecl from
 * JSON, initial_bytes lays the tree out as bytes, format_scalar turns stored bytes into display
 * text, and assign_scalar encodes typed text as bytes. Initial values of scalars other than
 * pointers also go through assign_scalar, so they obey the same rules as later writes. Decimals
 * travel as Decimal, a digit string with a sign and a scale, which keeps numbers of up to 63
 * digits exact. Multi-byte numbers are stored high byte first, and a declaration without a CCSID
 * of its own takes the job's. Nothing here keeps state between calls, and bad input comes back as
 * an error value or an empty optional.
 */
#include "host-sim/src/debugger/values.hpp"

#include "host-sim/src/config/strict_json.hpp"
#include "host-sim/src/wire/ccsid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace hostsim::debugger {
namespace {

struct TypeName {
    std::string_view name;
    VarType type;
};
// A type without a row here cannot be named in a declaration, because parse_decl resolves names
// through this table alone.
constexpr TypeName kTypeNames[] = {
    {"CHAR", VarType::Char},     {"VARCHAR", VarType::Varchar}, {"INT2", VarType::Int2},
    {"INT4", VarType::Int4},     {"INT8", VarType::Int8},       {"PACKED", VarType::Packed},
    {"ZONED", VarType::Zoned},   {"FLOAT", VarType::Float},     {"FIXEDL", VarType::FixedL},
    {"IND", VarType::Ind},       {"STRUCT", VarType::Struct},   {"ARRAY", VarType::Array},
    {"PTR", VarType::Ptr},
};

// A CCSID of 0 in the declaration stands for "not given".
std::uint32_t ccsid_of(const VariableDecl& d, std::uint32_t job_ccsid) { return d.ccsid ? d.ccsid : job_ccsid; }

// The fill byte for CHAR padding. If the CCSID cannot encode a blank as exactly one byte, the
// EBCDIC blank 0x40 is used.
std::uint8_t blank_byte(std::uint32_t ccsid) {
    auto b = wire::encode(" ", ccsid);
    return b && b->size() == 1 ? (*b)[0] : 0x40;
}

// Text of bytes in a CCSID; a byte without a mapping shows as "?".
std::string decode_lenient(wire::ByteView bytes, std::uint32_t ccsid) {
    // The whole run is tried first, so that a character of several bytes is decoded as one; bytes
    // are taken singly only when that fails.
    if (auto whole = wire::decode(bytes, ccsid)) return *whole;
    std::string out;
    for (auto b : bytes) {
        auto one = wire::decode(wire::ByteView(&b, 1), ccsid);
        out += one ? *one : std::string("?");
    }
    return out;
}

// Reads a big-endian two's complement number of 1 to 8 bytes; b must not be empty, because the
// sign bit is found at bits - 1. FF FE gives 0xFFFE, bit 15 is set, the upper 48 bits are filled
// with ones and the result is -2.
std::int64_t signed_be(wire::ByteView b) {
    std::uint64_t v = 0;
    for (auto x : b) v = (v << 8) | x;
    const auto bits = b.size() * 8;
    // Eight bytes already fill the word, and a shift by 64 would be undefined, hence the test on
    // bits.
    if (bits < 64 && (v >> (bits - 1)) & 1) v |= ~std::uint64_t{0} << bits;
    return static_cast<std::int64_t>(v);
}

// Replaces the contents of out with the low n bytes of v, high byte first; n is at most 8. Range
// is the caller's business: higher bytes are dropped. It also writes VARCHAR length prefixes and
// the bit patterns of floats.
void put_signed(wire::Bytes& out, std::int64_t v, std::size_t n) {
    out.resize(n);
    auto u = static_cast<std::uint64_t>(v);
    for (std::size_t i = 0; i < n; ++i) out[n - 1 - i] = static_cast<std::uint8_t>(u >> (8 * i));
}

// Digits of a decimal with `scale` fraction digits, as display text.
std::string decimal_text(bool negative, std::string digits, std::uint32_t scale) {
    // Guarantees at least one digit before the point: "5" with scale 2 becomes "005", which splits
    // into "0" and "05" and shows as 0.05.
    if (digits.size() <= scale) digits.insert(0, scale + 1 - digits.size(), '0');
    std::string whole = digits.substr(0, digits.size() - scale);
    std::string fraction = digits.substr(digits.size() - scale);
    auto nz = whole.find_first_not_of('0');
    whole = nz == std::string::npos ? "0" : whole.substr(nz);
    // A zero never shows a minus sign, whatever sign the stored bytes carry.
    bool zero = whole == "0" && fraction.find_first_not_of('0') == std::string::npos;
    std::string out = (negative && !zero) ? "-" : "";
    out += whole;
    if (scale > 0) out += "." + fraction;
    return out;
}

// Takes off enclosing apostrophes and folds doubled ones inside, so 'it''s' gives it's. Text not
// enclosed on both ends, a lone apostrophe included, comes back unchanged.
std::string strip_quotes(std::string_view text) {
    if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
        std::string out;
        for (std::size_t i = 1; i + 1 < text.size(); ++i) {
            out += text[i];
            // The bound i + 2 keeps the closing apostrophe from being taken as the second half of
            // a pair.
            if (text[i] == '\'' && i + 2 < text.size() && text[i + 1] == '\'') ++i;
        }
        return out;
    }
    return std::string(text);
}

// The digits of a decimal value aligned to `scale`: cut (or rounded half
// up) beyond it, zero-filled below it.
std::string aligned_digits(const Decimal& v, std::uint32_t scale, WriteMode mode, bool& round_up) {
    // The rounding itself is left to the caller through round_up, since a carry may lengthen the
    // number. 12.345 taken to scale 2 in Round mode gives "1234" with round_up set, and the caller
    // makes it 1235.
    std::string digits = v.digits;
    round_up = false;
    if (v.scale > scale) {
        const auto cut = v.scale - scale;
        // With fewer digits than are cut, the first digit dropped is an implied zero and cannot
        // round: 0.05 is "5" with scale 2, and at scale 0 it gives "0".
        if (mode == WriteMode::Round && digits.size() >= cut) round_up = digits[digits.size() - cut] >= '5';
        digits = digits.size() > cut ? digits.substr(0, digits.size() - cut) : "0";
    } else {
        digits.append(scale - v.scale, '0');
    }
    return digits;
}

// Adds one to the last digit and carries leftwards: "1299" becomes "1300". When every digit is 9
// the result is one digit longer, as "999" becomes "1000".
std::string add_one(std::string digits) {
    int i = static_cast<int>(digits.size()) - 1;
    while (i >= 0 && digits[i] == '9') digits[i--] = '0';
    if (i < 0) digits.insert(digits.begin(), '1');
    else ++digits[i];
    return digits;
}

// Yields exactly d.digits digits at the declared scale, zero-filled on the left. Only excess
// digits before the point are an error; excess fraction digits are cut or rounded.
std::expected<std::string, std::string> fitted_digits(const VariableDecl& d, const Decimal& v, WriteMode mode) {
    bool round_up = false;
    auto digits = aligned_digits(v, d.scale, mode, round_up);
    // Rounding must come before the length check: 99.95 at scale 1 is "999" rounded up to "1000",
    // which no longer fits three digits.
    if (round_up) digits = add_one(digits);
    auto nz = digits.find_first_not_of('0');
    digits = nz == std::string::npos ? "" : digits.substr(nz);
    if (digits.size() > d.digits) return std::unexpected("value does not fit");
    digits.insert(0, d.digits - digits.size(), '0');
    return digits;
}

}  // namespace

// Returns nothing unless the text is one complete literal using only the escapes listed below. \0
// takes a single digit, so \012 gives a zero byte followed by the characters 1 and 2.
std::optional<std::string> c_string_literal(std::string_view text) {
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
    std::string out;
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') return std::nullopt;  // an unescaped quote ends the literal early
        if (c != '\\') {
            out += c;
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;  // the closing quote escaped
        switch (text[++i]) {
            case '"': out += '"'; break;
            case '\'': out += '\''; break;
            case '\\': out += '\\'; break;
            case '0': out += '\0'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            default: return std::nullopt;
        }
    }
    return out;
}

// The reverse of strip_quotes: it's becomes 'it''s', which strip_quotes turns back into the same
// text.
std::string apostrophe_literal(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        out += c;
        if (c == '\'') out += c;
    }
    out += '\'';
    return out;
}

// FLOAT is the only type whose code depends on its width. The switch has no default, so a compiler
// can warn when an enumerator is added without a code.
std::uint32_t type_code(VarType t, std::uint32_t float_bytes) {
    switch (t) {
        case VarType::Char: return 1;
        case VarType::Varchar: return 16;
        case VarType::Int2: return 6;
        case VarType::Int4: return 7;
        case VarType::Int8: return 34;
        case VarType::Packed: return 17;
        case VarType::Zoned: return 18;
        case VarType::Float: return float_bytes == 4 ? 8 : 9;
        case VarType::FixedL: return 30;
        case VarType::Ind: return 26;
        case VarType::Struct: return 13;
        case VarType::Array: return 14;
        case VarType::Ptr: return 10;
    }
    return 0;
}

// The match is exact, including case: "char" finds nothing, and parse_decl then rejects the
// declaration.
std::optional<VarType> var_type_from_name(std::string_view name) {
    for (const auto& t : kTypeNames) {
        if (t.name == name) return t.type;
    }
    return std::nullopt;
}

// Storage in bytes. Structures are the plain sum of their fields with no alignment padding, and
// VARCHAR counts its full declared length plus the prefix, not the text in use. initial_bytes must
// produce exactly this many.
std::size_t VariableDecl::size() const {
    switch (type) {
        case VarType::Char:
        case VarType::FixedL: return length;
        case VarType::Varchar: return prefix + length;
        case VarType::Int2: return 2;
        case VarType::Int4: return 4;
        case VarType::Int8: return 8;
        // Two digits to a byte, with the sign in the last half byte. 5 digits take 3 bytes; 4
        // digits also take 3, the first half byte being a zero filler.
        case VarType::Packed: return digits / 2 + 1;
        case VarType::Zoned: return digits;
        case VarType::Float: return float_bytes;
        case VarType::Ind: return 1;
        case VarType::Ptr: return 16;
        case VarType::Struct: {
            std::size_t n = 0;
            for (const auto& f : fields) n += f.size();
            return n;
        }
        case VarType::Array: return element ? element->size() * count : 0;
    }
    return 0;
}

// Builds one declaration and calls itself for fields, the repeated field and the array element,
// each one level deeper. Errors from nested declarations return at once with their own path; calls
// to r.fail do not leave the function, so reading goes on until r.finish().
std::expected<VariableDecl, std::string> parse_decl(const boost::json::value& v, const std::string& path, int depth) {
    // Bounds the recursion driven by the JSON itself. The chain made by "depth" below is built in
    // a loop and does not count towards it.
    if (depth > 40) return std::unexpected(path + " nests too deep");
    config::ObjectReader r(v, path);
    VariableDecl d;
    d.name = r.string("name").value_or("");
    auto type_name = r.string("type");
    // A type that is absent gets its own message; if the reader has already noted an error, that
    // one is reported instead.
    if (!type_name) return std::unexpected(r.ok() ? path + ".type is required" : r.error());
    auto type = var_type_from_name(*type_name);
    if (!type) return std::unexpected(fmt::format("{}.type \"{}\" is not a variable type", path, *type_name));
    d.type = *type;
    if (auto n = r.integer("length", 1, 32767)) d.length = static_cast<std::uint32_t>(*n);
    if (auto n = r.integer("prefix", 2, 4)) {
        // The range lets 3 through, so it is refused here.
        if (*n != 2 && *n != 4) r.fail(path + ".prefix must be 2 or 4");
        d.prefix = static_cast<std::uint32_t>(*n);
    }
    if (auto n = r.integer("digits", 1, 63)) d.digits = static_cast<std::uint32_t>(*n);
    if (auto n = r.integer("scale", 0, 63)) d.scale = static_cast<std::uint32_t>(*n);
    if (auto n = r.integer("bytes", 4, 8)) {
        if (*n != 4 && *n != 8) r.fail(path + ".bytes must be 4 or 8");
        d.float_bytes = static_cast<std::uint32_t>(*n);
    }
    if (auto n = r.integer("ccsid", 1, 65535)) {
        if (!wire::ccsid_supported(static_cast<std::uint32_t>(*n))) r.fail(path + ".ccsid is not supported");
        d.ccsid = static_cast<std::uint32_t>(*n);
    }
    if (auto s = r.string("value")) d.initial = *s;
    // Fields may come from "fields", "depth" and "repeat" together. They are appended in that
    // order, which is also their order in storage.
    if (auto* a = r.array("fields")) {
        for (std::size_t i = 0; i < a->size(); ++i) {
            auto f = parse_decl((*a)[i], fmt::format("{}.fields[{}]", path, i), depth + 1);
            if (!f) return std::unexpected(f.error());
            d.fields.push_back(std::move(*f));
        }
    }
    // A chain of `depth` nested structures below this one, each holding the
    // next (LEVEL1, LEVEL2, ...) and a counter: deep trees without deep JSON.
    if (auto n = r.integer("depth", 1, 64)) {
        VariableDecl leaf;
        leaf.name = "VALUE";
        leaf.type = VarType::Int4;
        leaf.initial = std::to_string(*n);
        VariableDecl inner;
        // Built from the innermost level outwards. For 3, LEVEL3 holds only VALUE, LEVEL2 holds
        // VALUE and LEVEL3, and LEVEL1 holds VALUE and LEVEL2; only LEVEL1 is added to this
        // declaration. VALUE starts as 3 at every level.
        for (auto level = *n; level >= 1; --level) {
            VariableDecl s;
            s.name = fmt::format("LEVEL{}", level);
            s.type = VarType::Struct;
            s.fields.push_back(leaf);
            // The deepest level has nothing to nest, as inner is still a blank declaration on the
            // first pass.
            if (level != *n) s.fields.push_back(std::move(inner));
            inner = std::move(s);
        }
        d.fields.push_back(std::move(inner));
    }
    // `repeat` copies of one field declaration named NAME1, NAME2, ...
    if (auto* rep = r.object("repeat")) {
        const boost::json::value rr_value(*rep);
        config::ObjectReader rr(rr_value, path + ".repeat");
        auto times = rr.integer("count", 1, 100000);
        const auto* field = rr.value("field");
        if (auto done = rr.finish(); !done) return std::unexpected(done.error());
        if (!times || !field) return std::unexpected(path + ".repeat needs count and field");
        // The field is parsed once and copied, so an error in it is reported once and not per
        // copy.
        auto f = parse_decl(*field, path + ".repeat.field", depth + 1);
        if (!f) return std::unexpected(f.error());
        // Room for every copy at once: a repeat of thousands of fields moved
        // every field it held at each growth of the vector.
        d.fields.reserve(d.fields.size() + static_cast<std::size_t>(*times));
        for (std::int64_t i = 1; i <= *times; ++i) {
            // Copies differ only in name. For an array field they share one element declaration,
            // as element is a shared pointer.
            auto copy = *f;
            copy.name = fmt::format("{}{}", f->name, i);
            d.fields.push_back(std::move(copy));
        }
    }
    if (const auto* e = r.value("element")) {
        auto el = parse_decl(*e, path + ".element", depth + 1);
        if (!el) return std::unexpected(el.error());
        d.element = std::make_shared<VariableDecl>(std::move(*el));
    }
    if (auto n = r.integer("count", 1, kMaxArrayElements)) d.count = static_cast<std::uint32_t>(*n);
    if (auto n = r.integer("low", -1000000, 1000000)) d.low = static_cast<std::int32_t>(*n);
    if (auto values = r.strings("values")) d.initial_elements = *values;
    if (auto done = r.finish(); !done) return std::unexpected(done.error());
    // These checks need the complete declaration, so they follow r.finish(). Digits and count read
    // from JSON are at least 1, which makes 0 mean "not given".
    switch (d.type) {
        case VarType::Packed:
        case VarType::Zoned:
            if (d.digits == 0) return std::unexpected(path + " needs digits");
            if (d.scale > d.digits) return std::unexpected(path + ".scale above digits");
            break;
        case VarType::Array:
            if (!d.element || d.count == 0) return std::unexpected(path + " needs element and count");
            if (d.initial_elements.size() > d.count) return std::unexpected(path + ".values beyond count");
            break;
        case VarType::Struct:
            if (d.fields.empty()) return std::unexpected(path + " needs fields");
            break;
        default: break;
    }
    // Only the outermost declaration must have a name; array elements, for example, may go
    // without.
    if (d.name.empty() && depth == 0) return std::unexpected(path + ".name is required");
    return d;
}

// Lays out the starting storage depth first, in declaration order. The first part that cannot be
// encoded ends the whole with its error, and no partial bytes are returned.
std::expected<wire::Bytes, std::string> initial_bytes(const VariableDecl& d, std::uint32_t job_ccsid) {
    switch (d.type) {
        case VarType::Struct: {
            wire::Bytes out;
            for (const auto& f : d.fields) {
                auto b = initial_bytes(f, job_ccsid);
                if (!b) return std::unexpected(b.error());
                out.insert(out.end(), b->begin(), b->end());
            }
            return out;
        }
        case VarType::Array: {
            wire::Bytes out;
            out.reserve(d.size());
            for (std::uint32_t i = 0; i < d.count; ++i) {
                // Works on a copy because the element declaration is shared. With a count of 5 and
                // 2 values, the first two elements take the listed values and the other three keep
                // the element's own initial value.
                VariableDecl e = *d.element;
                if (i < d.initial_elements.size()) e.initial = d.initial_elements[i];
                auto b = initial_bytes(e, job_ccsid);
                if (!b) return std::unexpected(b.error());
                out.insert(out.end(), b->begin(), b->end());
            }
            return out;
        }
        case VarType::Ptr: {
            wire::Bytes out(16, 0);
            if (!d.initial.empty() && d.initial != "null") {
                // A set pointer: an address of its own, derived from its name.
                std::uint64_t h = 0x8000000000001000ULL;
                // The sum wraps modulo 2^64 and depends on the name alone, so equal names give
                // equal addresses. For P (0x50 in ASCII) it is 0x800000000001F050.
                for (char c : d.name) h = h * 31 + static_cast<unsigned char>(c);
                // The address goes into the second half of the 16 bytes, high byte first; the
                // first half stays zero. format_scalar prints just that second half.
                for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<std::uint8_t>(h >> (56 - 8 * i));
            }
            return out;
        }
        default: {
            std::string text = d.initial;
            // An empty text is no number to assign_scalar, so the other types start from "0".
            // Character types keep it: CHAR and FIXEDL become all blanks, VARCHAR gets length 0.
            if (text.empty()) {
                switch (d.type) {
                    case VarType::Char:
                    case VarType::FixedL:
                    case VarType::Varchar: break;
                    case VarType::Ind: text = "0"; break;
                    default: text = "0";
                }
            }
            return assign_scalar(d, text, job_ccsid);
        }
    }
}

// The reverse of assign_scalar for display. It tolerates bad contents by showing something
// plausible and has no way to report an error; structures and arrays give an empty text, so a
// caller has to walk their parts.
std::string format_scalar(const VariableDecl& d, wire::ByteView b, std::uint32_t job_ccsid) {
    const auto ccsid = ccsid_of(d, job_ccsid);
    switch (d.type) {
        case VarType::Char:
        case VarType::FixedL: return decode_lenient(b, ccsid);
        case VarType::Varchar: {
            std::size_t n = 0;
            for (std::uint32_t i = 0; i < d.prefix && i < b.size(); ++i) n = (n << 8) | b[i];
            // The stored length may be nonsense, so it is held to the declared length here and to
            // the bytes present below. A prefix of 00 FF with a declared length of 10 reads 10
            // bytes at most.
            n = std::min<std::size_t>(n, d.length);
            return decode_lenient(b.subspan(std::min<std::size_t>(d.prefix, b.size())).first(
                                      std::min(n, b.size() - std::min<std::size_t>(d.prefix, b.size()))),
                                  ccsid);
        }
        case VarType::Int2:
        case VarType::Int4:
        case VarType::Int8: return std::to_string(signed_be(b));
        case VarType::Packed: {
            std::string digits;
            for (std::size_t i = 0; i < b.size(); ++i) {
                // Half bytes above 9 show as 9. Every byte gives two digits except the last, whose
                // low half is the sign: 12 34 5D with 5 digits and scale 2 gives "12345" and shows
                // as -123.45.
                digits += static_cast<char>('0' + std::min(9, b[i] >> 4));
                if (i + 1 < b.size()) digits += static_cast<char>('0' + std::min(9, b[i] & 0x0F));
            }
            const int sign = b.empty() ? 0xF : (b.back() & 0x0F);
            // An even number of digits has a filler half byte in front, which is dropped here: 01
            // 23 4F with 4 digits gives "01234", then "1234".
            if (digits.size() > d.digits) digits.erase(0, digits.size() - d.digits);
            // D and B mean negative; any other sign half counts as positive.
            return decimal_text(sign == 0xD || sign == 0xB, digits, d.scale);
        }
        case VarType::Zoned: {
            std::string digits;
            // The digit is the low half of each byte, and the high half of the last byte is the
            // sign: F1 F2 D3 with scale 0 shows as -123.
            for (auto x : b) digits += static_cast<char>('0' + std::min(9, x & 0x0F));
            const int sign = b.empty() ? 0xF : (b.back() >> 4);
            return decimal_text(sign == 0xD || sign == 0xB, digits, d.scale);
        }
        case VarType::Float: {
            std::uint64_t bits = 0;
            for (auto x : b) bits = (bits << 8) | x;
            if (d.float_bytes == 4) {
                auto f = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
                return fmt::format("{:.6E}", f);
            }
            return fmt::format("{:.15E}", std::bit_cast<double>(bits));
        }
        // Indicators use the job's CCSID even if the declaration names another, matching how
        // assign_scalar writes them.
        case VarType::Ind: return decode_lenient(b, job_ccsid);
        case VarType::Ptr: {
            if (std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; })) return "SPP:*NULL";
            std::string hex = "SPP:";
            for (std::size_t i = 8; i < b.size(); ++i) hex += fmt::format("{:02X}", b[i]);
            return hex;
        }
        case VarType::Struct:
        case VarType::Array: return {};
    }
    return {};
}

// Gives the same text as format_scalar for integers but writes into the caller's buffer, avoiding
// a string. out needs room for 20 characters, the length of -9223372036854775808. The result
// points past the last character, with no terminating zero; for other types it is null and out is
// untouched.
char* format_integer(const VariableDecl& d, wire::ByteView b, char* out) {
    if (d.type != VarType::Int2 && d.type != VarType::Int4 && d.type != VarType::Int8) return nullptr;
    // std::to_string's text of the value.
    return std::to_chars(out, out + 20, signed_be(b)).ptr;
}

// Accepts surrounding blanks, one leading sign and either a point or a comma, but no exponent. "
// -007.50 " gives negative, digits "750", scale 2. Zero becomes "0" without a sign but keeps its
// scale.
std::optional<Decimal> parse_decimal_text(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    Decimal v;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        v.negative = text[0] == '-';
        text.remove_prefix(1);
    }
    auto point = text.find_first_of(".,");
    std::string_view whole = text.substr(0, point);
    std::string_view fraction = point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
    if (whole.empty() && fraction.empty()) return std::nullopt;
    // A separator needs digits after it: ".5" is accepted, "5." is not. A second separator falls
    // into the fraction and fails the digit test.
    if (point != std::string_view::npos && fraction.empty()) return std::nullopt;
    auto digits_only = [](std::string_view s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits_only(whole) || !digits_only(fraction)) return std::nullopt;
    std::string digits = std::string(whole) + std::string(fraction);
    v.scale = static_cast<std::uint32_t>(fraction.size());
    auto nz = digits.find_first_not_of('0');
    if (nz == std::string::npos) {
        v.digits = "0";
        v.negative = false;
    } else {
        v.digits = digits.substr(nz);
    }
    return v;
}

// Both numbers are brought to the larger scale and stripped of leading zeros; then the longer
// string is the larger, and equal lengths compare as text. 1.5 and 1.25 become "150" and "125", so
// the result is 1.
int compare_decimal(const Decimal& a, const Decimal& b) {
    const auto scale = std::max(a.scale, b.scale);
    auto norm = [scale](const Decimal& v) {
        std::string d = v.digits + std::string(scale - v.scale, '0');
        auto nz = d.find_first_not_of('0');
        return nz == std::string::npos ? std::string() : d.substr(nz);
    };
    auto da = norm(a), db = norm(b);
    // A zero normalises to an empty string, which makes minus zero equal to zero.
    const bool na = a.negative && !da.empty(), nb = b.negative && !db.empty();
    if (na != nb) return na ? -1 : 1;
    int mag = da.size() != db.size() ? (da.size() < db.size() ? -1 : 1) : da.compare(db) < 0 ? -1 : da == db ? 0 : 1;
    return na ? -mag : mag;
}

// -123.45 with 5 digits and scale 2 gives 12 34 5D. A value too long loses its high-order digits
// without an error, so a caller that must notice this checks first, as assign_scalar does with
// fitted_digits.
wire::Bytes packed_bytes(const Decimal& v, std::uint32_t digits, std::uint32_t scale) {
    bool round_up = false;
    auto d = aligned_digits(v, scale, WriteMode::Exact, round_up);
    // Cutting must come before padding, since the unsigned difference on the next line would wrap
    // if d were longer than digits.
    if (d.size() > digits) d.erase(0, d.size() - digits);
    d.insert(0, digits - d.size(), '0');
    // An odd number of nibbles: digits then the sign.
    if (d.size() % 2 == 0) d.insert(d.begin(), '0');
    wire::Bytes out;
    bool zero = d.find_first_not_of('0') == std::string::npos;
    for (std::size_t i = 0; i + 1 < d.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(((d[i] - '0') << 4) | (d[i + 1] - '0')));
    }
    out.push_back(static_cast<std::uint8_t>(((d.back() - '0') << 4) | ((v.negative && !zero) ? 0x0D : 0x0F)));
    return out;
}

// One byte per digit, treated for length as in packed_bytes. The high half is F except in the last
// byte of a negative value, where it is D: -123 gives F1 F2 D3.
wire::Bytes zoned_bytes(const Decimal& v, std::uint32_t digits, std::uint32_t scale) {
    bool round_up = false;
    auto d = aligned_digits(v, scale, WriteMode::Exact, round_up);
    if (d.size() > digits) d.erase(0, d.size() - digits);
    d.insert(0, digits - d.size(), '0');
    bool zero = d.find_first_not_of('0') == std::string::npos;
    wire::Bytes out;
    for (std::size_t i = 0; i < d.size(); ++i) {
        std::uint8_t zone = (i + 1 == d.size() && v.negative && !zero) ? 0xD0 : 0xF0;
        out.push_back(static_cast<std::uint8_t>(zone | (d[i] - '0')));
    }
    return out;
}

// Encodes text as the complete storage of one scalar, d.size() bytes long, so the result can
// replace the variable's bytes as it stands.
std::expected<wire::Bytes, std::string> assign_scalar(const VariableDecl& d, std::string_view text,
                                                      std::uint32_t job_ccsid, WriteMode mode) {
    const auto ccsid = ccsid_of(d, job_ccsid);
    switch (d.type) {
        case VarType::Char:
        case VarType::FixedL:
        case VarType::Varchar: {
            auto value = strip_quotes(text);
            auto encoded = wire::encode(value, ccsid);
            if (!encoded) return std::unexpected("value is not representable in the variable's CCSID");
            // Text that is too long is cut, not refused; the length counts encoded bytes, not
            // characters.
            if (encoded->size() > d.length) encoded->resize(d.length);
            if (d.type == VarType::Varchar) {
                wire::Bytes out;
                // The prefix holds the byte count after cutting and excludes itself. "AB" with
                // prefix 2 and length 5 in CCSID 37 is 00 02 C1 C2 00 00 00; the unused tail is
                // zeros, unlike the blanks of CHAR.
                put_signed(out, static_cast<std::int64_t>(encoded->size()), d.prefix);
                out.insert(out.end(), encoded->begin(), encoded->end());
                out.resize(d.prefix + d.length, 0);
                return out;
            }
            encoded->resize(d.length, blank_byte(ccsid));
            return *encoded;
        }
        case VarType::Int2:
        case VarType::Int4:
        case VarType::Int8: {
            auto v = parse_decimal_text(text);
            if (!v) return std::unexpected("value is not a number");
            bool round_up = false;
            // A fraction is no error for an integer: 2.5 becomes 3 in Round mode and 2 otherwise.
            auto digits = aligned_digits(*v, 0, mode, round_up);
            if (round_up) digits = add_one(digits);
            if (digits.size() > 19) return std::unexpected("value does not fit");
            // The magnitude unsigned: an 8-byte integer holds -2^63, whose
            // magnitude no signed 64-bit number holds.
            std::uint64_t magnitude = 0;
            auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
            const std::uint64_t most = v->negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
            if (ec != std::errc{} || magnitude > most) return std::unexpected("value does not fit");
            // Negating in unsigned arithmetic wraps cleanly, so a magnitude of 2^63 becomes the
            // lowest 64-bit number without signed overflow.
            const auto n = static_cast<std::int64_t>(v->negative ? 0 - magnitude : magnitude);
            const auto bytes = d.size();
            // INT2 gives a limit of 32768 and so the range -32768 to 32767. Eight bytes were
            // already checked against most, and their limit of 2^63 would not fit the signed type.
            if (bytes < 8) {
                const std::int64_t limit = std::int64_t{1} << (bytes * 8 - 1);
                if (n < -limit || n >= limit) return std::unexpected("value does not fit");
            }
            wire::Bytes out;
            put_signed(out, n, bytes);
            return out;
        }
        case VarType::Packed:
        case VarType::Zoned: {
            auto v = parse_decimal_text(text);
            if (!v) return std::unexpected("value is not a number");
            auto digits = fitted_digits(d, *v, mode);
            if (!digits) return std::unexpected(digits.error());
            // The digits already have the declared scale and count, so the encoders below neither
            // cut nor shorten them.
            Decimal fitted{v->negative, *digits, d.scale};
            return d.type == VarType::Packed ? packed_bytes(fitted, d.digits, d.scale)
                                             : zoned_bytes(fitted, d.digits, d.scale);
        }
        case VarType::Float: {
            std::string s(text);
            char* end = nullptr;
            double x = std::strtod(s.c_str(), &end);
            // The whole text must be used up, so trailing blanks are refused, as are "nan", "inf"
            // and numbers beyond the range of a double.
            if (s.empty() || end != s.c_str() + s.size() || !std::isfinite(x)) {
                return std::unexpected("value is not a number");
            }
            wire::Bytes out;
            if (d.float_bytes == 4) {
                put_signed(out, static_cast<std::int64_t>(std::bit_cast<std::uint32_t>(static_cast<float>(x))), 4);
            } else {
                put_signed(out, static_cast<std::int64_t>(std::bit_cast<std::uint64_t>(x)), 8);
            }
            return out;
        }
        case VarType::Ind: {
            auto value = strip_quotes(text);
            if (value != "0" && value != "1") return std::unexpected("an indicator takes '0' or '1'");
            auto b = wire::encode(value, job_ccsid);
            if (!b || b->size() != 1) return std::unexpected("value is not representable");
            return *b;
        }
        // A pointer gets its value only from initial_bytes.
        case VarType::Ptr: return std::unexpected("pointer values cannot be assigned");
        case VarType::Struct:
        case VarType::Array: return std::unexpected("aggregate variables cannot be assigned");
    }
    return std::unexpected("unknown type");
}

// Pairs the display text with a number that compare_decimal can use. Integers and decimals are
// parsed back from that text, so the two cannot disagree; character, indicator and pointer values
// get text only.
Scalar scalar_value(const VariableDecl& d, wire::ByteView bytes, std::uint32_t job_ccsid) {
    Scalar s;
    s.text = format_scalar(d, bytes, job_ccsid);
    switch (d.type) {
        case VarType::Int2:
        case VarType::Int4:
        case VarType::Int8:
        case VarType::Packed:
        case VarType::Zoned:
            if (auto v = parse_decimal_text(s.text)) {
                s.numeric = true;
                s.number = *v;
            }
            break;
        case VarType::Float: {
            double x = std::strtod(s.text.c_str(), nullptr);
            // Fixed notation is needed because parse_decimal_text takes no exponent. Nine fraction
            // digits remain, so 1.5 becomes 1.500000000 and 1E-10 becomes zero; NaN and infinity
            // do not parse and get no number.
            if (auto v = parse_decimal_text(fmt::format("{:.9f}", x))) {
                s.numeric = true;
                s.number = *v;
            }
            break;
        }
        default: break;
    }
    return s;
}

}  // namespace hostsim::debugger
