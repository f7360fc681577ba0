#pragma once
// A call made at the moment a one-thread runtime that looks before it sleeps
// (Runtime::Options::idle_spin) has nothing left to run: its look for the
// next completion ended without one, and the thread is about to sleep. A
// writer may hold bytes that will most likely be joined by more within the
// peer's turn (a step's answer, and the stop that follows it a few host
// exchanges later) and send them at that moment at the latest, so that the
// peer is woken once for both and not once for each. A runtime kept busy by
// other work makes the call once it has been armed as long as the runtime's
// longest look (Runtime::Options: the larger of idle_spin and answer_spin),
// so the wait is bounded by the runtime's own settings either way.
//
// Only such a runtime has that moment: on any other arm() says so, and the
// caller does at once what it would have held.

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

struct IdleEntry {
    std::function<void()> call;
    bool armed = false;
    std::chrono::steady_clock::time_point since;
};

// The armed calls of a runtime, kept apart from its context so that a
// caller's handle may outlive the context.
class IdleRegistry {
public:
    // Set by the runtime whose thread looks before it sleeps, for as long as
    // that thread runs; `limit` bounds how long an armed call waits for the
    // idle moment while the runtime stays busy.
    void serve_from_this_thread(std::chrono::steady_clock::duration limit) {
        std::lock_guard lock(mutex_);
        thread_ = std::this_thread::get_id();
        limit_ = limit;
        served_ = true;
    }
    // The thread has stopped: nothing is armed any more, and nothing can be.
    void stop_serving() {
        std::lock_guard lock(mutex_);
        served_ = false;
        for (auto& entry : armed_) entry->armed = false;
        armed_.clear();
        any_.store(false, std::memory_order_relaxed);
    }

    bool arm(const std::shared_ptr<IdleEntry>& entry) {
        std::lock_guard lock(mutex_);
        // From another thread the call could be armed while the runtime's
        // thread already sleeps: refused, so that the caller acts at once.
        if (!served_ || std::this_thread::get_id() != thread_) return false;
        if (entry->armed) return true;
        entry->armed = true;
        entry->since = std::chrono::steady_clock::now();
        armed_.push_back(entry);
        any_.store(true, std::memory_order_relaxed);
        return true;
    }
    void disarm(const std::shared_ptr<IdleEntry>& entry) {
        std::lock_guard lock(mutex_);
        if (!entry->armed) return;
        entry->armed = false;
        std::erase(armed_, entry);
        any_.store(!armed_.empty(), std::memory_order_relaxed);
    }

    // Whether an armed call has waited its limit (the runtime stayed busy);
    // the calls are armed in order, so the first has waited longest.
    bool overdue() {
        if (!any_.load(std::memory_order_relaxed)) return false;
        std::lock_guard lock(mutex_);
        return !armed_.empty() && std::chrono::steady_clock::now() - armed_.front()->since >= limit_;
    }
    // Makes the armed calls, each disarmed first (on the runtime's thread,
    // with no handler running); true when there were any: the caller then
    // looks for work again, as the calls may have made some.
    bool run() {
        std::vector<std::shared_ptr<IdleEntry>> due;
        {
            std::lock_guard lock(mutex_);
            if (armed_.empty()) return false;
            due.swap(armed_);
            for (auto& entry : due) entry->armed = false;
            any_.store(false, std::memory_order_relaxed);
        }
        for (auto& entry : due) entry->call();
        return true;
    }

private:
    std::mutex mutex_;
    bool served_ = false;
    std::thread::id thread_;
    std::chrono::steady_clock::duration limit_{};
    std::vector<std::shared_ptr<IdleEntry>> armed_;
    // Whether anything is armed, read without the lock at every turn.
    std::atomic<bool> any_{false};
};

// A runtime's IdleRegistry, kept with its context.
class IdleCalls final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;
    explicit IdleCalls(asio::execution_context& context) : service(context) {}
    const std::shared_ptr<IdleRegistry> registry = std::make_shared<IdleRegistry>();

private:
    void shutdown() override { registry->stop_serving(); }
};

}  // namespace detail

// One call for the idle moment of the runtime behind an executor, armed for
// one wait at a time: arm() keeps it for the next such moment (or until the
// runtime's longest look has passed while it stays busy), disarm() takes it
// back; it is made once per arming, on the runtime's thread, outside any
// handler. Arm and disarm from the runtime's own thread.
class IdleCall {
public:
    IdleCall(const Executor& ex, std::function<void()> call)
        : registry_(asio::use_service<detail::IdleCalls>(asio::query(ex, asio::execution::context)).registry),
          entry_(std::make_shared<detail::IdleEntry>()) {
        entry_->call = std::move(call);
    }
    ~IdleCall() { disarm(); }
    IdleCall(const IdleCall&) = delete;
    IdleCall& operator=(const IdleCall&) = delete;

    // Armed (or already armed, since its first arming); false, with nothing
    // armed, when the runtime has no idle moment (not a one-thread runtime
    // that looks before it sleeps, or stopped) or when called from another
    // thread than the runtime's.
    bool arm() { return registry_->arm(entry_); }
    void disarm() { registry_->disarm(entry_); }

private:
    std::shared_ptr<detail::IdleRegistry> registry_;
    std::shared_ptr<detail::IdleEntry> entry_;
};

}  // namespace base::async
