// The frame side of a debug session: reading requests, the order rules,
// the heartbeat, and framing events the way the knobs shape them.

#include "host-sim/src/debugger/session.hpp"

#include "host-sim/src/control/request_counts.hpp"
#include "host-sim/src/debugger/knobs.hpp"
#include "host-sim/src/net/host.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <array>
#include <chrono>

namespace hostsim::debugger {
namespace asio = boost::asio;
namespace {

// Statements a program runs before the session looks at its frames again.
constexpr std::size_t kRunBudget = 20000;

// A request payload buffer larger than this is not kept for the next one.
constexpr std::size_t kKeptRequestRoom = 64 * 1024;

// An event's storage larger than this is not kept for the next event.
constexpr std::size_t kKeptPayloadRoom = 256 * 1024;

// The room an event's payload writer starts with.
constexpr std::size_t kEventRoom = 512;

// Answers that wait for requests read with them are sent together up to
// this size; a larger answer goes out at once.
constexpr std::size_t kHeldBytes = 256 * 1024;

wire::Bytes joined(wire::ByteView first, wire::ByteView second) {
    wire::Bytes out(first.size() + second.size());
    std::copy(first.begin(), first.end(), out.begin());
    std::copy(second.begin(), second.end(), out.begin() + static_cast<std::ptrdiff_t>(first.size()));
    return out;
}

// A frame's header: its kind and its payload's length.
std::array<std::uint8_t, 8> header_of(std::uint32_t kind, std::size_t length) {
    std::array<std::uint8_t, 8> h{};
    const auto size = static_cast<std::uint32_t>(length);
    for (int i = 0; i < 4; ++i) {
        h[i] = static_cast<std::uint8_t>(kind >> (24 - 8 * i));
        h[4 + i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
    }
    return h;
}

wire::Bytes framed(std::uint32_t kind, wire::ByteView payload) { return joined(header_of(kind, payload.size()), payload); }

// The point a request is counted under and its cuts name (a breakpoint
// request by its operation word: 2 removes).
std::string_view request_point(std::uint32_t kind, wire::ByteView payload) {
    switch (kind) {
        case request::kStart: return "start";
        case request::kEndDebug: return "end-debug";
        case request::kViews: return "views";
        case request::kSourcePage: return "source-page";
        case request::kBreakpoint:
            return payload.size() >= 4 && payload[0] == 0 && payload[1] == 0 && payload[2] == 0 && payload[3] == 2
                       ? "breakpoint-remove"
                       : "breakpoint-add";
        case request::kStep: return "step";
        case request::kContinue: return "continue";
        case request::kLocals: return "locals";
        case request::kStack: return "stack";
        case request::kThreads: return "threads";
        case request::kMonitor: return "monitor";
        case request::kChange: return "change";
        case request::kWindow: return "window";
        case request::kPause: return "pause";
        case request::kTerminate: return "terminate";
        default: return "other";
    }
}

// Active sessions, for the control endpoint's breakpoint report.
std::mutex& sessions_mutex() {
    static std::mutex m;
    return m;
}
std::map<std::uint32_t, std::weak_ptr<DebugSession>>& live_sessions() {
    static std::map<std::uint32_t, std::weak_ptr<DebugSession>> s;
    return s;
}
// The breakpoints each ended session held when it ended (the latest ones).
constexpr std::size_t kEndedSessionsKept = 256;
std::map<std::uint32_t, boost::json::object>& ended_sessions() {
    static std::map<std::uint32_t, boost::json::object> s;
    return s;
}

}  // namespace

DebugSession::DebugSession(Host& host, net::Connection& conn, DebugLink link)
    : host_(host), conn_(conn), link_(std::move(link)), world_(world(host)) {}

asio::awaitable<void> serve_debug_server(Host& host, net::Connection& conn, const DebugLink& link) {
    auto session = std::make_shared<DebugSession>(host, conn, link);
    co_await session->serve();
}

asio::awaitable<void> DebugSession::serve() {
    {
        std::lock_guard lock(sessions_mutex());
        live_sessions()[link_.session] = weak_from_this();
    }
    auto ex = co_await asio::this_coro::executor;
    conn_executor_ = ex;
    conn_.set_receive_pace(net::ReceiveRetry::kDebugPace);
    co_await read_frames();
    if (cutting_ && writing_) {
        // A fault's cut lets what it queued go out first; its writer then
        // closes the connection.
        written_ = std::make_unique<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
        co_await written_->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    closed_ = true;
    running_ = false;
    // The connection goes away when this returns: a write still on its way
    // (a large event to a client that stopped reading) is cut off and waited
    // for first, so that it never resumes on the freed connection.
    if (writing_) {
        conn_.close();
        written_ = std::make_unique<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
        co_await written_->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    wait_cancel_.emit(asio::cancellation_type::all);
    // What a session leaves when its client goes: a launched job ends with
    // it, an attached job runs on without a debugger.
    if (job_) {
        if (!attached_ && job_->active) {
            world_.end_job(job_->qualified());
        }
        world_.unbind(job_->qualified(), link_.session);
    }
    world_.close_session(link_.session);
    {
        std::lock_guard lock(sessions_mutex());
        live_sessions().erase(link_.session);
        auto& ended = ended_sessions();
        ended[link_.session] = breakpoint_report();
        if (ended.size() > kEndedSessionsKept) ended.erase(ended.begin());
    }
    spdlog::info("debug server: session {} of {} ended", link_.session, link_.user);
}

asio::awaitable<void> DebugSession::read_frames() {
    for (;;) {
        std::uint8_t header[8];
        if (co_await conn_.read_raw(header, sizeof header)) co_return;
        const std::uint32_t kind = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                   (std::uint32_t{header[2]} << 8) | header[3];
        const std::uint32_t length = (std::uint32_t{header[4]} << 24) | (std::uint32_t{header[5]} << 16) |
                                     (std::uint32_t{header[6]} << 8) | header[7];
        if (length & 0x80000000u) {
            violation(kind, "frame length with its top bit set");
            conn_.close();
            co_return;
        }
        if (length > kMaxRequestPayload) {
            violation(kind, fmt::format("frame of {} bytes over the request limit", length));
            conn_.close();
            co_return;
        }
        // One buffer for every request's payload (handlers read it before
        // they return); one that grew for a large request does not stay.
        auto& payload = request_payload_;
        if (payload.capacity() > kKeptRequestRoom) payload = wire::Bytes();
        payload.resize(length);
        if (length > 0 && co_await conn_.read_raw(payload.data(), length)) co_return;
        // Every request but a heartbeat is counted by its point, where the
        // cut faults may name it: "cut-request" and "cut-bytes" as it
        // arrives (it is never served), "close" and "truncate" on its answer.
        bool cut_reply = false;
        if (kind != request::kHeartbeat) {
            const auto point = request_point(kind, payload);
            control::count_request(kHubServer, point);
            if (!host_.faults.empty()) {
                if (host_.faults.cuts(kHubServer, point, sizeof header + length)) {
                    spdlog::info("debug server: session {}: connection cut by a fault while a {} request arrived",
                                 link_.session, point);
                    cut_connection();
                    co_return;
                }
                cut_reply = take_reply_cut(point, kind == request::kStep || kind == request::kContinue);
            }
        }
        world_.frame(link_.session, kind, length);
        // Requests that arrived together are answered together: what they
        // send waits until the last of them has been dispatched and then
        // leaves in one write (the stack and threads requests of a stop, one
        // segment and one wake-up of the client instead of two).
        const bool more = next_frame_buffered();
        if (more) holding_ = true;
        if (auto v = host_.faults.empty() ? std::optional<std::int64_t>{} : knob(host_, "heartbeat", "heartbeat-unsolicited", 999)) {
            PayloadWriter w;
            w.u32(static_cast<std::uint32_t>(*v));
            queue(framed(event::kHeartbeat, w.buffer()));
        }
        const bool runner_was_active = runner_active_;
        dispatch(kind, payload);
        if (!more) release_held();
        // The answer of a step or continue is the run's stop, cut when it comes.
        if (cut_reply && reply_cut_ && !(reply_cut_->run && running_)) finish_reply_cut();
        if (closed_ || cutting_) co_return;
        // A resume posted the program's run, and no request came behind
        // this one (none buffered, and the receive that brought it emptied
        // the socket): the run goes first, as it would at the next
        // receive's first look, without that receive finding the socket
        // empty ahead of it (the stop leaves one system call sooner).
        if (!runner_was_active && runner_active_ && !more && conn_.buffered().empty() && conn_.drained()) {
            co_await asio::post(conn_executor_, asio::use_awaitable);
            if (closed_) co_return;
        }
    }
}

bool DebugSession::next_frame_buffered() const {
    const auto next = conn_.buffered();
    if (next.size() < 8) return false;
    const std::uint32_t length = (std::uint32_t{next[4]} << 24) | (std::uint32_t{next[5]} << 16) |
                                 (std::uint32_t{next[6]} << 8) | next[7];
    return length <= kMaxRequestPayload && next.size() - 8 >= length;
}

bool DebugSession::hold(wire::ByteView first, wire::ByteView second) {
    if (!holding_ || writing_ || held_.size() + first.size() + second.size() > kHeldBytes) return false;
    // Room for the answers that usually follow (a stop's stack and threads).
    if (held_.empty()) held_.reserve(first.size() + second.size() + kEventRoom);
    held_.insert(held_.end(), first.begin(), first.end());
    held_.insert(held_.end(), second.begin(), second.end());
    return true;
}

void DebugSession::release_held() {
    holding_ = false;
    if (held_.empty()) return;
    auto frames = std::move(held_);
    held_ = {};
    // Answers of the requests before a cut one's: never part of its cut.
    if (closed_ || cutting_) return;
    queue_now(std::move(frames), false);
}

void DebugSession::violation(std::uint32_t kind, std::string reason) {
    spdlog::info("debug server: session {}: request {} breaks the rules: {}", link_.session, kind, reason);
    world_.violation(link_.session, kind, std::move(reason));
}

void DebugSession::dispatch(std::uint32_t kind, wire::ByteView payload) {
    if (kind == request::kHeartbeat) {
        heartbeat(payload);
        return;
    }
    if (debug_ended_) {
        violation(kind, "request after the debug session ended");
        return;
    }
    if (kind == request::kStart) {
        if (start_seen_) {
            violation(kind, "second start request");
            return;
        }
        start_seen_ = true;
        start(payload);
        return;
    }
    if (!exec_) {
        violation(kind, start_seen_ ? "request for a target that did not start" : "request before the start request");
        return;
    }
    switch (kind) {
        case request::kEndDebug: end_debug(payload); return;
        case request::kViews: views(payload); return;
        case request::kSourcePage: source_page(payload); return;
        case request::kBreakpoint: breakpoint(payload); return;
        case request::kStep:
        case request::kContinue:
        case request::kPause: control(kind, payload); return;
        case request::kTerminate: terminate(payload); return;
        case request::kLocals:
        case request::kStack:
        case request::kThreads:
        case request::kMonitor:
        case request::kChange:
        case request::kWindow:
            if (running_) {
                violation(kind, "inspection while the program runs");
                return;
            }
            if (exec_->ended()) {
                violation(kind, "inspection after the program ended");
                return;
            }
            if (kind == request::kLocals) locals(payload);
            else if (kind == request::kStack) stack(payload);
            else if (kind == request::kThreads) threads(payload);
            else if (kind == request::kMonitor) monitor(payload);
            else if (kind == request::kChange) change(payload);
            else window(payload);
            return;
        default: violation(kind, "unknown request kind");
    }
}

void DebugSession::heartbeat(wire::ByteView payload) {
    if (payload.size() != 4) {
        violation(request::kHeartbeat, "heartbeat without exactly its number");
        return;
    }
    const std::uint32_t number = (std::uint32_t{payload[0]} << 24) | (std::uint32_t{payload[1]} << 16) |
                                 (std::uint32_t{payload[2]} << 8) | payload[3];
    if (knob(host_, "heartbeat", "heartbeat-none")) return;
    std::uint32_t answer = number;
    if (auto v = knob(host_, "heartbeat", "heartbeat-wrong", 1)) answer = number + static_cast<std::uint32_t>(*v);
    PayloadWriter w;
    w.u32(answer);
    auto frame = framed(event::kHeartbeat, w.buffer());
    if (auto v = knob(host_, "heartbeat", "heartbeat-late", 16000)) {
        queue_later(std::move(frame), static_cast<std::uint32_t>(*v));
        return;
    }
    queue(std::move(frame));
}

PayloadWriter DebugSession::event_writer(std::uint32_t kind) {
    PayloadWriter w;
    // The storage of an event sent in full before, so that a session's
    // events (a window's receipt of tens of KiB among them) are written
    // into memory already in use rather than fresh memory each time.
    if (spare_payload_.capacity() >= kEventRoom) {
        w.buffer() = std::move(spare_payload_);
        w.buffer().clear();
        spare_payload_ = {};
    }
    // Room for the events a stop sends (context, stack, threads), each a
    // few hundred bytes.
    w.reserve(kEventRoom);
    if (!host_.faults.empty() && knob(host_, std::to_string(kind), "long-name")) w.long_names = true;
    return w;
}

void DebugSession::emit(std::uint32_t kind, PayloadWriter w) {
    if (host_.faults.empty()) {
        // No knob set, none of those below can apply: the event leaves as
        // it was written.
        auto& payload = w.buffer();
        const auto header = header_of(kind, payload.size());
        send(header, std::move(payload));
        return;
    }
    const auto point = std::to_string(kind);
    if (knob(host_, point, "silence")) return;
    if (auto n = knob(host_, point, "burst-events", 65)) {
        for (std::int64_t i = 0; i < *n; ++i) {
            PayloadWriter info;
            write_information(info, static_cast<std::uint32_t>(i + 1), "host-sim information");
            queue(framed(event::kInformation, info.buffer()));
        }
    }
    if (knob(host_, point, "information-between")) {
        PayloadWriter info;
        write_information(info, 0, "host-sim information");
        queue(framed(event::kInformation, info.buffer()));
    }
    auto& payload = w.buffer();
    if (auto v = knob(host_, point, "bad-boolean", 2); v && w.first_boolean) {
        (void)base::put_u32_at(payload, *w.first_boolean, static_cast<std::uint32_t>(*v));
    }
    if (auto v = knob(host_, point, "count-over", 16385); v && w.first_count) {
        (void)base::put_u32_at(payload, *w.first_count, static_cast<std::uint32_t>(*v));
    }
    if (knob(host_, point, "lone-surrogate") && w.first_text) {
        // The first code unit of the first text becomes a high surrogate
        // that no low surrogate follows.
        const auto at = *w.first_text + 4;
        if (at + 4 <= payload.size()) {
            payload[at] = 0xD8;
            payload[at + 1] = 0x00;
            payload[at + 2] = 0x00;
            payload[at + 3] = 0x41;
        } else if (at + 2 <= payload.size()) {
            payload[at] = 0xD8;
            payload[at + 1] = 0x00;
        }
    }
    if (auto n = knob(host_, point, "frame-trailing", 1)) payload.resize(payload.size() + static_cast<std::size_t>(*n), 0);
    if (auto n = knob(host_, point, "frame-over-limit", 1048577)) {
        payload.resize(std::max(payload.size(), static_cast<std::size_t>(*n)), 0);
    }
    auto header = header_of(kind, payload.size());
    if (knob(host_, point, "frame-length-top-bit")) header[4] |= 0x80;
    const auto whole = header.size() + payload.size();
    if (auto n = knob(host_, point, "frame-truncated", static_cast<std::int64_t>(whole / 2))) {
        auto frame = joined(header, payload);
        frame.resize(std::min(frame.size(), static_cast<std::size_t>(*n)));
        queue(std::move(frame), true);
        return;
    }
    if (knob(host_, point, "hold-event")) {
        queue_when_released(joined(header, payload), point);
        return;
    }
    const bool twice = knob(host_, point, "repeat-event").has_value();
    if (auto ms = knob(host_, point, "late-event", 16000)) {
        auto frame = joined(header, payload);
        if (twice) queue_later(frame, static_cast<std::uint32_t>(*ms));
        queue_later(std::move(frame), static_cast<std::uint32_t>(*ms));
        return;
    }
    if (twice) queue(joined(header, payload));
    send(header, std::move(payload));
}

void DebugSession::send(wire::ByteView header, wire::Bytes payload) {
    if (closed_ || cutting_) return;
    if (reply_cut_) {
        reply_cut_->kept.insert(reply_cut_->kept.end(), header.begin(), header.end());
        reply_cut_->kept.insert(reply_cut_->kept.end(), payload.begin(), payload.end());
        return;
    }
    if (hold(header, payload)) return;
    if (writing_ || !held_.empty()) {
        payload.insert(payload.begin(), header.begin(), header.end());
        queue(std::move(payload));
        return;
    }
    // The header and the payload leave in one write, without being joined
    // into one frame first (a window's receipt is tens of KiB, a Locals
    // receipt up to 4 MiB); only what the socket does not take is kept.
    const auto sent = conn_.try_write(header, payload);
    if (sent == header.size() + payload.size()) {
        if (payload.capacity() <= kKeptPayloadRoom && payload.capacity() > spare_payload_.capacity()) {
            spare_payload_ = std::move(payload);
        }
        return;
    }
    if (sent >= header.size()) {
        payload.erase(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(sent - header.size()));
    } else {
        payload.insert(payload.begin(), header.begin() + static_cast<std::ptrdiff_t>(sent), header.end());
    }
    out_.emplace_back(std::move(payload), false);
    writing_ = true;
    asio::co_spawn(conn_executor_, [self = shared_from_this()]() { return self->drain(); }, asio::detached);
}

void DebugSession::queue(wire::Bytes frame, bool close_after) {
    if (closed_ || cutting_) return;
    if (reply_cut_) {
        reply_cut_->kept.insert(reply_cut_->kept.end(), frame.begin(), frame.end());
        return;
    }
    queue_now(std::move(frame), close_after);
}

void DebugSession::queue_now(wire::Bytes frame, bool close_after) {
    if (!close_after && hold(frame, {})) return;
    if (!held_.empty()) {
        // What waits to go out together goes first.
        held_.insert(held_.end(), frame.begin(), frame.end());
        frame = std::move(held_);
        held_ = {};
    }
    if (!writing_ && !close_after) {
        // With nothing else on its way, what the socket takes at once leaves
        // now (usually the whole event, without a writer task); only the rest
        // waits for the writer.
        const auto sent = conn_.try_write(frame);
        if (sent == frame.size()) return;
        frame.erase(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(sent));
    }
    out_.emplace_back(std::move(frame), close_after);
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(conn_executor_, [self = shared_from_this()]() { return self->drain(); }, asio::detached);
}

asio::awaitable<void> DebugSession::drain() {
    while (!out_.empty() && !closed_) {
        auto [frame, close_after] = std::move(out_.front());
        out_.pop_front();
        if ((!frame.empty() && !co_await conn_.write(frame)) || close_after) {
            conn_.close();
            closed_ = true;
            break;
        }
    }
    out_.clear();
    writing_ = false;
    if (written_) written_->cancel();
}

void DebugSession::cut_connection(wire::Bytes last) {
    if (closed_ || cutting_) return;
    reply_cut_.reset();
    queue_now(std::move(last), true);
    cutting_ = true;
}

bool DebugSession::take_reply_cut(std::string_view point, bool run) {
    std::optional<std::int64_t> bytes;
    if (auto f = host_.faults.take(kHubServer, point, "close")) {
        // Set once with a value n: n answers go out, the next one is cut.
        if (f->once && f->value && *f->value > 0) {
            auto later = *f;
            later.value = *f->value - 1;
            host_.faults.set(std::move(later));
        } else {
            bytes = 0;
        }
    }
    if (!bytes) {
        if (auto f = host_.faults.take(kHubServer, point, "truncate")) bytes = f->value.value_or(-1);
    }
    if (!bytes) return false;
    reply_cut_ = ReplyCut{.bytes = *bytes, .run = run, .kept = {}};
    return true;
}

void DebugSession::finish_reply_cut() {
    auto cut = std::move(*reply_cut_);
    reply_cut_.reset();
    auto& kept = cut.kept;
    const auto size = kept.size();
    const auto keep = cut.bytes < 0 ? size / 2 : std::min(size, static_cast<std::size_t>(cut.bytes));
    kept.resize(keep);
    spdlog::info("debug server: session {}: {} of {} bytes of an answer sent, then the connection cut by a fault",
                 link_.session, keep, size);
    cut_connection(std::move(kept));
}

void DebugSession::queue_later(wire::Bytes frame, std::uint32_t ms) {
    auto self = shared_from_this();
    asio::co_spawn(
        conn_executor_,
        [self, frame = std::move(frame), ms]() mutable -> asio::awaitable<void> {
            try {
                co_await self->host_.clock().sleep_for(std::chrono::milliseconds(ms));
            } catch (const boost::system::system_error&) {
                co_return;
            }
            self->queue(std::move(frame));
        },
        asio::detached);
}

// A held event leaves once its fault is cleared: the request it answers
// stays open on the client for as long as a test needs.
void DebugSession::queue_when_released(wire::Bytes frame, std::string point) {
    auto self = shared_from_this();
    asio::co_spawn(
        conn_executor_,
        [self, frame = std::move(frame), point = std::move(point)]() mutable -> asio::awaitable<void> {
            while (knob(self->host_, point, "hold-event")) {
                asio::steady_timer poll(self->conn_executor_, std::chrono::milliseconds(1));
                auto [ec] = co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
                if (ec) co_return;
            }
            self->queue(std::move(frame));
        },
        asio::detached);
}

boost::json::object DebugSession::breakpoint_report() const {
    boost::json::object o;
    for (const auto& [view, lines] : breakpoints_) {
        boost::json::object v;
        for (const auto& [line, bp] : lines) {
            boost::json::object b;
            b["condition"] = bp.condition;
            b["hits"] = bp.hits;
            v[std::to_string(line)] = std::move(b);
        }
        o[view] = std::move(v);
    }
    return o;
}

boost::json::object debug_breakpoints_report() {
    std::lock_guard lock(sessions_mutex());
    boost::json::object out;
    for (const auto& [id, weak] : live_sessions()) {
        if (auto s = weak.lock()) out[std::to_string(id)] = s->breakpoint_report();
    }
    return out;
}

boost::json::object ended_breakpoints_report() {
    std::lock_guard lock(sessions_mutex());
    boost::json::object out;
    for (const auto& [id, report] : ended_sessions()) out[std::to_string(id)] = report;
    return out;
}

void DebugSession::wake_runner() {
    if (runner_active_) return;
    runner_active_ = true;
    // The runner starts once the reader has taken the requests already
    // received (a pause sent right behind a continue finds it running):
    // the reader's look for the next request lets it run as soon as it
    // finds the socket empty, after the work posted before it.
    asio::post(conn_executor_, [self = shared_from_this()] { self->run_program(); });
}

// The runner: runs the program while the session lets it, on the
// connection's thread, and reports each stop. A run that stops goes without
// a coroutine; one that must let requests in or wait goes on in
// continue_program. The runner ends when the program stops running and is
// started again by the next resume (a runner waiting for work would re-arm a
// timer, a system call, at every stop).
void DebugSession::run_program() {
    for (;;) {
        if (closed_ || !running_) {
            runner_active_ = false;
            return;
        }
        auto outcome = exec_->run([this](const Activation& a) { return !breakpoints_.empty() && breakpoint_holds(a); },
                                  [this](const Activation& a) { return stoppable(a); }, kRunBudget);
        if (closed_) return;
        if (outcome.kind == RunOutcome::Kind::Yield || outcome.kind == RunOutcome::Kind::Waiting) {
            asio::co_spawn(
                conn_executor_,
                [self = shared_from_this(), outcome = std::move(outcome)]() mutable {
                    return self->continue_program(std::move(outcome));
                },
                asio::detached);
            return;
        }
        report(outcome);
    }
}

void DebugSession::report(const RunOutcome& outcome) {
    switch (outcome.kind) {
        case RunOutcome::Kind::Stopped: stopped(outcome.reason, std::nullopt); break;
        case RunOutcome::Kind::Exception:
            stopped(reason::kException, message(outcome.message_id, outcome.message_text));
            break;
        case RunOutcome::Kind::Ended: program_ended(false); break;
        case RunOutcome::Kind::Yield:
        case RunOutcome::Kind::Waiting: break;
    }
}

asio::awaitable<void> DebugSession::continue_program(RunOutcome outcome) {
    auto self = shared_from_this();
    for (;;) {
        switch (outcome.kind) {
            case RunOutcome::Kind::Yield:
                co_await asio::post(conn_executor_, asio::use_awaitable);
                if (pause_requested_ && running_) {
                    exec_->halt();
                    stopped(reason::kHalt, std::nullopt);
                }
                break;
            case RunOutcome::Kind::Waiting: {
                // A pause read before the wait began (while the runner was
                // on its way, or this coroutine not yet started) found
                // nothing to cut short: the wait does not begin, the
                // program halts here. Nor does it begin once the session
                // has ended or stopped the run (its cancellation has been
                // emitted already, and the wait would stay on the clock).
                if (!pause_requested_ && running_ && !closed_) {
                    waiting_ = true;
                    try {
                        co_await asio::co_spawn(conn_executor_,
                                                host_.clock().sleep_for(std::chrono::milliseconds(outcome.wait_ms)),
                                                asio::bind_cancellation_slot(wait_cancel_.slot(), asio::use_awaitable));
                    } catch (const boost::system::system_error&) {
                    }
                    waiting_ = false;
                }
                if (closed_) co_return;
                if (pause_requested_ && running_) {
                    exec_->halt();
                    stopped(reason::kHalt, std::nullopt);
                }
                break;
            }
            default: report(outcome);
        }
        if (closed_ || !running_) {
            runner_active_ = false;
            co_return;
        }
        outcome = exec_->run([this](const Activation& a) { return !breakpoints_.empty() && breakpoint_holds(a); },
                             [this](const Activation& a) { return stoppable(a); }, kRunBudget);
        if (closed_) co_return;
    }
}

}  // namespace hostsim::debugger
