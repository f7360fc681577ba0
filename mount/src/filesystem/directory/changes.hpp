#pragma once
// What changed between two listings of one directory, and what Windows
// programs watching the folder are told of it. Pure computations over the
// host's entry details; only the mapping of a changed child to the drive paths
// that show it reads the (read-only) mount layout.
//
// Name order everywhere: names as byte strings, a proper prefix before the
// longer name. Of two details with the same name the later one counts.

#include "mount/src/filesystem/cache/metadata.hpp"
#include "mount/src/filesystem/notifications/pending.hpp"
#include "mount/src/mount_layout/mount_paths.hpp"

#include "rudiv/src/enrichment/listing_item.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voduzo::filesystem::directory {

// One host entry with its metadata. Stored listings share their details:
// a detail is never changed once listed.
using Details = cache::ListingDetails;
using Detail = Details::value_type;

// Equal when every field is equal: name, the host's entry record (with its
// object and member details) and the member it stands for.
bool same_detail(const rudiv::enrichment::ListingItem& a, const rudiv::enrichment::ListingItem& b);

// The listed items as details, in the same order.
Details details_of(std::vector<rudiv::enrichment::ListingItem> items);

// The host's entries as details without metadata, in the same order.
Details entries_without_metadata(std::vector<rudiv::ifs::AttributeEntry> entries);

struct ChangeSet {
    // New entries and entries that differ from the previous one of their name.
    Details upserted;
    // Names listed before and missing now.
    std::vector<std::string> removed;
    bool empty() const { return upserted.empty() && removed.empty(); }
};

// The change set of a new listing against the previous details: upserted in
// name order, removed in name order.
ChangeSet listing_changes(const Details& previous, const Details& current);

// The same change set with the listing's own order kept for the upserted
// entries (removed names still in name order): one hash index, linear.
ChangeSet compare_listing_names(const Details& previous, const Details& current);

// The previous details without the removed names, with the upserted entries
// put in (replacing their names), in name order.
Details merge_listing_details(const Details& previous, const Details& upserted,
                              const std::vector<std::string>& removed);

// The removed names, then the names of the upserted entries.
std::vector<std::string> changed_names(const std::vector<std::string>& removed, const Details& upserted);
// The same list, moving the removed names instead of copying them; the
// upserted details are dropped (their shared entries stay as they are).
std::vector<std::string> take_changed_names(std::vector<std::string> removed, Details upserted);

enum class ChangeKind : std::uint8_t { Added = 0, Removed = 1, Modified = 2 };

struct DirectoryChange {
    std::string name;
    bool is_directory = false;
    ChangeKind kind = ChangeKind::Added;
    friend bool operator==(const DirectoryChange&, const DirectoryChange&) = default;
};

// Removed names the previous details hold (a name they do not hold yields
// nothing), then every upserted entry: Modified when its name was listed
// before, else Added.
std::vector<DirectoryChange> classify_changes(const Details& previous, const Details& upserted,
                                              const std::vector<std::string>& removed);

// The filter and action Windows is told for a change.
notifications::PendingNotification notification_for(std::string drive_path, const DirectoryChange& change);

// Appends one notification per drive path that shows the changed child of
// `directory`, in the layout's order; a child no mount path shows yields none.
void next_change_notification(const mount_layout::MountLayout& layout, std::string_view directory,
                              const DirectoryChange& change,
                              std::vector<notifications::PendingNotification>& notifications);

// The notifications of every change (classify_changes), in change order.
std::vector<notifications::PendingNotification> notifications_for_changes(const mount_layout::MountLayout& layout,
                                                                          std::string_view directory,
                                                                          const Details& previous,
                                                                          const Details& upserted,
                                                                          const std::vector<std::string>& removed);

// The notifications of a change set against the previous listing; none
// without a previous listing.
std::vector<notifications::PendingNotification> change_notifications(
    const mount_layout::MountLayout& layout, std::string_view directory,
    const std::optional<cache::DirectoryListing>& previous, const Details& upserted,
    const std::vector<std::string>& removed);

using cache::child_path;

}  // namespace voduzo::filesystem::directory
