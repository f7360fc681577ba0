// The environment manager's HTTP side with curl and raw sockets: the
// refusals and limits, the admission (Host x Origin x token), the local
// file routes, PC commands, host files through host-sim's web application
// (HTTP and HTTPS, its knobs), downloads, artifacts and the client call.
#include "program.hpp"
#include "yvo_support.hpp"

#include "desktop/src/subsystems/yvo/server/ws/registries.hpp"

#include "host-sim/testing/host_sim.hpp"

#include <boost/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace yvo_http_test {
namespace {

using namespace quovanta_test;
namespace fs = std::filesystem;
namespace server = quovanta::yvo::server;

struct Row {
    std::string name;
    std::vector<std::string> args;  // curl arguments after the URL's base
    unsigned status;
    std::string body;  // a substring of the body ("" anything)
};

TEST(YvoHttp, RefusalsAndLimits) {
    base::async::ManualClock clock;
    server::Config config;
    config.clock = &clock;
    auto yvo = YvoServer::start(config);
    ASSERT_TRUE(yvo);
    const std::string base = yvo->base();
    const std::string auth = "Authorization: Bearer " + kToken;
    const std::string json = "Content-Type: application/json";
    TempDir dir;
    const std::string big = std::string(3u << 20, ' ') + "{}";
    write_file(dir.path() / "big.json", big);
    const Row rows[] = {
        {"ping needs no token", {base + "/debug/ping"}, 200, "{\"ok\":true,\"pid\":"},
        {"HEAD answers a GET route without a body", {"-I", base + "/debug/ping"}, 200, ""},
        {"a route needs the token", {base + "/api/ready"}, 401, "missing or invalid access token"},
        {"the ready route", {"-H", auth, base + "/api/ready"}, 200, "callback({\"success\":false,\"message\":\"Notified 0 ready waiter(s)\"})"},
        {"a bool that is no bool", {"-H", auth, base + "/api/ready?wait=yes"}, 400,
         "Failed to deserialize query string: invalid value"},
        {"another method", {"-H", auth, "-X", "POST", base + "/api/ready"}, 405, ""},
        {"an unknown path", {"-H", auth, base + "/nowhere"}, 404, ""},
        {"a preflight of an allowed origin", {"-X", "OPTIONS", "-H", "Origin: " + kAllowedOrigin, "-H",
                                             "Access-Control-Request-Method: POST", "-H", "Access-Control-Request-Headers: authorization", base + "/api/call"},
         200, ""},
        {"a preflight of a foreign origin", {"-X", "OPTIONS", "-H", "Origin: http://evil.example", "-H",
                                            "Access-Control-Request-Method: POST", base + "/api/call"},
         403, ""},
        {"a body that is not JSON by its type", {"-H", auth, "-H", "Content-Type: text/plain", "-d", "{\"kind\":\"root\"}", base + "/api/ifs"},
         415, "Expected request with `Content-Type: application/json`"},
        {"a JSON suffix type", {"-H", auth, "-H", "Content-Type: application/problem+json", "-d", "{\"kind\":\"nothing\"}", base + "/api/ifs"},
         200, "[]"},
        {"a body over 2 MiB", {"-H", auth, "-H", json, "--data-binary", "@" + (dir.path() / "big.json").string(), base + "/api/ifs"},
         413, "Failed to buffer the request body: length limit exceeded"},
        {"a body that is not JSON", {"-H", auth, "-H", json, "-d", "{", base + "/api/ifs"}, 400,
         "Failed to parse the request body as JSON: "},
        {"an array too long", {"-H", auth, "-H", json, "-d", "[\"root\",\"\",\"\",\"x\"]", base + "/api/ifs"}, 400,
         "Failed to parse the request body as JSON: "},
        {"JSON that is not the record", {"-H", auth, "-H", json, "-d", "{}", base + "/api/ifs"}, 422,
         "Failed to deserialize the JSON body into the target type: missing field `kind`"},
        {"a call with a conn_id that is no UUID", {"-H", auth, "-H", json, "-d", "{\"conn_id\":\"x\",\"message\":1}", base + "/api/call"},
         422, ""},
        {"a call for no connection",
         {"-H", auth, "-H", json, "-d", "{\"conn_id\":\"5F0C6A528A1E4C1B9E4E2D7F3B9A1C10\",\"message\":1}", base + "/api/call"}, 404,
         "Connection 5f0c6a52-8a1e-4c1b-9e4e-2d7f3b9a1c10 not found"},
        {"headers over 16 KiB", {"-H", "X-Big: " + std::string(17000, 'x'), base + "/debug/ping"}, 431, ""},
        {"a plain GET of /agent", {"-H", auth, base + "/agent"}, 400, "Connection header did not include 'upgrade'"},
        {"an upgrade of another version", {"-H", auth, "-H", "Connection: Upgrade", "-H", "Upgrade: websocket", "-H",
                                          "Sec-WebSocket-Version: 12", "-H", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", base + "/ws"},
         400, "`Sec-WebSocket-Version` header did not include '13'"},
        {"an upgrade whose key is no 16-byte nonce", {"-H", auth, "-H", "Connection: Upgrade", "-H", "Upgrade: websocket", "-H",
                                                    "Sec-WebSocket-Version: 13", "-H", "Sec-WebSocket-Key: abc", base + "/ws"},
         400, "`Sec-WebSocket-Key` header is not 16 bytes in base64"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto reply = curl(row.args);
        EXPECT_EQ(reply.status, row.status) << reply.body;
        if (!row.body.empty()) { EXPECT_NE(reply.body.find(row.body), std::string::npos) << reply.body; }
        if (row.status == 404) { EXPECT_NE(reply.header("vary").find("origin"), std::string::npos); }
        if (row.name.starts_with("HEAD")) {
            EXPECT_TRUE(reply.body.empty());
            EXPECT_NE(reply.header("content-length"), "0");
        }
        if (row.name == "another method") { EXPECT_EQ(reply.header("allow"), "GET,HEAD"); }
        if (row.name == "an upgrade of another version") { EXPECT_EQ(reply.header("sec-websocket-version"), "13"); }
        if (row.status == 200 && row.name.starts_with("a preflight")) {
            EXPECT_EQ(reply.header("access-control-allow-origin"), kAllowedOrigin);
            EXPECT_NE(reply.header("access-control-allow-methods").find("POST"), std::string::npos);
            // Exposed headers belong to the other answers.
            EXPECT_EQ(reply.header("access-control-expose-headers"), "");
        }
    }

    // What curl does not send: request lines and framing a server must refuse.
    struct RawRow {
        std::string name;
        std::string request;
        std::string status_line;
    } raws[] = {
        {"a bad request line", "GARBAGE\r\n\r\n", "HTTP/1.1 400"},
        {"two Content-Lengths", "POST /api/ifs HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(yvo->port()) +
                                    "\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}", "HTTP/1.1 400"},
        {"a Content-Length with chunked", "POST /api/ifs HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(yvo->port()) +
                                               "\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         "HTTP/1.1 400"},
        {"no Host", "GET /debug/ping HTTP/1.1\r\n\r\n", "HTTP/1.1 421"},
        {"a Host whose port has 21 digits", "GET /debug/ping HTTP/1.1\r\nHost: 127.0.0.1:123456789012345678901\r\n\r\n",
         "HTTP/1.1 421"},
        {"two Hosts", "GET /debug/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(yvo->port()) +
                          "\r\nHost: evil.example\r\n\r\n", "HTTP/1.1 400"},
        {"a transfer coding other than chunked", "GET /debug/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(yvo->port()) +
                                                     "\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 400"},
        {"HTTP/1.0 without a Host", "GET /debug/ping HTTP/1.0\r\n\r\n", "HTTP/1.1 200"},
    };
    for (const auto& r : raws) {
        SCOPED_TRACE(r.name);
        EXPECT_TRUE(raw_exchange(yvo->port(), r.request).starts_with(r.status_line));
    }

    // A request whose body no handler reads, then a second one on the same
    // connection: the second is answered as sent. A client that waits for
    // "100 Continue" gets it before it sends its body.
    const std::string host = "Host: 127.0.0.1:" + std::to_string(yvo->port()) + "\r\n";
    const std::string then_ping = "GET /debug/ping HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
    struct PipelineRow {
        std::string name;
        std::string first;
        std::string answers;  // the statuses, in order
    } pipelined[] = {
        {"a path that is not served", "POST /nowhere HTTP/1.1\r\n" + host + auth + "\r\nContent-Length: 4\r\n\r\nabcd",
         "404|200"},
        {"a method that is not served", "POST /api/ready HTTP/1.1\r\n" + host + auth + "\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n",
         "405|200"},
        {"a preflight", "OPTIONS /api/call HTTP/1.1\r\n" + host + "Origin: " + kAllowedOrigin +
                            "\r\nAccess-Control-Request-Method: POST\r\nContent-Length: 4\r\n\r\nabcd",
         "200|200"},
        {"a body sent after 100 Continue", "POST /api/ifs HTTP/1.1\r\n" + host + auth + "\r\n" + json +
                                               "\r\nExpect: 100-continue\r\nContent-Length: 18\r\n\r\n{\"kind\":\"nothing\"}",
         "100|200|200"},
    };
    for (const auto& p : pipelined) {
        SCOPED_TRACE(p.name);
        const std::string text = raw_exchange(yvo->port(), p.first + then_ping);
        std::string lines;
        for (std::size_t at = 0; (at = text.find("HTTP/1.1 ", at)) != std::string::npos; at += 9) {
            if (!lines.empty()) lines += "|";
            lines += text.substr(at + 9, 3);
        }
        EXPECT_EQ(lines, p.answers) << text;
    }

    // A client that sends a body over the bound whole before it reads:
    // what it sends is taken in and dropped, and then it reads its 413.
    {
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket socket(io);
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), yvo->port()});
        const std::string body(24u << 20, ' ');
        const std::string request = "POST /api/ifs HTTP/1.1\r\n" + host + auth + "\r\n" + json +
                                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        boost::system::error_code ec;
        boost::asio::write(socket, boost::asio::buffer(request), ec);
        EXPECT_FALSE(ec) << ec.message();
        std::string text;
        char chunk[4096];
        for (;;) {
            const std::size_t n = socket.read_some(boost::asio::buffer(chunk), ec);
            if (ec) break;
            text.append(chunk, n);
        }
        EXPECT_TRUE(text.starts_with("HTTP/1.1 413")) << text.substr(0, 100);
    }

    // A request whose work outlasts the idle budget (a command waited for,
    // here until the test lets it end): the budgets after it still hold, and
    // a body that does not come is cut once its budget has run out.
    {
        TempDir fifo_dir;
        const std::string fifo = (fifo_dir.path() / "hold").string();
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket socket(io);
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), yvo->port()});
        boost::asio::write(socket, boost::asio::buffer("GET /api/pco?cmd=cat%20" + fifo + "&wait=true HTTP/1.1\r\n" + host + auth + "\r\n\r\n"));
        // The command runs once it holds the pipe open for reading.
        int writer = -1;
        ASSERT_TRUE(eventually_blocking([&] { return (writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }));
        EXPECT_TRUE(run(advance_when_asleep(clock, std::chrono::seconds(31))));
        EXPECT_EQ(::write(writer, "x", 1), 1);
        ::close(writer);
        std::string answer;
        boost::system::error_code ec;
        char chunk[256];
        while (!answer.ends_with(")") && !ec) {
            const std::size_t n = socket.read_some(boost::asio::buffer(chunk), ec);
            answer.append(chunk, n);
        }
        EXPECT_NE(answer.find("\"message\":\"x\""), std::string::npos) << answer;
        // The next request's body budget: "100 Continue" says it runs.
        boost::asio::write(socket, boost::asio::buffer("POST /api/ifs HTTP/1.1\r\n" + host + auth + "\r\n" + json +
                                                       "\r\nExpect: 100-continue\r\nContent-Length: 18\r\n\r\n"));
        answer.clear();
        while (!answer.ends_with("\r\n\r\n") && !ec) {
            const std::size_t n = socket.read_some(boost::asio::buffer(chunk, 1), ec);
            answer.append(chunk, n);
        }
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 100")) << answer;
        EXPECT_TRUE(run(advance_when_asleep(clock, std::chrono::seconds(61))));
        socket.non_blocking(true);
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool cut = false;
        while (!cut && std::chrono::steady_clock::now() < guard) {
            (void)socket.read_some(boost::asio::buffer(chunk), ec);
            if (ec == boost::asio::error::would_block) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            else cut = ec.failed();
        }
        EXPECT_TRUE(cut);
    }

    // A slow sender: half a request head, then nothing. Its budget runs out
    // on the server's clock and the connection is cut.
    std::string seen;
    // The connections above have ended (a refused one takes in what its
    // client still sends until it stops), so the one sleeper the clock waits
    // for is the slow sender's.
    ASSERT_TRUE(eventually_blocking([&] { return yvo->state().http_connections.load() == 0; }));
    std::thread slow([&] { seen = raw_exchange(yvo->port(), "GET /debug/ping HTTP/1.1\r\nHost: 127", std::chrono::seconds(20)); });
    EXPECT_TRUE(run(advance_when_asleep(clock, std::chrono::seconds(31))));
    slow.join();
    EXPECT_EQ(seen, "");
    EXPECT_TRUE(yvo->stop().has_value());
}

