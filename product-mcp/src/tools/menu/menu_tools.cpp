// The host's menu tree: menu_tree_search, menu_tree_read and menu_tree_write.
#include "product-mcp/src/tools/api/host_web.hpp"
#include "product-mcp/src/tools/registry.hpp"
#include "product-mcp/src/tools/shared/schema.hpp"

#include <array>

namespace quovanta_mcp::tools {

using namespace mcp;
using namespace mcp::tools;
using namespace mcp::tools::shared;

namespace {

constexpr std::string_view kMenuPath = "/ip2-services/ip2transaction.aspx";
constexpr std::string_view kDmdPath = "/ip2-services/ip2dmdProxy.aspx";
constexpr std::string_view kListAction = "ip2NavProxy.listMenuNodes";

http::Request menu_post(std::string url, const json::Value& body, const std::string& cookie) {
    return http::Request{"POST", std::move(url),
                         {{"Accept", "application/json"}, {"Cookie", cookie}, {"Content-Type", "application/json"}},
                         json::write_compact(body)};
}

// ---- menu_tree_search ----

struct MenuSearchArgs {
    std::string search;
    json::Value node;
    std::string language;
    std::int64_t user_token = 0;
    std::int64_t system = 0;
    std::optional<std::string> url;
};

json::DecodeResult decode_menu_search(const json::Value& v, MenuSearchArgs& a) {
    const std::array<json::Field, 6> fields{{
        {"search", json::Presence::Required, [&](const json::Value& x) { return json::read_text(x, a.search); }},
        {"node", json::Presence::Required,
         [&](const json::Value& x) -> json::DecodeResult {
             a.node = x;
             return std::nullopt;
         }},
        {"language", json::Presence::Required, [&](const json::Value& x) { return json::read_text(x, a.language); }},
        {"userToken", json::Presence::Required, [&](const json::Value& x) { return json::read_i64(x, a.user_token); }},
        {"system", json::Presence::Required, [&](const json::Value& x) { return json::read_i64(x, a.system); }},
        {"url", json::Presence::Optional, [&](const json::Value& x) { return json::read_text(x, a.url.emplace()); }},
    }};
    return json::decode_record(v, {.name = "MenuSearchArgs", .min_array = 6}, fields);
}

ToolDescriptor menu_search_definition() {
    json::Object node;
    node.set("oneOf", json::Array{json::object({{"type", "string"}}), json::object({{"type", "integer"}})});
    node.set("description", "Menu node to search from. Use root for the top level or a numeric node id such as 17.");
    json::Value schema = object_schema(
        {{"search", property("string", "Searchable string to match against menu nodes.")},
         {"url", property("string", "Optional relative path override. When provided, the payload omits the action "
                                    "field. Full http(s) URLs are rejected.")},
         {"node", node},
         {"language", property("string", "Language code sent to the backend.")},
         {"userToken", property("integer", "User token sent to the backend.")},
         {"system", property("integer", "System id sent to the backend.")}},
        {"search", "node", "language", "userToken", "system"}, true);
    schema.as_object().set(
        "examples",
        json::Array{json::object({{"search", "wrk"}, {"node", "root"}, {"language", "en"}, {"userToken", 1}, {"system", 16}}),
                    json::object({{"search", "wrk"}, {"node", 17}, {"language", "en"}, {"userToken", 1}, {"system", 16}}),
                    json::object({{"search", "wrk"},
                                  {"node", "root"},
                                  {"language", "en"},
                                  {"userToken", 1},
                                  {"system", 31},
                                  {"url", "/ip2-services/ip2transaction.aspx"}})});
    return ToolDescriptor{
        "menu_tree_search", "Search menu tree",
        "Search the remote menu tree at QUOVANTA_SERVER using the /ip2-services/ip2transaction.aspx endpoint unless "
        "a custom relative url path is provided. The default request body sends action ip2NavProxy.listMenuNodes "
        "together with language, userToken, search, system, and node. When a custom relative path is provided, the "
        "body omits action and sends language, userToken, search, system, and node.",
        std::move(schema), ToolAnnotations{"Menu tree", true, false, true, false}};
}

ToolCallResult menu_tree_search(MenuSearchArgs args) {
    std::string url;
    if (args.url) {
        std::string path(trim_unicode(*args.url));
        if (path.empty()) return tool_error_result("url must not be empty");
        if (path.starts_with("http://") || path.starts_with("https://"))
            return tool_error_result("url must be a relative path, not a full http(s) URL");
        auto base = host_web::server_base(host_web::SchemeCheck::Required);
        if (!base) return tool_error_result(base.error());
        std::size_t b = path.find_first_not_of('/');
        path = b == std::string::npos ? "" : path.substr(b);
        while (!path.empty() && path.back() == '/') path.pop_back();
        url = *base + "/" + path;
    } else {
        auto base = host_web::server_base(host_web::SchemeCheck::Required);
        if (!base) return tool_error_result(base.error());
        url = *base + std::string(kMenuPath);
    }
    json::Object body;
    if (!args.url) body.set("action", kListAction);
    body.set("language", args.language);
    body.set("node", args.node);
    body.set("search", args.search);
    body.set("system", args.system);
    body.set("userToken", args.user_token);
    auto cookie = required_env("QUOVANTA_COOKIE");
    if (!cookie) return tool_error_result(cookie.error());
    return host_web::send(menu_post(url, body, *cookie),
                          {"tools menu search", "Error during menu tree search request: ",
                           "Failed to read menu tree search response body: "});
}

// ---- menu_tree_read ----

struct MenuReadArgs {
    json::Value node = "root";
};

json::DecodeResult decode_menu_read(const json::Value& v, MenuReadArgs& a) {
    const std::array<json::Field, 1> fields{{
        {"node", json::Presence::Default,
         [&](const json::Value& x) -> json::DecodeResult {
             a.node = x;
             return std::nullopt;
         }},
    }};
    return json::decode_record(v, {.name = "MenuReadArgs", .min_array = 0}, fields);
}

ToolDescriptor menu_read_definition() {
    json::Object node;
    node.set("oneOf", json::Array{json::object({{"type", "string"}, {"default", "root"}}), json::object({{"type", "integer"}})});
    node.set("default", "root");
    node.set("description", "Menu node to read. Use root for the top level or a numeric node id such as 17.");
    return ToolDescriptor{
        "menu_tree_read", "Read menu tree",
        "Read the remote menu tree from QUOVANTA_SERVER using the /ip2-services/ip2transaction.aspx endpoint. The "
        "request body sends action ip2NavProxy.listMenuNodes directly with a node name such as root or a child "
        "folder/parent node.",
        object_schema({{"node", node}}, {"node"}, true), ToolAnnotations{"Menu tree", true, false, true, false}};
}

ToolCallResult menu_tree_read(MenuReadArgs args) {
    auto base = host_web::server_base(host_web::SchemeCheck::Required);
    if (!base) return tool_error_result(base.error());
    json::Object body;
    body.set("action", kListAction);
    body.set("node", std::move(args.node));
    auto cookie = required_env("QUOVANTA_COOKIE");
    if (!cookie) return tool_error_result(cookie.error());
    return host_web::send(menu_post(*base + std::string(kMenuPath), body, *cookie),
                          {"tools menu read", "Error during menu tree read request: ",
                           "Failed to read menu tree response body: "});
}

// ---- menu_tree_write ----

struct MenuWriteArgs {
    std::optional<std::int64_t> key_token;
    std::optional<std::int64_t> row_token;
    std::optional<std::int64_t> parent_token;
    std::string prop;
};

json::DecodeResult decode_menu_write(const json::Value& v, MenuWriteArgs& a) {
    auto key = [&](const json::Value& x) {
        const std::array<json::Field, 1> fields{{
            {"MNUMNUTKN", json::Presence::Optional,
             [&](const json::Value& y) { return json::read_i64(y, a.key_token.emplace()); }},
        }};
        return json::decode_record(x, {.name = "MenuWriteKeyArgs", .min_array = 1}, fields);
    };
    auto row = [&](const json::Value& x) {
        const std::array<json::Field, 3> fields{{
            {"MNUMNUTKN", json::Presence::Optional,
             [&](const json::Value& y) { return json::read_i64(y, a.row_token.emplace()); }},
            {"MNUPNTTKN", json::Presence::Optional,
             [&](const json::Value& y) { return json::read_i64(y, a.parent_token.emplace()); }},
            {"MNUPROP", json::Presence::Required, [&](const json::Value& y) { return json::read_text(y, a.prop); }},
        }};
        return json::decode_record(x, {.name = "MenuWriteRowArgs", .min_array = 3}, fields);
    };
    const std::array<json::Field, 2> fields{{
        {"key", json::Presence::Required, key},
        {"row", json::Presence::Required, row},
    }};
    return json::decode_record(v, {.name = "MenuWriteArgs", .min_array = 2}, fields);
}

ToolDescriptor menu_write_definition() {
    auto token = [](std::string_view description) {
        json::Object o;
        o.set("type", json::Array{"integer", "null"});
        o.set("description", description);
        return json::Value(std::move(o));
    };
    json::Value key = object_schema({{"MNUMNUTKN", token("Menu token key, or null when the backend should treat it as unset.")}},
                                    {"MNUMNUTKN"}, true);
    key.as_object().set("description", "Primary key object for the row. Use null for MNUMNUTKN when creating a new "
                                       "menu node; use an integer when updating one.");
    json::Value row = object_schema(
        {{"MNUMNUTKN", token("Menu token key, or null when the backend should treat it as unset.")},
         {"MNUPNTTKN", token("Parent menu token, or null when the node is system-level.")},
         {"MNUPROP", property("string", "A JSON string produced by the client before calling this tool.")}},
        {"MNUMNUTKN", "MNUPNTTKN", "MNUPROP"}, true);
    row.as_object().set("description",
                        "Row payload to send. MNUPROP must be a string containing JSON that was already stringified "
                        "by the caller. Use null for MNUMNUTKN when creating a new menu node; use an integer when "
                        "updating one. Use null for MNUPNTTKN when the node is system-level; use an integer when it "
                        "belongs under a branch.");
    return ToolDescriptor{
        "menu_tree_write", "Write menu tree",
        "Write to the remote menu tree at QUOVANTA_SERVER using the /ip2-services/ip2dmdProxy.aspx endpoint. The "
        "request body sends a top-level batch array with one hardcoded upsert item for NAVMNUET00 and the DMD file "
        "dmd/orvane.dmd. The caller supplies the key object and row object, and MNUPROP must already be a "
        "stringified JSON value when this tool receives it. Use null for MNUMNUTKN when creating a new menu node, "
        "and use an integer when updating an existing one. Use null for MNUPNTTKN when the node is system-level, "
        "and use an integer when it belongs under a branch.",
        object_schema({{"key", key}, {"row", row}}, {"key", "row"}, true),
        ToolAnnotations{"Menu tree", false, true, false, false}};
}

json::Value token_value(const std::optional<std::int64_t>& t) { return t ? json::Value(*t) : json::Value(nullptr); }

ToolCallResult menu_tree_write(MenuWriteArgs args) {
    auto base = host_web::server_base(host_web::SchemeCheck::Required);
    if (!base) return tool_error_result(base.error());
    json::Object item;
    item.set("dmd", "dmd/orvane.dmd");
    item.set("entity", "NAVMNUET00");
    item.set("key", json::object({{"MNUMNUTKN", token_value(args.key_token)}}));
    item.set("row", json::object({{"MNUMNUTKN", token_value(args.row_token)},
                                  {"MNUPNTTKN", token_value(args.parent_token)},
                                  {"MNUPROP", args.prop}}));
    item.set("transactiontype", "NAVMNUET00");
    item.set("type", "upsert");
    json::Object body;
    body.set("batch", json::Array{json::Value(std::move(item))});
    auto cookie = required_env("QUOVANTA_COOKIE");
    if (!cookie) return tool_error_result(cookie.error());
    return host_web::send(menu_post(*base + std::string(kDmdPath), body, *cookie),
                          {"tools menu write", "Error during menu tree write request: ",
                           "Failed to read menu tree response body: "});
}

}  // namespace

std::unique_ptr<McpTool> menu_tree_search_tool() {
    return make_tool<MenuSearchArgs>("menu_tree_search", menu_search_definition, decode_menu_search, menu_tree_search);
}
std::unique_ptr<McpTool> menu_tree_read_tool() {
    return make_tool<MenuReadArgs>("menu_tree_read", menu_read_definition, decode_menu_read, menu_tree_read);
}
std::unique_ptr<McpTool> menu_tree_write_tool() {
    return make_tool<MenuWriteArgs>("menu_tree_write", menu_write_definition, decode_menu_write, menu_tree_write);
}

}  // namespace quovanta_mcp::tools
