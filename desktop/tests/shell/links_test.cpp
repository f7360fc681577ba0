// Where a link or navigation of a page goes, by the window, the page and the
// way the user asked: the system's opener within the URL scopes, the page
// itself, or nowhere.

#include "desktop/src/main/links.hpp"

#include <gtest/gtest.h>

namespace quovanta {
namespace {

using links::Route;

TEST(Links, LinksMeantElsewhereGoToTheOpenerAndApplicationPagesStayTheirOwn) {
    const auto tables = context::create_permission_tables();
    const std::string workbench = "quovanta-app://localhost/index.html";
    const std::string app_page = "quovanta-ui://dev.one/ui/page.html";
    struct Case {
        std::string window, page, uri;
        bool new_window, click, modified;
        Route route;
    };
    const Case cases[] = {
        // target="_blank", or Ctrl/Shift: the opener, for web addresses the
        // main window's scopes allow.
        {"main", workbench, "https://example.org/a", true, true, false, Route::Opener},
        {"main", workbench, "http://example.org/a", false, true, true, Route::Opener},
        {"main", "https://remote.example/x", "https://example.org/", true, true, false, Route::Opener},
        {"main", workbench, "file:///etc/passwd", true, true, false, Route::Refused},
        {"main", workbench, "javascript:alert(1)", true, true, false, Route::Refused},
        {"main", workbench, "quovanta-ui://dev.one/ui/page.html", true, true, false, Route::Refused},
        // No grant of URL opening for an application's window.
        {"application-1", app_page, "https://example.org/", true, true, false, Route::Refused},
        // An application's page replaced in place by another origin: never.
        {"application-1", app_page, "https://example.org/", false, true, false, Route::Refused},
        {"application-1", app_page, "https://example.org/", false, false, false, Route::Refused},
        {"application-1", app_page, "quovanta-ui://dev.two/index.html", false, true, false, Route::Refused},
        {"application-1", app_page, "quovanta-ui://dev.one/ui/other.html#x", false, true, false, Route::Stay},
        {"application-1", app_page, "about:blank", false, false, false, Route::Stay},
        // A plain link in the main window does not put the web in a view.
        {"main", workbench, "https://example.org/", false, true, false, Route::Refused},
        {"main", workbench, "quovanta-ui://dev.one/views/tree.html", false, true, false, Route::Stay},
        // The main window's own loads (its page, its views' entries).
        {"main", "", workbench, false, false, false, Route::Stay},
        {"main", workbench, "https://view.example/", false, false, false, Route::Stay},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.window + " " + c.page + " -> " + c.uri);
        const platform::webview::NavigationRequest request{.window_label = c.window,
                                                           .uri = c.uri,
                                                           .page_uri = c.page,
                                                           .new_window = c.new_window,
                                                           .link_click = c.click,
                                                           .modified = c.modified};
        EXPECT_EQ(links::route(request, tables), c.route);
    }
}

}  // namespace
}  // namespace quovanta
