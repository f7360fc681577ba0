// Programs of an application's package: where they may come from, the
// environment a request adds, captured runs (their bounds, their stop),
// supervised runs and their "application://process" events.
#include "fixture.hpp"

#include "desktop/src/sdk/process.hpp"

#include "base/async/task.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <signal.h>
#include <unistd.h>

namespace sdk_processes_test {
namespace {

namespace fs = std::filesystem;
using namespace quovanta::sdk::programs;
using quovanta_test::run;

// Each request runs against one package on disk, and its outcome is reduced to a string, either
// the path below the main folder or the error, so that one comparison serves both.
TEST(ProgramResolution, OnlyProgramsInsideThePackage) {
    Package package;
    const auto tool = package.script("tool", "exit 0");
    package.script("bin/helper-x86_64-unknown-linux-gnu.sh", "exit 0");
    // A directory has the requested name while the program carries the platform suffix: asking for
    // "folder" must pass over the directory and find the suffixed file.
    fs::create_directories(package.main() / "folder");
    package.script("folder-x86_64-unknown-linux-gnu", "exit 0");
    quovanta_test::write_file(package.outside() / "elsewhere", "#!/bin/sh\n");
    // Two links inside the main folder: this one leads out of the package and is refused, the next
    // leads to a program within it and resolves to that program's own path.
    fs::create_symlink(package.outside() / "elsewhere", package.main() / "linked");
    fs::create_symlink(tool, package.main() / "alias");

    // The paths with ".." are refused even where they would lead back to the existing tool, and a
    // backslash counts as a separator there. "$HOME" is taken as a literal folder name, not
    // expanded, so that case ends as a missing file.
    struct Case {
        std::string file;
        std::string expected;  // a path below the main folder, or the error text
    } cases[] = {
        {"tool", "tool"},
        {"./tool", "tool"},
        {"alias", "tool"},
        {"bin/helper.sh", "bin/helper-x86_64-unknown-linux-gnu.sh"},
        {"folder", "folder-x86_64-unknown-linux-gnu"},
        {"", "invalid application executable path: "},
        {"../package/dist/tool", "invalid application executable path: ../package/dist/tool"},
        {"bin/../tool", "invalid application executable path: bin/../tool"},
        {"..\\tool", "invalid application executable path: ..\\tool"},
        {"/bin/sh", "invalid application executable path: /bin/sh"},
        {"$HOME/tool", "application executable does not exist at " + (package.main() / "$HOME/tool").string()},
        {"missing", "application executable does not exist at " + (package.main() / "missing").string()},
        {"linked", "application executable escapes its package"},
    };
    for (const auto& c : cases) {
        auto resolved = resolve_executable(package.registry(), Package::id, c.file);
        const std::string got = resolved ? resolved->lexically_relative(package.main()).string() : resolved.error();
        EXPECT_EQ(got, c.expected) << c.file;
    }
    // The file name is one that exists in a registered package, so the refusal can only come from
    // the id.
    auto unknown = resolve_executable(package.registry(), "dev.example.absent", "tool");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "application package is not registered");
}

TEST(ProgramEnvironment, NamesAndValuesThatTheSystemCannotCarry) {
    // An entry reaches a program as NAME=value ended by a null byte. A name "A=B" would therefore
    // be read as A, and a null byte would cut the entry short. An empty value is fine, an empty
    // name is not. The strings with a null byte are given their length 3, as the literal alone
    // would end after its first character.
    struct Case {
        EnvironmentPairs env;
        std::string error;  // empty: accepted
    } cases[] = {
        {{{"NAME", "value"}, {"EMPTY", ""}}, ""},
        {{{"", "x"}}, "invalid process environment variable name: "},
        {{{"A=B", "x"}}, "invalid process environment variable name: A=B"},
        {{{std::string("A\0B", 3), "x"}}, "invalid process environment variable name: " + std::string("A\0B", 3)},
        {{{"OK", std::string("a\0b", 3)}}, "process environment variable OK contains a null byte"},
    };
    for (const auto& c : cases) {
        auto checked = validate_environment(c.env);
        EXPECT_EQ(checked ? std::string() : checked.error(), c.error);
    }
}

// Members are built in this order and destroyed in reverse: the service needs the sink at its
// construction, and goes before the sink and the package do.
struct Service {
    Package package;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    ApplicationProcessService service{sink, quovanta_test::runtime().executor()};
    fs::path program(const std::string& name, const std::string& body) {
        package.script(name, body);
        // The result is dereferenced unchecked, so the name must be one that resolves. The service
        // calls take this resolved path, not the name.
        return *resolve_executable(package.registry(), Package::id, name);
    }
};

TEST(ProcessCapture, OutputCodeAndEnvironment) {
    Service s;
    // Byte 0377 (0xFF) never occurs in valid UTF-8, which puts the JSON conversion to the test.
    // The greeting reaches the output only if the added variable reaches the program.
    const auto program = s.program("report", R"(printf 'out:%s' "$GREETING"; printf '\377err' >&2; exit 3)");
    auto capture = run(s.service.capture(std::string(Package::id), program, {}, {{"GREETING", "hello"}}));
    // A nonzero exit is still a completed capture: the code 3 arrives in the value, not as an
    // error.
    ASSERT_TRUE(capture) << capture.error();
    EXPECT_EQ(capture->stdout_text, "out:hello");
    EXPECT_EQ(capture->code, 3);
    // The invalid byte comes out as U+FFFD, the three bytes EF BF BD. The literal is split before
    // "err" because the "e" would otherwise be read as another hex digit of \xBD.
    EXPECT_EQ(capture->to_json(), "{\"stdout\":\"out:hello\",\"stderr\":\"\xEF\xBF\xBD" "err\",\"code\":3,\"success\":false}");
}

TEST(ProcessCapture, AStreamBeyondItsBoundEndsTheProgram) {
    Service s;
    const auto pid_file = s.package.root() / "pid";
    // The script writes its pid, then 300000 bytes against a bound of 200000, then sleeps. Were
    // the program not ended at the bound, the capture would wait for the long sleep.
    const auto program = s.program("flood", "echo $$ > '" + pid_file.string() + "'; head -c 300000 /dev/zero; sleep 1000");
    auto capture = run(s.service.capture(std::string(Package::id), program, {}, {}, 200000));
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error(), "process capture output exceeds 200000 bytes on stdout");
    const pid_t pid = std::stoi(quovanta_test::read_file(pid_file));
    // The shell's pid serves as a process group id here, so the check also covers the children it
    // started, such as sleep.
    EXPECT_FALSE(quovanta_test::group_lives(pid));
}

