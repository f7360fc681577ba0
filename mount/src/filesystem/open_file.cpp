/*
 * Tracks the open entries, the sizes written through them and the renames under way in one table
 * behind one lock, and takes an entry's state lock for code on the runtime. A shared tick counter
 * orders openings against size changes: an opening takes its mark from begin_opening before it
 * asks the host, then passes that mark to add and recorded_size. Entries are held weakly, so the
 * table keeps no file open.
 */
#include "mount/src/filesystem/open_file.hpp"
#include "mount/src/filesystem/rename_handles.hpp"

#include "base/async/runtime.hpp"

#include <algorithm>
#include <utility>

namespace voduzo::filesystem {


// The caller holds the table's lock. The tick moves on even when the size stays: with 100
// recorded, a write ending at 60 keeps 100 but counts as a new change, while a truncation to 60
// (at_least false) stores 60.
void OpenFileRegistry::record_size(Table& table, std::string_view remote_path, std::uint64_t size, bool at_least) {
    const std::uint64_t now = ++table.ticks;
    auto recorded = table.written_sizes.find(remote_path);
    if (recorded == table.written_sizes.end()) {
        table.written_sizes.emplace(std::string(remote_path), WrittenSize{size, now});
        return;
    }
    recorded->second.size = at_least ? std::max(recorded->second.size, size) : size;
    recorded->second.changed = now;
}

std::expected<void, errors::NtStatus> OpenFileRegistry::add(const SharedOpenState& state,
                                                            const std::shared_ptr<MountFileContext>& file,
                                                            std::uint64_t opened_at) {
    std::string remote_path;
    {
        // The path is copied and the state's lock released at the end of this block, so the wait
        // for the table below holds no entry's lock.
        auto held = state->lock();
        if (!held) return std::unexpected(held.error());
        remote_path = (*held)->remote_path;
    }
    auto table = table_.lock();
    if (!table) return std::unexpected(table.error());
    auto& entries = (*table)->entries;
    // Must come before the search below: a released entry still listed on this path would make the
    // new one look like a second opening and keep an outdated size. With opened_at 5, a size
    // changed at tick 4 is then erased and one changed at 7 stays.
    std::erase_if(entries, [](const Entry& entry) { return entry.state.expired(); });
    // The first entry open on a path: what the host holds is what writes
    // through the entries before it left there, unless they reached the host
    // after this opening asked it.
    if (std::ranges::none_of(entries, [&](const Entry& entry) { return entry.remote_path == remote_path; }))
        if (auto recorded = (*table)->written_sizes.find(remote_path);
            recorded != (*table)->written_sizes.end() && recorded->second.changed < opened_at)
            (*table)->written_sizes.erase(recorded);
    entries.push_back(Entry{state, file, std::move(remote_path)});
    return {};
}

std::uint64_t OpenFileRegistry::begin_opening() {
    auto table = table_.lock();
    // A poisoned table fails the registration that follows; the oldest mark
    // keeps nothing meanwhile.
    if (!table) return 0;
    // Incrementing first gives a mark that no recorded change shares, so the comparisons in add
    // and recorded_size never meet a tie.
    return ++(*table)->ticks;
}

std::expected<std::vector<SharedOpenState>, errors::NtStatus> OpenFileRegistry::live() {
    auto table = table_.lock();
    if (!table) return std::unexpected(table.error());
    auto& entries = (*table)->entries;
    std::erase_if(entries, [](const Entry& entry) { return entry.state.expired(); });
    std::vector<SharedOpenState> states;
    states.reserve(entries.size());
    // An entry can lose its last owner between the pruning above and this line, so each lock is
    // still checked.
    for (const auto& entry : entries)
        if (auto state = entry.state.lock()) states.push_back(std::move(state));
    return states;
}

std::expected<std::vector<std::shared_ptr<MountFileContext>>, errors::NtStatus> OpenFileRegistry::others_on(
    std::string_view remote_path, const MountFileContext* self, bool below) {
    auto table = table_.lock();
    if (!table) return std::unexpected(table.error());
    std::vector<std::shared_ptr<MountFileContext>> files;
    for (const auto& entry : (*table)->entries) {
        if (entry.remote_path != remote_path && !(below && lies_below(entry.remote_path, remote_path))) continue;
        // An entry registered without a file context is skipped here, as is one already released.
        // The pointers returned keep their contexts alive after the table's lock is gone.
        if (auto file = entry.file.lock(); file && file.get() != self) files.push_back(std::move(file));
    }
    return files;
}

bool OpenFileRegistry::read_only_held(std::string_view remote_path, const MountFileContext* self) {
    auto others = others_on(remote_path, self);
    // A poisoned registry answers false here; the error itself is not passed on.
    if (!others) return false;
    return std::ranges::any_of(*others,
                               [](const std::shared_ptr<MountFileContext>& other) { return other->keeps_read_only(); });
}

std::expected<void, errors::NtStatus> OpenFileRegistry::rename_paths(std::string_view old_path,
                                                                     std::string_view new_path) {
    auto table = table_.lock();
    if (!table) return std::unexpected(table.error());
    for (auto& entry : (*table)->entries)
        if (auto renamed = renamed_path(entry.remote_path, old_path, new_path)) entry.remote_path = std::move(*renamed);
    // The sizes go with the files renamed; those of the files replaced go.
    auto& sizes = (*table)->written_sizes;
    // Renamed sizes are set aside until the loop ends. Inserted at once, they could be met again
    // under new_path and erased as replaced. Renaming a (size 10) over b (size 7) erases both
    // records, then stores b with 10 and a's own change tick.
    std::vector<std::pair<std::string, WrittenSize>> moved;
    for (auto recorded = sizes.begin(); recorded != sizes.end();) {
        auto renamed = renamed_path(recorded->first, old_path, new_path);
        if (renamed) moved.emplace_back(std::move(*renamed), recorded->second);
        if (renamed || renamed_path(recorded->first, new_path, old_path)) recorded = sizes.erase(recorded);
        else ++recorded;
    }
    for (auto& [path, size] : moved) sizes.insert_or_assign(std::move(path), size);
    return {};
}

std::expected<std::optional<OpenFileRegistry::RecordedSize>, errors::NtStatus> OpenFileRegistry::recorded_size(
    std::string_view remote_path, std::uint64_t opened_at) {
    auto table = table_.lock();
    if (!table) return std::unexpected(table.error());
    const auto recorded = (*table)->written_sizes.find(remote_path);
    // No record is a success with an empty optional, distinct from the error of a poisoned table.
    if (recorded == (*table)->written_sizes.end()) return std::optional<RecordedSize>{};
    return std::optional<RecordedSize>{RecordedSize{recorded->second.size, recorded->second.changed > opened_at}};
}

std::expected<void, errors::NtStatus> OpenFileRegistry::note_size(std::string_view remote_path, std::uint64_t size,
                                                                  bool at_least) {
    auto table = table_.lock();
    if (!table) return std::unexpected(table.error());
    record_size(**table, remote_path, size, at_least);
    return {};
}

std::expected<bool, errors::NtStatus> OpenFileRegistry::note_size_alone(std::string_view remote_path,
                                                                        const MountFileContext* self,
                                                                        std::optional<std::uint64_t> end) {
    auto table = table_.lock();
    if (!table) return std::unexpected(table.error());
    for (const auto& entry : (*table)->entries) {
        if (entry.remote_path != remote_path) continue;
        if (auto file = entry.file.lock(); file && file.get() != self) return false;
    }
    // Recorded as a lower bound, so an end below the recorded size does not shrink it. Without an
    // end, neither size nor tick changes.
    if (end) record_size(**table, remote_path, *end, true);
    return true;
}

std::expected<void, errors::NtStatus> OpenFileRegistry::forget_size(std::string_view remote_path) {
    auto table = table_.lock();
    if (!table) return std::unexpected(table.error());
    if (auto recorded = (*table)->written_sizes.find(remote_path); recorded != (*table)->written_sizes.end())
        (*table)->written_sizes.erase(recorded);
    return {};
}

std::expected<void, errors::NtStatus> OpenFileRegistry::settled(std::string_view remote_path) {
    auto table = table_.lock();
    if (!table) return std::unexpected(table.error());
    // Only the tick moves, not the size. A size noted at tick 4 and settled at 6 survives an
    // opening marked 5, which add would otherwise take as newer than the record.
    if (auto recorded = (*table)->written_sizes.find(remote_path); recorded != (*table)->written_sizes.end())
        recorded->second.changed = ++(*table)->ticks;
    return {};
}

std::expected<void, errors::NtStatus> OpenFileRegistry::mark_renaming(std::string remote_path) {
    auto table = table_.lock();
    if (!table) return std::unexpected(table.error());
    auto& renaming = (*table)->renaming;
    renaming.push_back(std::move(remote_path));
    // Stored under the table's lock, so the counter follows the list; the release pairs with the
    // acquire in renames_under_way.
    renames_under_way_.store(renaming.size(), std::memory_order_release);
    return {};
}

void OpenFileRegistry::unmark_renaming(std::string_view remote_path) {
    if (auto table = table_.lock()) {
        auto& renaming = (*table)->renaming;
        // Erases a single mark, so another change marking the same path still holds its writes
        // back.
        if (auto marked = std::ranges::find(renaming, remote_path); marked != renaming.end()) renaming.erase(marked);
        renames_under_way_.store(renaming.size(), std::memory_order_release);
    } else {
        // A poisoned table answers every write's look with its error: none
        // waits for this rename any longer.
        renames_under_way_.store(0, std::memory_order_release);
    }
    // Reached on both branches, with the table's lock already released, so a woken write can ask
    // renaming() at once.
    rename_ended_.notify_all();
}

std::expected<bool, errors::NtStatus> OpenFileRegistry::renaming(std::string_view remote_path) {
    auto table = table_.lock();
    if (!table) return std::unexpected(table.error());
    // A mark on docs/old holds a write to docs/old/a.txt, but not one to docs.
    return std::ranges::any_of((*table)->renaming, [&](const std::string& renamed) {
        return remote_path == renamed || lies_below(remote_path, renamed);
    });
}

// The caller must keep the state alive until this completes, since the blocking task refers to it
// too.
base::async::Awaitable<std::expected<OpenStateGuard, errors::NtStatus>> lock_state_from_runtime(
    PoisonLock<OpenFileState>& state) {
    for (;;) {
        if (auto held = state.try_lock()) co_return std::move(*held);
        // A failed try may mean poisoned rather than busy; without this check the loop would go
        // round forever.
        if (state.is_poisoned()) co_return std::unexpected(errors::STATUS_UNEXPECTED_NETWORK_ERROR);
        // Until the holder lets go; then taken here, unless someone else was
        // quicker.
        auto freed = base::async::spawn_blocking([&state] { auto waited = state.lock(); });
        // The pool thread takes the lock and drops it again, so its wait only signals that a new
        // try is worthwhile.
        co_await std::move(freed);
    }
}

}  // namespace voduzo::filesystem
