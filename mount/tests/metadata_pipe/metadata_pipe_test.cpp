// The metadata pipe on its own runtime with a stand-in for the host: request
// reading and refusals, reply bytes against Python's canonical JSON, the read
// budget on a manual clock, the cap on connections in service, owner-only
// sockets and the first-instance rule.

#include "mount/src/metadata_pipe/metadata_pipe.hpp"
#include "mount/tests/metadata_pipe/pipe_client.hpp"

#include "mount/src/line_pipe/line_server.hpp"

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace metadata_pipe_test {
namespace {

namespace mp = voduzo::metadata_pipe;

// The host's entries by path, as the listing enrichment would give them; a
// path it lacks fails.
struct FakeHost {
    std::atomic<int> calls{0};
    std::map<std::string, std::function<rudiv::ifs::AttributeEntry()>> entries;
};

base::async::Awaitable<mp::EnrichedEntry> fake_enrichment(std::shared_ptr<FakeHost> host, std::string path) {
    ++host->calls;
    auto found = host->entries.find(path);
    if (found == host->entries.end()) co_return std::unexpected(mp::Unobtainable{});
    rudiv::enrichment::ListingItem item;
    item.display_name = path.substr(path.rfind('/') + 1);
    item.entry = found->second();
    co_return item;
}

rudiv::ifs::AttributeEntry hello_member() {
    rudiv::ifs::AttributeEntry entry;
    rudiv::ifs::set_entry_enrichment(entry, {"DRVLIB", "QRPGLESRC"}, "HELLO", "RPGLE", "Say hello", 37, 92);
    return entry;
}

rudiv::ifs::AttributeEntry listed_source_file() {
    rudiv::ifs::AttributeEntry entry;
    entry.list_details = std::make_unique<rudiv::qsys::ObjectDetails>(
        rudiv::qsys::ObjectDetails{.library = "DRVLIB", .name = "QRPGLESRC", .object_type = "FILE",
                                   .attribute = "PF-SRC", .text = "RPG"});
    return entry;
}

// A program described in full, created from a member, its text with a quote
// and a backslash.
rudiv::ifs::AttributeEntry described_program() {
    rudiv::ifs::AttributeEntry entry;
    entry.object_description = std::make_unique<rudiv::qsys::ObjectDescription>(rudiv::qsys::ObjectDescription{
        .name = "HELLO", .library = "DRVLIB", .object_type = "PGM", .attribute = "RPGLE", .owner = "DEVUSER",
        .created = "1240102030405", .changed = "1240605040302", .text = R"(Say "hi" \ there)",
        .source_file = "QRPGLESRC", .source_library = "DRVLIB", .source_member = "HELLO", .asp = 1});
    return entry;
}

// A described object whose description names no source.
rudiv::ifs::AttributeEntry described_data_area() {
    rudiv::ifs::AttributeEntry entry;
    entry.object_description = std::make_unique<rudiv::qsys::ObjectDescription>(rudiv::qsys::ObjectDescription{
        .name = "COUNTER", .library = "DRVLIB", .object_type = "DTAARA", .owner = "QSECOFR",
        .created = "1240102030405", .changed = "1240102030405", .text = "Count", .asp = 0});
    return entry;
}

rudiv::ifs::AttributeEntry plain_file() {
    rudiv::ifs::AttributeEntry entry;
    entry.object_kind = 0;
    return entry;
}

class MetadataPipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "metadata-pipe-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        directory_ = pattern;
        host_ = std::make_shared<FakeHost>();
        host_->entries["/QSYS/DRVLIB/QRPGLESRC/HELLO.rpgle"] = hello_member;
        host_->entries["/QSYS/DRVLIB/QRPGLESRC"] = listed_source_file;
        host_->entries["/QSYS/DRVLIB/HELLO.PGM"] = described_program;
        host_->entries["/QSYS/DRVLIB/COUNTER.DTAARA"] = described_data_area;
        host_->entries["/docs/a.txt"] = plain_file;
        store_ = std::make_shared<voduzo::filesystem::PathPropertiesStore>(clock_, std::chrono::seconds(30));
    }
    void TearDown() override {
        pipe_.reset();
        std::filesystem::remove_all(directory_);
    }

    void start(mp::PipeLimits limits = {}) {
        auto host = host_;
        mp::MetadataPipeContext context{
            .layout = std::make_shared<const voduzo::mount_layout::MountLayout>(voduzo::mount_layout::MountLayout{
                {.path = "/QSYS/DRVLIB/QRPGLESRC", .mount_at = "/src"},
                {.path = "/docs", .mount_at = "/docs"},
                {.path = "/QSYS/DRVLIB", .mount_at = "/lib"}}),
            .store = store_,
            .host_enrichment = [host](std::string path) { return fake_enrichment(host, std::move(path)); },
            .clock = &clock_,
            .limits = limits};
        auto started = mp::start_listener(runtime_, std::move(context), 0xBEEF, directory_);
        ASSERT_TRUE(started) << started.error()->display();
        pipe_ = std::move(*started);
    }
    // The reply line of one exchange, without its line feed.
    std::string ask(std::string_view bytes) {
        auto answer = metadata_pipe_test::exchange(pipe_->socket_path(), bytes);
        EXPECT_TRUE(answer) << "no answer";
        if (!answer || answer->empty() || answer->back() != '\n') return answer.value_or("");
        answer->pop_back();
        EXPECT_EQ(answer->find('\n'), std::string::npos) << *answer;
        return *answer;
    }

    base::async::Runtime runtime_;
    base::async::ManualClock clock_;
    std::string directory_;
    std::shared_ptr<FakeHost> host_;
    std::shared_ptr<voduzo::filesystem::PathPropertiesStore> store_;
    std::unique_ptr<mp::MetadataPipe> pipe_;
};

