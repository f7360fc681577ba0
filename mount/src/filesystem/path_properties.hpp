#pragma once
// The ZID i properties of remote paths that the metadata pipe serves without
// asking the host: published as a side effect of metadata lookups and
// listings, forgotten when an entry changes or vanishes. Keys ignore ASCII
// case and treat "\" as "/"; an entry is served while younger than the
// store's time-to-live (the reader removes older ones).

#include "rudiv/src/enrichment/listing_item.hpp"

#include "base/async/clock.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace voduzo::filesystem {

// What a path is on the host, as far as the drive has learned it.
struct PathProperties {
    enum class Kind : std::uint8_t { Member, Object };
    Kind kind = Kind::Object;
    std::string library;
    std::string object;  // the source file of a member
    std::string member;
    std::string object_type;  // without '*'; "FILE" for a member's file
    std::string attribute;    // the object's attribute, or the member's source type
    std::string description;
    std::uint32_t ccsid = 0;
    std::uint64_t record_length = 0;
    // Objects: what the full object description adds (empty and 0 when only
    // the object list named the object).
    std::string owner;
    std::uint32_t asp = 0;
    std::string created;
    std::string changed;
    // Objects created from source: where that source was; absent when the
    // description names none.
    std::optional<std::string> source_file;
    std::optional<std::string> source_library;
    std::optional<std::string> source_member;
    friend bool operator==(const PathProperties&, const PathProperties&) = default;
};

class PathPropertiesStore;

}  // namespace voduzo::filesystem

namespace voduzo::metadata_pipe {

// A host path (as it was asked or listed) with its properties.
struct PropertyRecord {
    std::string host_path;
    filesystem::PathProperties properties;
    friend bool operator==(const PropertyRecord&, const PropertyRecord&) = default;
};

// The properties an enriched entry carries: a source member's details, else
// the object's full description, else its object-list record; none for plain
// IFS entries.
std::optional<PropertyRecord> properties_from_entry(std::string_view host_path,
                                                    const rudiv::ifs::AttributeEntry& entry);
// The record stored for the path while younger than the store's
// time-to-live; an older one is removed.
std::optional<PropertyRecord> cached_entry_lookup(filesystem::PathPropertiesStore& store, std::string_view host_path);
// Stores the record under the path, stamped now, replacing an earlier one.
void store_properties(filesystem::PathPropertiesStore& store, std::string_view host_path, PropertyRecord record);

}  // namespace voduzo::metadata_pipe

namespace voduzo::filesystem {

// Backslashes to slashes, ASCII letters lowered.
std::string lookup_key(std::string_view remote_path);

class PathPropertiesStore {
public:
    PathPropertiesStore(base::async::Clock& clock, base::async::Duration time_to_live)
        : clock_(clock), time_to_live_(time_to_live) {}

    base::async::Duration time_to_live() const { return time_to_live_; }

    void forget(std::string_view remote_path);
    // Marks the stored properties of these paths as published now (a listing
    // found them unchanged); paths without properties stay without.
    void confirm(const std::vector<std::string>& remote_paths);
    // Drops the path and everything below it; an empty or all-slash path
    // empties the store.
    void forget_subtree(std::string_view remote_path);

private:
    friend std::optional<metadata_pipe::PropertyRecord> metadata_pipe::cached_entry_lookup(PathPropertiesStore&,
                                                                                        std::string_view);
    friend void metadata_pipe::store_properties(PathPropertiesStore&, std::string_view, metadata_pipe::PropertyRecord);
    struct Stored {
        metadata_pipe::PropertyRecord record;
        base::async::TimePoint stored_at{};
    };
    base::async::Clock& clock_;
    base::async::Duration time_to_live_;
    std::mutex mutex_;
    std::unordered_map<std::string, Stored> entries_;
};

// Stores the properties the entry carries under the path (an entry without
// any stores and removes nothing).
void publish_path_properties(PathPropertiesStore& store, std::string_view remote_path,
                             const rudiv::ifs::AttributeEntry& entry);
inline void forget_path_properties(PathPropertiesStore& store, std::string_view remote_path) {
    store.forget(remote_path);
}
inline void confirm_path_properties(PathPropertiesStore& store, const std::vector<std::string>& remote_paths) {
    store.confirm(remote_paths);
}

}  // namespace voduzo::filesystem
