// CHGOBJOWN (a new owner for an object) and CRTDUPOBJ of the model output
// files QSYS/QASAVOBJ and QSYS/QASRRSTO (an empty file of the model's
// columns, as the save and restore commands fill it).

#include "host-sim/src/cl/objects.hpp"
#include "host-sim/src/cl/registry.hpp"
#include "host-sim/src/cl/save_support.hpp"
#include "host-sim/src/net/host.hpp"
#include "host-sim/src/sql/data_files.hpp"
#include "host-sim/src/sql/runsql.hpp"
#include "host-sim/src/state/job.hpp"
#include "host-sim/src/state/object_model.hpp"
#include "host-sim/src/state/owners.hpp"

#include <fmt/format.h>

namespace hostsim::cl {
namespace {

// Changes an object's owner, and creates empty output files from the built-in column models. Both
// commands check their parameters first, then that the objects and libraries exist, and change the
// host state last, so a refused check leaves nothing altered. Ownership goes through the state's
// owner functions, whereas the duplicate is made by running a CREATE TABLE through the SQL layer.
bool chgobjown(CommandContext& ctx) {
    auto& st = *ctx.host.state;
    auto q = ctx.qualified("OBJ");
    auto type = ctx.text("OBJTYPE");
    auto owner = ctx.text("NEWOWN");
    if (!q || !valid_name(q->name) || type.empty() || type[0] != '*' || !valid_name(owner))
        return ctx.fail("CPD0084", "Value for parameter OBJ, OBJTYPE or NEWOWN not valid.");
    std::optional<std::string> library;
    // A library is looked up as an object of QSYS. The library part of OBJ plays no role in
    // finding it, though the not-found message still shows it.
    if (type == "*LIB") {
        if (st.library_exists(ctx.job.resolve_library(q->name))) library = "QSYS";
    } else {
        library = locate(ctx.host, ctx.job, q->library, q->name, type);
    }
    if (!library)
        return ctx.fail("CPF2105", fmt::format("Object {} in {} type {} not found.", q->name, q->library, type));
    if (!profile_exists(ctx, owner)) return ctx.fail("CPF2204", fmt::format("User profile {} not found.", owner));
    // For a library the owner must be set under the resolved name, the same one that was checked
    // for existence above.
    const auto name = type == "*LIB" ? ctx.job.resolve_library(q->name) : q->name;
    if (!state::set_object_owner(st, *library, name, type, owner))
        return ctx.fail("CPF2210", "Operation not allowed for object type.");
    ctx.complete("CPC2201", fmt::format("Ownership of object {} in {} type {} changed.", q->name, shown(*library),
                                        type));
    return true;
}

// Nothing is copied from a stored QSYS object. The column list of the model is looked up by name
// and a new table is made from it: OBJ(QASAVOBJ) FROMLIB(QSYS) TOLIB(MYLIB) gives a table QASAVOBJ
// in MYLIB with no rows.
bool crtdupobj(CommandContext& ctx) {
    auto& st = *ctx.host.state;
    auto object = ctx.text("OBJ");
    auto from = ctx.text("FROMLIB");
    auto type = ctx.text("OBJTYPE");
    auto to = ctx.text("TOLIB", "*FROMLIB");
    auto name = ctx.text("NEWOBJ", "*OBJ");
    // The special values are replaced before validation, so that the name check sees the final
    // names.
    if (name == "*OBJ" || name == "*SAME") name = object;
    if (to == "*FROMLIB") to = from;
    if (!valid_name(object) || !valid_name(name) || !valid_name(to))
        return ctx.fail("CPD0084", "Value for parameter OBJ, NEWOBJ or TOLIB not valid.");
    // An empty column list means that the object is not one of the models, and is answered as not
    // found.
    auto columns = outfile_model_columns(object);
    if (from != "QSYS" || type != "*FILE" || columns.empty())
        return ctx.fail("CPF2105", fmt::format("Object {} in {} type {} not found.", object, from, type));
    const auto library = ctx.job.resolve_library(to);
    if (!st.library_exists(library)) return ctx.fail("CPF2110", fmt::format("Library {} not found.", to));
    // Asked before the SQL runs, so that a name already taken gets its own message instead of a
    // relayed SQL error.
    if (st.object(library, name, "*FILE"))
        return ctx.fail("CPF2130", fmt::format("Object {} in {} type *FILE already exists.", name, to));
    auto r = sql::run_statement(ctx.host, ctx.job, fmt::format("CREATE TABLE {}.{} ({})", shown(library), name, columns));
    if (!r.ok) {
        // The SQL layer's message goes ahead as a diagnostic, so the reason is in the reply before
        // the CPF2130 failure.
        ctx.messages.push_back(rmtcmd::diagnostic(r.message_id, r.text));
        return ctx.fail("CPF2130", fmt::format("{} objects duplicated. 1 objects not duplicated.", 0));
    }
    ctx.complete("CPC2130", "1 objects duplicated.");
    return true;
}

const CommandRegistrar chgobjown_command{
    {"CHGOBJOWN", {{"OBJ", true}, {"OBJTYPE", true}, {"NEWOWN", true}, {"CUROWNAUT"}, {"ASPDEV"}}, chgobjown}};
const CommandRegistrar crtdupobj_command{{"CRTDUPOBJ",
                                          {{"OBJ", true},
                                           {"FROMLIB", true},
                                           {"OBJTYPE", true},
                                           {"TOLIB"},
                                           {"NEWOBJ"},
                                           {"ASPDEV"},
                                           {"TOASPDEV"},
                                           {"DATA"},
                                           {"CST"},
                                           {"TRG"},
                                           {"FILEID"}},
                                          crtdupobj}};

}  // namespace
}  // namespace hostsim::cl
