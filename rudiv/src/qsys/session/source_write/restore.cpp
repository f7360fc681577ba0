/*
 * Builds and runs the SQL that gives a written member's records their sequence numbers and dates
 * from a snapshot table in QTEMP. The snapshot keeps each old record's number and date, the
 * position it moves to (NEW_RRN) and whether its text changed; the member is reached through an
 * alias. Once the mapping is filled in, restore_statements turns the line plan into an ordered
 * list: copy back, number inserted records, renumber where they do not fit, date new ones.
 * restore_source_metadata sends that list one statement at a time. Alias and mapped snapshot must
 * exist first, in the same job, because QTEMP is private to a job.
 */
#include "rudiv/src/qsys/session/source_write/restore.hpp"

#include "rudiv/src/qsys/commands.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace rudiv::source_write {
namespace {

using qsys::session::source_write::kDateExpression;

// Reads the neighbour's number from the snapshot, not from the member, so the answer stays the
// same after earlier statements have renumbered member records.
std::string previous_sequence(std::string_view snapshot, std::uint64_t old_rrn) {
    return fmt::format("(SELECT P.SRCSEQ FROM QTEMP.{} AS P WHERE P.OLD_RRN = {})", snapshot, old_rrn);
}

std::string next_sequence(std::string_view snapshot, std::uint64_t old_rrn) {
    return fmt::format("(SELECT N.SRCSEQ FROM QTEMP.{} AS N WHERE N.OLD_RRN = {})", snapshot, old_rrn);
}

std::uint64_t run_count(const InsertedRun& run) { return run.last_new_line - run.first_new_line + 1; }

// The hundredths strictly between the run's two neighbours. Counted as a
// whole number: a host that keeps SRCSEQ as binary floating point would
// otherwise count one place less (120 - 119.02 is not exactly 0.98 there)
// and leave a record of the run without a number.
std::string free_places_sql(std::string_view snapshot, const InsertedRun& run) {
    // With neighbours 119.02 and 120.00 the difference is 98 hundredths, which leaves 97 places,
    // 119.03 to 119.99. Both neighbours are dereferenced, so callers test between_neighbours
    // first.
    return fmt::format("(ROUND((({}) - ({})) * 100, 0) - 1)", next_sequence(snapshot, *run.next_old_line),
                       previous_sequence(snapshot, *run.previous_old_line));
}

bool between_neighbours(const InsertedRun& run) { return run.previous_old_line && run.next_old_line; }

// The first record a run that does not fit renumbers from.
std::string overflow_start(std::string_view snapshot, const InsertedRun& run) {
    if (between_neighbours(run)) return fmt::format("({} + {})", run.first_new_line, free_places_sql(snapshot, run));
    return std::to_string(run.first_new_line);
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}

}  // namespace

// OR REPLACE lets the same alias name be pointed at another member without a drop in between.
std::string alias_sql(std::string_view alias, std::string_view library, std::string_view source_file,
                      std::string_view member) {
    return fmt::format("CREATE OR REPLACE ALIAS QTEMP.{} FOR {}.{}({})", alias, library, source_file, member);
}

std::string drop_alias_sql(std::string_view alias) { return fmt::format("DROP ALIAS QTEMP.{}", alias); }

// NEW_RRN starts at 0, which matches no record because relative record numbers start at 1. An old
// record that no mapping statement covers, such as a deleted line, is therefore never copied back.
// WITH DATA makes this a real copy that later changes to the member do not touch.
std::string snapshot_sql(std::string_view snapshot, std::string_view alias) {
    return fmt::format(
        "CREATE TABLE QTEMP.{} AS (SELECT RRN(S) AS OLD_RRN, 0 AS NEW_RRN, 0 AS CHANGED, SRCSEQ, SRCDAT FROM "
        "QTEMP.{} AS S) WITH DATA",
        snapshot, alias);
}

