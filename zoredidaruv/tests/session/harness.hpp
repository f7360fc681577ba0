#pragma once
// A DAP session on a runtime of two threads and a manual clock, driven from
// the test's thread as the debug pipe drives it: messages offered through
// the input half, outgoing messages taken from the output half. A stand-in
// native owner (an owner task of the owner's own admission, whose session
// run is the test's) answers forwarded requests from a script and ends as
// the test tells it.

#include "zoredidaruv/src/debugger/dap/native/hand_over.hpp"
#include "zoredidaruv/src/debugger/dap/session/halves.hpp"
#include "zoredidaruv/src/debugger/dap/session/task.hpp"

#include "base/async/channel.hpp"
#include "base/async/deadline.hpp"
#include "base/async/runtime.hpp"
#include "base/async/select.hpp"
#include "base/json/writer.hpp"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace session_harness {

namespace json = boost::json;
namespace dbg = zoredidaruv::debugger;
namespace session = dbg::dap::session;
namespace owner = dbg::dap::native::owner;
namespace message = dbg::dap::message;

inline session::DapSessionLimits pipe_limits() { return {4 * 1024 * 1024, 8, 8, dbg::seconds(30)}; }

inline std::string text(const json::value& value) { return base::json::write_sorted(value).value(); }

inline message::DapMessage parsed(std::string_view body) {
    auto decoded = message::decode_body(body);
    EXPECT_TRUE(decoded) << body;
    return std::move(*decoded);
}

// What the stand-in owner does, set by the test before the launch.
struct OwnerScript {
    // Answers to one forwarded request (a batch; nothing for no batch).
    std::function<owner::OwnerOutput(const json::object& request)> answer;
    // Read requests at all (false: the owner's queue fills).
    bool read_requests = true;
    // What the owner does when told to terminate.
    enum class End { HandOver, Fail, Vanish } end = End::HandOver;
    zezuz::ErrorCategory failure = zezuz::ErrorCategory::Protocol;
    // After answering a request of this command the owner ends by itself
    // (the program completed).
    std::string end_after;
};

// The stand-in owner's observations and controls, shared with its task.
struct OwnerProbe {
    std::mutex lock;
    std::condition_variable changed;
    OwnerScript script;
    std::vector<json::object> requests;
    std::optional<std::string> termination_reason;
    bool running = false;
    bool ended = false;

    void update(const std::function<void(OwnerProbe&)>& change) {
        {
            std::lock_guard guard(lock);
            change(*this);
        }
        changed.notify_all();
    }
    // Blocks (scheduling nothing itself) until `done` holds; a minute at most.
    void wait_until(const std::function<bool(const OwnerProbe&)>& done) {
        std::unique_lock guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::minutes(1), [&] { return done(*this); }));
    }
};

// The launch's answer as the real owner gives it: the response, then `initialized`.
inline owner::OwnerOutput launch_answer(std::int64_t request_seq) {
    return {json::object{{"type", "response"}, {"request_seq", request_seq}, {"success", true}, {"command", "launch"}},
            json::object{{"type", "event"}, {"event", "initialized"}}};
}

inline base::async::Awaitable<void> stand_in_run(std::shared_ptr<OwnerProbe> probe, owner::NativeSessionTask task) {
    OwnerScript script;
    probe->update([&](OwnerProbe& p) {
        p.running = true;
        script = p.script;
    });
    if (const auto* launch = std::get_if<dbg::dap::native::startup::LaunchStartupState>(&task.startup))
        (void)owner::send_output(task, launch_answer(launch->launch.request_seq));
    auto shutdown = task.terminator.shutdown->subscribe();
    bool completed = false;
    while (!completed) {
        base::async::WatchSource<bool> stop(shutdown, [](bool set) { return set; });
        base::async::ReceiverSource<json::object> requests(task.requests);
        std::vector<base::async::SelectSource*> sources{&stop};
        if (script.read_requests) sources.push_back(&requests);
        auto selecting = base::async::select_in_order(sources);
        const auto winner = co_await std::move(selecting);
        if (winner == 0) break;
        auto next = requests.take();
        if (!next) break;
        probe->update([&](OwnerProbe& p) { p.requests.push_back(*next); });
        const std::string command(next->at("command").as_string());
        if (script.answer) {
            auto batch = script.answer(*next);
            // As the real owner hands its batches on: relayed by this task
            // itself when the session waits, queued otherwise.
            if (!batch.empty()) (void)owner::send_output(task, std::move(batch));
        }
        if (command == script.end_after) {
            (void)owner::begin_termination(task.terminator, owner::kProgramCompleted);
            completed = true;
        }
    }
    const auto entry = task.terminator.termination->entry();
    probe->update([&](OwnerProbe& p) {
        if (entry) p.termination_reason = std::string(entry->reason);
    });
    switch (script.end) {
    case OwnerScript::End::HandOver: owner::hand_over_retained_owner(task, std::nullopt, false, false); break;
    case OwnerScript::End::Fail: owner::hand_over_retained_owner(task, script.failure, false, false); break;
    case OwnerScript::End::Vanish: break;
    }
    { auto released = std::move(task); }
    probe->update([](OwnerProbe& p) { p.ended = true; });
}

inline owner::NativeSessionServices stand_in_services(std::shared_ptr<OwnerProbe> probe) {
    owner::NativeSessionServices services;
    services.run_native_session = [probe](owner::NativeSessionTask task) { return stand_in_run(probe, std::move(task)); };
    return services;
}

