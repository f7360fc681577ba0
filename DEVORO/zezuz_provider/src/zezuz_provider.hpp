#pragma once
// The catalog provider on the host-server client: it turns the outcome of a
// catalog query (metadata rows or the client's error) into the lookup result of
// one need an analysis declared, and asks for each need's metadata.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "DEVORO/src/analysis/analysis.hpp"
#include "DEVORO/src/catalog_lookup/catalog_lookup.hpp"
#include "DEVORO/src/sql/metadata/metadata.hpp"
#include "ZEZUZ/src/error/error.hpp"

namespace devoro::zezuz_provider {

using catalog_lookup::CatalogLookupResult;
using catalog_lookup::CatalogRow;
using catalog_lookup::LookupStatus;
using catalog_lookup::ProviderInternalError;

// The catalog error of a failed query: the client's category and text.
sql::CatalogError catalog_error(const zezuz::ZezuzError& error);

// The result of one need from the outcome of its catalog query, with the failure
// code of a projection or row check (none on success) and whether the session
// should treat the lookup as a failure of the connection or its rows.
struct ProviderOutcome {
    CatalogLookupResult result;
    std::optional<std::uint8_t> code;
    bool flag = false;
};
std::expected<ProviderOutcome, ProviderInternalError> lookup_result_from_outcome(
    const analysis::StatementAnalysis& analysis, const analysis::CatalogNeed& need,
    const sql::metadata::CatalogLookupOutcome& outcome, bool rows_untrusted);

struct ProjectedRows {
    std::vector<CatalogRow> rows;
    LookupStatus status = LookupStatus::Complete;
};
std::expected<ProjectedRows, std::uint8_t> project_catalog_rows(const analysis::CatalogNeed& need,
                                                                const sql::metadata::MetadataPage& page);

// Name 1-512 bytes, at most 128 characters, no NUL, LF or CR; delimited text
// matching the name; system name 1-40 bytes, at most 10 characters, no NUL.
bool is_valid_catalog_name(std::string_view name, std::string_view delimited_name, std::string_view system_name);

sql::metadata::SqlMetadataRequest metadata_request_for_need(const analysis::CatalogNeed& need);

// The single-line detail of a column record.
std::string column_detail(const sql::metadata::ColumnRecord& column);
}  // namespace devoro::zezuz_provider
