/*
 * Moves WebSocket traffic between a connection's stream and the two queues its handler works with.
 * accept_socket upgrades the HTTP connection; after that read_socket turns incoming frames into
 * events, while forward_messages drains the outgoing queue into write_message. The watchers put a
 * shutdown signal or an elapsed budget into the same event channel, so a handler has one place to
 * wait. Closing handshakes started here go through close_socket, which drops the TCP connection
 * when the peer does not finish in time.
 */
#include "desktop/src/subsystems/yvo/server/ws/socket.hpp"

#include "desktop/src/subsystems/yvo/server/http/admission.hpp"

#include "base/async/deadline.hpp"
#include "base/json/writer.hpp"
#include "base/uuid.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include <limits>

namespace quovanta::yvo::ws {

namespace asio = boost::asio;

// The capacity is the largest size_t, so try_send does not fail for lack of space. The flow of
// messages is limited by the semaphore in read_socket instead.
std::pair<EventSender, EventReceiver> event_queue() {
    return base::async::channel<BodyEvent>(std::numeric_limits<std::size_t>::max());
}

std::string new_conn_id() {
    auto id = base::uuid::new_v4();
    return id ? id->hyphenated() : std::string("00000000-0000-4000-8000-000000000000");
}

Awaitable<std::shared_ptr<Socket>> accept_socket(http::Context& ctx, beast::tcp_stream& stream, std::size_t max_message) {
    // A browser that offers subprotocols refuses an answer that picks none;
    // the token's own protocol is never echoed.
    bool echo = false;
    if (auto it = ctx.request.find(http::bhttp::field::sec_websocket_protocol); it != ctx.request.end()) {
        std::string_view list(it->value().data(), it->value().size());
        // Walks the comma-separated list and strips spaces: "a, b" gives "a" and then "b". Without
        // a comma, substr takes the whole rest and the list becomes empty, which ends the loop.
        while (!list.empty()) {
            const auto comma = list.find(',');
            std::string_view p = list.substr(0, comma);
            while (!p.empty() && p.front() == ' ') p.remove_prefix(1);
            while (!p.empty() && p.back() == ' ') p.remove_suffix(1);
            if (p == http::kEchoProtocol) echo = true;
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        }
    }
    // The stream is moved out of the caller's hands here, also when the handshake then fails and
    // nullptr is returned.
    auto socket = std::make_shared<Socket>(std::move(stream));
    // A plain pointer into the server state, which must therefore outlive the socket.
    socket->clock = &ctx.state.clock();
    socket->connection_place = ctx.connection_place;
    socket->close_wait = ctx.state.config.limits.close_handshake;
    socket->ws.next_layer().close_budget(ctx.state.clock(), ctx.state.config.limits.close_handshake);
    socket->ws.next_layer().frame_budget(ctx.state.clock(), ctx.state.config.limits.ws_frame);
    socket->ws.read_message_max(max_message);
    socket->ws.auto_fragment(false);
    // Set before async_accept, which calls the decorator while it builds the response. `echo` is
    // captured by value because the stream keeps the lambda.
    socket->ws.set_option(websocket::stream_base::decorator([echo](websocket::response_type& res) {
        if (echo) res.set(http::bhttp::field::sec_websocket_protocol, std::string(http::kEchoProtocol));
    }));
    http::Request request = ctx.request;
    auto accept = socket->ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
    auto done = co_await base::async::timeout(ctx.state.clock(), ctx.state.config.limits.ws_handshake, std::move(accept));
    // An empty `done` is a handshake that ran out of time; otherwise the first tuple element is
    // the accept's error code.
    if (!done || std::get<0>(*done)) co_return nullptr;
    co_return socket;
}

Awaitable<void> read_socket(std::shared_ptr<Socket> socket, EventSender events, std::shared_ptr<base::async::Semaphore> room) {
    // Beast calls this from within a read, so pings and pongs are reported only while async_read
    // is running. Close frames are left out because the read itself then ends with error::closed.
    socket->ws.control_callback([events](websocket::frame_type kind, beast::string_view payload) mutable {
        if (kind == websocket::frame_type::close) return;
        BodyEvent e;
        e.kind = kind == websocket::frame_type::ping ? BodyEvent::Kind::Ping : BodyEvent::Kind::Pong;
        e.data = std::string(payload);
        (void)events.try_send(std::move(e));
    });
    beast::flat_buffer buffer;
    for (;;) {
        // The place is taken before reading and travels with the event. With one place, as the
        // ready handler uses, the next message is not read until the handler has let go of the
        // previous event, so a fast peer cannot pile up messages in the unbounded channel.
        auto place = co_await room->acquire();
        buffer.clear();
        auto [ec, n] = co_await socket->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        (void)n;
        BodyEvent e;
        e.place = std::move(place);
        if (ec == websocket::error::closed) {
            e.kind = BodyEvent::Kind::Closed;
            // A close frame without a code leaves close_code unset rather than reporting a made-up
            // one.
            if (socket->ws.reason().code != websocket::close_code::none)
                e.close_code = static_cast<std::uint16_t>(socket->ws.reason().code);
        } else if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == beast::error::timeout ||
                   ec == asio::error::operation_aborted) {
            // The connection went away, timed out or was cancelled without a closing handshake: an
            // ordinary end, kept apart from protocol and other errors, which become ReadError with
            // their text.
            e.kind = BodyEvent::Kind::Ended;
        } else if (ec) {
            e.kind = BodyEvent::Kind::ReadError;
            e.data = ec.message();
        } else {
            e.kind = socket->ws.got_text() ? BodyEvent::Kind::Text : BodyEvent::Kind::Binary;
            e.data = beast::buffers_to_string(buffer.data());
            if (e.kind == BodyEvent::Kind::Text && !base::json::is_valid_utf8(e.data)) {
                // The WebSocket layer does not check the end of a message
                // whose last frame is empty: a sequence cut off by it is
                // found here, and the connection fails as for any other
                // (the peer's answer to the close waited for within the
                // close budget).
                (void)co_await close_socket(*socket, websocket::close_reason(websocket::close_code::bad_payload));
                e.kind = BodyEvent::Kind::ReadError;
                e.data = "invalid UTF-8 in a text message";
            }
        }
        // Worked out before `e` is moved into the channel. After one of these three kinds the
        // stream cannot be read again, so the reader stops.
        const bool last = e.kind == BodyEvent::Kind::Closed || e.kind == BodyEvent::Kind::Ended ||
                          e.kind == BodyEvent::Kind::ReadError;
        if (!events.try_send(std::move(e)) || last) co_return;
    }
}

