#pragma once
// The mount's registry of debug sessions and their cleanup receipts.
//
// At most four sessions occupy a place at once: a running or cleaning one, or
// a finished one whose host still keeps resources. A finished entry stays as
// a receipt for an hour (or for the life of the process while the host keeps
// resources), so an editor that lost its connection can still learn how the
// cleanup ended through the debug-status pipe. At most 64 finished,
// evictable receipts are kept; the one that finished first goes first.
//
// One lock guards everything; operations never wait while holding it. Time is
// the given clock's (injectable in tests).

#include "mount/src/debug_pipe/greeting.hpp"

#include "base/async/clock.hpp"
#include "base/error.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace voduzo::debug_pipe::registry {

inline constexpr std::size_t kCapacity = 4;
inline constexpr std::size_t kMaxEvictable = 64;
inline constexpr std::size_t kMaxReportBytes = 16384;
inline constexpr auto kReceiptLifetime = std::chrono::seconds(3600);

inline constexpr std::string_view kRegistryUnavailable = "Debug registry unavailable";
inline constexpr std::string_view kCapacityReached = "Debug session capacity reached";
inline constexpr std::string_view kReceiptUnavailable = "Debug receipt unavailable";
inline constexpr std::string_view kAlreadyBound = "Debug receipt already bound";
inline constexpr std::string_view kAlreadyFinal = "Debug receipt already final";

struct DebugSessionEntry {
    std::optional<std::string> cleanup_id;
    std::optional<base::async::TimePoint> expiry;
    std::optional<boost::json::value> report;
    std::optional<boost::json::object> host_failure;
    std::string_view phase = "active";          // active, cleaning, terminal
    std::string_view transport = "connected";   // connected, closed, failed
    std::string_view cleanup_state = "notRequested";  // notRequested, pending, complete, incomplete, unknown
    std::uint64_t revision = 1;
    std::uint64_t sequence = 0;
    bool stop_requested = false;
    bool resources_retained = false;
};

class DebugRegistry {
public:
    // `ids` draws new debug session ids (new_token by default).
    explicit DebugRegistry(base::async::Clock& clock = base::async::steady_clock(),
                           std::function<base::Result<std::string>()> ids = new_token);

    base::Result<std::string> register_session();
    base::Result<void> bind_cleanup_id(std::string_view id, std::string_view cleanup_id);
    void mark_cleaning(std::string_view id);
    // Whether the cleanup is complete.
    base::Result<bool> finish_session(std::string_view id, std::optional<boost::json::value> report,
                                      bool forwarding_failed, bool report_unavailable);
    // The status object (keys in ascending byte order when written sorted).
    boost::json::object session_status(const DebugGreeting& announced, std::string_view instance_id,
                                       std::string_view id);

    // A copy of an entry (tests and diagnostics).
    std::optional<DebugSessionEntry> entry(std::string_view id) const;

private:
    void drop_expired(base::async::TimePoint now);
    bool report_acceptable(const DebugSessionEntry& entry, const std::optional<boost::json::value>& report) const;

    base::async::Clock& clock_;
    std::function<base::Result<std::string>()> ids_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, DebugSessionEntry> entries_;
    std::uint64_t finish_counter_ = 0;
};

using SharedRegistry = std::shared_ptr<DebugRegistry>;
SharedRegistry new_registry(base::async::Clock& clock = base::async::steady_clock());

}  // namespace voduzo::debug_pipe::registry
