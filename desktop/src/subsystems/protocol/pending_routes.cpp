#include "desktop/src/subsystems/protocol/pending_routes.hpp"

#include "base/async/resume.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace quovanta::subsystems::protocol {

namespace json = mcp::json;

namespace {

// A payload written from a value is checked as a control line is.
const base::json::ReadOptions kPayloadChecks{.max_bytes = std::size_t(256) << 20, .max_depth = 127,
                                             .duplicate_keys = base::json::DuplicateKeys::KeepLast};

// The decoded text of member `name` when it is a string, else empty, into
// `out` (its room kept): a text without escapes is taken as it stands.
void text_into(std::string& out, const base::json::ObjectMembers& m, std::string_view name) {
    const auto* member = m.find(name);
    if (!member || !member->is_string()) {
        out.clear();
        return;
    }
    const std::string_view literal = member->text;
    if (literal.find('\\') == std::string_view::npos) out.assign(literal.substr(1, literal.size() - 2));
    else out = base::json::string_literal_text(literal);
}

// Room a run's id or peer keeps for the next run at most.
constexpr std::size_t kKeptText = 4096;
// Room the next run's payloads start with at most: the last run's size, so
// that the buffer grows once, not line by line.
constexpr std::size_t kKeptRunBytes = std::size_t(64) << 10;

std::string text_member(const json::Value& v, std::string_view key) {
    const json::Value* m = v.get(key);
    return m && m->is_string() ? m->as_string() : std::string();
}

}  // namespace

base::async::Receiver<RoutedReply> PendingRouteTable::register_route(const std::string& id, const std::string& target) {
    // Unbounded: a sender never waits (the supervisor bounds what one line holds).
    auto [tx, rx] = base::async::channel<RoutedReply>(std::numeric_limits<std::size_t>::max());
    std::optional<PendingRoute> replaced;
    {
        std::lock_guard lock(mutex_);
        auto it = routes_.find(id);
        if (it != routes_.end()) replaced = std::move(it->second);
        routes_.insert_or_assign(id, PendingRoute{target, std::move(tx)});
    }
    return std::move(rx);
}

void PendingRouteTable::unregister_route(const std::string& id) {
    std::optional<PendingRoute> removed;
    std::lock_guard lock(mutex_);
    auto it = routes_.find(id);
    if (it == routes_.end()) return;
    removed = std::move(it->second);
    routes_.erase(it);
}

void PendingRouteTable::route_message(const base::json::ObjectMembers& line) {
    const std::string peer = (line.find("source") ? line.string("source") : line.string("target")).value_or(std::string());
    const std::string id = line.string("id").value_or(std::string());
    deliver(id, peer, line.copy("payload"));
}

void PendingRouteTable::deliver(const std::string& id, const std::string& peer, base::json::CheckedJson payload) {
    std::lock_guard lock(mutex_);
    auto it = routes_.find(id);
    if (it == routes_.end() || it->second.target != peer) return;
    (void)it->second.sender.try_send(RoutedPayload{std::move(payload)});
}

void FrameTexts::close_other(bool has_text) {
    const std::size_t start = ends_.empty() ? 0 : ends_.back();
    if (!has_text || text_.size() < start + kRoomedHeader) {
        text_.resize(start);
        ends_.push_back(start);
        has_text_.push_back(0);
        return;
    }
    const std::size_t size = text_.size() - start - kRoomedHeader;
    unsigned char header[kMaxTextFrameHeader];
    const std::size_t header_size = text_frame_header(size, header);
    // The text moves to fit its header where that is not the room left.
    if (header_size < kRoomedHeader) {
        std::memmove(text_.data() + start + header_size, text_.data() + start + kRoomedHeader, size);
        text_.resize(start + header_size + size);
    } else if (header_size > kRoomedHeader) {
        text_.insert(start + kRoomedHeader, header_size - kRoomedHeader, '\0');
    }
    std::memcpy(text_.data() + start, header, header_size);
    ends_.push_back(text_.size());
    has_text_.push_back(1);
}

