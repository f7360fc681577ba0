/*
 * Describes the broker's tools to clients and screens the arguments of a call against the same set
 * of tools. `tool_definitions` builds each descriptor through `object_schema`, while
 * `allowed_argument_keys` looks the tool up in `kNames` and its members in `keys_of`. These three
 * lists are written out separately and nothing compares them, so a new tool or property has to be
 * entered in each one that concerns it. Screening looks at member names only; missing members and
 * wrong value types are left to the argument decoders.
 */
#include "mount-sql/src/tools/definitions/definitions.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace mount_sql::tools::definitions {

namespace bj = boost::json;

namespace {

// Kept in the order in which `tool_definitions` appends the descriptors. A tool that is described
// there but absent here would be listed to clients and then refused as unknown when called.
constexpr std::array<std::string_view, 14> kNames = {
    "list_mounts", "run_command",        "connect", "list_connections", "disconnect",     "execute",    "transaction_status",
    "commit",      "rollback",           "list_schemas", "list_tables", "describe_table", "read_table", "cancel"};

// `text_schema(1, 128)` gives {"type":"string","minLength":1,"maxLength":128}, the same range that
// the SQL builder enforces for names.
bj::object text_schema(std::int64_t min_length, std::int64_t max_length) {
    return bj::object{{"type", "string"}, {"minLength", min_length}, {"maxLength", max_length}};
}

// No maximum is stated, because the highest usable page depends on the page size; `browse_sql`
// refuses an offset that grows too large. The default matches `Browse::page`.
bj::object page_schema() { return bj::object{{"type", "integer"}, {"minimum", 1}, {"default", 1}}; }

// The range repeats the check in `browse_sql` and the default repeats `Browse::pageSize`; change
// them together, or clients are told limits that the broker does not keep.
bj::object page_size_schema() {
    return bj::object{{"type", "integer"}, {"minimum", 1}, {"maximum", 100}, {"default", 50}};
}

}  // namespace

// The span points into a constant with static storage, so callers may keep it.
std::span<const std::string_view> tool_names() { return kNames; }

// Takes `properties` by value and moves it into the schema. A name in `required` is not checked
// against `properties`, so a misspelt one would ask clients for a member that the closed schema
// forbids.
void object_schema(bj::array& tools, std::string_view name, std::string_view description, bj::object properties,
                   std::initializer_list<std::string_view> required, bool read_only) {
    bj::array required_names;
    for (const auto r : required) required_names.emplace_back(bj::string_view(r.data(), r.size()));
    // Closing the schema with `additionalProperties` tells clients in advance what
    // `allowed_argument_keys` enforces: an extra member is an error and is not ignored.
    bj::object schema{{"type", "object"},
                      {"properties", std::move(properties)},
                      {"required", std::move(required_names)},
                      {"additionalProperties", false}};
    // The destructive hint is simply the opposite of `read_only`, so a tool passed as false is
    // announced as destructive even when, like `connect`, it only opens something.
    bj::object annotations{{"readOnlyHint", read_only},
                           {"destructiveHint", !read_only},
                           {"idempotentHint", false},
                           {"openWorldHint", true}};
    tools.emplace_back(bj::object{{"name", bj::string_view(name.data(), name.size())},
                                  {"description", bj::string_view(description.data(), description.size())},
                                  {"inputSchema", std::move(schema)},
                                  {"annotations", std::move(annotations)}});
}

