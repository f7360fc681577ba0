/*
 * Fills the output files of save and restore commands through SQL and reads their list parameters.
 * write_outfile resolves OUTFILE to a library key, empties or creates the table, then inserts the
 * rows in batches, all through sql::run_statement. select_elements turns the parser's nested lists
 * into SelectElement records. Both record a refusal on the CommandContext, so a caller only has to
 * pass the failure on.
 */
#include "host-sim/src/cl/save_support.hpp"

#include "host-sim/src/cl/objects.hpp"
#include "host-sim/src/net/host.hpp"
#include "host-sim/src/sql/data_files.hpp"
#include "host-sim/src/sql/runsql.hpp"
#include "host-sim/src/sql/translate.hpp"
#include "host-sim/src/state/job.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace hostsim::cl {
namespace {

// Rows per INSERT statement when an output file is filled.
constexpr std::size_t kRowsPerInsert = 100;

// The system's own profiles, present on every host.
constexpr std::array<std::string_view, 6> kSystemProfiles = {"QSYS", "QSECOFR", "QDFTOWN", "QPGMR", "QUSER", "QSRV"};

}  // namespace

// Used only when the output file has to be created; an existing file keeps the columns it has. The
// column names must match those in the rows, because the INSERT statements name them.
std::string outfile_model_columns(const std::string& model) {
    if (model == "QASAVOBJ") {
        return "SROCMD CHAR(10), SROINF CHAR(10), SROSYS CHAR(8), SRORLS CHAR(6), SROLIB CHAR(10), "
               "SRONAM CHAR(10), SROTYP CHAR(8), SROATT CHAR(10), SROMNM CHAR(10), SROSTA CHAR(1), "
               "SROMSG CHAR(7), SROSAV DECIMAL(6, 0), SROERR DECIMAL(6, 0), SROMIT CHAR(1), SROOWN CHAR(10), "
               "SROTXT CHAR(50), SROSIZ DECIMAL(15, 0), SROSVT CHAR(26)";
    }
    if (model == "QASRRSTO") {
        return "RSCMD CHAR(10), RSRECR CHAR(1), RSSYS CHAR(8), RSOLIB CHAR(10), RSNAME CHAR(10), "
               "RSTYPE CHAR(8), RSATTR CHAR(10), RSMNAM CHAR(10), RSOSTA CHAR(1), RSOMSG CHAR(7), "
               "RSOSEC CHAR(1), RSODFR CHAR(1), RSOPRT CHAR(1), RSONLB CHAR(10), RSOOWN CHAR(10), "
               "RSOTXT CHAR(50), RSOCNT DECIMAL(6, 0), RSOERR DECIMAL(6, 0)";
    }
    return {};
}

// Rows must all list the same columns in the same order, since each INSERT takes its column list
// from the first row of its batch. With no rows the file is still created or emptied.
bool write_outfile(CommandContext& ctx, const std::string& model, const std::vector<OutfileRow>& rows) {
    auto target = ctx.qualified("OUTFILE");
    if (!target || !valid_name(target->name)) return ctx.fail("CPD0084", "Value for parameter OUTFILE not valid.");
    // *LIBL is not searched here: an unqualified OUTFILE goes to the current library, or to QGPL
    // when the job has none.
    auto library = target->library == "*LIBL" || target->library == "*CURLIB"
                       ? target_library(ctx.job, "*CURLIB")
                       : ctx.job.resolve_library(target->library);
    auto& st = *ctx.host.state;
    if (!st.library_exists(library))
        return ctx.fail("CPF2110", fmt::format("Library {} not found.", target->library));
    // Statements and messages name the library as users see it, so the job's own QTEMP key does
    // not appear in them.
    const auto shown_library = shown(library);
    const auto table = shown_library + "." + target->name;
    // Records the SQL diagnostic first; the caller then adds CPF3064, so the cause stands before
    // the escape message.
    auto run = [&](const std::string& statement) {
        auto r = sql::run_statement(ctx.host, ctx.job, statement);
        if (!r.ok) ctx.messages.push_back(rmtcmd::diagnostic(r.message_id, r.text));
        return r.ok;
    };
    const bool exists = sql::find_data_file(st, library, target->name).has_value();
    // An object of type *FILE that is not a data file is refused before any statement runs.
    if (!exists && st.object(library, target->name, "*FILE"))
        return ctx.fail("CPF3064", fmt::format("Output file {} in {} not a physical file.", target->name,
                                               shown_library));
    if (exists ? !run("DELETE FROM " + table)
               : !run(fmt::format("CREATE TABLE {} ({})", table, outfile_model_columns(model)))) {
        return ctx.fail("CPF3064", fmt::format("Output file {} in {} not usable.", target->name, shown_library));
    }
    // With 250 rows the batches start at 0, 100 and 200, and the last holds 50.
    for (std::size_t at = 0; at < rows.size(); at += kRowsPerInsert) {
        std::string columns, values;
        for (std::size_t i = at; i < std::min(rows.size(), at + kRowsPerInsert); ++i) {
            std::string row;
            for (const auto& [column, value] : rows[i]) {
                if (i == at) {
                    if (!columns.empty()) columns += ", ";
                    columns += column;
                }
                if (!row.empty()) row += ", ";
                // Numbers are written as quoted literals too, as a row carries every value as
                // text.
                row += sql::quote_literal(value);
            }
            values += values.empty() ? "(" : ", (";
            values += row;
            values += ")";
        }
        if (!run(fmt::format("INSERT INTO {} ({}) VALUES {}", table, columns, values)))
            return ctx.fail("CPF3064", fmt::format("Output file {} in {} not usable.", target->name, shown_library));
    }
    return true;
}

