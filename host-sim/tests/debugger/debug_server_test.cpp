// The debug server against the host-sim process: a launched program from
// its start-up halt through entry, steps across procedures and its end; an
// attach to a running job; the order rules; the knobs of the Started
// receipt and of the event stream.

#include "host-sim/testing/host_sim.hpp"
#include "host-sim/tests/debugger/debug_client.hpp"
#include "host-sim/tests/debugger/model_fixture.hpp"
#include "host-sim/tests/debugger/session_helpers.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

namespace hostsim_test::debug {
namespace {

using hostsim::testing::HostSim;

TEST(DebugServer, LaunchedProgramStopsAtEntryStepsAcrossProceduresAndEnds) {
    auto sim = model_host(model_extra());
    ASSERT_TRUE(sim);
    DebugClient c(sim->port("debughub"), "TESTUSER", "Secret1");
    ASSERT_TRUE(c.open()) << c.failure();
    ASSERT_TRUE(c.send(501, start_request("DBGLIB", "ORDERS", 0, kOrdersArguments, "*SUBMIT")));
    auto f = expect_event(c, 1500);
    ASSERT_TRUE(f);
    auto s = started(*f);
    EXPECT_TRUE(s.complete);
    EXPECT_EQ(s.library, "DBGLIB");
    EXPECT_EQ(s.program, "ORDERS");
    EXPECT_EQ(s.kind, 0u);
    EXPECT_TRUE(s.affirmative);
    EXPECT_FALSE(s.message);
    EXPECT_TRUE(s.job.ends_with("/TESTUSER/ORDERS")) << s.job;
    EXPECT_EQ(s.job.size(), 6u + 1 + 8 + 1 + 6);
    auto halt = expect_stop(c, "", 0xFFFFFFFF, 0x40);
    EXPECT_EQ(halt.program, "/QSYS.LIB/DBGLIB.LIB/ORDERS.PGM");
    EXPECT_EQ(halt.program_type, 0u);
    EXPECT_FALSE(halt.module);

    ASSERT_TRUE(c.send(503, views_request("DBGLIB", "ORDERS", 0)));
    f = expect_event(c, 1502);
    ASSERT_TRUE(f);
    auto v = views(*f);
    EXPECT_TRUE(v.complete);
    ASSERT_EQ(v.rows.size(), 2u);
    EXPECT_EQ(v.rows[0].id, "ORDERS.SRC");
    EXPECT_EQ(v.rows[0].kind, 1u);
    EXPECT_EQ(v.rows[0].lines, 14u);
    EXPECT_TRUE(v.rows[0].main);
    EXPECT_EQ(v.rows[0].compiler, 0x170002u);
    EXPECT_EQ(v.rows[0].module, "ORDERS");
    EXPECT_EQ(v.rows[1].id, "ORDERS.LST");
    EXPECT_EQ(v.rows[1].kind, 2u);
    EXPECT_EQ(v.rows[1].lines, 40u);
    EXPECT_FALSE(v.rows[1].main);

    // The release: a step into that stops at the first statement.
    ASSERT_TRUE(c.send(507, step_request(3)));
    auto entry = expect_stop(c, "ORDERS.SRC", 6, 0x4);
    EXPECT_EQ(entry.module, "ORDERS");
    ASSERT_TRUE(c.send(512, {}));
    f = expect_event(c, 1509);
    ASSERT_TRUE(f);
    bool complete = false;
    auto rows = stack(*f, &complete);
    EXPECT_TRUE(complete);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].library, "DBGLIB");
    EXPECT_EQ(rows[0].program, "ORDERS");
    EXPECT_EQ(rows[0].module, "ORDERS");
    EXPECT_EQ(rows[0].view, "ORDERS.SRC");
    EXPECT_EQ(rows[0].procedure, "ORDERS");
    EXPECT_EQ(rows[0].line, 6u);
    EXPECT_EQ(rows[0].language, 0x170002u);
    ASSERT_TRUE(c.send(513, word(2)));
    f = expect_event(c, 1510);
    ASSERT_TRUE(f);
    auto t = threads(*f, &complete);
    EXPECT_TRUE(complete);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_FALSE(t[0].identity.empty());
    EXPECT_EQ(t[0].state, 1u);
    EXPECT_TRUE(t[0].f1 && t[0].f2 && t[0].f3);
    EXPECT_EQ(t[0].view, "ORDERS.SRC");
    EXPECT_EQ(t[0].line, 6u);

