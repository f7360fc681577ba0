#pragma once
// The supervisor's side of the subsystem protocol, one router task per
// started subsystem: it reads everything the process manager reports of the
// child, cuts the standard output into lines, routes `message` events to
// their target's standard input (or answers `message-error`), tells the
// other subsystems when one leaves the routing table
// (`subsystem-unavailable`), feeds the drain tracker and shows every other
// line as "subsystemOutput".
//
// Bounds: a line is at most 32 MiB (a longer one is dropped, and said so);
// a target whose input stays full for 5 s gets no delivery and the sender a
// `message-error`, so one stalled child cannot stall the others. What the
// router has not taken yet of a child's output is bounded too (the child's
// observer queue has an output budget, kHeldOutput): while the router waits
// for a target's room, the source's output stays in its pipe and the source
// is held back in its writes.

#include "desktop/src/system/process/manager.hpp"
#include "desktop/src/system/subsystem/drain.hpp"
#include "desktop/src/system/subsystem/failure.hpp"
#include "desktop/src/system/subsystem/lifecycle.hpp"

#include "base/async/rwlock.hpp"
#include "base/json/members.hpp"
#include "product-mcp/src/json/value.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace quovanta::system {

using process::kMaxOutputLine;
// The output of one child its router may have queued and not taken: four
// pipes' worth, so that a source writing ahead of its router keeps going
// while the router delivers, and is held back only behind a slow target.
inline constexpr std::size_t kHeldOutput = std::size_t(1) << 20;
inline constexpr base::async::Duration kDeliveryWait = std::chrono::seconds(5);
inline constexpr const char* kUnavailableMessage = "The requested subsystem is not available";
// What of one subsystem's standard error goes on to the supervisor's, and
// of its output lines to "subsystemOutput", in each minute: a subsystem
// that floods either cannot fill the disk their reader writes to. What is
// over is dropped, and counted in a line of its own.
struct OutputShare {
    std::size_t bytes = std::size_t(16) << 20;
    base::async::Duration per = std::chrono::minutes(1);
};

// Subsystem id -> the standard-input sender of its child (messaging
// subsystems only). Senders are used outside the lock.
class SubsystemRouter {
public:
    explicit SubsystemRouter(base::async::Clock& clock) : clock_(clock) {}

    base::async::Awaitable<void> register_route(std::string id, process::InputSender sender);
    // Removes the route and tells every remaining peer, each on a task of
    // its own; returns without waiting for those sends.
    base::async::Awaitable<void> unregister(std::string id);
    base::async::Awaitable<std::optional<process::InputSender>> lookup(const std::string& id);
    // Raised by every change of the table: a sender looked up while it
    // stayed the same is still the route's.
    std::uint64_t version() const { return version_.load(); }
    // The ids whose input queue has closed.
    base::async::Awaitable<std::vector<std::string>> closed_routes();
    base::async::Awaitable<std::vector<std::string>> ids();

    base::async::Clock& clock() const { return clock_; }
    void set_executor(base::async::Executor ex) { executor_ = std::move(ex); }

private:
    base::async::Clock& clock_;
    base::async::RwLock lock_;
    std::map<std::string, process::InputSender> routes_;
    std::atomic<std::uint64_t> version_{0};
    std::optional<base::async::Executor> executor_;
};

// Cuts a child's standard output into lines (the line feed and the
// carriage returns before it removed). A line longer than the bound is
// dropped whole and reported once, as a count, when its end comes.
class LineSplitter {
public:
    explicit LineSplitter(std::size_t max_line = kMaxOutputLine) : max_(max_line) {}
    struct Piece {
        std::string line;
        std::optional<std::size_t> dropped;  // a line of this many bytes was dropped
    };
    struct View {
        std::string_view line;
        std::optional<std::size_t> dropped;
    };
    // The lines the chunk completes, as views into the chunk or into the
    // splitter's own buffer, valid until the next call and while the chunk
    // lives: a line that lies whole in one chunk is not copied, and the
    // buffer for lines across chunks keeps its room from one line to the next.
    const std::vector<View>& split(std::string_view chunk);
    // The same lines as copies of their own.
    std::vector<Piece> feed(std::string_view chunk);
    std::size_t buffered() const { return buffer_.size(); }

private:
    std::size_t max_;
    std::string buffer_;  // the unfinished line
    std::string held_;    // the line completed from buffer_ by the last split
    std::vector<View> views_;
    bool skipping_ = false;
    std::size_t skipped_ = 0;
};

struct RouterInputs {
    LifecycleSink sink;
    std::string own_id;
    std::shared_ptr<SubsystemRouter> router;
    bool messaging = false;
    process::ObserverReceiver events;
    base::async::OneshotReceiver<bool> gate;
    std::shared_ptr<DrainTracker> tracker;
    // The run's watch: its last words and its end. When the child ends on
    // its own after its start, the router (or the start, if it comes later)
    // reports "subsystemFailed" and tells the supervisor through `ended`.
    std::string name;
    std::shared_ptr<RunWatch> watch;
    std::optional<base::async::Sender<std::string>> ended;
    OutputShare share{};
};

// The report of a run that ended on its own while it ran: "subsystemFailed"
// with its end and last words, and its id to the supervisor's `ended`.
void report_ended_run(const RouterInputs& inputs);
// The same text, for the stop of a subsystem found ended.
std::string ended_run_text(const SubsystemLabel& label, const RunWatch& watch);

base::async::Awaitable<void> route_subsystem_message(RouterInputs inputs);

// The value as compact JSON (keys in byte order) and a line feed; room for
// `size_hint` bytes is made at once.
std::string message_line(const mcp::json::Value& value, std::size_t size_hint = 0);

// The "subsystemOutput" text of a line that is not routed.
std::string output_text(std::string_view line, const mcp::json::Value* parsed);

// What one line of a child's output is for the router: a message (its
// target, its id and the payload its target gets) or the text to show.
struct OutputLine {
    bool message = false;
    // A message's target, id and payload text: in the line itself, or in the
    // texts below when they had to be made.
    std::string_view target;
    std::string_view id;
    bool id_as_written = false;  // `id` is the inside of its literal, which held no escape
    // The payload as its target gets it: the compact text of its parsed
    // value, keys in ascending byte order and a name given twice keeping its
    // last value (`message_line`'s form). A payload the source already wrote
    // so is passed on as it stands; only the others are written again.
    std::string_view payload;
    bool payload_written_again = false;
    std::string target_text;
    std::string id_text;
    std::string storage;
    std::string output;  // the "subsystemOutput" text
    bool error_event = false;  // the line is an "error" event: `output` is "error: " and its message
    void clear();
};

// Reads one line of a child's output (without its line ending) into `out`;
// `members` keeps its buffers from line to line. Only a messaging
// subsystem's lines can be messages.
void read_output_line(std::string_view raw, bool messaging, base::json::ObjectMembers& members, OutputLine& out);

}  // namespace quovanta::system
