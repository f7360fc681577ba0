#include "rudiv/src/transfer/archive_digest.hpp"

#include "base/unique_fd.hpp"

#include <openssl/evp.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace rudiv::transfer::stream {

std::string digest_hex(const Sha256Digest& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(digest.size() * 2);
    for (const std::uint8_t byte : digest) {
        hex.push_back(kDigits[byte >> 4]);
        hex.push_back(kDigits[byte & 0xF]);
    }
    return hex;
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr);
}

Sha256::Sha256(const Sha256& other) : context_(EVP_MD_CTX_new()) {
    EVP_MD_CTX_copy_ex(static_cast<EVP_MD_CTX*>(context_), static_cast<const EVP_MD_CTX*>(other.context_));
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size());
}

Sha256Digest Sha256::peek() const {
    Sha256 copy(*this);
    Sha256Digest out{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(copy.context_), out.data(), &length);
    return out;
}

std::string Sha256::finish() {
    Sha256Digest out{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), out.data(), &length);
    return digest_hex(out);
}

std::span<std::uint8_t> ChunkBuffer::room(std::size_t n) {
    if (capacity_ - size_ < n) {
        // Grown once for all the chunks to come, never per chunk.
        const std::size_t larger = std::max(size_ + n, 2 * capacity_);
        auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(larger);
        if (size_ != 0) std::memcpy(grown.get(), storage_.get(), size_);
        storage_ = std::move(grown);
        capacity_ = larger;
    }
    return {storage_.get() + size_, n};
}

void ChunkBuffer::append(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    const auto into = room(bytes.size());
    // The room lies past the data, so the bytes never overlap it: a copy,
    // not a move. (The sanitizer build's move copies byte by byte: a
    // mebibyte took about 1 ms, several times the digest's own work.)
    std::memcpy(into.data(), bytes.data(), bytes.size());
    grow(bytes.size());
}

bool ArchiveProof::covers(std::uint64_t size) const {
    return recording_.load(std::memory_order_acquire) == Recording::Finished && recorded_ == size;
}

template <class Ready>
bool ArchiveProof::wait(Ready ready, const std::atomic<bool>* stop) const {
    if (ready()) return true;
    const auto running = [&] { return recording_.load(std::memory_order_acquire) == Recording::Running; };
    if (!running()) return ready();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ready() || !running() || (stop && stop->load()); });
    return ready();
}

bool ArchiveProof::wait_finished(const std::atomic<bool>* stop) const {
    wait([] { return false; }, stop);
    return recording_.load(std::memory_order_acquire) == Recording::Finished;
}

void ArchiveProof::wake() const {
    // Taken so that a check which has just tested its stop flag is asleep.
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
}

const Sha256* ArchiveProof::start_of(std::size_t index, const std::atomic<bool>* stop) const {
    if (!wait([&] { return starts_.load(std::memory_order_acquire) > index; }, stop)) return nullptr;
    return &*segments_[index].start;
}

const Sha256Digest* ArchiveProof::end_of(std::size_t index, const std::atomic<bool>* stop) const {
    if (!wait([&] { return ends_.load(std::memory_order_acquire) > index; }, stop)) return nullptr;
    return &segments_[index].end;
}

