#pragma once
// An editor session's state around a database session on host-sim (its own
// process): the execution slot with an event queue the test reads, one run
// claimed, and each statement registered before it runs as the run does.

#include "DEVORO/editor/src/editor/execution/slot.hpp"
#include "DEVORO/editor/src/editor/session/run/run.hpp"
#include "DEVORO/editor/src/editor/session/run/statement.hpp"
#include "DEVORO/editor/src/editor/controller/state.hpp"
#include "DEVORO/editor/src/editor/session/context.hpp"

#include "DEVORO/database/src/sql/environment/environment.hpp"
#include "DEVORO/database/tests/support/signed_on.hpp"

#include "ZEZUZ/tests/support/run.hpp"

#include "host-sim/testing/host_sim.hpp"

#include "base/async/channel.hpp"
#include "base/async/clock.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace devoro::editor::run_test {

namespace json = boost::json;
using hostsim::testing::HostSim;

inline constexpr std::uint64_t kRunBudget = 524'288 - 25 - 8'192;
inline constexpr std::string_view kRunId = "run-1";

struct Harness {
    base::async::ManualClock clock;
    std::unique_ptr<HostSim> sim;
    SqlEditorState state;
    std::optional<base::async::Receiver<json::value>> events;
    std::uint64_t index = 0;
    json::object baseline;

    // A host-sim with `options`, a database session of `commitment` with its
    // environment published and the context derived from it.
    // `structured`: the session of an editor that asked for the value
    // profile (array markers and the other structured descriptions).
    static std::unique_ptr<Harness> make(std::uint16_t commitment = 0, hostsim::testing::Options options = {},
                                         bool structured = false) {
        auto h = std::make_unique<Harness>();
        auto started = HostSim::start(std::move(options));
        EXPECT_TRUE(started) << started.error();
        if (!started) return nullptr;
        h->sim = std::move(*started);
        using namespace std::chrono_literals;
        auto opened = zezuz::testing::run(sql::connect_session(sql::SqlConnectRequest{
            .host = "127.0.0.1",
            .port = h->sim->port("database"),
            .timeout = 20s,
            .target = {.server_name = "localhost"},
            .context = sql::testing::signed_on(),
            .commitment = commitment,
            .structured_metadata = structured,
            .clock = &h->clock}));
        EXPECT_TRUE(opened) << opened.error().display();
        if (!opened) return nullptr;
        h->state.database.emplace(std::move(*opened));
        // As the controller opens it: the manual mode declared.
        h->state.database->mode_declared = commitment != 0;
        auto published = zezuz::testing::run(sql::environment::apply_environment(*h->state.database, std::nullopt));
        EXPECT_TRUE(published) << published.error().display();
        if (!published) return nullptr;
        auto context = session::environment_key(*h->state.database);
        EXPECT_TRUE(context);
        if (context) h->state.context = std::move(*context);
        h->state.manual_mode = commitment != 0;
        h->state.value_profile = structured;
        h->state.opened = true;
        h->state.settings.clock = &h->clock;
        h->state.settings.context = sql::testing::signed_on();
        h->state.slot = std::make_shared<execution::ExecutionSlot>(h->clock);
        auto [sender, receiver] = base::async::channel<json::value>(8);
        h->events.emplace(std::move(receiver));
        execution::attach_notifier(*h->state.slot, std::move(sender), {"zizir", "instance", "owner"});
        EXPECT_TRUE(execution::claim_for_run(*h->state.slot, std::string(kRunId), 1));
        h->baseline = h->counts();
        return h;
    }

    // Registers the next statement in the slot and runs it.
    boost::asio::awaitable<json::object> statement(std::string text, std::uint32_t version,
                                                   std::uint64_t budget = kRunBudget) {
        json::object stamp{{"requestId", kRunId}};
        execution::begin_execution(*state.slot, stamp, index++, nullptr, static_cast<std::int32_t>(version));
        co_return co_await session::run::run_one_statement(state, text, 100, budget, version);
    }
    json::object run(std::string text, std::uint32_t version, std::uint64_t budget = kRunBudget) {
        return zezuz::testing::run(statement(std::move(text), version, budget));
    }

    // A new run on the slot after a cancel or stop of the last one.
    void new_run() {
        execution::reset_slot(*state.slot);
        EXPECT_TRUE(execution::claim_for_run(*state.slot, std::string(kRunId), 1));
    }

