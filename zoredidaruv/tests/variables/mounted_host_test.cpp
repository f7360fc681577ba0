// Breakpoints set on a source member opened from the drive, against host-sim
// whose program was compiled from that member: placed only when the
// document's text is the compiled text line for line (the view's text read
// once), answered on the document; a point placed stays through an edit of
// the member that keeps its line; every shape that cannot map is answered
// unverified without a write; one editor owns a source's breakpoints at a
// time, a newer request of the same editor supersedes an unsent one, and a
// write still out when its source is addressed again is answered as
// superseded.
#include "zoredidaruv/tests/runtime/session_host.hpp"

namespace mounted_host_test {
namespace {

using namespace runtime_host;
using hostsim::testing::Fault;

const std::vector<std::string> kMemberLines = {"dcl-proc main;", "  total = 0;",  "  total = total + 1;",
                                               "  total = total + 2;", "  return;", "end-proc;"};
const std::string kCannotMap =
    "Mounted source or breakpoint shape cannot map exactly to a complete unchanged native SOURCE; use whole-line "
    "breakpoints in the compiled source tab or recompile.";
const std::string kPath = "/drive/QSYS/DBGLIB/QRPGLESRC/ORDERS.rpgle";

json::object member_model() {
    json::array lines(kMemberLines.begin(), kMemberLines.end());
    auto model = json::parse(R"JSON({
  "libraries": [{"name": "DBGLIB", "text": "Mounted breakpoint tests",
    "sourceFiles": [{"name": "QRPGLESRC", "recordLength": 92, "ccsid": 37, "text": "RPG",
      "members": [{"name": "ORDERS", "type": "RPGLE", "text": "Orders"}]}]}],
  "programs": [
    {"library": "DBGLIB", "name": "ORDERS", "attribute": "RPGLE", "minParameters": 0, "maxParameters": 0,
     "modules": [{"name": "ORDERS",
       "pcml": "<pcml version=\"6.0\"><program name=\"ORDERS\" path=\"/QSYS.LIB/DBGLIB.LIB/ORDERS.PGM\"></program></pcml>",
       "views": [{"id": "ORDERS.SRC", "kind": "SOURCE", "main": true,
                  "member": {"library": "DBGLIB", "file": "QRPGLESRC", "member": "ORDERS"}}],
       "procedures": [{"name": "ORDERS", "view": 0, "variables": [{"name": "TOTAL", "type": "INT4", "value": "0"}],
         "statements": [{"line": 2, "assign": "TOTAL", "value": "0"}, {"line": 3, "assign": "TOTAL", "add": 1},
                        {"line": 4, "assign": "TOTAL", "add": 2}, {"line": 5, "return": true}]}]}]}
  ]
})JSON")
                     .as_object();
    model["libraries"].as_array()[0].as_object()["sourceFiles"].as_array()[0].as_object()["members"].as_array()[0]
        .as_object()["lines"] = std::move(lines);
    return model;
}

std::string joined(const std::vector<std::string>& lines, std::string_view end = "\n") {
    std::string text;
    for (const auto& line : lines) text += line + std::string(end);
    return text;
}

struct Editor {
    std::string instance = "0123456789ABCDEF0123456789ABCDEF";
    std::string uri = "file://" + kPath;
    std::string path = kPath;
};

// A mounted request's arguments; `text` absent gives an unavailable snapshot.
json::object mounted(const Editor& editor, json::array breakpoints, std::optional<std::string> text,
                     json::object extra = {}) {
    json::object snapshot{{"contractVersion", 1}, {"mountInstance", editor.instance}, {"documentUri", editor.uri}};
    if (text) {
        snapshot["text"] = *text;
        snapshot["documentVersion"] = 1;
    } else {
        snapshot["unavailable"] = "dirty";
    }
    json::object arguments{{"source", json::object{{"path", editor.path}}},
                           {"breakpoints", std::move(breakpoints)},
                           {"zezuz", json::object{{"mountedSnapshot", std::move(snapshot)}}}};
    for (auto& [key, value] : extra) arguments[key] = value;
    return arguments;
}

json::array lines_at(std::initializer_list<int> lines) {
    json::array list;
    for (const int line : lines) list.emplace_back(json::object{{"line", line}});
    return list;
}

const json::array& placed(const json::object& response) { return response.at("body").at("breakpoints").as_array(); }

// Another job's edit of DBGLIB/QRPGLESRC(ORDERS); its outcome.
std::string edit_member(NativeSession& s, const std::vector<std::string>& lines) {
    auto edit = s.host->sim->control({{"memberEdit",
                                       {{"library", "DBGLIB"},
                                        {"file", "QRPGLESRC"},
                                        {"member", "ORDERS"},
                                        {"lines", json::array(lines.begin(), lines.end())}}}});
    return edit ? std::string(edit->at("outcome").as_string()) : edit.error();
}

struct Stop {
    std::int64_t thread = 0;
    std::int64_t source = 0;
};

Stop launch_to_entry(NativeSession& s) {
    Stop stop;
    stop.thread = s.launch_to_entry("ORDERS");
    auto trace = s.request_answer("stackTrace", {{"threadId", stop.thread}});
    stop.source = trace.at("body").at("stackFrames").at(0).at("source").at("sourceReference").to_number<std::int64_t>();
    return stop;
}

json::object compiled(const Stop& stop, json::array breakpoints) {
    return {{"source", json::object{{"sourceReference", stop.source}}}, {"breakpoints", std::move(breakpoints)}};
}

std::string message_of(const json::object& response, std::size_t i = 0) {
    const auto& answer = placed(response).at(i).as_object();
    return answer.contains("message") ? std::string(answer.at("message").as_string()) : "";
}

// The response of each of `seqs`, in any order, with the messages between.
std::map<std::int32_t, json::object> responses(NativeSession& s, std::set<std::int32_t> seqs) {
    std::map<std::int32_t, json::object> found;
    s.until([&](const json::object& m) {
        if (m.at("type") != "response") return false;
        const auto seq = m.at("request_seq").to_number<std::int32_t>();
        if (seqs.erase(seq)) found[seq] = m;
        return seqs.empty();
    });
    return found;
}

TEST(MountedBreakpointsAgainstHostSim, MapByExactTextAndSurviveAnEditThatKeepsTheLine) {
    NativeSession s(std::make_shared<HostRuntime>(member_model()));
    ASSERT_TRUE(s.host);
    const auto stop = launch_to_entry(s);
    const Editor editor;
    const auto pages = s.frames(505);
    const auto writes = s.frames(506);

    auto set = s.request_answer("setBreakpoints", mounted(editor, lines_at({4}), joined(kMemberLines)));
    ASSERT_TRUE(set.at("success").as_bool()) << text(set);
    ASSERT_EQ(placed(set).size(), 1u);
    const auto& answer = placed(set)[0].as_object();
    EXPECT_EQ(answer.at("verified"), true) << text(set);
    EXPECT_EQ(answer.at("line"), 4);
    EXPECT_EQ(answer.at("source"), (json::object{{"path", kPath}, {"sourceReference", 0}}));
    const auto& note = set.at("body").at("__zezuz").as_object();
    EXPECT_EQ(note.at("contractVersion"), 1);
    EXPECT_EQ(note.at("compiledSourceReference"), stop.source);
    EXPECT_EQ(note.at("compiledSourceBinding").as_string().size(), 32u);
    EXPECT_EQ(s.frames(505) - pages, 1u) << "the view's text is read once";
    EXPECT_EQ(s.frames(506) - writes, 1u);
    const auto id = answer.at("id");

    // The same text with CR LF line ends is the same text: nothing is read
    // or written again, the point keeps its id.
    auto crlf = s.request_answer("setBreakpoints", mounted(editor, lines_at({4}), joined(kMemberLines, "\r\n")));
    EXPECT_EQ(placed(crlf)[0].at("verified"), true) << text(crlf);
    EXPECT_EQ(placed(crlf)[0].at("id"), id);
    EXPECT_EQ(s.frames(505) - pages, 1u);
    EXPECT_EQ(s.frames(506) - writes, 1u);

    // Another job edits the member, keeping line 4 where it is: the point
    // stays and the program stops there.
    auto edited = kMemberLines;
    edited[1] = "  total = 0; // start";
    ASSERT_EQ(edit_member(s, edited), "applied");
    ASSERT_TRUE(s.request_answer("continue", {{"threadId", stop.thread}}).at("success").as_bool());
    auto hit = s.event("stopped");
    EXPECT_EQ(hit.at("body").at("reason"), "breakpoint");
    EXPECT_EQ(hit.at("body").at("hitBreakpointIds"), json::array{id});
    auto trace = s.request_answer("stackTrace", {{"threadId", stop.thread}});
    EXPECT_EQ(trace.at("body").at("stackFrames").at(0).at("line"), 4);

    // The editor owns the source: the compiled tab and a second editor are
    // told so, and nothing is written.
    auto tab = s.request_answer("setBreakpoints", compiled(stop, lines_at({3})));
    EXPECT_EQ(message_of(tab), "Another editor owns this source's breakpoints; clear them there first.");
    Editor other;
    other.uri = "file:///other/ORDERS.rpgle";
    other.path = "/other/ORDERS.rpgle";
    auto second = s.request_answer("setBreakpoints", mounted(other, lines_at({3}), joined(kMemberLines)));
    EXPECT_EQ(message_of(second), "Another editor owns this source's breakpoints; clear them there first.");
    EXPECT_EQ(s.frames(506) - writes, 1u);

    // The edited document no longer maps: answered unverified, the point is
    // kept blocked and the program is not resumed over it.
    auto moved = s.request_answer("setBreakpoints", mounted(editor, lines_at({4}), joined(edited)));
    EXPECT_EQ(placed(moved)[0].at("verified"), false);
    EXPECT_EQ(message_of(moved), kCannotMap);
    EXPECT_EQ(s.frames(506) - writes, 1u);
    EXPECT_FALSE(s.request_answer("continue", {{"threadId", stop.thread}}).at("success").as_bool());

    // A clear needs no text: the point is removed and the source is free
    // for the compiled tab again.
    auto cleared = s.request_answer("setBreakpoints", mounted(editor, json::array{}, std::nullopt));
    ASSERT_TRUE(cleared.at("success").as_bool()) << text(cleared);
    EXPECT_TRUE(placed(cleared).empty());
    EXPECT_EQ(s.frames(506) - writes, 2u);
    auto taken = s.request_answer("setBreakpoints", compiled(stop, lines_at({5})));
    EXPECT_EQ(placed(taken)[0].at("verified"), true) << text(taken);
    ASSERT_TRUE(s.request_answer("continue", {{"threadId", stop.thread}}).at("success").as_bool());
    EXPECT_EQ(s.event("stopped").at("body").at("reason"), "breakpoint");
}

TEST(MountedBreakpointsAgainstHostSim, ShapesThatCannotMapAreAnsweredWithoutAWrite) {
    NativeSession s(std::make_shared<HostRuntime>(member_model()));
    ASSERT_TRUE(s.host);
    launch_to_entry(s);
    const Editor editor;
    const auto document = joined(kMemberLines);
    auto inserted = kMemberLines;
    inserted.insert(inserted.begin() + 1, "  // a new line moves the rest");
    Editor bad_instance;
    bad_instance.instance = "not hexadecimal digits, 32 bytes";

    const struct {
        const char* name;
        json::object arguments;
        std::string message;  // every breakpoint's, or the refusal's
        bool refused = false;
    } cases[] = {
        {"a column", mounted(editor, {json::object{{"line", 4}, {"column", 3}}}, document), kCannotMap},
        {"a modified document", mounted(editor, lines_at({4}), document, {{"sourceModified", true}}),
         kCannotMap},
        {"no text", mounted(editor, lines_at({4}), std::nullopt), kCannotMap},
        {"a line inserted above", mounted(editor, lines_at({5}), joined(inserted)),
         kCannotMap},
        {"an extra line feed at the end", mounted(editor, lines_at({4}), document + "\n"),
         kCannotMap},
        {"a clear owning nothing", mounted(editor, json::array{}, document), "No breakpoint set is owned by this editor."},
        {"a bad mount instance", mounted(bad_instance, lines_at({4}), document), "", true},
        {"a line 0", mounted(editor, lines_at({0}), document), "", true},
    };
    const auto writes = s.frames(506);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = s.request_answer("setBreakpoints", c.arguments);
        if (c.refused) {
            EXPECT_FALSE(answer.at("success").as_bool()) << text(answer);
            EXPECT_EQ(answer.at("body").at("error").at("variables").at("category"), "InvalidInput") << text(answer);
            continue;
        }
        ASSERT_TRUE(answer.at("success").as_bool()) << text(answer);
        for (std::size_t i = 0; i < placed(answer).size(); ++i) {
            EXPECT_EQ(placed(answer)[i].at("verified"), false);
            EXPECT_EQ(message_of(answer, i), c.message);
        }
    }
    EXPECT_EQ(s.frames(506), writes) << "nothing that cannot map is written";
    EXPECT_EQ(s.frames(505), 1u) << "the view's text is read at most once";
}