std::string request(std::string_view method, std::string_view path) {
    return R"({"version":1,"method":")" + std::string(method) + R"(","path":")" + std::string(path) + "\"}\n";
}

// A request line of exactly `size` bytes (line feed included).
std::string padded_request(std::size_t size) {
    std::string line = R"({"version":1,"method":"getItemContext","path":"src/HELLO.rpgle")";
    line.append(size - line.size() - 2, ' ');
    line += "}\n";
    return line;
}

TEST_F(MetadataPipeTest, RequestTableRefusalsAndRepliesInCanonicalJson) {
    start();
    struct Case {
        std::string name;
        std::string bytes;
        bool ok;
        std::string code;   // refusals
        std::string error;  // exact, or empty to check the code only
        std::string result; // served: the compact result object
    };
    // Property fields in the order of their shape, never sorted.
    const std::string member_result =
        R"({"path":"/QSYS/DRVLIB/QRPGLESRC/HELLO.rpgle","properties":{)"
        R"("path":"/QSYS.LIB/DRVLIB.LIB/QRPGLESRC.FILE/HELLO.MBR","library":"DRVLIB","sourceFile":"QRPGLESRC",)"
        R"("member":"HELLO","sourceType":"RPGLE","ccsid":37,"recordLength":92,"description":"Say hello"}})";
    // Listed only: no owner, pool or times known.
    const std::string object_result =
        R"({"path":"/QSYS/DRVLIB/QRPGLESRC","properties":{"path":"/QSYS.LIB/DRVLIB.LIB/QRPGLESRC.FILE",)"
        R"("library":"DRVLIB","object":"QRPGLESRC","objectType":"*FILE","attribute":"PF-SRC","owner":"","asp":0,)"
        R"("created":"","changed":"","description":"RPG"}})";
    const std::string program_result =
        R"({"path":"/QSYS/DRVLIB/HELLO.PGM","properties":{"path":"/QSYS.LIB/DRVLIB.LIB/HELLO.PGM",)"
        R"("library":"DRVLIB","object":"HELLO","objectType":"*PGM","attribute":"RPGLE","owner":"DEVUSER","asp":1,)"
        R"("created":"1240102030405","changed":"1240605040302","description":"Say \"hi\" \\ there",)"
        R"("sourceFile":"QRPGLESRC","sourceLibrary":"DRVLIB","sourceMember":"HELLO"}})";
    const std::string data_area_result =
        R"({"path":"/QSYS/DRVLIB/COUNTER.DTAARA","properties":{"path":"/QSYS.LIB/DRVLIB.LIB/COUNTER.DTAARA",)"
        R"("library":"DRVLIB","object":"COUNTER","objectType":"*DTAARA","attribute":"","owner":"QSECOFR",)"
        R"("asp":0,"created":"1240102030405","changed":"1240102030405","description":"Count"}})";
    const std::vector<Case> cases = {
        {"member properties", request("getFileProperties", "src/HELLO.rpgle"), true, "", "", member_result},
        {"object properties", request("getFileProperties", "src"), true, "", "", object_result},
        {"described object with source", request("getFileProperties", "lib/HELLO.PGM"), true, "", "",
         program_result},
        {"described object without source", request("getFileProperties", "lib/COUNTER.DTAARA"), true, "", "",
         data_area_result},
        {"object context", request("getItemContext", "lib/HELLO.PGM"), true, "", "", R"({"kind":"other"})"},
        {"member context", request("getItemContext", "src\\\\HELLO.rpgle"), true, "", "",
         R"({"kind":"sourceMember","member":"HELLO"})"},
        {"IFS file context", request("getItemContext", "docs/a.txt"), true, "", "", R"({"kind":"other"})"},
        // A healthy mount says what the lookup came to, never a lost connection.
        {"IFS file properties", request("getFileProperties", "docs/a.txt"), false, "noMetadata",
         "This item has no ZID i metadata", ""},
        {"a path the host does not have", request("getFileProperties", "docs/gone.txt"), false, "notFound",
         "ZID i metadata is not available; the item was not found", ""},
        {"64 KiB line", padded_request(65536), true, "", "", R"({"kind":"sourceMember","member":"HELLO"})"},
        {"one byte more", padded_request(65537), false, "invalidRequest", "metadata request is too large", ""},
        {"no line feed", R"({"version":1,"method":"getItemContext","path":"docs/a.txt"})", true, "", "",
         R"({"kind":"other"})"},
        {"extra key", R"({"version":1,"method":"getItemContext","path":"docs/a.txt","x":[1]})" "\n", true, "", "",
         R"({"kind":"other"})"},
        {"empty", "", false, "invalidRequest", "empty metadata request", ""},
        {"version 2 before method", R"({"version":2,"method":"nope","path":"x"})" "\n", false, "invalidRequest",
         "unsupported metadata protocol version 2", ""},
        {"method case", request("GetFileProperties", "docs/a.txt"), false, "invalidRequest",
         "unsupported metadata method GetFileProperties", ""},
        {"non-ASCII method", request("getÆ€𝄞", "docs/a.txt"), false, "invalidRequest",
         "unsupported metadata method getÆ€𝄞", ""},
        {"missing path", R"({"version":1,"method":"getItemContext"})" "\n", false, "invalidRequest",
         "missing field `path`", ""},
        {"duplicate key", R"({"version":1,"version":1,"method":"getItemContext","path":"x"})" "\n", false,
         "invalidRequest", "", ""},
        {"trailing text", R"({"version":1,"method":"getItemContext","path":"x"} x)" "\n", false, "invalidRequest",
         "", ""},
        {"version 1.0", R"({"version":1.0,"method":"getItemContext","path":"x"})" "\n", false, "invalidRequest",
         "`version` must be an unsigned 32-bit integer", ""},
        {"array form", R"([1,"getItemContext","x"])" "\n", false, "invalidRequest",
         "metadata request must be a JSON object", ""},
        {"not UTF-8", "{\"version\":1,\"method\":\"getItemContext\",\"path\":\"\xff\"}\n", false, "invalidRequest",
         "", ""},
        {"traversal", request("getFileProperties", "src/../x"), false, "invalidRequest",
         "local path contains an invalid or traversal component", ""},
    };
    std::vector<std::string> lines;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int calls_before = host_->calls;
        const std::string line = ask(c.bytes);
        lines.push_back(line);
        boost::system::error_code ec;
        auto parsed = boost::json::parse(line, ec);
        ASSERT_FALSE(ec) << line;
        const auto& reply = parsed.as_object();
        EXPECT_EQ(reply.at("version"), 1) << line;
        EXPECT_EQ(reply.at("zizirUr"), "0000BEEF") << line;
        EXPECT_EQ(reply.at("ok").as_bool(), c.ok) << line;
        if (c.ok) {
            EXPECT_FALSE(reply.contains("code") || reply.contains("error")) << line;
            EXPECT_EQ(boost::json::serialize(reply.at("result")), c.result);
        } else {
            EXPECT_FALSE(reply.contains("result")) << line;
            EXPECT_EQ(reply.at("code"), c.code.c_str()) << line;
            if (!c.error.empty()) {
                EXPECT_EQ(reply.at("error"), c.error.c_str()) << line;
            }
        }
        if (c.code == "invalidRequest") {
            EXPECT_EQ(host_->calls, calls_before) << "a refused request reached the host";
        }
    }
    // Compact JSON whose keys come as written (version, zizirUr, ok first).
    for (const auto& line : lines) EXPECT_TRUE(line.starts_with(R"({"version":1,"zizirUr":"0000BEEF","ok":)")) << line;
    auto canonical = python_canonical(directory_, lines, false);
    if (!canonical) GTEST_SKIP() << "python3 is not available to check the canonical form";
    std::string ours;
    for (const auto& line : lines) ours += line + '\n';
    EXPECT_EQ(ours, *canonical);
}

