// The /agent connection of an agent page, relayed to the AI subsystem:
// "open" with the request context, one "frame" per page message, "close" at
// the end, as routed messages with the target "ai"; the AI subsystem's
// frames come back through the pending route of the connection's id and go
// to the page in order. A page message is handed to the protocol output
// before the next event is taken; an AI frame is written before the next.
#include "desktop/src/subsystems/protocol/control_input.hpp"
#include "desktop/src/subsystems/protocol/line_writer.hpp"
#include "desktop/src/subsystems/yvo/server/ws/bodies.hpp"

#include "base/async/deadline.hpp"
#include "base/log/log.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <span>

namespace quovanta::yvo::ws {

namespace json = mcp::json;
namespace protocol = subsystems::protocol;

namespace {

constexpr const char* kAgentLog = "quovanta_lib::subsystems::yvo::server::ws";
// Arguments of coroutines below are named values: GCC 12 mishandles
// temporaries of class type made for a coroutine's parameters.
const std::string kAiTarget = "ai";
// The longest routed line of a page message: the supervisor and the AI
// subsystem read lines of at most kMaxControlLine and drop longer ones
// unseen, and the supervisor's line for the AI subsystem names the source
// where this one names the target. A page message whose line would be
// longer (its text escaped, its bytes written as numbers, up to six and four
// times its size) closes the page with 1009, as one over the WebSocket
// layer's bound does, instead of being lost.
constexpr std::size_t kMaxRelayedLine = protocol::kMaxControlLine - 256;

std::size_t byte_list_size(std::string_view bytes) {
    std::size_t n = 2;
    for (unsigned char b : bytes) n += (b >= 100 ? 3 : b >= 10 ? 2 : 1) + 1;
    return n;
}

Awaitable<void> pump_route(base::async::Receiver<protocol::RoutedReply> route, EventSender events) {
    for (;;) {
        // A reply already queued is taken without a trip through the
        // scheduler (a streamed turn queues many).
        auto item = route.try_recv();
        if (!item) item = co_await route.recv();
        BodyEvent e;
        if (!item) {
            e.kind = BodyEvent::Kind::RouteEnded;
            (void)events.try_send(std::move(e));
            co_return;
        }
        e.kind = BodyEvent::Kind::Routed;
        e.routed = std::move(*item);
        if (!events.try_send(std::move(e))) co_return;
    }
}

// While more frames wait behind the one being written, the frames are
// collected below the WebSocket layer and leave in one write (HeldWrites),
// and the socket holds back partial segments (TCP_CORK), so that a burst of
// small frames costs one send and leaves in full segments instead of one
// send and one wake-up of the page each; before the relay waits, and when
// it ends, what is held goes out.
class BurstCork {
public:
    explicit BurstCork(Socket& socket)
        : held_(socket.ws.next_layer()), fd_(socket.ws.next_layer().next_layer().socket().native_handle()) {}
    ~BurstCork() { set(false); }
    BurstCork(const BurstCork&) = delete;
    BurstCork& operator=(const BurstCork&) = delete;
    // Whether a text message of `size` bytes would be collected at once.
    bool takes_text_at_once(std::size_t size) const {
        // The frame's header: at most 10 bytes (server frames are not masked).
        return on_ && held_.takes_at_once(size + 10);
    }
    // Writes a text message the held collection takes at once, in the call,
    // as the WebSocket layer's own write would (between its messages, while
    // the connection is open); false, nothing written, otherwise.
    bool write_text_at_once(Socket& socket, std::string_view text) {
        return on_ && socket.ws.is_open() && held_.write_text_frame_at_once(text);
    }
    // The same for text frames made beforehand (FrameTexts::frames), all
    // or none of them.
    bool write_frames_at_once(Socket& socket, std::string_view frames) {
        return on_ && socket.ws.is_open() && held_.write_frames_at_once(frames);
    }
    void set(bool on) {
        if (on == on_) return;
        on_ = on;
        if (on) held_.hold();
        else held_.release();
        const int value = on ? 1 : 0;
        if (fd_ >= 0) (void)::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
    }

private:
    HeldWrites& held_;
    int fd_;
    bool on_ = false;
};

struct RelayEnd {
    std::optional<std::string> error;  // the relay failed with this text
    bool shutdown = false;
    bool too_big = false;  // a page message too large to relay
};

// The relay loop: until the page, the AI subsystem or the server ends it.
Awaitable<RelayEnd> relay_agent_socket(server::ServerState& state, Socket& socket, const std::string& relay_id,
                                       EventReceiver& events) {
    BurstCork cork(socket);
    // The AI subsystem's payloads, read as their members (buffers kept).
    base::json::ObjectMembers payload;
    base::json::ObjectMembers frame_members;
    // A text frame's text, taken from its payload in one pass (room kept).
    std::string page_text;
    for (;;) {
        auto event = events.try_recv();
        if (!event) {
            cork.set(false);
            event = co_await events.recv();
        }
        if (!event) co_return RelayEnd{};
        using K = BodyEvent::Kind;
        // Only a run of frames to the page is held back.
        if (event->kind != K::Routed) cork.set(false);
        switch (event->kind) {
            case K::Shutdown:
                co_return RelayEnd{std::nullopt, true};
            case K::Closed:
            case K::Ended:
                co_return RelayEnd{};
            case K::ReadError:
                co_return RelayEnd{event->data};
            case K::Text:
            case K::Binary:
            case K::Ping:
            case K::Pong: {
                protocol::Frame frame;
                frame.kind = event->kind == K::Text     ? protocol::FrameKind::Text
                             : event->kind == K::Binary ? protocol::FrameKind::Binary
                             : event->kind == K::Ping   ? protocol::FrameKind::Ping
                                                        : protocol::FrameKind::Pong;
                frame.data = std::move(event->data);
                // A text frame's line is written directly; the others' payloads are built.
                base::Result<void> sent;
                if (frame.kind == protocol::FrameKind::Text) {
                    std::string line = protocol::text_frame_line(kAiTarget, relay_id, frame.data);
                    if (line.size() > kMaxRelayedLine) co_return RelayEnd{std::nullopt, false, true};
                    sent = co_await protocol::standard_output().write_line(std::move(line), false);
                } else {
                    if (byte_list_size(frame.data) + 256 > kMaxRelayedLine) co_return RelayEnd{std::nullopt, false, true};
                    json::Value payload_value = protocol::frame_payload(frame);
                    sent = co_await protocol::send_message(kAiTarget, relay_id, std::move(payload_value));
                }
                if (!sent) co_return RelayEnd{sent.error()->display()};
                break;
            }
            case K::RouteEnded:
                co_return RelayEnd{};
            case K::Routed: {
                auto& reply = *event->routed;
                if (auto* failure = std::get_if<protocol::RoutedFailure>(&reply))
                    co_return RelayEnd{"AI is unavailable. Install or enable the AI component. " + failure->message};
                // One payload, or the entries of a run in order, each handled
                // as it would be alone.
                const base::json::CheckedJson* one = nullptr;
                const base::json::CheckedRun* run = nullptr;
                protocol::FrameTexts* texts = nullptr;
                if (auto* single = std::get_if<protocol::RoutedPayload>(&reply)) {
                    one = &single->json;
                } else {
                    auto& payloads = std::get<protocol::RoutedPayloads>(reply);
                    run = &payloads.json;
                    texts = &payloads.texts;
                }
                const std::size_t count = one ? 1 : std::get<protocol::RoutedPayloads>(reply).size();
                // The run's next payload (a text frame's entry has none).
                std::size_t next_payload = 0;
                for (std::size_t i = 0; i < count; ++i) {
                    // Consecutive text frames made where their lines were
                    // read leave as one piece when the held collection takes
                    // them at once (held while they are written, what is
                    // held goes out after them when nothing follows).
                    if (texts && texts->has_text(i)) {
                        std::size_t last = i + 1;
                        while (last < count && texts->has_text(last)) ++last;
                        cork.set(true);
                        if (cork.write_frames_at_once(socket, texts->frames(i, last))) {
                            if (last == count && events.size() == 0) cork.set(false);
                            i = last - 1;
                            continue;
                        }
                    }
                    // A text frame: its text is all that is read, decoded
                    // where its line was read, or from its payload where it
                    // stands when that is as its writers write it.
                    std::optional<std::string_view> text = texts ? texts->text(i) : std::nullopt;
                    const std::size_t payload_index = next_payload;
                    // A run holds a payload for each entry without a text.
                    if (!text && !one && payload_index >= run->size()) break;
                    const std::string_view payload_text = text ? std::string_view() : one ? std::string_view(one->text()) : run->text(payload_index);
                    if (!text && !one) ++next_payload;
                    if (!text && protocol::text_of_text_frame_payload(payload_text, page_text))
                        text = page_text;
                    if (text) {
                        cork.set(i + 1 < count || events.size() > 0);
                        if (cork.write_text_at_once(socket, *text)) continue;
                        if (!co_await write_message(socket, text_message(std::string(*text))))
                            co_return RelayEnd{std::string("failed to write to the agent page")};
                        continue;
                    }
                    // Checked where its line was read, it is only split here;
                    // a text frame's text is the one thing taken from it.
                    if (!(one ? payload.read(*one) : payload.read(*run, payload_index))) continue;
                    const auto action = payload.string("action");
                    if (!action) continue;
                    if (*action == "frame") {
                        auto frame = protocol::read_payload_frame(payload, frame_members);
                        if (!frame) co_return RelayEnd{frame.error()};
                        const bool close = frame->kind == protocol::FrameKind::Close;
                        cork.set(!close && (i + 1 < count || events.size() > 0));
                        const Message message = protocol::frame_to_message(std::move(*frame));
                        // A text message the held collection takes at once is
                        // written in the call (no trip through the scheduler).
                        if (message.kind == MessageKind::Text && cork.takes_text_at_once(message.data.size()) && socket.ws.is_open()) {
                            beast::error_code ec;
                            socket.ws.text(true);
                            socket.ws.write(boost::asio::buffer(message.data), ec);
                            if (ec) co_return RelayEnd{std::string("failed to write to the agent page")};
                            continue;
                        }
                        if (!co_await write_message(socket, message))
                            co_return RelayEnd{std::string("failed to write to the agent page")};
                        if (close) co_return RelayEnd{};
                    } else if (*action == "error") {
                        co_return RelayEnd{payload.string("message").value_or(std::string("AI is unavailable"))};
                    } else if (*action == "closed") {
                        co_return RelayEnd{};
                    }
                }
                // The texts' room serves the next run of the route's lines.
                if (texts && state.routes) state.routes->give_back(std::move(*texts));
                break;
            }
            default:
                break;
        }
    }
}

}  // namespace

Awaitable<void> handle_agent_socket(std::shared_ptr<server::ServerState> state, std::shared_ptr<Socket> socket,
                                    protocol::AgentRequestContext context) {
    auto& reg = state->registries;
    reg.counts.count_in(reg.counts.agent);
    const auto strand = co_await boost::asio::this_coro::executor;
    socket->ws.next_layer().bind(strand);
    const std::string conn_id = new_conn_id();
    auto [shutdown_tx, shutdown_rx] = base::async::oneshot<std::monostate>();
    if (!register_before_sweep(reg, [&] { (void)reg.agent_shutdowns.insert(conn_id, std::move(shutdown_tx)); }))
        close_agent_entry(reg, conn_id);
    context.agent_uuid = conn_id;
    QV_INFO(kAgentLog, "AGENT_HANDLER: socket upgraded conn_id=" + conn_id);
    QV_INFO(kAgentLog, "AGENT_HANDLER: request context resolved", {"conn_id", conn_id},
            {"client_uuid", context.client_uuid.value_or("")}, {"agent_uuid", conn_id},
            {"server_url", context.server_url.value_or("")});

