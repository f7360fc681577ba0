#include "base/async/deadline.hpp"

#include "base/async/select.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>

namespace base::async {

BoxedError timed_out_error(std::string message) { return box<IoError>(IoErrorKind::TimedOut, std::move(message)); }

namespace detail {

namespace {

// How a race of `op` against the other side ended, from the two exceptions.
bool op_finished(const std::exception_ptr& op_error, const std::exception_ptr& other_error) {
    if (!op_error) return true;
    if (!is_cancellation(op_error)) std::rethrow_exception(op_error);
    if (!other_error) return false;
    throw_aborted();
}

}  // namespace

Awaitable<bool> race_finished(Awaitable<void> op, Awaitable<void> stop) {
    // Built apart from the co_await (GCC 12 mishandles some temporaries there).
    auto race = race_two(std::move(op), std::move(stop));
    auto ended = co_await std::move(race);
    co_return op_finished(ended.a_error, ended.b_error);
}

Awaitable<bool> race_finished_by(Awaitable<void> op, Clock& clock, TimePoint deadline) {
    auto ex = co_await asio::this_coro::executor;
    // The sleep completes on this coroutine's executor (an operation of a
    // group that names none would complete on the system executor's threads).
    auto race = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                        asio::bind_executor(ex, deadline_sleep(clock, deadline)))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto [order, op_error, sleep_error] = co_await std::move(race);
    (void)order;
    if (!op_error) co_return true;
    if (!is_cancellation(op_error)) std::rethrow_exception(op_error);
    if (!sleep_error) co_return false;
    throw_aborted();
}

}  // namespace detail

}  // namespace base::async