TEST_F(MetadataPipeTest, StoredPropertiesAnsweredWithoutTheHost) {
    start();
    rudiv::ifs::AttributeEntry entry;
    rudiv::ifs::set_entry_enrichment(entry, {"DRVLIB", "QRPGLESRC"}, "ORDERS", "SQLRPGLE", "Orders", 37, 112);
    voduzo::filesystem::publish_path_properties(*store_, "/QSYS/DRVLIB/QRPGLESRC/ORDERS.rpgle", entry);
    EXPECT_EQ(ask(request("getItemContext", "src/orders.RPGLE")),
              R"({"version":1,"zizirUr":"0000BEEF","ok":true,"result":{"kind":"sourceMember","member":"ORDERS"}})");
    EXPECT_EQ(host_->calls, 0);
    // Once the entry is as old as the time-to-live the host is asked.
    clock_.advance(std::chrono::seconds(30));
    EXPECT_NE(ask(request("getItemContext", "src/ORDERS.rpgle")).find("notFound"), std::string::npos);
    EXPECT_EQ(host_->calls, 1);
}

TEST_F(MetadataPipeTest, IdleClientCutAtTheReadBudgetOnTheInjectedClock) {
    start();
    PipeClient idle(pipe_->socket_path());
    ASSERT_TRUE(idle.connected());
    ASSERT_TRUE(idle.send(R"({"version":1,)"));
    // The connection's read budget is asleep on the clock.
    ASSERT_TRUE(eventually([&] { return clock_.sleepers() >= 1; }));
    clock_.advance(std::chrono::seconds(9));
    EXPECT_FALSE(idle.readable_now());
    clock_.advance(std::chrono::seconds(1));
    auto answer = idle.read_to_end();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, R"({"version":1,"zizirUr":"0000BEEF","ok":false,"code":"invalidRequest",)"
                       R"("error":"metadata request not received within 10 seconds"})" "\n");
    // The listener serves the next client.
    EXPECT_NE(ask(request("getItemContext", "docs/a.txt")).find(R"("kind":"other")"), std::string::npos);
}

