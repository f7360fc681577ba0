// Locals receipts at and past the debugger's bounds, and receipts that lie,
// from host-sim as its own process: each Locals request is answered (from
// the tree, from the indexed table, or refused as over the inspection
// limit) or the session ends with its stated protocol failure; nothing
// crashes and nothing waits. And every page of a long array at one stop,
// within the budget of pages kept.
#include "zoredidaruv/tests/runtime/session_host.hpp"

namespace hostile_host_test {
namespace {

using namespace runtime_host;
using hostsim::testing::Fault;

// A program named `name` whose one procedure holds `variables`, stopped at
// entry on line 1 of a view with the one-letter id `view` (every node
// repeats the view's id, so short ids keep large receipts under 4 MiB).
json::object program(const std::string& name, const std::string& view, json::array variables) {
    const auto pcml = "<pcml version=\"6.0\"><program name=\"" + name + "\" path=\"/QSYS.LIB/DBGLIB.LIB/" + name +
                      ".PGM\"></program></pcml>";
    json::object procedure{{"name", name},
                           {"view", 0},
                           {"variables", std::move(variables)},
                           {"statements", json::array{json::object{{"line", 1}}, json::object{{"line", 2}},
                                                      json::object{{"line", 3}, {"return", true}}}}};
    json::object module{
        {"name", name},
        {"pcml", pcml},
        {"views",
         json::array{json::object{
             {"id", view}, {"kind", "SOURCE"}, {"main", true}, {"lines", json::array{"a = 1;", "a = 2;", "return;"}}}}},
        {"procedures", json::array{std::move(procedure)}}};
    return json::object{{"library", "DBGLIB"}, {"name", name},       {"attribute", "RPGLE"},
                        {"minParameters", 0},  {"maxParameters", 0}, {"modules", json::array{module}}};
}

// Structures of INT4 fields (F1, F2, ...) making `nodes` nodes in all.
json::array structures(std::size_t nodes) {
    json::array roots;
    for (char letter = 'A'; nodes > 0; ++letter) {
        if (nodes == 1) {
            roots.push_back(json::object{{"name", "Z"}, {"type", "INT4"}});
            break;
        }
        const auto fields = std::min<std::size_t>(4095, nodes - 1);
        roots.push_back(json::object{
            {"name", std::string(1, letter)},
            {"type", "STRUCT"},
            {"repeat", json::object{{"count", fields}, {"field", json::object{{"name", "F"}, {"type", "INT4"}}}}}});
        nodes -= fields + 1;
    }
    return roots;
}

json::array one(json::object variable) { return json::array{std::move(variable)}; }

json::object chain(int levels) { return {{"name", "D"}, {"type", "STRUCT"}, {"depth", levels}}; }
json::object characters(int length) {
    return {{"name", "C"}, {"type", "CHAR"}, {"length", length}, {"value", "start"}};
}

struct Row {
    const char* what;
    const char* program;
    std::vector<Fault> faults;
    // "answered": the Locals come and can be browsed to their last node;
    // "refused": an error response, and the session goes on; "ended": the
    // session ends with its protocol failure.
    const char* outcome;
    // How the channel's read failed, for an end.
    const char* reason = "";
};

Fault knob(const char* name, std::optional<std::int64_t> value = std::nullopt, const char* point = "1508") {
    return Fault{.name = name, .server = "debughub", .request = point, .once = true, .value = value};
}

json::object hostile_model() {
    json::array programs;
    programs.push_back(program("N4096", "A", structures(4096)));
    programs.push_back(program("N4097", "B", structures(4097)));
    programs.push_back(program("N65536", "C", structures(65536)));
    programs.push_back(program("N65537", "D", structures(65537)));
    programs.push_back(program("D16", "E", one(chain(15))));
    programs.push_back(program("D17", "F", one(chain(16))));
    programs.push_back(program("V4096", "G", one(characters(2048))));
    programs.push_back(program("V4098", "H", one(characters(2049))));
    programs.push_back(program("SMALL", "I", structures(3)));
    programs.push_back(program(
        "ARRAY", "J",
        one({{"name", "BIG"}, {"type", "ARRAY"}, {"element", json::object{{"type", "INT4"}}}, {"count", 10000}})));
    json::object model{{"libraries", json::array{json::object{{"name", "DBGLIB"}, {"text", "Hostile receipts"}}}},
                       {"programs", std::move(programs)}};
    return model;
}

struct Stop {
    std::int64_t thread = 0;
    std::int64_t locals = 0;
};

std::optional<Stop> stop_at_entry(NativeSession& s, const char* program) {
    if (!s.launch(program)) return std::nullopt;
    s.until_event("initialized");
    if (!s.request_answer("configurationDone").at("success").as_bool()) return std::nullopt;
    Stop stop;
    stop.thread = s.event("stopped").at("body").at("threadId").to_number<std::int64_t>();
    auto trace = s.request_answer("stackTrace", {{"threadId", stop.thread}});
    const auto frame = trace.at("body").at("stackFrames").at(0).at("id").to_number<std::int64_t>();
    auto scopes = s.request_answer("scopes", {{"frameId", frame}});
    stop.locals = scopes.at("body").at("scopes").at(0).at("variablesReference").to_number<std::int64_t>();
    return stop;
}

// The rows of a variables response.
const json::array& variables_of(const json::object& response) { return response.at("body").at("variables").as_array(); }

json::object expand(NativeSession& s, std::int64_t reference) {
    return s.request_answer("variables", {{"variablesReference", reference}});
}

std::int64_t reference_of(const json::value& row) { return row.at("variablesReference").to_number<std::int64_t>(); }

// Browses the answered Locals of `program` down to their last node.
void browse(NativeSession& s, std::string_view program, const json::object& locals) {
    const auto& roots = variables_of(locals);
    ASSERT_FALSE(roots.empty());
    if (program.starts_with("N")) {
        // Every structure's fields, in one response each.
        std::size_t nodes = 0;
        for (const auto& root : roots) {
            ++nodes;
            if (reference_of(root) == 0) continue;
            auto fields = expand(s, reference_of(root));
            ASSERT_TRUE(fields.at("success").as_bool()) << text(fields).substr(0, 300);
            const auto& rows = variables_of(fields);
            nodes += rows.size();
            EXPECT_EQ(rows.back().at("value"), "0");
        }
        EXPECT_EQ(std::to_string(nodes), program.substr(1));
    } else if (program.starts_with("D")) {
        // LEVEL1 ... LEVELn, then the counter at the bottom holding n.
        const int levels = program == "D16" ? 15 : 16;
        auto reference = reference_of(roots.at(0));
        for (int level = 1; level <= levels; ++level) {
            auto below = expand(s, reference);
            ASSERT_TRUE(below.at("success").as_bool()) << level << " " << text(below).substr(0, 300);
            const auto& rows = variables_of(below);
            const auto next = std::find_if(rows.begin(), rows.end(), [&](const json::value& r) {
                return r.at("name").as_string() == "LEVEL" + std::to_string(level);
            });
            ASSERT_NE(next, rows.end()) << level;
            reference = reference_of(*next);
        }
        auto bottom = expand(s, reference);
        ASSERT_TRUE(bottom.at("success").as_bool()) << text(bottom).substr(0, 300);
        EXPECT_EQ(variables_of(bottom).at(0).at("value").as_string(), std::to_string(levels));
    } else {
        // A long value shows as a preview of at most 512 bytes and its mark.
        const auto value = std::string(roots.at(0).at("value").as_string());
        EXPECT_TRUE(value.starts_with("start "));
        EXPECT_LE(value.size(), 512u + 13u);
        EXPECT_TRUE(value.ends_with("\u2026 [preview]")) << value.substr(value.size() - 20);
    }
}

// The messages up to the owner's end.
std::vector<json::object> drain(NativeSession& s) {
    std::vector<json::object> seen;
    while (auto message = s.next_message()) seen.push_back(std::move(*message));
    return seen;
}

TEST(HostileLocalsAgainstHostSim, EachReceiptAnsweredOrEndingTheSession) {
    auto shared = std::make_shared<HostRuntime>(hostile_model());
    ASSERT_TRUE(shared->host);
    const std::vector<Row> rows = {
        {"4,096 nodes (the tree form)", "N4096", {}, "answered"},
        {"4,097 nodes (indexed)", "N4097", {}, "answered"},
        {"65,536 nodes (indexed)", "N65536", {}, "answered"},
        {"65,537 nodes (header only)", "N65537", {}, "refused"},
        {"depth 16", "D16", {}, "answered"},
        {"depth 17", "D17", {}, "answered"},
        {"a value of 4,096 bytes", "V4096", {}, "answered"},
        {"a value of 4,098 bytes", "V4098", {}, "answered"},
        {"exactly 4 MiB", "V4098", {knob("locals-bytes", 4194304)}, "answered"},
        {"4 MiB and two bytes", "V4098", {knob("locals-bytes", 4194306)}, "ended", "invalidPayloadLength"},
        {"a top-level count past the bytes", "SMALL", {knob("count-over", 16385)}, "ended", "malformedEvent"},
        {"a structure telling one child more", "SMALL", {knob("child-count", 1)}, "ended", "malformedEvent"},
        {"a structure telling one child fewer", "SMALL", {knob("child-count", -1)}, "ended", "malformedEvent"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        NativeSession s(shared);
        auto stop = stop_at_entry(s, row.program);
        ASSERT_TRUE(stop);
        const auto reads = s.frames(511);
        for (const auto& fault : row.faults) ASSERT_TRUE(s.host->sim->set_fault(fault));
        const auto seq = s.send("variables", {{"variablesReference", stop->locals}});
        const std::string_view outcome = row.outcome;
        if (outcome == "ended") {
            for (const auto& m : drain(s))
                EXPECT_FALSE(m.at("type") == "response" && m.at("success").as_bool()) << text(m).substr(0, 300);
            auto status = s.await_end();
            ASSERT_TRUE(status);
            EXPECT_EQ(status->state, owner::OwnerStatus::State::Failed);
            auto report = s.report();
            ASSERT_TRUE(report);
            const auto& failure = report->at("workFailure");
            EXPECT_EQ(failure.at("category"), "Protocol") << text(failure);
            EXPECT_EQ(failure.at("nativeReadOpcode"), 1508) << text(failure);
            EXPECT_EQ(failure.at("nativeReadReason").as_string(), row.reason) << text(failure);
            continue;
        }
        auto locals = s.answer(seq).back();
        if (outcome == "refused") {
            EXPECT_FALSE(locals.at("success").as_bool());
            EXPECT_EQ(locals.at("message"), "Local variables exceed the inspection limit.");
            // The next request reads again and is refused the same way; control goes on.
            auto again = s.request_answer("variables", {{"variablesReference", stop->locals}});
            EXPECT_EQ(again.at("message"), "Local variables exceed the inspection limit.");
        } else {
            ASSERT_TRUE(locals.at("success").as_bool()) << text(locals).substr(0, 300);
            browse(s, row.program, locals);
        }
        EXPECT_EQ(s.frames(511) - reads, outcome == "refused" ? 2u : 1u) << "the Locals read once per stop";
        auto stepped = s.request_answer("next", {{"threadId", stop->thread}});
        EXPECT_TRUE(stepped.at("success").as_bool()) << text(stepped);
        s.until_event("stopped");
    }
}

// Array pages the host answers for another window or short of an
// element are refused with the reply's diagnostics (what came against what
// was asked) and the session goes on; a page with a lying count ends it.
TEST(HostileLocalsAgainstHostSim, ArrayPagesThatAreNotTheWindowAsked) {
    auto shared = std::make_shared<HostRuntime>(hostile_model());
    ASSERT_TRUE(shared->host);
    struct Page {
        const char* what;
        Fault fault;
        const char* outcome;
        bool parent_matches = true;
        bool cardinality_matches = true;
    };
    const Page pages[] = {
        {"bounds shifted by one", knob("window-bounds", 1, "1514"), "diagnostics", false, true},
        {"one element short", knob("window-count", std::nullopt, "1514"), "diagnostics", true, false},
        {"a count past the bytes", knob("count-over", 16385, "1514"), "ended"},
    };
    for (const auto& page : pages) {
        SCOPED_TRACE(page.what);
        NativeSession s(shared);
        s.client_flags = {1, 0, 0};  // the client pages the array
        auto stop = stop_at_entry(s, "ARRAY");
        ASSERT_TRUE(stop);
        auto locals = s.request_answer("variables", {{"variablesReference", stop->locals}});
        ASSERT_TRUE(locals.at("success").as_bool()) << text(locals);
        const auto big = reference_of(variables_of(locals).at(0));
        ASSERT_TRUE(s.host->sim->set_fault(page.fault));
        const json::object window{{"variablesReference", big}, {"start", 0}, {"count", 256}};
        const auto seq = s.send("variables", window);
        if (std::string_view(page.outcome) == "ended") {
            for (const auto& m : drain(s))
                EXPECT_FALSE(m.at("type") == "response" && m.at("success").as_bool()) << text(m).substr(0, 300);
            auto status = s.await_end();
            ASSERT_TRUE(status);
            EXPECT_EQ(status->state, owner::OwnerStatus::State::Failed);
            const auto report = s.report().value_or(json::object{});
            ASSERT_TRUE(report.contains("workFailure"));
            const auto& failure = report.at("workFailure");
            EXPECT_EQ(failure.at("nativeReadOpcode"), 1514) << text(failure);
            EXPECT_EQ(failure.at("nativeReadReason"), "malformedEvent") << text(failure);
            continue;
        }
        auto refused = s.answer(seq).back();
        EXPECT_FALSE(refused.at("success").as_bool());
        // The window asked for with the wrong children is a shape the adapter cannot show.
        EXPECT_EQ(refused.at("message"), page.parent_matches
                                             ? "Native bounded aggregate returned an unsupported child shape"
                                             : "Native array elements did not match the requested window");
        EXPECT_EQ(refused.at("body").at("error").at("variables").at("category"),
                  page.parent_matches ? "Unsupported" : "Data");
        const auto& facts = refused.at("body").at("zezuz").at("diagnostics").as_object();
        EXPECT_EQ(facts.at("arrayReplyPanel"), 1) << text(facts);
        EXPECT_EQ(facts.at("arrayReplyCount"), 1) << text(facts);
        EXPECT_EQ(facts.at("arrayExpectedLowBound"), 1) << text(facts);
        EXPECT_EQ(facts.at("arrayExpectedHighBound"), 256) << text(facts);
        EXPECT_EQ(facts.at("arrayParentMatches"), page.parent_matches) << text(facts);
        EXPECT_EQ(facts.at("arrayWindowCardinalityMatches"), page.cardinality_matches) << text(facts);
        // The page asked again is read again, and shown.
        auto again = s.request_answer("variables", window);
        ASSERT_TRUE(again.at("success").as_bool()) << text(again).substr(0, 300);
        EXPECT_EQ(variables_of(again).size(), 256u);
    }
}

// Every window of an array of 10,000 at one stop: the pages kept stay
// within the budget by forgetting the oldest, and a page forgotten is read
// again when it is asked for.
TEST(HostileLocalsAgainstHostSim, EveryWindowOfALongArrayAtOneStop) {
    NativeSession s(std::make_shared<HostRuntime>(hostile_model()));
    ASSERT_TRUE(s.host);
    s.client_flags = {1, 0, 0};  // the client pages the array
    auto stop = stop_at_entry(s, "ARRAY");
    ASSERT_TRUE(stop);
    auto locals = s.request_answer("variables", {{"variablesReference", stop->locals}});
    ASSERT_TRUE(locals.at("success").as_bool()) << text(locals);
    const auto big = reference_of(variables_of(locals).at(0));
    const auto pages = s.frames(516);
    const auto page = [&](std::int64_t start) {
        return s.request_answer("variables", {{"variablesReference", big}, {"start", start}, {"count", 256}});
    };
    for (std::int64_t start = 0; start < 10000; start += 256) {
        auto answer = page(start);
        ASSERT_TRUE(answer.at("success").as_bool()) << start << " " << text(answer).substr(0, 300);
        const auto& rows = variables_of(answer);
        ASSERT_EQ(rows.size(), std::min<std::size_t>(256, 10000 - start)) << start;
        EXPECT_EQ(rows.front().at("name").as_string(), "(" + std::to_string(start + 1) + ")");
    }
    EXPECT_EQ(s.frames(516) - pages, 40u);
    // The latest pages are kept; the first, forgotten, is read again.
    EXPECT_TRUE(page(9984).at("success").as_bool());
    EXPECT_EQ(s.frames(516) - pages, 40u);
    EXPECT_TRUE(page(0).at("success").as_bool());
    EXPECT_EQ(s.frames(516) - pages, 41u);
}

}  // namespace
}  // namespace hostile_host_test
