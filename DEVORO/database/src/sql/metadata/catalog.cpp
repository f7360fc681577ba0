/*
 * Builds the catalog query that lists schemas, tables or columns, and turns its rows into typed
 * items and JSON once they pass strict checks. check_metadata_request comes first, because
 * catalog_query_text does not repeat its limits. query_catalog_tables then reads cells by
 * position, so the projection of the query and the indexes of the reader must change together.
 * Each decoded row carries a key, and a key handed back as `after` continues the listing behind
 * that row. Names are matched as hex text of their UTF-8 bytes.
 */
#include "DEVORO/database/src/sql/metadata/catalog.hpp"

#include "DEVORO/database/src/sql/environment/readback.hpp"

#include "DEVORO/src/scope/scope.hpp"

#include "base/bytes.hpp"

#include <fmt/format.h>

namespace devoro::sql::metadata {
namespace {

// One text serves every mismatch in returned rows, so the error does not tell which check failed.
constexpr std::string_view kUnexpected = "unexpected catalog projection or identity";
constexpr std::string_view kInvalidName = "invalid bounded catalog name or prefix";

ZezuzError unexpected_row() { return new_zezuz_error(ErrorCategory::Data, std::string(kUnexpected)); }

// CCSID 1208 is UTF-8, where a character takes up to four bytes: 512 bytes hold the 128 characters
// allowed for an SQL name.
std::string sql_cast(std::string_view column) { return fmt::format("CAST({} AS VARCHAR(512) CCSID 1208)", column); }
// Trailing blanks are cut so that the name compares equal to the requested text. 40 bytes hold the
// 10 characters allowed for a system name.
std::string system_cast(std::string_view column) {
    return fmt::format("CAST(RTRIM({}) AS VARCHAR(40) CCSID 1208)", column);
}
// Two digits per byte turn the 512 bytes of a cast name into at most 1,024. The name AB becomes
// 4142, and comparing digits compares exact bytes.
std::string hex_key(std::string_view cast) { return fmt::format("CAST(HEX({}) AS VARCHAR(1024) CCSID 1208)", cast); }
// The marker is cast to the type hex_key produces, so both sides of a comparison agree.
constexpr std::string_view kHexParameter = "CAST(? AS VARCHAR(1024) CCSID 1208)";

SqlValue text_value(std::string text) { return SqlValue::of_text(SqlValue::Kind::Text, std::move(text)); }

enum class Kind : std::uint8_t { Schemas, Tables, Columns };
Kind kind_of(const SqlMetadataRequest& request) {
    if (std::holds_alternative<SchemaListRequest>(request.kind)) return Kind::Schemas;
    if (std::holds_alternative<TableListRequest>(request.kind)) return Kind::Tables;
    // Whatever is neither a schema nor a table list counts as a column list, so a new request
    // alternative needs its own test above.
    return Kind::Columns;
}

// A name of the catalog must equal the requested one in the requested form.
bool names_match(const CatalogName& name, const BoundedCatalogName& requested) {
    // Only the form the request used is compared; the other name of the pair is not looked at.
    return (requested.form == NameForm::System ? name.systemName : name.sqlName) == requested.text;
}

Result<std::optional<std::int32_t>> optional_int_cell(const std::vector<SqlValue>& row, std::size_t index) {
    // Null is a valid absent value here. A missing cell or one of another kind falls through to
    // the strict reader, which refuses it.
    if (index < row.size() && row[index].kind == SqlValue::Kind::Null) return std::optional<std::int32_t>{};
    auto value = non_negative_int_cell(row, index);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<std::int32_t>(*value);
}

// The name of the listed object itself, not of its schema or table. The result refers into the
// item and ends with it.
const std::string& own_name(const CatalogItem& item) {
    if (const auto* s = std::get_if<CatalogSchema>(&item)) return s->name.sqlName;
    if (const auto* t = std::get_if<CatalogTable>(&item)) return t->name.sqlName;
    return std::get<CatalogColumn>(item).name.sqlName;
}

boost::json::value optional_number(const std::optional<std::int32_t>& v) {
    // An absent number is written as null, so its key stays in the object.
    return v ? boost::json::value(*v) : boost::json::value(nullptr);
}

}  // namespace

CatalogName make_catalog_name(std::string sql_name, std::string system_name) {
    // The quoted form must be built before the next line moves the name away.
    std::string quoted = "\"" + double_quotes(sql_name, '"') + "\"";
    return CatalogName{std::move(sql_name), std::move(system_name), std::move(quoted)};
}

// Upper case matches the digits the host's HEX function returns; lower-case digits would not
// compare equal.
std::string hex_text(std::string_view bytes) { return base::to_hex(bytes, base::HexCase::Upper); }

// Adds one parameter for the one marker in the returned text. Calls must therefore follow the
// order in which their predicates appear in the statement. The column passed in has to be the one
// that holds the form of `name`.
std::string identity_predicate(std::string_view column, const BoundedCatalogName& name,
                               std::vector<SqlValue>& parameters) {
    parameters.push_back(text_value(hex_text(name.text)));
    const std::string cast = name.form == NameForm::System ? system_cast(column) : sql_cast(column);
    return fmt::format("{} = {}", hex_key(cast), kHexParameter);
}

// Checks rows of a fixed 38-cell projection, unlike the narrower ones read by
// query_catalog_tables. The first bad cell refuses the whole set; otherwise the rows come back as
// an unchanged copy.
Result<std::vector<std::vector<SqlValue>>> check_catalog_rows(const std::vector<std::vector<SqlValue>>& rows) {
    constexpr std::size_t kWidth = 38;
    constexpr std::size_t kKeyIndex = 37;
    const auto integer_at = [](std::size_t i) {
        return i == 0 || i == 1 || i == 2 || i == 9 || i == 13 || i == 25 || i == 32 || i == 33;
    };
    // Positions 0, 1 and 2 are the integers that may not be null.
    const auto nullable_integer_at = [](std::size_t i) { return i == 9 || i == 13 || i == 25 || i == 32 || i == 33; };
    for (const auto& row : rows) {
        if (row.size() != kWidth) return std::unexpected(unexpected_row());
        for (std::size_t i = 0; i < kWidth; ++i) {
            const SqlValue& v = row[i];
            if (integer_at(i)) {
                if (v.kind == SqlValue::Kind::Null && nullable_integer_at(i)) continue;
                if (v.kind != SqlValue::Kind::Int32 || v.integer() < 0) return std::unexpected(unexpected_row());
                // The first two cells are flags and hold 0 or 1 only.
                if (i <= 1 && v.integer() > 1) return std::unexpected(unexpected_row());
                continue;
            }
            if (v.kind == SqlValue::Kind::Null) continue;
            // The last cell has its own, larger limit; other text cells end at 512 bytes. Text
            // cells may be null, and a zero byte is refused in each.
            const std::size_t limit = i == kKeyIndex ? 2'049 : 512;
            if (v.kind != SqlValue::Kind::Text || v.text().size() > limit ||
                v.text().find('\0') != std::string::npos)
                return std::unexpected(unexpected_row());
        }
    }
    return rows;
}

Result<std::string> text_cell(const std::vector<SqlValue>& row, std::size_t index) {
    // A null cell has another kind and is refused as well, so this suits mandatory text only.
    if (index >= row.size() || row[index].kind != SqlValue::Kind::Text) return std::unexpected(unexpected_row());
    return row[index].text();
}

Result<std::int32_t> non_negative_int_cell(const std::vector<SqlValue>& row, std::size_t index) {
    if (index >= row.size() || row[index].kind != SqlValue::Kind::Int32 || row[index].integer() < 0)
        return std::unexpected(unexpected_row());
    return static_cast<std::int32_t>(row[index].integer());
}

// Takes two neighbouring cells, the SQL name and then the system name, so the projection must keep
// each pair together in that order.
Result<CatalogName> read_catalog_name(const std::vector<SqlValue>& row, std::size_t index) {
    auto sql_name = text_cell(row, index);
    if (!sql_name) return std::unexpected(std::move(sql_name.error()));
    auto system_name = text_cell(row, index + 1);
    if (!system_name) return std::unexpected(std::move(system_name.error()));
    // The bounds checker reports InvalidInput, which fits a caller's name. These names come from
    // the host, so its error is replaced by the Data refusal.
    if (!check_bounded_text(*sql_name, 128, false) || !check_bounded_text(*system_name, 10, false) ||
        system_name->size() > 40)
        return std::unexpected(unexpected_row());
    return make_catalog_name(std::move(*sql_name), std::move(*system_name));
}

Result<void> check_bounded_text(std::string_view text, std::size_t max_chars, bool allow_empty) {
    // The byte limit is tested before the characters are counted, so the count runs on short text
    // only. With a limit of 10, ten four-byte characters (40 bytes) pass, while eleven ASCII
    // letters pass the byte test and fail the count.
    if ((text.empty() && !allow_empty) || text.size() > 4 * max_chars || scope::character_count(text) > max_chars ||
        text.find('\0') != std::string_view::npos)
        return std::unexpected(new_zezuz_error(ErrorCategory::InvalidInput, std::string(kInvalidName)));
    return {};
}

Result<void> check_catalog_name(const BoundedCatalogName& name) {
    if (name.form == NameForm::System) {
        if (name.text.size() > 40)
            return std::unexpected(new_zezuz_error(ErrorCategory::InvalidInput, std::string(kInvalidName)));
        return check_bounded_text(name.text, 10, false);
    }
    return check_bounded_text(name.text, 128, false);
}

// A schema list is not confined to a schema and yields nothing. catalog_query_text and the row
// checks dereference the result for the other two kinds without a test.
std::optional<BoundedCatalogName> request_schema(const SqlMetadataRequest& request) {
    if (const auto* t = std::get_if<TableListRequest>(&request.kind))
        return BoundedCatalogName{t->schema_form, t->schema};
    if (const auto* c = std::get_if<ColumnListRequest>(&request.kind))
        return BoundedCatalogName{c->schema_form, c->schema};
    return std::nullopt;
}

std::optional<BoundedCatalogName> request_object(const SqlMetadataRequest& request) {
    if (const auto* c = std::get_if<ColumnListRequest>(&request.kind))
        return BoundedCatalogName{c->table_form, c->table};
    return std::nullopt;
}

// Returns a reference into the request, which must outlive it. An empty prefix means no filter.
const std::string& request_prefix(const SqlMetadataRequest& request) {
    if (const auto* s = std::get_if<SchemaListRequest>(&request.kind)) return s->name_prefix;
    if (const auto* t = std::get_if<TableListRequest>(&request.kind)) return t->name_prefix;
    return std::get<ColumnListRequest>(request.kind).column_prefix;
}

Result<void> check_metadata_request(const SqlMetadataRequest& request) {
    if (auto ok = check_bounded_text(request_prefix(request), 128, true); !ok) return ok;
    if (request.page_size < 1 || request.page_size > kMaxMetadataPage)
        return std::unexpected(new_zezuz_error(ErrorCategory::InvalidInput, "metadata page size must be 1–128"));
    if (const auto schema = request_schema(request)) {
        if (auto ok = check_catalog_name(*schema); !ok) return ok;
        // Runs after the bounds check and for both name forms, so a temporary schema is refused
        // before a query is built.
        if (is_session_schema(schema->text))
            return std::unexpected(
                new_zezuz_error(ErrorCategory::Unsupported, "temporary catalog scopes are unsupported"));
    }
    if (const auto object = request_object(request)) return check_catalog_name(*object);
    return {};
}

bool same_metadata_request(const SqlMetadataRequest& a, const SqlMetadataRequest& b) {
    return a.kind == b.kind && a.page_size == b.page_size;
}

// Parameters are pushed in the order of their markers: schema, table, the prefix twice, then
// `after`. A predicate added or moved in the text needs its push moved too, or values bind to the
// wrong markers.
CatalogQuery catalog_query_text(const SqlMetadataRequest& request, const std::optional<SqlValue>& after) {
    CatalogQuery query;
    const Kind kind = kind_of(request);
    std::vector<std::string> projections;
    std::string view;
    std::string key_column;
    std::string order = "K";
    std::vector<std::string> predicates;
    switch (kind) {
        case Kind::Schemas:
            view = "QSYS2.SYSSCHEMAS";
            projections = {sql_cast("SCHEMA_NAME"), system_cast("SYSTEM_SCHEMA_NAME")};
            key_column = "SCHEMA_NAME";
            // query_catalog_tables refuses a whole batch that holds a temporary schema, so these
            // are filtered out here.
            predicates = {"UPPER(SCHEMA_NAME) NOT IN ('QTEMP','SESSION')", "SYSTEM_SCHEMA_NAME <> 'QTEMP'"};
            break;
        case Kind::Tables:
        case Kind::Columns: {
            view = kind == Kind::Tables ? "QSYS2.SYSTABLES" : "QSYS2.SYSCOLUMNS";
            // The first four columns are shared by table and column lists; the reader takes the
            // schema from cells 0 and 1 and the table from 2 and 3.
            projections = {sql_cast("TABLE_SCHEMA"), system_cast("SYSTEM_TABLE_SCHEMA"), sql_cast("TABLE_NAME"),
                           system_cast("SYSTEM_TABLE_NAME")};
            const auto schema = *request_schema(request);
            predicates.push_back(identity_predicate(
                schema.form == NameForm::System ? "SYSTEM_TABLE_SCHEMA" : "TABLE_SCHEMA", schema, query.parameters));
            if (kind == Kind::Tables) {
                projections.push_back("CAST(TABLE_TYPE AS VARCHAR(1) CCSID 1208)");
                key_column = "TABLE_NAME";
            } else {
                const auto table = *request_object(request);
                predicates.push_back(identity_predicate(
                    table.form == NameForm::System ? "SYSTEM_TABLE_NAME" : "TABLE_NAME", table, query.parameters));
                projections.push_back(sql_cast("COLUMN_NAME"));
                projections.push_back(system_cast("SYSTEM_COLUMN_NAME"));
                projections.push_back("ORDINAL_POSITION");
                projections.push_back("CAST(DATA_TYPE AS VARCHAR(8) CCSID 1208)");
                // These six land in cells 8 to 13: the length attribute, then the five optional
                // numbers in the order the reader stores them.
                for (std::string_view c : {"LENGTH", "CHARACTER_MAXIMUM_LENGTH", "CHARACTER_OCTET_LENGTH",
                                           "NUMERIC_PRECISION", "NUMERIC_PRECISION_RADIX", "NUMERIC_SCALE"})
                    projections.push_back(fmt::format("CAST({} AS INTEGER)", c));
                projections.push_back("CAST(IS_NULLABLE AS VARCHAR(1) CCSID 1208)");
                projections.push_back("CAST(CCSID AS INTEGER)");
                projections.push_back("CAST(DATETIME_PRECISION AS INTEGER)");
                key_column = "COLUMN_NAME";
                // C6 is ORDINAL_POSITION, the seventh projection counted from 0. A projection
                // added before it would shift the alias that the order and the continuation filter
                // rely on.
                order = "C6";
            }
            break;
        }
    }
    std::string projection_list;
    std::string outer_list;
    for (std::size_t i = 0; i < projections.size(); ++i) {
        if (i) {
            projection_list += ',';
            outer_list += ',';
        }
        // The aliases C0, C1 and so on let the outer select name each cell by its position.
        projection_list += fmt::format("{} AS C{}", projections[i], i);
        outer_list += fmt::format("C{}", i);
    }
    // The key is returned for schemas and tables, which makes rows of 3 and 6 cells. For columns
    // it stays inside M, serves only the prefix filter, and the row ends at 17 cells.
    if (order == "K") outer_list += ",K";
    const std::string inner_filter = " WHERE " + fmt::format("{}", fmt::join(predicates, " AND "));

    std::vector<std::string> outer;
    const std::string& prefix = request_prefix(request);
    if (!prefix.empty()) {
        // Compares the leading hex digits: the prefix AB is sent as 4142 and matched against the
        // first four digits of K. The marker occurs twice in this predicate, hence the two equal
        // parameters.
        outer.push_back(fmt::format("SUBSTR(K,1,LENGTH({0})) = {0}", kHexParameter));
        query.parameters.push_back(text_value(hex_text(prefix)));
        query.parameters.push_back(text_value(hex_text(prefix)));
    }
    if (after) {
        // Strictly greater, so the row whose key is passed in is not listed again. Columns
        // continue by ordinal, the other kinds by hex name, as the sort order does.
        outer.push_back(kind == Kind::Columns ? "C6 > CAST(? AS INTEGER)" : fmt::format("K > {}", kHexParameter));
        query.parameters.push_back(*after);
    }
    const std::string outer_filter = outer.empty() ? "" : " WHERE " + fmt::format("{}", fmt::join(outer, " AND "));
    // Fetches one row more than the page holds, which shows whether another page follows: a page
    // size of 128 asks for 129 rows. The size is widened before the addition.
    query.sql =
        fmt::format("WITH M AS (SELECT {},{} AS K FROM {}{}) SELECT {} FROM M{} ORDER BY {} FETCH FIRST {} ROWS ONLY",
                    projection_list, hex_key(sql_cast(key_column)), view, inner_filter, outer_list, outer_filter, order,
                    static_cast<std::uint64_t>(request.page_size) + 1);
    return query;
}

// Decodes all three kinds, not just tables. Each row must fit the request it answers, and a single
// misfit refuses the whole batch.
Result<std::vector<CatalogRow>> query_catalog_tables(const SqlMetadataRequest& request,
                                                     const std::vector<std::vector<SqlValue>>& rows,
                                                     const std::optional<SqlValue>& after) {
    const Kind kind = kind_of(request);
    // The cell counts the query produces: two names and the key, five projections and the key, or
    // 17 projections without a key.
    const std::size_t width = kind == Kind::Schemas ? 3 : kind == Kind::Tables ? 6 : 17;
    const auto schema_request = request_schema(request);
    const auto object_request = request_object(request);
    const std::string& prefix = request_prefix(request);
    // A continued column list must start above the last ordinal seen. A first page starts from 0,
    // so an ordinal of 0 is refused.
    std::int64_t previous_ordinal = after && after->kind == SqlValue::Kind::Int32 ? after->integer() : 0;
    std::set<std::string> seen;
    std::vector<CatalogRow> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        if (row.size() != width) return std::unexpected(unexpected_row());
        CatalogRow decoded;
        if (kind == Kind::Schemas) {
            auto name = read_catalog_name(row, 0);
            if (!name) return std::unexpected(std::move(name.error()));
            // The system name is tested only when it has five characters, so one that reads
            // SESSION is not refused on that ground. The query likewise excludes only QTEMP on
            // that column.
            if (is_session_schema(name->sqlName) ||
                (name->systemName.size() == 5 && is_session_schema(name->systemName)))
                return std::unexpected(unexpected_row());
            auto key = text_cell(row, 2);
            // The key must be the hex form of the name in the same row, since it becomes the
            // starting point of the next page.
            if (!key || *key != hex_text(name->sqlName)) return std::unexpected(unexpected_row());
            decoded = {CatalogSchema{std::move(*name)}, text_value(std::move(*key))};
        } else {
            auto schema = read_catalog_name(row, 0);
            if (!schema) return std::unexpected(std::move(schema.error()));
            auto table = read_catalog_name(row, 2);
            if (!table) return std::unexpected(std::move(table.error()));
            // Confirms that the row belongs to the requested schema instead of relying on the
            // query's filter.
            if (!names_match(*schema, *schema_request)) return std::unexpected(unexpected_row());
            if (kind == Kind::Tables) {
                auto type = text_cell(row, 4);
                if (!type || type->size() != 1) return std::unexpected(unexpected_row());
                auto key = text_cell(row, 5);
                if (!key || *key != hex_text(table->sqlName)) return std::unexpected(unexpected_row());
                decoded = {CatalogTable{std::move(*schema), std::move(*table), std::move(*type)},
                           text_value(std::move(*key))};
            } else {
                if (!names_match(*table, *object_request)) return std::unexpected(unexpected_row());
                auto name = read_catalog_name(row, 4);
                if (!name) return std::unexpected(std::move(name.error()));
                auto ordinal = non_negative_int_cell(row, 6);
                // Ordinals must rise strictly but may leave gaps: 1, 2, 5 passes, 1, 2, 2 does
                // not.
                if (!ordinal || *ordinal <= previous_ordinal) return std::unexpected(unexpected_row());
                previous_ordinal = *ordinal;
                auto type = text_cell(row, 7);
                if (!type || type->empty() || type->size() > 8) return std::unexpected(unexpected_row());
                auto nullable = text_cell(row, 14);
                if (!nullable || (*nullable != "Y" && *nullable != "N")) return std::unexpected(unexpected_row());
                auto length = non_negative_int_cell(row, 8);
                if (!length) return std::unexpected(std::move(length.error()));
                CatalogColumn column{.schema = std::move(*schema),
                                     .table = std::move(*table),
                                     .name = std::move(*name),
                                     .ordinalPosition = *ordinal,
                                     .dataType = std::move(*type),
                                     .lengthAttribute = *length,
                                     .nullable = *nullable == "Y"};
                // The order of these pointers mirrors cells 9 to 13; swapping two would store
                // numbers in the wrong fields without an error.
                std::optional<std::int32_t>* optional_fields[] = {&column.characterLength, &column.octetLength,
                                                                  &column.numericPrecision, &column.numericRadix,
                                                                  &column.scale};
                for (std::size_t i = 0; i < 5; ++i) {
                    auto v = optional_int_cell(row, 9 + i);
                    if (!v) return std::unexpected(std::move(v.error()));
                    *optional_fields[i] = *v;
                }
                auto ccsid = optional_int_cell(row, 15);
                if (!ccsid) return std::unexpected(std::move(ccsid.error()));
                column.ccsid = *ccsid;
                auto precision = optional_int_cell(row, 16);
                if (!precision) return std::unexpected(std::move(precision.error()));
                column.datetimePrecision = *precision;
                // The key of a column is its ordinal as an Int32, the kind that the C6 filter and
                // the starting ordinal above expect.
                decoded = {std::move(column), SqlValue::of_integer(SqlValue::Kind::Int32, *ordinal)};
            }
        }
        // Refers into `decoded`, so the checks below must finish before the row is moved into the
        // output.
        const std::string& own = own_name(decoded.object);
        // The prefix is compared byte by byte and so respects case. The set spans this batch only
        // and refuses a second object of the same SQL name.
        if (!own.starts_with(prefix) || !seen.insert(own).second) return std::unexpected(unexpected_row());
        if (after && decoded.key == *after) return std::unexpected(unexpected_row());
        out.push_back(std::move(decoded));
    }
    return out;
}

