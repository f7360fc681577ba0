// A stopped program's runtime against the host-sim process: a pause in a
// tight loop and during a long wait, an exception stop, source pages of
// 20,000-line views and an 8 MiB listing with their host messages, and the
// cleanup of a launch and of an attach.

#include "host-sim/tests/debugger/model_fixture.hpp"
#include "host-sim/tests/debugger/session_helpers.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace hostsim_test::debug {
namespace {

using hostsim::testing::HostSim;

Bytes page_request(const std::string& view, std::uint32_t first, std::uint32_t last) {
    Bytes p;
    put_text(p, view);
    put32(p, first);
    put32(p, last);
    put32(p, 1);
    return p;
}

struct Page {
    std::string view;
    bool utf16 = false;
    std::string text;
    std::uint32_t first = 0, last = 0, total = 0;
    std::optional<Message> message;
    bool complete = false;
};
Page read_page(DebugClient& c, const std::string& view, std::uint32_t first, std::uint32_t last) {
    EXPECT_TRUE(c.send(505, page_request(view, first, last)));
    auto f = expect_event(c, 1504);
    Page p;
    if (!f) return p;
    Fields r(f->payload);
    p.view = r.text();
    p.utf16 = r.flag();
    auto bytes = r.field();
    p.text = bytes.empty() ? std::string() : p.utf16 ? hostsim::wire::decode(bytes, 1200).value_or("?") : std::string(bytes.begin(), bytes.end());
    p.first = r.u32();
    p.last = r.u32();
    p.total = r.u32();
    p.message = read_message(r);
    p.complete = r.done();
    return p;
}

TEST(DebugRuntime, PauseHaltsATightLoopAndALongWait) {
    auto sim = model_host(runtime_extra());
    ASSERT_TRUE(sim);
    {
        auto c = started_session(*sim, start_request("DBGLIB", "SPINNER", 0, "", "*SUBMIT"));
        ASSERT_TRUE(c->send(507, step_request(3)));
        expect_stop(*c, "SPINNER.SRC", 10, 0x4);
        ASSERT_TRUE(c->send(509, {}));
        ASSERT_TRUE(c->socket().quiet(100)) << "the loop runs";
        ASSERT_TRUE(c->send(518, {}));
        auto f = expect_event(*c, 1506);
        ASSERT_TRUE(f);
        auto ctx = context(*f);
        EXPECT_EQ(ctx.mask, 0x40u);
        EXPECT_TRUE(ctx.line == 11 || ctx.line == 12) << ctx.line;
        // The stop verifies: one frame at that line, one thread there.
        ASSERT_TRUE(c->send(512, {}));
        auto rows = stack(*expect_event(*c, 1509));
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].line, ctx.line);
        ASSERT_TRUE(c->send(513, word(2)));
        auto t = threads(*expect_event(*c, 1510));
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t[0].line, ctx.line);
    }
    auto c = started_session(*sim, start_request("DBGLIB", "SLEEPER", 0, "", "*SUBMIT"));
    ASSERT_TRUE(c->send(507, step_request(3)));
    expect_stop(*c, "SLEEPER.SRC", 1, 0x4);
    ASSERT_TRUE(c->send(509, {}));
    advance(*sim, 1000);  // a second of the minute passes
    ASSERT_TRUE(c->socket().quiet(100));
    ASSERT_TRUE(c->send(518, {}));
    expect_stop(*c, "SLEEPER.SRC", 3, 0x40);
    // On: the division raises its message, an exception stop.
    ASSERT_TRUE(c->send(509, {}));
    auto ex = expect_stop(*c, "SLEEPER.SRC", 3, 0x1);
    ASSERT_TRUE(ex.message);
    EXPECT_EQ(ex.message->id, "MCH1211");
    EXPECT_EQ(ex.message->file, "QCPFMSG");
    // Nobody handles it: the program ends, failed.
    ASSERT_TRUE(c->send(509, {}));
    auto f = expect_event(*c, 1516);
    ASSERT_TRUE(f);
    Fields r(f->payload);
    EXPECT_TRUE(r.flag());
}

