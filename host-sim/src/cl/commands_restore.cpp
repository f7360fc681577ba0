// Restore commands: RSTLIB and RSTOBJ read a save file's image
// (state/save_image.hpp) and put its objects into a library of this host,
// whichever host made the save. Owners follow the host's rule: a new object
// is owned by its saved owner when that profile exists here, by QDFTOWN
// otherwise (a security change, reported with CPF3723 and a partial restore);
// an object that existed keeps its owner. With OUTPUT(*OUTFILE) one row per
// restored object and member and a library summary go to an output file of
// model QASRRSTO.
//
// An existing object that differs from its saved form is replaced only when
// ALWOBJDIF allows the difference, else it is not restored (CPF3756): an
// owner that is not the saved one (*OWNER, *COMPATIBLE, *ALL; diagnostic
// CPF3848, the object keeps its owner) and a source file of another record
// length or CCSID (*FILELVL, *COMPATIBLE, *ALL; diagnostic CPF3851, the saved
// members go into the existing file). RSTOBJ's SELECT may name members: only
// those members of a saved source file are restored (informational CPF3281
// with the count restored, CPF3291 with the count left out), the file's other
// members at the destination are kept. STRJRN(*YES) on a file of rows is
// answered with the diagnostic CPF3292: this host journals nothing.

#include "host-sim/src/cl/objects.hpp"
#include "host-sim/src/cl/registry.hpp"
#include "host-sim/src/cl/save_support.hpp"
#include "host-sim/src/net/host.hpp"
#include "host-sim/src/programs/db_files.hpp"
#include "host-sim/src/sql/data_files.hpp"
#include "host-sim/src/sql/one_statement.hpp"
#include "host-sim/src/sql/translate.hpp"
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

// What happened to one saved object.
struct Restored {
    // Points into the decoded image, so the image must outlive the results. restore keeps both
    // until it returns.
    const state::ImageObject* object = nullptr;
    bool restored = false;
    bool security_change = false;  // its owner became QDFTOWN
    bool existed = false;          // it replaced an object of the library
    // Empty after a plain restore, CPF3723 when the owner was replaced by QDFTOWN, CPF3756 when
    // the object was not restored.
    std::string message;           // message id of its output-file row
    std::string owner_kept;        // an existing owner that differs from the saved one
    // May also be set on an object that was refused for it; the CPF3851 message is sent for
    // restored objects alone.
    bool file_level_differs = false;
    bool journal_refused = false;
    std::optional<std::set<std::string>> members;  // the members SELECT named (none: all)
};

// An absent set means that all members are wanted, which differs from a set without this member.
bool member_chosen(const Restored& r, const std::string& member) {
    return !r.members || r.members->contains(member);
}

// Removes an object of the library before its saved form replaces it; false
// when its table could not be dropped (the object stays as it was).
bool remove_existing(state::State& st, const std::string& library, const state::ImageObject& o) {
    if (o.type == "*FILE") {
        // The result has three outcomes: no value is a failed drop, true means a data file was
        // removed and the work is done, and false means that it was no data file, so the rows of
        // the other file kinds are deleted below.
        const auto dropped = sql::drop_data_file(st, library, o.name);
        if (!dropped) return false;
        if (*dropped) return true;
        // The kind of file is not looked up first; a DELETE that matches no row changes nothing,
        // so both tables can be cleared in turn.
        state::Statement(st.db(), "DELETE FROM source_files WHERE library = ? AND name = ?")
            .bind(1, library)
            .bind(2, o.name)
            .step();
        state::Statement(st.db(), "DELETE FROM logical_files WHERE library = ? AND name = ?")
            .bind(1, library)
            .bind(2, o.name)
            .step();
        state::Statement(st.db(), "DELETE FROM objects WHERE library = ? AND name = ? AND type = '*FILE'")
            .bind(1, library)
            .bind(2, o.name)
            .step();
        return true;
    }
    (void)state::delete_object(st, library, o.name, o.type);
    return true;
}

