#include "base/async/runtime.hpp"

#include <algorithm>
#include <atomic>

namespace base::async {

asio::thread_pool& blocking_pool() {
    static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
    return pool;
}

namespace detail {

namespace {
std::atomic<unsigned> hand_offs_under_way{0};
// This thread's own hand-offs: a completion that ran inline within one must
// not wait for it.
thread_local unsigned hand_offs_here = 0;
}  // namespace

HandOff::HandOff() {
    hand_offs_under_way.fetch_add(1);
    ++hand_offs_here;
}
HandOff::~HandOff() {
    --hand_offs_here;
    hand_offs_under_way.fetch_sub(1);
}

void HandOff::wait_for_none() {
    while (hand_offs_under_way.load() > hand_offs_here) std::this_thread::yield();
}

}  // namespace detail

Runtime::Runtime(Options options) : context_(), guard_(asio::make_work_guard(context_)) {
    unsigned n =
        options.worker_threads != 0 ? options.worker_threads : std::max(1u, std::thread::hardware_concurrency());
    threads_.reserve(n);
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { context_.run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
    guard_.reset();
    context_.stop();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    threads_.clear();
    // A blocking job whose result has just resumed a task may still hold a
    // copy of this context's executor.
    detail::HandOff::wait_for_none();
}

}  // namespace base::async
