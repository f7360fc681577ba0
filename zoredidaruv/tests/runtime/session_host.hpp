#pragma once
// A native session run by the real owner task against host-sim as its own
// process, with the test in the place of the DAP session: requests go into
// the owner's request queue, the batches it sends are collected message by
// message, and the final report the owner publishes is kept.

#include "zoredidaruv/tests/owner/startup_support.hpp"

#include "zoredidaruv/src/debugger/dap/message/message.hpp"
#include "zoredidaruv/src/debugger/dap/native/owner.hpp"
#include "zoredidaruv/src/debugger/dap/native/session_run.hpp"
#include "zoredidaruv/src/debugger/server/channel.hpp"

#include "base/async/deadline.hpp"
#include "base/async/runtime.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <chrono>
#include <functional>
#include <string_view>
#include <mutex>
#include <thread>

namespace runtime_host {

using namespace owner_startup;
namespace owner = native::owner;
namespace ch = dbg::server::channel;
namespace arguments = dbg::dap::arguments;
using namespace std::chrono_literals;

// A message as its client reads it: a page's rows, which the owner sends
// as their written text, read back into values.
inline json::object as_client_reads(json::object message) {
    // A message written where it was made, read back as its value.
    if (const auto parts = dbg::dap::message::written_parts(message)) return dbg::dap::message::read_written(*parts);
    auto* body = message.if_contains("body");
    auto* rows = body && body->is_object() ? body->get_object().if_contains("variables") : nullptr;
    const auto text = rows ? base::json::written_text(*rows) : std::nullopt;
    if (!text) return message;
    auto read = base::json::read(*text, base::json::ReadLimits{.max_bytes = std::size_t{1} << 26, .max_depth = 64});
    EXPECT_TRUE(read) << "the written rows are no JSON: " << *text;
    *rows = read ? std::move(*read) : json::value(json::array());
    return message;
}

// Host-sim's program model for the runtime: a program that calls a
// procedure, one that raises an exception, one that runs until paused, a
// source of 1,100 lines, one compiled with a listing view only, and a job
// that runs the looping one.
inline json::object runtime_model() {
    static const char* text = R"JSON({
  "libraries": [{"name": "DBGLIB", "text": "Debugger runtime tests"}],
  "programs": [
    {"library": "DBGLIB", "name": "STEPPER", "attribute": "RPGLE", "minParameters": 0, "maxParameters": 0,
     "modules": [{"name": "STEPPER",
       "pcml": "<pcml version=\"6.0\"><program name=\"STEPPER\" path=\"/QSYS.LIB/DBGLIB.LIB/STEPPER.PGM\"></program></pcml>",
       "views": [{"id": "STEPPER.SRC", "kind": "SOURCE", "main": true,
                  "lines": ["dcl-proc main;", "  sub();", "  total = 1;", "end-proc;", "",
                            "dcl-proc sub;", "  x = 1;", "end-proc;"]}],
       "procedures": [
         {"name": "STEPPER", "view": 0, "variables": [{"name": "TOTAL", "type": "INT4"}],
          "statements": [{"line": 1}, {"line": 2, "call": "SUB"}, {"line": 3}, {"line": 4, "return": true}]},
         {"name": "SUB", "view": 0, "variables": [{"name": "X", "type": "INT4"}],
          "statements": [{"line": 6}, {"line": 7}, {"line": 8, "return": true}]}]}]},
    {"library": "DBGLIB", "name": "RAISER", "attribute": "RPGLE", "minParameters": 0, "maxParameters": 0,
     "modules": [{"name": "RAISER",
       "pcml": "<pcml version=\"6.0\"><program name=\"RAISER\" path=\"/QSYS.LIB/DBGLIB.LIB/RAISER.PGM\"></program></pcml>",
       "views": [{"id": "RAISER.SRC", "kind": "SOURCE", "main": true, "lines": ["x = 1;", "x = x / 0;", "return;"]}],
       "procedures": [{"name": "RAISER", "statements": [{"line": 1},
          {"line": 2, "raise": {"id": "MCH1211", "text": "Attempt made to divide by zero."}}, {"line": 3, "return": true}]}]}]},
    {"library": "DBGLIB", "name": "LOOPER", "attribute": "RPGLE", "minParameters": 0, "maxParameters": 0,
     "modules": [{"name": "LOOPER",
       "pcml": "<pcml version=\"6.0\"><program name=\"LOOPER\" path=\"/QSYS.LIB/DBGLIB.LIB/LOOPER.PGM\"></program></pcml>",
       "views": [{"id": "LOOPER.SRC", "kind": "SOURCE", "main": true, "lines": ["loop:", "  wait", "  goto loop"]}],
       "procedures": [{"name": "LOOPER",
         "statements": [{"line": 1}, {"line": 2, "run": 50000}, {"line": 3, "jump": 1}]}]}]},
    {"library": "DBGLIB", "name": "LONGSRC", "attribute": "RPGLE", "minParameters": 0, "maxParameters": 0,
     "modules": [{"name": "LONGSRC",
       "pcml": "<pcml version=\"6.0\"><program name=\"LONGSRC\" path=\"/QSYS.LIB/DBGLIB.LIB/LONGSRC.PGM\"></program></pcml>",
       "views": [{"id": "LONGSRC.SRC", "kind": "SOURCE", "main": true,
                  "generate": {"lines": 1100, "width": 40, "text": "line"}}],
       "procedures": [{"name": "LONGSRC", "statements": [{"line": 1}, {"line": 2, "return": true}]}]}]},
    {"library": "DBGLIB", "name": "LISTONLY", "attribute": "RPGLE", "minParameters": 0, "maxParameters": 0,
     "modules": [{"name": "LISTONLY",
       "pcml": "<pcml version=\"6.0\"><program name=\"LISTONLY\" path=\"/QSYS.LIB/DBGLIB.LIB/LISTONLY.PGM\"></program></pcml>",
       "views": [{"id": "LISTONLY.LST", "kind": "LISTING", "main": true, "lines": ["x = 1;", "return;"]}],
       "procedures": [{"name": "LISTONLY", "statements": [{"line": 1}, {"line": 2, "return": true}]}]}]}
  ],
  "debugJobs": [
    {"number": "123456", "user": "TESTUSER", "name": "LOOPJOB", "program": "DBGLIB/LOOPER", "ccsid": 37}
  ]
})JSON";
    return json::parse(text).as_object();
}

