/*
 * Turns parameter values into the byte blocks a statement or CALL sends, and turns the reply of a
 * CALL back into values. The descriptor set picks the route: without array markers a fixed row
 * layout is used in both directions, and with at least one array marker a variable layout of
 * entries, then indicators, then data. Encoders and decoders must agree on offsets, header sizes
 * and entry codes, so a change to one side needs the matching change on the other. No state is
 * kept between calls; failures come back as error results, and decoders check lengths before they
 * load from the bytes.
 */
#include "DEVORO/database/src/sql/query_wire/markers.hpp"

#include "DEVORO/database/src/sql/codec/codec.hpp"
#include "DEVORO/database/src/sql/query_wire/requests.hpp"

#include "base/bytes.hpp"

#include <algorithm>
#include <limits>

namespace devoro::sql::query_wire {
namespace {

constexpr std::uint16_t kScalarEntry = 0x9912;
constexpr std::uint16_t kArrayEntry = 0x9911;
// Serves two roles: the two-byte indicator of a null value, and the type slot of an array entry
// when the whole array is null.
constexpr std::uint16_t kNullIndicator = 0xFFFF;

// InvalidInput marks mistakes in what the caller supplied, while the two helpers below report
// Protocol errors for layouts that do not match their descriptor.
ZezuzError binding_error(std::string_view m) { return new_zezuz_error(ErrorCategory::InvalidInput, std::string(m)); }
ZezuzError output_error(std::string_view m) { return new_zezuz_error(ErrorCategory::Protocol, std::string(m)); }
ZezuzError variable_shape(DescriptorShapeCheck check, std::optional<std::uint32_t> field, std::uint64_t actual,
                          std::uint64_t expected) {
    return descriptor_outside_profile_error(ErrorCategory::Protocol, failure::Shape{check, field, actual, expected});
}

// Every format other than Original takes the 20-byte header with a 32-bit row width; Original
// takes the 14-byte header with a 16-bit one.
bool extended(const SqlDescriptorSet& set) { return set.format != SqlDescriptorFormat::Original; }
bool has_arrays(const SqlDescriptorSet& set) {
    return std::ranges::any_of(set.arrayShapes, [](const SqlArrayShape& s) { return s.array; });
}
bool is_input(SqlParameterDirection d) { return d != SqlParameterDirection::output; }
bool is_output(SqlParameterDirection d) { return d != SqlParameterDirection::input; }
// A marker without a recorded direction counts as an input, so a set with an empty directions list
// describes a statement that only takes values. This agrees with output_ordinals, which cannot
// list such a marker either.
SqlParameterDirection direction_of(const SqlDescriptorSet& set, std::size_t i) {
    return i < set.directions.size() ? set.directions[i] : SqlParameterDirection::input;
}
// A marker past the end of arrayShapes gets the default shape, so the list may be shorter than the
// columns.
SqlArrayShape shape_of(const SqlDescriptorSet& set, std::size_t i) {
    return i < set.arrayShapes.size() ? set.arrayShapes[i] : SqlArrayShape{};
}

// A zeroed block with the marker-data header for `count` markers and one row.
base::SecureBuffer marker_block(const SqlDescriptorSet& set, std::size_t count) {
    const std::size_t header = extended(set) ? 20 : 14;
    // The block holds header, one two-byte indicator per marker, then the row. For two markers and
    // a row width of 14 in the Original format that is 14 + 4 + 14 = 32 bytes. Since the block
    // starts zeroed, an indicator left alone already means "not null".
    base::SecureBuffer block(header + 2 * count + set.rowWidth);
    (void)base::put_u32_at(block, 0, 1);
    (void)base::put_u32_at(block, 4, 1);
    (void)base::put_u16_at(block, 8, static_cast<std::uint16_t>(count));
    (void)base::put_u16_at(block, 10, 2);
    // The row width sits at offset 16 in the long header and at offset 12 in the short one.
    // decode_plain_outputs reads the same offsets, so both places must change together.
    if (extended(set)) (void)base::put_u32_at(block, 16, static_cast<std::uint32_t>(set.rowWidth));
    else (void)base::put_u16_at(block, 12, static_cast<std::uint16_t>(set.rowWidth));
    return block;
}

// Encodes `value` for `marker` into the block at `offset`; the temporary is wiped.
Result<void> put_field(base::SecureBuffer& block, std::size_t offset, const SqlValue& value,
                       const SqlColumnDescriptor& marker) {
    auto encoded = codec::encode_parameter_value(value, marker);
    if (!encoded) return std::unexpected(std::move(encoded.error()));
    // Testing the offset first keeps the unsigned subtraction from wrapping when the offset is
    // already past the end.
    const bool fits = offset <= block.size() && block.size() - offset >= encoded->size();
    if (fits) std::copy(encoded->begin(), encoded->end(), block.begin() + static_cast<std::ptrdiff_t>(offset));
    // The wipe comes before the error return, so the encoded value is cleared whether or not it
    // fitted.
    base::secure_wipe(encoded->data(), encoded->size());
    if (!fits) return std::unexpected(output_error("SQL marker row width differs from its fields"));
    return {};
}

// Leaves `encoded` at its old size but overwritten, so callers must not read it afterwards.
void append_encoded(base::SecureBuffer& out, std::vector<std::uint8_t>& encoded) {
    out.append(encoded);
    base::secure_wipe(encoded.data(), encoded.size());
}

}  // namespace

Result<base::SecureBuffer> encode_marker_data(const SqlDescriptorSet& markers, const std::vector<SqlValue>& values) {
    if (values.size() != markers.columns.size())
        return std::unexpected(binding_error("SQL parameter count differs from the returned marker descriptor"));
    // This block has room for one fixed-width field per marker and no element count, so a set with
    // any array marker is refused even if the value given for it is null.
    if (has_arrays(markers))
        return std::unexpected(
            new_zezuz_error(ErrorCategory::Unsupported, "Arrays require explicit CALL parameter binding"));
    base::SecureBuffer block = marker_block(markers, values.size());
    const std::size_t header = extended(markers) ? 20 : 14;
    // Values start after all indicators. With two Original markers of 4 and 10 bytes, the first
    // field is at 14 + 4 = 18 and the second at 22.
    std::size_t offset = header + 2 * values.size();
    for (std::size_t j = 0; j < values.size(); ++j) {
        // A null gets its indicator and still goes through put_field, so the encoder has to accept
        // a null for the marker. Its field keeps its full width in the row.
        if (values[j].kind == SqlValue::Kind::Null) (void)base::put_u16_at(block, header + 2 * j, kNullIndicator);
        if (auto put = put_field(block, offset, values[j], markers.columns[j]); !put)
            return std::unexpected(std::move(put.error()));
        // The step is the marker's declared width, not the encoded size, because the reader finds
        // fields by the descriptor alone.
        offset += markers.columns[j].byteLength;
    }
    return block;
}

// Walks the directions in order, so the result is ascending; decode_variable_outputs relies on
// this to pair each returned entry with its marker.
std::vector<std::size_t> output_ordinals(const std::vector<SqlParameterDirection>& directions) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < directions.size(); ++i)
        if (is_output(directions[i])) out.push_back(i);
    return out;
}

