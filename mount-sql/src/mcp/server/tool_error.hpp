#pragma once
// The error of a failed tool call: a lower camel case code, one sentence, the
// two doubt flags (always written) and the mount's own report when the
// failing operation carried one.

#include <boost/json/value.hpp>

#include <optional>
#include <string>

namespace mount_sql::mcp::server {

struct ToolErrorData {
    std::string code;
    std::string message;
    bool outcomeUnknown = false;
    bool cleanupUnknown = false;
    std::optional<boost::json::value> nativeReport;
};

inline ToolErrorData tool_error(std::string code, std::string message) {
    return ToolErrorData{.code = std::move(code), .message = std::move(message)};
}

}  // namespace mount_sql::mcp::server
