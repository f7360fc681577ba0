// Database commands: RUNSQL, COMMIT, ROLLBACK, CPYTOIMPF, CRTPF and DLTF.

#include "host-sim/src/cl/job_resources.hpp"
#include "host-sim/src/cl/objects.hpp"
#include "host-sim/src/cl/registry.hpp"
#include "host-sim/src/debugger/signal_statements.hpp"
#include "host-sim/src/sql/data_files.hpp"
#include "host-sim/src/sql/one_statement.hpp"
#include "host-sim/src/sql/runsql.hpp"
#include "host-sim/src/sql/translate.hpp"
#include "host-sim/src/sql/unit_of_work.hpp"
#include "host-sim/src/state/owners.hpp"
#include "host-sim/src/state/sql.hpp"
#include "host-sim/src/wire/ccsid.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <charconv>

namespace hostsim::cl {
namespace {

// A compound statement is tried first and, when recognised, decides the result alone; anything
// else runs as one ordinary statement. NAMING and COMMIT are checked ahead of both, so a bad value
// fails before any SQL has run.
bool runsql(CommandContext& ctx) {
    auto naming = ctx.text("NAMING", "*SYS");
    if (naming != "*SYS" && naming != "*SQL") return ctx.fail("CPD0084", "Value for parameter NAMING not valid.");
    auto commit = ctx.text("COMMIT", "*CHG");
    if (commit != "*NONE" && commit != "*CHG" && commit != "*CS" && commit != "*ALL" && commit != "*RR" &&
        commit != "*NC" && commit != "*UR" && commit != "*RS") {
        return ctx.fail("CPD0084", "Value for parameter COMMIT not valid.");
    }
    // Compound statements: the job checks of the debugger.
    if (auto compound = debugger::run_compound_statement(ctx.host, ctx.job, ctx.text("SQL"))) {
        // The messages are passed on whether or not the statement succeeded, and a failure here
        // returns without the SQL9010 that the ordinary path adds.
        ctx.messages.insert(ctx.messages.end(), compound->messages.begin(), compound->messages.end());
        return compound->ok;
    }
    // The last argument is true for each accepted COMMIT value except *NONE and *NC. With COMMIT
    // left out the default *CHG makes it true; COMMIT(*NC) makes it false.
    auto result = sql::run_statement(ctx.host, ctx.job, ctx.text("SQL"), false, commit != "*NONE" && commit != "*NC");
    if (!result.ok) {
        // The specific cause goes in first as a diagnostic, and the general SQL9010 follows it.
        // The other commands here that report a cause keep the same order.
        ctx.messages.push_back(rmtcmd::diagnostic(result.message_id, result.text));
        return ctx.fail("SQL9010", "RUNSQL command failed.");
    }
    return true;
}

// COMMIT and ROLLBACK end the job's unit of work (sql/unit_of_work.hpp);
// without one they have nothing to do.
bool commit_command(CommandContext& ctx) {
    // The unit of work is found by job number, so the call names this job's work only. Success is
    // reported without a completion message, as in ROLLBACK.
    sql::commit_unit_of_work(*ctx.host.state, ctx.job.number);
    return true;
}

bool rollback_command(CommandContext& ctx) {
    (void)sql::roll_back_unit_of_work(*ctx.host.state, ctx.job.number);
    return true;
}

// FROMFILE(LIB/FILE [MBR]) and similar: the qualified name and the member.
struct FileRef {
    // The library part is *LIBL when the value had no slash.
    QualifiedName name;
    // Empty when the value had no second part.
    std::string member;
};

// Accepts a plain value or a list. A list of MYLIB/ORDERS and M1 gives library MYLIB, name ORDERS,
// member M1; a plain ORDERS gives *LIBL, ORDERS and no member. The result is empty when the
// parameter is missing, the list has no items or the first part is blank text of length zero.
// Names are not validated here; cpytoimpf does that for the file name.
std::optional<FileRef> file_ref(CommandContext& ctx, const std::string& keyword) {
    const Value* v = ctx.value(keyword);
    if (!v) return std::nullopt;
    std::vector<std::string> parts;
    if (v->kind == Value::Kind::List) {
        for (const auto& item : v->items) parts.push_back(value_text(item));
    } else {
        parts.push_back(v->text);
    }
    if (parts.empty() || parts[0].empty()) return std::nullopt;
    FileRef r;
    auto slash = parts[0].find('/');
    r.name = slash == std::string::npos ? QualifiedName{"*LIBL", parts[0]}
                                        : QualifiedName{parts[0].substr(0, slash), parts[0].substr(slash + 1)};
    if (parts.size() > 1) r.member = parts[1];
    return r;
}

// The rows of a database file as lists of column texts (NULL as empty).
struct Rows {
    // Every row has one entry per column, at the same index as in the numeric flags.
    std::vector<std::vector<std::string>> rows;
    // Stays false for a column that gave only text or NULL, and for all columns of a file without
    // rows.
    std::vector<bool> numeric;  // per column
};

// Source files and data files are stored differently, so the query is chosen by kind and one loop
// then reads either. No value comes back when the name is neither kind; a file that exists but has
// no records gives an empty row list instead.
std::optional<Rows> file_rows(Host& host, const std::string& library, const std::string& file) {
    auto& st = *host.state;
    std::string sql;
    if (st.source_file(library, file)) {
        // The inner query picks the earliest created member, with the name deciding ties. If the
        // file has no member it yields NULL, the comparison matches nothing and the result is zero
        // rows, not an error.
        sql = fmt::format(
            "SELECT srcseq, srcdat, srcdta FROM source_records WHERE library = {} AND file = {} AND member = "
            "(SELECT name FROM members WHERE library = {} AND file = {} ORDER BY created, name LIMIT 1) ORDER BY rrn",
            sql::quote_literal(library), sql::quote_literal(file), sql::quote_literal(library),
            sql::quote_literal(file));
    } else if (sql::find_data_file(st, library, file)) {
        // SQL promises no row order by itself; sorting by rowid makes repeated copies come out in
        // the same order.
        sql = "SELECT * FROM " + sql::table_identifier(library, file) + " ORDER BY rowid";
    } else {
        return std::nullopt;
    }
    state::Statement s(st.db(), sql);
    Rows out;
    // The column count is known before the first row is fetched, so the flags get their full size
    // even for an empty file.
    int n = sqlite3_column_count(s.get());
    out.numeric.assign(static_cast<std::size_t>(n), false);
    while (s.row()) {
        std::vector<std::string> row;
        for (int c = 0; c < n; ++c) {
            // The type is read before the text because SQLite may convert the value when text is
            // requested, after which its reported type is undefined.
            int type = sqlite3_column_type(s.get(), c);
            // SQLite types belong to values, not columns. A single number anywhere marks the whole
            // column, so the flags are final only after the last row has been read.
            if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) out.numeric[static_cast<std::size_t>(c)] = true;
            row.push_back(type == SQLITE_NULL ? std::string() : s.text(c));
        }
        out.rows.push_back(std::move(row));
    }
    return out;
}

// An unlisted value gives no result, which cpytoimpf turns into CPD0084.
std::optional<std::string> record_delimiter(const std::string& v) {
    if (v == "*EOR" || v == "*CRLF") return std::string("\r\n");
    if (v == "*LF") return std::string("\n");
    if (v == "*CR") return std::string("\r");
    if (v == "*LFCR") return std::string("\n\r");
    return std::nullopt;
}

// All parameters are checked and the complete output is built and encoded in memory before the
// stream file is written. The write is the last step that can fail, so a rejected parameter or
// failed conversion leaves the target's content alone.
bool cpytoimpf(CommandContext& ctx) {
    auto from = file_ref(ctx, "FROMFILE");
    if (!from || !valid_name(from->name.name))
        return ctx.fail("CPD0078", "Value for parameter FROMFILE not a valid name.");
    auto lib = locate(ctx.host, ctx.job, from->name.library, from->name.name, "*FILE");
    auto shown_lib = from->name.library == "*LIBL" ? std::string("*LIBL") : from->name.library;
    if (!lib) {
        ctx.messages.push_back(
            rmtcmd::diagnostic("CPF9812", fmt::format("File {} in library {} not found.", from->name.name, shown_lib)));
        return ctx.fail("CPF2817", "Copy command ended because of error.");
    }
    // Finding the *FILE object is not enough: it may have neither source records nor a data table
    // behind it. That case gets the same messages as a missing file.
    auto rows = file_rows(ctx.host, *lib, from->name.name);
    if (!rows) {
        ctx.messages.push_back(
            rmtcmd::diagnostic("CPF9812", fmt::format("File {} in library {} not found.", from->name.name, shown_lib)));
        return ctx.fail("CPF2817", "Copy command ended because of error.");
    }
    auto rcd = record_delimiter(ctx.text("RCDDLM", "*EOR"));
    if (!rcd) return ctx.fail("CPD0084", "Value for parameter RCDDLM not valid.");
    auto format = ctx.text("DTAFMT", "*DLM");
    if (format != "*DLM" && format != "*FIXED") return ctx.fail("CPD0084", "Value for parameter DTAFMT not valid.");
    auto strdlm = ctx.text("STRDLM", "*DBLQUOTE");
    // A value other than the two special ones is itself the delimiter. *NONE becomes empty text,
    // so the row loop can append it without a separate case.
    std::string string_delimiter = strdlm == "*DBLQUOTE" ? "\"" : strdlm == "*NONE" ? "" : strdlm;
    std::string field_delimiter = ctx.text("FLDDLM", ",");
    // *FIXED empties both delimiters whatever STRDLM and FLDDLM say, which lets the same loop
    // serve both formats.
    if (format == "*FIXED") {
        string_delimiter.clear();
        field_delimiter.clear();
    }
    // This value stays in force for *STMF and *PCASCII. Anything else must be a whole number that
    // the wire conversion supports.
    std::uint32_t ccsid = 1208;
    if (auto c = ctx.text("STMFCCSID", "*STMF"); c != "*STMF" && c != "*PCASCII") {
        auto n = whole_number(c);
        if (!n || !wire::ccsid_supported(static_cast<std::uint32_t>(*n))) {
            return ctx.fail("CPD0084", fmt::format("Value '{}' for parameter STMFCCSID not valid.", c));
        }
        ccsid = static_cast<std::uint32_t>(*n);
    }
    auto option = ctx.text("MBROPT", "*ADD");
    if (option != "*ADD" && option != "*REPLACE") return ctx.fail("CPD0084", "Value for parameter MBROPT not valid.");
    std::string text;
    for (const auto& row : rows->rows) {
        for (std::size_t c = 0; c < row.size(); ++c) {
            if (c) text += field_delimiter;
            // With the defaults, a text column holding A1 and a numeric column holding 5 give
            // "A1",5 and a CRLF. A NULL in the text column is written as "", while one in the
            // numeric column leaves nothing after the comma.
            bool quoted = !rows->numeric[c];
            if (quoted) text += string_delimiter;
            text += row[c];
            if (quoted) text += string_delimiter;
        }
        text += *rcd;
    }
    auto bytes = wire::encode(text, ccsid);
    if (!bytes) {
        ctx.messages.push_back(rmtcmd::diagnostic("CPF2845", "Data could not be converted to the stream file CCSID."));
        return ctx.fail("CPF2817", "Copy command ended because of error.");
    }
    auto path = ctx.text("TOSTMF");
    auto real = stream_file_path(ctx.host, ctx.job, path);
    if (!real) {
        ctx.messages.push_back(rmtcmd::diagnostic(real.error().id, real.error().text));
        return ctx.fail("CPF2817", "Copy command ended because of error.");
    }
    if (auto w = write_stream_file(*real, *bytes, option == "*ADD"); !w) {
        ctx.messages.push_back(rmtcmd::diagnostic(w.error().id, w.error().text));
        return ctx.fail("CPF2817", "Copy command ended because of error.");
    }
    // The count is of rows, so an empty file still reaches the write and reports 0 records.
    ctx.complete("CPC2956", fmt::format("{} records copied to stream file {}.", rows->rows.size(), path));
    return true;
}

// A file consists of an SQL table and its registration, and both must succeed. Every check comes
// before the table is created, so only the last step has anything to undo.
bool crtpf(CommandContext& ctx) {
    auto q = *ctx.qualified("FILE");
    // The library list is for searching and names no single place to create in, so an unqualified
    // name goes to the current library.
    if (q.library == "*LIBL") q.library = "*CURLIB";
    if (!valid_name(q.name))
        return ctx.fail("CPD0078", fmt::format("Value '{}' for parameter FILE not a valid name.", q.name));
    auto lib = target_library(ctx.job, q.library);
    if (ctx.has("SRCFILE") && !ctx.has("RCDLEN")) {
        return ctx.fail("CPF7302", fmt::format("File {} not created in library {}: DDS source is not supported.",
                                               q.name, shown(lib)));
    }
    // The default 0 lies below the minimum of 1, so leaving RCDLEN out fails the range check just
    // as an invalid number does.
    auto rcdlen = whole_number(ctx.text("RCDLEN", "0"));
    if (!rcdlen || *rcdlen < 1 || *rcdlen > 32766) return ctx.fail("CPD0084", "Value for parameter RCDLEN not valid.");
    auto mbr = ctx.text("MBR", "*FILE");
    // For FILE(MYLIB/ORDERS), *FILE gives a member called ORDERS. *NONE gives an empty name, which
    // skips the name check and is registered as it is.
    if (mbr == "*FILE") mbr = q.name;
    if (mbr == "*NONE") mbr.clear();
    if (!mbr.empty() && !valid_name(mbr))
        return ctx.fail("CPD0078", fmt::format("Value '{}' for parameter MBR not a valid name.", mbr));
    auto& st = *ctx.host.state;
    sql::prepare(st);
    if (!st.library_exists(lib)) {
        ctx.messages.push_back(rmtcmd::diagnostic("CPF2110", fmt::format("Library {} not found.", shown(lib))));
        return ctx.fail("CPF7302", fmt::format("File {} not created in library {}.", q.name, shown(lib)));
    }
    // This check must stay ahead of the table creation: the cleanup further down drops the table
    // by name, and would otherwise hit the table of a file that already existed.
    if (st.object(lib, q.name, "*FILE")) {
        ctx.messages.push_back(
            rmtcmd::diagnostic("CPF5813", fmt::format("File {} in library {} already exists.", q.name, shown(lib))));
        return ctx.fail("CPF7302", fmt::format("File {} not created in library {}.", q.name, shown(lib)));
    }
    // A program-described file: one field named like the file.
    auto created = sql::run_one_statement(
        st.db(),
        fmt::format("CREATE TABLE {} ({} TEXT)", sql::table_identifier(lib, q.name), sql::quote_identifier(q.name)));
    auto text = ctx.text("TEXT");
    if (text == "*BLANK") text.clear();
    // Registration is attempted only if the table was created. The drop serves both failures,
    // since IF EXISTS makes it harmless when there is no table.
    if (!created || !sql::register_data_file(st, sql::DataFile{lib, q.name, mbr, static_cast<int>(*rcdlen)}, text)) {
        (void)sql::run_one_statement(st.db(), "DROP TABLE IF EXISTS " + sql::table_identifier(lib, q.name));
        return ctx.fail("CPF7302", fmt::format("File {} not created in library {}.", q.name, shown(lib)));
    }
    ctx.complete("CPC7301", fmt::format("File {} created in library {}.", q.name, shown(lib)));
    return true;
}

bool dltf(CommandContext& ctx) {
    auto q = *ctx.qualified("FILE");
    auto lib = locate(ctx.host, ctx.job, q.library, q.name, "*FILE");
    auto& st = *ctx.host.state;
    if (!lib) {
        // The search from position 0 is a prefix test: special values such as *LIBL are shown as
        // typed, other library names are resolved for the job first.
        auto shown_lib = q.library.rfind('*', 0) == 0 ? q.library : shown(ctx.job.resolve_library(q.library));
        return ctx.fail("CPF2105", fmt::format("Object {} in {} type *FILE not found.", q.name, shown_lib));
    }
    // There are three outcomes: an error means the file could not be dropped and is reported as in
    // use, true means a data file was dropped, and false leaves the removal to the deletes below.
    const auto dropped = sql::drop_data_file(st, *lib, q.name);
    if (!dropped) {
        spdlog::info("cl: {}/{} not dropped: {}", *lib, q.name, dropped.error());
        return ctx.fail("CPF3202", fmt::format("File {} in library {} in use.", q.name, shown(*lib)));
    }
    // Done only once the drop has not failed, so a file reported as in use keeps its owner entry.
    state::forget_object_owner(st, *lib, q.name, "*FILE");
    if (!*dropped) {
        state::Statement(st.db(), "DELETE FROM source_files WHERE library = ? AND name = ?")
            .bind(1, *lib)
            .bind(2, q.name)
            .step();
        state::Statement(st.db(), "DELETE FROM objects WHERE library = ? AND name = ? AND type = '*FILE'")
            .bind(1, *lib)
            .bind(2, q.name)
            .step();
    }
    ctx.complete("CPC2191", fmt::format("Object {} in {} type *FILE deleted.", q.name, shown(*lib)));
    return true;
}

// These objects live at namespace scope, so they are constructed during static initialisation
// without being called from anywhere. Each ties a command name and its parameter keywords to the
// handler above; a keyword the handler asks for must match the spelling used here.
const CommandRegistrar runsql_command{{"RUNSQL",
                                       {{"SQL", true},
                                        {"COMMIT"},
                                        {"NAMING"},
                                        {"DFTRDBCOL"},
                                        {"DATFMT"},
                                        {"DATSEP"},
                                        {"TIMFMT"},
                                        {"TIMSEP"},
                                        {"DECMPT"},
                                        {"SRTSEQ"},
                                        {"LANGID"},
                                        {"OUTPUT"}},
                                       runsql}};
const CommandRegistrar commit_registrar{{"COMMIT", {{"CMTID"}}, commit_command}};
const CommandRegistrar rollback_registrar{{"ROLLBACK", {{"CMTID"}}, rollback_command}};
const CommandRegistrar cpytoimpf_command{
    {"CPYTOIMPF",
     {{"FROMFILE", true}, {"TOSTMF"},    {"MBROPT"},   {"FROMCCSID"}, {"STMFCCSID"}, {"RCDDLM"},  {"DTAFMT"},
      {"STRDLM"},         {"STRESCCHR"}, {"RMVBLANK"}, {"FLDDLM"},    {"NULLIND"},   {"DATFMT"},  {"DATSEP"},
      {"TIMFMT"},         {"TIMSEP"},    {"DECPNT"},   {"ADDCOLNAM"}, {"ORDERBY"},   {"STMFAUT"}, {"TOFILE"}},
     cpytoimpf}};
const CommandRegistrar crtpf_command{
    {"CRTPF",
     {{"FILE", true}, {"SRCFILE"},   {"SRCMBR"},  {"RCDLEN"},   {"GENLVL"},    {"FLAG"},     {"FILETYPE"},
      {"MBR"},        {"SYSTEM"},    {"EXPDATE"}, {"MAXMBRS"},  {"ACCPTHSIZ"}, {"PAGESIZE"}, {"MAINT"},
      {"RECOV"},      {"FRCACCPTH"}, {"SIZE"},    {"ALLOCATE"}, {"CONTIG"},    {"UNIT"},     {"FRCRATIO"},
      {"WAITFILE"},   {"WAITRCD"},   {"SHARE"},   {"DLTPCT"},   {"REUSEDLT"},  {"CCSID"},    {"ALWUPD"},
      {"ALWDLT"},     {"LVLCHK"},    {"NODGRP"},  {"PTNKEY"},   {"AUT"},       {"TEXT"},     {"OPTION"}},
     crtpf}};
const CommandRegistrar dltf_command{{"DLTF", {{"FILE", true}, {"SYSTEM"}, {"RMVCST"}}, dltf}};

}  // namespace
}  // namespace hostsim::cl
