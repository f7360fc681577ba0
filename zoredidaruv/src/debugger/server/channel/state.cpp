#include "zoredidaruv/src/debugger/server/channel/state.hpp"

#include <limits>

namespace zoredidaruv::debugger::server::channel {

struct StateAccess {
    static std::mutex& mutex(const NativeChannelState& s) { return s.mutex_; }
    static NativeChannelStatus& status(NativeChannelState& s) { return s.status_; }
    static const NativeChannelStatus& status(const NativeChannelState& s) { return s.status_; }
    static std::optional<NativeReadFailure>& read_failure(NativeChannelState& s) { return s.read_failure_; }
    static const std::optional<NativeReadFailure>& read_failure(const NativeChannelState& s) { return s.read_failure_; }
    static bool& closing(NativeChannelState& s) { return s.closing_; }
    static bool closing(const NativeChannelState& s) { return s.closing_; }
    static bool& target_end_armed(NativeChannelState& s) { return s.target_end_armed_; }
    static bool& cleanup_release_granted(NativeChannelState& s) { return s.cleanup_release_granted_; }
    static bool cleanup_release_granted(const NativeChannelState& s) { return s.cleanup_release_granted_; }
    static bool& locals_receipt_pending(NativeChannelState& s) { return s.locals_receipt_pending_; }
};

namespace {

using A = StateAccess;

ZezuzError not_admitted() { return unsupported_error("native request is not admitted in this phase"); }

// The rule of kinds 5 and 6: an attach being closed whose cleanup release
// was granted, before any release or end.
bool cleanup_phase(NativeChannelState& s) {
    const auto& st = A::status(s);
    return A::closing(s) && st.external_target && st.start_written && A::cleanup_release_granted(s) &&
           !st.configuration_release_admitted && !st.halt_release_admitted && !st.target_end_admitted &&
           !st.end_debug_admitted;
}

std::string_view failure_reason(std::string_view stage, const std::optional<NativeReadFailure::Header>& header,
                                std::uint64_t payload_limit, const ZezuzError& error) {
    if (header && (header->payload_bytes < 0 || static_cast<std::uint64_t>(header->payload_bytes) > payload_limit))
        return "invalidPayloadLength";
    // A read the channel's own stop ended is a stop, not a failure of the transport.
    if (stage == kFrameStage && error.category() == zezuz::ErrorCategory::Connection &&
        error.display() == kCancelledText)
        return kChannelStoppedReason;
    if (stage == kFrameStage) return "transportRead";
    const std::string text = error.display();
    if (text == "invalid debugger source line range") return "invalidSourceRange";
    if (text == "invalid compiled Unicode source text") return "invalidSourceUnicode";
    return "malformedEvent";
}

}  // namespace

SharedChannelState make_channel_state() { return std::make_shared<NativeChannelState>(); }

Result<void> require_external_target_policy(NativeChannelState& state) {
    std::lock_guard lock(A::mutex(state));
    auto& st = A::status(state);
    if (st.start_admitted || A::target_end_armed(state) || st.authority_lost || A::closing(state))
        return std::unexpected(unsupported_error("external target policy must precede native startup"));
    st.external_target = true;
    return {};
}

void set_channel_flag(NativeChannelState& state) {
    std::lock_guard lock(A::mutex(state));
    A::closing(state) = true;
}

void mark_authority_lost(NativeChannelState& state) {
    std::lock_guard lock(A::mutex(state));
    A::status(state).authority_lost = true;
    A::target_end_armed(state) = false;
    A::locals_receipt_pending(state) = false;
}

void arm_target_end(NativeChannelState& state) {
    std::lock_guard lock(A::mutex(state));
    const auto& st = A::status(state);
    if (!st.external_target && st.start_written && !st.authority_lost && !st.target_end_admitted)
        A::target_end_armed(state) = true;
}

Result<void> grant_cleanup_release(NativeChannelState& state) {
    std::lock_guard lock(A::mutex(state));
    const auto& st = A::status(state);
    if (!st.external_target || !st.start_written || A::closing(state) || st.authority_lost ||
        st.configuration_release_admitted || st.end_debug_admitted)
        return std::unexpected(unsupported_error("initial Attach halt cannot grant cleanup release"));
    A::cleanup_release_granted(state) = true;
    return {};
}

Result<void> admit_request(NativeChannelState& state, CommandKind kind) {
    std::lock_guard lock(A::mutex(state));
    auto& st = A::status(state);
    if (st.authority_lost) return std::unexpected(protocol_error("native channel authority was lost"));
    const bool open = !A::closing(state);
    switch (kind) {
        case CommandKind::Start:
            if (!open || st.start_admitted) return std::unexpected(not_admitted());
            st.start_admitted = true;
            return {};
        case CommandKind::ConfigurationRelease:
            if (!open || !st.start_written || st.configuration_release_admitted) return std::unexpected(not_admitted());
            st.configuration_release_admitted = true;
            return {};
        case CommandKind::Inspection:
            if (!open || !st.start_written || st.target_end_admitted) return std::unexpected(not_admitted());
            return {};
        case CommandKind::VariableChange:
            if (!open || !st.configuration_release_written || st.target_end_admitted)
                return std::unexpected(not_admitted());
            if (st.variable_change_sequence == std::numeric_limits<std::uint64_t>::max())
                return std::unexpected(protocol_error("variable change sequence exhausted"));
            ++st.variable_change_sequence;
            return {};
        case CommandKind::ExecutionControl:
            if (!open || !st.configuration_release_written || st.target_end_admitted)
                return std::unexpected(not_admitted());
            return {};
        case CommandKind::CleanupBreakpointRemoval:
            if (!cleanup_phase(state)) return std::unexpected(not_admitted());
            return {};
        case CommandKind::HaltRelease:
            if (!cleanup_phase(state)) return std::unexpected(not_admitted());
            st.halt_release_admitted = true;
            return {};
        case CommandKind::TargetEnd:
            if (st.external_target || !A::target_end_armed(state) || st.target_end_admitted)
                return std::unexpected(not_admitted());
            A::target_end_armed(state) = false;
            st.target_end_admitted = true;
            return {};
        case CommandKind::EndDebug:
            if (st.end_debug_admitted) return std::unexpected(not_admitted());
            st.end_debug_admitted = true;
            return {};
    }
    return std::unexpected(not_admitted());
}

void record_written_request(NativeChannelState& state, CommandKind kind) {
    std::lock_guard lock(A::mutex(state));
    auto& st = A::status(state);
    switch (kind) {
        case CommandKind::Start:
            st.start_written = true;
            break;
        case CommandKind::ConfigurationRelease:
            st.configuration_release_written = true;
            break;
        case CommandKind::VariableChange:
            ++st.written_variable_changes;
            break;
        case CommandKind::HaltRelease:
            st.halt_release_written = true;
            break;
        default:
            break;
    }
}

Result<void> begin_locals_receipt(NativeChannelState& state) {
    std::lock_guard lock(A::mutex(state));
    if (A::status(state).authority_lost || A::locals_receipt_pending(state))
        return std::unexpected(protocol_error("native locals receipt is already pending or lost"));
    A::locals_receipt_pending(state) = true;
    return {};
}

bool take_locals_allowance(NativeChannelState& state) {
    std::lock_guard lock(A::mutex(state));
    const bool granted = A::locals_receipt_pending(state) && !A::status(state).authority_lost;
    A::locals_receipt_pending(state) = false;
    return granted;
}

bool launch_start_admitted(const NativeChannelState& state) {
    std::lock_guard lock(A::mutex(state));
    const auto& st = A::status(state);
    return st.start_admitted && !st.external_target;
}

bool attach_cleanup_release_available(const NativeChannelState& state) {
    std::lock_guard lock(A::mutex(state));
    const auto& st = A::status(state);
    return st.external_target && A::cleanup_release_granted(state) && !st.configuration_release_admitted &&
           !st.halt_release_admitted && !st.end_debug_admitted && !st.authority_lost;
}

bool halt_release_written(const NativeChannelState& state) {
    std::lock_guard lock(A::mutex(state));
    return A::status(state).halt_release_written;
}

bool is_closing(const NativeChannelState& state) {
    std::lock_guard lock(A::mutex(state));
    return A::closing(state);
}

NativeChannelStatus read_channel_status(const NativeChannelState& state) {
    std::lock_guard lock(A::mutex(state));
    return A::status(state);
}

void record_read_failure(NativeChannelState& state, std::string_view stage,
                         std::optional<NativeReadFailure::Header> header, std::uint64_t payload_limit,
                         const ZezuzError& error) {
    NativeReadFailure failure{.stage = std::string(stage),
                              .reason = std::string(failure_reason(stage, header, payload_limit, error)),
                              .payload_limit = payload_limit,
                              .header = header};
    std::lock_guard lock(A::mutex(state));
    auto& recorded = A::read_failure(state);
    if (!recorded) recorded = std::move(failure);
}

std::optional<NativeReadFailure> read_failure(const NativeChannelState& state) {
    std::lock_guard lock(A::mutex(state));
    return A::read_failure(state);
}

std::optional<boost::json::object> read_failure_diagnostics(const NativeChannelState& state) {
    auto failure = read_failure(state);
    if (!failure) return std::nullopt;
    boost::json::object out;
    out["nativeReadStage"] = failure->stage;
    out["nativeReadReason"] = failure->reason;
    out["nativeReadPayloadLimit"] = failure->payload_limit;
    if (failure->header) {
        out["nativeReadOpcode"] = failure->header->operation_code;
        out["nativeReadPayloadBytes"] = failure->header->payload_bytes;
    }
    return out;
}

}  // namespace zoredidaruv::debugger::server::channel