    // Steps: into the call, out of it, over the next statement.
    ASSERT_TRUE(c.send(507, step_request(3)));
    expect_stop(c, "ORDERS.SRC", 7, 0x4);
    ASSERT_TRUE(c.send(507, step_request(3)));
    expect_stop(c, "ORDERS.SRC", 13, 0x4);
    ASSERT_TRUE(c.send(512, {}));
    f = expect_event(c, 1509);
    ASSERT_TRUE(f);
    rows = stack(*f);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].procedure, "CALC");
    EXPECT_EQ(rows[0].line, 13u);
    EXPECT_EQ(rows[1].procedure, "ORDERS");
    EXPECT_EQ(rows[1].line, 7u);
    ASSERT_TRUE(c.send(507, step_request(4)));
    expect_stop(c, "ORDERS.SRC", 8, 0x4);
    ASSERT_TRUE(c.send(507, step_request(1, "ORDERS.SRC")));
    expect_stop(c, "ORDERS.SRC", 9, 0x4);
    // A next that names the listing makes later stops show in it.
    ASSERT_TRUE(c.send(507, step_request(1, "ORDERS.LST")));
    expect_stop(c, "ORDERS.LST", 10, 0x4);

    ASSERT_TRUE(c.send(509, {}));
    f = expect_event(c, 1516);
    ASSERT_TRUE(f);
    Fields done(f->payload);
    EXPECT_FALSE(done.flag()) << "a normal end is no failure";
    EXPECT_TRUE(done.done());
    ASSERT_TRUE(c.send(502, {}));
    f = expect_event(c, 1501);
    ASSERT_TRUE(f);
    Fields ended(f->payload);
    EXPECT_EQ(ended.u32(), 1u);

    auto params = report(*sim, "debugEntryParameters")["jobs"].as_array();
    ASSERT_EQ(params.size(), 3u);  // two jobs of the model and the launched one
    bool seen = false;
    for (const auto& j : params) {
        if (j.as_object().at("job").as_string() != s.job) continue;
        seen = true;
        const auto& p = j.as_object().at("parameters").as_array();
        ASSERT_EQ(p.size(), 2u);
        EXPECT_EQ(p[0].as_string(), "C1C2C340404040404040");
        EXPECT_EQ(p[1].as_string(), "0012345F");
        EXPECT_FALSE(j.as_object().at("active").as_bool()) << "the job ended with its program";
    }
    EXPECT_TRUE(seen);
    auto frames = report(*sim, "debugFrames");
    EXPECT_EQ(frames["frames"].as_object()["501"].to_number<int>(), 1);
    EXPECT_EQ(frames["violations"].to_number<int>(), 0);
}

