#include "rudiv/src/transfer/stream.hpp"

#include <memory>
#include <optional>

#include "base/error.hpp"
#include "rudiv/src/ifs/files.hpp"
#include "rudiv/src/ifs/read.hpp"
#include "rudiv/src/ifs/write.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

namespace rudiv::transfer::stream {

using zezuz::error::ErrorCategory;
using zezuz::error::ZezuzError;

ZezuzError file_transport_unusable() {
    return zezuz::error::with_category(
        ErrorCategory::Connection,
        base::IoError(base::IoErrorKind::NotConnected, "library-copy file transport is unusable"));
}

ZezuzError file_request_timed_out() {
    return zezuz::error::from_io_error(
        base::IoError(base::IoErrorKind::TimedOut, "library-copy file-service request timed out"));
}

bool leaves_file_transport_usable(const ZezuzError& error) {
    const auto category = error.category();
    return category == ErrorCategory::RemotePath || category == ErrorCategory::Permission ||
           category == ErrorCategory::Conflict;
}

bool refused_archive_size(std::uint64_t size, std::uint64_t byte_budget) {
    return size == 0 || size % kSaveFileRecordLength != 0 || size > byte_budget;
}

ZezuzError archive_size_refused() {
    return data_error("save archive is empty, exceeds its byte budget or has an invalid save-file record length");
}

base::async::Awaitable<zezuz::Result<ifs::OpenedFile>> open_archive_to_read(NativeEndpoint& endpoint,
                                                                           const std::string& host_path) {
    auto open = run_file_service_step(
        endpoint, [&](ifs::FileServiceSession& files) { return ifs::read::open_for_read(files, host_path); });
    co_return co_await std::move(open);
}

void end_unusable_file_session(NativeEndpoint& endpoint) {
    if (!endpoint.file_transport_usable) {
        endpoint.files.reset();
    }
}

struct FileRequestPass::State {
    base::async::Clock* clock = nullptr;
    base::async::Executor executor;
    NativeEndpoint* endpoint = nullptr;  // cleared when the pass ends
    base::async::TimePoint deadline{};
    bool running = false;
    bool expired = false;
    bool sleeping = false;
    boost::asio::cancellation_signal stop;
};

namespace {

// Sleeps until `at`; then aborts the connection of a request whose limit has
// passed, or sleeps on until the limit of the request that runs now.
void watch_requests(const std::shared_ptr<FileRequestPass::State>& state, base::async::TimePoint at) {
    state->sleeping = true;
    state->clock->async_sleep(
        at, boost::asio::bind_cancellation_slot(
                state->stop.slot(), boost::asio::bind_executor(state->executor, [state](boost::system::error_code ec) {
                    state->sleeping = false;
                    if (ec || !state->endpoint || !state->running) return;
                    if (state->clock->now() < state->deadline) {
                        watch_requests(state, state->deadline);
                        return;
                    }
                    state->expired = true;
                    if (state->endpoint->files) state->endpoint->files->connection.transport().abort();
                })));
}

}  // namespace

FileRequestPass::FileRequestPass(NativeEndpoint& endpoint, base::async::Executor ex)
    : endpoint_(endpoint), outer_(endpoint.file_pass), state_(std::make_shared<State>()) {
    state_->clock = endpoint.limits.clock;
    state_->executor = std::move(ex);
    state_->endpoint = &endpoint;
    endpoint.file_pass = this;
}

FileRequestPass::~FileRequestPass() {
    endpoint_.file_pass = outer_;
    state_->endpoint = nullptr;
    state_->running = false;
    if (state_->sleeping) state_->stop.emit(boost::asio::cancellation_type::all);
}

void FileRequestPass::begin(base::async::TimePoint deadline) {
    state_->deadline = deadline;
    state_->running = true;
    state_->expired = false;
    if (!state_->sleeping) watch_requests(state_, deadline);
}

void FileRequestPass::end() { state_->running = false; }

bool FileRequestPass::expired() const { return state_->expired; }

namespace {

template <class T>
zezuz::Result<T> merge_close(zezuz::Result<T> work, zezuz::Result<void> close, std::string_view path,
                             OperationRecord& record) {
    if (!close) {
        record.cleanup_warnings.push_back("archive handle close failed for " + std::string(path) + ": " +
                                          close.error().display());
        if (work) {
            return std::unexpected(std::move(close.error()));
        }
    }
    return work;
}

std::uint32_t chunk_of(const NativeEndpoint& endpoint) {
    return std::clamp<std::uint32_t>(endpoint.chunk_size, 1, kMaxChunk);
}

base::async::Awaitable<zezuz::Result<void>> close_host_handle(NativeEndpoint& endpoint, const std::string& path,
                                                             std::uint32_t handle) {
    auto step = run_file_service_step(
        endpoint, [&](ifs::FileServiceSession& files) { return ifs::close_file(files, path, handle); });
    co_return co_await std::move(step);
}

// Receives the chunk after the data of `buffer`; the count of bytes read.
// `sent`, when given, runs once the request is out, before anything is
// received.
base::async::Awaitable<zezuz::Result<std::size_t>> read_chunk_into(NativeEndpoint& endpoint, const std::string& path,
                                                                  std::uint32_t handle, std::uint64_t offset,
                                                                  std::uint32_t length, ChunkBuffer& buffer,
                                                                  const std::function<void()>& sent = {}) {
    const auto room = buffer.room(length);
    auto step = run_file_service_step(endpoint, [&](ifs::FileServiceSession& files) {
        return ifs::read::read_at_into(files, path, offset, handle, length, room, sent);
    });
    auto read = co_await std::move(step);
    if (read) buffer.grow(*read);
    co_return read;
}

// The probe one byte past the expected end: whether the host file has more.
base::async::Awaitable<zezuz::Result<bool>> has_more(NativeEndpoint& endpoint, const std::string& path,
                                                     std::uint32_t handle, std::uint64_t size,
                                                     const std::function<void()>& sent = {}) {
    ChunkBuffer past(1);
    auto read = co_await read_chunk_into(endpoint, path, handle, size, 1, past, sent);
    if (!read) co_return std::unexpected(std::move(read.error()));
    co_return !past.empty();
}

// A pass's digest or check of its blocks, in order: the download's of exactly
// the bytes written, the verify read's of what it read again. Blocks of up to
// kHashedByReader are split between the reader, which hashes each while the
// next block's request is out (hashing a block takes less than the host's
// turn for the next, and the block is still in this processor's cache), and
// threads where the reader sets the pace and a processor is idle to run them
// (PacedSplit). Larger blocks take about as long to hash as the host to serve
// the next: hashed by the reader, they would set the pace, so threads of their
// own hash them while the next ones are read (ThreadDigest). Both take buffer(), sent(), replied() (the
// read returned), received() (the block is done with) and finish().
constexpr std::uint32_t kHashedByReader = 128 * 1024;

// `Behind` is a PipelinedSha256 or SegmentCheck.
template <class Behind>
class ThreadDigest {
public:
    explicit ThreadDigest(std::unique_ptr<Behind> behind) : behind_(std::move(behind)), buffer_(behind_->buffer()) {}
    ThreadDigest(const ThreadDigest&) = delete;
    ThreadDigest& operator=(const ThreadDigest&) = delete;
    ChunkBuffer& buffer() { return buffer_; }
    const std::function<void()>& sent() const { return sent_; }  // nothing to do on the reader
    void replied() {}
    void received() { behind_->pass(buffer_); }
    // Nothing more is received: the thread finishes the digest on its own.
    void finish_behind() {
        behind_->add(std::move(buffer_));
        behind_->finish_behind();
    }
    auto finish() {
        behind_->add(std::move(buffer_));
        return behind_->finish();
    }

private:
    std::unique_ptr<Behind> behind_;
    ChunkBuffer buffer_;
    std::function<void()> sent_;
};

// A split digest or check of small blocks (SplitSha256, SplitSegmentCheck),
// told after each block whether its reply was already waiting once the
// reader had hashed the block before it, and when it came (the split times
// its segments by it).
template <class Split>
class PacedSplit {
public:
    template <class... Args>
    explicit PacedSplit(Args&&... args) : split_(std::forward<Args>(args)...) {
        sent_ = [this] {
            split_.hash_waiting();
            hashed_at_ = std::chrono::steady_clock::now();
        };
    }
    PacedSplit(const PacedSplit&) = delete;
    PacedSplit& operator=(const PacedSplit&) = delete;
    ChunkBuffer& buffer() { return split_.buffer(); }
    const std::function<void()>& sent() const { return sent_; }
    void replied() {
        // Found at once: the reply was there before the hashing ended. Taking
        // it in costs a few microseconds; a wait for it costs more.
        replied_at_ = std::chrono::steady_clock::now();
        found_waiting_ = replied_at_ - hashed_at_ < std::chrono::microseconds(10);
    }
    void received() { split_.received(found_waiting_, replied_at_); }
    void finish_behind() { split_.finish_behind(); }
    auto finish() { return split_.finish(); }

private:
    Split split_;
    std::chrono::steady_clock::time_point hashed_at_{};
    std::chrono::steady_clock::time_point replied_at_{};
    bool found_waiting_ = false;
    std::function<void()> sent_;
};

ZezuzError output_timed_out() {
    return zezuz::error::from_io_error(base::IoError(base::IoErrorKind::TimedOut, "archive output stream timed out"));
}

// The SHA-256 of a download into an output that holds its bytes and can give
// them back while it is written (ArchiveOutput::reads_back_while_written: a
// local file this process alone writes), read back from it on a thread of
// its own behind the writes: the reads never wait for the hash, and no block
// is kept for it (the page cache holds them). The reader tells it how many
// bytes the output holds after each block written whole; the thread hashes
// exactly those, in order. A read-back that fails, or ends before the bytes
// written, fails the digest. Dropped, it stops after the piece it is hashing.
class ReadBackSha256 {
public:
    ReadBackSha256(ArchiveOutput& output, std::uint64_t from) : output_(output), from_(from) {
        thread_ = std::thread([this] { run(); });
    }
    ~ReadBackSha256() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        work_.notify_one();
        thread_.join();
    }
    ReadBackSha256(const ReadBackSha256&) = delete;
    ReadBackSha256& operator=(const ReadBackSha256&) = delete;
    // A block is written whole: the thread may read back what the output holds.
    void received() {
        const std::uint64_t held = output_.bytes_held().value_or(from_) - from_;
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            written_ = held;
            wake = asleep_ && written_ - hashed_ >= kPiece;
        }
        if (wake) work_.notify_one();
    }
    // Nothing more is written: the thread finishes once it has hashed all.
    void finish_behind() {
        {
            std::lock_guard lock(mutex_);
            final_ = true;
        }
        work_.notify_one();
    }
    // Waits for the thread: the digest of every byte written, or the
    // read-back's failure.
    zezuz::Result<std::string> finish() {
        finish_behind();
        std::unique_lock lock(mutex_);
        ended_.wait(lock, [&] { return done_; });
        if (failure_) return std::unexpected(std::move(*failure_));
        return std::move(digest_);
    }

private:
    // Read back and hashed at a time: small enough to stay in this
    // processor's cache between the copy out of the page cache and the hash.
    static constexpr std::size_t kPiece = 256 * 1024;

