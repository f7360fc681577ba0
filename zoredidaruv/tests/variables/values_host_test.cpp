// Values at a stop against host-sim: the Locals tree with a structure and
// an array of 10,000 elements paged in windows, evaluation in the Watch,
// hover and console contexts, assignments answered from the value the host
// reads back (and refused when the read-back does not show what was
// written), an evaluation the host never answers, which fails alone
// while the session goes on, an assignment it never answers, which ends the
// session and its program, and a receipt sent twice, whose copy answers
// nothing and ends the session.
#include "zoredidaruv/tests/runtime/session_host.hpp"

namespace values_host_test {
namespace {

using namespace runtime_host;
using hostsim::testing::Fault;

json::object values_model() {
    static const char* text = R"JSON({
  "libraries": [{"name": "DBGLIB", "text": "Debugger values tests"}],
  "programs": [
    {"library": "DBGLIB", "name": "VALUES", "attribute": "RPGLE", "minParameters": 0, "maxParameters": 0,
     "modules": [{"name": "VALUES",
       "pcml": "<pcml version=\"6.0\"><program name=\"VALUES\" path=\"/QSYS.LIB/DBGLIB.LIB/VALUES.PGM\"></program></pcml>",
       "views": [{"id": "VALUES.SRC", "kind": "SOURCE", "main": true,
                  "lines": ["qty = 7;", "qty += 1;", "return;"]}],
       "procedures": [{"name": "VALUES", "view": 0,
         "variables": [
           {"name": "QTY", "type": "INT4", "value": "7"},
           {"name": "PRICE", "type": "PACKED", "digits": 7, "scale": 2, "value": "12.5"},
           {"name": "NAME", "type": "CHAR", "length": 10, "value": "ABC"},
           {"name": "REC", "type": "STRUCT", "fields": [{"name": "ID", "type": "INT4", "value": "3"},
                                                       {"name": "CODE", "type": "CHAR", "length": 2, "value": "X"}]},
           {"name": "BIG", "type": "ARRAY", "element": {"type": "INT4"}, "count": 10000}],
         "statements": [{"line": 1}, {"line": 2, "assign": "QTY", "add": 1}, {"line": 3, "return": true}]}]}]}
  ]
})JSON";
    return json::parse(text).as_object();
}

// values_model with one more variable in VALUES.
json::object values_model_with(json::object variable) {
    auto model = values_model();
    add_variable(model, 0, std::move(variable));
    return model;
}

struct Stop {
    std::int64_t thread = 0;
    std::int64_t frame = 0;
    std::int64_t locals = 0;
    std::int64_t evaluated = 0;
};

Stop launch_to_entry(NativeSession& s) {
    Stop stop;
    EXPECT_TRUE(s.launch("VALUES"));
    s.until_event("initialized");
    auto done = s.request_answer("configurationDone");
    EXPECT_TRUE(done.at("success").as_bool()) << text(done);
    stop.thread = s.event("stopped").at("body").at("threadId").to_number<std::int64_t>();
    auto trace = s.request_answer("stackTrace", {{"threadId", stop.thread}});
    EXPECT_TRUE(trace.at("success").as_bool()) << text(trace);
    stop.frame = trace.at("body").at("stackFrames").at(0).at("id").to_number<std::int64_t>();
    auto scopes = s.request_answer("scopes", {{"frameId", stop.frame}});
    EXPECT_TRUE(scopes.at("success").as_bool()) << text(scopes);
    const auto& list = scopes.at("body").at("scopes").as_array();
    stop.locals = list.at(0).at("variablesReference").to_number<std::int64_t>();
    stop.evaluated = list.at(1).at("variablesReference").to_number<std::int64_t>();
    return stop;
}

// The rows of a variables response by name.
std::map<std::string, json::object> rows_of(const json::object& response) {
    std::map<std::string, json::object> rows;
    for (const auto& row : response.at("body").at("variables").as_array())
        rows.emplace(std::string(row.at("name").as_string()), row.as_object());
    return rows;
}

std::string value_of(const json::object& row) { return std::string(row.at("value").as_string()); }

std::string error_text(const json::object& response) {
    const auto* message = response.if_contains("message");
    return message ? std::string(message->as_string()) : std::string();
}

// Moves the clock a second at a time (the channel's heartbeats answer on
// each tick) until the response to `seq` arrives.
json::object answer_after_deadline(NativeSession& s, std::int32_t seq) {
    for (int i = 0; i < 17; ++i) s.tick();
    auto seen = s.answer(seq);
    return seen.empty() ? json::object{} : seen.back();
}

TEST(ValuesAgainstHostSim, LocalsWithAStructureAndAnArrayPagedInWindows) {
    NativeSession s(std::make_shared<HostRuntime>(values_model()));
    ASSERT_TRUE(s.host);
    s.client_flags = {1, 1, 1};
    const auto stop = launch_to_entry(s);

    auto locals = s.request_answer("variables", {{"variablesReference", stop.locals}});
    ASSERT_TRUE(locals.at("success").as_bool()) << text(locals);
    auto rows = rows_of(locals);
    ASSERT_EQ(rows.size(), 5u) << text(locals);
    EXPECT_EQ(value_of(rows.at("QTY")), "7");
    EXPECT_EQ(value_of(rows.at("PRICE")), "12.50");
    EXPECT_EQ(rows.at("PRICE").at("type"), "PACKED");
    EXPECT_EQ(rows.at("QTY").at("variablesReference"), 0);
    EXPECT_EQ(rows.at("BIG").at("indexedVariables"), 10000) << text(rows.at("BIG"));

    const auto rec = rows.at("REC").at("variablesReference").to_number<std::int64_t>();
    ASSERT_GT(rec, 0);
    auto fields = rows_of(s.request_answer("variables", {{"variablesReference", rec}}));
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(value_of(fields.at("ID")), "3");

    // Windows of the array: each read natively once, at most 256 elements.
    const auto big = rows.at("BIG").at("variablesReference").to_number<std::int64_t>();
    struct Page {
        std::int64_t start;
        std::int64_t count;
        std::size_t rows;
    };
    for (const Page& page : {Page{0, 256, 256}, Page{9900, 100, 100}, Page{0, 256, 256}}) {
        auto answer =
            s.request_answer("variables", {{"variablesReference", big}, {"start", page.start}, {"count", page.count}});
        ASSERT_TRUE(answer.at("success").as_bool()) << page.start << " " << text(answer);
        EXPECT_EQ(answer.at("body").at("variables").as_array().size(), page.rows) << page.start;
    }
    EXPECT_EQ(s.frames(516), 2u) << "a page read once is answered from what was kept";

    // Paging arguments the debugger refuses, each with an error response.
    struct Bad {
        const char* what;
        json::object arguments;
    };
    const Bad bad[] = {
        {"a window over 256", {{"variablesReference", big}, {"start", 0}, {"count", 257}}},
        {"a negative start", {{"variablesReference", big}, {"start", -1}, {"count", 10}}},
        {"start + count past 32 bits", {{"variablesReference", big}, {"start", 2147483600}, {"count", 100}}},
        {"an unknown reference", {{"variablesReference", 2147483000}}},
        {"a reference of 0", {{"variablesReference", 0}}},
    };
    for (const auto& c : bad) {
        auto answer = s.request_answer("variables", c.arguments);
        EXPECT_FALSE(answer.at("success").as_bool()) << c.what << " " << text(answer);
    }

    // After a step the old references are stale.
    (void)s.request_answer("next", {{"threadId", stop.thread}});
    s.until_event("stopped");
    auto stale = s.request_answer("variables", {{"variablesReference", rec}});
    EXPECT_FALSE(stale.at("success").as_bool()) << text(stale);
}