TEST(DebugServer, RulesOfOrderAreCountedAndLeftUnanswered) {
    auto sim = model_host(model_extra());
    ASSERT_TRUE(sim);
    DebugClient c(sim->port("debughub"), "TESTUSER", "Secret1");
    ASSERT_TRUE(c.open()) << c.failure();
    ASSERT_TRUE(c.send(512, {}));
    EXPECT_TRUE(c.socket().quiet(200)) << "no answer before the start request";
    ASSERT_TRUE(c.send(501, start_request("DBGLIB", "ORDERS", 0, kOrdersArguments, "*SUBMIT")));
    ASSERT_TRUE(expect_event(c, 1500));
    expect_stop(c, "", 0xFFFFFFFF, 0x40);
    const std::vector<std::pair<std::uint32_t, Bytes>> broken = {
        {501, start_request("DBGLIB", "ORDERS", 0, kOrdersArguments, "*SUBMIT")},  // a second start
        {509, {}},                 // continue before the entry release of a launch
        {507, step_request(1)},    // a step other than the release
        {518, {}},                 // pause while nothing runs
        {513, word(3)},            // a threads request that is not the word 2
        {600, {}},                 // an unknown request
    };
    for (const auto& [kind, payload] : broken) {
        SCOPED_TRACE(kind);
        ASSERT_TRUE(c.send(kind, payload));
        EXPECT_TRUE(c.socket().quiet(150));
    }
    ASSERT_TRUE(c.send(502, {}));
    ASSERT_TRUE(expect_event(c, 1501));
    ASSERT_TRUE(c.send(512, {}));
    EXPECT_TRUE(c.socket().quiet(150)) << "nothing after the end request";
    auto frames = report(*sim, "debugFrames");
    EXPECT_EQ(frames["violations"].to_number<int>(), static_cast<int>(broken.size()) + 2);
    const auto& session = frames["sessions"].as_array().at(0).as_object();
    EXPECT_EQ(session.at("violations").as_array().at(0).as_object().at("reason").as_string(),
              "request before the start request");
}

TEST(DebugServer, AttachHaltsARunningJobStopsAtABreakpointAndStepsOutIntoItsCaller) {
    auto sim = model_host(model_extra());
    ASSERT_TRUE(sim);
    DebugClient c(sim->port("debughub"), "TESTUSER", "Secret1");
    ASSERT_TRUE(c.open()) << c.failure();
    ASSERT_TRUE(c.send(501, start_request("DBGLIB", "ORDERS", 0, "", "123456/TESTUSER/LOOPJOB")));
    auto f = expect_event(c, 1500);
    ASSERT_TRUE(f);
    auto s = started(*f);
    EXPECT_TRUE(s.affirmative);
    EXPECT_EQ(s.job, "123456/TESTUSER/LOOPJOB");
    expect_stop(c, "", 0xFFFFFFFF, 0x40);
    ASSERT_TRUE(c.send(503, views_request("DBGLIB", "ORDERS", 0)));
    ASSERT_TRUE(expect_event(c, 1502));
    Bytes add;
    put32(add, 1);
    put32(add, 1);
    put_text(add, "ORDERS.SRC");
    put32(add, 8);
    put32(add, 0);
    put32(add, 0xFFFFFFFF);
    put_text(add, "");
    put_text(add, "");
    ASSERT_TRUE(c.send(506, add));
    ASSERT_TRUE(expect_event(c, 1505));
    ASSERT_TRUE(c.send(509, {}));
    expect_stop(c, "ORDERS.SRC", 8, 0x2);
    ASSERT_TRUE(c.send(512, {}));
    f = expect_event(c, 1509);
    ASSERT_TRUE(f);
    auto rows = stack(*f);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].program, "LOOPER");
    EXPECT_EQ(rows[1].line, 2u);
    // Out of the target into its caller: the caller's views come first.
    ASSERT_TRUE(c.send(507, step_request(4)));
    f = expect_event(c, 1502);
    ASSERT_TRUE(f);
    auto v = views(*f);
    EXPECT_EQ(v.number, 0u);
    ASSERT_EQ(v.rows.size(), 1u);
    EXPECT_EQ(v.rows[0].program, "LOOPER");
    expect_stop(c, "LOOPER.SRC", 3, 0x4);
    // Running on, the caller waits (its clock) and calls the target again.
    ASSERT_TRUE(c.send(509, {}));
    advance(*sim, 50);
    expect_stop(c, "ORDERS.SRC", 8, 0x2);
    ASSERT_TRUE(c.send(502, {}));
    ASSERT_TRUE(expect_event(c, 1501));
    auto jobs = report(*sim, "debugJobs")["jobs"].as_array();
    for (const auto& j : jobs) {
        if (j.as_object().at("job").as_string() == "123456/TESTUSER/LOOPJOB") {
            EXPECT_TRUE(j.as_object().at("active").as_bool()) << "an attached job runs on";
            EXPECT_FALSE(j.as_object().contains("session"));
        }
    }
}

