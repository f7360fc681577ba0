// The host-web tools against the web stand-in: the exact requests, the
// answers for each status and charset, and the refusals before anything is sent.
#include "base/testing/build_path.hpp"
#include "product-mcp/src/tools/shared/http.hpp"
#include "product-mcp/src/tools/shared/tool.hpp"
#include "product-mcp/src/tools/sql/sql_guard.hpp"
#include "product-mcp/testing/web_stand_in.hpp"
#include "support.hpp"
#include "tool_call.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using mcp_test::call;
using mcp_test::outcome;
using mcp_testing::BodyMode;
using mcp_testing::Reply;
using mcp_testing::WebStandIn;

// Changes environment variables for the life of one object and then puts the earlier state back.
// The change is process-wide, and objects nest: an inner one restores what the outer one had set.
class Env {
public:
    // A null value removes the variable, which differs from a blank one: the refusal cases expect
    // "missing" for the first and "must not be empty" for the second. setenv copies its arguments,
    // so the pointers need to last only through the constructor.
    Env(std::initializer_list<std::pair<const char*, const char*>> vars) {
        for (const auto& [k, v] : vars) {
            const char* old = std::getenv(k);
            // getenv returns a pointer into the environment, which the setenv below may
            // invalidate, so the old value is copied before anything changes.
            saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
            if (v)
                ::setenv(k, v, 1);
            else
                ::unsetenv(k);
        }
    }
    ~Env() {
        // Walks backwards so that a name listed twice ends with its first saved value. With A=1
        // outside and the list A=2, A=3, the saved values are 1 and then 2; restoring 2 first
        // leaves 1 in place at the end.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv(it->first.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class HostTools : public ::testing::Test {
protected:
    WebStandIn web_;
    // The request targets expected below start with a single slash, so the blanks and all the
    // trailing slashes must be gone before a path is joined to this address.
    std::string server_ = "  " + web_.base_url() + "///  ";
    // The cookie has outer blanks too, which the expected Cookie header lacks.
    // QUOVANTA_ALLOWED_SCHEMAS is removed so that a value from the shell that runs the tests
    // cannot change an outcome.
    Env env_{{"QUOVANTA_SERVER", server_.c_str()},
             {"QUOVANTA_COOKIE", "  .ASPXAUTH=secret-cookie; lang=en  "},
             {"OPENAPI_META_PATH", "openapi/service.json"},
             {"QUOVANTA_DISALLOWED_SCHEMAS", "secret  Payroll,HR"},
             {"QUOVANTA_ALLOWED_SCHEMAS", nullptr}};

    // A count other than one is recorded as a failure without ending the test. An empty list
    // yields a default request, so the caller goes on to compare blank fields instead of reading
    // past the end.
    mcp_testing::RecordedRequest only_request() {
        auto r = web_.requests();
        EXPECT_EQ(r.size(), 1u);
        return r.empty() ? mcp_testing::RecordedRequest{} : r.back();
    }
};

// The expected bodies have their keys in alphabetical order, whatever order the arguments came in.
// Values pass through unchanged: node 17 stays a number, and the library " L " keeps its blanks.
TEST_F(HostTools, ExactRequests) {
    // Serves the second case, whose url argument has blanks around it and a slash at the end, both
    // gone from the expected target. The body for such a url has no action member, unlike the same
    // tool's request to its default page.
    web_.route("/custom/page.aspx", [](const mcp_testing::RecordedRequest&) { return Reply{200, "text/plain", "custom"}; });
    struct Case {
        std::string tool, args;
        std::string method, target, body;
        std::vector<std::pair<std::string, std::string>> headers;  // without Host, Content-Length, Connection
    } cases[] = {
        {"menu_tree_search",
         R"({"search":"wrk","node":"root","language":"en","userToken":3,"system":16})",
         "POST",
         "/ip2-services/ip2transaction.aspx",
         R"({"action":"ip2NavProxy.listMenuNodes","language":"en","node":"root","search":"wrk","system":16,"userToken":3})",
         {{"Accept", "application/json"},
          {"Cookie", ".ASPXAUTH=secret-cookie; lang=en"},
          {"Content-Type", "application/json"}}},
        {"menu_tree_search",
         R"({"search":"","node":17,"language":"","userToken":-1,"system":0,"url":" /custom/page.aspx/ "})",
         "POST",
         "/custom/page.aspx",
         R"({"language":"","node":17,"search":"","system":0,"userToken":-1})",
         {{"Accept", "application/json"},
          {"Cookie", ".ASPXAUTH=secret-cookie; lang=en"},
          {"Content-Type", "application/json"}}},
        {"menu_tree_read",
         R"({"node":"root"})",
         "POST",
         "/ip2-services/ip2transaction.aspx",
         R"({"action":"ip2NavProxy.listMenuNodes","node":"root"})",
         {{"Accept", "application/json"},
          {"Cookie", ".ASPXAUTH=secret-cookie; lang=en"},
          {"Content-Type", "application/json"}}},
        {"menu_tree_read",
         R"({"node":17})",
         "POST",
         "/ip2-services/ip2transaction.aspx",
         R"({"action":"ip2NavProxy.listMenuNodes","node":17})",
         {{"Accept", "application/json"},
          {"Cookie", ".ASPXAUTH=secret-cookie; lang=en"},
          {"Content-Type", "application/json"}}},
        {"menu_tree_write",
         R"({"key":{"MNUMNUTKN":null},"row":{"MNUMNUTKN":null,"MNUPROP":"{\"a\":1}","MNUPNTTKN":-1}})",
         "POST",
         "/ip2-services/ip2dmdProxy.aspx",
         R"({"batch":[{"dmd":"dmd/orvane.dmd","entity":"NAVMNUET00","key":{"MNUMNUTKN":null},"row":{"MNUMNUTKN":null,"MNUPNTTKN":-1,"MNUPROP":"{\"a\":1}"},"transactiontype":"NAVMNUET00","type":"upsert"}]})",
         {{"Accept", "application/json"},
          {"Cookie", ".ASPXAUTH=secret-cookie; lang=en"},
          {"Content-Type", "application/json"}}},
        {"service_create",
         R"J({"library":" L ","view":"V","sql":"","keys":[{"name":"K","index":-3}],"search":[{"sqlname":"S","name":"N","dbtype":"varchar(40)","type":"between","default":"","title":""}]})J",
         "POST",
         "/ip2-services/serviceBuilder.aspx",
         R"J({"action":"create","keys":[{"index":-3,"name":"K"}],"library":" L ","search":[{"dbtype":"varchar(40)","default":"","name":"N","sqlname":"S","title":"","type":"between"}],"sql":"","view":"V"})J",
         {{"Accept", "*/*"}, {"Content-Type", "application/json"}}},
        {"service_get_name", R"({})", "GET", "/openapi/service.json", "", {{"Accept", "application/json"}}},
        {"sql",
         R"({"type":"sql","cmd":"  SELECT * FROM LIB.T","limit":10,"meta":true,"start":0})",
         "POST",
         "/ip2-services/ip2dmdproxy.aspx",
         R"({"batch":[{"cmd":"  SELECT * FROM LIB.T","limit":10,"meta":true,"start":0,"type":"sql"}]})",
         {{"Accept", "*/*"}, {"Content-Type", "application/json"}, {"Cookie", ".ASPXAUTH=secret-cookie; lang=en"}}},
    };
    for (const auto& c : cases) {
        web_.clear_requests();
        auto a = call(c.tool, c.args);
        EXPECT_FALSE(a.is_error) << c.tool << ": " << a.text;
        auto r = only_request();
        EXPECT_EQ(r.method, c.method) << c.tool;
        EXPECT_EQ(r.target, c.target) << c.tool;
        EXPECT_EQ(r.body, c.body) << c.tool;
        std::vector<std::pair<std::string, std::string>> headers;
        for (const auto& h : r.headers)
            if (h.first != "Host" && h.first != "Content-Length" && h.first != "Connection") headers.push_back(h);
        EXPECT_EQ(headers, c.headers) << c.tool;
    }
}

