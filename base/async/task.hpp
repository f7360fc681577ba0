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
    std::string display() const override;
    std::string debug() const override;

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

// What a task's state holds whatever its result type: the machinery that
// starts a task, finishes it, aborts it and waits for its end works on this
// part and is compiled once (task.cpp), instead of a co_spawn and its
// handlers for every result type in every source that spawns.
class TaskCore : public WaiterOwner {
public:
    explicit TaskCore(asio::strand<Executor> s) : strand(std::move(s)) {}

    asio::strand<Executor> strand;
    asio::cancellation_signal signal;  // touched only on the strand
    std::mutex mutex;
    bool abort_requested = false;
    bool finished = false;
    bool joined = false;
    WaiterList<boost::system::error_code> joiner;

    void drop_waiters(asio::execution_context& context) override;

    // Records how the body ended (`e`: what escaped it, if anything) and
    // wakes the joiner.
    void finish(std::exception_ptr e);
    void cancel_waiter(std::uint64_t id);

protected:
    // Under the mutex: the outcome is the body's value, or `error`.
    virtual void settle_value() = 0;
    virtual void settle_error(JoinError error) = 0;
};

template <class T>
class TaskState final : public TaskCore {
public:
    using TaskCore::TaskCore;

    // The body's value, kept here until it becomes the outcome.
    carried_t<T> value;
    std::optional<JoinResult<T>> outcome;

private:
    void settle_value() override {
        if constexpr (std::is_void_v<T>) outcome.emplace();
        else outcome.emplace(std::move(*value));
    }
    void settle_error(JoinError error) override { outcome.emplace(std::unexpected(std::move(error))); }
};

// Asks the task to stop at its current or next suspension (see JoinHandle::abort).
void request_abort(const std::shared_ptr<TaskCore>& state);

// Spawns `body` (which leaves its value in the state) on the state's strand,
// with the state's abort signal.
void start_task(std::shared_ptr<TaskCore> state, Awaitable<void> body);

// Returns once the task has finished. Cancelling the awaiting coroutine ends
// it with operation_aborted and leaves the task running.
Awaitable<void> wait_finished(std::shared_ptr<TaskCore> state);

}  // namespace detail

template <class T>
class JoinHandle {
public:
    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

    // Requests cancellation: the task's current (or next) suspension ends with
    // operation_aborted. No effect on a task that has finished. Thread-safe.
    void abort() const { detail::request_abort(state_); }

    bool is_finished() const {
        std::lock_guard lock(state_->mutex);
        return state_->finished;
    }

    bool valid() const { return state_ != nullptr; }

    // Awaits the task's outcome. Call once per task. Cancelling the awaiting
    // coroutine leaves the task running.
    Awaitable<JoinResult<T>> join();

private:
    std::shared_ptr<detail::TaskState<T>> state_;
};

// Outside the class, so that it is not inline: the handles instantiated
// elsewhere (below) are not compiled again here.
template <class T>
Awaitable<JoinResult<T>> JoinHandle<T>::join() {
    auto state = state_;
    co_await detail::wait_finished(state);
    std::lock_guard lock(state->mutex);
    if (state->joined || !state->outcome) co_return std::unexpected(JoinError::failed("task already joined"));
    state->joined = true;
    co_return std::move(*state->outcome);
}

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
    if constexpr (std::is_void_v<T>) detail::start_task(state, std::move(body));
    else detail::start_task(state, detail::keep_result(std::move(body), state->value));
    return JoinHandle<T>(std::move(state));
}

// Starts `body` on its own strand over `ex`.
template <class T>
JoinHandle<T> spawn(Executor ex, Awaitable<T> body) {
    return spawn_on(task_strand(ex), std::move(body));
}

// The tasks most components spawn (no value, or a Result<void>): their states,
// handles and spawns are compiled once, in task.cpp.
namespace detail {
extern template class TaskState<void>;
extern template class TaskState<Result<void>>;
extern template Awaitable<void> keep_result<Result<void>>(Awaitable<Result<void>>, carried_t<Result<void>>&);
}  // namespace detail
extern template class JoinHandle<void>;
extern template class JoinHandle<Result<void>>;
extern template JoinHandle<void> spawn_on<void>(asio::strand<Executor>, Awaitable<void>);
extern template JoinHandle<Result<void>> spawn_on<Result<void>>(asio::strand<Executor>, Awaitable<Result<void>>);
extern template JoinHandle<void> spawn<void>(Executor, Awaitable<void>);
extern template JoinHandle<Result<void>> spawn<Result<void>>(Executor, Awaitable<Result<void>>);

}  // namespace base::async