TEST(YvoHttp, HostOriginAndTokenMatrix) {
    auto yvo = YvoServer::start();
    ASSERT_TRUE(yvo);
    const std::string good_host = "127.0.0.1:" + std::to_string(yvo->port());
    const std::vector<std::optional<std::string>> hosts{good_host, "localhost:" + std::to_string(yvo->port()), "evil.example:" + std::to_string(yvo->port())};
    const std::vector<std::optional<std::string>> origins{std::nullopt, kAllowedOrigin, "http://evil.example"};
    const std::vector<std::optional<std::string>> tokens{std::nullopt, kToken, std::string(64, 'd')};
    for (const auto& host : hosts)
        for (const auto& origin : origins)
            for (const auto& token : tokens) {
                std::vector<std::string> args{"-H", "Host: " + *host};
                if (origin) args.insert(args.end(), {"-H", "Origin: " + *origin});
                if (token) args.insert(args.end(), {"-H", "Authorization: Bearer " + *token});
                args.push_back(yvo->base() + "/api/ready");
                const bool host_ok = host->find("evil") == std::string::npos;
                const bool origin_ok = !origin || *origin == kAllowedOrigin;
                const unsigned expected = !host_ok ? 421 : !origin_ok ? 403 : token == kToken ? 200 : 401;
                auto reply = curl(args);
                EXPECT_EQ(reply.status, expected) << *host << " " << origin.value_or("-") << " " << token.value_or("-").substr(0, 4);
                // Allowed origins are echoed (a page may read why it was
                // refused), nothing else is.
                EXPECT_EQ(reply.header("access-control-allow-origin"), host_ok && origin_ok && origin ? *origin : "");
            }
    // The token may come as a query parameter (for pages that cannot set headers).
    EXPECT_EQ(curl({yvo->base() + "/api/ready?token=" + kToken}).status, 200u);
}