// A SELECT is posted as a JSON batch, but a procedure becomes a GET whose cmd parameter holds a
// shell command with the statement inside it. The statement therefore contains both kinds of
// quote, a dollar sign and a backquote, which the quoting has to carry through.
TEST_F(HostTools, ProcedureGoesThroughTheCommandPage) {
    const std::string proc = "CREATE OR REPLACE PROCEDURE LIB.P() LANGUAGE SQL BEGIN DECLARE X CHAR(3) DEFAULT 'a\"$`'; END";
    auto a = call("sql", R"({"type":"sql","cmd":")" + std::string("CREATE OR REPLACE PROCEDURE LIB.P() LANGUAGE SQL BEGIN DECLARE X CHAR(3) DEFAULT 'a\\\"$`'; END") +
                             R"(","limit":1,"meta":false,"start":0})");
    EXPECT_EQ(outcome(a), "ok: DB20000I  THE SQL COMMAND COMPLETED SUCCESSFULLY.");
    auto r = only_request();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path(), "/ip2-services/webBios.aspx");
    EXPECT_EQ(r.query("func"), "qsh");
    // Single quotes are doubled for the quoted argument of the inner call; then the double quote,
    // dollar sign and backquote each get a backslash, because the whole command stands in double
    // quotes. So 'a"$`' in the statement becomes ''a\"\$\`'' in the command.
    EXPECT_EQ(r.query("cmd"), "system \"call QSYS/QZDFMDB2 'CREATE OR REPLACE PROCEDURE LIB.P() LANGUAGE SQL BEGIN DECLARE X "
                              "CHAR(3) DEFAULT ''a\\\"\\$\\`''; END'\"");
    // This reply has one blank after DB20000I where the accepted one above has two. Status 200 is
    // not enough for a procedure: the completion text must match, blanks included, or the call is
    // an error.
    web_.route("/ip2-services/webBios.aspx", [](const mcp_testing::RecordedRequest&) {
        return Reply{200, "text/plain", "DB20000I THE SQL COMMAND COMPLETED SUCCESSFULLY."};
    });
    EXPECT_TRUE(call("sql", R"({"type":"sql","cmd":"create or replace procedure p() begin end","limit":1,"meta":false,"start":0})").is_error);
}

