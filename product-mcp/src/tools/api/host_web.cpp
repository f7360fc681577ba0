#include "product-mcp/src/tools/api/host_web.hpp"

#include "base/json/writer.hpp"

#include <cstdlib>

namespace quovanta_mcp::tools::host_web {

mcp::Log tool_log() { return mcp::stderr_log(); }

Fallible<std::string> server_base(SchemeCheck check) {
    const char* raw = std::getenv("QUOVANTA_SERVER");
    if (!raw || !base::json::is_valid_utf8(raw))
        return std::unexpected(std::string("missing required environment variable QUOVANTA_SERVER"));
    std::string value(mcp::trim_unicode(raw));
    if (check == SchemeCheck::Required) {
        if (value.empty()) return std::unexpected(std::string("environment variable QUOVANTA_SERVER must not be empty"));
        if (!value.starts_with("http://") && !value.starts_with("https://"))
            return std::unexpected(std::string("environment variable QUOVANTA_SERVER must be a valid http(s) URL"));
    }
    while (!value.empty() && value.back() == '/') value.pop_back();
    if (value.empty()) return std::unexpected(std::string("environment variable QUOVANTA_SERVER must not be empty"));
    return value;
}

mcp::tools::ToolCallResult send(const mcp::http::Request& request, const Texts& texts,
                                std::optional<std::string>* reply_text_for_checks, unsigned* status_out) {
    auto log = tool_log();
    const std::string prefix(texts.log_prefix);
    auto response = mcp::http::fetch(request, [&](const mcp::http::ResponseHead& head) {
        log(prefix + ": response status " + mcp::http::status_text(head.status) + ", headers " +
            mcp::http::header_listing(head.headers));
    });
    if (!response) {
        if (response.error().stage == mcp::http::FailureStage::Send) {
            if (texts.log_send_failure) log(prefix + ": request failed: " + response.error().message);
            return mcp::tools::tool_error_result(std::string(texts.send_error) + response.error().message);
        }
        return mcp::tools::tool_error_result(std::string(texts.read_error) + response.error().message);
    }
    if (texts.log_body_length) log(prefix + ": response body length " + std::to_string(response->text.size()));
    if (status_out) *status_out = response->head.status;
    if (reply_text_for_checks) *reply_text_for_checks = response->text;
    mcp::tools::ToolCallResult result = response->head.success() ? mcp::tools::tool_text_result(std::move(response->text))
                                                                 : mcp::tools::tool_error_result(std::move(response->text));
    return result;
}

}  // namespace quovanta_mcp::tools::host_web
