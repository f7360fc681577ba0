// The native session's work of several host exchanges with its debug
// connection cut at many points: breakpoint sets of many writes (additions,
// and a replacement that removes before it adds), a Locals read, an array
// window, an assignment, an evaluation, a step and a continue to a
// breakpoint. Each round launches afresh to the operation's stop, cuts one
// request of host-sim's debug server (on its way, "cut-request" and
// "cut-bytes", so that the host never serves it; or its answer, "close" and
// "truncate", after the host served it) and compares what the client was
// answered with what host-sim holds, read from host-sim itself: a breakpoint
// answered verified is one the host held, a value answered is the host's, an
// assignment is answered done only when the host holds the value; the owner
// then ends, its report published, and a later request finds it gone.
//
// The cut points come from a round without a cut, which counts each
// operation's requests at every point, and a seeded choice among them
// (QV_DEBUG_CUT_SEED another seed, QV_DEBUG_CUT_ROUNDS more rounds per
// operation). A launch cut off leaves its owner's host-resource record
// (the end of its job is not confirmed): the suite runs as a process of its
// own, whose list of those records (64) holds the eight cuts of each of the
// eight operations.

#include "zoredidaruv/tests/runtime/session_host.hpp"

#include <cctype>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <tuple>

namespace debug_cut_test {
namespace {

using namespace runtime_host;
using hostsim::testing::Fault;

// DBGLIB/CUTS: twelve lines, each adding 1 to QTY (7 at the entry stop)
// but the first and the last; a character field and an array beside it.
json::object cut_model() {
    json::array lines, statements;
    for (int line = 1; line <= 12; ++line) {
        lines.emplace_back(line == 12 ? "return;" : "qty += 1;");
        json::object statement{{"line", line}};
        if (line == 12) statement["return"] = true;
        else if (line > 1) statement.insert({{"assign", "QTY"}, {"add", 1}});
        statements.emplace_back(std::move(statement));
    }
    json::array variables{
        json::object{{"name", "QTY"}, {"type", "INT4"}, {"value", "7"}},
        json::object{{"name", "CODE"}, {"type", "CHAR"}, {"length", 4}, {"value", "AB"}},
        json::object{{"name", "DIGITS"}, {"type", "ZONED"}, {"digits", 5}, {"scale", 1}, {"value", "3.5"}},
        json::object{{"name", "FLAGS"}, {"type", "IND"}, {"value", "1"}},
        json::object{{"name", "BIG"}, {"type", "ARRAY"}, {"element", json::object{{"type", "INT4"}}}, {"count", 1000}}};
    json::object procedure{{"name", "CUTS"}, {"view", 0}, {"variables", std::move(variables)},
                           {"statements", std::move(statements)}};
    json::object view{{"id", "CUTS.SRC"}, {"kind", "SOURCE"}, {"main", true}, {"lines", std::move(lines)}};
    json::object module{{"name", "CUTS"},
                        {"pcml", R"(<pcml version="6.0"><program name="CUTS" path="/QSYS.LIB/DBGLIB.LIB/CUTS.PGM">)"
                                 R"(</program></pcml>)"},
                        {"views", json::array{std::move(view)}},
                        {"procedures", json::array{std::move(procedure)}}};
    json::object program{{"library", "DBGLIB"}, {"name", "CUTS"},       {"attribute", "RPGLE"},
                         {"minParameters", 0},  {"maxParameters", 0}, {"modules", json::array{std::move(module)}}};
    return {{"libraries", json::array{json::object{{"name", "DBGLIB"}, {"text", "Debugger cut tests"}}}},
            {"programs", json::array{std::move(program)}}};
}

// The stop an operation starts from, with its references.
struct Stop {
    std::int64_t thread = 0;
    std::int64_t frame = 0;
    std::int64_t source = 0;
    std::int64_t locals = 0;
    std::int64_t big = 0;  // the array's reference, once Locals were read
};

// What the client received for the operation's request: its response, if
// one came, and every message before it.
struct Answer {
    std::optional<json::object> response;
    std::vector<json::object> seen;
    bool success() const { return response && response->at("success").as_bool(); }
    std::string message() const {
        const auto* m = response ? response->if_contains("message") : nullptr;
        return m && m->is_string() ? std::string(m->as_string()) : std::string();
    }
};

// What host-sim holds after the round.
struct Held {
    std::set<std::int64_t> breakpoints;  // lines of the session's view
    std::optional<std::string> qty;      // QTY where the job's program stands
    std::optional<std::int64_t> line;    // the line it stands at
};

// One request to cut, at `point` of the debug server: "cut-request" and
// "close" with `value` as the number of the point's requests (answers) that
// pass first; "cut-bytes" and "truncate" with `value` bytes.
struct Cut {
    std::string point;
    std::string fault;
    std::int64_t value = 0;
    friend bool operator<(const Cut& a, const Cut& b) {
        return std::tie(a.point, a.fault, a.value) < std::tie(b.point, b.fault, b.value);
    }
};

std::string describe(const Cut& cut) { return cut.fault + " at " + cut.point + " " + std::to_string(cut.value); }

// A number from the environment (the seed, the rounds of the long form).
std::optional<unsigned long> setting(const char* name) {
    const char* text = std::getenv(name);
    if (!text) return std::nullopt;
    return std::strtoul(text, nullptr, 10);
}
unsigned seed_of_run() { return static_cast<unsigned>(setting("QV_DEBUG_CUT_SEED").value_or(20261221u)); }
std::size_t rounds_per_operation() { return std::max<std::size_t>(8, setting("QV_DEBUG_CUT_ROUNDS").value_or(8)); }

// The debug server's requests by point, over the host's whole life.
std::map<std::string, std::int64_t> debug_requests(hostsim::testing::HostSim& sim) {
    std::map<std::string, std::int64_t> counts;
    auto answer = sim.control({{"requestCounts", true}});
    if (!answer) return counts;
    const auto* servers = answer->at("requests").as_object().if_contains("debughub");
    if (!servers) return counts;
    for (const auto& [point, n] : servers->as_object()) counts[std::string(point)] = n.to_number<std::int64_t>();
    return counts;
}

json::object breakpoint_set(const Stop& stop, const std::vector<int>& lines) {
    json::array list;
    for (const auto line : lines) list.emplace_back(json::object{{"line", line}});
    return {{"source", json::object{{"sourceReference", stop.source}}}, {"breakpoints", std::move(list)}};
}

std::optional<std::string> value_in(const json::object& response, std::string_view name) {
    const auto* body = response.if_contains("body");
    const auto* rows = body ? body->as_object().if_contains("variables") : nullptr;
    if (!rows) return std::nullopt;
    for (const auto& row : rows->as_array())
        if (row.at("name").as_string() == name) return std::string(row.at("value").as_string());
    return std::nullopt;
}

// An operation: how it is brought to its stop, the request it sends, and
// whether what the client was answered agrees with what the host holds
// (empty when it does, else why not).
struct Operation {
    const char* name;
    std::function<void(NativeSession&, Stop&)> prepare;
    std::function<std::pair<std::string, json::object>(const Stop&)> request;
    std::function<std::string(const Answer&, const Held&)> check;
};

class NativeCut : public ::testing::TestWithParam<std::size_t> {
protected:
    void SetUp() override {
        environment_ = std::make_shared<HostRuntime>(cut_model());
        ASSERT_TRUE(environment_->host);
    }

