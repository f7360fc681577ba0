// The environment manager's WebSockets with a Beast client and raw frames:
// the handshake, admission of /agent, /ws requests and their order, the
// protocol violations and bounds, the MCP bridge (also as quovanta_mcp's
// client tool crosses it), the ready waiters, the agent relay, overflow and
// the shutdown's close frames.
#include "program.hpp"
#include "yvo_support.hpp"

#include "desktop/src/bin/yvo-subsystem/protocol.hpp"
#include "desktop/src/subsystems/protocol/line_writer.hpp"
#include "desktop/src/subsystems/protocol/pending_routes.hpp"

#include "base/json/writer.hpp"
#include "base/testing/build_path.hpp"

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace yvo_ws_test {
namespace {

using namespace quovanta_test;
namespace server = quovanta::yvo::server;
namespace protocol = quovanta::subsystems::protocol;
namespace bj = boost::json;

std::unique_ptr<WsClient> must_connect(unsigned short port, const std::string& target) {
    auto c = WsClient::connect(port, target);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error());
    return c ? std::move(*c) : nullptr;
}

std::string upgrade_request(unsigned short port, const std::string& target, const std::string& extra) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" + extra + "\r\n";
}

TEST(YvoWs, HandshakeAndAdmission) {
    auto yvo = YvoServer::start();
    ASSERT_TRUE(yvo);
    const unsigned short port = yvo->port();
    // RFC 6455's sample key and its accept value; the token offered as a
    // subprotocol, "quovanta" echoed, the token itself never.
    auto reply = raw_exchange(port, upgrade_request(port, "/ready", "Sec-WebSocket-Protocol: quovanta, quovanta.token." + kToken + "\r\n"),
                              std::chrono::milliseconds(300));
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 101")) << reply;
    EXPECT_NE(reply.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << reply;
    EXPECT_NE(reply.find("Sec-WebSocket-Protocol: quovanta\r\n"), std::string::npos) << reply;
    EXPECT_TRUE(raw_exchange(port, upgrade_request(port, "/ready", "")).starts_with("HTTP/1.1 401"));
    EXPECT_TRUE(raw_exchange(port, upgrade_request(port, "/ready", "Origin: http://evil.example\r\nAuthorization: Bearer " + kToken + "\r\n"))
                    .starts_with("HTTP/1.1 403"));

    auto page = must_connect(port, "/ws");
    ASSERT_TRUE(page);
    const std::string id = init_uuid(page->read().value_or(""));
    ASSERT_EQ(id.size(), 36u);
    std::string upper = id;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string digits;
    for (char c : id)
        if (c != '-') digits.push_back(c);
    const std::string auth = "Authorization: Bearer " + kToken + "\r\n";
    struct Row {
        std::string query;
        std::string status, body;
    } rows[] = {
        {"", "HTTP/1.1 400", "Failed to deserialize query string: missing field `uuid`"},
        {"?uuid=" + id + "&uuid=" + id, "HTTP/1.1 400", "duplicate field `uuid`"},
        {"?uuid=abc", "HTTP/1.1 400", "Failed to deserialize query string: "},
        {"?uuid=00000000-0000-0000-0000-000000000000", "HTTP/1.1 401", "missing or unknown websocket uuid"},
        {"?uuid=" + upper, "HTTP/1.1 101", ""},
        {"?uuid={" + id + "}", "HTTP/1.1 101", ""},
        {"?uuid=" + digits, "HTTP/1.1 101", ""},
        {"?uuid=urn:uuid:" + id, "HTTP/1.1 101", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.query);
        auto text = raw_exchange(port, upgrade_request(port, "/agent" + r.query, auth), std::chrono::milliseconds(300));
        EXPECT_TRUE(text.starts_with(r.status)) << text;
        EXPECT_NE(text.find(r.body), std::string::npos) << text;
    }
    page->close();
}

TEST(YvoWs, RequestsRunSideBySideAndEachIsAnswered) {
    // The smallest runtime (YVO_WORKER_THREADS=1): one worker thread, which
    // any request's work would hold from every other request if it blocked
    // there.
    static base::async::Runtime one_thread({.worker_threads = 1});
    auto yvo = YvoServer::start({}, &one_thread);
    ASSERT_TRUE(yvo);
    auto page = must_connect(yvo->port(), "/ws");
    ASSERT_TRUE(page);
    const std::string id = init_uuid(page->read().value_or(""));
    page->write(R"({"id":"slow","type":"cmd","payload":{"cmd":"sleep 1","wait":true}})");
    page->write(R"({"id":"7","type":"ping"})");
    EXPECT_EQ(page->read(), std::optional<std::string>(R"({"value":{"conn_id":")" + id + R"(","message":"pong","success":true},"id":"7"})"));
    EXPECT_EQ(page->read(), std::optional<std::string>(R"({"value":{"message":"","success":true},"id":"slow"})"));
    // Work that holds its thread (a read of a FIFO nobody writes yet) holds
    // up neither the page's later requests nor their replies.
    TempDir fifo_dir;
    const auto fifo = fifo_dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& [kind, reply] : std::vector<std::pair<std::string, std::string>>{
             {"ifsload", R"({"value":"hi","id":"held"})"}, {"ifsbin", R"({"value":[104,105],"id":"held"})"}}) {
        page->write(R"({"id":"held","type":")" + kind + R"(","payload":{"kind":"","path":")" + fifo.string() + "\"}}");
        page->write(R"({"id":"p","type":"ping"})");
        EXPECT_NE(page->read().value_or("").find(R"("id":"p")"), std::string::npos) << kind;
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        EXPECT_EQ(::write(writer, "hi", 2), 2);
        ::close(writer);
        EXPECT_EQ(page->read(), std::optional<std::string>(reply)) << kind;
    }
    // The kinds without work of their own, and an id that needs escaping.
    page->write(R"({"id":"a\"b\u0001","type":"server","payload":{"url":"u","title":"t"}})");
    EXPECT_EQ(page->read(), std::optional<std::string>(R"({"value":{"error":"client sidecar launch is unsupported by the YVO subsystem"},"id":"a\"b\u0001"})"));
    page->write(R"({"id":"r","type":"ready","payload":{}})");
    EXPECT_EQ(page->read(), std::optional<std::string>(R"({"value":{"notified":0,"success":true},"id":"r"})"));
    TempDir dir;
    write_file(dir.path() / "b", std::string("\x00\x09\x0a\x63\x64\x7f\xff", 7));
    page->write(R"({"id":"b","type":"ifsbin","payload":{"kind":"","path":")" + (dir.path() / "b").string() + "\"}}");
    EXPECT_EQ(page->read(), std::optional<std::string>(R"({"value":[0,9,10,99,100,127,255],"id":"b"})"));
    {
        // Replies too large to write out in place, byte for byte.
        std::string text(100000, 'x');
        text[7] = '"';
        text[99990] = '\\';
        std::string bytes(70000, '\0');
        std::string array = "[";
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<char>(i * 7);
            array += (i ? "," : "") + std::to_string(static_cast<unsigned char>(bytes[i]));
        }
        write_file(dir.path() / "t", text);
        write_file(dir.path() / "u", bytes);
        std::string escaped = text;
        escaped.replace(99990, 1, "\\\\");
        escaped.replace(7, 1, "\\\"");
        page->write(R"({"id":"t","type":"ifsload","payload":{"kind":"","path":")" + (dir.path() / "t").string() + "\"}}");
        EXPECT_EQ(page->read(), std::optional<std::string>(R"({"value":")" + escaped + R"(","id":"t"})"));
        page->write(R"({"id":"u","type":"ifsbin","payload":{"kind":"","path":")" + (dir.path() / "u").string() + "\"}}");
        EXPECT_EQ(page->read(), std::optional<std::string>(R"({"value":)" + array + R"(],"id":"u"})"));
    }
    page->write(R"({"id":"c","type":"cmd","payload":{"cmd":"printenv QUOVANTA_CONN_ID QUOVANTA_COOKIE","cookie":"sys_sesid=x","wait":true}})");
    EXPECT_EQ(page->read(), std::optional<std::string>(R"({"value":{"message":")" + id + R"(\nsys_sesid=x\n","success":true},"id":"c"})"));
    // Texts that are no request, hostile ones among them, each get the fixed
    // reply and the connection goes on.
    const std::string invalid = R"({"id":"","value":{"error":"Invalid websocket payload"}})";
    for (const std::string& bad : {std::string("{}"), std::string("not json"), std::string(R"({"id":"1","type":"nope"})"),
                                   std::string(100000, '['), std::string(R"({"id":"1","id":"2","type":"ping"})"),
                                   std::string(R"({"id":"1","type":"cmd","payload":{"cmd":1e999999}})"),
                                   std::string(R"({"id":"\ud800","type":"ping"})"),
                                   std::string(R"({"type":"client/response","payload":1})")}) {
        page->write(bad);
        EXPECT_EQ(page->read(), std::optional<std::string>(invalid)) << bad.substr(0, 60);
    }
    // A bridge answer nobody waits for is dropped.
    page->write(R"({"type":"client/response","request_id":"none","payload":null})");
    page->write(R"({"id":"8","type":"ping"})");
    EXPECT_NE(page->read().value_or("").find(R"("id":"8")"), std::string::npos);
    // A ping is answered with its payload.
    page->ping("abc");
    page->write(R"({"id":"9","type":"ping"})");
    (void)page->read();
    EXPECT_EQ(page->pongs, std::vector<std::string>{"abc"});
    page->close();
}

