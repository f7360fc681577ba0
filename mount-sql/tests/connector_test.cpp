// The connector `quovanta_mount_sql_mcp`: its command line, the canonical
// form of relayed frames, the checks before the relay against a stand-in
// broker written here (a plain socket server in a private runtime folder and
// socket directory), the relay in both directions, the end of the agent's
// input (the broker's last reply still delivered, within a bound on an
// injected clock), the program as its own process, and the program driven
// by an independent MCP client against plovern.

#include "broker_process.hpp"

#include "mount-sql/src/bin/connector/connector.hpp"
#include "mount-sql/src/mcp/forward/relay.hpp"
#include "mount-sql/src/runtime/connector/connect.hpp"
#include "mount-sql/src/runtime/lifecycle/descriptor.hpp"
#include "mount-sql/src/uuid/uuid.hpp"

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/testing/build_path.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <utility>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace cn = mount_sql::bin::connector;
namespace rc = mount_sql::runtime::connector;
namespace lc = mount_sql::runtime::lifecycle;
using namespace std::chrono_literals;

// ---- small blocking helpers of the test's own

// One line (without its LF) from `fd`, waiting at most 20 s; nothing at the
// end of the stream or when the wait runs out.
std::optional<std::string> read_line(int fd, std::string& pending) {
    for (;;) {
        if (auto lf = pending.find('\n'); lf != std::string::npos) {
            std::string line = pending.substr(0, lf);
            pending.erase(0, lf + 1);
            return line;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) return std::nullopt;
        char buffer[65536];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return std::nullopt;
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Whether `fd` reads the end of its stream within 20 s (after any bytes).
bool reads_end(int fd) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) return false;
    }
}

struct Pair {
    int test = -1, connector = -1;
    Pair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            test = fds[0];
            connector = fds[1];
        }
    }
    ~Pair() {
        if (test >= 0) ::close(test);
        if (connector >= 0) ::close(connector);
    }
    void close_test() {
        ::close(test);
        test = -1;
    }
};

// ---- the setting: a private runtime folder and socket directory, a
// descriptor, and a stand-in broker on the endpoint

class Connector : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/connector-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        fs::create_directory(root_ / "xdg");
        fs::create_directory(root_ / "rt");
        ::chmod((root_ / "xdg").c_str(), 0700);
        ::chmod((root_ / "rt").c_str(), 0700);
        // The socket directory follows XDG_RUNTIME_DIR: a private one per test.
        ::setenv("XDG_RUNTIME_DIR", (root_ / "xdg").c_str(), 1);
        auto id = mount_sql::uuid::new_v4();
        ASSERT_TRUE(id);
        instance_ = *id;
        auto endpoint = lc::broker_endpoint(instance_);
        ASSERT_TRUE(endpoint) << endpoint.error()->display();
        endpoint_ = *endpoint;
        runtime_ = std::make_unique<base::async::Runtime>();
        descriptor_ = {.version = 1, .instanceId = instance_.hyphenated(),
                       .processId = static_cast<std::uint32_t>(::getpid()), .endpoint = endpoint_};
    }
    void TearDown() override {
        join_server();
        runtime_->shutdown();
        runtime_.reset();
        if (listener_ >= 0) ::close(listener_);
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    std::string runtime_dir() const { return (root_ / "rt").string(); }
    void write_descriptor(const std::string& text) {
        std::ofstream(root_ / "rt" / "broker.json", std::ios::binary | std::ios::trunc) << text;
    }
    void write_descriptor() { write_descriptor(lc::descriptor_json(descriptor_)); }

    // Waits for the stand-in's thread: before the test's own objects that its
    // script uses go.
    void join_server() {
        if (server_.joinable()) server_.join();
    }

    // Listens on the endpoint and runs `script` on the first client, on a
    // thread of its own. A stand-in that served before is ended first and its
    // endpoint taken away.
    void serve(std::function<void(int client)> script) {
        join_server();
        if (listener_ >= 0) ::close(listener_);
        fs::remove(endpoint_);
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, endpoint_.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << endpoint_;
        ASSERT_EQ(::listen(listener_, 4), 0);
        server_ = std::thread([this, script = std::move(script)] {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0) return;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            script(client);
            ::close(client);
        });
    }

    // The handshake line the connector must send.
    std::string handshake() const { return "{\"instanceId\":\"" + instance_.hyphenated() + "\",\"version\":1}"; }
    std::string accepted() const {
        return "{\"instanceId\":\"" + instance_.hyphenated() + "\",\"ok\":true,\"version\":1}\n";
    }

    // The connector's attempt on its own thread, with the agent's streams
    // and the clock given.
    std::future<base::Result<void>> start(Pair& input, Pair& output, base::async::Clock* clock = nullptr) {
        rc::AgentSide agent{.input_fd = input.connector, .output_fd = output.connector, .clock = clock};
        const std::string dir = runtime_dir();
        // The runtime is the fixture's: it outlives every advance of a
        // manual clock whose sleepers ran on it.
        return std::async(std::launch::async,
                          [this, dir, agent] { return runtime_->block_on(rc::connect_and_forward(dir, agent)); });
    }
    std::string run(base::async::Clock* clock = nullptr) {
        Pair input, output;
        auto outcome = start(input, output, clock).get();
        return outcome ? std::string("ok") : outcome.error()->display();
    }

    fs::path root_;
    mount_sql::uuid::Uuid instance_;
    std::string endpoint_;
    lc::Descriptor descriptor_;
    int listener_ = -1;
    std::thread server_;
    std::unique_ptr<base::async::Runtime> runtime_;
};

