// Save-file commands: CRTSAVF makes an empty save file; SAVOBJ and SAVLIB
// write a save image (state/save_image.hpp) of objects of one library into a
// save file, and with OUTPUT(*OUTFILE) one output-file row per saved object
// and member (model QASAVOBJ, INFTYPE(*MBR)).

#include "host-sim/src/cl/objects.hpp"
#include "host-sim/src/cl/registry.hpp"
#include "host-sim/src/cl/save_support.hpp"
#include "host-sim/src/net/host.hpp"
#include "host-sim/src/programs/db_files.hpp"
#include "host-sim/src/sql/data_files.hpp"
#include "host-sim/src/state/job.hpp"
#include "host-sim/src/state/object_model.hpp"
#include "host-sim/src/state/owners.hpp"
#include "host-sim/src/state/save_files.hpp"
#include "host-sim/src/state/save_image.hpp"
#include "host-sim/src/state/sql.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace hostsim::cl {
namespace {

// Saved objects above this count are refused (a bound on one request's work;
// as many as a client lists of one save file).
constexpr std::size_t kMaxSavedObjects = 100000;

// Taken in save() after the target save file has been dropped from the selection, so the numbering
// does not count it. For SAVLIB number 1 is the library object itself, which savlib puts first.
const faults::FaultRegistrar save_omit_fault{
    {"save-omit",
     "SAVOBJ/SAVLIB (request the command) leave selected object number `value` (1-based, default 1) out of the "
     "save and its output file, as if it had not been there"}};
// The extra object is appended after the selected ones. When the whole library is already selected
// there is nothing to add and the save is unchanged.
const faults::FaultRegistrar save_extra_fault{
    {"save-extra",
     "SAVOBJ/SAVLIB (request the command) also save the first object of the library that was not selected"}};
// Touches only the SROSAV column of the output file; the completion message and the save image
// keep the real count.
const faults::FaultRegistrar save_total_fault{
    {"save-total",
     "SAVOBJ/SAVLIB (request the command) report a number of saved objects `value` (default 1) higher on the "
     "last output-file row than on the others"}};

// Hands back the result of ctx.fail, so a command handler can report the bad value and leave in
// one return statement.
bool refuse_save_name(CommandContext& ctx, const std::string& value, const std::string& keyword) {
    return ctx.fail("CPD0078", fmt::format("Value '{}' for parameter {} not a valid name.", value, keyword));
}

// *BLANK is the special value for no text and must not be stored literally as the description.
std::string save_file_text(const std::string& text) { return text == "*BLANK" ? std::string() : text; }

bool crtsavf(CommandContext& ctx) {
    auto q = *ctx.qualified("FILE");
    // An object is created in one library, so a library list is replaced by the current library.
    // This has to come before the name check below, which lets *CURLIB through as the only special
    // value.
    if (q.library == "*LIBL") q.library = "*CURLIB";
    if (!valid_name(q.name) || (q.library != "*CURLIB" && !valid_name(q.library)))
        return refuse_save_name(ctx, q.library + "/" + q.name, "FILE");
    auto lib = target_library(ctx.job, q.library);
    // The messages for a failure are pushed first as diagnostics giving the cause; the closing
    // CPF7302 then says that the file was not created. Only the Ok case returns from inside the
    // switch.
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

// One object chosen for the save, with the members chosen of a source file
// (empty: all of them).
struct Chosen {
    state::ObjectInfo object;
    // Holds plain member names. The word *ALL appears here only while savobj merges SELECT
    // elements, and is turned back into the empty set before the object is passed on.
    std::set<std::string> members;
};

// The object as saved, with its content; nullopt when host-sim cannot save
// its data (a file that holds rows).
std::optional<state::ImageObject> image_object(state::State& st, const std::string& library, const Chosen& c) {
    // The result is nullopt for a *USRSPC, for a *FILE that none of the four lookups below
    // recognises, for a data file without columns and for a *DTAARA whose value is not found;
    // save() then lists the object as not saved. Types with no branch here, *LIB among them, are
    // saved with their description and owner but no content.
    const auto& o = c.object;
    state::ImageObject out;
    out.name = o.name;
    out.type = o.type;
    out.attribute = o.attribute;
    out.text = o.text;
    out.created = o.created;
    // A library is itself an object in QSYS, so its owner is looked up there and not in the
    // library being saved.
    out.owner = state::object_owner(st, o.type == "*LIB" ? "QSYS" : library, o.name, o.type);
    if (o.type == "*FILE") {
        // A *FILE can be one of several kinds, and its type does not tell which. The lookups are
        // tried in turn, and the first that answers decides the content kind and which fields of
        // the image object are filled.
        if (auto f = st.source_file(library, o.name)) {
            out.content = state::ImageContent::SourceFile;
            out.attribute = "PF";
            out.record_length = f->record_length;
            out.ccsid = f->ccsid;
            for (const auto& m : st.members(library, o.name)) {
                // With members {A, B} chosen, a source file holding A, B and C is saved with A and
                // B only; an empty set skips nothing.
                if (!c.members.empty() && !c.members.contains(m.name)) continue;
                out.members.push_back({m.name, m.type, m.text, m.created, m.changed,
                                       st.read_records(library, o.name, m.name)});
            }
        } else if (auto l = state::logical_file(st, library, o.name)) {
            out.content = state::ImageContent::LogicalFile;
            out.logical = *l;
            for (const auto& m : state::logical_members(st, library, o.name)) out.logical_members.push_back(m.name);
        } else if (auto d = sql::find_data_file(st, library, o.name)) {
            // A file that holds rows: its columns and every row, values as kept.
            out.content = state::ImageContent::DataFile;
            out.data_member = d->member;
            out.record_length = d->record_length;
            const auto table = "T:" + library + "." + o.name;
            state::Statement columns(st.db(), "SELECT name, type FROM pragma_table_info(?) ORDER BY cid");
            columns.bind(1, table);
            while (columns.row()) out.columns.push_back({columns.text(0), columns.text(1)});
            if (out.columns.empty()) return std::nullopt;
            // SELECT * yields columns in the table's own order, the same as the cid order above,
            // so value number c of each row belongs to out.columns[c]. Ordering by rowid makes the
            // row sequence repeatable.
            state::Statement rows(st.db(), "SELECT * FROM " + sql::table_identifier(library, o.name) + " ORDER BY rowid");
            while (rows.row()) {
                std::vector<state::ImageValue> row;
                for (int c = 0; c < static_cast<int>(out.columns.size()); ++c) {
                    state::ImageValue v;
                    // SQLite types each value and not just the column, so the kind is taken from
                    // every single cell. Two rows may hold different kinds in the same column, and
                    // the image keeps that difference.
                    switch (sqlite3_column_type(rows.get(), c)) {
                        case SQLITE_INTEGER:
                            v.kind = state::ImageValue::Kind::Integer;
                            v.integer = rows.integer(c);
                            break;
                        case SQLITE_FLOAT:
                            v.kind = state::ImageValue::Kind::Real;
                            v.real = rows.real(c);
                            break;
                        case SQLITE_TEXT:
                            v.kind = state::ImageValue::Kind::Text;
                            v.bytes = rows.text(c);
                            break;
                        case SQLITE_BLOB: {
                            v.kind = state::ImageValue::Kind::Blob;
                            const auto* p = static_cast<const char*>(sqlite3_column_blob(rows.get(), c));
                            // sqlite3_column_blob returns a null pointer for a zero-length blob.
                            // The empty literal stands in for it, with a length of 0, so that
                            // assign is not given a null pointer.
                            v.bytes.assign(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(rows.get(), c)));
                            break;
                        }
                        default:
                            // A NULL ends up here and leaves the value as it was
                            // default-constructed.
                            break;
                    }
                    row.push_back(std::move(v));
                }
                out.rows.push_back(std::move(row));
            }
        } else if (auto bytes = state::save_file_bytes(st, library, o.name)) {
            out.content = state::ImageContent::SaveFile;
            out.save_bytes.assign(bytes->begin(), bytes->end());
        } else {
            return std::nullopt;
        }
    } else if (o.type == "*DTAARA") {
        auto d = state::data_area(st, library, o.name);
        // A data area without a stored value makes the object unsaved; an image object with an
        // empty value is not produced.
        if (!d) return std::nullopt;
        out.content = state::ImageContent::DataArea;
        out.data_area = *d;
    } else if (o.type == "*USRSPC") {
        return std::nullopt;
    }
    return out;
}

// The target release: *CURRENT is this host's, *PRV the one before; an
// explicit release may not be later than this host's.
std::optional<std::string> target_release(CommandContext& ctx) {
    // Releases are compared as numbers of the form version * 10000 + release * 100 + modification,
    // as the formatting below shows: V7R5M0 is 70500.
    const auto& current = ctx.host.config.database_server.release;
    auto value = ctx.text("TGTRLS", "*CURRENT");
    if (value == "*CURRENT") return current;
    if (value == "*PRV") {
        auto n = state::release_number(current).value_or(70500);
        // A release with a modification level goes back to its own M0, one without goes back a
        // release. So 70502 becomes 70500, giving V7R5M0, and 70500 becomes 70400, giving V7R4M0.
        // The 70500 above is used only when the configured release cannot be read as a number.
        n = n % 100 != 0 ? n - n % 100 : n - 100;
        return fmt::format("V{}R{}M0", n / 10000, n / 100 % 100);
    }
    auto n = state::release_number(value);
    // Refuses text that is not a release as well as one later than the host's. With a host at
    // 70500, V7R4M0 (70400) passes and V7R6M0 (70600) does not.
    if (!n || *n > state::release_number(current).value_or(0)) return std::nullopt;
    return value;
}

// SAVOBJ and SAVLIB after their selection was made.
bool save(CommandContext& ctx, const std::string& command, const std::string& lib, std::vector<Chosen> chosen,
          const std::vector<std::string>& not_saved_reasons) {
    // Works in stages: check the parameters, find the target, settle the selection, build and
    // encode the image, write the output file, and store the save file last. A failure before that
    // last stage leaves the save file's old content as it was. New checks that can refuse the
    // request belong ahead of it.
    auto& st = *ctx.host.state;
    if (ctx.text("DEV") != "*SAVF") return ctx.fail("CPD0084", "Only DEV(*SAVF) is supported.");
    auto clear = ctx.text("CLEAR", "*NONE");
    if (clear != "*NONE" && clear != "*ALL" && clear != "*REPLACE")
        return ctx.fail("CPD0084", "Value for parameter CLEAR not valid.");
    auto output = ctx.text("OUTPUT", "*NONE");
    if (output != "*NONE" && output != "*PRINT" && output != "*OUTFILE")
        return ctx.fail("CPD0084", "Value for parameter OUTPUT not valid.");
    auto inftype = ctx.text("INFTYPE", "*OBJ");
    if (inftype != "*OBJ" && inftype != "*MBR" && inftype != "*ERR")
        return ctx.fail("CPD0084", "Value for parameter INFTYPE not valid.");
    auto release = target_release(ctx);
    if (!release)
        return ctx.fail("CPF3772", fmt::format("Target release {} not valid.", ctx.text("TGTRLS")));
    auto target = ctx.qualified("SAVF");
    if (!target || !valid_name(target->name)) return ctx.fail("CPD0084", "Value for parameter SAVF not valid.");
    // The save file must exist already, as nothing here creates it. Since *FILE also covers
    // source, logical and data files, the kind is checked separately. From here on the library
    // found by locate is used, not the one typed in the command.
    auto savf_lib = locate(ctx.host, ctx.job, target->library, target->name, "*FILE");
    if (!savf_lib || !state::is_save_file(st, *savf_lib, target->name))
        return ctx.fail("CPF9812", fmt::format("File {} in library {} not found.", target->name, target->library));
    // Only a save file with content is protected by CLEAR(*NONE); an empty one can be written with
    // any of the three values.
    auto current = state::save_file_bytes(st, *savf_lib, target->name);
    if (current && !current->empty() && clear == "*NONE")
        return ctx.fail("CPF3782", fmt::format("File {} in {} contains data.", target->name, shown(*savf_lib)));

    // A save file is not saved into itself.
    std::erase_if(chosen, [&](const Chosen& c) {
        // All three parts are needed: a data area with the save file's name, or a file of that
        // name in another library, stays in the save. If the save file was the only object
        // selected, the list is now empty and the command ends with CPF3770.
        return lib == *savf_lib && c.object.name == target->name && c.object.type == "*FILE";
    });
    if (auto f = ctx.host.faults.take("command", command, "save-omit")) {
        // Turns the 1-based fault value into an index: 3 gives index 2, while 0 and negative
        // values count as 1 and give index 0. A number past the end of the selection removes
        // nothing.
        const auto at = static_cast<std::size_t>(std::max<std::int64_t>(1, f->value.value_or(1)) - 1);
        if (at < chosen.size()) chosen.erase(chosen.begin() + static_cast<std::ptrdiff_t>(at));
    }
    // Runs after save-omit, so with both faults set the object just left out counts as not
    // selected and may be the one added back, at the end of the list.
    if (ctx.host.faults.take("command", command, "save-extra")) {
        for (const auto& o : state::library_objects(st, lib)) {
            bool taken = std::any_of(chosen.begin(), chosen.end(), [&](const Chosen& c) {
                return c.object.name == o.name && c.object.type == o.type;
            });
            if (!taken && !(lib == *savf_lib && o.name == target->name)) {
                chosen.push_back({o, {}});
                break;
            }
        }
    }
    // Tested before any object's content is read, so an oversized request costs no more than its
    // selection.
    if (chosen.size() > kMaxSavedObjects)
        return ctx.fail("CPF3777", fmt::format("Too many objects to save from library {}.", shown(lib)));

    state::SaveImage image;
    image.command = command;
    // The image and the messages use shown(lib), while lookups in the state keep using lib itself;
    // the two must not be swapped.
    image.library = shown(lib);
    image.release = *release;
    image.saved = state::now_seconds();
    image.serial = ctx.host.config.serial_number;
    std::vector<std::string> unsaved = not_saved_reasons;
    // The order of the selection carries over to the image and from there to the output-file rows.
    // An object that cannot be saved does not stop the others; its name and type are kept for the
    // messages at the end.
    for (const auto& c : chosen) {
        if (auto o = image_object(st, lib, c)) {
            image.objects.push_back(std::move(*o));
        } else {
            unsaved.push_back(fmt::format("{} type {}", c.object.name, c.object.type));
        }
    }
    if (image.objects.empty())
        return ctx.fail("CPF3770", fmt::format("No objects saved or restored for library {}.", shown(lib)));
    // Encoding can fail, and is done before the output file or the save file is touched.
    auto bytes = state::encode_save_image(image);
    if (!bytes) {
        ctx.messages.push_back(rmtcmd::diagnostic("CPF3741", bytes.error()));
        return ctx.fail("CPF3777", fmt::format("Objects not saved from library {}.", shown(lib)));
    }

    if (output == "*OUTFILE") {
        std::vector<OutfileRow> rows;
        // Counted from the image and not from the selection. With five objects chosen and one of
        // them a user space, SROSAV is 4 and SROERR is 1 on every row.
        const auto saved_count = std::to_string(image.objects.size());
        const auto error_count = std::to_string(unsaved.size());
        auto row = [&](const state::ImageObject& o, const std::string& member, const std::string& text) {
            rows.push_back({{"SROCMD", command},
                            {"SROINF", inftype},
                            {"SROSYS", ctx.host.config.system_name.substr(0, 8)},
                            {"SRORLS", image.release},
                            {"SROLIB", image.library},
                            {"SRONAM", o.name},
                            {"SROTYP", o.type},
                            {"SROATT", o.attribute},
                            {"SROMNM", member},
                            {"SROSTA", "1"},
                            {"SROMSG", ""},
                            {"SROSAV", saved_count},
                            {"SROERR", error_count},
                            {"SROMIT", "0"},
                            {"SROOWN", o.owner},
                            {"SROTXT", text.substr(0, 50)},
                            {"SROSIZ", "4096"},
                            {"SROSVT", ""}});
        };
        for (const auto& o : image.objects) {
            // Each object gets a row with an empty member name; with INFTYPE(*MBR) the rows of its
            // members follow directly after it.
            row(o, "", o.text);
            if (inftype != "*MBR") continue;
            if (o.content == state::ImageContent::SourceFile) {
                for (const auto& m : o.members) row(o, m.name, m.text);
            } else {
                // The image keeps only the names of logical file members, so their rows have no
                // text.
                for (const auto& m : o.logical_members) row(o, m, "");
            }
        }
        if (auto f = ctx.host.faults.take("command", command, "save-total"); f && !rows.empty()) {
            // Only the last row is changed: with 4 objects saved and no fault value it says 5
            // while the rows before it say 4.
            for (auto& [column, value] : rows.back())
                if (column == "SROSAV") value = std::to_string(image.objects.size() + f->value.value_or(1));
        }
        // The rows go out before the save file is stored, so when they cannot be written the save
        // file is left as it was.
        if (!write_outfile(ctx, "QASAVOBJ", rows)) return false;
    }
    if (state::store_save_file(st, *savf_lib, target->name, *bytes) != state::Status::Ok)
        return ctx.fail("CPF3782", fmt::format("File {} in {} not usable.", target->name, shown(*savf_lib)));
    // Reached with the save file already written. A partly successful save therefore ends as a
    // failed command although the image is in place, with one CPF3243 for each object left out
    // before the closing CPF3771.
    if (!unsaved.empty()) {
        for (const auto& u : unsaved)
            ctx.messages.push_back(rmtcmd::diagnostic("CPF3243", fmt::format("Object {} not saved.", u)));
        return ctx.fail("CPF3771", fmt::format("{} objects saved from {}. {} not saved.", image.objects.size(),
                                               shown(lib), unsaved.size()));
    }
    ctx.complete("CPC3722", fmt::format("{} objects saved from library {}.", image.objects.size(), shown(lib)));
    return true;
}

// *ALL anywhere in the list accepts every type, even next to specific ones.
bool saved_type(const std::vector<std::string>& types, const std::string& type) {
    return std::any_of(types.begin(), types.end(), [&](const auto& t) { return t == "*ALL" || t == type; });
}

bool savobj(CommandContext& ctx) {
    auto& st = *ctx.host.state;
    auto names = list_texts(ctx.value("OBJ"));
    auto libraries = list_texts(ctx.value("LIB"));
    if (names.empty() || names.size() > 300) return ctx.fail("CPD0084", "Value for parameter OBJ not valid.");
    for (const auto& n : names) {
        // A generic name is checked without its asterisk: ABC* is tested as ABC. A lone asterisk
        // leaves an empty stem and is let through.
        const auto stem = n.ends_with("*") ? n.substr(0, n.size() - 1) : n;
        if (n != "*ALL" && !stem.empty() && !valid_name(stem)) return refuse_save_name(ctx, n, "OBJ");
    }
    auto types = list_texts(ctx.value("OBJTYPE"));
    // OBJTYPE may be omitted, and then places no limit on the types.
    if (types.empty()) types.push_back("*ALL");

    std::vector<Chosen> chosen;
    std::string lib;
    if (libraries.size() == 1 && libraries[0] == "*SELECT") {
        // LIB(*SELECT): the SELECT elements name library, object, type and member.
        auto elements = select_elements(ctx);
        if (!elements) return false;
        if (elements->empty()) return ctx.fail("CPD0084", "Value for parameter SELECT not valid.");
        for (const auto& e : *elements) {
            // Libraries are compared after being resolved, so two elements that name the same
            // library in different ways can still go together. The first element sets the library
            // and the rest must match it.
            auto key = ctx.job.resolve_library(e.library.empty() ? "*LIBL" : e.library);
            if (lib.empty()) lib = key;
            if (key != lib)
                return ctx.fail("CPF3738", "Objects of more than one library cannot be saved into one save file.");
        }
        if (!st.library_exists(lib)) return ctx.fail("CPF3781", fmt::format("Library {} not found.", shown(lib)));
        for (const auto& o : state::library_objects(st, lib)) {
            // OBJTYPE and OBJ still apply under LIB(*SELECT): an object must pass both of them and
            // also match at least one SELECT element.
            if (!saved_type(types, o.type)) continue;
            bool named = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
                return n == "*ALL" || programs::name_matches(n, o.name);
            });
            if (!named) continue;
            std::optional<Chosen> c;
            // All elements are gone through for one object, so an object matched several times is
            // saved once with the members of its elements merged. Elements for members A and B of
            // the same file give {A, B}.
            for (const auto& e : *elements) {
                if (!programs::name_matches(e.name, o.name) || (e.type != "*ALL" && e.type != o.type)) continue;
                if (!c) c = Chosen{o, {}};
                if (e.member == "*ALL") {
                    c->members.clear();
                    // The marker records that all members were asked for. Just leaving the set
                    // empty would let a later element for member A narrow it to {A}, and the
                    // result would depend on the order of the elements.
                    c->members.insert("*ALL");
                } else if (!c->members.contains("*ALL")) {
                    c->members.insert(e.member);
                }
            }
            if (!c) continue;
            // Back to the form image_object expects, where an empty set means all members; the
            // marker itself would match no member name.
            if (c->members.contains("*ALL")) c->members.clear();
            chosen.push_back(std::move(*c));
        }
    } else {
        if (libraries.size() != 1 || !valid_name(libraries[0]))
            return ctx.fail("CPD0084", "Value for parameter LIB not valid.");
        lib = ctx.job.resolve_library(libraries[0]);
        if (!st.library_exists(lib)) return ctx.fail("CPF3781", fmt::format("Library {} not found.", libraries[0]));
        for (const auto& o : state::library_objects(st, lib)) {
            bool named = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
                return n == "*ALL" || programs::name_matches(n, o.name);
            });
            if (named && saved_type(types, o.type)) chosen.push_back({o, {}});
        }
    }
    return save(ctx, "SAVOBJ", lib, std::move(chosen), {});
}

