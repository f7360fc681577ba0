#include "desktop/src/system/process/manager.hpp"

#include "desktop/src/system/process/supervisor.hpp"

#include "base/async/deadline.hpp"
#include "base/async/select.hpp"
#include "product-mcp/src/json/value.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include <array>
#include <limits>

namespace quovanta::process {

using base::async::Awaitable;

// ---- Records ----

std::string ProcessManagerError::display() const {
    const std::string id = std::to_string(id_);
    switch (kind_) {
        case Kind::NotFound:
            return "managed process " + id + " was not found";
        case Kind::InvalidCapacity:
            return "channel capacity must be greater than zero";
        case Kind::SupervisorStopped:
            return "process " + id + " supervisor has stopped";
        case Kind::EventChannelClosed:
            return "process " + id + " event channel has closed";
        case Kind::ReadinessTimeout:
            return "process " + id + " did not become ready in time";
        case Kind::ExitedBeforeReady:
            return "process " + id + " exited before becoming ready";
        case Kind::SupervisorFailed:
            return "process " + id + " supervisor failed: " + message_;
        case Kind::Io:
            return message_;
    }
    return message_;
}

std::string ProcessManagerError::debug() const {
    static constexpr const char* names[] = {"NotFound",         "InvalidCapacity",   "SupervisorStopped",
                                            "EventChannelClosed", "ReadinessTimeout", "ExitedBeforeReady",
                                            "SupervisorFailed", "Io"};
    return std::string(names[static_cast<int>(kind_)]) + "(" + base::debug_quote(display()) + ")";
}

std::optional<base::Result<void>> InputSender::send_at_once(std::string& bytes) {
    if (!room_) return std::unexpected(base::io_error(base::IoErrorKind::BrokenPipe, "process stdin is closed"));
    auto place = room_->room.try_acquire();
    if (!place) return std::nullopt;
    if (!tx_.try_send(detail::InputItem{std::move(bytes), std::move(*place)}))
        return std::unexpected(base::io_error(base::IoErrorKind::BrokenPipe, "process stdin is closed"));
    return base::Result<void>{};
}

base::Result<std::size_t> InputSender::send_lines_at_once(std::string& bytes, std::span<const std::size_t> ends, std::size_t first) {
    if (!room_) return std::unexpected(base::io_error(base::IoErrorKind::BrokenPipe, "process stdin is closed"));
    if (first >= ends.size()) return std::size_t{0};
    const std::size_t wanted = ends.size() - first;
    // The places free now, as many as there are lines, in one take.
    auto places = room_->room.try_acquire_up_to(wanted);
    if (!places) {
        if (room_->room.is_closed()) return std::unexpected(base::io_error(base::IoErrorKind::BrokenPipe, "process stdin is closed"));
        return std::size_t{0};
    }
    detail::InputItem item;
    item.places = std::move(*places);
    const std::size_t lines = item.places.count();
    const std::size_t start = first == 0 ? 0 : ends[first - 1];
    if (first == 0 && lines == wanted) item.bytes = std::move(bytes);
    else item.bytes.assign(bytes, start, ends[first + lines - 1] - start);
    if (!tx_.try_send(std::move(item))) return std::unexpected(base::io_error(base::IoErrorKind::BrokenPipe, "process stdin is closed"));
    return lines;
}

Awaitable<base::Result<void>> InputSender::send(std::string bytes) {
    if (auto sent = send_at_once(bytes)) co_return std::move(*sent);
    auto place = co_await room_->room.acquire_or_closed();
    if (!place) co_return std::unexpected(base::io_error(base::IoErrorKind::BrokenPipe, "process stdin is closed"));
    if (!tx_.try_send(detail::InputItem{std::move(bytes), std::move(*place)}))
        co_return std::unexpected(base::io_error(base::IoErrorKind::BrokenPipe, "process stdin is closed"));
    co_return base::Result<void>{};
}

namespace {

// A place in the input queue as a select source. What its wait is handed
// lands in a record of its own, so that a completion still on its way when
// the select has moved on touches only that record (and the place goes back
// with it).
class PlaceSource final : public base::async::SelectSource {
public:
    explicit PlaceSource(base::async::Semaphore& room) : room_(room), got_(std::make_shared<Got>()) {}

