/*
 * Drives the mount's standard input commands with string streams in place of the real ones, and
 * checks what a line leads to: a call of the stop callback, a capture put in the queue, or a
 * rejection. The reader fills a CaptureQueue and the executor empties it, so a slow capture need
 * not hold up reading. Closing the queue is what ends the consuming side, after the captures
 * already in it have been handed out. Plain text commands are answered on the error stream and
 * JSON requests on the output stream, and the expected texts are compared byte for byte.
 */
#include "mount/src/stdin_commands/stdin_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sstream>
#include <thread>

namespace program_test {
namespace {

namespace sc = voduzo::stdin_commands;
using namespace std::chrono_literals;

// Everything one run of the reader left behind. Stops are counted rather than flagged, so a
// callback made twice for one line would show.
struct LoopRun {
    std::string out;
    std::string err;
    std::vector<sc::CaptureRequest> queued;
    int stops = 0;
};

LoopRun read_lines(const std::string& input) {
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream err;
    sc::CaptureQueue queue;
    LoopRun run;
    auto read = sc::read_stdin_commands(
        in, queue, [&] { ++run.stops; }, err, out);
    EXPECT_TRUE(read);
    // The queue must be closed before it is drained: pop() still returns what was queued and then
    // yields nothing, which is what ends the loop.
    queue.close();
    while (auto request = queue.pop()) run.queued.push_back(*request);
    run.out = out.str();
    run.err = err.str();
    return run;
}

// The message goes in unescaped, so it must not need JSON escaping. The members stand in
// alphabetical order because the comparison is on the exact text.
std::string json_error(const std::string& message) {
    return R"({"error":")" + message + R"(","ok":false,"output":"","type":"captureResult"})" + "\n";
}

TEST(StdinControl, LinesAreStoppedQueuedOrRejected) {
    // A row gives one input line and all its effects. The NUL row passes the length 13 because a
    // plain C string would end at the zero byte: 9 bytes of "/capture ", then A, NUL, B and the
    // newline. The over-long row exceeds kMaxLineBytes by the 9 bytes of its prefix, newline not
    // counted.
    const struct {
        const char* name;
        std::string line;
        int stops;
        std::optional<std::string> command;  // queued
        // Compared only when a command is queued; in rows that reject the line, the choice of
        // stream shows which form was recognised.
        bool json;
        std::string out;
        std::string err;
    } cases[] = {
        {"stop", "stop\n", 1, {}, false, "", ""},
        {"STOP between blanks", "  STOP \n", 1, {}, false, "", ""},
        {"stop now", "stop now\n", 0, {}, false, "", "unknown stdin command; use /capture <cmd> or stop\n"},
        {"blank line", "   \n", 0, {}, false, "", ""},
        {"/CAPTURE with blanks", "/CAPTURE  DSPLIBL \n", 0, "DSPLIBL", false, "", ""},
        {"tab separates", "/capture\tDSPLIBL\n", 0, "DSPLIBL", false, "", ""},
        {"/capture alone", "/capture\n", 0, {}, false, "", "usage: /capture <cmd>\n"},
        {"/capture and blanks", "/capture    \n", 0, {}, false, "", "usage: /capture <cmd>\n"},
        {"/capturex", "/capturex DSPLIBL\n", 0, {}, false, "", "unknown stdin command; use /capture <cmd> or stop\n"},
        {"carriage return inside",
         "/capture A\rB\n",
         0,
         {},
         false,
         "",
         "capture requires one command line without null bytes\n"},
        {"NUL inside",
         std::string("/capture A\0B\n", 13),
         0,
         {},
         false,
         "",
         "capture requires one command line without null bytes\n"},
        {"JSON capture keeps its blanks",
         R"({"command":" DSPLIBL ","type":"capture"})"
         "\n",
         0, " DSPLIBL ", true, "", ""},
        {"JSON with an extra member",
         R"({"type":"capture","command":"A","x":1})"
         "\n",
         0,
         {},
         true,
         json_error("expected JSON object with only type: capture and command: <string>"),
         ""},
        {"JSON without command",
         R"({"type":"capture"})"
         "\n",
         0,
         {},
         true,
         json_error("expected JSON object with only type: capture and command: <string>"),
         ""},
        {"JSON type stop",
         R"({"type":"stop","command":"A"})"
         "\n",
         0,
         {},
         true,
         json_error("expected JSON object with only type: capture and command: <string>"),
         ""},
        {"quoted stop is a JSON string", "\"stop\"\n", 0, {}, true, json_error("JSON request must be an object"), ""},
        {"an array", "[1,2]\n", 0, {}, true, json_error("JSON request must be an object"), ""},
        {"an opening brace", "{\n", 0, {}, true, json_error("malformed JSON request"), ""},
        {"JSON with a blank command",
         R"({"type":"capture","command":"  "})"
         "\n",
         0,
         {},
         true,
         json_error("usage: /capture <cmd>"),
         ""},
        {"over-long line",
         "/capture " + std::string(sc::kMaxLineBytes, 'x') + "\n",
         0,
         {},
         false,
         "",
         "stdin line longer than 64 KiB\n"},
    };
    for (const auto& c : cases) {
        auto run = read_lines(c.line);
        EXPECT_EQ(run.stops, c.stops) << c.name;
        // A fatal check, because the lines below index queued[0]. It ends the whole test, so later
        // rows are not tried after a wrong count.
        ASSERT_EQ(run.queued.size(), c.command ? 1u : 0u) << c.name;
        if (c.command) {
            EXPECT_EQ(run.queued[0].command, *c.command) << c.name;
            EXPECT_EQ(run.queued[0].json, c.json) << c.name;
        }
        EXPECT_EQ(run.out, c.out) << c.name;
        EXPECT_EQ(run.err, c.err) << c.name;
    }
}

TEST(StdinControl, EndOfInputLeavesTheMountRunningAndStopEndsReading) {
    auto run = read_lines("/capture A\n");
    EXPECT_EQ(run.stops, 0);
    // The capture after stop is well formed and would be queued if it were read, so an empty queue
    // shows that reading ended at the stop line.
    run = read_lines("stop\n/capture A\n");
    EXPECT_EQ(run.stops, 1);
    EXPECT_TRUE(run.queued.empty()) << "lines after stop are not read";
}

// A capture that runs, one that waits and more behind them never hold up a
// stop: the reader goes on reading while the executor is busy.
TEST(StdinControl, StopIsHonouredWhileCapturesWait) {
    // The executor is held inside its first capture by the `released` future while the reader
    // works through three captures and a stop.
    sc::CaptureQueue queue;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> running;
    std::ostringstream executor_out;
    std::ostringstream executor_err;
    std::thread executor([&] {
        bool first = true;
        sc::run_stdin_captures(
            queue,
            [&](const std::string&) -> sc::CaptureOutcome {
                // A promise can be set only once and a second set_value() would throw, so only the
                // first capture reports that it is running. Just the executor thread touches this
                // flag.
                if (first) {
                    first = false;
                    running.set_value();
                }
                // Once release is set, this wait returns at once for the captures that follow too,
                // so the executor can work off the rest of the queue.
                released.wait();
                return sc::CaptureRecord{};
            },
            executor_out, executor_err);
    });
    std::istringstream in("/capture A\n/capture B\n/capture C\nstop\n");
    std::ostringstream out;
    std::ostringstream err;
    int stops = 0;
    auto first_running = running.get_future();
    auto reader = std::async(std::launch::async, [&] {
        return sc::read_stdin_commands(
            in, queue, [&] { ++stops; }, err, out);
    });
    // The time limit turns a reader stuck behind the busy executor into a test failure instead of
    // a hang.
    const bool stopped = reader.wait_for(30s) == std::future_status::ready;
    if (!stopped) {
        // Unblock everything before failing, so nothing hangs.
        release.set_value();
        // Release lets the current capture return, and close lets the executor loop end; join()
        // needs both. Leaving the test with the thread unjoined would terminate the program.
        queue.close();
        executor.join();
        FAIL() << "stop was not read while a capture ran";
    }
    // get() also orders the reader's writes before this thread's reads, so `stops` and `err` may
    // be read without a lock from here on.
    EXPECT_TRUE(reader.get());
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(err.str(), "");
    // Taken before release, so true means that a capture had begun while the executor was still
    // held. It is checked only after the join.
    const bool ran_meanwhile = first_running.wait_for(30s) == std::future_status::ready;
    release.set_value();
    queue.close();
    executor.join();
    EXPECT_TRUE(ran_meanwhile);
}

TEST(StdinControl, AFullQueueRejectsInsteadOfWaiting) {
    // With room for one and nobody popping, A fills the queue and B and C are turned away. B is
    // JSON and is answered on out, C is text and is answered on err.
    sc::CaptureQueue queue(1);
    std::istringstream in("/capture A\n{\"type\":\"capture\",\"command\":\"B\"}\n/capture C\n");
    std::ostringstream out;
    std::ostringstream err;
    ASSERT_TRUE(sc::read_stdin_commands(
        in, queue, [] {}, err, out));
    EXPECT_EQ(out.str(), json_error("Capture request rejected: too many captures are waiting"));
    EXPECT_EQ(err.str(), "Capture request rejected: too many captures are waiting\n");
    queue.close();
    // A closed queue gives a different reason from a full one, and the reader still returns
    // success: a rejected capture is not a failure of reading.
    sc::CaptureQueue closed;
    closed.close();
    std::istringstream late("/capture A\n");
    std::ostringstream late_err;
    ASSERT_TRUE(sc::read_stdin_commands(
        late, closed, [] {}, late_err, out));
    EXPECT_EQ(late_err.str(), "Capture request rejected: sending on a closed channel\n");
}

TEST(StdinControl, TheInputThreadClosesTheQueueAndReportsAFailedReply) {
    sc::CaptureQueue queue;
    std::istringstream in("/capture A\n");
    std::ostringstream out;
    std::ostringstream err;
    sc::run_stdin_thread(
        in, queue, [] {}, err, out);
    EXPECT_EQ(err.str(), "");
    ASSERT_TRUE(queue.pop()) << "what was queued is still run";
    // This pop would have nothing to end its wait if the input thread had left the queue open.
    EXPECT_FALSE(queue.pop()) << "the queue is closed at end of input";

    // The queue is closed, so the JSON capture is rejected on a standard
    // output that cannot be written.
    std::istringstream json("{\"type\":\"capture\",\"command\":\"B\"}\n/capture C\n");
    std::ostringstream broken;
    broken.setstate(std::ios::badbit);
    sc::run_stdin_thread(
        json, queue, [] {}, err, broken);
    // The failed reply ends the reading: had "/capture C" been read as well, its rejection by the
    // closed queue would have added a line here. The first run left err empty, so the whole text
    // can be compared.
    EXPECT_EQ(err.str(), "Stdin failed: cannot write to standard output\n");
}

TEST(StdinControl, RepliesInTextAndJson) {
    sc::CaptureRecord record{
        .messages = {{"CPF0001", "Done"}}, .return_code = 0, .output = "line\n", .warnings = {"spool left"}};
    // A nonzero return code is still a record, not an error: the JSON carries returnCode with ok
    // false, whereas the error outcome further down has no returnCode at all.
    sc::CaptureRecord failed{.messages = {}, .return_code = 4, .output = "", .warnings = {}};
    const struct {
        const char* name;
        sc::CaptureOutcome outcome;
        std::string json;
        std::string text_out;
        std::string text_err;
    } cases[] = {
        {"success", record,
         R"({"messages":["CPF0001: Done"],"ok":true,"output":"line\n","returnCode":0,"type":"captureResult","warnings":["spool left"]})"
         "\n",
         "line\n", "CPF0001: Done\nCapture cleanup warning: spool left\n"},
        {"return code 4", failed,
         R"({"messages":[],"ok":false,"output":"","returnCode":4,"type":"captureResult","warnings":[]})"
         "\n",
         "", "Capture command failed (return code 4).\n"},
        {"error", std::unexpected(std::string("host gone")), json_error("host gone"), "",
         "Capture failed: host gone\n"},
    };
    for (const auto& c : cases) {
        std::ostringstream json;
        EXPECT_TRUE(sc::write_capture_reply(c.outcome, json));
        EXPECT_EQ(json.str(), c.json) << c.name;
        // The starting "x" must survive, which shows that the reply is appended to the buffer and
        // does not replace its contents.
        std::string buffer = "x";
        sc::capture_reply_json(c.outcome, buffer);
        EXPECT_EQ(buffer, "x" + c.json) << c.name;
        std::ostringstream out;
        std::ostringstream err;
        // In text form only the captured output goes to out; messages, cleanup warnings and
        // failures go to err, so the output can be used on its own.
        EXPECT_TRUE(sc::format_capture_outcome(c.outcome, out, err));
        EXPECT_EQ(out.str(), c.text_out) << c.name;
        EXPECT_EQ(err.str(), c.text_err) << c.name;
    }
}

TEST(StdinControl, LooksLikeJson) {
    // A lone opening brace counts as JSON, so the test is on how the text begins and not on
    // whether it parses. Quoted "stop", 42 and null count as well, while the bare word stop does
    // not.
    const struct {
        std::string text;
        bool json;
    } cases[] = {{"{", true},    {" [1", true},   {"\"stop\"", true},    {"42", true},
                 {"null", true}, {"stop", false}, {"/capture X", false}, {"", false}};
    for (const auto& c : cases) EXPECT_EQ(sc::looks_like_json(c.text), c.json) << c.text;
}

}  // namespace
}  // namespace program_test