    void run() {
        ChunkBuffer piece(kPiece);
        Sha256 whole;
        std::unique_lock lock(mutex_);
        for (;;) {
            const auto ready = [&] { return stopping_ || written_ - hashed_ >= kPiece || final_; };
            if (!ready()) {
                asleep_ = true;
                work_.wait(lock, ready);
                asleep_ = false;
            }
            if (stopping_) return;
            const std::uint64_t at = hashed_;
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, written_ - at));
            if (n == 0) {
                // Every byte written is hashed, and no more comes.
                digest_ = whole.finish();
                done_ = true;
                ended_.notify_all();
                return;
            }
            lock.unlock();
            piece.clear();
            const auto room = piece.room(n);
            auto got = output_.read_back(from_ + at, room);
            if (got && *got == n) whole.update(room);
            lock.lock();
            if (!got || *got != n) {
                failure_.emplace(got ? data_error("archive output ended before its bytes were read back")
                                     : std::move(got.error()));
                done_ = true;
                ended_.notify_all();
                return;
            }
            hashed_ += n;
        }
    }

    ArchiveOutput& output_;
    const std::uint64_t from_;  // where the download's first byte is held
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable work_;   // the thread waits for bytes
    std::condition_variable ended_;  // finish waits for the thread
    std::uint64_t written_ = 0;      // the bytes the output holds from `from_`
    std::uint64_t hashed_ = 0;
    bool final_ = false;
    bool stopping_ = false;
    bool asleep_ = false;
    bool done_ = false;
    std::string digest_;
    std::optional<ZezuzError> failure_;
};

