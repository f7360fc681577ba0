#pragma once
// The phase record of one native debug session: which native requests the
// debug server may receive now, by the session's phase (nothing sent yet,
// start admitted, start written, first control written, closing, cleanup)
// and by whether the job was launched or only attached to; two counters of
// variable changes; the one-shot allowance of a large locals reply; and the
// first read failure of the channel.
//
// Shared by the DAP session, the session owner and its start-up, the
// runtime and the channel's two tasks. Every operation takes the one lock,
// does its work and lets go before it returns: none waits or calls out while
// holding it, so it never nests with another lock. (The session's
// termination record is locked before this one, never after.)

#include "zoredidaruv/src/debugger/mod.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zoredidaruv::debugger::server::channel {

// What a native request does, which selects its admission rule.
enum class CommandKind : std::uint8_t {
    Start = 0,                     // the start request (501)
    ConfigurationRelease = 1,      // the first release of a started program
    Inspection = 2,                // reads of views, sources, breakpoints, stack, threads, locals
    VariableChange = 3,            // a write to a variable (515)
    ExecutionControl = 4,          // continue, step, halt
    CleanupBreakpointRemoval = 5,  // a breakpoint removed by the cleanup of an attach
    HaltRelease = 6,               // the cleanup's release of an attached job's halt
    TargetEnd = 7,                 // the end of a launched target (520)
    EndDebug = 8,                  // the end of the debug session (502)
};

inline constexpr std::uint8_t kCommandKinds = 9;

// The first read failure of a channel, as start-up diagnostics report it.
struct NativeReadFailure {
    struct Header {
        std::int32_t operation_code = 0;
        std::int32_t payload_bytes = 0;
    };
    std::string stage;  // "frame" or "eventDecode"
    // "invalidPayloadLength", "transportRead", "channelStopped", "invalidSourceRange",
    // "invalidSourceUnicode", "malformedEvent"
    std::string reason;
    std::uint64_t payload_limit = 0;
    std::optional<Header> header;
};

struct NativeChannelStatus {
    std::uint64_t variable_change_sequence = 0;
    std::uint64_t written_variable_changes = 0;
    bool external_target = false;
    bool start_admitted = false;
    bool start_written = false;
    bool configuration_release_admitted = false;
    bool configuration_release_written = false;
    bool halt_release_admitted = false;
    bool halt_release_written = false;
    bool target_end_admitted = false;
    bool end_debug_admitted = false;
    bool authority_lost = false;
    friend bool operator==(const NativeChannelStatus&, const NativeChannelStatus&) = default;
};

class NativeChannelState {
public:
    NativeChannelState() = default;
    NativeChannelState(const NativeChannelState&) = delete;
    NativeChannelState& operator=(const NativeChannelState&) = delete;

private:
    friend struct StateAccess;
    mutable std::mutex mutex_;
    NativeChannelStatus status_;
    std::optional<NativeReadFailure> read_failure_;
    bool closing_ = false;
    bool target_end_armed_ = false;
    bool cleanup_release_granted_ = false;
    bool locals_receipt_pending_ = false;
};

using SharedChannelState = std::shared_ptr<NativeChannelState>;

SharedChannelState make_channel_state();

// The job is an external target (an attach): refused with Unsupported
// "external target policy must precede native startup" once the start was
// admitted, the target end armed, the authority lost or closing begun.
Result<void> require_external_target_policy(NativeChannelState& state);
// The session owner has begun to end the session. Idempotent.
void set_channel_flag(NativeChannelState& state);
// The channel can no longer be trusted to carry requests.
void mark_authority_lost(NativeChannelState& state);
// After a launch's start was written: lets the target end be admitted once.
void arm_target_end(NativeChannelState& state);
// At the initial stop of an attach: lets the cleanup remove breakpoints and
// release the halt once closing begins. Unsupported "initial Attach halt
// cannot grant cleanup release" outside that condition.
Result<void> grant_cleanup_release(NativeChannelState& state);

// The admission rule of a command kind, and its effect when admitted.
Result<void> admit_request(NativeChannelState& state, CommandKind kind);
// The effect of a request written completely.
void record_written_request(NativeChannelState& state, CommandKind kind);
// Before a request for the large locals reply is written: Protocol "native
// locals receipt is already pending or lost" while one is pending or after
// the authority was lost.
Result<void> begin_locals_receipt(NativeChannelState& state);
// Asked by the reader for a bulk-locals frame: whether the allowance is
// granted; consumed either way.
bool take_locals_allowance(NativeChannelState& state);

// A launch's start request was admitted (the target job belongs to the session).
bool launch_start_admitted(const NativeChannelState& state);
// An attach whose halt may still be released by its cleanup: the release was
// granted and no configuration release, halt release or end was admitted,
// and the authority holds.
bool attach_cleanup_release_available(const NativeChannelState& state);
// The cleanup's halt release was written.
bool halt_release_written(const NativeChannelState& state);
bool is_closing(const NativeChannelState& state);
NativeChannelStatus read_channel_status(const NativeChannelState& state);

inline constexpr std::string_view kFrameStage = "frame";
// The reason of a read that the channel's stop signal ended.
inline constexpr std::string_view kChannelStoppedReason = "channelStopped";
inline constexpr std::string_view kEventDecodeStage = "eventDecode";

// Records the first read failure; later ones never replace it.
void record_read_failure(NativeChannelState& state, std::string_view stage,
                         std::optional<NativeReadFailure::Header> header, std::uint64_t payload_limit,
                         const ZezuzError& error);
std::optional<NativeReadFailure> read_failure(const NativeChannelState& state);
// {nativeReadStage, nativeReadReason, nativeReadPayloadLimit[, nativeReadOpcode,
// nativeReadPayloadBytes]}, or nothing when no failure was recorded.
std::optional<boost::json::object> read_failure_diagnostics(const NativeChannelState& state);

}  // namespace zoredidaruv::debugger::server::channel