std::string drop_snapshot_sql(std::string_view snapshot) { return fmt::format("DROP TABLE QTEMP.{}", snapshot); }

// Maps each old record to its own position and marks it unchanged, so that
// restore_from_snapshot_sql puts the old number and date back where they were.
std::string reset_mapping_sql(std::string_view snapshot) {
    return fmt::format("UPDATE QTEMP.{} SET NEW_RRN = OLD_RRN, CHANGED = 0", snapshot);
}

// Returns bare range conditions, not UPDATE statements; snapshot_mapping_sql joins them with OR
// into its WHERE clause.
std::vector<std::string> restore_metadata_update_sql(std::span<const LineRun> runs) {
    std::vector<std::string> conditions;
    conditions.reserve(runs.size());
    for (const auto& run : runs) conditions.push_back(fmt::format("OLD_RRN BETWEEN {} AND {}", run.old_first, run.old_last));
    return conditions;
}

std::string rrn_shift_arms(std::span<const LineRun> runs) {
    std::string arms;
    for (const auto& run : runs) {
        const auto shift = run.new_first < run.old_first ? fmt::format("OLD_RRN - {}", run.old_first - run.new_first)
                                                         : fmt::format("OLD_RRN + {}", run.new_first - run.old_first);
        arms += fmt::format(" WHEN OLD_RRN BETWEEN {} AND {} THEN {}", run.old_first, run.old_last, shift);
    }
    return arms;
}

std::string changed_range_arms(std::span<const LineRun> runs) {
    std::string arms;
    for (const auto& run : runs) {
        if (run.changed) arms += fmt::format(" WHEN OLD_RRN BETWEEN {} AND {} THEN 1", run.old_first, run.old_last);
    }
    return arms;
}

// Needs at least one run, as a CASE without WHEN and an empty WHERE are not valid SQL. The WHERE
// clause limits the update to the given runs, so a further statement for other runs leaves this
// mapping intact.
std::string snapshot_mapping_sql(std::string_view snapshot, std::span<const LineRun> runs) {
    const auto changed_arms = changed_range_arms(runs);
    // With no changed run there is no WHEN arm to put in a CASE, so the plain constant 0 is used
    // instead.
    const auto changed = changed_arms.empty() ? std::string("0") : "CASE" + changed_arms + " ELSE 0 END";
    return fmt::format("UPDATE QTEMP.{} SET NEW_RRN = CASE{} ELSE 0 END, CHANGED = {} WHERE {}", snapshot,
                       rrn_shift_arms(runs), changed, joined(restore_metadata_update_sql(runs), " OR "));
}

// A changed record keeps its old number and gets the host's date; an unchanged one gets both old
// values. WHERE EXISTS leaves inserted records alone, whose subqueries would otherwise yield NULL.
// Each NEW_RRN other than 0 must occur once, since a scalar subquery that finds two rows fails.
std::string restore_from_snapshot_sql(std::string_view alias, std::string_view snapshot) {
    return fmt::format(
        "UPDATE QTEMP.{0} AS S SET SRCSEQ = (SELECT B.SRCSEQ FROM QTEMP.{1} AS B WHERE B.NEW_RRN = RRN(S)), "
        "SRCDAT = (SELECT CASE WHEN B.CHANGED = 0 THEN B.SRCDAT ELSE {2} END FROM QTEMP.{1} AS B WHERE B.NEW_RRN = "
        "RRN(S)) WHERE EXISTS (SELECT 1 FROM QTEMP.{1} AS B WHERE B.NEW_RRN = RRN(S))",
        alias, snapshot, kDateExpression);
}