TEST(YvoHttp, LocalFiles) {
    auto yvo = YvoServer::start();
    ASSERT_TRUE(yvo);
    TempDir dir;
    const std::string json = "Content-Type: application/json";
    const std::string base = yvo->base();
    auto post = [&](const std::string& route, const std::string& body) {
        return curl_authorized({"-H", json, "--data-binary", body, base + route});
    };
    const std::string file = (dir.path() / "new/sub/x.json").string();
    // Save creates the folders and writes pretty JSON, members in byte order.
    auto saved = post("/api/ifs/save", R"({"path":")" + file + R"(","content":{"b":1,"a":[]}})");
    EXPECT_EQ(saved.status, 200u) << saved.body;
    EXPECT_EQ(read_file(file), "{\n  \"a\": [],\n  \"b\": 1\n}");
    // Only the file itself is there: the temporary file was renamed over it.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path() / "new/sub")) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"x.json"});
    EXPECT_EQ(post("/api/ifs/file", R"({"kind":"","path":")" + file + "\"}").body, "{\n  \"a\": [],\n  \"b\": 1\n}");
    // Raw saves of scalars.
    for (auto [content, text] : {std::pair{"\"hello\"", "hello"}, {"3", "3"}, {"2.0", "2.0"}, {"true", "true"}, {"null", ""}}) {
        EXPECT_EQ(post("/api/ifs/save_raw", R"({"path":")" + file + R"(","content":)" + content + "}").status, 200u);
        EXPECT_EQ(read_file(file), text);
    }
    auto refused = post("/api/ifs/save_raw", R"({"path":")" + file + R"(","content":[1]})");
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.body, R"({"message":"save_raw only supports string, number, boolean, or null content"})");
    // Bytes and text, and what reads fail with.
    write_file(dir.path() / "bytes", std::string("\x00\x7f\xff", 3));
    auto bin = post("/api/ifs/bin", R"({"kind":"","path":")" + (dir.path() / "bytes").string() + "\"}");
    EXPECT_EQ(bin.body, std::string("\x00\x7f\xff", 3));
    EXPECT_EQ(bin.header("content-type"), "application/octet-stream");
    EXPECT_EQ(post("/api/ifs/file", R"({"kind":"","path":")" + (dir.path() / "bytes").string() + "\"}").status, 422u);
    EXPECT_EQ(post("/api/ifs/bin", R"({"kind":"","path":")" + (dir.path() / "missing").string() + "\"}").status, 404u);
    // A folder is no file to read.
    for (const char* route : {"/api/ifs/file", "/api/ifs/bin"}) {
        auto reply = post(route, R"({"kind":"","path":")" + dir.path().string() + "\"}");
        EXPECT_EQ(reply.status, 500u) << route;
        EXPECT_EQ(reply.body, "Is a directory (os error 21)") << route;
    }
    // Removing: a missing path, a tree, a link to a folder (the link only).
    auto missing = post("/api/ifs/remove", R"({"path":")" + (dir.path() / "missing").string() + "\"}");
    EXPECT_EQ(missing.status, 400u);
    EXPECT_EQ(missing.body, R"({"message":"path does not exist: )" + (dir.path() / "missing").string() + "\"}");
    fs::create_directories(dir.path() / "kept/inner");
    write_file(dir.path() / "kept/inner/f", "x");
    fs::create_directory_symlink(dir.path() / "kept", dir.path() / "link");
    EXPECT_EQ(post("/api/ifs/remove", R"({"path":")" + (dir.path() / "link").string() + "\"}").status, 200u);
    EXPECT_TRUE(fs::exists(dir.path() / "kept/inner/f"));
    EXPECT_EQ(post("/api/ifs/remove", R"({"path":")" + (dir.path() / "kept").string() + "\"}").status, 200u);
    EXPECT_FALSE(fs::exists(dir.path() / "kept"));
    // A path with a NUL byte names no file: nothing before the NUL is read,
    // written, made or removed in its place.
    fs::create_directories(dir.path() / "prefix/inner");
    write_file(dir.path() / "prefix/inner/f", "kept");
    const std::string nul_path = (dir.path() / "prefix").string() + "\\u0000";
    const std::string nul_text = R"({"message":"file name contained an unexpected NUL byte"})";
    for (const auto& [route, body] : {std::pair{"/api/ifs/save_raw", R"({"path":")" + nul_path + R"(/inner/f","content":"x"})"},
                                      {"/api/ifs/save", R"({"path":")" + nul_path + R"(/new/x.json","content":1})"},
                                      {"/api/ifs/remove", R"({"path":")" + nul_path + R"(/inner"})"},
                                      {"/api/ifs/remove", R"({"path":")" + nul_path + R"("})"},
                                      {"/api/ifs/open", R"({"kind":"","path":")" + nul_path + R"("})"}}) {
        auto reply = post(route, body);
        EXPECT_EQ(reply.status, 400u) << route << " " << body;
        EXPECT_EQ(reply.body, nul_text) << route << " " << body;
    }
    EXPECT_EQ(post("/api/ifs/file", R"({"kind":"","path":")" + nul_path + R"(/inner/f"})").status, 404u);
    EXPECT_EQ(post("/api/ifs", R"({"kind":"folder","path":")" + nul_path + R"(/inner"})").body, "[]");
    EXPECT_EQ(read_file(dir.path() / "prefix/inner/f"), "kept");
    EXPECT_FALSE(fs::exists(dir.path() / "prefix/new"));
    // A folder listing: one level, the node form of the HTTP route.
    fs::create_directories(dir.path() / "list/v1.2");
    write_file(dir.path() / "list/report.tar.gz", "abc");
    auto listed = post("/api/ifs", R"({"kind":"folder","path":")" + (dir.path() / "list").string() + "\"}");
    auto nodes = boost::json::parse(listed.body).as_array();
    ASSERT_EQ(nodes.size(), 2u);
    for (const auto& n : nodes) {
        const auto& o = n.as_object();
        if (o.at("name") == "report.tar.gz") {
            EXPECT_EQ(o.at("extension"), "gz");
            EXPECT_EQ(o.at("size"), 3);
            EXPECT_EQ(o.at("type"), "file");
        } else {
            EXPECT_EQ(o.at("extension"), "");
            EXPECT_EQ(o.at("leaf"), false);
        }
    }
    EXPECT_EQ(post("/api/ifs", R"({"kind":"Root"})").body, "[]");
    // The read bound: a file at it is read whole, one byte over it refused.
    server::Config small;
    small.limits.local_read = 4;
    auto bounded = YvoServer::start(small);
    ASSERT_TRUE(bounded);
    write_file(dir.path() / "four", "1234");
    write_file(dir.path() / "five", "12345");
    auto read_on_bounded = [&](const char* route, const fs::path& path) {
        return curl_authorized({"-H", json, "--data-binary", R"({"kind":"","path":")" + path.string() + "\"}", bounded->base() + route});
    };
    for (const char* route : {"/api/ifs/file", "/api/ifs/bin"}) {
        EXPECT_EQ(read_on_bounded(route, dir.path() / "four").body, "1234") << route;
        auto over = read_on_bounded(route, dir.path() / "five");
        EXPECT_EQ(over.status, 413u) << route;
        EXPECT_EQ(over.body, "the file is larger than 4 bytes: " + (dir.path() / "five").string()) << route;
    }
}