// Puts one saved object into the library; false when the state refused it.
bool put_object(state::State& st, const std::string& library, const std::string& saved_library,
                const state::ImageObject& o, bool exists, const Restored& r) {
    // Each kind of content has its own way of being rebuilt. Apart from source files, an existing
    // object is removed first and then made anew, which is why the caller has to read its owner
    // beforehand and set it again.
    switch (o.content) {
        case state::ImageContent::SourceFile: {
            // An existing source file keeps its other members; the saved ones replace theirs.
            if (!exists || !st.source_file(library, o.name)) {
                // Reached with exists set when the library holds a file of this name that is not a
                // source file; it has to go before a source file can take the name.
                if (exists && !remove_existing(st, library, o)) return false;
                if (st.create_source_file(library, o.name, o.record_length, o.ccsid, o.text) != state::Status::Ok)
                    return false;
            }
            for (const auto& m : o.members) {
                if (!member_chosen(r, m.name)) continue;
                // The old member is removed first so that the saved records, type and text replace
                // it as a whole.
                if (st.member_exists(library, o.name, m.name)) (void)st.remove_member(library, o.name, m.name);
                if (st.add_member(library, o.name, m.name, m.type, m.text) != state::Status::Ok) return false;
                if (st.write_records(library, o.name, m.name, m.records) != state::Status::Ok) return false;
            }
            return true;
        }
        case state::ImageContent::LogicalFile: {
            if (exists && !remove_existing(st, library, o)) return false;
            // A logical file over a file of the saved library is over that file in the restored one.
            auto based = o.logical.based_on_library == saved_library ? library : o.logical.based_on_library;
            // For a save of LIBA restored into LIBB, a logical file based on LIBA/F is now based
            // on LIBB/F, while one based on LIBC/F still points to LIBC.
            if (state::create_logical_file(st, library, o.name, based, o.logical.based_on_file, o.text) !=
                state::Status::Ok)
                return false;
            for (const auto& m : o.logical_members)
                if (state::add_logical_member(st, library, o.name, m, "") != state::Status::Ok) return false;
            return true;
        }
        case state::ImageContent::DataArea: {
            if (exists && !remove_existing(st, library, o)) return false;
            // Works on a copy, since the image is const and the descriptive text is held on the
            // object, not in the data area's own part.
            auto info = o.data_area;
            info.text = o.text;
            return state::create_data_area(st, library, o.name, info) == state::Status::Ok;
        }
        case state::ImageContent::DataFile: {
            if (exists && !remove_existing(st, library, o)) return false;
            std::string columns, marks;
            for (const auto& c : o.columns) {
                // The declared type is the host's type text with what follows
                // it ("VARCHAR(20) CCSID 1208", "... STORED AS DOUBLE"): kept
                // whole as a string, as the table was made.
                columns += (columns.empty() ? "" : ", ") + sql::quote_identifier(c.name) + " " + sql::quote_literal(c.type);
                // One marker for each column, so three columns give "?, ?, ?" and each row binds
                // its values by position.
                marks += marks.empty() ? "?" : ", ?";
            }
            const auto table = sql::table_identifier(library, o.name);
            // Two steps are needed: the SQL table holds the rows, and the registration makes it
            // known to the host as a file with its member and record length.
            if (!sql::run_one_statement(st.db(), fmt::format("CREATE TABLE {} ({})", table, columns)) ||
                !sql::register_data_file(st, {library, o.name, o.data_member, o.record_length}, o.text))
                return false;
            state::Statement insert(st.db(), fmt::format("INSERT INTO {} VALUES ({})", table, marks));
            for (const auto& row : o.rows) {
                // One prepared statement serves all rows, and SQLite requires a reset before it
                // can be bound again. Clearing the bindings matters too: otherwise a null in this
                // row would keep the value of the row before.
                sqlite3_reset(insert.get());
                sqlite3_clear_bindings(insert.get());
                for (int c = 0; c < static_cast<int>(row.size()); ++c) {
                    // Row values count from 0, SQLite parameters from 1, hence c + 1 in each bind.
                    const auto& v = row[static_cast<std::size_t>(c)];
                    switch (v.kind) {
                        case state::ImageValue::Kind::Integer:
                            insert.bind(c + 1, v.integer);
                            break;
                        case state::ImageValue::Kind::Real:
                            insert.bind(c + 1, v.real);
                            break;
                        case state::ImageValue::Kind::Text:
                            insert.bind(c + 1, std::string_view(v.bytes));
                            break;
                        case state::ImageValue::Kind::Blob:
                            // SQLITE_TRANSIENT makes SQLite take its own copy of the bytes.
                            sqlite3_bind_blob64(insert.get(), c + 1, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
                            break;
                        case state::ImageValue::Kind::Null:
                            // Nothing is bound for a null, because a parameter without a binding
                            // is NULL in SQLite.
                            break;
                    }
                }
                if (!insert.done()) return false;
            }
            return true;
        }
        case state::ImageContent::SaveFile: {
            if (exists && !remove_existing(st, library, o)) return false;
            const auto* p = reinterpret_cast<const std::uint8_t*>(o.save_bytes.data());
            // The empty save file must be created before its bytes can be stored; the second call
            // is skipped if the first fails.
            return state::create_save_file(st, library, o.name, o.text) == state::Status::Ok &&
                   state::store_save_file(st, library, o.name, std::span(p, o.save_bytes.size())) == state::Status::Ok;
        }
        // Objects without content of their own are restored as an entry with type, attribute and
        // text.
        case state::ImageContent::None:
            if (exists && !remove_existing(st, library, o)) return false;
            return state::create_object(st, library, o.name, o.type, o.attribute, o.text) == state::Status::Ok;
    }
    // Reached just when the content is none of the listed kinds; it counts as not restored.
    return false;
}

// The type is part of the lookup, so an object of the same name but another type does not count as
// existing.
bool object_exists(state::State& st, const std::string& library, const state::ImageObject& o) {
    return st.object(library, o.name, o.type).has_value();
}

// The defaults select everything, which is what RSTLIB passes on; RSTOBJ replaces the three lists
// with its own parameters.
struct Request {
    std::string command;  // RSTLIB or RSTOBJ
    std::vector<std::string> names{"*ALL"};
    std::vector<std::string> types{"*ALL"};
    std::vector<SelectElement> select;
};

// An object must match a name and a type, and if SELECT was given, at least one of its elements
// too. SELECT thus narrows the choice and cannot add to it.
bool chosen(const Request& r, const state::ImageObject& o) {
    auto named = std::any_of(r.names.begin(), r.names.end(),
                             [&](const std::string& n) { return n == "*ALL" || programs::name_matches(n, o.name); });
    auto typed = std::any_of(r.types.begin(), r.types.end(), [&](const auto& t) { return t == "*ALL" || t == o.type; });
    if (!named || !typed) return false;
    if (r.select.empty()) return true;
    return std::any_of(r.select.begin(), r.select.end(), [&](const SelectElement& e) {
        return programs::name_matches(e.name, o.name) && (e.type == "*ALL" || e.type == o.type);
    });
}

// The members of a saved object that SELECT names; none when it names the
// whole object (or SELECT is absent).
std::optional<std::set<std::string>> selected_members(const Request& r, const state::ImageObject& o) {
    // Runs after chosen has accepted the object, so with SELECT present at least one element
    // matches and the returned set is not empty.
    if (r.select.empty() || o.content != state::ImageContent::SourceFile) return std::nullopt;
    std::set<std::string> members;
    for (const auto& e : r.select) {
        if (!programs::name_matches(e.name, o.name) || (e.type != "*ALL" && e.type != o.type)) continue;
        // One matching element without a member name asks for the whole file and overrides the
        // others: M1 and M2 give a set of two, but a further element with *ALL gives no set, and
        // so all members.
        if (e.member.empty() || e.member == "*ALL") return std::nullopt;
        members.insert(e.member);
    }
    return members;
}

// Works in stages: it checks the parameters and the save, finds or creates the library, restores
// the objects while collecting a Restored for each, and then builds messages, output rows and the
// final reply from that list. The checks on the parameters read at the start and on the save come
// before the first change to the host state. A single object that fails does not stop the others;
// it is counted and makes the restore partial.
bool restore(CommandContext& ctx, const Request& request) {
    auto& st = *ctx.host.state;
    if (ctx.text("DEV") != "*SAVF") return ctx.fail("CPD0084", "Only DEV(*SAVF) is supported.");
    auto differences = list_texts(ctx.value("ALWOBJDIF"));
    if (differences.empty()) differences.push_back("*NONE");
    const auto allows = [&](std::initializer_list<std::string_view> values) {
        return std::any_of(differences.begin(), differences.end(), [&](const std::string& d) {
            return std::find(values.begin(), values.end(), d) != values.end();
        });
    };
    for (const auto& d : differences) {
        static const std::set<std::string> kKnown = {"*NONE", "*ALL", "*COMPATIBLE", "*AUTL", "*OWNER", "*PGP",
                                                     "*FILELVL"};
        // *NONE, *ALL and *COMPATIBLE must stand alone, while the others may be combined. *AUTL
        // and *PGP are accepted but permit neither of the two differences checked below.
        if (!kKnown.contains(d) || (differences.size() > 1 && (d == "*NONE" || d == "*ALL" || d == "*COMPATIBLE")))
            return ctx.fail("CPD0084", "Value for parameter ALWOBJDIF not valid.");
    }
    // ALWOBJDIF(*OWNER) permits another owner but not another record length, and *OWNER with
    // *FILELVL permits both.
    const bool owner_may_differ = allows({"*ALL", "*COMPATIBLE", "*OWNER"});
    const bool file_level_may_differ = allows({"*ALL", "*COMPATIBLE", "*FILELVL"});
    const auto journal = ctx.text("STRJRN", "*LIB");
    if (journal != "*LIB" && journal != "*NO" && journal != "*YES")
        return ctx.fail("CPD0084", "Value for parameter STRJRN not valid.");
    auto option = ctx.text("OPTION", "*ALL");
    if (option != "*ALL" && option != "*NEW" && option != "*OLD" && option != "*FREE")
        return ctx.fail("CPD0084", "Value for parameter OPTION not valid.");
    auto output = ctx.text("OUTPUT", "*NONE");
    if (output != "*NONE" && output != "*PRINT" && output != "*OUTFILE")
        return ctx.fail("CPD0084", "Value for parameter OUTPUT not valid.");
    auto inftype = ctx.text("INFTYPE", "*ALL");
    auto saved_library = ctx.text("SAVLIB");
    if (!valid_name(saved_library)) return ctx.fail("CPD0084", "Value for parameter SAVLIB not valid.");
    auto target = ctx.qualified("SAVF");
    if (!target || !valid_name(target->name)) return ctx.fail("CPD0084", "Value for parameter SAVF not valid.");
    auto savf_lib = locate(ctx.host, ctx.job, target->library, target->name, "*FILE");
    // No library found and no save file contents both end as an empty value, so one message covers
    // the two cases.
    auto bytes = savf_lib ? state::save_file_bytes(st, *savf_lib, target->name) : std::nullopt;
    if (!bytes)
        return ctx.fail("CPF9812", fmt::format("File {} in library {} not found.", target->name, target->library));
    auto image = state::decode_save_image(*bytes);
    if (!image) {
        ctx.messages.push_back(rmtcmd::diagnostic("CPF3782", fmt::format("File {} in {} does not hold a usable save: "
                                                                         "{}.",
                                                                         target->name, shown(*savf_lib),
                                                                         image.error())));
        return ctx.fail("CPF3780", fmt::format("Specified file for library {} not found.", saved_library));
    }
    // The save must be of the library named in SAVLIB. RSTLIB further insists on a save made by
    // SAVLIB, whereas RSTOBJ takes its objects from a save made by another command as well.
    if (image->library != saved_library || (request.command == "RSTLIB" && image->command != "SAVLIB"))
        return ctx.fail("CPF3780", fmt::format("Specified file for library {} not found.", saved_library));
    // The fallbacks lean towards refusal: a saved release that cannot be read is compared as
    // 999999, and a host release that cannot be read as 0.
    const auto saved_release = state::release_number(image->release).value_or(999999);
    if (saved_release > state::release_number(ctx.host.config.database_server.release).value_or(0))
        return ctx.fail("CPF3743", fmt::format("Objects in file {} saved for release {} cannot be restored on "
                                               "this release.",
                                               target->name, image->release));

    // The objects go back to the library they were saved from unless RSTLIB names another one.
    const auto restore_name = ctx.text("RSTLIB", "*SAVLIB") == "*SAVLIB" ? saved_library : ctx.text("RSTLIB");
    if (!valid_name(restore_name)) return ctx.fail("CPD0084", "Value for parameter RSTLIB not valid.");
    const auto library = ctx.job.resolve_library(restore_name);
    const auto shown_library = shown(library);
    std::vector<std::string> messages_at_end;
    bool library_security_change = false;
    // Text, type and owner are taken from the save just when the library is created here; a
    // library that already exists keeps its own.
    if (!st.library_exists(library)) {
        if (request.command != "RSTLIB")
            return ctx.fail("CPF3781", fmt::format("Library {} not found.", restore_name));
        // RSTLIB makes the library as it was saved.
        std::string text, type = "PROD";
        // Stays in force when the image holds no *LIB entry to take an owner from.
        std::string owner = state::kDefaultOwner;
        for (const auto& o : image->objects) {
            if (o.type != "*LIB") continue;
            text = o.text;
            owner = o.owner;
            type = o.attribute;
        }
        if (st.create_library(library, text) != state::Status::Ok)
            return ctx.fail("CPF3781", fmt::format("Library {} not created.", restore_name));
        if (type != "PROD") state::set_library_type(st, library, type);
        if (!profile_exists(ctx, owner)) {
            owner = "QDFTOWN";
            // Remembered apart from the objects, because this alone makes the whole restore a
            // partial one.
            library_security_change = true;
        }
        (void)state::set_object_owner(st, "QSYS", library, "*LIB", owner);
    }

    // Objects held by other jobs are not replaced.
    std::vector<Restored> results;
    for (const auto& o : image->objects) {
        // The *LIB entry describes the library itself and was dealt with above, so it is not put
        // into the library as an object.
        if (o.type == "*LIB" || !chosen(request, o)) continue;
        Restored r{&o};
        // Has to be asked before put_object, after which the object exists in either case.
        r.existed = object_exists(st, library, o);
        r.members = selected_members(request, o);
        // An object passed over because of OPTION is listed as not restored. With OPTION(*NEW) and
        // one object already there, the command therefore ends with CPF3773.
        if ((option == "*NEW" && r.existed) || (option == "*OLD" && !r.existed)) {
            r.message = "CPF3756";
            results.push_back(r);
            continue;
        }
        if (r.existed) {
            const auto owner = state::object_owner(st, library, o.name, o.type);
            const auto existing_file = o.content == state::ImageContent::SourceFile
                                           ? st.source_file(library, o.name)
                                           : std::optional<state::SourceFileInfo>();
            // For anything but an existing source file there is no existing_file, and the flag
            // stays false.
            r.file_level_differs = existing_file && (existing_file->record_length != o.record_length ||
                                                     existing_file->ccsid != o.ccsid);
            // Each difference needs its own permission: an object that differs in owner and in
            // file level is refused if one of the two is not allowed.
            if ((owner != o.owner && !owner_may_differ) || (r.file_level_differs && !file_level_may_differ)) {
                r.message = "CPF3756";
                results.push_back(r);
                continue;
            }
            // Getting here with different owners means that ALWOBJDIF allowed it; the name is kept
            // for the CPF3848 message.
            if (owner != o.owner) r.owner_kept = owner;
        }
        // Read before put_object, which may delete the object and make it again.
        const auto kept_owner = r.existed ? state::object_owner(st, library, o.name, o.type) : std::string();
        if (!put_object(st, library, saved_library, o, r.existed, r)) {
            r.message = "CPF3756";
            results.push_back(r);
            continue;
        }
        r.restored = true;
        // Recorded for restored data files; the refusal is a message and does not undo the
        // restore.
        r.journal_refused = journal == "*YES" && o.content == state::ImageContent::DataFile;
        // An object that existed keeps its owner, also when it was made anew.
        if (r.existed) (void)state::set_object_owner(st, library, o.name, o.type, kept_owner);
        if (!r.existed) {
            auto owner = o.owner;
            // If the saved owner has no profile on this host, the object goes to QDFTOWN and its
            // row gets CPF3723.
            if (!profile_exists(ctx, owner)) {
                owner = "QDFTOWN";
                r.security_change = true;
                r.message = "CPF3723";
            }
            (void)state::set_object_owner(st, library, o.name, o.type, owner);
        }
        results.push_back(r);
    }
    // Reached when no object of the image matched the request; objects that matched but were
    // refused are in the list and do not lead here.
    if (results.empty())
        return ctx.fail("CPF3770", fmt::format("No objects saved or restored for library {}.", saved_library));

    std::size_t restored = 0, not_restored = 0;
    // Starts from the library's own owner change, so that a restore of unchanged objects into such
    // a library is still partial.
    bool security = library_security_change;
    for (const auto& r : results) {
        const auto& o = *r.object;
        if (!r.restored) {
            ++not_restored;
            ctx.messages.push_back(rmtcmd::diagnostic(
                "CPF3756", fmt::format("{} {} not restored to {}.", o.type, o.name, shown_library)));
            // The messages on owner, file level, journaling and members below are for objects that
            // were restored.
            continue;
        }
        ++restored;
        if (!r.owner_kept.empty())
            ctx.messages.push_back(rmtcmd::diagnostic(
                "CPF3848",
                fmt::format("Object {} in {} type {} restored; it keeps its owner {}, not the saved owner {}.", o.name,
                            shown_library, o.type, r.owner_kept, o.owner),
                10));
        if (r.file_level_differs)
            ctx.messages.push_back(rmtcmd::diagnostic(
                "CPF3851",
                fmt::format("File {} in {} differs from the saved file in record length or CCSID; the saved "
                            "members were restored into it.",
                            o.name, shown_library),
                10));
        if (r.journal_refused)
            ctx.messages.push_back(rmtcmd::diagnostic(
                "CPF3292", fmt::format("Journaling not started for file {} in {}.", o.name, shown_library), 10));
        if (r.members) {
            std::size_t in = 0, out = 0;
            // Counts the members in the save, not the names in SELECT: a file saved with five
            // members of which two were chosen gives CPF3281 with 2 and CPF3291 with 3. A selected
            // name that was not saved is in neither count.
            for (const auto& m : o.members) (member_chosen(r, m.name) ? in : out) += 1;
            ctx.messages.push_back(rmtcmd::informational(
                "CPF3281", fmt::format("{} members of file {} in {} restored.", in, o.name, shown_library)));
            if (out > 0)
                ctx.messages.push_back(rmtcmd::informational(
                    "CPF3291",
                    fmt::format("{} members of file {} in {} not restored: not selected.", out, o.name, shown_library)));
        }
        security = security || r.security_change;
        if (r.security_change) {
            ctx.messages.push_back(rmtcmd::diagnostic(
                "CPF3723",
                fmt::format("Object {} in {} type {} restored with owner QDFTOWN: saved owner {} not found.", o.name,
                            shown_library, o.type, o.owner),
                20));
        } else {
            auto m = rmtcmd::informational(
                "CPF3723", fmt::format("Object {} in {} type {} restored.", o.name, shown_library, o.type));
            // CPF3723 has two uses: as a diagnostic it reports the change to QDFTOWN, and with
            // severity 0 it merely confirms a normal restore.
            m.severity = 0;
            ctx.messages.push_back(m);
        }
    }
    if (library_security_change)
        ctx.messages.push_back(rmtcmd::diagnostic(
            "CPF370B", fmt::format("Library {} restored with owner QDFTOWN.", shown_library), 20));
    // An owner change is enough by itself: four objects restored, one of them to QDFTOWN, ends
    // with CPF3773, "4 objects restored. 0 not restored".
    const bool partial = not_restored > 0 || security;
    // The id for the summary row of the output file; it must agree with the message sent at the
    // end.
    const auto summary = partial ? std::string("CPF3773") : std::string("CPC3703");

    if (output == "*OUTFILE") {
        std::vector<OutfileRow> rows;
        // Each row repeats the totals, so rows can be built only after all results have been
        // counted. System name and text are cut to 8 and 50 characters.
        auto row = [&](const std::string& record, const std::string& name, const std::string& type,
                       const std::string& attribute, const std::string& member, const std::string& status,
                       const std::string& message, const std::string& security_flag, const std::string& owner,
                       const std::string& text) {
            rows.push_back({{"RSCMD", request.command},
                            {"RSRECR", record},
                            {"RSSYS", ctx.host.config.system_name.substr(0, 8)},
                            {"RSOLIB", saved_library},
                            {"RSNAME", name},
                            {"RSTYPE", type},
                            {"RSATTR", attribute},
                            {"RSMNAM", member},
                            {"RSOSTA", status},
                            {"RSOMSG", message},
                            {"RSOSEC", security_flag},
                            {"RSODFR", "0"},
                            {"RSOPRT", "0"},
                            {"RSONLB", shown_library},
                            {"RSOOWN", owner},
                            {"RSOTXT", text.substr(0, 50)},
                            {"RSOCNT", std::to_string(restored)},
                            {"RSOERR", std::to_string(not_restored)}});
        };
        // The library gets a row of its own for RSTLIB, also when it already existed and was not
        // created by this command.
        for (const auto& o : image->objects) {
            if (o.type != "*LIB" || request.command != "RSTLIB") continue;
            row("1", saved_library, "*LIB", o.attribute, "", "1", library_security_change ? "CPF370B" : "",
                library_security_change ? "1" : "0", o.owner, o.text);
        }
        for (const auto& r : results) {
            const auto& o = *r.object;
            row("1", o.name, o.type, o.attribute, "", r.restored ? "1" : "0", r.message,
                r.security_change ? "1" : "0", o.owner, o.text);
            // Member rows are written for INFTYPE(*MBR), and for objects that were restored.
            if (inftype != "*MBR" || !r.restored) continue;
            if (o.content == state::ImageContent::SourceFile) {
                for (const auto& m : o.members)
                    if (member_chosen(r, m.name))
                        row("1", o.name, o.type, o.attribute, m.name, "1", "", "0", o.owner, m.text);
            } else if (o.content == state::ImageContent::LogicalFile && !r.existed) {
                // The members of a logical file that replaced one of the library are
                // not listed: the host reports the file alone.
                for (const auto& m : o.logical_members) row("1", o.name, o.type, o.attribute, m, "1", "", "0", o.owner, "");
            }
        }
        // Record type 2 closes the file with the totals and the final message id, leaving the
        // object columns empty.
        rows.push_back({{"RSCMD", request.command}, {"RSRECR", "2"}, {"RSSYS", ctx.host.config.system_name.substr(0, 8)},
                        {"RSOLIB", saved_library}, {"RSNAME", ""}, {"RSTYPE", ""}, {"RSATTR", ""}, {"RSMNAM", ""},
                        {"RSOSTA", ""}, {"RSOMSG", summary}, {"RSOSEC", ""}, {"RSODFR", "0"}, {"RSOPRT", "0"},
                        {"RSONLB", shown_library}, {"RSOOWN", ""}, {"RSOTXT", ""},
                        {"RSOCNT", std::to_string(restored)}, {"RSOERR", std::to_string(not_restored)}});
        // A failed write ends the command before its closing message, although the objects are in
        // the library by then.
        if (!write_outfile(ctx, "QASRRSTO", rows)) return false;
    }
    if (partial)
        return ctx.fail("CPF3773", fmt::format("{} objects restored. {} not restored to {}.", restored, not_restored,
                                               shown_library));
    ctx.complete("CPC3703", fmt::format("{} objects restored from {} to {}.", restored, saved_library, shown_library));
    return true;
}

bool rstlib(CommandContext& ctx) { return restore(ctx, Request{"RSTLIB"}); }

// Builds the request from OBJ, OBJTYPE and SELECT; an omitted OBJTYPE means all types. OBJ must
// give between 1 and 300 names, checked before the save file is looked at.
bool rstobj(CommandContext& ctx) {
    Request r{"RSTOBJ"};
    r.names = list_texts(ctx.value("OBJ"));
    if (r.names.empty() || r.names.size() > 300) return ctx.fail("CPD0084", "Value for parameter OBJ not valid.");
    r.types = list_texts(ctx.value("OBJTYPE"));
    if (r.types.empty()) r.types.push_back("*ALL");
    auto select = select_elements(ctx);
    if (!select) return false;
    r.select = std::move(*select);
    return restore(ctx, r);
}

// Must stay above the registrars: objects at namespace scope are initialized in the order they
// appear, and restore_params reads this list while the registrars are being built.
const std::vector<ParamDef> kRestoreParams = {
    {"DEV", true}, {"SAVF"},   {"OBJTYPE"}, {"RSTLIB"}, {"OPTION"},  {"MBROPT"}, {"ALWOBJDIF"}, {"PVTAUT"},
    {"STRJRN"},    {"DFRID"},  {"OUTPUT"},  {"OUTFILE"}, {"INFTYPE"}, {"OUTMBR"}, {"SELECT"},    {"FILEMBR"},
    {"VOL"},       {"LABEL"},  {"ENDOPT"},  {"SAVDATE"}, {"SAVTIME"}, {"RSTASPDEV"}, {"OMITOBJ"}};

// Takes its argument by value and extends that copy, so the shared list is unchanged and each
// command gets its own parameters followed by the common ones.
std::vector<ParamDef> restore_params(std::vector<ParamDef> head) {
    head.insert(head.end(), kRestoreParams.begin(), kRestoreParams.end());
    return head;
}

const CommandRegistrar rstlib_command{{"RSTLIB", restore_params({{"SAVLIB", true}}), rstlib}};
const CommandRegistrar rstobj_command{{"RSTOBJ", restore_params({{"OBJ", true}, {"SAVLIB", true}}), rstobj}};

}  // namespace
}  // namespace hostsim::cl
