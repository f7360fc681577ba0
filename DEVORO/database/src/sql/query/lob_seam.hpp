#pragma once
// Where LOB locators meet the statement operations: the admission of a
// result with LOB columns, the turning of fetched locator cells into values,
// and the release of the locators of a published page. The LOB reader takes
// these over; until it does, a locator cell is refused.

#include "DEVORO/database/src/sql/exchange/session.hpp"

#include <boost/asio/awaitable.hpp>

#include <vector>

namespace devoro::sql::lob {

inline constexpr std::size_t kMaxLocatorColumns = 8;

// A result with LOB columns needs NoCommitment and at most 8 locator columns.
Result<void> admit_lob_result(const query_wire::SqlDescriptorSet& result, bool manual_commitment);
// Whether some column of the result carries LOB locators.
bool has_locator_column(const query_wire::SqlDescriptorSet& result);

// The values of fetched rows whose cells may hold locators of the statement.
boost::asio::awaitable<Result<std::vector<std::vector<SqlValue>>>> materialize_rows(SqlSession& session,
                                                                                    std::vector<SqlRow> rows,
                                                                                    TimePoint deadline);
// Frees the locators the statement still holds once its page is published.
boost::asio::awaitable<Result<void>> release_pending_locators(SqlSession& session, TimePoint deadline);

}  // namespace devoro::sql::lob
