// Library commands: CRTLIB, DLTLIB, CHGCURLIB, ADDLIBLE, RMVLIBLE.

#include "host-sim/src/cl/objects.hpp"
#include "host-sim/src/cl/registry.hpp"
#include "host-sim/src/state/owners.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace hostsim::cl {
namespace {

// Creates and deletes libraries and edits the job's current library and library list. Two kinds of
// state are involved: the libraries themselves, shared through ctx.host.state, and the list and
// current library, which belong to the job. Handlers check the name with check_name before using
// either, and deletion has to update both. An empty current_library means that none is set.
bool check_name(CommandContext& ctx, const std::string& value, const std::string& keyword) {
    if (valid_name(value)) return true;
    return ctx.fail("CPD0078", fmt::format("Value '{}' for parameter {} not a valid name.", value, keyword));
}

bool crtlib(CommandContext& ctx) {
    auto lib = ctx.text("LIB");
    if (!check_name(ctx, lib, "LIB")) return false;
    // QTEMP is refused without asking the state, since that name stands for the job's own library.
    if (lib == "QTEMP" || ctx.host.state->library_exists(lib)) {
        return ctx.fail("CPF2111", fmt::format("Library {} already exists.", lib));
    }
    auto type = ctx.text("TYPE", "*PROD");
    // The type is checked before anything is created, so a bad TYPE leaves no library behind.
    if (type != "*PROD" && type != "*TEST") {
        return ctx.fail("CPD0084", fmt::format("Value '{}' for parameter TYPE not valid.", type));
    }
    auto text = ctx.text("TEXT");
    if (text == "*BLANK") text.clear();
    if (ctx.host.state->create_library(lib, text) != state::Status::Ok) {
        return ctx.fail("CPF2111", fmt::format("Library {} already exists.", lib));
    }
    // The type is set in a separate step once the library exists; *PROD needs no further call.
    if (type == "*TEST") state::set_library_type(*ctx.host.state, lib, "TEST");
    ctx.complete("CPC2102", fmt::format("Library {} created.", lib));
    return true;
}

bool dltlib(CommandContext& ctx) {
    auto lib = ctx.text("LIB");
    if (!check_name(ctx, lib, "LIB")) return false;
    // These four names are refused before the state is touched, whether or not the libraries
    // exist.
    if (lib == "QTEMP" || lib == "QSYS" || lib == "QSYS2" || lib == "QGPL") {
        return ctx.fail("CPF2113", fmt::format("Cannot allocate library {}.", lib));
    }
    if (ctx.host.state->delete_library(lib) != state::Status::Ok) {
        return ctx.fail("CPF2110", fmt::format("Library {} not found.", lib));
    }
    auto& libl = ctx.job.library_list;
    // Runs only after a successful delete and drops the name from this job's list and current
    // library, so neither refers to a library that is gone. If the name is not in the list, the
    // erase does nothing.
    libl.erase(std::remove(libl.begin(), libl.end(), lib), libl.end());
    if (ctx.job.current_library == lib) ctx.job.current_library.clear();
    ctx.complete("CPC2194", fmt::format("Library {} deleted.", lib));
    return true;
}

bool chgcurlib(CommandContext& ctx) {
    auto lib = ctx.text("CURLIB");
    // *CRTDFT is a special value, not a library name, so it is handled before the name check.
    if (lib == "*CRTDFT") {
        ctx.job.current_library.clear();
        return true;
    }
    if (!check_name(ctx, lib, "CURLIB")) return false;
    if (!ctx.host.state->library_exists(lib)) return ctx.fail("CPF2110", fmt::format("Library {} not found.", lib));
    ctx.job.current_library = lib;
    return true;
}

// Checks for a duplicate, a missing library and a full list before looking at POSITION. The list
// is modified only in the branch that matches, so a failure leaves it as it was.
bool addlible(CommandContext& ctx) {
    auto lib = ctx.text("LIB");
    if (!check_name(ctx, lib, "LIB")) return false;
    auto& libl = ctx.job.library_list;
    if (std::find(libl.begin(), libl.end(), lib) != libl.end()) {
        return ctx.fail("CPF2103", fmt::format("Library {} already exists in library list.", lib));
    }
    if (lib != "QTEMP" && !ctx.host.state->library_exists(lib)) {
        return ctx.fail("CPF2110", fmt::format("Library {} not found.", lib));
    }
    if (libl.size() >= state::kMaxLibraryListEntries) {
        return ctx.fail("CPF2184", fmt::format("Library list not replaced; library {} not added.", lib));
    }
    // POSITION may be a single word or a list such as (*AFTER B). The first item selects the
    // placement, and an omitted parameter means *FIRST.
    auto* position = ctx.value("POSITION");
    std::string where = "*FIRST";
    if (position) {
        where = position->kind == Value::Kind::List && !position->items.empty() ? value_text(position->items[0])
                                                                                : value_text(*position);
    }
    if (where == "*LAST") {
        libl.push_back(lib);
    } else if (where == "*FIRST") {
        libl.insert(libl.begin(), lib);
    } else if ((where == "*AFTER" || where == "*BEFORE") && position && position->items.size() == 2) {
        auto ref = value_text(position->items[1]);
        auto it = std::find(libl.begin(), libl.end(), ref);
        if (it == libl.end()) return ctx.fail("CPF2104", fmt::format("Library {} not found in library list.", ref));
        // With the list A B C, adding X gives A B X C for (*AFTER B) and A X B C for (*BEFORE B).
        // Adding 1 to the iterator is valid because the end case has just been excluded.
        libl.insert(where == "*AFTER" ? it + 1 : it, lib);
    } else {
        return ctx.fail("CPD0084", "Value for parameter POSITION not valid.");
    }
    ctx.complete("CPC2196", fmt::format("Library {} added to library list.", lib));
    return true;
}

bool rmvlible(CommandContext& ctx) {
    auto lib = ctx.text("LIB");
    if (!check_name(ctx, lib, "LIB")) return false;
    auto& libl = ctx.job.library_list;
    auto it = std::find(libl.begin(), libl.end(), lib);
    if (it == libl.end()) {
        return ctx.fail("CPF2104", fmt::format("Library {} not removed from the library list.", lib));
    }
    // Removing one entry is enough because addlible refuses duplicates. The end test above must
    // come first, since erasing the end iterator is undefined.
    libl.erase(it);
    ctx.complete("CPC2197", fmt::format("Library {} removed from library list.", lib));
    return true;
}

const CommandRegistrar crtlib_command{
    {"CRTLIB", {{"LIB", true}, {"TYPE"}, {"TEXT"}, {"ASP"}, {"AUT"}, {"CRTAUT"}, {"ASPDEV"}, {"CRTOBJAUD"}}, crtlib}};
const CommandRegistrar dltlib_command{{"DLTLIB", {{"LIB", true}}, dltlib}};
const CommandRegistrar chgcurlib_command{{"CHGCURLIB", {{"CURLIB", true}}, chgcurlib}};
const CommandRegistrar addlible_command{{"ADDLIBLE", {{"LIB", true}, {"POSITION"}}, addlible}};
const CommandRegistrar rmvlible_command{{"RMVLIBLE", {{"LIB", true}}, rmvlible}};

}  // namespace
}  // namespace hostsim::cl
