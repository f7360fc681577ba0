/*
 * Sends one HTTP exchange with the program's fixed settings laid over the caller's request, and
 * builds the pair of clients that do so. Both clients from build_http_service share one agent
 * text, the product name and version joined by a slash.
 */
#include "desktop/src/main/services.hpp"

#include "desktop/src/context/context.hpp"

#include <algorithm>
#include <cctype>

namespace quovanta::app {

std::expected<mcp::http::Response, mcp::http::Failure> HttpClient::fetch(mcp::http::Request request,
                                                                         std::chrono::milliseconds timeout,
                                                                         std::size_t max_body_bytes) const {
    // Only the request's header name is folded to lower case, so "USER-AGENT" counts as present
    // and the caller's own value is kept.
    const bool has_agent = std::ranges::any_of(request.headers, [](const auto& header) {
        return std::ranges::equal(header.first, std::string_view("user-agent"),
                                  [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    });
    if (!has_agent) request.headers.emplace_back("User-Agent", user_agent_);
    mcp::http::Options options;
    options.max_redirects = max_redirects_;
    options.decode_text = false;
    // The deadline is a fixed point in time; a zero or negative timeout leaves it unset.
    if (timeout.count() > 0) options.deadline = std::chrono::steady_clock::now() + timeout;
    options.max_body_bytes = max_body_bytes;
    options.proxy_from_environment = true;
    return mcp::http::fetch(request, {}, options);
}

std::expected<ApplicationHttpService, std::string> build_http_service() {
    const std::string agent = std::string(context::kProductName) + "/" + std::string(context::kVersion);
    return ApplicationHttpService{.request_client = HttpClient(agent), .probe_client = HttpClient(agent)};
}

}  // namespace quovanta::app
