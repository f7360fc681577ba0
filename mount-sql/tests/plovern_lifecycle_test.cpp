// plovern as its own process: the event lines towards the supervisor, the
// control lines, the runtime folder and the exit statuses.

#include "broker_process.hpp"

#include "base/testing/client_burst.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace {

using namespace broker_test;
namespace bj = boost::json;

struct Started {
    std::string instance;
    bj::value descriptor;
};

// Reads the ready line and checks what must exist by then.
Started expect_ready(Process& broker, const Sandbox& sandbox) {
    auto ready = broker.line();
    EXPECT_TRUE(ready);
    // A function that returns a value cannot use ASSERT, so a missing ready line is recorded as a
    // failure and an empty Started goes back to the caller.
    if (!ready) {
        return {};
    }
    const auto event = bj::parse(*ready);
    const std::string instance(event.at("instanceId").as_string());
    // Parsing is needed just for the id; the whole line is then compared as text, which also fixes
    // the member order and the absence of spaces.
    EXPECT_EQ(*ready, "{\"event\":\"ready\",\"instanceId\":\"" + instance +
                          "\",\"protocolVersion\":1,\"subsystem\":\"mount-sql\"}");
    // broker.json names this instance and its listening endpoint already.
    const auto descriptor = bj::parse(slurp(sandbox.runtime_dir() / "broker.json"));
    EXPECT_EQ(descriptor.at("instanceId").as_string(), instance.c_str());
    // This also holds for a broker started through prlimit: that program executes the command in
    // its own process, so the pid stays the same.
    EXPECT_EQ(descriptor.at("processId").as_int64(), broker.pid());
    // Connects without sending a handshake and is destroyed at the return, so callers go on with a
    // broker that has already met one silent client.
    Client probe(std::string(descriptor.at("endpoint").as_string()));
    EXPECT_TRUE(probe.connected);
    return {instance, descriptor};
}

// Builds the expected drained line. id_json is inserted as JSON text, so a string id brings its
// own quotes while a stop passes the bare word null. verified follows from the count: 0 unverified
// gives true, 2 would give false.
std::string drained(const std::string& id_json, const std::string& instance, int receipts, int unverified) {
    return "{\"event\":\"drained\",\"id\":" + id_json + ",\"instanceId\":\"" + instance +
           "\",\"receiptCount\":" + std::to_string(receipts) + ",\"subsystem\":\"mount-sql\",\"unverifiedCount\":" +
           std::to_string(unverified) + ",\"verified\":" + (unverified == 0 ? "true" : "false") + "}";
}

TEST(PlovernLifecycle, ReadyAfterTheDescriptorAndAStopDrainsAndExits) {
    Sandbox sandbox;
    Broker broker(sandbox);
    const auto started = expect_ready(broker, sandbox);
    broker.send("{\"event\":\"stop\",\"extra\":[1]}");
    EXPECT_EQ(broker.line(), drained("null", started.instance, 0, 0));
    EXPECT_EQ(broker.line(), std::nullopt);
    EXPECT_EQ(broker.wait(), 0);
    EXPECT_FALSE(fs::exists(sandbox.runtime_dir() / "broker.json"));
    EXPECT_FALSE(fs::exists(std::string(started.descriptor.at("endpoint").as_string())));
    EXPECT_EQ(broker.error_text(), "");
}

