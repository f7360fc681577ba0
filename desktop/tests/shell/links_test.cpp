// Where a link or navigation of a page goes, by the window, the page and the
// way the user asked: the system's opener within the URL scopes, the page
// itself, or nowhere.

#include "desktop/src/main/links.hpp"
#include "desktop/src/system/process/opener.hpp"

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
        // A link the user clicked with target="_blank", or with Ctrl/Shift:
        // the opener, from any window, for what the URL scopes allow.
        {"main", workbench, "https://example.org/a", true, true, false, Route::Opener},
        {"main", workbench, "mailto:someone@example.org", true, true, false, Route::Opener},
        {"main", workbench, "tel:+15550100", false, true, true, Route::Opener},
        {"main", workbench, "MAILTO:someone@example.org", true, true, false, Route::Opener},
        {"application-1", app_page, "https://example.org/", true, true, false, Route::Opener},
        {"application-1", app_page, "mailto:someone@example.org?subject=hi", true, true, false, Route::Opener},
        {"content-1", "https://remote.example/x", "tel:+15550100", false, true, true, Route::Opener},
        {"application-1", app_page, "mailto:", true, true, false, Route::Refused},
        {"application-1", app_page, "mailto:a b@example.org", true, true, false, Route::Refused},
        {"application-1", app_page, "sms:+15550100", true, true, false, Route::Refused},
        {"application-1", app_page, "file:///etc/passwd", false, true, true, Route::Refused},
        {"main", workbench, "http://example.org/a", false, true, true, Route::Opener},
        {"main", "https://remote.example/x", "https://example.org/", true, true, false, Route::Opener},
        {"main", workbench, "file:///etc/passwd", true, true, false, Route::Refused},
        {"main", workbench, "javascript:alert(1)", true, true, false, Route::Refused},
        {"main", workbench, "quovanta-ui://dev.one/ui/page.html", true, true, false, Route::Refused},
        // A new window a page asks for without the user's click is its use
        // of the shell's URL opening: granted to the main window only.
        {"main", workbench, "https://example.org/", true, false, false, Route::Opener},
        {"main", workbench, "mailto:someone@example.org", true, false, false, Route::Opener},
        {"application-1", app_page, "https://example.org/", true, false, false, Route::Refused},
        {"application-1", app_page, "mailto:someone@example.org", true, false, false, Route::Refused},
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
                                                           .modified = c.modified,
                                                           .user_gesture = c.click};
        EXPECT_EQ(links::route(request, tables), c.route);
    }
    // A click a page's script made, not the user: a link meant elsewhere in
    // an application's window goes nowhere.
    const platform::webview::NavigationRequest scripted{.window_label = "application-1",
                                                        .uri = "mailto:someone@example.org",
                                                        .page_uri = app_page,
                                                        .new_window = true,
                                                        .link_click = true};
    EXPECT_EQ(links::route(scripted, tables), Route::Refused);
}

// What the opener is handed for a clicked link; other callers of the opener
// still open only web addresses and local files.
TEST(Links, ClickedLinksHandTheOpenerWebContactAndCallLinksOnly) {
    struct Case {
        std::string link;
        std::string out;  // "!" + the start of the refusal
    };
    const Case cases[] = {
        {"https://example.org/a b", "https://example.org/a%20b"},
        {"mailto:someone@example.org?subject=hi", "mailto:someone@example.org?subject=hi"},
        {"Tel:+1-555-0100", "tel:+1-555-0100"},
        {"https://user:pw@example.org/", "!only http and https addresses are opened"},
        {"mailto:", "!a mailto: link is printable ASCII without blanks"},
        {"tel:+1 555", "!a tel: link is printable ASCII without blanks"},
        {std::string("mailto:a\0b", 10), "!a mailto: link is printable ASCII without blanks"},
        {"javascript:alert(1)", "!only http, https, mailto and tel links are opened"},
        {"-mailto:x", "!only http, https, mailto and tel links are opened"},
        {"file:///etc/passwd", "!only http, https, mailto and tel links are opened"},
    };
    for (const auto& c : cases) {
        auto r = process::clicked_link_target(c.link);
        if (c.out.starts_with("!")) {
            ASSERT_FALSE(r) << c.link << " -> " << *r;
            EXPECT_TRUE(r.error().starts_with(c.out.substr(1))) << c.link << ": " << r.error();
        } else {
            ASSERT_TRUE(r) << c.link << ": " << r.error();
            EXPECT_EQ(*r, c.out);
        }
    }
    EXPECT_FALSE(process::opener_target("mailto:someone@example.org"));
    EXPECT_FALSE(process::opener_target("tel:+15550100"));
}

}  // namespace
}  // namespace quovanta