// Starts a capture for each of the two applications, then, once both
// programs run, stops the first application (or everything); the first
// capture's outcome.
base::async::Awaitable<std::expected<Capture, std::string>> stopped_capture(Service& s, fs::path program,
                                                                            fs::path started, bool shutdown) {
    auto ex = co_await boost::asio::this_coro::executor;
    const fs::path other_started = started.string() + "-other";
    // Left over from an earlier round, this marker would make the wait below succeed before the
    // second program runs; the caller removes the first marker.
    fs::remove(other_started);
    // Both captures are spawned rather than awaited, since neither ends by itself in reasonable
    // time and the stop has to come while they run. Each program touches the file named by its
    // first argument.
    auto capture = base::async::spawn(ex, s.service.capture(std::string(Package::id), program, {started.string()}, {}));
    auto other =
        base::async::spawn(ex, s.service.capture(std::string(Package::other), program, {other_started.string()}, {}));
    auto exists = [&] { return fs::exists(started) && fs::exists(other_started); };
    if (!co_await quovanta_test::eventually(exists)) co_return std::unexpected(std::string("never started"));
    if (shutdown) {
        // Stopping everything must end the second application's capture too, with the same error
        // as the first one's.
        co_await s.service.stop_all();
        auto ended = co_await other.join();
        EXPECT_EQ(ended->error(), "process capture was stopped");
    } else {
        // Stops the first application only, so the second needs a stop of its own: its join would
        // otherwise wait out the long sleep.
        EXPECT_TRUE(co_await s.service.stop_application(std::string(Package::id)));
        co_await s.service.stop_application(std::string(Package::other));
        (void)co_await other.join();
    }
    auto result = co_await capture.join();
    co_return std::move(*result);
}

TEST(ProcessCapture, EndsWithItsApplicationAndWithTheShutdown) {
    Service s;
    const auto started = s.package.root() / "started";
    // The touch tells the test that the program runs; exec then puts sleep in the shell's place,
    // leaving one process to end.
    const auto program = s.program("wait", "touch \"$1\"; exec sleep 1000");
    // The shutdown round has to come last: the service accepts no capture after it, as the refusal
    // below shows.
    for (bool shutdown : {false, true}) {
        fs::remove(started);
        auto capture = run(stopped_capture(s, program, started, shutdown));
        ASSERT_FALSE(capture);
        EXPECT_EQ(capture.error(), "process capture was stopped");
    }
    // Once shut down, a capture does not run at all.
    auto refused = run(s.service.capture(std::string(Package::id), program, {started.string()}, {}));
    EXPECT_FALSE(refused);
}

