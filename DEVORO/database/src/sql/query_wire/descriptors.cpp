/*
 * Decodes the column or marker descriptors of a reply into one set, whichever of three layouts the
 * server used. The entry point picks the layout from the parameters present, then a fixed-size
 * decoder or one with variable name regions walks the fields, resolves each native type and sums
 * the widths against the declared row size. A progress record supplied by the caller is updated
 * before the checks, so after a failure it still tells which stage was reached. Refusals are
 * Protocol errors for malformed bytes and Unsupported errors for well-formed input beyond the
 * limits, some with a typed detail that can be recovered from the error.
 */
#include "DEVORO/database/src/sql/query_wire/descriptors.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace devoro::sql::query_wire {
namespace {

using Stage = CallResultOpenStage;
using failure::Shape;

// Shared by all typed failure details, so the display text alone can't tell them apart; the debug
// form does.
constexpr std::string_view kProfileText = "SQL descriptor is outside the admitted representation profile";

ZezuzError protocol(std::string_view m) { return new_zezuz_error(ErrorCategory::Protocol, std::string(m)); }
ZezuzError unsupported(std::string_view m) { return new_zezuz_error(ErrorCategory::Unsupported, std::string(m)); }

// The return after the switch covers a value that matches no enumerator, which the enum's
// underlying type permits.
std::string_view format_name(SqlDescriptorFormat f) {
    switch (f) {
        case SqlDescriptorFormat::Original:
            return "Original";
        case SqlDescriptorFormat::Extended:
            return "Extended";
        case SqlDescriptorFormat::SuperExtended:
            return "SuperExtended";
    }
    return "Original";
}

// A value of 3 gives Some(3), and an absent value gives None.
std::string optional_text(const std::optional<std::uint32_t>& v) {
    return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

bool is_lob(SqlType t) { return t == SqlType::clob || t == SqlType::dbclob || t == SqlType::xml || t == SqlType::blob; }

// The low bit of a native type marks it nullable, so it is cleared before the comparison and 384
// and 385 are treated alike. For these types a CCSID of 0, 1 or 0xFFFF is replaced by the default;
// any other type keeps what was sent, even 0.
std::uint16_t effective_ccsid(std::uint16_t native_type, std::uint16_t ccsid, std::uint16_t default_ccsid) {
    const std::uint16_t code = native_type & ~1U;
    const bool temporal = code == 384 || code == 388 || code == 392;
    return temporal && (ccsid == 0 || ccsid == 1 || ccsid == 0xFFFF) ? default_ccsid : ccsid;
}

// The type table, its Unsupported refusals replaced by the descriptor's own error.
Result<SqlType> resolve(const SqlColumnDescriptor& c, bool marker) {
    // The lookup uses the effective CCSID, while the error below reports the one the server sent.
    // Failures of another category pass through unchanged.
    auto type = resolve_native_type(c.nativeType, c.byteLength, c.precision, c.scale, c.encodingCcsid);
    if (!type && type.error().category() == ErrorCategory::Unsupported)
        return std::unexpected(unsupported_descriptor_error(
            ErrorCategory::Unsupported, {marker, c.nativeType, c.byteLength, c.precision, c.scale, c.ccsid}));
    return type;
}

// 0xF0 is accepted for every marker, 0xF1 and 0xF2 only for CALL markers, and any other byte is
// refused. The shaped flag changes only the form of the error: a typed Direction detail or plain
// text.
Result<SqlParameterDirection> read_direction(std::uint8_t byte, bool call_markers, bool shaped) {
    const auto refused = [&] {
        return shaped ? descriptor_outside_profile_error(ErrorCategory::Unsupported, failure::Direction{byte})
                      : unsupported("unsupported SQL parameter direction");
    };
    if (byte == 0xF0) return SqlParameterDirection::input;
    if (!call_markers || (byte != 0xF1 && byte != 0xF2)) return std::unexpected(refused());
    return byte == 0xF1 ? SqlParameterDirection::output : SqlParameterDirection::inputOutput;
}

// Decodes the Original and Extended layouts, which differ in header size, field size and offsets
// but share every check. An Original format with 2 columns must be 8 + 2 * 54 = 116 bytes, an
// Extended one 16 + 2 * 64 = 144.
Result<SqlDescriptorSet> decode_fixed(base::ByteSpan p, SqlDescriptorFormat format, bool markers,
                                      std::uint16_t default_ccsid, bool allow_empty, bool call_markers,
                                      DescriptorDecodeProgress& progress) {
    const bool original = format == SqlDescriptorFormat::Original;
    const std::size_t header = original ? 8 : 16;
    const std::size_t field_size = original ? 54 : 64;
    progress.stage = Stage::descriptorHeader;
    // Only the bytes up to the end of the field count are required here; the comparison with the
    // expected length covers the rest.
    if (p.size() < (original ? 6u : 8u)) return std::unexpected(protocol("truncated SQL descriptor/row"));
    const std::uint32_t count = original ? *base::load_u16_at(p, 4) : *base::load_u32_at(p, 4);
    // Zero fields are accepted for markers, since a statement may have none, and for result
    // columns only when the caller allows it.
    if (count > kMaxColumns || (count == 0 && !allow_empty && !markers))
        return std::unexpected(unsupported("SQL query requires 1–128 result columns and at most 128 markers"));
    progress.stage = Stage::descriptorLength;
    const std::uint64_t expected = header + std::uint64_t{count} * field_size;
    std::uint32_t decoded_count = count;
    if (p.size() != expected) {
        const std::size_t extra = p.size() >= header ? p.size() - header : 0;
        const bool lenient_ok =
            progress.lenient && !original && p.size() > expected && extra % 64 == 0 && extra / 64 <= kMaxColumns;
        if (!lenient_ok) {
            // The detail holds 32-bit sizes, so it is left out when the actual size would not fit.
            if (p.size() <= std::numeric_limits<std::uint32_t>::max())
                progress.length = SqlCallDescriptorLength{format, count, static_cast<std::uint32_t>(p.size()),
                                                          static_cast<std::uint32_t>(expected)};
            return std::unexpected(protocol("SQL descriptor length does not match its field count"));
        }
    }
    // This offset is the Extended one. For Original the result is replaced by the 16-bit width at
    // offset 6, so it doesn't matter that an 8-byte header has nothing at offset 12.
    Result<std::uint32_t> row_size = read_be_u32(p, 12);
    if (original) {
        auto narrow = read_be_u16(p, 6);
        row_size = narrow ? Result<std::uint32_t>(*narrow) : std::unexpected(narrow.error());
    }
    if (!row_size) return std::unexpected(row_size.error());
    // Original needs no such test, because its 16-bit width can't exceed 65535.
    if (!original && *row_size > kMaxRowBytes) return std::unexpected(unsupported("SQL native row exceeds 64 KiB"));

    SqlDescriptorSet set;
    set.format = format;
    set.formatToken = *base::load_u32_at(p, 0);
    set.rowWidth = *row_size;
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < decoded_count; ++i) {
        progress.stage = Stage::columnDescriptor;
        const base::ByteSpan r = p.subspan(header + i * field_size, field_size);
        // Each field repeats its own length, 54 or 64, which must agree with the layout chosen
        // from the parameter.
        if (*base::load_u16_at(r, 0) != field_size)
            return std::unexpected(protocol("SQL field descriptor length mismatch"));
        // The shift comes from the width itself, which takes 2 bytes in Original and 4 in
        // Extended.
        const std::size_t o = original ? 0 : 2;  // Extended fields sit 2 bytes later from the width on
        SqlColumnDescriptor c;
        c.nativeType = *base::load_u16_at(r, 2);
        c.byteLength = original ? *base::load_u16_at(r, 4) : *base::load_u32_at(r, 4);
        c.scale = *base::load_u16_at(r, 6 + o);
        c.precision = *base::load_u16_at(r, 8 + o);
        c.ccsid = *base::load_u16_at(r, 10 + o);
        // Directions are filled for markers only. For result columns the vector stays empty, so it
        // must not be indexed alongside the columns.
        if (markers) {
            auto direction = read_direction(r[12 + o], call_markers, false);
            if (!direction) return std::unexpected(std::move(direction.error()));
            set.directions.push_back(*direction);
        }
        // The effective CCSID has to be set before the type is resolved, because the lookup reads
        // it.
        c.encodingCcsid = effective_ccsid(c.nativeType, c.ccsid, default_ccsid);
        c.nullable = (c.nativeType & 1) != 0;
        c.format = format;
        auto type = resolve(c, markers);
        if (!type) return std::unexpected(std::move(type.error()));
        c.dataType = *type;
        if (markers && is_lob(c.dataType))
            return std::unexpected(unsupported("LOB parameters are outside the result-only profile"));
        progress.stage = Stage::columnName;
        // The name area is a 2-byte length, a 2-byte CCSID and 30 bytes of text, and it ends the
        // field: 20 + 4 + 30 = 54 and 30 + 4 + 30 = 64. A length above 30 would therefore read
        // past the field.
        const std::size_t name_at = original ? 20 : 30;
        const std::uint16_t name_length = *base::load_u16_at(r, name_at);
        if (name_length > 30) return std::unexpected(protocol("SQL descriptor name exceeds its fixed field"));
        // A zero length leaves the name empty and its CCSID unread.
        if (name_length > 0) {
            auto name = zezuz::ccsid::decode(r.subspan(name_at + 4, name_length), *base::load_u16_at(r, name_at + 2));
            if (!name) return std::unexpected(unsupported("SQL descriptor name could not be decoded"));
            c.name = std::move(*name);
        }
        progress.stage = Stage::rowWidth;
        // Tested before the addition, so the sum can't wrap and then match the declared width by
        // accident.
        if (total > std::numeric_limits<std::uint64_t>::max() - c.byteLength)
            return std::unexpected(protocol("SQL row width overflow"));
        total += c.byteLength;
        set.columns.push_back(std::move(c));
        // These layouts carry no array information; an empty shape keeps the index in step with
        // the columns.
        set.arrayShapes.push_back({});
    }
    progress.stage = Stage::rowWidth;
    // Widths of 4 and 10 need a declared row of exactly 14, so columns can be located in a row by
    // adding up the widths before them.
    if (total != *row_size) return std::unexpected(protocol("SQL column widths do not match the native row size"));
    const std::size_t kept = header + std::size_t{count} * field_size;
    set.formatBytes.assign(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(std::min(kept, p.size())));
    return set;
}

// Field numbers given here start at 1; an absent field means the check concerns the whole format.
ZezuzError shape(DescriptorShapeCheck check, std::optional<std::uint32_t> field, std::uint64_t actual,
                 std::uint64_t expected) {
    return descriptor_outside_profile_error(ErrorCategory::Protocol, Shape{check, field, actual, expected});
}
ZezuzError outside(DescriptorFailureDetail detail) {
    return descriptor_outside_profile_error(ErrorCategory::Unsupported, std::move(detail));
}

// The name and type-name records of one field's variable region.
Result<std::string> read_variable_region(base::ByteSpan region, std::uint32_t field, std::uint16_t default_ccsid) {
    std::optional<std::string> name;
    bool type_name = false;
    std::size_t at = 0;
    while (at < region.size()) {
        const std::size_t remaining = region.size() - at;
        if (remaining < 8) return std::unexpected(shape(DescriptorShapeCheck::VariableLength, field, remaining, 8));
        const std::uint32_t ll = *base::load_u32_at(region, at);
        // A length below 8 can't cover the header. Refusing it also guarantees that the loop
        // advances, since a length of 0 would repeat forever.
        if (ll < 8) return std::unexpected(shape(DescriptorShapeCheck::VariableLength, field, ll, 8));
        if (ll > remaining) return std::unexpected(shape(DescriptorShapeCheck::VariableLength, field, ll, remaining));
        const std::uint16_t cp = *base::load_u16_at(region, at + 4);
        const std::uint16_t sent = *base::load_u16_at(region, at + 6);
        const base::ByteSpan data = region.subspan(at + 8, ll - 8);
        if (cp == 0x3840 || cp == 0x3841) {
            const bool is_name = cp == 0x3840;
            // Each kind may appear once per field. The error reports 2 found against 1 allowed.
            if (is_name ? name.has_value() : type_name)
                return std::unexpected(
                    shape(is_name ? DescriptorShapeCheck::DuplicateFieldName : DescriptorShapeCheck::DuplicateTypeName,
                          field, 2, 1));
            // The limit applies to the encoded bytes, before decoding.
            if (data.size() > 512)
                return std::unexpected(outside(failure::NameLength{static_cast<std::uint32_t>(data.size())}));
            std::uint16_t used = sent;
            // The two kinds treat special CCSIDs differently. A name falls back to the default for
            // 0, 1 and 0xFFFF, a type name only for 1. A type name sent with 0xFFFF is not decoded
            // at all, though it still counts for the duplicate check.
            if (is_name && (sent == 0 || sent == 1 || sent == 0xFFFF)) used = default_ccsid;
            if (!is_name && sent == 1) used = default_ccsid;
            if (is_name || sent != 0xFFFF) {
                auto text = zezuz::ccsid::decode(data, used);
                if (!text)
                    return std::unexpected(
                        outside(failure::NameEncodingDetails{cp, sent, used, static_cast<std::uint32_t>(data.size())}));
                if (is_name) name = std::move(*text);
            }
            if (!is_name) type_name = true;
        } else {
            return std::unexpected(outside(failure::VariableCodepoint{cp}));
        }
        at += ll;
    }
    // A field whose region holds no name record gets an empty name, the same as a field without a
    // region.
    return name.value_or(std::string());
}

// Decodes fixed 48-byte fields followed by a variable part that holds the names. The fixed part
// ends at 16 + 48 * count, so 2 fields end at byte 112 and anything after that must belong to
// exactly one field's region.
Result<SqlDescriptorSet> decode_super_extended(base::ByteSpan p, bool markers, std::uint16_t default_ccsid,
                                               bool allow_empty, bool call_markers,
                                               DescriptorDecodeProgress& progress) {
    progress.stage = Stage::descriptorHeader;
    if (p.size() < 8) return std::unexpected(shape(DescriptorShapeCheck::HeaderLength, std::nullopt, p.size(), 8));
    const std::uint32_t count = *base::load_u32_at(p, 4);
    if (count > kMaxColumns || (count == 0 && !allow_empty && !markers))
        return std::unexpected(outside(failure::FieldCount{count}));
    const std::size_t fixed_end = 16 + std::size_t{48} * count;
    // Once this passes, the header and every 48-byte field lie inside the buffer, so the unchecked
    // loads below can't fail.
    if (p.size() < fixed_end)
        return std::unexpected(shape(DescriptorShapeCheck::FixedRegion, std::nullopt, p.size(), fixed_end));
    if (p.size() > kMaxSuperExtended)
        return std::unexpected(shape(DescriptorShapeCheck::FixedRegion, std::nullopt, p.size(), kMaxSuperExtended));
    const std::uint32_t row_size = *base::load_u32_at(p, 12);
    // Determined before the fields are decoded, because the row limit on the next line depends on
    // it. A single array field among CALL markers lifts that limit and the final width comparison
    // for the whole format.
    const bool arrays_admitted = markers && call_markers && any_array_field(p);
    if (!arrays_admitted && row_size > kMaxRowBytes) return std::unexpected(outside(failure::RowSize{row_size}));

    SqlDescriptorSet set;
    set.format = SqlDescriptorFormat::SuperExtended;
    set.formatToken = *base::load_u32_at(p, 0);
    set.rowWidth = row_size;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    std::uint64_t total = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t field = i + 1;
        progress.stage = Stage::columnDescriptor;
        const std::size_t start = 16 + std::size_t{48} * i;
        const base::ByteSpan r = p.subspan(start, 48);
        if (const auto length = *base::load_u16_at(r, 0); length != 48)
            return std::unexpected(shape(DescriptorShapeCheck::FieldLength, field, length, 48));
        SqlColumnDescriptor c;
        c.nativeType = *base::load_u16_at(r, 2);
        c.byteLength = *base::load_u32_at(r, 4);
        c.scale = *base::load_u16_at(r, 8);
        c.precision = *base::load_u16_at(r, 10);
        c.ccsid = *base::load_u16_at(r, 12);
        c.encodingCcsid = effective_ccsid(c.nativeType, c.ccsid, default_ccsid);
        c.nullable = (c.nativeType & 1) != 0;
        c.format = SqlDescriptorFormat::SuperExtended;
        auto type = resolve(c, markers);
        if (!type) return std::unexpected(std::move(type.error()));
        c.dataType = *type;
        const std::uint8_t flags = r[21];
        // The bits in 0x87 are refused for every type and those in 0x38 for all but XML. 0x40
        // marks an array and is judged separately, so a flag byte of 0x40 passes here.
        if ((flags & 0x87) != 0 || ((flags & 0x38) != 0 && c.dataType != SqlType::xml))
            return std::unexpected(outside(failure::Flags{flags}));
        const bool array = (flags & 0x40) != 0;
        // Arrays are accepted only as CALL markers with a non-LOB element type. The next check
        // refuses a LOB marker that isn't an array, so no LOB gets through as a parameter.
        if (array && (!markers || !call_markers || is_lob(c.dataType)))
            return std::unexpected(outside(failure::ArrayContext{}));
        if (!array && markers && is_lob(c.dataType)) return std::unexpected(outside(failure::LobParameter{}));
        if (markers) {
            auto direction = read_direction(r[14], call_markers, true);
            if (!direction) return std::unexpected(std::move(direction.error()));
            set.directions.push_back(*direction);
        }
        progress.stage = Stage::columnName;
        const std::uint32_t offset = *base::load_u32_at(r, 32);
        const std::uint32_t length = *base::load_u32_at(r, 36);
        // With a zero length the offset is ignored and the name stays empty.
        if (length != 0) {
            // The offset counts from the start of this field, not of the buffer. With one field,
            // starting at 16, an offset of 48 gives 64, the first byte after the fixed part. The
            // sum uses 64 bits so that a large offset can't wrap.
            const std::uint64_t region_start = start + std::uint64_t{offset};
            if (region_start < fixed_end)
                return std::unexpected(shape(DescriptorShapeCheck::VariableRange, field, region_start, fixed_end));
            const std::uint64_t region_end = region_start + length;
            if (region_end > p.size())
                return std::unexpected(shape(DescriptorShapeCheck::VariableRange, field, region_end, p.size()));
            ranges.emplace_back(region_start, region_end);
            auto name = read_variable_region(p.subspan(region_start, length), field, default_ccsid);
            if (!name) return std::unexpected(std::move(name.error()));
            c.name = std::move(*name);
        }
        if (total > std::numeric_limits<std::uint64_t>::max() - c.byteLength)
            return std::unexpected(protocol("SQL row width overflow"));
        total += c.byteLength;
        set.columns.push_back(std::move(c));
        const std::uint32_t cardinality = *base::load_u32_at(r, 22);
        // A cardinality of 0 becomes an absent value, and the bytes are ignored unless the field
        // is an array.
        set.arrayShapes.push_back(array ? SqlArrayShape{true, cardinality ? std::optional(cardinality) : std::nullopt}
                                        : SqlArrayShape{});
    }
    // Regions may arrive in any order, so they are sorted by start and must then join without gap
    // or overlap. With a fixed part ending at 112, regions 112 to 130 and 130 to 150 pass; a
    // second one starting at 128 or 132 is refused. Two fields can't share a region either.
    std::ranges::sort(ranges);
    std::uint64_t expected_start = fixed_end;
    for (const auto& [s, e] : ranges) {
        if (s != expected_start)
            return std::unexpected(shape(DescriptorShapeCheck::VariableCoverage, std::nullopt, s, expected_start));
        expected_start = e;
    }
    // With no regions at all, this requires the buffer to end with the fixed part.
    if (expected_start != p.size())
        return std::unexpected(shape(DescriptorShapeCheck::TrailingBytes, std::nullopt, p.size(), expected_start));
    progress.stage = Stage::rowWidth;
    // With arrays admitted the declared width is kept unchecked, so rowWidth may differ from the
    // sum of the column widths.
    if (!arrays_admitted && total != row_size)
        return std::unexpected(shape(DescriptorShapeCheck::RowWidth, std::nullopt, row_size, total));
    set.formatBytes.assign(p.begin(), p.end());
    return set;
}

}  // namespace