namespace digest_detail {

namespace {

constexpr std::uint64_t kMinSegment = std::uint64_t{1} << 20;
constexpr std::uint64_t kMaxSegments = 4096;

}  // namespace

std::uint64_t segment_bytes_for(std::uint64_t expected_size) {
    return std::max<std::uint64_t>(kMinSegment, (expected_size + kMaxSegments - 1) / kMaxSegments);
}

Recorder::Recorder(ArchiveProof& proof, std::uint64_t expected_size) : recording(&proof) {
    proof.begin(expected_size);
}

Recorder& Recorder::operator=(Recorder&& other) noexcept {
    if (this != &other) {
        abandon();
        whole = std::move(other.whole);
        recording = std::exchange(other.recording, nullptr);
        hashed = other.hashed;
    }
    return *this;
}

void Recorder::abandon() {
    if (recording) std::exchange(recording, nullptr)->abandon();
}

void Recorder::absorb(std::span<const std::uint8_t> bytes) {
    if (!recording) {
        whole.update(bytes);
        return;
    }
    const std::uint64_t segment_bytes = recording->segment_bytes_;
    while (!bytes.empty()) {
        const auto segment = static_cast<std::size_t>(hashed / segment_bytes);
        if (hashed % segment_bytes == 0 && !recording->record_start(segment, whole)) {
            // Longer than the stream the proof was laid out for: it proves
            // nothing, the digest goes on.
            recording = nullptr;
            whole.update(bytes);
            hashed += bytes.size();
            return;
        }
        const auto n = static_cast<std::size_t>(
            std::min<std::uint64_t>(bytes.size(), segment_bytes - hashed % segment_bytes));
        whole.update(bytes.first(n));
        hashed += n;
        bytes = bytes.subspan(n);
        if (hashed % segment_bytes == 0) recording->record_end(segment, whole.peek());
    }
}

std::string Recorder::finish() {
    if (recording) {
        if (hashed % recording->segment_bytes_ != 0)
            recording->record_end(static_cast<std::size_t>(hashed / recording->segment_bytes_), whole.peek());
        std::exchange(recording, nullptr)->finish(hashed);
    }
    return whole.finish();
}

}  // namespace digest_detail

void ArchiveProof::begin(std::uint64_t expected_size) {
    // Laid out before any check may read it.
    segment_bytes_ = digest_detail::segment_bytes_for(expected_size);
    segments_.clear();
    segments_.resize(static_cast<std::size_t>(expected_size / segment_bytes_ + 1));
    recorded_ = 0;
    starts_.store(0);
    ends_.store(0);
    recording_.store(Recording::Running);
}

bool ArchiveProof::record_start(std::size_t index, const Sha256& state) {
    if (index >= segments_.size()) {
        abandon();
        return false;
    }
    segments_[index].start.emplace(state);
    {
        std::lock_guard lock(mutex_);
        starts_.store(index + 1, std::memory_order_release);
    }
    changed_.notify_all();
    return true;
}

void ArchiveProof::record_end(std::size_t index, const Sha256Digest& digest) {
    segments_[index].end = digest;
    {
        std::lock_guard lock(mutex_);
        ends_.store(index + 1, std::memory_order_release);
    }
    changed_.notify_all();
}

void ArchiveProof::finish(std::uint64_t recorded) {
    recorded_ = recorded;
    {
        std::lock_guard lock(mutex_);
        recording_.store(Recording::Finished, std::memory_order_release);
    }
    changed_.notify_all();
}

void ArchiveProof::abandon() {
    {
        std::lock_guard lock(mutex_);
        recording_.store(Recording::Abandoned, std::memory_order_release);
    }
    changed_.notify_all();
}