// Takes a zero-based index and reports it one higher: index 2 is named as field 3.
ZezuzError variable_width_failure(std::size_t ordinal, std::uint64_t width, const SqlColumnDescriptor& marker) {
    return variable_shape(DescriptorShapeCheck::VariableWidth, static_cast<std::uint32_t>(ordinal + 1), width,
                          marker.byteLength);
}

namespace arrays {

// Builds the array block in three buffers and joins them at the end, since the indicators of all
// inputs follow the last entry and the data follows the last indicator. Null pointers in
// `by_ordinal` are fine for output-only markers but an error for inputs.
Result<ArrayBinding> bind_call_arrays(const SqlDescriptorSet& markers, const std::vector<const SqlValue*>& by_ordinal) {
    const auto too_large = [] { return binding_error("Complete SQL array binding exceeds 64 KiB"); };
    base::SecureBuffer entries;
    base::SecureBuffer indicators;
    base::SecureBuffer data;
    std::vector<std::uint32_t> widths(markers.columns.size(), 0);
    // The count precedes the entries in the block, so the inputs are counted in a pass of their
    // own.
    std::size_t inputs = 0;
    for (std::size_t i = 0; i < markers.columns.size(); ++i)
        if (is_input(direction_of(markers, i))) ++inputs;
    base::append_u32(entries, 1);
    base::append_u16(entries, static_cast<std::uint16_t>(inputs));
    // Captures the buffers by reference, so each call measures their current sizes. It must not be
    // used once `entries` has been moved from.
    const auto total = [&] { return entries.size() + indicators.size() + data.size(); };

    for (std::size_t i = 0; i < markers.columns.size(); ++i) {
        if (!is_input(direction_of(markers, i))) continue;
        const SqlValue* value = i < by_ordinal.size() ? by_ordinal[i] : nullptr;
        if (!value) return std::unexpected(binding_error("CALL input ordinal is missing"));
        const SqlColumnDescriptor& marker = markers.columns[i];
        const SqlArrayShape array = shape_of(markers, i);
        // A scalar costs 8 bytes of entry, 2 of indicator and its data. The entry declares
        // byteLength, so the encoder has to deliver that many bytes or later fields would shift.
        if (!array.array) {
            base::append_u16(entries, kScalarEntry);
            base::append_u16(entries, marker.type_code());
            base::append_u32(entries, marker.byteLength);
            base::append_u16(indicators, value->kind == SqlValue::Kind::Null ? kNullIndicator : 0);
            auto encoded = codec::encode_parameter_value(*value, marker);
            if (!encoded) return std::unexpected(std::move(encoded.error()));
            append_encoded(data, *encoded);
            widths[i] = marker.byteLength;
        } else if (value->kind == SqlValue::Kind::Null) {
            // A null array is a four-byte entry without width, count, indicator or data, so the
            // marker's own nullability has to be checked here; no element encoding follows that
            // could do it.
            if (!marker.nullable) return std::unexpected(binding_error("NULL cannot bind to a non-nullable SQL array"));
            base::append_u16(entries, kArrayEntry);
            base::append_u16(entries, kNullIndicator);
        } else if (value->kind != SqlValue::Kind::Array) {
            return std::unexpected(binding_error("Native array requires an explicit array value"));
        } else {
            const std::size_t n = value->elements().size();
            // Both limits are inclusive, and a marker without a cardinality is held to the general
            // limit alone. The check comes before `n` is narrowed to 32 bits for the entry.
            if (n > kMaxArrayElements || (array.cardinality && *array.cardinality < n))
                return std::unexpected(binding_error("SQL array exceeds its actual element limit"));
            base::append_u16(entries, kArrayEntry);
            base::append_u16(entries, marker.type_code());
            base::append_u32(entries, marker.byteLength);
            base::append_u32(entries, static_cast<std::uint32_t>(n));
            // An empty array still gets its 12-byte entry with count 0, but keeps width 0 because
            // no field is bound.
            if (n > 0) widths[i] = marker.byteLength;
            SqlColumnDescriptor element = marker;
            // Nullability of the marker is about the array as a whole. Elements are encoded with a
            // nullable copy so that a null element is allowed even in a non-nullable array.
            element.nullable = true;
            for (const SqlValue& e : value->elements()) {
                if (e.kind == SqlValue::Kind::Array)
                    return std::unexpected(binding_error("Nested SQL arrays are unsupported"));
                // Checked before each element is encoded, so a large array stops early. Reaching
                // exactly 65,536 bytes is accepted.
                if (total() + 2 + marker.byteLength > kMaxArrayBinding) return std::unexpected(too_large());
                base::append_u16(indicators, e.kind == SqlValue::Kind::Null ? kNullIndicator : 0);
                auto encoded = codec::encode_parameter_value(e, element);
                if (!encoded) return std::unexpected(std::move(encoded.error()));
                append_encoded(data, *encoded);
            }
        }
        // Catches growth that the element check does not see, such as scalars and the entries of
        // empty or null arrays.
        if (total() > kMaxArrayBinding) return std::unexpected(too_large());
    }
    if (total() > kMaxArrayBinding) return std::unexpected(too_large());
    ArrayBinding out{.block = std::move(entries), .widths = std::move(widths)};
    // The order is part of the layout: indicators first, then data.
    out.block.append(indicators.span());
    out.block.append(data.span());
    return out;
}

}  // namespace arrays