std::string SqlCallDescriptorLength::debug() const {
    return fmt::format(
        "SqlCallDescriptorLength {{ format: {}, field_count: {}, actual_bytes: {}, expected_bytes: {} }}",
        format_name(format), field_count, actual_bytes, expected_bytes);
}

std::string_view to_string(DescriptorShapeCheck check) {
    // Indexed by the enumerator's value, so the order must follow the enum and a new check needs
    // its name at the same position.
    static constexpr std::string_view names[] = {
        "HeaderLength",   "FixedRegion",        "FieldLength",         "VariableRange",
        "VariableLength", "DuplicateFieldName", "DuplicateTypeName",   "VariableCoverage",
        "TrailingBytes",  "RowWidth",           "VariableHeader",      "VariableRepresentation",
        "VariableToken",  "VariableCount",      "VariableCode",        "VariableType",
        "VariableWidth",  "VariableDataLength", "VariableNullability", "VariableIndicator",
    };
    return names[static_cast<std::size_t>(check)];
}

std::string SqlDescriptorFailure::display() const { return std::string(kProfileText); }

std::string SqlDescriptorFailure::debug() const {
    // The last branch takes whatever the earlier ones don't, which is VariableCodepoint. A new
    // alternative needs its own branch before it.
    return std::visit(
        [](const auto& d) -> std::string {
            using T = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<T, failure::Shape>)
                return fmt::format("Shape {{ check: {}, field: {}, actual: {}, expected: {} }}", to_string(d.check),
                                   optional_text(d.field), d.actual, d.expected);
            else if constexpr (std::is_same_v<T, failure::FieldCount>) return fmt::format("FieldCount({})", d.count);
            else if constexpr (std::is_same_v<T, failure::RowSize>) return fmt::format("RowSize({})", d.size);
            else if constexpr (std::is_same_v<T, SqlUnsupportedDescriptor>)
                return fmt::format(
                    "NativeType(SqlUnsupportedDescriptor {{ parameter: {}, native_type: {}, byte_length: {}, "
                    "precision: {}, scale: {}, ccsid: {} }})",
                    d.parameter, d.native_type, d.byte_length, d.precision, d.scale, d.ccsid);
            else if constexpr (std::is_same_v<T, failure::Flags>) return fmt::format("Flags({})", d.flags);
            else if constexpr (std::is_same_v<T, failure::ArrayContext>) return "ArrayContext";
            else if constexpr (std::is_same_v<T, failure::LobParameter>) return "LobParameter";
            else if constexpr (std::is_same_v<T, failure::Direction>) return fmt::format("Direction({})", d.byte);
            else if constexpr (std::is_same_v<T, failure::NameLength>) return fmt::format("NameLength({})", d.length);
            else if constexpr (std::is_same_v<T, failure::NameEncodingDetails>)
                return fmt::format(
                    "NameEncodingDetails {{ codepoint: {}, ccsid: {}, effective_ccsid: {}, name_bytes: {} }}",
                    d.codepoint, d.ccsid, d.effective_ccsid, d.name_bytes);
            else return fmt::format("VariableCodepoint({})", d.codepoint);
        },
        detail_);
}