    hostsim::testing::HostSim& sim() { return *environment_->host->sim; }

    // A launch released to its entry stop, with the stop's references.
    Stop to_entry(NativeSession& s) {
        Stop stop;
        s.client_flags = {1, 1, 1};
        stop.thread = s.launch_to_entry("CUTS");
        refresh(s, stop);
        return stop;
    }
    static void refresh(NativeSession& s, Stop& stop) {
        auto trace = s.request_answer("stackTrace", {{"threadId", stop.thread}});
        ASSERT_TRUE(trace.contains("success") && trace.at("success").as_bool()) << text(trace);
        const auto& frame = trace.at("body").at("stackFrames").at(0);
        stop.frame = frame.at("id").to_number<std::int64_t>();
        stop.source = frame.at("source").at("sourceReference").to_number<std::int64_t>();
        auto scopes = s.request_answer("scopes", {{"frameId", stop.frame}});
        ASSERT_TRUE(scopes.at("success").as_bool()) << text(scopes);
        stop.locals = scopes.at("body").at("scopes").at(0).at("variablesReference").to_number<std::int64_t>();
    }

    // Sends the request and collects what comes until its response, or
    // until the owner's output ends.
    static Answer run(NativeSession& s, std::string_view command, json::object arguments) {
        Answer answer;
        const auto seq = s.send(command, std::move(arguments));
        while (auto message = s.next_message()) {
            answer.seen.push_back(*message);
            if (message->at("type") == "response" && message->at("request_seq").to_number<std::int64_t>() == seq) {
                answer.response = *message;
                // A stop or an end that follows its control request.
                if (command == "next" || command == "continue") {
                    while (auto more = s.next_message()) {
                        answer.seen.push_back(*more);
                        if (more->at("type") == "event" &&
                            (more->at("event") == "stopped" || more->at("event") == "terminated"))
                            break;
                    }
                }
                break;
            }
        }
        return answer;
    }

