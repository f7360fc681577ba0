/*
 * Builds the SQL text that updates changed lines of a member through its QTEMP alias, and groups
 * inserted lines into runs. Changed lines are packed into CASE updates: the planner grows a batch
 * by one line, measures it as the RUNSQL command that would carry it, and closes it once the line
 * or size limit is met. The random names and the hexadecimal helper stand apart from that path.
 */
#include "rudiv/src/qsys/session/source_write/statements.hpp"

#include "rudiv/src/qsys/commands.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"

namespace rudiv::qsys {

std::string hex_encode(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

}  // namespace rudiv::qsys

namespace rudiv::qsys::session::source_write {

namespace {
// Line text passes through here twice, first as an SQL literal and again when the statement is
// wrapped in SQL('...'), so O'N becomes O''N and then O''''N.
std::string doubled_apostrophes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out.push_back(c);
        if (c == '\'') out.push_back('\'');
    }
    return out;
}
}  // namespace

std::string random_object_name(std::string_view prefix) {
    std::uint8_t bytes[4];
    // The system generator is treated as always available.
    (void)random_token(bytes);
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out(prefix);
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::string random_alias_name() { return random_object_name("IR"); }

std::string case_when_arms(std::span<const ChangedLine> lines) {
    std::string out;
    for (const auto& line : lines)
        out += " WHEN " + std::to_string(line.line_number) + " THEN '" + doubled_apostrophes(line.text) + "'";
    return out;
}

// Needs at least one line, because IN () is not valid SQL. ELSE SRCDTA keeps the old text for a
// record that no arm names.
std::string sequence_update_sql(std::string_view alias, std::span<const ChangedLine> lines) {
    const std::string target = "UPDATE QTEMP." + std::string(alias) + " AS S SET SRCDTA = ";
    if (lines.size() == 1)
        return target + "'" + doubled_apostrophes(lines[0].text) + "', SRCDAT = " + std::string(kDateExpression) +
               " WHERE RRN(S) = " + std::to_string(lines[0].line_number);
    std::string numbers;
    for (const auto& line : lines) {
        if (!numbers.empty()) numbers += ", ";
        numbers += std::to_string(line.line_number);
    }
    return target + "CASE RRN(S)" + case_when_arms(lines) +
           " ELSE SRCDTA END, SRCDAT = " + std::string(kDateExpression) + " WHERE RRN(S) IN (" + numbers + ")";
}

std::size_t runsql_command_measure(std::string_view statement) {
    const std::string command = "RUNSQL SQL('" + doubled_apostrophes(statement) + "') COMMIT(*NONE)";
    return std::max(command.size(), zezuz::ccsid::utf16be_length(command));
}

// A batch starts with one line whatever its measure, so a very long line still gets a statement
// and the loop moves on. With short lines, 21 changes give batches of 20 and 1.
std::vector<std::string> changed_line_update_plan(std::string_view alias, std::span<const ChangedLine> lines) {
    std::vector<std::string> plan;
    std::size_t a = 0;
    while (a < lines.size()) {
        std::string batch = sequence_update_sql(alias, lines.subspan(a, 1));
        std::size_t c = a + 1;
        while (c < lines.size() && c - a < kMaxLinesPerUpdate) {
            auto candidate = sequence_update_sql(alias, lines.subspan(a, c - a + 1));
            if (runsql_command_measure(candidate) > kMaxCommandMeasure) break;
            batch = std::move(candidate);
            ++c;
        }
        plan.push_back(std::move(batch));
        a = c;
    }
    return plan;
}

std::vector<InsertedRun> collect_record_runs(const std::vector<LineAlignment>& entries) {
    std::vector<InsertedRun> runs;
    std::optional<std::uint64_t> previous;
    for (std::size_t i = 0; i < entries.size();) {
        if (entries[i].old_line) {
            previous = entries[i].old_line;
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < entries.size() && !entries[j].old_line) ++j;
        std::optional<std::uint64_t> next = j < entries.size() ? entries[j].old_line : std::nullopt;
        runs.push_back({previous, next, entries[i].new_line, entries[j - 1].new_line});
        i = j;
    }
    return runs;
}

std::string date_all_records_sql(std::string_view alias) {
    return "UPDATE QTEMP." + std::string(alias) + " AS S SET SRCDAT = " + std::string(kDateExpression);
}

}  // namespace rudiv::qsys::session::source_write
