/*
 * Writes lifecycle events as JSON text and hands them to a sink. The kind alone decides which
 * fields of an event are written, so a field set for another kind is silently left out.
 */
#include "desktop/src/system/subsystem/lifecycle.hpp"

#include "product-mcp/src/json/value.hpp"

namespace quovanta::system {

namespace {

const char* kind_name(LifecycleEvent::Kind k) {
    using K = LifecycleEvent::Kind;
    // Without a default case, compilers can warn when a new kind has no name here; the fallback
    // below serves values outside the enumeration.
    switch (k) {
        case K::Starting: return "starting";
        case K::SubsystemStarting: return "subsystemStarting";
        case K::SubsystemRunning: return "subsystemRunning";
        case K::SubsystemOutput: return "subsystemOutput";
        case K::SubsystemFailed: return "subsystemFailed";
        case K::SubsystemStopping: return "subsystemStopping";
        case K::Running: return "running";
        case K::Failed: return "failed";
        case K::Stopping: return "stopping";
        case K::SubsystemStopped: return "subsystemStopped";
        case K::Stopped: return "stopped";
    }
    return "unknown";
}

}  // namespace

std::string LifecycleEvent::to_json() const {
    using K = Kind;
    std::string out = "{\"kind\":";
    mcp::json::append_string(out, kind_name(kind));
    // The key is copied as it is, so it must need no escaping; the value goes through
    // append_string.
    auto text = [&](const char* key, const std::string& value) {
        out += ",\"";
        out += key;
        out += "\":";
        mcp::json::append_string(out, value);
    };
    // Each member brings its own leading comma, which works because "kind" is already written.
    // Running with id "yvo" and process 42 gives
    // {"kind":"subsystemRunning","subsystemId":"yvo","processId":42}.
    switch (kind) {
        case K::Starting:
            out += ",\"subsystemCount\":" + std::to_string(subsystem_count);
            break;
        case K::SubsystemRunning:
            text("subsystemId", subsystem_id);
            out += ",\"processId\":" + std::to_string(process_id);
            break;
        case K::SubsystemOutput:
        case K::SubsystemFailed:
            text("subsystemId", subsystem_id);
            text("message", message);
            break;
        case K::SubsystemStarting:
        case K::SubsystemStopping:
        case K::SubsystemStopped:
            text("subsystemId", subsystem_id);
            break;
        case K::Failed:
            text("message", message);
            break;
        case K::Running:
        case K::Stopping:
        case K::Stopped:
            break;
    }
    out += "}";
    return out;
}

void emit_lifecycle(const LifecycleSink& sink, LifecycleEvent event) {
    // Calling an empty std::function would throw, hence the test. The sink runs on the caller's
    // thread, before this returns.
    if (sink) sink(event);
}

}  // namespace quovanta::system
