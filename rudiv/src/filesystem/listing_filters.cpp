/*
 * Turns the JSON filter settings into four lists and answers, entry by entry, whether a listing
 * keeps it. Parsing checks every object's keys before reading its fields and stops at the first
 * error. In the tests an empty list keeps everything; otherwise one filter of the list must match
 * with all its conditions together. The name-only tests apply the same name rule as the full ones
 * and ignore the other conditions, so they can drop entries early without losing one that the full
 * test would keep.
 */
#include "rudiv/src/filesystem/listing_filters.hpp"

#include "rudiv/src/qsys/paths.hpp"
#include "rudiv/src/qsys/write_targets.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <initializer_list>

namespace rudiv::filesystem {

namespace {

using Fields = std::initializer_list<std::string_view>;

// Starts each error text built in this code, so a caller can show the text as it is.
constexpr std::string_view kPrefix = "invalid listing filter: ";

// Lists the allowed keys for the error text: "name" and "text" give "name, text".
std::string joined(Fields names) {
    std::string out;
    for (auto name : names) {
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

// The value must be an object whose keys are all allowed; of several unknown
// keys the first in byte order is reported, so the text does not depend on the
// order in which the JSON text happened to list them.
std::expected<const boost::json::object*, std::string> parse_listing_filter(const boost::json::value& value,
                                                                            Fields allowed) {
    // The returned pointer refers into the caller's JSON value, so it is usable only while that
    // value lives.
    const auto* object = value.if_object();
    if (!object) return std::unexpected(std::string(kPrefix) + "expected object");
    std::optional<std::string_view> unknown;
    for (const auto& item : *object) {
        const std::string_view key = item.key();
        // Keys are compared exactly, letter case included: "Name" is unknown where "name" is
        // allowed.
        if (std::find(allowed.begin(), allowed.end(), key) != allowed.end()) continue;
        // With unknown keys "zeta" and "alpha", whichever comes first in the object, "alpha" is
        // the one kept.
        if (!unknown || key < *unknown) unknown = key;
    }
    if (unknown)
        return std::unexpected(std::string(kPrefix) + "unknown field '" + std::string(*unknown) +
                               "'; allowed fields: " + joined(allowed));
    return object;
}

// An absent key gives an absent value, which is not the same as an empty string. A JSON null is
// present but not a string, so it is an error.
std::expected<std::optional<std::string>, std::string> optional_string_field(const boost::json::object& object,
                                                                             std::string_view key) {
    const auto* value = object.if_contains(key);
    if (!value) return std::nullopt;
    if (const auto* text = value->if_string()) return std::string(text->data(), text->size());
    return std::unexpected(std::string(kPrefix) + std::string(key) + " must be a string");
}

// Reads one array of filter elements; `read` fills one element from its checked object.
template <typename Filter, typename Read>
std::expected<void, std::string> parse_list(const boost::json::object& top, std::string_view key, Fields allowed,
                                            std::vector<Filter>& out, Read read) {
    const auto* value = top.if_contains(key);
    // A missing list is no error and leaves `out` empty, which the tests read as no filtering of
    // that kind.
    if (!value) return {};
    const auto* array = value->if_array();
    if (!array) return std::unexpected(std::string(kPrefix) + "expected array");
    for (const auto& element : *array) {
        auto object = parse_listing_filter(element, allowed);
        if (!object) return std::unexpected(std::move(object.error()));
        // Starts with all conditions absent, so a field that the element does not give stays
        // absent. The filter joins the list only after all its fields were read.
        Filter filter;
        if (auto r = read(**object, filter); !r) return std::unexpected(std::move(r.error()));
        out.push_back(std::move(filter));
    }
    return {};
}

// Stores the field in `out`, absent or not; when the value has the wrong type, `out` keeps what it
// had.
std::expected<void, std::string> read_field(const boost::json::object& object, std::string_view key,
                                            std::optional<std::string>& out) {
    auto field = optional_string_field(object, key);
    if (!field) return std::unexpected(std::move(field.error()));
    out = std::move(*field);
    return {};
}

// A `text` condition: one generic name, matched case-insensitively.
bool text_matches(OptionalText condition, OptionalText text) {
    return qsys::generic_name_matches(condition, text, true);
}

// Gives "FILE" for "*FILE", and an empty view for a word made of asterisks alone.
std::string_view without_leading_asterisks(std::string_view word) {
    const auto first = word.find_first_not_of('*');
    return first == std::string_view::npos ? std::string_view{} : word.substr(first);
}

// An object filter's `type`: any word, leading asterisks ignored, names the
// entry's type (leading asterisks ignored) or its attribute (as given).
bool object_type_matches(OptionalText condition, OptionalText type, OptionalText attribute) {
    // An absent condition accepts everything, even an entry with neither type nor attribute; once
    // there is a condition, such an entry fails.
    if (!condition) return true;
    if (!type && !attribute) return false;
    // One matching word is enough: "*FILE PF" accepts type "*FILE" through its first word, and an
    // entry with attribute "pf" through its second.
    for (const auto& word : qsys::split_white_space(*condition)) {
        const auto bare = without_leading_asterisks(word);
        if (attribute && qsys::ascii_iequals(bare, *attribute)) return true;
        if (type && qsys::ascii_iequals(bare, without_leading_asterisks(*type))) return true;
    }
    return false;
}

// A member filter's `type`: any word names the entry's source type without
// its trailing white space. An empty condition names the empty type.
bool member_type_matches(OptionalText condition, OptionalText type) {
    if (!condition) return true;
    if (!type) return false;
    // A padded type such as "RPGLE  " thus equals the word "rpgle". Unlike in object_type_matches,
    // asterisks count here, so "*RPGLE" does not match it.
    const auto trimmed = qsys::trim_trailing_white_space(*type);
    // Decided before the split, since an empty condition has no word to compare; it accepts a type
    // that is empty or all white space.
    if (condition->empty()) return trimmed.empty();
    for (const auto& word : qsys::split_white_space(*condition))
        if (qsys::ascii_iequals(word, trimmed)) return true;
    return false;
}

bool name_matches(OptionalText condition, std::string_view name) {
    return qsys::name_filter_matches(condition, std::string(name));
}

// Tests a name against the filters' name conditions alone; any other condition is left for the
// full tests. The optional is built once and shared by all comparisons.
template <typename Filter>
bool any_name_matches(const std::vector<Filter>& filters, std::string_view name) {
    const std::optional<std::string> value{std::string(name)};
    return std::any_of(filters.begin(), filters.end(),
                       [&](const Filter& f) { return qsys::name_filter_matches(f.name, value); });
}

}  // namespace

// A library has to pass the library names and also the object names, as in admits_library_object.
// With library "A" and object "B" configured as plain names, library A passes the first list and
// fails the second.
bool ListingFilters::admits_library_only(std::string_view name) const {
    if (!library.empty() && !any_name_matches(library, name)) return false;
    return object.empty() || any_name_matches(object, name);
}

// An object of the right name but the wrong type or text still passes here; admits_object decides
// on those once they are known.
bool ListingFilters::admits_object_name(std::string_view name) const {
    return object.empty() || any_name_matches(object, name);
}

// Takes the member's name alone; source type and text are left to admits_member.
bool ListingFilters::admits_entry(std::string_view member_name) const {
    return member.empty() || any_name_matches(member, member_name);
}

bool ListingFilters::admits_file(const rudiv::ifs::AttributeEntry& entry) const {
    // Only plain files are filtered; directories, links and other kinds are always listed.
    if (entry.object_kind != 0 || entry.is_link() || ifs.empty()) return true;
    const std::optional<std::string> name{entry.name};
    // Text conditions pass true here to ignore letter case; IFS names pass false, so case counts.
    return std::any_of(ifs.begin(), ifs.end(),
                       [&](const IfsFilter& f) { return qsys::generic_name_matches(f.name, name, false); });
}

// Name and text must match in the same filter. Given {name A, text X} and {name B, text Y},
// library A with text Y is refused, although each half matches somewhere.
bool ListingFilters::admits_library(std::string_view name, OptionalText text) const {
    if (library.empty()) return true;
    return std::any_of(library.begin(), library.end(), [&](const LibraryFilter& f) {
        return name_matches(f.name, name) && text_matches(f.text, text);
    });
}

// Name, type and text must all hold within one filter; the attribute serves only as a second way
// to satisfy the type condition.
bool ListingFilters::admits_object(std::string_view name, OptionalText type, OptionalText attribute,
                                   OptionalText text) const {
    if (object.empty()) return true;
    return std::any_of(object.begin(), object.end(), [&](const ObjectFilter& f) {
        return name_matches(f.name, name) && object_type_matches(f.type, type, attribute) && text_matches(f.text, text);
    });
}

// For a library listed as an object, both lists apply. An object filter with type "FILE" therefore
// drops a library of type "*LIB" that has no attribute, even when the library list accepts it.
bool ListingFilters::admits_library_object(std::string_view name, OptionalText type, OptionalText attribute,
                                           OptionalText text) const {
    return admits_library(name, text) && admits_object(name, type, attribute, text);
}

// Follows the same rule as admits_object, but compares the source type with member_type_matches,
// where an empty type condition selects members without a type.
bool ListingFilters::admits_member(std::string_view name, OptionalText type, OptionalText text) const {
    if (member.empty()) return true;
    return std::any_of(member.begin(), member.end(), [&](const MemberFilter& f) {
        return name_matches(f.name, name) && member_type_matches(f.type, type) && text_matches(f.text, text);
    });
}

// The lists are read in the fixed order library, object, member, ifs, so when several are wrong
// the reported error does not depend on their order in the JSON. The result owns copies of all
// strings and does not need the JSON value afterwards.
std::expected<ListingFilters, std::string> parse_listing_filters(const boost::json::value& value) {
    auto top = parse_listing_filter(value, {"library", "object", "member", "ifs"});
    if (!top) return std::unexpected(std::move(top.error()));
    const auto& object = **top;
    ListingFilters filters;

    auto libraries = parse_list(object, "library", {"name", "text"}, filters.library,
                                [](const boost::json::object& o, LibraryFilter& f) -> std::expected<void, std::string> {
                                    if (auto r = read_field(o, "name", f.name); !r) return r;
                                    return read_field(o, "text", f.text);
                                });
    if (!libraries) return std::unexpected(std::move(libraries.error()));

    // Object and member filters have the same three fields, so one generic reader fills both
    // types.
    auto typed = [](const boost::json::object& o, auto& f) -> std::expected<void, std::string> {
        if (auto r = read_field(o, "name", f.name); !r) return r;
        if (auto r = read_field(o, "type", f.type); !r) return r;
        return read_field(o, "text", f.text);
    };
    if (auto r = parse_list(object, "object", {"name", "type", "text"}, filters.object, typed); !r)
        return std::unexpected(std::move(r.error()));
    if (auto r = parse_list(object, "member", {"name", "type", "text"}, filters.member, typed); !r)
        return std::unexpected(std::move(r.error()));

    // Names are the only condition for IFS files; a "text" key here is an unknown field and fails
    // the parse.
    auto ifs_files = parse_list(object, "ifs", {"name"}, filters.ifs, [](const boost::json::object& o, IfsFilter& f) {
        return read_field(o, "name", f.name);
    });
    if (!ifs_files) return std::unexpected(std::move(ifs_files.error()));
    return filters;
}

// "A.B.FILE" gives "A.B", and ".profile" gives an empty name. The view points into the argument
// and must not outlive its characters.
std::string_view entry_base_name(std::string_view entry_name) {
    const auto dot = entry_name.rfind('.');
    return dot == std::string_view::npos ? entry_name : entry_name.substr(0, dot);
}

}  // namespace rudiv::filesystem