// Requests that reach the host in one segment: each is answered, in the
// order they came, and a request right behind a continue finds the
// program running.
TEST(DebugRuntime, RequestsSentTogetherAreAnsweredInTheirOrder) {
    auto sim = model_host(runtime_extra());
    ASSERT_TRUE(sim);
    auto c = stopped_at_entry(*sim, "SPINNER", "SPINNER.SRC", 10);
    const auto together = [&](std::initializer_list<std::pair<std::uint32_t, Bytes>> frames) {
        Bytes all;
        for (const auto& [kind, payload] : frames) put_bytes(all, frame(kind, payload));
        return c->socket().send(all);
    };
    // The next frame, of this kind (an empty one when another comes).
    const auto next_of = [&](std::uint32_t kind) {
        auto f = c->next();
        EXPECT_TRUE(f && f->kind == kind) << "expected " << kind;
        return f && f->kind == kind ? *f : Frame{};
    };
    // A stop's stack and threads requests and a heartbeat, in one write.
    ASSERT_TRUE(together({{512, {}}, {513, word(2)}, {541, word(7)}}));
    bool complete = false;
    auto rows = stack(next_of(1509), &complete);
    EXPECT_TRUE(complete);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].line, 10u);
    auto t = threads(next_of(1510), &complete);
    EXPECT_TRUE(complete);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].line, 10u);
    EXPECT_EQ(Fields(next_of(1534).payload).u32(), 7u);
    // A continue and a pause together: the pause halts the running loop.
    ASSERT_TRUE(together({{509, {}}, {518, {}}}));
    auto halted = expect_event(*c, 1506);
    ASSERT_TRUE(halted);
    auto ctx = context(*halted);
    EXPECT_EQ(ctx.mask, 0x40u);
    EXPECT_TRUE(ctx.line == 11 || ctx.line == 12) << ctx.line;
    EXPECT_EQ(report(*sim, "debugFrames").at("violations").to_number<int>(), 0);
    // An answer cut short (and the connection closed after it) leaves the
    // answers before it whole.
    ASSERT_TRUE(sim->set_fault({.name = "frame-truncated", .server = "debughub", .request = "1510", .once = true}));
    ASSERT_TRUE(together({{512, {}}, {513, word(2)}}));
    EXPECT_EQ(stack(next_of(1509)).size(), 1u);
    EXPECT_FALSE(c->next()) << "half a frame, then the end";
}

// A stop's stack and threads receipts are written when the stop is
// reported and sent when asked for: the same bytes as the ones written
// when asked for again at that stop, the new stop's after a step, and
// none kept while a knob is set (the knob shapes the receipt).
TEST(DebugRuntime, AStopsKeptReceiptsAreTheOnesWrittenWhenAskedFor) {
    auto sim = model_host(runtime_extra());
    ASSERT_TRUE(sim);
    auto c = stopped_at_entry(*sim, "SPINNER", "SPINNER.SRC", 10);
    const auto payload_of = [&](std::uint32_t request, const Bytes& payload, std::uint32_t kind) {
        EXPECT_TRUE(c->send(request, payload));
        auto f = expect_event(*c, kind);
        return f ? f->payload : Bytes{};
    };
    for (const std::uint32_t line : {10u, 11u}) {
        SCOPED_TRACE(line);
        if (line != 10) {
            ASSERT_TRUE(c->send(507, step_request(1)));
            expect_stop(*c, "SPINNER.SRC", line, 0x4);
        }
        const auto kept_stack = payload_of(512, {}, 1509);
        const auto kept_threads = payload_of(513, word(2), 1510);
        EXPECT_EQ(payload_of(512, {}, 1509), kept_stack);
        EXPECT_EQ(payload_of(513, word(2), 1510), kept_threads);
        const auto rows = stack(Frame{1509, kept_stack});
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].line, line);
        const auto t = threads(Frame{1510, kept_threads});
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t[0].line, line);
    }
    // A knob set before the stop: nothing kept, the knob's receipt.
    ASSERT_TRUE(sim->set_fault({.name = "stack-frames", .server = "debughub", .request = "1509", .once = true}));
    ASSERT_TRUE(c->send(507, step_request(1)));
    expect_stop(*c, "SPINNER.SRC", 12, 0x4);
    EXPECT_EQ(stack(Frame{1509, payload_of(512, {}, 1509)}).size(), 2u);
    EXPECT_EQ(stack(Frame{1509, payload_of(512, {}, 1509)}).size(), 1u);
    EXPECT_EQ(report(*sim, "debugFrames").at("violations").to_number<int>(), 0);
}

