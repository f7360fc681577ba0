#include "mount/src/filesystem/operations/write.hpp"
#include "mount/src/filesystem/log_fields.hpp"

#include "mount/src/filesystem/cache/upkeep.hpp"
#include "mount/src/filesystem/content_session/consistency_gate.hpp"
#include "mount/src/filesystem/host_contexts.hpp"
#include "mount/src/filesystem/main_pair.hpp"
#include "mount/src/filesystem/metadata_lookup.hpp"
#include "mount/src/filesystem/modify_checks.hpp"
#include "mount/src/filesystem/operations/file_info.hpp"
#include "mount/src/filesystem/operations/frame.hpp"
#include "mount/src/filesystem/rename_handles.hpp"
#include "mount/src/filesystem/source/write/buffered.hpp"

#include "rudiv/src/filesystem/range_write.hpp"
#include "rudiv/src/ifs/files.hpp"
#include "rudiv/src/ifs/write.hpp"
#include "rudiv/src/qsys/write_targets.hpp"
#include "rudiv/src/qsys/paths.hpp"

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace voduzo::filesystem::operations {

namespace {

namespace volume = platform::volume;
using errors::NtStatus;
template <class T>
using Status = std::expected<T, NtStatus>;

constexpr std::uint32_t kModifiedFilter = 0x1C;
constexpr std::uint32_t kModifiedAction = 3;

// What the first step under the state lock found.
struct WriteStart {
    WriteRange range;
    std::string path;
    bool buffered_content = false;
    bool gather = false;  // an IFS file: its writes are gathered
};

Status<WriteStart> begin_write(MountFileSystem& context, MountFileContext& file, const volume::WriteRequest& request) {
    auto state = file.state()->lock();
    if (!state) return std::unexpected(state.error());
    auto& open = **state;
    if (auto allowed = check_modify(context, open); !allowed) return std::unexpected(allowed.error());
    if (open.metadata.directory) return std::unexpected(errors::STATUS_FILE_IS_A_DIRECTORY);
    auto range = effective_range(open.metadata.size, request);
    if (!range) return std::unexpected(range.error());
    // A stream file cannot grow past the host's largest (a member's text is
    // bounded by the mount's file size limit when it is buffered).
    if (!open.buffered_content && range->length != 0 && range->end > kMaxStreamFileBytes)
        return std::unexpected(errors::STATUS_FILE_TOO_LARGE);
    return WriteStart{*range, open.remote_path, open.buffered_content != nullptr,
                      !open.metadata.buffered && !rudiv::qsys::is_qsys_path(open.remote_path)};
}

// The staleness check of the buffered road: once per handle, before its
// first non-empty write. The host is asked with the state lock released; a
// handle renamed or re-stamped meanwhile is refused.
base::async::Awaitable<Status<void>> check_not_stale(HostContexts& host, MountFileContext& file) {
    std::optional<cache::ContentStamp> expected;
    std::optional<cache::ContentStamp> kept_stamp;
    std::string kept_path;
    std::uint32_t process_id = 0;
    {
        auto state = co_await lock_state_from_runtime(*file.state());
        if (!state) co_return std::unexpected(state.error());
        auto& open = **state;
        if (open.validated_for_write || !open.buffered_content) co_return Status<void>{};
        auto version = source::write::expected_version(host.baselines(), open);
        if (!version) co_return std::unexpected(version.error());
        expected = std::move(*version);
        kept_stamp = open.content_stamp;
        kept_path = open.remote_path;
        process_id = open.process_id;
    }
    auto current = co_await source::write::remote_entry(host.source_writes(), kept_path);
    if (!current) co_return std::unexpected(current.error());
    if (auto checked = source::write::check_version(host.baselines(), process_id, kept_path, expected, *current);
        !checked)
        co_return checked;
    auto state = co_await lock_state_from_runtime(*file.state());
    if (!state) co_return std::unexpected(state.error());
    auto& open = **state;
    if (open.remote_path != kept_path || open.content_stamp != kept_stamp) {
        open.validated_for_write = false;
        co_return std::unexpected(errors::STATUS_SHARING_VIOLATION);
    }
    source::write::accept_writer(open);
    co_return Status<void>{};
}

// Sends the whole text back right after a write through a handle that
// rewrites its member in place (one writing a new text waits for its flush).
base::async::Awaitable<Status<void>> write_back_now(HostContexts& host, MountFileContext& file) {
    auto& context = host.context();
    std::string kept_path;
    std::optional<cache::ContentStamp> kept_stamp;
    cache::SharedBytes content;
    {
        auto state = co_await lock_state_from_runtime(*file.state());
        if (!state) co_return std::unexpected(state.error());
        auto& open = **state;
        if (!open.dirty || open.delete_on_close) co_return Status<void>{};
        if (auto allowed = check_modify(context, open); !allowed) co_return allowed;
        if (!source::write::rewrite_complete(open)) {
            open.validated_for_write = false;
            co_return std::unexpected(errors::STATUS_INVALID_PARAMETER);
        }
        kept_path = open.remote_path;
        kept_stamp = open.content_stamp;
        content = open.buffered_content;
    }
    if (!content) co_return std::unexpected(errors::STATUS_NONCONTINUABLE_EXCEPTION);
    auto gate = co_await content_session::acquire_mutation_gate(context.consistency_gate());
    auto written = co_await source::write::write_member_content(host.source_writes(), kept_path, *content, kept_stamp);
    auto state = co_await lock_state_from_runtime(*file.state());
    if (!state) co_return std::unexpected(state.error());
    auto& open = **state;
    if (!written) {
        open.validated_for_write = false;
        co_return std::unexpected(written.error());
    }
    if (open.remote_path != kept_path || open.content_stamp != kept_stamp) {
        open.validated_for_write = false;
        co_return std::unexpected(errors::STATUS_SHARING_VIOLATION);
    }
    co_return source::write::record_write_back(host, open, content->size(), std::move(*written));
}

base::async::Awaitable<Status<void>> write_buffered(HostContexts& host, MountFileContext& file, const WriteRange& range,
                                                    std::span<const std::uint8_t> data) {
    auto& context = host.context();
    if (range.length != 0) {
        if (auto fresh = co_await check_not_stale(host, file); !fresh) co_return fresh;
    }
    bool send_now = false;
    {
        auto state = co_await lock_state_from_runtime(*file.state());
        if (!state) co_return std::unexpected(state.error());
        auto& open = **state;
        if (auto allowed = check_modify(context, open); !allowed) co_return allowed;
        auto written = source::write::write_into_buffer(open, range.start, data, context.max_file_size(),
                                                        std::chrono::system_clock::now());
        if (!written) co_return std::unexpected(written.error());
        QV_DEBUG(kWriteLogTarget, "buffered asynchronous IFS write", {"path", open.remote_path},
                 {"offset", range.start}, {"bytes", range.length});
        send_now = written->write_back_now;
    }
    if (!send_now) co_return Status<void>{};
    co_return co_await write_back_now(host, file);
}

// The least a range written on a loop of its own holds: a few blocks.
constexpr std::size_t kOwnLoopBytes = 256u << 10;

// Runs the exchanges `request()` makes on the held main file session on one
// thread of the blocking pool, on an event loop of its own: the connection is
// moved there for the call and back after. Those exchanges are a request and
// its reply per block in lock step: on the runtime's context, which several
// threads run, every reply and every drained send buffer woke whichever
// thread waited for events, and that thread handed the wait on to another
// before running the reply, about four wake-ups per block on top of the
// reply's own. One thread on a loop of its own waits for a reply as a client
// with a thread of its own does (the read retry, then its own event wait).
// Nothing when the connection cannot move (TLS): `request` is then not run.
template <class R, class MakeRequest>
base::async::Awaitable<std::optional<R>> on_own_loop(MountFileSystem& context, rudiv::ifs::FileServiceSession& files,
                                                     MakeRequest make_request, R interrupted) {
    auto& transport = files.connection.transport();
    const auto home = context.runtime().executor();
    co_return co_await base::async::spawn_blocking([&]() -> std::optional<R> {
        boost::asio::io_context own(1);
        if (!transport.move_to(own.get_executor())) return std::nullopt;
        std::optional<R> outcome;
        std::exception_ptr failure;
        boost::asio::co_spawn(own, make_request(), [&](std::exception_ptr e, R result) {
            if (e) failure = std::move(e);
            else outcome = std::move(result);
            own.stop();
        });
        try {
            own.run();
        } catch (...) {
            failure = std::current_exception();
        }
        // A connection that cannot go back is lost: its next request fails.
        (void)transport.move_to(home);
        if (failure) std::rethrow_exception(failure);
        if (!outcome) outcome = std::move(interrupted);
        return outcome;
    });
}

zezuz::ZezuzError ended_without_outcome() {
    return zezuz::error::from_io_error(
        base::IoError(base::IoErrorKind::Interrupted, "the range write ended without an outcome"));
}

// One range of an ordinary IFS file written over the held main file session
// (bounded as every main-pair request): on a loop of its own (above) when it
// is at least a few blocks; a short range is a few exchanges, which cost less
// than the two hand-overs of the move, and is written from the runtime, as is
// a range whose connection cannot move.
base::async::Awaitable<zezuz::Result<std::uint64_t>> write_ordinary_range(MountFileSystem& context,
                                                                          rudiv::ifs::FileServiceSession& files,
                                                                          const std::string& path,
                                                                          std::span<const std::uint8_t> data,
                                                                          std::uint64_t start) {
    const auto make_request = [&] {
        return bounded_main_pair_request(context, rudiv::filesystem::write_ordinary_file_range(files, path, data, start));
    };
    if (data.size() >= kOwnLoopBytes) {
        // Built apart from the co_await (GCC 12 destroys the temporaries of
        // a co_await expression twice).
        zezuz::Result<std::uint64_t> interrupted = std::unexpected(ended_without_outcome());
        auto moving = on_own_loop(context, files, make_request, std::move(interrupted));
        auto moved = co_await std::move(moving);
        if (moved) co_return std::move(*moved);
    }
    auto request = make_request();
    co_return co_await std::move(request);
}

// One range written on the host over the main pair: the cached content
// dropped and the change announced after. `ordinary`: the entry was opened as
// an ordinary IFS file, so the member checks are left out.
base::async::Awaitable<Status<void>> send_range(MountFileSystem& context, std::string path, std::uint64_t start,
                                                std::span<const std::uint8_t> data, bool ordinary) {
    auto& clock = context.clock();
    HostContexts host(context);
    auto gate = co_await content_session::acquire_mutation_gate(context.consistency_gate());
    const auto lock_started = clock.now();
    auto hold = co_await hold_main_pair(context);
    const auto lock_wait = clock.now() - lock_started;
    const auto remote_started = clock.now();
    auto pair = hold.pair();
    // Each request built in a statement of its own (GCC 12 destroys the
    // temporaries of a co_await on a conditional expression too early).
    zezuz::Result<std::uint64_t> written;
    if (ordinary) {
        auto request = write_ordinary_range(context, pair.files, path, data, start);
        written = co_await std::move(request);
    } else {
        auto request = bounded_main_pair_request(
            context, rudiv::filesystem::write_file_range(pair.command, pair.files, path, data, start, false, true));
        written = co_await std::move(request);
    }
    const auto remote_time = clock.now() - remote_started;
    hold.release();
    if (!written)
        co_return std::unexpected(errors::status_for_failure(context.loss_report(), std::move(written.error())));
    if (auto dropped = cache::invalidate_path(host.upkeep(), path); !dropped) co_return dropped;
    queue_change_notifications(context, path, kModifiedFilter, kModifiedAction);
    QV_DEBUG(kIfsWriteLogTarget, "completed asynchronous ZEZUZ range write", {"path", path}, {"offset", start},
             {"bytes", static_cast<std::uint64_t>(data.size())}, {"lock_wait_us", whole_microseconds(lock_wait)},
             {"remote_us", whole_microseconds(remote_time)});
    gate.reset();
    if (*written != data.size()) co_return std::unexpected(errors::STATUS_UNEXPECTED_NETWORK_ERROR);
    co_return Status<void>{};
}

using BatchHandle = base::async::JoinHandle<std::expected<void, errors::NtStatus>>;

// Buffers of sent batches, kept for the next batches of any file: a fresh
// 4 MiB buffer is faulted in page by page while the writer waits for its
// writes (about a fifteenth of a sequential write's time here). Three are
// enough for one writer (one on its way, one handed to its sender, one
// gathering).
class BatchBuffers {
public:
    static BatchBuffers& kept() {
        static BatchBuffers buffers;
        return buffers;
    }
    void give_back(std::vector<std::uint8_t> bytes) {
        if (bytes.capacity() < GatheredWrites::kGatherBytes) return;
        bytes.clear();
        std::lock_guard lock(mutex_);
        if (free_.size() < kKept) free_.push_back(std::move(bytes));
    }
    // Empty (no capacity) when none is kept.
    std::vector<std::uint8_t> take() {
        std::lock_guard lock(mutex_);
        if (free_.empty()) return {};
        auto bytes = std::move(free_.back());
        free_.pop_back();
        return bytes;
    }

private:
    static constexpr std::size_t kKept = 3;
    std::mutex mutex_;
    std::vector<std::vector<std::uint8_t>> free_;
};

// --- the hand-over between the writer and the sender on its way -------------

// Marks a sender as on its way, before it is started.
void begin_sending(BatchLink& link) {
    std::lock_guard lock(link.mutex);
    link.sending = true;
    link.settling = false;
}

// The writer is about to await the sender: one waiting for a batch stops.
void stop_waiting(BatchLink& link) {
    {
        std::lock_guard lock(link.mutex);
        link.settling = true;
    }
    link.handed.notify_all();
}

bool still_sending(BatchLink& link) {
    std::lock_guard lock(link.mutex);
    return link.sending;
}

// Hands `bytes` (from `start`) to the sender on its way when none waits
// there yet and the batch is worth it (`ready`: full or early, else one a
// sender with nothing to write waits for); `bytes` is then empty. False when
// there is no sender, it has a batch waiting, or the batch is too short.
bool hand_to_sender(BatchLink& link, std::uint64_t start, std::vector<std::uint8_t>& bytes, bool ready = true) {
    {
        std::lock_guard lock(link.mutex);
        if (!link.sending || link.next) return false;
        if (!ready && !(link.sender_waiting && bytes.size() >= BatchLink::kWaitedBatchBytes)) return false;
        link.next = QueuedBatch{start, std::exchange(bytes, {})};
    }
    link.handed.notify_one();
    return true;
}

// The batch handed to the sender, taken by it; nothing when none waits. With
// `end_when_none` the sender ends there: later batches start a sender of
// their own.
std::optional<QueuedBatch> take_handed(BatchLink& link, bool end_when_none) {
    std::optional<QueuedBatch> next;
    {
        std::lock_guard lock(link.mutex);
        next = std::exchange(link.next, std::nullopt);
        if (!next && end_when_none) link.sending = false;
    }
    link.moved_on.notify_all();
    return next;
}

// The sender's end: after a refusal the batch handed to it goes nowhere (it
// would land after a range the host does not hold).
void end_sending(BatchLink& link, bool refused) {
    std::optional<QueuedBatch> dropped;
    {
        std::lock_guard lock(link.mutex);
        if (refused) link.refused.store(true, std::memory_order_release);
        link.sending = false;
        dropped = std::exchange(link.next, std::nullopt);
    }
    if (dropped) BatchBuffers::kept().give_back(std::move(dropped->bytes));
    link.moved_on.notify_all();
}

// Whether another task waits for the main pair or the consistency gate the
// sender holds: it then lets go after its current batch.
bool others_wait(MountFileSystem& context) {
    auto& gate = context.consistency_gate();
    return context.main_pair().command.lock.waiting() != 0 || context.main_pair().files.lock.waiting() != 0 ||
           (gate.applies() && gate.lock().waiting() != 0);
}

// How long a sender on a thread of its own waits for the writer's next batch
// (in steps, each ending early when others wait for what it holds): about
// the time a writer takes for a few hundred KiB on a busy machine. Ending
// and starting a sender costs a few hand-overs between threads (often
// 1-5 ms here), which the host would sit out.
constexpr auto kSenderWait = std::chrono::milliseconds(5);
constexpr auto kSenderWaitStep = std::chrono::microseconds(500);

// The batch handed over within kSenderWait, if any; blocks the calling thread
// (a blocking-pool thread that runs only this sender).
std::optional<QueuedBatch> wait_for_handed(MountFileSystem& context, BatchLink& link) {
    const auto until = std::chrono::steady_clock::now() + kSenderWait;
    std::optional<QueuedBatch> next;
    {
        std::unique_lock lock(link.mutex);
        link.sender_waiting = true;
        while (!link.next && !link.settling && std::chrono::steady_clock::now() < until) {
            lock.unlock();
            const bool others = others_wait(context);
            lock.lock();
            if (others) break;
            link.handed.wait_for(lock, kSenderWaitStep);
        }
        link.sender_waiting = false;
        next = std::exchange(link.next, std::nullopt);
    }
    if (next) link.moved_on.notify_all();
    return next;
}

// A file-service request as a main-pair request (its error as the client's).
template <class T>
base::async::Awaitable<zezuz::Result<T>> as_client_result(base::async::Awaitable<base::Result<T>> request) {
    auto done = co_await std::move(request);
    if (!done) co_return std::unexpected(zezuz::error::from_boxed_error(std::move(done.error())));
    if constexpr (std::is_void_v<T>) co_return zezuz::Result<void>{};
    else co_return std::move(*done);
}

// How a run of batches on one hold of the main pair ended: the host's
// refusal, or a failure of the drive's own.
struct BatchRun {
    std::optional<zezuz::ZezuzError> failure;
    std::optional<errors::NtStatus> status;
    bool ok() const { return !failure && !status; }
};

// With the main pair held: opens the file on the host once, writes `batch`
// and then each batch handed over meanwhile (every range bounded as a
// main-pair request, the cached content dropped and the change announced
// after each), and closes it. Stops at the first refusal (nothing goes after
// it), when no batch waits after one is written, and when others wait for the
// pair or the gate. A close failure after good writes is the run's.
base::async::Awaitable<BatchRun> write_handed_batches(MountFileSystem& context, rudiv::ifs::FileServiceSession& files,
                                                      const std::string& path, BatchLink& link, QueuedBatch batch,
                                                      bool own_thread) {
    HostContexts host(context);
    BatchRun run;
    if (auto refused = rudiv::qsys::reject_qsys_object_content(path); !refused) {
        run.failure = zezuz::error::from_boxed_error(std::move(refused.error()));
        BatchBuffers::kept().give_back(std::move(batch.bytes));
        co_return run;
    }
    auto opening = bounded_main_pair_request(
        context, as_client_result(rudiv::ifs::write::open_for_write(files, path, false, true)));
    auto opened = co_await std::move(opening);
    if (!opened) {
        run.failure = std::move(opened.error());
        BatchBuffers::kept().give_back(std::move(batch.bytes));
        co_return run;
    }
    const auto handle = opened->handle;
    auto& clock = context.clock();
    while (true) {
        const auto started = clock.now();
        auto write = bounded_main_pair_request(
            context, as_client_result(rudiv::ifs::write::write_file(files, batch.bytes, path, batch.start, handle)));
        auto written = co_await std::move(write);
        if (!written) {
            run.failure = std::move(written.error());
        } else if (*written != batch.bytes.size()) {
            run.status = errors::STATUS_UNEXPECTED_NETWORK_ERROR;
        } else {
            (void)cache::invalidate_path(host.upkeep(), path);
            queue_change_notifications(context, path, kModifiedFilter, kModifiedAction);
            QV_DEBUG(kIfsWriteLogTarget, "completed asynchronous ZEZUZ range write", {"path", path},
                     {"offset", batch.start}, {"bytes", static_cast<std::uint64_t>(batch.bytes.size())},
                     {"remote_us", whole_microseconds(clock.now() - started)});
        }
        BatchBuffers::kept().give_back(std::move(batch.bytes));
        if (!run.ok() || others_wait(context)) break;
        auto next = take_handed(link, false);
        if (!next && own_thread) next = wait_for_handed(context, link);
        if (!next) break;
        batch = std::move(*next);
    }
    auto close = bounded_main_pair_request(context, as_client_result(rudiv::ifs::close_file(files, path, handle)));
    auto closed = co_await std::move(close);
    if (run.ok() && !closed) run.failure = std::move(closed.error());
    // What a reader fetched while the last range was on its way goes too.
    if (auto dropped = cache::invalidate_path(host.upkeep(), path); !dropped && run.ok()) run.status = dropped.error();
    co_return run;
}

// One hold of the main pair (and the consistency gate) for `batch` and the
// batches handed over while it is written.
base::async::Awaitable<Status<void>> send_handed_batches(MountFileSystem& context, const std::string& path,
                                                         BatchLink& link, QueuedBatch batch) {
    auto gate = co_await content_session::acquire_mutation_gate(context.consistency_gate());
    auto hold = co_await hold_main_pair(context);
    auto pair = hold.pair();
    const bool long_range = batch.bytes.size() >= kOwnLoopBytes;
    std::optional<BatchRun> run;
    if (long_range) {
        const auto make_run = [&] {
            return write_handed_batches(context, pair.files, path, link, std::move(batch), true);
        };
        BatchRun interrupted{ended_without_outcome()};
        auto moving = on_own_loop(context, pair.files, make_run, std::move(interrupted));
        run = co_await std::move(moving);
    }
    if (!run) {
        auto here = write_handed_batches(context, pair.files, path, link, std::move(batch), false);
        run = co_await std::move(here);
    }
    hold.release();
    gate.reset();
    if (run->failure)
        co_return std::unexpected(errors::status_for_failure(context.loss_report(), std::move(*run->failure)));
    if (run->status) co_return std::unexpected(*run->status);
    co_return Status<void>{};
}

// The outcome of a batch in flight, awaited.
base::async::Awaitable<Status<void>> finish_in_flight(BatchHandle in_flight) {
    auto joined = co_await in_flight.join();
    if (!joined) co_return std::unexpected(errors::STATUS_UNEXPECTED_NETWORK_ERROR);
    co_return std::move(*joined);
}

// A sender on its way, from a task of its own; it owns its bytes and the
// context, and writes the batches handed to it after its first. The sender
// before it, when given, is awaited first: batches reach the host in order,
// and none goes after a refused one (the file's end is unknown); its failure
// is then this one's. The caller has marked the link as sending.
base::async::Awaitable<Status<void>> send_batch(SharedContext context, std::optional<BatchHandle> before,
                                                std::shared_ptr<BatchLink> link, std::string path, std::uint64_t start,
                                                std::vector<std::uint8_t> bytes) {
    // The sender ends however its task does (a throw, a task dropped at the
    // stop counts as a refusal), so a writer waiting to hand it a batch is
    // never left waiting.
    struct Ending {
        BatchLink& link;
        bool refused = true;
        ~Ending() { end_sending(link, refused); }
    } ending{*link};
    Status<void> outcome;
    if (before) outcome = co_await finish_in_flight(std::move(*before));
    std::optional<QueuedBatch> batch = QueuedBatch{start, std::move(bytes)};
    while (outcome && batch) {
        auto sent = send_handed_batches(*context, path, *link, std::move(*batch));
        outcome = co_await std::move(sent);
        batch.reset();
        // A hold that let others go first, or a batch handed over as the
        // last one was closed, carries on from a hold of its own.
        if (outcome) batch = take_handed(*link, true);
    }
    if (batch) BatchBuffers::kept().give_back(std::move(batch->bytes));
    ending.refused = !outcome;
    co_return outcome;
}

// Starts a sender for `bytes` (from `start`) after the one before it.
BatchHandle start_sender(const SharedContext& shared, std::optional<BatchHandle> before,
                         const std::shared_ptr<BatchLink>& link, const std::string& path, std::uint64_t start,
                         std::vector<std::uint8_t> bytes) {
    begin_sending(*link);
    return base::async::spawn(shared->runtime().executor(),
                              send_batch(shared, std::move(before), link, path, start, std::move(bytes)));
}

// The outcome of the batch in flight, taken out of the state: once it is
// known, the writer is about to be told, so the refusal mark goes.
base::async::Awaitable<Status<void>> collect_in_flight(BatchHandle in_flight, std::shared_ptr<BatchLink> link) {
    stop_waiting(*link);
    auto done = co_await finish_in_flight(std::move(in_flight));
    link->refused.store(false, std::memory_order_release);
    co_return done;
}

// Takes the state's failure to report, if any (it is reported once).
Status<void> take_failure(GatheredWrites& gathered) {
    if (!gathered.failure) return {};
    const auto failure = *gathered.failure;
    gathered.failure.reset();
    return std::unexpected(failure);
}

// At a flush, what is gathered (`bytes`, from `start`) goes to the sender on
// its way, after what it holds: on the same host open, with no range write
// of its own (the main pair taken again, an open and a close) and no sender
// left waiting for a batch that does not come. A batch already waiting for
// the sender goes first: this waits until the sender takes it, as a writer
// with a full batch does. Nothing is handed once the sender has ended (after
// a refusal, or when it found nothing more); `bytes` is then left as it is.
// The outcome of what was handed is the sender's, which the flush awaits.
base::async::Awaitable<void> hand_rest_to_sender(std::shared_ptr<BatchLink> link, std::uint64_t start,
                                                 std::vector<std::uint8_t>& bytes) {
    while (!bytes.empty()) {
        auto moved_on = link->moved_on.register_waiter();
        if (hand_to_sender(*link, start, bytes) || !still_sending(*link)) co_return;
        co_await moved_on.wait();
    }
}

// Adds a range that continues the batch being gathered (or starts one).
void append_gathered(OpenFileState& open, const WriteRange& range, std::span<const std::uint8_t> data) {
    auto& gathered = open.gathered;
    if (gathered.bytes.empty()) {
        gathered.start = range.start;
        if (gathered.bytes.capacity() == 0) gathered.bytes = BatchBuffers::kept().take();
        gathered.bytes.reserve(
            std::min<std::size_t>(GatheredWrites::kGatherBytes, std::max<std::size_t>(data.size(), 64u << 10)));
    } else if (gathered.bytes.size() + data.size() > gathered.bytes.capacity()) {
        // A second write in sequence: room for the whole batch at once, not
        // a copy at each doubling.
        gathered.bytes.reserve(GatheredWrites::kGatherBytes);
    }
    gathered.bytes.insert(gathered.bytes.end(), data.begin(), data.end());
    open.metadata.size = std::max(open.metadata.size, range.end);
    if (!open.metadata.buffered) {
        set_modified_time(open.metadata, std::chrono::system_clock::now());
        open.write_time_unsent = true;
    }
    QV_DEBUG(kWriteLogTarget, "gathered IFS file range", {"path", open.remote_path}, {"offset", range.start},
             {"bytes", range.length});
}

base::async::Awaitable<Status<void>> write_gathered(SharedContext shared, MountFileContext& file,
                                                    const std::string& path, const WriteRange& range,
                                                    std::span<const std::uint8_t> data) {
    std::optional<QueuedBatch> full;
    std::optional<BatchHandle> before;
    std::shared_ptr<BatchLink> link;
    bool hand_over = false;
    {
        auto state = co_await lock_state_from_runtime(*file.state());
        if (!state) co_return std::unexpected(state.error());
        auto& gathered = (*state)->gathered;
        if (auto failed = take_failure(gathered); !failed) co_return failed;
        link = gathered.link;
        const bool continues = range.start == gathered.start + gathered.bytes.size();
        if (!gathered.bytes.empty() &&
            (!continues || gathered.bytes.size() + data.size() > GatheredWrites::kGatherBytes)) {
            full = QueuedBatch{gathered.start, std::exchange(gathered.bytes, {})};
            // A full batch in sequence goes to the sender on its way, if any;
            // a write elsewhere waits for every batch before it.
            hand_over = continues && !link->refused.load(std::memory_order_acquire);
            if (!hand_over) before = std::exchange(gathered.in_flight, std::nullopt);
        } else if (link->refused.load(std::memory_order_acquire)) {
            // A refused batch: this write is the one told.
            before = std::exchange(gathered.in_flight, std::nullopt);
        }
    }
    // The sender takes the full batch as soon as it has started on the one
    // handed to it before; one that has ended (or failed) takes nothing.
    while (hand_over) {
        auto moved_on = link->moved_on.register_waiter();
        if (hand_to_sender(*link, full->start, full->bytes)) {
            full.reset();
            break;
        }
        if (!still_sending(*link)) {
            auto state = co_await lock_state_from_runtime(*file.state());
            if (!state) co_return std::unexpected(state.error());
            before = std::exchange((*state)->gathered.in_flight, std::nullopt);
            break;
        }
        co_await moved_on.wait();
    }
    // One sender at a time: the one before has to be done first.
    if (before) {
        auto done = co_await collect_in_flight(std::move(*before), link);
        if (!done) {
            // What was gathered after the refused batch goes neither: it
            // would land after a range the host does not hold.
            auto state = co_await lock_state_from_runtime(*file.state());
            if (state) (*state)->gathered.bytes.clear();
            if (full) BatchBuffers::kept().give_back(std::move(full->bytes));
            co_return done;
        }
    }
    if (full) {
        auto sending = start_sender(shared, std::nullopt, link, path, full->start, std::move(full->bytes));
        auto state = co_await lock_state_from_runtime(*file.state());
        if (!state) co_return std::unexpected(state.error());
        (*state)->gathered.in_flight = std::move(sending);
    }
    auto state = co_await lock_state_from_runtime(*file.state());
    if (!state) co_return std::unexpected(state.error());
    append_gathered(**state, range, data);
    co_return Status<void>{};
}

}  // namespace

std::expected<void, errors::NtStatus> flush_gathered_writes(MountFileSystem& context, OpenFileState& state) {
    auto& gathered = state.gathered;
    if (gathered.idle()) return {};
    Status<void> outcome = take_failure(gathered);
    if (outcome && gathered.in_flight && !gathered.bytes.empty())
        context.runtime().block_on(hand_rest_to_sender(gathered.link, gathered.start, gathered.bytes));
    if (gathered.in_flight) {
        auto handle = std::move(*gathered.in_flight);
        gathered.in_flight.reset();
        auto done = context.runtime().block_on(collect_in_flight(std::move(handle), gathered.link));
        if (!done && outcome) outcome = done;
    }
    if (!gathered.bytes.empty()) {
        auto bytes = std::exchange(gathered.bytes, {});
        // Nothing more goes after a refused batch: the file's end is unknown.
        if (outcome)
            outcome = context.runtime().block_on(send_range(context, state.remote_path, gathered.start, bytes, true));
        BatchBuffers::kept().give_back(std::move(bytes));
    }
    return outcome;
}

base::async::Awaitable<std::expected<void, errors::NtStatus>> settle_gathered_writes(MountFileSystem& context,
                                                                                     MountFileContext& file) {
    std::optional<BatchHandle> in_flight;
    std::shared_ptr<BatchLink> link;
    std::vector<std::uint8_t> bytes;
    std::uint64_t start = 0;
    std::string path;
    Status<void> outcome;
    {
        auto state = co_await lock_state_from_runtime(*file.state());
        if (!state) co_return std::unexpected(state.error());
        auto& gathered = (*state)->gathered;
        if (gathered.idle()) co_return Status<void>{};
        outcome = take_failure(gathered);
        in_flight = std::exchange(gathered.in_flight, std::nullopt);
        link = gathered.link;
        bytes = std::exchange(gathered.bytes, {});
        start = gathered.start;
        path = (*state)->remote_path;
    }
    if (in_flight) {
        if (outcome && !bytes.empty()) {
            auto handing = hand_rest_to_sender(link, start, bytes);
            co_await std::move(handing);
        }
        auto done = co_await collect_in_flight(std::move(*in_flight), link);
        if (!done && outcome) outcome = done;
    }
    if (!bytes.empty() && outcome) outcome = co_await send_range(context, path, start, bytes, true);
    BatchBuffers::kept().give_back(std::move(bytes));
    co_return outcome;
}

namespace {

// A range that is not gathered (an empty file's first write is, like any
// other): written on the host before the write completes.
base::async::Awaitable<Status<void>> write_direct(HostContexts& host, MountFileContext& file, const std::string& path,
                                                  const WriteRange& range, std::span<const std::uint8_t> data) {
    auto& context = host.context();
    if (auto sent = co_await send_range(context, path, range.start, data, false); !sent) co_return sent;
    auto state = co_await lock_state_from_runtime(*file.state());
    if (!state) co_return std::unexpected(state.error());
    auto& open = **state;
    open.metadata.size = std::max(open.metadata.size, range.end);
    if (!open.metadata.buffered) {
        set_modified_time(open.metadata, std::chrono::system_clock::now());
        open.write_time_unsent = true;
    }
    QV_DEBUG(kWriteLogTarget, "wrote asynchronous IFS file range", {"path", path}, {"offset", range.start},
             {"bytes", range.length});
    co_return Status<void>{};
}

}  // namespace

std::expected<WriteRange, errors::NtStatus> effective_range(std::uint64_t size, const volume::WriteRequest& request) {
    const std::uint64_t start = request.write_to_end_of_file ? size : request.offset;
    const std::uint64_t remaining = size > start ? size - start : 0;
    const std::uint64_t buffer = request.buffer.size();
    const std::uint64_t length = request.constrained_io && buffer >= remaining ? remaining : buffer;
    if (length > std::numeric_limits<std::uint64_t>::max() - start) return std::unexpected(errors::STATUS_DISK_FULL);
    return WriteRange{start, length, start + length};
}

namespace {

// The entry's operation lock, once no rename of the entry's path (or of a
// folder above it) is under way: a write that comes while one is waits until
// the rename has re-pointed the open entries, and then names the file where
// it is (where it was, if the rename failed). It waits holding no lock, as
// the rename settles this entry's writes under its operation lock (see
// OpenFileRegistry::mark_renaming).
base::async::Awaitable<Status<base::async::MutexGuard>> lock_outside_renames(MountFileSystem& context,
                                                                             MountFileContext& file) {
    auto& registry = *context.open_files();
    for (;;) {
        auto operation = co_await file.operation_lock().lock();
        if (!registry.renames_under_way()) co_return operation;
        auto ended = registry.rename_ended();
        std::string path;
        {
            auto state = co_await lock_state_from_runtime(*file.state());
            if (!state) co_return std::unexpected(state.error());
            path = (*state)->remote_path;
        }
        auto renaming = registry.renaming(path);
        if (!renaming) co_return std::unexpected(renaming.error());
        if (!*renaming) co_return operation;
        operation.unlock();
        co_await ended.wait();
    }
}

}  // namespace

base::async::Awaitable<std::expected<volume::WriteReply, errors::NtStatus>> write_task(
    SharedContext shared, std::shared_ptr<MountFileContext> file, volume::WriteRequest request) {
    auto& context = *shared;
    if (context.read_only()) co_return std::unexpected(errors::STATUS_MEDIA_WRITE_PROTECTED);
    auto operation = co_await lock_outside_renames(context, *file);
    if (!operation) co_return std::unexpected(operation.error());
    auto start = begin_write(context, *file, request);
    if (!start) co_return std::unexpected(start.error());
    const auto data = request.buffer.first(static_cast<std::size_t>(start->range.length));
    HostContexts host(context);
    Status<void> done;
    if (start->buffered_content) done = co_await write_buffered(host, *file, start->range, data);
    else if (start->range.length != 0 && start->gather)
        done = co_await write_gathered(shared, *file, start->path, start->range, data);
    else if (start->range.length != 0) done = co_await write_direct(host, *file, start->path, start->range, data);
    if (!done) co_return std::unexpected(done.error());
    std::uint64_t size = 0;
    volume::WriteReply reply;
    {
        auto state = co_await lock_state_from_runtime(*file->state());
        if (!state) co_return std::unexpected(state.error());
        size = (*state)->metadata.size;
        reply = volume::WriteReply{.bytes_transferred = static_cast<std::uint32_t>(start->range.length),
                                   .file_info = fill_file_info((*state)->remote_path, (*state)->metadata)};
    }
    // A write that reached the end: entries opened from now on take the size
    // it made (see OpenFileRegistry::recorded_size).
    if (!start->buffered_content && start->range.length != 0 && start->range.end >= size)
        if (auto noted = context.open_files()->note_size(start->path, size, true); !noted)
            co_return std::unexpected(noted.error());
    // Other entries open on the file read up to the end this write made.
    if (auto others = context.open_files()->others_on(start->path, file.get()); !others || !others->empty()) {
        auto sharing = base::async::spawn_blocking(
            [&] { share_size_with_others(context, *file, start->path, size, true); });
        co_await std::move(sharing);
    }
    co_return reply;
}

std::expected<void, errors::NtStatus> settle_other_writers(MountFileSystem& context,
                                                          const volume::FileContextRef& handle, SettleReach reach) {
    auto* file = dynamic_cast<MountFileContext*>(handle.get());
    if (!file) return {};
    std::string path;
    {
        auto state = file->state()->lock();
        if (!state) return std::unexpected(state.error());
        path = (*state)->remote_path;
    }
    return settle_writers_on(context, path, file, reach);
}

namespace {

// A member's text the entry changed and has not saved (nor is about to
// delete).
bool holds_unsaved_text(const OpenFileState& state) {
    return state.dirty && state.buffered_content && !state.metadata.directory && !state.delete_on_close;
}

}  // namespace

std::expected<void, errors::NtStatus> settle_writers_on(MountFileSystem& context, const std::string& path,
                                                       const MountFileContext* self, SettleReach reach) {
    const bool renamed = reach == SettleReach::Renamed;
    auto others = context.open_files()->others_on(path, self, renamed);
    if (!others) return std::unexpected(others.error());
    for (const auto& other : *others) {
        {
            // For a rename, an entry whose operation is under way may be
            // about to gather or to start a batch: it is waited for.
            auto operation = renamed ? other->operation_lock().try_lock() : std::nullopt;
            auto held = other->state()->try_lock();
            if (held && (*held)->gathered.idle() && (!renamed || (operation && !holds_unsaved_text(**held)))) continue;
        }
        // With the other entry's operation lock, as its own flush would be:
        // its writer's next write waits until these bytes are on the host.
        const volume::FileContextRef other_handle = other;
        (void)run_on_handle<void>(context.runtime(), other_handle, "settle", [&](HeldHandle& held) -> Status<void> {
            auto& state = held.state();
            const bool reached = state.remote_path == path || (renamed && lies_below(state.remote_path, path));
            const bool unsaved = renamed && holds_unsaved_text(state);
            if (!reached || (state.gathered.idle() && !unsaved)) return {};
            // A refusal stays that entry's, for its writer to hear at its
            // next write, flush or close.
            if (!state.gathered.idle())
                if (auto flushed = flush_gathered_writes(context, state); !flushed && !state.gathered.failure)
                    state.gathered.failure = flushed.error();
            // A member's text the entry has not saved yet is saved under the
            // member's name before the rename, as a file's gathered writes
            // are; one refused stays dirty, for its writer's flush or close.
            if (unsaved) {
                HostContexts host(context);
                if (auto flushed = source::write::flush_buffered_write(host, state); !flushed)
                    QV_DEBUG(kWriteLogTarget, "unsaved member text refused before a rename",
                             {"path", state.remote_path}, {"error", errors::status_text(flushed.error())});
            }
            return {};
        });
    }
    return {};
}

void share_size_with_others(MountFileSystem& context, const MountFileContext& file, const std::string& path,
                            std::uint64_t size, bool at_least) {
    auto others = context.open_files()->others_on(path, &file);
    if (!others) return;
    for (const auto& other : *others) {
        auto state = other->state()->lock();
        if (!state || (*state)->remote_path != path) continue;
        auto& metadata = (*state)->metadata;
        metadata.size = at_least ? std::max(metadata.size, size) : size;
    }
}

namespace {

// A write that only adds to the batch an IFS file is gathering needs no host
// work, so it is answered on the calling thread: a sequential writer's
// write(2) then costs one hand-over between threads instead of three (to the
// runtime and back), which is most of its time on a busy machine. When the
// host has taken the batch before, the gathered bytes start on their way from
// here too. Everything else takes the task: the operation lock held or awaited
// (order is kept), a failure to report, a full batch while the one before is
// still on its way, another kind of entry.
std::optional<Status<volume::WriteReply>> write_at_once(const SharedContext& shared, MountFileContext& file,
                                                        const volume::WriteRequest& request) {
    auto& context = *shared;
    if (context.read_only() || context.runtime().context().stopped()) return std::nullopt;
    auto operation = file.operation_lock().try_lock();
    if (!operation) return std::nullopt;
    auto state = file.state()->try_lock();
    if (!state) return std::nullopt;
    auto& open = **state;
    if (!check_modify(context, open) || open.metadata.directory) return std::nullopt;
    if (open.metadata.buffered || open.buffered_content || rudiv::qsys::is_qsys_path(open.remote_path))
        return std::nullopt;
    // While the file (or a folder above it) is being renamed, the task waits
    // for the rename (see lock_outside_renames).
    if (auto& registry = *context.open_files(); registry.renames_under_way())
        if (auto renaming = registry.renaming(open.remote_path); !renaming || *renaming) return std::nullopt;
    const auto range = effective_range(open.metadata.size, request);
    // A write past the largest stream file is refused by the task.
    if (!range || range->end > kMaxStreamFileBytes) return std::nullopt;
    auto& gathered = open.gathered;
    if (gathered.failure || gathered.link->refused.load(std::memory_order_acquire)) return std::nullopt;
    if (range->length != 0) {
        if (!gathered.bytes.empty() && range->start != gathered.start + gathered.bytes.size()) return std::nullopt;
        const bool full = gathered.bytes.size() + range->length > GatheredWrites::kGatherBytes;
        const bool ready = full || gathered.bytes.size() >= GatheredWrites::kEarlyBatchBytes;
        const bool host_idle = !gathered.in_flight || gathered.in_flight->is_finished();
        if (ready && host_idle) {
            // The sender before is done (its outcome is awaited by this one).
            gathered.in_flight = start_sender(shared, std::exchange(gathered.in_flight, std::nullopt), gathered.link,
                                              open.remote_path, gathered.start, std::exchange(gathered.bytes, {}));
        } else if (!host_idle && !hand_to_sender(*gathered.link, gathered.start, gathered.bytes, ready) && full) {
            return std::nullopt;  // the task waits for the sender to take a batch
        }
    }
    // Another entry open on this file: its writes go first, and it learns the
    // new size (the task does both, see settle_other_writers); the batch
    // gathered before, if started above, is this entry's own and goes either
    // way. Else the size a write past the end makes is recorded for entries
    // opened from now on. Asked last, so that only a write answered here
    // records its size.
    const bool extends = range->length != 0 && range->end > open.metadata.size;
    auto alone = context.open_files()->note_size_alone(open.remote_path, &file,
                                                       extends ? std::optional(range->end) : std::nullopt);
    if (!alone || !*alone) return std::nullopt;
    if (range->length != 0)
        append_gathered(open, *range, request.buffer.first(static_cast<std::size_t>(range->length)));
    return volume::WriteReply{.bytes_transferred = static_cast<std::uint32_t>(range->length),
                              .file_info = fill_file_info(open.remote_path, open.metadata)};
}

}  // namespace

std::optional<Status<volume::WriteReply>> write_now(const SharedContext& context, const volume::FileContextRef& handle,
                                                    const volume::WriteRequest& request) {
    auto* file = dynamic_cast<MountFileContext*>(handle.get());
    if (!file) return std::nullopt;
    try {
        return write_at_once(context, *file, request);
    } catch (...) {
        // Left to the task, which answers a failure as the frame does (a
        // state left poisoned by the throw is refused there).
        return std::nullopt;
    }
}

void write(SharedContext context, volume::FileContextRef handle, volume::WriteRequest request,
           volume::PendingReply<volume::WriteReply> reply) {
    auto file = std::dynamic_pointer_cast<MountFileContext>(handle);
    if (!file) return reply.fail(errors::STATUS_INVALID_PARAMETER);
    if (auto answered = write_now(context, handle, request)) return reply.send(std::move(*answered));
    if (auto settled = settle_other_writers(*context, handle); !settled) return reply.fail(settled.error());
    auto& runtime = context->runtime();
    answer_later(runtime, "write", std::move(reply), write_task(std::move(context), std::move(file), request));
}

}  // namespace voduzo::filesystem::operations
