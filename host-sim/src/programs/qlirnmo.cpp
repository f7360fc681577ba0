// QSYS/QLIRNMO (rename object): moves and renames an object from one library
// to another. Here for files: a source file with its members and records, or
// a save file with its bytes; the replace value "0" refuses an existing
// target (CPF2112), "1" replaces it.

#include "host-sim/src/net/host.hpp"
#include "host-sim/src/programs/api_support.hpp"
#include "host-sim/src/state/job.hpp"
#include "host-sim/src/state/object_model.hpp"
#include "host-sim/src/state/owners.hpp"
#include "host-sim/src/state/save_files.hpp"
#include "host-sim/src/state/sql.hpp"

#include <fmt/format.h>

namespace hostsim::programs {
namespace {

// Removes the file's source row, its *FILE object row and its recorded owner. For a file with no
// source row the first delete simply matches nothing, so one routine serves both kinds of file.
void drop_file(state::State& st, const std::string& library, const std::string& name) {
    state::Statement(st.db(), "DELETE FROM source_files WHERE library = ? AND name = ?")
        .bind(1, library)
        .bind(2, name)
        .step();
    state::Statement(st.db(), "DELETE FROM objects WHERE library = ? AND name = ? AND type = '*FILE'")
        .bind(1, library)
        .bind(2, name)
        .step();
    state::forget_object_owner(st, library, name, "*FILE");
}

// Copies the file to its new name and then deletes the old one, rather than updating the name in
// place. The checks on the replace value, type, source, target library and lock come first, so a
// call they refuse has changed no object.
bool qlirnmo(ProgramCall& call) {
    constexpr std::size_t kFrom = 0, kType = 1, kTo = 2, kReplace = 3;
    auto error = error_param(call, 4);
    auto& st = *call.host.state;
    auto from_name = name_param(call, kFrom, 0, 10);
    auto from_library = name_param(call, kFrom, 10, 10);
    auto type = name_param(call, kType, 0, 10);
    auto to_name = name_param(call, kTo, 0, 10);
    auto to_library = name_param(call, kTo, 10, 10);
    auto replace = name_param(call, kReplace, 0, 1);
    if (replace != "0" && replace != "1")
        return api_error(call, error, "CPF3C3C", fmt::format("Value {} for replace not valid.", replace));
    if (type != "*FILE") return api_error(call, error, "CPF3C3C", fmt::format("Object type {} not supported.", type));
    // The result is the library the object was found in. The steps below use it instead of
    // from_library, which is kept for the message.
    auto from = locate_object(call, from_library, from_name, type);
    if (!from)
        return api_error(call, error, "CPF2105",
                         fmt::format("Object {} in {} type {} not found.", from_name, from_library, type));
    // Resolved to a library name here so that it can be compared with *from below; messages still
    // show the name the caller gave.
    const auto to = call.job.resolve_library(to_library);
    if (!st.library_exists(to)) return api_error(call, error, "CPF2110", fmt::format("Library {} not found.", to_library));
    if (locked_by_other_job(call, *from, from_name, type))
        return api_error(call, error, "CPF3202",
                         fmt::format("File {} in library {} in use.", from_name, shown_library(*from)));
    // Renaming a file to itself succeeds with nothing done. This must come before the target
    // check: there the file would be found as its own target, refused with CPF2112 for "0", or
    // dropped for "1" before it could be copied.
    if (*from == to && from_name == to_name) return succeed(call, error);
    if (st.object(to, to_name, type)) {
        if (replace == "0")
            return api_error(call, error, "CPF2112",
                             fmt::format("Object {} in {} type {} already exists.", to_name, to_library, type));
        drop_file(st, to, to_name);
    }
    // Read while the source still exists, because drop_file forgets the owner; it is given to the
    // new object at the end.
    const auto owner = state::object_owner(st, *from, from_name, type);
    if (auto source = st.source_file(*from, from_name)) {
        auto description = st.object(*from, from_name, type);
        // The target takes the record length, CCSID and text of the source; a missing description
        // gives an empty text.
        if (st.create_source_file(to, to_name, source->record_length, source->ccsid,
                                  description ? description->text : std::string()) != state::Status::Ok)
            return api_error(call, error, "CPF2113", fmt::format("Cannot allocate library {}.", to_library));
        // Each member is created with its type and text before its records are written. A failure
        // at either step ends the call with the source file still in place.
        for (const auto& m : st.members(*from, from_name)) {
            if (st.add_member(to, to_name, m.name, m.type, m.text) != state::Status::Ok ||
                st.write_records(to, to_name, m.name, st.read_records(*from, from_name, m.name)) != state::Status::Ok)
                return api_error(call, error, "CPF2113", fmt::format("Cannot allocate library {}.", to_library));
        }
    } else if (state::is_save_file(st, *from, from_name)) {
        // If no bytes can be read, the target becomes an empty save file.
        auto bytes = state::save_file_bytes(st, *from, from_name);
        auto description = st.object(*from, from_name, type);
        if (state::create_save_file(st, to, to_name, description ? description->text : std::string()) !=
                state::Status::Ok ||
            state::store_save_file(st, to, to_name, bytes.value_or(std::vector<std::uint8_t>{})) != state::Status::Ok)
            return api_error(call, error, "CPF2113", fmt::format("Cannot allocate library {}.", to_library));
    } else {
        return api_error(call, error, "CPF3C3C", fmt::format("File {} cannot be moved here.", from_name));
    }
    // The source goes only after the whole target has been written, so every error return above
    // leaves it intact.
    drop_file(st, *from, from_name);
    (void)state::set_object_owner(st, to, to_name, type, owner);
    return succeed(call, error);
}

const ProgramRegistrar qlirnmo_program{{"QSYS", "QLIRNMO", 4, 6, qlirnmo}};

}  // namespace
}  // namespace hostsim::programs