// A pause that comes before the running program reaches its long wait (in
// one segment with the continue, so the run has not started when the pause
// is read): the wait does not begin and the pause halts the program there.
TEST(DebugRuntime, APauseReadBeforeTheProgramWaitsHaltsItAtTheWait) {
    auto sim = model_host(runtime_extra());
    ASSERT_TRUE(sim);
    auto c = stopped_at_entry(*sim, "SLEEPER", "SLEEPER.SRC", 1);
    Bytes both;
    put_bytes(both, frame(509, {}));
    put_bytes(both, frame(518, {}));
    ASSERT_TRUE(c->socket().send(both));
    expect_stop(*c, "SLEEPER.SRC", 3, 0x40);
    // The halted program goes on from there: the division's exception stop.
    ASSERT_TRUE(c->send(509, {}));
    EXPECT_EQ(expect_stop(*c, "SLEEPER.SRC", 3, 0x1).message.value_or(Message{}).id, "MCH1211");
    EXPECT_EQ(report(*sim, "debugFrames").at("violations").to_number<int>(), 0);
}

// A client that goes right behind a resume: the run the resume started
// (by the reader once it finds the socket empty, or by the posted start)
// finds the session gone, the launched job ends with it, and the host
// serves the next session as before.
TEST(DebugRuntime, AResumeWhoseClientLeavesAtOnceEndsTheSessionAndItsJob) {
    auto sim = model_host(runtime_extra());
    ASSERT_TRUE(sim);
    const auto spinner_jobs_active = [&] {
        int active = 0;
        const auto jobs = report(*sim, "debugJobs");
        for (const auto& j : jobs.at("jobs").as_array()) {
            const auto& job = j.as_object();
            if (job.at("job").as_string().ends_with("/SPINNER") && job.at("active").as_bool()) ++active;
        }
        return active;
    };
    const std::pair<std::uint32_t, Bytes> resumes[] = {{507, step_request(3)}, {509, {}}};
    for (const auto& [kind, payload] : resumes) {
        SCOPED_TRACE(kind);
        {
            auto c = stopped_at_entry(*sim, "SPINNER", "SPINNER.SRC", 10);
            ASSERT_EQ(spinner_jobs_active(), 1);
            ASSERT_TRUE(c->send(kind, payload));
        }
        // The host's own process ends the session when it sees the close.
        for (int i = 0; i < 2000 && spinner_jobs_active() != 0; ++i) ::usleep(2000);
        EXPECT_EQ(spinner_jobs_active(), 0);
    }
    auto c = stopped_at_entry(*sim, "SPINNER", "SPINNER.SRC", 10);
    ASSERT_TRUE(c->send(507, step_request(3)));
    expect_stop(*c, "SPINNER.SRC", 11, 0x4);
    EXPECT_EQ(report(*sim, "debugFrames").at("violations").to_number<int>(), 0);
}

