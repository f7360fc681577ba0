#include "mount/src/filesystem/notifications/mount_refresh.hpp"

#include "mount/src/filesystem/cache/content.hpp"
#include "mount/src/filesystem/cache/source/buffered.hpp"

namespace voduzo::filesystem::notifications {

namespace {

class MountCaches final : public RefreshCaches {
public:
    explicit MountCaches(std::weak_ptr<MountFileSystem> context) : context_(std::move(context)) {}

    bool forget_content_under(std::string_view remote) override {
        auto context = context_.lock();
        if (!context) return false;
        auto ordinary = context->caches()->content.lock();
        if (!ordinary) return false;
        // A fill under way keeps nothing: its generation is old.
        for (const auto& [key, fill] : (*ordinary)->in_flight) fill.wake_all();
        ++(*ordinary)->generation;
        cache::content::remove_subtree(**ordinary, remote);
        return true;
    }
    bool forget_source_under(std::string_view remote) override {
        auto context = context_.lock();
        if (!context) return false;
        auto buffered = context->caches()->source.lock();
        if (!buffered) return false;
        cache::source::remove_subtree(**buffered, remote);
        return true;
    }
    // Everything at or below the mount path and its parent's listing: the
    // copy may have added items anywhere below it.
    bool forget_metadata(std::string_view remote) override {
        auto context = context_.lock();
        return context && context->caches()->metadata.invalidate_subtree(remote).has_value();
    }
    void forget_properties(std::string_view mount_remote_path) override {
        if (auto context = context_.lock()) context->path_properties()->forget_subtree(mount_remote_path);
    }

private:
    std::weak_ptr<MountFileSystem> context_;
};

}  // namespace

std::shared_ptr<DestinationRefresh> mount_destination_refresh(const SharedContext& context) {
    auto refresh = std::make_shared<DestinationRefresh>();
    for (const auto& mount_path : *context->layout()) refresh->mount_remote_paths.push_back(mount_path.path);
    refresh->caches = std::make_shared<MountCaches>(context);
    refresh->queue = context->notification_queue();
    return refresh;
}

}  // namespace voduzo::filesystem::notifications