// Host-sim's program model of a job that was there before any debugger:
// CALLER calls TARGET, waits and calls it again; CALLJOB runs it.
inline json::object caller_model() {
    static const char* text = R"JSON({
  "libraries": [{"name": "DBGLIB", "text": "Debugger caller tests"}],
  "programs": [
    {"library": "DBGLIB", "name": "CALLER", "attribute": "RPGLE", "minParameters": 0, "maxParameters": 0,
     "modules": [{"name": "CALLER",
       "pcml": "<pcml version=\"6.0\"><program name=\"CALLER\" path=\"/QSYS.LIB/DBGLIB.LIB/CALLER.PGM\"></program></pcml>",
       "views": [{"id": "CALLER.SRC", "kind": "SOURCE", "main": true,
                  "lines": ["loop:", "  callp target();", "  wait;", "  goto loop;"]}],
       "procedures": [{"name": "CALLER",
         "statements": [{"line": 1}, {"line": 2, "call": "DBGLIB/TARGET"}, {"line": 3, "run": 50000},
                        {"line": 4, "jump": 1}]}]}]},
    {"library": "DBGLIB", "name": "TARGET", "attribute": "RPGLE", "minParameters": 0, "maxParameters": 0,
     "modules": [{"name": "TARGET",
       "pcml": "<pcml version=\"6.0\"><program name=\"TARGET\" path=\"/QSYS.LIB/DBGLIB.LIB/TARGET.PGM\"></program></pcml>",
       "views": [{"id": "TARGET.SRC", "kind": "SOURCE", "main": true,
                  "lines": ["count = 1;", "count += 1;", "return;"]}],
       "procedures": [{"name": "TARGET", "variables": [{"name": "COUNT", "type": "INT4"}],
         "statements": [{"line": 1}, {"line": 2}, {"line": 3, "return": true}]}]}]}
  ],
  "debugJobs": [
    {"number": "123456", "user": "TESTUSER", "name": "CALLJOB", "program": "DBGLIB/CALLER", "ccsid": 37}
  ]
})JSON";
    return json::parse(text).as_object();
}