// Jobs that debug sessions launched and that have ended stay listed for the
// latest of them only: a host that many launches came to does not keep
// each one's program state. The model's own jobs stay.
TEST(DebugRuntime, EndedLaunchedJobsAreKeptForTheLatestOnly) {
    auto sim = model_host(runtime_extra());
    ASSERT_TRUE(sim);
    const auto listed = [&] {
        std::pair<int, int> launched_and_active{0, 0};
        const auto jobs = report(*sim, "debugJobs");
        for (const auto& j : jobs.at("jobs").as_array()) {
            const auto& job = j.as_object();
            if (!job.at("submitted").as_bool()) continue;
            ++launched_and_active.first;
            launched_and_active.second += job.at("active").as_bool();
        }
        return launched_and_active;
    };
    constexpr int kLaunches = 260;
    for (int i = 0; i < kLaunches; ++i) {
        auto c = stopped_at_entry(*sim, "SPINNER", "SPINNER.SRC", 10);
        ASSERT_TRUE(c);
    }
    // The host's process ends each session when it sees the close: within a
    // guard against a hang, not a budget.
    for (int i = 0; i < 5000 && listed().second != 0; ++i) ::usleep(2000);
    EXPECT_EQ(listed(), (std::pair<int, int>{256, 0}));
    auto c = stopped_at_entry(*sim, "SPINNER", "SPINNER.SRC", 10);
    EXPECT_EQ(listed(), (std::pair<int, int>{257, 1}));
}

TEST(DebugRuntime, SourcePagesOfLargeViewsJoinByTheirOverlap) {
    auto sim = model_host(runtime_extra());
    ASSERT_TRUE(sim);
    auto c = started_session(*sim, start_request("DBGLIB", "SPINNER", 0, "", "*SUBMIT"));
    ASSERT_TRUE(c->send(503, views_request("DBGLIB", "SPINNER", 0)));
    auto v = views(*expect_event(*c, 1502));
    ASSERT_EQ(v.rows.size(), 2u);
    EXPECT_EQ(v.rows[0].lines, 20000u);
    EXPECT_EQ(v.rows[1].lines, 20000u);
    for (const auto& view : {std::string("SPINNER.SRC"), std::string("SPINNER.LST")}) {
        SCOPED_TRACE(view);
        std::string text;
        std::string overlap;
        std::uint32_t first = 1;
        std::size_t pages = 0;
        for (;;) {
            const auto last = std::min<std::uint32_t>(20000, first + 511);
            auto p = read_page(*c, view, first, last);
            ASSERT_TRUE(p.complete);
            ASSERT_TRUE(p.utf16);
            EXPECT_FALSE(p.message);
            EXPECT_EQ(p.first, first);
            EXPECT_EQ(p.last, last);
            EXPECT_EQ(p.total, 20000u);
            ++pages;
            const auto first_line = p.text.substr(0, p.text.find('\n'));
            if (first > 1) {
                EXPECT_EQ(first_line, overlap) << "consecutive pages share their line";
                text += p.text.substr(first_line.size() + 1);
            } else {
                text = p.text;
            }
            auto body = p.text.substr(0, p.text.size() - 1);
            overlap = body.substr(body.rfind('\n') + 1);
            if (last == 20000) break;
            first = last;
        }
        EXPECT_EQ(pages, 1 + (20000 - 512 + 510) / 511);
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 20000);
        if (view == "SPINNER.LST") {
            EXPECT_GT(text.size(), 8u * 1024 * 1024) << "the listing holds 8 MiB";
        }
    }
    // Ranges the view does not have, and unknown views.
    auto beyond = read_page(*c, "SPINNER.SRC", 19990, 20001);
    ASSERT_TRUE(beyond.message);
    EXPECT_EQ(beyond.message->id, "CPF9560");
    EXPECT_TRUE(beyond.text.empty());
    auto oversized = read_page(*c, "SPINNER.SRC", 1, 513);
    ASSERT_TRUE(oversized.message);
    EXPECT_EQ(oversized.message->id, "CPF9560");
    auto unknown = read_page(*c, "NOVIEW", 1, 1);
    ASSERT_TRUE(unknown.message);
    EXPECT_EQ(unknown.message->id, "CPF7E01");
}

