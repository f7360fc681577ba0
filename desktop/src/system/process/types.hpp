#pragma once
// The records of supervised child processes: the spawn request, the states
// and events a supervised process produces, the manager's error value, and
// the bounded standard-input queue through which callers write to a child.

#include "base/async/channel.hpp"
#include "base/async/clock.hpp"
#include "base/async/semaphore.hpp"
#include "base/error.hpp"
#include "base/unique_fd.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace quovanta::process {

using namespace std::chrono_literals;

// The manager's own identifier of a process (not the system's pid).
using ProcessId = std::uint64_t;

// The longest line of a child's standard output that is read as a line (a
// ready line, a routed message); a longer one is skipped to its end.
inline constexpr std::size_t kMaxOutputLine = 32u << 20;

struct ReadinessProbe {
    enum class Kind { ExactLine, JsonEvent };
    base::async::Duration timeout{};
    Kind kind = Kind::JsonEvent;
    // The line (ExactLine) or the event name (JsonEvent).
    std::string text;
};

struct ProcessSpec {
    std::optional<ReadinessProbe> readiness;
    std::string program;
    // When present: the file run, opened (and checked) by the caller, whatever
    // `program` names by then; `program` is then the child's argv[0].
    std::shared_ptr<const base::UniqueFd> program_file;
    std::vector<std::string> arguments;
    // On top of the inherited environment, in order; a later pair wins.
    std::vector<std::pair<std::string, std::string>> environment;
    std::optional<std::string> working_directory;
    std::optional<std::string> stop_line;
    base::async::Duration stop_timeout = 10s;
    std::size_t stdin_capacity = 32;
    std::size_t event_capacity = 128;
};

struct ProcessState {
    enum class Kind { Starting, Running, Stopping, Exited, Failed };
    Kind kind = Kind::Starting;
    // Exited: the exit code; none when a signal ended the child.
    std::optional<std::int32_t> code;
    // Failed: why.
    std::string failure;
    // Exited by a signal: its number.
    std::optional<std::int32_t> signal;

    bool terminal() const { return kind == Kind::Exited || kind == Kind::Failed; }
    static ProcessState exited(std::optional<std::int32_t> code, std::optional<std::int32_t> signal = std::nullopt) {
        return {Kind::Exited, code, {}, signal};
    }
    static ProcessState failed(std::string why) { return {Kind::Failed, std::nullopt, std::move(why), std::nullopt}; }
    friend bool operator==(const ProcessState&, const ProcessState&) = default;
};

struct ProcessEvent {
    enum class Kind { Stdout, Stderr, State, Error };
    Kind kind = Kind::Stdout;
    std::string bytes;  // Stdout, Stderr: 1 to 4096 bytes as read; Error: the text
    ProcessState state; // State
};

class ProcessManagerError final : public base::Error {
public:
    enum class Kind {
        NotFound,
        InvalidCapacity,
        SupervisorStopped,
        EventChannelClosed,
        ReadinessTimeout,
        ExitedBeforeReady,
        SupervisorFailed,
        Io,
    };
    ProcessManagerError(Kind kind, ProcessId id, std::string message = {}) : kind_(kind), id_(id), message_(std::move(message)) {}
    static ProcessManagerError io(std::string text) { return ProcessManagerError(Kind::Io, 0, std::move(text)); }

    Kind kind() const { return kind_; }
    ProcessId id() const { return id_; }
    std::string display() const override;
    std::string debug() const override;

private:
    Kind kind_;
    ProcessId id_;
    std::string message_;
};

// The standard-input queue of a child: at most `capacity` buffers wait (a
// buffer of several lines sent together holds a place per line, so that
// the bound is the same whether lines come one by one or together);
// senders wait for room (within a budget where they must not be held up).
namespace detail {
struct InputItem {
    std::string bytes;
    // A place per line of the buffer, taken together.
    base::async::SemaphorePermit places;
};
struct InputRoom {
    explicit InputRoom(std::size_t n) : room(n) {}
    base::async::Semaphore room;
};
}  // namespace detail

class InputSender {
public:
    InputSender() = default;
    InputSender(std::shared_ptr<detail::InputRoom> room, base::async::Sender<detail::InputItem> tx)
        : room_(std::move(room)), tx_(std::move(tx)) {}

    // Waits for room; fails once the writer has ended (its queue is closed).
    base::async::Awaitable<base::Result<void>> send(std::string bytes);
    // The same, waiting at most `budget` for room (a TimedOut error then).
    base::async::Awaitable<base::Result<void>> send_within(base::async::Clock& clock, base::async::Duration budget,
                                                           std::string bytes);
    // Queues as one buffer the lines of `bytes` from line `first` on (whole
    // lines, the n-th ending before offset ends[n]) that find a place now,
    // one each; the number queued (0 when no place is free), or the failure
    // of a closed queue. `bytes` is left as it was unless all its lines went.
    base::Result<std::size_t> send_lines_at_once(std::string& bytes, std::span<const std::size_t> ends, std::size_t first = 0);
    bool is_closed() const { return !room_ || tx_.is_closed(); }
    bool valid() const { return room_ != nullptr; }

private:
    // Queues the buffer when there is room now (the outcome), else leaves it
    // and returns none; a closed queue fails.
    std::optional<base::Result<void>> send_at_once(std::string& bytes);

    std::shared_ptr<detail::InputRoom> room_;
    base::async::Sender<detail::InputItem> tx_;
};

class InputReceiver {
public:
    InputReceiver() = default;
    InputReceiver(std::shared_ptr<detail::InputRoom> room, base::async::Receiver<detail::InputItem> rx)
        : room_(std::move(room)), rx_(std::move(rx)) {}
    InputReceiver(InputReceiver&&) noexcept = default;
    InputReceiver& operator=(InputReceiver&&) noexcept = default;
    ~InputReceiver() { close(); }

    // The next buffer; none once every sender is gone and the queue is empty.
    base::async::Awaitable<std::optional<std::string>> recv();
    // A waiting buffer, if any, without waiting.
    std::optional<std::string> try_recv();
    // The same with its places in the queue (one per line it holds), which
    // stay taken until the permit goes (a buffer written together with
    // others counts until then).
    struct Held {
        std::string bytes;
        base::async::SemaphorePermit places;
    };
    std::optional<Held> try_recv_holding();
    // Waits for the next buffer, held as above; none as for recv().
    base::async::Awaitable<std::optional<Held>> recv_holding();
    // Whether a buffer waits or the queue has ended (a receive completes at
    // once), and the wait for that, which takes nothing and completes with
    // an error code, never an exception (for a select among other sources).
    bool is_ready() const { return rx_.is_ready(); }
    template <class Token>
    auto async_wait_ready(Token&& token) {
        return rx_.async_wait_ready(std::forward<Token>(token));
    }
    base::async::Awaitable<void> wait_ready() { return rx_.wait_ready(); }
    // Refuses further buffers, drops those waiting, wakes waiting senders.
    void close();
    // Refuses further buffers and ends a wait for the next one (it finds the
    // queue ended once what is queued is taken), from any thread while the
    // receiver (one input_queue made) lives; what is queued stays for its
    // owner to take or drop.
    void refuse_buffers() { rx_.close(); }

private:
    std::shared_ptr<detail::InputRoom> room_;
    base::async::Receiver<detail::InputItem> rx_;
};

std::pair<InputSender, InputReceiver> input_queue(std::size_t capacity);

}  // namespace quovanta::process