// The DAP session's side of the owner: the report it publishes.
class ReportLink final : public owner::DapSessionLink {
public:
    std::string_view cleanup_id() const override { return "00112233445566778899AABBCCDDEEFF"; }
    bool publish_report(json::object report, dbg::dap::cleanup::native::ReportState state) override {
        std::lock_guard guard(lock);
        if (published) return false;
        published = std::move(report);
        published_state = state;
        return true;
    }
    std::mutex lock;
    std::optional<json::object> published;
    dbg::dap::cleanup::native::ReportState published_state{};
};

// host-sim, the provider double, the clock and the runtime, shared by the
// sessions of a test.
struct HostRuntime {
    explicit HostRuntime(json::object model = runtime_model(), std::size_t threads = 2)
        : host(owner_host::start_host(std::move(model))), runtime({.worker_threads = static_cast<unsigned>(threads)}) {
        log->objects[{"DBGLIB", "LOOPER", "PGM"}] = {.name = "LOOPER", .library = "DBGLIB", .object_type = "PGM"};
    }
    std::unique_ptr<owner_host::Host> host;
    std::shared_ptr<owner_host::ProviderLog> log = std::make_shared<owner_host::ProviderLog>();
    // The clock outlives the runtime whose tasks sleep on it.
    base::async::ManualClock clock;
    base::async::Runtime runtime;
};

struct NativeSession {
    std::shared_ptr<HostRuntime> environment;
    owner_host::Host* host;
    std::shared_ptr<owner_host::ProviderLog> log;
    base::async::ManualClock& clock;
    base::async::Runtime& runtime;
    std::shared_ptr<ReportLink> link = std::make_shared<ReportLink>();
    dbg::dap::cleanup::native::NativeCleanupReport record = dbg::dap::cleanup::native::new_cleanup_report();
    ch::SharedChannelState channel_state = ch::make_channel_state();
    std::optional<owner::NativeOwnerHandle> handle;
    std::vector<json::object> received;
    std::int32_t next_seq = 10;
    // The client's variable paging, variable types and invalidated event.
    std::array<std::uint8_t, 3> client_flags{};
    // Trusts the host's classification of OPM CL programs (their launch).
    bool trusted_classification = false;

    explicit NativeSession(std::shared_ptr<HostRuntime> shared = std::make_shared<HostRuntime>())
        : environment(std::move(shared)),
          host(environment->host.get()),
          log(environment->log),
          clock(environment->clock),
          runtime(environment->runtime) {}
    // Ends the owner and lets its finish run to the published outcome.
    ~NativeSession() {
        if (!handle) return;
        owner::record_termination(handle->control, owner::kHostShutdown, clock.now() + 30s);
        for (int i = 0; i < 100 && !handle->status.borrow(); ++i) std::this_thread::sleep_for(1ms);
        step_until_published();
    }

    owner::NativeSessionContext context() {
        owner::NativeSessionContext c;
        c.session = link;
        c.channel_state = channel_state;
        c.cleanup_report = record;
        c.limits = {4 * 1024 * 1024, 8, 8, dbg::seconds(30)};
        c.services = owner::native_session_services();
        c.client_flags = client_flags;
        return c;
    }
    bool launch(std::string_view program) {
        auto request = json::parse(R"({"seq":1,"type":"request","command":"launch","arguments":{"zezuz":{)"
                                   R"("contractVersion":1,"stopOnEntry":true,"program":{"library":"DBGLIB",)"
                                   R"("kind":"PGM","name":"")"
                                   "},\"parameters\":{\"mode\":\"confirmedNone\"}}}}")
                           .as_object();
        request["arguments"].as_object()["zezuz"].as_object()["program"].as_object()["name"] = program;
        auto parsed = arguments::parse_launch_arguments(request);
        EXPECT_TRUE(parsed) << parsed.error().display();
        if (!parsed) return false;
        auto settings = settings_for(*host, log);
        settings.trusted_classification = trusted_classification;
        auto started = owner::start_native_owner(runtime.executor(), clock, std::move(settings),
                                                 std::move(*parsed), std::nullopt, context());
        EXPECT_TRUE(started) << started.error().display();
        if (!started) return false;
        handle.emplace(std::move(*started));
        return true;
    }
    bool attach(std::string_view job = "123456/TESTUSER/LOOPJOB", std::string_view program = "LOOPER") {
        arguments::AttachArguments plan;
        plan.library = "DBGLIB";
        plan.name = std::string(program);
        plan.job = std::string(job);
        plan.request_seq = 1;
        auto started = owner::start_native_owner(runtime.executor(), clock, settings_for(*host, log), std::nullopt,
                                                 std::move(plan), context());
        EXPECT_TRUE(started) << started.error().display();
        if (!started) return false;
        handle.emplace(std::move(*started));
        return true;
    }

