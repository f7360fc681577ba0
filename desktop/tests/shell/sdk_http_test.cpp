// Installed applications' HTTP through the dispatch, against loopback
// servers over HTTP and HTTPS: what is sent, what comes back, where the
// bounds are, and that a certificate nobody vouches for is never talked to.

#include "desktop_support.hpp"
#include "loopback_proxy.hpp"
#include "sdk_support.hpp"

#include "desktop/src/sdk/http.hpp"

#include "product-mcp/testing/web_stand_in.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>


#include <mutex>

namespace quovanta::testing {
namespace {

using platform::webview::Answer;

// Two packages are registered, one holding http:request and one with no permissions, so the tests
// can tell a permission refusal from other refusals. Calls go through the desktop's command
// dispatch instead of straight to the service, which puts argument parsing and the permission
// check under test as well.
struct HttpDesktop {
    HttpDesktop() {
        application::RegisteredPackages packages;
        packages.emplace("web", application::RegisteredApplicationPackage{.name = "web", .permissions = {"http:request"}});
        packages.emplace("bare", application::RegisteredApplicationPackage{.name = "bare", .permissions = {}});
        // GoogleTest's fatal ASSERT macros return from the enclosing function and do not compile
        // in a constructor, hence EXPECT here.
        EXPECT_TRUE(desktop.app.services().registry.replace_all(std::move(packages)));
        auto http = app::build_http_service();
        EXPECT_TRUE(http);
        desktop.app.services().http = std::move(*http);
    }
    // The record is spliced in as raw JSON text, which lets a test send wrong types or an array in
    // its place. The id is not escaped, so it has to be a plain name.
    Answer request(const std::string& record, const std::string& id = "web") {
        return desktop.call("main", "application_http_request", R"({"applicationId":")" + id + R"(","request":)" + record + "}");
    }
    Answer probe(const std::string& record) {
        return desktop.call("main", "application_http_probe", R"({"applicationId":"web","request":)" + record + "}");
    }
    Desktop desktop;
};

// The URL is escaped by Boost.JSON, but extra is pasted in unchanged and must start with its own
// comma: ,"method":"HEAD" gives {"url":"...","method":"HEAD"}.
std::string url_record(const std::string& url, const std::string& extra = "") {
    return R"({"url":)" + boost::json::serialize(boost::json::string(url)) + extra + "}";
}

// Headers are a list and not a map, so a reply can repeat a name, as the two Set-Cookie lines
// below do. A route that wants another body mode changes it on the returned value.
mcp_testing::Reply reply(unsigned status, std::string body, mcp_testing::HeaderList headers = {}) {
    return mcp_testing::Reply{.status = status, .content_type = "text/plain", .body = std::move(body),
                              .headers = std::move(headers), .mode = mcp_testing::BodyMode::Whole};
}

TEST(SdkHttp, RequestsCarryMethodHeadersAndBodyAndAnswerTheWholeResponse) {
    HttpDesktop sdk;
    // The same expectations run over both transports, with a new server for each pass. HTTPS
    // differs only in the refusal checked first.
    for (auto transport : {mcp_testing::WebStandIn::Transport::Http, mcp_testing::WebStandIn::Transport::Https}) {
        mcp_testing::WebStandIn server(transport);
        // Optional, because the HTTPS pass must start without the variable and then keep it set
        // until the pass ends.
        std::optional<ScopedVariable> trusted;
        if (transport == mcp_testing::WebStandIn::Transport::Https) {
            // Not yet trusted: nothing is sent, and the probe says why.
            auto refused = sdk.request(url_record(server.base_url() + "/echo"));
            ASSERT_FALSE(refused);
            EXPECT_TRUE(refused.error().starts_with("HTTP request failed: ")) << refused.error();
            auto probed = sdk.probe(url_record(server.base_url() + "/echo"));
            ASSERT_TRUE(probed) << probed.error();
            EXPECT_TRUE(probed->starts_with(R"({"reachable":false,)")) << *probed;
            // An empty list shows that the failed handshake let no HTTP request through from
            // either call. This has to be checked before the trusted requests below add entries.
            EXPECT_TRUE(server.requests().empty());
            // The HTTP service was built before this point and has already failed once against
            // this server. The requests below therefore succeed only if the certificate file is
            // picked up after construction.
            trusted.emplace("SSL_CERT_FILE", server.certificate_file());
        }
        // The handler writes what it received into the body, with "-" for an absent header, so one
        // string comparison covers method, headers and body. Its own headers contain a repeated
        // name and a value with non-ASCII bytes.
        server.route("/echo", [](const mcp_testing::RecordedRequest& r) {
            return reply(201, r.method + " " + r.header("x-one").value_or("-") + " " + r.header("accept").value_or("-") + " " + r.body,
                         {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"X-Odd", "caf\xc3\xa9"}});
        });
        server.route("/missing", [](const mcp_testing::RecordedRequest&) { return reply(404, "no"); });
        server.route("/odd", [](const mcp_testing::RecordedRequest&) { return reply(299, ""); });
        // The query parameter over adds one byte, so a single route serves a body exactly at the
        // bound and one just past it.
        server.route("/big", [](const mcp_testing::RecordedRequest& r) {
            return reply(200, std::string(sdk::http::kMaxBodyBytes + (r.query("over") ? 1 : 0), 'z'));
        });
        const std::string base = server.base_url();

        // The method has stray spaces and lower case on purpose: "  post " must reach the server
        // as POST. The body aGk= decodes to "hi".
        auto answer = sdk.request(url_record(base + "/echo", R"(,"method":"  post ","headers":{"X-One":"1"},"bodyBase64":"aGk=")"));
        ASSERT_TRUE(answer) << answer.error();
        auto record = boost::json::parse(*answer).as_object();
        EXPECT_EQ(record["url"], boost::json::value(base + "/echo"));
        EXPECT_EQ(record["status"], boost::json::value(201));
        EXPECT_EQ(record["statusText"], boost::json::value("Created"));
        // Response header names come back in lower case and each maps to an array, so repeated
        // cookies stay separate and in order.
        EXPECT_EQ(record["headers"].as_object()["set-cookie"], boost::json::parse(R"(["a=1","b=2"])"));
        // A header value with bytes outside ASCII comes back as an empty string. The name is kept
        // and the response does not fail.
        EXPECT_EQ(record["headers"].as_object()["x-odd"], boost::json::parse(R"([""])"));
        EXPECT_EQ(record["bodyBase64"], boost::json::value(sdk::http::encode_base64("POST 1 */* hi")));
        // The last recorded request is still the echo here; a request added above this line would
        // change what is checked. The product version is part of the expected text and has to move
        // with it.
        EXPECT_EQ(server.requests().back().header("User-Agent"), "Quovanta/1.1.24");

        // A 404 is an ordinary answer and not an error. The route would send "no", but a response
        // to HEAD has no body, so bodyBase64 is empty.
        auto missing = sdk.request(url_record(base + "/missing", R"(,"method":"HEAD")"));
        ASSERT_TRUE(missing) << missing.error();
        EXPECT_NE(missing->find(R"("status":404,"statusText":"Not Found")"), std::string::npos) << *missing;
        EXPECT_NE(missing->find(R"("bodyBase64":"")"), std::string::npos) << *missing;
        // 299 has no standard reason phrase, so statusText must be empty and not a guess or a
        // failure.
        auto odd = sdk.request(url_record(base + "/odd"));
        ASSERT_TRUE(odd) << odd.error();
        EXPECT_NE(odd->find(R"("status":299,"statusText":"")"), std::string::npos) << *odd;

        auto full = sdk.request(url_record(base + "/big"));
        ASSERT_TRUE(full) << "a body of exactly the bound comes back";
        // One byte too many turns the whole answer into an error; no shortened body is returned.
        EXPECT_EQ(sdk.request(url_record(base + "/big?over=1")),
                  Answer(std::unexpected(std::string("HTTP response body exceeds 16777216 bytes"))));

        // Reachable means that the server answered, whatever the status, so a 404 counts. The
        // elapsed time varies, so the text is matched up to that number and again after it.
        auto probed = sdk.probe(url_record(base + "/missing"));
        ASSERT_TRUE(probed) << probed.error();
        EXPECT_TRUE(probed->starts_with(R"({"reachable":true,"url":")" + base + R"(/missing","status":404,"elapsedMs":)")) << *probed;
        EXPECT_TRUE(probed->ends_with(R"(,"error":null})")) << *probed;
        EXPECT_EQ(server.requests().back().method, "HEAD");
    }
}

// One time-out covers the whole exchange (a body that keeps trickling in
// within each read's patience still ends at it), and each failure is told
// in the HTTP client's words with the URL it concerns.
TEST(SdkHttp, OneTimeOutPerExchangeAndFailuresInTheClientsWords) {
    HttpDesktop sdk;
    mcp_testing::WebStandIn server(mcp_testing::WebStandIn::Transport::Http);
    // The status and headers arrive in time and the body does not, which is why the expected error
    // speaks of reading the response and not of sending the request.
    server.route("/trickle", [](const mcp_testing::RecordedRequest&) {
        auto r = reply(200, std::string(20000, 't'));
        r.mode = mcp_testing::BodyMode::Slow;
        return r;
    });
    // The route redirects to itself, so following it can end only at the client's redirect limit.
    // The relative Location is resolved, and the error names the full URL.
    server.route("/loop", [](const mcp_testing::RecordedRequest&) { return reply(302, "", {{"Location", "/loop"}}); });
    const std::string base = server.base_url();
    EXPECT_EQ(sdk.request(url_record(base + "/trickle", R"(,"timeoutMs":200)")),
              Answer(std::unexpected(std::string("could not read HTTP response: error decoding response body"))));
    EXPECT_EQ(sdk.request(url_record(base + "/loop")),
              Answer(std::unexpected("HTTP request failed: error following redirect for url (" + base + "/loop)")));
    const std::string refused = "http://127.0.0.1:1/x";
    EXPECT_EQ(sdk.request(url_record(refused)),
              Answer(std::unexpected("HTTP request failed: error sending request for url (" + refused + ")")));
    // A failed probe is still a successful call: the client's words go into the error field,
    // without the "HTTP request failed: " prefix that request puts before them.
    auto probed = sdk.probe(url_record(refused));
    ASSERT_TRUE(probed) << probed.error();
    EXPECT_TRUE(probed->ends_with(",\"error\":\"error sending request for url (" + refused + ")\"}")) << *probed;
}

// The standard's test vectors both ways, and bytes of every value.
TEST(SdkHttp, BodiesAreStandardBase64BothWays) {
    // The rows cover the three padding cases: one leftover byte gives two "=", two give one, and a
    // full group of three gives none. The last row needs "/", which tells the standard alphabet
    // from the URL-safe one.
    const std::pair<std::string, std::string> rows[] = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="},
    };
    for (const auto& [bytes, text] : rows) {
        EXPECT_EQ(sdk::http::encode_base64(bytes), text);
        EXPECT_EQ(sdk::http::decode_base64(text), bytes) << text;
    }
    // 7 and 256 share no factor, so each run of 256 steps yields every byte value once. Three runs
    // shift each value through the three positions of a base64 group, and the extra byte makes the
    // length 769, which ends in padding.
    std::string every;
    for (int i = 0; i < 256 * 3 + 1; ++i) every.push_back(static_cast<char>(i * 7 % 256));
    EXPECT_EQ(sdk::http::decode_base64(sdk::http::encode_base64(every)), every);
}

