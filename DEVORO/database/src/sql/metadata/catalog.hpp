#pragma once
// Catalog listings in pages: the one statement of a page (schemas, the
// objects of a schema, or the columns of an object, each row with the key the
// next page continues after), the strict decoder of its rows and the JSON
// form of a page. Names and prefixes never travel as SQL text: they are bound
// as the upper-case hex of their UTF-8 bytes and compared with HEX of the
// catalog column, so matching is exact and byte-wise. Pure functions.

#include "DEVORO/database/src/sql/error.hpp"
#include "DEVORO/database/src/sql/types/types.hpp"

#include "DEVORO/src/sql/metadata/metadata.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace devoro::sql::metadata {

// The statement of one page and its parameter values, in marker order.
struct CatalogQuery {
    std::string sql;
    std::vector<SqlValue> parameters;
};

// A name as the catalog reports it.
struct CatalogName {
    std::string sqlName;
    std::string systemName;
    std::string quotedSqlName;
    friend bool operator==(const CatalogName&, const CatalogName&) = default;
};
CatalogName make_catalog_name(std::string sql_name, std::string system_name);

struct CatalogSchema {
    CatalogName name;
    friend bool operator==(const CatalogSchema&, const CatalogSchema&) = default;
};
struct CatalogTable {
    CatalogName schema;
    CatalogName name;
    std::string tableType;
    friend bool operator==(const CatalogTable&, const CatalogTable&) = default;
};
struct CatalogColumn {
    CatalogName schema;
    CatalogName table;
    CatalogName name;
    std::int32_t ordinalPosition = 1;
    std::string dataType;
    std::int32_t lengthAttribute = 0;
    std::optional<std::int32_t> characterLength;
    std::optional<std::int32_t> octetLength;
    std::optional<std::int32_t> numericPrecision;
    std::optional<std::int32_t> numericRadix;
    std::optional<std::int32_t> scale;
    bool nullable = true;
    std::optional<std::int32_t> ccsid;
    std::optional<std::int32_t> datetimePrecision;
    friend bool operator==(const CatalogColumn&, const CatalogColumn&) = default;
};
using CatalogItem = std::variant<CatalogSchema, CatalogTable, CatalogColumn>;

// One decoded row and the key the next page continues after.
struct CatalogRow {
    CatalogItem object;
    SqlValue key;
};

// Two upper-case hex digits per byte.
std::string hex_text(std::string_view bytes);
// Appends the hex of the name as a parameter and returns the predicate that
// compares the hex of `column` (cast in the name's form) with it.
std::string identity_predicate(std::string_view column, const BoundedCatalogName& name,
                               std::vector<SqlValue>& parameters);

// The rows of a relationships page, checked value by value before they are
// decoded: 38 values a row; values 0 and 1 the integers 0 or 1; values 0, 1,
// 2, 9, 13, 25, 32 and 33 non-negative 32-bit integers (the last five may be
// null); every other value null or a text without NUL of at most 512 bytes
// (value 37: 2,049). A copy of the rows, or "unexpected catalog projection or
// identity" (Data) for the whole page.
Result<std::vector<std::vector<SqlValue>>> check_catalog_rows(const std::vector<std::vector<SqlValue>>& rows);

// Cell readers; any other cell is "unexpected catalog projection or identity" (Data).
Result<std::string> text_cell(const std::vector<SqlValue>& row, std::size_t index);
Result<std::int32_t> non_negative_int_cell(const std::vector<SqlValue>& row, std::size_t index);
// The SQL name at `index` and the system name at `index` + 1, both bounded.
Result<CatalogName> read_catalog_name(const std::vector<SqlValue>& row, std::size_t index);
// "invalid bounded catalog name or prefix" (InvalidInput) unless the text has
// at most `max_chars` characters in at most 4 × `max_chars` bytes, no NUL, and
// is not empty unless `allow_empty`.
Result<void> check_bounded_text(std::string_view text, std::size_t max_chars, bool allow_empty);
Result<void> check_catalog_name(const BoundedCatalogName& name);
// The prefix, page size, names and temporary scopes of a request, in that order.
Result<void> check_metadata_request(const SqlMetadataRequest& request);

// The schema (and object) a request lists, with their forms.
std::optional<BoundedCatalogName> request_schema(const SqlMetadataRequest& request);
std::optional<BoundedCatalogName> request_object(const SqlMetadataRequest& request);
const std::string& request_prefix(const SqlMetadataRequest& request);
// Same kind, names in the same forms, prefix and page size (the continuation is not compared).
bool same_metadata_request(const SqlMetadataRequest& a, const SqlMetadataRequest& b);

CatalogQuery catalog_query_text(const SqlMetadataRequest& request, const std::optional<SqlValue>& after);
// The rows of the page statement, checked against the request; no partial list.
Result<std::vector<CatalogRow>> query_catalog_tables(const SqlMetadataRequest& request,
                                                     const std::vector<std::vector<SqlValue>>& rows,
                                                     const std::optional<SqlValue>& after);
std::vector<CatalogItem> page_items(std::vector<CatalogRow> rows);

boost::json::object catalog_name_to_json(const CatalogName& name);
boost::json::object item_to_json(const CatalogItem& item);
boost::json::array items_to_json(const std::vector<CatalogItem>& items);

}  // namespace devoro::sql::metadata