// The name iso-8859-1 is read as windows-1252, so byte 80 becomes the euro sign. An unknown
// charset falls back to UTF-8, and a byte-order mark overrides the declared charset. An invalid
// sequence, such as C3 before a blank, becomes U+FFFD while the blank survives.
TEST_F(HostTools, StatusesCharsetsAndBrokenReplies) {
    struct Case {
        Reply reply;
        std::string expected;
    } cases[] = {
        {Reply{404, "text/plain", "Not Found"}, "error: Not Found"},
        {Reply{500, "text/plain", "boom"}, "error: boom"},
        {Reply{204, "", ""}, "ok: "},
        {Reply{200, "text/plain; charset=iso-8859-1", "\xE6\x80"}, "ok: æ€"},
        {Reply{200, "text/plain; charset=\"KOI8-R\"", "\xC1"}, "ok: а"},
        {Reply{200, "text/plain; charset=bogus", "caf\xC3\xA9"}, "ok: café"},
        {Reply{200, "text/plain; charset=iso-8859-1", "\xEF\xBB\xBF" "caf\xC3\xA9"}, "ok: café"},
        {Reply{200, "text/plain", "\xFF\xFE" "h\0i\0", }, "ok: hi"},
        {Reply{200, "text/plain", "\xFE\xFF\0h\0i"}, "ok: hi"},
        {Reply{200, "text/plain", "bad \xC3 byte"}, "ok: bad \xEF\xBF\xBD byte"},
        {Reply{200, "text/plain", "x", {{"Set-Cookie", "session=abc"}}}, "ok: x"},
        {Reply{200, "text/plain", "slow body", {}, BodyMode::Slow}, "ok: slow body"},
        {Reply{200, "text/plain", "", {}, BodyMode::DropBeforeHead}, "error: Error during menu tree read request: "},
        {Reply{200, "text/plain", "partial", {}, BodyMode::DropMidBody}, "error: Failed to read menu tree response body: "},
    };
    for (auto& c : cases) {
        // Literal NUL bytes in the UTF-16 bodies.
        if (c.reply.body.starts_with("\xFF\xFE")) c.reply.body = std::string("\xFF\xFEh\0i\0", 6);
        // A std::string made from a plain literal stops at the first NUL, so the big-endian row
        // holds only its two mark bytes here, and the little-endian row started with three. That
        // is enough for starts_with to recognise them, and the counted constructor then puts in
        // all six bytes.
        if (c.reply.body.starts_with("\xFE\xFF")) c.reply.body = std::string("\xFE\xFF\0h\0i", 6);
        web_.override_reply(c.reply);
        auto text = outcome(call("menu_tree_read", R"({"node":"root"})"));
        // An expectation that ends in a colon and a blank is compared as a prefix, which leaves
        // the detail of the two dropped-connection rows open. The ending alone decides this, so
        // the 204 row takes this branch too.
        if (c.expected.ends_with(": ")) {
            EXPECT_TRUE(text.starts_with(c.expected)) << text;
        } else {
            EXPECT_EQ(text, c.expected);
        }
    }
    web_.override_reply(std::nullopt);
}