    // The database server's requests by reply point since host-sim started.
    json::object counts() {
        auto answer = sim->control(json::object{{"requestCounts", true}});
        EXPECT_TRUE(answer) << answer.error();
        if (!answer) return {};
        const auto* requests = answer->at("requests").as_object().if_contains("database");
        return requests == nullptr ? json::object{} : requests->as_object();
    }
    // The requests of `point` since the harness was set up (the set-up's own
    // environment requests not counted).
    std::int64_t count(std::string_view point) {
        const auto at = [point](const json::object& o) -> std::int64_t {
            const auto* n = o.if_contains(point);
            return n == nullptr ? 0 : n->to_number<std::int64_t>();
        };
        return at(counts()) - at(baseline);
    }

    void fault(std::string name, std::string request, std::optional<std::int64_t> value = std::nullopt,
               bool once = false) {
        auto set = sim->set_fault({.name = std::move(name),
                                   .server = "database",
                                   .request = std::move(request),
                                   .once = once,
                                   .value = value});
        EXPECT_TRUE(set) << set.error();
    }

    // A whole run request, its 200 ms pauses passed on the test's clock: while
    // the run waits on the clock and nothing else moves, the clock goes on
    // 200 ms (the run's pause, or a deadline the run waits out). The events
    // it queued are collected into `seen`.
    json::object run_request(std::string snapshot, std::vector<json::object>* seen = nullptr) {
        using namespace std::chrono_literals;
        auto running = std::async(std::launch::async, [&] {
            return zezuz::testing::run(session::run::run_statement(snapshot, state));
        });
        int idle = 0;
        while (running.wait_for(1ms) != std::future_status::ready) {
            bool moved = false;
            while (auto e = events->try_recv()) {
                if (seen) seen->push_back(e->as_object());
                moved = true;
            }
            idle = moved ? 0 : idle + 1;
            if (idle >= 20 && clock.sleepers() > 0) {
                clock.advance(200ms);
                idle = 0;
            }
        }
        while (auto e = events->try_recv())
            if (seen) seen->push_back(e->as_object());
        return running.get();
    }

    // A whole run request whose statements' own times stay as the host took
    // them: the clock goes on only for the 200 ms pause after each
    // "statementStarted" event (once the run sleeps), never while a
    // statement runs, so each statement's elapsedMs is 0.
    json::object run_request_paced(std::string snapshot, std::vector<json::object>* seen = nullptr) {
        using namespace std::chrono_literals;
        auto running = std::async(std::launch::async, [&] {
            return zezuz::testing::run(session::run::run_statement(snapshot, state));
        });
        std::size_t pauses = 0;
        int idle = 0;
        while (running.wait_for(1ms) != std::future_status::ready) {
            bool moved = false;
            while (auto e = events->try_recv()) {
                if (e->as_object().contains("event") && e->at("event") == "statementStarted") ++pauses;
                if (seen) seen->push_back(e->as_object());
                moved = true;
            }
            idle = moved ? 0 : idle + 1;
            // The pause, or (after a long still time) a sleeper the count
            // missed, so that nothing waits for ever.
            if ((pauses > 0 || idle >= 500) && clock.sleepers() > 0) {
                clock.advance(200ms);
                if (pauses > 0) --pauses;
                idle = 0;
            }
        }
        while (auto e = events->try_recv())
            if (seen) seen->push_back(e->as_object());
        return running.get();
    }

    // The snapshot text of a run request against the session's context.
    std::string snapshot(std::string_view text, std::uint32_t version,
                         std::optional<std::pair<PositionDto, PositionDto>> selection, PositionDto cursor = {}) {
        json::object stamp{{"documentId", "doc"},
                           {"documentRevision", "1"},
                           {"requestId", kRunId},
                           {"contextId", state.context ? state.context->contextId : "none"},
                           {"contextRevision", state.context ? state.context->contextRevision : "none"},
                           {"cursor", json::object{{"line", cursor.line}, {"character", cursor.character}}}};
        json::value range = nullptr;
        if (selection)
            range = json::object{
                {"start", json::object{{"line", selection->first.line}, {"character", selection->first.character}}},
                {"end", json::object{{"line", selection->second.line}, {"character", selection->second.character}}}};
        return json::serialize(json::object{{"version", version}, {"stamp", stamp}, {"text", text}, {"selection", range}});
    }

    // The events queued so far.
    std::vector<json::object> drain_events() {
        std::vector<json::object> out;
        while (auto e = events->try_recv()) out.push_back(e->as_object());
        return out;
    }
};

inline std::string word(const json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace devoro::editor::run_test