// Numbers a member in which each record is new. SRCSEQ holds at most 9999.99, so up to 9999
// records get whole numbers and larger members a smaller step in hundredths.
std::string alias_update_sql(std::string_view alias, std::uint64_t record_count) {
    if (record_count < 10000) return fmt::format("UPDATE QTEMP.{} AS S SET SRCSEQ = DECIMAL(RRN(S), 6, 2)", alias);
    // Integer division rounds the step down so that the last number still fits: 10000 records give
    // step 99 and a last number of 9900.00, 20000 give 49 and 9800.00. Above 999999 records the
    // step is 0 and every record gets number 0.
    const std::uint64_t step = record_count > 999999 ? 0 : 999999 / record_count;
    return fmt::format("UPDATE QTEMP.{} AS S SET SRCSEQ = DECIMAL((RRN(S) * {}) / 100.0, 6, 2)", alias, step);
}

// Builds the condition that is true when the whole run fits beside its old neighbours; the
// overflow statements use it negated.
std::string resequence_expression_sql(std::string_view snapshot, const InsertedRun& run) {
    const auto count = run_count(run);
    // Neighbours 5.00 and 5.04 are 4 hundredths apart, so 3 records fit (4 > 3) and 4 do not.
    if (between_neighbours(run))
        return fmt::format("(ROUND((({}) - ({})) * 100, 0) > {})", next_sequence(snapshot, *run.next_old_line),
                           previous_sequence(snapshot, *run.previous_old_line), count);
    // Records appended at the end take whole numbers up to 9999: after 9990.50 there is room for
    // 9.
    if (run.previous_old_line)
        return fmt::format("((9999 - FLOOR({})) >= {})", previous_sequence(snapshot, *run.previous_old_line), count);
    // Before a first record numbered 1.00 there is room for 99 records, 0.01 to 0.99.
    if (run.next_old_line)
        return fmt::format("(ROUND(({}) * 100, 0) > {})", next_sequence(snapshot, *run.next_old_line), count);
    return "1 = 1";
}

std::string overflow_sequence_arm(std::string_view snapshot, const InsertedRun& run) {
    const auto start = overflow_start(snapshot, run);
    const auto value = run.previous_old_line ? fmt::format("FLOOR({}) + (RRN(S) - {} + 1)",
                                                           previous_sequence(snapshot, *run.previous_old_line), start)
                                             : std::string("DECIMAL(RRN(S), 6, 2)");
    return fmt::format(" WHEN NOT ({}) AND RRN(S) >= {} THEN {}", resequence_expression_sql(snapshot, run), start,
                       value);
}

// The first true WHEN of a CASE wins, so with runs in line order the earliest one that does not
// fit decides the numbers of the records behind it, including those of later runs.
std::string overflow_sequence_arms(std::string_view snapshot, std::span<const InsertedRun> runs) {
    std::string arms;
    for (const auto& run : runs) arms += overflow_sequence_arm(snapshot, run);
    return arms;
}

// These conditions must stay the same as those of the arms, so that the WHERE clause selects just
// the records an arm gives a number.
std::vector<std::string> overflow_conditions(std::string_view snapshot, std::span<const InsertedRun> runs) {
    std::vector<std::string> conditions;
    conditions.reserve(runs.size());
    for (const auto& run : runs) {
        conditions.push_back(fmt::format("(NOT ({}) AND RRN(S) >= {})", resequence_expression_sql(snapshot, run),
                                         overflow_start(snapshot, run)));
    }
    return conditions;
}

std::string resequence_overflow_sql(std::string_view alias, std::string_view snapshot,
                                    std::span<const InsertedRun> runs) {
    return fmt::format("UPDATE QTEMP.{} AS S SET SRCSEQ = CASE{} ELSE SRCSEQ END WHERE {}", alias,
                       overflow_sequence_arms(snapshot, runs), joined(overflow_conditions(snapshot, runs), " OR "));
}

