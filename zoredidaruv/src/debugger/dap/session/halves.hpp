#pragma once
// The two halves of a started DAP session as the debug connection holds
// them. The input half takes the client's messages: it enforces the
// session's byte limit, refuses responses from the client, requires strictly
// increasing sequence numbers, turns a plain `disconnect` into the close of
// the session's input, and puts every other message on the bounded input
// queue. A refused message is never queued and changes nothing. The output
// half yields the session's outgoing messages, then its end; dropping it
// tells the session that its output transport closed.

#include "zoredidaruv/src/debugger/dap/session/shared.hpp"
#include "zoredidaruv/src/debugger/dap/session/state.hpp"

#include "base/async/channel.hpp"
#include "base/async/core.hpp"
#include "base/async/watch.hpp"

#include <memory>
#include <optional>

namespace zoredidaruv::debugger::dap::session {

class DapSessionInput {
public:
    // With the session task's relay, try_offer_input may pass a request on
    // to the native owner itself (see forward_at_once).
    DapSessionInput(base::async::Sender<DapMessage> queue, SharedSession shared,
                    std::shared_ptr<SessionRelay> relay = nullptr)
        : queue_(std::move(queue)), shared_(std::move(shared)), relay_(std::move(relay)) {}

    const SharedSession& shared() const { return shared_; }
    base::async::Sender<DapMessage>& queue() { return queue_; }
    SessionRelay* relay() const { return relay_.get(); }

private:
    base::async::Sender<DapMessage> queue_;
    SharedSession shared_;
    std::shared_ptr<SessionRelay> relay_;
};

class DapSessionOutput {
public:
    DapSessionOutput(base::async::Receiver<DapMessage> queue, SharedSession shared)
        : queue_(std::move(queue)), shared_(std::move(shared)) {}
    DapSessionOutput(DapSessionOutput&&) noexcept = default;
    DapSessionOutput& operator=(DapSessionOutput&&) = delete;
    // Closes the session with "outputClosed" (nothing for a moved-from half).
    ~DapSessionOutput();

    const SharedSession& shared() const { return shared_; }

    // The next outgoing message; none at the end (the queue closed and the
    // session ended cleanly); the failure of a session that failed or whose
    // completion was lost (Unknown "DAP controller completion was lost").
    // Asking for the next says that the one before is written.
    base::async::Awaitable<Result<std::optional<DapMessage>>> next_message();

    // Lets the session write its messages through `writer` itself while the
    // transport has none of them in hand (nothing queued, the last one taken
    // written); until the half goes. Call it before the first next_message.
    void set_direct_output(std::shared_ptr<DirectOutput> writer);

private:
    // The message taken last is written: it no longer holds direct writes back.
    void release_taken();

    base::async::Receiver<DapMessage> queue_;
    SharedSession shared_;
    bool finished_ = false;
    bool holding_ = false;
};

struct DapSessionHandle {
    std::shared_ptr<DapSessionInput> input;
    std::unique_ptr<DapSessionOutput> output;
};

void notify_host_shutdown(DapSessionShared& shared);
void notify_host_shutdown(DapSessionInput& input);
void notify_output_closed(DapSessionOutput& output);

// ---- input --------------------------------------------------------------------------

// The size test and the refusal of responses, before any lock.
Result<void> check_input_message(const DapSessionInput& input, const DapMessage& message);
// With the input lock held: open input and a rising sequence number.
Result<void> accept_input(const DapSessionShared& shared, const InputState& state, std::int32_t seq);
// Without waiting: a plain disconnect closes the input (reason "disconnect",
// the request kept for the session task to answer), anything else takes a
// free place or is refused (Conflict "DAP input queue is full; message was
// not accepted").
Result<void> enqueue_input(DapSessionInput& input, DapMessage message);

struct OfferOutcome {
    enum class Kind : std::uint8_t { Accepted, Refused, Cancelled } kind = Kind::Accepted;
    std::optional<ZezuzError> error;
};

// As enqueue_input, but waits for a place until the earliest of the
// closing signal, coordinationTimeout (Conflict "DAP input queue deadline
// exceeded; message was not accepted") and `cancel` turning true (the
// message is dropped: Cancelled). `cancel` is looked at first each time.
base::async::Awaitable<OfferOutcome> offer_input(DapSessionInput& input, DapMessage message,
                                                 base::async::WatchReceiver<bool> cancel);

// offer_input without waiting: Accepted when a place was free (the message
// is taken), nothing when the queue is full (the message is left as it was,
// for offer_input), Refused as offer_input refuses. A plain disconnect is
// left for enqueue_input. A request for the native owner that nothing waits
// before is passed to the owner at once when the session lets it.
std::optional<OfferOutcome> try_offer_input(DapSessionInput& input, DapMessage& message);

}  // namespace zoredidaruv::debugger::dap::session
