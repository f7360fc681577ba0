#pragma once
// The pieces of the service tools that tests and the fuzz targets reach.

#include "product-mcp/src/json/decode.hpp"
#include "product-mcp/src/json/value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quovanta_mcp::tools::service_create {

struct ServiceToolKey {
    std::string name;
    std::int32_t index = 0;
};

struct ServiceToolSearchEntry {
    std::string sqlname, name, dbtype, type, default_value;
    std::optional<std::string> part, pair, title;
};

struct ServiceToolArgs {
    std::string action = "create";
    std::string library, view, sql;
    std::vector<ServiceToolKey> keys;
    std::vector<ServiceToolSearchEntry> search;
};

mcp::json::DecodeResult decode(const mcp::json::Value& v, ServiceToolArgs& out);
mcp::json::Value request_body(const ServiceToolArgs& args);

}  // namespace quovanta_mcp::tools::service_create

namespace quovanta_mcp::tools::service_get_name {

// The summary text of an OpenAPI document (service name, endpoints, parameters).
std::string summarize_openapi(const mcp::json::Value& document);

}  // namespace quovanta_mcp::tools::service_get_name
