#pragma once
// What the debug pipe needs of a debugger's DAP session, as an interface: how
// a session is started with its limits, the input side that takes the
// client's messages, the output side that yields the session's messages, and
// the control side through which the host's shutdown is announced and the
// session's cleanup report is awaited. The debugger implements it; the
// pipe's tests use a fake session.
//
// The message codec (decode, encode, the Stop test) belongs to the protocol,
// not to a session, and is implemented here.

#include "base/async/clock.hpp"
#include "base/async/core.hpp"
#include "base/async/watch.hpp"
#include "base/error.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace voduzo::dap {

// The limits given to a session at its start.
struct DapSessionLimits {
    std::uint64_t max_message_bytes = 4194304;
    std::uint64_t input_queue_capacity = 8;
    std::uint64_t output_queue_capacity = 8;
    base::async::Duration coordination_timeout = std::chrono::seconds(30);
};

// maxMessageBytes 1024 to 16 MiB, each queue 1 to 256, the coordination time
// non-zero and at most 120 s, and maxMessageBytes times both capacities at
// most 64 MiB; else "invalid DAP queue, size or coordination limits".
base::Result<void> check_limits(const DapSessionLimits& limits);

// One decoded DAP message: its sequence number (positive) and its JSON object.
struct DapMessage {
    std::int32_t seq = 0;
    boost::json::object body;

    std::string_view type() const;
    std::string_view command() const;
    // `success` of a response; false when absent.
    bool success() const;
};

inline constexpr std::size_t kMaxDecodedBody = 16777216;

// A body to a message: a JSON object with a positive 32-bit `seq`, a `type`
// of request, response or event, and a `command` (request, response) or an
// `event` name (event).
base::Result<DapMessage> decode_body(std::string_view body);
// The message's compact JSON bytes.
base::Result<std::string> encode_message(const DapMessage& message);
// The same into `out`, whose memory is kept from message to message (a relay
// of large messages then takes no new memory per message).
base::Result<void> encode_message_into(const DapMessage& message, std::string& out);
// A disconnect request that neither restarts, terminates nor suspends the
// debuggee (each of those arguments absent or false).
bool is_stop_request(const DapMessage& message);

// The input side of a started session; several holders may share it.
class DapSessionInput {
public:
    virtual ~DapSessionInput() = default;
    // Hands a message to the session at once (a Stop goes ahead of anything
    // queued): accepted, or why not.
    virtual base::Result<void> enqueue_input(DapMessage message) = 0;
    enum class Offer { Accepted, StopChanged };
    // Offers a message to the session's bounded input queue, waiting for room
    // at most the session's coordination time; a change of `stop` ends the
    // wait first.
    virtual base::async::Awaitable<base::Result<Offer>> run_input_task(DapMessage message,
                                                                       base::async::WatchReceiver<bool> stop) = 0;
};

// The output side of a started session; exactly one holder. Releasing it
// tells the session that its output transport closed.
class DapSessionOutput {
public:
    virtual ~DapSessionOutput() = default;
    struct End {};
    using Next = std::variant<DapMessage, End, base::BoxedError>;
    // The next outgoing message, the end of the output (the session ended
    // cleanly), or its failure.
    virtual base::async::Awaitable<Next> next_message() = 0;
};

// The session's cleanup id and a subscription to its cleanup-report slot:
// empty until the session publishes its report; the slot's sender gone
// means no report will come.
struct CleanupSubscription {
    std::shared_ptr<const std::string> cleanup_id;
    base::async::WatchReceiver<std::optional<boost::json::value>> report;
};

class DapSessionControl {
public:
    virtual ~DapSessionControl() = default;
    virtual CleanupSubscription cleanup_subscription() = 0;
    // The host is going away ("hostShutdown"): the session stops and
    // publishes its cleanup report.
    virtual void notify_host_shutdown() = 0;
};

struct StartedDapSession {
    std::shared_ptr<DapSessionControl> control;
    std::shared_ptr<DapSessionInput> input;
    std::unique_ptr<DapSessionOutput> output;
};

}  // namespace voduzo::dap
