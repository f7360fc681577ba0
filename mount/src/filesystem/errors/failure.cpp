#include "mount/src/filesystem/errors/failure.hpp"

#include "base/log/log.hpp"

#include <string>
#include <string_view>

namespace voduzo::filesystem::errors {

namespace {

using zezuz::ErrorCategory;

bool contains(std::string_view text, std::string_view phrase) { return text.find(phrase) != std::string_view::npos; }

// Failures that carry no category of their own, by their words (first match).
NtStatus status_for_unknown(std::string_view text) {
    if (contains(text, "file not found")) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (contains(text, "path not found")) return STATUS_OBJECT_PATH_NOT_FOUND;
    if (contains(text, "path already exists")) return STATUS_OBJECT_NAME_COLLISION;
    if (contains(text, "directory is not empty")) return STATUS_DIRECTORY_NOT_EMPTY;
    if (contains(text, "storage is full")) return STATUS_DISK_FULL;
    if (contains(text, "file is in use") || contains(text, "sharing violation")) return STATUS_SHARING_VIOLATION;
    // A name the host cannot give a library, file or member (too long, a
    // character it does not allow, a new member without a source type),
    // refused by the client's own check or by the host (CPD0078): the name
    // is wrong, not the device.
    if ((contains(text, "invalid ZID i ") && contains(text, " name ")) ||
        contains(text, "new source members require a friendly name") || contains(text, "not a valid name"))
        return STATUS_OBJECT_NAME_INVALID;
    // What the drive does not do in QSYS (make, rename or delete a library,
    // a file or an object): refused, not failed.
    if (contains(text, "QSYS libraries") && contains(text, " cannot be ")) return STATUS_NOT_SUPPORTED;
    return STATUS_UNSUCCESSFUL;
}

NtStatus status_for(const zezuz::ErrorReport& report) {
    switch (report.category) {
        case ErrorCategory::Connection:
            return STATUS_UNEXPECTED_NETWORK_ERROR;
        case ErrorCategory::Authentication:
            return STATUS_LOGON_FAILURE;
        case ErrorCategory::Protocol:
            return STATUS_IO_DEVICE_ERROR;
        case ErrorCategory::RemotePath:
            return contains(report.detail, "path not found") ? STATUS_OBJECT_PATH_NOT_FOUND
                                                             : STATUS_OBJECT_NAME_NOT_FOUND;
        case ErrorCategory::Permission:
            return STATUS_ACCESS_DENIED;
        case ErrorCategory::Conflict:
            return report.conflict_kind == zezuz::ConflictKind::AlreadyExists ? STATUS_OBJECT_NAME_COLLISION
                                                                              : STATUS_SHARING_VIOLATION;
        case ErrorCategory::InvalidInput:
            return STATUS_INVALID_PARAMETER;
        case ErrorCategory::Unsupported:
            return STATUS_NOT_SUPPORTED;
        case ErrorCategory::Data:
            return STATUS_DATA_ERROR;
        case ErrorCategory::Unknown:
            break;
    }
    return status_for_unknown(report.detail);
}

}  // namespace

bool ConnectionLossReport::report(const base::Error& error, bool log) {
    if (armed_ && !armed_()) return false;
    if (zezuz::error::category_of(error) != ErrorCategory::Connection) return false;
    bool expected = false;
    if (!lost_->compare_exchange_strong(expected, true)) return false;
    if (notify_mount_) notify_mount_();
    if (log) QV_ERROR(kLogTarget, "ZID i connection was lost", {"details", error.display()});
    return true;
}

std::string status_text(NtStatus status) {
    auto name = status_name(status);
    return name.empty() ? std::to_string(status) : std::string(name);
}

NtStatus ntstatus_for_error(base::BoxedError error) {
    if (!error) return STATUS_UNSUCCESSFUL;
    const auto report = zezuz::error::describe_error(*error);
    QV_DEBUG(kLogTarget, "mapping ZID i IFS request error", {"category", report.code}, {"error", report.detail});
    const NtStatus status = status_for(report);
    if (report.category != ErrorCategory::Conflict)
        QV_DEBUG(kLogTarget, "mapped filesystem error", {"error", report.detail},
                 {"status", status_name(status).empty() ? std::to_string(status) : std::string(status_name(status))});
    return status;
}

NtStatus status_for_failure(ConnectionLossReport& report, base::BoxedError error) {
    if (error) report.report(*error);
    return ntstatus_for_error(std::move(error));
}

NtStatus status_for_failure(ConnectionLossReport& report, zezuz::ZezuzError error) {
    return status_for_failure(report, base::box<zezuz::ZezuzError>(std::move(error)));
}

}  // namespace voduzo::filesystem::errors
