#pragma once
// The environment of a session: set the library list, the current library
// and the current schema with fixed statements, read the whole environment
// back, verify it against the request and publish it as an immutable
// snapshot with a new revision. Every statement is one step with a receipt;
// a failed set-up reports the stage it stopped in and every receipt, and
// leaves the session without an environment.

#include "DEVORO/database/src/sql/environment/readback.hpp"
#include "DEVORO/database/src/sql/receipt/receipt.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace devoro::sql {

// The receipt of one environment statement.
using SqlEnvironmentStep = SqlStepReceipt;

struct SqlEnvironmentReport {
    std::vector<SqlEnvironmentStep> steps;
    bool close_required = false;
};

// The source of a failed set-up's error: where it stopped and the receipts.
class SqlEnvironmentFailure final : public base::Error {
public:
    SqlEnvironmentFailure(std::string stage, SqlEnvironmentReport report, ZezuzError cause)
        : stage_(std::move(stage)), report_(std::move(report)), cause_(std::move(cause)) {}
    const std::string& stage() const { return stage_; }
    const SqlEnvironmentReport& report() const { return report_; }
    // For a caller that closes the session afterwards.
    std::optional<SqlCloseReport> close;
    std::string display() const override;
    std::string debug() const override;
    const base::Error* source() const override { return &cause_; }

private:
    std::string stage_;
    SqlEnvironmentReport report_;
    ZezuzError cause_;
};

// The environment failure an error carries, if any.
const SqlEnvironmentFailure* environment_failure_of(const ZezuzError& error);

}  // namespace devoro::sql

namespace devoro::sql::environment {

using SnapshotPtr = std::shared_ptr<SqlEnvironmentSnapshot>;

// Stage labels of the steps.
inline constexpr std::string_view kLibraryListStage = "library_list";
inline constexpr std::string_view kDefaultSchemaStage = "default_schema";
inline constexpr std::string_view kSchemaReadbackStage = "readback_schema";
inline constexpr std::string_view kLibrariesReadbackStage = "readback_libraries";
inline constexpr std::string_view kVerifyStage = "verify";
inline constexpr std::size_t kLibraryReadbackRows = 512;

// Sets what `settings` asks (none: reads back only), verifies and publishes.
boost::asio::awaitable<Result<SnapshotPtr>> apply_environment(SqlSession& session,
                                                              std::optional<SqlEnvironmentSettings> settings);
// Reads back and republishes the environment of an aligned idle session.
boost::asio::awaitable<Result<SnapshotPtr>> refresh_environment(SqlSession& session);

// {"closeRequired", "steps"}.
boost::json::object report_to_json(const SqlEnvironmentReport& report);

}  // namespace devoro::sql::environment