TEST(SdkHttp, RequestsGoThroughTheProxyTheEnvironmentNames) {
    HttpDesktop sdk;
    LoopbackProxy proxy;
    mcp_testing::WebStandIn plain;
    mcp_testing::WebStandIn secure(mcp_testing::WebStandIn::Transport::Https);
    // Both servers answer with the request target they saw, so the body shows what came out at the
    // far side of the proxy.
    for (auto* server : {&plain, &secure})
        server->route("/via", [](const mcp_testing::RecordedRequest& r) { return reply(200, r.target); });
    ScopedVariable trusted("SSL_CERT_FILE", secure.certificate_file());
    // One variable is in lower case and the other in upper case, so both spellings are exercised.
    // Setting no_proxy to an unrelated host keeps a value from the surrounding environment from
    // exempting the loopback address.
    ScopedVariable http_proxy("http_proxy", proxy.url());
    ScopedVariable https_proxy("HTTPS_PROXY", proxy.url());
    ScopedVariable no_proxy("no_proxy", "example.invalid");
    for (auto* server : {&plain, &secure}) {
        auto answer = sdk.request(url_record(server->base_url() + "/via?q=1"));
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_NE(answer->find(R"("bodyBase64":")" + sdk::http::encode_base64("/via?q=1") + "\""), std::string::npos) << *answer;
    }
    // For plain HTTP the proxy is given the full URL. For HTTPS it sees only CONNECT with host and
    // port, since the request itself travels encrypted inside the tunnel.
    const auto lines = proxy.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "GET " + plain.base_url() + "/via?q=1 HTTP/1.1");
    EXPECT_EQ(lines[1], "CONNECT 127.0.0.1:" + std::to_string(secure.port()) + " HTTP/1.1");
    // A host that no_proxy names goes straight to the server.
    ScopedVariable bypass("no_proxy", "127.0.0.1");
    ASSERT_TRUE(sdk.request(url_record(plain.base_url() + "/via")));
    EXPECT_EQ(proxy.lines().size(), 2u);
}

