/*
 * Runs a task from spawn to join around one shared TaskCore. start_task spawns run_task on the
 * task's strand, and its completion handler calls finish, which records the outcome and wakes the
 * joiner queued by wait_finished. The flags are read and written under the mutex, while the abort
 * signal is emitted only on the strand.
 */
#include "base/async/task.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

namespace base::async {

std::string JoinError::display() const { return message_; }

std::string JoinError::debug() const {
    return std::string("JoinError { kind: ") + (is_aborted() ? "Aborted" : "Failed") +
           ", message: " + debug_quote(message_) + " }";
}

// These pair with the extern template declarations in the header; without one of them, sources
// using that type have no definition to link against.
template class JoinHandle<void>;
template class JoinHandle<Result<void>>;
template JoinHandle<void> spawn_on<void>(asio::strand<Executor>, Awaitable<void>);
template JoinHandle<Result<void>> spawn_on<Result<void>>(asio::strand<Executor>, Awaitable<Result<void>>);
template JoinHandle<void> spawn<void>(Executor, Awaitable<void>);
template JoinHandle<Result<void>> spawn<Result<void>>(Executor, Awaitable<Result<void>>);

}  // namespace base::async

namespace base::async::detail {

template class TaskState<void>;
template class TaskState<Result<void>>;
template Awaitable<void> keep_result<Result<void>>(Awaitable<Result<void>>, carried_t<Result<void>>&);

void TaskCore::drop_waiters(asio::execution_context& context) { drop_waiters_of(mutex, joiner, context); }

// Rethrowing gives access to the exception's type. `e` must not be null, which finish() ensures by
// testing it first.
std::string describe_exception(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

void TaskCore::finish(std::exception_ptr e) {
    std::optional<Waiter<boost::system::error_code>> h;
    {
        std::lock_guard lock(mutex);
        if (!e) {
            // A body that returns normally keeps its value even if an abort was requested. A
            // cancellation nobody requested through abort counts as a failure.
            settle_value();
        } else if (abort_requested && is_cancellation(e)) {
            settle_error(JoinError::aborted());
        } else {
            settle_error(JoinError::failed(describe_exception(e)));
        }
        // Shares the lock with taking the joiner, so wait_finished either sees the flag or has its
        // waiter taken here.
        finished = true;
        h = joiner.take_front();
    }
    if (h) complete_later(std::move(*h), boost::system::error_code());
}

void TaskCore::cancel_waiter(std::uint64_t id) {
    std::optional<Waiter<boost::system::error_code>> h;
    {
        std::lock_guard lock(mutex);
        h = joiner.take(id);
    }
    if (h) complete_later(std::move(*h), boost::system::error_code(asio::error::operation_aborted));
}

void request_abort(const std::shared_ptr<TaskCore>& state) {
    {
        std::lock_guard lock(state->mutex);
        // Repeated aborts stop here, so the signal is emitted at most once per task.
        if (state->finished || state->abort_requested) return;
        state->abort_requested = true;
    }
    // The signal isn't thread-safe and the caller may be on any thread, so emission goes through
    // the strand. The captured pointer keeps the state alive until then.
    asio::post(state->strand, [s = state] { s->signal.emit(asio::cancellation_type::terminal); });
}

namespace {

Awaitable<void> run_task(std::shared_ptr<TaskCore> state, Awaitable<void> body) {
    // co_spawn may start a coroutine inline inside spawn(); the body always
    // starts later, as a separate step on the task's strand.
    co_await asio::post(state->strand, asio::use_awaitable);
    {
        std::lock_guard lock(state->mutex);
        // Catches an abort requested before the body began, so none of the body runs. The lock
        // ends with this block, before the body is awaited and before finish() needs it.
        if (state->abort_requested) throw_aborted();
    }
    co_await std::move(body);
}

}  // namespace

void start_task(std::shared_ptr<TaskCore> state, Awaitable<void> body) {
    auto strand = state->strand;
    auto slot = state->signal.slot();
    // The completion handler owns a reference to the state, which lets a task outlive its dropped
    // JoinHandle.
    asio::co_spawn(
        std::move(strand), run_task(state, std::move(body)),
        asio::bind_cancellation_slot(std::move(slot), [state](std::exception_ptr e) { state->finish(std::move(e)); }));
}

Awaitable<void> wait_finished(std::shared_ptr<TaskCore> state) {
    // Built apart from the co_await: GCC 12 destroys capturing lambda
    // temporaries of a co_await expression twice.
    auto wait = asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        [state](auto handler) {
            auto h = Waiter<boost::system::error_code>::make(std::move(handler));
            std::unique_lock lock(state->mutex);
            // Checked under the lock that also covers add(), otherwise a finish() in between would
            // leave the waiter queued with nobody to wake it.
            if (state->finished) {
                lock.unlock();
                complete_later(std::move(h), boost::system::error_code());
                return;
            }
            state->joiner.add(std::move(h), state);
        },
        asio::use_awaitable);
    co_await std::move(wait);
}

}  // namespace base::async::detail
