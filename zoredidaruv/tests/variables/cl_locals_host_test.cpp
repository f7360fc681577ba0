// The Locals of CL frames against host-sim: the names come from the
// program's compiled CL metadata (the dumped module variables of an ILE CL
// program), each value is read with one monitor at a time, and a read that
// fails or never answers fails the Locals request alone while the session
// goes on.
#include "zoredidaruv/tests/runtime/session_host.hpp"

#include "zoredidaruv/src/debugger/dap/native/runtime/locals/cl.hpp"
#include "zoredidaruv/tests/variables/cl_model.hpp"

namespace cl_locals_host_test {
namespace {

using namespace runtime_host;
using debug_cl_programs::cl_model;
using hostsim::testing::Fault;

// The two ids that tests carry away from a stop. `thread` is for stepping on, and `locals` is the
// reference of the frame's first scope. A test that steps asks for a new reference and does not
// reuse this one.
struct ClStop {
    std::int64_t thread = 0;
    std::int64_t locals = 0;
};

// Brings a session to its first stop and follows the protocol down to the Locals reference: the
// stopped event gives the thread, the thread gives the top frame, and the frame gives its scopes.
// Each request needs an id from the answer before it, so the order cannot change. No variable is
// requested here, so callers can set a fault or count monitors before the first read.
ClStop cl_stop(NativeSession& s, std::string_view program = "CLVARS") {
    ClStop stop;
    // The checks are EXPECT because GoogleTest's ASSERT macros return without a value and cannot
    // be used in a function that returns one. A failed launch is therefore reported, and the steps
    // below still run.
    EXPECT_TRUE(s.launch(program));
    s.until_event("initialized");
    auto done = s.request_answer("configurationDone");
    EXPECT_TRUE(done.at("success").as_bool()) << text(done);
    stop.thread = s.event("stopped").at("body").at("threadId").to_number<std::int64_t>();
    auto trace = s.request_answer("stackTrace", {{"threadId", stop.thread}});
    const auto frame = trace.at("body").at("stackFrames").at(0).at("id").to_number<std::int64_t>();
    auto scopes = s.request_answer("scopes", {{"frameId", frame}});
    EXPECT_TRUE(scopes.at("success").as_bool()) << text(scopes);
    stop.locals = scopes.at("body").at("scopes").at(0).at("variablesReference").to_number<std::int64_t>();
    return stop;
}

// The OPM CL program at its entry stop (its launch trusts the host's classification).
ClStop opm_stop(NativeSession& s) {
    // The flag and the object entry must both be in place before cl_stop launches the program. The
    // entry is keyed by library, name and type, and its attribute CLP matches the one CLOPM has in
    // cl_model.
    s.trusted_classification = true;
    s.log->objects[{"DBGLIB", "CLOPM", "PGM"}] = {
        .name = "CLOPM", .library = "DBGLIB", .object_type = "PGM", .attribute = "CLP"};
    return cl_stop(s, "CLOPM");
}

// Turns a variables response into a sorted map, so comparisons do not depend on the order of the
// rows. A repeated name would keep its first value, since emplace does not overwrite. It needs a
// successful response: at() throws when the body or its rows are absent, so callers assert success
// first.
std::map<std::string, std::string> values_by_name(const json::object& response) {
    std::map<std::string, std::string> values;
    for (const auto& row : response.at("body").at("variables").as_array())
        values.emplace(std::string(row.at("name").as_string()), std::string(row.at("value").as_string()));
    return values;
}

// Checks the name rule by itself, without a session. After the ampersand comes a letter or one of
// #, $ and @, and then up to nine more characters, which may also be digits or underscores.
TEST(ClVariableNames, AnAmpersandAndUpToTenCharactersInUpperCase) {
    struct Case {
        const char* name;
        bool valid;
    };
    // The length limit does not count the ampersand: &ABCDEFGHIJ has ten characters after it and
    // passes, and the added K makes eleven and fails. A digit is accepted at the end of &#$@_9 but
    // not at the start of &1A.
    for (const auto& c : {Case{"&A", true}, Case{"&#$@_9", true}, Case{"&ABCDEFGHIJ", true},
                          Case{"&ABCDEFGHIJK", false}, Case{"&", false}, Case{"A", false}, Case{"&a", false},
                          Case{"&1A", false}, Case{"&A-B", false}, Case{"&&A", false}})
        EXPECT_EQ(dbg::dap::native::runtime::locals::cl::is_cl_variable_name(c.name), c.valid) << c.name;
}

// Follows one set of Locals through its life at a stop: first read, repeated request, change by
// setVariable, and a new read after a step. The monitor counts matter as much as the values, since
// they show whether an answer came from the host or from what was kept.
TEST(ClLocalsAgainstHostSim, AnIleClFrameIsReadOneMonitorPerNameAndKept) {
    NativeSession s(std::make_shared<HostRuntime>(cl_model()));
    ASSERT_TRUE(s.host);
    const auto stop = cl_stop(s);

    auto locals = s.request_answer("variables", {{"variablesReference", stop.locals}});
    ASSERT_TRUE(locals.at("success").as_bool()) << text(locals);
    // Character values keep their declared length: WORLD has five letters and &NAME is *CHAR 10,
    // so five blanks follow. The metadata holds the names without an ampersand, and the rows show
    // them with it.
    const std::map<std::string, std::string> expected{{"&COUNT", "3"}, {"&FLAG", "1"}, {"&NAME", "WORLD     "}};
    EXPECT_EQ(values_by_name(locals), expected) << text(locals);
    EXPECT_EQ(s.frames(511), 0u) << "the debug server is never asked to list a CL frame";
    // One monitor for each of the three variables CLVARS declares. A variable added to that
    // program in cl_model changes this count and the expected map above.
    EXPECT_EQ(s.frames(514), 3u);

    // Kept for the stop: asked again, nothing is read.
    auto again = s.request_answer("variables", {{"variablesReference", stop.locals}});
    EXPECT_EQ(values_by_name(again), expected);
    EXPECT_EQ(s.frames(514), 3u);

    // A CL variable shown this way can be changed, answered by what the host reads back.
    auto set = s.request_answer("setVariable", {{"variablesReference", stop.locals}, {"name", "&COUNT"}, {"value", "9"}});
    ASSERT_TRUE(set.at("success").as_bool()) << text(set);
    EXPECT_EQ(set.at("body").at("value"), "9");
    auto changed = s.request_answer("variables", {{"variablesReference", stop.locals}});
    // The same reference now shows the new value, so what was kept for the stop must not outlive a
    // change made through setVariable.
    EXPECT_EQ(values_by_name(changed).at("&COUNT"), "9");

    // The next stop reads them again, with the value the program changed.
    (void)s.request_answer("next", {{"threadId", stop.thread}});
    // The stop has to arrive before the stack is requested. Frame and scope ids are then fetched
    // again, because those of the earlier stop belong to a state the program has left.
    s.until_event("stopped");
    auto trace = s.request_answer("stackTrace", {{"threadId", stop.thread}});
    const auto frame = trace.at("body").at("stackFrames").at(0).at("id").to_number<std::int64_t>();
    auto scopes = s.request_answer("scopes", {{"frameId", frame}});
    const auto reference = scopes.at("body").at("scopes").at(0).at("variablesReference").to_number<std::int64_t>();
    auto after = s.request_answer("variables", {{"variablesReference", reference}});
    ASSERT_TRUE(after.at("success").as_bool()) << text(after);
    // The step runs CHGVAR &COUNT (&COUNT + 1) on the value set above, so 9 becomes 10. A result
    // of 4 would mean that setVariable had changed only the shown value and not the program's own.
    EXPECT_EQ(values_by_name(after).at("&COUNT"), "10");
}

// The source of CLOPM declares &TOTAL with keywords and &CODE by position with a trailing comment,
// so both ways of writing a DCL have to be understood for the two names to appear.
TEST(ClLocalsAgainstHostSim, AnOpmClFrameIsReadByTheDeclarationsOfItsSource) {
    NativeSession s(std::make_shared<HostRuntime>(cl_model()));
    ASSERT_TRUE(s.host);
    const auto stop = opm_stop(s);
    auto locals = s.request_answer("variables", {{"variablesReference", stop.locals}});
    ASSERT_TRUE(locals.at("success").as_bool()) << text(locals);
    // The values follow the declared shapes: AB is padded to the four characters of &CODE, and
    // 12.5 is shown as 12.50 because &TOTAL has two decimal places.
    const std::map<std::string, std::string> expected{{"&CODE", "AB  "}, {"&TOTAL", "12.50"}};
    EXPECT_EQ(values_by_name(locals), expected) << text(locals);
    EXPECT_EQ(s.frames(511), 0u);
    EXPECT_EQ(s.frames(514), 2u);
}

// An ILE CL program with `count` variables &V1 ... &Vn.
json::object declaring_model(int count) {
    json::array lines{"PGM"};
    json::array variables;
    for (int i = 1; i <= count; ++i) {
        lines.emplace_back("DCL &V" + std::to_string(i) + " *CHAR 1");
        // The name is stored without its ampersand, as in cl_model, while the source line above
        // carries it. The two must be built from the same number so that declarations and metadata
        // agree.
        variables.emplace_back(json::object{{"name", "V" + std::to_string(i)}, {"type", "CHAR"}, {"length", 1}});
    }
    lines.emplace_back("ENDPGM");
    const auto last = static_cast<std::int64_t>(lines.size());
    json::object procedure{{"name", "CLMANY"}, {"view", 0}, {"variables", std::move(variables)},
                           {"statements", json::array{json::object{{"line", last}, {"return", true}}}}};
    // From here each part is moved into the one that encloses it: lines into the view, view and
    // procedure into the module, module into the program. A part must be complete before that,
    // because its variable no longer holds the content afterwards.
    json::object view{{"id", "CLMANY.SRC"}, {"kind", "SOURCE"}, {"main", true}, {"lines", std::move(lines)}};
    json::object module{{"name", "CLMANY"},
                        {"pcml", "<pcml version=\"6.0\"><program name=\"CLMANY\" "
                                 "path=\"/QSYS.LIB/DBGLIB.LIB/CLMANY.PGM\"></program></pcml>"},
                        {"views", json::array{std::move(view)}},
                        {"procedures", json::array{std::move(procedure)}}};
    json::object program{{"library", "DBGLIB"}, {"name", "CLMANY"}, {"attribute", "CLLE"},
                         {"minParameters", 0}, {"maxParameters", 0}, {"modules", json::array{std::move(module)}}};
    return json::object{{"libraries", json::array{json::object{{"name", "DBGLIB"}}}},
                        {"programs", json::array{std::move(program)}}};
}

// Tests both sides of the limit. With 65 names the request is refused as a whole before any
// monitor is sent, so the user does not get a list that silently ends after 64 names.
TEST(ClLocalsAgainstHostSim, AtMost64NamesAreReadAtAStop) {
    struct Case {
        int names;
        bool read;
        std::uint64_t monitors;
    };
    // Each case needs its own host and session, because the number of variables is fixed in the
    // model when the host is built. The new session also starts its monitor count from zero.
    for (const auto& c : {Case{64, true, 64}, Case{65, false, 0}}) {
        NativeSession s(std::make_shared<HostRuntime>(declaring_model(c.names)));
        ASSERT_TRUE(s.host);
        const auto stop = cl_stop(s, "CLMANY");
        auto locals = s.request_answer("variables", {{"variablesReference", stop.locals}});
        ASSERT_EQ(locals.at("success").as_bool(), c.read) << c.names << " " << text(locals.at("body"));
        if (c.read) { EXPECT_EQ(values_by_name(locals).size(), 64u); }
        else EXPECT_EQ(locals.at("body").at("error").at("variables").at("category"), "Data");
        EXPECT_EQ(s.frames(514), c.monitors) << c.names;
    }
}

// Holds the first of two Locals reads open and sends two evaluations meanwhile. The first
// evaluation waits its turn and succeeds later, and the second is refused at once because one is
// already waiting.
TEST(ClLocalsAgainstHostSim, AWatchEvaluationWaitsForTheValueReadInFlight) {
    NativeSession s(std::make_shared<HostRuntime>(cl_model()));
    ASSERT_TRUE(s.host);
    const auto stop = opm_stop(s);
    // The host holds the first value's receipt until its clock moves.
    ASSERT_TRUE(s.host->sim->set_fault(
        Fault{.name = "late-event", .server = "debughub", .request = "1511", .once = true, .value = 1000}));
    const auto locals = s.send("variables", {{"variablesReference", stop.locals}});
    // Polls for up to 2000 waits of 1 ms until the first monitor has gone out. Without this the
    // evaluation could arrive before any read was in flight, and the test would not reach the case
    // it is about.
    for (int i = 0; i < 2000 && s.frames(514) == 0; ++i) std::this_thread::sleep_for(1ms);
    // Written in lower case on purpose: the evaluation still finds &CODE, although
    // is_cl_variable_name accepts only upper case.
    const auto watch = s.send("evaluate", {{"expression", "&code"}, {"context", "watch"}});
    auto busy = s.request_answer("evaluate", {{"expression", "&TOTAL"}, {"context", "watch"}});
    ASSERT_FALSE(busy.at("success").as_bool()) << text(busy);
    EXPECT_EQ(s.frames(514), 1u) << "nothing more is read while the first value is awaited";

    // The clock is moved only after the simulator reports a sleeper, which shows that the delayed
    // receipt is really waiting on it. The advance of 1000 below equals the fault's value, so it
    // is just enough to release that receipt.
    for (int i = 0; i < 2000; ++i) {
        auto sleepers = s.host->sim->control({{"clockSleepers", true}});
        if (sleepers && sleepers->at("sleepers").to_number<std::int64_t>() > 0) break;
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(s.host->sim->control({{"advanceClock", 1000}}));
    auto watched = s.answer(watch);
    // answer() gives a sequence whose last entry is the response. The check has to come first,
    // because back() on an empty sequence is undefined.
    ASSERT_FALSE(watched.empty());
    ASSERT_TRUE(watched.back().at("success").as_bool()) << text(watched.back());
    EXPECT_EQ(watched.back().at("body").at("result"), "AB  ");
    auto read = s.answer(locals);
    ASSERT_FALSE(read.empty());
    ASSERT_TRUE(read.back().at("success").as_bool()) << text(read.back());
    EXPECT_EQ(values_by_name(read.back()).size(), 2u);
    // Two monitors for the Locals and one for the watch. The refused evaluation of &TOTAL adds
    // none.
    EXPECT_EQ(s.frames(514), 3u);
}

TEST(ClLocalsAgainstHostSim, ACallerClFrameOfAnotherProgramIsAnsweredUnavailable) {
    // A job runs CLMAIN, which calls the debugged INNER again and again.
    auto model = cl_model();
    const auto more = json::parse(R"JSON([
    {"library": "DBGLIB", "name": "CLMAIN", "attribute": "CLLE", "minParameters": 0, "maxParameters": 0,
     "modules": [{"name": "CLMAIN",
       "pcml": "<pcml version=\"6.0\"><program name=\"CLMAIN\" path=\"/QSYS.LIB/DBGLIB.LIB/CLMAIN.PGM\"></program></pcml>",
       "views": [{"id": "CLMAIN.SRC", "kind": "SOURCE", "main": true,
                  "lines": ["PGM", "DCL &N *DEC (3 0)", "CALL PGM(INNER)", "CHGVAR &N (&N + 1)", "ENDPGM"]}],
       "procedures": [{"name": "CLMAIN", "view": 0,
         "variables": [{"name": "N", "type": "PACKED", "digits": 3, "scale": 0, "value": "0"}],
         "statements": [{"line": 3, "call": "DBGLIB/INNER"}, {"line": 4, "assign": "N", "add": 1},
                        {"line": 5, "jump": 3}]}]}]},
    {"library": "DBGLIB", "name": "INNER", "attribute": "RPGLE", "minParameters": 0, "maxParameters": 0,
     "modules": [{"name": "INNER",
       "pcml": "<pcml version=\"6.0\"><program name=\"INNER\" path=\"/QSYS.LIB/DBGLIB.LIB/INNER.PGM\"></program></pcml>",
       "views": [{"id": "INNER.SRC", "kind": "SOURCE", "main": true, "lines": ["x = 1;", "return;"]}],
       "procedures": [{"name": "INNER", "view": 0, "statements": [{"line": 1}, {"line": 2, "return": true}]}]}]}
    ])JSON");
    for (const auto& program : more.as_array()) model["programs"].as_array().push_back(program);
    model["debugJobs"] = json::array{
        json::object{{"number", "654321"}, {"user", "TESTUSER"}, {"name", "CLJOB"}, {"program", "DBGLIB/CLMAIN"},
                     {"ccsid", 37}}};
    NativeSession s(std::make_shared<HostRuntime>(std::move(model)));
    ASSERT_TRUE(s.host);
    // The object has to be known before attach names INNER as the program to debug. CLMAIN gets no
    // entry, as it is only the caller.
    s.log->objects[{"DBGLIB", "INNER", "PGM"}] = {.name = "INNER", .library = "DBGLIB", .object_type = "PGM"};
    ASSERT_TRUE(s.attach("654321/TESTUSER/CLJOB", "INNER"));
    s.until_event("initialized");
    auto loaded = s.request_answer("loadedSources");
    ASSERT_TRUE(loaded.at("success").as_bool()) << text(loaded);
    const auto source = loaded.at("body").at("sources").at(0).at("sourceReference");
    auto placed = s.request_answer("setBreakpoints", {{"source", json::object{{"sourceReference", source}}},
                                                      {"breakpoints", json::array{json::object{{"line", 1}}}}});
    ASSERT_TRUE(placed.at("success").as_bool()) << text(placed);
    ASSERT_TRUE(s.request_answer("configurationDone").at("success").as_bool());
    const auto thread = s.event("stopped").at("body").at("threadId").to_number<std::int64_t>();
    (void)s.request_answer("stepOut", {{"threadId", thread}});
    // Stepping out of INNER ends in CLMAIN, which makes a CL frame of a program the session was
    // not attached to the top of the stack.
    s.until_event("stopped");

    auto trace = s.request_answer("stackTrace", {{"threadId", thread}});
    const auto& top = trace.at("body").at("stackFrames").at(0).as_object();
    // Asserted, not merely expected: if the step had ended elsewhere, the refusal checked below
    // would say nothing about a caller's frame. `top` refers into `trace`, so `trace` must stay
    // alive while it is used.
    ASSERT_NE(text(top.at("name")).find("CLMAIN"), std::string::npos) << text(trace);
    auto scopes = s.request_answer("scopes", {{"frameId", top.at("id")}});
    ASSERT_TRUE(scopes.at("success").as_bool()) << text(scopes);
    auto locals = s.request_answer(
        "variables", {{"variablesReference", scopes.at("body").at("scopes").at(0).at("variablesReference")}});
    ASSERT_FALSE(locals.at("success").as_bool()) << text(locals);
    EXPECT_EQ(locals.at("body").at("error").at("variables").at("inspectionUnavailableReason"), "callerClMetadata")
        << text(locals);
    // The sum of two unsigned counters is zero only if both are, so one check covers the listing
    // and the monitors.
    EXPECT_EQ(s.frames(511) + s.frames(514), 0u) << "nothing is asked of the host";
}

// Shows that a failure is not kept for the stop as a good read is. The fault fires once, so the
// same reference gives all three values when it is used again.
TEST(ClLocalsAgainstHostSim, AFailedOrUnansweredValueReadFailsTheLocalsAlone) {
    NativeSession s(std::make_shared<HostRuntime>(cl_model()));
    ASSERT_TRUE(s.host);
    const auto stop = cl_stop(s);

    // The host cannot read one of the names: the request fails as a whole.
    ASSERT_TRUE(
        s.host->sim->set_fault(Fault{.name = "monitor-failure", .server = "debughub", .request = "1511", .once = true}));
    auto failed = s.request_answer("variables", {{"variablesReference", stop.locals}});
    ASSERT_FALSE(failed.at("success").as_bool()) << text(failed);
    EXPECT_EQ(failed.at("message"), "CL variables could not be read at this stop.");
    EXPECT_EQ(failed.at("body").at("error").at("variables").at("category"), "Data");
    EXPECT_FALSE(failed.at("body").at("error").at("showUser").as_bool());
    // CLVARS has three names and the first read fails, so the other two are not tried and no
    // partial list is shown.
    EXPECT_EQ(s.frames(514), 1u) << "no read after the failed one";

    // Asked again, the names are read anew.
    auto retried = s.request_answer("variables", {{"variablesReference", stop.locals}});
    ASSERT_TRUE(retried.at("success").as_bool()) << text(retried);
    EXPECT_EQ(values_by_name(retried).size(), 3u);
}

// A CL variable of more nodes than the 4,096 the debugger reads from one
// receipt (a variable with 5,000 subfields) fails its frame's Locals alone,
// as a value past their budget does, and the session goes on.
TEST(ClLocalsAgainstHostSim, AValueOfMoreNodesThanAReceiptMayHoldFailsTheLocalsAlone) {
    auto model = cl_model();
    // Index 1 is the place of CLVARS in cl_model's program list, the program cl_stop launches by
    // default. The variable has to be added before the model is moved into the host.
    add_variable(model, 1, wide_structure({{"type", "CHAR"}, {"length", 1}}));
    NativeSession s(std::make_shared<HostRuntime>(std::move(model)));
    ASSERT_TRUE(s.host);
    const auto stop = cl_stop(s);
    auto failed = s.request_answer("variables", {{"variablesReference", stop.locals}});
    // The response text is cut to 300 characters so that a failure message stays readable even if
    // the very wide value was returned.
    ASSERT_FALSE(failed.at("success").as_bool()) << text(failed).substr(0, 300);
    EXPECT_EQ(failed.at("message"), "CL variables could not be read at this stop.");
    EXPECT_EQ(failed.at("body").at("error").at("variables").at("category"), "Data");
    // &NAME belongs to the same frame whose Locals have just failed. Reading it alone still works,
    // so the wide variable spoils the list but not its neighbours.
    auto name = s.request_answer("evaluate", {{"expression", "&NAME"}, {"context", "watch"}});
    // contains() is checked first because at() throws on a missing key. An empty answer then fails
    // the assertion and does not end the test with an exception.
    ASSERT_TRUE(name.contains("success") && name.at("success").as_bool()) << "the session goes on " << text(name);
    EXPECT_EQ(name.at("body").at("result"), "WORLD     ");
    auto stepped = s.request_answer("next", {{"threadId", stop.thread}});
    EXPECT_TRUE(stepped.at("success").as_bool()) << text(stepped);
    EXPECT_FALSE(s.until_event("stopped").empty());
}

TEST(ClLocalsAgainstHostSim, AnUnansweredValueReadEndsByItsDeadline) {
    NativeSession s(std::make_shared<HostRuntime>(cl_model()));
    ASSERT_TRUE(s.host);
    const auto stop = cl_stop(s);
    ASSERT_TRUE(s.host->sim->set_fault(Fault{.name = "silence", .server = "debughub", .request = "1511", .once = true}));
    const auto seq = s.send("variables", {{"variablesReference", stop.locals}});
    // Waits until the monitor has gone out, so that the ticks below run against a read that is
    // really in flight.
    for (int i = 0; i < 2000 && s.frames(514) == 0; ++i) std::this_thread::sleep_for(1ms);
    // The ticks move the session's time past the deadline of the read, so the test does not have
    // to wait for it in real time.
    for (int i = 0; i < 17; ++i) s.tick();
    auto seen = s.answer(seq);
    ASSERT_FALSE(seen.empty());
    EXPECT_FALSE(seen.back().at("success").as_bool()) << text(seen.back());
    EXPECT_EQ(s.frames(514), 1u) << "one monitor at a time: the next name waits for the first receipt";
    // The session goes on.
    auto stepped = s.request_answer("next", {{"threadId", stop.thread}});
    ASSERT_FALSE(stepped.empty());
    EXPECT_TRUE(stepped.at("success").as_bool()) << text(stepped);
    s.until_event("stopped");
}

}  // namespace
}  // namespace cl_locals_host_test
