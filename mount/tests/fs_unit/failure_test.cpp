// The status a failed host operation answers with, and the one-time report of
// a lost connection.

#include "mount/src/filesystem/errors/failure.hpp"

#include "base/log/log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace voduzo::filesystem::errors {
namespace {

using zezuz::ConflictKind;
using zezuz::ErrorCategory;
using zezuz::ZezuzError;

base::BoxedError zezuz_error(ErrorCategory category, std::string text, std::optional<ConflictKind> kind = {}) {
    return base::box<ZezuzError>(category, kind, std::nullopt, base::text_error(std::move(text)));
}

TEST(FailureStatusTest, CategoryKindAndWordsChooseTheStatus) {
    struct Case {
        base::BoxedError error;
        NtStatus status;
    };
    const Case cases[] = {
        {zezuz_error(ErrorCategory::Connection, "connection reset"), STATUS_UNEXPECTED_NETWORK_ERROR},
        {zezuz_error(ErrorCategory::Authentication, "password"), STATUS_LOGON_FAILURE},
        {zezuz_error(ErrorCategory::Protocol, "datastream"), STATUS_IO_DEVICE_ERROR},
        {zezuz_error(ErrorCategory::RemotePath, "x: path not found"), STATUS_OBJECT_PATH_NOT_FOUND},
        {zezuz_error(ErrorCategory::RemotePath, "x: file not found"), STATUS_OBJECT_NAME_NOT_FOUND},
        {zezuz_error(ErrorCategory::Permission, "denied"), STATUS_ACCESS_DENIED},
        {zezuz_error(ErrorCategory::Conflict, "exists", ConflictKind::AlreadyExists), STATUS_OBJECT_NAME_COLLISION},
        {zezuz_error(ErrorCategory::Conflict, "busy", ConflictKind::Busy), STATUS_SHARING_VIOLATION},
        {zezuz_error(ErrorCategory::Conflict, "other"), STATUS_SHARING_VIOLATION},
        {zezuz_error(ErrorCategory::InvalidInput, "bad"), STATUS_INVALID_PARAMETER},
        {zezuz_error(ErrorCategory::Unsupported, "no"), STATUS_NOT_SUPPORTED},
        {zezuz_error(ErrorCategory::Data, "ccsid"), STATUS_DATA_ERROR},
        {zezuz_error(ErrorCategory::Unknown, "path not found and file not found"), STATUS_OBJECT_NAME_NOT_FOUND},
        {zezuz_error(ErrorCategory::Unknown, "a path not found"), STATUS_OBJECT_PATH_NOT_FOUND},
        {zezuz_error(ErrorCategory::Unknown, "the path already exists"), STATUS_OBJECT_NAME_COLLISION},
        {zezuz_error(ErrorCategory::Unknown, "directory is not empty"), STATUS_DIRECTORY_NOT_EMPTY},
        {zezuz_error(ErrorCategory::Unknown, "the host's storage is full for /a (return code 28)"), STATUS_DISK_FULL},
        {zezuz_error(ErrorCategory::Unknown, "the file is in use now"), STATUS_SHARING_VIOLATION},
        {zezuz_error(ErrorCategory::Unknown, "File is in use"), STATUS_UNSUCCESSFUL},
        {zezuz_error(ErrorCategory::Unknown, "sharing violation"), STATUS_SHARING_VIOLATION},
        {zezuz_error(ErrorCategory::Unknown, "something else"), STATUS_UNSUCCESSFUL},
        // Names no library, file or member can have.
        {zezuz_error(ErrorCategory::Unknown, "invalid ZID i member name 'TOOLONGNAME1'"), STATUS_OBJECT_NAME_INVALID},
        {zezuz_error(ErrorCategory::Unknown, "new source members require a friendly name with a source-type extension"),
         STATUS_OBJECT_NAME_INVALID},
        {zezuz_error(ErrorCategory::Unknown, "create source member failed with return code 1024: CPD0078: Value "
                                             "'9BAD' for parameter MBR not a valid name."),
         STATUS_OBJECT_NAME_INVALID},
        {zezuz_error(ErrorCategory::Unknown, "invalid ZID i session"), STATUS_UNSUCCESSFUL},
        // What the drive does not do in QSYS.
        {zezuz_error(ErrorCategory::Unknown, "QSYS libraries and containers cannot be created as directories"),
         STATUS_NOT_SUPPORTED},
        {zezuz_error(ErrorCategory::Unknown, "QSYS libraries, containers, and objects cannot be renamed"),
         STATUS_NOT_SUPPORTED},
        {zezuz_error(ErrorCategory::Unknown, "QSYS libraries, containers, and objects cannot be deleted"),
         STATUS_NOT_SUPPORTED},
        // Not a ZezuzError: classified from its text and I/O kind.
        {base::box<base::IoError>(base::IoErrorKind::PermissionDenied, "permission denied"), STATUS_ACCESS_DENIED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error->display());
        EXPECT_EQ(ntstatus_for_error(c.error), c.status);
    }
}

TEST(FailureStatusTest, ConflictLogsOnlyTheMappingRequest) {
    base::log::Capture capture;
    (void)ntstatus_for_error(zezuz_error(ErrorCategory::Conflict, "exists", ConflictKind::AlreadyExists));
    EXPECT_NE(capture.text().find("mapping ZID i IFS request error"), std::string::npos);
    EXPECT_EQ(capture.text().find("mapped filesystem error"), std::string::npos);
}

TEST(FailureStatusTest, ConcurrentConnectionLossesTellTheMountOnce) {
    std::atomic<int> notified{0};
    ConnectionLossReport report([&] { ++notified; });
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            EXPECT_EQ(status_for_failure(report, zezuz_error(ErrorCategory::Connection, "connection reset")),
                      STATUS_UNEXPECTED_NETWORK_ERROR);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(notified.load(), 1);
    EXPECT_TRUE(report.connection_lost());

    ConnectionLossReport untouched([&] { ++notified; });
    (void)status_for_failure(untouched, zezuz_error(ErrorCategory::RemotePath, "file not found"));
    EXPECT_FALSE(untouched.connection_lost());
    EXPECT_EQ(notified.load(), 1);
}

}  // namespace
}  // namespace voduzo::filesystem::errors