TEST(YvoWs, BoundsAndProtocolViolations) {
    server::Config config;
    config.limits.ws_message = 4096;
    config.limits.ws_in_flight = 4;
    config.limits.queue.max_messages = 8;
    config.limits.queue.max_bytes = 64 * 1024;
    auto yvo = YvoServer::start(config);
    ASSERT_TRUE(yvo);
    {
        auto page = must_connect(yvo->port(), "/ws");
        (void)page->read();
        page->write(std::string("\xff\xfe", 2));
        EXPECT_FALSE(page->read().has_value());
        EXPECT_EQ(page->close_code(), std::optional<std::uint16_t>(1007));
    }
    {
        auto page = must_connect(yvo->port(), "/ws");
        (void)page->read();
        page->write(std::string(5000, 'x'));
        EXPECT_FALSE(page->read().has_value());
        EXPECT_EQ(page->close_code(), std::optional<std::uint16_t>(1009));
    }
    {
        // Requests beyond the bound in flight are answered at once.
        auto page = must_connect(yvo->port(), "/ws");
        (void)page->read();
        for (int i = 0; i < 6; ++i) page->write(R"({"id":")" + std::to_string(i) + R"(","type":"cmd","payload":{"cmd":"sleep 0.5","wait":true}})");
        int refused = 0;
        for (int i = 0; i < 6; ++i)
            if (page->read().value_or("").find("too many requests in flight") != std::string::npos) ++refused;
        EXPECT_EQ(refused, 2);
        page->close();
    }
    {
        // A page that does not read while messages pile up for it is closed
        // once the socket's buffers and the queue are full.
        auto page = must_connect(yvo->port(), "/ws");
        const std::string id = init_uuid(page->read().value_or(""));
        TempDir dir;
        const std::string big(100000, 'x');
        write_file(dir.path() / "call.json", R"({"conn_id":")" + id + R"(","message":")" + big + "\"}");
        for (int i = 0; i < 120 && !yvo->state().registries.ws_clients.with(id, [](auto& s) { return s.is_closed(); }).value_or(true); ++i)
            (void)curl_authorized({"-H", "Content-Type: application/json", "--data-binary", "@" + (dir.path() / "call.json").string(),
                                   yvo->base() + "/api/call"});
        std::optional<std::string> m;
        while ((m = page->read(std::chrono::seconds(5)))) {
        }
        EXPECT_EQ(page->close_code(), std::optional<std::uint16_t>(1008));
    }
    // Frames a client must never send, each after the upgrade's answer, as a
    // client sends its frames, and the close the server answers with:
    // unmasked (1002), a fragmented ping (1002), a text message whose last
    // frame is empty and leaves a UTF-8 sequence cut off (1007).
    struct FrameRow {
        std::string frames;
        std::string close;
    } frame_rows[] = {
        {std::string("\x81\x02hi", 4), std::string("\x88\x02\x03\xea", 4)},
        {std::string("\x09\x80\x00\x00\x00\x00", 6), std::string("\x88\x02\x03\xea", 4)},
        {std::string("\x01\x83\x00\x00\x00\x00" "ab\xe2" "\x80\x80\x00\x00\x00\x00", 15), std::string("\x88\x02\x03\xef", 4)},
    };
    for (const auto& [frame, expected_close] : frame_rows) {
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket socket(io);
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), yvo->port()});
        boost::asio::write(socket, boost::asio::buffer(upgrade_request(yvo->port(), "/ws", "Authorization: Bearer " + kToken + "\r\n")));
        boost::asio::streambuf head;
        boost::asio::read_until(socket, head, "\r\n\r\n");
        boost::asio::write(socket, boost::asio::buffer(frame));
        std::string text;
        boost::system::error_code ec;
        char buffer[4096];
        bool answered = false;
        for (;;) {
            const std::size_t n = socket.read_some(boost::asio::buffer(buffer), ec);
            if (ec) break;
            text.append(buffer, n);
            // The client's side of the closing handshake.
            if (!answered && text.find(expected_close) != std::string::npos) {
                answered = true;
                boost::asio::write(socket, boost::asio::buffer(std::string("\x88\x80\x00\x00\x00\x00", 6)), ec);
            }
        }
        // The init message, then the close frame.
        EXPECT_NE(text.find(expected_close), std::string::npos) << frame.size();
        EXPECT_EQ(text.find("Invalid websocket payload"), std::string::npos) << frame.size();
    }
}