TEST(ConnectorCommandLine, OptionEnvironmentHelpVersionAndRefusals) {
    ::unsetenv("QUOVANTA_MOUNT_SQL_RUNTIME_DIR");
    struct Case {
        std::vector<std::string> args;
        const char* env;
        std::optional<std::string> runtime_dir;  // when the options are taken
        int status;                               // when the parser ends it
        const char* text;                         // part of its text
    } cases[] = {
        {{}, nullptr, std::nullopt, -1, ""},
        {{}, "/from/env", "/from/env", -1, ""},
        {{"--runtime-dir", "/given"}, "/from/env", "/given", -1, ""},
        {{"--runtime-dir=/given"}, nullptr, "/given", -1, ""},
        {{"--version"}, nullptr, std::nullopt, 0, "quovanta-mount-mcp 0.1.2\n"},
        {{"-V"}, nullptr, std::nullopt, 0, "quovanta-mount-mcp 0.1.2\n"},
        {{"--help"}, nullptr, std::nullopt, 0, "--runtime-dir <RUNTIME_DIR>"},
        {{"--help"}, nullptr, std::nullopt, 0, "Usage: quovanta_mount_sql_mcp [OPTIONS]"},
        {{"-h"}, nullptr, std::nullopt, 0, "MCP over stdio for the running Quovanta Mount SQL subsystem"},
        {{"--runtime-dir"}, nullptr, std::nullopt, 2, "a value is required for '--runtime-dir <RUNTIME_DIR>'"},
        {{"--bogus"}, nullptr, std::nullopt, 2, "unexpected argument '--bogus'"},
        {{"extra"}, nullptr, std::nullopt, 2, "Usage: quovanta_mount_sql_mcp [OPTIONS]"},
        {{"--runtime-dir", "/a", "--runtime-dir", "/b"}, nullptr, std::nullopt, 2, "cannot be used multiple times"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        if (c.env) ::setenv("QUOVANTA_MOUNT_SQL_RUNTIME_DIR", c.env, 1);
        else ::unsetenv("QUOVANTA_MOUNT_SQL_RUNTIME_DIR");
        auto parsed = cn::parse_options(c.args);
        if (c.status < 0) {
            ASSERT_TRUE(std::holds_alternative<cn::ConnectorOptions>(parsed));
            EXPECT_EQ(std::get<cn::ConnectorOptions>(parsed).runtime_dir, c.runtime_dir);
        } else {
            ASSERT_TRUE(std::holds_alternative<cn::EarlyExit>(parsed));
            EXPECT_EQ(std::get<cn::EarlyExit>(parsed).status, c.status);
            EXPECT_NE(std::get<cn::EarlyExit>(parsed).text.find(c.text), std::string::npos)
                << std::get<cn::EarlyExit>(parsed).text;
        }
    }
    ::unsetenv("QUOVANTA_MOUNT_SQL_RUNTIME_DIR");
    EXPECT_EQ(cn::FAILURE_SENTENCE.size() + 1, 115u);
}

TEST(ConnectorRelay, FramesAreWrittenAgainInOneCanonicalForm) {
    std::string deep(127, '[');
    deep += std::string(127, ']');
    struct Case {
        std::string frame;
        std::optional<std::string> line;  // nothing: the relay ends with an error
    } cases[] = {
        {R"( { "method" : "m", "jsonrpc" : "2.0", "id" : 1 } )", R"({"id":1,"jsonrpc":"2.0","method":"m"})"},
        {R"({"a":1.0,"b":1E+2,"c":123456789012345678901234567890,"d":-0.0})",
         R"({"a":1.0,"b":1E+2,"c":123456789012345678901234567890,"d":-0.0})"},
        {R"({"e":"\u00e9\/\u0001\t\"\\"})", "{\"e\":\"\xC3\xA9/\\u0001\\t\\\"\\\\\"}"},
        {R"({"k":1,"k":2})", R"({"k":2})"},
        {R"([{"jsonrpc":"2.0"},7,"x",null])", R"([{"jsonrpc":"2.0"},7,"x",null])"},
        {deep, deep},
        {"[" + deep + "]", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {R"({"a":1} x)", std::nullopt},
        {"{\"a\":\"\xFF\"}", std::nullopt},
        {R"({"a":})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame.substr(0, 60));
        auto line = mount_sql::mcp::forward::canonical_line(c.frame);
        if (c.line) {
            ASSERT_TRUE(line) << line.error()->display();
            EXPECT_EQ(*line, *c.line + "\n");
        } else {
            EXPECT_FALSE(line);
        }
    }
}

TEST_F(Connector, ChecksBeforeTheRelayFailClosedWithTheirOwnErrors) {
    // Each case changes one thing of a working setting; nothing listens, so
    // a case that passes every check fails at the connect.
    const auto id = instance_.hyphenated();
    const auto text = [&](std::uint32_t version, const std::string& instance, std::uint32_t pid,
                          const std::string& endpoint) {
        return lc::descriptor_json({.version = version, .instanceId = instance, .processId = pid, .endpoint = endpoint});
    };
    const auto digits = instance_.simple();
    std::string upper_digits = digits;
    for (auto& ch : upper_digits) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::string endpoint_upper = endpoint_;
    endpoint_upper.replace(endpoint_upper.rfind(digits), digits.size(), upper_digits);
    std::string endpoint_hyphens = endpoint_;
    endpoint_hyphens.replace(endpoint_hyphens.rfind(digits), digits.size(), id);
    std::string id_upper = id;
    for (auto& ch : id_upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::uint32_t me = static_cast<std::uint32_t>(::getpid());
    struct Case {
        const char* name;
        std::optional<std::string> descriptor;  // nothing: no broker.json
        std::string error;                       // the error's text, or part of it
    } cases[] = {
        {"no descriptor", std::nullopt, "No such file or directory"},
        {"version 2", text(2, id, me, endpoint_), "Unsupported broker descriptor"},
        {"process 0", text(1, id, 0, endpoint_), "Unsupported broker descriptor"},
        {"endpoint in upper case", text(1, id, me, endpoint_upper), "Invalid broker endpoint"},
        {"endpoint with hyphens", text(1, id, me, endpoint_hyphens), "Invalid broker endpoint"},
        {"endpoint of another folder", text(1, id, me, "/tmp/elsewhere/x"), "Invalid broker endpoint"},
        {"upper-case instance id, the endpoint's digits", text(1, id_upper, me, endpoint_), "Connection refused"},
        {"an extra member", lc::descriptor_json(descriptor_).substr(0, lc::descriptor_json(descriptor_).size() - 1) +
                                ",\"x\":1}",
         ""},
        {"stale: nobody listens", text(1, id, me, endpoint_), "Connection refused"},
    };
    // A broker that has gone left its socket file behind.
    const int leftover = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, endpoint_.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(leftover, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(leftover);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(root_ / "rt" / "broker.json");
        if (c.descriptor) write_descriptor(*c.descriptor);
        const auto error = run();
        EXPECT_NE(error, "ok");
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    // A link in place of the descriptor, and a folder open to others.
    fs::remove(root_ / "rt" / "broker.json");
    write_descriptor(lc::descriptor_json(descriptor_));
    fs::rename(root_ / "rt" / "broker.json", root_ / "real.json");
    fs::create_symlink(root_ / "real.json", root_ / "rt" / "broker.json");
    EXPECT_EQ(run(), "Expected a regular local file");
    fs::remove(root_ / "rt" / "broker.json");
    fs::rename(root_ / "real.json", root_ / "rt" / "broker.json");
    ::chmod((root_ / "rt").c_str(), 0750);
    EXPECT_NE(run(), "ok");
    ::chmod((root_ / "rt").c_str(), 0700);
    EXPECT_NE(run().find("Connection refused"), std::string::npos);  // still nobody listening
    fs::remove(endpoint_);
}

TEST_F(Connector, TheServerMustBeTheDescriptorsProcess) {
    descriptor_.processId = static_cast<std::uint32_t>(::getppid());
    write_descriptor();
    serve([](int client) {
        // Nothing is sent to a server that fails the check.
        EXPECT_TRUE(reads_end(client));
    });
    EXPECT_EQ(run(), "Pipe process identity mismatch");
}

TEST_F(Connector, HandshakeRepliesOtherThanThisInstancesAcceptanceFail) {
    const auto id = instance_.hyphenated();
    std::string id_upper = id;
    for (auto& ch : id_upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        std::string reply;  // sent after the handshake is read; empty: close
        std::string error;
    } cases[] = {
        {"", "Broker closed during handshake"},
        {R"({"instanceId":")" + id + R"(","ok":false,"version":1})" "\n", "Broker instance changed"},
        {R"({"instanceId":")" + id + R"(","ok":"true","version":1})" "\n", "Broker instance changed"},
        {R"({"instanceId":")" + id_upper + R"(","ok":true,"version":1})" "\n", "Broker instance changed"},
        {R"({"ok":true,"version":1})" "\n", "Broker instance changed"},
        {R"([true])" "\n", "Broker instance changed"},
        {R"({"instanceId":")" + id + R"(","ok":true)", "Incomplete protocol frame"},
        {"not json\n", ""},
    };
    write_descriptor();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        serve([&](int client) {
            std::string pending;
            EXPECT_EQ(read_line(client, pending), handshake());
            if (!c.reply.empty()) write_all(client, c.reply);
            ::shutdown(client, SHUT_WR);
            reads_end(client);
        });
        const auto error = run();
        EXPECT_NE(error, "ok");
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    join_server();
}

TEST_F(Connector, ASilentBrokerRunsOutTheHandshakeBudgetOnTheInjectedClock) {
    write_descriptor();
    std::promise<void> done;
    auto finished = done.get_future();
    serve([&](int client) {
        std::string pending;
        EXPECT_EQ(read_line(client, pending), handshake());
        finished.wait();
    });
    base::async::ManualClock clock;
    Pair input, output;
    auto outcome = start(input, output, &clock);
    for (int i = 0; i < 20000 && clock.sleepers() == 0; ++i) std::this_thread::sleep_for(1ms);
    clock.advance(4999ms);
    EXPECT_EQ(outcome.wait_for(0s), std::future_status::timeout);
    clock.advance(1ms);
    auto result = outcome.get();
    done.set_value();
    join_server();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error()->display(), "deadline has elapsed");
}

TEST_F(Connector, RelaysBothWaysAndDeliversTheLastReplyAfterTheAgentsInputEnds) {
    write_descriptor();
    serve([&](int client) {
        std::string pending;
        ASSERT_EQ(read_line(client, pending), handshake());
        // The acceptance and a first message in one write: nothing is lost.
        write_all(client, accepted() + R"({ "method":"notifications/x", "jsonrpc":"2.0" })" "\n");
        EXPECT_EQ(read_line(client, pending), R"({"id":1,"jsonrpc":"2.0","method":"ping"})");
        write_all(client, "{\"result\":{},\"jsonrpc\":\"2.0\",\"id\":1}\r\n");
        EXPECT_EQ(read_line(client, pending), R"({"id":2,"jsonrpc":"2.0","method":"slow","params":{"n":1.50}})");
        // The agent's input ends: the broker reads the end of the requests,
        // and its reply still reaches the agent.
        std::string rest;
        EXPECT_FALSE(read_line(client, rest));
        write_all(client, R"({"id":2,"jsonrpc":"2.0","result":{"n":1.50}})" "\n");
    });
    Pair input, output;
    auto outcome = start(input, output);
    std::string from_broker;
    EXPECT_EQ(read_line(output.test, from_broker), R"({"jsonrpc":"2.0","method":"notifications/x"})");
    ASSERT_TRUE(write_all(input.test, "{\"method\":\"ping\",\"id\":1,\"jsonrpc\":\"2.0\"}\n"));
    EXPECT_EQ(read_line(output.test, from_broker), R"({"id":1,"jsonrpc":"2.0","result":{}})");
    ASSERT_TRUE(write_all(input.test, R"({"jsonrpc":"2.0","id":2,"method":"slow","params":{"n":1.50}})" "\n"));
    input.close_test();
    EXPECT_EQ(read_line(output.test, from_broker), R"({"id":2,"jsonrpc":"2.0","result":{"n":1.50}})");
    auto result = outcome.get();
    join_server();
    EXPECT_TRUE(result) << result.error()->display();
}

TEST_F(Connector, AnAgentLineThatIsNoJsonGoesOnAsItCameForTheBrokerToAnswer) {
    write_descriptor();
    serve([&](int client) {
        std::string pending;
        ASSERT_EQ(read_line(client, pending), handshake());
        write_all(client, accepted());
        EXPECT_EQ(read_line(client, pending), "{oops\x80");
        write_all(client, R"({"error":{"code":-32700,"message":"Invalid JSON"},"id":null,"jsonrpc":"2.0"})" "\n");
        EXPECT_EQ(read_line(client, pending), R"({"id":1,"jsonrpc":"2.0","method":"ping"})");
        write_all(client, R"({"id":1,"jsonrpc":"2.0","result":{}})" "\n");
        std::string rest;
        EXPECT_FALSE(read_line(client, rest));
    });
    Pair input, output;
    auto outcome = start(input, output);
    std::string from_broker;
    ASSERT_TRUE(write_all(input.test, "{oops\x80\r\n{\"method\":\"ping\",\"id\":1,\"jsonrpc\":\"2.0\"}\n"));
    EXPECT_EQ(read_line(output.test, from_broker),
              R"({"error":{"code":-32700,"message":"Invalid JSON"},"id":null,"jsonrpc":"2.0"})");
    EXPECT_EQ(read_line(output.test, from_broker), R"({"id":1,"jsonrpc":"2.0","result":{}})");
    input.close_test();
    auto result = outcome.get();
    join_server();
    EXPECT_TRUE(result) << result.error()->display();
}

TEST_F(Connector, ABrokerThatNeverEndsIsLeftAfterTheDrainBound) {
    write_descriptor();
    std::promise<void> ended, done;
    auto requests_ended = ended.get_future();
    auto finished = done.get_future();
    serve([&](int client) {
        std::string pending;
        ASSERT_EQ(read_line(client, pending), handshake());
        write_all(client, accepted());
        EXPECT_FALSE(read_line(client, pending));  // the end of the requests
        ended.set_value();
        finished.wait();
    });
    base::async::ManualClock clock;
    Pair input, output;
    auto outcome = start(input, output, &clock);
    input.close_test();
    // Once the broker has read the end of the requests, the one sleeper is
    // the drain bound's.
    ASSERT_EQ(requests_ended.wait_for(20s), std::future_status::ready);
    for (int i = 0; i < 20000 && clock.sleepers() != 1; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(clock.sleepers(), 1u);
    clock.advance(29'999ms);
    EXPECT_EQ(outcome.wait_for(0s), std::future_status::timeout);
    clock.advance(1ms);
    auto result = outcome.get();
    done.set_value();
    join_server();
    EXPECT_TRUE(result) << result.error()->display();
}

// Lines of megabytes, arriving in many reads, both ways: each comes out in
// its canonical form, and a line that starts in the last read of the one
// before is not lost.
TEST_F(Connector, LongLinesComeOutCanonicalBothWays) {
    const auto canonical = [](const std::string& line) {
        auto value = base::json::read(line, {.max_bytes = 8'388'608,
                                             .max_depth = 127,
                                             .duplicate_keys = base::json::DuplicateKeys::KeepLast,
                                             .numbers = base::json::Numbers::ExactText});
        EXPECT_TRUE(value);
        return value ? base::json::write_sorted(*value).value() : std::string();
    };
    const std::string pad(1'500'000, 'p');
    const std::string request = R"({"params":{"z":")" + pad + R"(","a":[")" + pad + R"(\n\u00e9x",1.50,-0]},)" +
                                R"("method":"big","jsonrpc":"2.0","id":7,"id":8})";
    const std::string small = R"({"method":"ping","id":9,"jsonrpc":"2.0"})";
    const std::string reply = R"({"result":{"rows":[")" + pad + R"(",")" + pad + R"("]},"jsonrpc":"2.0","id":8})";
    write_descriptor();
    serve([&](int client) {
        std::string pending;
        ASSERT_EQ(read_line(client, pending), handshake());
        write_all(client, accepted());
        EXPECT_EQ(read_line(client, pending), canonical(request));
        EXPECT_EQ(read_line(client, pending), canonical(small));
        // The reply in pieces of uneven size.
        const std::string bytes = reply + "\r\n";
        for (std::size_t at = 0; at < bytes.size(); at += 777'777) write_all(client, bytes.substr(at, 777'777));
        std::string rest;
        EXPECT_FALSE(read_line(client, rest));
    });
    Pair input, output;
    auto outcome = start(input, output);
    // The request in pieces, the next line beginning in the last of them.
    const std::string bytes = request + "\n" + small + "\n";
    for (std::size_t at = 0; at < bytes.size(); at += 999'999) ASSERT_TRUE(write_all(input.test, bytes.substr(at, 999'999)));
    std::string from_broker;
    EXPECT_EQ(read_line(output.test, from_broker), canonical(reply));
    input.close_test();
    auto result = outcome.get();
    join_server();
    EXPECT_TRUE(result) << result.error()->display();
}

TEST_F(Connector, FrameErrorsOnEitherSideEndTheRelayWithAnError) {
    struct Case {
        const char* name;
        bool from_agent;
        std::string bytes;
        std::string error;
    } cases[] = {
        {"broker ends inside a frame", false, R"({"id":1)", "Incomplete protocol frame"},
        {"broker sends an empty line", false, "\n", ""},
        {"agent line over 8 MiB", true, std::string(8'388'608, ' ') + "\n", "Protocol frame exceeds limit"},
    };
    write_descriptor();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve([&](int client) {
            std::string pending;
            EXPECT_EQ(read_line(client, pending), handshake());
            write_all(client, accepted());
            if (!c.from_agent) {
                write_all(client, c.bytes);
                ::shutdown(client, SHUT_WR);
            }
            reads_end(client);
        });
        Pair input, output;
        auto outcome = start(input, output);
        if (c.from_agent) write_all(input.test, c.bytes);
        auto result = outcome.get();
        join_server();
        ASSERT_FALSE(result);
        EXPECT_NE(result.error()->display().find(c.error), std::string::npos) << result.error()->display();
    }
}

// ---- the program as its own process

struct Run {
    int status = -1;
    std::string out, err;
};

// Starts the connector with `args`, writes `input` and closes its standard
// input (after `before_close` when given), and collects its outputs.
// With `files`, standard input and output are regular files instead of
// pipes: `input` is written to the first, the second is read at the end.
Run run_program(const std::vector<std::string>& args, const std::string& input,
                std::function<void()> before_close = {}, std::optional<std::pair<fs::path, fs::path>> files = {},
                const std::string& program = base::testing::build_path(CONNECTOR_BINARY)) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (files) {
        std::ofstream(files->first, std::ios::binary) << input;
        posix_spawn_file_actions_addopen(&actions, 0, files->first.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, files->second.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    } else {
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    }
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    Run r;
    if (spawned != 0) return r;
    auto collect = [](int fd) {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
        return text;
    };
    auto out_text = std::async(std::launch::async, collect, out[0]);
    auto err_text = std::async(std::launch::async, collect, err[0]);
    [[maybe_unused]] auto written = files ? 0 : ::write(in[1], input.data(), input.size());
    if (before_close) before_close();
    ::close(in[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = out_text.get();
    r.err = err_text.get();
    if (files) {
        std::ifstream file(files->second, std::ios::binary);
        r.out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    return r;
}

TEST_F(Connector, TheProgramReportsOnlyItsSentenceAndStatus) {
    const std::string sentence = std::string(cn::FAILURE_SENTENCE) + "\n";
    auto version = run_program({"--version"}, "");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "quovanta-mount-mcp 0.1.2\n");
    auto refused = run_program({"--no-such-option"}, "");
    EXPECT_EQ(refused.status, 2);
    EXPECT_TRUE(refused.out.empty());
    EXPECT_NE(refused.err.find("Usage"), std::string::npos);
    // No broker: the sentence alone, status 1.
    auto missing = run_program({"--runtime-dir", runtime_dir()}, "");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, sentence);
    EXPECT_TRUE(missing.out.empty());
    // A broker: the request relayed, the reply delivered after the input
    // ended, status 0 and nothing on standard error.
    write_descriptor();
    serve([&](int client) {
        std::string pending;
        ASSERT_EQ(read_line(client, pending), handshake());
        write_all(client, accepted());
        EXPECT_EQ(read_line(client, pending), R"({"id":7,"method":"tools/list"})");
        std::string rest;
        EXPECT_FALSE(read_line(client, rest));
        write_all(client, R"({"id":7,"result":{"tools":[]}})" "\n");
    });
    // The descriptor's process is the test's own, which serves the endpoint.
    auto relayed = run_program({"--runtime-dir", runtime_dir()}, "{\"method\":\"tools/list\",\"id\":7}\n");
    EXPECT_EQ(relayed.status, 0) << relayed.err;
    join_server();
    EXPECT_EQ(relayed.out, "{\"id\":7,\"result\":{\"tools\":[]}}\n");
    EXPECT_TRUE(relayed.err.empty()) << relayed.err;
    // Standard streams that are regular files (no polling on them) relay alike.
    serve([&](int client) {
        std::string pending;
        ASSERT_EQ(read_line(client, pending), handshake());
        write_all(client, accepted());
        EXPECT_EQ(read_line(client, pending), R"({"id":8,"method":"ping"})");
        std::string rest;
        EXPECT_FALSE(read_line(client, rest));
        write_all(client, R"({"id":8,"result":{}})" "\n");
    });
    auto from_files = run_program({"--runtime-dir", runtime_dir()}, "{\"method\":\"ping\",\"id\":8}\n", {},
                                  std::pair{root_ / "in.txt", root_ / "out.txt"});
    join_server();
    EXPECT_EQ(from_files.status, 0) << from_files.err;
    EXPECT_EQ(from_files.out, "{\"id\":8,\"result\":{}}\n");
}

// An independent client, the MCP project's published JavaScript SDK, starts
// the connector, which reaches plovern running as its own process: each
// protocol version and an unknown one, the tools and their schemas under
// JSON Schema 2020-12, an unknown tool, the input closed after the last
// request, a line that is no JSON.
TEST(ConnectorIndependentClient, DrivesPlovernThroughTheConnector) {
    const fs::path source = base::testing::build_path(QV_SOURCE_DIR);
    const fs::path modules = source / "tools/node/node_modules";
    if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
    if (!fs::exists(modules / "@modelcontextprotocol/sdk/package.json") || !fs::exists(modules / "ajv/package.json"))
        GTEST_SKIP() << "the MCP JavaScript SDK or Ajv is not installed in tools/node (npm unavailable when the setup ran)";
    broker_test::Sandbox sandbox;
    broker_test::Broker broker(sandbox);
    const auto ready = broker.line();
    ASSERT_TRUE(ready && ready->find("\"event\":\"ready\"") != std::string::npos) << ready.value_or("(none)");
    const std::string script = (source / "mount-sql/tests/node/connector_client_check.mjs").string();
    const auto r = run_program({"-c", "XDG_RUNTIME_DIR='" + (sandbox.root / "xdg").string() + "' exec node '" + script +
                                          "' '" + modules.string() + "' '" + base::testing::build_path(CONNECTOR_BINARY) + "' '" +
                                          sandbox.runtime_dir().string() + "'"},
                               "", {}, {}, "/bin/sh");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(" passed, 0 failed"), std::string::npos) << r.out << r.err;
}

}  // namespace
