#pragma once
// Opening the roles of a start-up plan: at most four attempts in flight, each
// under its own time limit, indices taken in ascending order from one shared
// counter; the first failure stops further attempts, the ones under way run
// to their end. Generic over the connection so that the ordering and time-out
// rules are exercised without a host.

#include "mount/src/filesystem/startup/connect_role.hpp"

#include "ZEZUZ/src/error/error.hpp"

#include "base/async/clock.hpp"
#include "base/async/deadline.hpp"
#include "base/log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace voduzo::filesystem::startup {

inline constexpr std::string_view kStartupLogTarget = "voduzo::filesystem::startup";
inline constexpr std::size_t kConcurrentHandshakes = 4;
inline constexpr base::async::Duration kRoleStartBudget = std::chrono::seconds(30);
inline constexpr base::async::Duration kCloseBudget = std::chrono::seconds(5);

// The time limits of a start-up plan, on an injectable clock.
struct PlanBudgets {
    base::async::Clock* clock = &base::async::steady_clock();
    base::async::Duration role = kRoleStartBudget;
    base::async::Duration close = kCloseBudget;
};

// What the attempts gave: the connections that opened, in plan order with
// their plan index, and the failure of the lowest plan index (if any).
template <class Connection>
struct PlanResults {
    std::vector<std::pair<std::size_t, Connection>> opened;
    std::optional<zezuz::ZezuzError> error;
};

namespace detail {

template <class Connection>
using Attempts = std::vector<std::pair<std::size_t, zezuz::Result<Connection>>>;

// The four workers share the counter and the stop flag; each keeps its own
// list of results.
struct PlanCursor {
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
};

template <class Connection, class Connect>
boost::asio::awaitable<Attempts<Connection>> plan_worker(std::span<const StartupRole> plan, Connect& connect,
                                                         PlanBudgets budgets, PlanCursor& cursor) {
    Attempts<Connection> results;
    for (;;) {
        if (cursor.stop.load()) break;
        const std::size_t index = cursor.next.fetch_add(1);
        if (index >= plan.size()) break;
        const StartupRole role = plan[index];
        const auto started = budgets.clock->now();
        auto attempt = connect(role, index);
        auto outcome = co_await base::async::timeout(*budgets.clock, budgets.role, std::move(attempt));
        zezuz::Result<Connection> result =
            outcome ? std::move(*outcome) : zezuz::Result<Connection>(std::unexpected(role_timeout_error(role)));
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(budgets.clock->now() - started);
        QV_DEBUG(kStartupLogTarget, "service startup attempt completed", {"role", std::string(role_name(role))},
                 {"elapsed_ms", static_cast<std::uint64_t>(elapsed.count())});
        if (!result) cursor.stop.store(true);
        results.emplace_back(index, std::move(result));
    }
    co_return results;
}

}  // namespace detail

// Runs `connect(role, plan index)` (an awaitable of zezuz::Result<Connection>) for every
// role of the plan, four workers at a time; a role that does not finish within
// `budgets.role` fails with "<role> service startup timed out". The four
// workers run on one strand, so they only interleave at their waits.
template <class Connection, class Connect>
boost::asio::awaitable<PlanResults<Connection>> open_plan(std::span<const StartupRole> plan, Connect connect,
                                                          PlanBudgets budgets) {
    namespace asio = boost::asio;
    QV_DEBUG(kStartupLogTarget, "starting authenticated services", {"services", plan.size()},
             {"concurrent_handshakes", kConcurrentHandshakes});
    detail::PlanCursor cursor;
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto worker = [&] {
        return asio::co_spawn(strand, detail::plan_worker<Connection>(plan, connect, budgets, cursor), asio::deferred);
    };
    auto w0 = worker();
    auto w1 = worker();
    auto w2 = worker();
    auto w3 = worker();
    auto all = asio::experimental::make_parallel_group(std::move(w0), std::move(w1), std::move(w2), std::move(w3))
                   .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    auto [order, e0, r0, e1, r1, e2, r2, e3, r3] = co_await std::move(all);
    (void)order;
    for (const auto& failure : {e0, e1, e2, e3})
        if (failure) std::rethrow_exception(failure);

    detail::Attempts<Connection> attempts;
    for (auto* list : {&r0, &r1, &r2, &r3})
        for (auto& entry : *list) attempts.push_back(std::move(entry));
    std::sort(attempts.begin(), attempts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    PlanResults<Connection> results;
    for (auto& [index, result] : attempts) {
        if (result) {
            results.opened.emplace_back(index, std::move(*result));
        } else if (!results.error) {
            results.error = std::move(result.error());
        }
    }
    co_return results;
}

// Closes every connection of a failed plan, in plan order, one at a time,
// each within `budgets.close`; a close that fails or runs late is logged
// ("startup cleanup could not gracefully close a service; dropping its
// transport") and the next one is closed all the same. `close(connection)`
// is an awaitable of a result with operator bool.
template <class Connection, class Close>
boost::asio::awaitable<void> clean_up_plan(std::vector<std::pair<std::size_t, Connection>>& opened, Close close,
                                           PlanBudgets budgets) {
    for (auto& entry : opened) {
        auto closing = close(entry.second);
        auto closed = co_await base::async::timeout(*budgets.clock, budgets.close, std::move(closing));
        if (!closed || !*closed)
            QV_WARN(kStartupLogTarget, "startup cleanup could not gracefully close a service; dropping its transport");
    }
}

}  // namespace voduzo::filesystem::startup