    bool take_ready() override {
        if (got_->done) return true;
        if (auto place = room_.try_acquire()) {
            got_->place = std::move(*place);
            got_->done = true;
        } else if (room_.is_closed()) {
            got_->done = true;
        }
        return got_->done;
    }
    Awaitable<void> until_ready() override {
        auto place = co_await room_.acquire();
        got_->place = std::move(place);
        got_->done = true;
    }
    void async_until_ready(base::async::Executor ex, base::async::ReadyHandler handler) override {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        room_.async_acquire(boost::asio::bind_cancellation_slot(
            slot, boost::asio::bind_executor(ex, [got = got_, handler = std::move(handler)](boost::system::error_code ec,
                                                                                            base::async::SemaphorePermit place) mutable {
                if (!ec) {
                    got->place = std::move(place);
                    got->done = true;
                }
                std::move(handler)(ec);
            })));
    }
    // The place taken: empty when the queue was closed.
    base::async::SemaphorePermit take() { return std::move(got_->place); }

private:
    struct Got {
        base::async::SemaphorePermit place;
        bool done = false;
    };
    base::async::Semaphore& room_;
    std::shared_ptr<Got> got_;
};

// Ready once the clock reaches the deadline, asked one turn of the executor
// later: a place already on its way by then still wins.
class BudgetSource final : public base::async::SelectSource {
public:
    BudgetSource(base::async::Clock& clock, base::async::TimePoint deadline) : clock_(clock), deadline_(deadline) {}