namespace digest_detail {

namespace {

constexpr std::size_t kShortestRun = 4;
constexpr std::size_t kLongestRun = 64;
// The reader's stays: the first before any trial, the shortest after a run
// that won (one segment that carries the hand-back, one measured), the
// longest after trials that lost.
constexpr std::size_t kFirstStay = 4;
constexpr std::size_t kShortestStay = 2;
constexpr std::size_t kLongestStay = 256;

}  // namespace

SegmentPace::SegmentPace(SpareProcessor spare) : spare_(spare), run_(kShortestRun), stay_(kFirstStay) {}

std::optional<std::size_t> runnable_threads(std::string_view loadavg) {
    // Three load averages, then "<runnable>/<threads>".
    std::size_t at = 0;
    for (int field = 0; field < 3; ++field) {
        at = loadavg.find(' ', at);
        if (at == std::string_view::npos) return std::nullopt;
        at = loadavg.find_first_not_of(' ', at);
        if (at == std::string_view::npos) return std::nullopt;
    }
    const auto field = loadavg.substr(at, loadavg.find(' ', at) - at);
    const auto slash = field.find('/');
    if (slash == std::string_view::npos || slash == 0) return std::nullopt;
    std::size_t runnable = 0;
    const auto [end, error] = std::from_chars(field.data(), field.data() + slash, runnable);
    if (error != std::errc{} || end != field.data() + slash) return std::nullopt;
    return runnable;
}

bool processor_to_spare() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
    const auto processors = static_cast<std::size_t>(CPU_COUNT(&allowed));
    const base::UniqueFd fd(::open("/proc/loadavg", O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return false;
    char text[128];
    ssize_t n = -1;
    do {
        n = ::read(fd.get(), text, sizeof text);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    const auto runnable = runnable_threads(std::string_view(text, static_cast<std::size_t>(n)));
    // The reader is among the runnable; the thread and the host need one each.
    return runnable && *runnable + 2 <= processors;
}

SegmentPace::Turn SegmentPace::segment_end(Clock::time_point at) {
    // The first segment has no start to measure from.
    const Clock::duration took = last_end_ ? at - *last_end_ : Clock::duration{};
    const bool measured = last_end_.has_value();
    last_end_ = at;
    Turn turn = Turn::Stay;
    if (on_threads_) {
        run_time_ += took;
        if (++run_done_ >= run_) {
            on_threads_ = false;
            after_run_ = true;
            turn = Turn::ToReader;
        }
    } else if (after_run_) {
        // The run's cost counts to the end of this segment, which carries
        // the hand-back. It won when its mean time per segment was clearly
        // below the reader's before it.
        after_run_ = false;
        const auto segments = static_cast<std::int64_t>(run_done_ + 1);
        const bool won = reader_measured_ != 0 && 8 * (run_time_ + took) * static_cast<std::int64_t>(reader_measured_) <
                                                      7 * reader_time_ * segments;
        run_ = won ? std::min(2 * run_, kLongestRun) : kShortestRun;
        stay_ = won ? kShortestStay : std::min(4 * stay_, kLongestStay);
        stayed_ = 1;
        reader_time_ = {};
        reader_measured_ = 0;
    } else {
        ++stayed_;
        if (measured) {
            reader_time_ += took;
            ++reader_measured_;
        }
        const bool set_the_pace = blocks_ != 0 && 2 * found_waiting_ >= blocks_;
        const bool trial_due = set_the_pace && stayed_ >= stay_ && reader_measured_ != 0;
        if (trial_due && spare_ && !spare_()) {
            // No processor for the threads: another stay before asking again.
            stayed_ = 0;
        } else if (trial_due) {
            on_threads_ = true;
            run_done_ = 0;
            run_time_ = {};
            turn = Turn::ToThreads;
        }
    }
    blocks_ = 0;
    found_waiting_ = 0;
    return turn;
}

namespace {

constexpr std::size_t kBatch = std::size_t{1} << 20;
// A batch and one more chunk of at most 1 MiB: what a reader's buffer holds
// at most before it is handed over.
constexpr std::size_t kBufferCapacity = 2 * kBatch;
constexpr std::size_t kQueuedPerLane = 4;
constexpr std::size_t kKeptBuffers = 8;

using SharedBytes = std::shared_ptr<const ChunkBuffer>;

// Part of one handed-over batch, for one lane.
struct Piece {
    SharedBytes bytes;
    std::size_t from = 0;
    std::size_t length = 0;
    std::size_t segment = 0;
    bool starts = false;  // the first bytes of its segment
    bool ends = false;    // the last bytes of its segment
    bool finishes = false;  // no bytes: the whole digest is finished
};

}  // namespace

// The hashing threads of one digest or check, with the buffers they hand
// back. A whole digest has one lane (the stream must be hashed in order); a
// check has a lane per thread, segment i going to lane i % lanes.
struct Lanes {
    struct Lane {
        std::deque<Piece> queue;
        bool busy = false;
        bool asleep = false;  // waits on `work` for a piece
        std::condition_variable work;
        std::optional<Sha256> state;  // a check's segment in progress
        std::thread thread;
    };

    // The whole digest, and the proof it records (if any): the whole
    // digest's thread only, until it is idle.
    Recorder whole;
    // The whole digest once its thread has finished it (finish_behind).
    std::optional<std::string> finished;
    // A check's proof, the length of the stream it checks, the bytes handed
    // over so far and its verdict.
    const ArchiveProof* checking = nullptr;
    std::uint64_t check_total = 0;
    std::uint64_t handed = 0;  // the reader's side only
    std::atomic<bool> differs{false};
    // Set when the lanes stop: a lane waiting for a proof's state gives up.
    std::atomic<bool> abandoning{false};
    std::size_t queue_limit = kQueuedPerLane;

    ChunkBuffer gathering;  // the reader's side only
    // Each lane sleeps on its own `work` and is woken only for a piece of
    // its own; the reader sleeps on `room` (a full queue, or waiting for the
    // lanes to finish) and is woken only while it waits. On a busy machine
    // every needless wake-up is a task switch that waits for a processor.
    std::mutex mutex;
    std::condition_variable room;
    std::size_t reader_waits = 0;
    bool stopping = false;
    std::vector<std::unique_ptr<Lane>> lanes;

    // Kept apart from `mutex`: a batch may be given back while a queue is
    // cleared under it.
    std::mutex kept_mutex;
    std::vector<ChunkBuffer> kept;

    explicit Lanes(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) lanes.push_back(std::make_unique<Lane>());
        for (auto& lane : lanes) lane->thread = std::thread([this, l = lane.get()] { run(*l); });
    }

    ~Lanes() {
        std::vector<std::deque<Piece>> dropped;
        {
            std::lock_guard lock(mutex);
            stopping = true;
            for (auto& lane : lanes) dropped.push_back(std::exchange(lane->queue, {}));
        }
        abandoning = true;
        if (checking) checking->wake();
        for (auto& lane : lanes) lane->work.notify_one();
        for (auto& lane : lanes) lane->thread.join();
    }

    ChunkBuffer buffer() {
        {
            std::lock_guard lock(kept_mutex);
            if (!kept.empty()) {
                auto out = std::move(kept.back());
                kept.pop_back();
                return out;
            }
        }
        return ChunkBuffer(kBufferCapacity);
    }

    void give_back(ChunkBuffer bytes) {
        if (bytes.capacity() < kBatch) return;
        bytes.clear();
        std::lock_guard lock(kept_mutex);
        if (kept.size() < kKeptBuffers) kept.push_back(std::move(bytes));
    }

    SharedBytes share(ChunkBuffer bytes) {
        return SharedBytes(new ChunkBuffer(std::move(bytes)), [this](const ChunkBuffer* v) {
            give_back(std::move(*const_cast<ChunkBuffer*>(v)));
            delete v;
        });
    }

    // The reader waits on `room` until `done` holds.
    template <class Done>
    void wait_for(std::unique_lock<std::mutex>& lock, Done done) {
        ++reader_waits;
        room.wait(lock, done);
        --reader_waits;
    }

    void enqueue(Lane& lane, Piece piece) {
        std::unique_lock lock(mutex);
        if (lane.queue.size() >= queue_limit) {
            wait_for(lock, [&] { return lane.queue.size() < queue_limit || stopping; });
        }
        if (stopping) return;
        lane.queue.push_back(std::move(piece));
        const bool wake = lane.asleep;
        lock.unlock();
        if (wake) lane.work.notify_one();
    }

    void hand_over(ChunkBuffer batch) {
        if (batch.empty()) return;
        const std::size_t size = batch.size();
        SharedBytes shared = share(std::move(batch));
        if (!checking) {
            enqueue(*lanes.front(), Piece{std::move(shared), 0, size});
            return;
        }
        const std::uint64_t total = check_total;
        const std::uint64_t segment_bytes = checking->segment_bytes_;
        if (segment_bytes == 0) {
            differs = true;  // a proof no digest records
            return;
        }
        std::size_t at = 0;
        while (at < size) {
            if (handed >= total) {
                differs = true;  // more bytes than were recorded
                return;
            }
            const std::uint64_t segment = handed / segment_bytes;
            const std::uint64_t segment_end = std::min(total, (segment + 1) * segment_bytes);
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size - at, segment_end - handed));
            Piece piece{shared, at, n, static_cast<std::size_t>(segment), handed == segment * segment_bytes,
                        handed + n == segment_end};
            enqueue(*lanes[segment % lanes.size()], std::move(piece));
            at += n;
            handed += n;
        }
    }

