/*
 * Runs a command and, while it fails only for a lock held elsewhere, runs it again every 20
 * milliseconds until a deadline. run_command_waiting drives the loop and calls run_locked, which
 * holds the state lock for one run and lets ClientWatch stop SQL work for a client that has left.
 * A shared atomic counter, raised by WaitingMark, lets the control endpoint report the number of
 * waiting commands.
 */
#include "host-sim/src/cl/allocation_wait.hpp"

#include "host-sim/src/control/control.hpp"
#include "host-sim/src/faults/faults.hpp"
#include "host-sim/src/net/host.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>

namespace hostsim::cl {
namespace {

namespace asio = boost::asio;

// How often a waiting command looks again.
constexpr std::chrono::milliseconds kRetryStep{20};

const faults::FaultRegistrar wait_scale_fault{
    {"allocation-wait-scale",
     "ALCOBJ: one second of WAIT(n) lasts `value` milliseconds (default 1000), so tests can let a "
     "wait run out quickly"}};

std::atomic<int>& waiting_jobs() {
    static std::atomic<int> n{0};
    return n;
}

// {"allocationWaits": true}: how many commands wait for a lock right now, so
// a test can release a lock once the other job is known to wait for it.
std::expected<boost::json::object, std::string> allocation_waits(Host&, const boost::json::object& request) {
    if (request.size() != 1) return std::unexpected("allocationWaits must be the only key");
    boost::json::object answer;
    answer["waiting"] = waiting_jobs().load();
    return answer;
}

const control::ControlRegistrar waits_registrar{"allocationWaits", allocation_waits};

// Ends an SQL statement the command runs once the job's client has gone.
class ClientWatch : public state::StatementWatch {
public:
    explicit ClientWatch(const std::function<bool()>& gone) : gone_(gone) {}
    bool stop() override {
        // Asks the callback on each 32nd check only, and not at all when it is empty. Once it has
        // answered true, the answer stays true without asking again.
        if (!seen_gone_ && ++checks_ % 32 == 0 && gone_) seen_gone_ = gone_();
        return seen_gone_;
    }

private:
    const std::function<bool()>& gone_;
    unsigned checks_ = 0;
    bool seen_gone_ = false;
};

CommandOutcome run_locked(Host& host, state::Job& job, const std::string& text,
                          const std::function<bool()>& peer_gone) {
    ClientWatch watch(peer_gone);
    state::WatchedStatements watched(watch);
    auto state_lock = host.state->lock();
    return run_command(host, job, text);
}

// Ties the count to a scope, so each way out of the wait lowers it. A copy would lower it twice
// for one increment.
struct WaitingMark {
    WaitingMark() { ++waiting_jobs(); }
    ~WaitingMark() { --waiting_jobs(); }
    WaitingMark(const WaitingMark&) = delete;
    WaitingMark& operator=(const WaitingMark&) = delete;
};

}  // namespace

asio::awaitable<CommandOutcome> run_command_waiting(Host& host, state::Job& job, std::string text,
                                                    std::function<bool()> peer_gone) {
    auto outcome = run_locked(host, job, text, peer_gone);
    if (outcome.ok || !outcome.allocation_wait_seconds) co_return outcome;
    std::int64_t per_second = 1000;
    // With a value of 10, WAIT(30) lasts 300 milliseconds; with 0 the deadline has already passed
    // and the first failure is returned.
    if (auto f = host.faults.take("command", "ALCOBJ", "allocation-wait-scale"); f && f->value && *f->value >= 0)
        per_second = *f->value;
    // Fixed once after the first run, so the reruns do not extend the wait.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(*outcome.allocation_wait_seconds * per_second);
    WaitingMark mark;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto left = deadline - std::chrono::steady_clock::now();
        timer.expires_after(std::min<std::chrono::steady_clock::duration>(kRetryStep, left));
        // as_tuple delivers a timer error as a value instead of an exception, so a cancelled wait
        // still returns the last outcome.
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec || peer_gone()) co_return outcome;
        auto again = run_locked(host, job, text, peer_gone);
        // A rerun can also fail for another reason, such as an object deleted meanwhile; waiting
        // would not help, so that failure is returned.
        if (again.ok || !again.allocation_wait_seconds) co_return again;
        outcome = std::move(again);
    }
    co_return outcome;
}

}  // namespace hostsim::cl