TEST(DebugRuntime, SourcePageMessagesOfTheFinalLineAndOfChangedSource) {
    auto sim = model_host(runtime_extra());
    ASSERT_TRUE(sim);
    auto c = started_session(*sim, start_request("DBGLIB", "ORDERS", 0, kOrdersArguments, "*SUBMIT"));
    // The final line of a SOURCE view refused: the page that reaches it and
    // the probe of that line alone come back empty with the message.
    ASSERT_TRUE(sim->set_fault({.name = "source-final-line", .server = "debughub", .request = "1504", .value = 9565}));
    auto refused = read_page(*c, "ORDERS.SRC", 1, 14);
    ASSERT_TRUE(refused.message);
    EXPECT_EQ(refused.message->id, "CPF9565");
    EXPECT_TRUE(refused.text.empty());
    auto shorter = read_page(*c, "ORDERS.SRC", 1, 13);
    EXPECT_FALSE(shorter.message);
    EXPECT_EQ(std::count(shorter.text.begin(), shorter.text.end(), '\n'), 13);
    auto probe = read_page(*c, "ORDERS.SRC", 14, 14);
    ASSERT_TRUE(probe.message);
    EXPECT_EQ(probe.message->id, "CPF9565");
    auto listing = read_page(*c, "ORDERS.LST", 1, 40);
    EXPECT_FALSE(listing.message) << "a LISTING view's last line is read";
    ASSERT_TRUE(sim->clear_faults());
    // The member the view was compiled from changes: the compiled text comes
    // with CPF9566.
    auto before = read_page(*c, "ORDERS.SRC", 1, 14);
    EXPECT_FALSE(before.message);
    boost::json::array lines;
    for (int i = 1; i <= 14; ++i) lines.push_back(boost::json::value(fmt::format("changed line {}", i)));
    ASSERT_TRUE(sim->control({{"memberEdit", {{"library", "DBGLIB"}, {"file", "QRPGLESRC"}, {"member", "ORDERS"}, {"lines", lines}}}}));
    auto changed = read_page(*c, "ORDERS.SRC", 1, 14);
    ASSERT_TRUE(changed.message);
    EXPECT_EQ(changed.message->id, "CPF9566");
    EXPECT_EQ(changed.text, before.text) << "the text is still the compiled one";
    for (std::int64_t id : {9561, 9596, 9597}) {
        ASSERT_TRUE(sim->set_fault({.name = "source-changed", .server = "debughub", .request = "1504", .once = true, .value = id}));
        auto p = read_page(*c, "ORDERS.LST", 1, 10);
        ASSERT_TRUE(p.message);
        EXPECT_EQ(p.message->id, fmt::format("CPF{}", id));
    }
    ASSERT_TRUE(sim->set_fault({.name = "source-legacy", .server = "debughub", .request = "1504", .once = true}));
    auto legacy = read_page(*c, "ORDERS.LST", 1, 2);
    EXPECT_FALSE(legacy.utf16);
}

