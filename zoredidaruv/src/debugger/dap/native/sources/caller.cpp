/*
 * Takes the views reported for a calling program into the session's sources and builds the events
 * that announce them. A pass that only reads the registry checks the whole inventory first, and
 * one bad entry refuses it all. Views registered earlier are then dropped, the rest get references
 * and enter the registry, and their Source objects are built from there.
 */
#include "zoredidaruv/src/debugger/dap/native/sources/caller.hpp"

#include <set>

namespace zoredidaruv::debugger::dap::native::sources::caller {

namespace json = boost::json;

namespace {

// The session's mode alone decides, not the program of the entry.
bool admitted_by_mode(const CompiledSources& sources, const ProgramViewRow& row) {
    // In a preview the view preference is not consulted: a listing view is refused even if the
    // preference would admit it.
    if (sources.opm_preview) return row.view_kind == kSourceView && row.compiler == kOpmClCompiler;
    return row.view_kind == kSourceView ||
           (row.view_kind == kListingView && sources.view_preference != ViewPreference::Source);
}

}  // namespace

Result<std::vector<ProgramViewRow>> select_caller_sources(const CompiledSources& sources,
                                                          const std::vector<ProgramViewRow>& inventory,
                                                          const VerifiedCaller& caller) {
    if (inventory.empty() || inventory.size() > kMaxCallerInventory)
        return std::unexpected(protocol_error("caller source inventory is empty or oversized"));
    std::vector<ProgramViewRow> kept;
    // The names are views into the strings of `inventory`, which outlives the set.
    std::set<std::string_view> names;
    bool any_admitted = false;
    for (const auto& row : inventory) {
        // Kind 3 passes here but is never admitted below, so it is skipped, while kind 0 or 4
        // refuses the whole inventory.
        if (row.view_kind < 1 || row.view_kind > 3)
            return std::unexpected(protocol_error("unknown caller source view kind"));
        // Skipped before the shape checks, so an empty name or a repeated one in an entry the mode
        // does not admit does no harm.
        if (!admitted_by_mode(sources, row)) continue;
        any_admitted = true;
        if (row.view_id.empty() || row.view_id.size() > kMaxViewIdBytes || row.line_count < 1 ||
            !names.insert(row.view_id).second)
            return std::unexpected(protocol_error("invalid or duplicate caller source descriptor"));
        const bool of_caller =
            row.library == caller.library && row.program == caller.program && row.program_kind == caller.kind;
        // A registered name must come back with an identical row. If that row belongs to another
        // program it is tolerated but not kept, so the result can be empty without an error.
        if (const auto registered = find_reference_by_name(sources, row.view_id)) {
            if (registered->second != row)
                return std::unexpected(protocol_error("caller source would replace an existing binding"));
            if (of_caller) kept.push_back(row);
            continue;
        }
        if (!of_caller) return std::unexpected(protocol_error("new source does not match the verified stack caller"));
        kept.push_back(row);
    }
    // Only unregistered views count towards the limit: with 250 registered, 6 new ones reach 256
    // and pass, 7 are refused.
    std::size_t fresh = 0;
    for (const auto& row : kept)
        if (!find_reference_by_name(sources, row.view_id)) ++fresh;
    if (!any_admitted || fresh + sources.sources.size() > kMaxInventoryViews)
        return std::unexpected(protocol_error("caller source inventory is absent or exceeds the session bound"));
    return kept;
}

std::vector<ProgramViewRow> retain_unregistered_sources(const CompiledSources& sources,
                                                        std::vector<ProgramViewRow> entries) {
    // The name alone is enough for entries from `select_caller_sources`, which has already refused
    // a registered name with a different row.
    std::erase_if(entries, [&](const ProgramViewRow& row) { return find_reference_by_name(sources, row.view_id).has_value(); });
    return entries;
}

Result<std::vector<json::object>> announce_caller_sources(CompiledSources& sources,
                                                          const std::vector<ProgramViewRow>& inventory,
                                                          const VerifiedCaller& caller) {
    auto selected = select_caller_sources(sources, inventory, caller);
    if (!selected) return std::unexpected(std::move(selected).error());
    auto fresh = retain_unregistered_sources(sources, std::move(*selected));
    // All references are allocated before the registry is touched, so running out of them leaves
    // it unchanged.
    auto records = assign_source_references(fresh);
    if (!records) return std::unexpected(std::move(records).error());
    std::vector<std::int32_t> references;
    for (auto& [reference, record] : *records) {
        references.push_back(reference);
        sources.sources.emplace(reference, std::move(record));
    }
    // Objects are built in a second loop because `compiled_source_object` looks the reference up
    // in the registry.
    std::vector<json::object> objects;
    for (const auto reference : references) {
        auto object = compiled_source_object(sources, reference);
        if (!object) return std::unexpected(std::move(object).error());
        objects.push_back(std::move(*object));
    }
    std::vector<json::object> events;
    loaded_source_events(objects, events);
    return events;
}

}  // namespace zoredidaruv::debugger::dap::native::sources::caller