// Writes a block received to a download's output whole (a write may take
// part of it), each write counted in the record and published. A write that
// never waits (a local file) runs without the race of its limit, which could
// not end it.
struct BlockWriter {
    ArchiveOutput& output;
    const CancelFlag& cancel;
    OperationRecord& record;
    ProgressSender* progress;
    base::async::Clock& clock;
    base::async::Duration limit;
    std::uint64_t size;                         // the archive's
    std::uint64_t start = record.bytes_copied;  // the record's count before the download
    std::uint64_t done = 0;                     // the bytes written

    // `written` bytes are written by now, by a writer thread: counted and
    // published when that is more than before.
    void count(std::uint64_t written) {
        if (written == done) return;
        done = written;
        record.bytes_copied = start + done;
        record.publish(TransferPhase::Transferring, size, progress);
    }

    base::async::Awaitable<zezuz::Result<void>> write(std::span<const std::uint8_t> rest) {
        while (!rest.empty()) {
            if (auto checked = check_cancelled(cancel); !checked) {
                co_return std::unexpected(std::move(checked.error()));
            }
            std::optional<zezuz::Result<std::size_t>> written;
            if (output.writes_at_once()) {
                written.emplace(co_await output.write(rest));
            } else if (auto timed = co_await base::async::timeout(clock, limit, output.write(rest))) {
                written.emplace(std::move(*timed));
            }
            if (!written) {
                co_return std::unexpected(output_timed_out());
            }
            if (!*written) {
                co_return std::unexpected(std::move(written->error()));
            }
            const std::size_t n = **written;
            if (n == 0 || n > rest.size()) {
                co_return std::unexpected(data_error("archive output reported an invalid write length"));
            }
            rest = rest.subspan(n);
            done += n;
            record.bytes_copied = start + done;
            record.publish(TransferPhase::Transferring, size, progress);
        }
        co_return zezuz::Result<void>{};
    }
};

// A download's writes into an output that a thread may make them for
// (ArchiveOutput::writes_from_any_thread: a local file), taken off the
// reader's path, where each write into fresh page-cache pages cost about as
// long as the host's turn for a small block: the reader copies each block
// received into a ring of 1 MiB (blocks of up to 128 KiB), allocated once,
// and goes on to its next request; the thread writes what is queued, in
// order, with one write_now (two pieces where the ring wraps) once a batch
// is there or nothing more comes. The reader wakes the thread only when it
// sleeps and a batch is there, and waits only while the ring is full. A
// write that fails, or a cancel seen before a write, stops the thread; its
// failure ends the download at the next hand-off or at finish(), and the
// output has counted only what was really written. Dropped before finish()
// (a failure elsewhere, a cancel), the thread drops what is still queued
// once its current write returns, and is joined.
class WriterThread {
public:
    WriterThread(ArchiveOutput& output, std::uint32_t chunk, CancelFlag cancel)
        : output_(output),
          cancel_(std::move(cancel)),
          capacity_(std::max<std::size_t>(kLeastRing, 2 * std::size_t{chunk})),
          // The thread must not sleep while the reader waits for room.
          batch_(std::min<std::size_t>(kBatch, capacity_ - chunk)),
          ring_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity_)) {
        thread_ = std::thread([this] { run(); });
    }
    ~WriterThread() { stop(); }
    WriterThread(const WriterThread&) = delete;
    WriterThread& operator=(const WriterThread&) = delete;

    // Queues a copy of `block` (at most the download's block size); the
    // failure of an earlier write instead, which ends the download.
    zezuz::Result<void> hand_off(std::span<const std::uint8_t> block) {
        std::unique_lock lock(mutex_);
        const auto room = [&] { return failure_ || capacity_ - (queued_ - written_) >= block.size(); };
        if (!room()) {
            reader_waiting_ = true;
            room_.wait(lock, room);
            reader_waiting_ = false;
        }
        if (failure_) return std::unexpected(*failure_);
        const std::uint64_t at = queued_;
        lock.unlock();
        // Only the reader moves `queued_`, and the thread reads no byte past
        // it: the copy needs no lock.
        const std::size_t start = at % capacity_;
        const std::size_t first = std::min(block.size(), capacity_ - start);
        std::memcpy(ring_.get() + start, block.data(), first);
        std::memcpy(ring_.get(), block.data() + first, block.size() - first);
        lock.lock();
        queued_ += block.size();
        const bool wake = asleep_ && queued_ - written_ >= batch_;
        lock.unlock();
        if (wake) work_.notify_one();
        return {};
    }
    // The bytes written so far.
    std::uint64_t written() {
        std::lock_guard lock(mutex_);
        return written_;
    }
    // Nothing more is handed off: waits until every byte queued is written
    // (or a write fails) and the thread has ended.
    zezuz::Result<void> finish() {
        {
            std::lock_guard lock(mutex_);
            final_ = true;
        }
        work_.notify_one();
        thread_.join();
        if (failure_) return std::unexpected(*failure_);
        return {};
    }
    // The download ends otherwise: the thread drops what is still queued once
    // its current write has returned, and is joined (written() is then what
    // the output holds of the download).
    void stop() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        work_.notify_one();
        thread_.join();
    }

private:
    static constexpr std::size_t kLeastRing = 1 << 20;
    // Written in one call once this much is queued: woken for each block
    // instead, the thread took a processor's turn from the reader and
    // host-sim at every block.
    static constexpr std::size_t kBatch = 256 * 1024;

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            const auto ready = [&] { return stopping_ || final_ || queued_ - written_ >= batch_; };
            if (!ready()) {
                asleep_ = true;
                work_.wait(lock, ready);
                asleep_ = false;
            }
            if (stopping_ || queued_ == written_) return;  // dropped, or all written
            // A cancel writes nothing more.
            if (auto checked = check_cancelled(cancel_); !checked) {
                failure_.emplace(std::move(checked.error()));
                room_.notify_one();
                return;
            }
            const std::uint64_t from = written_;
            const std::uint64_t to = queued_;
            lock.unlock();
            const std::size_t start = from % capacity_;
            const auto length = static_cast<std::size_t>(to - from);
            const std::size_t first = std::min(length, capacity_ - start);
            std::array<iovec, 2> pieces{iovec{ring_.get() + start, first}, iovec{ring_.get(), length - first}};
            auto n = output_.write_now(std::span(pieces.data(), length > first ? 2 : 1));
            lock.lock();
            if (!n || *n == 0 || *n > length) {
                failure_.emplace(n ? data_error("archive output reported an invalid write length")
                                   : std::move(n.error()));
                room_.notify_one();
                return;
            }
            written_ += *n;
            if (reader_waiting_) room_.notify_one();
        }
    }

    ArchiveOutput& output_;
    const CancelFlag cancel_;
    const std::size_t capacity_;
    const std::size_t batch_;
    std::unique_ptr<std::uint8_t[]> ring_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable work_;  // the thread waits for a batch
    std::condition_variable room_;  // the reader waits for room
    std::uint64_t queued_ = 0;      // the bytes handed off, counted from the first
    std::uint64_t written_ = 0;
    bool final_ = false;
    bool stopping_ = false;
    bool asleep_ = false;
    bool reader_waiting_ = false;
    std::optional<ZezuzError> failure_;  // a write's, which stopped the thread
};

