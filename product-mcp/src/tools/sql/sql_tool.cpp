// sql: SELECT and WITH queries through the host's SQL page, CREATE OR REPLACE
// PROCEDURE through its command page.
#include "product-mcp/src/tools/api/host_web.hpp"
#include "product-mcp/src/tools/registry.hpp"
#include "product-mcp/src/tools/shared/schema.hpp"
#include "product-mcp/src/tools/sql/sql_guard.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <array>

namespace quovanta_mcp::tools {

using namespace mcp;
using namespace mcp::tools;
using namespace mcp::tools::shared;

namespace {

constexpr const char* kAllowed = "QUOVANTA_ALLOWED_SCHEMAS";
constexpr const char* kDisallowed = "QUOVANTA_DISALLOWED_SCHEMAS";
constexpr std::string_view kDb2Success = "DB20000I  THE SQL COMMAND COMPLETED SUCCESSFULLY.";

struct SqlArgs {
    std::string type;
    std::string cmd;
    std::int64_t limit = 0;
    bool meta = false;
    std::int64_t start = 0;
};

json::DecodeResult decode_sql(const json::Value& v, SqlArgs& a) {
    const std::array<json::Field, 5> fields{{
        {"type", json::Presence::Required, [&](const json::Value& x) { return json::read_text(x, a.type); }},
        {"cmd", json::Presence::Required, [&](const json::Value& x) { return json::read_text(x, a.cmd); }},
        {"limit", json::Presence::Required, [&](const json::Value& x) { return json::read_i64(x, a.limit); }},
        {"meta", json::Presence::Required, [&](const json::Value& x) { return json::read_bool(x, a.meta); }},
        {"start", json::Presence::Required, [&](const json::Value& x) { return json::read_i64(x, a.start); }},
    }};
    return json::decode_record(v, {.name = "SqlArgs", .min_array = 5}, fields);
}

std::string join(const std::vector<std::string>& list) {
    std::string out;
    for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + list[i];
    return out;
}

ToolDescriptor sql_definition() {
    const auto allowed = sql::schema_list_from_env(kAllowed);
    const auto disallowed = sql::schema_list_from_env(kDisallowed);
    std::string description =
        "Quovanta MCP accepts only SELECT statements and CREATE OR REPLACE PROCEDURE statements. Procedure creation "
        "routes through the webBios transport internally. ";
    description += allowed.empty()
                       ? std::string("If your environment defines ") + kAllowed +
                             ", prefer only those schemas and ask before using others."
                       : "Prefer only these schemas unless the user explicitly asks otherwise: " + join(allowed) +
                             ". Always schema-qualify table names and ask before using any other schema. Configure "
                             "this list with " + kAllowed + ".";
    description += " ";
    description += disallowed.empty()
                       ? std::string("If your environment defines ") + kDisallowed + ", never use those schemas in SQL."
                       : "Never use these schemas in SQL: " + join(disallowed) +
                             ". Queries that reference them will be rejected. Configure this list with " + kDisallowed + ".";
    description += " Queries that change data and second statements are refused; the host's authorities remain the "
                   "real limit on what a statement may do.";
    std::string cmd = "SQL command to execute. This tool accepts only SELECT statements or CREATE OR REPLACE PROCEDURE "
                      "statements. ";
    cmd += allowed.empty() ? std::string("If ") + kAllowed + " is configured, prefer only those schemas and ask before using others."
                           : "Prefer only these schemas unless the user explicitly asks otherwise: " + join(allowed) +
                                 ". Always schema-qualify table names.";
    cmd += " ";
    cmd += disallowed.empty() ? std::string("If ") + kDisallowed + " is configured, queries must not reference those schemas."
                              : "Queries must not reference these schemas: " + join(disallowed) + ".";
    json::Value schema = object_schema({{"type", property("string", "has to be sql")},
                                        {"cmd", property("string", cmd)},
                                        {"meta", property("boolean", "If this should be uses in entity grids")},
                                        {"limit", property("integer", "limit for rows")},
                                        {"start", property("integer", "fetch start")}},
                                       {"type", "cmd", "meta", "limit", "start"});
    schema.as_object().set(
        "examples",
        json::Array{
            json::object({{"type", "sql"},
                          {"cmd", "SELECT * FROM SALESLIB.CUSTOMERS FETCH FIRST 10 ROWS ONLY"},
                          {"meta", true},
                          {"limit", 10},
                          {"start", 0}}),
            json::object({{"type", "sql"},
                          {"cmd", "WITH OPEN_ORDERS AS (SELECT * FROM SALESLIB.ORDERS WHERE STATUS = 'OPEN') SELECT * "
                                  "FROM OPEN_ORDERS FETCH FIRST 20 ROWS ONLY"},
                          {"meta", false},
                          {"limit", 20},
                          {"start", 0}}),
            json::object({{"type", "sql"},
                          {"cmd", "CREATE OR REPLACE PROCEDURE SALESLIB.PERIOD_TOTALS (IN PERIOD_START INTEGER, IN "
                                  "PERIOD_END INTEGER) DYNAMIC RESULT SETS 1 LANGUAGE SQL READS SQL DATA BEGIN DECLARE "
                                  "C1 CURSOR WITH RETURN TO CALLER FOR SELECT PERIOD_START, PERIOD_END FROM "
                                  "SYSIBM.SYSDUMMY1; OPEN C1; END"},
                          {"meta", false},
                          {"limit", 1},
                          {"start", 0}})});
    // It may create or replace procedures: not read-only, destructive, not idempotent.
    return ToolDescriptor{"sql", "Quovanta MCP run sql", description, std::move(schema),
                          ToolAnnotations{"Quovanta MCP run sql", false, true, false, true}};
}

std::optional<std::string> cookie_from_env() {
    const char* raw = std::getenv("QUOVANTA_COOKIE");
    if (!raw) return std::nullopt;
    std::string v(trim_unicode(raw));
    if (v.empty()) return std::nullopt;
    return v;
}

ToolCallResult post_query(const std::string& url, const json::Value& body, bool procedure) {
    auto log = host_web::tool_log();
    // Its size only: a query's text is the agent's, and the cookie is never
    // written anywhere.
    log("tools sql: posting a " + std::to_string(json::write_compact(body).size()) + " byte payload");
    http::Request request;
    request.url = url;
    if (procedure) {
        request.method = "GET";
        request.headers = {{"Accept", "*/*"}};
    } else {
        request.method = "POST";
        request.headers = {{"Accept", "*/*"}, {"Content-Type", "application/json"}};
        request.body = json::write_compact(body);
    }
    if (auto cookie = cookie_from_env()) request.headers.emplace_back("Cookie", *cookie);
    std::optional<std::string> text;
    unsigned status = 0;
    auto result = host_web::send(request, {"tools sql", "Error durring sql ", "Failed to read SQL response body: ", true, true},
                                 &text, &status);
    if (procedure && text && text->find(kDb2Success) == std::string::npos) result.is_error = true;
    return result;
}

ToolCallResult run_sql(SqlArgs args) {
    const auto blocked = sql::find_disallowed_schemas(args.cmd, sql::schema_list_from_env(kDisallowed));
    if (!blocked.empty())
        return tool_error_result("SQL command references disallowed schemas: " + join(blocked) +
                                 ". Remove them from the query before using this tool. Configure blocked schemas with " +
                                 kDisallowed + ".");
    const auto kind = sql::classify_statement(args.cmd);
    if (kind.kind == sql::SqlStatementKind::Rejected) return tool_error_result(kind.refusal);
    auto base = host_web::server_base(host_web::SchemeCheck::NotChecked);
    if (!base) return tool_error_result(base.error());
    if (kind.kind == sql::SqlStatementKind::Select) {
        json::Object entry;
        entry.set("cmd", args.cmd);
        entry.set("limit", args.limit);
        entry.set("meta", args.meta);
        entry.set("start", args.start);
        entry.set("type", args.type);
        json::Object body;
        body.set("batch", json::Array{json::Value(std::move(entry))});
        return post_query(*base + "/ip2-services/ip2dmdproxy.aspx", body, false);
    }
    const std::string webbios = *base + "/ip2-services/webBios.aspx?func=qsh";
    auto parsed = boost::urls::parse_absolute_uri(webbios);
    if (!parsed) return tool_error_result("failed to parse webbios url " + webbios + ": " + parsed.error().message());
    const std::string line = sql::procedure_command_line(args.cmd);
    const std::string url = webbios + "&cmd=" + http::form_urlencode(line);
    return post_query(url, json::object({{"cmd", line}}), true);
}

}  // namespace

std::unique_ptr<McpTool> sql_tool() { return make_tool<SqlArgs>("sql", sql_definition, decode_sql, run_sql); }

}  // namespace quovanta_mcp::tools
