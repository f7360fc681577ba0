#pragma once
// Lookups the runtime makes in the names and values it keeps for a stop: an
// identifier text already bound to another watch, and a retained value of a
// given identity. Pure functions over ordered maps, walked in key order.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zoredidaruv::debugger::metadata {

// A value named by the debug server: its name, a number and its path.
struct NamedIdentity {
    std::string name;
    std::uint32_t number = 0;
    std::vector<std::uint64_t> components;
    friend bool operator==(const NamedIdentity&, const NamedIdentity&) = default;
};
// A value known only by a text and its path.
struct AnonymousIdentity {
    std::string text;
    std::vector<std::uint64_t> components;
    friend bool operator==(const AnonymousIdentity&, const AnonymousIdentity&) = default;
};
using RetainedIdentity = std::variant<NamedIdentity, AnonymousIdentity>;

struct RetainedEntry {
    RetainedIdentity identity;
    std::uint32_t first = 0;
    std::uint32_t second = 0;
};

// Some other key than `text` maps to `text`.
bool text_used_elsewhere(const std::map<std::string, std::string>& watch_identities, std::string_view text);

// Some retained entry has this identity (same form, equal fields) and both numbers.
bool find_matching_entry(const std::map<std::string, RetainedEntry>& entries, const RetainedIdentity& identity,
                         std::uint32_t first, std::uint32_t second);

}  // namespace zoredidaruv::debugger::metadata