TEST(MountedBreakpointsAgainstHostSim, OneUnsentReplacementAndSupersededWrites) {
    NativeSession s(std::make_shared<HostRuntime>(member_model()));
    ASSERT_TRUE(s.host);
    const auto stop = launch_to_entry(s);
    const Editor editor;
    Editor other;
    other.uri = "file:///other/ORDERS.rpgle";
    other.path = "/other/ORDERS.rpgle";
    const auto document = joined(kMemberLines);

    // While an evaluation waits for its receipt, mounted requests wait: a
    // newer one of the same editor supersedes the older, another editor is
    // refused (the first owns the source), and execution control supersedes
    // the one left; nothing is written.
    ASSERT_TRUE(s.host->sim->set_fault(
        Fault{.name = "late-event", .server = "debughub", .request = "1511", .once = true, .value = 100}));
    const auto writes = s.frames(506);
    const auto sleeping = host_sleepers(s);
    const auto hover = s.send("evaluate", {{"expression", "TOTAL"}, {"context", "hover"}});
    const auto older = s.send("setBreakpoints", mounted(editor, lines_at({3}), document));
    const auto newer = s.send("setBreakpoints", mounted(editor, lines_at({4}), document));
    const auto foreign = s.send("setBreakpoints", mounted(other, lines_at({4}), document));
    auto first = responses(s, {older, foreign});
    EXPECT_EQ(message_of(first[older]), "This unsent breakpoint replacement was superseded by a newer request.");
    EXPECT_EQ(message_of(first[foreign]), "Another editor owns this source's breakpoints; clear them there first.");
    const auto resume = s.send("continue", {{"threadId", stop.thread}});
    auto second = responses(s, {newer});
    EXPECT_EQ(message_of(second[newer]), "This unsent breakpoint replacement was superseded by execution control.");
    EXPECT_EQ(s.frames(506), writes);
    // The evaluation's answer comes; the parked continue runs to the end.
    release_late_answer(s, sleeping, 100);
    auto third = responses(s, {hover, resume});
    EXPECT_TRUE(third[hover].at("success").as_bool()) << text(third[hover]);
    EXPECT_TRUE(third[resume].at("success").as_bool()) << text(third[resume]);
    EXPECT_EQ(s.event("terminated").at("event"), "terminated");
    EXPECT_EQ(s.frames(506), writes);
}