bool profile_exists(CommandContext& ctx, const std::string& profile) {
    // Compared exactly, so the profile name must already be in upper case.
    if (std::find(kSystemProfiles.begin(), kSystemProfiles.end(), profile) != kSystemProfiles.end()) return true;
    return ctx.host.config.find_user(profile) != nullptr;
}

std::vector<std::string> list_texts(const Value* v) {
    std::vector<std::string> out;
    if (!v) return out;
    if (v->kind == Value::Kind::List) {
        // Each item keeps its place: a nested list of several values adds an empty text rather
        // than being left out.
        for (const auto& i : v->items) out.push_back(value_text(i));
    } else {
        out.push_back(v->text);
    }
    return out;
}

std::optional<std::vector<SelectElement>> select_elements(CommandContext& ctx) {
    std::vector<SelectElement> out;
    const Value* v = ctx.value("SELECT");
    // No SELECT gives an empty vector, which callers must keep apart from the nullopt of a
    // malformed one.
    if (!v) return out;
    auto bad = [&]() -> std::optional<std::vector<SelectElement>> {
        (void)ctx.fail("CPD0084", "Value for parameter SELECT not valid.");
        return std::nullopt;
    };
    // One element is written SELECT((...)); the parser hands it over as a
    // list of one list, or as the element's own list.
    std::vector<const Value*> elements;
    // The first item decides the form. SELECT((*INCLUDE A)) is a list of lists and each item is an
    // element; SELECT(*INCLUDE A) is itself the one element. A plain word after a first list is
    // refused in the loop below.
    if (v->kind == Value::Kind::List && !v->items.empty() && v->items.front().kind == Value::Kind::List) {
        for (const auto& i : v->items) elements.push_back(&i);
    } else {
        elements.push_back(v);
    }
    if (elements.size() > 300) return bad();
    for (const auto* e : elements) {
        if (e->kind != Value::Kind::List || e->items.size() < 2 || e->items.size() > 5) return bad();
        std::vector<std::string> parts;
        for (const auto& i : e->items) parts.push_back(value_text(i));
        if (parts[0] != "*INCLUDE") return bad();
        SelectElement s;
        auto slash = parts[1].find('/');
        if (slash == std::string::npos) {
            s.name = parts[1];
        } else {
            s.library = parts[1].substr(0, slash);
            s.name = parts[1].substr(slash + 1);
        }
        s.type = parts.size() > 2 ? parts[2] : "*ALL";
        // The member is the fifth part, so the fourth must be written to reach it: (*INCLUDE
        // LIB/ORD *FILE *ALL JAN) gives library LIB, name ORD, type *FILE and member JAN.
        s.member = parts.size() > 4 ? parts[4] : "*ALL";
        // valid_name accepts no asterisk, so *ALL or a generic name such as ORD* is refused as an
        // object name.
        if (!valid_name(s.name) || (!s.library.empty() && !valid_name(s.library)) || s.type.empty() ||
            s.type[0] != '*')
            return bad();
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace hostsim::cl
