#pragma once
// The database server's SQL: the host's dialect turned into one SQLite
// statement over the host state (through sql::translate, with this server's
// name resolution: the current schema, the job's library list, LIB/FILE
// names under system naming, the QSYS2 and SYSIBM catalog views), and the
// host types of the result columns and parameter markers, taken from the
// statement's own CASTs and the declared types of the tables it reads:
// declared types are authoritative over SQLite's dynamic ones. Statements
// SQLite cannot run (SET CURRENT SCHEMA, CALL, COMMIT, ROLLBACK) are
// classified for the server to carry out itself.

#include "host-sim/src/database/native.hpp"
#include "host-sim/src/database/types.hpp"
#include "host-sim/src/net/host.hpp"
#include "host-sim/src/state/job.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hostsim::database {

// A failed statement as the host reports it.
struct SqlError {
    int sqlcode = -901;
    std::string sqlstate = "58004";
    std::string message_id = "SQL0901";
    std::string text = "SQL system error.";
    int position = 0;  // 1-based offset of the offending token in a syntax error
};

SqlError sql_error(int sqlcode, std::string sqlstate, std::string text);

// What a statement sees of its job.
struct DialectContext {
    Host& host;
    state::Job& job;
    const std::optional<std::string>& current_schema;
    int naming = 0;  // 0 SQL naming, 1 system naming
    TypeContext types;
};

enum class StatementKind { Query, Call, SetSchema, Commit, Rollback, Ddl, Change, Savepoint };

// What a savepoint statement does: SAVEPOINT name [UNIQUE] ON ROLLBACK RETAIN
// CURSORS [ON ROLLBACK RETAIN LOCKS], RELEASE [TO] SAVEPOINT [name],
// ROLLBACK [WORK] TO SAVEPOINT [name].
enum class SavepointAction { Set, Release, RollbackTo };

// One argument of a CALL: a marker or a literal value.
struct CallArgument {
    bool marker = false;
    BoundValue literal;
};

struct Translated {
    StatementKind kind = StatementKind::Change;
    std::string sqlite;                            // Query and Change
    std::vector<std::optional<SqlType>> columns;   // Query: per result column, when known
    std::vector<SqlType> markers;                  // per parameter marker, in text order
    std::string schema;                            // SetSchema
    std::string procedure_schema, procedure_name;  // Call
    std::vector<CallArgument> arguments;           // Call
    // A query over the rows an INSERT writes (SELECT ... FROM NEW|FINAL
    // TABLE (INSERT ...)): the INSERT in SQLite's terms, run at the open with
    // the markers, then `sqlite` reads those rows: `sqlite` ends in "rowid IN
    // (", followed by the rows' ids and ") ORDER BY rowid".
    std::string inserting;
    // A query FOR UPDATE [OF columns]: its cursor locks the row it is on.
    bool for_update = false;
    SavepointAction savepoint = SavepointAction::Set;  // Savepoint, with its name
    std::string savepoint_name;                        // (empty: the latest)
    bool savepoint_unique = false;
};

// The value CURRENT SCHEMA reads for a job.
std::string current_schema_value(const DialectContext& ctx);

// Classifies and translates one statement.
std::expected<Translated, SqlError> translate_statement(const DialectContext& ctx, std::string_view text);

// Maps an SQLite failure message to the host's SQLCODE, SQLSTATE and
// message; `statement` is the host text (for the error position).
SqlError sqlite_error(std::string_view message, std::string_view statement);

// The host type of a declared column type, or VARCHAR of the job's CCSID
// when SQLite's declared type is no host type.
SqlType declared_type(std::string_view declared, const TypeContext& ctx);

// Creates the catalog views and the functions they use, once per database
// connection (the state lock is held).
void ensure_catalog(state::State& state);

// Fills the library-list view for `job` before a statement reads it.
void fill_library_list(state::State& state, const state::Job& job);

}  // namespace hostsim::database
