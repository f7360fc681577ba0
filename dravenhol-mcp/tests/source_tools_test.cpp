// dravenhol_mcp: its tools against the source-navigation stand-in, and the
// program as its own process.
#include "dravenhol-mcp/src/tools/source_tools.hpp"
#include "base/testing/build_path.hpp"
#include "product-mcp/src/server/server.hpp"
#include "product-mcp/testing/web_stand_in.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace {

using mcp_testing::Reply;
using mcp_testing::WebStandIn;

std::string outcome(const std::string& name, const std::string& args) {
    auto v = mcp::json::read(args);
    auto r = mcp::tools::call_tool(dravenhol_mcp::tools::all_tools, name, std::move(*v));
    if (!r) return "call: " + r.error();
    return std::string(r->is_error ? "error: " : "ok: ") + std::get<mcp::tools::TextContent>(r->content[0]).text;
}

class SourceTools : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("DRAVENHOL_API_URL", (web_.base_url() + "/api/source").c_str(), 1); }
    void TearDown() override { ::unsetenv("DRAVENHOL_API_URL"); }
    WebStandIn web_;
};

TEST_F(SourceTools, RequestsAndReplies) {
    struct Case {
        std::string tool, args, target, expected;
    } cases[] = {
        {"get_source_info", R"({"nodeName":"A B&C","depth":3})", "/api/source?func=loadSource&nodeName=A+B%26C",
         "ok: loadSource:A B&C"},
        {"search_source", R"({"regex":"^ABC.+RP$"})", "/api/source?func=searchSource&nodeName=%5EABC.%2BRP%24",
         "ok: searchSource:^ABC.+RP$"},
        {"get_callers", R"({"programName":""})", "/api/source?func=bottomup&nodeName=", "ok: bottomup:"},
        {"get_used_programs", R"({"programName":"~x"})", "/api/source?func=topdown&nodeName=%7Ex", "ok: topdown:~x"},
    };
    for (const auto& c : cases) {
        web_.clear_requests();
        EXPECT_EQ(outcome(c.tool, c.args), c.expected);
        auto r = web_.requests();
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].method, "GET");
        EXPECT_EQ(r[0].target, c.target);
        EXPECT_EQ(r[0].body, "");
    }
    ::setenv("DRAVENHOL_API_URL", (web_.base_url() + "/api/source?tenant=7#frag").c_str(), 1);
    web_.clear_requests();
    EXPECT_EQ(outcome("get_callers", R"({"programName":"P"})"), "ok: bottomup:P");
    EXPECT_EQ(web_.requests().at(0).target, "/api/source?tenant=7&func=bottomup&nodeName=P");
    // A base address without a path asks for the server's root (where the
    // stand-in has no page).
    for (const std::string suffix : {"", "?tenant=7"}) {
        ::setenv("DRAVENHOL_API_URL", (web_.base_url() + suffix).c_str(), 1);
        web_.clear_requests();
        const std::string target = "/" + suffix + (suffix.empty() ? "?" : "&") + "func=bottomup&nodeName=P";
        EXPECT_EQ(outcome("get_callers", R"({"programName":"P"})"),
                  "error: remote source request for " + web_.base_url() + target + " returned HTTP 404 Not Found");
        ASSERT_EQ(web_.requests().size(), 1u);
        EXPECT_EQ(web_.requests()[0].target, target);
    }
}

// Arguments are checked against the schema each tool advertises, every
// keyword of which the check reads.
TEST_F(SourceTools, ArgumentsFollowTheSchema) {
    for (const auto& d : mcp::tools::list_definitions(dravenhol_mcp::tools::all_tools))
        EXPECT_EQ(mcp::tools::shared::unknown_keyword(d.input_schema).value_or(""), "") << d.name;
    EXPECT_EQ(outcome("search_source", R"(["^ABC"])"),
              "call: invalid arguments for 'search_source': invalid type: sequence, expected object");
    EXPECT_TRUE(web_.requests().empty());
}