    void add(ChunkBuffer block) {
        if (block.empty()) return;
        if (gathering.empty() && block.size() >= kBatch) {
            hand_over(std::move(block));
            return;
        }
        if (gathering.capacity() == 0) gathering = buffer();
        gathering.append(block.data());
        give_back(std::move(block));
        if (gathering.size() >= kBatch) hand_over(std::exchange(gathering, {}));
    }

    void pass(ChunkBuffer& filled) {
        if (filled.size() < kBatch) return;
        add(std::exchange(filled, buffer()));
    }

    void wait_idle() {
        if (!gathering.empty()) hand_over(std::exchange(gathering, {}));
        std::unique_lock lock(mutex);
        wait_for(lock, [&] {
            return std::all_of(lanes.begin(), lanes.end(),
                               [](const auto& lane) { return lane->queue.empty() && !lane->busy; });
        });
    }

    // A check's step: a segment hashed from the state recorded where it
    // begins, compared where it ends. Each state is waited for until the
    // digest that records the proof has recorded it.
    void check(Lane& lane, const Piece& piece, std::span<const std::uint8_t> bytes) {
        if (piece.starts) {
            const Sha256* start = checking->start_of(piece.segment, &abandoning);
            if (start) lane.state.emplace(*start);
            else lane.state.reset();
        }
        if (!lane.state) {
            differs = true;
            return;
        }
        lane.state->update(bytes);
        if (piece.ends) {
            const Sha256Digest* end = checking->end_of(piece.segment, &abandoning);
            if (!end || lane.state->peek() != *end) differs = true;
            lane.state.reset();
        }
    }

