#pragma once
// Keeping records' sequence numbers and dates across a rewrite of a member's
// text through the file service (which carries only the text): a snapshot
// table in QTEMP holds every old record's number and date, is mapped to the
// new record numbers, and after the write puts them back through an alias of
// the member; inserted records are numbered between their neighbours and
// dated today. Every statement runs as RUNSQL ... COMMIT(*NONE) on the command
// channel of the write, one at a time.
//
// Statements are cut to stay within kMaxCommandMeasure (as the in-place
// updates are), and the numbering of inserted records is done so that SRCSEQ
// stays strictly increasing however many runs there are: every run is first
// numbered from its own neighbours, then, where a run does not fit between
// its neighbours, everything from that place to the end of the member is
// renumbered with whole numbers. The renumbering statements are sent from the
// last runs to the first, so that the earliest run that does not fit decides
// the numbers of every record after it.

#include "rudiv/src/qsys/session/source_write/alignment.hpp"
#include "rudiv/src/qsys/session/source_write/statements.hpp"

#include "ZEZUZ/src/remote_command/channel.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rudiv::source_write {

using qsys::session::source_write::InsertedRun;
using qsys::session::source_write::LineAlignment;
using qsys::session::source_write::LineRun;

// The QTEMP names of one write.
struct SourceWriteNames {
    std::string alias;     // "IR" + 8 hexadecimal digits
    std::string snapshot;  // "IS" + 8 hexadecimal digits
};

inline constexpr std::size_t kMaxRunsPerStatement = 40;
inline constexpr std::size_t kMaxRecordsPerDating = 40;

// Statement texts.
std::string alias_sql(std::string_view alias, std::string_view library, std::string_view source_file,
                      std::string_view member);
std::string drop_alias_sql(std::string_view alias);
std::string snapshot_sql(std::string_view snapshot, std::string_view alias);
std::string drop_snapshot_sql(std::string_view snapshot);
std::string reset_mapping_sql(std::string_view snapshot);
// One "OLD_RRN BETWEEN first AND last" condition per run, in order.
std::vector<std::string> restore_metadata_update_sql(std::span<const LineRun> runs);
// " WHEN OLD_RRN BETWEEN ... THEN OLD_RRN +/- d" for every run, concatenated.
std::string rrn_shift_arms(std::span<const LineRun> runs);
// " WHEN OLD_RRN BETWEEN ... THEN 1" for every changed run, concatenated.
std::string changed_range_arms(std::span<const LineRun> runs);
std::string snapshot_mapping_sql(std::string_view snapshot, std::span<const LineRun> runs);
std::string restore_from_snapshot_sql(std::string_view alias, std::string_view snapshot);
std::string alias_update_sql(std::string_view alias, std::uint64_t record_count);
// Whether a run's records can be numbered without touching another record.
std::string resequence_expression_sql(std::string_view snapshot, const InsertedRun& run);
// The renumbering of a run that does not fit between its neighbours: one
// CASE arm, the arms of all runs, and the condition of each run.
std::string overflow_sequence_arm(std::string_view snapshot, const InsertedRun& run);
std::string overflow_sequence_arms(std::string_view snapshot, std::span<const InsertedRun> runs);
std::vector<std::string> overflow_conditions(std::string_view snapshot, std::span<const InsertedRun> runs);
std::string resequence_overflow_sql(std::string_view alias, std::string_view snapshot,
                                    std::span<const InsertedRun> runs);
std::string assign_inserted_sequences_sql(std::string_view alias, std::string_view snapshot,
                                          std::span<const InsertedRun> runs);
std::string metadata_update_sql_list(std::string_view alias, std::span<const std::uint64_t> records);

std::vector<InsertedRun> bounded_inserted_runs(const std::vector<InsertedRun>& runs);
std::vector<std::uint64_t> inserted_record_numbers(const std::vector<LineAlignment>& plan);

// The statements a list of items takes: at most `max_items` each and, beyond
// one item, within kMaxCommandMeasure as a RUNSQL command.
template <class T, class Build>
std::vector<std::string> batched_statements(std::span<const T> items, std::size_t max_items, Build build) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < items.size()) {
        std::string statement = build(items.subspan(at, 1));
        std::size_t end = at + 1;
        while (end < items.size() && end - at < max_items) {
            auto larger = build(items.subspan(at, end - at + 1));
            if (qsys::session::source_write::runsql_command_measure(larger) >
                qsys::session::source_write::kMaxCommandMeasure)
                break;
            statement = std::move(larger);
            ++end;
        }
        out.push_back(std::move(statement));
        at = end;
    }
    return out;
}

// Every statement of a metadata restore, with its step label, in order.
struct LabelledStatement {
    std::string label;
    std::string sql;
};
std::vector<LabelledStatement> restore_statements(const SourceWriteNames& names,
                                                  const std::vector<LineAlignment>& plan);

// Steps on the host; each fails with a text.
using StepResult = std::expected<void, std::string>;
using Channel = zezuz::remote_command::RemoteCommandChannel;

boost::asio::awaitable<StepResult> run_sql_step(std::string statement, Channel& channel, std::string_view label);
boost::asio::awaitable<StepResult> recreate_member_alias(Channel& channel, const SourceWriteNames& names,
                                                         std::string_view library, std::string_view source_file,
                                                         std::string_view member);
boost::asio::awaitable<StepResult> release_member_alias(Channel& channel, const SourceWriteNames& names);
boost::asio::awaitable<StepResult> remove_metadata_snapshot(Channel& channel, const SourceWriteNames& names);
// Drops the snapshot, then the alias whatever became of the snapshot; the
// snapshot's failure wins.
boost::asio::awaitable<StepResult> remove_write_temporaries(Channel& channel, const SourceWriteNames& names);
boost::asio::awaitable<StepResult> restore_source_metadata(Channel& channel, const SourceWriteNames& names,
                                                           const std::vector<LineAlignment>& plan);

}  // namespace rudiv::source_write