ZezuzError descriptor_outside_profile_error(ErrorCategory category, DescriptorFailureDetail detail) {
    auto source = base::box<SqlDescriptorFailure>(std::move(detail));
    std::optional<std::int32_t> os_code;
    if (const auto* io = base::find_io_error(*source)) os_code = io->os_code();
    // The conflict kind and OS code are read while the source is still held here; the last line
    // moves it into the error.
    auto conflict = zezuz::error::conflict_kind_of(*source, category);
    return ZezuzError(category, conflict, os_code, std::move(source));
}

namespace {
// Keeps the descriptor's numbers next to the text, so callers can get them back without parsing
// the message. The type is local to this file, which makes unsupported_descriptor_of the way to
// reach them.
class UnsupportedDescriptorText final : public base::Error {
public:
    explicit UnsupportedDescriptorText(SqlUnsupportedDescriptor d) : d_(d) {}
    const SqlUnsupportedDescriptor& descriptor() const { return d_; }
    std::string display() const override {
        return fmt::format(
            "unsupported SQL scalar descriptor (parameter={}, type={}, width={}, precision={}, scale={}, CCSID={})",
            d_.parameter, d_.native_type, d_.byte_length, d_.precision, d_.scale, d_.ccsid);
    }
    std::string debug() const override { return base::debug_quote(display()); }

private:
    SqlUnsupportedDescriptor d_;
};
}  // namespace

