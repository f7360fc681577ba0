#pragma once
// What the analysis and completion need of the database client's catalog side:
// temporary schemas, the catalog metadata requests and the outcome of one lookup.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "DEVORO/src/analysis/join_source.hpp"

namespace devoro::sql {

// Why a catalog lookup failed, as the database client that ran it classified
// the failure; completion decides from it whether to retry, give up on the
// lookup or stop using the connection.
enum class CatalogErrorCategory : std::uint8_t {
    Connection,
    Authentication,
    Protocol,
    RemotePath,
    Permission,
    Conflict,
    InvalidInput,
    Unsupported,
    Data,
    Unknown,
};

// A failed catalog lookup: its category and the client's text.
struct CatalogError {
    CatalogErrorCategory category = CatalogErrorCategory::Unknown;
    std::string message;
};

}  // namespace devoro::sql

namespace devoro::sql::metadata {

// SESSION or QTEMP, ASCII letters compared case-insensitively.
bool is_session_schema(std::string_view name);

// The (schema, object) pair of each join source, in order.
std::vector<std::pair<std::string, std::string>> join_source_pairs(std::span<const analysis::JoinSource> sources);

inline constexpr std::uint32_t kMaxMetadataPage = 128;

// How a requested name is meant: its SQL name or its system name.
enum class NameForm : std::uint8_t { Sql = 0, System = 1 };

// A name in a catalog request.
struct BoundedCatalogName {
    NameForm form = NameForm::Sql;
    std::string text;
    friend bool operator==(const BoundedCatalogName&, const BoundedCatalogName&) = default;
};

struct ColumnListRequest {  // tag 0
    std::string schema;
    std::string table;
    std::string column_prefix;
    std::uint32_t option = 0;
    NameForm schema_form = NameForm::Sql;
    NameForm table_form = NameForm::Sql;
    friend bool operator==(const ColumnListRequest&, const ColumnListRequest&) = default;
};
struct SchemaListRequest {  // tag 2
    std::string name_prefix;
    friend bool operator==(const SchemaListRequest&, const SchemaListRequest&) = default;
};
// The objects (tables, views, ...) of one schema.
struct TableListRequest {  // tag 3
    std::string schema;
    std::string name_prefix;
    bool option = false;
    NameForm schema_form = NameForm::Sql;
    friend bool operator==(const TableListRequest&, const TableListRequest&) = default;
};

struct SqlMetadataRequest {
    std::variant<ColumnListRequest, SchemaListRequest, TableListRequest> kind;
    std::uint32_t page_size = kMaxMetadataPage;
    std::optional<std::string> continuation;

    std::uint8_t tag() const;
};

// The refusal text of a request the client must not run, or none.
std::optional<std::string> validate_metadata_request(const SqlMetadataRequest& request);

// Catalog metadata records of a lookup.
struct SchemaRecord {
    std::string name;
    std::string delimited_name;
    std::string system_name;
};
struct TableRecord {
    std::string name;
    std::string delimited_name;
    std::string system_name;
    std::string schema;
    std::string table_type;
};
struct ColumnRecord {
    std::string name;
    std::string delimited_name;
    std::string system_name;
    std::string schema;
    std::string table;
    std::string type_name;
    std::int32_t ordinal_position = 1;
    std::int64_t length = 0;
    std::optional<std::int32_t> numeric_precision;
    std::optional<std::int32_t> numeric_scale;
    bool nullable = true;
};
using MetadataRecord = std::variant<SchemaRecord, TableRecord, ColumnRecord>;

struct MetadataPage {
    std::vector<MetadataRecord> rows;
    bool complete = true;
    std::optional<std::string> continuation;
};

// The state the SQL session reports beside a lookup.
struct CatalogSessionState {
    bool connection_usable = true;       // false: the connection must not be used again
    std::uint8_t transaction_state = 1;  // 0 noCommitment, 1 idle, 2 active, 3 needsRollback, 4 unknown
    std::optional<CatalogErrorCategory> recorded_failure;
};

struct CatalogLookupOutcome {
    std::variant<CatalogError, MetadataPage> result;
    CatalogSessionState state;
};

}  // namespace devoro::sql::metadata
