#pragma once
// The routed requests of a subsystem program that wait for answers from
// another subsystem: request id -> the target the answers must come from and
// the queue they go into. The program's control loop delivers every routed
// line it reads (`message`, `message-error`, `subsystem-unavailable`) with
// route_incoming_message; the registrant reads its queue.
//
// The lock is held for one delivery, registration or removal; pushing into a
// queue never waits. Answers of one id arrive in the order they were read.

#include "base/async/channel.hpp"
#include "base/json/members.hpp"
#include "product-mcp/src/json/value.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace quovanta::subsystems::protocol {

// A payload from the peer (its JSON text, checked: as the peer wrote it or,
// from a line read as a value, compact), or the text of a failure (the
// message could not be delivered, the peer is unavailable).
struct RoutedPayload {
    base::json::CheckedJson json;
};
struct RoutedFailure {
    std::string message;
};
// The texts of the text frames among a run's payloads, decoded where their
// lines were read (in the pass that checked them), in one buffer: the n-th
// payload's text when it is such a frame's. A run made without any has
// none at all.
class FrameTexts {
public:
    std::optional<std::string_view> text(std::size_t i) const {
        if (i >= has_text_.size() || !has_text_[i]) return std::nullopt;
        const std::size_t start = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(text_).substr(start, ends_[i] - start);
    }
    std::size_t size() const { return ends_.size(); }
    std::size_t bytes() const { return text_.size(); }
    // Where the next payload's text is appended.
    std::string& room() { return text_; }
    // Ends the next payload's entry: its text is what was appended to
    // room() since the last entry, or it has none (and what was appended
    // is dropped).
    void close(bool has_text) {
        if (!has_text) text_.resize(ends_.empty() ? 0 : ends_.back());
        ends_.push_back(text_.size());
        has_text_.push_back(has_text);
    }
    void reserve(std::size_t bytes, std::size_t count) {
        text_.reserve(bytes);
        ends_.reserve(count);
        has_text_.reserve(count);
    }
    // The entries from `first` to before `last`, as texts of their own.
    FrameTexts slice(std::size_t first, std::size_t last) const;

private:
    std::string text_;
    std::vector<std::size_t> ends_;
    std::vector<bool> has_text_;
};

// Payloads of one route read in one run of control lines, in order: one
// queue item (and one wake-up of its reader) for the run, their texts in one
// buffer, with the decoded texts of the text frames among them.
struct RoutedPayloads {
    base::json::CheckedRun json;
    FrameTexts texts;
};
using RoutedReply = std::variant<RoutedPayload, RoutedFailure, RoutedPayloads>;

class RouteRun;

class PendingRouteTable {
public:
    // Inserts the route; an entry already under the id is replaced, and its
    // queue ends once its waiting items are read.
    base::async::Receiver<RoutedReply> register_route(const std::string& id, const std::string& target);
    void unregister_route(const std::string& id);

    // Delivers one routed line (an object whose event is "message",
    // "message-error" or "subsystem-unavailable") into the queues; a
    // message's payload moves into its queue.
    void route_incoming(mcp::json::Value line);
    // The same for a `message` line read as its members: its payload's text
    // goes into the queue as it stands.
    void route_message(const base::json::ObjectMembers& line);

    std::size_t size() const;

private:
    friend class RouteRun;
    struct RunItem {
        std::string id;
        std::string peer;
    };
    void deliver(const std::string& id, const std::string& peer, base::json::CheckedJson payload);
    // Delivers a run's payloads (the n-th item's is payloads' n-th text)
    // under one lock, the consecutive ones of one route as one item (all of
    // them move out when they go to one route).
    void deliver_run(std::span<const RunItem> items, base::json::CheckedRun& payloads, FrameTexts& texts);

    struct PendingRoute {
        std::string target;
        base::async::Sender<RoutedReply> sender;
    };
    mutable std::mutex mutex_;
    std::map<std::string, PendingRoute> routes_;
};

using SharedPendingRoutes = std::shared_ptr<PendingRouteTable>;

// The `message` lines of one run of control lines (what one read of the
// input gave), gathered so that their payloads reach their queues together:
// one lock for the run and one queue item for the consecutive payloads of
// one route, each payload and its order as route_message keeps them. A line
// routed any other way (an error, an unavailable peer, a value read whole)
// must find the run delivered first (flush), so that nothing overtakes what
// was read before it. The run is delivered when it goes, at the latest.
class RouteRun {
public:
    explicit RouteRun(PendingRouteTable& table) : table_(table) {}
    ~RouteRun() { flush(); }
    RouteRun(const RouteRun&) = delete;
    RouteRun& operator=(const RouteRun&) = delete;

    PendingRouteTable& table() const { return table_; }
    // route_message, held until the flush.
    void add(const base::json::ObjectMembers& line);
    // The same for a line whose id and peer are plain literals (no escape)
    // and whose payload is a text the caller has checked as that read
    // would (routed_text_frame_line): the three as they stand.
    void add(std::string_view id, std::string_view peer, std::string_view payload);
    // Where the text of the next line's text frame is decoded
    // (routed_text_frame_line with its text), before add_with_text.
    std::string& text_room() { return texts_.room(); }
    // add(id, peer, payload) for a text frame whose decoded text the caller
    // has appended to text_room(): the route's reader gets it beside the
    // payload.
    void add_with_text(std::string_view id, std::string_view peer, std::string_view payload);
    void flush();

private:
    void add_checked(std::string_view id, std::string_view peer, std::string_view payload, bool with_text);

    PendingRouteTable& table_;
    // The run's items (the first count_), their ids' and peers' room kept
    // from run to run.
    std::vector<PendingRouteTable::RunItem> items_;
    std::size_t count_ = 0;
    base::json::CheckedRun payloads_;
    FrameTexts texts_;
};

}  // namespace quovanta::subsystems::protocol
