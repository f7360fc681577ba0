// The AI subsystem's text helpers against independent readings: the URL
// parser that guards every opened address against Node's WHATWG `URL`, and
// JSON Pointer lookups against RFC 6901's own examples.
#include "ai_support.hpp"

#include "desktop/src/net/web_url.hpp"
#include "desktop/src/subsystems/ai/agent/app_lines.hpp"
#include "desktop/src/subsystems/ai/agent/session/bootstrap/login/browser.hpp"
#include "desktop/src/subsystems/ai/json_pointer.hpp"
#include "desktop/src/subsystems/ai/log_secrets.hpp"

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include <boost/json.hpp>

#include <cstring>
#include <functional>
#include <random>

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

// The opener is handed the address as it was checked, serialized: never the
// raw text (a line break in it, a scheme in capitals the opener refuses).
TEST(AiWebUrl, TheCheckedAddressIsHandedOverSerialized) {
    using quovanta::subsystems::ai::agent::session::bootstrap::login::checked_browser_url;
    const std::pair<const char*, const char*> cases[] = {
        {"HTTPS://Auth.Example/a", "https://auth.example/a"},
        {"https://auth.example/a\nb?c=d\r\n#e", "https://auth.example/ab?c=d#e"},
        {"  https://auth.example  ", "https://auth.example/"},
        {"https://auth.example:443/x y", "https://auth.example/x%20y"},
        {"http://auth.example:8080?q", "http://auth.example:8080/?q"},
        {"https://auth.example\\x\\y", "https://auth.example/x/y"},
        {"javascript:alert(1)", ""},
        {"https://u@auth.example/", ""},
    };
    for (const auto& [url, handed] : cases) EXPECT_EQ(checked_browser_url(url), handed) << url;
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

// The stream split the plain way: each line feed ends a line, one carriage
// return before it goes, a last piece without one counts.
std::vector<std::string> plain_lines(std::string_view stream) {
    std::vector<std::string> out;
    while (!stream.empty()) {
        const auto nl = stream.find('\n');
        std::string line(stream.substr(0, nl));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(std::move(line));
        if (nl == std::string_view::npos) break;
        stream.remove_prefix(nl + 1);
    }
    return out;
}

// The stream fed in reads of the sizes `reads` gives, as the app server's
// reader feeds it: a buffer whose lines a run views is not written again
// (the next read gets another); one no run views is, and is scribbled over
// first, so that a run that kept a view of it would show it. The runs'
// lines in order, or the read's failure.
struct Split {
    std::vector<std::string> lines;
    std::optional<std::string> failure;
    std::size_t largest_run = 0;
};
Split split_in_reads(std::string_view stream, const std::function<std::size_t()>& reads, std::size_t run_lines) {
    namespace asp = quovanta::subsystems::ai::agent::app_server_process;
    asp::LineSplitter splitter(run_lines);
    std::vector<quovanta::subsystems::ai::agent::session::LineRun> kept, runs;
    constexpr std::size_t kBlock = 4096;
    std::shared_ptr<char[]> block = std::make_shared_for_overwrite<char[]>(kBlock);
    Split out;
    std::size_t written = 0;  // what earlier reads left in the block
    while (!stream.empty() && !out.failure) {
        const std::size_t n = std::min({reads(), stream.size(), kBlock});
        std::memset(block.get(), '#', std::max(written, n));
        std::memcpy(block.get(), stream.data(), n);
        written = n;
        stream.remove_prefix(n);
        bool viewed = false;
        out.failure = splitter.feed(block, n, runs, viewed);
        if (viewed) {
            block = std::make_shared_for_overwrite<char[]>(kBlock);
            written = kBlock;
        }
        for (auto& run : runs) kept.push_back(std::move(run));
        runs.clear();
    }
    if (!out.failure) out.failure = splitter.finish(runs);
    for (auto& run : runs) kept.push_back(std::move(run));
    for (const auto& run : kept) {
        out.largest_run = std::max(out.largest_run, run.size());
        for (std::size_t i = 0; i < run.size(); ++i) out.lines.emplace_back(run.line(i));
    }
    return out;
}

TEST(AiAppServerLines, LinesTakenWhereTheyWereReadAreThePlainSplitsLines) {
    // Lines left in the buffer they were read into (their runs keep it)
    // and lines gathered across reads, against a plain split of the whole
    // stream: reads of one byte to whole blocks and random sizes; empty
    // lines, CRLF and a lone CR, a line longer than a read, non-ASCII
    // text, a last line without its line feed; runs of at most three.
    std::string stream;
    for (int i = 0; i < 300; ++i) {
        stream += "line " + std::to_string(i) + std::string(static_cast<std::size_t>(i * 37 % 700), 'x');
        stream += i % 5 == 0 ? "\r\n" : i % 7 == 0 ? "\xC3\xA9\n" : "\n";
        if (i % 11 == 0) stream += "\n\r\n";
        if (i == 150) stream += std::string(9000, 'L') + "\n";
    }
    for (const std::string& end : {std::string(), std::string("last"), std::string("\r")}) {
        const std::string whole = stream + end;
        const auto expected = plain_lines(whole);
        for (const std::size_t size : {1u, 2u, 7u, 199u, 4096u}) {
            const auto got = split_in_reads(whole, [&] { return size; }, 3);
            ASSERT_FALSE(got.failure) << size;
            EXPECT_EQ(got.lines, expected) << size << " " << end.size();
            EXPECT_LE(got.largest_run, 3u);
        }
        std::mt19937 random(static_cast<unsigned>(end.size()));
        for (int round = 0; round < 20; ++round) {
            const auto got = split_in_reads(whole, [&] { return std::size_t(1) + random() % 5000; }, 256);
            ASSERT_FALSE(got.failure);
            EXPECT_EQ(got.lines, expected) << round;
        }
    }
    // A line that is not UTF-8 fails the read; the lines before it stay.
    for (const std::size_t size : {1u, 3u, 4096u}) {
        const auto got = split_in_reads("ok\nfine\r\n\xFF\xFE\nlater\n", [&] { return size; }, 3);
        EXPECT_EQ(got.failure, std::optional<std::string>("stream did not contain valid UTF-8")) << size;
        EXPECT_EQ(got.lines, (std::vector<std::string>{"ok", "fine"})) << size;
    }
}

}  // namespace
}  // namespace ai_text_test

