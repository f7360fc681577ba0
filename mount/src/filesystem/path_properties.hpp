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
    friend bool operator==(const PathProperties&, const PathProperties&) = default;
};

// The properties an entry carries: a source member's details, or a QSYS
// object's; none for plain IFS entries.
std::optional<PathProperties> properties_of(const rudiv::ifs::AttributeEntry& entry);

// Backslashes to slashes, ASCII letters lowered.
std::string lookup_key(std::string_view remote_path);

class PathPropertiesStore {
public:
    PathPropertiesStore(base::async::Clock& clock, base::async::Duration time_to_live)
        : clock_(clock), time_to_live_(time_to_live) {}

    base::async::Duration time_to_live() const { return time_to_live_; }

    // Stores the entry's properties under the path, replacing older ones; an
    // entry without properties stores and removes nothing.
    void publish(std::string_view remote_path, const rudiv::ifs::AttributeEntry& entry);
    void forget(std::string_view remote_path);
    // The path's properties while younger than the time-to-live; an older
    // entry is removed.
    std::optional<PathProperties> lookup(std::string_view remote_path);
    // Marks the stored properties of these paths as published now (a listing
    // found them unchanged); paths without properties stay without.
    void confirm(const std::vector<std::string>& remote_paths);
    // Drops the path and everything below it; an empty or all-slash path
    // empties the store.
    void forget_subtree(std::string_view remote_path);

private:
    struct Stored {
        PathProperties properties;
        base::async::TimePoint stored_at{};
    };
    base::async::Clock& clock_;
    base::async::Duration time_to_live_;
    std::mutex mutex_;
    std::unordered_map<std::string, Stored> entries_;
};

inline void publish_path_properties(PathPropertiesStore& store, std::string_view remote_path,
                                    const rudiv::ifs::AttributeEntry& entry) {
    store.publish(remote_path, entry);
}
inline void forget_path_properties(PathPropertiesStore& store, std::string_view remote_path) {
    store.forget(remote_path);
}
inline void confirm_path_properties(PathPropertiesStore& store, const std::vector<std::string>& remote_paths) {
    store.confirm(remote_paths);
}

}  // namespace voduzo::filesystem