ZezuzError unsupported_descriptor_error(ErrorCategory category, const SqlUnsupportedDescriptor& descriptor) {
    auto source = base::box<UnsupportedDescriptorText>(descriptor);
    auto conflict = zezuz::error::conflict_kind_of(*source, category);
    return ZezuzError(category, conflict, std::nullopt, std::move(source));
}

const SqlUnsupportedDescriptor* unsupported_descriptor_of(const ZezuzError& error) {
    const auto* text = error.source() ? error.source()->as<UnsupportedDescriptorText>() : nullptr;
    // The result points into the error's source and is valid only while that source lives.
    return text != nullptr ? &text->descriptor() : nullptr;
}

const SqlDescriptorFailure* descriptor_failure_of(const ZezuzError& error) {
    return error.source() ? error.source()->as<SqlDescriptorFailure>() : nullptr;
}

// Turns a read past the end into a Protocol error, for offsets whose range has not been checked
// beforehand.
Result<std::uint16_t> read_be_u16(base::ByteSpan buffer, std::size_t offset) {
    auto v = base::load_u16_at(buffer, offset);
    if (!v) return std::unexpected(protocol("truncated SQL descriptor/row"));
    return *v;
}

Result<std::uint32_t> read_be_u32(base::ByteSpan buffer, std::size_t offset) {
    auto v = base::load_u32_at(buffer, offset);
    if (!v) return std::unexpected(protocol("truncated SQL descriptor/row"));
    return *v;
}