TEST(MountedBreakpointsAgainstHostSim, AWriteAddressedAgainWhileOutIsAnsweredSuperseded) {
    NativeSession s(std::make_shared<HostRuntime>(member_model()));
    ASSERT_TRUE(s.host);
    const auto stop = launch_to_entry(s);
    const Editor editor;
    const auto document = joined(kMemberLines);
    // Each first write's receipt comes late; meanwhile its editor sends
    // again: the newer request is refused, the older answered superseded,
    // and what the server now holds stays blocked until it is cleared.
    const struct {
        const char* name;
        json::object first;
        json::object again;
        json::object clear;
    } cases[] = {
        {"a mounted editor", mounted(editor, lines_at({4}), document), mounted(editor, lines_at({3}), document),
         mounted(editor, json::array{}, std::nullopt)},
        {"the compiled tab", compiled(stop, lines_at({3})),
         [&] {
             auto modified = compiled(stop, lines_at({4}));
             modified["sourceModified"] = true;
             return modified;
         }(),
         compiled(stop, json::array{})},
    };
    (void)s.request_answer("setBreakpoints", mounted(editor, lines_at({5}), document));  // the text is read
    (void)s.request_answer("setBreakpoints", mounted(editor, json::array{}, std::nullopt));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(s.host->sim->set_fault(
            Fault{.name = "late-event", .server = "debughub", .request = "1505", .once = true, .value = 100}));
        const auto sleeping = host_sleepers(s);
        const auto first = s.send("setBreakpoints", c.first);
        const auto again = s.send("setBreakpoints", c.again);
        auto answers = responses(s, {again});
        release_late_answer(s, sleeping, 100);
        answers.merge(responses(s, {first}));
        EXPECT_FALSE(answers[again].at("success").as_bool()) << text(answers[again]);
        EXPECT_NE(text(answers[again]).find("\"category\":\"Conflict\""), std::string::npos) << text(answers[again]);
        ASSERT_TRUE(answers[first].at("success").as_bool()) << text(answers[first]);
        EXPECT_EQ(placed(answers[first])[0].at("verified"), false);
        EXPECT_EQ(message_of(answers[first]), "A newer editor request superseded this replacement; clear the retained native points before resuming.");
        EXPECT_FALSE(s.request_answer("continue", {{"threadId", stop.thread}}).at("success").as_bool());
        auto cleared = s.request_answer("setBreakpoints", c.clear);
        EXPECT_TRUE(cleared.at("success").as_bool()) << text(cleared);
        EXPECT_TRUE(placed(cleared).empty());
    }
    // The tab's clear left the source free: an editor takes it.
    auto taken = s.request_answer("setBreakpoints", mounted(editor, lines_at({4}), document));
    EXPECT_EQ(placed(taken)[0].at("verified"), true) << text(taken);
    EXPECT_TRUE(s.request_answer("continue", {{"threadId", stop.thread}}).at("success").as_bool());
}

