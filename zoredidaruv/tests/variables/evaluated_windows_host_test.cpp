// Arrays under evaluated values against host-sim: an evaluated array (or
// an array field of an evaluated structure) is shown with its element
// count and read a window of at most 256 elements at a time, each window
// once per stop; a window the host answers with other bounds or another
// count is refused, and one it never answers fails alone.
#include "zoredidaruv/tests/runtime/session_host.hpp"

namespace evaluated_windows_host_test {
namespace {

using namespace runtime_host;
using hostsim::testing::Fault;

// BIG has 10000 elements, far more than one window of 256. ITEMS has 300, just enough for a full
// window and a rest of 44. The elements of an array share one value, so the tests tell them apart
// by row name and not by content.
json::object arrays_model() {
    static const char* text = R"JSON({
  "libraries": [{"name": "DBGLIB", "text": "Debugger evaluated arrays"}],
  "programs": [
    {"library": "DBGLIB", "name": "ARRAYS", "attribute": "RPGLE", "minParameters": 0, "maxParameters": 0,
     "modules": [{"name": "ARRAYS",
       "pcml": "<pcml version=\"6.0\"><program name=\"ARRAYS\" path=\"/QSYS.LIB/DBGLIB.LIB/ARRAYS.PGM\"></program></pcml>",
       "views": [{"id": "ARRAYS.SRC", "kind": "SOURCE", "main": true, "lines": ["x = 1;", "x = 2;", "return;"]}],
       "procedures": [{"name": "ARRAYS", "view": 0,
         "variables": [
           {"name": "BIG", "type": "ARRAY", "element": {"type": "INT4", "value": "5"}, "count": 10000},
           {"name": "REC", "type": "STRUCT", "fields": [
              {"name": "ID", "type": "INT4", "value": "3"},
              {"name": "ITEMS", "type": "ARRAY", "element": {"type": "CHAR", "length": 2, "value": "AB"}, "count": 300}]}],
         "statements": [{"line": 1}, {"line": 2}, {"line": 3, "return": true}]}]}]}
  ]
})JSON";
    return json::parse(text).as_object();
}

// Unlike a stop that needs only Locals, the frame id is kept here, because evaluations and scopes
// are requested for that frame.
struct ArrayStop {
    std::int64_t thread = 0;
    std::int64_t frame = 0;
};

// Launches ARRAYS and waits for its first stop, then takes the top frame from the stack. Nothing
// is evaluated yet, so each test starts with no window read and can count from zero.
ArrayStop array_stop(NativeSession& s) {
    ArrayStop stop;
    EXPECT_TRUE(s.launch("ARRAYS"));
    s.until_event("initialized");
    auto done = s.request_answer("configurationDone");
    EXPECT_TRUE(done.at("success").as_bool()) << text(done);
    stop.thread = s.event("stopped").at("body").at("threadId").to_number<std::int64_t>();
    auto trace = s.request_answer("stackTrace", {{"threadId", stop.thread}});
    stop.frame = trace.at("body").at("stackFrames").at(0).at("id").to_number<std::int64_t>();
    return stop;
}

// Requests one window of an array's children. `start` counts from 0 while the element names count
// from 1, so start 256 begins at element 257.
json::object window_of(NativeSession& s, std::int64_t reference, std::int64_t start, std::int64_t count) {
    return s.request_answer("variables", {{"variablesReference", reference}, {"start", start}, {"count", count}});
}

// Needs a successful response, since at() throws when the body has no rows. The tests assert
// success before they call it.
std::size_t row_count(const json::object& response) { return response.at("body").at("variables").as_array().size(); }

