// Commands through a mount's command pipe against a stand-in mount that
// answers "mcpCapture" as each case scripts it: reports returned as they
// came, refusals told apart from doubt, every doubtful end marked so.

#include "mount-sql/src/native/commands.hpp"
#include "mount-sql/testing/stand_in_mount.hpp"

#include "base/async/clock.hpp"
#include "base/async/watch.hpp"
#include "base/json/writer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace commands = mount_sql::native::commands;
namespace discovery = mount_sql::native::discovery;
using mount_sql_testing::StandInMount;

// Runs commands::send_command against a scripted mount on a real socket and checks whether each
// ending counts as a report, a sure refusal or an unknown outcome. serve() starts the mount with a
// function that turns a request id into the reply, and send() then runs one command to its end and
// returns the report or the error. The mount's identity is fixed by the constants here, which both
// the descriptor and the replies use, so a case departs from it only where it says so. The mount's
// request count shows whether a command was really sent. The last test calls the result reader
// directly, without a pipe.
const std::string kZz = "0000ABCD";
// Parentheses matter: they give 32 letters, while braces would make a string of two characters.
const std::string kInstance(32, 'A');
const std::string kOther(32, 'B');

// Writes the same identity into the descriptor and its command policy, so the two agree. Only the
// process id varies, which lets a test name a process that is not the one serving the pipe.
discovery::MountDescriptor mount_of(std::uint32_t pid) {
    discovery::MountDescriptor m;
    m.zizirUr = kZz;
    m.instanceId = kInstance;
    m.processId = pid;
    m.commands = discovery::CommandPolicy{.version = 1,
                                          .zizirUr = kZz,
                                          .instanceId = kInstance,
                                          .processId = pid,
                                          .allowed = true,
                                          .pipe = "\\\\.\\pipe\\VODUZO.Command." + kZz};
    return m;
}

// The identity members a mount writes, then the rest.
std::string reply(const std::string& id, const std::string& rest, const std::string& instance = kInstance,
                  const std::string& version = "1") {
    // The version is inserted without quotes, so "1.0" becomes the JSON number 1.0 and not a
    // string. The rest must be at least one member without a leading comma, and the closing LF
    // ends the reply.
    return "{\"version\":" + version + ",\"id\":\"" + id + "\",\"zizirUr\":\"" + kZz + "\",\"type\":\"captureResult\"," +
           "\"instanceId\":\"" + instance + "\"," + rest + "}\n";
}

// Names the command DSPLIB, so it is a valid report only for a request that sent exactly that
// text.
const std::string kCompleted =
    "\"command\":\"DSPLIB\",\"returnCode\":0,\"ok\":true,\"outcomeKnown\":true,\"output\":\"x\",\"messages\":[],"
    "\"warnings\":[]";

class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mount-sql-commands-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
    }
    void TearDown() override {
        // The mount goes first, because its socket directory is the folder removed next.
        mount_.reset();
        fs::remove_all(dir_);
    }
    // What the answer returns decides the ending: text is written as it stands, no value closes
    // the connection without a reply, and an empty string leaves the client waiting.
    void serve(std::function<std::optional<std::string>(const std::string& id)> answer) {
        mount_ = std::make_unique<StandInMount>(
            dir_.string(), "\\\\.\\pipe\\VODUZO.Command." + kZz,
            [answer](const boost::json::value& request, std::string_view) -> std::optional<std::string> {
                return answer(std::string(request.at("id").as_string()));
            });
    }
    // Sends one command and blocks until its outcome is known, so the served answer must end the
    // exchange. The process id defaults to this one because the mount is served from inside the
    // test program.
    std::expected<boost::json::value, mount_sql::mcp::server::ToolErrorData> send(
        const std::string& command, std::uint32_t pid = static_cast<std::uint32_t>(::getpid())) {
        std::expected<boost::json::value, mount_sql::mcp::server::ToolErrorData> out =
            std::unexpected(mount_sql::mcp::server::ToolErrorData{});
        boost::asio::io_context io;
        // The stop stays false for the whole call; the sender is named so that it lives until
        // run() has returned.
        auto [stop_tx, stop_rx] = base::async::watch<bool>(false);
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                // The descriptor is a temporary, which lives until the awaited call has finished.
                out = co_await commands::send_command(mount_of(pid), command, dir_.string(), stop_rx, {});
            },
            boost::asio::detached);
        io.run();
        return out;
    }

    fs::path dir_;
    // Null until serve() is called; the tests also read its request count.
    std::unique_ptr<StandInMount> mount_;
};

