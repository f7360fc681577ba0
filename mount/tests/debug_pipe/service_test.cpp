/*
 * Runs the debug pipe's services inside the test process on Unix sockets in a temporary directory,
 * with FakeDebugger supplying the sessions. Each test builds a Services, checks that it started,
 * and connects Client objects to the debug socket, which carries frames, or to the status socket,
 * which carries lines. A client sends the hello and reads debugReady before the test goes on to
 * close it, stop the services or ask for a report. The fake's session objects then show the far
 * side: whether the output was closed and the host shut down.
 */
#include "mount/src/debug_pipe/service.hpp"

#include "mount/tests/debug_pipe/fake_session.hpp"
#include "mount/tests/debug_pipe/pair.hpp"
#include "mount/tests/debug_pipe/settings_source.hpp"

#include "base/json/reader.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace dp = voduzo::debug_pipe;
using namespace debug_pipe_test;

namespace {

// A private directory for the sockets, removed at the end.
struct PipeDirectory {
    PipeDirectory() {
        const char* base = std::getenv("TMPDIR");
        // An unset and an empty TMPDIR both fall back to /tmp. The string must be writable,
        // because mkdtemp replaces the X's in place; on failure path stays empty and the
        // destructor removes nothing.
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/dbgpipe-XXXXXX";
        path = ::mkdtemp(pattern.data()) ? pattern : std::string();
        if (!path.empty()) ::chmod(path.c_str(), 0700);
    }
    ~PipeDirectory() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

// A blocking client socket (every wait bounded by a receive time-out).
struct Client {
    explicit Client(const std::string& path) {
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // After 60 seconds without data recv returns -1, so a silent mount makes a read fail
        // instead of hanging the test.
        timeval limit{60, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        // Resetting fd lets the destructor run after an explicit close without closing a
        // descriptor number that may have been reused since.
        fd = -1;
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process. The result is dropped because the tests judge the outcome by
    // what they read next.
    void send(const std::string& bytes) const { (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // One frame's body; nothing when the mount closed the connection.
    std::optional<std::string> frame_body() const {
        std::string header;
        char c = 0;
        // Reading one byte at a time stops exactly after the blank line, so no byte of the body is
        // swallowed with the header.
        while (header.size() < 4 || header.compare(header.size() - 4, 4, "\r\n\r\n") != 0) {
            if (::recv(fd, &c, 1, 0) != 1) return std::nullopt;
            header.push_back(c);
        }
        // The number follows the first colon; stoul skips the blank before it and stops at the
        // carriage return, so a header ending in ": 12" gives a body of 12 bytes.
        std::string body(std::stoul(header.substr(header.find(':') + 1)), '\0');
        std::size_t got = 0;
        while (got < body.size()) {
            const ssize_t n = ::recv(fd, body.data() + got, body.size() - got, 0);
            if (n <= 0) return std::nullopt;
            got += static_cast<std::size_t>(n);
        }
        return body;
    }
    // An empty object stands for a closed connection, a body that cannot be read and a value that
    // is not an object. The retry loop for a freed place relies on this to recognise a refused
    // client.
    json::object message() const {
        auto body = frame_body();
        if (!body) return {};
        auto value = base::json::read(*body, {.max_bytes = 1 << 20, .max_depth = 64});
        return value && value->is_object() ? value->get_object() : json::object{};
    }
    std::string line() const {
        std::string out;
        char c = 0;
        while (::recv(fd, &c, 1, 0) == 1) {
            out.push_back(c);
            if (c == '\n') break;
        }
        return out;
    }
    // The mount closed its end without a word (a reset when it left bytes of
    // ours unread).
    bool closed_by_mount() const {
        char c = 0;
        // A received byte gives 1 and a time-out gives -1 with another errno; both count as not
        // closed. Any message still waiting to be read therefore makes this false.
        const ssize_t n = ::recv(fd, &c, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }
    int fd = -1;
    bool connected = false;
};

struct Services {
    explicit Services(FakeOptions options = {}) {
        debugger.options = std::move(options);
        auto env = std::make_shared<dp::DebugEnvironment>();
        env->start_session = debugger.starter();
        // The id 0x1A2B appears as the eight digits 00001A2B in the pipe names, and hello() has to
        // send the same text.
        dp::ServiceOptions service_options{.mount_id = 0x1A2B, .process_id = 77, .pipe_directory = directory.path};
        auto started = dp::start_services(rt, settings_source(), env, service_options);
        if (started) services = std::move(*started);
        else error = started.error()->display();
    }
    std::string hello() const {
        return frame(R"({"version":1,"zizirUr":"00001A2B","instanceId":")" + services->greeting().instance_id + "\"}");
    }
    void wait_for_sessions(std::size_t n) const {
        while (debugger.count() < n) std::this_thread::yield();
    }

    // Members are destroyed in reverse order: the services go before the debugger, the runtime and
    // the directory that they were started with.
    PipeDirectory directory;
    base::async::Runtime rt{{.worker_threads = 2}};
    FakeDebugger debugger;
    std::unique_ptr<dp::DebugServices> services;
    std::string error;
};

// A stop without an error gives "ok", otherwise the error's text, so one string comparison covers
// both.
std::string stop_outcome(dp::DebugServices& services) {
    auto stopped = dp::stop_services(services);
    return stopped ? (*stopped)->display() : "ok";
}

}  // namespace

TEST(DebugServices, PipesOfOneRun) {
    Services s;
    ASSERT_TRUE(s.services) << s.error;
    const auto& greeting = s.services->greeting();
    EXPECT_EQ(greeting.pipe, "\\\\.\\pipe\\VODUZO.Debug.00001A2B." + greeting.instance_id);
    // The socket path can be worked out from the directory and the pipe name alone, which is how a
    // client that knows only the name finds the socket.
    EXPECT_EQ(*platform::local_pipe::socket_path_for_pipe(s.directory.path, greeting.pipe), s.services->debug_socket());
    EXPECT_EQ(*platform::local_pipe::socket_path_for_pipe(s.directory.path, dp::status_pipe_name(greeting)),
              s.services->status_socket());
    struct stat info{};
    ASSERT_EQ(::stat(s.services->debug_socket().c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(stop_outcome(*s.services), "ok");
    // Both sockets are gone after the stop.
    EXPECT_NE(::stat(s.services->debug_socket().c_str(), &info), 0);
    EXPECT_NE(::stat(s.services->status_socket().c_str(), &info), 0);
}

TEST(DebugServices, TheFifthClientIsClosedAndTheNextServedOnceAPlaceIsFree) {
    Services s;
    ASSERT_TRUE(s.services) << s.error;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(std::make_unique<Client>(s.services->debug_socket()));
        ASSERT_TRUE(clients.back()->connected);
        clients.back()->send(s.hello());
        // Reading debugReady before the next client connects makes sure that this one has been
        // accepted and holds its place.
        EXPECT_EQ(clients.back()->message().at("type"), "debugReady");
    }
    s.wait_for_sessions(4);
    Client fifth(s.services->debug_socket());
    ASSERT_TRUE(fifth.connected);
    fifth.send(s.hello());
    EXPECT_TRUE(fifth.closed_by_mount());

    // One session ends: its place comes back.
    clients[0]->close();
    auto first = s.debugger.session(0);
    while (!first->output_closed() || !first->host_shutdown()) std::this_thread::yield();
    json::object ready;
    // The fake seeing its session end does not prove that the place is free yet, so a client may
    // still be turned away. Each pass uses a new connection, and the first non-empty answer ends
    // the loop.
    for (int attempt = 0; attempt < 100000 && ready.empty(); ++attempt) {
        Client next(s.services->debug_socket());
        next.send(s.hello());
        ready = next.message();
        if (!ready.empty()) {
            EXPECT_EQ(ready.at("type"), "debugReady");
            // The stop runs inside the loop while next is still connected, so it has a live
            // session to end.
            EXPECT_EQ(stop_outcome(*s.services), "ok");
        }
    }
    EXPECT_FALSE(ready.empty());
}

TEST(DebugServices, AStopUnderTwoSessionsWaitsForBoth) {
    FakeOptions options;
    Services s(options);
    ASSERT_TRUE(s.services) << s.error;
    Client a(s.services->debug_socket());
    Client b(s.services->debug_socket());
    a.send(s.hello());
    b.send(s.hello());
    ASSERT_EQ(a.message().at("type"), "debugReady");
    ASSERT_EQ(b.message().at("type"), "debugReady");
    s.wait_for_sessions(2);
    EXPECT_EQ(stop_outcome(*s.services), "ok");
    // This reads a single byte, so it also proves that nothing was sent to the client after
    // debugReady.
    EXPECT_TRUE(a.closed_by_mount());
    EXPECT_TRUE(b.closed_by_mount());
    for (std::size_t i = 0; i < 2; ++i) {
        // There is no waiting loop here on purpose: both sessions must already be finished when
        // the stop returns.
        EXPECT_TRUE(s.debugger.session(i)->host_shutdown());
        EXPECT_TRUE(s.debugger.session(i)->output_closed());
    }
    // No new client is accepted.
    Client late(s.services->debug_socket());
    EXPECT_FALSE(late.connected);
}

TEST(DebugServices, ASessionWhoseCleanupIsIncompleteFailsTheStop) {
    FakeOptions options;
    // The session's own report says incomplete, and the stop has to pass that on as
    // kListenerFailed even though the client did nothing wrong.
    options.report_value = json::object{{"status", "incomplete"}, {"cleanupId", "cleanup-1"}};
    Services s(options);
    ASSERT_TRUE(s.services) << s.error;
    Client a(s.services->debug_socket());
    a.send(s.hello());
    ASSERT_EQ(a.message().at("type"), "debugReady");
    EXPECT_EQ(stop_outcome(*s.services), dp::kListenerFailed);
}

TEST(DebugServices, TheReceiptIsReadFromTheStatusPipeAfterTheStop) {
    Services s;
    ASSERT_TRUE(s.services) << s.error;
    Client client(s.services->debug_socket());
    client.send(s.hello());
    auto ready = client.message();
    ASSERT_EQ(ready.at("type"), "debugReady");
    const auto& session = ready.at("session").as_object();
    const std::string id(session.at("debugSessionId").as_string());
    // The status pipe's name reaches the client inside debugReady and must lead to the socket the
    // services listen on.
    EXPECT_EQ(*platform::local_pipe::socket_path_for_pipe(s.directory.path, session.at("statusPipe").as_string()),
              s.services->status_socket());
    client.send(frame(R"({"seq":1,"type":"request","command":"disconnect"})"));
    EXPECT_EQ(client.message().at("command"), "disconnect");
    client.close();

    // The status pipe takes one JSON object ended by a newline, without the length header used on
    // the debug pipe.
    const std::string request = R"({"version":1,"zizirUr":"00001A2B","id":"q","type":"getDebugSessionStatus","instanceId":")" +
                                s.services->greeting().instance_id + R"(","debugSessionId":")" + id + "\"}\n";
    auto session_of_client = s.debugger.session(0);
    while (!session_of_client->host_shutdown()) std::this_thread::yield();
    json::object reply;
    // The report may turn terminal only after the host's shutdown is visible, so the question is
    // repeated on a new connection. Every reply on the way must still be valid JSON.
    for (int attempt = 0; attempt < 100000; ++attempt) {
        Client status(s.services->status_socket());
        status.send(request);
        auto line = status.line();
        auto value = base::json::read(line, {.max_bytes = 1 << 16, .max_depth = 16});
        ASSERT_TRUE(value) << line;
        reply = value->as_object();
        if (reply.at("phase") == "terminal") break;
        std::this_thread::yield();
    }
    EXPECT_EQ(reply.at("ok"), true);
    EXPECT_EQ(reply.at("phase"), "terminal");
    EXPECT_EQ(reply.at("cleanupState"), "complete");
    EXPECT_EQ(reply.at("cleanupId"), "cleanup-1");
    EXPECT_EQ(reply.at("transport"), "closed");
    EXPECT_EQ(reply.at("report").at("status"), "complete");
    EXPECT_EQ(reply.at("id"), "q");
    EXPECT_EQ(stop_outcome(*s.services), "ok");
}