// The refusals of a start request, each a Started receipt that is not
// affirmative, with its message.
TEST(DebugServer, StartRefusalsCarryTheirMessage) {
    struct Case {
        const char* what;
        Bytes request;
        const char* id;
    };
    const std::vector<Case> cases = {
        {"no such program", start_request("DBGLIB", "NOPGM", 0, "", "*SUBMIT"), "CPF9801"},
        {"a service program", start_request("DBGLIB", "TOOLS", 1, "", "*SUBMIT"), "CPF9801"},
        {"too few parameters", start_request("DBGLIB", "ORDERS", 0, "X''00''", "*SUBMIT"), "CPD0172"},
        {"apostrophe not doubled", start_request("DBGLIB", "ORDERS", 0, "X'00' X'00'", "*SUBMIT"), "CPD0020"},
        {"a job that ended", start_request("DBGLIB", "ORDERS", 0, "", "123457/TESTUSER/OLDJOB"), "CPF1321"},
        {"an unknown job", start_request("DBGLIB", "ORDERS", 0, "", "654321/TESTUSER/NOJOB"), "CPF1321"},
        {"not a job text", start_request("DBGLIB", "ORDERS", 0, "", "LOOPJOB"), "CPF1343"},
    };
    auto sim = model_host(model_extra());
    ASSERT_TRUE(sim);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        DebugClient c(sim->port("debughub"), "TESTUSER", "Secret1");
        ASSERT_TRUE(c.open()) << c.failure();
        ASSERT_TRUE(c.send(501, k.request));
        auto f = expect_event(c, 1500);
        ASSERT_TRUE(f);
        auto s = started(*f);
        EXPECT_TRUE(s.complete);
        EXPECT_FALSE(s.affirmative);
        ASSERT_TRUE(s.message);
        EXPECT_EQ(s.message->id, k.id);
        EXPECT_EQ(s.message->file, "QCPFMSG");
        EXPECT_TRUE(c.socket().quiet(100)) << "no halt after a refusal";
    }
    // A job another session holds is refused with its own message.
    DebugClient first(sim->port("debughub"), "TESTUSER", "Secret1");
    ASSERT_TRUE(first.open());
    ASSERT_TRUE(first.send(501, start_request("DBGLIB", "ORDERS", 0, "", "123456/TESTUSER/LOOPJOB")));
    ASSERT_TRUE(expect_event(first, 1500));
    DebugClient second(sim->port("debughub"), "TESTUSER", "Secret1");
    ASSERT_TRUE(second.open());
    ASSERT_TRUE(second.send(501, start_request("DBGLIB", "ORDERS", 0, "", "123456/TESTUSER/LOOPJOB")));
    auto f = expect_event(second, 1500);
    ASSERT_TRUE(f);
    auto s = started(*f);
    EXPECT_FALSE(s.affirmative);
    EXPECT_EQ(s.message->id, "CPF3936");
}

