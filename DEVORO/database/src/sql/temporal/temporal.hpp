#pragma once
// DATE, TIME and TIMESTAMP values: the canonical texts the client carries
// (YYYY-MM-DD, HH:MM:SS, YYYY-MM-DD HH:MM:SS[.f...]) and the native character
// fields the server exchanges (HH.MM.SS, YYYY-MM-DD-HH.MM.SS[.f...]).

#include "DEVORO/database/src/sql/types/types.hpp"

#include "base/bytes.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace devoro::sql::temporal {

// Succeeds for the canonical text of `type` that names a real date or time.
Result<void> parse_temporal(std::string_view text, SqlType type);
// The width of the class (10, 8, 19 or 21 to 32) and a CCSID that carries
// "0123456789-.:" one byte each.
Result<void> check_temporal_descriptor(SqlType type, std::uint32_t width, std::uint16_t encoding_ccsid);
Result<SqlValue> decode_temporal_field(base::ByteSpan field, const SqlColumnDescriptor& descriptor);
// The same value written over `out`, reusing its text's storage.
Result<void> decode_temporal_field_into(base::ByteSpan field, const SqlColumnDescriptor& descriptor, SqlValue& out);
Result<std::vector<std::uint8_t>> encode_temporal_parameter(std::string_view text,
                                                            const SqlColumnDescriptor& descriptor);

}  // namespace devoro::sql::temporal
