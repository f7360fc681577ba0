/*
 * Carries a change to a path through the property callbacks, the ordinary content cache, the
 * buffered cache and the metadata cache. The functions taking a context repeat their work for the
 * spellings that resolve_windows_path yields, because each cache may hold the same object under
 * several names. The first failure ends the work and is returned, while the steps before it stay
 * done. A rename differs from the other changes: it drops the aliases but moves what is held under
 * the main path.
 */
#include "mount/src/filesystem/cache/upkeep.hpp"

#include "mount/src/filesystem/paths/equivalent_paths.hpp"

#include <string>
#include <vector>

namespace voduzo::filesystem::cache {

namespace {

Upkeep forget_spelling(UpkeepContext& context, std::string_view path) {
    if (context.forget_properties) context.forget_properties(path);
    {
        // The block releases this lock before the buffered cache's lock is taken, so the two are
        // not held together.
        auto ordinary = context.cache.content.lock();
        if (!ordinary) return std::unexpected(ordinary.error());
        content::remove_path(**ordinary, path);
    }
    {
        auto buffered = context.cache.source.lock();
        if (!buffered) return std::unexpected(buffered.error());
        remove_path_entries(**buffered, path);
    }
    return context.cache.metadata.invalidate(path);
}

Upkeep forget_spelling_subtree(UpkeepContext& context, std::string_view path) {
    if (context.forget_subtree_properties) context.forget_subtree_properties(path);
    return invalidate_subtree(context.cache, path);
}

// Drops what is kept about the aliases of `path` (not `path` itself) and the
// baseline marks and properties at or below every spelling of it.
Upkeep drop_rename_aliases(UpkeepContext& context, std::string_view path) {
    for (const auto& spelling : resolve_windows_path(context.layout, path)) {
        // A returned value means failure here, the reverse of Upkeep, where a value means success.
        if (context.clear_baseline_marks)
            if (auto failed = context.clear_baseline_marks(spelling)) return std::unexpected(*failed);
        if (context.forget_subtree_properties) context.forget_subtree_properties(spelling);
        // The path itself loses only its marks and properties; its cached contents stay for
        // refresh_after_rename to move.
        if (spelling == path) continue;
        if (auto dropped = invalidate_subtree(context.cache, spelling); !dropped) return dropped;
    }
    return {};
}

}  // namespace

Upkeep invalidate_path(UpkeepContext& context, std::string_view path) {
    for (const auto& spelling : resolve_windows_path(context.layout, path))
        if (auto done = forget_spelling(context, spelling); !done) return done;
    return {};
}

Upkeep forget_subtree_after_change(UpkeepContext& context, std::string_view path) {
    for (const auto& spelling : resolve_windows_path(context.layout, path))
        if (auto done = forget_spelling_subtree(context, spelling); !done) return done;
    return {};
}

Upkeep forget_containing_folder(UpkeepContext& context, std::string_view path) {
    // Only metadata is touched: a new or removed child changes the folder's times and listing, not
    // the contents of its other files.
    for (const auto& spelling : resolve_windows_path(context.layout, path))
        if (auto done = context.cache.metadata.invalidate_folder_of(spelling); !done) return done;
    return {};
}

Upkeep note_made_folder(UpkeepContext& context, std::string_view path) {
    for (const auto& spelling : resolve_windows_path(context.layout, path))
        if (auto done = context.cache.metadata.note_made_folder(spelling); !done) return done;
    return {};
}

Upkeep invalidate_subtree(ContentCache& cache, std::string_view path) {
    {
        auto ordinary = cache.content.lock();
        if (!ordinary) return std::unexpected(ordinary.error());
        // The buffered cache needs no such lines below, since source::remove_subtree itself wakes
        // the fills and raises the generation.
        for (const auto& [key, fill] : (*ordinary)->in_flight) fill.wake_all();
        ++(*ordinary)->generation;
        content::remove_subtree(**ordinary, path);
    }
    {
        auto buffered = cache.source.lock();
        if (!buffered) return std::unexpected(buffered.error());
        source::remove_subtree(**buffered, path);
    }
    return cache.metadata.invalidate_subtree(path);
}

}  // namespace voduzo::filesystem::cache

namespace voduzo::filesystem::ifs {

cache::Upkeep refresh_after_rename(cache::UpkeepContext& context, std::string_view old_path, std::string_view new_path,
                                   EntryMetadata metadata) {
    // Aliases go before the move. Buffered keys ignore letter case, so an alias that differs from
    // new_path only in case shares its key, and dropping it afterwards would discard the text just
    // moved.
    if (auto done = cache::drop_rename_aliases(context, old_path); !done) return done;
    if (auto done = cache::drop_rename_aliases(context, new_path); !done) return done;
    {
        auto ordinary = context.cache.content.lock();
        if (!ordinary) return std::unexpected(ordinary.error());
        cache::content::rename_entries(**ordinary, old_path, new_path);
    }
    {
        auto buffered = context.cache.source.lock();
        if (!buffered) return std::unexpected(buffered.error());
        cache::source::rename_entries(**buffered, old_path, new_path);
    }
    // The metadata is not moved like the contents: what was held under both names is dropped, and
    // the caller's metadata is stored for the new path.
    return context.cache.metadata.rename(old_path, new_path, std::move(metadata));
}

}  // namespace voduzo::filesystem::ifs