// Chooses the decoder by which parameter the reply carries; markers and result columns use
// separate codepoints. Exactly one representation may be present. SuperExtended beside either
// fixed one, or both fixed ones together, is refused rather than ranked.
Result<std::optional<SqlDescriptorSet>> decode_descriptors(const wire::SqlReply& reply, bool markers,
                                                           std::uint16_t default_ccsid, bool allow_empty,
                                                           bool call_markers, DescriptorDecodeProgress& progress) {
    progress.stage = Stage::descriptorRepresentation;
    const auto* original = reply.parameter(markers ? 0x3808 : 0x3805);
    const auto* extended = reply.parameter(markers ? 0x380D : 0x380C);
    const auto* super = reply.parameter(markers ? 0x3813 : 0x3812);
    // A starting value only, since the result type needs one; each path below overwrites it or
    // returns.
    Result<SqlDescriptorSet> set = std::unexpected(protocol("missing or conflicting SQL descriptor representations"));
    if (super) {
        if (original || extended) return std::unexpected(protocol("conflicting SuperExtended and fixed descriptors"));
        set = decode_super_extended(*super, markers, default_ccsid, allow_empty, call_markers, progress);
    } else if (original && extended) {
        return std::unexpected(protocol("missing or conflicting SQL descriptor representations"));
    } else if (original || extended) {
        set = decode_fixed(original ? *original : *extended,
                           original ? SqlDescriptorFormat::Original : SqlDescriptorFormat::Extended, markers,
                           default_ccsid, allow_empty, call_markers, progress);
    } else {
        progress.stage = Stage::missingDescriptor;
        // An empty optional means that nothing was described, which differs from a set that was
        // sent with zero columns.
        if (markers || allow_empty) return std::optional<SqlDescriptorSet>();
        return std::unexpected(protocol("missing or conflicting SQL descriptor representations"));
    }
    if (!set) return std::unexpected(std::move(set.error()));
    return std::optional<SqlDescriptorSet>(std::move(*set));
}