namespace log_secrets_test {
namespace {

using quovanta::subsystems::ai::KnownSecrets;

// A line the program logs, from whatever source, shows no secret a session
// holds; once the session has ended its secrets are no longer looked for.
TEST(AiLogSecrets, EveryLoggedLineIsMaskedWhileTheSecretIsHeld) {
    KnownSecrets secrets;
    std::ostringstream written;
    auto inner = std::make_shared<spdlog::sinks::ostream_sink_mt>(written);
    inner->set_pattern("%v");
    quovanta::subsystems::ai::MaskingSink sink(inner, secrets);
    const auto log = [&](std::string_view text) {
        spdlog::details::log_msg msg(spdlog::source_loc{}, "t", spdlog::level::warn, text);
        sink.log(msg);
    };
    {
        const auto key = secrets.hold("sk-test-0123456789abcdef");
        const auto cookie = secrets.hold("sys_sesid=A1B2C3D4E5F6");
        const auto short_one = secrets.hold("abc");  // too short to mask without masking words
        log("app server: line=\"Authorization: Bearer sk-test-0123456789abcdef; Cookie: sys_sesid=A1B2C3D4E5F6 abc\"");
        log("sk-test-0123456789abcdefsk-test-0123456789abcdef");
    }
    log("after: sk-test-0123456789abcdef");
    EXPECT_EQ(written.str(), "app server: line=\"Authorization: Bearer ***; Cookie: *** abc\"\n******\n"
                             "after: sk-test-0123456789abcdef\n");
}

}  // namespace
}  // namespace log_secrets_test