TEST_F(MetadataPipeTest, ConnectionsBeyondTheCapClosedAtOnce) {
    start({.max_connections = 2});
    PipeClient first(pipe_->socket_path());
    PipeClient second(pipe_->socket_path());
    ASSERT_TRUE(first.connected() && second.connected());
    ASSERT_TRUE(eventually([&] { return clock_.sleepers() >= 2; }));
    {
        PipeClient third(pipe_->socket_path());
        ASSERT_TRUE(third.connected());
        auto answer = third.read_to_end();
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, "");  // closed without a word
    }
    // One of the two ends: its place is free for the next client.
    ASSERT_TRUE(first.send(request("getItemContext", "docs/a.txt")));
    first.end_sending();
    auto served = first.read_to_end();
    ASSERT_TRUE(served);
    EXPECT_NE(served->find(R"("kind":"other")"), std::string::npos) << *served;
    EXPECT_NE(ask(request("getItemContext", "docs/a.txt")).find(R"("kind":"other")"), std::string::npos);
}

TEST_F(MetadataPipeTest, OwnerOnlySocketOneInstanceAndRemovedAtStop) {
    start();
    const std::string socket = pipe_->socket_path();
    EXPECT_EQ(pipe_->pipe_name(), "\\\\.\\pipe\\VODUZO.Metadata.0000BEEF");
    struct stat st {};
    ASSERT_EQ(::stat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A second pipe of the same mount id is refused while the first serves.
    mp::MetadataPipeContext other{.layout = std::make_shared<const voduzo::mount_layout::MountLayout>(),
                                  .store = store_,
                                  .clock = &clock_};
    auto second = mp::start_listener(runtime_, std::move(other), 0xBEEF, directory_);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error()->display().find("already served"), std::string::npos) << second.error()->display();
    // A client in service when the pipe stops is ended with it.
    PipeClient waiting(socket);
    ASSERT_TRUE(waiting.connected());
    ASSERT_TRUE(eventually([&] { return clock_.sleepers() >= 1; }));
    pipe_->stop();
    EXPECT_FALSE(std::filesystem::exists(socket));
    auto ended = waiting.read_to_end();
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, "");
}

