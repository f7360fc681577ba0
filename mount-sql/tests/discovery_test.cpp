// Mount discovery against stand-in mounts: drives from a mount-table file,
// each answering its command pipe as the test scripts it, and the list that
// comes out (who is listed, with what, in which order).

#include "mount-sql/src/native/discovery/discovery.hpp"
#include "mount-sql/src/native/mount_directory.hpp"
#include "mount-sql/testing/stand_in_drive.hpp"
#include "mount-sql/testing/stand_in_mount.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>
#include "base/async/clock.hpp"
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace discovery = mount_sql::native::discovery;
using mount_sql_testing::StandInMount;

const std::string kPid = std::to_string(::getpid());

// Fills all 32 places of an instance id with one character, so 'A' gives thirty-two A's. The case
// of a letter matters: the drive built with 'f' below is one of those left out.
std::string instance_of(char c) { return std::string(32, c); }

// The mount's SQL description, written as a mount writes it.
std::string sql_description(const std::string& zz, const std::string& instance, const std::string& extra = "",
                            const std::string& max = "65536") {
    return "{\"version\":1,\"zizirUr\":\"" + zz + "\",\"instanceId\":\"" + instance +
           "\",\"pipe\":\"\\\\\\\\.\\\\pipe\\\\VODUZO.Sql." + zz + "." + instance + "\",\"processId\":" + kPid +
           ",\"maxMessageBytes\":" + max + ",\"valueProfiles\":[5]" + extra + "}";
}

// Begins with a comma because it is meant for the `extra` argument of sql_description, which
// follows the last member there.
std::string mcp_allowed(const std::string& zz, const std::string& instance) {
    return ",\"mcp\":{\"version\":1,\"allowed\":true,\"pipe\":\"\\\\\\\\.\\\\pipe\\\\VODUZO.SqlMcp." + zz + "." +
           instance + "\"}";
}

// `version` is spliced in as raw text, so a case can send 1.0 where the usual reply has 1. The
// newline at the end closes the reply line.
std::string sql_reply(const std::string& id, const std::string& zz, const std::string& description,
                      const std::string& version = "1") {
    return "{\"version\":" + version + ",\"zizirUr\":\"" + zz + "\",\"id\":\"" + id +
           "\",\"type\":\"sqlInfoResult\",\"ok\":true,\"sql\":" + description + "}\n";
}

// The mount id stands twice, around and inside "commands", and the pipe is named by the mount id
// alone, while the SQL pipes also carry the instance.
std::string command_reply(const std::string& id, const std::string& zz, const std::string& instance, bool allowed) {
    return "{\"version\":1,\"zizirUr\":\"" + zz + "\",\"id\":\"" + id +
           "\",\"type\":\"commandInfoResult\",\"ok\":true,\"commands\":{\"version\":1,\"zizirUr\":\"" + zz +
           "\",\"instanceId\":\"" + instance + "\",\"processId\":" + kPid + ",\"allowed\":" +
           (allowed ? "true" : "false") + ",\"pipe\":\"\\\\\\\\.\\\\pipe\\\\VODUZO.Command." + zz + "\"}}\n";
}

// A refusal is still an answer: it echoes the id and type of the question, so discovery can go on
// with what the other question brings. Silence, a closed connection or a busy line end
// differently, with mountBusy.
std::string refused(const std::string& id, const std::string& zz, const char* type) {
    return "{\"version\":1,\"zizirUr\":\"" + zz + "\",\"id\":\"" + id + "\",\"type\":\"" + type +
           "\",\"ok\":false,\"code\":\"unavailable\",\"error\":\"Restart the mount with a SQL-capable VODUZO "
           "build.\"}\n";
}

// What a stand-in answers to each request: the bytes (none: silence), or no
// answer at all (the connection closed without a word).
struct Replies {
    // Both callbacks get the id of the request because a reply has to echo it; a drive that
    // answers with "other-id" is left out below.
    std::function<std::optional<std::string>(const std::string& id)> sql;
    std::function<std::optional<std::string>(const std::string& id)> commands;
};

