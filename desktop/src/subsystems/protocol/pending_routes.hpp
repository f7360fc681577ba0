#pragma once
// The routed requests of a subsystem program that wait for answers from
// another subsystem: request id -> the target the answers must come from and
// the queue they go into. The program's control loop delivers every routed
// line it reads (`message`, `message-error`, `subsystem-unavailable`) with
// route_incoming_message; the registrant reads its queue.
//
// The lock is held for one delivery, registration or removal; pushing into a
// queue never waits. Answers of one id arrive in the order they were read.

#include "desktop/src/subsystems/protocol/text_frame_header.hpp"

#include "base/async/channel.hpp"
#include "base/json/members.hpp"
#include "product-mcp/src/json/value.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
// lines were read (in the pass that checked them), in one buffer, each
// behind the header of the WebSocket frame a server sends it to the page in
// (text_frame_header): the n-th entry's text when it is such a frame's, and
// the frames of consecutive ones as one piece. An entry without a text holds
// no bytes. A run made without any has none at all.
class FrameTexts {
public:
    std::optional<std::string_view> text(std::size_t i) const {
        if (!has_text(i)) return std::nullopt;
        const std::size_t start = i == 0 ? 0 : ends_[i - 1];
        const std::size_t header = header_size(static_cast<unsigned char>(text_[start + 1]));
        return std::string_view(text_).substr(start + header, ends_[i] - start - header);
    }
    bool has_text(std::size_t i) const { return i < has_text_.size() && has_text_[i] != 0; }
    // The frames of the entries from `first` to before `last`, each of which
    // has a text, as they leave for the page.
    std::string_view frames(std::size_t first, std::size_t last) const {
        if (first >= last || last > ends_.size()) return {};
        const std::size_t start = first == 0 ? 0 : ends_[first - 1];
        return std::string_view(text_).substr(start, ends_[last - 1] - start);
    }
    std::size_t size() const { return ends_.size(); }
    std::size_t bytes() const { return text_.size(); }
    // The room its buffer holds.
    std::size_t capacity() const { return text_.capacity(); }
    // Starts the next entry: the next payload's text is to be appended to
    // what this gives (behind room for its frame's header). Whatever was
    // appended since the last entry and not closed is dropped.
    std::string& room() {
        text_.resize(ends_.empty() ? 0 : ends_.back());
        text_.append(kRoomedHeader, '\0');
        return text_;
    }
    // Ends the next entry: its text is what was appended to room() since
    // it was called, or it has none (and what was appended is dropped).
    void close(bool has_text) {
        // A text of 126 to 65,535 bytes (a streamed notification's) has its
        // header where the room is; any other entry is made to fit.
        const std::size_t start = ends_.empty() ? 0 : ends_.back();
        const std::size_t size = text_.size() - start - kRoomedHeader;
        if (!has_text || text_.size() < start + kRoomedHeader || size < 126 || size > 0xFFFF) {
            close_other(has_text);
            return;
        }
        char* header = text_.data() + start;
        header[0] = static_cast<char>(0x81);
        header[1] = static_cast<char>(126);
        header[2] = static_cast<char>(size >> 8);
        header[3] = static_cast<char>(size & 0xFF);
        ends_.push_back(text_.size());
        has_text_.push_back(1);
    }
    void reserve(std::size_t bytes, std::size_t count) {
        text_.reserve(bytes);
        ends_.reserve(count);
        has_text_.reserve(count);
    }
    // No entries, the room kept.
    void clear() {
        text_.clear();
        ends_.clear();
        has_text_.clear();
    }
    // The entries from `first` to before `last`, as texts of their own.
    FrameTexts slice(std::size_t first, std::size_t last) const;

private:
    void close_other(bool has_text);
    // Room for the header of a frame of 126 to 65,535 bytes; a shorter or
    // longer text's header is made to fit when its entry is closed.
    static constexpr std::size_t kRoomedHeader = 4;
    static std::size_t header_size(unsigned char second) {
        const unsigned length = second & 0x7Fu;
        return length < 126 ? 2 : length == 126 ? 4 : 10;
    }

    std::string text_;
    std::vector<std::size_t> ends_;
    std::vector<std::uint8_t> has_text_;
};

// Payloads of one route read in one run of control lines, in order: one
// queue item (and one wake-up of its reader) for the run, their texts in one
// buffer. Each entry is either a text frame, of which only its decoded text
// is kept (texts.text(i): its text is all its reader takes, so its payload
// is not copied), or a payload, the next of `json`'s in order.
struct RoutedPayloads {
    base::json::CheckedRun json;
    FrameTexts texts;
    // The entries (a run made without texts has only payloads).
    std::size_t size() const { return texts.size() != 0 ? texts.size() : json.size(); }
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

    // A run's texts handed back by the route's reader once it is done with
    // them: the next run is decoded into their room instead of a new buffer
    // that grows as the run's texts arrive. A few are kept, none over
    // kSpareTextBytes.
    void give_back(FrameTexts texts);
    // A spare run of texts into `texts` (no entries, its room kept); false
    // when none is kept.
    bool take_spare(FrameTexts& texts);

private:
    friend class RouteRun;
    static constexpr std::size_t kSpareTexts = 4;
    static constexpr std::size_t kSpareTextBytes = std::size_t(1) << 20;
    struct RunItem {
        std::string id;
        std::string peer;
        // The route of the item before it (its id and peer then are not
        // kept here): the two were compared once, when the line was added.
        bool same_route = false;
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
    std::mutex spare_mutex_;
    std::vector<FrameTexts> spare_texts_;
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
    // has appended to text_room(): the route's reader gets the text in the
    // payload's place.
    void add_with_text(std::string_view id, std::string_view peer, std::string_view payload);
    void flush();

private:
    void add_checked(std::string_view id, std::string_view peer, std::string_view payload, bool with_text);
    // The next item, for the route of `id` and `peer`: marked as the route
    // of the item before it when it is, else given the two (its room kept).
    void add_item(std::string_view id, std::string_view peer);

    PendingRouteTable& table_;
    // The run's items (the first count_), their ids' and peers' room kept
    // from run to run.
    std::vector<PendingRouteTable::RunItem> items_;
    std::size_t count_ = 0;
    // The first item of the last route's items (the one holding its id and
    // peer), while count_ is not 0.
    std::size_t route_first_ = 0;
    // The decoded id and peer of a line read as its members.
    std::string id_text_;
    std::string peer_text_;
    base::json::CheckedRun payloads_;
    FrameTexts texts_;
};

}  // namespace quovanta::subsystems::protocol