FrameTexts FrameTexts::slice(std::size_t first, std::size_t last) const {
    FrameTexts out;
    if (first >= last || last > ends_.size()) return out;
    const std::size_t start = first == 0 ? 0 : ends_[first - 1];
    out.text_.assign(text_, start, ends_[last - 1] - start);
    out.ends_.reserve(last - first);
    for (std::size_t i = first; i < last; ++i) out.ends_.push_back(ends_[i] - start);
    out.has_text_.assign(has_text_.begin() + static_cast<std::ptrdiff_t>(first), has_text_.begin() + static_cast<std::ptrdiff_t>(last));
    return out;
}

void PendingRouteTable::deliver_run(std::span<const RunItem> items, base::json::CheckedRun& payloads, FrameTexts& texts) {
    std::lock_guard lock(mutex_);
    // The entries from `at` to `end`, and their payloads (a text frame's
    // entry has none) from `payload_at` to `payload_end`.
    std::size_t payload_at = 0;
    for (std::size_t at = 0; at < items.size();) {
        const RunItem& first = items[at];
        std::size_t end = at;
        std::size_t payload_end = payload_at;
        while (end < items.size() && (end == at || items[end].same_route)) ++end;
        // A run of text frames alone has no payloads to count.
        if (!payloads.empty())
            for (std::size_t i = at; i < end; ++i)
                if (!texts.has_text(i)) ++payload_end;
        auto it = routes_.find(first.id);
        if (it != routes_.end() && it->second.target == first.peer) {
            RoutedPayloads run;
            if (at == 0 && end == items.size()) {
                run.json = std::move(payloads);
                run.texts = std::move(texts);
            } else {
                run.json = payloads.slice(payload_at, payload_end);
                run.texts = texts.slice(at, end);
            }
            (void)it->second.sender.try_send(std::move(run));
        }
        at = end;
        payload_at = payload_end;
    }
}

void PendingRouteTable::give_back(FrameTexts texts) {
    if (texts.capacity() == 0 || texts.capacity() > kSpareTextBytes) return;
    texts.clear();
    std::lock_guard lock(spare_mutex_);
    if (spare_texts_.size() < kSpareTexts) spare_texts_.push_back(std::move(texts));
}

bool PendingRouteTable::take_spare(FrameTexts& texts) {
    std::lock_guard lock(spare_mutex_);
    if (spare_texts_.empty()) return false;
    texts = std::move(spare_texts_.back());
    spare_texts_.pop_back();
    return true;
}

void RouteRun::add(const base::json::ObjectMembers& line) {
    // The id and peer decoded where the run keeps them, then taken as the
    // plain ones are.
    text_into(peer_text_, line, line.find("source") ? "source" : "target");
    text_into(id_text_, line, "id");
    add_item(id_text_, peer_text_);
    line.copy_into("payload", payloads_);
    texts_.close(false);
}

void RouteRun::add_item(std::string_view id, std::string_view peer) {
    // A stream's lines go to one route: compared once here with the last
    // route's, so that the delivery cuts the run where the flags say. A new
    // route's place mostly holds the same texts from the last run already
    // (compared in place).
    const auto same = [](const std::string& kept, std::string_view text) {
        return kept.size() == text.size() && std::memcmp(kept.data(), text.data(), text.size()) == 0;
    };
    if (count_ == items_.size()) items_.emplace_back();
    PendingRouteTable::RunItem& item = items_[count_];
    if (count_ != 0) {
        const PendingRouteTable::RunItem& route = items_[route_first_];
        if (same(route.id, id) && same(route.peer, peer)) {
            item.same_route = true;
            ++count_;
            return;
        }
    }
    item.same_route = false;
    if (!same(item.peer, peer)) item.peer.assign(peer);
    if (!same(item.id, id)) item.id.assign(id);
    route_first_ = count_++;
}