TEST_F(HostTools, EndlessBodiesAreCutAtTheBound) {
    web_.override_reply(Reply{200, "text/plain", "", {}, BodyMode::Endless});
    // The body has no end, so the size bound has to stop the read; 1 << 20 is the 1048576 in the
    // expected message. Passing the bound gives an error, not a shortened body.
    auto r = mcp::http::fetch({"GET", web_.base_url() + "/x", {}, std::nullopt}, nullptr, {.max_body_bytes = 1 << 20});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "the reply body exceeds the limit of 1048576 bytes");
    web_.override_reply(std::nullopt);
}

// The client's cancellation of the call a request serves abandons the
// exchange: here one whose body never ends.
TEST_F(HostTools, CancelledCallsAbandonTheirRequest) {
    web_.override_reply(Reply{200, "text/plain", "", {}, BodyMode::Endless});
    mcp::tools::CallCancellation cancellation;
    // Requested before the fetch starts, so the test depends on no second thread or timing. The
    // same body and limit end in the size message in the test above, so the message here shows
    // that the cancellation was noticed first.
    cancellation.request();
    {
        // The cancellation is not passed to fetch; this scope is what connects the two. The object
        // it points to is declared outside the block and so outlives it.
        mcp::tools::ScopedCancellation scope(&cancellation);
        auto r = mcp::http::fetch({"GET", web_.base_url() + "/x", {}, std::nullopt}, nullptr, {.max_body_bytes = 1 << 20});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message, "the request was cancelled by the client");
    }
    web_.override_reply(std::nullopt);
}