TEST(MountedBreakpointsAgainstHostSim, AMemberChangedSinceCompilationNeverMaps) {
    NativeSession s(std::make_shared<HostRuntime>(member_model()));
    ASSERT_TRUE(s.host);
    launch_to_entry(s);
    const Editor editor;
    // Another job edits the member before its compiled text is first read:
    // the host gives the compiled text and says the member changed since.
    auto edited = kMemberLines;
    edited[1] = "  total = 0; // start";
    ASSERT_EQ(edit_member(s, edited), "applied");
    const auto writes = s.frames(506);
    for (const auto& lines : {kMemberLines, edited}) {
        auto answer = s.request_answer("setBreakpoints", mounted(editor, lines_at({4}), joined(lines)));
        ASSERT_TRUE(answer.at("success").as_bool()) << text(answer);
        EXPECT_EQ(message_of(answer), kCannotMap);
    }
    EXPECT_EQ(s.frames(506), writes);
}

TEST(MountedBreakpointsAgainstHostSim, ConfigurationDoneWaitsForTheReplacement) {
    NativeSession s(std::make_shared<HostRuntime>(member_model()));
    ASSERT_TRUE(s.host);
    ASSERT_TRUE(s.launch("ORDERS"));
    s.until_event("initialized");
    const Editor editor;
    // Sent together: the view's text is read and the point written before
    // the program is released.
    const auto set = s.send("setBreakpoints", mounted(editor, lines_at({4}), joined(kMemberLines)));
    const auto done = s.send("configurationDone");
    auto seen = s.answer(done);
    const auto placed_at = std::find_if(seen.begin(), seen.end(), [&](const json::object& m) {
        return m.at("type") == "response" && m.at("request_seq") == set;
    });
    ASSERT_NE(placed_at, seen.end()) << "the breakpoints are answered first";
    EXPECT_EQ(placed(*placed_at)[0].at("verified"), true) << text(*placed_at);
    EXPECT_TRUE(seen.back().at("success").as_bool()) << text(seen.back());
    const auto thread = s.event("stopped").at("body").at("threadId").to_number<std::int64_t>();
    ASSERT_TRUE(s.request_answer("continue", {{"threadId", thread}}).at("success").as_bool());
    auto hit = s.event("stopped");
    EXPECT_EQ(hit.at("body").at("reason"), "breakpoint");
    EXPECT_EQ(hit.at("body").at("hitBreakpointIds"), json::array{placed(*placed_at)[0].at("id")});
}