TEST(ValuesAgainstHostSim, EvaluateInEachContextAndAssignmentsReadBack) {
    NativeSession s(std::make_shared<HostRuntime>(values_model()));
    ASSERT_TRUE(s.host);
    s.client_flags = {1, 1, 1};
    const auto stop = launch_to_entry(s);

    struct Evaluation {
        const char* expression;
        const char* context;
        bool success;
        const char* result;
        const char* category = nullptr;  // of a refusal, where it is the adapter's
    };
    // A field and an element as this RPG view names them (the evaluateName
    // its Locals give) are read; a C path is not this view's.
    const Evaluation evaluations[] = {
        {"QTY", "watch", true, "7"},
        {"qty", "hover", true, "7"},
        {"PRICE", "repl", true, "12.50"},
        {"REC.ID", "watch", true, "3"},
        {"rec.id", "hover", true, "3"},
        {"BIG(2)", "watch", true, "0"},
        {"NOPE", "watch", false, ""},
        {"1 +", "watch", false, "", "Unsupported"},
        {"QTY = 9", "hover", false, "", "Unsupported"},
        {"REC[1]", "watch", false, "", "Unsupported"},
        {"BIG(01)", "watch", false, "", "Unsupported"},
    };
    for (const auto& e : evaluations) {
        auto answer = s.request_answer("evaluate",
                                       {{"expression", e.expression}, {"context", e.context}, {"frameId", stop.frame}});
        ASSERT_EQ(answer.at("success").as_bool(), e.success) << e.expression << " " << text(answer);
        if (e.success) { EXPECT_EQ(answer.at("body").at("result"), e.result) << e.expression; }
        if (e.category) {
            EXPECT_EQ(answer.at("body").at("error").at("variables").at("category"), e.category) << text(answer);
        }
    }
    // A structure evaluated keeps its fields browsable.
    auto rec = s.request_answer("evaluate", {{"expression", "REC"}, {"context", "watch"}});
    ASSERT_TRUE(rec.at("success").as_bool()) << text(rec);
    const auto rec_reference = rec.at("body").at("variablesReference").to_number<std::int64_t>();
    ASSERT_GT(rec_reference, 0);
    EXPECT_EQ(rows_of(s.request_answer("variables", {{"variablesReference", rec_reference}})).size(), 2u);
    auto evaluated = rows_of(s.request_answer("variables", {{"variablesReference", stop.evaluated}}));
    EXPECT_TRUE(evaluated.contains("QTY") && evaluated.contains("REC"));

    // Assignments: the answer is the value the host read back.
    ASSERT_TRUE(s.request_answer("variables", {{"variablesReference", stop.locals}}).at("success").as_bool());
    struct Assignment {
        const char* name;
        const char* value;
        const char* read_back;
    };
    const Assignment assignments[] = {
        {"QTY", "42", "42"},
        {"PRICE", "5.5", "5.50"},
        {"PRICE", "-0.07", "-0.07"},
        {"NAME", "'XY'", "XY        "},
    };
    for (const auto& a : assignments) {
        auto answer = s.request_answer("setVariable",
                                       {{"variablesReference", stop.locals}, {"name", a.name}, {"value", a.value}});
        ASSERT_TRUE(answer.at("success").as_bool()) << a.name << " " << text(answer);
        EXPECT_EQ(answer.at("body").at("value"), a.read_back) << a.name;
        // The client is told to read the variables again.
        auto invalidated = s.until_event("invalidated");
        EXPECT_FALSE(invalidated.empty());
        auto fresh = rows_of(s.request_answer("variables", {{"variablesReference", stop.locals}}));
        EXPECT_EQ(value_of(fresh.at(a.name)), a.read_back) << a.name;
    }
    // Two edits in a row with the same reference, the Locals not read in
    // between: the reference still names its variables.
    for (const auto& [name, value] : {std::pair{"QTY", "5"}, std::pair{"PRICE", "1.25"}}) {
        auto answer =
            s.request_answer("setVariable", {{"variablesReference", stop.locals}, {"name", name}, {"value", value}});
        ASSERT_TRUE(answer.at("success").as_bool()) << name << " " << text(answer);
        s.until_event("invalidated");
    }
    EXPECT_EQ(value_of(rows_of(s.request_answer("variables", {{"variablesReference", stop.locals}})).at("PRICE")),
              "1.25");
    // A field edited in its structure's own container: the panel shows CODE,
    // the host names the variable REC.CODE. The structure itself is no
    // scalar and is refused before the host is asked anything.
    {
        auto rows = rows_of(s.request_answer("variables", {{"variablesReference", stop.locals}}));
        const auto rec = rows.at("REC").at("variablesReference").to_number<std::int64_t>();
        ASSERT_TRUE(s.request_answer("variables", {{"variablesReference", rec}}).at("success").as_bool());
        auto field = s.request_answer("setVariable", {{"variablesReference", rec}, {"name", "CODE"}, {"value", "'ZZ'"}});
        ASSERT_TRUE(field.at("success").as_bool()) << text(field);
        EXPECT_EQ(field.at("body").at("value"), "ZZ");
        s.until_event("invalidated");
        ASSERT_TRUE(s.request_answer("variables", {{"variablesReference", stop.locals}}).at("success").as_bool());
        const auto monitors = s.frames(514);
        auto whole =
            s.request_answer("setVariable", {{"variablesReference", stop.locals}, {"name", "REC"}, {"value", "1"}});
        EXPECT_FALSE(whole.at("success").as_bool()) << text(whole);
        EXPECT_EQ(s.frames(514), monitors) << "a structure's edit went to the host";
    }
    auto console = s.request_answer("evaluate", {{"expression", "QTY = 9"}, {"context", "repl"}});
    ASSERT_TRUE(console.at("success").as_bool()) << text(console);
    EXPECT_EQ(console.at("body").at("result"), "9");
    s.until_event("invalidated");
    auto copied = s.request_answer("evaluate", {{"expression", "PRICE = QTY"}, {"context", "repl"}});
    ASSERT_TRUE(copied.at("success").as_bool()) << text(copied);
    EXPECT_EQ(copied.at("body").at("result"), "9.00");
    s.until_event("invalidated");

    // Assignments the host does not confirm as written are not reported done.
    struct Unconfirmed {
        const char* what;
        std::optional<Fault> fault;
        const char* name;
        const char* value;
        bool written;
    };
    const auto once = [](const char* name) {
        return Fault{.name = name, .server = "debughub", .request = "1513", .once = true};
    };
    const Unconfirmed unconfirmed[] = {
        {"a write the host ignores", once("write-ignored"), "QTY", "1", true},
        {"a decimal the host rounds", once("write-rounded"), "PRICE", "1.239", true},
        {"a read-back of another variable", once("write-identity"), "QTY", "2", true},
        {"a value the host refuses", std::nullopt, "PRICE", "123456789", true},
        {"not a literal", std::nullopt, "QTY", "PRICE", false},
    };
    const std::uint64_t changes_before = s.frames(515);
    std::uint64_t writes = 0;
    for (const auto& c : unconfirmed) {
        ASSERT_TRUE(s.request_answer("variables", {{"variablesReference", stop.locals}}).at("success").as_bool());
        if (c.fault) { ASSERT_TRUE(s.host->sim->set_fault(*c.fault)); }
        auto answer = s.request_answer("setVariable",
                                       {{"variablesReference", stop.locals}, {"name", c.name}, {"value", c.value}});
        EXPECT_FALSE(answer.at("success").as_bool()) << c.what << " " << text(answer);
        if (c.written) {
            ++writes;
            EXPECT_EQ(error_text(answer), "Native variable change was not completed or verified") << c.what;
        }
    }
    EXPECT_EQ(s.frames(515) - changes_before, writes) << "each change written once, a refused edit never";
    const auto verified = [&](const char* value) {
        return s.request_answer("setVariable",
                                {{"variablesReference", stop.locals}, {"name", "QTY"}, {"value", value}});
    };
    ASSERT_TRUE(s.request_answer("variables", {{"variablesReference", stop.locals}}).at("success").as_bool());
    EXPECT_TRUE(verified("78").at("success").as_bool()) << "the session goes on";
}