    void run(Lane& lane) {
        std::unique_lock lock(mutex);
        for (;;) {
            if (lane.queue.empty() && !stopping) {
                lane.asleep = true;
                lane.work.wait(lock, [&] { return !lane.queue.empty() || stopping; });
                lane.asleep = false;
            }
            if (stopping) return;
            Piece piece = std::move(lane.queue.front());
            lane.queue.pop_front();
            lane.busy = true;
            // A full queue has room again.
            bool wake = reader_waits != 0;
            lock.unlock();
            if (wake) room.notify_one();
            if (piece.finishes) {
                finished = whole.finish();
            } else {
                const auto bytes = piece.bytes->data().subspan(piece.from, piece.length);
                if (checking) check(lane, piece, bytes);
                else whole.absorb(bytes);
            }
            piece = {};  // gives the batch back outside the lock
            lock.lock();
            lane.busy = false;
            // The reader may wait for the lanes to be idle.
            wake = reader_waits != 0 && lane.queue.empty();
            if (wake) {
                lock.unlock();
                room.notify_one();
                lock.lock();
            }
        }
    }
};

namespace {

// Two lanes keep up with reads up to twice as fast as one thread hashes;
// more only compete with the reader and the host for processors.
std::size_t check_lanes() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 2 ? 2 : 1;
}

}  // namespace

}  // namespace digest_detail

PipelinedSha256::PipelinedSha256() : lanes_(std::make_unique<digest_detail::Lanes>(1)) {}

PipelinedSha256::PipelinedSha256(std::size_t batches_waiting) : PipelinedSha256() {
    lanes_->queue_limit = std::max<std::size_t>(1, batches_waiting);
}