// The rows also fix the order of the checks. With both variables unset, service_get_name reports
// OPENAPI_META_PATH; with no server set, a full url or a VALUES statement is still what gets
// reported. An expectation starting with "call:" refuses the arguments, while "error:" comes after
// they were accepted.
TEST_F(HostTools, RefusalsBeforeAnythingIsSent) {
    // The integer rows sit one past the largest value: 9223372036854775808 is 2^63 for i64, and
    // 2147483648 is 2^31 for i32. Decoding precedes the schema check, so a null MNUPROP is
    // reported even when key.MNUMNUTKN is missing as well; once MNUPROP is a string, the missing
    // field is reported.
    struct Case {
        std::vector<std::pair<const char*, const char*>> env;
        std::string tool, args, expected;
    } cases[] = {
        {{{"QUOVANTA_SERVER", nullptr}},
         "menu_tree_read",
         R"({"node":"root"})",
         "error: missing required environment variable QUOVANTA_SERVER"},
        {{{"QUOVANTA_SERVER", "  "}},
         "menu_tree_read",
         R"({"node":"root"})",
         "error: environment variable QUOVANTA_SERVER must not be empty"},
        {{{"QUOVANTA_SERVER", "HTTP://x"}},
         "menu_tree_write",
         R"({"key":{"MNUMNUTKN":null},"row":{"MNUMNUTKN":null,"MNUPNTTKN":null,"MNUPROP":""}})",
         "error: environment variable QUOVANTA_SERVER must be a valid http(s) URL"},
        {{{"QUOVANTA_SERVER", "///"}},
         "service_create",
         R"({"library":"L","view":"V","sql":"S","keys":[],"search":[]})",
         "error: environment variable QUOVANTA_SERVER must not be empty"},
        // Decoded, then checked against the tool's own schema.
        {{}, "menu_tree_read", R"({})", "call: invalid arguments for 'menu_tree_read': missing field `node`"},
        {{},
         "menu_tree_read",
         R"({"node":"root","depth":2})",
         "call: invalid arguments for 'menu_tree_read': unknown field `depth`"},
        {{},
         "menu_tree_read",
         R"({"node":null})",
         "call: invalid arguments for 'menu_tree_read': invalid type: null, expected string at `node`"},
        {{},
         "menu_tree_write",
         R"({"key":{},"row":{"MNUMNUTKN":null,"MNUPNTTKN":null,"MNUPROP":""}})",
         "call: invalid arguments for 'menu_tree_write': missing field `key.MNUMNUTKN`"},
        {{{"QUOVANTA_SERVER", nullptr}, {"OPENAPI_META_PATH", nullptr}},
         "service_get_name",
         "{}",
         "error: missing required environment variable OPENAPI_META_PATH"},
        {{{"QUOVANTA_COOKIE", " "}},
         "menu_tree_read",
         R"({"node":"root"})",
         "error: environment variable QUOVANTA_COOKIE must not be empty"},
        {{{"QUOVANTA_SERVER", nullptr}},
         "menu_tree_search",
         R"({"search":"","node":1,"language":"","userToken":1,"system":1,"url":"https://evil/x"})",
         "error: url must be a relative path, not a full http(s) URL"},
        {{},
         "menu_tree_search",
         R"({"search":"","node":1,"language":"","userToken":1.5,"system":1})",
         "call: invalid arguments for 'menu_tree_search': invalid type: floating point `1.5`, expected i64"},
        {{},
         "menu_tree_write",
         R"({"key":{},"row":{"MNUPROP":null}})",
         "call: invalid arguments for 'menu_tree_write': invalid type: null, expected a string"},
        {{},
         "menu_tree_write",
         R"({"key":{"MNUMNUTKN":9223372036854775808},"row":{"MNUPROP":""}})",
         "call: invalid arguments for 'menu_tree_write': invalid value: integer `9223372036854775808`, expected i64"},
        {{},
         "service_create",
         R"({"library":"L","view":"V","sql":"S","keys":[{"name":"K","index":2147483648}]})",
         "call: invalid arguments for 'service_create': invalid value: integer `2147483648`, expected i32"},
        {{},
         "service_create",
         R"({"library":"L","view":"V","sql":"S","search":[{"sql":"x","name":"N","dbtype":"d","type":"t","default":""}]})",
         "call: invalid arguments for 'service_create': missing field `sqlname`"},
        {{},
         "service_get_name",
         R"([1])",
         "call: invalid arguments for 'service_get_name': invalid length 1, expected fewer elements in array"},
        {{},
         "sql",
         R"({"type":"sql","cmd":"DELETE FROM secret.T","limit":1,"meta":false,"start":0})",
         "error: SQL command references disallowed schemas: secret. Remove them from the query before using this tool. "
         "Configure blocked schemas with QUOVANTA_DISALLOWED_SCHEMAS."},
        {{{"QUOVANTA_SERVER", nullptr}},
         "sql",
         R"({"type":"sql","cmd":"VALUES 1","limit":1,"meta":false,"start":0})",
         "error: SQL command must be either a SELECT statement or a CREATE OR REPLACE PROCEDURE statement."},
    };
    for (const auto& c : cases) {
        web_.clear_requests();
        // A vector holding Env objects directly would copy them as it grows, and each destroyed
        // copy would restore old values too early. Pointers keep every object in place until the
        // row ends. Names within a row differ, so the order of restoring does not matter.
        std::vector<std::unique_ptr<Env>> envs;
        for (const auto& [k, v] : c.env) envs.push_back(std::make_unique<Env>(std::initializer_list<std::pair<const char*, const char*>>{{k, v}}));
        EXPECT_EQ(outcome(call(c.tool, c.args)), c.expected) << c.tool << " " << c.args;
        // A row that leaves the server address valid could have sent a request before refusing,
        // which the message alone would not show.
        EXPECT_TRUE(web_.requests().empty()) << c.tool << " " << c.args;
    }
}

