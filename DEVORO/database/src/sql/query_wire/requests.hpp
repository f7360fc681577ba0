#pragma once
// The requests of statement operations (prepare, execute, open of a prepared
// query, fetch, change of the marker descriptor), the marker data appended to
// them, and the reply look-ups those operations share. Pure functions.

#include "DEVORO/database/src/sql/query_wire/descriptors.hpp"
#include "DEVORO/database/src/sql/query_wire/rows.hpp"
#include "DEVORO/database/src/sql/wire/wire.hpp"

#include "base/secure_buffer.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace devoro::sql::query_wire {

// Statement types of prepare, open and execute requests.
inline constexpr std::uint16_t kAutomaticStatement = 0;
inline constexpr std::uint16_t kOtherStatement = 1;
inline constexpr std::uint16_t kQueryStatement = 2;
inline constexpr std::uint16_t kCallStatement = 3;

// Appends the marker data (0x3814, then 0x382F, 0x381F or 0x3811) when both a
// marker set and data are given; the data buffer is wiped and released in every case.
void push_marker_data(wire::SqlRequest& request, const SqlDescriptorSet* markers,
                      std::optional<base::SecureBuffer> data);
wire::SqlRequest execute_request(const SqlDescriptorSet* markers, std::optional<base::SecureBuffer> data,
                                 std::uint16_t statement_type);
Result<wire::SqlRequest> prepare_request(std::string_view text, std::uint16_t statement_type);
// The open of a prepared query: the open-cursor base, the statement type, the marker data.
wire::SqlRequest push_statement_type_and_markers(const SqlDescriptorSet* markers,
                                                 std::optional<base::SecureBuffer> data, std::uint16_t statement_type);
// The fetch of up to `rows` rows.
wire::SqlRequest fetch_request(std::uint32_t rows);
// The change of the marker descriptor before an execute or open with marker data.
wire::SqlRequest change_descriptor_request(const SqlDescriptorSet& markers);

bool reply_has_statement_output(const wire::SqlReply& reply);
const std::vector<std::uint8_t>* reply_parameter(const wire::SqlReply& reply, std::uint16_t code_point);
// The result columns of a reply, the server's diagnostic attached on failure.
Result<std::optional<SqlDescriptorSet>> decode_result_descriptors(const wire::SqlReply& reply, std::uint16_t ccsid);
Result<std::vector<SqlRow>> decode_rows_without_locators(const SqlDescriptorSet& set, const wire::SqlReply& reply,
                                                         std::uint64_t rows);

}  // namespace devoro::sql::query_wire