// Edits in a row at one stop, as an editor makes them: a Watch value and an
// "Evaluated expressions" entry edited again and again without being
// evaluated anew, and an array's elements written through the reference
// read before, around a read of the Locals.
TEST(ValuesAgainstHostSim, EditsInARowAtOneStop) {
    NativeSession s(std::make_shared<HostRuntime>(values_model()));
    ASSERT_TRUE(s.host);
    s.client_flags = {1, 1, 1};
    const auto stop = launch_to_entry(s);
    const auto edit = [&](std::int64_t container, const char* name, const char* value) {
        auto answer =
            s.request_answer("setVariable", {{"variablesReference", container}, {"name", name}, {"value", value}});
        if (answer.at("success").as_bool()) s.until_event("invalidated");
        return answer;
    };

    auto watched = s.request_answer("evaluate", {{"expression", "QTY"}, {"context", "watch"}, {"frameId", stop.frame}});
    ASSERT_TRUE(watched.at("success").as_bool()) << text(watched);
    auto rec = s.request_answer("evaluate", {{"expression", "REC"}, {"context", "watch"}, {"frameId", stop.frame}});
    ASSERT_TRUE(rec.at("success").as_bool()) << text(rec);
    const auto rec_reference = rec.at("body").at("variablesReference").to_number<std::int64_t>();
    ASSERT_TRUE(s.request_answer("variables", {{"variablesReference", rec_reference}}).at("success").as_bool());
    struct Edit {
        std::int64_t container;
        const char* name;
        const char* value;
        const char* read_back;
    };
    const Edit edits[] = {
        {stop.evaluated, "QTY", "5", "5"},   {stop.evaluated, "QTY", "6", "6"}, {rec_reference, "ID", "8", "8"},
        {stop.evaluated, "QTY", "11", "11"}, {rec_reference, "ID", "9", "9"},   {rec_reference, "CODE", "'Q'", "Q "},
    };
    for (const auto& e : edits) {
        auto answer = edit(e.container, e.name, e.value);
        ASSERT_TRUE(answer.at("success").as_bool()) << e.name << "=" << e.value << " " << text(answer);
        EXPECT_EQ(answer.at("body").at("value"), e.read_back) << e.name;
    }
    // The scope shows what was written last.
    auto evaluated = rows_of(s.request_answer("variables", {{"variablesReference", stop.evaluated}}));
    EXPECT_EQ(value_of(evaluated.at("QTY")), "11");
    auto fields = rows_of(s.request_answer("variables", {{"variablesReference", rec_reference}}));
    EXPECT_EQ(value_of(fields.at("ID")), "9");
    auto locals = rows_of(s.request_answer("variables", {{"variablesReference", stop.locals}}));
    EXPECT_EQ(value_of(locals.at("QTY")), "11");

    // An array's elements through the reference read before, the Locals
    // read again between the writes.
    const auto big = locals.at("BIG").at("variablesReference").to_number<std::int64_t>();
    // Two pages that overlap: an element in both is one variable.
    for (const auto& [start, count] : {std::pair{0, 10}, std::pair{2, 10}})
        ASSERT_TRUE(s.request_answer("variables", {{"variablesReference", big}, {"start", start}, {"count", count}})
                        .at("success")
                        .as_bool());
    const std::pair<const char*, const char*> elements[] = {
        {"(1)", "21"}, {"(2)", "22"}, {"(3)", "23"}, {"(4)", "24"}, {"(1)", "25"}};
    for (const auto& [name, value] : elements) {
        auto answer = edit(big, name, value);
        ASSERT_TRUE(answer.at("success").as_bool()) << name << "=" << value << " " << text(answer);
        EXPECT_EQ(answer.at("body").at("value"), value) << name;
        ASSERT_TRUE(s.request_answer("variables", {{"variablesReference", stop.locals}}).at("success").as_bool());
    }
    auto page = s.request_answer("variables", {{"variablesReference", big}, {"start", 0}, {"count", 4}});
    ASSERT_TRUE(page.at("success").as_bool()) << text(page);
    std::vector<std::string> values;
    for (const auto& row : page.at("body").at("variables").as_array()) values.emplace_back(row.at("value").as_string());
    EXPECT_EQ(values, (std::vector<std::string>{"25", "22", "23", "24"}));
    // The array's reference as the Locals read last give it, a page of
    // other bounds read through it, then written.
    locals = rows_of(s.request_answer("variables", {{"variablesReference", stop.locals}}));
    const auto again = locals.at("BIG").at("variablesReference").to_number<std::int64_t>();
    ASSERT_TRUE(s.request_answer("variables", {{"variablesReference", again}, {"start", 0}, {"count", 8}})
                    .at("success")
                    .as_bool());
    for (const auto& [name, value] : {std::pair{"(4)", "31"}, std::pair{"(5)", "32"}}) {
        auto answer = edit(again, name, value);
        ASSERT_TRUE(answer.at("success").as_bool()) << name << "=" << value << " " << text(answer);
        ASSERT_TRUE(s.request_answer("variables", {{"variablesReference", stop.locals}}).at("success").as_bool());
    }
}

