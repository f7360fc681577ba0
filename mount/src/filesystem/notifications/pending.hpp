#pragma once
// The mount's queue of change notifications waiting for delivery to Windows,
// the destination refresh that fills it after another program changed host
// content the drive shows (a library copy, say), and the delivery that the
// adapter's notification timer runs every second. A notification is offered
// once: delivered or not, it then leaves the queue, so that one the kernel
// cannot take is not retried and logged forever.

#include "platform/src/volume/file_system.hpp"

#include "base/async/clock.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voduzo::filesystem::notifications {

inline constexpr std::string_view kLogTarget = "voduzo::filesystem::notifications";

inline constexpr std::uint32_t kChangeAttributes = 0x04;  // FILE_NOTIFY_CHANGE_ATTRIBUTES
inline constexpr std::uint32_t kChangeSize = 0x08;        // FILE_NOTIFY_CHANGE_SIZE
inline constexpr std::uint32_t kChangeLastWrite = 0x10;   // FILE_NOTIFY_CHANGE_LAST_WRITE
inline constexpr std::uint32_t kActionModified = 3;       // FILE_ACTION_MODIFIED

struct PendingNotification {
    std::string path;  // relative to the volume root, backslash separated
    std::uint32_t filter = 0;
    std::uint32_t action = 0;
    friend bool operator==(const PendingNotification&, const PendingNotification&) = default;
};

// Shared by the drive context, the refresh handles and the delivery step.
class PendingNotificationQueue {
public:
    // Queues unless an equal entry is already queued; true when added.
    bool push(PendingNotification notification);
    // A copy of every entry in queue order.
    std::vector<PendingNotification> snapshot() const;
    // Removes the delivered entries (equal ones).
    void acknowledge(const std::vector<PendingNotification>& delivered);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::vector<PendingNotification> queue_;
};

// The caches a refresh clears for one mount path, each under its own lock and
// never two at once; a step that cannot run (its cache is unavailable) answers
// false.
class RefreshCaches {
public:
    virtual ~RefreshCaches() = default;
    // Wakes the readers waiting on cache fills, moves the cache generation on,
    // drops the cached content of `remote` and below, and wakes the threads
    // waiting for a change of the content cache.
    virtual bool forget_content_under(std::string_view remote) = 0;
    // Drops the buffered source-member entries of `remote` and below.
    virtual bool forget_source_under(std::string_view remote) = 0;
    // Drops the cached metadata of `remote` and the listing of its parent.
    virtual bool forget_metadata(std::string_view remote) = 0;
    // Forgets the stored properties of the mount path (as the table holds it).
    virtual void forget_properties(std::string_view mount_remote_path) = 0;
};

// What the mount gives its pipe services to refresh a destination.
struct DestinationRefresh {
    std::vector<std::string> mount_remote_paths;  // the mount-path table's remote paths, in order
    std::shared_ptr<RefreshCaches> caches;
    std::shared_ptr<PendingNotificationQueue> queue;
};

// Clears every mount path's cached content and queues modified notifications
// for `destination` and its parent directory. Fails with "NTRESULT" when a
// cache is unavailable (the paths not yet handled stay cached, nothing is
// queued), and with "Destination refresh queue is unavailable" when the queue is
// missing.
std::expected<void, std::string> queue_destination_refresh(DestinationRefresh& refresh, std::string_view destination);

// The notifications still pending, or nothing when there are none.
std::optional<std::vector<PendingNotification>> pending_for_retry(const PendingNotificationQueue& queue);

// Queues the notifications in order, each unless an equal one is queued.
void flush_queued(PendingNotificationQueue& queue, std::vector<PendingNotification> notifications);

// The longest drive path a notification can carry, in UTF-16 units.
inline constexpr std::size_t kMaxNotificationPathUnits = 1024;

// One delivery of the pending notifications to `sink`: when the sink opens a
// batch, every pending notification is offered once and then leaves the
// queue. One that cannot be delivered (its path is too long for a
// notification, or the sink refuses it) is dropped with one warning, never
// offered again. When the sink refuses the batch nothing leaves the queue.
void deliver_pending(PendingNotificationQueue& queue, platform::volume::NotificationSink& sink);

}  // namespace voduzo::filesystem::notifications
