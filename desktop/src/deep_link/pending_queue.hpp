#pragma once
// A queue of pending launches that deep links park for the Mount
// application until it takes them: at most 16 records in arrival order,
// an equal record never queued twice, and a full queue refusing the new
// record (never dropping an old one). Records never expire; nothing is kept
// across runs. Any thread: one mutex guards the records, held only for the
// checks and the append, or for moving the records out.

#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quovanta_lib::pending {

inline constexpr std::size_t kMaxPendingLaunches = 16;

// Which comes first when a record arrives: the capacity check (a duplicate
// arriving at a full queue is refused) or the duplicate check (it is
// accepted silently).
enum class FullCheck { BeforeDuplicate, AfterDuplicate };

template <class Record>
class Queue {
public:
    Queue(FullCheck order, std::string_view full_message) : order_(order), full_message_(full_message) {}
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // Queues `record` at the tail; success also when an equal one is
    // queued already (nothing added), the full message when 16 are queued.
    std::expected<void, std::string> add(Record record) {
        std::lock_guard lock(mutex_);
        const bool full = records_.size() >= kMaxPendingLaunches;
        if (order_ == FullCheck::BeforeDuplicate && full) return std::unexpected(std::string(full_message_));
        for (const auto& queued : records_)
            if (queued == record) return {};
        if (full) return std::unexpected(std::string(full_message_));
        records_.push_back(std::move(record));
        return {};
    }

    // Moves every queued record out, oldest first; the queue is then empty.
    std::vector<Record> take() {
        std::vector<Record> taken;
        std::lock_guard lock(mutex_);
        taken.reserve(records_.size());
        for (auto& record : records_) taken.push_back(std::move(record));
        records_.clear();
        return taken;
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return records_.size();
    }

private:
    const FullCheck order_;
    const std::string_view full_message_;
    mutable std::mutex mutex_;
    std::deque<Record> records_;
};

}  // namespace quovanta_lib::pending
