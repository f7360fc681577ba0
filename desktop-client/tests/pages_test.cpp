// The client's own pages as its origin serves them from the packed table.

#include "desktop-client/src/main/pages.hpp"

#include <gtest/gtest.h>

namespace quovanta_client {
namespace {

// Each address is served from one shared table and checked for status, type and the beginning of
// the body.
TEST(Pages, RequestsAndTheirAnswers) {
    const auto table = client_pages();
    struct Case {
        std::string uri;
        int status;
        std::string mime;
        // Only a prefix is compared, so pages can change further down without touching the table;
        // for the web fonts it is the format's signature, wOF2 or wOFF.
        std::string body_start;
    };
    // Query and fragment are dropped before the lookup, and percent escapes are decoded:
    // sp%6cash.html becomes splash.html. A name without its extension finds the .html page, and
    // the bare root asks for index.html. Names are case-sensitive, so Splash.html is not found. A
    // miss answers 500, not 404, with the looked-up name in plain text.
    const Case cases[] = {
        {"quovanta-client://localhost/splash.html", 200, "text/html", "<!doctype html>"},
        {"quovanta-client://localhost/styles.css?v=16", 200, "text/css", "html, body"},
        {"quovanta-client://localhost/styles.css#x", 200, "text/css", "html, body"},
        {"quovanta-client://localhost/splash", 200, "text/html", "<!doctype html>"},
        {"quovanta-client://localhost/main.js", 200, "text/javascript", "//"},
        {"quovanta-client://localhost/sp%6cash.html", 200, "text/html", "<!doctype html>"},
        {"quovanta-client://localhost/ov-icons/fonts/Orvane.ttf", 200, "application/font-sfnt", ""},
        {"quovanta-client://localhost/ov-icons/fonts/Orvane.woff2", 200, "application/font-woff", "wOF2"},
        {"quovanta-client://localhost/ov-icons/fonts/Orvane.woff", 200, "application/font-woff", "wOFF"},
        {"quovanta-client://localhost/ov-icons/demo.html", 200, "text/html", "<!doctype html>"},
        {"quovanta-client://localhost/ov-icons/Readme.md", 200, "text/html", "# ov-icons"},
        {"quovanta-client://localhost/index.html", 500, "text/plain", "asset not found: index.html"},
        {"quovanta-client://localhost/", 500, "text/plain", "asset not found: index.html"},
        {"quovanta-client://localhost/Splash.html", 500, "text/plain", "asset not found: Splash.html"},
        {"quovanta-client://localhost/ov-icons/", 500, "text/plain", "asset not found: ov-icons"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        auto answer = serve_page(table, c.uri);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.mime, c.mime);
        // A failure prints at most 80 bytes, as a body may be a whole font.
        EXPECT_TRUE(answer.bytes.starts_with(c.body_start)) << answer.bytes.substr(0, 80);
    }
}

}  // namespace
}  // namespace quovanta_client
