#include "desktop/src/system/process/supervisor.hpp"

#include "base/async/deadline.hpp"
#include "platform/src/process/child.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <vector>
#include <mutex>

namespace quovanta::process::supervisor {

namespace asio = boost::asio;
using base::async::Awaitable;

namespace {

struct Publisher {
    base::async::Sender<ProcessEvent> events;
    std::optional<Observer> observer;
    std::optional<Observer> startup;

    void publish(ProcessEvent event) {
        // The start-up wait takes every event while it waits (the bounded
        // queue drops what finds it full); then it is gone.
        if (startup) {
            if (startup->consumer_gone()) startup.reset();
            else startup->send(event);
        }
        // The bounded queue is only copied into while it has room (once it is
        // full, nothing reads it until the end, and a copy per chunk would be
        // made for nothing).
        auto place = events.try_reserve();
        if (!place) {
            if (observer) observer->send(std::move(event));
            return;
        }
        if (observer) observer->send(event);
        std::move(*place).send(std::move(event));
    }
};

void publish_state(Publisher& pub, SharedState& shared, ProcessState state) {
    {
        std::lock_guard lock(shared.mutex);
        shared.value = state;
    }
    const bool terminal = state.terminal();
    pub.publish(ProcessEvent{ProcessEvent::Kind::State, {}, std::move(state)});
    if (terminal && pub.observer) pub.observer->child_ended();
}

std::string error_text(const base::BoxedError& e) { return e ? e->display() : std::string("unknown error"); }

base::Result<void> write_failure(const boost::system::error_code& ec) {
    return std::unexpected(std::make_shared<const base::IoError>(base::IoError::from_error_code(ec)));
}

// Writes one buffer whole; a write that fails is the result.
Awaitable<base::Result<void>> write_stdin(asio::posix::stream_descriptor& pipe, std::string_view bytes) {
    if (!pipe.is_open())
        co_return std::unexpected(base::io_error(base::IoErrorKind::BrokenPipe, "process stdin is closed"));
    auto [ec, n] = co_await asio::async_write(pipe, asio::buffer(bytes.data(), bytes.size()),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec == asio::error::operation_aborted) base::async::throw_aborted();
    if (ec) co_return write_failure(ec);
    co_return base::Result<void>{};
}

// Writes what of the buffers the pipe takes now, in one call (the pipe is
// non-blocking), without a trip through the scheduler: the outcome when
// they all went or the write failed; none, with `buffers` holding what is
// left, when the rest must wait for room. `buffers` is the writer's own,
// kept from write to write.
std::optional<base::Result<void>> write_stdin_now(asio::posix::stream_descriptor& pipe, const std::vector<std::string>& items,
                                                  std::vector<asio::const_buffer>& buffers) {
    if (!pipe.is_open()) return std::unexpected(base::io_error(base::IoErrorKind::BrokenPipe, "process stdin is closed"));
    buffers.clear();
    for (const auto& item : items) buffers.emplace_back(item.data(), item.size());
    boost::system::error_code now_ec;
    std::size_t now = pipe.write_some(buffers, now_ec);
    if (now_ec && now_ec != asio::error::would_block && now_ec != asio::error::try_again) return write_failure(now_ec);
    std::size_t done = 0;
    while (done < buffers.size() && now >= buffers[done].size()) now -= buffers[done++].size();
    if (done == buffers.size()) return base::Result<void>{};
    buffers.erase(buffers.begin(), buffers.begin() + static_cast<std::ptrdiff_t>(done));
    buffers.front() += now;
    return std::nullopt;
}

// Writes the rest write_stdin_now left, once the pipe has room.
Awaitable<base::Result<void>> write_stdin_rest(asio::posix::stream_descriptor& pipe, std::vector<asio::const_buffer>& buffers) {
    auto [ec, n] = co_await asio::async_write(pipe, buffers, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec == asio::error::operation_aborted) base::async::throw_aborted();
    if (ec) co_return write_failure(ec);
    co_return base::Result<void>{};
}

// What one gathered write takes at most: the buffers queued when it starts,
// up to this many bytes (a single larger buffer goes alone) or buffers.
constexpr std::size_t kGatherBytes = std::size_t(1) << 20;
constexpr std::size_t kGatherBuffers = 64;

// `stop` holds a value, or is closed, once the writer is to stop; whoever
// stops it refuses the input's further buffers then too, which ends the
// writer's wait for the next one (an idle writer waits on its input alone).
Awaitable<void> stdin_writer(base::UniqueFd fd, std::shared_ptr<InputReceiver> input_handle,
                             base::async::Receiver<std::monostate> stop, std::optional<std::string> stop_line, Publisher pub) {
    InputReceiver& input = *input_handle;
    auto ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor pipe(ex);
    if (fd.get() >= 0) {
        pipe.assign(fd.release());
        boost::system::error_code ignored;
        pipe.non_blocking(true, ignored);
    }
    std::vector<std::string> batch;
    std::vector<asio::const_buffer> buffers;
    std::vector<base::async::SemaphorePermit> places;
    const auto keep = [&](base::async::SemaphorePermit& held) {
        if (held) places.push_back(std::move(held));
    };
    for (;;) {
        // A stop wins over buffers already queued. While buffers are queued
        // they are taken as they are; only an idle writer waits, for a
        // buffer or the queue's end (a stop refuses further buffers, which
        // ends that wait: one wait, without a coroutine, a select or a wait
        // started and taken back per buffer), and then asks the stop first.
        if (stop.is_ready()) break;
        batch.clear();
        std::optional<InputReceiver::Held> item = input.try_recv_holding();
        if (!item) {
            auto [ec] = co_await input.async_wait_ready(asio::as_tuple(asio::use_awaitable));
            if (ec == asio::error::operation_aborted) base::async::throw_aborted();
            if (ec || stop.is_ready()) break;
            item = input.try_recv_holding();
            if (!item) break;  // the queue has ended
        }
        // The buffers queued behind the first go out with it, in order. They
        // keep their places in the queue until written, so that the queue's
        // bound holds as with one buffer at a time (the one being written
        // does not count: the place of its first line is given back now, those
        // of the lines sent with it in one buffer are kept too).
        (void)item->places.split(1);
        keep(item->places);
        std::size_t bytes = item->bytes.size();
        batch.push_back(std::move(item->bytes));
        while (batch.size() < kGatherBuffers && bytes < kGatherBytes) {
            auto more = input.try_recv_holding();
            if (!more) break;
            bytes += more->bytes.size();
            batch.push_back(std::move(more->bytes));
            keep(more->places);
        }
        // What the pipe takes at once goes without a coroutine of its own;
        // the rest is awaited in a statement of its own (GCC 12 destroys the
        // result of a co_await inside a conditional expression too early).
        base::Result<void> written;
        if (auto now = write_stdin_now(pipe, batch, buffers)) written = std::move(*now);
        else written = co_await write_stdin_rest(pipe, buffers);
        places.clear();
        if (!written) {
            pub.publish(ProcessEvent{ProcessEvent::Kind::Error, error_text(written.error()), {}});
            co_return;
        }
    }
    input.close();
    if (stop_line) {
        auto written = co_await write_stdin(pipe, *stop_line);
        if (!written) pub.publish(ProcessEvent{ProcessEvent::Kind::Error, error_text(written.error()), {}});
    }
    boost::system::error_code ignored;
    pipe.close(ignored);
}

// Whether a reader is to wait before its next read: the observer's
// consumer has the budget's worth of output untaken, and the child is still
// there to be held back. Once it has ended, what it left in the pipe (at
// most a read's worth: the pipe holds no more) is taken past the budget,
// and one read more, which finds the pipe's end unless a grandchild holds
// it; `since_end` counts what this reader read since the end.
bool must_wait_for_output_room(const Observer& observer, std::size_t since_end) {
    if (!observer.output_budget_used_up()) return false;
    return !observer.has_child_ended() || since_end > kOutputRead;
}

// Waits until the reader may read again: the consumer took some, went
// away, or the child ended (a stop ends it at its budget with the kill; the
// workers' grace ends a wait that outlasts it, with the task).
Awaitable<void> wait_for_output_room(const Observer& observer, std::size_t since_end) {
    for (;;) {
        auto waiter = observer.output_budget_waiter();
        if (!must_wait_for_output_room(observer, since_end)) co_return;
        co_await waiter.wait();
    }
}

Awaitable<void> pump_output(base::UniqueFd fd, ProcessEvent::Kind kind, Publisher pub) {
    auto ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor pipe(ex, fd.release());
    // Events carry at most kChunk bytes each; a read takes up to 64 of them
    // at once (the pipe holds that much, kPipeBytes), so a child writing
    // large lines is woken (and its pipe read) once per 256 KiB, not once
    // per chunk. The read scatters into the events' own buffers, which leave
    // with the events (no copy); those that went are made again before the
    // next read, without being filled. A short piece is copied out instead
    // and its buffer kept, so that an event waiting in the queue holds about
    // what it carries.
    constexpr std::size_t kChunk = 4096;
    constexpr std::size_t kChunks = 64;
    static_assert(kChunk * kChunks == kOutputRead);
    std::array<std::string, kChunks> chunks;
    std::array<asio::mutable_buffer, kChunks> buffers;
    const auto make_room = [](std::string& chunk) {
        if (chunk.size() != kChunk) chunk.resize_and_overwrite(kChunk, [](char*, std::size_t n) { return n; });
    };
    std::size_t since_end = 0;
    for (;;) {
        // The observer's consumer has the budget's worth untaken: the pipe
        // stays unread (the child waits in its writes) until it takes some.
        if (pub.observer && must_wait_for_output_room(*pub.observer, since_end))
            co_await wait_for_output_room(*pub.observer, since_end);
        for (std::size_t i = 0; i < kChunks; ++i) {
            make_room(chunks[i]);
            buffers[i] = asio::buffer(chunks[i]);
        }
        auto [ec, n] = co_await pipe.async_read_some(buffers, asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) base::async::throw_aborted();
        if (ec || n == 0) break;
        if (pub.observer && pub.observer->has_child_ended()) since_end += n;
        constexpr std::size_t kShortPiece = kChunk / 4;
        for (std::size_t i = 0, at = 0; at < n; ++i, at += kChunk) {
            const std::size_t size = std::min(kChunk, n - at);
            if (size < kShortPiece) {
                pub.publish(ProcessEvent{kind, std::string(chunks[i].data(), size), {}});
                continue;
            }
            chunks[i].resize(size);
            pub.publish(ProcessEvent{kind, std::move(chunks[i]), {}});
            chunks[i] = std::string();
        }
    }
}

enum class Wake { ChildExited, StopRequested, WriterEnded, Deadline };

struct WakeEvent {
    Wake what;
    base::Result<platform::process::ExitStatus> status = platform::process::ExitStatus{};
};

using WakeSender = base::async::Sender<WakeEvent>;

// The child's end, once what it left in its process group has been ended
// too (a grandchild that stays in the group would outlive the subsystem;
// one that left the group is its own). The group is signalled before the
// child is reaped, while its id cannot name another group.
Awaitable<void> watch_exit(std::shared_ptr<platform::process::Child> child, WakeSender wake) {
    if (co_await platform::process::wait_ended(*child)) platform::process::signal_group(child->pid, SIGKILL);
    auto status = co_await platform::process::wait_exit(*child);
    (void)wake.try_send(WakeEvent{Wake::ChildExited, std::move(status)});
}

Awaitable<void> watch_stop(base::async::OneshotReceiver<std::monostate> stop, WakeSender wake) {
    (void)co_await stop.recv();
    (void)wake.try_send(WakeEvent{Wake::StopRequested});
}

Awaitable<void> watch_writer(Awaitable<void> writer, WakeSender wake) {
    co_await std::move(writer);
    (void)wake.try_send(WakeEvent{Wake::WriterEnded});
}

Awaitable<void> watch_deadline(base::async::Clock& clock, base::async::TimePoint deadline, WakeSender wake) {
    co_await clock.sleep_until(deadline);
    (void)wake.try_send(WakeEvent{Wake::Deadline});
}

ProcessState exit_state(const base::Result<platform::process::ExitStatus>& status) {
    if (!status) return ProcessState::failed(error_text(status.error()));
    return ProcessState::exited(status->code ? std::optional<std::int32_t>(*status->code) : std::nullopt,
                                status->signal ? std::optional<std::int32_t>(*status->signal) : std::nullopt);
}

// The pipes to and from a child hold this much: a child writing large lines
// (or the writer feeding it) goes on while the other side is busy, instead
// of the two waking each other for every 64 KiB. Where the system refuses
// (its per-user allowance of pipe memory is spent) the pipe keeps its size.
constexpr int kPipeBytes = 256 << 10;
static_assert(std::size_t(kPipeBytes) <= kOutputRead, "a read takes what an ended child left in its pipe");

void widen_pipe(int fd) {
    if (fd >= 0) (void)::fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
}

}  // namespace

Awaitable<void> supervise_process(Inputs in) {
    Publisher pub{std::move(in.events), std::move(in.observer), std::move(in.startup)};
    base::async::Clock& clock = in.clock ? *in.clock : base::async::steady_clock();
    platform::process::SpawnOptions options;
    options.program = in.spec.program;
    if (in.spec.program_file) options.program_fd = in.spec.program_file->get();
    options.arguments = in.spec.arguments;
    options.environment = in.spec.environment;
    options.working_directory = in.spec.working_directory;
    auto created = platform::process::spawn(options);
    if (!created) {
        publish_state(pub, *in.state, ProcessState::failed(error_text(created.error())));
        in.started.send(std::unexpected(created.error()));
        co_return;
    }
    auto child = std::make_shared<platform::process::Child>(std::move(*created));
    widen_pipe(child->stdin_fd.get());
    widen_pipe(child->stdout_fd.get());
    const pid_t group = child->pid;
    const auto ex = base::async::unstranded(co_await asio::this_coro::executor);

    auto [wake_tx, wake_rx] = base::async::channel<WakeEvent>(16);
    auto [writer_stop_tx, writer_stop_rx] = base::async::channel<std::monostate>(1);
    // The writer's input, which the stop below (or this task's end) refuses.
    auto input = std::make_shared<InputReceiver>(std::move(in.input));
    struct RefuseAtEnd {
        std::shared_ptr<InputReceiver> input;
        ~RefuseAtEnd() { input->refuse_buffers(); }
    } refuse_at_end{input};
    std::vector<base::async::JoinHandle<void>> workers;
    workers.push_back(base::async::spawn(
        ex, watch_writer(stdin_writer(std::move(child->stdin_fd), input, std::move(writer_stop_rx), in.spec.stop_line, pub),
                         wake_tx)));
    workers.push_back(base::async::spawn(ex, pump_output(std::move(child->stdout_fd), ProcessEvent::Kind::Stdout, pub)));
    workers.push_back(base::async::spawn(ex, pump_output(std::move(child->stderr_fd), ProcessEvent::Kind::Stderr, pub)));
    publish_state(pub, *in.state, ProcessState{ProcessState::Kind::Running, std::nullopt, {}, std::nullopt});
    in.started.send(base::Result<void>{});

    auto exit_watch = base::async::spawn(ex, watch_exit(child, wake_tx));
    auto stop_watch = base::async::spawn(ex, watch_stop(std::move(in.stop), wake_tx));
    std::optional<base::async::JoinHandle<void>> deadline_watch;

    auto first = co_await wake_rx.recv();
    if (first && first->what == Wake::ChildExited) {
        publish_state(pub, *in.state, exit_state(first->status));
        // Nothing can reach the ended child: its writer goes at once (later
        // sends fail), without the stop line.
        workers.front().abort();
    } else {
        // The stop sequence: a stop request, or the standard-input writer has
        // ended (it is done, so it leaves the list).
        if (first && first->what == Wake::WriterEnded) workers.erase(workers.begin());
        (void)writer_stop_tx.try_send(std::monostate{});
        input->refuse_buffers();
        publish_state(pub, *in.state, ProcessState{ProcessState::Kind::Stopping, std::nullopt, {}, std::nullopt});
        const auto deadline = base::async::saturating_add(clock.now(), in.spec.stop_timeout);
        deadline_watch = base::async::spawn(ex, watch_deadline(clock, deadline, wake_tx));
        bool killed = false;
        for (;;) {
            auto ev = co_await wake_rx.recv();
            if (!ev) break;
            if (ev->what == Wake::ChildExited) {
                publish_state(pub, *in.state, exit_state(ev->status));
                break;
            }
            if (ev->what == Wake::Deadline && !killed) {
                killed = true;
                platform::process::signal_group(group, SIGKILL);
            }
        }
    }

    stop_watch.abort();
    if (deadline_watch) deadline_watch->abort();
    // The workers get their grace, then are cancelled (a grandchild may hold
    // an output pipe open).
    for (auto& worker : workers) {
        auto joined = co_await base::async::timeout(clock, kWorkerGrace, worker.join());
        if (!joined) worker.abort();
    }
}

}  // namespace quovanta::process::supervisor