    // The newest debug session host-sim knows of (the round's).
    std::string newest_session() {
        auto frames = report(sim(), "debugFrames");
        std::int64_t newest = -1;
        for (const auto& session : frames.at("sessions").as_array())
            newest = std::max(newest, session.at("id").to_number<std::int64_t>());
        return std::to_string(newest);
    }

    // What host-sim holds of the round's session and job.
    Held held(const std::string& session) {
        Held h;
        auto points = report(sim(), "debugBreakpoints");
        const json::value* of_session = nullptr;
        for (const char* key : {"sessions", "ended"})
            if (const auto* at = points.at(key).as_object().if_contains(session)) of_session = at;
        if (of_session)
            if (const auto* view = of_session->as_object().if_contains("CUTS.SRC"))
                for (const auto& [line, point] : view->as_object())
                    h.breakpoints.insert(std::stoll(std::string(line)));
        auto jobs = report(sim(), "debugJobs");
        for (const auto& job : jobs.at("jobs").as_array()) {
            if (job.at("program") != "DBGLIB/CUTS") continue;
            auto value = sim().control({{"debugValue", json::object{{"job", job.at("job")}, {"expression", "QTY"}}}});
            if (!value) continue;  // the newest job is the round's: later ones replace
            h.qty = std::string(value->at("value").as_string());
            h.line = value->at("line").to_number<std::int64_t>();
        }
        return h;
    }

    // One round: to the stop, the cut (if any), the request; then the
    // owner's end and what host-sim holds.
    struct Round {
        Answer answer;
        Held held;
        std::map<std::string, std::int64_t> requests;  // the operation's, by point
        bool ended = false;                            // the owner ended by itself
        bool later_refused = false;                    // a later request found it gone
        std::optional<json::object> report;
    };
    Round round(const Operation& op, const std::optional<Cut>& cut) {
        Round r;
        NativeSession s(environment_);
        auto stop = to_entry(s);
        op.prepare(s, stop);
        const auto session = newest_session();
        const auto before = debug_requests(sim());
        if (cut) {
            EXPECT_TRUE(sim().set_fault(Fault{
                .name = cut->fault, .server = "debughub", .request = cut->point, .once = true, .value = cut->value}));
        }
        auto [command, arguments] = op.request(stop);
        r.answer = run(s, command, std::move(arguments));
        for (const auto& [point, n] : debug_requests(sim())) {
            const auto was = before.contains(point) ? before.at(point) : 0;
            if (n > was) r.requests[point] = n - was;
        }
        if (cut) {
            // The cut ends the session by itself, its report published.
            r.ended = s.await_published();
            if (r.ended) {
                // The task goes right after its outcome, its queues with it.
                for (int i = 0; i < 2000 && !s.handle->output.is_finished(); ++i) std::this_thread::sleep_for(1ms);
                // An owner that keeps host resources while their list is
                // full stays, its queue with it (the DAP session has ended
                // with its status): only then is a request still taken.
                r.later_refused = !s.handle->requests.try_send(json::object{
                                      {"seq", 999}, {"type", "request"}, {"command", "threads"}}) ||
                                  owner::parked_owner_records().size() >= owner::kMaxParkedRecords;
                r.report = s.report();
            }
        }
        EXPECT_TRUE(sim().clear_faults());
        r.held = held(session);
        return r;
    }

