// The database server's dialect in the simulated host: a statement is
// translated as the server translates it (current schema, naming, library
// list, catalog views), prepared under the same guard and run for a bounded
// amount of work. Whatever the text, host-sim's own tables and their rows
// stay as they were, and a translated statement runs as one statement.

#include "fuzz/support/check.hpp"
#include "fuzz/support/host_state.hpp"
#include "fuzz/support/sql_host.hpp"
#include "host-sim/src/database/dialect.hpp"
#include "host-sim/src/sql/authorizer.hpp"
#include "host-sim/src/sql/data_files.hpp"
#include "host-sim/src/sql/runsql.hpp"
#include "host-sim/src/state/statement_memory.hpp"

#include <optional>
#include <string>

namespace {

fuzz::SqlHost& fixture() {
    static fuzz::SqlHost* f = [] {
        auto* made = fuzz::make_sql_host("QZDASOINIT", {"QSYS", "QSYS2"}, {"DEMO"});
        hostsim::database::ensure_catalog(*made->host->state);
        (void)hostsim::sql::run_statement(*made->host, *made->job, "CREATE TABLE DEMO.T (A INTEGER, B VARCHAR(20))");
        return made;
    }();
    return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    auto& f = fixture();
    auto& st = *f.host->state;
    // The first byte picks the naming and whether a current schema is set.
    const int naming = data[0] & 1;
    const std::optional<std::string> schema = (data[0] & 2) ? std::optional<std::string>("DEMO") : std::nullopt;
    const auto text = fuzz::as_text(data + 1, size - 1);
    hostsim::sql::prepare(st);
    const auto before = fuzz::host_state_snapshot(st);
    hostsim::database::DialectContext ctx{*f.host, *f.job, schema, naming, hostsim::database::TypeContext{}};
    auto translated = hostsim::database::translate_statement(ctx, text);
    if (translated) {
        fuzz::BoundedWork work;
        hostsim::state::WatchedStatements watched(work);
        hostsim::state::StatementMemory memory(f.host->config.statement_memory_bytes);
        using hostsim::database::StatementKind;
        if (translated->kind == StatementKind::Query || translated->kind == StatementKind::Change) {
            sqlite3_stmt* s = nullptr;
            const char* tail = nullptr;
            int rc;
            {
                hostsim::sql::UserStatementGuard guard(st.db());
                rc = sqlite3_prepare_v2(st.db(), translated->sqlite.c_str(),
                                        static_cast<int>(translated->sqlite.size()), &s, &tail);
            }
            if (rc == SQLITE_OK && s) {
                while (tail && (*tail == ' ' || *tail == ';')) ++tail;
                FUZZ_CHECK(!tail || !*tail, "a translation holds more than one statement: " + translated->sqlite);
                while (sqlite3_step(s) == SQLITE_ROW) {
                }
            }
            sqlite3_finalize(s);
        } else if (translated->kind == StatementKind::Ddl) {
            (void)hostsim::sql::run_statement(*f.host, *f.job, translated->sqlite);
        }
    }
    fuzz::check_host_state_kept(before, fuzz::host_state_snapshot(st));
    return 0;
}
