#include "dravenhol-mcp/src/tools/source_tools.hpp"

#include "base/json/writer.hpp"
#include "product-mcp/src/json/decode.hpp"
#include "product-mcp/src/tools/shared/http.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace dravenhol_mcp::tools {

using namespace mcp;
using mcp::tools::ToolAnnotations;
using mcp::tools::ToolCallResult;
using mcp::tools::ToolDescriptor;

namespace shared {

std::expected<std::string, std::string> request_url(std::string_view func, std::string_view argument) {
    const char* raw = std::getenv("DRAVENHOL_API_URL");
    if (!raw || !base::json::is_valid_utf8(raw))
        return std::unexpected(std::string("missing required environment variable DRAVENHOL_API_URL"));
    const std::string value(raw);
    if (value.empty())
        return std::unexpected(std::string("environment variable DRAVENHOL_API_URL must be a valid URL: relative URL without a base"));
    auto parsed = boost::urls::parse_uri(value);
    if (!parsed)
        return std::unexpected("environment variable DRAVENHOL_API_URL must be a valid URL: " + parsed.error().message());
    if (parsed->encoded_host().empty())
        return std::unexpected(std::string("environment variable DRAVENHOL_API_URL must be a valid URL: empty host"));
    std::string base = value, fragment;
    if (auto hash = base.find('#'); hash != std::string::npos) {
        fragment = base.substr(hash);
        base.resize(hash);
    }
    // A base without a path ("https://host:8080") has the path "/", as a
    // browser writes it: the request goes to "/?func=...", never to "?func=...".
    if (parsed->encoded_path().empty()) base.insert(std::min(base.find('?'), base.size()), "/");
    base += base.find('?') == std::string::npos ? "?" : "&";
    base += "func=" + http::form_urlencode(func) + "&nodeName=" + http::form_urlencode(argument);
    return base + fragment;
}

std::expected<std::string, std::string> fetch_remote_source(std::string_view func, std::string_view argument) {
    auto url = request_url(func, argument);
    if (!url) return std::unexpected(url.error());
    auto response = http::fetch(http::Request{"GET", *url, {{"Accept", "*/*"}}, std::nullopt}, nullptr);
    if (!response) {
        if (response.error().stage == http::FailureStage::Send)
            return std::unexpected("failed to fetch remote source file " + *url + ": " + response.error().message);
        return std::unexpected("failed to read remote source response for " + *url + ": " + response.error().message);
    }
    if (!response->head.success())
        return std::unexpected("remote source request for " + *url + " returned HTTP " +
                               http::status_text(response->head.status));
    return std::move(response->text);
}

}  // namespace shared

namespace {

struct SourceArgs {
    std::string text;
};

struct ToolSpec {
    std::string_view name, title, record, key, func, description, property;
};

constexpr std::array<ToolSpec, 4> kTools = {{
    {"get_source_info", "Get soruce info", "GetSourceInfosArgs", "nodeName", "loadSource",
     "Get explanation and source code for a node (program or table)", "The name of the node (program or table)"},
    {"get_callers", "Get callers", "GetCallersArgs", "programName", "bottomup",
     "See where the program is called from (Bottom Up)", "The name of the program (e.g., ORD100R)"},
    {"get_used_programs", "Get used programs", "GetUsedProgramsArgs", "programName", "topdown",
     "Get all programs recursively used by the given program (Top Down).", "The name of the program (e.g., ORD100R)"},
    {"search_source", "Search source", "GetSearchSourceArgs", "regex", "searchSource",
     "Scan the source repository for any text matching the given regular expression.",
     "The regular expression to search for"},
}};

std::unique_ptr<mcp::tools::McpTool> make(const ToolSpec& spec) {
    return mcp::tools::make_tool<SourceArgs>(
        spec.name,
        [spec] {
            json::Object property;
            property.set("type", "string");
            property.set("description", spec.property);
            json::Object properties;
            properties.set(std::string(spec.key), std::move(property));
            json::Object schema;
            schema.set("type", "object");
            schema.set("properties", std::move(properties));
            schema.set("required", json::Array{json::Value(spec.key)});
            return ToolDescriptor{std::string(spec.name), std::string(spec.title), std::string(spec.description),
                                  std::move(schema), ToolAnnotations{std::string(spec.title), true, false, true, false}};
        },
        [spec](const json::Value& v, SourceArgs& a) {
            const std::array<json::Field, 1> fields{{
                {spec.key, json::Presence::Required, [&](const json::Value& x) { return json::read_text(x, a.text); }},
            }};
            return json::decode_record(v, {.name = spec.record, .min_array = 1}, fields);
        },
        [spec](SourceArgs a) -> ToolCallResult {
            auto text = shared::fetch_remote_source(spec.func, a.text);
            if (!text) return mcp::tools::tool_error_result(text.error());
            return mcp::tools::tool_text_result(std::move(*text));
        });
}

}  // namespace

mcp::tools::ToolList all_tools() {
    mcp::tools::ToolList list;
    for (const auto& spec : kTools) list.push_back(make(spec));
    return list;
}

}  // namespace dravenhol_mcp::tools