// Steps 7 and 8 of a download once every block is written: the probe past
// the end (`sent` as for a block's read), then the flush.
base::async::Awaitable<zezuz::Result<void>> end_download(NativeEndpoint& endpoint, const std::string& path,
                                                         const ifs::OpenedFile& opened, ArchiveOutput& output,
                                                         const CancelFlag& cancel, const std::function<void()>& sent) {
    if (auto checked = check_cancelled(cancel); !checked) {
        co_return std::unexpected(std::move(checked.error()));
    }
    auto beyond = co_await has_more(endpoint, path, opened.handle, opened.size, sent);
    if (!beyond) {
        co_return std::unexpected(std::move(beyond.error()));
    }
    if (*beyond) {
        co_return std::unexpected(data_error("save archive grew during export"));
    }
    auto flushed = co_await base::async::timeout(*endpoint.limits.clock, endpoint.limits.file_request, output.flush());
    if (!flushed) {
        co_return std::unexpected(output_timed_out());
    }
    if (!*flushed) {
        co_return std::unexpected(std::move(flushed->error()));
    }
    co_return check_cancelled(cancel);
}

// A download into an output whose digest is read back from it (large blocks
// into a local file): each block is written while the next block's request
// is out, so that the write into the page cache (about as long as the
// host's turn for a block of 1 MiB) leaves the reads' path. A write that
// fails ends the download with its failure once that read has returned.
base::async::Awaitable<zezuz::Result<void>> write_beside_reads(NativeEndpoint& endpoint, const std::string& path,
                                                               const ifs::OpenedFile& opened, BlockWriter& writer,
                                                               ReadBackSha256& digest) {
    const std::uint64_t size = opened.size;
    const std::uint32_t chunk = chunk_of(endpoint);
    const auto length_at = [&](std::uint64_t at) {
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk, size - at));
    };
    const auto read = [&](std::uint64_t at, ChunkBuffer& into) -> base::async::Awaitable<zezuz::Result<std::size_t>> {
        into.clear();
        auto got = co_await read_chunk_into(endpoint, path, opened.handle, at, length_at(at), into);
        if (got && *got != length_at(at))
            co_return std::unexpected(data_error("save archive became short during export"));
        co_return got;
    };
    // The block received last, written while the next is received.
    std::array<ChunkBuffer, 2> blocks{ChunkBuffer(chunk), ChunkBuffer(chunk)};
    std::size_t current = 0;
    std::uint64_t received = 0;  // the bytes received so far
    if (auto checked = check_cancelled(writer.cancel); !checked) {
        co_return std::unexpected(std::move(checked.error()));
    }
    auto first = co_await read(0, blocks[current]);
    if (!first) co_return std::unexpected(std::move(first.error()));
    received = *first;
    while (writer.done < size) {
        const std::span<const std::uint8_t> block = blocks[current].data();
        zezuz::Result<void> written;
        zezuz::Result<std::size_t> next = 0;
        if (received < size) {
            if (auto checked = check_cancelled(writer.cancel); !checked) {
                co_return std::unexpected(std::move(checked.error()));
            }
            std::tie(next, written) = co_await side_by_side(read(received, blocks[current ^ 1]), writer.write(block));
        } else {
            written = co_await writer.write(block);
        }
        // The earlier block's failure first.
        if (!written) co_return written;
        digest.received();
        if (!next) co_return std::unexpected(std::move(next.error()));
        received += *next;
        current ^= 1;
    }
    co_return co_await end_download(endpoint, path, opened, writer.output, writer.cancel, {});
}

// Steps 4 to 6 of a download: its blocks received in order, each written
// whole by `writer` or handed to `behind` (the writer thread, when the
// output has one) and then handed to `digest`.
template <class Digest>
base::async::Awaitable<zezuz::Result<void>> receive_blocks(NativeEndpoint& endpoint, const std::string& path,
                                                           const ifs::OpenedFile& opened, BlockWriter& writer,
                                                           WriterThread* behind, Digest& digest) {
    const std::uint64_t size = opened.size;
    const std::uint32_t chunk = chunk_of(endpoint);
    std::uint64_t received = 0;
    while (received < size) {
        if (auto checked = check_cancelled(writer.cancel); !checked) {
            co_return std::unexpected(std::move(checked.error()));
        }
        const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk, size - received));
        ChunkBuffer& buffer = digest.buffer();
        auto read = co_await read_chunk_into(endpoint, path, opened.handle, received, length, buffer, digest.sent());
        digest.replied();
        if (!read) {
            co_return std::unexpected(std::move(read.error()));
        }
        if (*read != length) {
            co_return std::unexpected(data_error("save archive became short during export"));
        }
        if (behind) {
            if (auto checked = check_cancelled(writer.cancel); !checked) {
                co_return std::unexpected(std::move(checked.error()));
            }
            auto handed = behind->hand_off(buffer.data().last(length));
            writer.count(behind->written());
            if (!handed) co_return handed;
        } else if (auto written = co_await writer.write(buffer.data().last(length)); !written) {
            co_return written;
        }
        received += length;
        // Exactly the bytes written, or handed off to be written (whose
        // digest the download drops unless they all are).
        digest.received();
    }
    co_return zezuz::Result<void>{};
}

