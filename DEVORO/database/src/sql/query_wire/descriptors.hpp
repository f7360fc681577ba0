#pragma once
// The data formats that describe result columns and parameter markers, in
// the server's Original, Extended and SuperExtended representations, decoded
// into one descriptor set and checked against the bounded profile the client
// supports; and the Extended marker format sent back to the server.

#include "DEVORO/database/src/sql/error.hpp"
#include "DEVORO/database/src/sql/types/types.hpp"
#include "DEVORO/database/src/sql/wire/wire.hpp"

#include "base/bytes.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace devoro::sql::query_wire {

inline constexpr std::uint32_t kMaxColumns = 128;
inline constexpr std::uint64_t kMaxRowBytes = 65'536;
inline constexpr std::size_t kMaxSuperExtended = 131'072;

enum class SqlParameterDirection : std::uint8_t { input, output, inputOutput };

struct SqlArrayShape {
    bool array = false;
    // The maximum cardinality; absent when the server sends 0.
    std::optional<std::uint32_t> cardinality;
    friend bool operator==(const SqlArrayShape&, const SqlArrayShape&) = default;
};

struct SqlDescriptorSet {
    std::vector<SqlColumnDescriptor> columns;
    std::vector<SqlParameterDirection> directions;
    std::vector<SqlArrayShape> arrayShapes;
    std::vector<std::uint8_t> formatBytes;
    std::uint64_t rowWidth = 0;
    std::uint32_t formatToken = 0;
    SqlDescriptorFormat format = SqlDescriptorFormat::Original;
};

// A data format whose length disagrees with its field count.
struct SqlCallDescriptorLength {
    SqlDescriptorFormat format = SqlDescriptorFormat::Original;
    std::uint32_t field_count = 0;
    std::uint32_t actual_bytes = 0;
    std::uint32_t expected_bytes = 0;
    std::string debug() const;
    friend bool operator==(const SqlCallDescriptorLength&, const SqlCallDescriptorLength&) = default;
};

// The length mismatch as the detail a failed CALL result open carries.
class SqlCallDescriptorLengthDetail final : public base::Error {
public:
    explicit SqlCallDescriptorLengthDetail(SqlCallDescriptorLength length) : length_(length) {}
    const SqlCallDescriptorLength& length() const { return length_; }
    std::string display() const override { return length_.debug(); }
    std::string debug() const override { return length_.debug(); }

private:
    SqlCallDescriptorLength length_;
};

// Supplied by the caller and updated by the decoder: the stage reached, the
// length detail of a mismatch, and whether longer Extended formats are admitted
// (the columns of CALL result sets).
struct DescriptorDecodeProgress {
    std::optional<CallResultOpenStage> stage;
    std::optional<SqlCallDescriptorLength> length;
    bool lenient = false;
};

enum class DescriptorShapeCheck : std::uint8_t {
    HeaderLength,
    FixedRegion,
    FieldLength,
    VariableRange,
    VariableLength,
    DuplicateFieldName,
    DuplicateTypeName,
    VariableCoverage,
    TrailingBytes,
    RowWidth,
    VariableHeader,
    VariableRepresentation,
    VariableToken,
    VariableCount,
    VariableCode,
    VariableType,
    VariableWidth,
    VariableDataLength,
    VariableNullability,
    VariableIndicator,
};
std::string_view to_string(DescriptorShapeCheck check);

struct SqlUnsupportedDescriptor {
    bool parameter = false;
    std::uint16_t native_type = 0;
    std::uint32_t byte_length = 0;
    std::uint16_t precision = 0;
    std::uint16_t scale = 0;
    std::uint16_t ccsid = 0;
    friend bool operator==(const SqlUnsupportedDescriptor&, const SqlUnsupportedDescriptor&) = default;
};

namespace failure {
struct Shape {
    DescriptorShapeCheck check;
    std::optional<std::uint32_t> field;
    std::uint64_t actual;
    std::uint64_t expected;
    friend bool operator==(const Shape&, const Shape&) = default;
};
struct FieldCount {
    std::uint32_t count;
    friend bool operator==(const FieldCount&, const FieldCount&) = default;
};
struct RowSize {
    std::uint32_t size;
    friend bool operator==(const RowSize&, const RowSize&) = default;
};
struct Flags {
    std::uint8_t flags;
    friend bool operator==(const Flags&, const Flags&) = default;
};
struct ArrayContext {
    friend bool operator==(const ArrayContext&, const ArrayContext&) = default;
};
struct LobParameter {
    friend bool operator==(const LobParameter&, const LobParameter&) = default;
};
struct Direction {
    std::uint8_t byte;
    friend bool operator==(const Direction&, const Direction&) = default;
};
struct NameLength {
    std::uint32_t length;
    friend bool operator==(const NameLength&, const NameLength&) = default;
};
struct NameEncodingDetails {
    std::uint16_t codepoint;
    std::uint16_t ccsid;
    std::uint16_t effective_ccsid;
    std::uint32_t name_bytes;
    friend bool operator==(const NameEncodingDetails&, const NameEncodingDetails&) = default;
};
struct VariableCodepoint {
    std::uint16_t codepoint;
    friend bool operator==(const VariableCodepoint&, const VariableCodepoint&) = default;
};
}  // namespace failure

using DescriptorFailureDetail =
    std::variant<failure::Shape, failure::FieldCount, failure::RowSize, SqlUnsupportedDescriptor, failure::Flags,
                 failure::ArrayContext, failure::LobParameter, failure::Direction, failure::NameLength,
                 failure::NameEncodingDetails, failure::VariableCodepoint>;

// The detail of a refused descriptor; its text is always the profile sentence.
class SqlDescriptorFailure final : public base::Error {
public:
    explicit SqlDescriptorFailure(DescriptorFailureDetail detail) : detail_(std::move(detail)) {}
    const DescriptorFailureDetail& detail() const { return detail_; }
    std::string display() const override;
    std::string debug() const override;

private:
    DescriptorFailureDetail detail_;
};

ZezuzError descriptor_outside_profile_error(ErrorCategory category, DescriptorFailureDetail detail);
ZezuzError unsupported_descriptor_error(ErrorCategory category, const SqlUnsupportedDescriptor& descriptor);
// The unsupported scalar descriptor an error carries, if any.
const SqlUnsupportedDescriptor* unsupported_descriptor_of(const ZezuzError& error);
// The failure detail carried by an error, if any.
const SqlDescriptorFailure* descriptor_failure_of(const ZezuzError& error);

// Big-endian reads of descriptors and rows; "truncated SQL descriptor/row".
Result<std::uint16_t> read_be_u16(base::ByteSpan buffer, std::size_t offset);
Result<std::uint32_t> read_be_u32(base::ByteSpan buffer, std::size_t offset);

// The description of result columns (or markers) in `reply`. Absent only when
// none is present and `markers` or `allow_empty` is set.
Result<std::optional<SqlDescriptorSet>> decode_descriptors(const wire::SqlReply& reply, bool markers,
                                                           std::uint16_t default_ccsid, bool allow_empty,
                                                           bool call_markers, DescriptorDecodeProgress& progress);
// A non-query preparation must describe no result columns.
Result<void> check_nonquery_columns(const wire::SqlReply& reply, std::uint16_t default_ccsid);
// The Extended marker format of a decoded set.
std::vector<std::uint8_t> extended_marker_format(const SqlDescriptorSet& set);
// Whether a SuperExtended format has a field flagged as an array.
bool any_array_field(base::ByteSpan format);

}  // namespace devoro::sql::query_wire