TEST(MountedBreakpointsAgainstHostSim, AWriteNeverAnsweredEndsTheSessionByTheReplacementsDeadline) {
    NativeSession s(std::make_shared<HostRuntime>(member_model()));
    ASSERT_TRUE(s.host);
    launch_to_entry(s);
    ASSERT_TRUE(s.host->sim->set_fault(Fault{.name = "silence", .server = "debughub", .request = "1505", .once = true}));
    const auto writes = s.frames(506);
    (void)s.send("setBreakpoints", mounted(Editor{}, lines_at({4}), joined(kMemberLines)));
    for (int i = 0; i < 20000 && s.frames(506) == writes; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(s.frames(506), writes + 1);
    // Its outcome unknown, the write ends the session 15 seconds after the
    // request was admitted.
    for (int i = 0; i < 14; ++i) s.tick();
    EXPECT_FALSE(s.handle->status.borrow()) << "not before the deadline";
    for (int i = 0; i < 200 && !s.handle->status.borrow(); ++i) s.tick();
    const auto report = s.failed_with(zezuz::ErrorCategory::Connection);
    EXPECT_EQ(report.at("workFailure").at("receiptDeadlineExpired"), true) << text(report);
}

// LOOPER compiled from a member, run by job LOOPJOB before any debugger comes.
json::object looper_model() {
    return json::parse(R"JSON({
  "libraries": [{"name": "DBGLIB", "text": "Mounted breakpoint tests",
    "sourceFiles": [{"name": "QRPGLESRC", "recordLength": 92, "ccsid": 37, "text": "RPG",
      "members": [{"name": "LOOPER", "type": "RPGLE", "text": "Loops", "lines": ["loop:", "  wait", "  goto loop"]}]}]}],
  "programs": [
    {"library": "DBGLIB", "name": "LOOPER", "attribute": "RPGLE", "minParameters": 0, "maxParameters": 0,
     "modules": [{"name": "LOOPER",
       "pcml": "<pcml version=\"6.0\"><program name=\"LOOPER\" path=\"/QSYS.LIB/DBGLIB.LIB/LOOPER.PGM\"></program></pcml>",
       "views": [{"id": "LOOPER.SRC", "kind": "SOURCE", "main": true,
                  "member": {"library": "DBGLIB", "file": "QRPGLESRC", "member": "LOOPER"}}],
       "procedures": [{"name": "LOOPER",
         "statements": [{"line": 1}, {"line": 2, "run": 50000}, {"line": 3, "jump": 1}]}]}]}
  ],
  "debugJobs": [
    {"number": "123456", "user": "TESTUSER", "name": "LOOPJOB", "program": "DBGLIB/LOOPER", "ccsid": 37}
  ]
})JSON")
        .as_object();
}