PipelinedSha256::PipelinedSha256(ArchiveProof& proof, std::uint64_t expected_size, std::size_t batches_waiting)
    : PipelinedSha256() {
    lanes_->whole = digest_detail::Recorder(proof, expected_size);
    lanes_->queue_limit = std::max<std::size_t>(1, batches_waiting);
}

PipelinedSha256::~PipelinedSha256() = default;

ChunkBuffer PipelinedSha256::buffer() { return lanes_->buffer(); }

void PipelinedSha256::pass(ChunkBuffer& buffer) { lanes_->pass(buffer); }

void PipelinedSha256::add(ChunkBuffer block) { lanes_->add(std::move(block)); }

void PipelinedSha256::finish_behind() {
    if (finishing_) return;
    finishing_ = true;
    auto& lanes = *lanes_;
    if (!lanes.gathering.empty()) lanes.hand_over(std::exchange(lanes.gathering, {}));
    lanes.enqueue(*lanes.lanes.front(), digest_detail::Piece{.finishes = true});
}

std::string PipelinedSha256::finish() {
    finish_behind();
    lanes_->wait_idle();
    return lanes_->finished.value_or(std::string());
}

namespace {

// The length of the stream a check checks: the one recorded, unless given.
std::uint64_t checked_total(const ArchiveProof& proof, std::optional<std::uint64_t> size) {
    if (size) return *size;
    return proof.wait_finished() ? proof.recorded_size() : 0;
}

}  // namespace

InlineSegmentCheck::InlineSegmentCheck(const ArchiveProof& proof, std::optional<std::uint64_t> size)
    : proof_(proof), total_(checked_total(proof, size)) {
    // A proof no digest records proves nothing.
    if (proof.segment_bytes() == 0) differs_ = true;
}

void InlineSegmentCheck::update(std::span<const std::uint8_t> bytes) {
    const std::uint64_t total = total_;
    const std::uint64_t segment_bytes = proof_.segment_bytes_;
    while (!bytes.empty() && !differs_) {
        if (added_ >= total) {
            differs_ = true;  // more bytes than were recorded
            return;
        }
        const std::uint64_t segment = added_ / segment_bytes;
        const std::uint64_t segment_end = std::min(total, (segment + 1) * segment_bytes);
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), segment_end - added_));
        const auto index = static_cast<std::size_t>(segment);
        if (added_ == segment * segment_bytes) {
            // Waits (briefly: the digest that records it runs on its own
            // thread by now) for the state where the segment begins.
            const Sha256* start = proof_.start_of(index, nullptr);
            if (!start) {
                differs_ = true;
                return;
            }
            segment_.emplace(*start);
        }
        segment_->update(bytes.first(n));
        added_ += n;
        bytes = bytes.subspan(n);
        if (added_ == segment_end) {
            const Sha256Digest* end = proof_.end_of(index, nullptr);
            if (!end || segment_->peek() != *end) differs_ = true;
            segment_.reset();
        }
    }
}

void InlineSegmentCheck::skip_to(std::uint64_t offset) {
    // Only whole segments (the last one may be short) can be left to
    // another check.
    const bool boundary =
        proof_.segment_bytes_ != 0 && (offset % proof_.segment_bytes_ == 0 || offset == total_);
    if (segment_ || offset < added_ || !boundary) {
        differs_ = true;
        return;
    }
    added_ = offset;
}

bool InlineSegmentCheck::finish() {
    // No verdict before the digest that records the proof is final.
    return !differs_ && proof_.wait_finished() && proof_.covers(added_);
}

SegmentCheck::SegmentCheck(const ArchiveProof& proof, std::optional<std::uint64_t> size)
    : lanes_(std::make_unique<digest_detail::Lanes>(digest_detail::check_lanes())) {
    lanes_->checking = &proof;
    lanes_->check_total = checked_total(proof, size);
    if (proof.segment_bytes() == 0) lanes_->differs = true;
}

SegmentCheck::~SegmentCheck() = default;

ChunkBuffer SegmentCheck::buffer() { return lanes_->buffer(); }

