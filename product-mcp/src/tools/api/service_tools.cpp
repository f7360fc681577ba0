// service_create (a host service from an SQL definition) and service_get_name
// (a summary of a service's OpenAPI document).
#include "product-mcp/src/tools/api/host_web.hpp"
#include "product-mcp/src/tools/api/service.hpp"
#include "product-mcp/src/tools/registry.hpp"
#include "product-mcp/src/tools/shared/schema.hpp"

#include "base/json/writer.hpp"

#include <array>

namespace quovanta_mcp::tools {

using namespace mcp;
using namespace mcp::tools;
using namespace mcp::tools::shared;

namespace service_create {

json::DecodeResult decode(const json::Value& v, ServiceToolArgs& a) {
    auto key = [&](const json::Value& x) -> json::DecodeResult {
        ServiceToolKey k;
        const std::array<json::Field, 2> fields{{
            {"name", json::Presence::Required, [&](const json::Value& y) { return json::read_text(y, k.name); }},
            {"index", json::Presence::Required, [&](const json::Value& y) { return json::read_i32(y, k.index); }},
        }};
        if (auto err = json::decode_record(x, {.name = "ServiceToolKey", .min_array = 2}, fields)) return err;
        a.keys.push_back(std::move(k));
        return std::nullopt;
    };
    auto entry = [&](const json::Value& x) -> json::DecodeResult {
        ServiceToolSearchEntry e;
        const std::array<json::Field, 8> fields{{
            {"sqlname", json::Presence::Required, [&](const json::Value& y) { return json::read_text(y, e.sqlname); }},
            {"name", json::Presence::Required, [&](const json::Value& y) { return json::read_text(y, e.name); }},
            {"dbtype", json::Presence::Required, [&](const json::Value& y) { return json::read_text(y, e.dbtype); }},
            {"type", json::Presence::Required, [&](const json::Value& y) { return json::read_text(y, e.type); }},
            {"default", json::Presence::Required, [&](const json::Value& y) { return json::read_text(y, e.default_value); }},
            {"part", json::Presence::Optional, [&](const json::Value& y) { return json::read_text(y, e.part.emplace()); }},
            {"pair", json::Presence::Optional, [&](const json::Value& y) { return json::read_text(y, e.pair.emplace()); }},
            {"title", json::Presence::Optional, [&](const json::Value& y) { return json::read_text(y, e.title.emplace()); }},
        }};
        if (auto err = json::decode_record(x, {.name = "ServiceToolSearchEntry", .min_array = 5}, fields)) return err;
        a.search.push_back(std::move(e));
        return std::nullopt;
    };
    const std::array<json::Field, 6> fields{{
        {"action", json::Presence::Default, [&](const json::Value& x) { return json::read_text(x, a.action); }},
        {"library", json::Presence::Required, [&](const json::Value& x) { return json::read_text(x, a.library); }},
        {"view", json::Presence::Required, [&](const json::Value& x) { return json::read_text(x, a.view); }},
        {"sql", json::Presence::Required, [&](const json::Value& x) { return json::read_text(x, a.sql); }},
        {"keys", json::Presence::Default, [&](const json::Value& x) { return json::read_list(x, key); }},
        {"search", json::Presence::Default, [&](const json::Value& x) { return json::read_list(x, entry); }},
    }};
    return json::decode_record(v, {.name = "ServiceToolArgs", .min_array = 4}, fields);
}

json::Value key_to_value(const std::vector<ServiceToolKey>& keys) {
    json::Array out;
    for (const auto& k : keys) out.push_back(json::object({{"index", k.index}, {"name", k.name}}));
    return out;
}

json::Value serialize_search_entry(const ServiceToolSearchEntry& e) {
    json::Object o;
    o.set("sqlname", e.sqlname);
    o.set("name", e.name);
    o.set("dbtype", e.dbtype);
    o.set("type", e.type);
    o.set("default", e.default_value);
    if (e.part) o.set("part", *e.part);
    if (e.pair) o.set("pair", *e.pair);
    if (e.title) o.set("title", *e.title);
    return o;
}

json::Value request_body(const ServiceToolArgs& a) {
    json::Object o;
    o.set("action", a.action);
    o.set("library", a.library);
    o.set("view", a.view);
    o.set("sql", a.sql);
    o.set("keys", key_to_value(a.keys));
    json::Array search;
    for (const auto& e : a.search) search.push_back(serialize_search_entry(e));
    o.set("search", std::move(search));
    return o;
}

ToolDescriptor definition() {
    json::Value key_item = object_schema({{"name", property("string", "Field name.")},
                                          {"index", property("integer", "Field index/order.")}},
                                         {"name", "index"});
    json::Object type_property;
    type_property.set("type", "string");
    type_property.set("description", "Search mode for the field.");
    type_property.set("enum", json::Array{"between", "like", "equal"});
    json::Value search_item = object_schema(
        {{"sqlname", property("string", "SQL field name used by the backend.")},
         {"name", property("string", "Logical search field name.")},
         {"dbtype", property("string", "Database field type, such as varchar(40).")},
         {"type", type_property},
         {"default", property("string", "Default value for the field.")},
         {"part", property("string", "When type is between, indicates whether this entry is the left or right part.")},
         {"pair", property("string", "When type is between, points to the paired field name.")},
         {"title", property("string", "Display title shown to the user.")}},
        {"sqlname", "name", "dbtype", "type", "default"}, true);
    json::Value keys = property("array", "List of keys that should be exposed or used for indexing in the endpoint.",
                                json::Array{});
    keys.as_object().set("items", std::move(key_item));
    json::Value search = property("array",
                                  "Search fields used by the service endpoint. Use between entries for paired start/end "
                                  "filters, or like/equal entries for single-field search.",
                                  json::Array{});
    search.as_object().set("items", std::move(search_item));
    return ToolDescriptor{
        "service_create", "Create service", "Create a service from a SQL definition.",
        object_schema({{"action", property("string", "Action to execute when creating the service.", json::Value("create"))},
                       {"library", property("string", "Library or schema name that owns the new service.")},
                       {"view", property("string", "View or endpoint name for the new service.")},
                       {"sql", property("string", "SQL statement used to build the view behind the new endpoint.")},
                       {"keys", std::move(keys)},
                       {"search", std::move(search)}},
                      {"library", "view", "sql", "keys"}),
        ToolAnnotations{"Service", false, true, true, false}};
}

ToolCallResult handle(ServiceToolArgs args) {
    auto base = host_web::server_base(host_web::SchemeCheck::NotChecked);
    if (!base) return tool_error_result(base.error());
    const json::Value body = request_body(args);
    http::Request request{"POST", *base + "/ip2-services/serviceBuilder.aspx",
                          {{"Accept", "*/*"}, {"Content-Type", "application/json"}}, json::write_compact(body)};
    return host_web::send(request, {"tools service", "Error during service request: ",
                                    "Failed to read service response body: ", true, true});
}

}  // namespace service_create

namespace service_get_name {

namespace {

const json::Value* member(const json::Value& v, std::string_view name) { return v.get(name); }

const json::Value* string_member(const json::Value& v, std::string_view name) {
    const json::Value* m = member(v, name);
    return m && m->is_string() ? m : nullptr;
}

}  // namespace

const json::Value& resolve_ref(const json::Value& root, const json::Value& v) {
    const json::Value* ref = string_member(v, "$ref");
    if (!ref || ref->as_string().size() < 2 || !ref->as_string().starts_with("#/")) return v;
    const std::string& text = ref->as_string();
    const json::Value* cur = &root;
    std::size_t pos = 2;
    for (;;) {
        auto slash = text.find('/', pos);
        std::string piece = text.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        cur = member(*cur, piece);
        if (!cur) return v;
        if (slash == std::string::npos) break;
        pos = slash + 1;
    }
    return *cur;
}

json::Value schema_data_type(const json::Value& root, const json::Value& schema) {
    const json::Value& t = resolve_ref(root, schema);
    if (const auto* type = string_member(t, "type")) return *type;
    if (member(t, "properties")) return "object";
    if (member(t, "items")) return "array";
    return nullptr;
}

namespace {

void append_parameter(std::string& out, const std::string& indent, const std::string& name, const std::string& location,
                      bool required, const json::Value& data_type) {
    out += indent + "{\n";
    out += indent + "  \"name\": ";
    json::append_string(out, name);
    out += ",\n" + indent + "  \"location\": ";
    json::append_string(out, location);
    out += ",\n" + indent + "  \"required\": " + std::string(required ? "true" : "false");
    out += ",\n" + indent + "  \"data_type\": ";
    json::append_compact(out, data_type);
    out += "\n" + indent + "}";
}

struct Parameter {
    std::string name, location;
    bool required;
    json::Value data_type;
};

struct Endpoint {
    std::string path, method;
    json::Value operation_id, summary;
    std::vector<Parameter> parameters;
};

}  // namespace

std::string summarize_openapi(const json::Value& root) {
    std::vector<Endpoint> endpoints;
    static constexpr std::array<std::string_view, 8> kMethods = {"get", "put", "post", "delete",
                                                                 "options", "head", "patch", "trace"};
    if (const auto* paths = member(root, "paths"); paths && paths->is_object()) {
        for (const auto& [path, item] : paths->as_object()) {
            if (!item.is_object()) continue;
            for (const auto& [key, op] : item.as_object()) {
                if (std::find(kMethods.begin(), kMethods.end(), key) == kMethods.end()) continue;
                Endpoint e{path, ascii_upper(key), nullptr, nullptr, {}};
                if (const auto* id = string_member(op, "operationId")) e.operation_id = *id;
                if (const auto* s = string_member(op, "summary")) e.summary = *s;
                if (const auto* params = member(op, "parameters"); params && params->is_array()) {
                    for (const auto& p : params->as_array()) {
                        const json::Value& r = resolve_ref(root, p);
                        const auto* name = string_member(r, "name");
                        if (!name) continue;
                        const auto* in = string_member(r, "in");
                        const auto* req = member(r, "required");
                        const auto* schema = member(r, "schema");
                        e.parameters.push_back({name->as_string(), in ? in->as_string() : "unknown",
                                                req && req->is_bool() && req->as_bool(),
                                                schema ? schema_data_type(root, *schema) : json::Value(nullptr)});
                    }
                }
                if (const auto* body = member(op, "requestBody")) {
                    const json::Value& rb = resolve_ref(root, *body);
                    const auto* req = member(rb, "required");
                    const bool body_required = req && req->is_bool() && req->as_bool();
                    if (const auto* content = member(rb, "content"); content && content->is_object()) {
                        for (const auto& [media, m] : content->as_object()) {
                            const auto* schema = member(m, "schema");
                            if (!schema) continue;
                            const json::Value& s = resolve_ref(root, *schema);
                            if (const auto* props = member(s, "properties"); props && props->is_object()) {
                                std::vector<std::string> required;
                                if (const auto* r = member(s, "required"); r && r->is_array())
                                    for (const auto& n : r->as_array())
                                        if (n.is_string()) required.push_back(n.as_string());
                                for (const auto& [pname, pschema] : props->as_object()) {
                                    const bool listed = std::find(required.begin(), required.end(), pname) != required.end();
                                    e.parameters.push_back({pname, "body", listed || body_required,
                                                            schema_data_type(root, pschema)});
                                }
                            } else {
                                e.parameters.push_back({"body", "body", body_required, schema_data_type(root, s)});
                            }
                        }
                    }
                }
                endpoints.push_back(std::move(e));
            }
        }
    }
    json::Value service_name = nullptr;
    const json::Value* info = member(root, "info");
    const json::Value* tags = member(root, "tags");
    const json::Value* candidates[] = {
        info ? member(*info, "title") : nullptr, info ? member(*info, "x-service-name") : nullptr,
        info ? member(*info, "summary") : nullptr,
        tags && tags->is_array() && !tags->as_array().empty() ? member(tags->as_array()[0], "name") : nullptr};
    for (const auto* c : candidates) {
        if (c && c->is_string() && !trim_unicode(c->as_string()).empty()) {
            service_name = std::string(trim_unicode(c->as_string()));
            break;
        }
    }
    // Written directly, in the records' member order.
    std::string out = "{\n  \"service_name\": ";
    json::append_compact(out, service_name);
    out += ",\n  \"endpoints\": ";
    if (endpoints.empty()) {
        out += "[]";
    } else {
        out += "[\n";
        for (std::size_t i = 0; i < endpoints.size(); ++i) {
            const auto& e = endpoints[i];
            out += "    {\n      \"path\": ";
            json::append_string(out, e.path);
            out += ",\n      \"method\": ";
            json::append_string(out, e.method);
            out += ",\n      \"operation_id\": ";
            json::append_compact(out, e.operation_id);
            out += ",\n      \"summary\": ";
            json::append_compact(out, e.summary);
            out += ",\n      \"parameters\": ";
            if (e.parameters.empty()) {
                out += "[]";
            } else {
                out += "[\n";
                for (std::size_t k = 0; k < e.parameters.size(); ++k) {
                    const auto& p = e.parameters[k];
                    append_parameter(out, "        ", p.name, p.location, p.required, p.data_type);
                    out += k + 1 < e.parameters.size() ? ",\n" : "\n";
                }
                out += "      ]";
            }
            out += "\n    }";
            out += i + 1 < endpoints.size() ? ",\n" : "\n";
        }
        out += "  ]";
    }
    out += "\n}";
    return out;
}

namespace {

struct ServiceNameArgs {};

ToolDescriptor definition() {
    json::Object schema;
    schema.set("type", "object");
    schema.set("properties", json::Object{});
    schema.set("additionalProperties", false);
    return ToolDescriptor{
        "service_get_name", "Get service meta",
        "Fetch the service OpenAPI 3.0 JSON document from QUOVANTA_SERVER plus the OPENAPI_META_PATH environment "
        "value and return the endpoints and parameters required by the service.",
        std::move(schema), ToolAnnotations{"Service", true, false, true, true}};
}

ToolCallResult handle(ServiceNameArgs) {
    auto path = required_env("OPENAPI_META_PATH");
    if (!path) return tool_error_result(path.error());
    auto base = host_web::server_base(host_web::SchemeCheck::NotChecked);
    if (!base) return tool_error_result(base.error());
    const std::string url = *base + (path->starts_with("/") ? "" : "/") + *path;
    std::optional<std::string> text;
    unsigned status = 0;
    auto result = host_web::send(http::Request{"GET", url, {{"Accept", "application/json"}}, std::nullopt},
                                 {"tools service meta", "Error during service OpenAPI metadata request: ",
                                  "Failed to read service OpenAPI response body: ", true, false},
                                 &text, &status);
    if (!text || status < 200 || status > 299) return result;
    auto doc = json::read(*text);
    if (!doc) return tool_error_result("Failed to parse service OpenAPI JSON: " + doc.error());
    return tool_text_result(summarize_openapi(*doc));
}

}  // namespace

}  // namespace service_get_name

std::unique_ptr<McpTool> service_create_tool() {
    return make_tool<service_create::ServiceToolArgs>("service_create", service_create::definition,
                                                      service_create::decode, service_create::handle);
}

std::unique_ptr<McpTool> service_get_name_tool() {
    return make_tool<service_get_name::ServiceNameArgs>(
        "service_get_name", service_get_name::definition,
        [](const json::Value& v, service_get_name::ServiceNameArgs&) -> json::DecodeResult {
            return json::decode_record(v, {.name = "ServiceNameArgs", .refuse_repeats = false}, {});
        },
        service_get_name::handle);
}

}  // namespace quovanta_mcp::tools
