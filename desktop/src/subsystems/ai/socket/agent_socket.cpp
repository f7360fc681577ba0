/*
 * Turns a session's replies into routed lines on the shared protocol output. Text is escaped
 * between line parts built once per socket, while other frames go through a JSON payload; JSON
 * values are made compact text and take the first path. The frame senders pass the negated hold
 * flag as the wake flag, so a held run queues up until hold_output(false) wakes the writer.
 */
#include "desktop/src/subsystems/ai/socket/agent_socket.hpp"

#include "desktop/src/subsystems/protocol/line_writer.hpp"

namespace quovanta::subsystems::ai::socket {

namespace json = mcp::json;
using base::async::Awaitable;

protocol::RelayMessage text_message(std::string text) {
    protocol::RelayMessage m;
    m.kind = protocol::FrameKind::Text;
    m.data = std::move(text);
    return m;
}

Awaitable<base::Result<void>> AgentSocket::send_frame(protocol::RelayMessage message) const {
    if (message.kind == protocol::FrameKind::Text) {
        std::string line;
        protocol::text_frame_line_into(line, frame_parts_, message.data);
        co_return co_await protocol::standard_output().write_line(std::move(line), false, !held_);
    }
    json::Value payload = protocol::frame_payload(message);
    co_return co_await protocol::send_message(target_, id_, std::move(payload), !held_);
}

// Only the change from held to released wakes the writer; a release without a hold does nothing.
void AgentSocket::hold_output(bool held) const {
    const bool released = held_ && !held;
    held_ = held;
    if (released) protocol::standard_output().wake();
}

// Deliberately a plain function, not a coroutine: the line and the hold flag are fixed before it
// returns, so the caller's text may go away before the result is awaited.
Awaitable<base::Result<void>> AgentSocket::send_text(std::string_view text) const {
    // The line is made now; the text is not held.
    std::string line;
    protocol::text_frame_line_into(line, frame_parts_, text);
    return protocol::standard_output().write_line(std::move(line), false, !held_);
}

bool AgentSocket::try_send_text(std::string_view text) const {
    // Made straight in the output queue's room (no line of its own to copy).
    return protocol::standard_output().try_write_text_frame_line(frame_parts_, text, !held_);
}

Awaitable<base::Result<void>> AgentSocket::send_json(const json::Value& value) const {
    protocol::RelayMessage message = text_message(json::write_compact(value));
    co_return co_await send_frame(std::move(message));
}

Awaitable<void> AgentSocket::send_closed() const {
    json::Value payload = json::object({{"action", "closed"}});
    (void)co_await protocol::send_message(target_, id_, std::move(payload));
}

}  // namespace quovanta::subsystems::ai::socket