TEST(ValuesAgainstHostSim, AnUnansweredEvaluationFailsAloneAndTheSessionGoesOn) {
    NativeSession s(std::make_shared<HostRuntime>(values_model()));
    ASSERT_TRUE(s.host);
    const auto stop = launch_to_entry(s);
    ASSERT_TRUE(
        s.host->sim->set_fault(Fault{.name = "silence", .server = "debughub", .request = "1511", .once = true}));
    const auto seq = s.send("evaluate", {{"expression", "QTY"}, {"context", "hover"}});
    auto late = answer_after_deadline(s, seq);
    ASSERT_FALSE(late.empty());
    EXPECT_FALSE(late.at("success").as_bool()) << text(late);
    // Evaluation stays closed for this stop; Locals and control go on.
    auto again = s.request_answer("evaluate", {{"expression", "QTY"}, {"context", "watch"}});
    EXPECT_FALSE(again.at("success").as_bool()) << text(again);
    auto locals = s.request_answer("variables", {{"variablesReference", stop.locals}});
    EXPECT_TRUE(locals.at("success").as_bool()) << text(locals);
    auto stepped = s.request_answer("next", {{"threadId", stop.thread}});
    ASSERT_FALSE(stepped.empty());
    EXPECT_TRUE(stepped.at("success").as_bool()) << text(stepped);
    s.until_event("stopped");
    auto fresh = s.request_answer("evaluate", {{"expression", "QTY"}, {"context", "watch"}});
    ASSERT_FALSE(fresh.empty()) << "the evaluation after the stop is answered";
    ASSERT_TRUE(fresh.at("success").as_bool()) << text(fresh);
    EXPECT_EQ(fresh.at("body").at("result"), "7");
}

TEST(ValuesAgainstHostSim, EightSessionsInspectAndAssignAtOnce) {
    auto shared = std::make_shared<HostRuntime>(values_model(), 4);
    ASSERT_TRUE(shared->host);
    std::vector<std::unique_ptr<NativeSession>> sessions;
    std::vector<Stop> stops;
    for (int i = 0; i < 8; ++i) sessions.push_back(std::make_unique<NativeSession>(shared));
    for (auto& s : sessions) stops.push_back(launch_to_entry(*s));
    // Every session's requests go out before any answer is read.
    std::vector<std::int32_t> reads;
    for (std::size_t i = 0; i < sessions.size(); ++i)
        reads.push_back(sessions[i]->send("variables", {{"variablesReference", stops[i].locals}}));
    for (std::size_t i = 0; i < sessions.size(); ++i)
        EXPECT_EQ(value_of(rows_of(sessions[i]->answer(reads[i]).back()).at("QTY")), "7") << "session " << i;
    std::vector<std::int32_t> writes;
    for (std::size_t i = 0; i < sessions.size(); ++i)
        writes.push_back(sessions[i]->send("setVariable", {{"variablesReference", stops[i].locals},
                                                           {"name", "QTY"},
                                                           {"value", std::to_string(100 + i)}}));
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        auto answer = sessions[i]->answer(writes[i]).back();
        ASSERT_TRUE(answer.at("success").as_bool()) << "session " << i << " " << text(answer);
        EXPECT_EQ(answer.at("body").at("value").as_string(), std::to_string(100 + i)) << "each job keeps its own value";
    }
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        auto value = sessions[i]->request_answer("evaluate", {{"expression", "QTY"}, {"context", "watch"}});
        EXPECT_EQ(value.at("body").at("result").as_string(), std::to_string(100 + i)) << "session " << i;
    }
}

