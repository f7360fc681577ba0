#pragma once
// Parameter values on their way to the server and CALL outputs on their way
// back: the marker-data block of a prepared statement, the binding of a
// CALL's inputs (plain or with array markers), the change-descriptor request
// of an array CALL, and the decoding of the output parameters a CALL returns.
// Pure functions; every buffer that held parameter values is wiped before it
// is released.

#include "DEVORO/database/src/sql/query_wire/descriptors.hpp"
#include "DEVORO/database/src/sql/types/types.hpp"
#include "DEVORO/database/src/sql/wire/wire.hpp"

#include "base/secure_buffer.hpp"

#include <cstdint>
#include <vector>

namespace devoro::sql::query_wire {

inline constexpr std::size_t kMaxArrayElements = 256;
inline constexpr std::size_t kMaxArrayBinding = 65'536;
inline constexpr std::size_t kMaxVariableOutput = 65'536;

// One input of a CALL: the marker number (from 1) and its value.
struct SqlCallInput {
    std::uint16_t ordinal = 0;
    SqlValue value;
};

// One output or inputOutput parameter a CALL returned.
struct SqlCallOutput {
    SqlValue value;
    std::uint16_t ordinal = 0;
    friend bool operator==(const SqlCallOutput&, const SqlCallOutput&) = default;
};

// The marker-data block of a statement whose markers are all inputs: one row
// of `values`, in marker order.
Result<base::SecureBuffer> encode_marker_data(const SqlDescriptorSet& markers, const std::vector<SqlValue>& values);

// The binding block of a CALL: the plain marker-data block when every marker
// is scalar, the array binding block otherwise.
Result<base::SecureBuffer> bind_call_inputs(const SqlDescriptorSet& markers, const std::vector<SqlCallInput>& inputs);

// The indices (from 0) of the output and inputOutput markers.
std::vector<std::size_t> output_ordinals(const std::vector<SqlParameterDirection>& directions);

// The Protocol descriptor error of an output element whose width or type
// does not fit its marker; the classifier's own error is dropped.
ZezuzError variable_width_failure(std::size_t ordinal, std::uint64_t width, const SqlColumnDescriptor& marker);

// The change-descriptor request of a CALL with array markers: the Extended
// marker format with the widths of the fields actually bound.
Result<wire::SqlRequest> array_call_descriptor_request(const SqlDescriptorSet& markers,
                                                       const std::vector<SqlCallInput>& inputs);

// The output parameters of a CALL's reply, in ordinal order.
Result<std::vector<SqlCallOutput>> decode_call_outputs(const SqlDescriptorSet& markers, const wire::SqlReply& reply);

namespace arrays {

struct ArrayBinding {
    base::SecureBuffer block;
    // One width per marker: the bytes of each bound field (0 for outputs,
    // null arrays and empty arrays).
    std::vector<std::uint32_t> widths;
};

// The array binding block of a CALL; `by_ordinal[i]` is the input of marker i
// (from 0), when one was given.
Result<ArrayBinding> bind_call_arrays(const SqlDescriptorSet& markers, const std::vector<const SqlValue*>& by_ordinal);

}  // namespace arrays

}  // namespace devoro::sql::query_wire
