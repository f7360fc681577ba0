#pragma once
// LOB values of results: the bounded LOB profile of a result, the contents of
// an inline LOB field, the requests that read a locator's value and free it,
// the checks of their replies, and the reading of every locator of a fetched
// batch into ordinary values. At most 16,384 bytes per LOB value, 8 locator
// columns per result and 8 pending locators per statement.

#include "DEVORO/database/src/sql/codec/codec.hpp"
#include "DEVORO/database/src/sql/exchange/session.hpp"
#include "DEVORO/database/src/sql/query_wire/budget.hpp"
#include "DEVORO/database/src/sql/query_wire/descriptors.hpp"
#include "DEVORO/database/src/sql/query_wire/rows.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace devoro::sql::lob {

inline constexpr std::size_t kMaxLocatorColumns = 8;
// The flag of a pending locator whose free request was (or is being) sent.
inline constexpr std::uint8_t kReleaseAttempted = 0x01;

// The number of locator columns of a result, or its refusal: LOB columns under
// a manual unit of work, more than 8 locator columns.
Result<std::size_t> admit_lob_result(const query_wire::SqlDescriptorSet& result, bool manual_commitment);
// The 0-based index of the first locator column, if any.
std::optional<std::size_t> first_locator_column(const query_wire::SqlDescriptorSet& result);

// Reads `requested` characters of a locator's value (0: only its current length).
wire::SqlRequest retrieve_lob_request(std::uint32_t locator, std::uint32_t column_ordinal, std::uint32_t requested);
wire::SqlRequest free_lob_request(std::uint32_t locator);

// The current length in characters a retrieve reply carries.
Result<std::uint64_t> read_current_length(const wire::SqlReply& reply);
// The contents of a retrieve reply of `requested` characters, a view into the reply.
Result<base::ByteSpan> read_lob_contents(const wire::SqlReply& reply, std::uint64_t requested,
                                         const SqlColumnDescriptor& column);
// LOB bytes as the column's value: bytes for BLOB and CCSID 65535, else text.
Result<SqlValue> decode_lob_payload(base::ByteSpan bytes, const SqlColumnDescriptor& column);

// Replaces every pending locator of the rows by the value it names: all
// locators of a row are probed for their length first, then read whole.
boost::asio::awaitable<Result<std::vector<std::vector<SqlValue>>>> materialize_rows(
    SqlSession& session, std::vector<SqlRow> rows, const query_wire::SqlDescriptorSet& result, TimePoint deadline);

// Frees every pending locator of the current statement once; an entry already
// attempted is never sent again. The list is emptied when all were freed.
boost::asio::awaitable<Result<void>> release_pending_locators(SqlSession& session, TimePoint deadline);

}  // namespace devoro::sql::lob