// Pages through one array, then through an array inside a structure, then through the scope that
// lists evaluated results. The counter of window reads is checked along the way, which separates
// windows read from the host from those that were kept.
TEST(EvaluatedWindowsAgainstHostSim, AnEvaluatedArrayIsPagedInWindowsReadOnce) {
    NativeSession s(std::make_shared<HostRuntime>(arrays_model()));
    ASSERT_TRUE(s.host);
    s.client_flags = {1, 1, 1};
    const auto stop = array_stop(s);

    auto big = s.request_answer("evaluate", {{"expression", "BIG"}, {"context", "watch"}, {"frameId", stop.frame}});
    ASSERT_TRUE(big.at("success").as_bool()) << text(big);
    EXPECT_EQ(big.at("body").at("indexedVariables"), 10000) << text(big);
    const auto reference = big.at("body").at("variablesReference").to_number<std::int64_t>();
    // A reference of 0 means in the debug protocol that a value has no children, so a positive one
    // is needed before any window can be requested.
    ASSERT_GT(reference, 0);

    struct Page {
        std::int64_t start;
        std::int64_t count;
        std::size_t rows;
        const char* first_name;
    };
    // The third page repeats the first to show that it is not read again. The last asks for 256
    // elements from 9990 and gets 10000 - 9990 = 10, so a window that runs past the end is
    // shortened and not refused.
    for (const Page& page : {Page{0, 256, 256, "(1)"}, Page{9900, 100, 100, "(9901)"}, Page{0, 256, 256, "(1)"},
                             Page{9990, 256, 10, "(9991)"}}) {
        auto answer = window_of(s, reference, page.start, page.count);
        ASSERT_TRUE(answer.at("success").as_bool()) << page.start << " " << text(answer);
        ASSERT_EQ(row_count(answer), page.rows) << page.start;
        const auto& first = answer.at("body").at("variables").at(0);
        EXPECT_EQ(first.at("name"), page.first_name);
        EXPECT_EQ(first.at("value"), "5");
        EXPECT_EQ(first.at("variablesReference"), 0);
    }
    // Four pages were requested and three were read, since the window at 0 was requested twice.
    EXPECT_EQ(s.frames(516), 3u) << "a window read once is answered from what was kept";

    // Refused before anything is read: over 256 elements, past 32 bits.
    for (const auto& [start, count] : {std::pair<std::int64_t, std::int64_t>{0, 257}, {2147483600, 100}})
        EXPECT_FALSE(window_of(s, reference, start, count).at("success").as_bool()) << start << " " << count;
    // The count has not moved, so both requests were refused without asking the host. The second
    // would end at 2147483600 + 100 = 2147483700, above the signed 32-bit maximum of 2147483647.
    EXPECT_EQ(s.frames(516), 3u);

    // An array field of an evaluated structure pages the same way.
    auto rec = s.request_answer("evaluate", {{"expression", "REC"}, {"context", "hover"}});
    ASSERT_TRUE(rec.at("success").as_bool()) << text(rec);
    auto fields = s.request_answer("variables", {{"variablesReference", rec.at("body").at("variablesReference")}});
    ASSERT_TRUE(fields.at("success").as_bool()) << text(fields);
    // ITEMS is the second field of REC, after ID. `items` refers into `fields`, which must
    // therefore outlive the window request below.
    const auto& items = fields.at("body").at("variables").at(1).as_object();
    EXPECT_EQ(items.at("name"), "ITEMS");
    EXPECT_EQ(items.at("indexedVariables"), 300);
    // The window starts at 256 and the array has 300 elements, so 300 - 256 = 44 rows remain. Row
    // 43 is element 256 + 43 + 1 = 300, and its evaluateName carries the whole path from REC.
    auto tail = window_of(s, items.at("variablesReference").to_number<std::int64_t>(), 256, 256);
    ASSERT_TRUE(tail.at("success").as_bool()) << text(tail);
    ASSERT_EQ(row_count(tail), 44u);
    EXPECT_EQ(tail.at("body").at("variables").at(43).at("evaluateName"), "REC.ITEMS(300)");

    // The "Evaluated expressions" scope lists both results, and pages them too.
    auto scopes = s.request_answer("scopes", {{"frameId", stop.frame}});
    const auto evaluated = scopes.at("body").at("scopes").at(1).at("variablesReference").to_number<std::int64_t>();
    struct ScopePage {
        json::object arguments;
        std::vector<std::string> names;
    };
    // The results are listed in the order they were evaluated, so start 1 with count 1 gives REC.
    // The indexed filter gives nothing, because the children of this scope are named and not
    // numbered.
    for (const auto& page : {ScopePage{{}, {"BIG", "REC"}}, ScopePage{{{"start", 1}, {"count", 1}}, {"REC"}},
                             ScopePage{{{"filter", "indexed"}}, {}}}) {
        // The arguments are copied because `page` is const and its own arguments are still printed
        // if the check fails.
        auto arguments = page.arguments;
        arguments["variablesReference"] = evaluated;
        auto answer = s.request_answer("variables", std::move(arguments));
        ASSERT_TRUE(answer.at("success").as_bool()) << text(answer);
        std::vector<std::string> names;
        for (const auto& row : answer.at("body").at("variables").as_array())
            names.emplace_back(row.at("name").as_string());
        EXPECT_EQ(names, page.names) << text(page.arguments);
    }

    // The program runs on: every reference of the stop is stale.
    (void)s.request_answer("next", {{"threadId", stop.thread}});
    s.until_event("stopped");
    EXPECT_FALSE(window_of(s, reference, 0, 10).at("success").as_bool());
    // Three windows of BIG and one of ITEMS make four. The request with the old reference was
    // refused without a read, although its elements lie within a window that had been kept.
    EXPECT_EQ(s.frames(516), 4u);
}