TEST(YvoWs, TheMcpBridgeReachesAPageAndComesBack) {
    base::async::ManualClock clock;
    server::Config config;
    config.clock = &clock;
    auto yvo = YvoServer::start(config);
    ASSERT_TRUE(yvo);
    auto page = must_connect(yvo->port(), "/ws");
    const std::string id = init_uuid(page->read().value_or(""));
    auto bridge = must_connect(yvo->port(), "/mcp?id=" + id);
    bridge->write(R"(["client/request",")" + id + R"(",{"action":"get_tabs","tab":{"b":1,"a":2}}])");
    auto forwarded = page->read();
    ASSERT_TRUE(forwarded);
    auto request = bj::parse(*forwarded).as_object();
    EXPECT_EQ(request.at("type"), "client/request");
    const std::string request_id(request.at("request_id").as_string());
    EXPECT_EQ(*forwarded, R"({"type":"client/request","request_id":")" + request_id + R"(","payload":{"action":"get_tabs","tab":{"a":2,"b":1}}})");
    page->write(R"({"type":"client/response","request_id":")" + request_id + R"(","payload":{"z":1,"a":[true]}})");
    EXPECT_EQ(bridge->read(), std::optional<std::string>(R"({"type":"client/response","request_id":")" + request_id + R"(","payload":{"a":[true],"z":1}})"));
    // A second request on the same connection is not taken.
    bridge->write(R"({"type":"client/request","client_uuid":")" + id + R"(","payload":{"action":"x"}})");
    EXPECT_FALSE(bridge->read(std::chrono::milliseconds(200)).has_value());
    bridge->close();

    struct Row {
        std::string request, error;
    } rows[] = {
        {"nonsense", "invalid client request payload"},
        {R"({"type":"Client/request","client_uuid":"x","payload":{"action":"a"}})", "unsupported bridge action"},
        {R"({"type":"client/request","client_uuid":"x","payload":{"action":"a"}})", "invalid client uuid"},
        {R"({"type":"client/request","client_uuid":"00000000-0000-4000-8000-000000000000","payload":{"action":"a"}})",
         "client websocket not found"},
    };
    for (const auto& r : rows) {
        auto b = must_connect(yvo->port(), "/mcp");
        b->write(r.request);
        auto answer = bj::parse(b->read().value_or("{}")).as_object();
        EXPECT_EQ(answer["payload"].as_object()["error"], r.error.c_str());
        EXPECT_EQ(answer["type"], "client/response");
        b->close();
    }
    // The page leaves while a request waits: the bridge is told at once.
    {
        auto b = must_connect(yvo->port(), "/mcp");
        b->write(R"({"type":"client/request","client_uuid":")" + id + R"(","payload":{"action":"a"}})");
        auto f = page->read();
        ASSERT_TRUE(f);
        const std::string rid(bj::parse(*f).as_object().at("request_id").as_string());
        page->close();
        EXPECT_EQ(b->read(), std::optional<std::string>(R"({"action":"client/response","error":"client response channel closed","request_id":")" +
                                                       rid + R"(","success":false})"));
        b->close();
    }
    // A page that never answers: the wait ends with the bridge's budget.
    {
        auto quiet = must_connect(yvo->port(), "/ws");
        const std::string qid = init_uuid(quiet->read().value_or(""));
        auto b = must_connect(yvo->port(), "/mcp");
        b->write(R"({"type":"client/request","client_uuid":")" + qid + R"(","payload":{"action":"a"}})");
        ASSERT_TRUE(quiet->read().has_value());
        std::atomic<bool> done{false};
        std::thread advance([&] {
            for (int i = 0; i < 200 && !done; ++i) {
                clock.advance(std::chrono::seconds(121));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        auto answer = b->read(std::chrono::seconds(20));
        done = true;
        advance.join();
        EXPECT_NE(answer.value_or("").find("client response timed out"), std::string::npos);
        b->close();
        quiet->close();
    }
}

// quovanta_mcp's client tool, the program an agent starts, as the bridge's
// own client: with the run's access token it reaches the page and hands back
// the page's answer; with another token or none its handshake is refused.
TEST(YvoWs, TheClientToolOfTheMcpServerCrossesTheBridgeWithTheRunsToken) {
    auto yvo = YvoServer::start();
    ASSERT_TRUE(yvo);
    auto page = must_connect(yvo->port(), "/ws");
    const std::string id = init_uuid(page->read().value_or(""));
    const std::string calls =
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
        "\n"
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"client","arguments":{"action":"get_tabs"}}})"
        "\n";
    // The tool's result for the call of id 1.
    const auto result_of = [](Program& mcp) -> bj::object {
        while (auto line = mcp.line(std::chrono::seconds(20))) {
            auto v = bj::parse(*line).as_object();
            if (v.at("id") == 1) return v.at("result").as_object();
        }
        return {};
    };
    const auto env = [&](const std::string& token) {
        return std::vector<std::pair<std::string, std::string>>{
            {"CLIENT_UUID", id}, {"QUOVANTA_CLIENT_BRIDGE_PORT", std::to_string(yvo->port())}, {"YVO_ACCESS_TOKEN", token}};
    };
    {
        Program mcp(base::testing::build_path(QUOVANTA_MCP_BINARY), {}, env(kToken));
        mcp.send(calls);
        auto forwarded = page->read(std::chrono::seconds(20));
        ASSERT_TRUE(forwarded);
        auto request = bj::parse(*forwarded).as_object();
        EXPECT_EQ(request.at("payload"), bj::parse(R"({"action":"get_tabs"})"));
        const std::string request_id(request.at("request_id").as_string());
        page->write(R"({"type":"client/response","request_id":")" + request_id + R"(","payload":{"tabs":[]}})");
        auto result = result_of(mcp);
        EXPECT_EQ(result["isError"], false) << bj::serialize(result);
        EXPECT_EQ(result["content"], bj::parse(R"([{"type":"text","text":"{\"type\":\"client/response\",\"request_id\":\")" + request_id +
                                                R"(\",\"payload\":{\"tabs\":[]}}"}])"));
        mcp.close_input();
        EXPECT_EQ(mcp.exit_code(), 0);
    }
    for (const std::string& token : {std::string(64, 'd'), std::string()}) {
        Program mcp(base::testing::build_path(QUOVANTA_MCP_BINARY), {}, env(token));
        mcp.send(calls);
        auto result = result_of(mcp);
        EXPECT_EQ(result["isError"], true) << token;
        EXPECT_NE(bj::serialize(result).find("The WebSocket handshake was declined by the remote peer"), std::string::npos)
            << bj::serialize(result);
        mcp.close_input();
        EXPECT_EQ(mcp.exit_code(), 0);
    }
    EXPECT_FALSE(page->read(std::chrono::milliseconds(100)).has_value());
}

