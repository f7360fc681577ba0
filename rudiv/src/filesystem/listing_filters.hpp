#pragma once
// The mount's listing filters: which libraries, objects, members and IFS files
// the drive shows. Parsed once at start-up from a JSON object and then only read
// (by any number of listings at once). Each test returns true to keep an entry.

#include "rudiv/src/ifs/protocol.hpp"

#include <boost/json/value.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rudiv::filesystem {

struct LibraryFilter {
    std::optional<std::string> name;
    std::optional<std::string> text;
};
struct ObjectFilter {
    std::optional<std::string> name;
    std::optional<std::string> type;
    std::optional<std::string> text;
};
struct MemberFilter {
    std::optional<std::string> name;
    std::optional<std::string> type;
    std::optional<std::string> text;
};
struct IfsFilter {
    std::optional<std::string> name;
};

using OptionalText = const std::optional<std::string>&;

struct ListingFilters {
    std::vector<LibraryFilter> library;
    std::vector<ObjectFilter> object;
    std::vector<MemberFilter> member;
    std::vector<IfsFilter> ifs;

    // Name-only tests, before the host has described the entries.
    bool admits_library_only(std::string_view name) const;
    bool admits_object_name(std::string_view name) const;
    bool admits_entry(std::string_view member_name) const;
    bool admits_file(const rudiv::ifs::AttributeEntry& entry) const;

    // Tests on described entries.
    bool admits_library(std::string_view name, OptionalText text) const;
    bool admits_object(std::string_view name, OptionalText type, OptionalText attribute, OptionalText text) const;
    bool admits_library_object(std::string_view name, OptionalText type, OptionalText attribute,
                               OptionalText text) const;
    bool admits_member(std::string_view name, OptionalText type, OptionalText text) const;
};

// The bare name the object tests take: a listing entry's name up to its last
// period (the whole name when it has none).
std::string_view entry_base_name(std::string_view entry_name);

// The JSON object {"library": [...], "object": [...], "member": [...], "ifs": [...]}
// or the first error text ("invalid listing filter: ...").
std::expected<ListingFilters, std::string> parse_listing_filters(const boost::json::value& value);

}  // namespace rudiv::filesystem