// Opening through the desktop's opener: a file of the browser opens itself,
// but never a program, a script or a desktop entry; /api/ifs/open opens a
// folder, or the folder of a file.
// Reads of a fifo nobody writes, over HTTP: a client that closes its
// connection, or ends its sending side, ends its read (the fifo is let go,
// the read's thread of the blocking pool comes back, and the client that
// only ended its sending side still reads its 503). A client that sends its
// next request behind the read (pipelined) is not taken for one that has
// gone: both are answered, in order, once a writer comes.
TEST(YvoHttp, AFifoReadEndsWhenItsClientHasGone) {
    auto yvo = YvoServer::start();
    ASSERT_TRUE(yvo);
    const unsigned short port = yvo->port();
    TempDir dir;
    const auto fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const FifoReadersReleased released{fifo};
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string body = R"({"kind":"","path":")" + fifo.string() + "\"}";
    auto read_request = [&](const std::string& route) {
        return "POST " + route + " HTTP/1.1\r\n" + host + "Authorization: Bearer " + kToken +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    boost::asio::io_context io;
    auto connect = [&](const std::string& bytes) {
        boost::asio::ip::tcp::socket socket(io);
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
        boost::asio::write(socket, boost::asio::buffer(bytes));
        return socket;
    };
    auto read_until = [](boost::asio::ip::tcp::socket& socket, std::string_view end) {
        std::string text;
        boost::system::error_code ec;
        char chunk[4096];
        while (!ec && (end.empty() || text.find(end) == std::string::npos)) {
            const std::size_t n = socket.read_some(boost::asio::buffer(chunk), ec);
            text.append(chunk, n);
        }
        return text;
    };
    const auto open_on_fifo = [&] { return descriptors_open_on(::getpid(), fifo); };
    {
        auto text = connect(read_request("/api/ifs/file"));
        auto bytes = connect(read_request("/api/ifs/bin"));
        auto half = connect(read_request("/api/ifs/file"));
        ASSERT_TRUE(eventually_blocking([&] { return open_on_fifo() == 3; }));
        text.close();
        bytes.close();
        half.shutdown(boost::asio::ip::tcp::socket::shutdown_send);
        ASSERT_TRUE(eventually_blocking([&] { return open_on_fifo() == 0; })) << open_on_fifo();
        const std::string answer = read_until(half, "");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 503")) << answer;
        EXPECT_TRUE(answer.ends_with("the read was given up before the file ended: " + fifo.string())) << answer;
    }
    {
        auto pipelined = connect(read_request("/api/ifs/file") + "GET /debug/ping HTTP/1.1\r\n" + host + "\r\n");
        ASSERT_TRUE(eventually_blocking([&] { return open_on_fifo() == 1; }));
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        EXPECT_EQ(::write(writer, "hi", 2), 2);
        ::close(writer);
        const std::string answers = read_until(pipelined, "\"pid\":");
        const auto ping = answers.find("HTTP/1.1 200", 1);
        EXPECT_TRUE(answers.starts_with("HTTP/1.1 200")) << answers;
        ASSERT_NE(ping, std::string::npos) << answers;
        EXPECT_TRUE(answers.substr(0, ping).ends_with("\r\n\r\nhi")) << answers;
    }
    // Nothing was left holding the server: the next request is served.
    EXPECT_EQ(curl({yvo->base() + "/debug/ping"}).status, 200u);
}

TEST(YvoHttp, OpeningFilesAndFolders) {
    TempDir dir;
    const fs::path log = dir.path() / "opened.log";
    ScopedEnv opener("YVO_OPENER", opener_stub());
    ScopedEnv opener_log("OPENER_STUB_LOG", log.string());
    auto yvo = YvoServer::start();
    ASSERT_TRUE(yvo);
    const fs::path docs = dir.path() / "docs";
    fs::create_directories(docs);
    write_file(docs / "report.txt", "text");
    write_file(docs / "run.txt", "#!/bin/sh\necho hi\n");
    write_file(docs / "tool", "plain");
    ::chmod((docs / "tool").c_str(), 0755);
    write_file(docs / "app.Desktop", "[Desktop Entry]\n");
    write_file(docs / "elf.bin", std::string("\x7f" "ELF\x02\x01", 6));
    fs::create_symlink(docs / "tool", docs / "link-to-tool.txt");
    const auto post = [&](const std::string& route, const fs::path& path, const char* kind) {
        return curl_authorized({"-H", "Content-Type: application/json", "--data-binary",
                                std::string(R"({"kind":")") + kind + R"(","path":")" + path.string() + "\"}", yvo->base() + route});
    };
    struct Row {
        std::string route, kind;
        fs::path path;
        std::optional<fs::path> opened;
    } rows[] = {
        {"/api/ifs", "file", docs / "report.txt", docs / "report.txt"},
        {"/api/ifs", "file", docs / "run.txt", std::nullopt},
        {"/api/ifs", "file", docs / "tool", std::nullopt},
        {"/api/ifs", "file", docs / "app.Desktop", std::nullopt},
        {"/api/ifs", "file", docs / "elf.bin", std::nullopt},
        {"/api/ifs", "file", docs / "link-to-tool.txt", std::nullopt},
        {"/api/ifs/open", "", docs / "run.txt", docs},
        {"/api/ifs/open", "", docs, docs},
    };
    for (const auto& r : rows) {
        std::error_code ec;
        fs::remove(log, ec);
        auto reply = post(r.route, r.path, r.kind.c_str());
        EXPECT_EQ(reply.status, 200u) << r.route << " " << r.path;
        EXPECT_EQ(reply.body, r.route == "/api/ifs" ? "[]" : "") << r.route << " " << r.path;
        EXPECT_EQ(fs::exists(log) ? read_file(log) : std::string(), r.opened ? r.opened->string() + "\n" : "") << r.route << " " << r.path;
    }
}