TEST(YvoWs, ReadyWaitersAreNotifiedOnce) {
    auto yvo = YvoServer::start();
    ASSERT_TRUE(yvo);
    auto a = must_connect(yvo->port(), "/ready");
    auto b = must_connect(yvo->port(), "/ready");
    a->write("ignored while waiting");
    ASSERT_TRUE(eventually_blocking([&] { return yvo->state().registries.ready_waiters.size() == 2; }));
    EXPECT_EQ(curl_authorized({yvo->base() + "/api/ready"}).body, "callback({\"success\":true,\"message\":\"Notified 2 ready waiter(s)\"})");
    for (auto* c : {a.get(), b.get()}) {
        EXPECT_EQ(c->read(), std::optional<std::string>("on_ready"));
        EXPECT_FALSE(c->read().has_value());
        EXPECT_EQ(c->close_code(), std::optional<std::uint16_t>(1000));
    }
    EXPECT_EQ(curl_authorized({yvo->base() + "/api/ready"}).body, "callback({\"success\":false,\"message\":\"Notified 0 ready waiter(s)\"})");
}

TEST(YvoWs, TheAgentRelayTravelsAsRoutedMessages) {
    std::mutex mutex;
    std::vector<std::string> lines;
    protocol::LineWriter capture(
        [&](std::string_view line) -> base::Result<void> {
            std::lock_guard lock(mutex);
            lines.emplace_back(line);
            return {};
        },
        16);
    protocol::set_standard_output(&capture);
    auto yvo = YvoServer::start();
    ASSERT_TRUE(yvo);
    auto page = must_connect(yvo->port(), "/ws");
    const std::string client = init_uuid(page->read().value_or(""));
    auto agent = WsClient::connect(yvo->port(), "/agent?uuid=" + client,
                                   {{"Authorization", "Bearer " + kToken}, {"Origin", kAllowedOrigin}, {"Cookie", "a=1; sys_sesid=\"S3\""}});
    ASSERT_TRUE(agent) << agent.error();
    auto line = [&](std::size_t i) {
        std::lock_guard lock(mutex);
        return i < lines.size() ? lines[i] : std::string();
    };
    ASSERT_TRUE(eventually_blocking([&] { return !line(0).empty(); }));
    auto open = bj::parse(line(0)).as_object();
    const std::string relay(open.at("id").as_string());
    EXPECT_EQ(line(0), R"({"event":"message","id":")" + relay + R"(","payload":{"action":"open","context":{"agent_uuid":")" + relay +
                           R"(","artifact_base_url":"http://127.0.0.1:)" + std::to_string(yvo->port()) + R"(/api/artifacts","client_uuid":")" + client + R"(","cookie":"sys_sesid=S3","server_url":")" + kAllowedOrigin + R"("}},"target":"ai"}
)");
    (*agent)->write("hi");
    ASSERT_TRUE(eventually_blocking([&] { return !line(1).empty(); }));
    EXPECT_EQ(line(1), R"({"event":"message","id":")" + relay + R"(","payload":{"action":"frame","frame":{"data":"hi","kind":"text"}},"target":"ai"}
)");
    auto deliver = [&](const std::string& text) {
        auto v = mcp::json::read(text);
        ASSERT_TRUE(v.has_value());
        yvo->state().routes->route_incoming(*v);
    };
    deliver(R"({"event":"message","source":"ai","id":")" + relay + R"(","payload":{"action":"frame","frame":{"kind":"text","data":"back"}}})");
    EXPECT_EQ((*agent)->read(), std::optional<std::string>("back"));
    // A burst queued at once (written in runs, held back while more wait)
    // reaches the page whole and in order.
    for (int i = 0; i < 300; ++i)
        deliver(R"({"event":"message","source":"ai","id":")" + relay + R"(","payload":{"action":"frame","frame":{"kind":"text","data":"f)" +
                std::to_string(i) + std::string(i % 7 * 100, 'x') + R"("}}})");
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ((*agent)->read(), std::optional<std::string>("f" + std::to_string(i) + std::string(i % 7 * 100, 'x')));
    // Runs of control lines as the supervisor writes them: text frames in
    // its layout (made into the page's frames where they are read, written
    // a run at a time) among frames in another layout (read as payloads),
    // texts of every header form, runs past what the held writes take at
    // once; three rounds, each run's room given back and used again. Every
    // message reaches the page whole and in order.
    const auto supervisor_line = [&](const std::string& text, bool own_layout) {
        std::string literal;
        base::json::append_string(literal, text);
        return R"({"event":"message","id":")" + relay + R"(","payload":{"action":"frame","frame":{"data":)" + literal +
               R"(,"kind":"text"}},)" + (own_layout ? "" : " ") + R"("source":"ai"})";
    };
    for (int round = 0; round < 3; ++round) {
        std::vector<std::string> sent;
        {
            protocol::RouteRun run(*yvo->state().routes);
            const std::size_t sizes[] = {0, 5, 125, 126, 300, 65535, 65536, 70000, 1, 200, 200, 90000, 90000, 90000, 3};
            for (std::size_t k = 0; k < std::size(sizes); ++k) {
                std::string text = "r" + std::to_string(round) + "k" + std::to_string(k) + " \"q\" \\ caf\xC3\xA9";
                text.resize(std::max(text.size(), sizes[k]), static_cast<char>('a' + k));
                // Every third in the other layout, two of them in a row.
                const bool own_layout = k % 3 != 2 && k != 10;
                (void)quovanta::yvo_subsystem::read_control_line(supervisor_line(text, own_layout), run);
                sent.push_back(std::move(text));
            }
        }
        for (const auto& text : sent) ASSERT_EQ((*agent)->read(), std::optional<std::string>(text)) << round << " " << text.substr(0, 8);
    }
    // An answer from another peer does not reach the route.
    deliver(R"({"event":"message","source":"other","id":")" + relay + R"(","payload":{"action":"frame","frame":{"kind":"text","data":"no"}}})");
    deliver(R"({"event":"message-error","id":")" + relay + R"(","message":"The requested subsystem is not available","target":"ai"})");
    EXPECT_EQ((*agent)->read(), std::optional<std::string>(
                                    R"({"message":"AI is unavailable. Install or enable the AI component. The requested subsystem is not available","type":"bridge/error"})"));
    EXPECT_FALSE((*agent)->read().has_value());
    ASSERT_TRUE(eventually_blocking([&] { return line(2).find("\"action\":\"close\"") != std::string::npos; }));
    EXPECT_EQ(yvo->state().routes->size(), 0u);
    page->close();
    EXPECT_TRUE(yvo->stop().has_value());
    protocol::set_standard_output(nullptr);
}