void SegmentCheck::pass(ChunkBuffer& buffer) { lanes_->pass(buffer); }

void SegmentCheck::add(ChunkBuffer block) {
    if (!lanes_->differs) lanes_->add(std::move(block));
}

void SegmentCheck::add_at(std::uint64_t offset, ChunkBuffer block) {
    auto& lanes = *lanes_;
    if (lanes.differs) return;
    if (!lanes.gathering.empty() || lanes.checking->segment_bytes_ == 0 ||
        offset % lanes.checking->segment_bytes_ != 0 || offset < lanes.handed) {
        lanes.differs = true;
        return;
    }
    lanes.handed = offset;
    lanes.hand_over(std::move(block));
}

bool SegmentCheck::finish_part() {
    auto& lanes = *lanes_;
    if (!lanes.differs) lanes.wait_idle();
    return !lanes.differs;
}

bool SegmentCheck::finish() {
    auto& lanes = *lanes_;
    if (!lanes.differs) lanes.wait_idle();
    // No verdict before the digest that records the proof is final.
    return !lanes.differs && lanes.checking->wait_finished() && lanes.checking->covers(lanes.handed);
}

SplitSegmentCheck::SplitSegmentCheck(const ArchiveProof& proof, std::uint32_t chunk,
                                     digest_detail::SpareProcessor spare, std::optional<std::uint64_t> size)
    : proof_(proof),
      size_(size),
      on_reader_(proof, size),
      block_(chunk),
      // Segments go to the threads whole, received chunk by chunk: only when
      // chunks end where segments do.
      splits_(chunk != 0 && proof.segment_bytes() != 0 && proof.segment_bytes() % chunk == 0),
      pace_(spare) {}

SplitSegmentCheck::~SplitSegmentCheck() = default;

SegmentCheck& SplitSegmentCheck::behind() {
    if (!behind_) behind_ = std::make_unique<SegmentCheck>(proof_, size_);
    return *behind_;
}

ChunkBuffer& SplitSegmentCheck::buffer() {
    if (pace_.on_threads()) return segment_;
    block_.clear();
    return block_;
}

void SplitSegmentCheck::hash_waiting() {
    on_reader_.update(waiting_);
    waiting_ = {};
}

void SplitSegmentCheck::received(bool found_waiting, digest_detail::SegmentPace::Clock::time_point at) {
    if (pace_.on_threads()) {
        offset_ = segment_start_ + segment_.size();
    } else {
        waiting_ = block_.data();
        offset_ += block_.size();
        pace_.block(found_waiting);
    }
    if (!splits_ || offset_ % proof_.segment_bytes() != 0) return;
    // A segment boundary: where the next segment is checked.
    if (pace_.on_threads()) behind().add_at(segment_start_, std::exchange(segment_, behind().buffer()));
    switch (pace_.segment_end(at)) {
        case digest_detail::SegmentPace::Turn::ToReader:
            // The reader's block before the run was checked while the run's
            // first request was out.
            on_reader_.skip_to(offset_);
            break;
        case digest_detail::SegmentPace::Turn::ToThreads:
            if (segment_.capacity() == 0) segment_ = behind().buffer();
            break;
        case digest_detail::SegmentPace::Turn::Stay:
            break;
    }
    segment_start_ = offset_;
}

bool SplitSegmentCheck::finish() {
    hash_waiting();
    if (pace_.on_threads()) {
        if (!segment_.empty()) behind().add_at(segment_start_, std::move(segment_));
        on_reader_.skip_to(offset_);
    }
    const bool threads_agree = !behind_ || behind_->finish_part();
    return threads_agree && on_reader_.finish();
}

SplitSha256::SplitSha256(std::uint32_t chunk, std::uint64_t expected_size, digest_detail::SpareProcessor spare)
    : pace_(spare),
      block_(chunk),
      segment_bytes_(digest_detail::segment_bytes_for(expected_size)),
      splits_(chunk != 0 && segment_bytes_ % chunk == 0) {}

