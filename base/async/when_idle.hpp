#pragma once
// Work kept for the moment a one-thread runtime that looks before it sleeps
// (Runtime::Options::idle_spin) has nothing left to run: its look for the
// next completion ended without one, and the thread is about to sleep. A
// writer may hold bytes that will most likely be joined by more within the
// peer's turn (a step's answer, and the stop that follows it a few host
// exchanges later) and send them at that moment at the latest, so that the
// peer is woken once for both and not once for each. A runtime kept busy by
// other work runs what was kept once it has waited as long as the runtime's
// longest look (Runtime::Options: the larger of idle_spin and answer_spin),
// so the wait is bounded by the runtime's own settings either way.
//
// Only such a runtime has that moment: on any other when_idle keeps nothing
// and says so, and the caller does at once what it would have held.

#include "base/async/core.hpp"

#include <boost/asio/execution_context.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace base::async {

namespace detail {
// The calls a runtime's context holds for its idle moment.
class IdleCalls final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;
    explicit IdleCalls(asio::execution_context& context) : service(context) {}

    // Set by the runtime whose thread looks before it sleeps, for as long as
    // that thread runs; `limit` bounds how long a call waits for the idle
    // moment while the runtime stays busy.
    void serve_from_this_thread(std::chrono::steady_clock::duration limit) {
        std::lock_guard lock(mutex_);
        thread_ = std::this_thread::get_id();
        limit_ = limit;
        served_ = true;
    }

    bool add(std::function<void()> call) {
        std::lock_guard lock(mutex_);
        // From another thread the call could be kept while the runtime's
        // thread already sleeps: refused, so that the caller acts at once.
        if (!served_ || std::this_thread::get_id() != thread_) return false;
        if (calls_.empty()) {
            since_ = std::chrono::steady_clock::now();
            kept_.store(true, std::memory_order_relaxed);
        }
        calls_.push_back(std::move(call));
        return true;
    }
    // Whether what was kept has waited its limit (the runtime stayed busy).
    bool overdue() {
        if (!kept_.load(std::memory_order_relaxed)) return false;
        std::lock_guard lock(mutex_);
        return !calls_.empty() && std::chrono::steady_clock::now() - since_ >= limit_;
    }
    // Runs what was kept (on the runtime's thread, with no handler running);
    // true when there was anything: the caller then looks for work again, as
    // the calls may have made some.
    bool run() {
        std::vector<std::function<void()>> calls;
        {
            std::lock_guard lock(mutex_);
            if (calls_.empty()) return false;
            calls.swap(calls_);
            kept_.store(false, std::memory_order_relaxed);
        }
        for (auto& call : calls) call();
        return true;
    }
    // The thread has stopped: nothing more is kept, and what was is dropped.
    void stop_serving() {
        std::vector<std::function<void()>> dropped;
        std::lock_guard lock(mutex_);
        served_ = false;
        kept_.store(false, std::memory_order_relaxed);
        dropped.swap(calls_);
    }

private:
    void shutdown() override { stop_serving(); }
    std::mutex mutex_;
    bool served_ = false;
    std::thread::id thread_;
    std::chrono::steady_clock::duration limit_{};
    std::chrono::steady_clock::time_point since_;
    // Whether anything is kept, read without the lock at every turn.
    std::atomic<bool> kept_{false};
    std::vector<std::function<void()>> calls_;
};
}  // namespace detail

// Keeps `call` for the moment the runtime behind `ex` has nothing to run
// and would sleep, or has stayed busy for its longest look (it runs once, on
// the runtime's thread, outside any handler); false, with nothing kept, when that runtime has no such moment
// (not a one-thread runtime that looks before it sleeps, or stopped) or
// when called from another thread than the runtime's. A call
// kept when the runtime stops is dropped without running, so it must not be
// the only way its owner's work gets done once the runtime is gone.
inline bool when_idle(const Executor& ex, std::function<void()> call) {
    auto& context = asio::query(ex, asio::execution::context);
    return asio::use_service<detail::IdleCalls>(context).add(std::move(call));
}

}  // namespace base::async