// Drops the keys and empties the objects in its rows, so a key needed for the next page must be
// taken before the call.
std::vector<CatalogItem> page_items(std::vector<CatalogRow> rows) {
    std::vector<CatalogItem> items;
    items.reserve(rows.size());
    for (auto& row : rows) items.push_back(std::move(row.object));
    return items;
}

boost::json::object catalog_name_to_json(const CatalogName& name) {
    boost::json::object o;
    o["quotedSqlName"] = name.quotedSqlName;
    o["sqlName"] = name.sqlName;
    o["systemName"] = name.systemName;
    return o;
}

boost::json::object item_to_json(const CatalogItem& item) {
    boost::json::object o;
    if (const auto* s = std::get_if<CatalogSchema>(&item)) {
        o["kind"] = "schema";
        o["name"] = catalog_name_to_json(s->name);
    } else if (const auto* t = std::get_if<CatalogTable>(&item)) {
        o["kind"] = "table";
        o["name"] = catalog_name_to_json(t->name);
        // Joined from the quoted parts, so names with blanks or lower-case letters stay valid: "My
        // Lib"."Orders".
        o["qualifiedSqlName"] = t->schema.quotedSqlName + "." + t->name.quotedSqlName;
        o["schema"] = catalog_name_to_json(t->schema);
        o["tableType"] = t->tableType;
    } else {
        // The last alternative: std::get would throw for any other, but the two tests above leave
        // only columns.
        const auto& c = std::get<CatalogColumn>(item);
        o["ccsid"] = optional_number(c.ccsid);
        o["characterLength"] = optional_number(c.characterLength);
        o["dataType"] = c.dataType;
        o["datetimePrecision"] = optional_number(c.datetimePrecision);
        o["kind"] = "column";
        o["lengthAttribute"] = c.lengthAttribute;
        o["name"] = catalog_name_to_json(c.name);
        o["nullable"] = c.nullable;
        o["numericPrecision"] = optional_number(c.numericPrecision);
        o["numericRadix"] = optional_number(c.numericRadix);
        o["octetLength"] = optional_number(c.octetLength);
        o["ordinalPosition"] = c.ordinalPosition;
        o["qualifiedSqlName"] = c.schema.quotedSqlName + "." + c.table.quotedSqlName + "." + c.name.quotedSqlName;
        o["scale"] = optional_number(c.scale);
        o["schema"] = catalog_name_to_json(c.schema);
        o["table"] = catalog_name_to_json(c.table);
    }
    return o;
}

// Keeps the order of the items, which is the sort order of the query when they come from
// page_items.
boost::json::array items_to_json(const std::vector<CatalogItem>& items) {
    boost::json::array a;
    a.reserve(items.size());
    for (const auto& item : items) a.push_back(item_to_json(item));
    return a;
}

}  // namespace devoro::sql::metadata
