/*
 * Reads the drain evidence out of a subsystem's output and runs the drain that asks for it. Bytes
 * enter through feed, which cuts them into lines; take_line turns the known events into changes of
 * the shared State and wakes waiters. drain_one works from the other side: it waits for a
 * generation, records the request in State, sends it, then waits for an outcome. State is read and
 * written under its mutex, and the phase has to be Requested before the request goes out, because
 * evidence that arrives in phase None is dropped.
 */
#include "desktop/src/system/subsystem/drain.hpp"

#include "base/async/deadline.hpp"
#include "product-mcp/src/json/value.hpp"

namespace quovanta::system {

namespace json = mcp::json;
using base::async::Awaitable;

DrainTracker::DrainTracker(std::string subsystem_id) : id_(std::move(subsystem_id)) {}

void DrainTracker::feed(std::string_view chunk) {
    // Byte by byte in effect, the lock taken once per line's run of bytes:
    // a byte beyond kMaxDrainLine empties the buffer and marks the line
    // overflowing (tainting a drain under way); a line feed ends the line.
    while (!chunk.empty()) {
        // With "ab\ncd" the first pass takes "ab" and completes a line; the second takes "cd",
        // which stays in the buffer for the next chunk.
        const auto nl = chunk.find('\n');
        const std::string_view run = chunk.substr(0, nl);
        chunk.remove_prefix(nl == std::string_view::npos ? chunk.size() : nl + 1);
        std::optional<std::string> line;
        {
            std::lock_guard lock(mutex_);
            if (!run.empty()) {
                // The line feed is not counted: 4000 buffered bytes plus a run of 96 still fit,
                // plus 97 overflow. Once overflowing, the rest of the line is dropped, until its
                // line feed clears the flag and the next line starts afresh.
                if (state_.overflow || state_.buffer.size() + run.size() > kMaxDrainLine) {
                    state_.buffer.clear();
                    state_.overflow = true;
                    // No waiter is woken here; the taint takes effect when "drained" arrives and
                    // is judged invalid.
                    if (state_.phase != Phase::None) state_.phase = Phase::Tainted;
                } else {
                    state_.buffer.append(run);
                }
            }
            if (nl != std::string_view::npos) {
                if (state_.overflow) {
                    state_.overflow = false;
                } else {
                    // The clear after the move matters: a moved-from string has unspecified
                    // contents.
                    line = std::move(state_.buffer);
                    state_.buffer.clear();
                }
            }
        }
        // Called with the lock released, since take_line takes the same non-recursive mutex; the
        // parsing also stays outside it.
        if (line) take_line(std::move(*line));
    }
}

// Nothing sets the flag back, so a tracker serves a single run of the child. A drain waiting for
// its generation or its outcome wakes and finds it.
void DrainTracker::mark_ended() {
    {
        std::lock_guard lock(mutex_);
        state_.ended = true;
    }
    changes_.notify_all();
}

namespace {

std::optional<base::uuid::Uuid> uuid_member(const json::Value& v, std::string_view key) {
    const auto* m = v.get(key);
    if (!m || !m->is_string()) return std::nullopt;
    return base::uuid::parse(m->as_string());
}

// A count written as a string, such as "3", is refused like a missing one.
std::optional<std::uint64_t> unsigned_member(const json::Value& v, std::string_view key) {
    const auto* m = v.get(key);
    if (!m || m->kind() != json::Kind::Unsigned) return std::nullopt;
    return m->as_unsigned();
}

// Accepts 1 to 64 bytes of ASCII letters, digits, '_' and '-'; a missing or non-string value fails
// as well.
bool valid_code(const json::Value* v) {
    if (!v || !v->is_string()) return false;
    const std::string& s = v->as_string();
    if (s.empty() || s.size() > 64) return false;
    for (unsigned char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

// Unreadable lines are harmless before a request, so ordinary text may precede the drain. Readable
// lines with another event name, or none, are passed over without tainting.
void DrainTracker::take_line(std::string line) {
    auto value = json::read(line, json::ReadOptions{.max_bytes = kMaxDrainLine + 1, .max_depth = 64});
    if (!value) {
        std::lock_guard lock(mutex_);
        if (state_.phase != Phase::None) state_.phase = Phase::Tainted;
        return;
    }
    const auto* event = value->get("event");
    if (!event || !event->is_string()) return;
    const std::string& name = event->as_string();
    if (name != "ready" && name != "drain-receipt" && name != "drained") return;
    const auto instance = uuid_member(*value, "instanceId");
    bool notify = false;
    {
        std::lock_guard lock(mutex_);
        if (name == "ready") {
            const auto* subsystem = value->get("subsystem");
            const auto* protocol = value->get("protocolVersion");
            // A "ready" for another subsystem or another protocol version leaves the generation
            // untouched.
            if (!subsystem || !subsystem->is_string() || subsystem->as_string() != id_ || !protocol ||
                protocol->kind() != json::Kind::Unsigned || protocol->as_unsigned() != 1)
                return;
            bool changed = false;
            // The first "ready" with a usable id fixes the generation, and a repeat with the same
            // id changes nothing. A different or missing id, or a first "ready" after the end,
            // counts as the end of the run being followed.
            if (!state_.generation_known) {
                if (instance && !state_.ended) {
                    state_.generation_known = true;
                    state_.instance = *instance;
                } else {
                    changed = true;
                }
            } else if (!instance || !(*instance == state_.instance)) {
                changed = true;
            }
            if (changed) {
                state_.ended = true;
                // During a drain this replaces an outcome already recorded.
                if (state_.phase != Phase::None) state_.outcome = Recorded{"generation-changed", 0, 0, false};
            }
            notify = true;
        } else {
            const auto drain_id = uuid_member(*value, "id");
            // Evidence counts only from the known instance, for the current drain id, and until an
            // outcome exists; a second "drained" is therefore ignored.
            if (!instance || !state_.generation_known || !(*instance == state_.instance) || state_.phase == Phase::None ||
                !drain_id || !(*drain_id == state_.expected_drain) || state_.outcome)
                return;
            notify = true;
            if (name == "drain-receipt") {
                const auto seq = unsigned_member(*value, "receiptSeq");
                const auto connection = uuid_member(*value, "connectionId");
                const auto* verified = value->get("verified");
                // Receipts must be numbered from 1 without gaps: after two of them only 3 is
                // accepted, while a repeated 2 or a 4 taints the drain.
                const bool valid = seq && *seq == state_.receipts + 1 && connection && valid_code(value->get("code")) &&
                                   verified && verified->is_bool();
                if (valid) {
                    ++state_.receipts;
                    if (!verified->as_bool()) ++state_.unverified;
                } else {
                    state_.phase = Phase::Tainted;
                }
            } else {
                const auto* subsystem = value->get("subsystem");
                const auto receipts = unsigned_member(*value, "receiptCount");
                const auto unverified = unsigned_member(*value, "unverifiedCount");
                const auto* verified = value->get("verified");
                const auto* replayed = value->get("replayed");
                // The closing counts must match those kept here. After three receipts, one of them
                // unverified, it must say 3 and 1; 3 and 0 is invalid evidence. An earlier taint
                // fails the phase test even when the counts match.
                const bool agrees = subsystem && subsystem->is_string() && subsystem->as_string() == id_ && receipts &&
                                    *receipts == state_.receipts && unverified && *unverified == state_.unverified &&
                                    verified && verified->is_bool() &&
                                    (!replayed || (replayed->is_bool() && !replayed->as_bool())) &&
                                    state_.phase == Phase::Requested;
                // An acknowledged drain is verified only if the subsystem says so and no receipt
                // was unverified; with one unverified receipt its claim is overruled.
                if (agrees)
                    state_.outcome = Recorded{"acknowledged", state_.receipts, state_.unverified,
                                              verified->as_bool() && state_.unverified == 0};
                else
                    state_.outcome = Recorded{"invalid-evidence", state_.receipts, state_.unverified, false};
            }
        }
    }
    if (notify) changes_.notify_all();
}

// Needs no escaping: hyphenated UUIDs consist of hexadecimal digits and hyphens.
std::string drain_request_line(const base::uuid::Uuid& drain_id, const base::uuid::Uuid& instance) {
    return "{\"event\":\"drain\",\"id\":\"" + drain_id.hyphenated() + "\",\"instanceId\":\"" + instance.hyphenated() +
           "\"}\n";
}

namespace {

DrainOutcome plain(const std::string& subsystem, const char* code) { return DrainOutcome{subsystem, code, 0, 0, false}; }

DrainOutcome from_recorded(const std::string& subsystem, const DrainTracker::Recorded& r) {
    return DrainOutcome{subsystem, r.code, r.receipts, r.unverified, r.verified};
}

}  // namespace

// One deadline spans the whole drain: the lock, the wait for "ready", the sending and the reply.
// The handle is taken by value so that the coroutine keeps the tracker and input alive while
// suspended; the clock is a reference and must outlive it.
Awaitable<DrainOutcome> drain_one(DrainHandle handle, base::async::Clock& clock) {
    const std::string& id = handle.subsystem;
    if (!handle.tracker || !handle.input) co_return plain(id, "process-unavailable");
    const auto now = clock.now();
    // Tested by subtraction, because now + deadline could overflow the time point.
    if (handle.deadline > base::async::TimePoint::max() - now) co_return plain(id, "invalid-deadline");
    const auto deadline = now + handle.deadline;
    auto& tracker = *handle.tracker;
    // Computed anew for each wait: if the lock takes 2 of 5 seconds, 3 are left for the rest. It
    // stops at zero and does not go negative.
    auto remaining = [&] { return deadline > clock.now() ? deadline - clock.now() : base::async::Duration::zero(); };

    // Held until the coroutine ends, so two drains of one tracker cannot overwrite each other's
    // drain id and counts.
    auto guard = co_await base::async::timeout(clock, remaining(), tracker.drain_lock().lock());
    if (!guard) co_return plain(id, "deadline-exceeded");
    {
        std::lock_guard lock(tracker.state_mutex());
        auto& s = tracker.state();
        // A later drain gets the recorded result, a timeout included, and sends no second request.
        // Returns made before the request leave the phase at None, so a later call starts over.
        if (s.phase != DrainTracker::Phase::None && s.outcome) co_return from_recorded(id, *s.outcome);
    }
    // A generation first.
    for (;;) {
        // Registered before the state is read; a change between the reading and the wait would
        // otherwise go unnoticed.
        auto waiter = tracker.changes().register_waiter();
        {
            std::lock_guard lock(tracker.state_mutex());
            if (tracker.state().ended) co_return plain(id, "process-ended");
            if (tracker.state().generation_known) break;
        }
        auto woke = co_await base::async::timeout(clock, remaining(), waiter.wait());
        if (!woke) co_return plain(id, "missing-generation");
    }
    std::string line;
    {
        std::lock_guard lock(tracker.state_mutex());
        auto& s = tracker.state();
        // Checked again, as the lock was released since the loop and the child may have ended
        // meanwhile.
        if (s.ended) co_return plain(id, "process-ended");
        if (!s.generation_known) co_return plain(id, "missing-generation");
        auto drain_id = base::uuid::new_v4();
        if (!drain_id) co_return plain(id, "process-unavailable");
        // Id, counts and phase change under one lock, so take_line cannot match new evidence
        // against old counts.
        s.expected_drain = *drain_id;
        s.receipts = s.unverified = 0;
        s.phase = DrainTracker::Phase::Requested;
        s.outcome.reset();
        line = drain_request_line(*drain_id, s.instance);
    }
    // This value stands when the wait below runs out of time.
    DrainTracker::Recorded final{"deadline-exceeded", 0, 0, false};
    // Sent without the state mutex, which feed needs while this coroutine is suspended. The reply
    // may come before the send returns; the phase is already set for it.
    auto sent = co_await handle.input->send_within(clock, remaining(), std::move(line));
    bool decided = false;
    if (!sent) {
        const auto* io = base::find_io_error(*sent.error());
        final.code = io && io->kind() == base::IoErrorKind::TimedOut ? "deadline-exceeded" : "input-closed";
        decided = true;
    }
    while (!decided) {
        auto waiter = tracker.changes().register_waiter();
        {
            std::lock_guard lock(tracker.state_mutex());
            auto& s = tracker.state();
            // The outcome is looked at before the end: a child that acknowledges and then exits
            // still counts as acknowledged.
            if (s.outcome) {
                final = *s.outcome;
                break;
            }
            if (s.ended) {
                final = {"process-ended", 0, 0, false};
                break;
            }
        }
        auto woke = co_await base::async::timeout(clock, remaining(), waiter.wait());
        if (!woke) break;
    }
    {
        std::lock_guard lock(tracker.state_mutex());
        // Storing the result also closes the drain: take_line ignores receipts and "drained"
        // events that come later.
        tracker.state().outcome = final;
    }
    co_return from_recorded(id, final);
}

}  // namespace quovanta::system