TEST(MountedBreakpointsAgainstHostSim, WhileTheProgramRunsOnlyAnAttachedJobTakesThem) {
    const auto environment = std::make_shared<HostRuntime>(looper_model());
    ASSERT_TRUE(environment->host);
    const auto document = joined({"loop:", "  wait", "  goto loop"});
    {
        // A launched program that runs: refused until it stops.
        NativeSession s(environment);
        const auto thread = s.launch_to_entry("LOOPER");
        ASSERT_TRUE(s.request_answer("continue", {{"threadId", thread}}).at("success").as_bool());
        s.until_event("continued");
        auto refused = s.request_answer("setBreakpoints", mounted(Editor{}, lines_at({3}), document));
        EXPECT_FALSE(refused.at("success").as_bool()) << text(refused);
        EXPECT_EQ(refused.at("body").at("error").at("variables").at("category"), "Conflict") << text(refused);
        EXPECT_EQ(s.frames(505), 0u);
    }
    // An attached job that runs takes them: the text is read and the point
    // written while it runs, and the job stops there once its run's 50
    // seconds have passed on host-sim's clock (moved only once the run
    // waits on it: host-sim starts a resumed run behind the requests it
    // has already received, here the breakpoint's).
    await_debug_sessions_closed(*environment->host->sim);
    const auto sleeping = host_sleepers(*environment->host->sim);
    NativeSession s(environment);
    ASSERT_TRUE(s.attach());
    s.until_event("initialized");
    ASSERT_TRUE(s.request_answer("configurationDone").at("success").as_bool());
    auto placed_now = s.request_answer("setBreakpoints", mounted(Editor{}, lines_at({3}), document));
    ASSERT_TRUE(placed_now.at("success").as_bool()) << text(placed_now);
    EXPECT_EQ(placed(placed_now)[0].at("verified"), true) << text(placed_now);
    release_late_answer(s, sleeping, 50000, "the attached job's run waits on the clock");
    auto hit = s.event("stopped");
    EXPECT_EQ(hit.at("body").at("reason"), "breakpoint") << text(hit);
    EXPECT_EQ(hit.at("body").at("hitBreakpointIds"), json::array{placed(placed_now)[0].at("id")});
}