void RouteRun::add(std::string_view id, std::string_view peer, std::string_view payload) {
    add_checked(id, peer, payload, false);
}

void RouteRun::add_with_text(std::string_view id, std::string_view peer, std::string_view payload) {
    add_checked(id, peer, payload, true);
}

void RouteRun::add_checked(std::string_view id, std::string_view peer, std::string_view payload, bool with_text) {
    add_item(id, peer);
    // A text frame's text stands in its payload's place.
    if (!with_text) payloads_.append_checked(payload);
    texts_.close(with_text);
}

void RouteRun::flush() {
    if (count_ == 0) return;
    const std::size_t bytes = payloads_.bytes();
    const std::size_t text_bytes = texts_.bytes();
    {
        // The route's reader, woken by the run, takes it at once on this
        // thread (when its strand is free) and hands it on, before the
        // control loop reads its next lines.
        base::async::ResumeWoken reader;
        table_.deliver_run(std::span<const PendingRouteTable::RunItem>(items_.data(), count_), payloads_, texts_);
        reader.resume();
    }
    for (std::size_t i = 0; i < count_; ++i) {
        auto& item = items_[i];
        if (item.id.capacity() > kKeptText) std::string().swap(item.id);
        if (item.peer.capacity() > kKeptText) std::string().swap(item.peer);
    }
    if (id_text_.capacity() > kKeptText) std::string().swap(id_text_);
    if (peer_text_.capacity() > kKeptText) std::string().swap(peer_text_);
    const std::size_t count = count_;
    count_ = 0;
    // A run that went whole to one route took the buffer with it; one that
    // was sliced (or went nowhere) is not kept either, so that a large run
    // leaves no large buffer behind.
    payloads_ = base::json::CheckedRun();
    if (bytes > 0) payloads_.reserve(std::min(bytes, kKeptRunBytes), count);
    // The texts go into a spare run's room when one came back, with room
    // for twice the last run's (taken while empty, so the next run's texts
    // are not copied again as it grows).
    texts_ = FrameTexts();
    if (text_bytes > 0) {
        (void)table_.take_spare(texts_);
        texts_.reserve(std::min(2 * text_bytes, kKeptRunBytes), count);
    }
}

std::size_t PendingRouteTable::size() const {
    std::lock_guard lock(mutex_);
    return routes_.size();
}

void PendingRouteTable::route_incoming(json::Value line) {
    const std::string event = text_member(line, "event");
    std::string peer;
    if (line.get("source")) peer = text_member(line, "source");
    else peer = text_member(line, "target");
    const std::string id = text_member(line, "id");
    // Senders dropped outside the lock would be tidier, but dropping one only
    // closes its queue; it never waits.
    std::lock_guard lock(mutex_);
    if (event == "subsystem-unavailable") {
        const std::string name = text_member(line, "subsystem");
        for (auto it = routes_.begin(); it != routes_.end();) {
            if (it->second.target != name) {
                ++it;
                continue;
            }
            (void)it->second.sender.try_send(RoutedFailure{"Subsystem " + name + " is unavailable"});
            it = routes_.erase(it);
        }
        return;
    }
    auto it = routes_.find(id);
    if (it == routes_.end() || it->second.target != peer) return;
    if (event == "message") {
        const json::Value* payload = line.get("payload");
        auto text = base::json::ObjectMembers::check(payload ? json::write_compact(*payload) : std::string("null"), kPayloadChecks);
        (void)it->second.sender.try_send(RoutedPayload{text ? std::move(*text) : base::json::CheckedJson()});
    } else if (event == "message-error") {
        const json::Value* m = line.get("message");
        (void)it->second.sender.try_send(RoutedFailure{m && m->is_string() ? m->as_string() : "Subsystem is unavailable"});
        routes_.erase(it);
    }
}

}  // namespace quovanta::subsystems::protocol