TEST(ValuesAgainstHostSim, ALongValueIsReadInFullInChunks) {
    std::string long_text;
    for (int i = 0; long_text.size() < 1500; ++i) long_text += std::to_string(i) + ",";
    long_text.resize(1500);
    NativeSession s(std::make_shared<HostRuntime>(
        values_model_with({{"name", "NOTE"}, {"type", "CHAR"}, {"length", 1500}, {"value", long_text}})));
    ASSERT_TRUE(s.host);
    const auto stop = launch_to_entry(s);
    auto rows = rows_of(s.request_answer("variables", {{"variablesReference", stop.locals}}));
    ASSERT_TRUE(rows.contains("NOTE"));
    EXPECT_LT(value_of(rows.at("NOTE")).size(), 600u) << "the row shows a preview";

    const auto read = [&](json::object first, std::int64_t offset) {
        json::object arguments{{"contractVersion", 1}, {"offset", offset}, {"maxBytes", 512}};
        for (auto& member : first) arguments[member.key()] = member.value();
        return s.request_answer("zezuz/readValue", std::move(arguments));
    };
    auto chunk = read({{"selection", json::object{{"containerReference", stop.locals}, {"name", "NOTE"}}}}, 0);
    ASSERT_TRUE(chunk.at("success").as_bool()) << text(chunk);
    const auto reference = chunk.at("body").at("valueReference").to_number<std::int64_t>();
    std::string whole;
    for (;;) {
        const auto& body = chunk.at("body").as_object();
        whole += body.at("text").as_string();
        EXPECT_EQ(body.at("totalBytes"), 1500);
        if (body.at("eof").as_bool()) break;
        chunk = read({{"valueReference", reference}}, body.at("nextOffset").to_number<std::int64_t>());
        ASSERT_TRUE(chunk.at("success").as_bool()) << text(chunk);
    }
    EXPECT_EQ(whole, long_text);
    // The same value named again gets the same reference.
    auto again = read({{"selection", json::object{{"containerReference", stop.locals}, {"name", "NOTE"}}}}, 0);
    EXPECT_EQ(again.at("body").at("valueReference"), reference);

    // Every failure gets the one answer, with its category.
    struct Bad {
        const char* what;
        json::object arguments;
        const char* category;
    };
    const Bad bad[] = {
        {"no selection", {{"contractVersion", 1}, {"offset", 0}, {"maxBytes", 512}, {"other", 1}}, "InvalidInput"},
        {"a chunk under 4 bytes", {{"contractVersion", 1}, {"valueReference", reference}, {"offset", 0}, {"maxBytes", 3}},
         "InvalidInput"},
        {"an unknown reference",
         {{"contractVersion", 1}, {"valueReference", 2147483000}, {"offset", 0}, {"maxBytes", 64}}, "InvalidInput"},
        {"an unknown name",
         {{"contractVersion", 1},
          {"selection", json::object{{"containerReference", stop.locals}, {"name", "NOPE"}}},
          {"offset", 0},
          {"maxBytes", 64}},
         "InvalidInput"},
    };
    for (const auto& c : bad) {
        auto answer = s.request_answer("zezuz/readValue", c.arguments);
        EXPECT_FALSE(answer.at("success").as_bool()) << c.what;
        EXPECT_EQ(answer.at("message"), "Captured value is unavailable, stale or outside the supported limits.");
        EXPECT_EQ(answer.at("body").at("error").at("variables").at("category"), c.category) << c.what;
    }
    // After the program ran, the reference is stale.
    (void)s.request_answer("next", {{"threadId", stop.thread}});
    s.until_event("stopped");
    EXPECT_FALSE(read({{"valueReference", reference}}, 0).at("success").as_bool());
}

// The Locals of a caller frame are shown from the host, and only the
// stopped frame's can be changed: an edit of the caller's X, which the
// stopped procedure has too, is refused before anything reaches the host.
TEST(ValuesAgainstHostSim, ACallersLocalsAreShownAndNeverChanged) {
    auto model = json::parse(R"JSON({
  "libraries": [{"name": "DBGLIB", "text": "Debugger values tests"}],
  "programs": [
    {"library": "DBGLIB", "name": "CALLS", "attribute": "RPGLE", "minParameters": 0, "maxParameters": 0,
     "modules": [{"name": "CALLS",
       "pcml": "<pcml version=\"6.0\"><program name=\"CALLS\" path=\"/QSYS.LIB/DBGLIB.LIB/CALLS.PGM\"></program></pcml>",
       "views": [{"id": "CALLS.SRC", "kind": "SOURCE", "main": true,
                  "lines": ["dcl-proc main;", "  sub();", "  total = 1;", "end-proc;", "",
                            "dcl-proc sub;", "  x = 1;", "end-proc;"]}],
       "procedures": [
         {"name": "CALLS", "view": 0, "variables": [{"name": "TOTAL", "type": "INT4", "value": "41"},
                                                   {"name": "X", "type": "INT4", "value": "42"}],
          "statements": [{"line": 1}, {"line": 2, "call": "SUB"}, {"line": 3}, {"line": 4, "return": true}]},
         {"name": "SUB", "view": 0, "variables": [{"name": "X", "type": "INT4", "value": "5"}],
          "statements": [{"line": 6}, {"line": 7}, {"line": 8, "return": true}]}]}]}]})JSON");
    NativeSession s(std::make_shared<HostRuntime>(model.as_object()));
    ASSERT_TRUE(s.host);
    const auto thread = s.launch_to_entry("CALLS");
    for (const auto* step : {"next", "stepIn"}) {
        (void)s.request_answer(step, {{"threadId", thread}});
        (void)s.event("stopped");
    }
    auto trace = s.request_answer("stackTrace", {{"threadId", thread}});
    const auto& frames = trace.at("body").at("stackFrames").as_array();
    ASSERT_EQ(frames.size(), 2u) << text(trace);
    const auto locals_of = [&](const json::value& frame) {
        auto scopes = s.request_answer("scopes", {{"frameId", frame.at("id")}});
        const auto reference = scopes.at("body").at("scopes").at(0).at("variablesReference");
        auto answer = s.request_answer("variables", {{"variablesReference", reference}});
        std::map<std::string, std::string> values;
        for (const auto& row : answer.at("body").at("variables").as_array())
            values[std::string(row.at("name").as_string())] = std::string(row.at("value").as_string());
        return std::pair{reference, values};
    };
    const auto [caller, shown] = locals_of(frames[1]);
    EXPECT_EQ(shown, (std::map<std::string, std::string>{{"TOTAL", "41"}, {"X", "42"}}));

    const auto monitors = s.frames(514);
    auto edit = s.request_answer("setVariable", {{"variablesReference", caller}, {"name", "X"}, {"value", "3"}});
    EXPECT_FALSE(edit.at("success").as_bool()) << text(edit);
    EXPECT_EQ(s.frames(514), monitors);
    EXPECT_EQ(locals_of(frames[1]).second.at("X"), "42");
    EXPECT_EQ(locals_of(frames[0]).second.at("X"), "5");

    // The stopped frame's own X is changed.
    const auto [stopped, values] = locals_of(frames[0]);
    auto own = s.request_answer("setVariable", {{"variablesReference", stopped}, {"name", "X"}, {"value", "3"}});
    EXPECT_TRUE(own.at("success").as_bool()) << text(own);
    EXPECT_EQ(locals_of(frames[0]).second.at("X"), "3");
    EXPECT_EQ(locals_of(frames[1]).second.at("X"), "42");
}


