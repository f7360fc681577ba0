#pragma once
// What the host-web tools share: the server address from QUOVANTA_SERVER, one
// request per call, the status line on standard error (secrets masked), and
// the reply text as the tool's answer (isError outside 200 to 299).

#include "product-mcp/src/json/text.hpp"
#include "product-mcp/src/tools/shared/http.hpp"
#include "product-mcp/src/tools/shared/paths.hpp"
#include "product-mcp/src/tools/shared/tool.hpp"

#include <string>
#include <string_view>

namespace quovanta_mcp::tools::host_web {

using mcp::tools::shared::Fallible;

enum class SchemeCheck { Required, NotChecked };

// QUOVANTA_SERVER trimmed, its final slashes removed. With the scheme check
// the value must begin with "http://" or "https://" (tested before the
// slashes go); without it a value of slashes only counts as empty.
Fallible<std::string> server_base(SchemeCheck check);

struct Texts {
    std::string_view log_prefix;     // "tools menu read"
    std::string_view send_error;     // "Error during menu tree read request: "
    std::string_view read_error;     // "Failed to read menu tree response body: "
    bool log_send_failure = false;   // "<prefix>: request failed: <error>"
    bool log_body_length = false;    // "<prefix>: response body length <n>"
};

// Sends the request; the answer is the reply text, isError outside 200-299.
mcp::tools::ToolCallResult send(const mcp::http::Request& request, const Texts& texts,
                                std::optional<std::string>* reply_text_for_checks = nullptr,
                                unsigned* status_out = nullptr);

mcp::Log tool_log();

}  // namespace quovanta_mcp::tools::host_web
