#include "host-sim/src/sql/runsql.hpp"

#include "host-sim/src/sql/analyzer.hpp"
#include "host-sim/src/sql/assignment.hpp"
#include "host-sim/src/sql/authorizer.hpp"
#include "host-sim/src/sql/data_files.hpp"
#include "host-sim/src/sql/functions.hpp"
#include "host-sim/src/sql/one_statement.hpp"
#include "host-sim/src/sql/translate.hpp"
#include "host-sim/src/sql/unit_of_work.hpp"
#include "host-sim/src/state/sql.hpp"

#include "host-sim/src/faults/faults.hpp"
#include "host-sim/src/state/allocations.hpp"
#include "host-sim/src/state/statement_memory.hpp"
#include "host-sim/src/state/undo_log.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <set>

namespace hostsim::sql {
namespace {

// The members that the running statement changed through member views.
constexpr const char* kTouchedMembersTable =
    "CREATE TEMP TABLE IF NOT EXISTS touched_members(library TEXT NOT NULL, file TEXT NOT NULL, "
    "member TEXT NOT NULL, PRIMARY KEY(library, file, member))";

struct TouchedMember {
    std::string library, file, member;
};

std::vector<TouchedMember> take_touched_members(state::State& st) {
    (void)state::Statement(st, kTouchedMembersTable).step();
    std::vector<TouchedMember> out;
    {
        state::Statement s(st, "SELECT library, file, member FROM temp.touched_members");
        while (s.row()) out.push_back({s.text(0), s.text(1), s.text(2)});
    }
    (void)state::Statement(st, "DELETE FROM temp.touched_members").step();
    return out;
}

// A view over the records of one member (the first member when `member` is
// empty), with the record numbers in RRN_; updates go to the records.
// The record fields of a source member view as the host declares them.
ResolvedTable with_record_types(state::State& st, ResolvedTable table, const std::string& library,
                                const std::string& file) {
    if (auto f = st.source_file(library, file)) {
        table.column_types = {{"SRCSEQ", "ZONED(6, 2)"},
                              {"SRCDAT", "ZONED(6, 0)"},
                              {"SRCDTA", fmt::format("CHAR({}) CCSID {}", std::max(0, f->record_length - 12), f->ccsid)}};
    }
    return table;
}

ResolvedTable member_view(state::State& st, const std::string& view, const std::string& library,
                          const std::string& file, const std::string& member) {
    auto lib = quote_literal(library);
    auto f = quote_literal(file);
    auto m =
        member.empty()
            ? fmt::format("(SELECT name FROM members WHERE library = {} AND file = {} ORDER BY created, name LIMIT 1)",
                          lib, f)
            : quote_literal(member);
    auto where = fmt::format("library = {} AND file = {} AND member = {}", lib, f, m);
    auto name = quote_identifier(view);
    // The view and its trigger are made together and go together (dropping
    // a view drops its triggers): once the view is there, all of it is.
    {
        state::Statement made(st, "SELECT 1 FROM temp.sqlite_master WHERE type = 'view' AND name = ?");
        made.bind(1, view);
        if (made.row()) return with_record_types(st, ResolvedTable{name, "RRN_", true}, library, file);
    }
    (void)run_one_statement(st.db(),
                            fmt::format("CREATE TEMP VIEW IF NOT EXISTS {0} AS SELECT rrn AS RRN_, srcseq AS SRCSEQ, "
                                        "srcdat AS SRCDAT, srcdta AS SRCDTA FROM source_records WHERE {1} ORDER BY rrn",
                                        name, where));
    (void)run_one_statement(st.db(), kTouchedMembersTable);
    const auto touched = fmt::format(
        "INSERT OR IGNORE INTO touched_members(library, file, member) VALUES ({}, {}, {}); ", lib, f, m);
    (void)run_one_statement(
        st.db(), fmt::format("CREATE TEMP TRIGGER IF NOT EXISTS {2} INSTEAD OF UPDATE ON {0} BEGIN "
                             "UPDATE source_records SET srcseq = NEW.SRCSEQ, srcdat = NEW.SRCDAT, srcdta = NEW.SRCDTA "
                             "WHERE {1} AND rrn = OLD.RRN_; {3}END",
                             name, where, quote_identifier(view + ":update"), touched));
    // A record added through the view goes after the member's last record;
    // its text is kept without trailing blanks, as the file service keeps it.
    (void)run_one_statement(
        st.db(),
        fmt::format("CREATE TEMP TRIGGER IF NOT EXISTS {2} INSTEAD OF INSERT ON {0} BEGIN "
                    "INSERT INTO source_records(library, file, member, rrn, srcseq, srcdat, srcdta) VALUES ({3}, {4}, "
                    "{5}, (SELECT COALESCE(MAX(rrn), 0) + 1 FROM source_records WHERE {1}), COALESCE(NEW.SRCSEQ, 0), "
                    "COALESCE(NEW.SRCDAT, 0), RTRIM(COALESCE(NEW.SRCDTA, ''), ' ')); {6}END",
                    name, where, quote_identifier(view + ":insert"), lib, f, m, touched));
    // A deleted record leaves a gap that the statement's end closes
    // (close_record_gaps).
    (void)run_one_statement(st.db(), fmt::format("CREATE TEMP TRIGGER IF NOT EXISTS {2} INSTEAD OF DELETE ON {0} BEGIN "
                                                 "DELETE FROM source_records WHERE {1} AND rrn = OLD.RRN_; {3}END",
                                                 name, where, quote_identifier(view + ":delete"), touched));
    return with_record_types(st, ResolvedTable{name, "RRN_", true}, library, file);
}

// Records of a member are numbered 1 to their count; after deletes through a
// member view the records left are numbered anew in their order.
void close_record_gaps(state::State& st, const std::string& library, const std::string& file,
                       const std::string& member) {
    {
        state::Statement count(st,
                               "SELECT COUNT(*), COALESCE(MAX(rrn), 0) FROM source_records WHERE library = ? AND "
                               "file = ? AND member = ?");
        count.bind(1, library).bind(2, file).bind(3, member);
        if (!count.row() || count.integer(0) == count.integer(1)) return;
    }
    state::Statement(st, "UPDATE source_records SET rrn = -rrn WHERE library = ? AND file = ? AND member = ?")
        .bind(1, library)
        .bind(2, file)
        .bind(3, member)
        .step();
    state::Statement(st,
                     "UPDATE source_records SET rrn = (SELECT COUNT(*) FROM source_records r WHERE r.library = "
                     "source_records.library AND r.file = source_records.file AND r.member = source_records.member "
                     "AND r.rrn < 0 AND r.rrn >= source_records.rrn) WHERE library = ? AND file = ? AND member = ? "
                     "AND rrn < 0")
        .bind(1, library)
        .bind(2, file)
        .bind(3, member)
        .step();
}

SqlResult failure(std::string id, std::string text) { return SqlResult{false, std::move(id), std::move(text), 0}; }

struct Alias {
    std::string target_library, target_file, member;
};

std::optional<Alias> find_alias(state::State& st, const std::string& library, const std::string& name) {
    state::Statement s(st, "SELECT target_library, target_file, member FROM aliases WHERE library = ? AND name = ?");
    s.bind(1, library).bind(2, name);
    if (!s.row()) return std::nullopt;
    return Alias{s.text(0), s.text(1), s.text(2)};
}

struct Target {
    std::string library;  // key
    std::string name;
};

class Resolution {
public:
    Resolution(Host& host, state::Job& job) : host_(host), job_(job) {}