std::string assign_inserted_sequences_sql(std::string_view alias, std::string_view snapshot,
                                          std::span<const InsertedRun> runs) {
    std::string arms;
    std::vector<std::string> conditions;
    for (const auto& run : runs) {
        std::string value, guard;
        // Between two neighbours the guard is tested per record, so a run that is too long still
        // fills the free hundredths; resequence_overflow_sql takes over from the first record left
        // out. The other two kinds of run are numbered as a whole or not at all.
        if (between_neighbours(run)) {
            value = fmt::format("{} + (0.01 * (RRN(S) - {} + 1))", previous_sequence(snapshot, *run.previous_old_line),
                                run.first_new_line);
            guard = fmt::format("(RRN(S) - {} + 1) <= {}", run.first_new_line, free_places_sql(snapshot, run));
        } else if (run.previous_old_line) {
            // Appended records go on in whole numbers: after 12.50 come 13 and 14.
            value = fmt::format("FLOOR({}) + (RRN(S) - {} + 1)", previous_sequence(snapshot, *run.previous_old_line),
                                run.first_new_line);
            guard = resequence_expression_sql(snapshot, run);
        } else if (run.next_old_line) {
            // Counts back from the next neighbour so that the last record of the run sits right
            // before it: three records ahead of 1.00 get 0.97, 0.98 and 0.99.
            value = fmt::format("{} - (0.01 * ({} - RRN(S) + 1))", next_sequence(snapshot, *run.next_old_line),
                                run.last_new_line);
            guard = resequence_expression_sql(snapshot, run);
        } else {
            value = "SRCSEQ";
            guard = "1 = 1";
        }
        const auto range = fmt::format("RRN(S) BETWEEN {} AND {}", run.first_new_line, run.last_new_line);
        arms += fmt::format(" WHEN {} AND ({}) THEN {}", range, guard, value);
        conditions.push_back(fmt::format("({} AND ({}))", range, guard));
    }
    return fmt::format("UPDATE QTEMP.{} AS S SET SRCSEQ = CASE{} ELSE SRCSEQ END WHERE {}", alias, arms,
                       joined(conditions, " OR "));
}

// Expects at least one record number, since an empty IN list is not valid SQL.
std::string metadata_update_sql_list(std::string_view alias, std::span<const std::uint64_t> records) {
    std::vector<std::string> numbers;
    numbers.reserve(records.size());
    for (auto n : records) numbers.push_back(std::to_string(n));
    return fmt::format("UPDATE QTEMP.{} AS S SET SRCDAT = {} WHERE RRN(S) IN ({})", alias, kDateExpression,
                       joined(numbers, ", "));
}

// Drops runs with no old neighbour on either side, which have no number to count from.
std::vector<InsertedRun> bounded_inserted_runs(const std::vector<InsertedRun>& runs) {
    std::vector<InsertedRun> out;
    std::copy_if(runs.begin(), runs.end(), std::back_inserter(out),
                 [](const InsertedRun& run) { return run.previous_old_line || run.next_old_line; });
    return out;
}

std::vector<std::uint64_t> inserted_record_numbers(const std::vector<LineAlignment>& plan) {
    std::vector<std::uint64_t> out;
    for (const auto& entry : plan) {
        if (!entry.old_line) out.push_back(entry.new_line);
    }
    return out;
}