TEST(DebugServer, StartedKnobsShapeTheReceipt) {
    struct Case {
        const char* knob;
        std::optional<std::int64_t> value;
        std::function<void(DebugClient&)> check;
    };
    const std::vector<Case> cases = {
        {"started-none", std::nullopt, [](DebugClient& c) { EXPECT_TRUE(c.socket().quiet(200)); }},
        {"started-console-first", std::nullopt,
         [](DebugClient& c) {
             ASSERT_TRUE(expect_event(c, 1507));
             ASSERT_TRUE(expect_event(c, 1500));
         }},
        {"started-not-affirmative", std::nullopt,
         [](DebugClient& c) {
             auto f = expect_event(c, 1500);
             ASSERT_TRUE(f);
             EXPECT_FALSE(started(*f).affirmative);
         }},
        {"started-wrong-job", std::nullopt,
         [](DebugClient& c) {
             auto f = expect_event(c, 1500);
             ASSERT_TRUE(f);
             EXPECT_EQ(started(*f).job, "999999/QUSER/QZDFOTHER");
         }},
        {"started-refusal", std::nullopt,
         [](DebugClient& c) {
             auto f = expect_event(c, 1500);
             ASSERT_TRUE(f);
             auto s = started(*f);
             EXPECT_FALSE(s.affirmative);
             ASSERT_TRUE(s.message);
             EXPECT_EQ(s.message->id, "CPF1999");
         }},
    };
    auto sim = model_host(model_extra());
    ASSERT_TRUE(sim);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.knob);
        ASSERT_TRUE(sim->set_fault({.name = k.knob, .server = "debughub", .request = "started", .once = true, .value = k.value}));
        DebugClient c(sim->port("debughub"), "TESTUSER", "Secret1");
        ASSERT_TRUE(c.open()) << c.failure();
        ASSERT_TRUE(c.send(501, start_request("DBGLIB", "ORDERS", 0, kOrdersArguments, "*SUBMIT")));
        // The knob is taken when the job reaches its start: until then a
        // quiet socket proves nothing, and a start still under way when the
        // next case sets its knob would take that one instead.
        bool taken = false;
        for (int i = 0; i < 1000 && !taken; ++i) {
            auto listed = sim->control({{"listFaults", true}});
            ASSERT_TRUE(listed);
            taken = listed->at("faults").as_array().empty();
            if (!taken) ::usleep(10000);
        }
        ASSERT_TRUE(taken) << "the start never reached its receipt";
        k.check(c);
    }
}

// The bytes a program gets: typed values in the job's CCSID.
TEST(DebugServer, EntryParametersAreTheBytesTheJobReceives) {
    auto extra = model_extra();
    extra["users"] = boost::json::parse(R"([{"name": "TESTUSER", "password": "Secret1"},
                                             {"name": "DE273", "password": "Secret1", "jobCcsid": 273}])");
    auto sim = model_host(extra);
    ASSERT_TRUE(sim);
    struct Case {
        const char* user;
        const char* arguments;
        const char* bytes;
        std::uint32_t ccsid;
    };
    const std::vector<Case> cases = {
        {"TESTUSER", "(''AB'' (*CHAR 10))", "C1C24040404040404040", 37},
        {"TESTUSER", "''ab''", "8182404040404040404040404040404040404040404040404040404040404040", 37},
        {"TESTUSER", "X''7FFF''", "7FFF", 37},
        {"TESTUSER", "12", "000000001200000F", 37},
        {"TESTUSER", "-3", "000000000300000D", 37},
        {"DE273", "(''\xC3\x84" "B'' (*CHAR 4))", "4AC24040", 273},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.user) + " " + k.arguments);
        std::string arguments = k.arguments;
        DebugClient c(sim->port("debughub"), k.user, "Secret1");
        ASSERT_TRUE(c.open()) << c.failure();
        ASSERT_TRUE(c.send(501, start_request("DBGLIB", "CLPGM", 0, arguments, "*SUBMIT")));
        auto f = expect_event(c, 1500);
        ASSERT_TRUE(f);
        auto s = started(*f);
        ASSERT_TRUE(s.affirmative) << (s.message ? s.message->id : "");
        EXPECT_EQ(s.n1, k.ccsid) << "the Started receipt's first number is the job's CCSID";
        const auto jobs = report(*sim, "debugEntryParameters")["jobs"].as_array();
        bool seen = false;
        for (const auto& j : jobs) {
            if (j.as_object().at("job").as_string() != s.job) continue;
            seen = true;
            EXPECT_EQ(j.as_object().at("ccsid").to_number<std::uint32_t>(), k.ccsid);
            const auto& p = j.as_object().at("parameters").as_array();
            ASSERT_EQ(p.size(), 1u);
            EXPECT_EQ(p[0].as_string(), k.bytes);
        }
        EXPECT_TRUE(seen);
    }
}