TEST_F(Commands, ReportsRefusalsAndDoubt) {
    const struct {
        const char* name;
        // Takes the request's id, because a reply that does not repeat it is rejected before its
        // contents matter.
        std::function<std::optional<std::string>(const std::string&)> answer;
        const char* error;  // empty: the reply is the report
    } cases[] = {
        {"completed", [](const std::string& id) { return reply(id, kCompleted); }, ""},
        {"completed with extra members", [](const std::string& id) { return reply(id, kCompleted + ",\"extra\":[1]"); }, ""},
        {"unknown outcome", [](const std::string& id) { return reply(id, "\"command\":\"DSPLIB\",\"ok\":false,\"outcomeKnown\":false,\"error\":\"stopped\""); }, ""},
        {"disabled, refused before submission",
         [](const std::string& id) { return reply(id, "\"submitted\":false,\"ok\":false,\"outcomeKnown\":true,\"code\":\"mcpCommandsDisabled\",\"warnings\":[]"); }, ""},
        {"a restarted mount refuses under its new instance",
         [](const std::string& id) { return reply(id, "\"submitted\":false,\"ok\":false,\"outcomeKnown\":true,\"code\":\"mountChanged\",\"warnings\":[]", kOther); }, ""},
        {"id in upper case",
         [](const std::string& id) {
             std::string upper = id;
             // The cast to unsigned char is needed because toupper is undefined for negative
             // values. The id differs only in case, so this row demands an exact comparison.
             for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return reply(upper, kCompleted);
         },
         "Command result identity mismatch; do not retry automatically"},
        {"version 1.0", [](const std::string& id) { return reply(id, kCompleted, kInstance, "1.0"); },
         "Command result identity mismatch; do not retry automatically"},
        {"another instance completes", [](const std::string& id) { return reply(id, kCompleted, kOther); },
         "Command result identity mismatch; do not retry automatically"},
        {"return code 0 but not ok",
         [](const std::string& id) { return reply(id, "\"command\":\"DSPLIB\",\"returnCode\":0,\"ok\":false,\"outcomeKnown\":true,\"output\":\"\",\"messages\":[],\"warnings\":[]"); },
         "Malformed command result; native outcome is unknown"},
        {"return code 4 and ok",
         [](const std::string& id) { return reply(id, "\"command\":\"DSPLIB\",\"returnCode\":4,\"ok\":true,\"outcomeKnown\":true,\"output\":\"\",\"messages\":[],\"warnings\":[]"); },
         "Malformed command result; native outcome is unknown"},
        {"return code beyond 65535",
         [](const std::string& id) { return reply(id, "\"command\":\"DSPLIB\",\"returnCode\":65536,\"ok\":false,\"outcomeKnown\":true,\"output\":\"\",\"messages\":[],\"warnings\":[]"); },
         "Malformed command result; native outcome is unknown"},
        {"negative return code",
         [](const std::string& id) { return reply(id, "\"command\":\"DSPLIB\",\"returnCode\":-1,\"ok\":false,\"outcomeKnown\":false,\"error\":\"x\""); },
         "Malformed command result; native outcome is unknown"},
        {"no messages",
         [](const std::string& id) { return reply(id, "\"command\":\"DSPLIB\",\"returnCode\":0,\"ok\":true,\"outcomeKnown\":true,\"output\":\"\",\"warnings\":[]"); },
         "Malformed command result; native outcome is unknown"},
        {"a number among the warnings",
         [](const std::string& id) { return reply(id, "\"command\":\"DSPLIB\",\"returnCode\":0,\"ok\":true,\"outcomeKnown\":true,\"output\":\"\",\"messages\":[],\"warnings\":[1]"); },
         "Malformed command result; native outcome is unknown"},
        {"another command text", [](const std::string& id) { return reply(id, "\"command\":\"DSPLIB2\",\"ok\":false,\"outcomeKnown\":false,\"error\":\"x\""); },
         "Malformed command result; native outcome is unknown"},
        {"closed without a word", [](const std::string&) { return std::nullopt; },
         "Command connection ended; native outcome is unknown"},
        {"no JSON", [](const std::string&) { return std::string("captured\n"); },
         "Invalid command result; native outcome is unknown"},
        {"a result of 2 MiB with its LF",
         [](const std::string& id) {
             std::string r = reply(id, kCompleted);
             // Leading spaces are valid JSON whitespace, so only the size changes. A reply of 300
             // bytes, its LF included, gets 2,096,852 spaces to reach 2,097,152.
             return std::string(2'097'152 - r.size(), ' ') + r;
         },
         ""},
        {"one byte more",
         [](const std::string& id) {
             std::string r = reply(id, kCompleted);
             // One space more than the row above and otherwise the same reply, so the size alone
             // causes the error. The command had already been sent, which is why the outcome is in
             // doubt.
             return std::string(2'097'153 - r.size(), ' ') + r;
         },
         "Command result unavailable or oversized; do not retry automatically"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.answer);
        auto r = send("DSPLIB");
        // An empty text marks the rows where the reply itself is returned, including refusals and
        // failures the mount reported properly.
        if (std::string(c.error).empty()) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(r->at("zizirUr"), kZz.c_str());
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, c.error);
            // Holds for each failing row: the request had reached the mount, so a bad reply proves
            // nothing about whether the command ran.
            EXPECT_TRUE(r.error().outcomeUnknown);
            EXPECT_EQ(r.error().code, "outcomeUnknown");
        }
        // The old mount must be gone before the next serve(), which builds the new one on the same
        // pipe name before its assignment would destroy the old.
        mount_.reset();
    }
}