// An assignment whose read-back never comes may have changed the variable:
// it is answered as not verified, and the session ends with its program.
TEST(ValuesAgainstHostSim, AnUnansweredAssignmentFailsAndEndsTheSessionWithItsProgram) {
    for (const auto* fault : {"silence", "late-event"}) {
        SCOPED_TRACE(fault);
        NativeSession s(std::make_shared<HostRuntime>(values_model()));
        ASSERT_TRUE(s.host);
        const auto stop = launch_to_entry(s);
        ASSERT_TRUE(s.request_answer("variables", {{"variablesReference", stop.locals}}).at("success").as_bool());
        Fault withheld{.name = fault, .server = "debughub", .request = "1513", .once = true};
        if (std::string_view(fault) == "late-event") withheld.value = 20000;
        ASSERT_TRUE(s.host->sim->set_fault(withheld));
        const auto writes = s.frames(515);
        const auto seq = s.send("setVariable", {{"variablesReference", stop.locals}, {"name", "QTY"}, {"value", "42"}});
        for (int i = 0; i < 20000 && s.frames(515) == writes; ++i) std::this_thread::sleep_for(1ms);
        auto answer = answer_after_deadline(s, seq);
        ASSERT_FALSE(answer.empty());
        EXPECT_FALSE(answer.at("success").as_bool()) << text(answer);
        EXPECT_EQ(error_text(answer), "Native variable change was not completed or verified");
        // A late read-back that comes during the cleanup is taken with it.
        if (std::string_view(fault) == "late-event") {
            ASSERT_TRUE(s.host->sim->control({{"advanceClock", 20000}}));
        }
        ASSERT_TRUE(s.step_until_published());
        auto status = s.handle->status.borrow();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->state, owner::OwnerStatus::State::Failed);
        auto report = s.report();
        ASSERT_TRUE(report);
        EXPECT_EQ(report->at("status"), "complete") << text(*report);
        EXPECT_EQ(report->at("targetAction"), "terminated") << text(*report);
        await_debug_sessions_closed(*s.host->sim);
    }
}

