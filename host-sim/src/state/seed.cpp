/*
 * Brings a state in line with the configuration at start-up. It records the machine's identity
 * anew on each call, then walks the libraries, their source files and their members, and creates
 * what is missing through State's own methods, parents before children because State refuses a
 * file without its library. After a library's files it hands that library to seed_objects. The
 * first failure ends the walk with a message, and what was created until then stays.
 */
#include "host-sim/src/state/seed.hpp"

#include "host-sim/src/state/object_model.hpp"
#include "host-sim/src/state/sql.hpp"

#include <fmt/format.h>

namespace hostsim::state {

std::expected<void, std::string> seed(State& state, const config::Config& config) {
    // The machine this host is (QSYS2.SYSTEM_STATUS_INFO).
    if (!state.exec("CREATE TABLE IF NOT EXISTS system_identity (serial_number TEXT NOT NULL, "
                    "partition_id INTEGER NOT NULL); DELETE FROM system_identity") ||
        !Statement(state.db(), "INSERT INTO system_identity VALUES (?, ?)")
             .bind(1, config.serial_number)
             .bind(2, static_cast<std::int64_t>(config.partition_id))
             .done())
        return std::unexpected("cannot record the system identity");
    for (const auto& lib : config.libraries) {
        if (!state.library_exists(lib.name) && state.create_library(lib.name, lib.text) != Status::Ok) {
            return std::unexpected(fmt::format("cannot create library {}", lib.name));
        }
        for (const auto& file : lib.files) {
            // A file that exists is passed over with its attribute, length and CCSID as stored,
            // but its configured members are still looked at.
            if (!state.source_file(lib.name, file.name)) {
                if (state.create_source_file(lib.name, file.name, file.record_length, file.ccsid, file.text) !=
                    Status::Ok) {
                    return std::unexpected(fmt::format("cannot create source file {}/{}", lib.name, file.name));
                }
                // create_source_file stores the attribute PF, so only another one needs this
                // second step.
                if (file.attribute != "PF" &&
                    !state.set_object_attribute(lib.name, file.name, "*FILE", file.attribute)) {
                    return std::unexpected(
                        fmt::format("cannot set the attribute of source file {}/{}", lib.name, file.name));
                }
            }
            for (const auto& m : file.members) {
                // An existing member keeps its records, so edits outlast a restart and changed
                // configuration lines do not reach it.
                if (state.member_exists(lib.name, file.name, m.name)) continue;
                if (state.add_member(lib.name, file.name, m.name, m.type, m.text) != Status::Ok) {
                    return std::unexpected(fmt::format("cannot add member {}/{}({})", lib.name, file.name, m.name));
                }
                std::vector<SourceRecord> records;
                // Three lines get the sequence numbers 1, 2 and 3, each with date 0.
                double seq = 0;
                for (const auto& line : m.lines) {
                    seq += 1;
                    records.push_back(SourceRecord{seq, 0, line});
                }
                if (state.write_records(lib.name, file.name, m.name, records) != Status::Ok) {
                    return std::unexpected(fmt::format("cannot write member {}/{}({})", lib.name, file.name, m.name));
                }
            }
        }
        if (auto r = seed_objects(state, lib); !r) return r;
    }
    return {};
}

}  // namespace hostsim::state
