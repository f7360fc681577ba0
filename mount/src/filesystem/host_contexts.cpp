#include "mount/src/filesystem/host_contexts.hpp"

#include "mount/src/filesystem/metadata_lookup.hpp"

namespace voduzo::filesystem {

namespace {

cache::UpkeepContext upkeep_of(MountFileSystem& context) {
    cache::UpkeepContext upkeep{*context.caches(), *context.layout(), {}, {}, {}};
    upkeep.clear_baseline_marks = [&context](std::string_view path) -> std::optional<errors::NtStatus> {
        if (auto cleared = clear_source_baseline_marks(context.source_baselines(), path); !cleared)
            return cleared.error();
        return std::nullopt;
    };
    if (auto store = context.path_properties()) {
        upkeep.forget_properties = [store](std::string_view path) { store->forget(path); };
        upkeep.forget_subtree_properties = [store](std::string_view path) { store->forget_subtree(path); };
    }
    return upkeep;
}

SourceBaselines baselines_of(MountFileSystem& context) {
    auto& table = context.source_baselines();
    return {
        .lookup = [&table](std::uint32_t process_id,
                           std::string_view path) { return source_baseline_for_process(table, process_id, path); },
        .mark_stale = [&table](std::uint32_t process_id,
                               std::string_view path) { return mark_source_baseline_stale(table, process_id, path); },
        .advance =
            [&table](std::uint32_t process_id, std::string_view path, const cache::ContentStamp& written) {
                return advance_source_baseline(table, process_id, path, written);
            },
        .changed_only_by_own_writes =
            [&table](std::string_view path, const cache::ContentStamp& baseline, const cache::ContentStamp& current) {
                return filesystem::changed_only_by_own_writes(table, path, baseline, current);
            }};
}

}  // namespace

HostContexts::HostContexts(MountFileSystem& context)
    : context_(context),
      upkeep_(upkeep_of(context)),
      changes_{.read_only = context.read_only(),
               .metadata = context.main_pair(),
               .loss = context.loss_report(),
               .gate = context.consistency_gate(),
               .upkeep = upkeep_,
               .notify = [&context](std::string_view path, std::uint32_t filter,
                                    std::uint32_t action) -> std::optional<errors::NtStatus> {
                   queue_change_notifications(context, path, filter, action);
                   return std::nullopt;
               }},
      source_writes_{.read_only = context.read_only(),
                     .metadata = context.main_pair(),
                     .size_limit = context.max_file_size(),
                     .loss = context.loss_report(),
                     .clock = context.clock(),
                     .invalidate_path = [this](std::string_view path) -> std::optional<errors::NtStatus> {
                         auto done = cache::invalidate_path(upkeep_, path);
                         if (!done) return done.error();
                         return std::nullopt;
                     },
                     .record_own_write =
                         [&context](std::string_view path, const cache::ContentStamp& before,
                                    const cache::ContentStamp& after) -> std::optional<errors::NtStatus> {
                             auto done = record_own_write(context.source_baselines(), path, before, after);
                             if (!done) return done.error();
                             return std::nullopt;
                         }},
      baselines_(baselines_of(context)) {}

}  // namespace voduzo::filesystem