bool savlib(CommandContext& ctx) {
    auto& st = *ctx.host.state;
    auto libraries = list_texts(ctx.value("LIB"));
    if (libraries.size() != 1 || !valid_name(libraries[0]))
        return ctx.fail("CPD0084", "Value for parameter LIB not valid.");
    const auto lib = ctx.job.resolve_library(libraries[0]);
    // QSYS and QTEMP cannot be saved with this command and get the same message as a library that
    // does not exist.
    if (libraries[0] == "QSYS" || libraries[0] == "QTEMP" || !st.library_exists(lib))
        return ctx.fail("CPF3781", fmt::format("Library {} not found.", libraries[0]));
    std::vector<Chosen> chosen;
    // The library itself comes first, then its objects.
    state::ObjectInfo self{"QSYS", lib, "*LIB", "PROD", "", 0};
    for (const auto& l : state::libraries(st))
        if (l.name == lib) self = l;
    // Set after the loop, because copying the listed entry replaces the whole structure, attribute
    // included.
    self.attribute = state::library_type(st, lib);
    chosen.push_back({self, {}});
    for (const auto& o : state::library_objects(st, lib)) chosen.push_back({o, {}});
    return save(ctx, "SAVLIB", lib, std::move(chosen), {});
}

// Shared by SAVOBJ and SAVLIB. It must stay defined above their registrations: objects at
// namespace scope are initialised in the order they stand in the file, and with() reads this
// vector during that phase.
const std::vector<ParamDef> kSaveParams = {
    {"DEV", true}, {"SAVF"},   {"OBJTYPE"}, {"CLEAR"},      {"DTACPR"}, {"TGTRLS"},     {"UPDHST"},
    {"STG"},       {"SAVACT"}, {"SAVACTWAIT"}, {"PRECHK"}, {"PVTAUT"}, {"OUTPUT"},     {"OUTFILE"},
    {"INFTYPE"},   {"OUTMBR"}, {"SELECT"},  {"ACCPTH"},     {"OMITOBJ"}, {"SAVACTMSGQ"}, {"FILEMBR"}};

// Takes the command's own parameters by value and appends the shared ones, so each command gets a
// separate list and kSaveParams is not changed.
std::vector<ParamDef> with(std::vector<ParamDef> head) {
    head.insert(head.end(), kSaveParams.begin(), kSaveParams.end());
    return head;
}

// Constructed during static initialisation, each of these ties a command name to its parameter
// list and handler, so no code in this file has to call the handlers directly.
const CommandRegistrar crtsavf_command{{"CRTSAVF", {{"FILE", true}, {"TEXT"}, {"AUT"}}, crtsavf}};
const CommandRegistrar savobj_command{{"SAVOBJ", with({{"OBJ", true}, {"LIB", true}}), savobj}};
const CommandRegistrar savlib_command{{"SAVLIB", with({{"LIB", true}}), savlib}};

}  // namespace
}  // namespace hostsim::cl