// Steps 4 to 8 of a download, on an open handle whose size passed, every
// byte written handed to `digest` (which the caller finishes). An output a
// thread may write has its writes made behind the reads.
template <class Digest>
base::async::Awaitable<zezuz::Result<void>> copy_open_archive(NativeEndpoint& endpoint, const std::string& path,
                                                              const ifs::OpenedFile& opened, ArchiveOutput& output,
                                                              const CancelFlag& cancel, OperationRecord& record,
                                                              ProgressSender* progress, Digest& digest) {
    const std::uint64_t size = opened.size;
    record.publish(TransferPhase::Transferring, size, progress);
    BlockWriter writer{output, cancel, record, progress, *endpoint.limits.clock, endpoint.limits.file_request, size};
    if constexpr (std::is_same_v<Digest, ReadBackSha256>) {
        co_return co_await write_beside_reads(endpoint, path, opened, writer, digest);
    } else {
        // Small blocks into an output a thread may write have their writes
        // made behind the reads (at larger blocks a block's copy into the
        // ring costs more than the write it takes off the reads' path).
        std::optional<WriterThread> behind;
        if (output.writes_from_any_thread() && chunk_of(endpoint) <= kHashedByReader)
            behind.emplace(output, chunk_of(endpoint), cancel);
        auto received = co_await receive_blocks(endpoint, path, opened, writer, behind ? &*behind : nullptr, digest);
        if (behind) {
            // Every byte handed off written, or the thread stopped where it
            // was: the record counts what the output holds.
            if (received) received = behind->finish();
            else behind->stop();
            writer.count(behind->written());
        }
        if (!received) co_return received;
        co_return co_await end_download(endpoint, path, opened, output, cancel, digest.sent());
    }
}

// The verification's reads on an open handle, every byte handed to
// `digest` (a whole digest or a check against a proof).
template <class Digest>
base::async::Awaitable<zezuz::Result<void>> reread_open_archive(NativeEndpoint& endpoint, const std::string& path,
                                                               const ifs::OpenedFile& opened,
                                                               std::uint64_t expected_size, const CancelFlag& cancel,
                                                               Digest& digest) {
    if (opened.size != expected_size) {
        co_return std::unexpected(data_error("archive size changed before verification"));
    }
    const std::uint32_t chunk = chunk_of(endpoint);
    std::uint64_t done = 0;
    while (done < expected_size) {
        if (auto checked = check_cancelled(cancel); !checked) {
            co_return std::unexpected(std::move(checked.error()));
        }
        const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk, expected_size - done));
        auto read =
            co_await read_chunk_into(endpoint, path, opened.handle, done, length, digest.buffer(), digest.sent());
        digest.replied();
        if (!read) {
            co_return std::unexpected(std::move(read.error()));
        }
        if (*read != length) {
            co_return std::unexpected(data_error("short archive read during verification"));
        }
        digest.received();
        done += length;
    }
    auto beyond = co_await has_more(endpoint, path, opened.handle, expected_size, digest.sent());
    if (!beyond) {
        co_return std::unexpected(std::move(beyond.error()));
    }
    if (*beyond) {
        co_return std::unexpected(data_error("archive grew during verification"));
    }
    co_return zezuz::Result<void>{};
}

template <class Digest, class Value>
base::async::Awaitable<zezuz::Result<Value>> verify_with(NativeEndpoint& endpoint, const std::string& host_path,
                                                         std::uint64_t expected_size, const CancelFlag& cancel,
                                                         OperationRecord& record, Digest& digest) {
    FileRequestPass pass(endpoint, co_await boost::asio::this_coro::executor);
    auto opened = co_await open_archive_to_read(endpoint, host_path);
    if (!opened) {
        co_return std::unexpected(std::move(opened.error()));
    }
    auto read = co_await reread_open_archive(endpoint, host_path, *opened, expected_size, cancel, digest);
    zezuz::Result<Value> outcome = read ? zezuz::Result<Value>(digest.finish())
                                        : zezuz::Result<Value>(std::unexpected(std::move(read.error())));
    auto closed = co_await close_host_handle(endpoint, host_path, opened->handle);
    co_return merge_close(std::move(outcome), std::move(closed), host_path, record);
}

}  // namespace

zezuz::Result<void> close_archive_handle(zezuz::Result<void> work, zezuz::Result<void> close, std::string_view path,
                                         OperationRecord& record) {
    return merge_close(std::move(work), std::move(close), path, record);
}

zezuz::Result<std::string> close_archive_handle(zezuz::Result<std::string> work, zezuz::Result<void> close,
                                                std::string_view path, OperationRecord& record) {
    return merge_close(std::move(work), std::move(close), path, record);
}

zezuz::Result<std::size_t> ArchiveOutput::read_back(std::uint64_t, std::span<std::uint8_t>) {
    return std::unexpected(
        zezuz::error::from_io_error(base::IoError(base::IoErrorKind::Unsupported, "archive output holds no bytes")));
}

zezuz::Result<std::size_t> ArchiveOutput::write_now(std::span<const iovec>) {
    return std::unexpected(zezuz::error::from_io_error(
        base::IoError(base::IoErrorKind::Unsupported, "archive output is written by its own writes")));
}

zezuz::Result<std::size_t> HeldFileOutput::write_now(std::span<const iovec> pieces) {
    for (;;) {
        const auto n = ::writev(fd_, pieces.data(), static_cast<int>(pieces.size()));
        if (n >= 0) {
            count_written(static_cast<std::size_t>(n));
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) return std::unexpected(zezuz::error::from_io_error(base::IoError::from_errno(errno)));
    }
}