// A structure of 5,000 fields, whose monitor receipt holds 5,001 nodes, more
// than the 4,096 the debugger reads from one receipt. Its read-only
// evaluation fails alone in each context, as a receipt that cannot be
// trusted fails (nothing of it is kept), and the session goes on: a small
// variable is evaluated, the Locals read, the program continued to its end
// and the report at the disconnect is complete. A receipt of it that comes
// after the evaluation's deadline is dropped as any late one is. An
// assignment to it (whose reads verify the write) and a copy of its receipt
// that nothing waits for end the session.
TEST(ValuesAgainstHostSim, AnEvaluationOfMoreNodesThanAReceiptMayHoldFailsAlone) {
    auto shared = std::make_shared<HostRuntime>(values_model_with(wide_structure()));
    ASSERT_TRUE(shared->host);
    const auto once = [](const char* name, std::optional<std::int64_t> value = std::nullopt) {
        return Fault{.name = name, .server = "debughub", .request = "1511", .once = true, .value = value};
    };
    struct Case {
        const char* what;
        const char* expression;
        const char* context;
        std::optional<Fault> fault;
        // "unavailable": so answered, and the session goes on; "expired":
        // answered at its deadline, the late receipt dropped, and the
        // session goes on; "ended": the session ends with a protocol failure.
        std::string_view outcome;
    };
    const Case cases[] = {
        {"a hover", "wide", "hover", std::nullopt, "unavailable"},
        {"a Watch", "WIDE", "watch", std::nullopt, "unavailable"},
        {"the console", "WIDE", "repl", std::nullopt, "unavailable"},
        {"a receipt 20 s late", "WIDE", "watch", once("late-event", 20000), "expired"},
        {"an assignment", "WIDE = 1", "repl", std::nullopt, "ended"},
        {"a copy of the receipt", "WIDE", "watch", once("repeat-event"), "ended"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NativeSession s(shared);
        s.client_flags = {1, 1, 1};
        const auto stop = launch_to_entry(s);
        if (c.fault) { ASSERT_TRUE(s.host->sim->set_fault(*c.fault)); }
        const auto monitors = s.frames(514);
        const auto sleepers = host_sleepers(s);
        const auto seq = s.send("evaluate", {{"expression", c.expression}, {"context", c.context}, {"frameId", stop.frame}});
        if (c.outcome == "ended") {
            while (auto m = s.next_message())
                EXPECT_FALSE(m->at("type") == "response" && m->at("success").as_bool()) << text(*m);
            const auto report = s.failed_with(zezuz::ErrorCategory::Protocol);
            EXPECT_EQ(report.at("status"), "complete") << text(report);
            EXPECT_EQ(report.at("targetAction"), "terminated") << text(report);
            continue;
        }
        if (c.outcome == "expired") {
            auto late = answer_after_deadline(s, seq);
            ASSERT_FALSE(late.empty());
            EXPECT_EQ(error_text(late), "Native evaluation did not answer in time.") << text(late);
            release_late_answer(s, sleepers, 20000);
            // Taken once host-sim has sent it: the host answers in order.
            for (int i = 0; i < 20000 && host_sleepers(s) > sleepers; ++i) std::this_thread::sleep_for(1ms);
        } else {
            const auto answer = s.answer(seq).back();
            EXPECT_FALSE(answer.at("success").as_bool()) << text(answer);
            EXPECT_EQ(error_text(answer), "Native value is unavailable at this stop");
            EXPECT_EQ(answer.at("body").at("error").at("showUser").as_bool(), c.context == std::string_view("repl"));
            auto evaluated = rows_of(s.request_answer("variables", {{"variablesReference", stop.evaluated}}));
            EXPECT_FALSE(evaluated.contains("WIDE")) << "nothing of the tree is kept";
            auto small = s.request_answer("evaluate", {{"expression", "QTY"}, {"context", c.context}});
            ASSERT_TRUE(small.at("success").as_bool()) << text(small);
            EXPECT_EQ(small.at("body").at("result"), "7");
        }
        EXPECT_EQ(s.frames(514) - monitors, c.outcome == "expired" ? 1u : 2u) << "each evaluation asked once";
        const auto read = s.request_answer("variables", {{"variablesReference", stop.locals}});
        ASSERT_TRUE(read.contains("success") && read.at("success").as_bool()) << "the session goes on " << text(read);
        auto locals = rows_of(read);
        ASSERT_TRUE(locals.contains("WIDE"));
        EXPECT_EQ(locals.at("WIDE").at("namedVariables"), 5000) << text(locals.at("WIDE"));
        auto continued = s.request_answer("continue", {{"threadId", stop.thread}});
        EXPECT_TRUE(continued.at("success").as_bool()) << text(continued);
        EXPECT_FALSE(s.until_event("terminated").empty());
        owner::record_termination(s.handle->control, "disconnect", s.clock.now() + 30s);
        ASSERT_TRUE(s.await_published());
        auto report = s.report();
        ASSERT_TRUE(report);
        EXPECT_EQ(report->at("status"), "complete") << text(*report);
    }
}

// Two structures of 2,500 fields, each within what one receipt may hold
// but over the 4,096 nodes a stop keeps of evaluated values together: the
// second is answered unavailable (nothing of it kept) while the first is
// kept, a second evaluation of the first replaces it rather than counting
// twice, and a small value still fits.
TEST(ValuesAgainstHostSim, EvaluatedValuesKeptAtAStopStayWithinTheirBudgetTogether) {
    auto model = values_model();
    for (const char* name : {"HALFA", "HALFB"})
        add_variable(model, 0,
                     {{"name", name},
                      {"type", "STRUCT"},
                      {"repeat", json::object{{"count", 2500}, {"field", json::object{{"name", "F"}, {"type", "INT4"}}}}}});
    NativeSession s(std::make_shared<HostRuntime>(std::move(model)));
    ASSERT_TRUE(s.host);
    s.client_flags = {1, 1, 1};
    const auto stop = launch_to_entry(s);
    const auto watch = [&](const char* expression) {
        return s.request_answer("evaluate", {{"expression", expression}, {"context", "watch"}, {"frameId", stop.frame}});
    };
    auto first = watch("HALFA");
    ASSERT_TRUE(first.at("success").as_bool()) << text(first);
    EXPECT_EQ(first.at("body").at("namedVariables"), 2500);
    auto second = watch("HALFB");
    EXPECT_FALSE(second.at("success").as_bool()) << text(second);
    EXPECT_EQ(error_text(second), "Native value is unavailable at this stop");
    auto again = watch("HALFA");
    ASSERT_TRUE(again.at("success").as_bool()) << text(again);
    auto small = watch("QTY");
    ASSERT_TRUE(small.at("success").as_bool()) << text(small);
    EXPECT_EQ(small.at("body").at("result"), "7");
    auto evaluated = rows_of(s.request_answer("variables", {{"variablesReference", stop.evaluated}}));
    EXPECT_TRUE(evaluated.contains("HALFA"));
    EXPECT_FALSE(evaluated.contains("HALFB"));
    EXPECT_TRUE(evaluated.contains("QTY"));
}

// A receipt the host sends twice: the first answers its request with the
// host's value, the copy is answered by nothing (it would otherwise be taken
// for the answer to the next read of its kind, showing a value that is not
// the one asked for): the session ends with a protocol failure, and its
// program with it.
TEST(ValuesAgainstHostSim, AReceiptSentTwiceAnswersOnceAndEndsTheSession) {
    // `array`: the reference of BIG's row, read before the receipt is doubled
    // (0 when the case reads the Locals themselves).
    using Ask = std::function<json::object(NativeSession&, const Stop&, std::int64_t array)>;
    struct Case {
        const char* what;
        const char* event;
        Ask ask;
        std::function<void(const json::object&)> check;
    };
    const std::vector<Case> cases = {
        {"an evaluation", "1511",
         [](NativeSession& s, const Stop&, std::int64_t) {
             return s.request_answer("evaluate", {{"expression", "PRICE"}, {"context", "watch"}});
         },
         [](const json::object& answer) { EXPECT_EQ(answer.at("body").at("result"), "12.50"); }},
        {"an assignment", "1513",
         [](NativeSession& s, const Stop& stop, std::int64_t) {
             return s.request_answer("setVariable",
                                     {{"variablesReference", stop.locals}, {"name", "QTY"}, {"value", "42"}});
         },
         [](const json::object& answer) { EXPECT_EQ(answer.at("body").at("value"), "42"); }},
        {"the Locals", "1508",
         [](NativeSession& s, const Stop& stop, std::int64_t) {
             return s.request_answer("variables", {{"variablesReference", stop.locals}});
         },
         [](const json::object& answer) { EXPECT_EQ(value_of(rows_of(answer).at("QTY")), "7"); }},
        {"a window of an array", "1514",
         [](NativeSession& s, const Stop&, std::int64_t array) {
             return s.request_answer("variables", {{"variablesReference", array}, {"start", 0}, {"count", 3}});
         },
         [](const json::object& answer) { EXPECT_EQ(answer.at("body").at("variables").as_array().size(), 3u); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NativeSession s(std::make_shared<HostRuntime>(values_model()));
        ASSERT_TRUE(s.host);
        s.client_flags = {1, 1, 1};
        const auto stop = launch_to_entry(s);
        std::int64_t array = 0;
        if (std::string_view(c.event) != "1508")
            array = rows_of(s.request_answer("variables", {{"variablesReference", stop.locals}}))
                        .at("BIG")
                        .at("variablesReference")
                        .to_number<std::int64_t>();
        ASSERT_TRUE(s.host->sim->set_fault(
            Fault{.name = "repeat-event", .server = "debughub", .request = c.event, .once = true}));
        const auto answer = c.ask(s, stop, array);
        ASSERT_FALSE(answer.empty());
        ASSERT_TRUE(answer.at("success").as_bool()) << text(answer);
        c.check(answer);
        auto status = s.await_end();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->state, owner::OwnerStatus::State::Failed);
        EXPECT_EQ(status->category, zezuz::ErrorCategory::Protocol);
        ASSERT_TRUE(s.await_published());
        auto report = s.report();
        ASSERT_TRUE(report);
        EXPECT_EQ(report->at("status"), "complete") << text(*report);
        EXPECT_EQ(report->at("targetAction"), "terminated") << text(*report);
    }
}

// A C program: names as declared, arrays from index 0, text literals in
// double quotes with C's escapes.
json::object c_model() {
    static const char* text = R"JSON({
  "libraries": [{"name": "DBGLIB", "text": "Debugger C values"}],
  "programs": [
    {"library": "DBGLIB", "name": "CVALUES", "attribute": "CLE", "minParameters": 0, "maxParameters": 0,
     "modules": [{"name": "CVALUES",
       "pcml": "<pcml version=\"6.0\"><program name=\"CVALUES\" path=\"/QSYS.LIB/DBGLIB.LIB/CVALUES.PGM\"></program></pcml>",
       "views": [{"id": "CVALUES.SRC", "kind": "SOURCE", "main": true,
                  "lines": ["qty = 7;", "qty += 1;", "return;"]}],
       "procedures": [{"name": "main", "view": 0,
         "variables": [
           {"name": "qty", "type": "INT4", "value": "7"},
           {"name": "name", "type": "CHAR", "length": 4, "value": "ab"},
           {"name": "rec", "type": "STRUCT", "fields": [{"name": "id", "type": "INT4", "value": "3"}]},
           {"name": "arr", "type": "ARRAY", "element": {"type": "INT4"}, "count": 4, "low": 0,
            "values": ["1", "2", "3", "4"]}],
         "statements": [{"line": 1}, {"line": 2, "assign": "qty", "add": 1}, {"line": 3, "return": true}]}]}]}
  ]
})JSON";
    return json::parse(text).as_object();
}