    std::string library_key(const std::string& schema) const { return schema == "QTEMP" ? job_.qtemp_key() : schema; }

    // Where an unqualified name is found (library list), or the current library.
    Target locate(const TableName& t) const {
        if (!t.schema.empty()) return {library_key(t.schema), t.name};
        for (const auto& lib : job_.search_order()) {
            auto key = job_.resolve_library(lib);
            if (host_.state->object(key, t.name, "*FILE")) return {key, t.name};
        }
        return {job_.current_library.empty() ? std::string("QGPL") : job_.current_library, t.name};
    }

    ResolvedTable operator()(const TableName& t) const {
        // The job's user lacks authority to a table or view the fault names.
        if (!denied_ && host_.faults.take("command", t.name, "sql-not-authorized")) denied_ = t;
        // A database file's own table, as the database server names it in what it hands on.
        if (t.schema.empty() && t.name.starts_with("T:")) return {quote_identifier(t.name)};
        if (t.schema == "SYSIBM" && t.name == "SYSDUMMY1") return {quote_identifier("SYSIBM.SYSDUMMY1")};
        if (t.schema == "QSYS2" && t.name == "SYSTABLES") return {quote_identifier("QSYS2.SYSTABLES")};
        if (t.schema == "QSYS2" && t.name == "SYSTEM_STATUS_INFO")
            return {quote_identifier("QSYS2.SYSTEM_STATUS_INFO")};
        auto target = locate(t);
        auto& st = *host_.state;
        if (auto a = find_alias(st, target.library, target.name)) {
            note_member(a->target_library, a->target_file, a->member);
            return member_view(st, "A:" + target.library + "." + target.name, a->target_library, a->target_file,
                               a->member);
        }
        if (st.source_file(target.library, target.name)) {
            note_member(target.library, target.name, "");
            return member_view(st, "S:" + target.library + "." + target.name, target.library, target.name, "");
        }
        ResolvedTable table{table_identifier(target.library, target.name)};
        // The declared types, for DIGITS.
        state::Statement info(st, "SELECT upper(name), type FROM pragma_table_info(?)");
        info.bind(1, "T:" + target.library + "." + target.name);
        while (info.row()) table.column_types[info.text(0)] = info.text(1);
        return table;
    }

    // What the exact-decimal analysis knows of a table: a data file's
    // declared column types (member views and aliases have none).
    TableShape shape(const TableName& t) const {
        TableShape out;
        if (t.schema.empty() && t.name.starts_with("T:")) {
            out.data_file = t.name;
        } else {
            auto target = locate(t);
            out.data_file = "T:" + target.library + "." + target.name;
        }
        state::Statement info(*host_.state, "SELECT upper(name), type, \"notnull\" OR pk > 0 FROM pragma_table_info(?) "
                                            "ORDER BY cid");
        info.bind(1, out.data_file);
        while (info.row()) {
            auto type = declared_value_type(info.text(1));
            if (info.integer(2) != 0) type.nullable = false;
            out.columns.push_back({info.text(0), std::move(type)});
        }
        if (out.columns.empty()) out.data_file.clear();
        return out;
    }

    const std::optional<TableName>& denied() const { return denied_; }
    // The members the statement reaches through member views.
    const std::vector<UnitMember>& members() const { return members_; }

private:
    // `member` empty: the file's first member.
    void note_member(const std::string& library, const std::string& file, const std::string& member) const {
        auto name = member;
        if (name.empty()) {
            state::Statement first(*host_.state,
                                   "SELECT name FROM members WHERE library = ? AND file = ? ORDER BY created, name "
                                   "LIMIT 1");
            first.bind(1, library).bind(2, file);
            if (!first.row()) return;
            name = first.text(0);
        }
        UnitMember m{library, file, name};
        if (std::find(members_.begin(), members_.end(), m) == members_.end()) members_.push_back(std::move(m));
    }

