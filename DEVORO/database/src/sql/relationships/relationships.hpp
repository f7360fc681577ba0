#pragma once
// Which foreign keys link two tables, in either direction: the check of the
// two sides, the one read-only catalog statement that finds both endpoints,
// their constraints and key columns, the strict decoder of its rows into a
// bounded list of relationships with issues, and the JSON report. Names are
// compared as exact bytes on both ends (hex of UTF-8 on the server, bytes
// here). Pure functions.

#include "DEVORO/database/src/sql/exchange/close.hpp"
#include "DEVORO/database/src/sql/metadata/catalog.hpp"
#include "DEVORO/database/src/sql/receipt/receipt.hpp"

#include <boost/json/object.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace devoro::sql::relationships {

using metadata::BoundedCatalogName;
using metadata::CatalogName;

inline constexpr std::size_t kRowLimit = 131;
inline constexpr std::size_t kMaxRelationships = 32;

struct RelationshipSide {
    BoundedCatalogName schema;
    BoundedCatalogName table;
};
struct RelationshipScope {
    std::array<RelationshipSide, 2> sides;
};

struct RelationshipQuery {
    std::string sql;
    std::vector<SqlValue> parameters;
};

struct TableIdentity {
    CatalogName schema;
    CatalogName name;
    friend bool operator==(const TableIdentity&, const TableIdentity&) = default;
};

struct RelationshipEndpoint {
    std::optional<TableIdentity> table;
    std::optional<std::string> tableType;
    std::optional<std::string> fileType;
    std::optional<std::int32_t> columnCount;
    std::uint32_t matchCount = 0;
    bool supported = false;
    std::uint8_t side = 0;
    friend bool operator==(const RelationshipEndpoint&, const RelationshipEndpoint&) = default;
};

struct RelationshipColumnPair {
    std::uint16_t keySequence = 0;
    CatalogName dependent;
    CatalogName referenced;
    friend bool operator==(const RelationshipColumnPair&, const RelationshipColumnPair&) = default;
};

struct TableRelationship {
    std::uint8_t dependentSide = 0;
    CatalogName constraintSchema;
    std::string constraintName;
    CatalogName referencedConstraintSchema;
    std::string referencedConstraintName;
    TableIdentity dependentTable;
    TableIdentity referencedTable;
    std::uint16_t expectedColumnCount = 0;
    std::vector<RelationshipColumnPair> pairs;
    std::string parentKind;
    std::string constraintState;
    // Yes, no, or unknown (absent).
    std::optional<bool> enabled;
    std::optional<bool> checkPending;
    std::string updateRule;
    std::string deleteRule;
    std::string dependentCatalog;
    std::string referencedCatalog;
    friend bool operator==(const TableRelationship&, const TableRelationship&) = default;
};

struct RelationshipIssue {
    std::optional<std::uint8_t> side;
    std::optional<std::string> constraintSchema;
    std::optional<std::string> constraintName;
    std::string reason;
    friend bool operator==(const RelationshipIssue&, const RelationshipIssue&) = default;
};

// Status 0 complete, 1 complete with issues, 2 endpoints not resolved.
struct DecodedRelationships {
    std::array<RelationshipEndpoint, 2> endpoints;
    std::vector<TableRelationship> relationships;
    std::vector<RelationshipIssue> issues;
    std::uint8_t status = 0;
};

struct RelationshipsReport {
    std::optional<std::array<RelationshipEndpoint, 2>> endpoints;
    std::vector<TableRelationship> relationships;
    std::vector<RelationshipIssue> issues;
    std::uint8_t status = 2;
    SqlRequestOutcome outcome = SqlRequestOutcome::NotSent;
    std::optional<ErrorCategory> errorCategory;
    std::string stage;
    std::optional<SqlDiagnostic> diagnostic;
    std::optional<query_wire::DescriptorFailureDetail> descriptorFailure;
    SqlStatementClose cleanup;
    bool closeRequired = false;
};

// One issue record without a side: the constraint's schema and name when it
// concerns one constraint, and the issue's code ("invalidProjection" when the
// rows of a page could not be decoded, "rowLimit").
struct ConstraintNames {
    std::string schema;
    std::string name;
};
RelationshipIssue projection_issue(std::optional<ConstraintNames> names, std::string_view code);

Result<void> check_relationship_scope(const RelationshipScope& scope);
RelationshipQuery relationships_query(const RelationshipScope& scope);

// The endpoint row of `side`.
Result<RelationshipEndpoint> decode_endpoint(const RelationshipScope& scope, const std::vector<SqlValue>& row,
                                             std::uint8_t side);
Result<DecodedRelationships> decode_relationships(const RelationshipScope& scope,
                                                  const std::vector<std::vector<SqlValue>>& rows);

boost::json::object table_identity_to_json(const TableIdentity& table);
boost::json::array endpoints_to_json(const std::array<RelationshipEndpoint, 2>& endpoints);
boost::json::array column_pairs_to_json(const std::vector<RelationshipColumnPair>& pairs);
boost::json::array relationships_to_json(const std::vector<TableRelationship>& relationships);
boost::json::array issues_to_json(const std::vector<RelationshipIssue>& issues);
boost::json::object report_to_json(const RelationshipsReport& report);

}  // namespace devoro::sql::relationships
