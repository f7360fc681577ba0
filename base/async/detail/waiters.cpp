/*
 * Keeps weak references to the owners of suspended waiters, per execution context, and at shutdown
 * has those still alive drop their waiters on it.
 */
#include "base/async/detail/waiters.hpp"

namespace base::async::detail {

// Defined here, so that the owners' and the registry's virtual tables are
// emitted once.
WaiterOwner::~WaiterOwner() = default;

void WaiterRegistry::add(std::weak_ptr<WaiterOwner> owner) {
    std::lock_guard lock(mutex_);
    if (owners_.size() >= prune_at_) {
        std::erase_if(owners_, [](const auto& w) { return w.expired(); });
        // Twice the survivors, at least 64: 100 left gives 200, 10 left gives 64, so sweeps stay
        // rare.
        prune_at_ = std::max<std::size_t>(64, owners_.size() * 2);
    }
    owners_.push_back(std::move(owner));
}

void WaiterRegistry::shutdown() {
    std::vector<std::weak_ptr<WaiterOwner>> owners;
    {
        std::lock_guard lock(mutex_);
        // Emptied under the lock but walked outside it: WaiterList::add reaches add() with the
        // owner's mutex held, so calling drop_waiters under mutex_ would reverse the lock order.
        owners.swap(owners_);
    }
    for (auto& w : owners) {
        if (auto owner = w.lock()) owner->drop_waiters(context());
    }
}

template struct Waiter<boost::system::error_code>;
template class WaiterList<boost::system::error_code>;
template void complete_later<boost::system::error_code>(Waiter<boost::system::error_code>, boost::system::error_code&&);
template void drop_waiters_of<boost::system::error_code>(std::mutex&, WaiterList<boost::system::error_code>&,
                                                         asio::execution_context&);

}  // namespace base::async::detail