    Host& host_;
    state::Job& job_;
    mutable std::optional<TableName> denied_;
    mutable std::vector<UnitMember> members_;
};

SqlResult sqlite_failure(const std::string& error, const TableName& target) {
    if (error.find("interrupted") != std::string::npos)
        return failure("SQL0952", "Processing of the SQL statement ended by a cancel request.");
    if (error.find("out of memory") != std::string::npos || error.find("string or blob too big") != std::string::npos)
        return failure("SQL0904", "Resource limit exceeded.");
    if (error.find("database is locked") != std::string::npos) return failure("SQL0913", "Row or object in use.");
    if (error.find(kNotAuthorized) != std::string::npos || error.find(kProhibited) != std::string::npos)
        return failure("SQL0551", "Not authorized to object.");
    if (auto host = host_error_of(error)) return failure(host->message_id, host->text);
    if (error.find("NOT NULL constraint") != std::string::npos) {
        auto column = error.substr(error.rfind('.') == std::string::npos ? 0 : error.rfind('.') + 1);
        return failure("SQL0407", fmt::format("Null values not allowed in column or variable {}.", column));
    }
    if (error.find("CHECK constraint") != std::string::npos)
        return failure("SQL0545", "INSERT or UPDATE not allowed by CHECK constraint.");
    auto after_colon = [&] {
        auto at = error.find(':');
        std::string rest = at == std::string::npos ? std::string() : error.substr(at + 1);
        while (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
        for (auto& c : rest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return rest;
    };
    if (error.find("no such table") != std::string::npos) {
        auto name = error.substr(error.find(':') + 1);
        while (!name.empty() && name.front() == ' ') name.erase(0, 1);
        if (name.rfind("T:", 0) == 0) name = name.substr(2);
        std::string library = "*LIBL";
        if (auto dot = name.find('.'); dot != std::string::npos) {
            library = name.substr(0, dot);
            if (library.rfind("QTEMP#", 0) == 0) library = "QTEMP";
            name = name.substr(dot + 1);
        }
        return failure("SQL0204", fmt::format("{} in {} type *FILE not found.", name, library));
    }
    if (error.find("no such column") != std::string::npos)
        return failure("SQL0206", fmt::format("Column or global variable {} not found.", after_colon()));
    if (error.find("syntax error") != std::string::npos || error.find("incomplete input") != std::string::npos) {
        std::string word = "<END-OF-STATEMENT>";
        if (auto near = error.find("near \""); near != std::string::npos) {
            auto end = error.find('"', near + 6);
            word = error.substr(near + 6, end - near - 6);
            for (auto& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return failure("SQL0104", fmt::format("Token {} was not valid.", word));
    }
    if (error.find("already exists") != std::string::npos) {
        return failure("SQL0601", fmt::format("{} in {} type *FILE already exists.", target.name, target.schema));
    }
    if (error.find("UNIQUE") != std::string::npos) return failure("SQL0803", "Duplicate key value specified.");
    if (error.find("duplicate column name") != std::string::npos)
        return failure("SQL0612", fmt::format("{} is a duplicate column name.", after_colon()));
    if (error == kMoreThanOneStatement) return failure("SQL0104", "Token ; was not valid.");
    if (error.find("no such function") != std::string::npos)
        return failure("SQL0204", fmt::format("{} in *LIBL type *N not found.", after_colon()));
    spdlog::info("sql: SQLite failure without a host equivalent: {}", error);
    return failure("SQL0901", "SQL system error.");
}

const faults::FaultRegistrar not_authorized_fault{
    {"sql-not-authorized",
     "RUNSQL: a statement that reads the table or view named by `request` (e.g. SYSTABLES) "
     "fails with SQL0551"}};

}  // namespace

namespace {

// The tokens of a short definition statement without its spaces and
// semicolons, read word by word.
struct DefinitionWords {
    std::vector<Token> t;

    bool word(std::size_t i, const char* w) const {
        return i < t.size() && t[i].kind == Token::Kind::Word && t[i].text == w;
    }
    bool punct(std::size_t i, const char* p) const {
        return i < t.size() && t[i].kind == Token::Kind::Punct && t[i].text == p;
    }
    bool name(std::size_t i) const {
        return i < t.size() && (t[i].kind == Token::Kind::Word || t[i].kind == Token::Kind::Quoted);
    }
    // A name, qualified or not, at `i`; `i` moves past it.
    std::optional<TableName> name_at(std::size_t& i) const {
        if (!name(i)) return std::nullopt;
        TableName n{{}, t[i].text};
        if (punct(i + 1, ".") && name(i + 2)) {
            n = TableName{t[i].text, t[i + 2].text};
            i += 3;
        } else {
            ++i;
        }
        return n;
    }
};

std::optional<DefinitionWords> definition_words(std::string_view statement) {
    auto tokens = tokenize(statement);
    if (!tokens) return std::nullopt;
    DefinitionWords out;
    for (auto& tok : *tokens) {
        if (tok.kind != Token::Kind::Space && !(tok.kind == Token::Kind::Punct && tok.text == ";"))
            out.t.push_back(std::move(tok));
    }
    return out;
}

}  // namespace

// CREATE [OR REPLACE] ALIAS a FOR lib.file[(member)] and DROP ALIAS a.
std::optional<SqlResult> alias_statement(Host& host, const Resolution& resolve, std::string_view statement) {
    auto words = definition_words(statement);
    if (!words) return std::nullopt;
    const auto& t = words->t;
    auto word = [&](std::size_t i, const char* w) { return words->word(i, w); };
    auto name_at = [&](std::size_t& i) { return words->name_at(i); };
    auto& st = *host.state;
    std::size_t i = 0;
    if (word(0, "DROP") && word(1, "ALIAS")) {
        i = 2;
        auto n = name_at(i);
        if (!n || i != t.size()) return failure("SQL0104", "Token not valid in DROP ALIAS.");
        auto where = resolve.locate(*n);
        if (!find_alias(st, where.library, where.name)) {
            return failure("SQL0204", fmt::format("{} in {} type *FILE not found.", n->name,
                                                  n->schema.empty() ? "*LIBL" : n->schema));
        }
        state::Statement(st, "DELETE FROM aliases WHERE library = ? AND name = ?")
            .bind(1, where.library)
            .bind(2, where.name)
            .step();
        state::Statement(st, "DELETE FROM objects WHERE library = ? AND name = ? AND type = '*FILE'")
            .bind(1, where.library)
            .bind(2, where.name)
            .step();
        (void)run_one_statement(
            st.db(), "DROP VIEW IF EXISTS temp." + quote_identifier("A:" + where.library + "." + where.name));
        return SqlResult{};
    }
    if (!word(0, "CREATE")) return std::nullopt;
    bool replace = word(1, "OR") && word(2, "REPLACE");
    i = replace ? 3 : 1;
    if (!word(i, "ALIAS")) return std::nullopt;
    ++i;
    auto n = name_at(i);
    if (!n || !word(i, "FOR")) return failure("SQL0104", "Token not valid in CREATE ALIAS.");
    ++i;
    auto target = name_at(i);
    if (!target) return failure("SQL0104", "Token not valid in CREATE ALIAS.");
    std::string member;
    if (i < t.size() && t[i].text == "(") {
        if (i + 2 >= t.size() || t[i + 2].text != ")") return failure("SQL0104", "Token not valid in CREATE ALIAS.");
        member = t[i + 1].text;
        i += 3;
    }
    if (i != t.size()) return failure("SQL0104", "Token not valid in CREATE ALIAS.");
    Target where = n->schema.empty() ? resolve.locate(*n) : Target{resolve.library_key(n->schema), n->name};
    auto to = resolve.locate(*target);
    if (!st.library_exists(where.library))
        return failure("SQL0204", fmt::format("{} in QSYS type *LIB not found.", n->schema));
    bool exists = st.object(where.library, where.name, "*FILE").has_value();
    bool is_alias = find_alias(st, where.library, where.name).has_value();
    if (exists && !(replace && is_alias)) {
        return failure("SQL0601", fmt::format("{} in {} type *FILE already exists.", n->name,
                                              n->schema.empty() ? where.library : n->schema));
    }
    if (is_alias) {
        state::Statement(st, "DELETE FROM aliases WHERE library = ? AND name = ?")
            .bind(1, where.library)
            .bind(2, where.name)
            .step();
        state::Statement(st, "DELETE FROM objects WHERE library = ? AND name = ? AND type = '*FILE'")
            .bind(1, where.library)
            .bind(2, where.name)
            .step();
        (void)run_one_statement(
            st.db(), "DROP VIEW IF EXISTS temp." + quote_identifier("A:" + where.library + "." + where.name));
    }
    state::Statement(
        st,
        "INSERT INTO objects(library, name, type, attribute, text, created) VALUES (?, ?, '*FILE', 'DDMF', '', ?)")
        .bind(1, where.library)
        .bind(2, where.name)
        .bind(3, state::now_seconds())
        .step();
    state::Statement(st,
                     "INSERT INTO aliases(library, name, target_library, target_file, member) VALUES (?, ?, ?, ?, ?)")
        .bind(1, where.library)
        .bind(2, where.name)
        .bind(3, to.library)
        .bind(4, to.name)
        .bind(5, member)
        .step();
    return SqlResult{};
}

// The most key columns an index takes.
constexpr std::size_t kMaxIndexKeys = 120;

// CREATE [UNIQUE] INDEX i ON t (column [ASC | DESC], ...) and DROP INDEX i.
// An index is a *FILE of its own (a logical file) in its library, the index
// library being the table's when the name is not qualified; SQLite keeps it
// as the index "I:<library>.<name>" over the table's data, so that its keys
// (and a unique one's rule) hold for every change of the table.
std::optional<SqlResult> index_statement(Host& host, const Resolution& resolve, std::string_view statement) {
    auto words = definition_words(statement);
    if (!words) return std::nullopt;
    const auto& w = *words;
    auto& st = *host.state;
    auto not_valid = [&](std::size_t i) {
        return failure("SQL0104",
                       fmt::format("Token {} was not valid.", i < w.t.size() ? w.t[i].text : "<END-OF-STATEMENT>"));
    };
    auto shown = [](const TableName& n, const std::string& library) { return n.schema.empty() ? library : n.schema; };
    std::size_t i = 0;
    if (w.word(0, "DROP") && w.word(1, "INDEX")) {
        i = 2;
        auto n = w.name_at(i);
        if (!n || i != w.t.size()) return not_valid(i);
        const auto where = resolve.locate(*n);
        const auto index = "I:" + where.library + "." + where.name;
        if (!state::Statement(st, "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?").bind(1, index).row())
            return failure("SQL0204", fmt::format("{} in {} type *FILE not found.", n->name,
                                                  n->schema.empty() ? "*LIBL" : n->schema));
        if (auto dropped = run_one_statement(st.db(), "DROP INDEX " + quote_identifier(index)); !dropped)
            return sqlite_failure(dropped.error(), *n);
        state::Statement(st, "DELETE FROM objects WHERE library = ? AND name = ? AND type = '*FILE'")
            .bind(1, where.library)
            .bind(2, where.name)
            .step();
        return SqlResult{};
    }
    if (!w.word(0, "CREATE")) return std::nullopt;
    const bool unique = w.word(1, "UNIQUE");
    i = unique ? 2 : 1;
    if (!w.word(i, "INDEX")) return std::nullopt;
    ++i;
    auto n = w.name_at(i);
    if (!n) return not_valid(i);
    if (!w.word(i, "ON")) return not_valid(i);
    ++i;
    auto on = w.name_at(i);
    if (!on) return not_valid(i);
    if (!w.punct(i, "(")) return not_valid(i);
    ++i;
    std::vector<std::pair<std::string, bool>> keys;  // (column, descending)
    for (;;) {
        if (!w.name(i)) return not_valid(i);
        if (keys.size() == kMaxIndexKeys)
            return failure("SQL0602", "More than 120 columns specified for CREATE INDEX.");
        keys.emplace_back(w.t[i].text, false);
        ++i;
        if (w.word(i, "ASC") || w.word(i, "DESC")) keys.back().second = w.word(i++, "DESC");
        if (w.punct(i, ",")) {
            ++i;
            continue;
        }
        if (!w.punct(i, ")")) return not_valid(i);
        ++i;
        break;
    }
    if (i != w.t.size()) return not_valid(i);
    const auto table = resolve.locate(*on);
    if (!find_data_file(st, table.library, table.name))
        return failure("SQL0204", fmt::format("{} in {} type *FILE not found.", on->name,
                                              on->schema.empty() ? "*LIBL" : on->schema));
    std::set<std::string> columns;
    {
        state::Statement info(st, "SELECT name FROM pragma_table_info(?)");
        info.bind(1, "T:" + table.library + "." + table.name);
        while (info.row()) columns.insert(info.text(0));
    }
    std::string key_list;
    for (const auto& [column, descending] : keys) {
        if (!columns.contains(column))
            return failure("SQL0205", fmt::format("Column {} not in table {} in {}.", column, on->name, table.library));
        if (!key_list.empty()) key_list += ", ";
        key_list += quote_identifier(column) + (descending ? " DESC" : "");
    }
    const Target where =
        n->schema.empty() ? Target{table.library, n->name} : Target{resolve.library_key(n->schema), n->name};
    if (!st.library_exists(where.library))
        return failure("SQL0204", fmt::format("{} in QSYS type *LIB not found.", n->schema));
    if (st.object(where.library, where.name, "*FILE"))
        return failure("SQL0601",
                       fmt::format("{} in {} type *FILE already exists.", n->name, shown(*n, where.library)));
    const auto made = run_one_statement(st.db(), fmt::format("CREATE {}INDEX {} ON {} ({})", unique ? "UNIQUE " : "",
                                                             quote_identifier("I:" + where.library + "." + where.name),
                                                             table_identifier(table.library, table.name), key_list));
    if (!made) {
        if (made.error().find("UNIQUE") != std::string::npos)
            return failure("SQL0603", "Unique index cannot be created because of duplicate keys.");
        return sqlite_failure(made.error(), *n);
    }
    state::Statement(
        st, "INSERT INTO objects(library, name, type, attribute, text, created) VALUES (?, ?, '*FILE', 'LF', '', ?)")
        .bind(1, where.library)
        .bind(2, where.name)
        .bind(3, state::now_seconds())
        .step();
    return SqlResult{};
}

namespace {

// The statement's first word in upper case ("UPDATE", "CREATE", ...): the
// reply point the statement-failure fault names.
std::string statement_keyword(std::string_view statement) {
    std::size_t begin = 0;
    while (begin < statement.size() && std::isspace(static_cast<unsigned char>(statement[begin]))) ++begin;
    std::string word;
    for (std::size_t i = begin; i < statement.size() && std::isalpha(static_cast<unsigned char>(statement[i])); ++i)
        word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(statement[i]))));
    return word;
}

// False only for a statement that cannot be CREATE ... ALIAS or DROP ALIAS:
// its first word is another (what comes first may also be a comment, so that
// leaves it open), without reading the whole statement.
bool may_define_alias(std::string_view statement) {
    std::size_t at = 0;
    while (at < statement.size() && std::isspace(static_cast<unsigned char>(statement[at]))) ++at;
    if (at < statement.size() && (statement[at] == '-' || statement[at] == '/')) return true;
    const auto keyword = statement_keyword(statement);
    return keyword == "CREATE" || keyword == "DROP";
}

// Whether the statement-failure fault hits this statement. A fault set once
// with a value n lets n statements of its kind through and fails the next.
bool statement_fails(Host& host, std::string_view statement) {
    auto fault = host.faults.take("command", statement_keyword(statement), "sql-statement-fails");
    if (!fault) return false;
    if (fault->once && fault->value && *fault->value > 0) {
        auto later = *fault;
        later.value = *fault->value - 1;
        host.faults.set(std::move(later));
        return false;
    }
    return true;
}

// The triggers that give an identity column (declared type "... GENERATED
// ALWAYS | BY DEFAULT AS IDENTITY [START WITH n INCREMENT BY m]") its values:
// a row inserted without one gets the next (the highest so far plus the
// increment, or the start; the job's IDENTITY_VAL_LOCAL() reads it after), and a GENERATED ALWAYS column refuses a value
// given by an INSERT or an UPDATE with SQL0798.
bool identity_triggers(state::State& st, const std::string& library, const std::string& name,
                       const std::vector<std::pair<std::string, std::string>>& columns) {
    const auto raw = "T:" + library + "." + name;
    const auto table = table_identifier(library, name);
    for (const auto& [column, type] : columns) {
        auto at = type.find(" AS IDENTITY");
        if (at == std::string::npos) continue;
        bool always = type.find(" GENERATED ALWAYS ") != std::string::npos;
        long long start = 1, increment = 1;
        if (auto s = type.find(" START WITH "); s != std::string::npos) start = std::atoll(type.c_str() + s + 12);
        if (auto s = type.find(" INCREMENT BY "); s != std::string::npos)
            increment = std::atoll(type.c_str() + s + 14);
        if (increment == 0) increment = 1;
        const auto col = quote_identifier(column);
        const auto upper = [](std::string v) {
            for (auto& c : v) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            return v;
        };
        auto next = fmt::format(
            "CREATE TRIGGER {0} AFTER INSERT ON {1} WHEN NEW.{2} IS NULL BEGIN UPDATE {1} SET {2} = (SELECT "
            "COALESCE({3}({2}) + ({4}), {5}) FROM {1}) WHERE rowid = NEW.rowid; "
            "SELECT HS_IDENTITY_SET({2}) FROM {1} WHERE rowid = NEW.rowid; END",
            quote_identifier(raw + ":identity:" + column), table, col, increment > 0 ? "MAX" : "MIN", increment,
            start);
        if (!run_one_statement(st.db(), next)) return false;
        if (!always) continue;
        auto refusal = quote_literal(host_error_text(
            "SQL0798", "428C9", fmt::format("Value cannot be specified for GENERATED ALWAYS column {}.", upper(column))));
        if (!run_one_statement(st.db(), fmt::format("CREATE TRIGGER {} BEFORE INSERT ON {} WHEN NEW.{} IS NOT NULL "
                                                    "BEGIN SELECT RAISE(ABORT, {}); END",
                                                    quote_identifier(raw + ":always:" + column), table, col, refusal)) ||
            !run_one_statement(st.db(), fmt::format("CREATE TRIGGER {0} BEFORE UPDATE OF {2} ON {1} WHEN OLD.{2} IS "
                                                    "NOT NULL AND NEW.{2} IS NOT OLD.{2} BEGIN SELECT RAISE(ABORT, "
                                                    "{3}); END",
                                                    quote_identifier(raw + ":always-update:" + column), table, col,
                                                    refusal)))
            return false;
    }
    return true;
}

// The triggers that keep a decimal float column's values as the column holds
// them: rounded to its 16 or 34 digits, in the host's text (HS_DECFLOAT),
// whether a row is inserted or the column updated.
bool decfloat_triggers(state::State& st, const std::string& library, const std::string& name,
                       const std::vector<std::pair<std::string, std::string>>& columns) {
    const auto raw = "T:" + library + "." + name;
    const auto table = table_identifier(library, name);
    for (const auto& [column, type] : columns) {
        if (!type.starts_with("DECFLOAT")) continue;
        const int digits = type.starts_with("DECFLOAT(16)") ? 16 : 34;
        const auto col = quote_identifier(column);
        const auto keep = fmt::format("UPDATE {0} SET {1} = HS_DECFLOAT({1}, {2}) WHERE rowid = NEW.rowid AND {1} IS "
                                      "NOT HS_DECFLOAT({1}, {2});",
                                      table, col, digits);
        if (!run_one_statement(st.db(), fmt::format("CREATE TRIGGER {} AFTER INSERT ON {} BEGIN {} END",
                                                    quote_identifier(raw + ":decfloat:" + column), table, keep)) ||
            !run_one_statement(st.db(), fmt::format("CREATE TRIGGER {} AFTER UPDATE OF {} ON {} BEGIN {} END",
                                                    quote_identifier(raw + ":decfloat-update:" + column), col, table,
                                                    keep)))
            return false;
    }
    return true;
}

// The triggers that keep a table's values to what its columns hold, as the
// host assigns them (HS_ASSIGN): a value too long, out of range or no real
// date fails the statement before it changes anything, and a decimal is cut
// to its scale; for every insert and every update of such a column.
bool assignment_triggers(state::State& st, const std::string& library, const std::string& name,
                         const std::vector<std::pair<std::string, std::string>>& columns) {
    const auto raw = "T:" + library + "." + name;
    const auto table = table_identifier(library, name);
    std::string sets, differs, names;
    for (const auto& [column, type] : columns) {
        if (!checks_assignment(type)) continue;
        std::string upper = column;
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const auto col = quote_identifier(column);
        const auto assigned = fmt::format("HS_ASSIGN({}, {}, {})", col, quote_literal(type), quote_literal(upper));
        if (!sets.empty()) {
            sets += ", ";
            differs += " OR ";
            names += ", ";
        }
        sets += fmt::format("{} = {}", col, assigned);
        // (a binary float's whole number equals its double, yet is stored as one)
        differs += is_binary_float(type) ? fmt::format("({0} IS NOT {1} OR typeof({0}) <> typeof({1}))", col, assigned)
                                         : fmt::format("{} IS NOT {}", col, assigned);
        names += col;
    }
    if (sets.empty()) return true;
    const auto keep = fmt::format("UPDATE {} SET {} WHERE rowid = NEW.rowid AND ({});", table, sets, differs);
    return run_one_statement(st.db(), fmt::format("CREATE TRIGGER {} AFTER INSERT ON {} BEGIN {} END",
                                                  quote_identifier(raw + ":assign"), table, keep)) &&
           run_one_statement(st.db(), fmt::format("CREATE TRIGGER {} AFTER UPDATE OF {} ON {} BEGIN {} END",
                                                  quote_identifier(raw + ":assign-update"), names, table, keep));
}

// CREATE SCHEMA name: a library, with the journal and receiver the host
// makes for it; it appears in the catalog (QSYS2.SYSSCHEMAS) as a library.
std::optional<SqlResult> create_schema(state::State& st, std::string_view statement) {
    auto tokens = tokenize(statement);
    if (!tokens) return std::nullopt;
    std::vector<Token> t;
    for (auto& tok : *tokens)
        if (tok.kind != Token::Kind::Space && !(tok.kind == Token::Kind::Punct && tok.text == ";")) t.push_back(tok);
    if (t.size() < 2 || t[0].text != "CREATE" || t[1].text != "SCHEMA" || t[0].kind != Token::Kind::Word ||
        t[1].kind != Token::Kind::Word)
        return std::nullopt;
    if (t.size() < 3 || (t[2].kind != Token::Kind::Word && t[2].kind != Token::Kind::Quoted))
        return failure("SQL0104", "Token <END-OF-STATEMENT> was not valid.");
    const auto& schema = t[2].text;
    bool authorization = t.size() == 5 && t[3].kind == Token::Kind::Word && t[3].text == "AUTHORIZATION";
    if (t.size() != 3 && !authorization) return failure("SQL0104", fmt::format("Token {} was not valid.", t[3].text));
    bool valid = !schema.empty() && schema.size() <= 10;
    if (t[2].kind == Token::Kind::Quoted) {
        // A delimited name keeps its characters (blanks, quotes and
        // apostrophes too) but none below a blank, and no leading blank.
        valid = valid && schema[0] != ' ';
        for (char c : schema) valid = valid && static_cast<unsigned char>(c) >= 0x20 && c != 0x7F;
    } else {
        valid = valid && !std::isdigit(static_cast<unsigned char>(schema[0]));
        for (char c : schema)
            valid = valid && (std::isupper(static_cast<unsigned char>(c)) ||
                              std::isdigit(static_cast<unsigned char>(c)) || c == '_' || c == '#' || c == '$' ||
                              c == '@');
    }
    if (!valid) return failure("SQL0104", fmt::format("Token {} was not valid.", schema));
    if (st.library_exists(schema)) return failure("SQL0601", fmt::format("{} in QSYS type *LIB already exists.", schema));
    if (st.create_library(schema, "") != state::Status::Ok)
        return failure("SQL0901", "SQL system error.");
    for (auto [object, type] : {std::pair{"QSQJRN", "*JRN"}, std::pair{"QSQJRN0001", "*JRNRCV"}}) {
        state::Statement(st,
                         "INSERT INTO objects(library, name, type, attribute, text, created) VALUES (?, ?, ?, '', "
                         "'COLLECTION - created by SQL', ?)")
            .bind(1, schema)
            .bind(2, object)
            .bind(3, type)
            .bind(4, state::now_seconds())
            .step();
    }
    return SqlResult{};
}

// A table made from a query: every column gets the type the host gives a
// result column (SQLite leaves a column of a literal or an expression untyped;
// its values decide here: a literal 0 is an INTEGER), and an index of its own,
// so that a statement that finds rows by a column (a snapshot joined back by
// record number) is answered in linear time rather than a scan per row.
// Tables of more than 16 columns keep no indexes.
bool settle_created_table(state::State& st, const std::string& library, const std::string& name) {
    const auto raw = "T:" + library + "." + name;
    const auto table = table_identifier(library, name);
    std::vector<std::pair<std::string, std::string>> columns;
    {
        state::Statement info(st, "SELECT name, type FROM pragma_table_info(?)");
        info.bind(1, raw);
        while (info.row()) columns.emplace_back(info.text(0), info.text(1));
    }
    bool untyped = false;
    for (auto& [column, type] : columns) {
        if (!type.empty()) continue;
        state::Statement sample(st.db(), fmt::format("SELECT typeof({0}) FROM {1} WHERE {0} IS NOT NULL LIMIT 1",
                                                     quote_identifier(column), table));
        const auto found = sample.row() ? sample.text(0) : std::string();
        type = found == "real" ? "REAL" : found == "text" ? "TEXT" : found == "blob" ? "BLOB" : "INTEGER";
        untyped = true;
    }
    if (untyped) {
        std::string definition;
        for (const auto& [column, type] : columns) {
            if (!definition.empty()) definition += ", ";
            definition += quote_identifier(column) + " " + type;
        }
        const auto staging = quote_identifier(raw + ":typed");
        if (auto* unit = state::current_undo_log()) unit->created_table(raw + ":typed");
        if (!run_one_statement(st.db(), fmt::format("CREATE TABLE {} ({})", staging, definition)) ||
            !run_one_statement(st.db(), fmt::format("INSERT INTO {} SELECT * FROM {}", staging, table)) ||
            !run_one_statement(st.db(), fmt::format("DROP TABLE {}", table)) ||
            !run_one_statement(st.db(), fmt::format("ALTER TABLE {} RENAME TO {}", staging, table)))
            return false;
    }
    if (!identity_triggers(st, library, name, columns) || !decfloat_triggers(st, library, name, columns) ||
        !assignment_triggers(st, library, name, columns))
        return false;
    if (columns.size() > 16) return true;
    for (const auto& [column, type] : columns) {
        if (!run_one_statement(st.db(), fmt::format("CREATE INDEX {} ON {}({})", quote_identifier(raw + ":" + column),
                                                    table, quote_identifier(column))))
            return false;
    }
    return true;
}

const faults::FaultRegistrar statement_fails_fault{
    {"sql-statement-fails",
     "RUNSQL: the next statement whose first word is `request` (e.g. UPDATE) fails with SQL0901 and changes "
     "nothing; set once with a value n, the n statements of that kind before it run"}};

}  // namespace

SqlResult run_statement(Host& host, state::Job& job, std::string_view statement, bool allow_query,
                        bool under_commitment_control) {
    auto& st = *host.state;
    // The statement itself runs without the state's lock, whatever the
    // caller (a command, a program) held; what it decides over the host's
    // objects before it runs is done under it.
    state::StateUnlocked unlocked(st);
    auto lock = st.lock();
    prepare(st);
    if (statement_fails(host, statement)) return failure("SQL0901", "SQL system error: the statement was not run.");
    Resolution resolve(host, job);
    if (may_define_alias(statement)) {
        if (auto alias = alias_statement(host, resolve, statement)) return *alias;
        // A schema and an index are made at once, also under commitment control.
        state::PausedRecording kept_at_once;
        if (auto schema = create_schema(st, statement)) return *schema;
        if (auto index = index_statement(host, resolve, statement)) return *index;
    }
    // Decimals computed and compared exactly, as the database server's statements do.
    const auto exact = with_exact_decimals(statement, [&](const TableName& n) { return resolve.shape(n); });
    auto t = translate(exact, std::cref(resolve));
    if (!t) {
        if (t.error().find("not allowed") != std::string::npos) return failure("SQL0084", "SQL statement not allowed.");
        return failure("SQL0104", fmt::format("Token not valid: {}", t.error()));
    }
    if (const auto& denied = resolve.denied()) {
        return failure("SQL0551", fmt::format("Not authorized to object {} in {} type *FILE.", denied->name,
                                              denied->schema.empty() ? "*LIBL" : denied->schema));
    }
    spdlog::debug("sql: job {} runs {}", job.number, t->sql);
    if (t->kind == StatementKind::Query && !allow_query) {
        return failure("SQL0084", "SQL statement not allowed.");
    }
    if (t->kind == StatementKind::DropTable) {
        auto target = resolve.locate(t->target);
        // In a unit of work the drop and its log entries are one step.
        auto* in_unit = state::current_undo_log();
        if (in_unit) (void)st.exec("SAVEPOINT runsql_drop");
        const auto dropped = drop_data_file(st, target.library, target.name);
        if (in_unit) {
            if (dropped.value_or(false)) in_unit->persist(st.db());
            (void)st.exec("RELEASE runsql_drop");
        }
        if (!dropped) return sqlite_failure(dropped.error(), t->target);
        if (!*dropped) {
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
    // Under commitment control the members the statement reaches join the
    // job's unit of work before anything changes.
    if (under_commitment_control && t->kind == StatementKind::Other) {
        for (const auto& m : resolve.members()) {
            if (!join_unit_of_work(st, job.number, m))
                return failure("SQL0913", fmt::format("Row or object {} in {} type *FILE in use.", m.file, m.library));
        }
    }
    // From here on nothing waits for the lock while this connection may
    // hold SQLite's write lock.
    lock.unlock();
    // A statement that changes anything takes the write lock before it reads
    // (its schema included): SQLite does not wait for another job's write
    // when a transaction that has read upgrades to writing, it fails at once,
    // and so two jobs' statements failed with SQL0913 instead of waiting
    // `lockWaitMilliseconds` for each other. A query keeps to reading, so
    // that a slow one holds up its own job only.
    const bool outermost = sqlite3_get_autocommit(st.db()) != 0;
    const bool writes = t->kind != StatementKind::Query;
    if (outermost && writes) {
        if (auto begun = st.exec("BEGIN IMMEDIATE"); !begun) return sqlite_failure(begun.error(), t->target);
    }
    const auto end_transaction = [&] {
        if (outermost && writes) (void)st.exec("COMMIT");
    };
    (void)st.exec("SAVEPOINT runsql");
    // In a unit of work the table made is noted before it is made; what the
    // log holds of a statement that SQLite takes back goes with it.
    auto* unit = state::current_undo_log();
    const auto unit_mark = unit ? unit->size() : 0;
    if (unit && t->kind == StatementKind::CreateTable) unit->created_table("T:" + created.library + "." + created.name);
    const auto roll_back = [&] {
        (void)st.exec("ROLLBACK TO runsql; RELEASE runsql");
        end_transaction();
        if (unit) unit->truncate(unit_mark);
    };
    // Exactly one statement runs, whatever SQLite reads in the text.
    std::expected<void, std::string> ran;
    {
        state::StatementMemory memory(host.config.statement_memory_bytes);
        // SQLite itself keeps the statement to what the user may touch.
        UserStatementGuard guard(st.db());
        ran = run_one_statement(st.db(), t->sql);
    }
    if (auto& r = ran; !r) {
        roll_back();
        (void)take_touched_members(st);
        return sqlite_failure(r.error(), t->target);
    }
    SqlResult result;
    result.rows = sqlite3_changes(st.db());
    // Records of a member change only while no other job holds it against
    // updates; each changed member gets a new change time.
    const auto touched = take_touched_members(st);
    for (const auto& m : touched) {
        const state::LockTarget target{m.library, m.file, "*FILE", m.member};
        if (state::conflicting_holder(st, job.number, target, state::LockState::SharedUpdate)) {
            roll_back();
            return failure("SQL0913", fmt::format("Row or object {} in {} type *FILE in use.", m.file, m.library));
        }
    }
    for (const auto& m : touched) {
        close_record_gaps(st, m.library, m.file, m.member);
        st.touch_member(m.library, m.file, m.member);
    }
    if (t->kind == StatementKind::CreateTable) {
        if (!register_data_file(st, DataFile{created.library, created.name, created.name, 0}) ||
            !settle_created_table(st, created.library, created.name)) {
            roll_back();
            return failure("SQL0901", "SQL system error: table not registered");
        }
    }
    // What the unit of work logged goes into the state with the statement.
    if (unit) unit->persist(st.db());
    (void)st.exec("RELEASE runsql");
    end_transaction();
    return result;
}

}  // namespace hostsim::sql