base::async::Awaitable<voduzo::line_pipe::ReplyLine> answer_with_the_line(voduzo::line_pipe::ReceivedLine line) {
    co_return "got " + line.bytes;
}

// The listener shared by the one-request pipes out of descriptors: each
// accept fails (EMFILE, as the system's accept does once a client waits) and
// the listener backs off on the clock (50 ms doubling to 1 s), never trying
// again before its pause is over; the waiting clients stay queued, one that
// gave up meanwhile costs nothing, and once descriptors are free again every
// queued client and every later one is served.
TEST(LinePipeListener, OutOfDescriptorsBacksOffAndServesAgain) {
    std::string pattern = (std::filesystem::temp_directory_path() / "line-pipe-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::string directory = pattern;
    // The clock outlives the runtime whose tasks sleep on it.
    base::async::ManualClock clock;
    base::async::Runtime runtime;
    std::atomic<int> accepts{0};
    std::atomic<int> failure{EMFILE};
    auto started = voduzo::line_pipe::start_line_server(
        runtime, "\\\\.\\pipe\\VODUZO.LineTest.00000001",
        {.log_target = "voduzo::line_pipe_test",
         .clock = &clock,
         .handler = answer_with_the_line,
         .directory = directory,
         .accept_fault = [&] {
             ++accepts;
             return failure.load();
         }});
    ASSERT_TRUE(started) << started.error()->display();
    auto server = std::move(*started);
    // Without a client the accept waits: it fails only once one comes.
    ASSERT_TRUE(eventually([&] { return accepts == 1; }));
    PipeClient waiting(server->socket_path());
    ASSERT_TRUE(waiting.connected());
    ASSERT_TRUE(waiting.send("first\n"));
    waiting.end_sending();
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
    {
        PipeClient gave_up(server->socket_path());
        ASSERT_TRUE(gave_up.connected());
    }
    using std::chrono::milliseconds;
    const milliseconds pauses[] = {milliseconds(50),  milliseconds(100), milliseconds(200), milliseconds(400),
                                   milliseconds(800), milliseconds(1000), milliseconds(1000)};
    int tried = 1;
    for (const auto pause : pauses) {
        SCOPED_TRACE(pause.count());
        ASSERT_EQ(accepts, tried);
        // Not a try before the pause is over.
        clock.advance(pause - milliseconds(1));
        EXPECT_EQ(clock.sleepers(), 1u);
        EXPECT_EQ(accepts, tried);
        EXPECT_FALSE(waiting.readable_now());
        clock.advance(milliseconds(1));
        ++tried;
        ASSERT_TRUE(eventually([&] { return accepts == tried && clock.sleepers() == 1; }));
    }
    // Descriptors free again: the queued clients are taken after the pause.
    failure = 0;
    clock.advance(milliseconds(1000));
    EXPECT_EQ(waiting.read_to_end(), std::optional<std::string>("got first\n"));
    EXPECT_EQ(metadata_pipe_test::exchange(server->socket_path(), "next\n"), std::optional<std::string>("got next\n"));
    server->stop();
    std::filesystem::remove_all(directory);
}

// A reply larger than the socket takes at once (a shared text in its middle,
// as the command catalogue goes out): a client that reads it gets every byte
// in order, across the parts and the point where the first write stopped; a
// client that never reads holds its connection only for the write budget,
// and its place is then free for the next client.
TEST(LinePipeListener, ReplyLargerThanTheSocketTakesWholeOrCutAtTheWriteBudget) {
    std::string pattern = (std::filesystem::temp_directory_path() / "line-pipe-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::string directory = pattern;
    base::async::ManualClock clock;
    base::async::Runtime runtime;
    // Larger than the largest send buffer the server asks for.
    auto middle = std::make_shared<std::string>(24u << 20, '\0');
    for (std::size_t i = 0; i < middle->size(); ++i) (*middle)[i] = static_cast<char>('a' + i % 23);
    const std::string whole = "{\"head\":" + *middle + "\"tail\"}\n";
    auto started = voduzo::line_pipe::start_line_server(
        runtime, "\\\\.\\pipe\\VODUZO.LineTest.00000002",
        {.log_target = "voduzo::line_pipe_test",
         .limits = {.max_connections = 1},
         .clock = &clock,
         .handler = [middle](voduzo::line_pipe::ReceivedLine) -> base::async::Awaitable<voduzo::line_pipe::ReplyLine> {
             voduzo::line_pipe::ReplyLine reply;
             reply.head = "{\"head\":";
             reply.middle = middle;
             reply.tail = "\"tail\"}\n";
             co_return reply;
         },
         .directory = directory});
    ASSERT_TRUE(started) << started.error()->display();
    auto server = std::move(*started);
    {
        PipeClient reader(server->socket_path());
        ASSERT_TRUE(reader.connected());
        ASSERT_TRUE(reader.send("give\n"));
        reader.end_sending();
        // The reply did not fit: the rest waits for the client, watched.
        ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
        const auto got = reader.read_to_end();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->size(), whole.size());
        EXPECT_TRUE(*got == whole) << "the reply's bytes differ from what was given";
    }
    {
        PipeClient stalled(server->socket_path());
        ASSERT_TRUE(stalled.connected());
        ASSERT_TRUE(stalled.send("give\n"));
        // The reply has begun (its budget counts from now on the clock; a
        // sleeper seen before could be the request's read, which the reply
        // would have followed only after the clock moved).
        ASSERT_TRUE(eventually([&] { return stalled.readable_now(); }));
        ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
        clock.advance(std::chrono::seconds(10) - std::chrono::milliseconds(1));
        // The only place is still taken: a second client is closed unanswered
        // (before it could send, so it sends nothing: a send after the close
        // would fail).
        {
            PipeClient over(server->socket_path());
            ASSERT_TRUE(over.connected());
            EXPECT_EQ(over.read_to_end(), std::optional<std::string>(""));
        }
        clock.advance(std::chrono::milliseconds(1));
        const auto part = stalled.read_to_end();
        ASSERT_TRUE(part);
        EXPECT_LT(part->size(), whole.size());
    }
    const auto next = metadata_pipe_test::exchange(server->socket_path(), "give\n");
    ASSERT_TRUE(next);
    EXPECT_TRUE(*next == whole);
    server->stop();
    std::filesystem::remove_all(directory);
}

// After its reply a connection only waits for its client's close: it gives
// its place in service back first, so a client that reconnects before its
// server noticed the close is served. The waits have places of their own
// (as many as in service); a connection that finds none closes at once.
TEST(LinePipeListener, AConnectionWaitingForItsClientsCloseHoldsNoPlaceInService) {
    std::string pattern = (std::filesystem::temp_directory_path() / "line-pipe-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::string directory = pattern;
    base::async::ManualClock clock;
    base::async::Runtime runtime;
    auto started = voduzo::line_pipe::start_line_server(
        runtime, "\\\\.\\pipe\\VODUZO.LineTest.00000003",
        {.log_target = "voduzo::line_pipe_test",
         .limits = {.max_connections = 1},
         .clock = &clock,
         .handler = [](voduzo::line_pipe::ReceivedLine line) -> base::async::Awaitable<voduzo::line_pipe::ReplyLine> {
             co_return voduzo::line_pipe::ReplyLine("got " + line.bytes);
         },
         .directory = directory});
    ASSERT_TRUE(started) << started.error()->display();
    auto server = std::move(*started);
    // Both keep their end open after the reply.
    PipeClient first(server->socket_path());
    ASSERT_TRUE(first.connected() && first.send("a\n"));
    EXPECT_EQ(first.read_line(), std::optional<std::string>("got a\n"));
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));  // its close wait
    PipeClient second(server->socket_path());
    ASSERT_TRUE(second.connected() && second.send("b\n"));
    EXPECT_EQ(second.read_line(), std::optional<std::string>("got b\n"));
    // The only place for a wait is the first's: the second was closed after
    // its reply, without waiting.
    EXPECT_EQ(second.read_to_end(), std::optional<std::string>(""));
    EXPECT_FALSE(first.readable_now());
    clock.advance(std::chrono::seconds(10));
    EXPECT_EQ(first.read_to_end(), std::optional<std::string>(""));
    server->stop();
    std::filesystem::remove_all(directory);
}

