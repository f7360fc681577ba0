#pragma once
// The table of ordinary range reads in progress: a second read of the same
// path, offset and length waits for the first and gets a copy of its bytes
// instead of asking the host again. At most kMaxInFlight reads are shared;
// beyond that reads still run, each on its own.

#include "mount/src/filesystem/errors/status.hpp"

#include "base/async/watch.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace voduzo::filesystem::range_reads {

using errors::NtStatus;
using Bytes = std::vector<std::uint8_t>;
using RangeResult = std::expected<Bytes, NtStatus>;

inline constexpr std::size_t kMaxInFlight = 256;

// Two reads are the same when all three are equal (the path byte for byte).
struct RangeKey {
    std::string path;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    friend bool operator==(const RangeKey&, const RangeKey&) = default;
};

struct RangeKeyHash {
    std::size_t operator()(const RangeKey& key) const noexcept;
};

// What the first read hands to the readers that joined it: one shared copy of
// the bytes, or the status it failed with.
using SharedRangeResult = std::variant<std::shared_ptr<const Bytes>, NtStatus>;
using SharedSlot = std::optional<SharedRangeResult>;

class InFlightRangeReads;

// Held by the read that registered a key. Publishing completes it; one that is
// discarded before (its read was abandoned) fails every joined reader with
// STATUS_UNEXPECTED_NETWORK_ERROR.
class RangeReadLeader {
public:
    RangeReadLeader(RangeKey key, InFlightRangeReads& table, base::async::WatchSender<SharedSlot> sender)
        : key_(std::move(key)), table_(&table), sender_(std::move(sender)) {}
    RangeReadLeader(RangeReadLeader&& other) noexcept;
    RangeReadLeader& operator=(RangeReadLeader&&) = delete;
    ~RangeReadLeader();

    const RangeKey& key() const { return key_; }

private:
    friend void publish_result(RangeReadLeader& leader, const RangeResult& result);
    friend void abandon_leader(RangeReadLeader& leader);

    RangeKey key_;
    InFlightRangeReads* table_;
    base::async::WatchSender<SharedSlot> sender_;
    bool completed_ = false;
};

struct JoinedRead {
    base::async::WatchReceiver<SharedSlot> receiver;
};
// The table was full: the read runs without an entry.
struct UntrackedRead {};

using RangeJoin = std::variant<RangeReadLeader, JoinedRead, UntrackedRead>;

class InFlightRangeReads {
public:
    std::size_t size() const;

private:
    friend RangeJoin join_or_register(InFlightRangeReads& table, const RangeKey& key);
    friend void publish_result(RangeReadLeader& leader, const RangeResult& result);
    friend void abandon_leader(RangeReadLeader& leader);

    struct Entry {
        base::async::WatchReceiver<SharedSlot> receiver;
        std::size_t joined = 0;
    };
    mutable std::mutex mutex_;
    std::unordered_map<RangeKey, Entry, RangeKeyHash> entries_;
};

// Joins a read of an equal key, else registers one (below kMaxInFlight
// entries), else answers untracked.
RangeJoin join_or_register(InFlightRangeReads& table, const RangeKey& key);
// Removes the leader's entry, marks it completed and hands the result to the
// joined readers (a shared copy of the bytes only when someone joined).
void publish_result(RangeReadLeader& leader, const RangeResult& result);
// Removes the entry of a leader that never published and fails its joined
// readers; nothing for a completed leader.
void abandon_leader(RangeReadLeader& leader);

}  // namespace voduzo::filesystem::range_reads