Awaitable<bool> write_message(Socket& socket, const Message& m) {
    auto tuple = asio::as_tuple(asio::use_awaitable);
    beast::error_code ec;
    switch (m.kind) {
        case MessageKind::Text:
        case MessageKind::Binary: {
            // Text or binary is a setting of the stream, not of a single write, so it is set anew
            // for each message.
            socket.ws.text(m.kind == MessageKind::Text);
            auto [e, n] = co_await socket.ws.async_write(asio::buffer(m.data), tuple);
            (void)n;
            ec = e;
            break;
        }
        case MessageKind::Ping: {
            // A control frame carries at most 125 bytes, and ping_data throws when given more; a
            // 200-byte payload is cut to its first 125.
            auto [e] = co_await socket.ws.async_ping(websocket::ping_data(m.data.substr(0, 125)), tuple);
            ec = e;
            break;
        }
        case MessageKind::Pong: {
            auto [e] = co_await socket.ws.async_pong(websocket::ping_data(m.data.substr(0, 125)), tuple);
            ec = e;
            break;
        }
        case MessageKind::Close: {
            websocket::close_reason reason;
            if (m.close_code) {
                reason.code = static_cast<websocket::close_code>(*m.close_code);
                // The code takes 2 of the 125 bytes of a control frame, which leaves 123 for the
                // reason.
                reason.reason = m.close_reason.substr(0, 123);
            }
            // False also tells forward_messages to stop.
            if (!socket.ws.is_open()) co_return false;
            co_return co_await close_socket(socket, std::move(reason));
        }
    }
    co_return !ec;
}

Awaitable<bool> close_socket(Socket& socket, websocket::close_reason reason) {
    const auto strand = co_await asio::this_coro::executor;
    // Needs a Socket owned by a shared_ptr; otherwise the weak pointer is empty and the deadline
    // closes nothing. Being weak, it does not keep a finished socket alive until the deadline.
    std::weak_ptr<Socket> weak = socket.weak_from_this();
    // Closing the connection is the drop: a close frame that cannot be
    // written (the page reads nothing) ignores a cancellation, not that.
    auto deadline = CloseDeadline::arm(socket.clock ? *socket.clock : base::async::steady_clock(), socket.close_wait, strand,
                                       [weak] {
                                           auto s = weak.lock();
                                           if (!s) return;
                                           beast::error_code ignored;
                                           // Closes the TCP socket beneath both stream layers,
                                           // which makes the pending async_close finish with an
                                           // error and this function return false.
                                           s->ws.next_layer().next_layer().socket().close(ignored);
                                       });
    // Ended here whichever way the close ends (an abort of the caller too).
    struct Disarm {
        std::shared_ptr<CloseDeadline> deadline;
        ~Disarm() {
            if (deadline) deadline->cancel();
        }
    } disarm{std::move(deadline)};
    // Completes only after the close frame is written and the peer's own close has been read, or
    // on an error, hence the deadline above.
    auto [ec] = co_await socket.ws.async_close(reason, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

// Owns the receiving end: when it returns or is aborted, the receiver is destroyed and later
// offers answer Closed.
Awaitable<void> forward_messages(std::shared_ptr<Socket> socket, OutgoingReceiver queue) {
    for (;;) {
        auto next = co_await queue.next();
        if (next.overflowed) {
            // The peer did not read what was meant for it.
            const Message policy = close_message(1008, "outgoing queue full");
            (void)co_await write_message(*socket, policy);
            co_return;
        }
        // No senders are left and the queue is empty. The forwarder ends without sending a close
        // frame.
        if (!next.message) co_return;
        const bool close = next.message->kind == MessageKind::Close;
        // Nothing may follow a close frame, and after a failed write the remaining messages are
        // given up.
        if (!co_await write_message(*socket, *next.message) || close) co_return;
    }
}

// The received value is ignored, so a sender dropped without sending counts as a shutdown too,
// unlike in watch_ready, which tells the two apart.
Awaitable<void> watch_shutdown(ShutdownReceiver signal, EventSender events) {
    (void)co_await signal.recv();
    BodyEvent e;
    e.kind = BodyEvent::Kind::Shutdown;
    (void)events.try_send(std::move(e));
}

// Fires once and has no way to be reset: a caller that finishes earlier has to abort the task. The
// clock is held by reference and must outlive it.
Awaitable<void> watch_budget(base::async::Clock& clock, base::async::Duration budget, EventSender events) {
    co_await clock.sleep_for(budget);
    BodyEvent e;
    e.kind = BodyEvent::Kind::Timeout;
    (void)events.try_send(std::move(e));
}

}  // namespace quovanta::yvo::ws