TEST(PlovernLifecycle, ControlLinesAndDrains) {
    Sandbox sandbox;
    Broker broker(sandbox);
    const auto started = expect_ready(broker, sandbox);
    const std::string& id = started.instance;
    std::string upper = id;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string invalid_control = R"({"code":"invalidControl","event":"error","subsystem":"mount-sql"})";
    const std::string invalid_drain = R"({"code":"invalidDrain","event":"error","subsystem":"mount-sql"})";
    // The id is inserted without added quotes, which lets a row send the number 7 as well as a
    // quoted string.
    const auto drain = [&](const std::string& instance, const std::string& drain_id) {
        return "{\"event\":\"drain\",\"instanceId\":\"" + instance + "\",\"id\":" + drain_id + "}";
    };
    // Lines that are answered by nothing are followed by a bare word, whose
    // error line must come next.
    const struct {
        const char* name;
        std::string line;
        std::string reply;  // empty: nothing
    } cases[] = {
        {"not JSON", "stop", invalid_control},
        {"empty line", "", invalid_control},
        {"repeated member", R"({"event":"stop","event":"stop"})", invalid_control},
        {"event in another case", R"({"event":"Stop"})", ""},
        {"an array", R"(["stop"])", ""},
        {"event not text", R"({"event":1})", ""},
        {"drain of another instance", drain("00000000-0000-4000-8000-000000000000", "\"d1\""), invalid_drain},
        {"drain with the id in upper case", drain(upper, "\"d1\""), invalid_drain},
        {"drain with an empty id", drain(id, "\"\""), invalid_drain},
        {"drain with a long id", drain(id, "\"" + std::string(129, 'x') + "\""), invalid_drain},
        {"drain with a numeric id", drain(id, "7"), invalid_drain},
    };
    // The rows share one broker, so each also shows that the refused or ignored lines before it
    // did not end the process or start a drain.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        broker.send(c.line);
        if (!c.reply.empty()) {
            EXPECT_EQ(broker.line(), c.reply);
        }
        // After a row with a reply, the marker also shows that just one line was written for it: a
        // second one would be read here in place of the marker's error, or shift the reads that
        // follow.
        broker.send("marker");
        EXPECT_EQ(broker.line(), invalid_control);
    }
    // A drain with no sessions ends at once; the descriptor is gone.
    const std::string id_128(128, 'd');
    broker.send(drain(id, "\"" + id_128 + "\""));
    const std::string drained_line = drained("\"" + id_128 + "\"", id, 0, 0);
    EXPECT_EQ(broker.line(), drained_line);
    EXPECT_FALSE(fs::exists(sandbox.runtime_dir() / "broker.json"));
    // Repeating the drain with the same id gives the same line again, so it can be sent twice
    // without harm. Another id is answered with alreadyDrained, in a line that has no subsystem
    // member.
    broker.send(drain(id, "\"" + id_128 + "\""));
    EXPECT_EQ(broker.line(), drained_line);
    broker.send(drain(id, "\"other\""));
    EXPECT_EQ(broker.line(), R"({"code":"alreadyDrained","event":"error"})");
    // A stop after the drain writes no second drained line.
    broker.send(R"({"event":"stop"})");
    EXPECT_EQ(broker.line(), std::nullopt);
    EXPECT_EQ(broker.wait(), 0);
}

TEST(PlovernLifecycle, TheEndOfControlInputStops) {
    const struct {
        const char* name;
        std::string last;  // written as it is before standard input is closed
    } cases[] = {
        {"closed", ""},
        {"a line of 4097 bytes with its LF", std::string(4096, ' ') + "\n"},
        {"a last line without LF", "{\"event\":\"drain\"}"},
    };
    // Each row ends its broker and so needs a new folder and process. The expected result is the
    // same for all three: neither the overlong line nor the unfinished drain gets an error line,
    // and the next output is a drained line with a null id.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Sandbox sandbox;
        Broker broker(sandbox);
        const auto started = expect_ready(broker, sandbox);
        if (!c.last.empty()) broker.send_raw(c.last);
        broker.close_stdin();
        EXPECT_EQ(broker.line(), drained("null", started.instance, 0, 0));
        EXPECT_EQ(broker.wait(), 0);
    }
}

