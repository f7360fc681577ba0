#include "desktop/src/system/subsystem/routing.hpp"

#include "desktop/src/subsystems/protocol/relay.hpp"

#include "base/async/core.hpp"
#include "base/async/resume.hpp"
#include "base/async/task.hpp"
#include "base/json/members.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "base/log/stderr_out.hpp"

#include <boost/asio/as_tuple.hpp>

#include <algorithm>
#include <cstring>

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
    ++version_;
}

Awaitable<void> SubsystemRouter::unregister(std::string id) {
    std::vector<std::pair<std::string, process::InputSender>> peers;
    {
        auto hold = co_await lock_.write();
        auto it = routes_.find(id);
        if (it == routes_.end()) co_return;
        routes_.erase(it);
        ++version_;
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

// What the messages gathered for one target take at most before they go (a
// single larger line goes alone): bytes, and lines as many as a subsystem's
// input queue has places (32), so that a delivery usually goes into the
// queue whole, as it was gathered, not copied out in pieces.
constexpr std::size_t kGatherBytes = std::size_t(256) << 10;
constexpr std::size_t kGatherLines = 32;

// The ids of gathered messages, kept in one text.
struct GatheredIds {
    std::string text;
    std::vector<std::size_t> ends;
    std::size_t size() const { return ends.size(); }
    bool empty() const { return ends.empty(); }
    std::string_view at(std::size_t i) const {
        const std::size_t start = i == 0 ? 0 : ends[i - 1];
        return std::string_view(text).substr(start, ends[i] - start);
    }
    void add(std::string_view id) {
        text += id;
        ends.push_back(text.size());
    }
    void clear() {
        text.clear();
        ends.clear();
    }
};

// A route's sender as last looked up, for the table's version then: looked
// up again only once the table has changed (a lookup takes the table's lock
// and copies the sender, for every delivery otherwise).
struct KnownRoute {
    bool looked_up = false;
    std::uint64_t version = 0;
    std::string id;
    std::optional<process::InputSender> sender;

    bool holds(std::uint64_t now, std::string_view route) const { return looked_up && version == now && id == route; }
};

// A stream of one subsystem within its share (OutputShare): what fits the
// minute's share passes, the rest is dropped and counted, and the counts of
// a minute that dropped some are handed out once, for a line of their own.
class ShareGate {
public:
    struct Dropped {
        std::uint64_t lines = 0;
        std::uint64_t bytes = 0;
    };
    ShareGate(OutputShare share, base::async::Clock& clock) : share_(share), clock_(clock) {}

    // Whether `bytes` (holding `lines` lines) pass; `due` gets the counts of
    // a minute that has just ended with drops.
    bool take(std::size_t bytes, std::uint64_t lines, std::optional<Dropped>& due) {
        const auto now = clock_.now();
        if (!started_ || now - window_ >= share_.per) {
            due = end();
            started_ = true;
            window_ = now;
            used_ = 0;
        }
        if (used_ + bytes > share_.bytes) {
            dropped_.bytes += bytes;
            dropped_.lines += lines;
            return false;
        }
        used_ += bytes;
        return true;
    }
    // The counts not handed out yet.
    std::optional<Dropped> end() {
        if (dropped_.bytes == 0 && dropped_.lines == 0) return std::nullopt;
        return std::exchange(dropped_, Dropped{});
    }
    std::size_t share() const { return share_.bytes; }

private:
    OutputShare share_;
    base::async::Clock& clock_;
    bool started_ = false;
    base::async::TimePoint window_{};
    std::size_t used_ = 0;
    Dropped dropped_;
};

std::string dropped_text(const ShareGate::Dropped& d, std::string_view what, std::size_t share) {
    return std::to_string(d.lines) + " lines (" + std::to_string(d.bytes) + " bytes) of " + std::string(what) +
           " dropped: more than " + std::to_string(share) + " bytes in its share of time";
}

struct RouterState {
    RouterInputs& in;
    KnownRoute source;
    KnownRoute target;
    // The source's id as a JSON string, written once for all its messages.
    std::string source_text;
    bool gate_taken = false;
    bool gate_open = false;
    base::json::ObjectMembers members;  // of the line read last (its buffers kept)
    // The output lines shown, within the subsystem's share.
    ShareGate shown;
    // Consecutive messages of a run of lines bound for one target, gathered
    // into one delivery: the delivered lines, each whole, where each ends,
    // and their ids.
    std::string gathered_target;
    std::string gathered;
    std::vector<std::size_t> gathered_ends;
    GatheredIds gathered_ids;
};

// Appends the line a message's target gets: the source's with `target`
// swapped for `source` (`source_text`, a JSON string), its payload as the
// source wrote it. An id that stood in the source's line without an escape
// (`id_as_written`) is its own JSON string: a checked literal without a
// backslash holds no byte the writer escapes.
void append_delivered_line(std::string& out, std::string_view id, bool id_as_written, std::string_view payload,
                           std::string_view source_text) {
    using namespace std::string_view_literals;
    constexpr std::string_view head = R"({"event":"message","id":)"sv;
    constexpr std::string_view middle = R"(,"payload":)"sv;
    constexpr std::string_view after = R"(,"source":)"sv;
    constexpr std::string_view end = "}\n"sv;
    if (!id_as_written) {
        out += head;
        json::append_string(out, id);
        out += middle;
        out += payload;
        out += after;
        out += source_text;
        out += end;
        return;
    }
    // The usual line: its pieces copied into room made once.
    const std::size_t at = out.size();
    const std::size_t size = head.size() + id.size() + 2 + middle.size() + payload.size() + after.size() + source_text.size() + end.size();
    if (out.capacity() < at + size) out.reserve(std::max(at + size, out.capacity() + out.capacity() / 2));
    out.resize_and_overwrite(at + size, [&](char* p, std::size_t) {
        char* to = p + at;
        const auto put = [&](std::string_view piece) {
            if (!piece.empty()) std::memcpy(to, piece.data(), piece.size());
            to += piece.size();
        };
        put(head);
        *to++ = '"';
        put(id);
        *to++ = '"';
        put(middle);
        put(payload);
        put(after);
        put(source_text);
        put(end);
        return at + size;
    });
}

// Answers message-error to the source for the message `id` to `target`.
Awaitable<void> answer_undelivered(RouterState& st, process::InputSender& source, const std::string& target, std::string_view id) {
    json::Object answer;
    answer.set("event", "message-error");
    answer.set("id", std::string(id));
    answer.set("message", kUnavailableMessage);
    answer.set("target", target);
    std::string line = message_line(json::Value(std::move(answer)));
    (void)co_await source.send_within(st.in.router->clock(), kDeliveryWait, std::move(line));
}

// Delivers `message` lines of the source to `target`: `delivered` holds one
// whole line per id, in order, the n-th ending before ends[n]. The lines the
// target's queue has places for now go in one piece; each after them waits
// for its place as it would alone (at most kDeliveryWait), and a line not
// delivered is answered with message-error.
Awaitable<void> route_message(RouterState& st, const std::string& target, const GatheredIds& ids,
                              const std::vector<std::size_t>& ends, std::string& delivered) {
    auto& in = st.in;
    if (!st.gate_taken) {
        st.gate_taken = true;
        auto value = co_await in.gate.recv();
        st.gate_open = value && *value;
        if (!st.gate_open) co_return;
    } else if (!st.gate_open) {
        // The start gave up: later messages find no source entry.
    }
    // The version is read before the lookups: a change after it makes the
    // next delivery look again.
    const std::uint64_t version = in.router->version();
    if (!st.source.holds(version, in.own_id)) {
        st.source.sender = co_await in.router->lookup(in.own_id);
        st.source.id = in.own_id;
        st.source.version = version;
        st.source.looked_up = true;
    }
    auto& source = st.source.sender;
    if (!source) co_return;
    if (!st.target.holds(version, target)) {
        st.target.sender = co_await in.router->lookup(target);
        st.target.id = target;
        st.target.version = version;
        st.target.looked_up = true;
    }
    auto& destination = st.target.sender;
    auto& clock = in.router->clock();
    bool addressed = true;
    for (std::size_t i = 0; i < ids.size(); ++i) addressed = addressed && !ids.at(i).empty();
    if (!addressed || !destination) {
        for (std::size_t i = 0; i < ids.size(); ++i) co_await answer_undelivered(st, *source, target, ids.at(i));
        co_return;
    }
    // The lines from `done` on: those with places go at once, in one piece;
    // the first without one waits for its place, then the rest try again.
    // A full queue is usually being written at that moment: its writer,
    // woken by the lines just queued, writes them in its turn and gives
    // their places back, so the router lets it have that turn and tries
    // again before it starts a timed wait (a timer armed and cancelled per
    // refill otherwise).
    std::size_t done = 0;
    bool writer_had_its_turn = false;
    while (done < ids.size()) {
        // The target's writer, woken by the lines, writes them at once, on
        // this thread, and gives their places back before the router reads on.
        const auto at_once = [&] {
            base::async::ResumeWoken writer;
            auto queued = destination->send_lines_at_once(delivered, ends, done);
            writer.resume();
            return queued;
        }();
        if (at_once && *at_once > 0) {
            // All of them from the first: `delivered` went with them.
            if (done == 0 && *at_once == ids.size()) co_return;
            done += *at_once;
            writer_had_its_turn = false;
            continue;
        } else if (at_once && !writer_had_its_turn) {
            writer_had_its_turn = true;
            co_await base::async::yield_now();
            continue;
        }
        writer_had_its_turn = false;
        const std::size_t start = done == 0 ? 0 : ends[done - 1];
        std::string line = delivered.substr(start, ends[done] - start);
        auto sent = co_await destination->send_within(clock, kDeliveryWait, std::move(line));
        if (!sent) {
            QV_WARN(kRoutingLog, "routed message not delivered", {"source", in.own_id}, {"target", target},
                    {"error", sent.error()->display()});
            co_await answer_undelivered(st, *source, target, ids.at(done));
        }
        ++done;
    }
}

// What a new gathering's buffer starts with room for at most when the last
// one left whole: as much as that delivery took, so that it grows once, not
// line by line.
constexpr std::size_t kGatherRoom = std::size_t(64) << 10;
// The most room a gathering's buffer keeps from one delivery to the next.
constexpr std::size_t kGatherKept = std::size_t(1) << 20;

// Delivers what is gathered, if anything. The target, the ids and the line
// ends keep their room for the next gathering, and so do the lines' buffer
// when the target's queue took them in pieces (it had fewer places than
// lines: each piece is a copy, and the next gathering neither allocates nor
// grows it again); lines the queue took whole leave with the delivery.
Awaitable<void> flush_gathered(RouterState& st) {
    if (st.gathered_ids.empty()) co_return;
    const std::size_t size = st.gathered.size();
    co_await route_message(st, st.gathered_target, st.gathered_ids, st.gathered_ends, st.gathered);
    if (st.gathered.capacity() > kGatherKept) st.gathered = std::string();
    st.gathered.clear();
    if (st.gathered.capacity() < std::min(size, kGatherRoom)) st.gathered.reserve(std::min(size, kGatherRoom));
    st.gathered_target.clear();
    st.gathered_ids.clear();
    st.gathered_ends.clear();
}

}  // namespace

void OutputLine::clear() {
    message = false;
    id_as_written = false;
    payload_written_again = false;
    error_event = false;
    // Each view emptied by stores of its own: a chained assignment reads
    // back a view just written (a 16-byte load of two 8-byte stores, which
    // the processor cannot forward), once a line.
    target = {};
    id = {};
    payload = {};
    target_text.clear();
    id_text.clear();
    storage.clear();
    output.clear();
}

namespace {

// The decoded text of a string member: where it stands when it holds no
// escape, else decoded into `made`; empty when it is missing or no string.
std::string_view member_text(const base::json::MemberText* member, std::string& made) {
    if (!member || !member->is_string() || member->text.size() < 2) return {};
    const std::string_view inner = member->text.substr(1, member->text.size() - 2);
    if (inner.find('\\') == std::string_view::npos) return inner;
    made = base::json::string_literal_text(member->text);
    return made;
}

// Whether a number literal with a fraction or an exponent is the text the
// router's writer gives for its double.
bool written_as_its_double(std::string_view literal, double value) {
    std::string text;
    json::append_double(text, value);
    return text == literal;
}

constexpr base::json::CanonicalForm kRouterForm{.double_as_written = &written_as_its_double};

// The last member of each name a message is routed by, found in one look
// from the end (as `find` finds each).
struct RoutedMembers {
    const base::json::MemberText* event = nullptr;
    const base::json::MemberText* target = nullptr;
    const base::json::MemberText* id = nullptr;
    const base::json::MemberText* payload = nullptr;
};

// Whether `text` is the literal (compared in place: the sizes are known).
template <std::size_t N>
bool is_text(std::string_view text, const char (&literal)[N]) {
    return text.size() == N - 1 && std::memcmp(text.data(), literal, N - 1) == 0;
}

RoutedMembers routed_members(const base::json::ObjectMembers& m) {
    RoutedMembers r;
    const auto members = m.members();
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
        const std::string_view name = it->name;
        const base::json::MemberText** slot = nullptr;
        if (is_text(name, "id")) slot = &r.id;
        else if (is_text(name, "event")) slot = &r.event;
        else if (is_text(name, "target")) slot = &r.target;
        else if (is_text(name, "payload")) slot = &r.payload;
        if (slot && !*slot) *slot = &*it;
    }
    return r;
}

// Whether a checked line's "event" member is the string "message" (as it
// stands, or decoded when it holds an escape).
bool is_message_event(const base::json::MemberText* event) {
    if (!event || !event->is_string()) return false;
    if (is_text(event->text, R"("message")")) return true;
    return event->text.find('\\') != std::string_view::npos && base::json::string_literal_text(event->text) == "message";
}

}  // namespace

