#pragma once
// Builders of the member writer's SQL statements over a QTEMP alias of the
// member (correlation name S): in-place line updates in batches, runs of
// inserted records, dating every record, and the temporary object names.

#include "rudiv/src/qsys/session/source_write/alignment.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rudiv::qsys::session::source_write {

// Today as the YYMMDD number that SRCDAT holds.
inline constexpr std::string_view kDateExpression =
    "(MOD(YEAR(CURRENT_DATE), 100) * 10000 + MONTH(CURRENT_DATE) * 100 + DAY(CURRENT_DATE))";
inline constexpr std::size_t kMaxLinesPerUpdate = 20;
inline constexpr std::size_t kMaxCommandMeasure = 4500;

struct InsertedRun {
    std::optional<std::uint64_t> previous_old_line;
    std::optional<std::uint64_t> next_old_line;
    std::uint64_t first_new_line = 0;
    std::uint64_t last_new_line = 0;
    friend bool operator==(const InsertedRun&, const InsertedRun&) = default;
};

// The prefix and 8 upper-case hexadecimal digits from 4 random bytes.
std::string random_object_name(std::string_view prefix);
std::string random_alias_name();
std::string case_when_arms(std::span<const ChangedLine> lines);
std::string sequence_update_sql(std::string_view alias, std::span<const ChangedLine> lines);
std::vector<std::string> changed_line_update_plan(std::string_view alias, std::span<const ChangedLine> lines);
std::vector<InsertedRun> collect_record_runs(const std::vector<LineAlignment>& entries);
std::string date_all_records_sql(std::string_view alias);
// The larger of the UTF-8 length and twice the UTF-16 length of the RUNSQL
// command that wraps the statement.
std::size_t runsql_command_measure(std::string_view statement);

}  // namespace rudiv::qsys::session::source_write

namespace rudiv::qsys {
// Each byte as two lower-case hexadecimal digits.
std::string hex_encode(std::span<const std::uint8_t> bytes);
}  // namespace rudiv::qsys
