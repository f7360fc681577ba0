#pragma once
// Catalog listings one bounded page at a time on a session: the checks of the
// request and the session, one catalog statement with bound names, at most a
// page and one row collected within a byte bound, a receipt of what reached
// the server and what was cleaned up, and a one-use continuation held by the
// session (good for 60 seconds and only while no other request was exchanged).

#include "DEVORO/database/src/sql/metadata/catalog.hpp"
#include "DEVORO/database/src/sql/receipt/receipt.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace devoro::sql {

// Where the next page of a listing continues: after the key of the last item
// of the page it continues, for the same request, until it expires or another
// request is exchanged on the session.
struct MetadataContinuation {
    SqlValue key;
    TimePoint expires{};
    metadata::SqlMetadataRequest request;
    std::string token;
    std::uint32_t correlation = 0;
};

}  // namespace devoro::sql

namespace devoro::sql::metadata {

inline constexpr Duration kContinuationLifetime = std::chrono::seconds(60);
inline constexpr std::uint64_t kCollectionBytes = 1'048'576;
inline constexpr std::size_t kMaxPublishedPage = 1'048'576;

struct SqlMetadataPage {
    std::vector<CatalogItem> items;
    bool complete = true;
    std::optional<std::string> continuation;
};

struct SqlMetadataReceipt : SqlStepReceipt {
    bool close_required = false;
};

struct SqlMetadataResult {
    std::optional<SqlMetadataPage> page;
    SqlMetadataReceipt receipt;
};

Result<void> check_metadata_session(const SqlSession& session);

// Decodes the collected rows and answers how many rows it decoded.
using MetadataRowDecoder = std::function<Result<std::size_t>(const std::vector<std::vector<SqlValue>>& rows)>;

// Prepares, executes and fetches at most `row_limit` rows of one catalog
// statement and hands them to `decoder`. `stage` names the step reached;
// `acknowledged` is set once the last fetch was answered.
boost::asio::awaitable<Result<void>> collect_metadata_page(SqlSession& session, std::string_view text,
                                                           std::vector<SqlValue> parameters, std::size_t row_limit,
                                                           const MetadataRowDecoder& decoder, std::string& stage,
                                                           bool& acknowledged);

// One page of a listing. An error only for refusals before anything is
// sent; once the statement started, every outcome is a result.
boost::asio::awaitable<Result<SqlMetadataResult>> run_metadata_request(SqlSession& session, SqlMetadataRequest request);

// {"complete", "continuation", "excludedSchemas", "items", "scope"}.
boost::json::object page_to_json(const SqlMetadataPage& page);
// The receipt's fields and the page (null when absent).
boost::json::object outcome_to_json(const SqlMetadataResult& result);

}  // namespace devoro::sql::metadata
