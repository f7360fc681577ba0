// CHGLIBL: replaces the user part of the job's library list and/or its
// current library. All or nothing: any bad library leaves both unchanged.

#include "host-sim/src/cl/registry.hpp"
#include "host-sim/src/net/host.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace hostsim::cl {
namespace {

// Builds a candidate library list and current library in local copies and stores them in the job
// only when everything has passed. Malformed names and an oversized list end the command at once.
// Duplicate or missing libraries instead add a diagnostic and set a flag, so one run can report
// several of them before the final failure.
bool chglibl(CommandContext& ctx) {
    auto libraries = ctx.job.library_list;
    auto current = ctx.job.current_library;
    bool bad = false;
    if (const Value* v = ctx.value("LIBL")) {
        std::vector<std::string> names;
        if (v->kind == Value::Kind::List) {
            for (const auto& item : v->items) names.push_back(value_text(item));
        } else {
            names.push_back(v->text);
        }
        // *SAME and *NONE have their special meaning only when they stand alone; in a longer list
        // they go through the name check like other entries.
        if (names.size() == 1 && names[0] == "*SAME") {
            // unchanged
        } else if (names.size() == 1 && names[0] == "*NONE") {
            libraries.clear();
        } else {
            // The count is taken from the names as given, so duplicates count towards the limit.
            if (names.size() > state::kMaxLibraryListEntries) {
                return ctx.fail("CPF2184", "Library list not replaced.");
            }
            libraries.clear();
            for (const auto& name : names) {
                if (!valid_name(name)) {
                    return ctx.fail("CPD0078", fmt::format("Value '{}' for parameter LIBL not a valid name.", name));
                }
                if (std::find(libraries.begin(), libraries.end(), name) != libraries.end()) {
                    ctx.messages.push_back(
                        rmtcmd::diagnostic("CPF2103", fmt::format("Library {} already exists in library list.", name)));
                    bad = true;
                } else if (name != "QTEMP" && !ctx.host.state->library_exists(name)) {
                    ctx.messages.push_back(rmtcmd::diagnostic("CPF2110", fmt::format("Library {} not found.", name)));
                    bad = true;
                }
                // Rejected names are added as well, so that a repeat is still noticed: for a
                // missing library given twice, the first gives CPF2110 and the second CPF2103.
                libraries.push_back(name);
            }
        }
    }
    if (ctx.has("CURLIB")) {
        auto name = ctx.text("CURLIB");
        if (name == "*CRTDFT") {
            current.clear();
        } else if (name != "*SAME") {
            // QTEMP may appear in LIBL, but it is refused as the current library.
            if (!valid_name(name) || name == "QTEMP") {
                return ctx.fail("CPD0078", fmt::format("Value '{}' for parameter CURLIB not a valid name.", name));
            }
            if (!ctx.host.state->library_exists(name)) {
                ctx.messages.push_back(rmtcmd::diagnostic("CPF2110", fmt::format("Library {} not found.", name)));
                bad = true;
            }
            current = name;
        }
    }
    // This test must stay ahead of the two assignments, as they are the only writes to the job.
    // When LIBL or CURLIB is omitted, the matching copy still holds the old value and is simply
    // written back.
    if (bad) return ctx.fail("CPF2184", "Library list not replaced.");
    ctx.job.library_list = std::move(libraries);
    ctx.job.current_library = std::move(current);
    ctx.complete("CPC2101", "Library list changed.");
    return true;
}

const CommandRegistrar chglibl_command{{"CHGLIBL", {{"LIBL"}, {"CURLIB"}}, chglibl}};

}  // namespace
}  // namespace hostsim::cl