// A line server on a manual clock answering "got " and the line, whose
// thread is held once a reply is written while `hold` is set (as a busy
// handler would hold it) until `let_go`.
struct HeldServer {
    HeldServer(std::string_view pipe_name, voduzo::line_pipe::Limits limits) {
        std::string pattern = (std::filesystem::temp_directory_path() / "line-pipe-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return;
        directory = pattern;
        auto started = voduzo::line_pipe::start_line_server(
            runtime, std::string(pipe_name),
            {.log_target = "voduzo::line_pipe_test",
             .limits = limits,
             .clock = &clock,
             .handler = answer_with_the_line,
             .directory = directory,
             .reply_written =
                 [this] {
                     if (!hold.exchange(false)) return;
                     held = true;
                     release.wait(false);
                 }});
        if (started) server = std::move(*started);
    }
    ~HeldServer() {
        let_go();
        if (server) server->stop();
        if (!directory.empty()) std::filesystem::remove_all(directory);
    }
    void let_go() {
        release = true;
        release.notify_all();
    }

    std::string directory;
    // The clock outlives the runtime whose tasks sleep on it.
    base::async::ManualClock clock;
    base::async::Runtime runtime;
    std::atomic<bool> hold{false};
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::unique_ptr<voduzo::line_pipe::LineServer> server;
};

// A client has its reply once the last byte is there, and may connect again
// at once; the thread that wrote the reply may not run again for a while (it
// is busy with another connection's reply, or the system paused it). The
// place in service is free before that byte goes, so the new connection is
// served, not closed unanswered.
TEST(LinePipeListener, AClientThatHasItsReplyFindsItsPlaceFreeWhileItsServerThreadIsHeld) {
    // Two server threads: while one is held, the other takes the next client.
    HeldServer held_server("\\\\.\\pipe\\VODUZO.LineTest.00000004", {.max_connections = 1, .server_threads = 2});
    ASSERT_TRUE(held_server.server);
    const auto& server = held_server.server;
    auto& hold = held_server.hold;
    auto& held = held_server.held;
    // Its thread is held once the reply is written.
    hold = true;
    PipeClient second(server->socket_path());
    ASSERT_TRUE(second.connected() && second.send("b\n"));
    EXPECT_EQ(second.read_line(), std::optional<std::string>("got b\n"));
    ASSERT_TRUE(eventually([&] { return held.load(); }));
    PipeClient again(server->socket_path());
    ASSERT_TRUE(again.connected() && again.send("c\n"));
    EXPECT_EQ(again.read_line(), std::optional<std::string>("got c\n"));
    held_server.let_go();
    second.end_sending();
    EXPECT_EQ(second.read_to_end(), std::optional<std::string>(""));
}


// Each server thread serves one client at a time, and a client over the cap
// is closed at once even while every serving thread is busy: clients whose
// handlers are held are served side by side, each on a thread of its own;
// a burst of clients over the cap, from several threads at once, is closed
// unheard without reaching the handler; once the handlers go on, every held
// client has its reply.
TEST(LinePipeListener, HeldClientsEachOnAThreadOfTheirOwnAndTheCapExactUnderABurst) {
    std::string pattern = (std::filesystem::temp_directory_path() / "line-pipe-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::string directory = pattern;
    base::async::ManualClock clock;
    base::async::Runtime runtime;
    std::atomic<bool> release{false};
    std::atomic<int> held{0};
    std::mutex mutex;
    std::set<std::thread::id> threads;
    auto started = voduzo::line_pipe::start_line_server(
        runtime, "\\\\.\\pipe\\VODUZO.LineTest.00000005",
        {.log_target = "voduzo::line_pipe_test",
         .limits = {.max_connections = 3},
         .clock = &clock,
         .handler = [&](voduzo::line_pipe::ReceivedLine line) -> base::async::Awaitable<voduzo::line_pipe::ReplyLine> {
             {
                 std::lock_guard lock(mutex);
                 threads.insert(std::this_thread::get_id());
             }
             ++held;
             release.wait(false);
             co_return voduzo::line_pipe::ReplyLine("got " + line.bytes);
         },
         .directory = directory});
    ASSERT_TRUE(started) << started.error()->display();
    auto server = std::move(*started);
    struct Release {
        std::atomic<bool>& flag;
        ~Release() {
            flag = true;
            flag.notify_all();
        }
    } releasing{release};
    std::vector<std::unique_ptr<PipeClient>> served;
    for (int i = 0; i < 3; ++i) {
        served.push_back(std::make_unique<PipeClient>(server->socket_path()));
        ASSERT_TRUE(served.back()->connected() && served.back()->send(std::to_string(i) + "\n"));
    }
    ASSERT_TRUE(eventually([&] { return held == 3; }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(threads.size(), 3u);
    }
    std::atomic<int> refused{0};
    std::vector<std::thread> burst;
    for (int i = 0; i < 8; ++i)
        burst.emplace_back([&] {
            PipeClient over(server->socket_path());
            if (over.connected() && over.read_to_end() == std::optional<std::string>("")) ++refused;
        });
    for (auto& client : burst) client.join();
    EXPECT_EQ(refused, 8);
    EXPECT_EQ(held, 3);
    release = true;
    release.notify_all();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(served[i]->read_line(), std::optional<std::string>("got " + std::to_string(i) + "\n"));
    server->stop();
    std::filesystem::remove_all(directory);
}


// A connection that finds no place among the waits for the close closes as
// soon as its reply is written; its place in service is free before the reply
// goes all the same, so a client that has its reply and connects again while
// that connection's thread is still held is served, not closed unanswered.
TEST(LinePipeListener, WithNoPlaceAmongTheWaitsThePlaceInServiceIsFreeBeforeTheReply) {
    HeldServer held_server("\\\\.\\pipe\\VODUZO.LineTest.00000006", {.max_connections = 1});
    ASSERT_TRUE(held_server.server);
    const auto& server = held_server.server;
    // The first keeps its end open: it holds the only place among the waits.
    PipeClient first(server->socket_path());
    ASSERT_TRUE(first.connected() && first.send("a\n"));
    EXPECT_EQ(first.read_line(), std::optional<std::string>("got a\n"));
    // The second's thread is held once its reply is written.
    held_server.hold = true;
    PipeClient second(server->socket_path());
    ASSERT_TRUE(second.connected() && second.send("b\n"));
    EXPECT_EQ(second.read_line(), std::optional<std::string>("got b\n"));
    ASSERT_TRUE(eventually([&] { return held_server.held.load(); }));
    PipeClient again(server->socket_path());
    ASSERT_TRUE(again.connected() && again.send("c\n"));
    EXPECT_EQ(again.read_line(), std::optional<std::string>("got c\n"));
    held_server.let_go();
    EXPECT_EQ(second.read_to_end(), std::optional<std::string>(""));
}

}  // namespace
}  // namespace metadata_pipe_test