// Gives each test a temporary root with a socket directory and a mount table. drive() only appends
// to table_ in memory; look() writes the file anew before each run, so a test can edit or clear
// table_ between looks. directory_ lives on across looks, which lets tests see what it remembers;
// a test that wants a fresh start resets it and clears table_ and mounts_.
class Discovery : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/mount-sql-discovery-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        fs::create_directory(root_ / "sockets");
        // Sets exactly owner-only access, whatever the umask left on the new directory.
        fs::permissions(root_ / "sockets", fs::perms::owner_all, fs::perm_options::replace);
        // The old value is copied into a string before setenv, which may invalidate the pointer
        // that getenv returned.
        if (const char* old = std::getenv("VODUZO_TEST_MOUNT_TABLE")) old_table_ = old;
        ::setenv("VODUZO_TEST_MOUNT_TABLE", (root_ / "mountinfo").c_str(), 1);
    }
    void TearDown() override {
        mounts_.clear();
        // Puts the process environment back as it was, which includes having no such variable at
        // all, so that later tests in the same process don't inherit a path to a deleted table.
        if (old_table_) ::setenv("VODUZO_TEST_MOUNT_TABLE", old_table_->c_str(), 1);
        else ::unsetenv("VODUZO_TEST_MOUNT_TABLE");
        fs::remove_all(root_);
    }

    // A drive in the mount table at `point`, answering as `replies` say (no
    // stand-in when `replies` is empty: nobody listens).
    void drive(const std::string& zz, const std::string& point, std::optional<Replies> replies) {
        // One row in the layout of Linux mountinfo. The first row gets the number 40. The %20 in
        // the source field is an encoded space: drive 0000000B comes out with the title "Label
        // 0000000B". The user_id option is the effective user of the test.
        table_ += std::to_string(40 + mounts_.size()) + " 22 0:45 / " + point +
                  " rw,nosuid - fuse.voduzo VODUZO:" + zz + ":Label%20" + zz + " rw,user_id=" +
                  std::to_string(::geteuid()) + "\n";
        if (replies) {
            // Both questions come in on the command pipe, so the handler tells them apart by type:
            // getSqlInfo goes to the sql callback and anything else to the commands callback.
            // `replies` is captured by value because the handler outlives this call, but whatever
            // the callbacks themselves hold by reference must live as long as they may be called.
            mounts_.push_back(std::make_unique<StandInMount>(
                (root_ / "sockets").string(), "\\\\.\\pipe\\VODUZO.Command." + zz,
                [replies](const boost::json::value& request, std::string_view) -> std::optional<std::string> {
                    const std::string id(request.at("id").as_string());
                    const std::string type(request.at("type").as_string());
                    return type == "getSqlInfo" ? replies->sql(id) : replies->commands(id);
                }));
        }
    }

    // Discovery over the table, on a clock that moves only when `advance`
    // says so: `advance` is called after every round of work until discovery
    // has ended (without it no limit ever passes, so no mount that answers
    // can be timed out by a slow machine).
    // What a new directory (nothing kept) finds.
    std::vector<discovery::MountDescriptor> discover(const std::function<void(base::async::ManualClock&)>& advance = {}) {
        // A failed look fails the test but doesn't stop it; the caller then gets an empty list and
        // should check the size before indexing. Tests that expect an error call look() instead.
        auto found = look(advance);
        EXPECT_TRUE(found) << (found ? "" : found.error().message);
        return found ? std::move(*found) : std::vector<discovery::MountDescriptor>{};
    }
    using Found = std::expected<std::vector<discovery::MountDescriptor>, mount_sql::mcp::server::ToolErrorData>;
    // Runs one discovery to its end and hands back its list or its error unchecked.
    Found look(const std::function<void(base::async::ManualClock&)>& advance = {}) {
        // The temporary stream truncates the old table and is closed at the end of this statement,
        // so the whole text is in the file before discovery reads it.
        std::ofstream(root_ / "mountinfo") << table_;
        Found out;
        auto& clock = clock_;
        // Made on the first look and reused by later ones; a test that resets directory_ gets an
        // empty one here. It takes the address of clock_, so its limits run on the fixture's time.
        if (!directory_)
            directory_ = std::make_unique<mount_sql::native::MountDirectory>((root_ / "sockets").string(),
                                                                             discovery::DiscoveryLimits{.clock = &clock_});
        auto& directory = *directory_;
        bool done = false;
        // The context and the results are locals that the coroutine uses by reference. This is
        // sound because the loop below doesn't leave before `done` is set, which is the
        // coroutine's last act.
        boost::asio::io_context io;
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                // This text turns up at the end of a busy error: "The Mount is busy, try again;
                // call list_mounts again".
                out = co_await directory.mounts("call list_mounts again");
                done = true;
            },
            boost::asio::detached);
        // Polls instead of calling run(), which could block on a wait that only `advance` can end,
        // and `advance` is called from this very loop.
        while (!done) {
            // A context that has run out of work counts as stopped, and poll() does nothing on it
            // until it is restarted.
            if (io.stopped()) io.restart();
            io.poll();
            if (advance) advance(clock);
            std::this_thread::yield();
        }
        return out;
    }

    // Reads the table back from disk, for the test whose drive writes its own row there.
    std::string slurp_table() const {
        std::ifstream in(root_ / "mountinfo");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    fs::path root_;
    // Empty means the variable was not set before the test, which tells TearDown to remove it
    // instead of restoring it.
    std::optional<std::string> old_table_;
    // The rows the next look writes to disk; the file is replaced by this text each time.
    std::string table_;
    // Holds just the drives that listen. One added without replies has a row in table_ but no
    // entry here.
    std::vector<std::unique_ptr<StandInMount>> mounts_;
    // What the looks share: what the directory keeps lasts until reset.
    base::async::ManualClock clock_;
    // Declared after clock_ and so destroyed before it, since the directory holds a pointer to
    // that clock.
    std::unique_ptr<mount_sql::native::MountDirectory> directory_;
};

