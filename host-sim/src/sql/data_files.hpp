#pragma once
// Database files that hold rows (tables made by SQL, physical files made by
// CRTPF): each is an object (*FILE, attribute PF) of its library and a
// SQLite table named "T:<library key>.<file>" over the same database, so SQL,
// the CL commands and the servers see the same rows. Source files keep their
// records in source_records instead.

#include "host-sim/src/state/state.hpp"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace hostsim::sql {

struct DataFile {
    std::string library;  // library key
    std::string name;
    std::string member;     // the file's single member
    int record_length = 0;  // 0 for SQL tables
};

// The SQLite table name of a data file, quoted for SQL text.
std::string table_identifier(const std::string& library, const std::string& name);

// Creates the registry table, the catalog views and the dialect's functions
// once per database.
void ensure_schema(state::State& state);

// ensure_schema, then drops tables of libraries that no longer exist (ended
// jobs' QTEMP). Called before statements run, never between a CREATE and
// its registration.
void prepare(state::State& state);

std::optional<DataFile> find_data_file(state::State& state, const std::string& library, const std::string& name);

// Registers a data file whose SQLite table already exists.
bool register_data_file(state::State& state, const DataFile& file, const std::string& text = {});

// Drops a data file's table and forgets it; false when it is not a data file,
// SQLite's error when the table could not be dropped (then it is kept, and
// known as before). In a unit of work (state::current_undo_log) a rollback
// gives it back.
std::expected<bool, std::string> drop_data_file(state::State& state, const std::string& library,
                                                const std::string& name);

// The columns of a data file's table, in order.
std::vector<std::string> columns(state::State& state, const DataFile& file);

}  // namespace hostsim::sql