// A source larger than a reply may hold (a stock client ends its session on
// one over 10 MiB) is answered as an error result that says so.
TEST_F(SourceTools, ASourceLargerThanAReplyIsAnErrorResult) {
    web_.override_reply(Reply{200, "text/plain", std::string(std::size_t(12) << 20, 's')});
    const mcp::server::Server server{{"dravenhol-mcp", "0"}, dravenhol_mcp::tools::all_tools, [](std::string_view) {}};
    const auto reply = mcp::server::handle_tools_call(
        server, std::int64_t{1}, *mcp::json::read(R"({"name":"get_source_info","arguments":{"nodeName":"X"}})"));
    const auto text = mcp::server::encode_response(reply);
    EXPECT_LT(text.size(), std::size_t(8) << 20);
    EXPECT_TRUE(text.starts_with(
        R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"the answer of get_source_info would take 12583001 bytes, more than the 8388607 bytes a reply may hold; ask for a smaller part")"))
        << text.substr(0, 300);
    EXPECT_NE(text.find(R"("isError":true)"), std::string::npos);
    web_.override_reply(std::nullopt);
}

TEST_F(SourceTools, StatusesCharsetsAndFailures) {
    const std::string url = web_.base_url() + "/api/source?func=loadSource&nodeName=X";
    struct Case {
        std::optional<Reply> reply;
        std::string expected;
    } cases[] = {
        {Reply{500, "text/plain", "secret body"}, "error: remote source request for " + url + " returned HTTP 500 Internal Server Error"},
        {Reply{404, "text/plain", ""}, "error: remote source request for " + url + " returned HTTP 404 Not Found"},
        {Reply{477, "text/plain", ""}, "error: remote source request for " + url + " returned HTTP 477 <unknown status code>"},
        {Reply{204, "", ""}, "ok: "},
        {Reply{200, "text/plain; charset=ISO-8859-1", "Gr\xFC\xDF"}, "ok: Grüß"},
        {Reply{200, "text/plain", "Gr\xC3\xBC\xC3\x9F"}, "ok: Grüß"},
        // A reply cut short is a failure, never its first part as the source.
        {Reply{200, "text/plain", "first part", {}, mcp_testing::BodyMode::DropMidBody},
         "error: failed to read remote source response for " + url + ": error reading the reply body: partial message"},
    };
    for (const auto& c : cases) {
        web_.override_reply(c.reply);
        EXPECT_EQ(outcome("get_source_info", R"({"nodeName":"X"})"), c.expected);
    }
    web_.override_reply(std::nullopt);
    struct Env {
        const char* value;
        std::string expected;
    } envs[] = {
        {nullptr, "error: missing required environment variable DRAVENHOL_API_URL"},
        {"", "error: environment variable DRAVENHOL_API_URL must be a valid URL: relative URL without a base"},
        {"http://127.0.0.1:1/x", "error: failed to fetch remote source file http://127.0.0.1:1/x?func=loadSource&nodeName=X: "},
    };
    for (const auto& e : envs) {
        if (e.value)
            ::setenv("DRAVENHOL_API_URL", e.value, 1);
        else
            ::unsetenv("DRAVENHOL_API_URL");
        EXPECT_TRUE(outcome("get_source_info", R"({"nodeName":"X"})").starts_with(e.expected)) << e.expected;
    }
    struct Arg {
        std::string tool, args, expected;
    } args[] = {
        {"get_source_info", "null", "call: invalid arguments for 'get_source_info': invalid type: null, expected struct GetSourceInfosArgs"},
        {"get_callers", "[]", "call: invalid arguments for 'get_callers': invalid length 0, expected struct GetCallersArgs with 1 element"},
        {"get_callers", R"(["a","b"])", "call: invalid arguments for 'get_callers': invalid length 2, expected fewer elements in array"},
        {"search_source", R"({"regex":5})", "call: invalid arguments for 'search_source': invalid type: integer `5`, expected a string"},
        {"GET_CALLERS", "{}", "call: unknown tool: GET_CALLERS"},
        {"get_callers ", "{}", "call: unknown tool: get_callers "},
    };
    for (const auto& a : args) EXPECT_EQ(outcome(a.tool, a.args), a.expected);
}

TEST(DravenholProgram, ListsItsToolsAndEndsAtEndOfInput) {
    int in[2], out[2], err[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(err), 0);
    const std::string program = base::testing::build_path(DRAVENHOL_MCP_BINARY);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        ::execl(program.c_str(), program.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    std::string body = "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}";
    std::string real = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2024-11-05\"}}\n"
                       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
                       "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/cancelled\"}\n";
    ASSERT_EQ(::write(in[1], real.data(), real.size()), static_cast<ssize_t>(real.size()));
    ::close(in[1]);
    std::string output, errors;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) output.append(buf, static_cast<std::size_t>(n));
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) errors.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << errors;
    const std::string init = R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{"listChanged":false}},"protocolVersion":"2024-11-05","serverInfo":{"name":"dravenhol-mcp","version":"0.1.0"}}})";
    ASSERT_TRUE(output.starts_with(init + "\nContent-Length: ")) << output;
    const auto list = output.substr(output.find("\r\n\r\n") + 4);
    auto v = mcp::json::read(list);
    ASSERT_TRUE(v.has_value()) << list;
    std::vector<std::string> names;
    for (const auto& t : v->get("result")->get("tools")->as_array()) names.push_back(t.get("name")->as_string());
    EXPECT_EQ(names, (std::vector<std::string>{"get_source_info", "get_callers", "get_used_programs", "search_source"}));
    EXPECT_NE(errors.find("mcp server: stdio loop finished"), std::string::npos);
}

}  // namespace
