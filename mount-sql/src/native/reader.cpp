/*
 * Receives the mount's frames one at a time and takes each through a strict parse, an identity
 * check and a dispatch that says whether to read on. The dispatch works on the channel's shared
 * state: the current run, the pending replies and the final message, each under its own lock, and
 * a cancel flag. The loop holds that state only weakly while it waits, so a silent mount does not
 * keep a dropped channel alive. Breaking out of the loop tears the channel down with a note of
 * which side ended it.
 */
#include "mount-sql/src/native/reader.hpp"

#include "mount-sql/src/tools/json_strict.hpp"

#include <boost/json/object.hpp>

#include <limits>

namespace mount_sql::native::reader {

namespace bj = boost::json;
using tools::json_text;

namespace {

// No value counts as out of range, so handle can dereference and cast after this one test;
// 2147483648 is refused instead of wrapping to a negative key.
bool is_int32(const std::optional<std::int64_t>& n) {
    return n && *n >= std::numeric_limits<std::int32_t>::min() && *n <= std::numeric_limits<std::int32_t>::max();
}

// What the reader does with one message.
enum class Next { Read, End };

Next handle(const bj::object& message, channel::ChannelShared& shared) {
    const auto* type = message.if_contains("type");
    const auto type_text = type ? json_text(*type) : std::nullopt;
    if (type_text == "runEvent") {
        std::optional<channel::CurrentRun> run;
        {
            // Copied out so that the comparisons below run without the lock.
            std::lock_guard lock(shared.run_lock);
            run = shared.current_run;
        }
        if (!run) return Next::End;
        const auto* run_id = message.if_contains("runId");
        if (run_id == nullptr || json_text(*run_id) != run->runId) return Next::End;
        if (written_integer(message.if_contains("runSeq")) != run->runSeq) return Next::End;
        const auto* event = message.if_contains("event");
        const auto event_text = event ? json_text(*event) : std::nullopt;
        // Each event of the run sets the flag anew: "queryActive" turns it on, any other event, or
        // one without text, turns it off.
        shared.can_cancel.store(event_text == "queryActive");
        // The broker has no way to give parameters: the run cannot go on.
        if (event_text == "parametersRequired") return Next::End;
        return Next::Read;
    }
    if (type_text == "connectionState") {
        const auto* state = message.if_contains("state");
        const auto* verified = message.if_contains("cleanupVerified");
        // Either boolean will do for cleanupVerified. Other connection states end the reader too,
        // but leave terminal untouched.
        if (state && json_text(*state) == "disconnected" && verified && verified->is_bool()) {
            std::lock_guard lock(shared.terminal_lock);
            shared.terminal = bj::value(message);
        }
        return Next::End;
    }
    const auto seq = written_integer(message.if_contains("seq"));
    if (!is_int32(seq)) return Next::End;
    std::optional<channel::PendingReply> entry;
    {
        // Look-up and removal share one lock, so a second reply with the same number finds nothing
        // and ends the channel.
        std::lock_guard lock(shared.pending_lock);
        auto found = shared.pending.find(static_cast<std::int32_t>(*seq));
        if (found != shared.pending.end()) {
            entry = std::move(found->second);
            shared.pending.erase(found);
        }
    }
    if (!entry) return Next::End;
    const auto* result = message.if_contains("result");
    const auto* ok = result && result->is_object() ? result->as_object().if_contains("ok") : nullptr;
    if (type_text != entry->type || ok == nullptr || !ok->is_bool()) return Next::End;  // the slot goes unfilled
    (void)entry->slot.send(bj::value(*result));
    return Next::Read;
}

}  // namespace

std::optional<std::int64_t> written_integer(const bj::value* v) {
    // A value held as unsigned or as a double gives none whatever its size, so 1.0 does not pass
    // for version 1.
    if (v == nullptr || !v->is_int64()) return std::nullopt;
    return v->get_int64();
}

bool from_mount(const bj::value& message, const Identity& identity) {
    const auto* o = message.if_object();
    if (o == nullptr) return false;
    if (written_integer(o->if_contains("version")) != 1) return false;
    const auto* zz = o->if_contains("zizirUr");
    if (zz == nullptr || json_text(*zz) != identity.zizirUr) return false;
    const auto* instance = o->if_contains("instanceId");
    if (instance == nullptr || json_text(*instance) != identity.instanceId) return false;
    const auto* owner = o->if_contains("ownerId");
    // Compared as JSON values, kind included: the text "7" is not the number 7.
    return owner != nullptr && *owner == identity.ownerId;
}

base::async::Awaitable<void> run(std::unique_ptr<ReadSide> side, std::weak_ptr<channel::ChannelShared> weak,
                                 Identity identity, std::size_t frame_limit) {
    auto end = channel::TransportEnd::ByBroker;
    for (;;) {
        auto frame = co_await framing::read_frame_with_limit(side->frames, frame_limit);
        auto shared = weak.lock();
        if (!shared) co_return;
        // The mount's end of the connection closed or failed without its
        // last word (a frame too long is the broker's refusal).
        if (!frame) {
            const auto* io = base::find_io_error(*frame.error());
            if (io != nullptr && io->os_code()) end = channel::TransportEnd::ByMount;
            break;
        }
        if (!*frame) {
            end = channel::TransportEnd::ByMount;
            break;
        }
        auto message = tools::parse_json_strict(**frame);
        if (!message || !from_mount(*message, identity)) break;
        // as_object cannot fail here, because from_mount returns true only for an object.
        if (handle(message->as_object(), *shared) == Next::End) break;
    }
    // The loop's own reference ended with the break, so the channel may have gone since; teardown
    // is given a strong one.
    if (auto shared = weak.lock()) co_await channel::teardown(std::move(shared), end);
}

base::async::JoinHandle<void> spawn(const base::async::Executor& executor, std::unique_ptr<ReadSide> side,
                                    std::weak_ptr<channel::ChannelShared> shared, Identity identity,
                                    std::size_t frame_limit) {
    return base::async::spawn(executor, run(std::move(side), std::move(shared), std::move(identity), frame_limit));
}

}  // namespace mount_sql::native::reader