namespace {

// A message line in the layout the AI subsystem writes for a text frame
// (subsystems::protocol::split_text_frame_line, its peer member "target")
// with a text literal the quick pass accepts. The strict reader accepts such
// a line, and its members read give this id, target and payload text, the
// payload in canonical form exactly when the text's literal is (the rest of
// it is); so it is taken with one look at its fixed parts and one check of
// the text's literal. False for any other line, which is then read as its
// members.
bool read_text_frame_message(std::string_view raw, const base::json::ReadOptions& checked, const json::ReadOptions& options,
                             OutputLine& out) {
    if (raw.size() > options.max_bytes) return false;
    const auto parts = subsystems::protocol::split_text_frame_line(raw, R"(,"target":")");
    if (!parts) return false;
    const std::string_view payload = parts->payload;
    const auto canonical = base::json::quickly_accepted_literal(parts->literal, checked, kRouterForm);
    if (!canonical) return false;
    if (*canonical) {
        out.payload = payload;
    } else {
        auto value = json::read(payload, options);
        if (!value) return false;
        out.storage = json::write_compact(*value);
        out.payload = out.storage;
        out.payload_written_again = true;
    }
    out.message = true;
    out.target = parts->peer;
    out.id = parts->id;
    out.id_as_written = true;
    return true;
}

}  // namespace

