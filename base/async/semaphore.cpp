#include "base/async/semaphore.hpp"

#include "base/async/mutex.hpp"

namespace base::async {

namespace detail {

template struct Waiter<boost::system::error_code, SemaphorePermit>;
template class WaiterList<boost::system::error_code, SemaphorePermit>;
template void complete_later<boost::system::error_code, SemaphorePermit>(
    Waiter<boost::system::error_code, SemaphorePermit>, boost::system::error_code&&, SemaphorePermit&&);
template std::uint64_t WaiterList<boost::system::error_code, SemaphorePermit>::add<SemaphoreState>(
    Waiter<boost::system::error_code, SemaphorePermit>, const std::shared_ptr<SemaphoreState>&);

void SemaphoreState::drop_waiters(asio::execution_context& context) { drop_waiters_of(mutex, waiters, context); }

void SemaphoreState::cancel_waiter(std::uint64_t id) {
    std::optional<Waiter<boost::system::error_code, SemaphorePermit>> h;
    {
        std::lock_guard lock(mutex);
        h = waiters.take(id);
    }
    if (h) complete_later(std::move(*h), boost::system::error_code(asio::error::operation_aborted), SemaphorePermit{});
}

void SemaphoreState::release() {
    std::optional<Waiter<boost::system::error_code, SemaphorePermit>> h;
    {
        std::lock_guard lock(mutex);
        h = waiters.take_front();
        if (!h) ++available;
    }
    // The permit travels with the completion: if the waiter is destroyed
    // before it runs, the permit comes back here.
    if (h) complete_later(std::move(*h), boost::system::error_code(), SemaphorePermit(shared_from_this()));
}

void SemaphoreState::close() {
    std::vector<Waiter<boost::system::error_code, SemaphorePermit>> woken;
    {
        std::lock_guard lock(mutex);
        closed = true;
        woken = waiters.take_all();
    }
    for (auto& h : woken) complete_later(std::move(h), boost::system::error_code(), SemaphorePermit{});
}

}  // namespace detail

Awaitable<SemaphorePermit> Semaphore::acquire() {
    auto wait = async_acquire(asio::use_awaitable);
    co_return co_await std::move(wait);
}

Awaitable<std::expected<SemaphorePermit, SemaphoreClosed>> Semaphore::acquire_or_closed() {
    auto permit = co_await acquire();
    if (!permit) co_return std::unexpected(SemaphoreClosed{});
    co_return permit;
}

Awaitable<MutexGuard> Mutex::lock() { co_return MutexGuard(co_await permits_.acquire()); }

}  // namespace base::async