// A page that goes away while its requests read a fifo nobody writes ends
// those reads: the fifo is let go, and the threads they held come back.
TEST(YvoWs, APageThatGoesAwayEndsItsReadsOfAFifoNobodyWrites) {
    auto yvo = YvoServer::start();
    ASSERT_TRUE(yvo);
    TempDir dir;
    const auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const FifoReadersReleased released{fifo};
    auto page = must_connect(yvo->port(), "/ws");
    ASSERT_TRUE(page);
    (void)page->read();
    for (const char* kind : {"ifsload", "ifsbin"})
        page->write(std::string(R"({"id":"x","type":")") + kind + R"(","payload":{"kind":"","path":")" + fifo.string() + "\"}}");
    ASSERT_TRUE(eventually_blocking([&] { return descriptors_open_on(::getpid(), fifo) == 2; }));
    page->close();
    EXPECT_TRUE(eventually_blocking([&] { return descriptors_open_on(::getpid(), fifo) == 0; }));
    EXPECT_TRUE(yvo->stop().has_value());
}

// A page that neither answers a close the server started nor ends its
// connection holds it only for the close budget, on the server's clock:
// after a message over the bound (1009: the WebSocket layer fails the
// connection, and its lingering close waits for the page's end) and after
// its outgoing queue overflowed (1008: the server's close frame waits for
// the page's answer). An idle page's connection has no such bound.
TEST(YvoWs, APageThatNeverAnswersTheServersCloseIsDroppedAtTheCloseBudget) {
    using namespace std::chrono_literals;
    base::async::ManualClock clock;
    server::Config config;
    config.clock = &clock;
    config.limits.ws_message = 1024;
    config.limits.queue.max_messages = 8;
    config.limits.queue.max_bytes = 64 * 1024;
    auto yvo = YvoServer::start(config);
    ASSERT_TRUE(yvo);
    const unsigned short port = yvo->port();
    const int budget_seconds = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(config.limits.close_handshake).count());
    boost::asio::io_context io;
    // A page on a raw socket, upgraded: it answers nothing unless told to.
    auto open_page = [&] {
        boost::asio::ip::tcp::socket socket(io);
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
        boost::asio::write(socket, boost::asio::buffer(upgrade_request(port, "/ws", "Authorization: Bearer " + kToken + "\r\n")));
        boost::asio::streambuf head;
        boost::asio::read_until(socket, head, "\r\n\r\n");
        std::string rest(boost::asio::buffers_begin(head.data()), boost::asio::buffers_end(head.data()));
        return std::pair{std::move(socket), rest.substr(rest.find("\r\n\r\n") + 4)};
    };
    auto read_until_found = [](boost::asio::ip::tcp::socket& socket, std::string& text, const std::string& wanted) {
        boost::system::error_code ec;
        char buffer[65536];
        while (text.find(wanted) == std::string::npos && !ec) text.append(buffer, socket.read_some(boost::asio::buffer(buffer), ec));
        return text.find(wanted) != std::string::npos;
    };
    // The clock moves a second at a time: the server lets the connection go
    // at the budget, not before (one second more allowed for a deadline
    // armed as the first second passed).
    auto seconds_until_dropped = [&](unsigned short page_port) {
        for (int second = 1; second <= 3 * budget_seconds; ++second) {
            clock.advance(1s);
            if (eventually_blocking([&] { return !holds_connection(::getpid(), port, page_port); }, 100ms)) return second;
        }
        return -1;
    };
    {
        SCOPED_TRACE("a message over the bound");
        auto [page, text] = open_page();
        // A masked text frame announced at 2 KiB, of which 100 bytes come.
        const unsigned char header[] = {0x81, 0x80 | 126, 0x08, 0x00, 0, 0, 0, 0};
        boost::asio::write(page, boost::asio::buffer(header));
        boost::asio::write(page, boost::asio::buffer(std::string(100, 'x')));
        ASSERT_TRUE(read_until_found(page, text, std::string("\x88\x02\x03\xf1", 4)));
        ASSERT_TRUE(holds_connection(::getpid(), port, page.local_endpoint().port()));
        const int second = seconds_until_dropped(page.local_endpoint().port());
        EXPECT_GE(second, budget_seconds);
        EXPECT_LE(second, budget_seconds + 1);
    }
    {
        SCOPED_TRACE("an outgoing queue that overflowed");
        auto [page, text] = open_page();
        ASSERT_TRUE(read_until_found(page, text, "\"}"));
        const auto at = text.find("\"uuid\":\"");
        ASSERT_NE(at, std::string::npos) << text;
        const std::string id = text.substr(at + 8, 36);
        TempDir dir;
        write_file(dir.path() / "call.json", R"({"conn_id":")" + id + R"(","message":")" + std::string(100000, 'x') + "\"}");
        auto& clients = yvo->state().registries.ws_clients;
        for (int i = 0; i < 120 && !clients.with(id, [](auto& s) { return s.is_closed(); }).value_or(true); ++i)
            (void)curl_authorized({"-H", "Content-Type: application/json", "--data-binary", "@" + (dir.path() / "call.json").string(),
                                   yvo->base() + "/api/call"});
        // The page reads what was written for it, up to the server's close
        // frame, and answers nothing.
        ASSERT_TRUE(read_until_found(page, text, std::string("\x88\x15\x03\xf0outgoing queue full", 23)));
        ASSERT_TRUE(holds_connection(::getpid(), port, page.local_endpoint().port()));
        const int second = seconds_until_dropped(page.local_endpoint().port());
        EXPECT_GE(second, budget_seconds);
        EXPECT_LE(second, budget_seconds + 1);
        EXPECT_TRUE(eventually_blocking([&] { return !clients.contains(id); }));
    }
    {
        SCOPED_TRACE("an idle page");
        auto page = must_connect(port, "/ws");
        (void)page->read();
        clock.advance(std::chrono::hours(2));
        page->write(R"({"id":"1","type":"ping"})");
        EXPECT_NE(page->read().value_or("").find(R"("id":"1")"), std::string::npos);
        page->close();
    }
}

