#pragma once
// What the supervisor tells the splash window (or the harness that stands
// in for it) about the start and stop of the subsystems: one record per
// step, a JSON object whose "kind" names the step.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quovanta::system {

struct LifecycleEvent {
    enum class Kind {
        Starting,            // subsystemCount
        SubsystemStarting,   // subsystemId
        SubsystemRunning,    // subsystemId, processId
        SubsystemOutput,     // subsystemId, message
        SubsystemFailed,     // subsystemId, message
        SubsystemStopping,   // subsystemId
        Running,
        Failed,              // message
        Stopping,
        SubsystemStopped,    // subsystemId
        Stopped,
    };
    Kind kind = Kind::Starting;
    std::string subsystem_id;
    std::uint64_t process_id = 0;
    std::uint64_t subsystem_count = 0;
    std::string message;

    // Compact JSON, "kind" first, then the kind's members in the order above.
    std::string to_json() const;
    friend bool operator==(const LifecycleEvent&, const LifecycleEvent&) = default;
};

// Where lifecycle events go (the shell's "system://lifecycle" to the splash
// window); none drops them.
using LifecycleSink = std::function<void(const LifecycleEvent&)>;

void emit_lifecycle(const LifecycleSink& sink, LifecycleEvent event);

}  // namespace quovanta::system