bj::value tool_definitions() {
    // Shared by every tool that works on a connection; each use copies the object, so the
    // descriptors stay independent of one another.
    const bj::object connection_id{{"type", "string"},
                                   {"format", "uuid"},
                                   {"description", "UUID returned by connect in this MCP client session"}};
    const bj::object zizir_ur{{"type", "string"}};
    bj::array tools;
    object_schema(tools, "list_mounts",
                  "Discover active Mount SQL and command capabilities, including their separate permissions. Does not "
                  "open SQL, run commands or require Morvane.",
                  {}, {}, true);
    object_schema(tools, "run_command",
                  "Run one ZID i CL command unchanged using the Mount user authority and environment. Requires "
                  "commands.version=1 and commands.allowed=true from list_mounts. Each call uses a fresh isolated job; "
                  "job state is not persistent. Returns captured output, native messages, return code and cleanup "
                  "warnings. Never retry automatically after an unknown outcome. Does not require an SQL connection.",
                  {{"zizirUr", zizir_ur}, {"command", text_schema(1, 32702)}}, {"zizirUr", "command"}, false);
    // `mode` may be left out: only `zizirUr` is required, and the stated default agrees with
    // `Connect::mode`.
    object_schema(tools, "connect",
                  "Open a NEW independent SQL connection and return its UUID. Requires mcp.version=1 and "
                  "mcp.allowed=true from list_mounts. Repeated calls create separate connections.",
                  {{"zizirUr", zizir_ur},
                   {"mode", bj::object{{"type", "string"}, {"enum", bj::array{"normal", "manual"}}, {"default", "normal"}}}},
                  {"zizirUr"}, false);
    object_schema(tools, "list_connections", "List only this client's connections, current operation UUIDs and states.",
                  {}, {}, true);
    object_schema(tools, "disconnect",
                  "Close this connection and return actual cleanup facts. Does not close other connections.",
                  {{"connectionId", connection_id}}, {"connectionId"}, false);
    object_schema(tools, "execute",
                  "Execute supplied SQL unchanged on an owned connection. Request only rows you need in SQL. Returns "
                  "typed collected results, native diagnostics and explicit collection limits. No automatic retries. "
                  "Concurrent work on the same connection returns busy.",
                  {{"connectionId", connection_id}, {"sql", text_schema(1, 262144)}}, {"connectionId", "sql"}, false);
    object_schema(tools, "transaction_status", "Read actual transaction/session state.", {{"connectionId", connection_id}},
                  {"connectionId"}, true);
    object_schema(tools, "commit", "Explicitly commit a manual-mode transaction; never retried.",
                  {{"connectionId", connection_id}}, {"connectionId"}, false);
    object_schema(tools, "rollback", "Explicitly roll back a manual-mode transaction; never retried.",
                  {{"connectionId", connection_id}}, {"connectionId"}, false);
    // Builds the properties of the four paged tools. Each flag adds members to the common three,
    // so (true, false, false) yields connectionId, page, pageSize and schema, which is what
    // `keys_of` accepts for `list_tables`.
    const auto catalogue = [&](bool schema, bool table, bool reading) {
        bj::object p{{"connectionId", connection_id}, {"page", page_schema()}, {"pageSize", page_size_schema()}};
        if (schema) p["schema"] = text_schema(1, 128);
        if (table) p["table"] = text_schema(1, 128);
        if (reading) {
            p["columns"] = bj::object{{"type", "array"}, {"maxItems", 128}, {"items", text_schema(1, 128)}};
            // At least one item is asked for because `browse_sql` refuses `read_table` without an
            // order. In an item only the column is required; a missing direction means ascending,
            // as in `Order`.
            p["orderBy"] = bj::object{
                {"type", "array"},
                {"minItems", 1},
                {"maxItems", 128},
                {"items", bj::object{{"type", "object"},
                                     {"properties",
                                      bj::object{{"column", text_schema(1, 128)},
                                                 {"direction", bj::object{{"type", "string"},
                                                                          {"enum", bj::array{"asc", "desc"}},
                                                                          {"default", "asc"}}}}},
                                     {"required", bj::array{"column"}},
                                     {"additionalProperties", false}}}};
        }
        return p;
    };
    object_schema(tools, "list_schemas",
                  "List observed schemas from the catalog. Catalog visibility is not proof of application authority.",
                  catalogue(false, false, false), {"connectionId"}, true);
    object_schema(tools, "list_tables",
                  "List observed tables in an exact SQL schema. Names are not inferred from source files.",
                  catalogue(true, false, false), {"connectionId", "schema"}, true);
    object_schema(tools, "describe_table",
                  "Read catalog column names and types for an exact SQL schema/table. Pages preserve native collection "
                  "facts.",
                  catalogue(true, true, false), {"connectionId", "schema", "table"}, true);
    // `columns` is the one table argument left out of the required list, since an absent or empty
    // list selects every column.
    object_schema(tools, "read_table",
                  "Read a table with structured columns and SQL paging. Provide a deterministic order, preferably a "
                  "unique key. Separate pages are not a frozen snapshot. No filter language; use execute for "
                  "WHERE/joins.",
                  catalogue(true, true, true), {"connectionId", "schema", "table", "orderBy"}, true);
    object_schema(tools, "cancel",
                  "Request native cancellation of one exact active operation UUID from list_connections. Cancellation "
                  "is not rollback and does not guarantee the operation had no effect.",
                  {{"connectionId", connection_id}, {"operationId", bj::object{{"type", "string"}, {"format", "uuid"}}}},
                  {"connectionId", "operationId"}, false);
    return bj::object{{"tools", std::move(tools)}};
}

}  // namespace mount_sql::tools::definitions

namespace mount_sql::tools {

namespace {

// The keys each tool accepts: its properties in the catalogue.
std::vector<std::string_view> keys_of(std::string_view name) {
    // An empty list means that the tool takes no members: {} passes and {"page":1} is refused.
    if (name == "list_mounts" || name == "list_connections") return {};
    if (name == "run_command") return {"zizirUr", "command"};
    if (name == "connect") return {"zizirUr", "mode"};
    if (name == "execute") return {"connectionId", "sql"};
    if (name == "cancel") return {"connectionId", "operationId"};
    if (name == "list_schemas") return {"connectionId", "page", "pageSize"};
    if (name == "list_tables") return {"connectionId", "page", "pageSize", "schema"};
    if (name == "describe_table") return {"connectionId", "page", "pageSize", "schema", "table"};
    if (name == "read_table") return {"connectionId", "page", "pageSize", "schema", "table", "columns", "orderBy"};
    // Also the answer for a name not matched above, so a new tool with other members needs its own
    // line or its calls will be refused.
    return {"connectionId"};  // disconnect, transaction_status, commit, rollback
}

}  // namespace

std::expected<void, mcp::server::ToolErrorData> allowed_argument_keys(std::string_view name,
                                                                      const boost::json::value& arguments) {
    // The tool first: arguments are only judged against a tool that exists.
    const auto names = definitions::tool_names();
    if (std::find(names.begin(), names.end(), name) == names.end())
        return std::unexpected(mcp::server::tool_error("unknownTool", "Unknown MCP tool"));
    // Null or absent arguments passed on as a JSON null fail here too; a tool without members
    // still needs an empty object.
    const auto* object = arguments.if_object();
    if (object == nullptr)
        return std::unexpected(mcp::server::tool_error("invalidArguments", "Tool arguments must be an object"));
    const auto keys = keys_of(name);
    // Stops at the first member the tool does not take. For `execute`,
    // {"connectionId":"x","page":1} fails on `page`, whereas {"connectionId":"x"} passes although
    // `sql` is missing.
    for (const auto& member : *object) {
        const std::string_view key(member.key().data(), member.key().size());
        if (std::find(keys.begin(), keys.end(), key) == keys.end())
            return std::unexpected(
                mcp::server::tool_error("invalidArguments", "Tool arguments contain an unrecognized field"));
    }
    return {};
}

}  // namespace mount_sql::tools