TEST(YvoWs, ShutdownClosesEveryConnectionWithGoingAway) {
    auto capture = std::make_unique<protocol::LineWriter>([](std::string_view) -> base::Result<void> { return {}; }, 16);
    protocol::set_standard_output(capture.get());
    auto yvo = YvoServer::start();
    ASSERT_TRUE(yvo);
    auto page = must_connect(yvo->port(), "/ws");
    const std::string client = init_uuid(page->read().value_or(""));
    auto bridge = must_connect(yvo->port(), "/mcp");
    auto ready = must_connect(yvo->port(), "/ready");
    auto agent = must_connect(yvo->port(), "/agent?uuid=" + client);
    auto& counts = yvo->state().registries.counts;
    ASSERT_TRUE(eventually_blocking([&] { return counts.ws + counts.mcp + counts.ready + counts.agent == 4; }));
    std::thread stopper([&] { EXPECT_TRUE(yvo->stop().has_value()); });
    for (auto* c : {page.get(), bridge.get(), ready.get(), agent.get()}) {
        while (c->read()) {
        }
        EXPECT_EQ(c->close_code(), std::optional<std::uint16_t>(1001));
    }
    stopper.join();
    EXPECT_EQ(counts.ws + counts.mcp + counts.ready + counts.agent, 0u);
    EXPECT_EQ(yvo->state().registries.ws_clients.size() + yvo->state().registries.mcp_connections.size() +
                  yvo->state().registries.ready_waiters.size() + yvo->state().registries.agent_shutdowns.size(),
              0u);
    protocol::set_standard_output(nullptr);
}

}  // namespace