base::async::Awaitable<zezuz::Result<std::size_t>> HeldFileOutput::write(std::span<const std::uint8_t> bytes) {
    const iovec piece{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    co_return write_now(std::span(&piece, 1));
}

// As far as the file goes: EINTR and partial reads taken care of.
zezuz::Result<std::size_t> HeldFileOutput::read_back(std::uint64_t offset, std::span<std::uint8_t> into) {
    std::size_t got = 0;
    while (got < into.size()) {
        const auto n = ::pread(fd_, into.data() + got, into.size() - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(zezuz::error::from_io_error(base::IoError::from_errno(errno)));
        if (n == 0) break;  // the file's end
        got += static_cast<std::size_t>(n);
    }
    return got;
}

zezuz::Result<std::unique_ptr<FileArchiveOutput>> FileArchiveOutput::create(const std::string& path) {
    // Read and write: the verify read reads back what was written.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return std::unexpected(zezuz::error::from_io_error(base::IoError::from_errno(errno)));
    }
    return std::unique_ptr<FileArchiveOutput>(new FileArchiveOutput(fd));
}

FileArchiveOutput::~FileArchiveOutput() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

base::async::Awaitable<zezuz::Result<void>> FileArchiveOutput::flush() {
    if (::fsync(fd_) != 0) {
        co_return std::unexpected(zezuz::error::from_io_error(base::IoError::from_errno(errno)));
    }
    co_return zezuz::Result<void>{};
}

namespace {

// The digest of a download: hashed by the reader for small blocks, on a
// thread of its own for larger ones (see kHashedByReader). `batches_waiting`:
// how far the download may read ahead of a hashing thread.
template <class Value, class Run>
base::async::Awaitable<Value> with_download_digest(std::uint32_t chunk, std::uint64_t size, ArchiveProof* proof,
                                                   std::size_t batches_waiting, Run run) {
    if (chunk <= kHashedByReader) {
        std::optional<PacedSplit<SplitSha256>> digest;
        if (proof) digest.emplace(*proof, chunk, size, digest_detail::processor_to_spare);
        else digest.emplace(chunk, size, digest_detail::processor_to_spare);
        co_return co_await run(*digest);
    }
    ThreadDigest<PipelinedSha256> digest(proof ? std::make_unique<PipelinedSha256>(*proof, size, batches_waiting)
                                               : std::make_unique<PipelinedSha256>(batches_waiting));
    co_return co_await run(digest);
}

// The batches a download that the verify read follows at once may read
// ahead of its hashing thread: the digest finishes while the verify read
// runs, so what it lags behind the reads need not hold the reads up. Bounded,
// as its memory is (a mebibyte a batch).
constexpr std::size_t kBatchesAheadOfVerify = 64;

base::async::Awaitable<zezuz::Result<std::string>> download_recording(NativeEndpoint& endpoint, std::string host_path,
                                                                     std::uint64_t byte_budget, ArchiveOutput& output,
                                                                     const CancelFlag& cancel, OperationRecord& record,
                                                                     ProgressSender* progress, ArchiveProof* proof) {
    FileRequestPass pass(endpoint, co_await boost::asio::this_coro::executor);
    auto opened = co_await open_archive_to_read(endpoint, host_path);
    if (!opened) {
        co_return std::unexpected(std::move(opened.error()));
    }
    const std::uint64_t size = opened->size;
    const std::uint32_t chunk = chunk_of(endpoint);
    zezuz::Result<std::string> copied;
    if (refused_archive_size(size, byte_budget)) {
        copied = std::unexpected(archive_size_refused());
    } else {
        copied = co_await with_download_digest<zezuz::Result<std::string>>(
            chunk, size, proof, 4, [&](auto& digest) -> base::async::Awaitable<zezuz::Result<std::string>> {
                auto done = co_await copy_open_archive(endpoint, host_path, *opened, output, cancel, record, progress,
                                                       digest);
                if (!done) co_return std::unexpected(std::move(done.error()));
                co_return digest.finish();
            });
    }
    auto closed = co_await close_host_handle(endpoint, host_path, opened->handle);
    co_return close_archive_handle(std::move(copied), std::move(closed), host_path, record);
}

// The verify read's check against a proof the download may still record:
// on the reader and threads for small blocks, on threads for larger ones.
template <class Value, class Run>
base::async::Awaitable<Value> with_proof_check(std::uint32_t chunk, const ArchiveProof& proof, std::uint64_t size,
                                               Run run) {
    if (chunk <= kHashedByReader) {
        PacedSplit<SplitSegmentCheck> check(proof, chunk, digest_detail::processor_to_spare,
                                            std::optional<std::uint64_t>(size));
        co_return co_await run(check);
    }
    ThreadDigest<SegmentCheck> check(std::make_unique<SegmentCheck>(proof, size));
    co_return co_await run(check);
}

// The verify read's check of a download into an output that holds its bytes
// (ArchiveOutput::bytes_held): each block read from the host is compared with
// the same range of the output, read back (from the page cache, for a local
// file) on the reader while the next block's request is out, which costs a
// fraction of hashing the block and needs no thread. Equal at every offset,
// the output holding no more than the download wrote, with the size and the
// probe past the end that the verify read checks, is what equal digests
// prove. A mismatch or a failed read-back does not end the read: the verdict
// comes after it, as a digest's would, so that what the host's side reports
// (a short read, a grown file, a cut connection) comes first. Holds two host
// blocks (one received while the other is compared) and one block read back.
class OutputComparison {
public:
    OutputComparison(ArchiveOutput& output, std::uint64_t from, std::uint64_t size, std::uint32_t chunk)
        : output_(output), from_(from), size_(size), host_{ChunkBuffer(chunk), ChunkBuffer(chunk)}, local_(chunk) {
        sent_ = [this] { compare_waiting(); };
    }
    OutputComparison(const OutputComparison&) = delete;
    OutputComparison& operator=(const OutputComparison&) = delete;
    ChunkBuffer& buffer() { return host_[next_]; }
    // Compares the block received last: to run once the next request is out.
    const std::function<void()>& sent() const { return sent_; }
    void replied() {}
    void received() {
        waiting_ = next_;
        next_ ^= 1;
        host_[next_].clear();  // compared while this one's successor's request was out
    }
    // Whether the host's bytes were the output's, every one; a read-back that
    // failed is the error.
    zezuz::Result<bool> finish() {
        compare_waiting();
        if (failure_) return std::unexpected(std::move(*failure_));
        if (differs_ || compared_ != size_ || output_.bytes_held() != std::optional(from_ + size_)) return false;
        std::uint8_t past = 0;
        auto beyond = output_.read_back(from_ + size_, std::span(&past, 1));
        if (!beyond) return std::unexpected(std::move(beyond.error()));
        return *beyond == 0;
    }

private:
    void compare_waiting() {
        if (!waiting_) return;
        const std::span<const std::uint8_t> host = host_[*waiting_].data();
        waiting_.reset();
        const std::uint64_t at = from_ + compared_;
        compared_ += host.size();
        // One difference or failure decides; the rest is only read.
        if (differs_ || failure_) return;
        local_.clear();
        const auto room = local_.room(host.size());
        auto got = output_.read_back(at, room);
        if (!got) {
            failure_.emplace(std::move(got.error()));
            return;
        }
        differs_ = *got != host.size() || std::memcmp(room.data(), host.data(), host.size()) != 0;
    }

    ArchiveOutput& output_;
    std::uint64_t from_;  // where the download's first byte is held
    std::uint64_t size_;
    std::array<ChunkBuffer, 2> host_;
    ChunkBuffer local_;
    std::size_t next_ = 0;  // the host block received next
    std::optional<std::size_t> waiting_;  // the host block to compare
    std::uint64_t compared_ = 0;
    bool differs_ = false;
    std::optional<ZezuzError> failure_;
    std::function<void()> sent_;
};

}  // namespace

base::async::Awaitable<zezuz::Result<std::string>> download_archive(NativeEndpoint& endpoint, std::string host_path,
                                                                   std::uint64_t byte_budget, ArchiveOutput& output,
                                                                   const CancelFlag& cancel, OperationRecord& record,
                                                                   ProgressSender* progress) {
    co_return co_await download_recording(endpoint, std::move(host_path), byte_budget, output, cancel, record,
                                          progress, nullptr);
}

base::async::Awaitable<zezuz::Result<std::string>> download_archive(NativeEndpoint& endpoint, std::string host_path,
                                                                   std::uint64_t byte_budget, ArchiveOutput& output,
                                                                   const CancelFlag& cancel, OperationRecord& record,
                                                                   ProgressSender* progress, ArchiveProof& proof) {
    co_return co_await download_recording(endpoint, std::move(host_path), byte_budget, output, cancel, record,
                                          progress, &proof);
}

base::async::Awaitable<zezuz::Result<std::string>> verify_archive(NativeEndpoint& endpoint, std::string host_path,
                                                                 std::uint64_t expected_size, const CancelFlag& cancel,
                                                                 OperationRecord& record) {
    const std::uint32_t chunk = chunk_of(endpoint);
    if (chunk <= kHashedByReader) {
        PacedSplit<SplitSha256> digest(chunk, expected_size, digest_detail::processor_to_spare);
        co_return co_await verify_with<decltype(digest), std::string>(endpoint, host_path, expected_size, cancel,
                                                                      record, digest);
    }
    ThreadDigest<PipelinedSha256> digest(std::make_unique<PipelinedSha256>());
    co_return co_await verify_with<decltype(digest), std::string>(endpoint, host_path, expected_size, cancel, record,
                                                                  digest);
}

base::async::Awaitable<zezuz::Result<bool>> verify_archive(NativeEndpoint& endpoint, std::string host_path,
                                                          std::uint64_t expected_size, const CancelFlag& cancel,
                                                          OperationRecord& record, const ArchiveProof& proof) {
    auto same = co_await with_proof_check<zezuz::Result<bool>>(
        chunk_of(endpoint), proof, expected_size, [&](auto& check) {
            return verify_with<std::remove_reference_t<decltype(check)>, bool>(endpoint, host_path, expected_size,
                                                                              cancel, record, check);
        });
    if (same && !proof.covers(expected_size)) co_return false;
    co_return same;
}

base::async::Awaitable<zezuz::Result<bool>> verify_archive(NativeEndpoint& endpoint, std::string host_path,
                                                          std::uint64_t expected_size, const CancelFlag& cancel,
                                                          OperationRecord& record, ArchiveOutput& held,
                                                          std::uint64_t from) {
    OutputComparison check(held, from, expected_size, chunk_of(endpoint));
    co_return co_await verify_with<OutputComparison, bool>(endpoint, host_path, expected_size, cancel, record, check);
}

base::async::Awaitable<zezuz::Result<VerifiedDownload>> download_and_verify_archive(
    NativeEndpoint& endpoint, std::string host_path, std::uint64_t byte_budget, ArchiveOutput& output,
    const CancelFlag& cancel, OperationRecord& record, ProgressSender* progress,
    std::function<zezuz::Result<void>(std::uint64_t size)> before_verify) {
    std::optional<FileRequestPass> pass(std::in_place, endpoint, co_await boost::asio::this_coro::executor);
    auto opened = co_await open_archive_to_read(endpoint, host_path);
    if (!opened) {
        co_return std::unexpected(std::move(opened.error()));
    }
    const std::uint64_t size = opened->size;
    const std::uint32_t chunk = chunk_of(endpoint);
    if (refused_archive_size(size, byte_budget)) {
        auto closed = co_await close_host_handle(endpoint, host_path, opened->handle);
        auto refused = close_archive_handle(zezuz::Result<void>(std::unexpected(archive_size_refused())),
                                            std::move(closed), host_path, record);
        co_return std::unexpected(std::move(refused.error()));
    }
    // Blocks over kHashedByReader into an output that holds its bytes are
    // compared with the host's on the verify read, which then needs no
    // checking threads beside its reads; smaller blocks, and any other
    // output, are checked against the proof the download records (small
    // blocks are checked on the reader while the next request is out, which
    // the host's turn covers: compared instead, they measured no faster).
    // Declared before the digest that records it and the check that reads it,
    // so that it outlives both.
    const std::optional<std::uint64_t> held_from = chunk > kHashedByReader ? output.bytes_held() : std::nullopt;
    ArchiveProof proof;
    const auto download_and_verify = [&](auto& digest) -> base::async::Awaitable<zezuz::Result<VerifiedDownload>> {
        auto copied =
            co_await copy_open_archive(endpoint, host_path, *opened, output, cancel, record, progress, digest);
        auto closed = co_await close_host_handle(endpoint, host_path, opened->handle);
        pass.reset();
        if (auto done = close_archive_handle(std::move(copied), std::move(closed), host_path, record); !done) {
            // Dropping the digest abandons the proof: nothing waits for it.
            co_return std::unexpected(std::move(done.error()));
        }
        // The download's last request has ended, every block is written:
        // the verify read may start while the digest finishes behind it.
        digest.finish_behind();
        if (before_verify) {
            if (auto ready = before_verify(size); !ready) co_return std::unexpected(std::move(ready.error()));
        }
        zezuz::Result<bool> same = false;
        if (held_from) {
            same = co_await verify_archive(endpoint, host_path, size, cancel, record, output, *held_from);
        } else {
            same = co_await with_proof_check<zezuz::Result<bool>>(chunk, proof, size, [&](auto& check) {
                return verify_with<std::remove_reference_t<decltype(check)>, bool>(endpoint, host_path, size, cancel,
                                                                                   record, check);
            });
        }
        if (!same) co_return std::unexpected(std::move(same.error()));
        // A proof check's verdict waited for the proof to be final; the
        // digest is the download's outcome, final before anything is
        // reported.
        zezuz::Result<std::string> sha256 = digest.finish();
        if (!sha256) co_return std::unexpected(std::move(sha256.error()));
        VerifiedDownload verified{std::move(*sha256), false};
        verified.same = *same && (held_from || proof.covers(size));
        co_return verified;
    };
    // An output that gives its bytes back while it is written has them
    // hashed from it behind the writes (large blocks, compared by the verify
    // read: no proof to record); the others hash the blocks received.
    if (held_from && output.reads_back_while_written()) {
        ReadBackSha256 digest(output, *held_from);
        co_return co_await download_and_verify(digest);
    }
    co_return co_await with_download_digest<zezuz::Result<VerifiedDownload>>(
        chunk, size, held_from ? nullptr : &proof, kBatchesAheadOfVerify, download_and_verify);
}

namespace {

// Steps of an upload on the open host file `handle`: the chunks and the probe
// past the declared end, every byte sent handed to `digest` (which records
// the proof), which then finishes behind.
base::async::Awaitable<zezuz::Result<void>> send_local_file(NativeEndpoint& endpoint, const std::string& host_path,
                                                           std::uint32_t handle, int fd, std::uint64_t length,
                                                           const CancelFlag& cancel, OperationRecord& record,
                                                           ProgressSender* progress, PipelinedSha256& digest) {
    const std::uint32_t chunk = std::clamp<std::uint32_t>(endpoint.files ? endpoint.files->server_word : 1, 1,
                                                          kMaxChunk);
    ChunkBuffer buffer = digest.buffer();
    std::uint64_t uploaded = 0;
    while (uploaded < length) {
        if (auto checked = check_cancelled(cancel); !checked) {
            co_return checked;
        }
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, length - uploaded));
        const auto room = buffer.room(want);
        ssize_t n = -1;
        do {
            n = ::pread(fd, room.data(), want, static_cast<off_t>(uploaded));
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            co_return std::unexpected(zezuz::error::from_io_error(base::IoError::from_errno(errno)));
        }
        if (n == 0) {
            co_return std::unexpected(data_error("uploaded archive input ended before its declared length"));
        }
        buffer.grow(static_cast<std::size_t>(n));
        std::span<const std::uint8_t> rest = buffer.data().last(static_cast<std::size_t>(n));
        while (!rest.empty()) {
            auto write = run_file_service_step(endpoint, [&](ifs::FileServiceSession& files) {
                return ifs::write::write_file(files, rest, host_path, uploaded, handle);
            });
            auto written = co_await std::move(write);
            if (!written) {
                co_return std::unexpected(std::move(written.error()));
            }
            if (*written == 0 || *written > rest.size()) {
                co_return std::unexpected(data_error("invalid uploaded archive write count"));
            }
            rest = rest.subspan(static_cast<std::size_t>(*written));
            uploaded += *written;
            record.bytes_copied += *written;
            record.publish(TransferPhase::Transferring, length, progress);
            if (!rest.empty()) {
                if (auto checked = check_cancelled(cancel); !checked) {
                    co_return checked;
                }
            }
        }
        digest.pass(buffer);
    }
    digest.add(std::move(buffer));
    if (auto checked = check_cancelled(cancel); !checked) {
        co_return checked;
    }
    std::uint8_t past = 0;
    ssize_t probe = -1;
    do {
        probe = ::pread(fd, &past, 1, static_cast<off_t>(length));
    } while (probe < 0 && errno == EINTR);
    if (probe < 0) {
        co_return std::unexpected(zezuz::error::from_io_error(base::IoError::from_errno(errno)));
    }
    if (probe > 0) {
        co_return std::unexpected(data_error("uploaded archive input exceeds its declared length"));
    }
    digest.finish_behind();
    co_return zezuz::Result<void>{};
}

}  // namespace

