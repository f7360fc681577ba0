#pragma once
// A session's connection to its agent page. The page's WebSocket ends at the
// environment manager; its messages reach the session through the control
// loop, and the session answers with routed messages on standard output,
// addressed to the subsystem and relay id of the connection's `open`:
// {"action":"frame","frame":...} per message and {"action":"closed"} at the
// end.

#include "desktop/src/subsystems/protocol/line_writer.hpp"
#include "desktop/src/subsystems/protocol/relay.hpp"

#include "base/async/core.hpp"
#include "base/error.hpp"
#include "product-mcp/src/json/value.hpp"

#include <string>

namespace quovanta::subsystems::ai::socket {

// The relay's frame as a message (the one conversion both programs use).
using protocol::frame_to_message;

class AgentSocket {
public:
    AgentSocket(std::string target, std::string id)
        : target_(std::move(target)), id_(std::move(id)), frame_parts_(protocol::text_frame_line_parts(target_, id_)) {}

    const std::string& target() const { return target_; }
    const std::string& id() const { return id_; }

    // One routed `frame`; the write's error when standard output has failed.
    base::async::Awaitable<base::Result<void>> send_frame(protocol::RelayMessage message) const;
    // A text message (its line is made at the call).
    base::async::Awaitable<base::Result<void>> send_text(std::string_view text) const;
    // send_text when the protocol output has room now (false, nothing sent,
    // otherwise): no wait and no trip through the scheduler.
    bool try_send_text(std::string_view text) const;
    // The value as compact JSON (members sorted) in a text message.
    base::async::Awaitable<base::Result<void>> send_json(const mcp::json::Value& value) const;
    // {"action":"closed"}; a failed write is ignored.
    base::async::Awaitable<void> send_closed() const;

    // While held, messages are queued on the protocol output without waking
    // its writer, so that a run of them leaves in one write; the release
    // wakes it.
    void hold_output(bool held) const;

private:
    std::string target_;
    std::string id_;
    // The fixed parts of this socket's text frame lines.
    protocol::TextFrameLineParts frame_parts_;
    mutable bool held_ = false;
};

// Holds the socket's output while its owner has more to send at once (a run
// of lines): hold() starts holding, release() lets go (what was queued leaves
// in one write), and so does the end of the scope, however it ends.
class HeldOutput {
public:
    explicit HeldOutput(const AgentSocket& socket) : socket_(socket) {}
    ~HeldOutput() { release(); }
    HeldOutput(const HeldOutput&) = delete;
    HeldOutput& operator=(const HeldOutput&) = delete;

    void hold() {
        if (held_) return;
        held_ = true;
        socket_.hold_output(true);
    }
    void release() {
        if (!held_) return;
        held_ = false;
        socket_.hold_output(false);
    }

private:
    const AgentSocket& socket_;
    bool held_ = false;
};

protocol::RelayMessage text_message(std::string text);

}  // namespace quovanta::subsystems::ai::socket
