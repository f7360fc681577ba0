#include "base/async/runtime.hpp"

#include <algorithm>

namespace base::async {

asio::thread_pool& blocking_pool() {
    static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
    return pool;
}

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
}

}  // namespace base::async
