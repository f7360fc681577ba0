/*
 * Settles who gets a permit or an error among queued waiters. Release, cancellation and close take
 * waiters out of the list under the state's mutex and complete them after unlocking, so a waiter
 * is completed by whichever of them removes it first. The coroutine wrappers turn that completion
 * into a permit or SemaphoreClosed.
 */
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
        // Finds nothing if release() or close() took this waiter first; its completion then stands
        // and no abort is sent.
        h = waiters.take(id);
    }
    if (h) complete_later(std::move(*h), boost::system::error_code(asio::error::operation_aborted), SemaphorePermit{});
}

void SemaphoreState::release(std::size_t n) {
    if (n == 0) return;
    std::optional<Waiter<boost::system::error_code, SemaphorePermit>> h;
    std::vector<Waiter<boost::system::error_code, SemaphorePermit>> more;
    {
        std::lock_guard lock(mutex);
        h = waiters.take_front();
        // With two waiters, release(3) takes one into `h`, leaves 2, moves the other into `more`
        // and adds the remaining 1 to the pool.
        if (!h) {
            available += n;
        } else {
            // One each to the waiters after the first, as long as permits last.
            std::size_t left = n - 1;
            for (; left > 0 && !waiters.empty(); --left) more.push_back(std::move(*waiters.take_front()));
            available += left;
        }
    }
    // A permit travels with each completion: if its waiter is destroyed
    // before it runs, the permit comes back here.
    if (!h) return;
    // Permits are built outside the lock, since destroying one calls release(), which locks this
    // same non-recursive mutex.
    complete_later(std::move(*h), boost::system::error_code(), SemaphorePermit(shared_from_this()));
    for (auto& w : more) complete_later(std::move(w), boost::system::error_code(), SemaphorePermit(shared_from_this()));
}

void SemaphoreState::close() {
    std::vector<Waiter<boost::system::error_code, SemaphorePermit>> woken;
    {
        std::lock_guard lock(mutex);
        // Set in the same locked step that empties the list, so an acquire is either woken here or
        // sees `closed`.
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
    // Cancellation surfaces as an exception from the co_await above, so an empty permit here means
    // closed.
    if (!permit) co_return std::unexpected(SemaphoreClosed{});
    co_return permit;
}

Awaitable<MutexGuard> Mutex::lock() { co_return MutexGuard(co_await permits_.acquire()); }

}  // namespace base::async