// Gives the session three kinds of bad reply: wrong bounds, a wrong count and none at all. Each
// fails only the request it belongs to, and the array's reference stays usable at the same stop.
TEST(EvaluatedWindowsAgainstHostSim, AWindowOfOtherBoundsOrCountOrNoneFailsAlone) {
    NativeSession s(std::make_shared<HostRuntime>(arrays_model()));
    ASSERT_TRUE(s.host);
    s.client_flags = {1, 1, 1};
    const auto stop = array_stop(s);
    auto big = s.request_answer("evaluate", {{"expression", "BIG"}, {"context", "repl"}});
    const auto reference = big.at("body").at("variablesReference").to_number<std::int64_t>();
    ASSERT_GT(reference, 0) << text(big);

    // Each fault gets a window that has not been read before. A window already kept would be
    // answered without the host, and the fault would stay armed for a later request.
    for (const auto& [fault, start] : {std::pair{"window-bounds", 256}, std::pair{"window-count", 512}}) {
        ASSERT_TRUE(s.host->sim->set_fault(Fault{.name = fault, .server = "debughub", .request = "1514", .once = true}));
        auto refused = window_of(s, reference, start, 256);
        ASSERT_FALSE(refused.at("success").as_bool()) << fault;
        // The comparison goes through string_view because `fault` is a character pointer, and ==
        // on two pointers would compare addresses and not text.
        EXPECT_EQ(refused.at("message"), std::string_view(fault) == "window-count"
                                             ? "Native bounded aggregate returned an unsupported child shape"
                                             : "Native array elements did not match the requested window")
            << fault;
        // Nothing of the refused reply is kept: asked again, the window is read anew.
        auto read = window_of(s, reference, start, 256);
        ASSERT_TRUE(read.at("success").as_bool()) << fault << " " << text(read.at("body"));
        EXPECT_EQ(row_count(read), 256u);
    }
    // Each of the two faults costs two reads, the refused one and the repeat, so 2 x 2 = 4. The
    // polling loop below relies on this number to notice the next read.
    EXPECT_EQ(s.frames(516), 4u);

    // No receipt: the request fails by its deadline and the session goes on.
    ASSERT_TRUE(s.host->sim->set_fault(Fault{.name = "silence", .server = "debughub", .request = "1514", .once = true}));
    // Start 0 with count 10 has not been read at this stop, so the request must go to the host,
    // where the silence fault swallows it.
    const auto seq = s.send("variables", {{"variablesReference", reference}, {"start", 0}, {"count", 10}});
    // Waits for the counter to leave 4, so the read is under way before the ticks carry the
    // session past its deadline.
    for (int i = 0; i < 2000 && s.frames(516) == 4; ++i) std::this_thread::sleep_for(1ms);
    for (int i = 0; i < 17; ++i) s.tick();
    auto late = s.answer(seq);
    ASSERT_FALSE(late.empty());
    EXPECT_FALSE(late.back().at("success").as_bool()) << text(late.back());
    EXPECT_EQ(late.back().at("message"), "Native identifier value was not available or verified");
    EXPECT_EQ(late.back().at("body").at("error").at("variables").at("reason"), "inspectionExpired");
    // This window was read again successfully after the bounds fault. The expired request does not
    // discard it, so it can still be shown.
    auto kept = window_of(s, reference, 256, 256);
    EXPECT_TRUE(kept.at("success").as_bool()) << "a window read before is still shown " << text(kept);
    auto stepped = s.request_answer("next", {{"threadId", stop.thread}});
    EXPECT_TRUE(stepped.at("success").as_bool()) << text(stepped);
    s.until_event("stopped");
}