base::async::Awaitable<zezuz::Result<void>> upload_archive(NativeEndpoint& endpoint, std::string host_path, int fd,
                                                          std::uint64_t length, std::string_view sha256,
                                                          const CancelFlag& cancel, OperationRecord& record,
                                                          ProgressSender* progress) {
    if (auto checked = check_cancelled(cancel); !checked) {
        co_return checked;
    }
    // The verify read at the end makes a pass of its own.
    std::optional<FileRequestPass> pass(std::in_place, endpoint, co_await boost::asio::this_coro::executor);
    // Staged before it exists, so that the clean-up removes whatever the
    // open leaves behind.
    endpoint.stream_files.push_back(host_path);
    auto open = run_file_service_step(endpoint, [&](ifs::FileServiceSession& files) {
        return ifs::write::open_for_write(files, host_path, true, false);
    });
    auto opened = co_await std::move(open);
    if (!opened) {
        co_return std::unexpected(std::move(opened.error()));
    }
    // Declared before the digest that records it and the check that reads
    // it, so that it outlives both.
    ArchiveProof proof;
    PipelinedSha256 digest(proof, length);
    zezuz::Result<void> sent = zezuz::Result<void>{};
    if (opened->size != 0) {
        sent = std::unexpected(data_error("exclusive uploaded archive was not empty"));
    } else {
        sent = co_await send_local_file(endpoint, host_path, opened->handle, fd, length, cancel, record, progress,
                                        digest);
    }
    auto closed = co_await close_host_handle(endpoint, host_path, opened->handle);
    pass.reset();
    if (auto merged = close_archive_handle(std::move(sent), std::move(closed), host_path, record); !merged) {
        co_return merged;
    }
    // What the host holds is read back and must be what was sent; the read
    // starts while the digest of what was sent finishes, whose comparison
    // with the declared one still decides first.
    auto same = co_await verify_archive(endpoint, host_path, length, cancel, record, proof);
    if (digest.finish() != sha256) {
        co_return std::unexpected(data_error("uploaded archive input SHA-256 differs from its declaration"));
    }
    if (!same) {
        co_return std::unexpected(std::move(same.error()));
    }
    if (!*same) {
        co_return std::unexpected(data_error("uploaded archive destination read-back SHA-256 mismatch"));
    }
    if (auto checked = check_cancelled(cancel); !checked) {
        co_return checked;
    }
    record.archive_sha256 = std::string(sha256);
    co_return zezuz::Result<void>{};
}

}  // namespace rudiv::transfer::stream
