// plovern's mount tools as an agent uses them: a drive in the mount table,
// a stand-in mount on its command pipe, and list_mounts and run_command
// through the broker's pipe.

#include "broker_process.hpp"
#include "mount-sql/testing/stand_in_drive.hpp"
#include "mount-sql/testing/stand_in_mount.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <map>

namespace {

using namespace broker_test;
namespace bj = boost::json;

// plovern finding its drives in `table` and their pipes in the sandbox's
// "mounts" folder.
std::unique_ptr<Broker> broker_of(const Sandbox& sandbox, const fs::path& table) {
    ::setenv("VODUZO_TEST_MOUNT_TABLE", table.c_str(), 1);
    // The variable has to be in place while the Broker is constructed, because a started program
    // takes its environment from its parent at that moment. It is removed right after, so that
    // nothing this test program starts later sees the same table.
    auto broker = std::make_unique<Broker>(sandbox, std::vector<std::string>{"--mount-directory",
                                                                               (sandbox.root / "mounts").string()});
    ::unsetenv("VODUZO_TEST_MOUNT_TABLE");
    return broker;
}

// A client of the broker's pipe past its handshake and MCP initialization;
// none when the broker did not get that far.
std::unique_ptr<Client> initialized_client(Broker& broker, const Sandbox& sandbox, std::string* instance = nullptr) {
    // The ready line is awaited before anything else: it carries the instance ID that the
    // handshake must name, and broker.json is read only after it has come. No line at all means
    // the broker did not start, and the caller gets a null client to assert on.
    auto ready = broker.line();
    if (!ready) return nullptr;
    const std::string id(bj::parse(*ready).at("instanceId").as_string());
    if (instance) *instance = id;
    auto client = std::make_unique<Client>(
        std::string(bj::parse(slurp(sandbox.runtime_dir() / "broker.json")).at("endpoint").as_string()));
    // Three frames go out in one write: the handshake, then `initialize`, then a notification. The
    // first two are answered and the notification is not.
    client->write("{\"instanceId\":\"" + id + "\",\"version\":1}\n"
                  R"({"jsonrpc":"2.0","id":1,"method":"initialize"})" "\n"
                  R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
    // Exactly two lines are taken, the handshake reply and the `initialize` result, so the next
    // line a caller reads answers the caller's own first request.
    if (!client->line() || !client->line()) return nullptr;
    return client;
}

TEST(PlovernMounts, ListMountsAndRunACommand) {
    Sandbox sandbox;
    fs::create_directory(sandbox.root / "mounts");
    // `replace` sets the mode to exactly 0700, whatever the umask left on the new folder.
    fs::permissions(sandbox.root / "mounts", fs::perms::owner_all, fs::perm_options::replace);
    const std::string zz = "0000ABCD", instance(32, 'C'), pid = std::to_string(::getpid());
    // One line in the layout of /proc/self/mountinfo: after the " - " come the file system type,
    // the source and the options. The source carries the ID and the title, and its "Host%20A" must
    // come out of list_mounts as "Host A". The stream is a temporary, so the file is written and
    // closed at the end of this statement, before the broker starts.
    std::ofstream(sandbox.root / "mountinfo")
        << "40 22 0:45 / " << (sandbox.root / "drive").string() << " rw - fuse.voduzo VODUZO:" << zz
        << ":Host%20A rw,user_id=" << ::geteuid() << "\n";
    const std::string command_pipe = "\\\\\\\\.\\\\pipe\\\\VODUZO.Command." + zz;
    std::vector<std::string> commands_seen;
    mount_sql_testing::StandInMount mount(
        (sandbox.root / "mounts").string(), "\\\\.\\pipe\\VODUZO.Command." + zz,
        [&](const bj::value& request, std::string_view) -> std::optional<std::string> {
            const std::string id(request.at("id").as_string());
            const std::string type(request.at("type").as_string());
            const std::string head = "{\"version\":1,\"zizirUr\":\"" + zz + "\",\"id\":\"" + id + "\",";
            // SQL is refused while commands are allowed. The list must then show the mount with an
            // empty SQL `pipe`, and `connect` must fail further down.
            if (type == "getSqlInfo")
                return head + "\"type\":\"sqlInfoResult\",\"ok\":false,\"code\":\"unavailable\",\"error\":\"no SQL\"}\n";
            if (type == "getCommandInfo")
                return head + "\"type\":\"commandInfoResult\",\"ok\":true,\"commands\":{\"version\":1,\"zizirUr\":\"" + zz +
                       "\",\"instanceId\":\"" + instance + "\",\"processId\":" + pid +
                       ",\"allowed\":true,\"pipe\":\"" + command_pipe + "\"}}\n";
            // A request of any other type is taken as a command to run. Only DSPLIBL is expected
            // to get here, so the reply below names it as fixed text.
            commands_seen.emplace_back(request.at("command").as_string());
            return head + "\"type\":\"captureResult\",\"instanceId\":\"" + instance +
                   "\",\"command\":\"DSPLIBL\",\"returnCode\":0,\"ok\":true,\"outcomeKnown\":true,\"output\":\"QSYS\","
                   "\"messages\":[],\"warnings\":[]}\n";
        });
    auto broker = broker_of(sandbox, sandbox.root / "mountinfo");
    auto client = initialized_client(*broker, sandbox);
    ASSERT_TRUE(client);
    // `id` and `params` are pasted in as raw JSON text. One line is read for each call, so calls
    // must not overlap. Without an answer the expectation fails and a null value is returned.
    const auto call = [&](const std::string& id, const std::string& params) {
        client->write("{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"method\":\"tools/call\",\"params\":" + params + "}\n");
        auto line = client->line();
        EXPECT_TRUE(line);
        return line ? bj::parse(*line).at("result") : bj::value();
    };
    const auto mounts = call("2", R"({"name":"list_mounts"})");
    EXPECT_EQ(mounts.at("isError"), false);
    EXPECT_EQ(bj::serialize(mounts.at("structuredContent")),
              "{\"mounts\":[{\"commands\":{\"allowed\":true,\"instanceId\":\"" + instance +
                  "\",\"pipe\":\"" + command_pipe + "\",\"processId\":" + pid + ",\"version\":1,\"zizirUr\":\"" + zz +
                  "\"},\"instanceId\":\"" + instance + "\",\"maxMessageBytes\":65536,\"mountPath\":\"" +
                  (sandbox.root / "drive").string() + "\",\"pipe\":\"\",\"platform\":\"linux\",\"processId\":" + pid +
                  ",\"title\":\"Host A\",\"valueProfiles\":[],\"zizirUr\":\"" + zz + "\"}]}");
    const auto ran = call("3", "{\"name\":\"run_command\",\"arguments\":{\"zizirUr\":\"" + zz + "\",\"command\":\"DSPLIBL\"}}");
    EXPECT_EQ(ran.at("isError"), false);
    EXPECT_EQ(ran.at("structuredContent").at("report").at("output"), "QSYS");
    // No line of the table carries this ID, so there is no mount to ask.
    const auto unknown = call("4", R"({"name":"run_command","arguments":{"zizirUr":"00000001","command":"DSPLIBL"}})");
    EXPECT_EQ(unknown.at("structuredContent").at("error").at("code"), "mountUnavailable");
    // The command is a space followed by U+3000, the ideographic space, so blank covers more than
    // ASCII white space.
    const auto blank = call("5", "{\"name\":\"run_command\",\"arguments\":{\"zizirUr\":\"" + zz + "\",\"command\":\" \\u3000\"}}");
    EXPECT_EQ(blank.at("structuredContent").at("error").at("code"), "invalidCommand");
    const auto connect = call("6", "{\"name\":\"connect\",\"arguments\":{\"zizirUr\":\"" + zz + "\"}}");
    EXPECT_EQ(connect.at("structuredContent").at("error").at("code"), "mcpPolicyUnavailable");
    EXPECT_EQ(commands_seen, std::vector<std::string>{"DSPLIBL"});
    // The end of its input also makes the broker drain. No SQL connection was opened, so "drained"
    // is the very next line, with no receipt before it.
    broker->close_stdin();
    auto drained = broker->line();
    ASSERT_TRUE(drained);
    EXPECT_EQ(bj::parse(*drained).at("event"), "drained");
    EXPECT_EQ(broker->wait(), 0);
}

// A drain with SQL connections open on two drives: each is closed on its
// drive, one receipt each (the drive that could not verify its cleanup says
// so), then the end of the drain with the counts.
TEST(PlovernMounts, ADrainClosesEachConnectionWithOneReceipt) {
    Sandbox sandbox;
    fs::create_directory(sandbox.root / "mounts");
    fs::permissions(sandbox.root / "mounts", fs::perms::owner_all, fs::perm_options::replace);
    const std::string table = (sandbox.root / "mountinfo").string();
    // The table starts out empty. Both drives are given its path, and the broker finds them
    // through it by the time of the `connect` calls.
    std::ofstream(table).flush();
    mount_sql_testing::DriveOptions clean, unverified;
    clean.zizirUr = "0000AB01";
    unverified.zizirUr = "0000AB02";
    unverified.instanceId = std::string(32, 'B');
    // This drive will report that it could not verify the cleanup of its close, which is what the
    // expected `false` and the unverified count of 1 rest on.
    unverified.fault = "close-unverified";
    mount_sql_testing::StandInDrive first((sandbox.root / "mounts").string(), clean, table,
                                          (sandbox.root / "one").string());
    mount_sql_testing::StandInDrive second((sandbox.root / "mounts").string(), unverified, table,
                                           (sandbox.root / "two").string());
    auto broker = broker_of(sandbox, table);
    std::string instance;
    auto client = initialized_client(*broker, sandbox, &instance);
    ASSERT_TRUE(client);
    std::vector<std::string> ids;
    // The connections are opened one after the other, each answer read before the next request. So
    // ids[0] belongs to the clean drive and ids[1] to the unverified one.
    for (const std::string zz : {"0000AB01", "0000AB02"}) {
        client->write(R"({"jsonrpc":"2.0","id":")" + zz + R"(","method":"tools/call","params":{"name":"connect",)"
                     R"("arguments":{"zizirUr":")" + zz + "\"}}}\n");
        auto line = client->line();
        ASSERT_TRUE(line);
        const auto result = bj::parse(*line).at("result");
        ASSERT_EQ(result.at("isError"), false) << *line;
        ids.emplace_back(result.at("structuredContent").at("connectionId").as_string());
    }
    broker->send(R"({"event":"drain","id":"d1","instanceId":")" + instance + "\"}");
    // Keyed by connection ID, so the two receipts may come in either order. Two receipts for the
    // same connection would leave a single entry and fail the comparison below.
    std::map<std::string, bool> verified;
    for (int i = 0; i < 2; ++i) {
        auto receipt = broker->line();
        ASSERT_TRUE(receipt);
        const auto r = bj::parse(*receipt);
        EXPECT_EQ(r.at("event"), "drain-receipt") << *receipt;
        EXPECT_EQ(r.at("code"), "closed") << *receipt;
        EXPECT_EQ(r.at("id"), "d1");
        verified[std::string(r.at("connectionId").as_string())] = r.at("verified").as_bool();
    }
    EXPECT_EQ(verified, (std::map<std::string, bool>{{ids[0], true}, {ids[1], false}}));
    auto drained = broker->line();
    ASSERT_TRUE(drained);
    const auto d = bj::parse(*drained);
    EXPECT_EQ(d.at("event"), "drained");
    // Of two receipts one is unverified, and that one is enough to make the whole drain `verified:
    // false`, although both connections have the code "closed".
    EXPECT_EQ(d.at("receiptCount"), 2);
    EXPECT_EQ(d.at("unverifiedCount"), 1);
    EXPECT_EQ(d.at("verified"), false);
    // One close request for each drive: a cleanup that could not be verified is not tried a second
    // time.
    EXPECT_EQ(first.requests("close"), 1u);
    EXPECT_EQ(second.requests("close"), 1u);
    // The client saw its session end.
    EXPECT_FALSE(client->line());
    broker->send(R"({"event":"stop"})");
    EXPECT_EQ(broker->wait(), 0);
}

}  // namespace
