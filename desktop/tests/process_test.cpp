// The process manager and supervisor on real children (the fake subsystem
// and /bin/sh), every budget on a ManualClock.
#include "support.hpp"

#include "desktop/src/system/process/manager.hpp"
#include "desktop/src/system/process/opener.hpp"
#include "desktop/src/system/process/supervisor.hpp"

#include "platform/src/process/child.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <mutex>

namespace process_test {
namespace {

using namespace quovanta::process;
using namespace quovanta_test;
using base::async::Awaitable;

ProcessSpec fake(std::vector<std::string> args) {
    ProcessSpec spec;
    spec.program = fake_subsystem();
    spec.arguments = std::move(args);
    spec.stop_line = "{\"event\":\"stop\"}\n";
    return spec;
}

ProcessSpec shell(std::string script) {
    ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.arguments = {"-c", std::move(script)};
    return spec;
}

ReadinessProbe json_ready(base::async::Duration timeout = std::chrono::seconds(30)) {
    return ReadinessProbe{timeout, ReadinessProbe::Kind::JsonEvent, "ready"};
}

// Every event of a process until its observer closes.
Awaitable<std::vector<ProcessEvent>> collect(ObserverReceiver& rx) {
    std::vector<ProcessEvent> out;
    while (auto e = co_await rx.recv()) out.push_back(std::move(*e));
    co_return out;
}

std::vector<ProcessState> states(const std::vector<ProcessEvent>& events) {
    std::vector<ProcessState> out;
    for (const auto& e : events)
        if (e.kind == ProcessEvent::Kind::State) out.push_back(e.state);
    return out;
}

std::string output_of(const std::vector<ProcessEvent>& events, ProcessEvent::Kind kind) {
    std::string out;
    for (const auto& e : events)
        if (e.kind == kind) out += e.bytes;
    return out;
}

std::string stdout_of(const std::vector<ProcessEvent>& events) { return output_of(events, ProcessEvent::Kind::Stdout); }

// What `seq 1 n` writes.
std::string seq_text(int n) {
    std::string out;
    for (int i = 1; i <= n; ++i) out += std::to_string(i) + "\n";
    return out;
}

// Every event until the observer closes, and the most output bytes it held
// untaken at any take.
struct Collected {
    std::vector<ProcessEvent> events;
    std::size_t most_held = 0;
};

Awaitable<Collected> collect_measuring(ObserverReceiver& rx) {
    Collected out;
    for (;;) {
        out.most_held = std::max(out.most_held, rx.held_output_bytes());
        auto e = co_await rx.recv();
        if (!e) break;
        out.events.push_back(std::move(*e));
    }
    co_return out;
}

using K = ProcessState::Kind;

TEST(ReadinessProbe, LinesThatCountAsReady) {
    const ReadinessProbe json = json_ready();
    const ReadinessProbe exact{std::chrono::seconds(1), ReadinessProbe::Kind::ExactLine, "OK"};
    struct Row {
        const ReadinessProbe* probe;
        std::string_view line;
        bool ready;
    } rows[] = {
        {&json, R"({"event":"ready"})", true},
        {&json, R"(   {"event":"ready","x":1}  )", true},
        {&json, R"({"event":"ready"} x)", false},
        {&json, R"(["ready"])", false},
        {&json, R"({"event":1})", false},
        {&json, "{\"event\":\"ready\xff\"}", false},
        {&exact, "OK", true},
        {&exact, " OK", false},
        {&exact, "OK ", false},
    };
    for (const auto& r : rows) EXPECT_EQ(line_passes(*r.probe, r.line), r.ready) << r.line;
}

TEST(ReadinessProbe, TheStartUpWaitsLinesAcrossChunksAndOverTheBound) {
    // A bound of 8 bytes; "OK" is the ready line. Each chunk list is fed in
    // order: the index of the chunk that made the wait ready, or -1.
    const ReadinessProbe exact{std::chrono::seconds(1), ReadinessProbe::Kind::ExactLine, "OK"};
    struct Row {
        const char* what;
        std::vector<std::string_view> chunks;
        int ready_at;
    } rows[] = {
        {"a line in one chunk", {"OK\n"}, 0},
        {"a line across chunks", {"O", "K", "\r\n"}, 2},
        {"lines before it", {"a\nb\nOK\nc"}, 0},
        {"no line feed yet", {"OK"}, -1},
        {"a line of exactly the bound", {"12345678\nOK\n"}, 0},
        {"a line over the bound, then the ready line", {"123456789\nOK\n"}, 0},
        {"a line over the bound across chunks is skipped to its end", {"12345", "6789", "OK\n", "OK\n"}, 3},
        {"the skipped line's end in a chunk of its own", {"123456789", "\n", "OK\n"}, 2},
        {"a line that reaches the bound only with its earlier chunks", {"OK", "OK", "OK", "OK", "OK\n", "OK\n"}, 5},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        ReadyLines lines(8);
        int ready_at = -1;
        for (std::size_t i = 0; i < r.chunks.size() && ready_at < 0; ++i) {
            if (lines.feed(r.chunks[i], exact)) ready_at = static_cast<int>(i);
            EXPECT_LE(lines.buffered(), 8u);
        }
        EXPECT_EQ(ready_at, r.ready_at);
    }
}

TEST(ProcessManager, ReportsOutputAndExitOfAShortChild) {
    run([]() -> Awaitable<void> {
        ProcessManager manager;
        auto [observer, rx] = observer_queue();
        auto id = co_await manager.spawn_supervised_process(shell("printf a; exit 0"), observer);
        observer = {};
        CO_ASSERT(id.has_value());
        auto events = co_await collect(rx);
        EXPECT_EQ(stdout_of(events), "a");
        auto s = states(events);
        CO_ASSERT(s.size() == 2);
        EXPECT_EQ(s[0].kind, K::Running);
        EXPECT_EQ(s[1], ProcessState::exited(0));
        // An ended process stays registered with its terminal state.
        EXPECT_TRUE(manager.contains(*id));
        EXPECT_TRUE((co_await manager.wait_for_terminal_state(*id)).has_value());
    }());
}

TEST(ProcessManager, ChunksAreAtMostFourKibibytes) {
    // Reads of many chunks and short ones (the last piece of a read, a
    // read of a few bytes): every byte comes through once and in order.
    run([]() -> Awaitable<void> {
        ProcessManager manager;
        auto [observer, rx] = observer_queue();
        auto id = co_await manager.spawn_supervised_process(shell("seq 1 3000; echo tail"), observer);
        observer = {};
        CO_ASSERT(id.has_value());
        auto events = co_await collect(rx);
        std::size_t chunks = 0;
        for (const auto& e : events) {
            if (e.kind != ProcessEvent::Kind::Stdout) continue;
            EXPECT_LE(e.bytes.size(), 4096u);
            ++chunks;
        }
        std::string expected;
        for (int i = 1; i <= 3000; ++i) expected += std::to_string(i) + "\n";
        expected += "tail\n";
        EXPECT_EQ(stdout_of(events), expected);
        EXPECT_GE(chunks, 4u);
    }());
}

TEST(ProcessManager, QueuedInputReachesTheChildWholeAndInOrder) {
    // Buffers of many sizes, some larger than a pipe holds, queued faster
    // than the child reads: written together where they can be, never
    // reordered, cut or lost.
    run([]() -> Awaitable<void> {
        std::vector<std::string> buffers;
        std::string expected;
        for (int i = 0; i < 300; ++i) {
            buffers.emplace_back(static_cast<std::size_t>(i * 7919 % 40000 + 1), static_cast<char>('a' + i % 26));
            if (i % 50 == 0) buffers.back().append(300000, '#');
            expected += buffers.back();
        }
        ProcessManager manager;
        auto [observer, rx] = observer_queue();
        auto id = co_await manager.spawn_supervised_process(shell("head -c " + std::to_string(expected.size())), observer);
        observer = {};
        CO_ASSERT(id.has_value());
        auto sender = manager.stdin_sender(*id);
        CO_ASSERT(sender.has_value());
        for (auto& b : buffers) CO_ASSERT((co_await sender->send(std::move(b))).has_value());
        auto events = co_await collect(rx);
        const std::string out = stdout_of(events);
        EXPECT_EQ(out.size(), expected.size());
        EXPECT_TRUE(out == expected);
        EXPECT_EQ(states(events).back(), ProcessState::exited(0));
    }());
}

TEST(InputQueue, ABoundedSendWaitsForAPlaceUntilItsBudgetEnds) {
    // A full queue: a bounded send waits for a place (one sleeper on the
    // clock for its budget) and goes once one is given back; with none it
    // fails at its budget's end exactly, the queue as it was; a queue closed
    // meanwhile fails it at once. Nothing stays asleep on the clock.
    run([]() -> Awaitable<void> {
        base::async::ManualClock clock;
        auto [sender, receiver] = input_queue(2);
        auto& real = base::async::steady_clock();
        const auto budget = std::chrono::seconds(5);
        CO_ASSERT((co_await sender.send_within(clock, budget, "a")).has_value());
        CO_ASSERT((co_await sender.send_within(clock, budget, "b")).has_value());
        EXPECT_EQ(clock.sleepers(), 0u);  // with room, no timer

        auto third = base::async::spawn(runtime().executor(), sender.send_within(clock, budget, "c"));
        CO_WAIT_UNTIL(clock.sleepers() == 1);
        clock.advance(std::chrono::seconds(4));
        co_await real.sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(third.is_finished());
        auto first = receiver.try_recv_holding();  // its place goes back with it
        CO_ASSERT(first.has_value());
        EXPECT_EQ(first->bytes, "a");
        first.reset();
        auto sent = co_await third.join();
        CO_ASSERT(sent.has_value());
        EXPECT_TRUE(sent->has_value());
        CO_WAIT_UNTIL(clock.sleepers() == 0);

        auto fourth = base::async::spawn(runtime().executor(), sender.send_within(clock, budget, "d"));
        CO_WAIT_UNTIL(clock.sleepers() == 1);
        clock.advance(std::chrono::milliseconds(4999));
        co_await real.sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(fourth.is_finished());
        clock.advance(std::chrono::milliseconds(1));
        auto timed_out = co_await fourth.join();
        CO_ASSERT(timed_out.has_value());
        CO_ASSERT(!timed_out->has_value());
        EXPECT_EQ(timed_out->error()->display(), "process stdin stayed full");
        EXPECT_EQ(clock.sleepers(), 0u);
        auto second = receiver.try_recv_holding();
        CO_ASSERT(second.has_value());
        EXPECT_EQ(second->bytes, "b");
        auto third_line = receiver.try_recv_holding();
        CO_ASSERT(third_line.has_value());
        EXPECT_EQ(third_line->bytes, "c");
        EXPECT_FALSE(receiver.try_recv_holding().has_value());

        auto fifth = base::async::spawn(runtime().executor(), sender.send_within(clock, budget, "e"));
        CO_WAIT_UNTIL(clock.sleepers() == 1);
        receiver.close();
        auto closed = co_await fifth.join();
        CO_ASSERT(closed.has_value());
        CO_ASSERT(!closed->has_value());
        EXPECT_EQ(closed->error()->display(), "process stdin is closed");
        CO_WAIT_UNTIL(clock.sleepers() == 0);
    }());
}

TEST(InputQueue, LinesSentTogetherTakeAPlaceEachAndGoAsFarAsPlacesLast) {
    // Five whole lines into a queue of three places: the first three go as
    // one buffer holding three places, the rest find none and stay; each
    // place given back lets one more line go, and a buffer written whole
    // leaves with the lines.
    auto [sender, receiver] = input_queue(3);
    std::string lines = "a\nbb\nccc\ndddd\neeeee\n";
    const std::vector<std::size_t> ends{2, 5, 9, 14, 20};
    auto first = sender.send_lines_at_once(lines, ends);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, 3u);
    EXPECT_EQ(lines, "a\nbb\nccc\ndddd\neeeee\n");
    auto none = sender.send_lines_at_once(lines, ends, 3);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, 0u);
    auto held = receiver.try_recv_holding();
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->bytes, "a\nbb\nccc\n");
    EXPECT_EQ(held->places.count(), 3u);
    held->places.split(1).reset();
    auto fourth = sender.send_lines_at_once(lines, ends, 3);
    ASSERT_TRUE(fourth.has_value());
    EXPECT_EQ(*fourth, 1u);
    held.reset();
    auto fifth = sender.send_lines_at_once(lines, ends, 4);
    ASSERT_TRUE(fifth.has_value());
    EXPECT_EQ(*fifth, 1u);
    auto d = receiver.try_recv_holding();
    auto e = receiver.try_recv_holding();
    ASSERT_TRUE(d.has_value() && e.has_value());
    EXPECT_EQ(d->bytes, "dddd\n");
    EXPECT_EQ(e->bytes, "eeeee\n");
    EXPECT_FALSE(receiver.try_recv_holding().has_value());

    // All of them from the first, with room for all: the text itself goes.
    d.reset();
    e.reset();
    std::string three = "x\ny\nz\n";
    auto whole = sender.send_lines_at_once(three, std::vector<std::size_t>{2, 4, 6});
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(*whole, 3u);
    auto all = receiver.try_recv_holding();
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->bytes, "x\ny\nz\n");
    EXPECT_EQ(all->places.count(), 3u);
    receiver.close();
    EXPECT_FALSE(sender.send_lines_at_once(three, std::vector<std::size_t>{2}).has_value());
}