SplitSha256::SplitSha256(ArchiveProof& proof, std::uint32_t chunk, std::uint64_t expected_size,
                         digest_detail::SpareProcessor spare)
    : SplitSha256(chunk, expected_size, spare) {
    recorder_ = digest_detail::Recorder(proof, expected_size);
}

SplitSha256::~SplitSha256() = default;

digest_detail::Lanes& SplitSha256::lanes() {
    if (!lanes_) lanes_ = std::make_unique<digest_detail::Lanes>(1);
    return *lanes_;
}

ChunkBuffer& SplitSha256::buffer() {
    if (pace_.on_threads()) {
        gathered_before_ = gathered_.size();
        return gathered_;
    }
    block_.clear();
    return block_;
}

void SplitSha256::take_back() {
    auto& lanes = *lanes_;
    if (!gathered_.empty()) lanes.hand_over(std::exchange(gathered_, lanes.buffer()));
    // What the thread was given comes before anything the reader hashes next.
    lanes.wait_idle();
    recorder_ = std::move(lanes.whole);
    on_thread_ = false;
}

void SplitSha256::hash_waiting() {
    if (on_thread_ && !pace_.on_threads()) take_back();
    if (!waiting_.empty()) {
        recorder_.absorb(waiting_);
        waiting_ = {};
    }
    if (pace_.on_threads() && !on_thread_) {
        // The reader's last block is in the digest: the thread goes on from
        // there. Its thread sees the state once it takes the first batch.
        lanes().whole = std::move(recorder_);
        on_thread_ = true;
    }
}

void SplitSha256::received(bool found_waiting, digest_detail::SegmentPace::Clock::time_point at) {
    if (pace_.on_threads()) {
        if (!on_thread_) hash_waiting();
        offset_ += gathered_.size() - gathered_before_;
        lanes().pass(gathered_);
    } else {
        waiting_ = block_.data();
        offset_ += block_.size();
        pace_.block(found_waiting);
    }
    if (!splits_ || offset_ % segment_bytes_ != 0) return;
    const bool was_on_threads = pace_.on_threads();
    switch (pace_.segment_end(at)) {
        case digest_detail::SegmentPace::Turn::ToReader:
            // The run's last bytes go now; the digest comes back while the
            // next request is out.
            if (!gathered_.empty()) lanes().hand_over(std::exchange(gathered_, lanes().buffer()));
            break;
        case digest_detail::SegmentPace::Turn::ToThreads:
            if (gathered_.capacity() == 0) gathered_ = lanes().buffer();
            gathered_before_ = gathered_.size();
            break;
        case digest_detail::SegmentPace::Turn::Stay:
            break;
    }
    if (was_on_threads) ++thread_segments_;
}

std::string SplitSha256::finish_here() {
    if (on_thread_) take_back();
    if (!waiting_.empty()) {
        recorder_.absorb(waiting_);
        waiting_ = {};
    }
    // Received for the thread, never handed over.
    if (!gathered_.empty()) {
        recorder_.absorb(gathered_.data());
        gathered_.clear();
    }
    return recorder_.finish();
}

void SplitSha256::finish_behind() {
    if (finishing_) return;
    finishing_ = true;
    if (!on_thread_) {
        finished_ = finish_here();
        return;
    }
    // In stream order: what was received for the thread, then the reader's
    // block received since the run ended (hashed once the digest came back).
    auto& lanes = *lanes_;
    if (!gathered_.empty()) lanes.hand_over(std::exchange(gathered_, {}));
    if (!waiting_.empty()) {
        lanes.hand_over(ChunkBuffer(waiting_));
        waiting_ = {};
    }
    lanes.enqueue(*lanes.lanes.front(), digest_detail::Piece{.finishes = true});
}

std::string SplitSha256::finish() {
    if (!finishing_) return finish_here();
    if (finished_) return *finished_;
    lanes_->wait_idle();
    on_thread_ = false;
    finished_ = lanes_->finished.value_or(std::string());
    return *finished_;
}

}  // namespace rudiv::transfer::stream
