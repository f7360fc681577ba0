#include "rudiv/src/transfer/operation.hpp"

#include <algorithm>
#include <array>

namespace rudiv::transfer {

std::string_view to_string(TransferPhase phase) {
    static constexpr std::array<std::string_view, 10> kNames = {
        "Validating", "Saving",    "Exporting",       "Transferring", "CheckingArchive",
        "Importing",  "Restoring", "CreatingLibrary", "Verifying",    "CleaningUp"};
    return kNames[static_cast<std::size_t>(phase)];
}

void OperationRecord::publish(TransferPhase shown, std::optional<std::uint64_t> total_bytes,
                              ProgressSender* progress) const {
    if (progress) {
        progress->send(ProgressSnapshot{total_bytes, operation_id, bytes_copied, shown});
    }
}

void add_recovery_path(OperationRecord& record, const std::string& path) {
    if (std::find(record.recovery_paths.begin(), record.recovery_paths.end(), path) == record.recovery_paths.end()) {
        record.recovery_paths.push_back(path);
    }
}

void record_unknown_outcome(OperationRecord& record, const std::string& path) {
    record.remote_outcome_unknown = true;
    add_recovery_path(record, path);
}

void clear_recovery_path(OperationRecord& record, const std::string& path) {
    std::erase(record.recovery_paths, path);
}

zezuz::Result<void> report_phase(TransferPhase phase, const CancelFlag& cancel, OperationRecord& record,
                                 ProgressSender* progress) {
    if (auto checked = check_cancelled(cancel); !checked) {
        return checked;
    }
    record.phase = phase;
    record.publish(phase, std::nullopt, progress);
    return check_cancelled(cancel);
}

std::vector<std::string> save_diagnostics(const std::vector<CommandRecord>& commands) {
    std::vector<std::string> lines;
    for (const auto& record : commands) {
        if (!record.command.starts_with("QSYS/SAVOBJ ") && !record.command.starts_with("QSYS/SAVLIB ")) {
            continue;
        }
        for (const auto& message : record.reply.messages) {
            if (message.severity != 0) {
                lines.push_back(message.id + ": " + message.text);
            }
        }
    }
    return lines;
}

}  // namespace rudiv::transfer