TEST_F(Commands, AMountWithoutAPlaceSaysBusyAndNothingRan) {
    // The busy line a mount's command pipe gives a client it has no place
    // for: a sure refusal, never an unknown outcome.
    serve([](const std::string&) -> std::optional<std::string> {
        // Unlike the other replies this one has no id, type or instanceId, so it must be
        // recognized before the identity check could turn it into doubt.
        return "{\"code\":\"busy\",\"error\":\"The Mount is busy, try again\",\"ok\":false,\"outcomeKnown\":true,"
               "\"submitted\":false,\"version\":1,\"zizirUr\":\"" + kZz + "\"}\n";
    });
    auto r = send("DSPLIB");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "mountBusy");
    // The mount's own text comes first, followed by what the caller may conclude and do.
    EXPECT_EQ(r.error().message, "The Mount is busy, try again; the command was not run; call run_command again");
    EXPECT_FALSE(r.error().outcomeUnknown);
    EXPECT_FALSE(r.error().cleanupUnknown);
}

TEST_F(Commands, RefusedBeforeSending) {
    serve([](const std::string& id) { return reply(id, kCompleted); });
    // The request's JSON text: 65,535 bytes pass, one more does not.
    auto request_size = [](std::size_t command) {
        // Adds up the request's fixed text, the identity values and the closing quote and brace
        // (the 2). The zero id only supplies the length of a real one, 36 characters.
        return std::string(R"({"command":"","id":"00000000-0000-4000-8000-000000000000","instanceId":")").size() +
               kInstance.size() + std::string(R"(","type":"mcpCapture","version":1,"zizirUr":")").size() + kZz.size() +
               2 + command;
    };
    // The request without a command is 159 bytes, which leaves 65,376 for the command. Each C
    // takes one byte, as it needs no escape.
    const std::size_t fits = 65'535 - request_size(0);
    auto at_limit = send(std::string(fits, 'C'));
    ASSERT_FALSE(at_limit);  // sent; the stand-in's report names another command
    EXPECT_TRUE(at_limit.error().outcomeUnknown);
    // The count tells this failure from the next two: here the command went out, and afterwards
    // the number must stay at 1.
    EXPECT_EQ(mount_->requests(), 1u);
    auto over = send(std::string(fits + 1, 'C'));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "Encoded command exceeds the Mount request limit");
    EXPECT_FALSE(over.error().outcomeUnknown);
    EXPECT_EQ(mount_->requests(), 1u);
    // A server that is not the expected process is not sent anything.
    auto other = send("DSPLIB", static_cast<std::uint32_t>(::getpid()) + 1);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message, "Command endpoint unavailable; command was not submitted");
    EXPECT_FALSE(other.error().outcomeUnknown);
    EXPECT_EQ(mount_->requests(), 1u);
}

