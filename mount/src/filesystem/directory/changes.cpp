/*
 * Compares two listings of a directory and turns the differences into change records and drive
 * path notifications. Both comparisons yield a ChangeSet of upserted details and removed names;
 * merge_listing_details applies such a set to the earlier details, while classify_changes labels
 * it Added, Removed or Modified for the notification functions. Lists hold shared pointers, so
 * comparing and merging pass pointers around rather than items. The string_view indexes built on
 * the way borrow names from those items, so the input lists must outlive them. Nothing here keeps
 * state between calls.
 */
#include "mount/src/filesystem/directory/changes.hpp"

#include "mount/src/mount_layout/drive_paths.hpp"

#include "platform/src/volume/records.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

namespace voduzo::filesystem::directory {

namespace {

namespace volume = platform::volume;

// Compares what the pointers own instead of their addresses: two nulls are equal, a null and a
// value are not, and two separate allocations with equal contents are.
template <class T>
bool same_pointee(const std::unique_ptr<T>& a, const std::unique_ptr<T>& b) {
    if (!a || !b) return !a && !b;
    return *a == *b;
}

// Nested details go through same_pointee because two listings allocate them separately. A field
// left out here could change on the host without its entry reaching upserted, so the merged
// listing and the watchers would miss it.
bool same_entry(const rudiv::ifs::AttributeEntry& a, const rudiv::ifs::AttributeEntry& b) {
    return a.name == b.name && a.source_type == b.source_type && a.member_name == b.member_name && a.text == b.text &&
           a.size == b.size && a.modified_seconds == b.modified_seconds && a.modified_nanos == b.modified_nanos &&
           same_pointee(a.member_details, b.member_details) && same_pointee(a.list_details, b.list_details) &&
           same_pointee(a.object_description, b.object_description) && a.object_ccsid == b.object_ccsid &&
           a.object_kind == b.object_kind && a.object_type == b.object_type && a.symbolic_link == b.symbolic_link;
}

// The details by name, in name order; the later of two equal names wins.
std::map<std::string_view, const Detail*> name_index(const Details& details) {
    // The keys view names inside the shared items and the values point at elements of the passed
    // list, so that list must be neither resized nor destroyed while the index is in use.
    std::map<std::string_view, const Detail*> index;
    for (const auto& detail : details) index.insert_or_assign(detail->display_name, &detail);
    return index;
}

}  // namespace

bool same_detail(const rudiv::enrichment::ListingItem& a, const rudiv::enrichment::ListingItem& b) {
    return a.display_name == b.display_name && a.member == b.member && same_entry(a.entry, b.entry);
}

Details details_of(std::vector<rudiv::enrichment::ListingItem> items) {
    Details details;
    details.reserve(items.size());
    for (auto& item : items) details.push_back(std::make_shared<const rudiv::enrichment::ListingItem>(std::move(item)));
    return details;
}

Details entries_without_metadata(std::vector<rudiv::ifs::AttributeEntry> entries) {
    Details details;
    details.reserve(entries.size());
    for (auto& entry : entries) {
        auto item = std::make_shared<rudiv::enrichment::ListingItem>();
        item->display_name = entry.name;
        item->entry = std::move(entry);
        details.push_back(std::move(item));
    }
    return details;
}

ChangeSet listing_changes(const Details& previous, const Details& current) {
    const auto before = name_index(previous);
    const auto now = name_index(current);
    ChangeSet changes;
    for (const auto& [name, detail] : now) {
        // With previous a, b and current b (resized), c, this loop keeps b because it differs and
        // c because it is unknown; the next loop finds a missing and reports it as removed.
        auto it = before.find(name);
        if (it == before.end() || !same_detail(**it->second, **detail)) changes.upserted.push_back(*detail);
    }
    for (const auto& [name, detail] : before)
        if (!now.contains(name)) changes.removed.emplace_back(name);
    return changes;
}

ChangeSet compare_listing_names(const Details& previous, const Details& current) {
    std::unordered_map<std::string_view, const Detail*> before;
    before.reserve(previous.size());
    for (const auto& detail : previous) before.insert_or_assign(detail->display_name, &detail);
    std::unordered_set<std::string_view> now;
    now.reserve(current.size());
    for (const auto& detail : current) now.insert(detail->display_name);

    ChangeSet changes;
    for (const auto& detail : current) {
        auto it = before.find(detail->display_name);
        if (it == before.end() || !same_detail(**it->second, *detail)) changes.upserted.push_back(detail);
    }
    for (const auto& [name, detail] : before)
        if (!now.contains(name)) changes.removed.emplace_back(name);
    // The hash map yields names in no fixed order, so they are sorted to match what
    // listing_changes gets from its ordered map.
    std::sort(changes.removed.begin(), changes.removed.end());
    return changes;
}

Details merge_listing_details(const Details& previous, const Details& upserted,
                              const std::vector<std::string>& removed) {
    // The keys view names in the input items. Replacing a value keeps the old key, which stays
    // valid because the previous list still owns the item it points into.
    std::map<std::string_view, Detail> merged;
    for (const auto& detail : previous) merged.insert_or_assign(detail->display_name, detail);
    // Removal precedes insertion, so a name present in both lists ends up with its upserted entry.
    // A name that was not listed is ignored.
    for (const auto& name : removed) merged.erase(name);
    for (const auto& detail : upserted) merged.insert_or_assign(detail->display_name, detail);
    Details details;
    details.reserve(merged.size());
    for (auto& [name, detail] : merged) details.push_back(std::move(detail));
    return details;
}

// The by-value parameters receive copies, which leaves both lists intact for a caller that goes on
// to merge them.
std::vector<std::string> changed_names(const std::vector<std::string>& removed, const Details& upserted) {
    return take_changed_names(removed, upserted);
}

std::vector<std::string> take_changed_names(std::vector<std::string> removed, Details upserted) {
    std::vector<std::string> names = std::move(removed);
    names.reserve(names.size() + upserted.size());
    for (const auto& detail : upserted) names.push_back(detail->display_name);
    return names;
}

std::vector<DirectoryChange> classify_changes(const Details& previous, const Details& upserted,
                                              const std::vector<std::string>& removed) {
    const auto before = name_index(previous);
    std::vector<DirectoryChange> changes;
    for (const auto& name : removed) {
        // Previous a, b with removed a, x and upserted b, c gives a Removed, b Modified and c
        // Added. x yields nothing, since no earlier detail tells whether it was a directory.
        if (auto it = before.find(name); it != before.end())
            changes.push_back({name, (*it->second)->entry.is_directory(), ChangeKind::Removed});
    }
    for (const auto& detail : upserted) {
        const bool listed_before = before.contains(detail->display_name);
        changes.push_back({detail->display_name, detail->entry.is_directory(),
                           listed_before ? ChangeKind::Modified : ChangeKind::Added});
    }
    return changes;
}

notifications::PendingNotification notification_for(std::string drive_path, const DirectoryChange& change) {
    const std::uint32_t name_filter =
        change.is_directory ? volume::kNotifyChangeDirName : volume::kNotifyChangeFileName;
    switch (change.kind) {
        case ChangeKind::Added:
            return {std::move(drive_path), name_filter, volume::kFileActionAdded};
        case ChangeKind::Removed:
            return {std::move(drive_path), name_filter, volume::kFileActionRemoved};
        case ChangeKind::Modified:
            // A modified child keeps its name, so it skips the name filter and leaves the switch
            // for the combined attribute, size and write-time filter below.
            break;
    }
    return {std::move(drive_path),
            volume::kNotifyChangeAttributes | volume::kNotifyChangeSize | volume::kNotifyChangeLastWrite,
            volume::kFileActionModified};
}

void next_change_notification(const mount_layout::MountLayout& layout, std::string_view directory,
                              const DirectoryChange& change,
                              std::vector<notifications::PendingNotification>& notifications) {
    // drive_paths_of answers nothing for a path the remote-path check refuses.
    for (auto& drive_path : mount_layout::drive_paths_of(layout, child_path(directory, change.name)))
        notifications.push_back(notification_for(std::move(drive_path), change));
}

std::vector<notifications::PendingNotification> notifications_for_changes(const mount_layout::MountLayout& layout,
                                                                          std::string_view directory,
                                                                          const Details& previous,
                                                                          const Details& upserted,
                                                                          const std::vector<std::string>& removed) {
    std::vector<notifications::PendingNotification> notifications;
    for (const auto& change : classify_changes(previous, upserted, removed))
        next_change_notification(layout, directory, change, notifications);
    return notifications;
}

std::vector<notifications::PendingNotification> change_notifications(
    const mount_layout::MountLayout& layout, std::string_view directory,
    const std::optional<cache::DirectoryListing>& previous, const Details& upserted,
    const std::vector<std::string>& removed) {
    // Without a baseline each entry would be classified as Added and announced as newly created,
    // although it may have existed all along.
    if (!previous) return {};
    return notifications_for_changes(layout, directory, previous->details, upserted, removed);
}

}  // namespace voduzo::filesystem::directory
