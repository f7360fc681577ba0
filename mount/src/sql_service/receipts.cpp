/*
 * Classifies each new receipt, drops the oldest of its kind while that kind is at its bound, then
 * appends it, so one deque keeps arrival order under two separate limits. Adding and both readers
 * lock the same mutex, and a snapshot is a copy that later additions cannot change.
 */
#include "mount/src/sql_service/receipts.hpp"

#include <algorithm>

namespace voduzo::sql_service {

bool receipt_is_verified(const boost::json::value& receipt) {
    if (!receipt.is_object()) return false;
    const auto* verified = receipt.get_object().if_contains("verified");
    return verified && verified->is_bool() && verified->get_bool();
}

void retain_cleanup_receipt(RetainedReceipts& store, boost::json::value receipt) {
    std::lock_guard lock(store.mutex_);
    auto& receipts = store.receipts_;
    const bool verified = receipt_is_verified(receipt);
    const std::size_t bound = verified ? kVerifiedReceiptsKept : kUnverifiedReceiptsKept;
    auto same_kind = [verified](const boost::json::value& r) { return receipt_is_verified(r) == verified; };
    // Only receipts of the new one's kind are counted, so a third verified receipt evicts the
    // oldest verified one and no unverified one. Both bounds are above zero, so find_if has a
    // match whenever the loop runs.
    while (static_cast<std::size_t>(std::count_if(receipts.begin(), receipts.end(), same_kind)) >= bound) {
        receipts.erase(std::find_if(receipts.begin(), receipts.end(), same_kind));
        if (!verified) ++store.dropped_unverified_;
    }
    receipts.push_back(std::move(receipt));
}

std::vector<boost::json::value> RetainedReceipts::snapshot() const {
    std::lock_guard lock(mutex_);
    return {receipts_.begin(), receipts_.end()};
}

std::size_t RetainedReceipts::dropped_unverified() const {
    std::lock_guard lock(mutex_);
    return dropped_unverified_;
}

}  // namespace voduzo::sql_service
