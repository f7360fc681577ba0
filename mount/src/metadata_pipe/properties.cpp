// The ZID i properties of host paths: derived from an enriched entry, kept in
// the drive's property store, and written as the pipe's properties object.

#include "mount/src/filesystem/cache/metadata.hpp"
#include "mount/src/filesystem/path_properties.hpp"
#include "mount/src/metadata_pipe/metadata_pipe.hpp"

#include "rudiv/src/qsys/paths.hpp"

#include "base/json/writer.hpp"

#include <mutex>

namespace voduzo::metadata_pipe {

// Looks for properties in a fixed order: member details, then the object description, then the
// list record. An entry with none of the three gives no record, which describe_selected_item takes
// as the sign to try the entry as an IFS file.
std::optional<PropertyRecord> properties_from_entry(std::string_view host_path,
                                                    const rudiv::ifs::AttributeEntry& entry) {
    using filesystem::PathProperties;
    PropertyRecord record{.host_path = std::string(host_path), .properties = {}};
    auto& properties = record.properties;
    if (entry.member_details) {
        const auto& member = *entry.member_details;
        properties = PathProperties{.kind = PathProperties::Kind::Member,
                                    .library = member.library,
                                    .object = member.file,
                                    .member = member.member,
                                    .object_type = "FILE",
                                    .attribute = member.source_type,
                                    .description = member.text,
                                    .ccsid = member.ccsid,
                                    .record_length = member.record_length};
        // Returns before the object_ccsid step below, so a member keeps the CCSID from its own
        // details.
        return record;
    }
    // The full description of one described object wins over its list record.
    if (const auto* described = entry.object_description.get()) {
        properties.library = described->library;
        properties.object = described->name;
        properties.object_type = described->object_type;
        properties.attribute = described->attribute;
        properties.description = described->text;
        properties.owner = described->owner;
        properties.asp = described->asp;
        properties.created = described->created;
        properties.changed = described->changed;
        // The description names a source only when the object has one.
        const auto known = [](const std::string& text) {
            return text.empty() ? std::nullopt : std::optional<std::string>(text);
        };
        // An empty source name becomes nullopt here, so that write_property_fields leaves the key
        // out instead of writing an empty string.
        properties.source_file = known(described->source_file);
        properties.source_library = known(described->source_library);
        properties.source_member = known(described->source_member);
    } else if (const auto* listed = entry.list_details.get()) {
        properties.library = listed->library;
        properties.object = listed->name;
        properties.object_type = listed->object_type;
        properties.attribute = listed->attribute;
        properties.description = listed->text;
    } else {
        return std::nullopt;
    }
    // Applies to both object branches above; without a value the ccsid field keeps its default.
    if (entry.object_ccsid) properties.ccsid = *entry.object_ccsid;
    return record;
}

// Gives a copy of the stored record, made while the lock is held, so the caller can use it after
// another thread replaces or erases the entry. Expired entries are dropped here, when they are
// asked for; a path that is not looked up again keeps its entry until it is overwritten.
std::optional<PropertyRecord> cached_entry_lookup(filesystem::PathPropertiesStore& store, std::string_view host_path) {
    std::lock_guard lock(store.mutex_);
    // Reading and storing must build the key with the same function, or a stored record would not
    // be found again.
    auto found = store.entries_.find(filesystem::lookup_key(host_path));
    if (found == store.entries_.end()) return std::nullopt;
    if (!filesystem::cache::younger_than(store.clock_.now(), found->second.stored_at, store.time_to_live_)) {
        store.entries_.erase(found);
        return std::nullopt;
    }
    return found->second.record;
}

void store_properties(filesystem::PathPropertiesStore& store, std::string_view host_path, PropertyRecord record) {
    const auto now = store.clock_.now();
    std::lock_guard lock(store.mutex_);
    // Replaces an older record of the same key together with its time stamp, so a refreshed path
    // starts a full new time to live.
    store.entries_.insert_or_assign(filesystem::lookup_key(host_path),
                                    filesystem::PathPropertiesStore::Stored{std::move(record), now});
}

namespace {

// Appends `"key":` and the string; false when the text is not UTF-8.
bool string_field(std::string& out, std::string_view key, std::string_view value) {
    // The key is copied without escaping, so it must be a plain literal with no quotes or
    // backslashes; only the value goes through the JSON string writer.
    out += '"';
    out += key;
    out += "\":";
    return base::json::append_string(out, value);
}

// Writes the number as bare decimal digits and no comma; the caller puts the comma in front,
// unlike the text lambda below, which adds its own.
void number_field(std::string& out, std::string_view key, std::uint64_t value) {
    out += '"';
    out += key;
    out += "\":";
    out += std::to_string(value);
}

}  // namespace

std::expected<void, std::string> write_property_fields(const PropertyRecord& record, std::string& out) {
    const auto& p = record.properties;
    // Remembers how much the caller already had in `out`, so that a failure can cut off exactly
    // what was appended here.
    const std::size_t start = out.size();
    bool valid = true;
    const auto text = [&](std::string_view key, std::string_view value, bool first = false) {
        if (!first) out += ',';
        // The call stands left of `&&`, so it runs for every field, and one bad text keeps `valid`
        // false to the end.
        valid = string_field(out, key, value) && valid;
    };
    out += '{';
    text("path", rudiv::qsys::native_path_for(record.host_path), true);
    text("library", p.library);
    if (p.kind == filesystem::PathProperties::Kind::Member) {
        text("sourceFile", p.object);
        text("member", p.member);
        text("sourceType", p.attribute);
        out += ',';
        // Keeps the low 16 bits, so 37 stays 37 and 65537 would be written as 1. The object shape
        // below writes no CCSID at all.
        number_field(out, "ccsid", p.ccsid & 0xFFFF);
        out += ',';
        number_field(out, "recordLength", p.record_length);
        text("description", p.description);
    } else {
        text("object", p.object);
        // Puts a star in front only where one is missing: "PGM" becomes "*PGM", "*PGM" stays, and
        // an empty type stays empty instead of turning into a lone "*".
        text("objectType", p.object_type.starts_with('*') || p.object_type.empty() ? p.object_type
                                                                                      : "*" + p.object_type);
        text("attribute", p.attribute);
        text("owner", p.owner);
        out += ',';
        number_field(out, "asp", p.asp);
        text("created", p.created);
        text("changed", p.changed);
        text("description", p.description);
        if (p.source_file) text("sourceFile", *p.source_file);
        if (p.source_library) text("sourceLibrary", *p.source_library);
        if (p.source_member) text("sourceMember", *p.source_member);
    }
    out += '}';
    if (!valid) {
        // A failed field may have left its key and part of its text behind, so everything from the
        // opening brace on is removed.
        out.resize(start);
        return std::unexpected(std::string("property text is not valid UTF-8"));
    }
    return {};
}

}  // namespace voduzo::metadata_pipe