    // The next message the owner sends, within a bound that only a lost
    // message reaches.
    std::optional<json::object> next_message() {
        if (!pending_.empty()) {
            auto message = as_client_reads(std::move(pending_.front()));
            pending_.erase(pending_.begin());
            return message;
        }
        auto received_batch =
            runtime.block_on(base::async::timeout(base::async::steady_clock(), 20s, handle->output.recv()));
        if (!received_batch || !*received_batch) return std::nullopt;
        pending_ = std::move(**received_batch);
        ++batches;
        return next_message();
    }
    // Messages until one satisfies `done` (included); nothing when none came.
    std::vector<json::object> until(const std::function<bool(const json::object&)>& done) {
        std::vector<json::object> seen;
        while (auto message = next_message()) {
            received.push_back(*message);
            seen.push_back(*message);
            if (done(*message)) return seen;
        }
        ADD_FAILURE() << "no matching message; saw " << seen.size();
        return seen;
    }
    std::int32_t send(std::string_view command, json::object arguments = {}) {
        const auto seq = next_seq++;
        json::object request{{"seq", seq}, {"type", "request"}, {"command", command}};
        if (!arguments.empty()) request["arguments"] = std::move(arguments);
        EXPECT_TRUE(handle->requests.try_send(std::move(request)));
        return seq;
    }
    // The response to `seq`, with everything before it.
    std::vector<json::object> answer(std::int32_t seq) {
        return until([seq](const json::object& m) {
            return m.at("type") == "response" && m.at("request_seq").to_number<std::int64_t>() == seq;
        });
    }
    json::object request_answer(std::string_view command, json::object arguments = {}) {
        auto seen = answer(send(command, std::move(arguments)));
        return seen.empty() ? json::object{} : seen.back();
    }
    std::vector<json::object> until_event(std::string_view name) {
        return until(
            [name](const json::object& m) { return m.at("type") == "event" && m.at("event").as_string() == name; });
    }
    // The next `name` event, or an empty object when the stream ended before
    // it came (the failure is recorded; reading a member of the empty object
    // then fails the test instead of crashing it).
    json::object event(std::string_view name) {
        auto seen = until_event(name);
        if (seen.empty() || seen.back().at("type") != "event" || seen.back().at("event").as_string() != name) return {};
        return seen.back();
    }
    // Launches `program` and releases it to its entry stop; the stop's thread.
    std::int64_t launch_to_entry(std::string_view program) {
        EXPECT_TRUE(launch(program));
        if (!handle) return 0;
        until_event("initialized");
        auto done = request_answer("configurationDone");
        EXPECT_TRUE(done.contains("success") && done.at("success").as_bool()) << json::serialize(done);
        auto stopped = until_event("stopped");
        if (stopped.empty()) return 0;
        EXPECT_EQ(stopped.back().at("body").at("reason"), "entry");
        return stopped.back().at("body").at("threadId").to_number<std::int64_t>();
    }
    std::optional<owner::OwnerStatus> await_end() {
        auto status = handle->status;
        auto ended = runtime.block_on(base::async::timeout(
            base::async::steady_clock(), 30s,
            status.wait_for([](const std::optional<owner::OwnerStatus>& s) { return s.has_value(); })));
        return status.borrow();
    }
    // Waits for the owner's outcome with the clock standing still: a cleanup
    // whose every answer comes needs no time to pass.
    bool await_published() {
        for (int i = 0; i < 20000 && !handle->status.borrow(); ++i) std::this_thread::sleep_for(1ms);
        return handle->status.borrow().has_value();
    }
    // Moves the clock a second at a time until the owner's outcome is
    // published, once host-sim received `after` (the request whose answer it
    // withholds). Each step waits for a heartbeat of that second to reach
    // host-sim (a tick is skipped while the answer to the one before is on its
    // way), so the channel's read and heartbeat deadlines are renewed as with
    // a live host and only the awaited deadline passes.
    bool step_until_published(std::optional<std::uint32_t> after = std::nullopt, int seconds = 60) {
        if (after)
            for (int i = 0; i < 20000 && frames(*after) == 0; ++i) std::this_thread::sleep_for(1ms);
        for (int second = 0; second < seconds && !handle->status.borrow(); ++second) tick();
        return handle->status.borrow().has_value();
    }
    // One second of the session's clock, waiting for that second's heartbeat
    // to reach host-sim before the next (a tick is skipped while the answer
    // to the one before is on its way), so that the channel's read and
    // heartbeat deadlines are renewed as with a live host and only the
    // deadlines under test pass, however slowly host-sim answers. A fixed
    // pause between ticks let a loaded machine miss heartbeats and end the
    // session.
    void tick() {
        const auto beats = frames(ch::kHeartbeatRequest);
        clock.advance(1s);
        for (int i = 0; i < 2000 && frames(ch::kHeartbeatRequest) <= beats && !handle->status.borrow(); ++i)
            std::this_thread::sleep_for(1ms);
    }
    // The owner's end, a failure of `category`, and the report it published
    // (empty when none came).
    json::object failed_with(zezuz::ErrorCategory category) {
        auto status = await_end();
        EXPECT_TRUE(status);
        if (status) {
            EXPECT_EQ(status->state, owner::OwnerStatus::State::Failed);
            EXPECT_EQ(status->category, category);
        }
        auto published = report();
        EXPECT_TRUE(published);
        return published.value_or(json::object{});
    }
    std::optional<json::object> report() {
        std::lock_guard guard(link->lock);
        return link->published;
    }
    // The frames of `kind` host-sim received in this test.
    std::uint64_t frames(std::uint32_t kind) { return frames_received(*host->sim, kind); }

