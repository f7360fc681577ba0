#include "desktop/src/system/subsystem/routing.hpp"

#include "base/async/task.hpp"
#include "base/json/members.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"

namespace quovanta::system {

namespace json = mcp::json;
using base::async::Awaitable;

namespace {

constexpr const char* kRoutingLog = "quovanta_lib::system::routing";

std::string text_member(const json::Value& v, std::string_view key) {
    const auto* m = v.get(key);
    return m && m->is_string() ? m->as_string() : std::string();
}

Awaitable<void> send_notice(process::InputSender sender, std::string line) { (void)co_await sender.send(std::move(line)); }

}  // namespace

std::string message_line(const json::Value& value, std::size_t size_hint) {
    std::string out;
    out.reserve(size_hint + 1);
    json::append_compact(out, value);
    out.push_back('\n');
    return out;
}

std::string output_text(std::string_view line, const json::Value* parsed) {
    if (!parsed || !parsed->is_object()) return std::string(line);
    const auto* event = parsed->get("event");
    if (!event || !event->is_string()) return std::string(line);
    const std::string& e = event->as_string();
    const auto* message = parsed->get("message");
    const bool has_message = message && message->is_string();
    if (e == "error") return has_message ? "error: " + message->as_string() : std::string("error");
    if (e == "starting") {
        const auto* stage = parsed->get("stage");
        if (stage) return stage->is_string() ? stage->as_string() : std::string("starting");
        return has_message ? message->as_string() : std::string("starting");
    }
    return has_message ? message->as_string() : e;
}

Awaitable<void> SubsystemRouter::register_route(std::string id, process::InputSender sender) {
    auto hold = co_await lock_.write();
    routes_.insert_or_assign(std::move(id), std::move(sender));
}

Awaitable<void> SubsystemRouter::unregister(std::string id) {
    std::vector<std::pair<std::string, process::InputSender>> peers;
    {
        auto hold = co_await lock_.write();
        auto it = routes_.find(id);
        if (it == routes_.end()) co_return;
        routes_.erase(it);
        for (const auto& [peer, sender] : routes_) peers.emplace_back(peer, sender);
    }
    json::Object notice;
    notice.set("event", "subsystem-unavailable");
    notice.set("subsystem", id);
    const std::string line = message_line(json::Value(std::move(notice)));
    const auto ex = executor_ ? *executor_ : base::async::unstranded(co_await boost::asio::this_coro::executor);
    for (auto& [peer, sender] : peers) base::async::spawn(ex, send_notice(std::move(sender), line));
}

Awaitable<std::optional<process::InputSender>> SubsystemRouter::lookup(const std::string& id) {
    // Every routed message looks up its source and target: an uncontended
    // lock is taken without a trip through the scheduler.
    base::async::ReadGuard hold;
    if (auto quick = lock_.try_read()) hold = std::move(*quick);
    else hold = co_await lock_.read();
    auto it = routes_.find(id);
    if (it == routes_.end()) co_return std::nullopt;
    co_return it->second;
}

Awaitable<std::vector<std::string>> SubsystemRouter::closed_routes() {
    auto hold = co_await lock_.read();
    std::vector<std::string> out;
    for (const auto& [id, sender] : routes_)
        if (sender.is_closed()) out.push_back(id);
    co_return out;
}

Awaitable<std::vector<std::string>> SubsystemRouter::ids() {
    auto hold = co_await lock_.read();
    std::vector<std::string> out;
    for (const auto& [id, sender] : routes_) out.push_back(id);
    co_return out;
}

namespace {

struct RouterState {
    RouterInputs& in;
    bool gate_taken = false;
    bool gate_open = false;
    base::json::ObjectMembers members;  // of the line read last (its buffers kept)
};

// The line a message's target gets: the source's with `target` swapped for
// `source`, its payload as the source wrote it.
std::string delivered_line(std::string_view id, std::string_view payload, std::string_view source) {
    std::string out;
    out.reserve(payload.size() + id.size() + source.size() + 48);
    out += R"({"event":"message","id":)";
    json::append_string(out, id);
    out += R"(,"payload":)";
    out += payload;
    out += R"(,"source":)";
    json::append_string(out, source);
    out += "}\n";
    return out;
}

// Delivers one `message` line of the source (to `target`, as `delivered`),
// or answers message-error.
Awaitable<void> route_message(RouterState& st, std::string target, std::string id, std::string delivered) {
    auto& in = st.in;
    if (!st.gate_taken) {
        st.gate_taken = true;
        auto value = co_await in.gate.recv();
        st.gate_open = value && *value;
        if (!st.gate_open) co_return;
    } else if (!st.gate_open) {
        // The start gave up: later messages find no source entry.
    }
    auto source = co_await in.router->lookup(in.own_id);
    if (!source) co_return;
    auto destination = co_await in.router->lookup(target);
    auto& clock = in.router->clock();
    if (!id.empty() && destination) {
        auto sent = co_await destination->send_within(clock, kDeliveryWait, std::move(delivered));
        if (sent) co_return;
        QV_WARN(kRoutingLog, "routed message not delivered", {"source", in.own_id}, {"target", target},
                {"error", sent.error()->display()});
    }
    json::Object answer;
    answer.set("event", "message-error");
    answer.set("id", id);
    answer.set("message", kUnavailableMessage);
    answer.set("target", target);
    (void)co_await source->send_within(clock, kDeliveryWait, message_line(json::Value(std::move(answer))));
}

Awaitable<void> handle_line(RouterState& st, std::string_view raw) {
    while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
    const json::ReadOptions options{.max_bytes = kMaxOutputLine, .max_depth = 127};
    // A message is routed by three of its members and its payload passes on
    // as it came: the line is checked as strictly as the reader checks it,
    // and nothing is built or written again. A line that reader would read
    // otherwise (a number it holds in another form) takes the way below.
    if (st.in.messaging) {
        const base::json::ReadOptions checked{.max_bytes = options.max_bytes,
                                              .max_depth = options.max_depth,
                                              .duplicate_keys = base::json::DuplicateKeys::KeepLast};
        auto& m = st.members;
        if (m.read(raw, checked) && m.is_object() && !m.has_infinite_number() && m.string("event") == "message") {
            const auto* payload = m.find("payload");
            std::string id = m.string("id").value_or(std::string());
            std::string delivered = delivered_line(id, payload ? payload->text : std::string_view("null"), st.in.own_id);
            std::string target = m.string("target").value_or(std::string());
            co_await route_message(st, std::move(target), std::move(id), std::move(delivered));
            co_return;
        }
    }
    // Read as it is when it is UTF-8 (a routed message usually is), else its
    // lossy form. The reader refuses what is not UTF-8, so a line it reads
    // needs no check of its own; only a refused one is checked (and read
    // again in its lossy form when that was the reason).
    std::string repaired;
    std::string_view text = raw;
    auto parsed = json::read(text, options);
    if (!parsed && !base::json::is_valid_utf8(raw)) {
        repaired = base::json::to_valid_utf8(raw);
        text = repaired;
        parsed = json::read(text, options);
    }
    const json::Value* value = parsed ? &*parsed : nullptr;
    if (value && st.in.messaging && value->is_object()) {
        const auto* event = value->get("event");
        if (event && event->is_string() && event->as_string() == "message") {
            const auto* payload = value->get("payload");
            std::string id = text_member(*value, "id");
            std::string delivered = delivered_line(id, payload ? json::write_compact(*payload) : std::string("null"), st.in.own_id);
            std::string target = text_member(*value, "target");
            co_await route_message(st, std::move(target), std::move(id), std::move(delivered));
            co_return;
        }
    }
    emit_lifecycle(st.in.sink, LifecycleEvent{LifecycleEvent::Kind::SubsystemOutput, st.in.own_id, 0, 0,
                                              output_text(text, value)});
}

}  // namespace

const std::vector<LineSplitter::View>& LineSplitter::split(std::string_view chunk) {
    // The line viewed last time is done with; a buffer grown for one very
    // long line is not kept.
    constexpr std::size_t kKeptRoom = std::size_t(1) << 20;
    views_.clear();
    if (held_.capacity() > kKeptRoom) std::string().swap(held_);
    else held_.clear();
    while (!chunk.empty()) {
        const auto nl = chunk.find('\n');
        const std::string_view piece = chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl + 1);
        chunk.remove_prefix(piece.size());
        const bool complete = piece.back() == '\n';
        if (!skipping_ && buffer_.size() + piece.size() > max_ + 2) {
            skipping_ = true;
            skipped_ = buffer_.size();
            buffer_.clear();
        }
        if (skipping_) {
            skipped_ += piece.size();
            if (complete) {
                skipping_ = false;
                views_.push_back(View{{}, skipped_});
            }
            continue;
        }
        if (!complete) {
            // Only the chunk's last piece is unfinished.
            buffer_.append(piece);
            continue;
        }
        std::string_view line = piece;
        if (!buffer_.empty()) {
            // The unfinished line ends here (only the chunk's first piece can
            // do that): it is held apart, and the buffer takes the next one.
            buffer_.append(piece);
            std::swap(buffer_, held_);
            buffer_.clear();
            line = held_;
        }
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        views_.push_back(View{line, std::nullopt});
    }
    if (buffer_.empty() && buffer_.capacity() > kKeptRoom) std::string().swap(buffer_);
    return views_;
}