void read_output_line(std::string_view raw, bool messaging, base::json::ObjectMembers& m, OutputLine& out) {
    while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
    const json::ReadOptions options{.max_bytes = kMaxOutputLine, .max_depth = 127};
    const base::json::ReadOptions checked{.max_bytes = options.max_bytes,
                                          .max_depth = options.max_depth,
                                          .duplicate_keys = base::json::DuplicateKeys::KeepLast};
    // A text frame of the AI subsystem (its stream's every line) is taken by
    // its layout, with the same outcome as the members' read below.
    if (messaging && read_text_frame_message(raw, checked, options, out)) return;
    // A message is routed by three of its members: the line is checked as
    // strictly as the reader checks it, in one pass that also tells whether
    // the payload's text is already what writing its value gives. Such a
    // payload (what the subsystems write) passes on as it stands, without
    // being read into a value; only another one is read and written again.
    // A line that reader would read otherwise (a number it holds in another
    // form) takes the way below.
    if (messaging) {
        if (m.read(raw, checked, kRouterForm) && m.is_object() && !m.has_infinite_number()) {
            const RoutedMembers r = routed_members(m);
            if (is_message_event(r.event)) {
                const auto take_addresses = [&] {
                    out.message = true;
                    out.target = member_text(r.target, out.target_text);
                    out.id = member_text(r.id, out.id_text);
                    out.id_as_written = out.id_text.empty();
                };
                if (!r.payload || r.payload->canonical) {
                    take_addresses();
                    out.payload = r.payload ? r.payload->text : std::string_view("null");
                    return;
                }
                if (auto value = json::read(r.payload->text, options)) {
                    take_addresses();
                    out.storage = json::write_compact(*value);
                    out.payload = out.storage;
                    out.payload_written_again = true;
                    return;
                }
            }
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
    if (value && messaging && value->is_object()) {
        const auto* event = value->get("event");
        if (event && event->is_string() && event->as_string() == "message") {
            const auto* payload = value->get("payload");
            out.message = true;
            out.target_text = text_member(*value, "target");
            out.id_text = text_member(*value, "id");
            out.target = out.target_text;
            out.id = out.id_text;
            out.storage = payload ? json::write_compact(*payload) : std::string("null");
            out.payload = out.storage;
            out.payload_written_again = payload != nullptr;
            return;
        }
    }
    out.output = output_text(text, value);
    if (value && value->is_object()) {
        const auto* event = value->get("event");
        const auto* message = value->get("message");
        out.error_event = event && event->is_string() && event->as_string() == "error" && message && message->is_string();
    }
}

namespace {

// Adds a message to what is gathered when it can go with it (same target,
// room left) or nothing is gathered; false when what is gathered must go
// first, or the message has no id (it is answered, not delivered).
bool gather_at_once(RouterState& st, OutputLine& line) {
    if (line.id.empty()) return false;
    const auto same_target = [&] {
        return st.gathered_target.size() == line.target.size() &&
               (line.target.empty() || std::memcmp(st.gathered_target.data(), line.target.data(), line.target.size()) == 0);
    };
    if (!st.gathered_ids.empty() && (!same_target() || st.gathered.size() + line.payload.size() > kGatherBytes ||
                                     st.gathered_ids.size() >= kGatherLines))
        return false;
    if (st.gathered_ids.empty()) st.gathered_target.assign(line.target);
    append_delivered_line(st.gathered, line.id, line.id_as_written, line.payload, st.source_text);
    st.gathered_ends.push_back(st.gathered.size());
    st.gathered_ids.add(line.id);
    return true;
}

void report_dropped_output(RouterState& st, const ShareGate::Dropped& d) {
    emit_lifecycle(st.in.sink, LifecycleEvent{LifecycleEvent::Kind::SubsystemOutput, st.in.own_id, 0, 0,
                                              dropped_text(d, "output", st.shown.share())});
}

// Routes one line: a message is gathered with the messages before it when
// they go to the same target, else after delivering those; a message
// without an id is answered at once (after what was gathered); other output
// is shown (after what was gathered is delivered).
Awaitable<void> handle_line(RouterState& st, OutputLine& line) {
    co_await flush_gathered(st);
    if (!line.message) {
        if (line.error_event && st.in.watch) st.in.watch->error_event(std::string_view(line.output).substr(7));
        std::optional<ShareGate::Dropped> due;
        const bool shown = st.shown.take(line.output.size(), 1, due);
        if (due) report_dropped_output(st, *due);
        if (!shown) co_return;
        emit_lifecycle(st.in.sink, LifecycleEvent{LifecycleEvent::Kind::SubsystemOutput, st.in.own_id, 0, 0, std::move(line.output)});
        co_return;
    }
    if (gather_at_once(st, line)) co_return;
    std::string delivered;
    append_delivered_line(delivered, line.id, line.id_as_written, line.payload, st.source_text);
    GatheredIds ids;
    ids.add(line.id);
    const std::vector<std::size_t> ends{delivered.size()};
    const std::string target(line.target);
    co_await route_message(st, target, ids, ends, delivered);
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
        const std::size_t whole = line.size();
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        // The bound is on the line without its ending, which the skip above
        // allows up to two bytes for.
        if (line.size() > max_) {
            views_.push_back(View{{}, whole});
            continue;
        }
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

namespace {

}  // namespace

std::string ended_run_text(const SubsystemLabel& label, const RunWatch& watch) {
    const auto end = watch.end();
    const std::string what = "exited while running (" + (end ? end_text(*end) : std::string("exit status unknown")) + ")";
    return subsystem_failure_text(label, what, watch.last_message());
}

void report_ended_run(const RouterInputs& in) {
    if (!in.watch) return;
    const std::string text = ended_run_text(SubsystemLabel{in.own_id, in.name}, *in.watch);
    QV_WARN(kRoutingLog, "subsystem ended while running", {"subsystem", in.own_id}, {"error", text});
    emit_lifecycle(in.sink, LifecycleEvent{LifecycleEvent::Kind::SubsystemFailed, in.own_id, 0, 0, text});
    if (in.ended) {
        auto ended = *in.ended;
        (void)ended.try_send(in.own_id);
    }
}

Awaitable<void> route_subsystem_message(RouterInputs in) {
    RouterState st{in, {}, {}, {}, false, false, {}, ShareGate(in.share, in.router->clock())};
    json::append_string(st.source_text, in.own_id);
    LineSplitter splitter;
    OutputLine line;
    ShareGate diagnostics(in.share, in.router->clock());
    const auto report_diagnostics = [&](const ShareGate::Dropped& d) {
        base::log::write_stderr("\n" + in.own_id + ": " + dropped_text(d, "standard error", diagnostics.share()) + "\n");
    };
    for (;;) {
        // Events already queued are taken without a wait (a large line comes
        // in many chunks, each otherwise a wake-up of its own); the messages
        // they hold for one target go on together once none is left.
        auto event = in.events.try_recv();
        if (!event) {
            co_await flush_gathered(st);
            // Waited for, then taken: no coroutine a wait.
            auto [ec] = co_await in.events.async_wait_ready(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec == boost::asio::error::operation_aborted) base::async::throw_aborted();
            event = in.events.try_recv();
        }
        if (!event) break;
        if (event->kind != process::ProcessEvent::Kind::Stdout) co_await flush_gathered(st);
        if (event->kind == process::ProcessEvent::Kind::State) {
            if (in.watch && event->state.kind == process::ProcessState::Kind::Stopping) in.watch->stop_seen();
            if (in.watch && event->state.terminal()) in.watch->ended(event->state);
            if (event->state.terminal()) {
                if (in.tracker) in.tracker->mark_ended();
                co_await in.router->unregister(in.own_id);
            }
            continue;
        }
        if (event->kind == process::ProcessEvent::Kind::Stderr) {
            // A subsystem's standard error goes on to the supervisor's own,
            // as it came, without ever waiting for its reader.
            if (in.watch) in.watch->diagnostics(event->bytes);
            std::optional<ShareGate::Dropped> due;
            const auto lines = static_cast<std::uint64_t>(std::count(event->bytes.begin(), event->bytes.end(), '\n'));
            const bool passes = diagnostics.take(event->bytes.size(), lines, due);
            if (due) report_diagnostics(*due);
            if (passes) base::log::write_stderr(event->bytes);
            continue;
        }
        if (event->kind != process::ProcessEvent::Kind::Stdout) continue;
        if (in.tracker) in.tracker->feed(event->bytes);
        // The views stay valid while this event's bytes live.
        for (const auto& piece : splitter.split(event->bytes)) {
            if (piece.dropped) {
                co_await flush_gathered(st);
                emit_lifecycle(in.sink, LifecycleEvent{LifecycleEvent::Kind::SubsystemOutput, in.own_id, 0, 0,
                                                       "output line of " + std::to_string(*piece.dropped) +
                                                           " bytes dropped: longer than " + std::to_string(kMaxOutputLine) +
                                                           " bytes"});
                continue;
            }
            // A message that joins what is gathered costs no wait (nor a
            // coroutine of its own).
            line.clear();
            read_output_line(piece.line, in.messaging, st.members, line);
            if (line.message && gather_at_once(st, line)) continue;
            co_await handle_line(st, line);
        }
    }
    co_await flush_gathered(st);
    if (auto due = diagnostics.end()) report_diagnostics(*due);
    if (auto due = st.shown.end()) report_dropped_output(st, *due);
    if (in.tracker) in.tracker->mark_ended();
    if (!st.gate_taken) in.gate = {};
    // Every word of the child is read: an end on its own is reported now
    // (or by the start, when that has not been answered yet).
    if (in.watch && in.watch->router_done()) report_ended_run(in);
}

}  // namespace quovanta::system
