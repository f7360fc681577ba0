#include "mount/src/filesystem/path_properties.hpp"

#include "mount/src/filesystem/cache/metadata.hpp"
#include "mount/src/filesystem/cache/source/buffered.hpp"

namespace voduzo::filesystem {

std::optional<PathProperties> properties_of(const rudiv::ifs::AttributeEntry& entry) {
    if (entry.member_details) {
        const auto& member = *entry.member_details;
        return PathProperties{.kind = PathProperties::Kind::Member,
                              .library = member.library,
                              .object = member.file,
                              .member = member.member,
                              .object_type = "FILE",
                              .attribute = member.source_type,
                              .description = member.text,
                              .ccsid = member.ccsid,
                              .record_length = member.record_length};
    }
    // The full description of one described object wins over its list record.
    const auto* described = entry.object_description.get();
    const auto* listed = entry.list_details.get();
    if (!described && !listed) return std::nullopt;
    PathProperties properties{.kind = PathProperties::Kind::Object};
    const auto take = [&properties](const auto& record) {
        properties.library = record.library;
        properties.object = record.name;
        properties.object_type = record.object_type;
        properties.attribute = record.attribute;
        properties.description = record.text;
    };
    if (described) take(*described);
    else take(*listed);
    if (entry.object_ccsid) properties.ccsid = *entry.object_ccsid;
    return properties;
}

std::string lookup_key(std::string_view remote_path) { return cache::normalized_key(remote_path); }

void PathPropertiesStore::publish(std::string_view remote_path, const rudiv::ifs::AttributeEntry& entry) {
    auto properties = properties_of(entry);
    if (!properties) return;
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(lookup_key(remote_path), Stored{std::move(*properties), clock_.now()});
}

void PathPropertiesStore::forget(std::string_view remote_path) {
    std::lock_guard lock(mutex_);
    entries_.erase(lookup_key(remote_path));
}

void PathPropertiesStore::confirm(const std::vector<std::string>& remote_paths) {
    const auto now = clock_.now();
    std::lock_guard lock(mutex_);
    for (const auto& path : remote_paths) {
        if (auto found = entries_.find(lookup_key(path)); found != entries_.end()) found->second.stored_at = now;
    }
}

std::optional<PathProperties> PathPropertiesStore::lookup(std::string_view remote_path) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(lookup_key(remote_path));
    if (found == entries_.end()) return std::nullopt;
    if (!cache::younger_than(clock_.now(), found->second.stored_at, time_to_live_)) {
        entries_.erase(found);
        return std::nullopt;
    }
    return found->second.properties;
}

void PathPropertiesStore::forget_subtree(std::string_view remote_path) {
    std::string key = lookup_key(remote_path);
    while (!key.empty() && key.back() == '/') key.pop_back();
    std::lock_guard lock(mutex_);
    if (key.empty()) {
        entries_.clear();
        return;
    }
    std::erase_if(entries_, [&](const auto& item) {
        const std::string& k = item.first;
        return k == key || (k.size() > key.size() && k.starts_with(key) && k[key.size()] == '/');
    });
}

}  // namespace voduzo::filesystem
