// Terminals in real pseudo terminals: the user's shell running commands and
// a full-screen program, a resize the program sees, the exit, 100 MiB of
// output in bounded batches, stops of programs that ignore SIGHUP, and the
// stop of an application's terminals.
#include "fixture.hpp"

#include "desktop/src/sdk/terminal/service.hpp"

#include "base/async/task.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace sdk_processes_test {
namespace {

namespace fs = std::filesystem;
using namespace quovanta::sdk::terminal;
using quovanta_test::run;

// The permissions are a parameter so that a test can leave out "terminal:open". The service is
// declared last, since it is built from the package's registry and the sink.
struct Terminals {
    explicit Terminals(std::vector<std::string> permissions = {"process:run", "terminal:open"}) : package(permissions) {}
    Package package;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    ApplicationTerminalService service{package.registry(), sink};

    // An empty command stands for the user's shell. The size is given as columns, then rows.
    std::uint64_t start(std::string command = {}, std::vector<std::string> args = {}, std::string_view app = Package::id) {
        auto id = service.start_terminal(app, StartRequest{std::move(command), std::move(args), "key", 80, 24});
        EXPECT_TRUE(id) << id.error();
        // On failure the test is marked failed and goes on with 0, so no missing value is
        // dereferenced.
        return id.value_or(0);
    }
    // Looks the session up as the first application, so it cannot write to a terminal of the other
    // one. A failed ASSERT leaves only this helper, not the calling test.
    void write(std::uint64_t id, std::string_view bytes) {
        auto session = service.owned_session(Package::id, id);
        ASSERT_TRUE(session) << session.error();
        ASSERT_TRUE(ApplicationTerminalService::write_terminal(**session, bytes));
    }
    // Joins the output before searching, so text split between two batches is still found. It also
    // matches the terminal's echo of typed input, so a command must not contain the text it is
    // meant to produce.
    bool output_shows(std::string_view text) {
        return sink->wait_for([&](auto& e) { return RecordingSink::output_of(e).find(text) != std::string::npos; });
    }
    // The exit code of the terminal's "exit" event, once it came.
    std::string exit_code(std::uint64_t id) {
        std::string code;
        // The condition leaves the code it finds in the captured variable. Exits of other
        // terminals are passed over by their id, and the string stays empty if none comes in time.
        sink->wait_for([&](const std::vector<Event>& events) {
            for (const auto& e : events)
                if (field(e.payload, "kind") == "exit" && field(e.payload, "terminalId") == std::to_string(id))
                    code = field(e.payload, "code");
            return !code.empty();
        });
        return code;
    }
};

TEST(Terminal, UsersShellRunsCommandsAndAFullScreenProgram) {
    Terminals t;
    const auto id = t.start();
    EXPECT_EQ(id, 1u);
    // Typed once the shell has said it reads (its prompt): input that comes
    // while it still sets up its terminal may be dropped by it.
    ASSERT_TRUE(t.sink->wait_for([](auto& e) { return !RecordingSink::output_of(e).empty(); }));
    // The echoed command line holds "$((6*7))", so "sum=42" can only come from the shell having
    // run it. The "\r" is what the Enter key sends.
    t.write(id, "echo \"sum=$((6*7))\"\r");
    EXPECT_TRUE(t.output_shows("sum=42"));
    // The user's shell starts at home.
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    // The physical path is printed and compared with the canonical home, so a home reached through
    // a link matches too. The "\r" expected after it comes from the terminal's line ending and
    // shows that the path ends there.
    t.write(id, "echo \"at:$(pwd -P)\"\r");
    EXPECT_TRUE(t.output_shows("at:" + std::filesystem::canonical(home).string() + "\r")) << RecordingSink::output_of(t.sink->events());
    // `${NO_COLOR-unset}` prints "unset" only if the variable is absent; an empty one would print
    // nothing.
    t.write(id, "echo \"$TERM/$COLORTERM/${NO_COLOR-unset}\"\r");
    EXPECT_TRUE(t.output_shows("xterm-256color/truecolor/unset"));
    auto session = t.service.owned_session(Package::id, id);
    ASSERT_TRUE(session);
    // Zero rows are raised to one: stty prints rows before columns, hence "1 101" for a request of
    // 101 columns and 0 rows.
    ASSERT_TRUE(ApplicationTerminalService::resize_terminal(**session, 101, 0));
    t.write(id, "stty size\r");
    EXPECT_TRUE(t.output_shows("1 101"));
    // Gives the full-screen program enough rows for its header and list, after the single row
    // above.
    ASSERT_TRUE(ApplicationTerminalService::resize_terminal(**session, 120, 40));
    if (quovanta_test::have_program("top")) {
        // The shell's own line after it, so that the next input reaches the
        // shell, not the full-screen program still reading its keys.
        t.write(id, "top -n1; echo \"top-$((1+1))-done\"\r");
        // The full-screen program draws with escape sequences, over its rows.
        EXPECT_TRUE(t.output_shows("\x1b["));
        EXPECT_TRUE(t.output_shows("PID"));
        EXPECT_TRUE(t.output_shows("top-2-done"));
    }
    // Lets go of the test's own handle, so that it does not hold the session while the shell ends.
    session->reset();
    t.write(id, "exit 7\r");
    EXPECT_EQ(t.exit_code(id), "7");
    // Polled, as the session's removal need not coincide with the exit event.
    EXPECT_TRUE(quovanta_test::eventually_blocking([&] { return t.service.session_count() == 0; }));
    auto gone = t.service.owned_session(Package::id, id);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "terminal session is no longer running: 1");
    for (const auto& e : t.sink->events()) {
        EXPECT_EQ(e.name, "application://terminal");
        EXPECT_EQ(field(e.payload, "terminalKey"), "key");
    }
}