// Checks the inputs against the marker directions, then builds either the array block or the plain
// row. Inputs may arrive in any order, as they are sorted into their marker slots first.
Result<base::SecureBuffer> bind_call_inputs(const SqlDescriptorSet& markers, const std::vector<SqlCallInput>& inputs) {
    const std::size_t count = markers.columns.size();
    std::size_t wanted = 0;
    for (std::size_t i = 0; i < count; ++i)
        if (is_input(direction_of(markers, i))) ++wanted;
    if (inputs.size() != wanted)
        return std::unexpected(binding_error("CALL inputs must cover exactly the IN and INOUT ordinals"));
    std::vector<const SqlValue*> by_ordinal(count, nullptr);
    for (const SqlCallInput& input : inputs) {
        // Ordinals start at 1, so 0 must be refused before the subtraction below, which would
        // otherwise wrap to a huge index.
        if (input.ordinal == 0 || input.ordinal > count)
            return std::unexpected(binding_error("CALL input ordinal is outside its descriptor"));
        const std::size_t i = input.ordinal - 1u;
        // With the count already equal to the number of input markers, refusing duplicates and
        // output-only ordinals means each input slot ends up filled.
        if (!is_input(direction_of(markers, i)) || by_ordinal[i])
            return std::unexpected(binding_error("CALL input ordinal is duplicated or output-only"));
        // Stores a pointer into the caller's vector, so `inputs` must stay unchanged until the
        // block is built.
        by_ordinal[i] = &input.value;
    }
    if (has_arrays(markers)) {
        auto bound = arrays::bind_call_arrays(markers, by_ordinal);
        if (!bound) return std::unexpected(std::move(bound.error()));
        // Only the block is handed on; array_call_descriptor_request binds again when it needs the
        // widths.
        return std::move(bound->block);
    }
    base::SecureBuffer block = marker_block(markers, count);
    const std::size_t header = extended(markers) ? 20 : 14;
    std::size_t offset = header + 2 * count;
    for (std::size_t i = 0; i < count; ++i) {
        const SqlColumnDescriptor& marker = markers.columns[i];
        if (is_input(direction_of(markers, i))) {
            if (!by_ordinal[i]) return std::unexpected(binding_error("CALL input ordinal is missing"));
            if (by_ordinal[i]->kind == SqlValue::Kind::Null)
                (void)base::put_u16_at(block, header + 2 * i, kNullIndicator);
            if (auto put = put_field(block, offset, *by_ordinal[i], marker); !put)
                return std::unexpected(std::move(put.error()));
        }
        // Output-only markers also take up their width in the row; their field and indicator stay
        // zero. Skipping this step for them would move every later input to the wrong place.
        offset += marker.byteLength;
    }
    return block;
}

