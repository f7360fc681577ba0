#pragma once
// Common names of the async toolkit: coroutines are Boost.Asio awaitables on an
// any_io_executor. Cancellation follows Asio: an awaited operation that is
// cancelled (task abort, deadline) ends with operation_aborted, which unwinds
// the coroutine; spawn()/join() turn that into an outcome value at the edge.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <optional>
#include <type_traits>
#include <variant>

namespace base::async {

namespace asio = boost::asio;

using Executor = asio::any_io_executor;

template <class T = void>
using Awaitable = asio::awaitable<T>;

// Lets other ready work on this executor run before continuing.
Awaitable<void> yield_now();

// Whether an exception is the operation_aborted that cancellation raises.
bool is_cancellation(const std::exception_ptr& e);

[[noreturn]] inline void throw_aborted() { throw boost::system::system_error(asio::error::operation_aborted); }

namespace detail {

// A default-constructible holder for a coroutine's result, so that it can pass
// through co_spawn (whose completion needs a default value) for any T.
template <class T>
struct Carried {
    using type = std::optional<T>;
};
template <>
struct Carried<void> {
    using type = std::optional<std::monostate>;
};
template <class T>
using carried_t = typename Carried<T>::type;

template <class T>
Awaitable<carried_t<T>> carry(Awaitable<T> op) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(op);
        co_return std::monostate{};
    } else {
        co_return co_await std::move(op);
    }
}

// Runs `op` and keeps its value in `out`, for machinery that is compiled once
// for Awaitable<void> (a race, a spawn, a blocking wait) rather than once per
// result type. `out` must outlive the run.
template <class T>
Awaitable<void> keep_result(Awaitable<T> op, carried_t<T>& out) {
    out.emplace(co_await std::move(op));
}
// The same for an operation without a value: `out` holds a value once it
// has finished.
Awaitable<void> keep_result(Awaitable<void> op, carried_t<void>& out);

}  // namespace detail

}  // namespace base::async