TEST(YvoHttp, PcCommands) {
    auto yvo = YvoServer::start();
    ASSERT_TRUE(yvo);
    TempDir dir;
    const std::string base = yvo->base();
    auto pco = [&](const std::string& cmd, bool wait, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = extra;
        args.insert(args.end(), {"-G", "--data-urlencode", "cmd=" + cmd, "--data-urlencode", std::string("wait=") + (wait ? "true" : "false"),
                                 base + "/api/pco"});
        return curl_authorized(args);
    };
    // Separators, substitutions and globs are words, not shell syntax.
    EXPECT_EQ(pco("echo a&b; $(id) *", true).body, "callback({\"success\":true,\"message\":\"a&b; $(id) *\\n\"})");
    EXPECT_EQ(pco("echo \"a  b\"", true).body, "callback({\"success\":true,\"message\":\"a  b\\n\"})");
    EXPECT_EQ(pco("x?cmd=echo second", true).body, "callback({\"success\":true,\"message\":\"second\\n\"})");
    EXPECT_EQ(pco("ls /nonexistent-folder", true).body.find("\"success\":false"), 10u);
    // The environment: the Cookie header (never the query's), no connection id.
    EXPECT_EQ(pco("printenv QUOVANTA_COOKIE", true, {"-H", "Cookie: sys_sesid=abc", "--data-urlencode", "cookie=ignored"}).body,
              "callback({\"success\":true,\"message\":\"sys_sesid=abc\\n\"})");
    EXPECT_EQ(pco("printenv QUOVANTA_CONN_ID", true).body, "callback({\"success\":true,\"message\":\"\\n\"})");
    // Standard input is not the program's own.
    EXPECT_EQ(pco("cat", true).body, "callback({\"success\":true,\"message\":\"\"})");
    // Without waiting the reply comes at once; the command runs on.
    const auto marker = dir.path() / "marker";
    EXPECT_EQ(pco("touch " + marker.string(), false).body, "callback({\"success\":true,\"message\":\"\"})");
    EXPECT_TRUE(eventually_blocking([&] { return fs::exists(marker); }));
    // The output a waited-for command may leave in each stream: the rest is
    // dropped and said to be, on standard output and standard error alike.
    server::Config small;
    small.limits.command_output = 8;
    auto bounded = YvoServer::start(small);
    ASSERT_TRUE(bounded);
    auto bounded_pco = [&](const std::string& cmd) {
        return curl_authorized({"-G", "--data-urlencode", "cmd=" + cmd, "--data-urlencode", "wait=true", bounded->base() + "/api/pco"});
    };
    EXPECT_EQ(bounded_pco("printf 12345678").body, "callback({\"success\":true,\"message\":\"12345678\"})");
    EXPECT_EQ(bounded_pco("printf 123456789").body, "callback({\"success\":true,\"message\":\"12345678\\n(output truncated)\"})");
    EXPECT_EQ(bounded_pco("sh -c \"printf 123456789 >&2; exit 1\"").body,
              "callback({\"success\":false,\"message\":\"12345678\\n(output truncated)\"})");
}

class YvoHostFiles : public ::testing::Test {
protected:
    void SetUp() override {
        auto sim = hostsim::testing::HostSim::start({.extra = {{"ifsRoot", ifs.path().string()}}});
        ASSERT_TRUE(sim) << sim.error();
        host = std::move(*sim);
        auto session = host->control({{"webSession", {{"user", "TESTUSER"}}}});
        ASSERT_TRUE(session) << session.error();
        cookie = "sys_sesid=" + std::string(session->at("sesid").as_string());
        web = "http://127.0.0.1:" + std::to_string(host->port("web"));
        web_tls = "https://localhost:" + std::to_string(host->tls_port("web"));
        server::Config config;
        config.allowed_origins = {web, web_tls};
        config.data_dir = data.path().string();
        config.clock = &clock;
        ca = std::make_unique<ScopedEnv>("SSL_CERT_FILE", host->ca_bundle().string());
        opener = std::make_unique<ScopedEnv>("YVO_OPENER", opener_stub());
        opener_log = std::make_unique<ScopedEnv>("OPENER_STUB_LOG", (data.path() / "opened.log").string());
        opener_settings = std::make_unique<ScopedEnv>("OPENER_STUB_SETTINGS", (data.path() / "opener.settings").string());
        yvo = YvoServer::start(config);
        ASSERT_TRUE(yvo);
        write_file(ifs.path() / "home/u/a.txt", "host text");
    }

    boost::json::array web_log() {
        auto log = host->control({{"webLog", true}});
        return log ? log->at("requests").as_array() : boost::json::array{};
    }
    HttpReply get_file(const std::string& query, std::vector<std::string> extra = {}) {
        extra.insert(extra.end(), {"-H", "Cookie: " + cookie, yvo->base() + "/api/file?" + query});
        return curl_authorized(extra);
    }

    TempDir ifs, data;
    base::async::ManualClock clock;
    std::unique_ptr<hostsim::testing::HostSim> host;
    std::string cookie, web, web_tls;
    // The environment is set before the server starts; what changes later
    // goes into the opener's settings file.
    std::unique_ptr<ScopedEnv> ca, opener, opener_log, opener_settings;
    std::unique_ptr<YvoServer> yvo;
};

TEST_F(YvoHostFiles, OpenFetchesWithTheSessionAndOpensTheCopy) {
    for (const auto& base : {web, web_tls}) {
        SCOPED_TRACE(base);
        auto reply = get_file("file=/home/u/a.txt&host=" + base + "/");
        EXPECT_EQ(reply.body, "callback({\"success\":true,\"message\":\"\"})");
        const auto copy = data.path() / "Downloads/a.txt";
        EXPECT_EQ(read_file(copy), "host text");
        EXPECT_NE(read_file(data.path() / "opened.log").find(copy.string()), std::string::npos);
    }
    auto log = web_log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0].at("target"), "/ip2-services/webBios.aspx?func=readstmf&file=/home/u/a.txt");
    EXPECT_EQ(log[0].at("user"), "TESTUSER");
    // Failures are failures: a missing file, a foreign host, no file at all.
    EXPECT_EQ(get_file("file=/home/u/none.txt&host=" + web).body,
              "callback({\"success\":false,\"message\":\"Server error: 404 Not Found\"})");
    auto foreign = get_file("file=/home/u/a.txt&host=http://127.0.0.2:" + std::to_string(host->port("web")));
    EXPECT_NE(foreign.body.find("\"success\":false,\"message\":\"Request error: the host http://127.0.0.2"), std::string::npos) << foreign.body;
    EXPECT_EQ(web_log().size(), log.size() + 1);  // the foreign host was never asked
    EXPECT_EQ(get_file("host=" + web).body, "callback({\"success\":false,\"message\":\"\"})");
    EXPECT_EQ(get_file("file=a\\b&host=" + web).status, 500u);
    // A file that is a program is not opened.
    write_file(ifs.path() / "home/u/run.sh", "#!/bin/sh\necho hi\n");
    EXPECT_NE(get_file("file=/home/u/run.sh&host=" + web).body.find("refusing to open a script"), std::string::npos);
}