// Expects at least one array marker, because the length computation below assumes the array block
// layout. The inputs are bound twice: once for validation and size, once for the widths.
Result<wire::SqlRequest> array_call_descriptor_request(const SqlDescriptorSet& markers,
                                                       const std::vector<SqlCallInput>& inputs) {
    auto bound = bind_call_inputs(markers, inputs);
    if (!bound) return std::unexpected(std::move(bound.error()));
    std::vector<const SqlValue*> by_ordinal(markers.columns.size(), nullptr);
    // The index needs no check here because bind_call_inputs has already accepted every ordinal.
    for (const SqlCallInput& input : inputs) by_ordinal[input.ordinal - 1u] = &input.value;
    auto widths = arrays::bind_call_arrays(markers, by_ordinal);
    if (!widths) return std::unexpected(std::move(widths.error()));

    // The data length of the binding: its size less the entries and indicators.
    std::size_t overhead = 6;
    // Mirrors the entry sizes of bind_call_arrays. A scalar of 4 bytes and an array of three
    // 4-byte elements give a block of 6 + 14 + 30 = 50 bytes; the overhead is 6 + 10 + 18 = 34,
    // which leaves 16 bytes of data.
    for (std::size_t i = 0; i < markers.columns.size(); ++i) {
        if (!is_input(direction_of(markers, i))) continue;
        const SqlValue& value = *by_ordinal[i];
        if (!shape_of(markers, i).array) overhead += 8 + 2;
        else if (value.kind == SqlValue::Kind::Null) overhead += 4;
        else overhead += 12 + 2 * value.elements().size();
    }
    // Built from the descriptor and then patched with lengths only, so this plain vector never
    // holds parameter values.
    std::vector<std::uint8_t> format = extended_marker_format(markers);
    (void)base::put_u32_at(format, 12, static_cast<std::uint32_t>(bound->size() - overhead));
    // Each marker has a 64-byte record after a 16-byte header, with the width 4 bytes into it: for
    // index 1 that is 16 + 64 + 4 = 84. Output-only markers get width 0.
    for (std::size_t i = 0; i < markers.columns.size(); ++i)
        (void)base::put_u32_at(format, 16 + 64 * i + 4, widths->widths[i]);
    format[0] = format[1] = format[2] = 0;
    format[3] = 1;
    wire::SqlRequest request{
        .request_id = wire::kChangeDescriptor, .ors_bitmap = 0xC2000000, .handle = 1, .marker_descriptor_handle = 1};
    wire::push_parameter(request, 0x381E, base::SecureBuffer(base::ByteSpan(format)));
    return request;
}

