/*
 * Translates between the needs of an analysis and the metadata layer, in both directions.
 * metadata_request_for_need turns a need into a page request, and lookup_result_from_outcome turns
 * the answer into a lookup result. The latter first rules out errors and bad session states, then
 * has project_catalog_rows check and convert the records, and finally passes the rows through the
 * admission and row checks of catalog_lookup. Nothing here keeps state between calls; the flag in
 * the outcome tells the caller whether to stop using the session.
 */
#include "DEVORO/zezuz_provider/src/zezuz_provider.hpp"

namespace devoro::zezuz_provider {

using analysis::CatalogNeed;
using analysis::StatementAnalysis;
namespace md = sql::metadata;

namespace {

using catalog_lookup::admit_catalog_need;
using catalog_lookup::empty_lookup_result;
using catalog_lookup::kLookupRowLimit;

// The switch has no default, so compilers that warn about unhandled enumerators can point out a
// new one. The return after it covers values outside the enumeration.
sql::CatalogErrorCategory category_of(zezuz::ErrorCategory category) {
    using From = zezuz::ErrorCategory;
    using To = sql::CatalogErrorCategory;
    switch (category) {
        case From::Connection:
            return To::Connection;
        case From::Authentication:
            return To::Authentication;
        case From::Protocol:
            return To::Protocol;
        case From::RemotePath:
            return To::RemotePath;
        case From::Permission:
            return To::Permission;
        case From::Conflict:
            return To::Conflict;
        case From::InvalidInput:
            return To::InvalidInput;
        case From::Unsupported:
            return To::Unsupported;
        case From::Data:
            return To::Data;
        case From::Unknown:
            return To::Unknown;
    }
    return To::Unknown;
}

// Finds C0 controls, DEL and C1 controls in UTF-8 text. The bytes C2 85 are caught, while C2 A0, a
// no-break space, passes. In valid UTF-8 the byte after C2 is at least 80, so testing the upper
// end is enough.
bool has_control(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // U+0080..U+009F are encoded as C2 80 .. C2 9F.
        if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return true;
    }
    return false;
}

// Rejects values out of range before column_detail prints them. Precision and scale are tested
// just when present, and both may be 0 to 63.
bool bounded_column(const md::ColumnRecord& c) {
    if (c.ordinal_position < 1 || c.ordinal_position > 8000) return false;
    if (c.length < 0 || c.length > 2147483647) return false;
    if (c.numeric_precision && (*c.numeric_precision < 0 || *c.numeric_precision > 63)) return false;
    if (c.numeric_scale && (*c.numeric_scale < 0 || *c.numeric_scale > 63)) return false;
    // Control characters are refused because the type name becomes part of a single-line detail.
    return !c.type_name.empty() && c.type_name.size() <= 128 && !has_control(c.type_name);
}

// Sets the flag together with CloseRequired, for the categories after which the connection can't
// be relied on. The default takes in Authentication, RemotePath, Permission, InvalidInput and
// Data, and also values outside the enumeration, which therefore give Failed without the flag.
LookupStatus status_for_category(sql::CatalogErrorCategory category, bool& flag) {
    using ErrorCategory = sql::CatalogErrorCategory;
    flag = false;
    switch (category) {
        case ErrorCategory::Connection:
        case ErrorCategory::Protocol:
        case ErrorCategory::Unknown:
            flag = true;
            return LookupStatus::CloseRequired;
        case ErrorCategory::Conflict:
            return LookupStatus::Busy;
        case ErrorCategory::Unsupported:
            return LookupStatus::Unsupported;
        default:
            return LookupStatus::Failed;
    }
}

}  // namespace

sql::CatalogError catalog_error(const zezuz::ZezuzError& error) {
    return sql::CatalogError{category_of(error.category()), error.display()};
}

// Rebuilds the delimited form from the name and requires an exact match, doubling inner quotes:
// A"B must come with "A""B". A mismatch means that the two texts do not name the same object.
bool is_valid_catalog_name(std::string_view name, std::string_view delimited_name, std::string_view system_name) {
    if (!scope::is_usable_name(name)) return false;
    std::string delimited = "\"";
    for (char c : name) {
        delimited.push_back(c);
        if (c == '"') delimited.push_back('"');
    }
    delimited.push_back('"');
    if (delimited != delimited_name) return false;
    // Both limits are needed, as they count different things: ten characters of four UTF-8 bytes
    // take exactly 40 bytes.
    return !system_name.empty() && system_name.size() <= 40 && scope::character_count(system_name) <= 10 &&
           system_name.find('\0') == std::string_view::npos;
}

// Precision takes priority over length, and a scale without a precision is left out. DECIMAL with
// precision 9 and scale 2 gives "DECIMAL(9, 2)"; CHAR with length 10 that is not nullable gives
// "CHAR(10) NOT NULL"; length 0 without precision leaves the bare type.
std::string column_detail(const md::ColumnRecord& c) {
    std::string detail = c.type_name;
    if (c.numeric_precision) {
        detail += "(" + std::to_string(*c.numeric_precision);
        if (c.numeric_scale) detail += ", " + std::to_string(*c.numeric_scale);
        detail += ")";
    } else if (c.length > 0) {
        detail += "(" + std::to_string(c.length) + ")";
    }
    if (!c.nullable) detail += " NOT NULL";
    return detail;
}