TEST(SupervisedProcess, EventsInputStopAndOwnership) {
    Service s;
    // Says it is ready, answers each line, and leaves its loop only at the end of its input, so a
    // gentle stop lets it reach its own exit.
    const auto program = s.program("echoer", "printf 'ready\\n'; while read line; do echo \"got:$line\"; done; exit 5");
    const std::string app(Package::id);
    auto id = run(s.service.start(app, program, {}, {}));
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(*id, 1u);
    // Any event will do here; it shows that the program has begun to deliver before input is
    // written.
    ASSERT_TRUE(s.sink->wait_for([](auto& e) { return !e.empty(); }));
    // The id alone gives no access: another registered application is refused although the process
    // runs.
    auto other = run(s.service.write(std::string(Package::other), *id, "x\n"));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "application does not own process 1");
    ASSERT_TRUE(run(s.service.write(app, *id, "one\n")));
    // Searches the joined output, as the answer may be split over several events.
    ASSERT_TRUE(s.sink->wait_for([](auto& e) { return RecordingSink::output_of(e).find("got:one") != std::string::npos; }));
    // End of input: the program exits by itself with its code.
    auto exited = [&](const std::vector<Event>& events) { return has_kind(events, "exit"); };
    auto input = run(s.service.stop(app, *id));
    ASSERT_TRUE(input) << input.error();
    // The output is compared only after the exit event, when the program can write no more.
    ASSERT_TRUE(s.sink->wait_for(exited));
    for (const auto& e : s.sink->events()) {
        EXPECT_EQ(e.name, "application://process");
        EXPECT_EQ(field(e.payload, "applicationId"), app);
        EXPECT_EQ(field(e.payload, "processId"), "1");
    }
    EXPECT_EQ(s.sink->output(), "ready\ngot:one\n");
    // Once ended, the process is no longer owned by anyone, so its former owner gets the error
    // that a stranger got above.
    auto again = run(s.service.stop(app, *id));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "application does not own process 1");
}

TEST(SupervisedProcess, RemovalAndShutdown) {
    Service s;
    // Ends once its input closes, as the supervisor's stop does.
    const auto program = s.program("idle", "while read line; do :; done");
    const std::string app(Package::id);
    auto first = run(s.service.start(app, program, {}, {}));
    // The same program under the other application, to show that stopping one application leaves
    // the other's process taking input.
    auto second = run(s.service.start(std::string(Package::other), program, {}, {}));
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(run(s.service.stop_application(app)));
    EXPECT_FALSE(run(s.service.write(app, *first, "x")));
    EXPECT_TRUE(run(s.service.write(std::string(Package::other), *second, "x")));
    // From here on a start is refused, even for an application that started programs before;
    // stop_all then ends the second process.
    run(s.service.mark_shutting_down());
    auto refused = run(s.service.start(app, program, {}, {}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "application is shutting down");
    run(s.service.stop_all());
    // Exactly one exit event for each of the two processes: one from the application's stop, one
    // from the general stop. A duplicate would make the count miss 2.
    auto exits = [](const std::vector<Event>& events) {
        int n = 0;
        for (const auto& e : events) n += field(e.payload, "kind") == "exit";
        return n == 2;
    };
    EXPECT_TRUE(s.sink->wait_for(exits));
}

TEST(DetachedProcess, StartedAndLeftAlone) {
    Service s;
    // Nothing waits for a detached program, so a file it creates is the evidence that it ran.
    const auto marker = s.package.root() / "ran";
    const auto program = s.program("once", "touch \"$1\"");
    auto started = run(s.service.start_detached(std::string(Package::id), program, {marker.string()}, {}));
    ASSERT_TRUE(started) << started.error();
    EXPECT_NE(started->find("\"detached\":true"), std::string::npos);
    // Polled, because the start may return before the program has reached its touch.
    EXPECT_TRUE(quovanta_test::eventually_blocking([&] { return fs::exists(marker); }));
}

}  // namespace
}  // namespace sdk_processes_test
