#pragma once
// Tasks: a coroutine spawned on an executor, with a handle to abort it and to
// await its outcome. Each task runs on its own strand, so an abort (which may
// come from any thread) is delivered in step with the task's own execution.
//
//   auto handle = base::async::spawn(ex, serve(connection));
//   handle.abort();                              // cancel at its next suspension
//   auto outcome = co_await handle.join();       // value, or JoinError (aborted/failed)
//
// Dropping a JoinHandle detaches the task; it keeps running.

#include "base/async/core.hpp"
#include "base/async/detail/waiters.hpp"
#include "base/error.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

namespace base::async {

// Why a task did not produce its value.
class JoinError final : public Error {
public:
    enum class Kind { Aborted, Failed };

    static JoinError aborted() { return JoinError(Kind::Aborted, "task was aborted"); }
    static JoinError failed(std::string what) { return JoinError(Kind::Failed, "task failed: " + std::move(what)); }

    Kind kind() const { return kind_; }
    bool is_aborted() const { return kind_ == Kind::Aborted; }
    std::string display() const override { return message_; }
    std::string debug() const override {
        return std::string("JoinError { kind: ") + (is_aborted() ? "Aborted" : "Failed") +
               ", message: " + debug_quote(message_) + " }";
    }

private:
    JoinError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

template <class T>
using JoinResult = std::expected<T, JoinError>;

namespace detail {

std::string describe_exception(const std::exception_ptr& e);

// A strand over `ex` whose hand-offs to `ex` are marked as continuations of
// the work that makes them: a task resumed from one of the context's own
// threads (an I/O completion, a lock given back, its own next step) then stays
// on that thread, queued behind the handler that resumed it, instead of
// waking an idle thread to take it over. A hand-off from a thread outside the
// context wakes one of the context's threads as before. Order and exclusion
// within the strand are unchanged, and nothing runs inline that would not
// have before.
inline asio::strand<Executor> continuation_strand(const Executor& ex) {
    return asio::make_strand(Executor(asio::prefer(ex, asio::execution::relationship.continuation)));
}

template <class T>
struct TaskState final : WaiterOwner {
    explicit TaskState(asio::strand<Executor> s) : strand(std::move(s)) {}

    asio::strand<Executor> strand;
    asio::cancellation_signal signal;  // touched only on the strand
    std::mutex mutex;
    bool abort_requested = false;
    bool finished = false;
    bool joined = false;
    std::optional<JoinResult<T>> outcome;
    WaiterList<boost::system::error_code> joiner;

    void drop_waiters(asio::execution_context& context) override { drop_waiters_of(mutex, joiner, context); }

    void finish(std::exception_ptr e, carried_t<T> value) {
        std::optional<Waiter<boost::system::error_code>> h;
        {
            std::lock_guard lock(mutex);
            if (!e) {
                if constexpr (std::is_void_v<T>) outcome.emplace();
                else outcome.emplace(std::move(*value));
            } else if (abort_requested && is_cancellation(e)) {
                outcome.emplace(std::unexpected(JoinError::aborted()));
            } else {
                outcome.emplace(std::unexpected(JoinError::failed(describe_exception(e))));
            }
            finished = true;
            h = joiner.take_front();
        }
        if (h) complete_later(std::move(*h), boost::system::error_code());
    }

    void cancel_waiter(std::uint64_t id) {
        std::optional<Waiter<boost::system::error_code>> h;
        {
            std::lock_guard lock(mutex);
            h = joiner.take(id);
        }
        if (h) complete_later(std::move(*h), boost::system::error_code(asio::error::operation_aborted));
    }
};

template <class T>
Awaitable<carried_t<T>> run_task(std::shared_ptr<TaskState<T>> state, Awaitable<T> body) {
    // co_spawn may start a coroutine inline inside spawn(); the body always
    // starts later, as a separate step on the task's strand.
    co_await asio::post(state->strand, asio::use_awaitable);
    {
        std::lock_guard lock(state->mutex);
        if (state->abort_requested) throw_aborted();
    }
    co_return co_await carry(std::move(body));
}

}  // namespace detail

template <class T>
class JoinHandle {
public:
    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

    // Requests cancellation: the task's current (or next) suspension ends with
    // operation_aborted. No effect on a task that has finished. Thread-safe.
    void abort() const {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->finished || state_->abort_requested) return;
            state_->abort_requested = true;
        }
        asio::post(state_->strand, [s = state_] { s->signal.emit(asio::cancellation_type::terminal); });
    }

    bool is_finished() const {
        std::lock_guard lock(state_->mutex);
        return state_->finished;
    }

    bool valid() const { return state_ != nullptr; }

    // Awaits the task's outcome. Call once per task. Cancelling the awaiting
    // coroutine leaves the task running.
    Awaitable<JoinResult<T>> join() {
        auto state = state_;
        // Built apart from the co_await: GCC 12 destroys capturing lambda
        // temporaries of a co_await expression twice.
        auto wait = asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
            [state](auto handler) {
                auto h = detail::Waiter<boost::system::error_code>::make(std::move(handler));
                std::unique_lock lock(state->mutex);
                if (state->finished) {
                    lock.unlock();
                    detail::complete_later(std::move(h), boost::system::error_code());
                    return;
                }
                state->joiner.add(std::move(h), state);
            },
            asio::use_awaitable);
        co_await std::move(wait);
        std::lock_guard lock(state->mutex);
        if (state->joined || !state->outcome) co_return std::unexpected(JoinError::failed("task already joined"));
        state->joined = true;
        co_return std::move(*state->outcome);
    }

private:
    std::shared_ptr<detail::TaskState<T>> state_;
};

// The executor below the strands of tasks. A task's own executor is its
// strand: a task spawned onto it runs serialized with its spawner. Spawn
// independent work onto this one instead.
inline Executor unstranded(Executor ex) {
    while (const auto* s = ex.target<asio::strand<Executor>>()) ex = s->get_inner_executor();
    return ex;
}

// A strand that several tasks can share (spawn_on): tasks that use one object
// which must only be used from one strand, such as a reader and a writer of
// one TLS stream. Tasks on one strand run one at a time and take turns at
// their suspension points.
inline asio::strand<Executor> task_strand(const Executor& ex) { return detail::continuation_strand(ex); }

// Starts `body` on `strand`, which other tasks may share.
template <class T>
JoinHandle<T> spawn_on(asio::strand<Executor> strand, Awaitable<T> body) {
    auto state = std::make_shared<detail::TaskState<T>>(std::move(strand));
    asio::co_spawn(
        state->strand, detail::run_task<T>(state, std::move(body)),
        asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e, detail::carried_t<T> value) {
            state->finish(std::move(e), std::move(value));
        }));
    return JoinHandle<T>(std::move(state));
}

// Starts `body` on its own strand over `ex`.
template <class T>
JoinHandle<T> spawn(Executor ex, Awaitable<T> body) {
    return spawn_on(task_strand(ex), std::move(body));
}

}  // namespace base::async
