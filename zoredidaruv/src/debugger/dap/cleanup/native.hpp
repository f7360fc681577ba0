#pragma once
// What a debug session did on the host and what it left there. While the
// session runs, its start-up, runtime and finish record each fact as it
// becomes known (the program started, the debug server's session exists,
// the target job ended and was proven gone, ...); at the end the record and
// a snapshot of the native channel become the session's one cleanup
// report, a JSON object in which every fact that was not established is an
// issue and any issue makes the report "unknown".
//
// The record is shared by the DAP session and its native owner; every
// operation holds its lock for its whole length and waits for nothing.

#include "zoredidaruv/src/debugger/server/channel/state.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zoredidaruv::debugger::dap::cleanup::native {

// The facts, all false or absent at creation; flags never turn false again.
struct CleanupFacts {
    std::optional<std::uint64_t> tracked_variable_change;
    std::optional<std::string> target_job;
    std::optional<boost::json::value> recovery;
    std::optional<boost::json::value> work_failure;
    std::optional<std::string> variable_change_outcome;
    bool unverified_earlier = false;
    bool native_start_began = false;
    bool debug_server_session_created = false;
    bool preparation_created = false;
    bool preparation_cleanup_verified = false;
    bool invocation_completed = false;
    bool target_terminated = false;
    bool target_reclaim_verified = false;
    bool end_debug_acknowledged = false;
    bool debug_server_session_release_verified = false;
};

class NativeCleanupRecord {
public:
    // The first failure stays.
    void store_work_failure(boost::json::value failure);
    void store_target_job(std::string job);
    // Start-up reached the debug server (the hub accepted the session).
    void record_debug_server_start();
    // Start-up preparation created host resources that need cleaning.
    void record_preparation_start();
    void record_preparation_cleanup();
    void record_invocation_end(bool ended);
    // The host acknowledged the end of the debug session.
    void record_end_debug_acknowledged();
    // The last stays.
    void store_recovery(boost::json::value recovery);
    void record_session_release_verified();
    void record_target_reclaimed();
    // Tracks `number` unless a tracked change still lacks its outcome.
    void track_variable_change(std::uint64_t number);
    void record_variable_change_outcome(std::uint64_t number, bool acknowledged, bool native_error);

    CleanupFacts snapshot() const;

private:
    mutable std::mutex lock_;
    CleanupFacts facts_;
};

using NativeCleanupReport = std::shared_ptr<NativeCleanupRecord>;
inline NativeCleanupReport new_cleanup_report() { return std::make_shared<NativeCleanupRecord>(); }

using server::channel::NativeChannelStatus;

enum class ReportState : std::uint8_t { Complete = 0, Unknown = 2 };

// The report of the facts recorded so far (the record is not changed).
std::pair<boost::json::object, ReportState> build_cleanup_report(const NativeCleanupRecord& record,
                                                                 std::string_view cleanup_id, std::string_view trigger,
                                                                 const NativeChannelStatus& status,
                                                                 bool controller_lost);

}  // namespace zoredidaruv::debugger::dap::cleanup::native
