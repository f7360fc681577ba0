/*
 * Lets equal range reads share one host read. join_or_register makes the first caller the leader
 * and gives later ones a receiver on the same watch channel; publish_result or abandon_leader then
 * removes the entry and sends the outcome. The table's mutex guards the map and the join counts,
 * and completed_ keeps a leader from ending its entry twice.
 */
#include "mount/src/filesystem/range_reads/in_flight.hpp"

#include <functional>

namespace voduzo::filesystem::range_reads {

std::size_t RangeKeyHash::operator()(const RangeKey& key) const noexcept {
    std::size_t h = std::hash<std::string>{}(key.path);
    h ^= std::hash<std::uint64_t>{}(key.offset) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<std::uint32_t>{}(key.length) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

// The source is left with a null table, so its destructor does nothing. join_or_register depends
// on this: it moves a temporary leader into the variant while holding the mutex, and abandoning
// that temporary would lock the same mutex again.
RangeReadLeader::RangeReadLeader(RangeReadLeader&& other) noexcept
    : key_(std::move(other.key_)),
      table_(std::exchange(other.table_, nullptr)),
      sender_(std::move(other.sender_)),
      completed_(std::exchange(other.completed_, true)) {}

RangeReadLeader::~RangeReadLeader() {
    if (table_) abandon_leader(*this);
}

std::size_t InFlightRangeReads::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

RangeJoin join_or_register(InFlightRangeReads& table, const RangeKey& key) {
    std::lock_guard lock(table.mutex_);
    if (auto at = table.entries_.find(key); at != table.entries_.end()) {
        ++at->second.joined;
        return JoinedRead{at->second.receiver};
    }
    // Checked after the lookup, so with 256 entries an equal key still joins and only a new key
    // goes untracked.
    if (table.entries_.size() >= kMaxInFlight) return UntrackedRead{};
    auto [sender, receiver] = base::async::watch<SharedSlot>(std::nullopt);
    table.entries_.emplace(key, InFlightRangeReads::Entry{std::move(receiver), 0});
    return RangeReadLeader(key, table, std::move(sender));
}

void publish_result(RangeReadLeader& leader, const RangeResult& result) {
    if (!leader.table_ || leader.completed_) return;
    auto& table = *leader.table_;
    std::lock_guard lock(table.mutex_);
    // Counted and erased under one lock, so no reader can join between the count and the send; a
    // later equal read registers anew.
    std::size_t joined = 0;
    if (auto at = table.entries_.find(leader.key_); at != table.entries_.end()) {
        joined = at->second.joined;
        table.entries_.erase(at);
    }
    leader.completed_ = true;
    if (joined == 0) return;
    if (result) leader.sender_.send(SharedRangeResult(std::make_shared<const Bytes>(*result)));
    else leader.sender_.send(SharedRangeResult(result.error()));
}

void abandon_leader(RangeReadLeader& leader) {
    if (!leader.table_ || leader.completed_) return;
    auto& table = *leader.table_;
    std::lock_guard lock(table.mutex_);
    table.entries_.erase(leader.key_);
    leader.completed_ = true;
    leader.sender_.send(SharedRangeResult(errors::STATUS_UNEXPECTED_NETWORK_ERROR));
}

}  // namespace voduzo::filesystem::range_reads
