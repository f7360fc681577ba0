#pragma once
// The record of one transfer operation and its progress channel: what every
// step fills as it runs (commands sent, warnings, paths whose outcome on a
// host is open) and what the tool modes read. One record per operation, lent
// exclusively to the step that runs.

#include "ZEZUZ/src/error/error.hpp"
#include "base/async/watch.hpp"
#include "rudiv/src/transfer/mod.hpp"
#include "rudiv/src/transfer/native.hpp"
#include "rudiv/src/transfer/reports.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rudiv::transfer {

enum class TransferPhase : std::uint8_t {
    Validating,
    Saving,
    Exporting,
    Transferring,
    CheckingArchive,
    Importing,
    Restoring,
    CreatingLibrary,
    Verifying,
    CleaningUp,
};
std::string_view to_string(TransferPhase phase);

// How far the destination container has come.
enum class DestinationState : std::uint8_t { NotCreated, CreateAttempted, Reserved, RestoreAttempted, Verified };

// One CL command that reached a host and came back with a reply.
struct CommandRecord {
    std::string command;
    native::CommandReply reply;
    std::string role;  // "source" or "destination"
};

struct PlacedItem {
    std::string source;
    std::string destination;
    bool verified = false;
    bool attempted = false;
};

// The value on an operation's progress channel (only the newest is kept).
struct ProgressSnapshot {
    std::optional<std::uint64_t> total_bytes;
    std::string operation_id;
    std::uint64_t bytes_copied = 0;
    TransferPhase phase = TransferPhase::Validating;
    friend bool operator==(const ProgressSnapshot&, const ProgressSnapshot&) = default;
};
using ProgressSender = base::async::WatchSender<ProgressSnapshot>;

struct OperationRecord {
    std::string operation_id;
    std::string source_library;
    std::string destination_library;
    std::string source_job;
    std::string destination_job;
    std::vector<LibraryObject> saved_inventory;
    std::vector<CommandRecord> commands;
    std::vector<std::string> cleanup_warnings;
    std::vector<std::string> restore_warnings;
    std::vector<PlacedItem> items;
    // Host paths whose state may need attention: a change whose outcome could
    // not be confirmed keeps its path here.
    std::vector<std::string> recovery_paths;
    std::optional<std::string> archive_sha256;
    std::optional<std::string> created_member_container;
    std::optional<std::string> created_destination_library;
    std::uint64_t bytes_copied = 0;
    bool remote_outcome_unknown = false;
    DestinationState destination_state = DestinationState::NotCreated;
    TransferPhase phase = TransferPhase::Validating;

    // Publishes a snapshot of the record with `phase` (the stored phase is not
    // changed) on `progress` when there is one.
    void publish(TransferPhase shown, std::optional<std::uint64_t> total_bytes, ProgressSender* progress) const;
};

// What one operation did, taken out of its record when the operation's step
// ends: the cleanup receipt of an import and the report the tool modes write.
struct TransferReport {
    std::string operation_id;
    std::string source_library;
    std::string destination_library;
    std::string source_job;
    std::string destination_job;
    std::vector<LibraryObject> rows;  // objects (no member) and members
    std::vector<CommandRecord> commands;
    std::vector<std::string> cleanup_warnings;
    std::vector<std::string> restore_warnings;
    std::vector<PlacedItem> items;
    std::vector<std::string> recovery_paths;
    std::optional<std::string> archive_sha256;
    std::optional<std::string> created_member_container;
    std::optional<std::string> created_destination_library;
    std::uint64_t bytes_copied = 0;
    bool remote_outcome_unknown = false;
    DestinationState destination_state = DestinationState::NotCreated;
    TransferPhase phase = TransferPhase::Validating;
};

// Keeps `path` among the recovery paths while its host state is open.
void add_recovery_path(OperationRecord& record, const std::string& path);
// Records `path` as one whose host outcome could not be confirmed.
void record_unknown_outcome(OperationRecord& record, const std::string& path);
// Takes `path` off the recovery paths once its outcome is confirmed.
void clear_recovery_path(OperationRecord& record, const std::string& path);

// Checks cancellation, stores the phase, publishes it, checks again.
zezuz::Result<void> report_phase(TransferPhase phase, const CancelFlag& cancel, OperationRecord& record,
                                 ProgressSender* progress);

// The host messages of the save commands among the records, as text lines.
std::vector<std::string> save_diagnostics(const std::vector<CommandRecord>& commands);

}  // namespace rudiv::transfer
