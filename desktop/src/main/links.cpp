#include "desktop/src/main/links.hpp"

#include "desktop/src/context/context.hpp"
#include "desktop/src/main/application.hpp"
#include "desktop/src/net/web_url.hpp"
#include "desktop/src/packages/application/protocol.hpp"
#include "desktop/src/system/process/opener.hpp"

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>

namespace quovanta::links {

namespace {

constexpr std::string_view kLog = "quovanta::links";

std::string scheme_of(std::string_view uri) {
    const auto colon = uri.find(':');
    if (colon == std::string_view::npos) return {};
    std::string scheme(uri.substr(0, colon));
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme;
}

// "<scheme>://<host>[:<port>]" as the URL parser serialises it; empty for an
// address it does not read.
std::string origin_of(std::string_view uri) {
    auto url = net::parse_web_url(uri);
    if (!url) return {};
    return url->scheme + "://" + url->host + (url->port.empty() ? "" : ":" + url->port);
}

bool program_page(std::string_view uri) {
    const std::string scheme = scheme_of(uri);
    return scheme == context::kPageScheme || scheme == application::protocol::kScheme ||
           scheme == application::protocol::kLocalFileScheme;
}

// A link the user clicked to have it opened elsewhere goes to the system
// opener from any window of the program, within the URL scopes (http, https,
// mailto, tel); any other new window a page asks for is its use of the
// shell's URL opening, which the window's grant must allow.
bool may_open(const platform::webview::NavigationRequest& request, const context::PermissionTables& tables) {
    auto target = process::clicked_link_target(request.uri);
    if (!target) return false;
    if (request.link_click && request.user_gesture) return tables.within_url_scopes(*target);
    const bool local = scheme_of(request.page_uri) == context::kPageScheme;
    return tables.may_open_url(context::OperationCaller{.window_label = request.window_label,
                                                        .webview_label = request.window_label,
                                                        .local_page = local,
                                                        .page_uri = request.page_uri},
                               *target);
}

}  // namespace

Route route(const platform::webview::NavigationRequest& request, const context::PermissionTables& tables) {
    if (request.new_window || (request.link_click && request.modified))
        return may_open(request, tables) ? Route::Opener : Route::Refused;
    // An application's own page stays where it is: another origin never
    // takes its place (its own pages and history may).
    if (scheme_of(request.page_uri) == application::protocol::kScheme && !request.page_uri.empty() &&
        origin_of(request.uri) != origin_of(request.page_uri) && !request.uri.starts_with("about:"))
        return Route::Refused;
    // The main window's page holds the applications' views: a link clicked
    // there does not replace one with a page from the web.
    if (request.link_click && request.window_label == "main" && !program_page(request.uri)) return Route::Refused;
    return Route::Stay;
}

void install_link_handlers(app::Application& app, const context::PermissionTables& tables) {
    auto& shell = app.shell();
    const auto open = [&app](std::string address) {
        boost::asio::co_spawn(
            app.executor(),
            [](base::async::Executor executor, std::string address) -> base::async::Awaitable<void> {
                auto failed = co_await process::open_clicked_link(executor, base::async::steady_clock(),
                                                                  std::chrono::seconds(5), address);
                if (failed) QV_WARN(kLog, "a link could not be opened", {"error", *failed});
            }(app.executor(), std::move(address)),
            boost::asio::detached);
    };
    shell.set_navigation_handler([&tables, open](const platform::webview::NavigationRequest& request) {
        switch (route(request, tables)) {
            case Route::Stay:
                return platform::webview::NavigationDecision::Allow;
            case Route::Opener:
                open(request.uri);
                return platform::webview::NavigationDecision::Deny;
            case Route::Refused:
                QV_WARN(kLog, "a navigation was refused", {"window", request.window_label}, {"page", request.page_uri});
                return platform::webview::NavigationDecision::Deny;
        }
        return platform::webview::NavigationDecision::Deny;
    });
    // Links meant elsewhere came through the navigation handler; no page
    // opens a window of the program itself.
    shell.set_new_window_handler([](const platform::webview::NewWindowRequest&) {
        return std::optional<platform::webview::WindowOptions>{};
    });
}

}  // namespace quovanta::links