    bool take_ready() override { return clock_.now() >= deadline_; }
    Awaitable<void> until_ready() override { return clock_.sleep_until(deadline_); }
    void async_until_ready(base::async::Executor ex, base::async::ReadyHandler handler) override {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        clock_.async_sleep_until(
            deadline_, ex,
            boost::asio::bind_cancellation_slot(
                slot, boost::asio::bind_executor(ex, [ex, handler = std::move(handler)](boost::system::error_code ec) mutable {
                    boost::asio::post(ex, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
                })));
    }

private:
    base::async::Clock& clock_;
    base::async::TimePoint deadline_;
};

}  // namespace

Awaitable<base::Result<void>> InputSender::send_within(base::async::Clock& clock, base::async::Duration budget,
                                                       std::string bytes) {
    // With room the buffer goes at once: no timer for a wait that does not happen.
    if (auto sent = send_at_once(bytes)) co_return std::move(*sent);
    // Else the first of a place and the budget's end, asked in that order (a
    // select: the wait that loses is taken back without a coroutine).
    PlaceSource place(room_->room);
    BudgetSource budget_end(clock, base::async::saturating_add(clock.now(), budget));
    const std::array<base::async::SelectSource*, 2> sources{&place, &budget_end};
    if (co_await base::async::select_in_order(sources) != 0)
        co_return std::unexpected(base::io_error(base::IoErrorKind::TimedOut, "process stdin stayed full"));
    auto permit = place.take();
    if (!permit) co_return std::unexpected(base::io_error(base::IoErrorKind::BrokenPipe, "process stdin is closed"));
    if (!tx_.try_send(detail::InputItem{std::move(bytes), std::move(permit)}))
        co_return std::unexpected(base::io_error(base::IoErrorKind::BrokenPipe, "process stdin is closed"));
    co_return base::Result<void>{};
}

Awaitable<std::optional<std::string>> InputReceiver::recv() {
    auto item = co_await rx_.recv();
    if (!item) co_return std::nullopt;
    co_return std::move(item->bytes);
}

std::optional<std::string> InputReceiver::try_recv() {
    if (!room_) return std::nullopt;
    auto item = rx_.try_recv();
    if (!item) return std::nullopt;
    return std::move(item->bytes);
}

namespace {
InputReceiver::Held held_input(detail::InputItem item) { return InputReceiver::Held{std::move(item.bytes), std::move(item.places)}; }
}  // namespace

std::optional<InputReceiver::Held> InputReceiver::try_recv_holding() {
    if (!room_) return std::nullopt;
    auto item = rx_.try_recv();
    if (!item) return std::nullopt;
    return held_input(std::move(*item));
}

Awaitable<std::optional<InputReceiver::Held>> InputReceiver::recv_holding() {
    auto item = co_await rx_.recv();
    if (!item) co_return std::nullopt;
    co_return held_input(std::move(*item));
}

void InputReceiver::close() {
    if (!room_) return;
    room_->room.close();
    rx_.close();
    while (rx_.try_recv()) {
    }
    room_.reset();
}

std::pair<InputSender, InputReceiver> input_queue(std::size_t capacity) {
    auto room = std::make_shared<detail::InputRoom>(capacity);
    auto [tx, rx] = base::async::channel<detail::InputItem>(std::numeric_limits<std::size_t>::max());
    return {InputSender(room, std::move(tx)), InputReceiver(room, std::move(rx))};
}

// ---- The observer queue ----

void Observer::send(ProcessEvent event) {
    if (!held_) return;
    const bool output = event.kind == ProcessEvent::Kind::Stdout || event.kind == ProcessEvent::Kind::Stderr;
    // Counted before it can be taken, so that the count never goes below
    // what is queued.
    const std::size_t size = output ? event.bytes.size() : 0;
    if (size > 0) held_->bytes.fetch_add(size);
    if (!tx_.try_send(std::move(event)) && size > 0) held_->taken(size);
}

void Observer::child_ended() {
    if (!held_) return;
    held_->child_ended.store(true);
    held_->changed.notify_all();
}

ObserverReceiver& ObserverReceiver::operator=(ObserverReceiver&& other) noexcept {
    if (this != &other) {
        close();
        rx_ = std::move(other.rx_);
        held_ = std::move(other.held_);
    }
    return *this;
}

Awaitable<std::optional<ProcessEvent>> ObserverReceiver::recv() {
    if (!held_) co_return std::nullopt;
    auto event = co_await rx_.recv();
    if (event) taken(*event);
    co_return event;
}

std::optional<ProcessEvent> ObserverReceiver::try_recv() {
    if (!held_) return std::nullopt;
    auto event = rx_.try_recv();
    if (event) taken(*event);
    return event;
}

void ObserverReceiver::close() {
    auto held = std::move(held_);
    if (!held) return;
    // The queued events go with the receiving end; the readers no longer wait.
    { auto gone = std::move(rx_); }
    held->consumer_gone.store(true);
    held->changed.notify_all();
}

void Observer::hold_output() {
    if (held_) held_->holding.store(true);
}

std::pair<Observer, ObserverReceiver> observer_queue(std::size_t output_budget, bool held_from_start) {
    auto [tx, rx] = base::async::channel<ProcessEvent>(std::numeric_limits<std::size_t>::max());
    auto held = std::make_shared<detail::HeldOutput>(output_budget);
    held->holding.store(held_from_start);
    return {Observer(std::move(tx), held), ObserverReceiver(std::move(rx), held)};
}

std::pair<Observer, ObserverReceiver> observer_queue() {
    return observer_queue(std::numeric_limits<std::size_t>::max());
}

// ---- Readiness ----

bool line_passes(const ReadinessProbe& probe, std::string_view line) {
    if (probe.kind == ReadinessProbe::Kind::ExactLine) return line == probe.text;
    auto value = mcp::json::read(line);
    if (!value || !value->is_object()) return false;
    const auto* event = value->get("event");
    return event && event->is_string() && event->as_string() == probe.text;
}

bool ReadyLines::feed(std::string_view chunk, const ReadinessProbe& probe) {
    while (!chunk.empty()) {
        const std::size_t nl = chunk.find('\n');
        if (skipping_) {
            if (nl == std::string_view::npos) return false;
            skipping_ = false;
            chunk.remove_prefix(nl + 1);
            continue;
        }
        if (nl == std::string_view::npos) {
            if (buffer_.size() + chunk.size() > max_) {
                buffer_.clear();
                buffer_.shrink_to_fit();
                skipping_ = true;
            } else {
                buffer_.append(chunk);
            }
            return false;
        }
        if (buffer_.size() + nl > max_) {
            buffer_.clear();
            chunk.remove_prefix(nl + 1);
            continue;
        }
        buffer_.append(chunk.substr(0, nl));
        chunk.remove_prefix(nl + 1);
        std::string_view line = buffer_;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        const bool ready = line_passes(probe, line);
        buffer_.clear();
        if (ready) return true;
    }
    return false;
}

// ---- The manager ----

ProcessManager::ProcessManager(base::async::Clock& clock) : clock_(clock) {}

ProcessManager::~ProcessManager() = default;

const ManagedProcess* ProcessManager::find(ProcessId id) const {
    auto it = processes_.find(id);
    return it == processes_.end() ? nullptr : &it->second;
}

bool ProcessManager::stop_requested(ProcessId id) const {
    auto it = processes_.find(id);
    return it != processes_.end() && !it->second.stop_signal;
}

Awaitable<std::expected<ProcessId, ProcessManagerError>> ProcessManager::spawn_supervised_process(
    ProcessSpec spec, std::optional<Observer> observer) {
    using Error = ProcessManagerError;
    if (spec.stdin_capacity == 0 || spec.event_capacity == 0)
        co_return std::unexpected(Error(Error::Kind::InvalidCapacity, 0));
    const ProcessId id = next_id_;
    next_id_ = next_id_ == std::numeric_limits<ProcessId>::max() ? 1 : next_id_ + 1;
    const std::optional<ReadinessProbe> readiness = spec.readiness;

    auto [stdin_tx, stdin_rx] = input_queue(spec.stdin_capacity);
    auto [stop_tx, stop_rx] = base::async::oneshot<std::monostate>();
    auto [events_tx, events_rx] = base::async::channel<ProcessEvent>(spec.event_capacity);
    auto [started_tx, started_rx] = base::async::oneshot<base::Result<void>>();
    auto state = std::make_shared<SharedState>();
    std::optional<Observer> startup_tx;
    ObserverReceiver startup_rx;
    if (readiness) {
        auto [tx, rx] = observer_queue();
        startup_tx = std::move(tx);
        startup_rx = std::move(rx);
    }

    supervisor::Inputs inputs{std::move(spec),       std::move(stdin_rx), std::move(stop_rx),  std::move(events_tx), state,
                              std::move(started_tx), id,                  std::move(observer), &clock_,
                              std::move(startup_tx)};
    const auto ex = base::async::unstranded(co_await boost::asio::this_coro::executor);
    auto task = base::async::spawn(ex, supervisor::supervise_process(std::move(inputs)));

    auto started = co_await started_rx.recv();
    if (!started) {
        (void)co_await task.join();
        co_return std::unexpected(Error::io("process supervisor stopped during startup"));
    }
    if (!*started) {
        (void)co_await task.join();
        co_return std::unexpected(Error::io(started->error()->display()));
    }
    ManagedProcess entry;
    entry.stop_signal = std::move(stop_tx);
    entry.stdin_sender = std::move(stdin_tx);
    entry.events = std::move(events_rx);
    entry.startup_events = std::move(startup_rx);
    entry.state = state;
    entry.supervisor = std::move(task);
    processes_.insert_or_assign(id, std::move(entry));
    if (!readiness) co_return id;

    auto ready = co_await await_readiness(id, *readiness);
    processes_.at(id).startup_events.close();
    if (ready) co_return id;
    (void)co_await wait_for_terminal_state(id);
    processes_.erase(id);
    co_return std::unexpected(ready.error());
}

Awaitable<std::expected<void, ProcessManagerError>> ProcessManager::await_readiness(ProcessId id,
                                                                                    const ReadinessProbe& probe) {
    using Error = ProcessManagerError;
    const auto deadline = base::async::saturating_add(clock_.now(), probe.timeout);
    ReadyLines lines;
    // The output the backlog keeps, at most kMaxOutputLine bytes: later
    // chunks of the wait are tested and not kept.
    std::size_t kept = 0;
    for (;;) {
        auto& entry = processes_.at(id);
        if (clock_.now() >= deadline) co_return std::unexpected(Error(Error::Kind::ReadinessTimeout, id));
        auto next = co_await base::async::timeout(clock_, deadline - clock_.now(), entry.startup_events.recv());
        if (!next) co_return std::unexpected(Error(Error::Kind::ReadinessTimeout, id));
        if (!*next) co_return std::unexpected(Error(Error::Kind::EventChannelClosed, id));
        ProcessEvent event = std::move(**next);
        bool ready = false, ended = false;
        bool keep = true;
        if (event.kind == ProcessEvent::Kind::Stdout) {
            ready = lines.feed(event.bytes, probe);
            keep = kept + event.bytes.size() <= kMaxOutputLine;
            if (keep) kept += event.bytes.size();
        } else if (event.kind == ProcessEvent::Kind::State && event.state.terminal()) {
            ended = true;
        }
        if (keep) processes_.at(id).backlog.push_back(std::move(event));
        if (ready) co_return std::expected<void, Error>{};
        if (ended) co_return std::unexpected(Error(Error::Kind::ExitedBeforeReady, id));
    }
}

std::expected<InputSender, ProcessManagerError> ProcessManager::stdin_sender(ProcessId id) {
    using Error = ProcessManagerError;
    auto it = processes_.find(id);
    if (it == processes_.end()) return std::unexpected(Error(Error::Kind::NotFound, id));
    if (!it->second.stop_signal) return std::unexpected(Error(Error::Kind::SupervisorStopped, id));
    return it->second.stdin_sender;
}

Awaitable<ManagerResult> ProcessManager::wait_for_terminal_state(ProcessId id) {
    using Error = ProcessManagerError;
    auto it = processes_.find(id);
    if (it == processes_.end()) co_return std::unexpected(Error(Error::Kind::NotFound, id));
    auto state = it->second.state;
    const bool was_terminal = state->get().terminal();
    if (!was_terminal) {
        if (auto signal = std::exchange(it->second.stop_signal, std::nullopt)) signal->send(std::monostate{});
    }
    if (auto task = std::exchange(it->second.supervisor, std::nullopt)) {
        auto joined = co_await task->join();
        if (!joined) co_return std::unexpected(Error(Error::Kind::SupervisorFailed, id, joined.error().display()));
    }
    if (was_terminal || state->get().terminal()) co_return ManagerResult{};
    co_return std::unexpected(Error(Error::Kind::SupervisorFailed, id, "supervisor ended without a terminal process state"));
}

Awaitable<void> ProcessManager::stop_all() {
    std::vector<ProcessId> ids;
    for (auto& [id, entry] : processes_) {
        ids.push_back(id);
        if (auto signal = std::exchange(entry.stop_signal, std::nullopt)) signal->send(std::monostate{});
    }
    for (ProcessId id : ids) (void)co_await wait_for_terminal_state(id);
    processes_.clear();
}

}  // namespace quovanta::process