TEST(Terminal, RefusalsBeforeAnythingStarts) {
    Terminals t;
    Terminals without({"process:run"});
    t.package.script("tool", "exit 0");
    // Each row reaches one check. A key of blanks counts as empty, and a command of blanks counts
    // as none, which leaves its argument without a program. Paths that climb or are absolute fail
    // with the same text as for processes.
    struct Case {
        Terminals& terminals;
        std::string_view app;
        StartRequest request;
        std::string error;
    } cases[] = {
        {without, Package::id, {"", {}, "k", 80, 24}, "application dev.example.tools does not have permission terminal:open"},
        {t, Package::id, {"", {}, " \t", 80, 24}, "terminal key cannot be empty"},
        {t, Package::id, {"  ", {"-x"}, "k", 80, 24}, "terminal arguments require a command"},
        {t, Package::id, {"../tool", {}, "k", 80, 24}, "invalid application executable path: ../tool"},
        {t, Package::id, {"/bin/sh", {}, "k", 80, 24}, "invalid application executable path: /bin/sh"},
    };
    for (auto& c : cases) {
        auto started = c.terminals.service.start_terminal(c.app, c.request);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), c.error);
        // A refused start must leave no session behind.
        EXPECT_EQ(c.terminals.service.session_count(), 0u);
    }
    t.package.script("wait", "exec sleep 1000");
    const auto id = t.start("wait");
    // A running terminal of another owner and an id that was never given out are told apart by
    // their errors.
    auto foreign = t.service.owned_session(Package::other, id);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), "application does not own terminal " + std::to_string(id));
    auto never = t.service.owned_session(Package::id, 99);
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error(), "terminal session is no longer running: 99");
    // The program would sleep on for long after the test, so it is stopped here.
    run(t.service.stop_all_terminals());
}

TEST(Terminal, HundredMebibytesInBoundedBatches) {
    Terminals t;
    // Set before the start so that no output event is kept. The exit event still is, which
    // exit_code depends on.
    t.sink->count_output = true;
    constexpr std::size_t total = std::size_t(100) << 20;
    // Raw mode keeps the terminal from altering the stream, so the bytes counted equal the bytes
    // written: 100 * 1048576 = 104857600. tr turns the zeros into printable letters.
    t.package.script("flood", "stty raw -echo; head -c " + std::to_string(total) + " /dev/zero | tr '\\000' a");
    const auto id = t.start("flood");
    EXPECT_EQ(t.exit_code(id), "0");
    // Waits for the total to be reached; the equality after it then also catches bytes delivered
    // twice.
    EXPECT_TRUE(quovanta_test::eventually_blocking([&] { return t.sink->output_bytes() >= total; }));
    EXPECT_EQ(t.sink->output_bytes(), total);
    EXPECT_LE(t.sink->largest_output(), kTerminalBatch);
}

TEST(Terminal, StopsEndProgramsThatIgnoreHangUp) {
    Terminals t;
    const auto pid_file = t.package.root() / "pid";
    // Ignores the signals that could end it politely, leaving SIGKILL, which cannot be ignored.
    // "ready" comes after the trap and the pid file, so seeing it means that both are in place.
    t.package.script("stubborn", "trap '' HUP TERM INT; echo $$ > '" + pid_file.string() + "'; echo ready; while :; do sleep 1; done");
    const auto id = t.start("stubborn");
    ASSERT_TRUE(t.output_shows("ready"));
    const pid_t pid = std::stoi(quovanta_test::read_file(pid_file));
    auto session = t.service.owned_session(Package::id, id);
    ASSERT_TRUE(session);
    // Two stops at once: the later finds the end the first one saw.
    auto both = [&]() -> base::async::Awaitable<bool> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto first = base::async::spawn(ex, t.service.stop_session(*session));
        auto second = base::async::spawn(ex, t.service.stop_session(*session));
        auto a = co_await first.join();
        auto b = co_await second.join();
        // Each join yields a result that may be missing, so both its presence and its value are
        // checked.
        co_return a && *a && b && *b;
    };
    EXPECT_TRUE(run(both()));
    EXPECT_FALSE(quovanta_test::group_lives(pid));
    // 128 plus 9, the number of SIGKILL.
    EXPECT_EQ(t.exit_code(id), "137");
}

TEST(Terminal, StoppingAnApplicationStopsOnlyItsTerminals) {
    Terminals t;
    // An ignored signal stays ignored across exec, so sleep does not react to the hang-up either.
    t.package.script("wait", "trap '' HUP; exec sleep 1000");
    const auto program = t.start("wait");
    const auto shell = t.start();
    // A shell of the other application, which must outlive the stop of the first one's terminals.
    const auto foreign = t.start("", {}, Package::other);
    // The shell ends by its exit input, the program by the stop's kill.
    EXPECT_TRUE(run(t.service.stop_application_terminals(std::string(Package::id))));
    EXPECT_EQ(t.exit_code(shell), "0");
    EXPECT_EQ(t.exit_code(program), "137");
    EXPECT_TRUE(t.service.owned_session(Package::other, foreign));
    // Ends the remaining shell, which also leaves with code 0, and closes the service: the start
    // below is refused although the application is still registered with its permission.
    run(t.service.stop_all_terminals());
    EXPECT_EQ(t.exit_code(foreign), "0");
    auto refused = t.service.start_terminal(Package::id, StartRequest{"", {}, "k", 80, 24});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "application is shutting down");
}

}  // namespace
}  // namespace sdk_processes_test
