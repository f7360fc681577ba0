#pragma once
// The process's asynchronous runtime: one io_context served by N threads, plus a
// separate pool for blocking work (name resolution, file I/O, CPU-heavy jobs) so
// it never stalls the I/O threads.
//
//   base::async::Runtime rt({.worker_threads = 4});
//   int n = rt.block_on(compute());                     // from synchronous code
//   auto h = rt.spawn(serve());                         // a task with a JoinHandle
//   auto v = co_await base::async::spawn_blocking([] { return read_file(); });

#include "base/async/core.hpp"
#include "base/async/task.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <future>
#include <thread>
#include <type_traits>
#include <vector>

namespace base::async {

// The shared pool that runs blocking work; started on first use.
asio::thread_pool& blocking_pool();

// Runs `f()` on the blocking pool and resumes the caller on its own executor
// with the result. The call itself is not interrupted by cancellation.
template <class F>
auto spawn_blocking(F f) -> Awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        // Built apart from the co_await: GCC 12 destroys capturing lambda
        // temporaries of a co_await expression twice.
        auto wait = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [f = std::move(f)](auto handler) mutable {
                asio::post(blocking_pool(), [f = std::move(f), handler = std::move(handler)]() mutable {
                    f();
                    auto ex = asio::get_associated_executor(handler);
                    asio::dispatch(ex, std::move(handler));
                });
            },
            asio::use_awaitable);
        co_await std::move(wait);
    } else {
        // Built apart from the co_await: GCC 12 destroys capturing lambda
        // temporaries of a co_await expression twice.
        auto wait = asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
            [f = std::move(f)](auto handler) mutable {
                asio::post(blocking_pool(), [f = std::move(f), handler = std::move(handler)]() mutable {
                    R result = f();
                    auto ex = asio::get_associated_executor(handler);
                    asio::dispatch(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
                        std::move(handler)(std::move(result));
                    });
                });
            },
            asio::use_awaitable);
        co_return co_await std::move(wait);
    }
}

class Runtime {
public:
    struct Options {
        // 0: one per hardware thread.
        unsigned worker_threads = 0;
    };

    Runtime() : Runtime(Options{}) {}
    explicit Runtime(Options options);
    // Stops the threads. Tasks still suspended are destroyed with the context.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Executor executor() { return context_.get_executor(); }
    asio::io_context& context() { return context_; }

    template <class T>
    JoinHandle<T> spawn(Awaitable<T> body) {
        return async::spawn(executor(), std::move(body));
    }

    // Runs `body` on the runtime and waits for it on the calling thread, which
    // must not be one of the runtime's own threads. An exception that escapes
    // `body` is rethrown here.
    template <class T>
    T block_on(Awaitable<T> body) {
        std::promise<detail::carried_t<T>> promise;
        auto future = promise.get_future();
        asio::co_spawn(asio::make_strand(executor()), detail::carry(std::move(body)),
                       [&promise](std::exception_ptr e, detail::carried_t<T> value) {
                           if (e) promise.set_exception(e);
                           else promise.set_value(std::move(value));
                       });
        auto value = future.get();
        if constexpr (!std::is_void_v<T>) return std::move(*value);
    }

    // Stops the I/O threads and joins them. Idempotent.
    void shutdown();

private:
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

}  // namespace base::async