std::vector<LineSplitter::Piece> LineSplitter::feed(std::string_view chunk) {
    std::vector<Piece> out;
    for (const auto& v : split(chunk)) out.push_back(Piece{std::string(v.line), v.dropped});
    return out;
}

Awaitable<void> route_subsystem_message(RouterInputs in) {
    RouterState st{in};
    LineSplitter splitter;
    for (;;) {
        // Events already queued are taken without a wait (a large line comes
        // in many chunks, each otherwise a wake-up of its own).
        auto event = in.events.try_recv();
        if (!event) event = co_await in.events.recv();
        if (!event) break;
        if (event->kind == process::ProcessEvent::Kind::State) {
            if (event->state.terminal()) {
                if (in.tracker) in.tracker->mark_ended();
                co_await in.router->unregister(in.own_id);
            }
            continue;
        }
        if (event->kind != process::ProcessEvent::Kind::Stdout) continue;
        if (in.tracker) in.tracker->feed(event->bytes);
        // The views stay valid while this event's bytes live.
        for (const auto& piece : splitter.split(event->bytes)) {
            if (piece.dropped) {
                emit_lifecycle(in.sink, LifecycleEvent{LifecycleEvent::Kind::SubsystemOutput, in.own_id, 0, 0,
                                                       "output line of " + std::to_string(*piece.dropped) +
                                                           " bytes dropped: longer than " + std::to_string(kMaxOutputLine) +
                                                           " bytes"});
                continue;
            }
            co_await handle_line(st, piece.line);
        }
    }
    if (in.tracker) in.tracker->mark_ended();
    if (!st.gate_taken) in.gate = {};
}

}  // namespace quovanta::system