    auto [events, events_rx] = event_queue();
    auto route = state->routes->register_route(conn_id, "ai");
    auto room = std::make_shared<base::async::Semaphore>(1);
    auto reader = base::async::spawn(strand, read_socket(socket, events, room));
    auto shutdown_watch = base::async::spawn(strand, watch_shutdown(std::move(shutdown_rx), events));
    auto route_pump = base::async::spawn(strand, pump_route(std::move(route), events));
    events = {};

    RelayEnd end;
    json::Value open = protocol::open_payload(protocol::context_to_value(context));
    auto opened = co_await protocol::send_message(kAiTarget, conn_id, std::move(open));
    if (!opened) end.error = opened.error()->display();
    else end = co_await relay_agent_socket(*state, *socket, conn_id, events_rx);
    state->routes->unregister_route(conn_id);
    json::Value close = protocol::close_payload();
    (void)co_await protocol::send_message(kAiTarget, conn_id, std::move(close));

    if (end.error) {
        QV_ERROR(kAgentLog, "agent websocket session failed", {"error", *end.error}, {"conn_id", conn_id});
        json::Object message;
        message.set("message", *end.error);
        message.set("type", "bridge/error");
        const Message error_message = text_message(json::write_compact(json::Value(std::move(message))));
        auto write = write_message(*socket, error_message);
        (void)co_await base::async::timeout(state->clock(), state->config.limits.close_flush, std::move(write));
    }
    // The close: 1001 at shutdown, 1011 after a failure, 1009 after a
    // message too large to relay, else the normal one.
    const std::uint16_t code = end.shutdown ? 1001 : end.error ? 1011 : end.too_big ? 1009 : 1000;
    const Message bye = close_message(code, end.shutdown ? "server shutdown" : end.too_big ? "message too large to relay" : "");
    auto write_close = write_message(*socket, bye);
    (void)co_await base::async::timeout(state->clock(), state->config.limits.close_flush, std::move(write_close));
    (void)reg.agent_shutdowns.remove(conn_id);
    reader.abort();
    shutdown_watch.abort();
    route_pump.abort();
    reg.counts.count_out(reg.counts.agent);
}

}  // namespace quovanta::yvo::ws