TEST_F(Discovery, WhoIsListedAndWithWhat) {
    // Builds replies that answer both questions in full, with the SQL-MCP part and with commands
    // allowed.
    const auto full = [](const std::string& zz, char i) {
        return Replies{[=](const std::string& id) { return sql_reply(id, zz, sql_description(zz, instance_of(i), mcp_allowed(zz, instance_of(i)))); },
                       [=](const std::string& id) { return command_reply(id, zz, instance_of(i), true); }};
    };
    // Listed, in mount-point order whatever their ids.
    drive("0000000A", "/mnt/z", full("0000000A", 'A'));
    // Refuses the SQL question but answers the command question. That is enough to be listed, even
    // though commands are not allowed here.
    drive("0000000B", "/mnt/b", Replies{[](const std::string& id) { return refused(id, "0000000B", "sqlInfoResult"); },
                                        [](const std::string& id) { return command_reply(id, "0000000B", instance_of('B'), false); }});
    // Two things are tried at once on a mount that stays listed: odd entries among its value
    // profiles, and a command reply with 70,000 spaces in front. Leading spaces are valid JSON, so
    // it is the length alone that costs the mount its command part.
    drive("0000000C", "/mnt/c",
          Replies{[](const std::string& id) {
                      // Swaps the three characters [5] for a longer array. The string, the
                      // negative number and 4294967296, one more than 32 unsigned bits hold, are
                      // dropped one by one, and 5 and 7 remain. The description is built twice
                      // because find() needs the same text to locate the array.
                      return sql_reply(id, "0000000C", sql_description("0000000C", instance_of('C'), "", "1024").replace(
                                                           sql_description("0000000C", instance_of('C'), "", "1024").find("[5]"), 3,
                                                           "[5,\"x\",-1,4294967296,7]"));
                  },
                  [](const std::string& id) { return std::string(70'000, ' ') + command_reply(id, "0000000C", instance_of('C'), true); }});
    // Left out.
    drive("0000000D", "/mnt/d", Replies{[](const std::string& id) { return sql_reply("other-id", "0000000D", sql_description("0000000D", instance_of('D'))); },
                                        [](const std::string& id) { return refused(id, "0000000D", "commandInfoResult"); }});
    // 1023 is one below the smallest message size that is accepted; drive 0000000C passes with
    // 1024. The command question is refused here, as for the other faulty drives, so no command
    // reply can get the mount listed in place of its SQL description.
    drive("0000000E", "/mnt/e", Replies{[](const std::string& id) { return sql_reply(id, "0000000E", sql_description("0000000E", instance_of('E'), "", "1023")); },
                                        [](const std::string& id) { return refused(id, "0000000E", "commandInfoResult"); }});
    // Everything fits here except the lower-case letters of the instance id.
    drive("0000000F", "/mnt/f", Replies{[](const std::string& id) { return sql_reply(id, "0000000F", sql_description("0000000F", instance_of('f'))); },
                                        [](const std::string& id) { return refused(id, "0000000F", "commandInfoResult"); }});
    // Nobody listens on this drive's pipe. It is passed over and doesn't make the whole look fail
    // as busy, since discover() below expects success.
    drive("00000010", "/mnt/g", std::nullopt);
    // SQL-MCP is declared allowed but names no pipe. That spoils the whole description, not just
    // its mcp part.
    drive("00000011", "/mnt/h", Replies{[](const std::string& id) {
                                            return sql_reply(id, "00000011", sql_description("00000011", instance_of('1'), ",\"mcp\":{\"version\":1,\"allowed\":true}"));
                                        },
                                        [](const std::string& id) { return refused(id, "00000011", "commandInfoResult"); }});
    // The reply's version is written 1.0, which JSON parsing reads as a floating-point number, and
    // it isn't taken for the integer 1.
    drive("00000012", "/mnt/i", Replies{[](const std::string& id) { return sql_reply(id, "00000012", sql_description("00000012", instance_of('2')), "1.0"); },
                                        [](const std::string& id) { return refused(id, "00000012", "commandInfoResult"); }});

    const auto found = discover();
    std::vector<std::string> ids;
    for (const auto& m : found) ids.push_back(m.zizirUr);
    // Sorted by mount point, /mnt/b, /mnt/c, /mnt/z, so 0000000A comes last although it was added
    // first and has the lowest id.
    EXPECT_EQ(ids, (std::vector<std::string>{"0000000B", "0000000C", "0000000A"}));
    // Stops the test on a wrong count, because the checks below index the first three entries.
    ASSERT_EQ(found.size(), 3u);
    // SQL refused, commands fine: a substitute description.
    EXPECT_EQ(boost::json::serialize(discovery::to_json(found[0])),
              "{\"zizirUr\":\"0000000B\",\"instanceId\":\"" + instance_of('B') + "\",\"title\":\"Label 0000000B\","
              "\"mountPath\":\"/mnt/b\",\"platform\":\"" + discovery::platform_name() + "\",\"processId\":" + kPid +
              ",\"pipe\":\"\",\"maxMessageBytes\":65536,\"valueProfiles\":[],\"commands\":{\"version\":1,\"zizirUr\":"
              "\"0000000B\",\"instanceId\":\"" + instance_of('B') + "\",\"processId\":" + kPid +
              ",\"allowed\":false,\"pipe\":\"\\\\\\\\.\\\\pipe\\\\VODUZO.Command.0000000B\"}}");
    // An over-long command reply leaves the SQL description alone.
    EXPECT_EQ(found[1].valueProfiles, (std::vector<std::uint32_t>{5, 7}));
    // The mount's own smallest size is kept; 65536 above belongs to the substitute description.
    EXPECT_EQ(found[1].maxMessageBytes, 1024u);
    EXPECT_FALSE(found[1].commands);
    EXPECT_FALSE(found[1].mcp);
    ASSERT_TRUE(found[2].mcp);
    EXPECT_TRUE(found[2].mcp->allowed);
    ASSERT_TRUE(found[2].commands);
    EXPECT_TRUE(found[2].commands->allowed);
    EXPECT_EQ(found[2].platform, "linux");
}

TEST_F(Discovery, AMountSilentPastTheReplyLimitIsBusyAndAskedTheNextQuestion) {
    // Each question waits 5 seconds for its answer and no longer; a silence
    // makes the mount busy (not a mount without what the answer would have
    // said), and the other question is still asked.
    const std::string zz = "0000000A";
    const auto sql = [&](const std::string& id) -> std::optional<std::string> {
        return sql_reply(id, zz, sql_description(zz, instance_of('A'), mcp_allowed(zz, instance_of('A'))));
    };
    const auto commands = [&](const std::string& id) -> std::optional<std::string> {
        return command_reply(id, zz, instance_of('A'), true);
    };
    // An empty string keeps the connection open without sending a byte, so only the clock can end
    // the wait. std::nullopt would close it.
    const auto silent = [](const std::string&) -> std::optional<std::string> { return std::string(); };
    const struct {
        const char* name;
        Replies replies;
        bool sql_answers;
    } cases[] = {
        {"silent to the SQL question", {silent, commands}, false},
        {"silent to the command question", {sql, silent}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from nothing. A directory kept from the case before could hold answers
        // about this same mount id and mount point.
        table_.clear();
        mounts_.clear();
        directory_.reset();
        drive(zz, "/mnt/a", c.replies);
        auto* mount = mounts_.back().get();
        // The silent question has arrived and its wait is the one asleep (the
        // other question is asked only after it, on a connection of its own).
        const std::size_t asked = c.sql_answers ? 2 : 1;
        // Counts the moves of the clock: 0 before any, 1 with one nanosecond of the limit left, 2
        // once it has passed.
        int step = 0;
        const auto found = look([&](base::async::ManualClock& clock) {
            if (step == 2 || mount->requests() != asked || clock.sleepers() != 1) return;
            // A moment before the limit nothing ends; at the limit the wait does.
            clock.advance(step == 0 ? std::chrono::seconds(5) - std::chrono::nanoseconds(1)
                                    : std::chrono::nanoseconds(1));
            ++step;
        });
        // Discovery did not end before the limit: its wait was still asleep
        // after the first step.
        EXPECT_EQ(step, 2);
        // Has to stop the case on a found list, because error() may be read only when there is no
        // value. The message shows what was listed.
        ASSERT_FALSE(found) << (found && !found->empty() ? boost::json::serialize(discovery::to_json(found->front())) : "none");
        EXPECT_EQ(found.error().code, "mountBusy");
        EXPECT_EQ(found.error().message, "The Mount is busy, try again; call list_mounts again");
        // Two requests in both cases: silence to the first question doesn't spare the mount the
        // second.
        EXPECT_EQ(mount->requests(), 2u);
    }
}

TEST_F(Discovery, AMountThatDoesNotAnswerIsBusyAndIsAskedAgainNextTime) {
    // A question closed unanswered or answered with the pipe's busy line
    // makes the mount busy; nothing of it is kept, so the next look asks
    // again and lists it once it answers.
    const std::string zz = "0000000A";
    const auto sql = [&](const std::string& id) -> std::optional<std::string> {
        return sql_reply(id, zz, sql_description(zz, instance_of('A'), mcp_allowed(zz, instance_of('A'))));
    };
    const auto commands = [&](const std::string& id) -> std::optional<std::string> {
        return command_reply(id, zz, instance_of('A'), true);
    };
    const auto closed = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    // Unlike the other replies, this line carries neither the id nor the type of the question, so
    // it has to be recognised as busy without them.
    const auto busy_line = [&](const std::string&) -> std::optional<std::string> {
        return "{\"code\":\"busy\",\"error\":\"The Mount is busy, try again\",\"ok\":false,\"outcomeKnown\":true,"
               "\"submitted\":false,\"version\":1,\"zizirUr\":\"" + zz + "\"}\n";
    };
    // Each of the two ways of not answering is tried on each question while the other question
    // gets a full answer. One good answer must not be enough to list the mount with a part
    // missing.
    const struct {
        const char* name;
        Replies replies;
    } cases[] = {
        {"SQL question closed unanswered", {closed, commands}},
        {"command question closed unanswered", {sql, closed}},
        {"SQL question answered busy", {busy_line, commands}},
        {"command question answered busy", {sql, busy_line}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        table_.clear();
        mounts_.clear();
        directory_.reset();
        bool answering = false;
        drive(zz, "/mnt/a", Replies{[&](const std::string& id) { return answering ? sql(id) : c.replies.sql(id); },
                                    [&](const std::string& id) { return answering ? commands(id) : c.replies.commands(id); }});
        const auto first = look();
        // Stops here on an unexpected success, as the next lines read the error.
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error().code, "mountBusy");
        EXPECT_FALSE(first.error().outcomeUnknown);
        answering = true;
        // directory_ is deliberately not reset before this look: finding both parts now shows that
        // the failed look left no partial description behind.
        const auto again = discover();
        ASSERT_EQ(again.size(), 1u);
        EXPECT_TRUE(again[0].commands.has_value());
        EXPECT_TRUE(again[0].mcp.has_value());
    }
}

TEST_F(Discovery, AMountRunIsDescribedOnceUntilItChanges) {
    // Looks after the first ask the mount nothing; the same mount id under
    // another mount point is another run, described anew, and one a caller
    // met changed (forget) is asked again.
    const std::string zz = "0000000A";
    drive(zz, "/mnt/a", Replies{[&](const std::string& id) {
                                    return sql_reply(id, zz, sql_description(zz, instance_of('A'), mcp_allowed(zz, instance_of('A'))));
                                },
                                [&](const std::string& id) { return command_reply(id, zz, instance_of('A'), true); }});
    auto* mount = mounts_.back().get();
    // Three looks cost two requests in all, one for each question, both sent by the first look.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(discover().size(), 1u);
    EXPECT_EQ(mount->requests(), 2u);
    const std::string first_table = table_;
    table_.replace(table_.find("/mnt/a"), 6, "/mnt/b");
    const auto moved = discover();
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].mountPath, "/mnt/b");
    EXPECT_EQ(mount->requests(), 4u);
    // Drops what is kept for the run at /mnt/b, so the next look sends both questions again and
    // the count reaches 6.
    directory_->forget(moved[0]);
    ASSERT_EQ(discover().size(), 1u);
    EXPECT_EQ(mount->requests(), 6u);
    // Gone from the table: nothing listed, nothing asked.
    table_.clear();
    // An empty table is a success with an empty list, not an error.
    EXPECT_TRUE(discover().empty());
    EXPECT_EQ(mount->requests(), 6u);
}

TEST(MountCommandPlaces, CommandsBeyondThePlacesWaitTheirTurnWithinABound) {
    // COMMAND_PLACES commands at once on a mount, MAX_WAITING_COMMANDS more
    // wait (each at most the queue wait), and one beyond those is busy at once.
    namespace native = mount_sql::native;
    base::async::ManualClock clock;
    // Works without a socket directory because the test only takes places and never sends a
    // command. The queue wait of 30 seconds runs on the manual clock.
    native::MountDirectory directory(std::nullopt, {.clock = &clock, .queue_wait = std::chrono::seconds(30)});
    discovery::MountDescriptor mount;
    mount.zizirUr = "0000000A";
    boost::asio::io_context io;
    // A place stays taken as long as its permit lives, so keeping permits here is what fills the
    // mount.
    std::vector<base::async::SemaphorePermit> held;
    std::size_t busy = 0, placed = 0;
    // Runs whatever is ready and returns. The restart clears the stopped state that an earlier
    // poll leaves when it runs out of work.
    const auto pump = [&] {
        io.restart();
        io.poll();
    };
    // Starts one request for a place and lets it run until it has a place, is turned away or
    // waits. Pumping after each one makes them queue in the order of the calls.
    const auto take = [&] {
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                auto place = co_await directory.command_place(mount);
                if (place) {
                    ++placed;
                    held.push_back(std::move(*place));
                } else {
                    EXPECT_EQ(place.error().code, "mountBusy");
                    EXPECT_EQ(place.error().message,
                              "The Mount is busy, try again; the command was not sent; call run_command again");
                    ++busy;
                }
            },
            boost::asio::detached);
        pump();
    };
    // The first COMMAND_PLACES calls get a place, the next MAX_WAITING_COMMANDS queue up, and the
    // last one finds the queue full and is refused without any time passing.
    for (std::size_t i = 0; i < native::COMMAND_PLACES + native::MAX_WAITING_COMMANDS + 1; ++i) take();
    EXPECT_EQ(placed, native::COMMAND_PLACES);
    EXPECT_EQ(busy, 1u);
    // A place given back goes to the first waiter.
    held.erase(held.begin());
    pump();
    EXPECT_EQ(placed, native::COMMAND_PLACES + 1);
    // The rest wait no longer than the queue wait.
    clock.advance(std::chrono::seconds(30) - std::chrono::nanoseconds(1));
    pump();
    EXPECT_EQ(busy, 1u);
    clock.advance(std::chrono::nanoseconds(1));
    pump();
    // One call was refused at once and MAX_WAITING_COMMANDS - 1 have timed out now, since one
    // waiter had already got the freed place. With a queue of 8, that would be 1 + 7 = 8.
    EXPECT_EQ(busy, native::MAX_WAITING_COMMANDS);
    EXPECT_EQ(placed, native::COMMAND_PLACES + 1);
}

TEST(MountDescriptorReading, ChecksTable) {
    const std::string zz = "0000ABCD", inst = instance_of('9');
    const std::string pipe = "\\\\.\\pipe\\VODUZO.Sql." + zz + "." + inst;
    // Starts from a valid description and lays the changes over it: an existing key such as
    // "maxMessageBytes" is replaced, a new one such as "mcp" is added. Each case thus differs from
    // a good mount just where its name says.
    const auto description = [&](boost::json::object changes) {
        boost::json::object d{{"version", 1}, {"zizirUr", zz}, {"instanceId", inst}, {"pipe", pipe},
                              {"processId", 77}, {"maxMessageBytes", 65536}};
        for (auto& [k, v] : changes) d[k] = v;
        return boost::json::value(d);
    };
    const std::string mcp_pipe = "\\\\.\\pipe\\VODUZO.SqlMcp." + zz + "." + inst;
    const std::string command_pipe = "\\\\.\\pipe\\VODUZO.Command." + zz;
    // Takes the instance and process id as arguments so that a case can make either one disagree
    // with the description, whose process id is 77.
    const auto commands = [&](const std::string& instance, std::int64_t pid) {
        return boost::json::value(boost::json::object{{"version", 1}, {"zizirUr", zz}, {"instanceId", instance},
                                                      {"processId", pid}, {"allowed", true}, {"pipe", command_pipe}});
    };
    // Message sizes are accepted from 1024 to 2097152, both included. Some misfits don't cost the
    // mount its listing: mcp as an array, or commands of another instance. Others reject the whole
    // mount: commands set to null, or commands of another process. An empty SQL pipe is accepted
    // when there are commands to offer, but not when an mcp part stands beside them, even one that
    // isn't allowed.
    const struct {
        const char* name;
        boost::json::value d;
        bool listed;
    } cases[] = {
        {"plain", description({}), true},
        {"smallest frame", description({{"maxMessageBytes", 1024}}), true},
        {"largest frame", description({{"maxMessageBytes", 2097152}}), true},
        {"frame too large", description({{"maxMessageBytes", 2097153}}), false},
        {"process id beyond 32 bits", description({{"processId", 4294967296ll}}), false},
        {"lower-case id", description({{"zizirUr", "0000abcd"}}), false},
        {"another SQL pipe", description({{"pipe", "\\\\.\\pipe\\VODUZO.Sql.other"}}), false},
        {"mcp not allowed, no pipe", description({{"mcp", boost::json::object{{"version", 1}, {"allowed", false}}}}), true},
        {"mcp not allowed with a pipe",
         description({{"mcp", boost::json::object{{"version", 1}, {"allowed", false}, {"pipe", mcp_pipe}}}}), false},
        {"mcp as an array", description({{"mcp", boost::json::array{1, true, mcp_pipe}}}), true},
        {"commands of another instance", description({{"commands", commands(instance_of('8'), 77)}}), true},
        {"commands of another process", description({{"commands", commands(inst, 78)}}), false},
        {"commands null", description({{"commands", nullptr}}), false},
        {"no pipe but mcp", description({{"pipe", ""}, {"mcp", boost::json::object{{"version", 1}, {"allowed", false}}}, {"commands", commands(inst, 77)}}), false},
        {"no pipe, commands only", description({{"pipe", ""}, {"commands", commands(inst, 77)}}), true},
        {"no pipe, nothing else", description({{"pipe", ""}}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares acceptance alone; which parts an accepted description keeps is not checked
        // here.
        EXPECT_EQ(discovery::read_mount_descriptor(c.d, "t", "/m", "linux").has_value(), c.listed);
    }
}

// A whole stand-in drive, right or with one discovery reply wrong: what is
// listed of it.
TEST_F(Discovery, WhatADriveThatGetsOneReplyWrongIsListedWith) {
    // What to expect of the drive under one fault. When `listed` is false the other two flags are
    // not looked at.
    struct Case {
        std::string fault;
        bool listed;
        bool sql;       // its SQL-MCP pipe is offered
        bool commands;  // its command permission is known
    };
    // An over-long reply costs the mount just the part it would have described, while a command
    // reply with the wrong id drops the mount altogether. discover() still has to succeed then, so
    // the mount is left out and not reported as busy.
    for (const auto& c : std::vector<Case>{{"", true, true, true},
                                           {"info-too-long", true, false, true},
                                           {"command-info-too-long", true, true, false},
                                           {"command-wrong-id", false, false, false}}) {
        SCOPED_TRACE(c.fault);
        mount_sql_testing::DriveOptions options;
        options.fault = c.fault;
        // Empties the table so that the row of the previous case's drive is gone before the next
        // drive is put up.
        std::ofstream(root_ / "mountinfo").flush();
        directory_.reset();
        // Declared outside the inner block so that the list outlives the drive, which has to be
        // alive only while it is being asked.
        std::optional<std::vector<discovery::MountDescriptor>> found;
        {
            mount_sql_testing::StandInDrive drive((root_ / "sockets").string(), options,
                                                  (root_ / "mountinfo").string(), "/mnt/stand-in");
            table_ = slurp_table();
            found = discover();
        }
        ASSERT_EQ(found->size(), c.listed ? 1u : 0u);
        // An empty list has no front() to check.
        if (!c.listed) continue;
        const auto& m = found->front();
        // An mcp part can be present without a pipe, so both have to be there for the pipe to
        // count as offered.
        EXPECT_EQ(m.mcp.has_value() && m.mcp->pipe.has_value(), c.sql);
        EXPECT_EQ(m.commands.has_value(), c.commands);
        EXPECT_EQ(m.mountPath, "/mnt/stand-in");
        EXPECT_EQ(m.title, "Stand-in");
    }
}

}  // namespace
