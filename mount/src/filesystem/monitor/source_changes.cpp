#include "mount/src/filesystem/monitor/source_changes.hpp"

#include "mount/src/filesystem/main_pair.hpp"
#include "mount/src/filesystem/metadata_lookup.hpp"
#include "mount/src/filesystem/paths/remote_path.hpp"
#include "mount/src/filesystem/source/write/member_content.hpp"
#include "mount/src/mount_layout/drive_paths.hpp"

#include "base/async/deadline.hpp"
#include "base/async/runtime.hpp"
#include "base/log/log.hpp"

#include <utility>

namespace voduzo::filesystem::monitor {

namespace {

// Step 9 for one member: invalidation and the notifications it yields.
void apply_member_version(MountFileSystem& context, const HeldSourceMember& member,
                          const rudiv::filesystem::RemoteVersion& current,
                          std::vector<notifications::PendingNotification>& out) {
    const bool present = current.exists;
    if (present && stamp_of_version(current) == member.stamp) return;
    if (present) {
        if (auto refreshed = refresh_open_source_metadata(*context.open_files(), member.path, current); !refreshed)
            QV_WARN(kLogTarget, "could not update open source metadata after external change", {"path", member.path},
                    {"error", errors::status_text(refreshed.error())});
    }
    context.path_properties()->forget(member.path);
    if (auto forgotten = forget_path(*context.caches(), member.path); !forgotten) {
        QV_WARN(kLogTarget, "could not invalidate externally changed source member", {"path", member.path},
                {"error", errors::status_text(forgotten.error())});
        return;
    }
    if (!paths::validate_remote_path(member.path)) return;
    for (auto& drive_path : mount_layout::drive_paths_of(*context.layout(), member.path)) {
        out.push_back(
            present ? notifications::PendingNotification{std::move(drive_path), kNotifyContentChange, kActionModified}
                    : notifications::PendingNotification{std::move(drive_path), kNotifyFileName, kActionRemoved});
    }
}

base::async::Awaitable<void> run_pass(MountFileSystem& context) {
    auto held = cached_source_members(*context.caches());
    if (!held) {
        QV_WARN(kLogTarget, "could not inspect cached source members for changes",
                {"error", errors::status_text(held.error())});
        co_return;
    }
    if (held->empty()) co_return;
    std::vector<std::string> paths;
    paths.reserve(held->size());
    for (const auto& member : *held) paths.push_back(member.path);

    auto hold = try_hold_main_pair(context);
    if (!hold) {
        QV_DEBUG(kLogTarget, hold.error() == BusyLock::Command
                                 ? "skipping source-change poll while command session is busy"
                                 : "skipping source-change poll while file session is busy");
        co_return;
    }
    auto polled =
        co_await bounded_main_pair_request(context, rudiv::filesystem::remote_versions(hold->pair(), std::move(paths)));
    hold->release();
    if (!polled) {
        context.loss_report().report(polled.error(), false);
        QV_WARN(kLogTarget, "could not poll cached buffered content", {"error", polled.error().display()});
        co_return;
    }
    // Applying a change takes the state lock of each open entry of the
    // member, which a drive operation holds while it waits for its host work
    // on this runtime: waiting for it here would hold up the runtime thread,
    // and the hand-offs queued on it (the main pair just given back among
    // them), that the operation waits for. The blocking pool waits instead.
    std::vector<notifications::PendingNotification> produced;
    co_await base::async::spawn_blocking([&] {
        const std::size_t pairs = std::min(held->size(), polled->size());
        for (std::size_t i = 0; i < pairs; ++i) apply_member_version(context, (*held)[i], (*polled)[i], produced);
    });
    for (auto& notification : produced) context.notification_queue()->push(std::move(notification));
}

}  // namespace

std::expected<std::vector<HeldSourceMember>, errors::NtStatus> cached_source_members(cache::ContentCache& caches) {
    auto source = caches.source.lock();
    if (!source) return std::unexpected(source.error());
    std::vector<HeldSourceMember> members;
    for (const auto& [key, entry] : (*source)->buffered) members.push_back({entry.display_path, entry.stamp});
    for (const auto& [key, entry] : (*source)->sizes) members.push_back({entry.display_path, entry.stamp});
    return members;
}

std::expected<void, errors::NtStatus> refresh_open_source_metadata(OpenFileRegistry& registry, std::string_view path,
                                                                   const rudiv::filesystem::RemoteVersion& current) {
    auto live = registry.live();
    if (!live) return std::unexpected(live.error());
    const std::string key = cache::normalized_key(path);
    for (const auto& shared : *live) {
        auto state = shared->lock();
        if (!state) continue;
        auto& open = **state;
        if (!open.metadata.buffered || cache::normalized_key(open.remote_path) != key) continue;
        QV_DEBUG(kLogTarget, "refreshing open source metadata from ZEZUZ notification poll",
                 {"process_id", open.process_id}, {"path", open.remote_path},
                 {"previous_modified_unix_seconds", open.metadata.modified_seconds},
                 {"remote_modified_unix_seconds", current.modified_unix_seconds});
        open.metadata.modified_seconds = current.modified_unix_seconds;
        open.metadata.modified_nanoseconds = current.modified_nanoseconds;
        open.metadata.change_token = stamp_of_version(current).change_token;
        // The held text keeps the stamp of the version it was read at: the
        // next read finds the two apart and fetches the new text.
    }
    return {};
}

base::async::Awaitable<void> poll_source_changes(MountFileSystem& context, base::async::Duration interval,
                                                 base::async::OneshotReceiver<bool> stop) {
    for (;;) {
        auto stopped = co_await base::async::timeout(context.clock(), interval, stop.recv());
        if (stopped) co_return;  // the stop, or its sender dropped
        co_await run_pass(context);
    }
}

void start_source_change_monitor(MountFileSystem& context, base::async::Duration interval) {
    auto [sender, receiver] = base::async::oneshot<bool>();
    auto slot = context.monitor_slot().lock();
    if (!slot) {
        QV_WARN(kLogTarget, "could not start source-change monitor: shutdown lock is poisoned");
        return;
    }
    // The earlier monitor stops; the slot stays held across the spawn so that
    // two starts never leave two monitors running.
    if ((*slot)->has_value()) (**slot)->send(true);
    **slot = std::move(sender);
    context.spawn_task(poll_source_changes(context, interval, std::move(receiver)));
}

}  // namespace voduzo::filesystem::monitor
