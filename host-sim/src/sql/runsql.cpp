#include "host-sim/src/sql/runsql.hpp"

#include "host-sim/src/sql/data_files.hpp"
#include "host-sim/src/sql/translate.hpp"
#include "host-sim/src/state/sql.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace hostsim::sql {
namespace {

// The view over the first member of a source file, as SQL sees the file.
std::string source_view(state::State& st, const std::string& library, const std::string& file) {
    std::string name = "S:" + library + "." + file;
    auto lib = quote_literal(library);
    auto f = quote_literal(file);
    (void)st.exec(fmt::format(
        "CREATE TEMP VIEW IF NOT EXISTS {} AS SELECT srcseq AS SRCSEQ, srcdat AS SRCDAT, srcdta AS SRCDTA "
        "FROM source_records WHERE library = {} AND file = {} AND member = (SELECT name FROM members "
        "WHERE library = {} AND file = {} ORDER BY created, name LIMIT 1) ORDER BY rrn",
        quote_identifier(name), lib, f, lib, f));
    return quote_identifier(name);
}

struct Target {
    std::string library;  // key
    std::string name;
};

class Resolution {
public:
    Resolution(Host& host, state::Job& job) : host_(host), job_(job) {}

    std::string library_key(const std::string& schema) const {
        return schema == "QTEMP" ? job_.qtemp_key() : schema;
    }

    // Where an unqualified name is found (library list), or the current library.
    Target locate(const TableName& t) const {
        if (!t.schema.empty()) return {library_key(t.schema), t.name};
        for (const auto& lib : job_.search_order()) {
            auto key = job_.resolve_library(lib);
            if (host_.state->object(key, t.name, "*FILE")) return {key, t.name};
        }
        return {job_.current_library.empty() ? std::string("QGPL") : job_.current_library, t.name};
    }

    std::string operator()(const TableName& t) const {
        if (t.schema == "SYSIBM" && t.name == "SYSDUMMY1") return quote_identifier("SYSIBM.SYSDUMMY1");
        if (t.schema == "QSYS2" && t.name == "SYSTABLES") return quote_identifier("QSYS2.SYSTABLES");
        auto target = locate(t);
        if (host_.state->source_file(target.library, target.name)) {
            return source_view(*host_.state, target.library, target.name);
        }
        return table_identifier(target.library, target.name);
    }

private:
    Host& host_;
    state::Job& job_;
};

SqlResult failure(std::string id, std::string text) { return SqlResult{false, std::move(id), std::move(text), 0}; }

SqlResult sqlite_failure(const std::string& error, const TableName& target) {
    if (error.find("no such table") != std::string::npos) {
        auto name = error.substr(error.find(':') + 1);
        while (!name.empty() && name.front() == ' ') name.erase(0, 1);
        if (name.rfind("T:", 0) == 0) name = name.substr(2);
        if (name.rfind("QTEMP#", 0) == 0 && name.find('.') != std::string::npos) name = "QTEMP" + name.substr(name.find('.'));
        return failure("SQL0204", fmt::format("{} not found.", name));
    }
    if (error.find("no such column") != std::string::npos) return failure("SQL0206", fmt::format("Column not found: {}", error));
    if (error.find("syntax error") != std::string::npos) return failure("SQL0104", fmt::format("Token not valid: {}", error));
    if (error.find("already exists") != std::string::npos) {
        return failure("SQL0601", fmt::format("{} in {} type *FILE already exists.", target.name, target.schema));
    }
    if (error.find("UNIQUE") != std::string::npos) return failure("SQL0803", "Duplicate key value specified.");
    if (error.find("no such function") != std::string::npos) return failure("SQL0204", error);
    return failure("SQL0901", fmt::format("SQL system error: {}", error));
}

}  // namespace

SqlResult run_statement(Host& host, state::Job& job, std::string_view statement, bool allow_query) {
    auto& st = *host.state;
    prepare(st);
    Resolution resolve(host, job);
    auto t = translate(statement, std::cref(resolve));
    if (!t) {
        if (t.error().find("not allowed") != std::string::npos) return failure("SQL0084", "SQL statement not allowed.");
        return failure("SQL0104", fmt::format("Token not valid: {}", t.error()));
    }
    spdlog::debug("sql: job {} runs {}", job.number, t->sql);
    if (t->kind == StatementKind::Query && !allow_query) {
        return failure("SQL0084", "SQL statement not allowed.");
    }
    if (t->kind == StatementKind::DropTable) {
        auto target = resolve.locate(t->target);
        if (!drop_data_file(st, target.library, target.name)) {
            return failure("SQL0204", fmt::format("{} in {} type *FILE not found.", t->target.name,
                                                  t->target.schema.empty() ? "*LIBL" : t->target.schema));
        }
        return {};
    }
    Target created;
    if (t->kind == StatementKind::CreateTable) {
        created = resolve.locate(t->target);
        if (!t->target.schema.empty()) created = {resolve.library_key(t->target.schema), t->target.name};
        if (!st.library_exists(created.library)) {
            return failure("SQL0204", fmt::format("{} in QSYS type *LIB not found.", t->target.schema));
        }
        if (st.object(created.library, created.name, "*FILE")) {
            return failure("SQL0601", fmt::format("{} in {} type *FILE already exists.", t->target.name,
                                                  t->target.schema.empty() ? created.library : t->target.schema));
        }
        // The resolver named the new table by where it goes.
    }
    (void)st.exec("SAVEPOINT runsql");
    if (auto r = st.exec(t->sql); !r) {
        (void)st.exec("ROLLBACK TO runsql; RELEASE runsql");
        return sqlite_failure(r.error(), t->target);
    }
    SqlResult result;
    result.rows = sqlite3_changes(st.db());
    if (t->kind == StatementKind::CreateTable &&
        !register_data_file(st, DataFile{created.library, created.name, created.name, 0})) {
        (void)st.exec("ROLLBACK TO runsql; RELEASE runsql");
        return failure("SQL0901", "SQL system error: table not registered");
    }
    (void)st.exec("RELEASE runsql");
    return result;
}

}  // namespace hostsim::sql
