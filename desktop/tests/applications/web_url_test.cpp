// URLs of the special schemes serialized as Node's URL (the WHATWG URL
// Standard) serializes them: paths with dot segments in every spelling,
// backslashes, the percent-encode sets of path, query and fragment, file
// URLs with hosts and drive letters; and the local paths of file URLs.

#include "package_fixture.hpp"

#include "desktop/src/net/web_url.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace {

TEST(WebUrlSerialization, AgreesWithNodesUrl) {
    const std::vector<std::string> urls = {
        "https://example.com",
        "HTTPS://EXAMPLE.com:443/A/b?Q=1#F",
        "http://example.com:8080/a/./b/../c",
        "http://example.com/a/%2e/b/%2E%2e/c/.%2E/d",
        "http://example.com/a/b/..",
        "http://example.com/a/b/.",
        "http://example.com/../../x",
        "http://example.com\\a\\b\\..\\c",
        "http://example.com/a b\"<>`{}^|~!$&'()*+,;=:@[]",
        "http://example.com/p?q a\"<>'`{}#f a\"<>'`{}",
        "http://example.com/\xC3\xA9t\xC3\xA9?\xC3\xA9#\xC3\xA9",
        "http://example.com/%zz%41/%2f",
        "http://example.com?only=query",
        "http://example.com#only-fragment",
        "http://example.com/a//b///",
        "http://example.com/a?b?c#d#e",
        "http://user:pass@example.com/x",
        "http:\\\\example.com\\x",
        "http:example.com/x",
        "https://[::1]:8443/x",
        "http://EXAMPLE.com./x",
        "file:///tmp/x.html",
        "FILE:///tmp/a/../b/./c.html",
        "file://localhost/etc/passwd",
        "file://host.example/share/x",
        "file:/tmp/x",
        "file:tmp/x",
        "file:",
        "file:////x",
        "file://C:/x/../..",
        "file:///C|/x",
        "file:C:/x/../../y",
        "file:///tmp/%2e%2E/x?q#f",
        "file:///tmp/a b\xC3\xA9",
        "file:\\\\\\tmp\\x",
    };
    boost::json::array input;
    for (const auto& u : urls) input.emplace_back(u);
    const char* script = R"(
const input = JSON.parse(require('fs').readFileSync(0, 'utf8'));
process.stdout.write(JSON.stringify(input.map((text) => { try { return new URL(text).href; } catch { return null; } })));
)";
    auto output = quovanta_test::run_node(script, boost::json::serialize(input));
    if (!output) GTEST_SKIP() << "node is not installed";
    auto reference = boost::json::parse(*output).as_array();
    ASSERT_EQ(reference.size(), urls.size()) << *output;
    for (std::size_t i = 0; i < urls.size(); ++i) {
        SCOPED_TRACE(urls[i]);
        auto url = quovanta::net::parse_web_url(urls[i]);
        ASSERT_FALSE(reference[i].is_null());
        ASSERT_TRUE(url) << url.error();
        std::string want(reference[i].as_string());
        // Our serialization leaves the user info out.
        if (const auto at = want.find("user:pass@"); at != std::string::npos) want.erase(at, 10);
        EXPECT_EQ(url->href, want);
    }
}

TEST(WebUrlSerialization, FileUrlsAsLocalPaths) {
    const std::pair<const char*, const char*> cases[] = {
        {"file:///tmp/a%20b/../c.html?q#f", "/tmp/c.html"},
        {"FILE://localhost/tmp/%C3%A9", "/tmp/\xC3\xA9"},
        {"file:///tmp/%2e%2e/%2e/x", "/x"},
        {"file:tmp", "/tmp"},
    };
    for (const auto& [url, path] : cases) EXPECT_EQ(quovanta::net::file_url_path(url), path) << url;
    EXPECT_FALSE(quovanta::net::file_url_path("file://host.example/x"));
    EXPECT_FALSE(quovanta::net::file_url_path("file:///tmp/a%00b"));
    EXPECT_FALSE(quovanta::net::file_url_path("https://example.com/"));
}

}  // namespace