// Secrets never reach the log: the reply's Set-Cookie and the request's cookie.
TEST_F(HostTools, LogLinesMaskSecrets) {
    // X-Trace is the control: its value must appear in the log while the one of Set-Cookie is
    // replaced by stars, so a log that dropped all headers would fail too.
    web_.override_reply(Reply{200, "text/plain", "x", {{"Set-Cookie", "session=reply-secret"}, {"X-Trace", "t1"}}});
    const std::string request =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"sql","arguments":{"type":"sql","cmd":"SELECT 1 FROM A.T","limit":1,"meta":false,"start":0}}})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"menu_tree_read","arguments":{"node":"root"}}})"
        "\n";
    // The whole program runs here because the log lines are read from its standard error. The
    // cookie's value contains an equals sign of its own, so only the first one in the entry
    // separates name from value.
    auto r = mcp_test::run_program(base::testing::build_path(QUOVANTA_MCP_BINARY), request, {},
                                   {"QUOVANTA_SERVER=" + web_.base_url(), "QUOVANTA_COOKIE=.ASPXAUTH=cookie-secret"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("tools sql: response status 200 OK, headers {"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("tools menu read: response status 200 OK, headers {"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\"set-cookie\": \"***\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\"x-trace\": \"t1\""), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("reply-secret"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("cookie-secret"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("reply-secret"), std::string::npos);
    web_.override_reply(std::nullopt);
}

// HTTPS with an authority made for the test: trusted through SSL_CERT_FILE,
// refused without it.
TEST(HostToolsTls, HttpsWithTheTestAuthority) {
    WebStandIn web(WebStandIn::Transport::Https);
    if (web.certificate_file().empty()) GTEST_SKIP() << "openssl could not make a test certificate";
    const std::string server = web.base_url();
    {
        Env env{{"QUOVANTA_SERVER", server.c_str()}, {"QUOVANTA_COOKIE", "c=1"}, {"SSL_CERT_FILE", web.certificate_file().c_str()}};
        // The 52 is the byte count of the body that ExactRequests expects for the same call, so it
        // changes when that body's length does.
        EXPECT_EQ(outcome(call("menu_tree_read", R"({"node":"root"})")),
                  R"(ok: {"page":"ip2transaction","received":52})");
    }
    {
        // The test creates no file under this name. Both the file and the directory variable point
        // at it, so that the default store cannot supply an authority, and the end of the block
        // above has already undone the trusted setting.
        const std::string empty_store = web.certificate_file() + ".none";
        Env env{{"QUOVANTA_SERVER", server.c_str()}, {"QUOVANTA_COOKIE", "c=1"}, {"SSL_CERT_FILE", empty_store.c_str()},
                {"SSL_CERT_DIR", empty_store.c_str()}};
        auto text = outcome(call("menu_tree_read", R"({"node":"root"})"));
        EXPECT_TRUE(text.starts_with("error: Error during menu tree read request: TLS handshake with 127.0.0.1:")) << text;
    }
}

// The SQL guards: what reaches the host, on the tokenizer's reading.
TEST(SqlGuard, StatementsAndSchemas) {
    using quovanta_mcp::tools::sql::SqlStatementKind;
    // Keywords count only as tokens, so a quoted 'DELETE' does not reject a SELECT. A WITH is
    // judged by the statement after its definitions, and a data change inside FROM FINAL TABLE is
    // rejected. One closing semicolon is allowed, but no statement after it.
    struct Case {
        const char* sql;
        SqlStatementKind kind;
    } cases[] = {
        {"  select * from a.t", SqlStatementKind::Select},
        {"WITH x AS (SELECT 1 FROM a.t) SELECT * FROM x", SqlStatementKind::Select},
        {"WITH x AS (SELECT 1 FROM a.t) DELETE FROM x", SqlStatementKind::Rejected},
        {"WITH x AS (SELECT 1 FROM a.t) INSERT INTO y SELECT * FROM x", SqlStatementKind::Rejected},
        {"SELECT * FROM FINAL TABLE (INSERT INTO a.t VALUES 1)", SqlStatementKind::Rejected},
        {"SELECT * FROM OLD TABLE (DELETE FROM a.t)", SqlStatementKind::Rejected},
        {"SELECT 1 FROM a.t; DROP TABLE a.t", SqlStatementKind::Rejected},
        {"SELECT 1 FROM a.t;", SqlStatementKind::Select},
        {"SELECT 'DELETE' FROM a.t", SqlStatementKind::Select},
        {"-- note\nSELECT 1 FROM a.t", SqlStatementKind::Select},
        {"(SELECT 1 FROM a.t)", SqlStatementKind::Rejected},
        {"VALUES 1", SqlStatementKind::Rejected},
        {"SELECT 'unclosed FROM a.t", SqlStatementKind::Rejected},
        {"create   or replace\nprocedure p() begin declare c cursor for select case when 1=1 then 1 end from t; end",
         SqlStatementKind::Procedure},
        {"CREATE OR REPLACE PROCEDURE p() BEGIN END; DROP TABLE a.t", SqlStatementKind::Rejected},
        {"CREATE OR REPLACE PROCEDURE p() LANGUAGE SQL SELECT 1 FROM t; DROP TABLE a.t", SqlStatementKind::Rejected},
        {"CREATE OR REPLACE PROCEDURE p() BEGIN IF 1 = 1 THEN SET x = 1; END IF; END", SqlStatementKind::Procedure},
        // A block comment left open, nested or not, hides the rest of the text from the check.
        {"SELECT 1 FROM A.T /* /* */ ; DELETE FROM B.U", SqlStatementKind::Rejected},
        {"SELECT 1 FROM A.T /* open", SqlStatementKind::Rejected},
        {"SELECT 1 FROM A.T /* /* */ */", SqlStatementKind::Select},
        {"SELECT 1 FROM A.T -- last line", SqlStatementKind::Select},
        // A body whose BEGIN is never closed makes every later statement part of it.
        {"CREATE OR REPLACE PROCEDURE A.P() BEGIN\n;DELETE FROM X.Y", SqlStatementKind::Rejected},
        {"CREATE OR REPLACE PROCEDURE A.P() BEGIN SET x = 1; END@\nDELETE FROM X.Y", SqlStatementKind::Rejected},
        {"CREATE OR REPLACE PROCEDURE A.P() BEGIN BEGIN SET x = 1; END; DELETE FROM X.Y", SqlStatementKind::Rejected},
    };
    // Nesting decides where a procedure body ends: neither END IF nor the end of a CASE closes its
    // BEGIN. In BEGIN BEGIN SET x = 1; END; DELETE the single END leaves the outer BEGIN open, so
    // the text is rejected.
    for (const auto& c : cases) EXPECT_EQ(quovanta_mcp::tools::sql::classify_statement(c.sql).kind, c.kind) << c.sql;
    // A listed name counts when it stands as a qualifier before a dot or slash, with blanks or a
    // comment allowed between. Matching ignores case, takes whole names and reports the list's
    // spelling, so payroll.X gives Payroll and secretive gives nothing. A string literal counts as
    // well, as 'secret.' shows.
    struct Schemas {
        const char* sql;
        std::vector<std::string> found;
    } schemas[] = {
        {"SELECT * FROM SECRET.T", {"secret"}},
        {"SELECT * FROM secret/T", {"secret"}},
        {"SELECT * FROM \"SECRET\".T", {"secret"}},
        {"SELECT * FROM SECRET .T", {"secret"}},
        {"SELECT * FROM SECRET /* x */ . T", {"secret"}},
        {"SELECT 'secret.' FROM T", {"secret"}},
        {"SELECT * FROM secretive.T, payroll.X", {"Payroll"}},
        {"SELECT * FROM HR.T", {}},
        {"SELECT SECRET FROM T", {}},
    };
    // "Payroll,HR" is one entry with a comma in it, not two names, which is why HR.T finds
    // nothing.
    const std::vector<std::string> list = {"secret", "Payroll,HR", "Payroll"};
    for (const auto& s : schemas)
        EXPECT_EQ(quovanta_mcp::tools::sql::find_disallowed_schemas(s.sql, list), s.found) << s.sql;
}

// The whole text is compared, so indentation, member order and explicit nulls are all fixed. Two
// methods on one path give two endpoints, and body fields are listed as parameters with the
// location body.
TEST_F(HostTools, ServiceSummary) {
    auto a = call("service_get_name", "{}");
    EXPECT_EQ(outcome(a), R"(ok: {
  "service_name": "Orders service",
  "endpoints": [
    {
      "path": "/a",
      "method": "DELETE",
      "operation_id": null,
      "summary": null,
      "parameters": [
        {
          "name": "force",
          "location": "unknown",
          "required": false,
          "data_type": "array"
        },
        {
          "name": "loop",
          "location": "query",
          "required": false,
          "data_type": null
        }
      ]
    },
    {
      "path": "/orders/{id}",
      "method": "GET",
      "operation_id": "getOrder",
      "summary": "One order",
      "parameters": [
        {
          "name": "id",
          "location": "path",
          "required": true,
          "data_type": "integer"
        },
        {
          "name": "expand",
          "location": "query",
          "required": false,
          "data_type": null
        }
      ]
    },
    {
      "path": "/orders/{id}",
      "method": "POST",
      "operation_id": "updateOrder",
      "summary": null,
      "parameters": [
        {
          "name": "note",
          "location": "body",
          "required": false,
          "data_type": null
        },
        {
          "name": "qty",
          "location": "body",
          "required": true,
          "data_type": "integer"
        }
      ]
    }
  ]
})");
}

}  // namespace

namespace {

// Reply text: the WHATWG label decides the decoder, a byte-order mark wins.
TEST(ReplyText, CharsetLabels) {
    // Bodies containing a NUL use the counted constructor, since a plain literal would be cut
    // there. Both latin1 and US-ASCII act as windows-1252, so E9 is é and 80 is the euro sign.
    // With no charset the bytes are read as UTF-8, where a lone C3 becomes one U+FFFD.
    struct Case {
        std::string body;
        std::optional<std::string> content_type;
        std::string text;
    } cases[] = {
        {"caf\xC3\xA9", std::nullopt, "café"},
        {"caf\xE9", "text/html; charset=latin1", "café"},
        {"\x80", "text/plain;charset=US-ASCII", "€"},
        {"\xCF\xF0\xE8", "text/plain; charset=windows-1251", "При"},
        {"\x82\xA0", "text/plain; charset=shift_jis", "あ"},
        {"\xA4\xA2", "text/plain; charset=euc-jp", "あ"},
        {"\xC4\xE3", "text/plain; charset=gb2312", "你"},
        {"caf\xC3\xA9", "text/plain; charset=no-such-label", "café"},
        {"caf\xC3\xA9", "text/plain; charset=\"utf-8\"", "café"},
        {"\xEF\xBB\xBF" "x", "text/plain; charset=windows-1252", "x"},
        {std::string("\xFF\xFE\x41\x00", 4), "text/plain; charset=utf-8", "A"},
        {std::string("\xFE\xFF\x00\x41", 4), std::nullopt, "A"},
        {"\xC3", std::nullopt, "\xEF\xBF\xBD"},
        {"caf\xE9", "text/plain; charset=latin1\x01", "caf\xEF\xBF\xBD"},  // a header value with a control character names no charset
    };
    for (const auto& c : cases) {
        auto text = mcp::http::decode_reply_text(c.body, c.content_type ? std::optional<std::string_view>(*c.content_type)
                                                                        : std::nullopt);
        EXPECT_EQ(text, c.text) << c.content_type.value_or("(none)");
    }
    // Labels are trimmed and matched without regard to case, and the answer is the decoder's name:
    // plain utf-16 means little-endian. An unknown label gives nullopt, not the UTF-8 that
    // decode_reply_text falls back to.
    EXPECT_EQ(mcp::http::encoding_for_label(" ISO-8859-1 "), "windows-1252");
    EXPECT_EQ(mcp::http::encoding_for_label("utf-16"), "UTF-16LE");
    EXPECT_EQ(mcp::http::encoding_for_label("x-unknown"), std::nullopt);
}

}  // namespace
