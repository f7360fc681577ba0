#pragma once
// The debugger's cut sweeps: a native session's operation, run against
// host-sim with its debug connection cut at many points. Each round brings
// a fresh session to the operation's stop, cuts one request of host-sim's
// debug server (on its way, "cut-request" and "cut-bytes", so that the host
// never serves it; or its answer, "close" and "truncate", after the host
// served it), sends the operation's request and compares what the client
// was answered with what host-sim holds, read from host-sim itself; the
// owner must then end, its report published, and a later request find it
// gone.
//
// The cut points come from a round without a cut, which counts the
// operation's requests at every point, and a seeded choice among them
// (QV_DEBUG_CUT_SEED another seed, QV_DEBUG_CUT_ROUNDS more rounds per
// operation). A launch cut off leaves its owner's host-resource record
// (the end of its job is not confirmed), and a process keeps 64 of them:
// each sweep runs as a process of its own, at most eight operations of
// eight cuts.

#include "zoredidaruv/tests/runtime/session_host.hpp"
#include "host-sim/testing/cuts.hpp"

#include <cctype>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <tuple>

namespace debug_cut {

using namespace runtime_host;
using hostsim::testing::Fault;

// The program a round debugs and what host-sim is asked of it.
struct Target {
    std::string program;                   // LIB/NAME, as host-sim's debugJobs names it
    std::string view;                      // the view whose breakpoints are compared
    std::vector<std::string> expressions;  // variables read where the program stands
};

// The stop an operation starts from, with its references.
struct Stop {
    std::int64_t thread = 0;
    std::int64_t frame = 0;
    std::int64_t source = 0;
    std::int64_t locals = 0;
    std::int64_t big = 0;  // the array's reference, once Locals were read
};

// What the client received for the operation's request: its response, if
// one came, and every message until the stop or end that follows a control
// request (or until the owner's output ended).
struct Answer {
    std::optional<json::object> response;
    std::vector<json::object> seen;
    bool success() const { return response && response->at("success").as_bool(); }
    std::string message() const {
        const auto* m = response ? response->if_contains("message") : nullptr;
        return m && m->is_string() ? std::string(m->as_string()) : std::string();
    }
    // The events of that name among what came.
    std::vector<const json::object*> events(std::string_view name) const {
        std::vector<const json::object*> found;
        for (const auto& m : seen)
            if (m.at("type") == "event" && m.at("event").as_string() == name) found.push_back(&m);
        return found;
    }
};

// What host-sim holds after the round.
struct Held {
    std::set<std::int64_t> breakpoints;              // lines of the target's view
    std::map<std::int64_t, std::uint64_t> hits;      // how often each of them held
    std::map<std::string, std::string> values;       // the target's expressions where its program stands
    std::optional<std::string> qty;                  // QTY among them
    std::optional<std::int64_t> line;                // the line the program stands at
    bool running = false;                            // the round's program has not ended
    bool job_active = false;                         // the round's job is active
    std::string job;                                 // the round's job
};

using hostsim::testing::Cut;

// A number from the environment (the seed, the rounds of the long form).
inline std::optional<unsigned long> setting(const char* name) {
    const char* text = std::getenv(name);
    if (!text) return std::nullopt;
    return std::strtoul(text, nullptr, 10);
}
inline unsigned seed_of_run() { return static_cast<unsigned>(setting("QV_DEBUG_CUT_SEED").value_or(20261221u)); }
inline std::size_t rounds_per_operation() {
    return std::max<std::size_t>(8, setting("QV_DEBUG_CUT_ROUNDS").value_or(8));
}

// The debug server's requests by point, over the host's whole life.
inline std::map<std::string, std::int64_t> debug_requests(hostsim::testing::HostSim& sim) {
    std::map<std::string, std::int64_t> counts;
    auto answer = sim.control({{"requestCounts", true}});
    if (!answer) return counts;
    const auto* servers = answer->at("requests").as_object().if_contains("debughub");
    if (!servers) return counts;
    for (const auto& [point, n] : servers->as_object()) counts[std::string(point)] = n.to_number<std::int64_t>();
    return counts;
}

inline json::object breakpoint_set(const Stop& stop, const std::vector<int>& lines) {
    json::array list;
    for (const auto line : lines) list.emplace_back(json::object{{"line", line}});
    return {{"source", json::object{{"sourceReference", stop.source}}}, {"breakpoints", std::move(list)}};
}

inline std::optional<std::string> value_in(const json::object& response, std::string_view name) {
    const auto* body = response.if_contains("body");
    const auto* rows = body ? body->as_object().if_contains("variables") : nullptr;
    if (!rows) return std::nullopt;
    for (const auto& row : rows->as_array())
        if (row.at("name").as_string() == name) return std::string(row.at("value").as_string());
    return std::nullopt;
}

// A stop is shown only where the host's program stands (`line`), and only
// after its control request succeeded.
inline std::string stop_agrees(const Answer& a, const Held& h, std::int64_t line) {
    if (a.events("stopped").empty()) return {};
    if (!a.success()) return "a stop shown after its control request failed";
    if (h.line != line) return "a stop shown where the host's program does not stand";
    return {};
}

// The program's end is shown only when the host's program ended.
inline std::string end_agrees(const Answer& a, const Held& h) {
    if ((!a.events("exited").empty() || !a.events("terminated").empty()) && h.running)
        return "an end shown while the host's program runs";
    return {};
}

using Check = std::function<std::string(const Answer&, const Held&)>;

// A control request's stop only where the host's program stands (`line`),
// the end only when it ended.
inline Check step_agrees(std::int64_t line) {
    return [line](const Answer& a, const Held& h) {
        auto why = stop_agrees(a, h, line);
        return why.empty() ? end_agrees(a, h) : why;
    };
}

// Without a cut the operation shows the stop (`line`) or the end (0) it is for.
inline Check shows(std::int64_t line) {
    return [line](const Answer& a, const Held& h) -> std::string {
        if (line == 0) return a.events("terminated").empty() || h.running ? "no end shown" : "";
        if (a.events("stopped").empty() || h.line != line) return "no stop at line " + std::to_string(line);
        return {};
    };
}

inline json::object point_at(const Stop& stop, json::object breakpoint) {
    return {{"source", json::object{{"sourceReference", stop.source}}},
            {"breakpoints", json::array{std::move(breakpoint)}}};
}

inline std::pair<std::string, json::object> control(const char* command, const Stop& stop) {
    return {command, json::object{{"threadId", stop.thread}}};
}

// An operation: how a round reaches its stop (none: the target's entry
// stop), what it prepares there, the request it sends, and whether what
// the client was answered agrees with what the host holds (empty when it
// does, else why not). Some go on after the answer (`follow`: more requests
// whose messages join the answer's), some must show more without a cut
// than agreement (`plain`: the stop or the end they are for), and some
// debug a target of their own.
struct Operation {
    const char* name;
    std::function<void(NativeSession&, Stop&)> prepare;
    std::function<std::pair<std::string, json::object>(const Stop&)> request;
    Check check;
    std::function<Stop(NativeSession&)> start = {};
    std::optional<Target> target = std::nullopt;
    std::function<void(NativeSession&, const Stop&, Answer&)> follow = {};
    Check plain = {};
};

// A request sent while the session may have ended, what comes joining the
// answer: its response, or none when the owner no longer takes requests or
// its output ended first.
inline std::optional<json::object> ask(NativeSession& s, Answer& into, std::string_view command,
                                       json::object arguments) {
    const auto seq = s.next_seq++;
    if (!s.handle->requests.try_send(
            json::object{{"seq", seq}, {"type", "request"}, {"command", command}, {"arguments", std::move(arguments)}}))
        return std::nullopt;
    while (auto message = s.next_message()) {
        into.seen.push_back(*message);
        if (message->at("type") == "response" && message->at("request_seq").to_number<std::int64_t>() == seq)
            return message;
    }
    return std::nullopt;
}

// The cuts of one operation from its requests by point: each point's
// first and last request cut on its way and its answer lost, then seeded
// requests, byte counts and cut answers, until `rounds` cuts.
inline std::vector<Cut> cuts_of(const std::map<std::string, std::int64_t>& requests, std::size_t rounds,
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

// The name of an operation's test: its name with every other character than
// a letter or digit an underscore.
inline std::string test_name(std::string name) {
    for (auto& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

// The fixture of a sweep over `model`'s programs, `target` the one its
// operations debug unless they name their own.
class CutSweep : public ::testing::TestWithParam<std::size_t> {
protected:
    CutSweep(json::object model, Target target) : model_(std::move(model)), target_(std::move(target)) {}

    void SetUp() override {
        environment_ = std::make_shared<HostRuntime>(model_);
        ASSERT_TRUE(environment_->host);
    }

    hostsim::testing::HostSim& sim() { return *environment_->host->sim; }

    // A launch of `program` released to its entry stop, with the stop's references.
    static Stop to_entry(NativeSession& s, std::string_view program) {
        Stop stop;
        s.client_flags = {1, 1, 1};
        stop.thread = s.launch_to_entry(program);
        refresh(s, stop);
        return stop;
    }
    // The references of the stop the session stands at.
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
    // until the owner's output ends; after a control request's response,
    // until the stop or the end that follows it.
    static Answer run(NativeSession& s, std::string_view command, json::object arguments) {
        static const std::set<std::string_view> controls = {"next", "stepIn", "stepOut", "continue",
                                                            "configurationDone"};
        Answer answer;
        const auto seq = s.send(command, std::move(arguments));
        while (auto message = s.next_message()) {
            answer.seen.push_back(*message);
            if (message->at("type") == "response" && message->at("request_seq").to_number<std::int64_t>() == seq) {
                answer.response = *message;
                if (controls.contains(command)) {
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

    // The job the session is bound to (while it lives).
    std::string job_of(const std::string& session) {
        auto jobs = report(sim(), "debugJobs");
        for (const auto& job : jobs.at("jobs").as_array())
            if (const auto* bound = job.as_object().if_contains("session");
                bound && std::to_string(bound->to_number<std::int64_t>()) == session)
                return std::string(job.at("job").as_string());
        return {};
    }

    // What host-sim holds of the round's session and job.
    Held held(const Target& target, const std::string& session, const std::string& job) {
        Held h;
        h.job = job;
        auto points = report(sim(), "debugBreakpoints");
        const json::value* of_session = nullptr;
        for (const char* key : {"sessions", "ended"})
            if (const auto* at = points.at(key).as_object().if_contains(session)) of_session = at;
        if (of_session)
            if (const auto* view = of_session->as_object().if_contains(target.view))
                for (const auto& [line, point] : view->as_object()) {
                    const auto number = std::stoll(std::string(line));
                    h.breakpoints.insert(number);
                    h.hits[number] = point.at("hits").to_number<std::uint64_t>();
                }
        auto jobs = report(sim(), "debugJobs");
        for (const auto& entry : jobs.at("jobs").as_array())
            if (entry.at("job").as_string() == job) {
                h.job_active = entry.at("active").as_bool();
                h.running = entry.as_object().contains("at");
            }
        for (const auto& expression : target.expressions) {
            auto value = sim().control({{"debugValue", json::object{{"job", job}, {"expression", expression}}}});
            if (!value) continue;
            h.values[expression] = std::string(value->at("value").as_string());
            h.line = value->at("line").to_number<std::int64_t>();
        }
        if (h.values.contains("QTY")) h.qty = h.values.at("QTY");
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
        const auto& target = op.target ? *op.target : target_;
        NativeSession s(environment_);
        const auto program = target.program.substr(target.program.find('/') + 1);
        auto stop = op.start ? op.start(s) : to_entry(s, program);
        op.prepare(s, stop);
        const auto session = newest_session();
        const auto job = job_of(session);
        const auto before = debug_requests(sim());
        if (cut) {
            EXPECT_TRUE(sim().set_fault(Fault{
                .name = cut->fault, .server = "debughub", .request = cut->point, .once = true, .value = cut->value}));
        }
        auto [command, arguments] = op.request(stop);
        r.answer = run(s, command, std::move(arguments));
        if (op.follow) op.follow(s, stop, r.answer);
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
        r.held = held(target, session, job);
        return r;
    }

    // The operation once without a cut, then once per cut.
    void sweep(const Operation& op) {
        std::mt19937 random(seed_of_run() + static_cast<unsigned>(GetParam()));
        // Without a cut: the operation's requests, and the answer agrees.
        auto plain = round(op, std::nullopt);
        ASSERT_TRUE(plain.answer.response) << "no answer without a cut";
        ASSERT_TRUE(plain.answer.success()) << text(*plain.answer.response);
        EXPECT_EQ(op.check(plain.answer, plain.held), "");
        if (op.plain) {
            EXPECT_EQ(op.plain(plain.answer, plain.held), "");
        }
        ASSERT_FALSE(plain.requests.empty());
        for (const auto& cut : cuts_of(plain.requests, rounds_per_operation(), random)) {
            SCOPED_TRACE(describe(cut));
            // A round past the process's list of records would keep its owner (and wait for it).
            ASSERT_LT(owner::parked_owner_records().size(), owner::kMaxParkedRecords)
                << "more cut rounds than the process keeps records of: fewer operations per sweep";
            auto r = round(op, cut);
            EXPECT_TRUE(r.answer.response) << "the request was left unanswered";
            EXPECT_EQ(op.check(r.answer, r.held), "");
            EXPECT_TRUE(r.ended) << "the session did not end after the cut";
            EXPECT_TRUE(r.later_refused) << "a request after the end was taken";
            EXPECT_TRUE(r.report) << "no report published";
        }
    }

    json::object model_;
    Target target_;
    std::shared_ptr<HostRuntime> environment_;
};

}  // namespace debug_cut