// The order of the list matters, because later statements overwrite what earlier ones set.
std::vector<LabelledStatement> restore_statements(const SourceWriteNames& names,
                                                  const std::vector<LineAlignment>& plan) {
    std::vector<LabelledStatement> out;
    out.push_back({"restore source record metadata", restore_from_snapshot_sql(names.alias, names.snapshot)});

    const auto runs = qsys::session::source_write::collect_record_runs(plan);
    // One run without neighbours means that no old record survives, so the member is numbered
    // afresh from its record count.
    if (runs.size() == 1 && !runs[0].previous_old_line && !runs[0].next_old_line) {
        out.push_back({"sequence newly populated source member records", alias_update_sql(names.alias, plan.size())});
    } else if (const auto bounded = bounded_inserted_runs(runs); !bounded.empty()) {
        const std::span<const InsertedRun> all(bounded);
        // Must come before the renumbering below. The other way round, a later run that fits would
        // get numbers between its old neighbours again, although the records around it had already
        // been renumbered.
        for (auto& sql : batched_statements(all, kMaxRunsPerStatement, [&](std::span<const InsertedRun> batch) {
                 return assign_inserted_sequences_sql(names.alias, names.snapshot, batch);
             }))
            out.push_back({"assign inserted source record sequences", std::move(sql)});
        auto overflow = batched_statements(all, kMaxRunsPerStatement, [&](std::span<const InsertedRun> batch) {
            return resequence_overflow_sql(names.alias, names.snapshot, batch);
        });
        // Last runs first: the earliest run that does not fit renumbers last.
        for (auto it = overflow.rbegin(); it != overflow.rend(); ++it)
            out.push_back({"resequence source records when inserted sequence space is exhausted", std::move(*it)});
    }

    const auto inserted = inserted_record_numbers(plan);
    // When each line is new, one statement dates the member without listing record numbers.
    // Otherwise the list goes out in batches; changed records already got their date in the
    // restore statement.
    if (!inserted.empty() && inserted.size() == plan.size()) {
        out.push_back({"date newly populated source member records",
                       qsys::session::source_write::date_all_records_sql(names.alias)});
    } else {
        const std::span<const std::uint64_t> all(inserted);
        for (auto& sql : batched_statements(all, kMaxRecordsPerDating, [&](std::span<const std::uint64_t> batch) {
                 return metadata_update_sql_list(names.alias, batch);
             }))
            out.push_back({"date new source records", std::move(sql)});
    }
    return out;
}

// Fails in two ways with one error type: no reply from the channel gives that error's display
// text, and a reply is judged by its return code under the given label.
boost::asio::awaitable<StepResult> run_sql_step(std::string statement, Channel& channel, std::string_view label) {
    const auto command = qsys::runsql_command(statement);
    auto reply = co_await qsys::session::run_cl_command(channel, command);
    if (!reply) co_return std::unexpected(reply.error().display());
    co_return qsys::check_command_return_code(label, *reply);
}

boost::asio::awaitable<StepResult> recreate_member_alias(Channel& channel, const SourceWriteNames& names,
                                                         std::string_view library, std::string_view source_file,
                                                         std::string_view member) {
    co_return co_await run_sql_step(alias_sql(names.alias, library, source_file, member), channel,
                                    "recreate temporary source-member alias");
}

boost::asio::awaitable<StepResult> release_member_alias(Channel& channel, const SourceWriteNames& names) {
    co_return co_await run_sql_step(drop_alias_sql(names.alias), channel,
                                    "release temporary source-member alias before file-service write");
}

boost::asio::awaitable<StepResult> remove_metadata_snapshot(Channel& channel, const SourceWriteNames& names) {
    co_return co_await run_sql_step(drop_snapshot_sql(names.snapshot), channel, "remove source metadata snapshot");
}

// Tries both drops even if the first one fails, so that a missing snapshot does not leave the
// alias behind. If both fail, the snapshot's error is returned.
boost::asio::awaitable<StepResult> remove_write_temporaries(Channel& channel, const SourceWriteNames& names) {
    auto snapshot = co_await remove_metadata_snapshot(channel, names);
    auto alias = co_await release_member_alias(channel, names);
    if (!snapshot) co_return snapshot;
    co_return alias;
}

boost::asio::awaitable<StepResult> restore_source_metadata(Channel& channel, const SourceWriteNames& names,
                                                           const std::vector<LineAlignment>& plan) {
    for (auto& step : restore_statements(names, plan)) {
        // Stops at the first failure, since later statements build on earlier ones. Updates
        // already made are not undone here; that is left to the caller.
        if (auto done = co_await run_sql_step(std::move(step.sql), channel, step.label); !done) co_return done;
    }
    co_return StepResult{};
}

}  // namespace rudiv::source_write
