// The AI subsystem's text helpers against independent readings: the URL
// parser that guards every opened address against Node's WHATWG `URL`, and
// JSON Pointer lookups against RFC 6901's own examples.
#include "ai_support.hpp"

#include "desktop/src/net/web_url.hpp"
#include "desktop/src/subsystems/ai/agent/session/bootstrap/login/browser.hpp"
#include "desktop/src/subsystems/ai/json_pointer.hpp"

#include <boost/json.hpp>

namespace ai_text_test {
namespace {

using namespace quovanta_test;
namespace json = mcp::json;
namespace fs = std::filesystem;

// Node's reading of each URL of a JSON array: null for a failure, else the
// parts the checks use.
const char* kNodeUrls = R"(
const input = JSON.parse(require("fs").readFileSync(0, "utf8"));
const out = input.map((text) => {
  try {
    const u = new URL(text);
    return { scheme: u.protocol.slice(0, -1), username: u.username, password: u.password, host: u.hostname, port: u.port };
  } catch { return null; }
});
console.log(JSON.stringify(out));
)";

TEST(AiWebUrl, ParsesAsNodesUrlDoes) {
    const std::vector<std::string> urls = {
        "https://auth.example/authorize?x=1#f",
        "HTTPS://Auth.Example:443/a",
        "http://auth.example:8080",
        "http://user:pw@auth.example/",
        "https://:pw@auth.example/",
        "https://user@auth.example/",
        "https://@auth.example/",
        "http://127.0.0.1:4875/api",
        "http://0x7f.1/",
        "http://2130706433/",
        "http://0177.0.0.1/",
        "http://256.0.0.1/",
        "http://1.2.3.4.5/",
        "http://[::1]:99/",
        "http://[::ffff:192.168.0.1]/",
        "http://[1:2:3:4:5:6:7:8:9]/",
        "http://[1:0:0:2::3:0]/",
        "http://[0:0:1:0:0:0:0:0]/",
        "http://[1:0:1:0:1:0:1:0]/",
        "http://[::1/",
        "http://exa mple.com/",
        "http://EXAMPLE.com./x",
        "http://xn--nxasmq6b.example/",
        "http://bücher.example/",
        "http://a%41.example/",
        "http://a%zz.example/",
        "http://example.com:65536/",
        "http://example.com:-1/",
        "http://example.com:/",
        "  https://trimmed.example/  ",
        "https:\\\\backslash.example\\path",
        "https:////many.example/",
        "http:no-slashes.example",
        "javascript:alert(1)",
        "file:///etc/passwd",
        "data:text/html,hi",
        "mailto:someone@example.com",
        "ftp://files.example/",
        "/relative/path",
        "no scheme",
        "",
        "h\ttp://tab.example/",
        "https://example.com/\x01control",
        "https://ex\x7f" "ample.com/",
        "https://user:p%40ss@example.com/",
        "http://[::1]x/",
        "https://%e2%80%8b.example/",
    };
    boost::json::array input;
    for (const auto& u : urls) input.emplace_back(u);
    auto out = run_script("node", "script.js", kNodeUrls, boost::json::serialize(input));
    if (!out) GTEST_SKIP() << "node is not installed";
    boost::system::error_code ec;
    auto reference = boost::json::parse(*out, ec);
    ASSERT_FALSE(ec) << *out;
    ASSERT_EQ(reference.as_array().size(), urls.size());
    for (std::size_t i = 0; i < urls.size(); ++i) {
        SCOPED_TRACE(urls[i]);
        const auto& want = reference.as_array()[i];
        auto got = quovanta::net::parse_web_url(urls[i]);
        if (want.is_null()) {
            EXPECT_FALSE(got) << got->host;
            continue;
        }
        ASSERT_TRUE(got) << got.error();
        const auto& w = want.as_object();
        EXPECT_EQ(got->scheme, w.at("scheme").as_string());
        EXPECT_EQ(got->username, w.at("username").as_string());
        EXPECT_EQ(got->password, w.at("password").as_string());
        // Node gives an opaque URL's host as ""; a special one's as we serialize it.
        EXPECT_EQ(got->host, w.at("host").as_string());
        EXPECT_EQ(got->port, w.at("port").as_string());
    }
}

// The one check before any address goes to the browser.
TEST(AiWebUrl, OnlyWebAddressesWithoutCredentialsAreOpened) {
    using quovanta::subsystems::ai::agent::session::bootstrap::login::check_browser_url;
    using V = quovanta::subsystems::ai::agent::session::bootstrap::login::UrlVerdict;
    const std::pair<const char*, V> cases[] = {
        {"https://auth.example/x", V::Allowed},
        {"HTTP://auth.example", V::Allowed},
        {"http://[::1]:8/", V::Allowed},
        {"https://user@auth.example/", V::NotWebOrCredentials},
        {"https://:pw@auth.example/", V::NotWebOrCredentials},
        {"javascript:alert(1)", V::NotWebOrCredentials},
        {"file:///etc/passwd", V::NotWebOrCredentials},
        {"ftp://files.example/", V::NotWebOrCredentials},
        {"not a url", V::Unparsable},
        {"http://exa mple/", V::Unparsable},
    };
    for (const auto& [url, verdict] : cases) EXPECT_EQ(check_browser_url(url), verdict) << url;
}

// RFC 6901, section 5: every pointer of its example document.
TEST(AiJsonPointer, TheRfcExamples) {
    const json::Value doc = parse(R"({"foo":["bar","baz"],"":0,"a/b":1,"c%d":2,"e^f":3,"g|h":4,"i\\j":5,"k\"l":6," ":7,"m~n":8})");
    const std::pair<const char*, const char*> found[] = {
        {"", nullptr},          {"/foo", R"(["bar","baz"])"}, {"/foo/0", R"("bar")"}, {"/", "0"}, {"/a~1b", "1"}, {"/c%d", "2"},
        {"/e^f", "3"},          {"/g|h", "4"},                {"/i\\j", "5"},        {"/k\"l", "6"}, {"/ ", "7"}, {"/m~0n", "8"},
    };
    for (const auto& [pointer, value] : found) {
        const json::Value* got = quovanta::subsystems::ai::json_pointer(doc, pointer);
        ASSERT_NE(got, nullptr) << pointer;
        EXPECT_EQ(json::write_compact(*got), value ? value : json::write_compact(doc)) << pointer;
    }
    // What finds nothing: a leading zero, past the end, "-", a bad escape,
    // no leading slash, a member of a text.
    for (const char* pointer : {"/foo/01", "/foo/2", "/foo/-", "/m~2n", "foo", "/foo/0/x", "/foo/ 1", "/foo/+1"})
        EXPECT_EQ(quovanta::subsystems::ai::json_pointer(doc, pointer), nullptr) << pointer;
    EXPECT_EQ(*quovanta::subsystems::ai::pointer_text(doc, "/foo/1"), "baz");
    EXPECT_EQ(quovanta::subsystems::ai::pointer_text(doc, "/a~1b"), nullptr);
}

}  // namespace
}  // namespace ai_text_test
