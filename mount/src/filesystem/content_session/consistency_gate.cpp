/*
 * Takes the shared or the exclusive side of the mount's gate for a caller and logs how long that
 * took. When the gate does not apply, the functions return without touching lock or clock;
 * otherwise the guard goes to the caller, whose side stays taken for as long as it keeps the
 * guard.
 */
#include "mount/src/filesystem/content_session/consistency_gate.hpp"

#include "base/log/log.hpp"

#include <chrono>

namespace voduzo::filesystem::content_session {

namespace {

constexpr std::string_view kGateLogTarget = "voduzo::filesystem::content_session";

long long whole_microseconds(base::async::Duration d) {
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

}  // namespace

base::async::Awaitable<std::optional<base::async::ReadGuard>> acquire_read_gate(ConsistencyGate& gate) {
    if (!gate.applies()) co_return std::nullopt;
    const auto started = gate.clock().now();
    auto guard = co_await gate.lock().read();
    QV_DEBUG(kGateLogTarget, "content read consistency gate acquired",
             {"consistency_wait_us", whole_microseconds(gate.clock().now() - started)});
    co_return guard;
}

// The outer optional says whether the caller may go on, the inner one whether it has a guard to
// keep.
std::optional<std::optional<base::async::ReadGuard>> try_acquire_read_gate(ConsistencyGate& gate) {
    // An empty guard inside a filled optional: a plain std::nullopt would send the caller off to
    // wait.
    if (!gate.applies()) return std::optional<base::async::ReadGuard>();
    auto guard = gate.lock().try_read();
    if (!guard) return std::nullopt;
    QV_DEBUG(kGateLogTarget, "content read consistency gate acquired", {"consistency_wait_us", 0});
    return std::optional<base::async::ReadGuard>(std::move(*guard));
}

base::async::Awaitable<std::optional<base::async::WriteGuard>> acquire_mutation_gate(ConsistencyGate& gate) {
    if (!gate.applies()) co_return std::nullopt;
    const auto started = gate.clock().now();
    auto guard = co_await gate.lock().write();
    QV_DEBUG(kGateLogTarget, "content mutation consistency gate acquired",
             {"consistency_wait_us", whole_microseconds(gate.clock().now() - started)});
    co_return guard;
}

}  // namespace voduzo::filesystem::content_session
