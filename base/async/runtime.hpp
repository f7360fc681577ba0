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
#include <chrono>
#include <exception>
#include <functional>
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

namespace detail {
// Runs `job` on the blocking pool and resumes the caller on its own executor
// once it has returned. Compiled once: spawn_blocking's job is a call of
// the caller's function through references into the caller's frame.
Awaitable<void> run_blocking(std::function<void()> job);
}  // namespace detail

// Runs `f()` on the blocking pool and resumes the caller on its own executor
// with the result; an exception thrown by `f` is rethrown in the caller. The
// call itself is not interrupted by cancellation, and the caller's executor is
// kept busy (an io_context does not run out of work) until it returns.
template <class F>
auto spawn_blocking(F f) -> Awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    detail::carried_t<R> result;
    std::exception_ptr error;
    // Built apart from the co_await: GCC 12 destroys capturing lambda
    // temporaries of a co_await expression twice.
    auto run = detail::run_blocking([&f, &result, &error] {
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
    });
    co_await std::move(run);
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

class Runtime {
public:
    struct Options {
        // 0: one per hardware thread.
        unsigned worker_threads = 0;
        // A runtime of one thread whose work comes in quick exchanges with
        // other processes: how long its thread, finding nothing to run, keeps
        // looking for the next completion before it sleeps (0: it sleeps at
        // once). On a virtual machine a sleep and the wake-up after it cost
        // tens of microseconds, more than a loopback peer takes to answer;
        // the looking turns itself off while it finds nothing (see
        // IdleLook in base/async/idle_look.hpp). Ignored with more than one
        // thread.
        std::chrono::microseconds idle_spin{0};
        // How long such a look lasts while a peer owes one of the runtime's
        // connections an answer (AnswerDue in base/async/answer_due.hpp),
        // with misses of its own (see IdleLook); 0: the idle_spin look.
        std::chrono::microseconds answer_spin{0};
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
        if constexpr (std::is_void_v<T>) {
            run_to_end(std::move(body));
        } else {
            detail::carried_t<T> value;
            run_to_end(detail::keep_result(std::move(body), value));
            return std::move(*value);
        }
    }

    // Stops the I/O threads and joins them. Idempotent.
    void shutdown();

private:
    // block_on for any result type, compiled once.
    void run_to_end(Awaitable<void> body);

    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

}  // namespace base::async
