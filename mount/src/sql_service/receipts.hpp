#pragma once
// The retained cleanup receipts of SQL connections: a small list kept for the
// mount's stop and the command pipe, oldest first.
//
// Receipts that show a failed or unknown cleanup ("verified" not true) are the
// evidence the stop tells the user to inspect, so they are kept before the
// others: at most 2 verified receipts (the newest) and at most 16 unverified
// ones (the newest); an unverified receipt is dropped only when 16 newer
// unverified ones are held, and those drops are counted for the report.

#include <boost/json/value.hpp>

#include <cstddef>
#include <deque>
#include <mutex>
#include <vector>

namespace voduzo::sql_service {

inline constexpr std::size_t kVerifiedReceiptsKept = 2;
inline constexpr std::size_t kUnverifiedReceiptsKept = 16;

// A receipt counts as verified only when its "verified" member is JSON true.
bool receipt_is_verified(const boost::json::value& receipt);

class RetainedReceipts;

// Adds one receipt to the store (an SQL connection, after its session ended).
void retain_cleanup_receipt(RetainedReceipts& store, boost::json::value receipt);

class RetainedReceipts {
public:
    // Every receipt, oldest first.
    std::vector<boost::json::value> snapshot() const;
    // How many unverified receipts were dropped to keep the bound.
    std::size_t dropped_unverified() const;

private:
    friend void retain_cleanup_receipt(RetainedReceipts& store, boost::json::value receipt);
    mutable std::mutex mutex_;
    std::deque<boost::json::value> receipts_;
    std::size_t dropped_unverified_ = 0;
};

}  // namespace voduzo::sql_service
