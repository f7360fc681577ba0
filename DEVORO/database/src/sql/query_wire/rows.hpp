#pragma once
// Result rows: a result-data block checked against its descriptor set and
// turned into rows of cells (a value, or a LOB locator still to be read),
// and the pages of a query result with their JSON form.

#include "DEVORO/database/src/sql/query_wire/descriptors.hpp"
#include "DEVORO/database/src/sql/types/types.hpp"
#include "DEVORO/database/src/sql/wire/wire.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <variant>
#include <vector>

namespace devoro::sql {

// A locator the server sent in place of a LOB value, with its 1-based column.
struct PendingLocator {
    std::uint64_t ordinal = 0;
    std::uint32_t locator = 0;
    friend bool operator==(const PendingLocator&, const PendingLocator&) = default;
};

using SqlRowCell = std::variant<SqlValue, PendingLocator>;
using SqlRow = std::vector<SqlRowCell>;

// The distinct locators of one open result, at most 8.
struct PendingLocatorList {
    static constexpr std::size_t kMaxLocators = 8;
    struct Entry {
        std::uint32_t locator = 0;
        std::uint8_t flags = 0;
    };
    std::vector<Entry> entries;
};

enum class PageLimit : std::uint8_t { None, Rows, Bytes };

struct SqlResultPage {
    std::vector<std::vector<SqlValue>> rows;
    bool endOfData = false;
    PageLimit limitReached = PageLimit::None;
};

}  // namespace devoro::sql

namespace devoro::sql::lob {

// Whether a column carries LOB locators rather than values.
bool is_locator_type(std::uint16_t native_type);
// clob, dbclob, xml and blob.
bool is_lob_kind(SqlType type);
// One cell of a row: a pending locator, an inline LOB, or a scalar value.
Result<SqlRowCell> decode_lob_value(base::ByteSpan field, const SqlColumnDescriptor& column, std::uint64_t ordinal,
                                    PendingLocatorList& locators);

}  // namespace devoro::sql::lob

namespace devoro::sql::query_wire {

// The rows of a reply's result data (none for a reply that only says the end
// of the data was reached).
Result<std::vector<SqlRow>> decode_result_data(const SqlDescriptorSet& set, const wire::SqlReply& reply,
                                               std::uint64_t max_rows, PendingLocatorList& locators);
// The rows of a result without locator columns decoded into `rows`, whose
// rows and values keep their storage from page to page (it holds exactly the
// block's rows afterwards, and is unspecified on failure). Gives the summed
// JSON size of the rows (types::row_json_size of each).
Result<std::uint64_t> decode_rows_into(const SqlDescriptorSet& set, const wire::SqlReply& reply, std::uint64_t max_rows,
                                       std::vector<std::vector<SqlValue>>& rows);

}  // namespace devoro::sql::query_wire

namespace devoro::sql::types {

// The tagged JSON object of a value. Floating patterns are written as "0x"
// and upper-case hexadecimal digits, the form the value reader takes back.
boost::json::value value_to_json(const SqlValue& value);
boost::json::array values_to_json(const std::vector<SqlValue>& values);
boost::json::array rows_to_json(const std::vector<std::vector<SqlValue>>& rows);
boost::json::value page_to_json(const SqlResultPage& page);

// The length of the serialized JSON text of value_to_json, a row's
// values_to_json and page_to_json, counted without building it (a page's
// size is checked against its byte budgets on every fetch). The page form
// takes the summed sizes of its rows.
std::uint64_t value_json_size(const SqlValue& value);
std::uint64_t row_json_size(const std::vector<SqlValue>& row);
std::uint64_t page_json_size(bool end_of_data, PageLimit limit, std::uint64_t row_count, std::uint64_t rows_size);
std::uint64_t page_json_size(const SqlResultPage& page);

}  // namespace devoro::sql::types
