/*
 * Small non-template coroutine helpers: giving up a turn, telling cancellation from other
 * failures, and recording that a valueless operation finished.
 */
#include "base/async/core.hpp"

namespace base::async {

Awaitable<void> yield_now() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

bool is_cancellation(const std::exception_ptr& e) {
    if (!e) return false;
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
        return err.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

namespace detail {

Awaitable<void> keep_result(Awaitable<void> op, carried_t<void>& out) {
    co_await std::move(op);
    // Reached only if op did not throw, so an empty out means it never finished.
    out.emplace();
}

}  // namespace detail

}  // namespace base::async