    std::size_t batches = 0;

private:
    std::vector<json::object> pending_;
};

inline std::string text(const json::value& value) { return json::serialize(value); }

// Adds `variable` to the first procedure of the `program`th program of a
// host-sim program model.
inline void add_variable(json::object& model, std::size_t program, json::object variable) {
    model["programs"].as_array()[program].as_object()["modules"].as_array()[0].as_object()["procedures"].as_array()[0]
        .as_object()["variables"]
        .as_array()
        .push_back(std::move(variable));
}

// WIDE, a structure of 5,000 fields F1 ... F5000 of `field` (an INT4
// unless given): its receipt holds 5,001 nodes, more than the 4,096 the
// debugger reads from one receipt.
inline json::object wide_structure(json::object field = {{"type", "INT4"}}) {
    field["name"] = "F";
    return {{"name", "WIDE"},
            {"type", "STRUCT"},
            {"repeat", json::object{{"count", 5000}, {"field", std::move(field)}}}};
}

// The time limits waiting on host-sim's clock.
inline std::int64_t host_sleepers(hostsim::testing::HostSim& sim) {
    auto answer = sim.control({{"clockSleepers", true}});
    return answer ? answer->at("sleepers").to_number<std::int64_t>() : -1;
}
inline std::int64_t host_sleepers(NativeSession& s) { return host_sleepers(*s.host->sim); }

// Lets host-sim's clock move on by `ms` once a late answer (or a resumed
// job's wait) waits on it beside the `before` sleepers there were: a move
// made before that wait is there would be spent.
inline void release_late_answer(NativeSession& s, std::int64_t before, std::int64_t ms,
                                std::string_view waiting = "the answer is held back") {
    using namespace std::chrono_literals;
    for (int i = 0; i < 20000 && host_sleepers(s) <= before; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GT(host_sleepers(s), before) << waiting;
    ASSERT_TRUE(s.host->sim->control({{"advanceClock", ms}}));
}

// Waits until host-sim has closed every debug session opened so far: the
// program of a closed session no longer waits on host-sim's clock.
inline void await_debug_sessions_closed(hostsim::testing::HostSim& sim) {
    using namespace std::chrono_literals;
    const auto all_closed = [&] {
        const auto frames = report(sim, "debugFrames");
        const auto* sessions = frames.if_contains("sessions");
        if (!sessions || !sessions->is_array()) return false;
        for (const auto& session : sessions->as_array())
            if (!session.at("closed").as_bool()) return false;
        return true;
    };
    for (int i = 0; i < 20000 && !all_closed(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(all_closed()) << "a debug session stays open on host-sim";
}

}  // namespace runtime_host