// Knobs of the event stream change exactly the field they name.
TEST(DebugServer, StreamKnobsBreakTheNamedEvent) {
    auto sim = model_host(model_extra());
    ASSERT_TRUE(sim);
    struct Case {
        const char* knob;
        std::optional<std::int64_t> value;
        std::function<void(DebugClient&)> check;
    };
    auto views_frame = [](DebugClient& c) {
        EXPECT_TRUE(c.send(503, views_request("DBGLIB", "ORDERS", 0)));
        return c.event();
    };
    const std::vector<Case> cases = {
        {"silence", std::nullopt,
         [&](DebugClient& c) {
             ASSERT_TRUE(c.send(503, views_request("DBGLIB", "ORDERS", 0)));
             EXPECT_TRUE(c.socket().quiet(200));
         }},
        {"repeat-event", std::nullopt,
         [&](DebugClient& c) {
             auto a = views_frame(c);
             auto b = c.event();
             ASSERT_TRUE(a && b);
             EXPECT_EQ(a->payload, b->payload);
         }},
        {"information-between", std::nullopt,
         [&](DebugClient& c) {
             auto a = views_frame(c);
             ASSERT_TRUE(a);
             EXPECT_EQ(a->kind, 1521u);
             EXPECT_EQ(c.event()->kind, 1502u);
         }},
        {"burst-events", 65,
         [&](DebugClient& c) {
             ASSERT_TRUE(c.send(503, views_request("DBGLIB", "ORDERS", 0)));
             for (int i = 0; i < 65; ++i) EXPECT_EQ(c.event()->kind, 1521u);
             EXPECT_EQ(c.event()->kind, 1502u);
         }},
        {"count-over", std::nullopt,
         [&](DebugClient& c) {
             auto a = views_frame(c);
             ASSERT_TRUE(a);
             Fields r(a->payload);
             r.u32();
             EXPECT_EQ(r.u32(), 16385u);
         }},
        {"bad-boolean", 2,
         [&](DebugClient& c) {
             auto a = views_frame(c);
             ASSERT_TRUE(a);
             auto v = views(*a);
             EXPECT_FALSE(v.rows.empty());
             // The first boolean is the first view's "main" word.
             Fields r(a->payload);
             r.u32(); r.u32(); r.text(); r.text(); r.u32(); r.u32(); r.text(); r.u32(); r.text(); r.u32(); r.u32();
             EXPECT_EQ(r.u32(), 2u);
         }},
        {"frame-trailing", 3,
         [&](DebugClient& c) {
             auto a = views_frame(c);
             ASSERT_TRUE(a);
             EXPECT_FALSE(views(*a).complete);
             EXPECT_EQ(a->payload[a->payload.size() - 1], 0);
         }},
        {"long-name", std::nullopt,
         [&](DebugClient& c) {
             auto a = views_frame(c);
             ASSERT_TRUE(a);
             EXPECT_EQ(views(*a).rows.at(0).program.size(), 11u);
         }},
        {"frame-length-top-bit", std::nullopt,
         [&](DebugClient& c) {
             ASSERT_TRUE(c.send(503, views_request("DBGLIB", "ORDERS", 0)));
             auto kind = c.socket().word();
             auto length = c.socket().word();
             ASSERT_TRUE(kind && length);
             EXPECT_EQ(*kind, 1502u);
             EXPECT_TRUE(*length & 0x80000000u);
         }},
        {"frame-truncated", 10,
         [&](DebugClient& c) {
             ASSERT_TRUE(c.send(503, views_request("DBGLIB", "ORDERS", 0)));
             EXPECT_TRUE(c.socket().read(10));
             EXPECT_TRUE(c.socket().closed());
         }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.knob);
        DebugClient c(sim->port("debughub"), "TESTUSER", "Secret1");
        ASSERT_TRUE(c.open()) << c.failure();
        ASSERT_TRUE(c.send(501, start_request("DBGLIB", "ORDERS", 0, kOrdersArguments, "*SUBMIT")));
        ASSERT_TRUE(expect_event(c, 1500));
        expect_stop(c, "", 0xFFFFFFFF, 0x40);
        ASSERT_TRUE(sim->set_fault({.name = k.knob, .server = "debughub", .request = "1502", .once = true, .value = k.value}));
        k.check(c);
    }
}