namespace {

// The outputs of a CALL whose markers are all scalar, from its result data.
Result<std::vector<SqlCallOutput>> decode_plain_outputs(const SqlDescriptorSet& markers, const wire::SqlReply& reply) {
    if (reply.parameter(wire::kCallOutputCp)) return std::unexpected(output_error("Unowned variable CALL output"));
    const auto outputs = output_ordinals(markers.directions);
    const auto* original = reply.parameter(wire::kResultDataCp);
    const auto* ext = reply.parameter(wire::kExtendedResultDataCp);
    // A CALL without outputs may come back without a row. If a row is present anyway, it is still
    // checked below.
    if (outputs.empty() && !original && !ext) return std::vector<SqlCallOutput>{};
    const bool is_extended = extended(markers);
    // Exactly one of the two row forms may be present, and it must be the one that belongs to the
    // descriptor's format.
    if (!((original && !ext && !is_extended) || (!original && ext && is_extended)))
        return std::unexpected(output_error("CALL output row representation differs from its marker descriptor"));
    const base::ByteSpan data(original ? *original : *ext);
    const std::size_t header = original ? 14 : 20;
    // This check covers all the header loads below, which are dereferenced without a test of their
    // own.
    if (data.size() < header) return std::unexpected(output_error("truncated SQL descriptor/row"));
    const std::uint32_t token = *base::load_u32_at(data, 0);
    const std::uint32_t rows = *base::load_u32_at(data, 4);
    const std::uint16_t columns = *base::load_u16_at(data, 8);
    const std::uint16_t indicator = *base::load_u16_at(data, 10);
    const std::uint64_t row_size = original ? *base::load_u16_at(data, 12) : *base::load_u32_at(data, 16);
    // Computed in 64 bits. For three markers with two-byte indicators and a 12-byte Original row
    // it gives 14 + 6 + 12 = 32, and the data must have exactly that length.
    const std::uint64_t expected = header + std::uint64_t{columns} * indicator + row_size;
    // The row has a column for every marker, inputs included. An indicator size of 0 means that no
    // indicators were sent.
    if (token != 1 || rows != 1 || columns != markers.columns.size() || row_size != markers.rowWidth ||
        (indicator != 0 && indicator != 2) || data.size() != expected)
        return std::unexpected(output_error("CALL output row shape, token or length mismatch"));

    std::vector<SqlCallOutput> out;
    std::size_t field = header + std::size_t{columns} * indicator;
    for (std::size_t i = 0; i < markers.columns.size(); ++i) {
        const SqlColumnDescriptor& marker = markers.columns[i];
        const std::size_t at = field;
        // Advanced before the direction test, so the fields of input markers are stepped over. The
        // byteLengths must add up to no more than rowWidth for the later subspan to stay inside
        // the data.
        field += marker.byteLength;
        if (!is_output(direction_of(markers, i))) continue;
        const auto invalid_indicator = [] { return output_error("CALL output null/truncation indicator is invalid"); };
        bool null = false;
        if (indicator == 2) {
            const std::uint16_t v = *base::load_u16_at(data, header + 2 * i);
            // Null is accepted only for a nullable marker; any other nonzero indicator, including
            // a null for a non-nullable marker, fails the whole reply.
            if (v == kNullIndicator && marker.nullable) null = true;
            else if (v != 0) return std::unexpected(invalid_indicator());
        } else if (marker.nullable) {
            // Without indicators a null could not be told from a value, so a nullable output is
            // refused.
            return std::unexpected(invalid_indicator());
        }
        if (null) {
            out.push_back({SqlValue::null(), static_cast<std::uint16_t>(i + 1)});
            continue;
        }
        auto value = codec::decode_native_value(data.subspan(at, marker.byteLength), marker);
        if (!value) return std::unexpected(std::move(value.error()));
        out.push_back({std::move(*value), static_cast<std::uint16_t>(i + 1)});
    }
    return out;
}

// What the first pass learns about one output and the second pass needs to cut its fields.
// `marker` is a zero-based index, and `count` is 1 for a scalar and 0 for a null array.
struct VariableEntry {
    std::size_t marker = 0;
    bool null_array = false;
    bool array = false;
    std::uint32_t width = 0;
    std::uint32_t count = 0;
};

// The outputs of a CALL with array markers, from its variable output data.
Result<std::vector<SqlCallOutput>> decode_variable_outputs(const SqlDescriptorSet& markers,
                                                           const wire::SqlReply& reply) {
    // With array markers the fixed row forms are not accepted, even when the variable output is
    // present as well.
    for (std::uint16_t cp : {wire::kResultDataCp, wire::kExtendedResultDataCp})
        if (reply.parameter(cp))
            return std::unexpected(variable_shape(DescriptorShapeCheck::VariableRepresentation, {}, cp, 0x3901));
    const auto outputs = output_ordinals(markers.directions);
    const auto* payload_bytes = reply.parameter(wire::kCallOutputCp);
    if (!payload_bytes) {
        if (outputs.empty()) return std::vector<SqlCallOutput>{};
        return std::unexpected(variable_shape(DescriptorShapeCheck::VariableRepresentation, {}, 0, 0x3901));
    }
    const base::ByteSpan payload(*payload_bytes);
    if (payload.size() < 6)
        return std::unexpected(variable_shape(DescriptorShapeCheck::VariableHeader, {}, payload.size(), 6));
    const std::uint32_t token = *base::load_u32_at(payload, 0);
    if (token > 1) return std::unexpected(variable_shape(DescriptorShapeCheck::VariableToken, {}, token, 1));
    const std::uint16_t count = *base::load_u16_at(payload, 4);
    if (count != outputs.size())
        return std::unexpected(variable_shape(DescriptorShapeCheck::VariableCount, {}, count, outputs.size()));

    // The entries are read and totalled first, because the start of the indicators and data is
    // known only after the last entry. No value is decoded until the totals have been checked
    // against the payload.
    std::vector<VariableEntry> entries;
    std::size_t at = 6;
    std::uint64_t indicator_total = 0;
    std::uint64_t data_total = 0;
    bool too_large = false;
    for (std::size_t i : outputs) {
        const SqlColumnDescriptor& marker = markers.columns[i];
        const SqlArrayShape array = shape_of(markers, i);
        const auto ordinal = static_cast<std::uint32_t>(i + 1);
        // Cannot wrap, since `at` moves forward only by sizes already compared with what remains.
        const std::size_t remaining = payload.size() - at;
        if (remaining < 4)
            return std::unexpected(variable_shape(DescriptorShapeCheck::VariableHeader, ordinal, remaining, 4));
        const std::uint16_t code = *base::load_u16_at(payload, at);
        const std::uint16_t type = *base::load_u16_at(payload, at + 2);
        VariableEntry entry{.marker = i, .array = array.array};
        // Tested before the general code and type checks, because a null array has a marker value
        // in its type slot and ends after four bytes.
        if (array.array && code == kArrayEntry && type == kNullIndicator) {
            if (!marker.nullable)
                return std::unexpected(variable_shape(DescriptorShapeCheck::VariableNullability, ordinal, 1, 0));
            entry.null_array = true;
            entries.push_back(entry);
            at += 4;
            continue;
        }
        const std::uint16_t expected_code = array.array ? kArrayEntry : kScalarEntry;
        if (code != expected_code)
            return std::unexpected(variable_shape(DescriptorShapeCheck::VariableCode, ordinal, code, expected_code));
        // The lowest bit of the returned type is ignored, so 0x1F1 and 0x1F0 both match a marker
        // code of 0x1F0.
        if ((type & ~1U) != marker.type_code())
            return std::unexpected(
                variable_shape(DescriptorShapeCheck::VariableType, ordinal, type, marker.nativeType));
        const std::size_t entry_bytes = array.array ? 12 : 8;
        if (remaining < entry_bytes)
            return std::unexpected(
                variable_shape(DescriptorShapeCheck::VariableHeader, ordinal, remaining, entry_bytes));
        entry.width = *base::load_u32_at(payload, at + 4);
        entry.count = array.array ? *base::load_u32_at(payload, at + 8) : 1;
        at += entry_bytes;
        // Only noted here, so that a malformed reply is reported as a protocol error before the
        // limit is reported as unsupported.
        if (array.array && (entry.count > kMaxArrayElements || (array.cardinality && entry.count > *array.cardinality)))
            too_large = true;
        if (entry.width > marker.byteLength)
            return std::unexpected(
                variable_shape(DescriptorShapeCheck::VariableWidth, ordinal, entry.width, marker.byteLength));
        // Width 0 is allowed only for an empty array; a scalar has count 1 and therefore needs a
        // width.
        if (entry.width == 0 && entry.count > 0)
            return std::unexpected(variable_shape(DescriptorShapeCheck::VariableWidth, ordinal, 0, 1));
        // A returned width may be smaller than the declared one, so the type is resolved again
        // with the actual width and must still give the marker's data type. An empty array has no
        // fields to check.
        if (entry.count > 0) {
            auto resolved =
                resolve_native_type(type, entry.width, marker.precision, marker.scale, marker.encodingCcsid);
            if (!resolved || *resolved != marker.dataType)
                return std::unexpected(variable_width_failure(i, entry.width, marker));
        }
        const std::uint64_t indicators = 2ull * entry.count;
        // Two 32-bit factors cannot overflow a 64-bit product, so only the running sums need the
        // guards below.
        const std::uint64_t bytes = std::uint64_t{entry.width} * entry.count;
        if (indicator_total > std::numeric_limits<std::uint64_t>::max() - indicators)
            return std::unexpected(output_error("Variable CALL indicator overflow"));
        if (data_total > std::numeric_limits<std::uint64_t>::max() - bytes)
            return std::unexpected(output_error("Variable CALL data overflow"));
        indicator_total += indicators;
        data_total += bytes;
        entries.push_back(entry);
    }
    if (indicator_total > std::numeric_limits<std::uint64_t>::max() - data_total ||
        at > std::numeric_limits<std::uint64_t>::max() - indicator_total - data_total)
        return std::unexpected(output_error("Variable CALL output size overflow"));
    // For a 4-byte scalar and an array of three 4-byte elements: entries end at 6 + 8 + 12 = 26,
    // then 8 bytes of indicators and 16 of data make 50. A longer payload is accepted, a shorter
    // one is not.
    const std::uint64_t needed = at + indicator_total + data_total;
    if (needed > payload.size())
        return std::unexpected(variable_shape(DescriptorShapeCheck::VariableDataLength, {}, payload.size(), needed));
    // Comes before the second pass, so the element counts that drive its loops are within the
    // limits.
    if (payload.size() > kMaxVariableOutput || too_large)
        return std::unexpected(
            new_zezuz_error(ErrorCategory::Unsupported, "Returned SQL array exceeds its element or byte limit"));

    std::vector<SqlCallOutput> out;
    // Two cursors run in parallel through the indicator area and the data area, across all
    // entries.
    std::size_t indicator_at = at;
    std::size_t data_at = at + indicator_total;
    for (const VariableEntry& entry : entries) {
        const auto ordinal = static_cast<std::uint16_t>(entry.marker + 1);
        if (entry.null_array) {
            out.push_back({SqlValue::null(), ordinal});
            continue;
        }
        SqlColumnDescriptor element = markers.columns[entry.marker];
        // Decoding uses the width the server sent, not the declared maximum.
        element.byteLength = entry.width;
        // Array elements may be null whatever the marker says; a scalar keeps the marker's own
        // rule.
        if (entry.array) element.nullable = true;
        std::vector<SqlValue> values;
        for (std::uint32_t k = 0; k < entry.count; ++k) {
            const std::uint16_t v = *base::load_u16_at(payload, indicator_at);
            indicator_at += 2;
            const base::ByteSpan field = payload.subspan(data_at, entry.width);
            // A null element also takes up its width in the data, so the cursor moves before the
            // indicator is examined.
            data_at += entry.width;
            if (v == kNullIndicator && element.nullable) {
                values.push_back(SqlValue::null());
            } else if (v == 0) {
                auto value = codec::decode_native_value(field, element);
                if (!value) return std::unexpected(std::move(value.error()));
                values.push_back(std::move(*value));
            } else {
                return std::unexpected(variable_shape(DescriptorShapeCheck::VariableIndicator, ordinal, v, 0));
            }
        }
        if (!entry.array) {
            if (values.empty()) return std::unexpected(output_error("Missing scalar CALL output"));
            out.push_back({std::move(values.front()), ordinal});
        } else {
            // A count of 0 gives an empty array here, which stays distinct from the null produced
            // for a null array.
            out.push_back({SqlValue::of_elements(std::move(values)), ordinal});
        }
    }
    return out;
}

}  // namespace

// One array marker is enough to choose the variable form for the whole reply, scalars included,
// just as bind_call_inputs does for the request.
Result<std::vector<SqlCallOutput>> decode_call_outputs(const SqlDescriptorSet& markers, const wire::SqlReply& reply) {
    if (has_arrays(markers)) return decode_variable_outputs(markers, reply);
    return decode_plain_outputs(markers, reply);
}

}  // namespace devoro::sql::query_wire