TEST(PlovernLifecycle, SigtermAndSigintStopAsAStopLineDoes) {
    for (const int number : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(number);
        Sandbox sandbox;
        Broker broker(sandbox);
        const auto started = expect_ready(broker, sandbox);
        const std::string endpoint(started.descriptor.at("endpoint").as_string());
        // The ready line has been read by now, so the signal meets a broker that is fully started.
        // ASSERT leaves the test if the signal could not be sent, as nothing would then cause the
        // line read next.
        ASSERT_EQ(::kill(broker.pid(), number), 0);
        // The default action of both signals ends a process at once, so this line shows that the
        // broker handles them and drains first.
        EXPECT_EQ(broker.line(), drained("null", started.instance, 0, 0));
        EXPECT_EQ(broker.wait(), 0);
        EXPECT_FALSE(fs::exists(sandbox.runtime_dir() / "broker.json"));
        EXPECT_FALSE(fs::exists(endpoint));
    }
}

TEST(PlovernLifecycle, ASecondBrokerOnTheFolderIsRefused) {
    Sandbox sandbox;
    Broker first(sandbox);
    const auto started = expect_ready(first, sandbox);
    const std::string before = slurp(sandbox.runtime_dir() / "broker.json");
    Broker second(sandbox);
    EXPECT_EQ(second.line(), std::nullopt);
    EXPECT_EQ(second.wait(), 1);
    // The refusal names the folder and why, then the failure line.
    EXPECT_EQ(second.error_text(),
              "cannot use the runtime folder " + sandbox.runtime_dir().string() +
                  ": A broker already owns this runtime directory (it holds " +
                  (sandbox.runtime_dir() / "broker.lock").string() +
                  ")\nMount SQL subsystem failed; inspect local permissions and lifecycle state. No SQL was retried.\n");
    EXPECT_EQ(slurp(sandbox.runtime_dir() / "broker.json"), before);
    first.close_stdin();
    EXPECT_EQ(first.line(), drained("null", started.instance, 0, 0));
    EXPECT_EQ(first.wait(), 0);
}

TEST(PlovernLifecycle, AStaleDescriptorIsReplaced) {
    Sandbox sandbox;
    fs::create_directories(sandbox.runtime_dir());
    // create_directories follows the umask and may leave the folder open to others, which the
    // broker refuses; replace sets the mode to exactly 0700.
    fs::permissions(sandbox.runtime_dir(), fs::perms::owner_all, fs::perm_options::replace);
    // Process 1 is always running on Linux, so this row of members shows that a live processId in
    // an old descriptor does not keep a new broker out. Unlike in the test above, no other broker
    // holds the folder.
    const std::string stale =
        R"({"version":1,"instanceId":"00112233-4455-4677-8899-aabbccddeeff","processId":1,"endpoint":"gone"})";
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the broker starts.
    std::ofstream(sandbox.runtime_dir() / "broker.json") << stale;
    Broker broker(sandbox);
    const auto started = expect_ready(broker, sandbox);
    EXPECT_NE(slurp(sandbox.runtime_dir() / "broker.json"), stale);
    broker.close_stdin();
    EXPECT_EQ(broker.line(), drained("null", started.instance, 0, 0));
    EXPECT_EQ(broker.wait(), 0);
}