struct Harness {
    explicit Harness(bool native = true, session::DapSessionLimits limits = pipe_limits(), bool with_owner = true)
        : probe(std::make_shared<OwnerProbe>()) {
        dbg::DebuggerConnectionSettings settings;
        settings.native_execution = native;
        session::SessionServices services{runtime.executor(), &clock, {}};
        if (with_owner) services.native = stand_in_services(probe);
        auto started = session::start_session(std::move(settings), limits, services);
        EXPECT_TRUE(started) << (started ? "" : started.error().display());
        handle = std::move(*started);
        shared = handle.input->shared();
    }
    ~Harness() {
        handle.input.reset();
        handle.output.reset();
        // An owner gives its process-wide capacity unit back when it ends.
        bool running;
        {
            std::lock_guard guard(probe->lock);
            running = probe->running;
        }
        if (running) probe->wait_until([](const OwnerProbe& p) { return p.ended; });
    }

    dbg::Result<void> send(std::string_view body) { return session::enqueue_input(*handle.input, parsed(body)); }
    void send_ok(std::string_view body) {
        auto sent = send(body);
        EXPECT_TRUE(sent) << body << ": " << (sent ? "" : sent.error().display());
    }

    // Offers a message, waiting for room as the debug pipe does.
    void offer_ok(std::string_view body) {
        auto [keep, cancel] = base::async::watch(false);
        auto offered = runtime.block_on(bounded(offer(handle.input, parsed(body), cancel)));
        EXPECT_EQ(offered.kind, session::OfferOutcome::Kind::Accepted)
            << body << ": " << (offered.error ? offered.error->display() : "");
    }
    static base::async::Awaitable<session::OfferOutcome> offer(std::shared_ptr<session::DapSessionInput> input,
                                                               message::DapMessage message,
                                                               base::async::WatchReceiver<bool> cancel) {
        auto offering = session::offer_input(*input, std::move(message), std::move(cancel));
        co_return co_await std::move(offering);
    }

    // The next outgoing message: its object, none at the end, or the failure.
    dbg::Result<std::optional<json::object>> next() {
        auto taken = runtime.block_on(bounded(handle.output->next_message()));
        if (!taken) return std::unexpected(std::move(taken).error());
        if (!*taken) return std::optional<json::object>();
        return std::optional<json::object>((*taken)->object());
    }
    json::object next_message() {
        auto taken = next();
        EXPECT_TRUE(taken && *taken) << (taken ? "the end" : taken.error().display());
        return taken && *taken ? std::move(**taken) : json::object();
    }
    void expect_end() {
        auto taken = next();
        ASSERT_TRUE(taken) << taken.error().display();
        EXPECT_FALSE(*taken) << text(**taken);
    }

    // Waits until `count` tasks sleep on the clock (nothing is timed: the
    // runtime's threads get there on their own).
    void wait_for_sleepers(std::size_t count) {
        for (int i = 0; i < 600000 && clock.sleepers() < count; ++i) std::this_thread::sleep_for(std::chrono::microseconds(100));
        ASSERT_GE(clock.sleepers(), count);
    }

    session::SessionTermination termination() {
        auto watching = shared->termination;
        auto done = runtime.block_on(bounded(watching.wait_for(
            [](const session::SessionTermination& t) { return t.state != session::TerminationState::NotFinished; })));
        EXPECT_TRUE(done);
        return done ? *done : session::SessionTermination{};
    }
    std::optional<session::RetainedReport> report() {
        auto watching = shared->retained_report;
        return runtime.block_on(bounded(watching.wait_for(
            [](const std::optional<session::RetainedReport>& r) { return r.has_value(); })))
            .value_or(std::nullopt);
    }

    // A hang guard on the real clock; no test relies on it.
    template <class T>
    static base::async::Awaitable<T> bounded(base::async::Awaitable<T> op) {
        auto waiting = base::async::timeout(base::async::steady_clock(), std::chrono::minutes(1), std::move(op));
        auto done = co_await std::move(waiting);
        if (!done) throw std::runtime_error("the session did not answer within a minute");
        co_return std::move(*done);
    }

    // The clock outlives the runtime: the session's tasks may still read it
    // on the runtime's threads until the runtime is gone.
    base::async::ManualClock clock;
    base::async::Runtime runtime{{.worker_threads = 2}};
    std::shared_ptr<OwnerProbe> probe;
    session::DapSessionHandle handle;
    session::SharedSession shared;
};

inline constexpr std::string_view kInitialize =
    R"({"seq":1,"type":"request","command":"initialize","arguments":{"adapterID":"zid"}})";
inline std::string launch_request(int seq) {
    return R"({"seq":)" + std::to_string(seq) +
           R"(,"type":"request","command":"launch","arguments":{"zezuz":{"contractVersion":1,"stopOnEntry":true,)"
           R"("parameters":{"mode":"confirmedNone"},"program":{"library":"DBGLIB","name":"ORDERS","kind":"PGM"}}}})";
}
inline std::string request(int seq, std::string_view command, std::string_view arguments = {}) {
    std::string body = R"({"seq":)" + std::to_string(seq) + R"(,"type":"request","command":")" + std::string(command) + "\"";
    if (!arguments.empty()) body += R"(,"arguments":)" + std::string(arguments);
    return body + "}";
}

}  // namespace session_harness