    std::shared_ptr<HostRuntime> environment_;
};

std::string breakpoints_agree(const Answer& a, const Held& h) {
    if (!a.response || !a.success()) return {};  // the request failed: nothing was answered placed
    std::set<std::int64_t> verified;
    for (const auto& point : a.response->at("body").at("breakpoints").as_array())
        if (point.at("verified").as_bool()) verified.insert(point.at("line").to_number<std::int64_t>());
    if (verified == h.breakpoints) return {};
    std::string why = "answered verified:";
    for (const auto line : verified) why += " " + std::to_string(line);
    why += "; the host holds:";
    for (const auto line : h.breakpoints) why += " " + std::to_string(line);
    return why;
}

// A stop is shown only where the host's program stands (`line`).
std::string stop_agrees(const Answer& a, const Held& h, std::int64_t line) {
    for (const auto& m : a.seen) {
        if (m.at("type") != "event" || m.at("event") != "stopped") continue;
        if (!a.success()) return "a stop shown after its control request failed";
        if (h.line != line) return "a stop shown where the host's program does not stand";
    }
    return {};
}

const std::vector<Operation>& operations() {
    static const std::vector<Operation> list = {
        {"eight breakpoints added", [](NativeSession&, Stop&) {},
         [](const Stop& stop) {
             return std::pair{std::string("setBreakpoints"), breakpoint_set(stop, {2, 3, 4, 5, 6, 7, 8, 9})};
         },
         breakpoints_agree},
        {"four breakpoints replaced by four",
         [](NativeSession& s, Stop& stop) {
             auto placed = s.request_answer("setBreakpoints", breakpoint_set(stop, {2, 3, 4, 5}));
             ASSERT_TRUE(placed.at("success").as_bool()) << text(placed);
         },
         [](const Stop& stop) {
             return std::pair{std::string("setBreakpoints"), breakpoint_set(stop, {6, 7, 8, 9})};
         },
         breakpoints_agree},
        {"Locals read", [](NativeSession&, Stop&) {},
         [](const Stop& stop) {
             return std::pair{std::string("variables"), json::object{{"variablesReference", stop.locals}}};
         },
         [](const Answer& a, const Held& h) -> std::string {
             if (!a.success()) return {};
             const auto rows = a.response->at("body").at("variables").as_array().size();
             if (rows != 5) return "Locals answered with " + std::to_string(rows) + " rows of 5";
             if (value_in(*a.response, "QTY") != h.qty) return "Locals answered QTY other than the host holds";
             return {};
         }},
        {"array window read",
         [](NativeSession& s, Stop& stop) {
             auto locals = s.request_answer("variables", {{"variablesReference", stop.locals}});
             ASSERT_TRUE(locals.at("success").as_bool()) << text(locals);
             for (const auto& row : locals.at("body").at("variables").as_array())
                 if (row.at("name") == "BIG") stop.big = row.at("variablesReference").to_number<std::int64_t>();
             ASSERT_GT(stop.big, 0);
         },
         [](const Stop& stop) {
             return std::pair{std::string("variables"),
                              json::object{{"variablesReference", stop.big}, {"start", 100}, {"count", 256}}};
         },
         [](const Answer& a, const Held&) -> std::string {
             if (!a.success()) return {};
             const auto rows = a.response->at("body").at("variables").as_array().size();
             if (rows != 256) return "a window answered with " + std::to_string(rows) + " rows of 256";
             return {};
         }},
        {"assignment",
         [](NativeSession& s, Stop& stop) {
             auto locals = s.request_answer("variables", {{"variablesReference", stop.locals}});
             ASSERT_TRUE(locals.at("success").as_bool()) << text(locals);
         },
         [](const Stop& stop) {
             return std::pair{std::string("setVariable"),
                              json::object{{"variablesReference", stop.locals}, {"name", "QTY"}, {"value", "42"}}};
         },
         [](const Answer& a, const Held& h) -> std::string {
             if (!a.response) return "the assignment was not answered";
             if (a.success()) {
                 if (h.qty != "42") return "an assignment answered done that the host does not hold";
                 if (a.response->at("body").at("value") != "42") return "the value answered is not the host's";
                 return {};
             }
             if (a.message() != "Native variable change was not completed or verified")
                 return "a cut assignment answered \"" + a.message() + "\"";
             return {};
         }},
        {"evaluation", [](NativeSession&, Stop&) {},
         [](const Stop& stop) {
             return std::pair{std::string("evaluate"),
                              json::object{{"expression", "QTY"}, {"context", "watch"}, {"frameId", stop.frame}}};
         },
         [](const Answer& a, const Held& h) -> std::string {
             if (!a.success()) return {};
             const auto& result = a.response->at("body").at("result");
             if (!result.is_string() || std::optional<std::string>(result.as_string()) != h.qty)
                 return "an evaluation answered other than the host holds";
             return {};
         }},
        {"step", [](NativeSession&, Stop&) {},
         [](const Stop& stop) {
             return std::pair{std::string("next"), json::object{{"threadId", stop.thread}}};
         },
         [](const Answer& a, const Held& h) { return stop_agrees(a, h, 2); }},
        {"continue to a breakpoint",
         [](NativeSession& s, Stop& stop) {
             auto placed = s.request_answer("setBreakpoints", breakpoint_set(stop, {6}));
             ASSERT_TRUE(placed.at("success").as_bool()) << text(placed);
         },
         [](const Stop& stop) {
             return std::pair{std::string("continue"), json::object{{"threadId", stop.thread}}};
         },
         [](const Answer& a, const Held& h) { return stop_agrees(a, h, 6); }},
    };
    return list;
}

// The cuts of one operation from its requests by point: each point's
// first and last request cut on its way and its answer lost, then seeded
// requests, byte counts and cut answers, until `rounds` cuts.
std::vector<Cut> cuts_of(const std::map<std::string, std::int64_t>& requests, std::size_t rounds,
                         std::mt19937& random) {
    std::set<Cut> chosen;
    std::vector<Cut> order;
    const auto add = [&](Cut cut) {
        if (chosen.insert(cut).second) order.push_back(std::move(cut));
    };
    for (const auto& [point, n] : requests) {
        add({point, "cut-request", 0});
        add({point, "close", n - 1});
    }
    std::vector<std::pair<std::string, std::int64_t>> points(requests.begin(), requests.end());
    for (std::size_t tries = 0; order.size() < rounds && tries < 100 * rounds; ++tries) {
        const auto& [point, n] = points[random() % points.size()];
        const auto index = static_cast<std::int64_t>(random() % static_cast<unsigned>(n));
        switch (random() % 4) {
            case 0: add({point, "cut-request", index}); break;
            case 1: add({point, "close", index}); break;
            // Every request is at least its header of 8 bytes: the cut
            // comes within the point's requests.
            case 2: add({point, "cut-bytes", static_cast<std::int64_t>(random() % (8 * n))}); break;
            default: add({point, "truncate", 1 + static_cast<std::int64_t>(random() % 40)}); break;
        }
    }
    return order;
}

TEST_P(NativeCut, EveryCutLeavesTheAnswersAsTheHostHoldsThem) {
    const auto& op = operations().at(GetParam());
    std::mt19937 random(seed_of_run() + static_cast<unsigned>(GetParam()));
    // Without a cut: the operation's requests, and the answer agrees.
    auto plain = round(op, std::nullopt);
    ASSERT_TRUE(plain.answer.response) << "no answer without a cut";
    ASSERT_TRUE(plain.answer.success()) << text(*plain.answer.response);
    EXPECT_EQ(op.check(plain.answer, plain.held), "");
    ASSERT_FALSE(plain.requests.empty());
    for (const auto& cut : cuts_of(plain.requests, rounds_per_operation(), random)) {
        SCOPED_TRACE(describe(cut));
        auto r = round(op, cut);
        EXPECT_TRUE(r.answer.response) << "the request was left unanswered";
        EXPECT_EQ(op.check(r.answer, r.held), "");
        EXPECT_TRUE(r.ended) << "the session did not end after the cut";
        EXPECT_TRUE(r.later_refused) << "a request after the end was taken";
        EXPECT_TRUE(r.report) << "no report published";
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, NativeCut, ::testing::Range<std::size_t>(0, operations().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             std::string name = operations().at(info.param).name;
                             for (auto& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

}  // namespace
}  // namespace debug_cut_test