// What a session leaves on the host is undone step by step.
TEST(DebugRuntime, CleanupOfALaunchAndOfAnAttach) {
    auto sim = model_host(runtime_extra());
    ASSERT_TRUE(sim);
    {
        // A launch: its target terminated (1516 true), then the end (1501 1).
        auto c = started_session(*sim, start_request("DBGLIB", "ORDERS", 0, kOrdersArguments, "*SUBMIT"));
        ASSERT_TRUE(c->send(507, step_request(3)));
        expect_stop(*c, "ORDERS.SRC", 6, 0x4);
        ASSERT_TRUE(c->send(520, {}));
        auto f = expect_event(*c, 1516);
        ASSERT_TRUE(f);
        Fields r(f->payload);
        EXPECT_TRUE(r.flag());
        ASSERT_TRUE(c->send(502, {}));
        ASSERT_TRUE(expect_event(*c, 1501));
    }
    // An attach: its initial breakpoint removed, its start-up halt released,
    // the end; the job runs on, and a terminate is refused as a broken rule.
    auto c = started_session(*sim, start_request("DBGLIB", "ORDERS", 0, "", "123456/TESTUSER/LOOPJOB"));
    ASSERT_TRUE(c->send(503, views_request("DBGLIB", "ORDERS", 0)));
    ASSERT_TRUE(expect_event(*c, 1502));
    ASSERT_TRUE(c->send(506, breakpoint_request(1, "ORDERS.SRC", 8)));
    ASSERT_TRUE(expect_event(*c, 1505));
    ASSERT_TRUE(c->send(506, breakpoint_request(2, "ORDERS.SRC", 8)));
    auto removed = expect_event(*c, 1505);
    ASSERT_TRUE(removed);
    Fields r(removed->payload);
    EXPECT_EQ(r.u32(), 2u);
    EXPECT_EQ(r.u32(), 1u);
    ASSERT_TRUE(c->send(520, {}));
    EXPECT_TRUE(c->socket().quiet(100));
    ASSERT_TRUE(c->send(509, {}));
    EXPECT_TRUE(c->socket().quiet(100)) << "no breakpoint left to stop at";
    ASSERT_TRUE(c->send(502, {}));
    ASSERT_TRUE(expect_event(*c, 1501));
    const auto frames = report(*sim, "debugFrames");
    EXPECT_EQ(frames.at("violations").to_number<int>(), 1);
    const auto jobs = report(*sim, "debugJobs").at("jobs").as_array();
    for (const auto& j : jobs) {
        if (j.as_object().at("job").as_string() == "123456/TESTUSER/LOOPJOB") {
            EXPECT_TRUE(j.as_object().at("active").as_bool());
        }
    }
}

// Knobs of the stop's receipts: frames that do not confirm the stop, two
// threads, a thread of another identity.
TEST(DebugRuntime, ReceiptKnobsBreakTheStopsConfirmation) {
    auto sim = model_host(runtime_extra());
    ASSERT_TRUE(sim);
    auto c = started_session(*sim, start_request("DBGLIB", "ORDERS", 0, kOrdersArguments, "*SUBMIT"));
    ASSERT_TRUE(c->send(507, step_request(3)));
    expect_stop(*c, "ORDERS.SRC", 6, 0x4);
    for (const auto& [value, rows] : {std::pair<std::int64_t, std::size_t>{0, 0}, {2, 2}}) {
        ASSERT_TRUE(sim->set_fault({.name = "stack-frames", .server = "debughub", .request = "1509", .once = true, .value = value}));
        ASSERT_TRUE(c->send(512, {}));
        EXPECT_EQ(stack(*expect_event(*c, 1509)).size(), rows);
    }
    ASSERT_TRUE(sim->set_fault({.name = "threads-two", .server = "debughub", .request = "1510", .once = true}));
    ASSERT_TRUE(c->send(513, word(2)));
    EXPECT_EQ(threads(*expect_event(*c, 1510)).size(), 2u);
    ASSERT_TRUE(c->send(513, word(2)));
    const auto identity = threads(*expect_event(*c, 1510)).at(0).identity;
    ASSERT_TRUE(sim->set_fault({.name = "thread-identity", .server = "debughub", .request = "1510", .once = true}));
    ASSERT_TRUE(c->send(513, word(2)));
    EXPECT_NE(threads(*expect_event(*c, 1510)).at(0).identity, identity);
    // An information event between any two events.
    ASSERT_TRUE(sim->set_fault({.name = "information-between", .server = "debughub", .request = "*", .once = true}));
    ASSERT_TRUE(c->send(512, {}));
    EXPECT_EQ(c->event()->kind, 1521u);
    EXPECT_EQ(c->event()->kind, 1509u);
}

}  // namespace
}  // namespace hostsim_test::debug