// The host that cannot read a window says so on its console and answers
// without elements: the read it answers fails alone, with the answer of a
// value that is not available (an evaluated array's) or of Locals that
// could not be read, and the window is read anew when asked again.
TEST(EvaluatedWindowsAgainstHostSim, AWindowTheHostCannotReadIsAnsweredUnavailable) {
    // Reaches the same array BIG by two routes, as an evaluated result and as a row of Locals.
    // Both fail alike and recover alike, but each answers with the message of its own route.
    NativeSession s(std::make_shared<HostRuntime>(arrays_model()));
    ASSERT_TRUE(s.host);
    s.client_flags = {1, 1, 1};
    const auto stop = array_stop(s);
    auto big = s.request_answer("evaluate", {{"expression", "BIG"}, {"context", "watch"}, {"frameId", stop.frame}});
    const auto evaluated = big.at("body").at("variablesReference").to_number<std::int64_t>();
    ASSERT_GT(evaluated, 0) << text(big);
    auto scopes = s.request_answer("scopes", {{"frameId", stop.frame}});
    // The first scope is Locals and the second holds the evaluated results. The reference is
    // copied out as a JSON value and passed on unchanged.
    const auto locals = scopes.at("body").at("scopes").at(0).at("variablesReference");
    auto rows = s.request_answer("variables", {{"variablesReference", locals}});
    const auto& row = rows.at("body").at("variables").at(0).as_object();
    // Asserted because the next line takes the reference from this row. With another variable in
    // first place the Locals case would test the wrong value.
    ASSERT_EQ(row.at("name"), "BIG") << text(rows);
    const auto local = row.at("variablesReference").to_number<std::int64_t>();

    struct Case {
        const char* array;
        std::int64_t reference;
        const char* message;
    };
    for (const auto& c : {Case{"evaluated", evaluated, "Native identifier value was not available or verified"},
                          Case{"Locals", local, "Local variables could not be read at this stop."}}) {
        // The fault is armed anew for each case, since it fires once and the first case has used
        // it up.
        ASSERT_TRUE(s.host->sim->set_fault(
            Fault{.name = "window-unavailable", .server = "debughub", .request = "1514", .once = true}));
        auto refused = window_of(s, c.reference, 512, 256);
        ASSERT_FALSE(refused.at("success").as_bool()) << c.array << " " << text(refused);
        EXPECT_EQ(refused.at("message"), c.message) << c.array;
        const auto& error = refused.at("body").at("error");
        EXPECT_EQ(error.at("id"), 1003) << c.array;
        EXPECT_EQ(error.at("variables").at("category"), "Data") << c.array << " " << text(refused);
        // The same window succeeds right after its refusal, so the failed reply was not kept in
        // its place.
        auto read = window_of(s, c.reference, 512, 256);
        ASSERT_TRUE(read.at("success").as_bool()) << c.array << " " << text(read);
        EXPECT_EQ(row_count(read), 256u) << c.array;
    }
    // Two cases with two reads each make four. Both request elements 513 to 768 of BIG, yet the
    // Locals case goes to the host again, so a window kept for one reference does not answer for
    // the other.
    EXPECT_EQ(s.frames(516), 4u);
}

}  // namespace
}  // namespace evaluated_windows_host_test