// Empty results are allowed in the decoding, so both an absent format and one with zero columns
// pass. A malformed format still fails with the decoder's own error.
Result<void> check_nonquery_columns(const wire::SqlReply& reply, std::uint16_t default_ccsid) {
    DescriptorDecodeProgress progress;
    auto set = decode_descriptors(reply, false, default_ccsid, true, false, progress);
    if (!set) return std::unexpected(std::move(set.error()));
    if (*set && !(*set)->columns.empty())
        return std::unexpected(unsupported("nonquery preparation returned result columns"));
    return {};
}

// Writes a 16-byte header and 64 bytes per column, so 2 columns give 144 bytes. The layout is
// always Extended, whichever one the set was decoded from.
std::vector<std::uint8_t> extended_marker_format(const SqlDescriptorSet& set) {
    std::vector<std::uint8_t> out;
    out.reserve(16 + 64 * set.columns.size());
    base::append_u32(out, 1);
    base::append_u32(out, static_cast<std::uint32_t>(set.columns.size()));
    base::append_u32(out, 0);
    base::append_u32(out, static_cast<std::uint32_t>(set.rowWidth));
    for (const auto& c : set.columns) {
        base::append_u16(out, 64);
        // Setting the low bit marks every marker nullable, so 448 is written as 449 and 449 stays
        // as it is.
        base::append_u16(out, static_cast<std::uint16_t>(c.nativeType | 1U));
        base::append_u32(out, c.byteLength);
        base::append_u16(out, c.scale);
        base::append_u16(out, c.precision);
        // The CCSID goes back as the server sent it, not the effective one.
        base::append_u16(out, c.ccsid);
        // The values above take 14 bytes; 50 zeros fill the field to the 64 it declares, which
        // leaves its name length at zero.
        out.resize(out.size() + 50, 0);
    }
    return out;
}

// Can be called on bytes that have not been validated: the loop stops at the last whole field in
// the buffer, even when the count claims more. The flag byte of the first field is at 16 + 21 =
// 37.
bool any_array_field(base::ByteSpan format) {
    if (format.size() < 8) return false;
    const std::uint32_t count = *base::load_u32_at(format, 4);
    for (std::uint32_t i = 0; i < count && 16 + std::size_t{48} * (i + 1) <= format.size(); ++i)
        if ((format[16 + std::size_t{48} * i + 21] & 0x40) != 0) return true;
    return false;
}

}  // namespace devoro::sql::query_wire