TEST(PlovernLifecycle, ExitStatuses) {
    Sandbox sandbox;
    std::ofstream(sandbox.root / "plain") << "x";
    const struct {
        const char* name;
        std::vector<std::string> args;
        int status;
        bool output;  // something on standard output
        std::string refusal;  // the first line on standard error, when the claim is refused
    } cases[] = {
        {"help", {"--help"}, 0, true, ""},
        {"version", {"--version"}, 0, true, ""},
        {"unknown option", {"--verbose"}, 2, false, ""},
        {"option without a value", {"--mount-directory"}, 2, false, ""},
        {"runtime folder is a file",
         {"--runtime-dir", (sandbox.root / "plain").string()},
         1,
         false,
         "cannot use the runtime folder " + (sandbox.root / "plain").string() + ": Expected private runtime directory"},
        {"runtime folder open to others",
         {"--runtime-dir", "/tmp"},
         1,
         false,
         "cannot use the runtime folder /tmp: Runtime directory "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Broker broker(sandbox, c.args, false);
        auto first = broker.line();
        EXPECT_EQ(first.has_value(), c.output);
        if (c.name == std::string("version")) {
            EXPECT_EQ(first, "quovanta-mount-mcp 0.1.2");
        }
        EXPECT_EQ(broker.wait(), c.status);
        if (!c.refusal.empty()) {
            EXPECT_TRUE(broker.error_text().starts_with(c.refusal)) << broker.error_text();
        }
    }
}

// Without threads the broker's runtime cannot be built: status 101 and the
// reason on standard error, nothing on standard output. The process limit is
// not enforced for root, so a root-run test drops to another user first.
TEST(PlovernLifecycle, StatusWhenTheRuntimeCannotBeBuilt) {
    Sandbox sandbox;
    std::vector<std::string> args;
    // Run as root, setpriv is the program and prlimit the command it starts; otherwise prlimit is
    // started directly. The arguments added below are for prlimit in both cases, up to the second
    // "--", after which the broker's own command line begins.
    if (::geteuid() == 0) args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", "/usr/bin/prlimit"};
    if (!fs::exists("/usr/bin/prlimit") || (::geteuid() == 0 && !fs::exists("/usr/bin/setpriv")))
        GTEST_SKIP() << "prlimit (and, run as root, setpriv) of util-linux are needed to take the threads away";
    for (const auto& a : std::vector<std::string>{"--nproc=0:0", "--", base::testing::build_path(PLOVERN_BINARY),
                                                  "--runtime-dir", (sandbox.root / "never").string()})
        args.push_back(a);
    // Leak checking in an AddressSanitizer build starts another task at exit, which the process
    // limit would refuse as well; with detect_leaks=0 it cannot disturb the expected status.
    Process broker(::geteuid() == 0 ? "/usr/bin/setpriv" : "/usr/bin/prlimit", args,
                   {"ASAN_OPTIONS=detect_leaks=0"});
    EXPECT_EQ(broker.line(), std::nullopt);
    EXPECT_EQ(broker.wait(), 101);
    EXPECT_TRUE(broker.error_text().starts_with("Broker runtime: ")) << broker.error_text();
    EXPECT_FALSE(fs::exists(sandbox.root / "never"));
}

// A client that really runs as another user (a root-run test drops to
// "nobody", keeping only the right to pass the folders' modes, so that it
// reaches the socket at all) is closed before a byte is read or written.
TEST(PlovernLifecycle, AClientOfAnotherUserIsClosedUnanswered) {
    if (::geteuid() != 0) GTEST_SKIP() << "only a root-run test can start a client as another user";
    if (!fs::exists("/usr/bin/setpriv") || std::system("node --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "setpriv (util-linux) and node are needed to run a client as another user";
    Sandbox sandbox;
    Broker broker(sandbox);
    const auto started = expect_ready(broker, sandbox);
    const std::string endpoint(started.descriptor.at("endpoint").as_string());
    // With node -e, further arguments begin at process.argv[1]: here the endpoint, then the
    // instance id. The error handler does nothing, but without one an error such as a reset would
    // end node before the close event prints its line.
    const std::string script =
        "const s = require('net').createConnection(process.argv[1]);"
        "let got = 0, connected = false; s.on('data', (d) => { got += d.length; });"
        "s.on('connect', () => { connected = true;"
        "  s.write(JSON.stringify({instanceId: process.argv[2], version: 1}) + '\\n'); });"
        "s.on('error', () => {});"
        "s.on('close', () => console.log(`uid ${process.getuid()} connected ${connected} read ${got}`));";
    // An ambient capability must also be inheritable, so dac_override is named for both sets; the
    // ambient one is what node still holds after the change of user and the exec.
    Process other("/usr/bin/setpriv",
                  {"--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=+dac_override",
                   "--ambient-caps=+dac_override", "--", "/usr/bin/node", "-e", script, endpoint, started.instance},
                  {});
    // "connected true" shows that the socket was reached, so the zero bytes come from the broker
    // closing the connection and not from file permissions.
    EXPECT_EQ(other.line(), "uid 65534 connected true read 0");
    EXPECT_EQ(other.wait(), 0) << other.error_text();
    // The broker goes on serving its own user.
    Client own(endpoint);
    // The same text that the other client sent, answered this time, so it is the user and not the
    // handshake that makes the difference.
    own.write("{\"instanceId\":\"" + started.instance + "\",\"version\":1}\n");
    EXPECT_EQ(own.line(), "{\"instanceId\":\"" + started.instance + "\",\"ok\":true,\"version\":1}");
    broker.close_stdin();
    EXPECT_EQ(broker.line(), drained("null", started.instance, 0, 0));
    EXPECT_EQ(broker.wait(), 0);
}

// A thousand clients at once on a broker held to 128 descriptors (hard and
// soft): it takes what it can, pauses at the limit and never stops
// accepting; a client greeted before the burst is served throughout, and
// once the burst has gone a new client is greeted.
TEST(PlovernLifecycle, ABurstBeyondTheDescriptorLimitNeverEndsTheListener) {
    if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit (util-linux) is needed to hold the broker's limit";
    Sandbox sandbox;
    std::vector<std::string> args = {"--nofile=128:128", "--", base::testing::build_path(PLOVERN_BINARY)};
    for (auto& a : broker_arguments(sandbox, {}, true)) args.push_back(std::move(a));
    Process broker("/usr/bin/prlimit", args, {"XDG_RUNTIME_DIR=" + (sandbox.root / "xdg").string()},
                   {"QUOVANTA_MOUNT_SQL_"});
    const auto started = expect_ready(broker, sandbox);
    const std::string endpoint(started.descriptor.at("endpoint").as_string());
    const std::string handshake = "{\"instanceId\":\"" + started.instance + "\",\"version\":1}\n";
    const std::string greeted = "{\"instanceId\":\"" + started.instance + "\",\"ok\":true,\"version\":1}";
    // The newline is a separate literal that the compiler joins on, since \n inside a raw string
    // would be two characters.
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n";
    Client before(endpoint);
    before.write(handshake);
    ASSERT_EQ(before.line(), greeted);
    {
        base::testing::ClientBurst burst(endpoint, 1000);
        // A connect succeeds once the kernel has queued it, so all 1000 can be connected while the
        // broker has accepted far fewer.
        ASSERT_EQ(burst.connected(), 1000u);
        // The broker has taken descriptors up to its limit (bounded by the
        // test program's time limit).
        const auto open = [&] {
            // Each entry in the process's fd folder is one open descriptor. An error ends the
            // count through ec instead of throwing. The wait below is over at 120, a little under
            // the limit of 128, so it does not depend on the broker filling the last few.
            std::size_t n = 0;
            std::error_code ec;
            for (auto it = fs::directory_iterator("/proc/" + std::to_string(broker.pid()) + "/fd", ec);
                 !ec && it != fs::directory_iterator(); it.increment(ec))
                ++n;
            return n;
        };
        while (open() < 120) ::usleep(10'000);
        // This session already has its descriptor, so it can be served while there are hardly any
        // left for new clients.
        before.write(ping);
        EXPECT_EQ(before.line(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
    }
    Client after(endpoint);
    ASSERT_TRUE(after.connected);
    after.write(handshake);
    // A greeting needs an accept made after the burst, so it shows that the pause at the limit has
    // ended.
    EXPECT_EQ(after.line(), greeted);
    before.write(ping);
    EXPECT_EQ(before.line(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
    broker.close_stdin();
    EXPECT_EQ(broker.line(), drained("null", started.instance, 0, 0));
    EXPECT_EQ(broker.wait(), 0) << broker.error_text();
}

}  // namespace
