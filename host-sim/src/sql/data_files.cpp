/*
 * Ties three records of a data file together: its SQLite table, its row in data_files and its
 * object row in objects. Lookups, registration and drops first pass through ensure_schema, which
 * sets up tables, views and functions when the connection has no temporary marker yet; column
 * lookup goes straight to the table. A caller creates the table first and registers it afterwards,
 * and prepare clears what vanished libraries and aliases leave behind. Dropping works inside the
 * caller's transaction if one is open, otherwise in its own.
 */
#include "host-sim/src/sql/data_files.hpp"

#include "host-sim/src/sql/functions.hpp"
#include "host-sim/src/sql/one_statement.hpp"
#include "host-sim/src/state/sql.hpp"
#include "host-sim/src/state/undo_log.hpp"

#include <spdlog/spdlog.h>

namespace hostsim::sql {

// The prefix, the library and the dot are all part of one quoted identifier, so SQLite does not
// read the dot as a schema separator. A quote inside a name is doubled: library MYLIB with file
// A"B gives "T:MYLIB.A""B".
std::string table_identifier(const std::string& library, const std::string& name) {
    std::string id = "T:" + library + "." + name;
    std::string out = "\"";
    for (char c : id) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

namespace {

// The tables persist in the database, while the views are temporary and must be made again on each
// connection. In QSYS2.SYSTABLES the left join keeps files without a source_files row: an object
// with attribute PF and no such row shows TABLE_TYPE P and FILE_TYPE D.
const char* kDataFileSchema = R"sql(
CREATE TABLE IF NOT EXISTS data_files (
  library TEXT NOT NULL REFERENCES libraries(name) ON DELETE CASCADE,
  name TEXT NOT NULL, member TEXT NOT NULL, record_length INTEGER NOT NULL,
  PRIMARY KEY (library, name));
CREATE TABLE IF NOT EXISTS aliases (
  library TEXT NOT NULL REFERENCES libraries(name) ON DELETE CASCADE,
  name TEXT NOT NULL, target_library TEXT NOT NULL, target_file TEXT NOT NULL, member TEXT NOT NULL,
  PRIMARY KEY (library, name));
CREATE TEMP VIEW IF NOT EXISTS "SYSIBM.SYSDUMMY1" AS SELECT 'Y' AS IBMREQD;
CREATE TEMP VIEW IF NOT EXISTS "QSYS2.SYSTEM_STATUS_INFO" AS
  SELECT serial_number AS SERIAL_NUMBER, partition_id AS PARTITION_ID FROM system_identity;
CREATE TEMP VIEW IF NOT EXISTS "QSYS2.SYSTABLES" AS
  SELECT o.name AS TABLE_NAME, o.library AS TABLE_SCHEMA, o.name AS SYSTEM_TABLE_NAME,
         o.library AS SYSTEM_TABLE_SCHEMA,
         CASE o.attribute WHEN 'LF' THEN 'L' WHEN 'DDMF' THEN 'A' ELSE 'P' END AS TABLE_TYPE,
         CASE WHEN f.name IS NOT NULL THEN 'S' ELSE 'D' END AS FILE_TYPE,
         o.text AS TABLE_TEXT
  FROM objects o LEFT JOIN source_files f ON f.library = o.library AND f.name = o.name
  WHERE o.type = '*FILE' AND o.library NOT LIKE 'QTEMP#%';
)sql";

}  // namespace

void ensure_schema(state::State& state) {
    // A temporary marker: gone with the connection, so a reopened database
    // is prepared again.
    if (state::Statement(state, "SELECT 1 FROM temp.sqlite_master WHERE name = 'sql_ready'").row()) return;
    (void)state.exec(kDataFileSchema);
    // SQLite functions belong to a connection, not to the database file, so they share the
    // lifetime of the temporary marker made next.
    register_functions(state.db());
    (void)state.exec("CREATE TEMP TABLE sql_ready (x)");
}

void prepare(state::State& state) {
    auto lock = state.lock();
    // Must come first: the queries below read data_files and aliases, which it creates.
    ensure_schema(state);
    // Tables whose library is gone (a job's QTEMP after the job ended). A
    // table another job has just made in a library that exists is not
    // registered yet, and stays.
    std::vector<std::string> orphans;
    {
        // A table goes only when it has neither a registry row nor an existing library. The
        // library is cut out of the name: in T:MYLIB.ORD the dot is at position 8, so substr takes
        // 8 - 3 = 5 characters from position 3, MYLIB. The enclosing block ends this statement
        // before the tables are dropped, since SQLite refuses to drop a table while a read is
        // still open.
        state::Statement s(state,
                           "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'T:%' "
                           "AND NOT EXISTS (SELECT 1 FROM data_files d WHERE 'T:' || d.library || '.' || d.name = "
                           "sqlite_master.name) AND NOT EXISTS (SELECT 1 FROM libraries l WHERE "
                           "substr(sqlite_master.name, 3, instr(sqlite_master.name, '.') - 3) = l.name)");
        while (s.row()) orphans.push_back(s.text(0));
    }
    {
        // Alias views whose alias is gone.
        state::Statement s(state,
                           "SELECT name FROM temp.sqlite_master WHERE type = 'view' AND name LIKE 'A:%' "
                           "AND NOT EXISTS (SELECT 1 FROM aliases a WHERE 'A:' || a.library || '.' || a.name = "
                           "temp.sqlite_master.name)");
        // Names are collected before the first drop, so the temporary schema does not change while
        // it is being read.
        std::vector<std::string> views;
        while (s.row()) views.push_back(s.text(0));
        for (const auto& v : views) {
            std::string quoted = "\"";
            for (char c : v) {
                if (c == '"') quoted.push_back('"');
                quoted.push_back(c);
            }
            (void)run_one_statement(state.db(), "DROP VIEW IF EXISTS temp." + quoted + "\"");
        }
    }
    for (const auto& t : orphans) {
        std::string quoted = "\"";
        for (char c : t) {
            if (c == '"') quoted.push_back('"');
            quoted.push_back(c);
        }
        (void)run_one_statement(state.db(), "DROP TABLE IF EXISTS " + quoted + "\"");
    }
}

// Both names are compared exactly as given, without folding case; no match gives nullopt.
std::optional<DataFile> find_data_file(state::State& state, const std::string& library, const std::string& name) {
    ensure_schema(state);
    state::Statement s(state, "SELECT member, record_length FROM data_files WHERE library = ? AND name = ?");
    s.bind(1, library).bind(2, name);
    if (!s.row()) return std::nullopt;
    return DataFile{library, name, s.text(0), static_cast<int>(s.integer(1))};
}

// False when the library does not exist or either insert fails, for example when data_files
// already has this library and name. The object row goes in first, and the registry row is tried
// only after it succeeds.
bool register_data_file(state::State& state, const DataFile& f, const std::string& text) {
    ensure_schema(state);
    if (!state.library_exists(f.library)) return false;
    auto a =
        state::Statement(
            state,
            "INSERT INTO objects(library, name, type, attribute, text, created) VALUES (?, ?, '*FILE', 'PF', ?, ?)")
            .bind(1, f.library)
            .bind(2, f.name)
            .bind(3, text)
            .bind(4, state::now_seconds())
            .step();
    if (a != SQLITE_DONE) return false;
    auto b =
        state::Statement(state, "INSERT INTO data_files(library, name, member, record_length) VALUES (?, ?, ?, ?)")
            .bind(1, f.library)
            .bind(2, f.name)
            .bind(3, f.member)
            .bind(4, std::int64_t{f.record_length})
            .step();
    return b == SQLITE_DONE;
}

std::expected<bool, std::string> drop_data_file(state::State& state, const std::string& library,
                                                const std::string& name) {
    // Leaves before any transaction is begun, so there is nothing to end on this path.
    if (!find_data_file(state, library, name)) return false;
    // On its own the drop takes the write lock before it reads the schema:
    // SQLite does not wait when another job's statement changed the schema
    // in between, it fails with "database schema has changed", and the file
    // stayed while the catalog forgot it (the same name could not be made
    // again). The table and its catalog rows go together or not at all.
    const bool outermost = sqlite3_get_autocommit(state.db()) != 0;
    // SQLite does not nest BEGIN, so with a transaction already open this joins it.
    if (outermost) {
        if (auto begun = state.exec("BEGIN IMMEDIATE"); !begun) return std::unexpected(begun.error());
    }
    // Each return after the BEGIN goes through here, or the transaction would stay open. In a
    // caller's transaction it only passes the result on, leaving commit or rollback to the caller.
    const auto finish = [&](std::expected<void, std::string> done) -> std::expected<bool, std::string> {
        if (!outermost) return done ? std::expected<bool, std::string>(true) : std::unexpected(done.error());
        if (done) done = state.exec("COMMIT");
        // Also reached when the COMMIT itself failed.
        if (!done) {
            (void)state.exec("ROLLBACK");
            return std::unexpected(done.error());
        }
        return true;
    };
    // The table's indexes go with it: SQLite drops its own, their objects go here.
    state::Statement(state,
                     "DELETE FROM objects WHERE type = '*FILE' AND attribute = 'LF' AND ('I:' || library || '.' || "
                     "name) IN (SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = ?)")
        .bind(1, "T:" + library + "." + name)
        .step();
    // In a unit of work the table is kept until the commit.
    auto* unit = state::current_undo_log();
    // Follows the delete of the index objects because that delete finds them through
    // sqlite_master, whose index rows vanish with a dropped table. Without a unit of work the
    // made-up error merely selects the plain drop below, and no warning is logged.
    auto kept = unit ? unit->drop_table(state.db(), "T:" + library + "." + name)
                     : std::expected<void, std::string>(std::unexpect, "no unit of work");
    if (!kept) {
        if (unit) spdlog::warn("sql: {}/{} is dropped outside the unit of work: {}", library, name, kept.error());
        if (auto dropped = run_one_statement(state.db(), "DROP TABLE IF EXISTS " + table_identifier(library, name));
            !dropped)
            return finish(dropped);
    }
    // Reached only once the table is kept by the unit or dropped, so a failed drop leaves the file
    // registered.
    state::Statement(state, "DELETE FROM data_files WHERE library = ? AND name = ?")
        .bind(1, library)
        .bind(2, name)
        .step();
    state::Statement(state, "DELETE FROM objects WHERE library = ? AND name = ? AND type = '*FILE'")
        .bind(1, library)
        .bind(2, name)
        .step();
    return finish({});
}

std::vector<std::string> columns(state::State& state, const DataFile& f) {
    std::vector<std::string> out;
    state::Statement s(state, "SELECT name FROM pragma_table_info(?) ORDER BY cid");
    // Bound as a value, so the name is given raw; the quoted form from table_identifier would
    // match no table. An unknown table gives an empty list.
    s.bind(1, "T:" + f.library + "." + f.name);
    while (s.row()) out.push_back(s.text(0));
    return out;
}

}  // namespace hostsim::sql
