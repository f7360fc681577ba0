#include "mount/src/debug_pipe/registry.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <vector>

namespace voduzo::debug_pipe::registry {

namespace json = boost::json;

namespace {

base::BoxedError general(std::string_view message) { return base::io_error(base::IoErrorKind::Other, std::string(message)); }

bool occupying(const DebugSessionEntry& entry) {
    return entry.phase != "terminal" || entry.resources_retained;
}

bool evictable(const DebugSessionEntry& entry) { return entry.phase == "terminal" && !entry.resources_retained; }

const json::value* member(const json::value& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    return value.get_object().if_contains(key);
}

bool retains_resources(const json::value& report) {
    const auto* recovery = member(report, "recovery");
    const auto* state = recovery ? member(*recovery, "state") : nullptr;
    if (!state || !state->is_string()) return false;
    const std::string_view text = state->get_string();
    return text == "nativeCleanupUnknown" || text == "guardQuarantined";
}

}  // namespace

DebugRegistry::DebugRegistry(base::async::Clock& clock, std::function<base::Result<std::string>()> ids)
    : clock_(clock), ids_(std::move(ids)) {}

SharedRegistry new_registry(base::async::Clock& clock) { return std::make_shared<DebugRegistry>(clock); }

void DebugRegistry::drop_expired(base::async::TimePoint now) {
    std::erase_if(entries_, [now](const auto& item) { return item.second.expiry && *item.second.expiry <= now; });
}

base::Result<std::string> DebugRegistry::register_session() {
    std::lock_guard lock(mutex_);
    drop_expired(clock_.now());
    const auto occupied = std::count_if(entries_.begin(), entries_.end(), [](const auto& item) { return occupying(item.second); });
    if (static_cast<std::size_t>(occupied) >= kCapacity)
        return std::unexpected(base::io_error(base::IoErrorKind::WouldBlock, std::string(kCapacityReached)));
    auto id = ids_();
    if (!id) return std::unexpected(id.error());
    entries_[*id] = DebugSessionEntry{};
    return std::move(*id);
}

base::Result<void> DebugRegistry::bind_cleanup_id(std::string_view id, std::string_view cleanup_id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(std::string(id));
    if (it == entries_.end()) return std::unexpected(general(kReceiptUnavailable));
    auto& entry = it->second;
    if (entry.cleanup_id || entry.phase != "active") return std::unexpected(general(kAlreadyBound));
    entry.cleanup_id = std::string(cleanup_id);
    ++entry.revision;
    return {};
}

void DebugRegistry::mark_cleaning(std::string_view id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(std::string(id));
    if (it == entries_.end() || it->second.phase != "active") return;
    auto& entry = it->second;
    entry.phase = "cleaning";
    entry.cleanup_state = "pending";
    entry.stop_requested = true;
    ++entry.revision;
}

bool DebugRegistry::report_acceptable(const DebugSessionEntry& entry, const std::optional<json::value>& report) const {
    if (!report) return false;
    if (json::serialize(*report).size() > kMaxReportBytes) return false;
    const auto* cleanup_id = member(*report, "cleanupId");
    if (cleanup_id && cleanup_id->is_string()) {
        if (!entry.cleanup_id || *entry.cleanup_id != std::string_view(cleanup_id->get_string())) return false;
    } else if (entry.cleanup_id) {
        return false;
    }
    const auto* status = member(*report, "status");
    if (!status || !status->is_string()) return false;
    const std::string_view text = status->get_string();
    return text == "unknown" || text == "incomplete" || text == "complete";
}

base::Result<bool> DebugRegistry::finish_session(std::string_view id, std::optional<json::value> report,
                                                 bool forwarding_failed, bool report_unavailable) {
    std::lock_guard lock(mutex_);
    const std::uint64_t sequence = ++finish_counter_;
    auto it = entries_.find(std::string(id));
    if (it == entries_.end()) return std::unexpected(general(kReceiptUnavailable));
    auto& entry = it->second;
    if (entry.phase == "terminal") return std::unexpected(general(kAlreadyFinal));

    if (!report_acceptable(entry, report)) report.reset();
    const std::string_view status = report ? std::string_view(report->get_object().at("status").get_string()) : "";
    if (status == "incomplete") entry.cleanup_state = "incomplete";
    else if (status == "complete" && !report_unavailable) entry.cleanup_state = "complete";
    else entry.cleanup_state = "unknown";

    entry.phase = "terminal";
    entry.stop_requested = true;
    entry.transport = forwarding_failed ? "failed" : "closed";
    report_unavailable = report_unavailable || !report;
    if (forwarding_failed || report_unavailable) {
        json::object failure;
        failure["category"] = "Connection";
        failure["code"] = report_unavailable ? "cleanup_report_unavailable" : "debug_transport_failed";
        failure["forwardingFailed"] = forwarding_failed;
        failure["reportUnavailable"] = report_unavailable;
        entry.host_failure = std::move(failure);
    } else {
        entry.host_failure.reset();
    }
    entry.resources_retained = report && retains_resources(*report);
    if (entry.resources_retained) entry.expiry.reset();
    else entry.expiry = clock_.now() + kReceiptLifetime;
    entry.report = std::move(report);
    entry.sequence = sequence;
    ++entry.revision;
    const bool complete = entry.cleanup_state == "complete";

    // At most kMaxEvictable finished receipts; the one that finished first goes.
    for (;;) {
        std::size_t count = 0;
        auto oldest = entries_.end();
        for (auto candidate = entries_.begin(); candidate != entries_.end(); ++candidate) {
            if (!evictable(candidate->second)) continue;
            ++count;
            if (oldest == entries_.end() || candidate->second.sequence < oldest->second.sequence) oldest = candidate;
        }
        if (count <= kMaxEvictable) break;
        entries_.erase(oldest);
    }
    return complete;
}

json::object DebugRegistry::session_status(const DebugGreeting& announced, std::string_view instance_id,
                                           std::string_view id) {
    auto refusal = [](std::string_view code) {
        json::object out;
        out["ok"] = false;
        out["code"] = code;
        return out;
    };
    if (instance_id != announced.instance_id) return refusal("instanceChanged");
    std::lock_guard lock(mutex_);
    auto it = entries_.find(std::string(id));
    if (it == entries_.end()) return refusal("sessionNotFound");
    const auto now = clock_.now();
    const auto& entry = it->second;
    if (entry.expiry && now >= *entry.expiry) {
        entries_.erase(it);
        return refusal("receiptExpired");
    }
    json::object out;
    out["ok"] = true;
    out["instanceId"] = announced.instance_id;
    out["debugSessionId"] = id;
    out["revision"] = entry.revision;
    out["phase"] = entry.phase;
    out["transport"] = entry.transport;
    out["stopRequested"] = entry.stop_requested;
    out["cleanupId"] = entry.cleanup_id ? json::value(*entry.cleanup_id) : json::value(nullptr);
    out["cleanupState"] = entry.cleanup_state;
    out["report"] = entry.report ? *entry.report : json::value(nullptr);
    out["hostFailure"] = entry.host_failure ? json::value(*entry.host_failure) : json::value(nullptr);
    out["resourcesRetained"] = entry.resources_retained;
    if (entry.expiry) {
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(*entry.expiry - now).count();
        out["expiresInSeconds"] = std::max<std::int64_t>(0, left);
    } else {
        out["expiresInSeconds"] = nullptr;
    }
    return out;
}

std::optional<DebugSessionEntry> DebugRegistry::entry(std::string_view id) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(std::string(id));
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

}  // namespace voduzo::debug_pipe::registry