TEST(MountedBreakpointsAgainstHostSim, ConditionsAndLogPointsFromTheDocument) {
    NativeSession s(std::make_shared<HostRuntime>(member_model()));
    ASSERT_TRUE(s.host);
    const auto stop = launch_to_entry(s);
    json::array breakpoints{json::object{{"line", 3}, {"logMessage", "total={TOTAL}"}},
                            json::object{{"line", 4}, {"condition", "TOTAL = 1"}}};
    auto set = s.request_answer("setBreakpoints", mounted(Editor{}, std::move(breakpoints), joined(kMemberLines)));
    ASSERT_TRUE(set.at("success").as_bool()) << text(set);
    EXPECT_EQ(placed(set)[0].at("verified"), true) << text(set);
    EXPECT_EQ(placed(set)[1].at("verified"), true) << text(set);
    ASSERT_TRUE(s.request_answer("continue", {{"threadId", stop.thread}}).at("success").as_bool());
    auto seen = s.until_event("stopped");
    std::vector<std::string> output;
    for (const auto& m : seen)
        if (m.at("type") == "event" && m.at("event") == "output")
            output.emplace_back(m.at("body").at("output").as_string());
    EXPECT_EQ(output, std::vector<std::string>{"total=0\n"});
    EXPECT_EQ(seen.back().at("body").at("hitBreakpointIds"), json::array{placed(set)[1].at("id")});
}

}  // namespace
}  // namespace mounted_host_test
