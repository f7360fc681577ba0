#pragma once
// One upgraded WebSocket connection and the tasks every connection body
// runs beside itself: the reader (socket messages into the body's event
// queue, one at a time, so a fast page cannot outrun a slow body) and the
// forwarder (the outgoing queue onto the socket, in order). All of them run
// on the body's strand: the stream is touched by one of them at a time.
//
// The WebSocket layer checks what RFC 6455 asks (masking, control frames
// whole and short, UTF-8 of text messages: 1007, the message bound: 1009)
// and answers pings itself.

#include "desktop/src/subsystems/protocol/pending_routes.hpp"
#include "desktop/src/subsystems/yvo/server/http/router.hpp"
#include "desktop/src/subsystems/yvo/server/ws/held_writes.hpp"
#include "desktop/src/subsystems/yvo/server/ws/registries.hpp"

#include "base/async/channel.hpp"
#include "base/async/semaphore.hpp"

#include <boost/beast/websocket.hpp>

#include <memory>
#include <optional>
#include <string>

namespace quovanta::yvo::ws {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using base::async::Awaitable;

// The stream is built without the per-message compression extension: the
// server never offers or accepts it (a peer's offer goes unanswered, as it
// did with the extension compiled in and not enabled), and its code was a
// large share of what the WebSocket layer compiled.
struct Socket : std::enable_shared_from_this<Socket> {
    explicit Socket(beast::tcp_stream&& stream) : ws(std::move(stream)) {}
    websocket::stream<HeldWrites, false> ws;
    // The server's clock, and how long a close that the server starts waits
    // for the peer's answer.
    base::async::Clock* clock = nullptr;
    base::async::Duration close_wait = base::async::Duration::max();
    // The connection's place among the server's connections (and its
    // user's), held while the WebSocket lives.
    std::shared_ptr<void> connection_place;
};

// Takes the upgrade: the message bound, the subprotocol answer, the
// handshake within the server's budget. None when it did not complete.
Awaitable<std::shared_ptr<Socket>> accept_socket(http::Context& ctx, beast::tcp_stream& stream, std::size_t max_message);

// What reaches a connection body.
struct BodyEvent {
    enum class Kind {
        Text,
        Binary,
        Ping,
        Pong,
        Closed,     // the peer's close frame
        Ended,      // the stream ended without one
        ReadError,  // data: the error
        Shutdown,   // the connection's shutdown signal fired or was dropped
        Routed,     // a routed reply (agent relay)
        RouteEnded, // the pending route's queue ended
        Answer,     // the bridge's answer arrived (MCP bridge)
        AnswerClosed,
        Timeout,    // a budget of the body ran out
        Ready,      // the ready signal (data "notified" or "shutdown"), or dropped ("dropped")
    };
    Kind kind = Kind::Text;
    std::string data;
    std::optional<std::uint16_t> close_code;
    std::optional<subsystems::protocol::RoutedReply> routed;
    std::optional<models::ClientBridgeResponse> answer;
    base::async::SemaphorePermit place;  // the reader's room, given back when handled
};

using EventSender = base::async::Sender<BodyEvent>;
using EventReceiver = base::async::Receiver<BodyEvent>;

std::pair<EventSender, EventReceiver> event_queue();

// The reader task. Control frames (ping, pong) are reported as they pass.
Awaitable<void> read_socket(std::shared_ptr<Socket> socket, EventSender events, std::shared_ptr<base::async::Semaphore> room);

// The forwarder task: writes the queue's messages in order; ends after a
// close message, at the first failed write, when the queue is closed and
// empty, or (closing with 1008) when the queue overflowed.
Awaitable<void> forward_messages(std::shared_ptr<Socket> socket, OutgoingReceiver queue);

// Writes one message directly (bodies that do not split their socket). A
// close message starts the closing handshake (close_socket).
Awaitable<bool> write_message(Socket& socket, const Message& message);

// The closing handshake the server starts: its close frame, then the
// peer's answer, waited for at most the socket's close_wait. A peer that
// neither answers nor reads is dropped then (the connection is closed
// under the layer, which ends the close and every read and write on it).
// True when the handshake completed. Every close the server starts goes
// through here; the layer's own failing of a connection is bounded in its
// lingering close (held_writes.hpp).
Awaitable<bool> close_socket(Socket& socket, websocket::close_reason reason);

// Posts Shutdown when the signal fires or its sender goes.
Awaitable<void> watch_shutdown(ShutdownReceiver signal, EventSender events);

// Posts Timeout after `budget` on the clock.
Awaitable<void> watch_budget(base::async::Clock& clock, base::async::Duration budget, EventSender events);

// A fresh connection id (version-4 UUID, hyphenated lower case).
std::string new_conn_id();

}  // namespace quovanta::yvo::ws