// Requests cut short or filled with other bytes are refused, counted, and
// leave the session answering.
TEST(DebugServer, MalformedRequestsAreRefusedAndTheSessionGoesOn) {
    auto sim = model_host(model_extra());
    ASSERT_TRUE(sim);
    auto c = started_session(*sim, start_request("DBGLIB", "ORDERS", 0, kOrdersArguments, "*SUBMIT"));
    ASSERT_TRUE(c->send(507, step_request(3)));
    expect_stop(*c, "ORDERS.SRC", 6, 0x4);
    std::uint32_t seed = 20261219;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return static_cast<std::uint8_t>(seed >> 16);
    };
    int sent = 0;
    for (std::uint32_t kind : {502u, 503u, 505u, 506u, 507u, 509u, 511u, 512u, 513u, 514u, 515u, 516u, 518u, 520u}) {
        for (std::size_t length : {1u, 3u, 7u, 13u, 33u}) {
            Bytes garbage;
            // A text length far beyond the payload, then bytes of no meaning.
            put32(garbage, 0x00100000);
            for (std::size_t i = 0; i < length; ++i) garbage.push_back(next());
            ASSERT_TRUE(c->send(kind, garbage));
            ++sent;
        }
    }
    Bytes p;
    put32(p, 42);
    ASSERT_TRUE(c->send(541, p));
    auto f = c->next();
    while (f && f->kind != 1534) f = c->next();
    ASSERT_TRUE(f) << "the session still answers";
    Fields r(f->payload);
    EXPECT_EQ(r.u32(), 42u);
    EXPECT_EQ(report(*sim, "debugFrames").at("violations").to_number<int>(), sent);
}

TEST(DebugServer, HeartbeatKnobs) {
    auto sim = model_host(model_extra());
    ASSERT_TRUE(sim);
    DebugClient c(sim->port("debughub"), "TESTUSER", "Secret1");
    ASSERT_TRUE(c.open()) << c.failure();
    auto beat = [&](std::uint32_t n) { EXPECT_TRUE(c.send(541, word(n))); };
    auto answer = [&]() -> std::optional<std::uint32_t> {
        auto f = c.next();
        if (!f || f->kind != 1534) return std::nullopt;
        Fields r(f->payload);
        return r.u32();
    };
    ASSERT_TRUE(sim->set_fault({.name = "heartbeat-none", .server = "debughub", .request = "heartbeat", .once = true}));
    beat(1);
    EXPECT_TRUE(c.socket().quiet(200));
    ASSERT_TRUE(sim->set_fault({.name = "heartbeat-wrong", .server = "debughub", .request = "heartbeat", .once = true}));
    beat(2);
    EXPECT_EQ(answer(), 3u);
    ASSERT_TRUE(sim->set_fault({.name = "heartbeat-unsolicited", .server = "debughub", .request = "heartbeat", .once = true, .value = 77}));
    beat(3);
    EXPECT_EQ(answer(), 77u);
    EXPECT_EQ(answer(), 3u);
    ASSERT_TRUE(sim->set_fault({.name = "heartbeat-late", .server = "debughub", .request = "heartbeat", .once = true, .value = 16000}));
    beat(4);
    EXPECT_TRUE(c.socket().quiet(200));
    // The host's clock moves on: the answer comes.
    advance(*sim, 16000);
    EXPECT_EQ(answer(), 4u);
}

}  // namespace
}  // namespace hostsim_test::debug
