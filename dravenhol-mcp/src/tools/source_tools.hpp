#pragma once
// dravenhol_mcp's four source-navigation tools: each sends its one argument
// with a fixed operation to the source-navigation web API named by
// DRAVENHOL_API_URL and answers with the reply body.

#include "product-mcp/src/tools/shared/tool.hpp"

#include <string>
#include <string_view>

namespace dravenhol_mcp::tools {

mcp::tools::ToolList all_tools();

namespace shared {
// The reply text, or the failure text.
std::expected<std::string, std::string> fetch_remote_source(std::string_view func, std::string_view argument);
// The request URL: the base, then func and nodeName as form-encoded query pairs.
std::expected<std::string, std::string> request_url(std::string_view func, std::string_view argument);
}  // namespace shared

}  // namespace dravenhol_mcp::tools