TEST(ProcessManager, AProgramThatCannotStartLeavesNothing) {
    run([]() -> Awaitable<void> {
        ProcessManager manager;
        auto [observer, rx] = observer_queue();
        ProcessSpec spec;
        spec.program = "/nonexistent/program";
        auto id = co_await manager.spawn_supervised_process(spec, observer);
        observer = {};
        CO_ASSERT(!id.has_value());
        EXPECT_EQ(id.error().kind(), ProcessManagerError::Kind::Io);
        EXPECT_NE(id.error().display().find("No such file or directory (os error 2)"), std::string::npos)
            << id.error().display();
        auto s = states(co_await collect(rx));
        CO_ASSERT(s.size() == 1);
        EXPECT_EQ(s[0].kind, K::Failed);
        EXPECT_EQ(manager.size(), 0u);
    }());
}

// A caller that checked a program on its descriptor runs that file: a name
// replaced after the check (by a program that says "swapped") runs nothing
// else, for a program and for a script alike.
TEST(ProcessManager, TheFileOfTheGivenDescriptorRunsWhateverItsNameNamesByThen) {
    TempDir dir;
    const std::filesystem::path name = dir.path() / "prog";
    const struct {
        const char* kind;
        std::function<void()> make;
        std::string output;
    } rows[] = {
        {"a program", [&] { std::filesystem::copy_file("/bin/echo", name); }, "checked\n"},
        {"a script", [&] { write_file(name, "#!/bin/sh\nprintf 'script %s' \"$1\"\n"); }, "script checked"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.kind);
        std::filesystem::remove(name);
        row.make();
        std::filesystem::permissions(name, std::filesystem::perms::owner_all);
        auto file = std::make_shared<const base::UniqueFd>(::open(name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        ASSERT_GE(file->get(), 0);
        write_file(dir.path() / "swapped", "#!/bin/sh\nprintf swapped\n");
        std::filesystem::permissions(dir.path() / "swapped", std::filesystem::perms::owner_all);
        std::filesystem::rename(dir.path() / "swapped", name);
        run([&]() -> Awaitable<void> {
            ProcessManager manager;
            auto [observer, rx] = observer_queue();
            ProcessSpec spec;
            spec.program = name.string();
            spec.program_file = file;
            spec.arguments = {"checked"};
            auto id = co_await manager.spawn_supervised_process(spec, observer);
            observer = {};
            CO_ASSERT(id.has_value());
            auto events = co_await collect(rx);
            EXPECT_EQ(stdout_of(events), row.output);
            auto s = states(events);
            CO_ASSERT(!s.empty());
            EXPECT_EQ(s.back(), ProcessState::exited(0));
        }());
    }
}

TEST(ProcessManager, ZeroCapacityUsesNoId) {
    run([]() -> Awaitable<void> {
        ProcessManager manager;
        ProcessSpec spec = shell("exit 0");
        spec.stdin_capacity = 0;
        auto refused = co_await manager.spawn_supervised_process(spec);
        CO_ASSERT(!refused.has_value());
        EXPECT_EQ(refused.error().display(), "channel capacity must be greater than zero");
        auto id = co_await manager.spawn_supervised_process(shell("exit 0"));
        CO_ASSERT(id.has_value());
        EXPECT_EQ(*id, 1u);
        // The counter wraps past the largest id to 1.
        manager.set_next_id(std::numeric_limits<ProcessId>::max());
        auto last = co_await manager.spawn_supervised_process(shell("exit 0"));
        auto wrapped = co_await manager.spawn_supervised_process(shell("exit 0"));
        CO_ASSERT(last && wrapped);
        EXPECT_EQ(*last, std::numeric_limits<ProcessId>::max());
        EXPECT_EQ(*wrapped, 1u);
        co_await manager.stop_all();
    }());
}

TEST(ProcessManager, ReadinessFormsThatPassAndThatFail) {
    struct Row {
        std::vector<std::string> args;
        bool ready;
    } rows[] = {
        {{"--ready", "split"}, true},
        {{"--ready", "crlf"}, true},
        {{"--ready", "normal", "--ready-after", "20"}, true},
    };
    for (const auto& row : rows) {
        run([&]() -> Awaitable<void> {
            ProcessManager manager;
            ProcessSpec spec = fake(row.args);
            spec.readiness = json_ready();
            auto id = co_await manager.spawn_supervised_process(spec);
            EXPECT_EQ(id.has_value(), row.ready) << row.args[1];
            if (id) {
                // The backlog holds Running and every chunk up to the ready line.
                const auto* entry = manager.find(*id);
                CO_ASSERT(entry);
                std::string out;
                for (const auto& e : entry->backlog)
                    if (e.kind == ProcessEvent::Kind::Stdout) out += e.bytes;
                EXPECT_NE(out.find("\"event\":\"ready\""), std::string::npos);
            }
            co_await manager.stop_all();
        }());
    }
}

TEST(ProcessManager, ReadyOnStandardErrorTimesOutThenTheChildIsStopped) {
    run([]() -> Awaitable<void> {
        base::async::ManualClock clock;
        ProcessManager manager(clock);
        ProcessSpec spec = fake({"--ready", "stderr"});
        spec.readiness = json_ready(std::chrono::seconds(5));
        auto spawn = base::async::spawn(base::async::unstranded(co_await boost::asio::this_coro::executor),
                                        manager.spawn_supervised_process(spec));
        CO_ASSERT(co_await advance_when_asleep(clock, std::chrono::seconds(5)));
        auto id = co_await spawn.join();
        CO_ASSERT(id.has_value());
        CO_ASSERT(!id->has_value());
        EXPECT_EQ(id->error().display(), "process 1 did not become ready in time");
        EXPECT_EQ(manager.size(), 0u);
    }());
}

TEST(ProcessManager, MuchOutputBeforeTheReadyLineLosesNothingAndKeepsWithinTheLineBound) {
    // 2 MB before the ready line: the bounded event queue (128) fills at
    // once, and its drops once took the ready line, so the child never
    // became ready; the backlog holds it all. A line of 40 MB without a line
    // feed until its end: the wait held it whole (and the backlog a copy), so
    // that `cat /dev/zero` grew both for as long as the start-up budget; its
    // end is found, the ready line after it still counts, and the backlog
    // keeps at most the line bound.
    for (const std::size_t bytes : {std::size_t{2000000}, std::size_t{40000000}}) {
        SCOPED_TRACE(bytes);
        // The size goes in as an argument: it is then part of the coroutine.
        run([](std::size_t size) -> Awaitable<void> {
            ProcessManager manager;
            ProcessSpec spec = shell("head -c " + std::to_string(size) +
                                     " /dev/zero | tr '\\0' x; echo; echo '{\"event\":\"ready\"}'; read line");
            spec.stop_line = "stop\n";
            spec.readiness = json_ready();
            auto id = co_await manager.spawn_supervised_process(spec);
            CO_ASSERT(id.has_value());
            const auto* entry = manager.find(*id);
            CO_ASSERT(entry != nullptr);
            std::string out;
            for (const auto& e : entry->backlog)
                if (e.kind == ProcessEvent::Kind::Stdout) out += e.bytes;
            if (size <= kMaxOutputLine) {
                EXPECT_EQ(out, std::string(size, 'x') + "\n{\"event\":\"ready\"}\n");
            } else {
                EXPECT_LE(out.size(), kMaxOutputLine);
                EXPECT_GT(out.size(), 0u);
            }
            EXPECT_TRUE((co_await manager.wait_for_terminal_state(*id)).has_value());
        }(bytes));
    }
}

TEST(ProcessManager, AChildThatExitsBeforeReady) {
    run([]() -> Awaitable<void> {
        ProcessManager manager;
        auto [observer, rx] = observer_queue();
        ProcessSpec spec = fake({"--exit-before-ready", "3"});
        spec.readiness = json_ready();
        auto id = co_await manager.spawn_supervised_process(spec, observer);
        observer = {};
        CO_ASSERT(!id.has_value());
        EXPECT_EQ(id.error().display(), "process 1 exited before becoming ready");
        EXPECT_EQ(manager.size(), 0u);
        auto s = states(co_await collect(rx));
        CO_ASSERT(!s.empty());
        EXPECT_EQ(s.back(), ProcessState::exited(3));
    }());
}

TEST(ProcessManager, StopWritesTheStopLineAndTheChildEndsWithItsCode) {
    run([]() -> Awaitable<void> {
        ProcessManager manager;
        auto [observer, rx] = observer_queue();
        ProcessSpec spec = fake({"--exit-code", "7"});
        spec.readiness = json_ready();
        auto id = co_await manager.spawn_supervised_process(spec, observer);
        observer = {};
        CO_ASSERT(id.has_value());
        CO_ASSERT((co_await manager.wait_for_terminal_state(*id)).has_value());
        auto events = co_await collect(rx);
        auto s = states(events);
        CO_ASSERT(s.size() == 3);
        EXPECT_EQ(s[1].kind, K::Stopping);
        EXPECT_EQ(s[2], ProcessState::exited(7));
        EXPECT_NE(stdout_of(events).find("{\"code\":7,\"event\":\"stopped\"}"), std::string::npos);
        auto sender = manager.stdin_sender(*id);
        CO_ASSERT(!sender.has_value());
        EXPECT_EQ(sender.error().display(), "process 1 supervisor has stopped");
        // A second wait returns at once.
        EXPECT_TRUE((co_await manager.wait_for_terminal_state(*id)).has_value());
    }());
}

TEST(ProcessManager, AChildThatIgnoresTheStopIsKilledAfterItsBudget) {
    run([]() -> Awaitable<void> {
        base::async::ManualClock clock;
        ProcessManager manager(clock);
        auto [observer, rx] = observer_queue();
        ProcessSpec spec = fake({"--ignore-stop"});
        spec.readiness = json_ready();
        spec.stop_timeout = std::chrono::seconds(1);
        auto id = co_await manager.spawn_supervised_process(spec, observer);
        observer = {};
        CO_ASSERT(id.has_value());
        auto stop = base::async::spawn(base::async::unstranded(co_await boost::asio::this_coro::executor),
                                       manager.wait_for_terminal_state(*id));
        CO_ASSERT(co_await advance_when_asleep(clock, std::chrono::seconds(1)));
        auto stopped = co_await stop.join();
        CO_ASSERT(stopped && stopped->has_value());
        auto s = states(co_await collect(rx));
        CO_ASSERT(s.size() == 3);
        EXPECT_EQ(s[1].kind, K::Stopping);
        // SIGKILL to the group: an exit without a code.
        EXPECT_EQ(s[2], ProcessState::exited(std::nullopt, SIGKILL));
    }());
}

TEST(ProcessManager, AGrandchildHoldingStandardOutputDoesNotHoldTheSupervisor) {
    run([]() -> Awaitable<void> {
        base::async::ManualClock clock;
        ProcessManager manager(clock);
        auto [observer, rx] = observer_queue();
        ProcessSpec spec = fake({"--grandchild"});
        spec.readiness = json_ready();
        auto id = co_await manager.spawn_supervised_process(spec, observer);
        observer = {};
        CO_ASSERT(id.has_value());
        auto stop = base::async::spawn(base::async::unstranded(co_await boost::asio::this_coro::executor),
                                       manager.wait_for_terminal_state(*id));
        // The output pumps are still reading (the grandchild holds both
        // pipes): each is cancelled after its grace.
        // Once the child has ended (the stop budget's sleeper goes then), the
        // graces are the only sleepers.
        const auto state = manager.find(*id)->state;
        CO_WAIT_UNTIL(state->get().terminal());
        for (int i = 0; i < 20 && !stop.is_finished(); ++i) {
            CO_ASSERT(co_await advance_when_asleep(clock, supervisor::kWorkerGrace));
            auto finished = [&] { return stop.is_finished(); };
            (void)co_await eventually(finished, std::chrono::milliseconds(20));
        }
        auto stopped = co_await stop.join();
        CO_ASSERT(stopped && stopped->has_value());
        auto s = states(co_await collect(rx));
        EXPECT_EQ(s.back(), ProcessState::exited(0));
    }());
}

// Whether the process runs (a zombie nobody reaped counts as ended).
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

TEST(ProcessManager, WhatAChildLeftInItsGroupEndsWithIt) {
    // The shell's background sleep stays in the child's group; it once
    // outlived the child, whether the child exited by itself or on its stop.
    for (const bool stop : {false, true}) {
        run([stop]() -> Awaitable<void> {
            ProcessManager manager;
            auto [observer, rx] = observer_queue();
            ProcessSpec spec = shell(stop ? "sleep 30 & echo $!; read line; exit 0" : "sleep 30 & echo $!; exit 0");
            spec.stop_line = "stop\n";
            auto id = co_await manager.spawn_supervised_process(spec, observer);
            observer = {};
            CO_ASSERT(id.has_value());
            std::vector<ProcessEvent> events;
            while (auto e = co_await rx.recv()) {
                events.push_back(*e);
                if (stdout_of(events).find('\n') != std::string::npos) break;
            }
            const pid_t left = std::stoi(stdout_of(events));
            CO_ASSERT(left > 1);
            if (stop) CO_ASSERT((co_await manager.wait_for_terminal_state(*id)).has_value());
            auto rest = co_await collect(rx);
            events.insert(events.end(), rest.begin(), rest.end());
            EXPECT_EQ(states(events).back(), ProcessState::exited(0));
            auto ended = [left] { return !running(left); };
            EXPECT_TRUE(co_await eventually(ended, std::chrono::seconds(10))) << "pid " << left << " runs on";
            if (running(left)) ::kill(left, SIGKILL);
        }());
    }
}

TEST(ProcessManager, AChildKilledFromOutsideEndsWithoutACode) {
    run([]() -> Awaitable<void> {
        ProcessManager manager;
        auto [observer, rx] = observer_queue();
        ProcessSpec spec = shell("echo $$; exec sleep 30");
        auto id = co_await manager.spawn_supervised_process(spec, observer);
        observer = {};
        CO_ASSERT(id.has_value());
        // The first line is the child's pid (the shell execs the sleep).
        std::vector<ProcessEvent> events;
        while (auto e = co_await rx.recv()) {
            events.push_back(*e);
            if (stdout_of(events).find('\n') != std::string::npos) break;
        }
        auto sender = manager.stdin_sender(*id);
        CO_ASSERT(sender.has_value());
        const pid_t pid = std::stoi(stdout_of(events));
        CO_ASSERT(pid > 1);
        ::kill(pid, SIGKILL);
        auto rest = co_await collect(rx);
        events.insert(events.end(), rest.begin(), rest.end());
        EXPECT_EQ(states(events).back(), ProcessState::exited(std::nullopt, SIGKILL));
        // Writing to the ended child fails once its writer has gone.
        EXPECT_FALSE((co_await sender->send("x\n")).has_value());
    }());
}

TEST(ProcessManager, StopAllStopsEveryChildAndEmptiesTheRegistry) {
    run([]() -> Awaitable<void> {
        ProcessManager manager;
        for (int i = 0; i < 3; ++i) {
            ProcessSpec spec = fake({});
            spec.readiness = json_ready();
            CO_ASSERT((co_await manager.spawn_supervised_process(spec)).has_value());
        }
        EXPECT_EQ(manager.size(), 3u);
        co_await manager.stop_all();
        EXPECT_EQ(manager.size(), 0u);
    }());
}

// ---- The observer's output budget ----

constexpr std::size_t kTestBudget = 64 << 10;

TEST(ObserverBudget, AChildWritingFarMoreIsHeldBackAndEveryByteArrivesInOrder) {
    // Both streams write about 40 times the budget to a consumer that does
    // not read: both readers stop and wait with at most the budget and a
    // read per stream queued, the child is held in its writes (still
    // running); once the consumer reads, every byte of each stream arrives
    // in order, the queue never holding more than that bound.
    run([]() -> Awaitable<void> {
        ProcessManager manager;
        auto [observer, rx] = observer_queue(kTestBudget);
        constexpr int kLines = 400000;
        const std::string n = std::to_string(kLines);
        auto id =
            co_await manager.spawn_supervised_process(shell("seq 1 " + n + " >&2 & seq 1 " + n + "; wait"), observer);
        observer = {};
        CO_ASSERT(id.has_value());
        CO_WAIT_UNTIL(rx.readers_waiting() == 2);
        const std::size_t bound = kTestBudget + 2 * kOutputRead;
        EXPECT_GE(rx.held_output_bytes(), kTestBudget);
        EXPECT_LE(rx.held_output_bytes(), bound);
        EXPECT_EQ(manager.find(*id)->state->get().kind, K::Running);
        auto got = co_await collect_measuring(rx);
        EXPECT_LE(got.most_held, bound);
        const std::string expected = seq_text(kLines);
        const std::string out = output_of(got.events, ProcessEvent::Kind::Stdout);
        const std::string err = output_of(got.events, ProcessEvent::Kind::Stderr);
        EXPECT_EQ(out.size(), expected.size());
        EXPECT_TRUE(out == expected);
        EXPECT_EQ(err.size(), expected.size());
        EXPECT_TRUE(err == expected);
        EXPECT_EQ(states(got.events).back(), ProcessState::exited(0));
        EXPECT_EQ(rx.held_output_bytes(), 0u);
    }());
}

TEST(ObserverBudget, AHeldBackChildStillEnds) {
    // The readers wait for room (the consumer reads nothing) when the child
    // is stopped and killed after its stop budget, killed from outside, or
    // runs to its end once the consumer has gone: the supervisor ends
    // without its workers' grace (the clock moves only for the stop
    // budget), the ended child's last output is read past the budget, and
    // a consumer that reads afterwards gets its events up to the terminal
    // state, never more than the bound queued.
    enum class End { Stop, KillFromOutside, ConsumerGone };
    struct Row {
        const char* what;
        End end;
        std::string script;
    } rows[] = {
        {"stopped, then killed", End::Stop, "exec cat /dev/zero"},
        {"killed from outside", End::KillFromOutside, "echo $$ > \"$PID_FILE\"; exec cat /dev/zero"},
        {"the consumer gone", End::ConsumerGone, "head -c 8000000 /dev/zero"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TempDir dir;
        const auto pid_file = dir.path() / "pid";
        run([&]() -> Awaitable<void> {
            base::async::ManualClock clock;
            ProcessManager manager(clock);
            auto [observer, rx] = observer_queue(kTestBudget);
            ProcessSpec spec = shell(row.script);
            spec.environment = {{"PID_FILE", pid_file.string()}};
            spec.stop_timeout = std::chrono::seconds(1);
            auto id = co_await manager.spawn_supervised_process(spec, observer);
            observer = {};
            CO_ASSERT(id.has_value());
            CO_WAIT_UNTIL(rx.readers_waiting() == 1);
            const auto state = manager.find(*id)->state;
            EXPECT_EQ(state->get().kind, K::Running);
            const auto ex = base::async::unstranded(co_await boost::asio::this_coro::executor);
            std::optional<base::async::JoinHandle<ManagerResult>> stop;
            if (row.end == End::Stop) {
                stop = base::async::spawn(ex, manager.wait_for_terminal_state(*id));
                CO_ASSERT(co_await advance_when_asleep(clock, std::chrono::seconds(1)));
            } else if (row.end == End::KillFromOutside) {
                CO_WAIT_UNTIL(std::filesystem::exists(pid_file) && !read_file(pid_file).empty());
                ::kill(std::stoi(read_file(pid_file)), SIGKILL);
            } else {
                rx.close();
            }
            CO_WAIT_UNTIL(state->get().terminal());
            if (!stop) stop = base::async::spawn(ex, manager.wait_for_terminal_state(*id));
            auto finished = [&] { return stop->is_finished(); };
            CO_ASSERT(co_await eventually(finished));
            auto stopped = co_await stop->join();
            CO_ASSERT(stopped && stopped->has_value());
            auto got = co_await collect_measuring(rx);
            EXPECT_LE(got.most_held, kTestBudget + 2 * kOutputRead);
            if (row.end == End::ConsumerGone) {
                EXPECT_TRUE(got.events.empty());
                EXPECT_EQ(state->get(), ProcessState::exited(0));
                co_return;
            }
            const std::string out = stdout_of(got.events);
            EXPECT_GE(out.size(), kTestBudget);
            EXPECT_EQ(out.find_first_not_of('\0'), std::string::npos);
            auto s = states(got.events);
            CO_ASSERT(!s.empty());
            EXPECT_EQ(s.front().kind, K::Running);
            EXPECT_EQ(s.back(), ProcessState::exited(std::nullopt, SIGKILL));
            EXPECT_EQ(s.size(), row.end == End::Stop ? 3u : 2u);
        }());
    }
}

TEST(ObserverBudget, WhatAnEndedChildLeftInItsPipeIsReadPastTheBudget) {
    // The child writes a little more than the budget and ends, nothing
    // read meanwhile: its last bytes wait in the pipe behind the used-up
    // budget. The end lets the reader take them and find the pipe's end at
    // once (the workers' grace, on a clock that never moves, is not what
    // ends it), and every byte arrives.
    run([]() -> Awaitable<void> {
        base::async::ManualClock clock;
        ProcessManager manager(clock);
        auto [observer, rx] = observer_queue(kTestBudget);
        const std::size_t total = kTestBudget + (60 << 10);
        auto id = co_await manager.spawn_supervised_process(shell("head -c " + std::to_string(total) + " /dev/zero"),
                                                            observer);
        observer = {};
        CO_ASSERT(id.has_value());
        const auto state = manager.find(*id)->state;
        CO_WAIT_UNTIL(state->get().terminal());
        auto stop = base::async::spawn(base::async::unstranded(co_await boost::asio::this_coro::executor),
                                       manager.wait_for_terminal_state(*id));
        auto finished = [&] { return stop.is_finished(); };
        CO_ASSERT(co_await eventually(finished));
        CO_ASSERT((co_await stop.join()).has_value());
        auto events = co_await collect(rx);
        EXPECT_EQ(stdout_of(events).size(), total);
        EXPECT_EQ(states(events).back(), ProcessState::exited(0));
    }());
}

TEST(ObserverBudget, AnObserverWithoutABudgetHoldsEverything) {
    // The application processes' observer: a child writing megabytes to a
    // consumer that reads nothing runs to its end (its readers never wait)
    // and, read afterwards, every byte is there in order.
    run([]() -> Awaitable<void> {
        ProcessManager manager;
        auto [observer, rx] = observer_queue();
        constexpr int kLines = 600000;
        auto id = co_await manager.spawn_supervised_process(shell("seq 1 " + std::to_string(kLines)), observer);
        observer = {};
        CO_ASSERT(id.has_value());
        const auto state = manager.find(*id)->state;
        CO_WAIT_UNTIL(state->get().terminal());
        const std::string expected = seq_text(kLines);
        CO_WAIT_UNTIL(rx.held_output_bytes() == expected.size());
        EXPECT_EQ(rx.readers_waiting(), 0u);
        CO_ASSERT((co_await manager.wait_for_terminal_state(*id)).has_value());
        auto events = co_await collect(rx);
        EXPECT_TRUE(stdout_of(events) == expected);
        EXPECT_EQ(states(events).back(), ProcessState::exited(0));
    }());
}

// A child as the platform starts it: its whole output (blocking reads) and
// its exit code, or the start's error.
struct Started {
    std::string output;
    std::optional<int> code;
    std::string error;
};

Started start_and_wait(platform::process::SpawnOptions options) {
    options.stdin_mode = platform::process::StreamMode::Null;
    options.stderr_mode = platform::process::StreamMode::Null;
    auto child = platform::process::spawn(options);
    if (!child) return Started{{}, std::nullopt, child.error()->display()};
    Started out;
    const int fd = child->stdout_fd.get();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.output.append(buffer, static_cast<std::size_t>(n));
    auto status = run(platform::process::wait_exit(*child));
    if (status) out.code = status->code;
    return out;
}

TEST(ChildStart, LookupStreamsAndRefusals) {
    TempDir dir;
    const auto bin = dir.path() / "bin";
    const auto locked = dir.path() / "locked";
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(locked);
    // A file with no "#!" line: the lookup runs it with /bin/sh, as a shell does.
    write_file(bin / "plain-script", "echo script ran with $1\n");
    ::chmod((bin / "plain-script").c_str(), 0755);
    // Found first but not executable; an executable one later in PATH wins.
    write_file(locked / "plain-script", "echo wrong one\n");
    write_file(locked / "only-locked", "echo never\n");
    ScopedEnv path("PATH", locked.string() + ":" + bin.string() + ":/usr/bin:/bin");
    using platform::process::SpawnOptions;
    struct Case {
        const char* what;
        SpawnOptions options;
        std::string output;
        std::string error;
    } cases[] = {
        {"a bare name through PATH", {.program = "plain-script", .arguments = {"x"}}, "script ran with x\n", ""},
        {"a bare name found nowhere", {.program = "no-such-program-anywhere"}, "", "No such file or directory (os error 2)"},
        {"a bare name found only unexecutable", {.program = "only-locked"}, "", "Permission denied (os error 13)"},
        {"a path that is not executable", {.program = (locked / "only-locked").string()}, "", "Permission denied (os error 13)"},
        {"a working folder that is missing",
         {.program = "/bin/sh", .arguments = {"-c", "pwd"}, .working_directory = (dir.path() / "gone").string()},
         "",
         "No such file or directory (os error 2)"},
        {"the working folder and the environment",
         {.program = "/bin/sh", .arguments = {"-c", "pwd; echo $ADDED"}, .environment = {{"ADDED", "yes"}},
          .working_directory = bin.string()},
         bin.string() + "\nyes\n",
         ""},
    };
    for (auto& c : cases) {
        const auto got = start_and_wait(c.options);
        EXPECT_EQ(got.error, c.error) << c.what;
        EXPECT_EQ(got.output, c.output) << c.what;
        if (c.error.empty()) {
            EXPECT_EQ(got.code, std::optional<int>(0)) << c.what;
        }
    }
    // Signals the starting thread blocks (SIGUSR2), this process ignores
    // (SIGPIPE) or handles (SIGUSR1) are the child's defaults.
    struct sigaction handler{};
    handler.sa_handler = [](int) {};
    struct sigaction before_usr1{}, before_pipe{};
    ::sigaction(SIGUSR1, &handler, &before_usr1);
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &before_pipe);
    sigset_t blocked, before_mask;
    ::sigemptyset(&blocked);
    ::sigaddset(&blocked, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &before_mask);
    const auto got = start_and_wait({.program = "/bin/sh", .arguments = {"-c", "grep -E '^Sig(Blk|Ign|Cgt)' /proc/self/status"}});
    ::pthread_sigmask(SIG_SETMASK, &before_mask, nullptr);
    ::sigaction(SIGPIPE, &before_pipe, nullptr);
    ::sigaction(SIGUSR1, &before_usr1, nullptr);
    auto mask = [&](const std::string& name) {
        const auto at = got.output.find(name + ":\t");
        return at == std::string::npos ? ~0ull : std::stoull(got.output.substr(at + name.size() + 2, 16), nullptr, 16);
    };
    const auto bit = [](int sig) { return 1ull << (sig - 1); };
    EXPECT_EQ(mask("SigBlk"), 0u) << got.output;
    EXPECT_EQ(mask("SigIgn") & (bit(SIGPIPE) | bit(SIGUSR1)), 0u) << got.output;
}

// Streams given as files, and the descriptor limit a child starts with: the
// input read from its file, an output file emptied before the child writes,
// created with mode 0600; a file or limit the child cannot have fails the
// start with the system's error.
TEST(ChildStart, StreamFilesAndTheDescriptorLimit) {
    TempDir dir;
    const auto input = dir.path() / "input";
    const auto output = dir.path() / "output";
    const auto errors = dir.path() / "errors";
    write_file(input, "from the file\n");
    write_file(output, "older and longer text that must not stay\n");
    using platform::process::SpawnOptions;
    using platform::process::StreamMode;
    SpawnOptions options{.program = "/bin/sh",
                         .arguments = {"-c", "cat; ulimit -Sn; ulimit -Hn; echo to the error file >&2"},
                         .stdin_mode = StreamMode::File,
                         .stdout_mode = StreamMode::File,
                         .stderr_mode = StreamMode::File,
                         .stdin_file = input.string(),
                         .stdout_file = output.string(),
                         .stderr_file = errors.string(),
                         .open_files = 77};
    auto child = platform::process::spawn(options);
    ASSERT_TRUE(child) << child.error()->display();
    EXPECT_LT(child->stdin_fd.get(), 0);
    EXPECT_LT(child->stdout_fd.get(), 0);
    EXPECT_LT(child->stderr_fd.get(), 0);
    auto status = run(platform::process::wait_exit(*child));
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
    EXPECT_EQ(read_file(output), "from the file\n77\n77\n");
    EXPECT_EQ(read_file(errors), "to the error file\n");
    struct stat st{};
    ASSERT_EQ(::stat(errors.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Above the system's ceiling of open files no process may go, not even
    // one with the right to raise its hard limit.
    std::uint64_t ceiling = 0;
    {
        std::ifstream in("/proc/sys/fs/nr_open");
        in >> ceiling;
    }
    ASSERT_GT(ceiling, 0u);
    struct Case {
        const char* what;
        SpawnOptions options;
        std::string error;
    } refused[] = {
        {"an error file in a missing folder",
         {.program = "/bin/true", .stderr_mode = StreamMode::File, .stderr_file = (dir.path() / "gone" / "e").string()},
         "No such file or directory (os error 2)"},
        {"an input file that is missing",
         {.program = "/bin/true", .stdin_mode = StreamMode::File, .stdin_file = (dir.path() / "missing").string()},
         "No such file or directory (os error 2)"},
        {"a limit above the system's ceiling", {.program = "/bin/true", .open_files = ceiling + 1},
         "Operation not permitted (os error 1)"},
    };
    for (auto& c : refused) {
        auto refusal = platform::process::spawn(c.options);
        ASSERT_FALSE(refusal) << c.what;
        EXPECT_EQ(refusal.error()->display(), c.error) << c.what;
    }
}

}  // namespace
}  // namespace process_test

namespace opener_test {
namespace {

using namespace quovanta_test;

base::async::Awaitable<std::optional<std::string>> open_on(base::async::Clock& clock, std::string target) {
    auto executor = co_await boost::asio::this_coro::executor;
    co_return co_await quovanta::process::open_with_desktop(executor, clock, std::chrono::hours(1), std::move(target));
}

// The programs the opener starts (the user's browser, an editor) live on
// long after the target is open, and start others in turn: the environment
// manager's access token is not for them.
TEST(DesktopOpener, TheOpenedProgramGetsNoAccessToken) {
    TempDir dir;
    const auto opener = dir.path() / "opener";
    const auto seen = dir.path() / "seen";
    write_file(opener, "#!/bin/sh\nenv > '" + seen.string() + "'\necho \"$1\" >> '" + seen.string() + "'\n");
    ::chmod(opener.c_str(), 0755);
    ScopedEnv program("YVO_OPENER", opener.string());
    ScopedEnv token("YVO_ACCESS_TOKEN", std::string(64, 'a'));
    ScopedEnv other("OPENER_CHECK_KEPT", "kept");
    base::async::ManualClock clock;
    const auto failed = quovanta_test::run(open_on(clock, "https://example.invalid/a"));
    EXPECT_EQ(failed, std::nullopt);
    const std::string environment = read_file(seen);
    EXPECT_NE(environment.find("https://example.invalid/a\n"), std::string::npos) << environment;
    EXPECT_NE(environment.find("OPENER_CHECK_KEPT=kept\n"), std::string::npos) << environment;
    EXPECT_EQ(environment.find("YVO_ACCESS_TOKEN"), std::string::npos) << environment;
}

// The target is parsed: an http or https address goes over as it
// serializes, a plain local file or folder as named; every other scheme,
// an executable, a script, a desktop entry or an option is refused.
TEST(DesktopOpener, OnlyWebAddressesAndPlainFilesAreOpened) {
    TempDir dir;
    write_file(dir.path() / "x.sh", "#!/bin/sh\n");
    write_file(dir.path() / "t.desktop", "[Desktop Entry]\n");
    write_file(dir.path() / "tool", "plain");
    ::chmod((dir.path() / "tool").c_str(), 0755);
    write_file(dir.path() / "notes.txt", "plain");
    const std::string d = dir.path().string();
    struct Case {
        std::string target, out;  // out: what is handed over, or "!" and the start of the refusal
    } cases[] = {
        {"https://example.invalid/a", "https://example.invalid/a"},
        {"HTTPS://Example.Invalid/a b", "https://example.invalid/a%20b"},
        {"http://example.invalid/a\nb", "http://example.invalid/ab"},
        {"http://u:p@example.invalid/", "!only http and https addresses are opened"},
        {"file:" + d + "/x.sh", "!only http and https addresses are opened"},
        {"file://" + d + "/t.desktop", "!only http and https addresses are opened"},
        {"javascript:alert(1)", "!only http and https addresses are opened"},
        {"mailto:a@example.invalid", "!only http and https addresses are opened"},
        {"ssh://host/", "!only http and https addresses are opened"},
        {d + "/x.sh", "!refusing to open a script: "},
        {d + "/t.desktop", "!refusing to open a desktop entry: "},
        {d + "/tool", "!refusing to open an executable file: "},
        {"--help", "!refusing to open --help"},
        {d + "/notes.txt", d + "/notes.txt"},
        {d, d},
    };
    for (const auto& c : cases) {
        auto r = quovanta::process::opener_target(c.target);
        if (c.out.starts_with("!")) {
            ASSERT_FALSE(r.has_value()) << c.target << " -> " << *r;
            EXPECT_TRUE(r.error().starts_with(c.out.substr(1))) << c.target << ": " << r.error();
        } else {
            ASSERT_TRUE(r.has_value()) << c.target << ": " << r.error();
            EXPECT_EQ(*r, c.out) << c.target;
        }
    }
}

}  // namespace
}  // namespace opener_test
