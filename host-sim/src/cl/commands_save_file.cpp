// Save-file commands: CRTSAVF makes an empty save file; SAVOBJ saves objects
// of one library into a save file, recording what it saved (the objects and
// the members of the source files among them) for the save-file list API.

#include "host-sim/src/cl/objects.hpp"
#include "host-sim/src/cl/registry.hpp"
#include "host-sim/src/net/host.hpp"
#include "host-sim/src/programs/db_files.hpp"
#include "host-sim/src/state/object_model.hpp"
#include "host-sim/src/state/save_files.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace hostsim::cl {
namespace {

// Saved objects above this count are refused (a bound on one request's work).
constexpr std::size_t kMaxSavedObjects = 10000;

bool refuse_save_name(CommandContext& ctx, const std::string& value, const std::string& keyword) {
    return ctx.fail("CPD0078", fmt::format("Value '{}' for parameter {} not a valid name.", value, keyword));
}

std::string save_file_text(const std::string& text) { return text == "*BLANK" ? std::string() : text; }

bool crtsavf(CommandContext& ctx) {
    auto q = *ctx.qualified("FILE");
    if (q.library == "*LIBL") q.library = "*CURLIB";
    if (!valid_name(q.name) || (q.library != "*CURLIB" && !valid_name(q.library)))
        return refuse_save_name(ctx, q.library + "/" + q.name, "FILE");
    auto lib = target_library(ctx.job, q.library);
    switch (state::create_save_file(*ctx.host.state, lib, q.name, save_file_text(ctx.text("TEXT")))) {
        case state::Status::Ok:
            ctx.complete("CPC9801", fmt::format("Object {} type *FILE created in library {}.", q.name, shown(lib)));
            return true;
        case state::Status::LibraryNotFound:
            ctx.messages.push_back(rmtcmd::diagnostic("CPF2110", fmt::format("Library {} not found.", shown(lib))));
            break;
        default:
            ctx.messages.push_back(rmtcmd::diagnostic(
                "CPF5813", fmt::format("File {} in library {} already exists.", q.name, shown(lib))));
            break;
    }
    return ctx.fail("CPF7302", fmt::format("File {} not created in library {}.", q.name, shown(lib)));
}

// The texts of a list parameter (a single value is a list of one).
std::vector<std::string> list_texts(const Value* v) {
    std::vector<std::string> out;
    if (!v) return out;
    if (v->kind == Value::Kind::List) {
        for (const auto& i : v->items) out.push_back(value_text(i));
    } else {
        out.push_back(v->text);
    }
    return out;
}

bool savobj(CommandContext& ctx) {
    auto names = list_texts(ctx.value("OBJ"));
    auto libraries = list_texts(ctx.value("LIB"));
    if (names.empty() || names.size() > 300) return ctx.fail("CPD0084", "Value for parameter OBJ not valid.");
    for (const auto& n : names) {
        const auto stem = n.ends_with("*") ? n.substr(0, n.size() - 1) : n;
        if (n != "*ALL" && !stem.empty() && !valid_name(stem)) return refuse_save_name(ctx, n, "OBJ");
    }
    if (libraries.size() != 1 || !valid_name(libraries[0]))
        return ctx.fail("CPD0084", "Value for parameter LIB not valid.");
    if (ctx.text("DEV") != "*SAVF") return ctx.fail("CPD0084", "Only DEV(*SAVF) is supported.");
    auto types = list_texts(ctx.value("OBJTYPE"));
    if (types.empty()) types.push_back("*ALL");
    auto clear = ctx.text("CLEAR", "*NONE");
    if (clear != "*NONE" && clear != "*ALL" && clear != "*REPLACE")
        return ctx.fail("CPD0084", "Value for parameter CLEAR not valid.");
    auto target = ctx.qualified("SAVF");
    if (!target || !valid_name(target->name)) return ctx.fail("CPD0084", "Value for parameter SAVF not valid.");
    auto savf_lib = locate(ctx.host, ctx.job, target->library, target->name, "*FILE");
    auto& st = *ctx.host.state;
    if (!savf_lib || !state::is_save_file(st, *savf_lib, target->name))
        return ctx.fail("CPF9812", fmt::format("File {} in library {} not found.", target->name, target->library));
    auto current = state::save_file_content(st, *savf_lib, target->name);
    if (current && !current->objects.empty() && clear == "*NONE")
        return ctx.fail("CPF3782", fmt::format("File {} in {} contains data.", target->name, shown(*savf_lib)));

    auto lib = ctx.job.resolve_library(libraries[0]);
    if (!st.library_exists(lib)) return ctx.fail("CPF3781", fmt::format("Library {} not found.", libraries[0]));
    state::SaveFileContent content;
    content.command = "SAVOBJ";
    content.saved = state::now_seconds();
    for (const auto& o : state::library_objects(st, lib)) {
        bool named = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
            return n == "*ALL" || programs::name_matches(n, o.name);
        });
        bool typed = std::any_of(types.begin(), types.end(), [&](const auto& t) { return t == "*ALL" || t == o.type; });
        // A save file is not saved into itself.
        if (!named || !typed || (lib == *savf_lib && o.name == target->name && o.type == "*FILE")) continue;
        if (content.objects.size() == kMaxSavedObjects)
            return ctx.fail("CPF3777", fmt::format("Too many objects to save from library {}.", shown(lib)));
        state::SavedObject saved{o.name, shown(lib), o.type, o.attribute, o.text, ctx.job.user, 4096, {}};
        if (o.type == "*FILE" && st.source_file(lib, o.name)) {
            saved.attribute = "PF";
            for (const auto& m : st.members_with_record_counts(lib, o.name)) {
                saved.members.push_back({m.member.name, m.member.type, m.member.text});
                saved.size += 4096 + m.records * 128;
            }
        }
        content.objects.push_back(std::move(saved));
    }
    if (content.objects.empty())
        return ctx.fail("CPF3770", fmt::format("No objects saved or restored for library {}.", shown(lib)));
    if (state::store_save_file(st, *savf_lib, target->name, content) != state::Status::Ok)
        return ctx.fail("CPF3782", fmt::format("File {} in {} not usable.", target->name, shown(*savf_lib)));
    ctx.complete("CPC3722", fmt::format("{} objects saved from library {}.", content.objects.size(), shown(lib)));
    return true;
}

const CommandRegistrar crtsavf_command{{"CRTSAVF", {{"FILE", true}, {"TEXT"}, {"AUT"}}, crtsavf}};
const CommandRegistrar savobj_command{
    {"SAVOBJ", {{"OBJ", true}, {"LIB", true}, {"DEV", true}, {"OBJTYPE"}, {"SAVF"}, {"CLEAR"}, {"DTACPR"}}, savobj}};

}  // namespace
}  // namespace hostsim::cl