namespace {

TEST(YvoWs, ConnectionsArrivingDuringTheShutdownSweepAllEnd) {
    // Pages and bridges keep connecting from several threads, and hold their
    // connections open, while the server stops: the stop returns, and every
    // connection that was admitted, before the sweep or during it, is closed
    // by the server; none is left registered or counted.
    auto capture = std::make_unique<protocol::LineWriter>([](std::string_view) -> base::Result<void> { return {}; }, 16);
    protocol::set_standard_output(capture.get());
    auto yvo = YvoServer::start();
    ASSERT_TRUE(yvo);
    const unsigned short port = yvo->port();
    std::atomic<bool> stopped{false};
    std::atomic<int> held{0};
    std::vector<std::vector<std::unique_ptr<WsClient>>> clients(4);
    std::vector<std::thread> pages;
    for (int t = 0; t < 4; ++t) {
        pages.emplace_back([&, t] {
            const std::string target = t % 2 == 0 ? "/ws" : "/mcp";
            while (!stopped && clients[t].size() < 64) {
                if (auto c = WsClient::connect(port, target)) {
                    clients[t].push_back(std::move(*c));
                    ++held;
                }
            }
        });
    }
    ASSERT_TRUE(eventually_blocking([&] { return held >= 8; }));
    EXPECT_TRUE(yvo->stop().has_value());
    stopped = true;
    for (auto& p : pages) p.join();
    for (auto& per_thread : clients) {
        for (auto& c : per_thread) {
            // The init message of a page first, then the end.
            while (c->read(std::chrono::seconds(10))) {
            }
            EXPECT_TRUE(c->closed());
        }
    }
    auto& r = yvo->state().registries;
    EXPECT_EQ(r.counts.ws + r.counts.mcp, 0u);
    EXPECT_EQ(r.ws_clients.size() + r.mcp_connections.size(), 0u);
    protocol::set_standard_output(nullptr);
}

}  // namespace
}  // namespace yvo_ws_test