TEST(SdkHttp, RequestsAreCheckedInOrderBeforeAnythingIsSent) {
    HttpDesktop sdk;
    mcp_testing::WebStandIn server;
    const std::string url = server.base_url() + "/x";
    const std::string body_over = sdk::http::encode_base64(std::string(sdk::http::kMaxBodyBytes + 1, 'b'));
    const std::pair<std::string, std::string> rows[] = {
        {url_record("ftp://example.com/a"), "HTTP SDK URLs must use http or https"},
        {url_record("/just/a/path"), "invalid HTTP URL: relative URL without a base"},
        {url_record("nope://", R"(,"method":"")"), "HTTP SDK URLs must use http or https"},
        {url_record(url, R"(,"method":"trace")"), "HTTP method TRACE is not allowed"},
        {url_record(url, R"(,"method":"connect")"), "HTTP method CONNECT is not allowed"},
        {url_record(url, R"(,"method":"")"), "invalid HTTP method: invalid HTTP method"},
        {url_record(url, R"(,"method":"GE T")"), "invalid HTTP method: invalid HTTP method"},
        {url_record(url, R"(,"timeoutMs":0)"), "HTTP timeout must be between 1 and 120000 ms"},
        {url_record(url, R"(,"timeoutMs":120001)"), "HTTP timeout must be between 1 and 120000 ms"},
        {url_record(url, R"(,"bodyBase64":"aGk")"), "invalid HTTP request body: Invalid padding"},
        {url_record(url, R"(,"bodyBase64":"aGk=\n")"), "invalid HTTP request body: Invalid symbol 10, offset 4."},
        {url_record(url, R"(,"bodyBase64":"aGl=")"), "invalid HTTP request body: Invalid last symbol 108, offset 2."},
        {url_record(url, R"(,"bodyBase64":")" + body_over + "\""), "HTTP request body exceeds 16777216 bytes"},
        {url_record(url, R"(,"headers":{"bad name":"v"})"), "HTTP request failed: builder error"},
        {url_record(url, R"(,"headers":{"x":"line\nbreak"})"), "HTTP request failed: builder error"},
        {url_record(url, R"(,"headers":{"x":5})"),
         "invalid args `request` for command `application_http_request`: invalid type for field `headers`: expected a string value"},
        {url_record(url, R"(,"timeoutMs":1.5)"),
         "invalid args `request` for command `application_http_request`: invalid type for field `timeoutMs`: expected u64"},
    };
    // The failure message is cut to 100 characters because the oversized row holds more than 22
    // million characters of base64.
    for (const auto& [record, refusal] : rows) EXPECT_EQ(sdk.request(record), Answer(std::unexpected(refusal))) << record.substr(0, 100);
    // The record is valid, so the missing permission is the one reason left to refuse it.
    EXPECT_EQ(sdk.request(url_record(url), "bare"), Answer(std::unexpected(std::string("application bare does not have permission http:request"))));
    EXPECT_TRUE(server.requests().empty());
    // The bound itself is sent.
    server.route("/x", [](const mcp_testing::RecordedRequest& r) { return reply(200, std::to_string(r.body.size())); });
    // The server answers with the size it received, so finding 16777216 in the reply shows that
    // the largest permitted body arrived whole.
    auto at_bound = sdk.request(url_record(url, R"(,"method":"PUT","bodyBase64":")" +
                                                     sdk::http::encode_base64(std::string(sdk::http::kMaxBodyBytes, 'b')) + "\""));
    ASSERT_TRUE(at_bound) << at_bound.error();
    EXPECT_NE(at_bound->find(sdk::http::encode_base64("16777216")), std::string::npos);
    // An array in field order is a record too; a closed port is unreachable.
    // Port 1 of the loopback: nothing of this machine listens there.
    const std::string closed = "http://127.0.0.1:1/";
    // No response came, so status is null and not zero, while the URL is still reported.
    auto probed = sdk.desktop.call("main", "application_http_probe",
                                   R"({"applicationId":"web","request":[)" + boost::json::serialize(boost::json::string(closed)) + ",2000]}");
    ASSERT_TRUE(probed) << probed.error();
    EXPECT_TRUE(probed->starts_with(R"({"reachable":false,"url":")" + closed + R"(","status":null,"elapsedMs":)")) << *probed;
}

}  // namespace
}  // namespace quovanta::testing
