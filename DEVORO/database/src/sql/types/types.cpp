/*
 * Implements the parts of the tagged value that manage its held member, and maps native type codes
 * to column classes. In a value, `held_` says which union member is alive, and every switch goes
 * through clear() so that the old member is destroyed before another is built; `kind` is separate
 * and does not follow it. The mapping checks the shape of a descriptor and then its CCSID, handing
 * temporal types to check_temporal_descriptor.
 */
#include "DEVORO/database/src/sql/types/types.hpp"

#include "DEVORO/database/src/sql/temporal/temporal.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"

#include <fmt/format.h>

namespace devoro::sql {

// Holds where std::string takes 32 bytes, as in 64-bit libstdc++: 32 for the union, plus two
// one-byte tags padded to 8. A larger or more strictly aligned member would break it.
static_assert(sizeof(SqlValue) == 40);

SqlValue SqlValue::of_elements(std::vector<SqlValue> v) {
    SqlValue out;
    out.kind = Kind::Array;
    out.elements_storage() = std::move(v);
    return out;
}

// When elements are already held, the vector comes back with its old contents, so the caller must
// assign or clear it. The reference ends with the next switch to another member.
std::vector<SqlValue>& SqlValue::elements_storage() {
    if (held_ != Held::Elements) {
        clear();
        std::construct_at(&storage_.elements);
        held_ = Held::Elements;
    }
    return storage_.elements;
}

// Requires that elements are the member held. clear() calls it and resets `held_` afterwards,
// which prevents a second destruction.
void SqlValue::destroy_elements() noexcept { std::destroy_at(&storage_.elements); }

// Leaves `kind` to the callers. Assigning through the storage writers reuses the target's capacity
// when it already holds the same member.
void SqlValue::copy_from(const SqlValue& other) {
    switch (other.held_) {
        case Held::Nothing:
            clear();
            break;
        case Held::Integer:
            set_integer(other.storage_.integer);
            break;
        case Held::Bits:
            set_bits(other.bits());
            break;
        case Held::Text:
            text_storage() = other.storage_.text;
            break;
        case Held::Bytes:
            bytes_storage() = other.storage_.bytes;
            break;
        case Held::Elements:
            elements_storage() = other.storage_.elements;
            break;
    }
}

// The source keeps its kind and its held member; only the contents of a string or vector are moved
// out, so it can still be assigned or destroyed.
void SqlValue::move_from(SqlValue& other) noexcept {
    switch (other.held_) {
        case Held::Nothing:
            clear();
            break;
        case Held::Integer:
            set_integer(other.storage_.integer);
            break;
        case Held::Bits:
            set_bits(other.bits());
            break;
        case Held::Text:
            text_storage() = std::move(other.storage_.text);
            break;
        case Held::Bytes:
            bytes_storage() = std::move(other.storage_.bytes);
            break;
        case Held::Elements:
            elements_storage() = std::move(other.storage_.elements);
            break;
    }
}

// `held_` starts as Nothing through its initializer, so the clear() reached from copy_from finds
// nothing to destroy.
SqlValue::SqlValue(const SqlValue& other) : kind(other.kind) { copy_from(other); }

SqlValue::SqlValue(SqlValue&& other) noexcept : kind(other.kind) { move_from(other); }

SqlValue& SqlValue::operator=(const SqlValue& other) {
    if (this != &other) {
        kind = other.kind;
        copy_from(other);
    }
    return *this;
}

SqlValue& SqlValue::operator=(SqlValue&& other) noexcept {
    // Without this guard, a self-move would move a string or vector into itself and could lose its
    // contents.
    if (this != &other) {
        kind = other.kind;
        move_from(other);
    }
    return *this;
}

// Comparing every accessor works because members that are not held read as zero or empty. So an
// integer 0 equals a value of the same kind that holds nothing. Floating values compare by bit
// pattern: 0.0 and -0.0 differ, and identical NaN patterns are equal. Arrays compare recursively.
bool operator==(const SqlValue& a, const SqlValue& b) {
    return a.kind == b.kind && a.integer() == b.integer() && a.bits() == b.bits() && a.text() == b.text() &&
           a.bytes() == b.bytes() && a.elements() == b.elements();
}

// A static object lets text() return a reference that stays valid even when the value holds no
// text. The two functions below do the same for bytes and elements.
const std::string& SqlValue::empty_text() noexcept {
    static const std::string empty;
    return empty;
}

const std::vector<std::uint8_t>& SqlValue::empty_bytes() noexcept {
    static const std::vector<std::uint8_t> empty;
    return empty;
}

const std::vector<SqlValue>& SqlValue::empty_elements() noexcept {
    static const std::vector<SqlValue> empty;
    return empty;
}

namespace {

// Character and graphic fields with this CCSID become binary classes, while the dbclob and xml
// classes are kept.
constexpr std::uint16_t kBinaryCcsid = 0xFFFF;
constexpr std::uint32_t kMaxWidth = 65'536;

ZezuzError unsupported(std::string message) { return new_zezuz_error(ErrorCategory::Unsupported, std::move(message)); }

// Encoding a single space serves as the test of whether the converter supports the CCSID.
bool space_encodes(std::uint16_t ccsid) { return zezuz::ccsid::encode(" ", ccsid).has_value(); }

bool in_range(std::uint32_t width) { return width >= 1 && width <= kMaxWidth; }

}  // namespace

// The enum value is the index, so the names must stay in the enum's order: boolean is 7 and finds
// the eighth name. A new class needs its name at the same position.
std::string_view type_name(SqlType type) {
    static constexpr std::string_view names[] = {
        "int16",   "int32",      "int64",  "float32",   "float64", "decfloat16", "decfloat34", "boolean",
        "graphic", "vargraphic", "rowid",  "datalink",  "char",    "varchar",    "clob",       "dbclob",
        "xml",     "blob",       "binary", "varbinary", "decimal", "date",       "time",       "timestamp",
    };
    return names[static_cast<std::size_t>(type)];
}

Result<SqlType> resolve_native_type(std::uint16_t native_type, std::uint32_t width, std::uint16_t precision,
                                    std::uint16_t scale, std::uint16_t ccsid) {
    const auto refused = [&] {
        return std::unexpected(unsupported(
            fmt::format("unsupported SQL scalar descriptor (type={}, width={}, precision={}, scale={}, CCSID={})",
                        native_type, width, precision, scale, ccsid)));
    };
    const auto too_wide = [] { return std::unexpected(unsupported("SQL field exceeds the 64 KiB scalar profile")); };
    // The class when the CCSID can carry text, else the refusal naming it.
    const auto text_class = [&](SqlType type) -> Result<SqlType> {
        if (!space_encodes(ccsid))
            return std::unexpected(unsupported(fmt::format("unsupported SQL text CCSID {}", ccsid)));
        return type;
    };
    // CCSID 13488 is looked up as 1200, so it passes whenever the converter supports 1200.
    const auto xml_ccsid_ok = [&] { return ccsid == kBinaryCcsid || space_encodes(ccsid == 13488 ? 1200 : ccsid); };
    const auto xml_class = [&](SqlType type) -> Result<SqlType> {
        if (!xml_ccsid_ok()) return std::unexpected(unsupported("unsupported XML or DBCLOB CCSID"));
        return type;
    };
    const bool graphic_ccsid = ccsid == 1200 || ccsid == 13488;
    const bool even = width % 2 == 0;

    // Clearing the nullable bit lets one case serve both codes: 496 and 497 both reach int32.
    switch (native_type & ~1U) {
        case 500:
            return width == 2 && scale == 0 ? Result<SqlType>(SqlType::int16) : refused();
        case 496:
            return width == 4 && scale == 0 ? Result<SqlType>(SqlType::int32) : refused();
        case 492:
            return width == 8 && scale == 0 ? Result<SqlType>(SqlType::int64) : refused();
        case 480:
            if (width == 4) return SqlType::float32;
            if (width == 8) return SqlType::float64;
            return refused();
        case 996:
            // Width and precision must agree; 8 bytes with precision 34 is refused.
            if (width == 8 && precision == 16) return SqlType::decfloat16;
            if (width == 16 && precision == 34) return SqlType::decfloat34;
            return refused();
        case 2436:
            return width == 1 ? Result<SqlType>(SqlType::boolean) : refused();
        case 484:
            // Packed digits take half a byte each, plus half a byte for the sign: precision 5
            // needs 5 / 2 + 1 = 3 bytes and precision 6 needs 4.
            if (precision < 1 || precision > 63 || scale > precision || width != precision / 2u + 1) return refused();
            return SqlType::decimal;
        case 488:
            // Here each digit takes a whole byte, so the width equals the precision. Both layouts
            // give the same class, and the native code tells them apart.
            if (precision < 1 || precision > 63 || scale > precision || width != precision) return refused();
            return SqlType::decimal;
        case 384:
        case 388:
        case 392: {
            // in_range is also false for width 0, which therefore gets the same refusal as a field
            // that is too wide.
            if (!in_range(width)) return too_wide();
            const SqlType type = (native_type & ~1U) == 384   ? SqlType::date
                                 : (native_type & ~1U) == 388 ? SqlType::time
                                                              : SqlType::timestamp;
            // Narrows the width to what the class allows and requires a CCSID with one byte per
            // character; its error is passed on unchanged.
            if (auto admitted = temporal::check_temporal_descriptor(type, width, ccsid); !admitted)
                return std::unexpected(std::move(admitted.error()));
            return type;
        }
        case 452:
            if (!in_range(width)) return too_wide();
            return ccsid == kBinaryCcsid ? Result<SqlType>(SqlType::binary) : text_class(SqlType::char_);
        case 448:
        case 456:
            // Tested apart from the upper bound so that a short field is refused with its full
            // descriptor, not as too wide.
            if (width < 2) return refused();
            if (width > kMaxWidth) return too_wide();
            return ccsid == kBinaryCcsid ? Result<SqlType>(SqlType::varbinary) : text_class(SqlType::varchar);
        case 468:
            // CCSIDs 1200 and 13488 use two-byte units, so an odd width would split one. The rule
            // applies to the binary CCSID here as well.
            if (!even || (ccsid != kBinaryCcsid && !graphic_ccsid)) return refused();
            if (!in_range(width)) return too_wide();
            return ccsid == kBinaryCcsid ? SqlType::binary : SqlType::graphic;
        case 464:
        case 472:
            if (width < 2 || !even || (ccsid != kBinaryCcsid && !graphic_ccsid)) return refused();
            if (!in_range(width)) return too_wide();
            return ccsid == kBinaryCcsid ? SqlType::varbinary : SqlType::vargraphic;
        case 396:
            if (width < 2 || ccsid == kBinaryCcsid) return refused();
            if (width > kMaxWidth) return too_wide();
            return text_class(SqlType::datalink);
        case 912:
            if (!in_range(width)) return too_wide();
            // The CCSID plays no part in this case or the next two.
            return SqlType::binary;
        case 908:
        case 904:
            if (width < 2) return refused();
            if (!in_range(width)) return too_wide();
            return (native_type & ~1U) == 908 ? SqlType::varbinary : SqlType::rowid;
        case 404:
            if (width < 4) return refused();
            if (!in_range(width)) return too_wide();
            return SqlType::blob;
        case 408:
            if (width < 4) return refused();
            if (width > kMaxWidth) return too_wide();
            return ccsid == kBinaryCcsid ? Result<SqlType>(SqlType::blob) : text_class(SqlType::clob);
        case 412:
            if (width < 4 || !even || (ccsid != kBinaryCcsid && !graphic_ccsid)) return refused();
            if (!in_range(width)) return too_wide();
            // The CCSID is restricted above, and xml_class then also asks whether the converter
            // supports it.
            return xml_class(SqlType::dbclob);
        case 960:
            // From here on the width must be exactly 4. The blob, clob and dbclob classes returned
            // are shared with codes 404, 408 and 412, so code that must tell them apart needs
            // type_code(), not the class.
            return width == 4 ? Result<SqlType>(SqlType::blob) : refused();
        case 964:
            if (width != 4) return refused();
            return ccsid == kBinaryCcsid ? Result<SqlType>(SqlType::blob) : text_class(SqlType::clob);
        case 968:
            if (width != 4 || (ccsid != kBinaryCcsid && !graphic_ccsid)) return refused();
            return xml_class(SqlType::dbclob);
        case 988:
        case 2452:
            if (width != 4) return refused();
            // Unlike dbclob, xml takes any CCSID the converter supports, besides the binary one.
            return xml_class(SqlType::xml);
        default:
            return refused();
    }
}

}  // namespace devoro::sql