// Edits in a C program's Variables panel, each read back from the answer
// and compared with the host: a number, text in double quotes (an escaped
// quote inside) and in apostrophes, a field of a structure and an element
// of an array that starts at 0, each in its own container.
TEST(ValuesAgainstHostSim, EditsInACProgramAreWrittenAsCWritesThem) {
    NativeSession s(std::make_shared<HostRuntime>(c_model()));
    ASSERT_TRUE(s.host);
    s.client_flags = {1, 1, 1};
    ASSERT_TRUE(s.launch("CVALUES"));
    s.until_event("initialized");
    ASSERT_TRUE(s.request_answer("configurationDone").at("success").as_bool());
    const auto thread = s.event("stopped").at("body").at("threadId");
    auto trace = s.request_answer("stackTrace", {{"threadId", thread}});
    const auto frame = trace.at("body").at("stackFrames").at(0).at("id");
    auto scopes = s.request_answer("scopes", {{"frameId", frame}});
    const auto locals = scopes.at("body").at("scopes").at(0).at("variablesReference").to_number<std::int64_t>();
    std::string job;
    {
        const auto jobs = report(*s.host->sim, "debugJobs");
        for (const auto& j : jobs.at("jobs").as_array()) job = std::string(j.at("job").as_string());
    }
    ASSERT_FALSE(job.empty());
    const auto on_host = [&](const char* expression) {
        auto answer = s.host->sim->control({{"debugValue", {{"job", job}, {"expression", expression}}}});
        EXPECT_TRUE(answer) << expression;
        return answer ? std::string(answer->at("value").as_string()) : std::string();
    };
    struct Edit {
        const char* container;  // "" for the Locals, else the row whose children hold the variable
        const char* name;
        const char* value;
        const char* read_back;
        const char* expression;  // as the host names it
    };
    const Edit edits[] = {
        {"", "qty", "42", "42", "qty"},
        {"", "name", R"("zz")", "zz  ", "name"},
        {"", "name", R"("a\"b")", "a\"b ", "name"},
        {"", "name", "'q'", "q   ", "name"},
        {"rec", "id", "9", "9", "rec.id"},
        {"arr", "[2]", "30", "30", "arr[2]"},
    };
    for (const auto& e : edits) {
        SCOPED_TRACE(std::string(e.expression) + " = " + e.value);
        // The client reads its panel again after every edit.
        auto rows = rows_of(s.request_answer("variables", {{"variablesReference", locals}}));
        std::int64_t container = locals;
        if (*e.container) {
            container = rows.at(e.container).at("variablesReference").to_number<std::int64_t>();
            json::object page{{"variablesReference", container}};
            if (std::string_view(e.container) == "arr") {
                page["start"] = 0;
                page["count"] = 4;
            }
            ASSERT_TRUE(s.request_answer("variables", page).at("success").as_bool());
        }
        auto answer = s.request_answer("setVariable",
                                       {{"variablesReference", container}, {"name", e.name}, {"value", e.value}});
        ASSERT_TRUE(answer.at("success").as_bool()) << text(answer);
        EXPECT_EQ(answer.at("body").at("value"), e.read_back);
        EXPECT_EQ(on_host(e.expression), e.read_back);
    }
}

}  // namespace
}  // namespace values_host_test
