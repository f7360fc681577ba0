#include "mount/src/filesystem/notifications/pending.hpp"

#include "platform/src/volume/names.hpp"

#include "base/log/log.hpp"

#include <algorithm>

namespace voduzo::filesystem::notifications {

namespace {

std::string_view without_trailing_slashes(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return path;
}

std::string parent_of(std::string_view path) {
    const auto slash = path.rfind('\\');
    if (slash == std::string_view::npos || slash == 0) return "\\";
    return std::string(path.substr(0, slash));
}

}  // namespace

bool PendingNotificationQueue::push(PendingNotification notification) {
    std::lock_guard lock(mutex_);
    if (std::find(queue_.begin(), queue_.end(), notification) != queue_.end()) return false;
    queue_.push_back(std::move(notification));
    return true;
}

std::vector<PendingNotification> PendingNotificationQueue::snapshot() const {
    std::lock_guard lock(mutex_);
    return queue_;
}

void PendingNotificationQueue::acknowledge(const std::vector<PendingNotification>& delivered) {
    std::lock_guard lock(mutex_);
    std::erase_if(queue_, [&](const PendingNotification& queued) {
        return std::find(delivered.begin(), delivered.end(), queued) != delivered.end();
    });
}

std::size_t PendingNotificationQueue::size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

std::expected<void, std::string> queue_destination_refresh(DestinationRefresh& refresh, std::string_view destination) {
    if (refresh.caches) {
        for (const auto& mount_path : refresh.mount_remote_paths) {
            const std::string_view remote = without_trailing_slashes(mount_path);
            if (!refresh.caches->forget_content_under(remote) || !refresh.caches->forget_source_under(remote) ||
                !refresh.caches->forget_metadata(remote))
                return std::unexpected("NTRESULT");
            refresh.caches->forget_properties(mount_path);
        }
    }
    if (!refresh.queue) return std::unexpected("Destination refresh queue is unavailable");
    constexpr std::uint32_t kFilter = kChangeAttributes | kChangeSize | kChangeLastWrite;
    refresh.queue->push({std::string(destination), kFilter, kActionModified});
    refresh.queue->push({parent_of(destination), kFilter, kActionModified});
    return {};
}

std::optional<std::vector<PendingNotification>> pending_for_retry(const PendingNotificationQueue& queue) {
    auto pending = queue.snapshot();
    if (pending.empty()) return std::nullopt;
    QV_DEBUG(kLogTarget, "retrying filesystem notifications", {"notifications", pending.size()});
    return pending;
}

void flush_queued(PendingNotificationQueue& queue, std::vector<PendingNotification> notifications) {
    if (notifications.empty()) return;
    for (auto& notification : notifications) queue.push(std::move(notification));
    QV_DEBUG(kLogTarget, "queued filesystem notifications", {"pending", queue.size()});
}

void deliver_pending(PendingNotificationQueue& queue, platform::volume::NotificationSink& sink) {
    auto pending = pending_for_retry(queue);
    if (!pending) return;
    if (sink.begin_batch() != platform::volume::STATUS_SUCCESS) {
        sink.end_batch();
        return;
    }
    for (const auto& notification : *pending) {
        if (platform::volume::utf16_units(notification.path) > kMaxNotificationPathUnits) {
            QV_WARN(kLogTarget, "dropped filesystem change notification with a path too long to deliver",
                    {"path", notification.path},
                    {"error", platform::volume::status_name(platform::volume::STATUS_INSUFFICIENT_RESOURCES)});
            continue;
        }
        QV_DEBUG(kLogTarget, "notifying Windows of external filesystem change", {"path", notification.path},
                 {"action", notification.action}, {"filter", notification.filter});
        const auto status = sink.notify({notification.path, notification.filter, notification.action});
        if (status != platform::volume::STATUS_SUCCESS)
            QV_WARN(kLogTarget, "dropped filesystem change notification the kernel did not take",
                    {"path", notification.path}, {"error", platform::volume::status_name(status)});
    }
    sink.end_batch();
    // Delivered or dropped: none of them is offered again.
    queue.acknowledge(*pending);
}

}  // namespace voduzo::filesystem::notifications
