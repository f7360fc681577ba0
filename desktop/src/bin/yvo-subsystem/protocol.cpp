#include "desktop/src/bin/yvo-subsystem/protocol.hpp"

#include "desktop/src/subsystems/protocol/line_writer.hpp"
#include "desktop/src/subsystems/protocol/relay.hpp"

#include "base/json/members.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"

namespace quovanta::yvo_subsystem {

namespace json = mcp::json;

namespace {
constexpr const char* kMainLog = "yvo_subsystem";
constexpr const char* kProtocolLog = "yvo_subsystem::protocol";
}  // namespace

std::expected<std::string, std::string> read_subsystem_command(const json::Value& value) {
    if (value.is_object()) {
        // A repeated member keeps its last occurrence (the reader holds it so).
        const auto* event = value.get("event");
        if (!event) return std::unexpected(std::string("missing field `event`"));
        if (!event->is_string()) return std::unexpected("invalid type: " + json::describe(*event) + ", expected a string");
        return event->as_string();
    }
    if (value.is_array()) {
        const auto& a = value.as_array();
        if (a.size() != 1)
            return std::unexpected("invalid length " + std::to_string(a.size()) + ", expected struct SubsystemCommand with 1 element");
        if (!a[0].is_string()) return std::unexpected("invalid type: " + json::describe(a[0]) + ", expected a string");
        return a[0].as_string();
    }
    return std::unexpected("invalid type: " + json::describe(value) + ", expected struct SubsystemCommand");
}

ControlAction read_control_line(std::string_view line, subsystems::protocol::PendingRouteTable& routes) {
    subsystems::protocol::RouteRun run(routes);
    return read_control_line(line, run);
}

ControlAction read_control_line(std::string_view line, subsystems::protocol::RouteRun& run, bool utf8_checked) {
    // A text frame routed to a page, as the supervisor writes it: taken in
    // one look (its literals checked, the text decoded in the same pass for
    // the page), nothing else read.
    if (auto frame = subsystems::protocol::routed_text_frame_line(line, run.text_room())) {
        run.add_with_text(frame->id, frame->source, frame->payload);
        return ControlAction::Nothing;
    }
    if (line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) return ControlAction::Nothing;
    // A routed message goes into its route by three of its members, its
    // payload as it came: checked as strictly as the reader below checks
    // it, nothing is built. A line that reader reads otherwise (a number it
    // holds in another form) takes the way below.
    {
        thread_local base::json::ObjectMembers members;  // its buffers kept from line to line
        const base::json::ReadOptions checks{.max_bytes = line.size() + 1, .max_depth = 127,
                                             .duplicate_keys = base::json::DuplicateKeys::KeepLast};
        if (members.read(line, checks) && members.is_object() && !members.has_infinite_number() &&
            members.string("event") == "message") {
            run.add(members);
            return ControlAction::Nothing;
        }
    }
    if (!utf8_checked && !base::json::is_valid_utf8(line)) {
        QV_WARN(kMainLog, "control line dropped: not valid UTF-8");
        return ControlAction::Nothing;
    }
    // Whatever this line does comes after the payloads read before it.
    run.flush();
    auto& routes = run.table();
    auto value = json::read(line, json::ReadOptions{.max_bytes = line.size() + 1, .max_depth = 127});
    if (!value) {
        QV_WARN(kMainLog, "ignored invalid subsystem JSON", {"error", value.error()});
        return ControlAction::Nothing;
    }
    if (value->is_object()) {
        const auto* event = value->get("event");
        if (event && event->is_string() &&
            (event->as_string() == "message" || event->as_string() == "message-error" ||
             event->as_string() == "subsystem-unavailable")) {
            routes.route_incoming(std::move(*value));
            return ControlAction::Nothing;
        }
    }
    auto command = read_subsystem_command(*value);
    if (!command) {
        QV_WARN(kMainLog, "ignored invalid subsystem command", {"error", command.error()});
        return ControlAction::Nothing;
    }
    QV_INFO(kMainLog, "YVO subsystem control message", {"direction", "received"}, {"peer", "subsystem-host"},
            {"message_type", *command});
    if (*command == "stop") return ControlAction::Stop;
    QV_DEBUG(kMainLog, "ignored subsystem command", {"event", *command});
    return ControlAction::Nothing;
}

base::async::Awaitable<base::Result<void>> write_event_line(json::Value event) {
    const auto* name = event.get("event");
    QV_INFO(kProtocolLog, "YVO subsystem control message", {"direction", "sent"}, {"peer", "subsystem-host"},
            {"message_type", name && name->is_string() ? name->as_string() : std::string("unknown")});
    co_return co_await subsystems::protocol::write_event_line(event);
}

base::async::Awaitable<base::Result<void>> write_error_event(std::string message) {
    json::Object o;
    o.set("event", "error");
    o.set("fatal", true);
    o.set("message", std::move(message));
    json::Value event(std::move(o));
    co_return co_await write_event_line(std::move(event));
}

}  // namespace quovanta::yvo_subsystem