TEST_F(YvoHostFiles, TheDownloadsFolderIsPrivateWhateverTheUmask) {
    // Host files are copied there and then opened by name: a folder others
    // may write to would let them put their own file in the copy's place
    // between its check and its opening.
    const fs::path downloads = data.path() / "Downloads";
    ASSERT_FALSE(fs::exists(downloads));
    const mode_t saved = ::umask(0);
    auto reply = get_file("file=/home/u/a.txt&host=" + web);
    ::umask(saved);
    EXPECT_EQ(reply.body, "callback({\"success\":true,\"message\":\"\"})");
    struct stat st {};
    ASSERT_EQ(::lstat(downloads.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::lstat((downloads / "a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(YvoHostFiles, RedirectsKeepTheCookieOnTheirOrigin) {
    // To the same origin the cookie goes along; to another it does not.
    ASSERT_TRUE(host->control({{"webKnob", {{"route", "readstmf"}, {"redirect", web + "/ip2-services/webBios.aspx?func=readstmf&file=/home/u/a.txt"}, {"once", true}}}}));
    EXPECT_EQ(get_file("file=/x&host=" + web).body, "callback({\"success\":true,\"message\":\"\"})");
    const std::string other = "http://localhost:" + std::to_string(host->port("web"));
    ASSERT_TRUE(host->control({{"webKnob", {{"route", "readstmf"}, {"redirect", other + "/ip2-services/webBios.aspx?func=readstmf&file=/home/u/a.txt"}, {"once", true}}}}));
    EXPECT_EQ(get_file("file=/x&host=" + web).body, "callback({\"success\":false,\"message\":\"Server error: 401 Unauthorized\"})");
    auto log = web_log();
    ASSERT_GE(log.size(), 4u);
    EXPECT_EQ(log[1].at("cookie"), true);
    EXPECT_EQ(log[3].at("cookie"), false);
    // A dropped connection and a slow body.
    ASSERT_TRUE(host->control({{"webKnob", {{"route", "readstmf"}, {"drop", true}, {"once", true}}}}));
    EXPECT_NE(get_file("file=/home/u/a.txt&host=" + web).body.find("\"success\":false,\"message\":\"Request error: "), std::string::npos);
    ASSERT_TRUE(host->control({{"webKnob", {{"route", "readstmf"}, {"slow", 20}, {"once", true}}}}));
    EXPECT_EQ(get_file("file=/home/u/a.txt&host=" + web).body, "callback({\"success\":true,\"message\":\"\"})");
}

TEST_F(YvoHostFiles, TheEditFlowUploadsTheSavedCopyOnce) {
    for (const char* mode : {"write", "rename"}) {
        SCOPED_TRACE(mode);
        write_file(data.path() / "opener.settings", std::string("OPENER_STUB_SAVE=edited ") + mode + "\nOPENER_STUB_SAVE_MODE=" + mode + "\n");
        auto reply = get_file("file=/home/u/a.txt&edit=true&host=" + web);
        EXPECT_EQ(reply.body, "callback({\"success\":true,\"message\":\"File /home/u/a.txt saved\"})");
        EXPECT_EQ(read_file(ifs.path() / "home/u/a.txt"), std::string("edited ") + mode);
        EXPECT_FALSE(fs::exists(data.path() / "Downloads/a.txt"));
    }
    write_file(data.path() / "opener.settings", "");
    auto log = web_log();
    const auto& upload = log.back().as_object();
    EXPECT_EQ(upload.at("target"), "/ip2-services/webbios.aspx?action=movestmf");
    ASSERT_EQ(upload.at("parts").as_array().size(), 1u);
    const auto& part = upload.at("parts").as_array()[0].as_object();
    EXPECT_EQ(part.at("name"), "/home/u/a.txt");
    EXPECT_EQ(part.at("filename"), "a.txt");
    EXPECT_EQ(part.at("contentType"), "text/plain");
    // edit=false opens without editing.
    EXPECT_EQ(get_file("file=/home/u/a.txt&edit=false&host=" + web).body, "callback({\"success\":true,\"message\":\"\"})");
    EXPECT_EQ(web_log().size(), log.size() + 1);
}

TEST_F(YvoHostFiles, AnEditThatIsNeverSavedUploadsNothing) {
    const auto before = web_log().size();
    std::atomic<bool> answered{false};
    std::thread advance([&] {
        // Once the copy is open, the edit waits for its save on the clock
        // (the opener's own short wait is on it too: moved on until the
        // reply comes).
        EXPECT_TRUE(eventually_blocking([&] { return read_file(data.path() / "opened.log").find("a.txt") != std::string::npos; }));
        for (int i = 0; i < 500 && !answered; ++i) {
            clock.advance(std::chrono::hours(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    auto reply = get_file("file=/home/u/a.txt&edit=true&host=" + web);
    answered = true;
    advance.join();
    EXPECT_EQ(reply.body, "callback({\"success\":false,\"message\":\"The file was not saved within 3600 seconds; nothing was uploaded\"})");
    EXPECT_EQ(web_log().size(), before + 1);
    EXPECT_EQ(read_file(ifs.path() / "home/u/a.txt"), "host text");
}

TEST_F(YvoHostFiles, AStopDuringAnEditEndsItsWaitAndUploadsNothing) {
    // The edit waits up to an hour for the copy's save; a stop of the
    // program ends that wait at once instead of holding the stop with it.
    const auto before = web_log().size();
    HttpReply reply;
    std::thread edit([&] { reply = get_file("file=/home/u/a.txt&edit=true&host=" + web); });
    EXPECT_TRUE(eventually_blocking([&] { return read_file(data.path() / "opened.log").find("a.txt") != std::string::npos; }));
    EXPECT_TRUE(yvo->stop().has_value());
    edit.join();
    EXPECT_EQ(reply.body, "callback({\"success\":false,\"message\":\"The program stopped before the file was saved; nothing was uploaded\"})");
    EXPECT_EQ(web_log().size(), before + 1);
    EXPECT_EQ(read_file(ifs.path() / "home/u/a.txt"), "host text");
}

TEST_F(YvoHostFiles, DownloadsReplaceTheirTargetOnlyWhenComplete) {
    const std::string json = "Content-Type: application/json";
    const auto target = data.path() / "local.txt";
    write_file(target, "old");
    auto download = [&](const std::string& path) {
        return curl_authorized({"-H", json, "-d",
                                R"({"path":")" + path + R"(","file":")" + target.string() + R"(","host":")" + web + R"(","cookie":")" + cookie + "\"}",
                                yvo->base() + "/api/ifs/download"});
    };
    auto missing = download("/home/u/none.txt");
    EXPECT_EQ(missing.status, 406u);
    EXPECT_EQ(missing.body, "Download failed: 404 Not Found");
    EXPECT_EQ(read_file(target), "old");
    ASSERT_TRUE(host->control({{"webKnob", {{"route", "readstmf"}, {"drop", true}, {"once", true}}}}));
    EXPECT_EQ(download("/home/u/a.txt").status, 406u);
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(download("/home/u/a.txt").status, 200u);
    EXPECT_EQ(read_file(target), "host text");
    for (const auto& e : fs::directory_iterator(data.path())) EXPECT_FALSE(e.path().string().ends_with(".partial"));
}

TEST(YvoHttp, ArtifactsAndClientCalls) {
    TempDir data;
    server::Config config;
    config.data_dir = data.path().string();
    auto yvo = YvoServer::start(config);
    ASSERT_TRUE(yvo);
    const std::string base = yvo->base();
    // The artifacts need the token: any local user could read them otherwise.
    EXPECT_EQ(curl({base + "/api/artifacts/chart.png"}).status, 401u);
    EXPECT_NE(curl_authorized({base + "/api/artifacts/chart.png"}).body.find("failed to inspect session artifact root"),
              std::string::npos);
    write_file(data.path() / "ai/s1/.codex/artifacts/chart.png", "PNG");
    write_file(data.path() / "ai/s2/.codex/artifacts/sub/plot.svg", "<svg/>");
    fs::create_directories(data.path() / "ai/s1/.codex/artifacts/folder");
    fs::create_symlink("/etc/hostname", data.path() / "ai/s1/.codex/artifacts/out.txt");
    struct ArtifactRow {
        std::string name;
        unsigned status;
        std::string type, body;
    } rows[] = {
        {"chart.png", 200, "image/png", "PNG"},
        {"sub%2Fplot.svg", 200, "image/svg+xml", "<svg/>"},
        {"..%2Fconfig.toml", 400, "text/plain; charset=utf-8", "invalid artifact path"},
        {"%2E%2E", 400, "", "invalid artifact path"},
        {"%5Cx.png", 400, "", "invalid artifact path"},
        {"folder", 400, "", "artifact not found"},
        {"out.txt", 400, "", "artifact not found"},
        {"%FF", 400, "", "Invalid URL"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto reply = curl_authorized({base + "/api/artifacts/" + r.name});
        EXPECT_EQ(reply.status, r.status);
        if (!r.type.empty()) { EXPECT_EQ(reply.header("content-type"), r.type); }
        EXPECT_NE(reply.body.find(r.body), std::string::npos) << reply.body;
    }
    // A call reaches the page connected under its id, message members sorted.
    auto page = WsClient::connect(yvo->port(), "/ws");
    ASSERT_TRUE(page) << page.error();
    const auto init = (*page)->read();
    ASSERT_TRUE(init);
    const std::string id = init_uuid(*init);
    std::string upper = id;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto call = curl_authorized({"-H", "Content-Type: application/json", "-d",
                                 R"({"conn_id":")" + upper + R"(","message":{"b":1,"a":"x"}})", base + "/api/call"});
    EXPECT_EQ(call.status, 200u);
    EXPECT_EQ((*page)->read(), std::optional<std::string>(R"({"id":null,"value":{"a":"x","b":1}})"));
    (*page)->close();
}

}  // namespace
}  // namespace yvo_http_test

namespace yvo_header_bound_test {
namespace {

using namespace quovanta_test;

// The header bound is 16 KiB to the byte: a request whose header (request
// line to the blank line) is 16,384 bytes long is read, one byte more is 431.
TEST(YvoHttpBounds, TheHeaderBoundHoldsAtSixteenKibibytes) {
    auto yvo = YvoServer::start({});
    ASSERT_TRUE(yvo);
    const auto request_of = [&](std::size_t total) {
        const std::string head = "GET /debug/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(yvo->port()) +
                                 "\r\nConnection: close\r\nX-Fill: ";
        const std::string end = "\r\n\r\n";
        return head + std::string(total - head.size() - end.size(), 'x') + end;
    };
    for (const auto& [total, status] : {std::pair<std::size_t, unsigned>{16384, 200}, {16385, 431}, {16383, 200}, {16400, 431}}) {
        const std::string request = request_of(total);
        ASSERT_EQ(request.size(), total);
        const auto reply = parse_reply(raw_exchange(yvo->port(), request));
        EXPECT_EQ(reply.status, status) << total << " bytes of header";
    }
}

// A name longer than the system takes names no file: the caller's fault, 400.
TEST(YvoHttpBounds, ANameTooLongIsTheCallersFault) {
    auto yvo = YvoServer::start({});
    ASSERT_TRUE(yvo);
    const std::string body = R"({"kind":"","path":"/tmp/)" + std::string(300, 'n') + R"("})";
    for (const char* route : {"/api/ifs/file", "/api/ifs/bin"}) {
        auto reply = curl_authorized({"-H", "Content-Type: application/json", "-d", body, yvo->base() + route});
        EXPECT_EQ(reply.status, 400u) << route << ": " << reply.body;
    }
}

}  // namespace
}  // namespace yvo_header_bound_test

namespace yvo_http_places_test {
namespace {

using namespace quovanta_test;
namespace server = quovanta::yvo::server;
using boost::asio::ip::tcp;

// Connections that never ask for anything hold their places only for the
// header budget; WebSockets hold theirs while they live.
TEST(YvoHttpPlaces, IdleConnectionsAreCutAtTheHeaderBudgetAndWebSocketsCount) {
    base::async::ManualClock clock;
    server::Config config;
    config.clock = &clock;
    config.limits.connections = 8;
    config.limits.connections_per_user = 8;
    auto yvo = YvoServer::start(config);
    ASSERT_TRUE(yvo);
    boost::asio::io_context io;
    std::vector<std::unique_ptr<tcp::socket>> idle;
    for (int i = 0; i < 8; ++i) {
        idle.push_back(std::make_unique<tcp::socket>(io));
        idle.back()->connect({boost::asio::ip::make_address("127.0.0.1"), yvo->port()});
    }
    ASSERT_TRUE(eventually_blocking([&] { return yvo->state().http_connections.load() == 8; }));
    // Every place is taken: one more is closed at once.
    tcp::socket more(io);
    more.connect({boost::asio::ip::make_address("127.0.0.1"), yvo->port()});
    EXPECT_TRUE(ended_by_server(more));
    // Five seconds without a request head: each idle one is cut.
    EXPECT_TRUE(run(advance_when_asleep(clock, std::chrono::seconds(5), 8)));
    for (auto& s : idle) ASSERT_TRUE(ended_by_server(*s));
    ASSERT_TRUE(eventually_blocking([&] { return yvo->state().http_connections.load() == 0; }));
    EXPECT_EQ(curl({yvo->base() + "/debug/ping"}).status, 200u);

    // Eight WebSockets hold every place: a plain connection is closed.
    std::vector<std::unique_ptr<WsClient>> pages;
    for (int i = 0; i < 8; ++i) {
        auto page = WsClient::connect(yvo->port(), "/ws");
        ASSERT_TRUE(page) << page.error();
        pages.push_back(std::move(*page));
    }
    tcp::socket late(io);
    late.connect({boost::asio::ip::make_address("127.0.0.1"), yvo->port()});
    EXPECT_TRUE(ended_by_server(late));
    for (auto& p : pages) p->close();
    pages.clear();
    ASSERT_TRUE(eventually_blocking([&] { return yvo->state().http_connections.load() == 0; }));
    EXPECT_EQ(curl({yvo->base() + "/debug/ping"}).status, 200u);
    EXPECT_TRUE(yvo->stop().has_value());
}

// A client's frame as a browser sends it: FIN and `opcode`, the length in
// its shortest form, the mask bit with a key of zeros (the payload goes as
// it is).
std::string client_frame(unsigned char opcode, std::string_view payload) {
    std::string out(1, static_cast<char>(0x80 | opcode));
    if (payload.size() <= 125) {
        out += static_cast<char>(0x80 | payload.size());
    } else {
        out += static_cast<char>(0x80 | 126);
        out += static_cast<char>(payload.size() >> 8);
        out += static_cast<char>(payload.size() & 0xff);
    }
    out.append(4, '\0');
    return out.append(payload);
}

// A page's /ws connection with its init message read, once nothing of
// the server sleeps on `clock` (the upgrade's own budgets have ended).
std::unique_ptr<WsClient> settled_page(YvoServer& yvo, base::async::ManualClock& clock) {
    auto page = WsClient::connect(yvo.port(), "/ws");
    if (!page || !(*page)->read()) return nullptr;
    if (!eventually_blocking([&] { return clock.sleepers() == 0; })) return nullptr;
    return std::move(*page);
}

// A frame whose first bytes came and whose rest does not holds its
// connection, and its place, for the frame budget only; between frames a
// page may stay idle, and a frame that comes whole within the budget keeps
// the connection.
TEST(YvoHttpPlaces, AFrameBegunAndNotEndedIsCutAtTheFrameBudget) {
    base::async::ManualClock clock;
    server::Config config;
    config.clock = &clock;
    auto yvo = YvoServer::start(config);
    ASSERT_TRUE(yvo);
    const auto budget = config.limits.ws_frame;
    const std::string invalid = R"({"id":"","value":{"error":"Invalid websocket payload"}})";
    const std::string text = client_frame(0x1, "x");
    const std::string header_only = client_frame(0x1, "hello").substr(0, 6);
    const std::string long_binary = client_frame(0x2, std::string(300, 'b'));
    struct Case {
        const char* what;
        std::string sent;
        bool answered_first;  // a whole frame comes before the begun one
    };
    const Case cases[] = {
        {"one byte of a header", text.substr(0, 1), false},
        {"a header without its masking key", text.substr(0, 2), false},
        {"a header without its payload", header_only, false},
        {"a 16-bit length and part of the payload", long_binary.substr(0, 108), false},
        {"a whole frame, then part of the next", text + text.substr(0, 3), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto page = settled_page(*yvo, clock);
        ASSERT_TRUE(page);
        auto& raw = page->stream().next_layer();
        boost::asio::write(raw, boost::asio::buffer(c.sent));
        if (c.answered_first) {
            EXPECT_EQ(page->read(), std::optional<std::string>(invalid));
        }
        const bool asleep = run(advance_when_asleep(clock, budget, 1));
        EXPECT_TRUE(asleep) << "no deadline waits for the frame's rest";
        if (!asleep) clock.advance(budget);
        ASSERT_TRUE(ended_by_server(raw));
        ASSERT_TRUE(eventually_blocking([&] { return yvo->state().http_connections.load() == 0; }));
    }

    auto page = settled_page(*yvo, clock);
    ASSERT_TRUE(page);
    // Idle between frames: nothing waits.
    clock.advance(std::chrono::hours(1));
    page->write("x");
    EXPECT_EQ(page->read(), std::optional<std::string>(invalid));
    // A frame whose rest comes within the budget, then a whole one after
    // the budget of the first has passed: both answered.
    auto& raw = page->stream().next_layer();
    boost::asio::write(raw, boost::asio::buffer(text.substr(0, 2)));
    EXPECT_TRUE(run(advance_when_asleep(clock, budget - std::chrono::seconds(1), 1)));
    boost::asio::write(raw, boost::asio::buffer(text.substr(2)));
    EXPECT_EQ(page->read(), std::optional<std::string>(invalid));
    ASSERT_TRUE(eventually_blocking([&] { return clock.sleepers() == 0; }));
    clock.advance(budget);
    page->write("x");
    EXPECT_EQ(page->read(), std::optional<std::string>(invalid));
    EXPECT_EQ(yvo->state().http_connections.load(), 1u);
    page->close();
    ASSERT_TRUE(eventually_blocking([&] { return yvo->state().http_connections.load() == 0; }));
    EXPECT_TRUE(yvo->stop().has_value());
}

// Another local user (the account qvother) holding 256 idle connections
// without a token: this user's client is still served at once.
TEST(YvoHttpPlaces, AnotherUsersIdleConnectionsLeaveThisUsersPlaces) {
    if (::geteuid() != 0) GTEST_SKIP() << "a second account's connections need root to start them as that account";
    if (std::system("id -u qvother >/dev/null 2>&1") != 0) GTEST_SKIP() << "there is no account qvother (scripts/setup.sh makes it)";
    auto yvo = YvoServer::start();
    ASSERT_TRUE(yvo);
    // 256 connections as qvother, held until its input ends.
    const std::string script =
        "import socket,sys\n"
        "held=[]\n"
        "for _ in range(256):\n"
        "  s=socket.socket(); s.connect(('127.0.0.1'," + std::to_string(yvo->port()) + ")); held.append(s)\n"
        "print('held', flush=True)\n"
        "sys.stdin.read()\n";
    Program burst("/usr/bin/setpriv", {"--reuid=qvother", "--regid=qvother", "--clear-groups", "/usr/bin/python3", "-c", script}, {});
    ASSERT_EQ(burst.line(), std::optional<std::string>("held")) << burst.errors();
    // Its share of the places is taken; not this user's.
    ASSERT_TRUE(eventually_blocking([&] { return yvo->state().http_connections.load() >= 128; }));
    const auto reply = curl({yvo->base() + "/debug/ping"});
    EXPECT_EQ(reply.status, 200u);
    burst.close_input();
    EXPECT_EQ(burst.exit_code(), 0) << burst.errors();
    EXPECT_TRUE(yvo->stop().has_value());
}

}  // namespace
}  // namespace yvo_http_places_test
