#pragma once
// Waiting for the first of two operations: the other one is cancelled and its
// result (if any) dropped (first_of), or kept (first_ready). Used where the
// SQL service watches a signal beside a read, an accept or a task's end.

#include "base/async/core.hpp"
#include "base/async/select.hpp"

#include <exception>
#include <optional>
#include <variant>

namespace voduzo::sql_service {

// The toolkit's race of two operations (base/async/select.hpp).
using base::async::first_of;

// Waits for the first of two operations and cancels the other; a value the
// other one had already produced when it was cancelled is kept, so nothing
// taken from a queue is lost.
template <class A, class B>
struct BothReady {
    std::optional<A> first;
    std::optional<B> second;
};
template <class A, class B>
base::async::Awaitable<BothReady<A, B>> first_ready(base::async::Awaitable<A> a, base::async::Awaitable<B> b) {
    // The toolkit's race compiled once, with the values kept here.
    std::optional<A> value_a;
    std::optional<B> value_b;
    auto race = base::async::detail::race_two(base::async::detail::keep_result(std::move(a), value_a),
                                              base::async::detail::keep_result(std::move(b), value_b));
    auto [first, error_a, error_b] = co_await std::move(race);
    (void)first;
    if (error_a && !base::async::is_cancellation(error_a)) std::rethrow_exception(error_a);
    if (error_b && !base::async::is_cancellation(error_b)) std::rethrow_exception(error_b);
    if (error_a && error_b) base::async::throw_aborted();
    BothReady<A, B> out;
    if (!error_a) out.first = std::move(*value_a);
    if (!error_b) out.second = std::move(*value_b);
    co_return out;
}

// Ends when the watched boolean signal changes (or its senders are gone).
template <class Receiver>
base::async::Awaitable<bool> signal_changed(Receiver receiver) {
    (void)co_await receiver.changed();
    co_return true;
}

}  // namespace voduzo::sql_service