TEST_F(Commands, AStopBoundsTheWaitForAResult) {
    // The mount takes the command and never answers.
    serve([](const std::string&) { return std::string(); });
    // Time moves only through advance(), so hours pass at once and the limit can be tested to the
    // second.
    base::async::ManualClock clock;
    boost::asio::io_context io;
    auto [stop_tx, stop_rx] = base::async::watch<bool>(false);
    // No value means the call is still waiting, which the result type alone could not express.
    std::optional<std::expected<boost::json::value, mount_sql::mcp::server::ToolErrorData>> out;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            out = co_await commands::send_command(mount_of(static_cast<std::uint32_t>(::getpid())), "DSPLIB",
                                                  dir_.string(), stop_rx,
                                                  {.clock = &clock, .after_stop = std::chrono::seconds(60)});
        },
        boost::asio::detached);
    // Running: no amount of time ends the wait while the broker runs.
    while (mount_->requests() == 0) {
        io.poll();
        std::this_thread::yield();
    }
    // Lets the coroutine go on from sending to waiting for the reply before time is moved.
    io.poll();
    clock.advance(std::chrono::hours(24));
    io.poll();
    EXPECT_FALSE(out);
    stop_tx.send(true);
    // The 60 seconds count from the moment the sleep begins. Advancing before the sleeper is
    // registered would start the count late, and 59 + 1 seconds would no longer reach the limit.
    while (clock.sleepers() == 0) {
        io.poll();
        std::this_thread::yield();
    }
    clock.advance(std::chrono::seconds(59));
    io.poll();
    // One second short of the limit the call must still be waiting.
    EXPECT_FALSE(out);
    clock.advance(std::chrono::seconds(1));
    // Polls until the coroutine has noticed the expired sleep and finished, which may take more
    // than one round.
    while (!out) {
        io.poll();
        std::this_thread::yield();
    }
    ASSERT_FALSE(*out);
    EXPECT_TRUE(out->error().outcomeUnknown);
    EXPECT_EQ(mount_->requests(), 1u);  // never sent again
}

// Calls the reader without the identity members, which shows that it judges only the shape of the
// report and the command text.
TEST(CommandResult, ShapesTable) {
    namespace bj = boost::json;
    const auto v = [](const char* text) { return bj::parse(text); };
    // A refusal may carry members it does not need, such as an output.
    EXPECT_TRUE(commands::read_command_result(v(R"({"submitted":false,"ok":false,"outcomeKnown":true,"code":"mountChanged","warnings":[],"output":"x"})"), "C"));
    // The same refusal with an unlisted code is not accepted, so a new code has to be added to the
    // reader first.
    EXPECT_FALSE(commands::read_command_result(v(R"({"submitted":false,"ok":false,"outcomeKnown":true,"code":"other","warnings":[]})"), "C"));
    // A return code contradicts a command that was never submitted, so the mixture is rejected.
    EXPECT_FALSE(commands::read_command_result(v(R"({"submitted":false,"ok":false,"outcomeKnown":true,"code":"mountChanged","warnings":[],"returnCode":0})"), "C"));
    // 65535 is the highest return code accepted; as it is not 0, ok must be false.
    EXPECT_TRUE(commands::read_command_result(v(R"({"command":"C","returnCode":65535,"ok":false,"outcomeKnown":true,"output":"","messages":["m"],"warnings":[]})"), "C"));
    // Valid JSON that is not an object yields no result.
    EXPECT_FALSE(commands::read_command_result(v(R"([1])"), "C"));
}

}  // namespace