// One bad record refuses the whole page. The error is 0 for a page with too many rows or
// contradictory paging, 1 for a record of the wrong kind or with invalid fields, and 2 for a
// record from another schema or table.
std::expected<ProjectedRows, std::uint8_t> project_catalog_rows(const CatalogNeed& need, const md::MetadataPage& page) {
    if (page.rows.size() > kLookupRowLimit) return std::unexpected(std::uint8_t{0});
    if (page.complete && page.continuation) return std::unexpected(std::uint8_t{0});
    ProjectedRows out;
    out.status = page.complete ? LookupStatus::Complete : LookupStatus::Incomplete;
    for (const auto& record : page.rows) {
        if (std::holds_alternative<analysis::SchemaNeed>(need)) {
            const auto* s = std::get_if<md::SchemaRecord>(&record);
            if (!s) return std::unexpected(std::uint8_t{1});
            // The size test narrows the match on the system name to five-byte names such as QTEMP;
            // the SQL name is tested without that limit.
            const bool qtemp_system = s->system_name.size() == 5 && md::is_session_schema(s->system_name);
            if (md::is_session_schema(s->name) || qtemp_system ||
                !is_valid_catalog_name(s->name, s->delimited_name, s->system_name)) {
                return std::unexpected(std::uint8_t{1});
            }
            out.rows.push_back(CatalogRow{s->name, std::nullopt});
        } else if (const auto* object = std::get_if<analysis::ObjectNeed>(&need)) {
            const auto* t = std::get_if<md::TableRecord>(&record);
            if (!t) return std::unexpected(std::uint8_t{1});
            if (t->schema != object->schema) return std::unexpected(std::uint8_t{2});
            // The type must be one printable ASCII character, since it is shown in the detail as
            // it is.
            if (!is_valid_catalog_name(t->name, t->delimited_name, t->system_name) || t->table_type.size() != 1 ||
                t->table_type[0] < 32 || t->table_type[0] > 126) {
                return std::unexpected(std::uint8_t{1});
            }
            out.rows.push_back(CatalogRow{t->name, "Catalog table type " + t->table_type});
        } else {
            const auto& column_need = std::get<analysis::ColumnNeed>(need);
            const auto* c = std::get_if<md::ColumnRecord>(&record);
            if (!c) return std::unexpected(std::uint8_t{1});
            if (c->schema != column_need.schema || c->table != column_need.object)
                return std::unexpected(std::uint8_t{2});
            if (!is_valid_catalog_name(c->name, c->delimited_name, c->system_name) || !bounded_column(*c))
                return std::unexpected(std::uint8_t{1});
            out.rows.push_back(CatalogRow{c->name, column_detail(*c)});
        }
    }
    return out;
}

// The order of the tests matters. An error outcome holds no page, so it must leave before std::get
// reads one, and session failures are settled before the rows are looked at. Apart from an
// internal error, each failure gives a result without rows.
std::expected<ProviderOutcome, ProviderInternalError> lookup_result_from_outcome(
    const StatementAnalysis& analysis, const CatalogNeed& need, const md::CatalogLookupOutcome& outcome,
    bool rows_untrusted) {
    auto empty = [&](LookupStatus status, std::optional<std::uint8_t> code,
                     bool flag) -> std::expected<ProviderOutcome, ProviderInternalError> {
        auto result = empty_lookup_result(analysis, need, status);
        if (!result) return std::unexpected(result.error());
        return ProviderOutcome{std::move(*result), code, flag};
    };
    if (const auto* error = std::get_if<sql::CatalogError>(&outcome.result)) {
        bool flag = false;
        LookupStatus status = status_for_category(error->category, flag);
        return empty(status, std::nullopt, flag);
    }
    const auto& state = outcome.state;
    if (!state.connection_usable || state.transaction_state == 4)
        return empty(LookupStatus::CloseRequired, std::nullopt, true);
    if (state.recorded_failure) {
        bool flag = false;
        LookupStatus status = status_for_category(*state.recorded_failure, flag);
        // The connection has already been found usable here, so a recorded Protocol failure
        // becomes Failed without the flag, while a recorded Conflict stays Busy.
        if (status == LookupStatus::CloseRequired) status = LookupStatus::Failed;
        return empty(status, std::nullopt, false);
    }
    if (state.transaction_state == 3 || rows_untrusted) return empty(LookupStatus::Failed, std::nullopt, true);

    const auto& page = std::get<md::MetadataPage>(outcome.result);
    auto projected = project_catalog_rows(need, page);
    if (!projected) return empty(LookupStatus::Failed, projected.error(), true);
    auto result = admit_catalog_need(analysis, need, std::move(projected->rows), projected->status);
    if (!result)
        return std::unexpected(
            ProviderInternalError{"internal error: provider projects only the immutable analysis's own needs"});
    // Covers what the projection does not look at, such as a repeated name or one outside the
    // prefix of the need; both come back with code 1.
    if (!catalog_lookup::validate_lookup_rows(*result, kLookupRowLimit))
        return empty(LookupStatus::Failed, std::uint8_t{1}, true);
    return ProviderOutcome{std::move(*result), std::nullopt, false};
}

// Builds the request without validating it. The page size is the maximum, which
// run_catalog_lookups lowers when it collects items.
md::SqlMetadataRequest metadata_request_for_need(const CatalogNeed& need) {
    md::SqlMetadataRequest request;
    if (const auto* s = std::get_if<analysis::SchemaNeed>(&need)) {
        request.kind = md::SchemaListRequest{s->prefix};
    } else if (const auto* o = std::get_if<analysis::ObjectNeed>(&need)) {
        request.kind = md::TableListRequest{o->schema, o->prefix, false};
    } else {
        const auto& c = std::get<analysis::ColumnNeed>(need);
        request.kind = md::ColumnListRequest{c.schema, c.object, c.prefix, 0};
    }
    request.page_size = md::kMaxMetadataPage;
    return request;
}

}  // namespace devoro::zezuz_provider
