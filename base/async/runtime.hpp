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
#include <boost/asio/execution.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cassert>
#include <future>
#include <thread>
#include <type_traits>
#include <vector>

namespace base::async {

// The shared pool that runs blocking work; started on first use.
asio::thread_pool& blocking_pool();

namespace detail {

// Marks a blocking-pool job that is handing its result back: from just before
// the hand-off until the job has let go of its copies of the caller's
// executor. The caller may resume, and destroy its runtime, before that; a
// runtime therefore waits for every such job before its context goes.
class HandOff {
public:
    HandOff();
    ~HandOff();
    HandOff(const HandOff&) = delete;
    HandOff& operator=(const HandOff&) = delete;

    // Returns once no job is between those two points (a short wait: the
    // window is the hand-off itself).
    static void wait_for_none();
};

}  // namespace detail

// Runs `f()` on the blocking pool and resumes the caller on its own executor
// with the result; an exception thrown by `f` is rethrown in the caller. The
// call itself is not interrupted by cancellation, and the caller's executor is
// kept busy (an io_context does not run out of work) until it returns.
template <class F>
auto spawn_blocking(F f) -> Awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    using Carried = detail::carried_t<R>;
    // Built apart from the co_await: GCC 12 destroys capturing lambda
    // temporaries of a co_await expression twice.
    auto wait = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Carried)>(
        [f = std::move(f)](auto handler) mutable {
            auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
            asio::post(blocking_pool(), [f = std::move(f), handler = std::move(handler), work]() mutable {
                std::exception_ptr error;
                Carried result;
                try {
                    if constexpr (std::is_void_v<R>) {
                        f();
                        result.emplace();
                    } else {
                        result.emplace(f());
                    }
                } catch (...) {
                    error = std::current_exception();
                }
                // The work guard travels with the completion and ends on the
                // caller's executor: released here, it could outlive the context
                // the caller may destroy as soon as it has resumed. The copy used
                // to hand it over goes before `hand_off` ends, which a runtime
                // waits for before its context goes.
                detail::HandOff hand_off;
                auto target = asio::prefer(work, asio::execution::outstanding_work.untracked);
                asio::dispatch(target,
                               [handler = std::move(handler), error, result = std::move(result),
                                work = std::move(work)]() mutable { std::move(handler)(error, std::move(result)); });
            });
        },
        asio::use_awaitable);
    Carried out = co_await std::move(wait);
    if constexpr (!std::is_void_v<R>) co_return std::move(*out);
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
        assert(!context_.get_executor().running_in_this_thread() && "block_on from a runtime thread deadlocks");
        std::promise<detail::carried_t<T>> promise;
        auto future = promise.get_future();
        asio::co_spawn(detail::continuation_strand(executor()), detail::carry(std::move(body)),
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
