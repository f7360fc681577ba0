#pragma once
// The SHA-256 of a save archive as it streams past, and the proof that a
// later read of the host's copy gave the same bytes.
//
// A transfer hashes every byte once: a stream of small blocks on the
// reader's own thread while each next request is out, segment by segment
// handing its one running digest to a hashing thread while the reader sets
// the pace (SplitSha256), the other streams on a thread of their own behind
// the reader (PipelinedSha256). Given an
// ArchiveProof either also keeps the digest's state at every segment
// boundary. The read that checks the host's copy afterwards (SegmentCheck)
// then hashes each segment from the state before it, several segments at
// once on several threads, and compares the result with the digest recorded
// at the segment's end. Equal at every boundary means the
// same bytes, as a second digest of the whole copy would prove, but without
// that digest's one thread setting the pace of the read.
//
// Readers receive their chunks into buffers that the hashing threads hand
// back (buffer()), so that a long stream allocates and clears nothing per
// chunk; a buffer is handed over once it holds a batch of 1 MiB, and only a
// few batches wait.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rudiv::transfer::stream {

using Sha256Digest = std::array<std::uint8_t, 32>;

// 64 lower-case hexadecimal digits.
std::string digest_hex(const Sha256Digest& digest);

namespace digest_detail {
struct Lanes;
struct Recorder;
}  // namespace digest_detail

// A reader's buffer: storage allocated once, whose first size() bytes hold
// data. Chunks are received straight into room(), so that each byte of a
// stream is written once before it is hashed (a zero-filling resize before
// each receive would be a second pass over memory that another thread's
// hashing has just left cold).
//
// Its storage is left uninitialised: only what is received is written, and
// the part of a buffer no chunk reaches is never touched (nor faulted in).
class ChunkBuffer {
public:
    ChunkBuffer() = default;
    // Empty, with room for `capacity` bytes.
    explicit ChunkBuffer(std::size_t capacity)
        : storage_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity)), capacity_(capacity) {}
    // Holding a copy of `bytes`.
    explicit ChunkBuffer(std::span<const std::uint8_t> bytes) : ChunkBuffer(bytes.size()) { append(bytes); }
    // A buffer moved from is empty, with no room.
    ChunkBuffer(ChunkBuffer&& other) noexcept
        : storage_(std::move(other.storage_)),
          capacity_(std::exchange(other.capacity_, 0)),
          size_(std::exchange(other.size_, 0)) {}
    ChunkBuffer& operator=(ChunkBuffer&& other) noexcept {
        storage_ = std::move(other.storage_);
        capacity_ = std::exchange(other.capacity_, 0);
        size_ = std::exchange(other.size_, 0);
        return *this;
    }

    // The `n` bytes after the data, to be filled and then taken in with grow().
    std::span<std::uint8_t> room(std::size_t n);
    void grow(std::size_t n) { size_ += n; }
    void append(std::span<const std::uint8_t> bytes);
    void clear() { size_ = 0; }

    std::span<const std::uint8_t> data() const { return {storage_.get(), size_}; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t capacity() const { return capacity_; }

private:
    std::unique_ptr<std::uint8_t[]> storage_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};

// SHA-256 as 64 lower-case hexadecimal digits.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    // The same state: both go on from what was added so far.
    Sha256(const Sha256& other);
    Sha256(Sha256&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}
    Sha256& operator=(const Sha256&) = delete;
    Sha256& operator=(Sha256&& other) noexcept {
        std::swap(context_, other.context_);
        return *this;
    }
    void update(std::span<const std::uint8_t> bytes);
    std::string finish();
    // The digest of what was added so far; the state itself goes on.
    Sha256Digest peek() const;

private:
    void* context_;
};

// The digest's states at the segment boundaries of one stream: written by the
// digest that records it (PipelinedSha256, SplitSha256), read by the checks
// of a second read (SegmentCheck, InlineSegmentCheck). A check may run while
// the digest still records: it waits for each state it needs as the digest
// records it, and learns when the digest stopped without recording it (the
// stream was abandoned, or ended before the state's boundary).
class ArchiveProof {
public:
    ArchiveProof() = default;
    ArchiveProof(const ArchiveProof&) = delete;
    ArchiveProof& operator=(const ArchiveProof&) = delete;
    // Whether a whole stream of exactly `size` bytes was recorded (no while
    // the digest still records).
    bool covers(std::uint64_t size) const;
    // The length of its segments (0 until a digest starts recording it).
    std::uint64_t segment_bytes() const { return segment_bytes_; }
    // The length of the stream recorded (0 unless the digest finished).
    std::uint64_t recorded_size() const {
        return recording_.load(std::memory_order_acquire) == Recording::Finished ? recorded_ : 0;
    }
    // Waits until the recording digest has finished or stopped, or `stop`
    // holds: whether it finished.
    bool wait_finished(const std::atomic<bool>* stop = nullptr) const;
    // Wakes the waits of a check whose `stop` has just been set.
    void wake() const;

private:
    friend class SegmentCheck;
    friend class InlineSegmentCheck;
    friend struct digest_detail::Lanes;
    friend struct digest_detail::Recorder;
    struct Segment {
        std::optional<Sha256> start;  // the state where the segment begins
        Sha256Digest end{};
    };
    enum class Recording : std::uint8_t { Not, Running, Finished, Abandoned };

    // The recording side.
    void begin(std::uint64_t expected_size);
    // The state where segment `index` begins, or its digest where it ends;
    // false (and the proof abandoned) past the segments laid out.
    bool record_start(std::size_t index, const Sha256& state);
    void record_end(std::size_t index, const Sha256Digest& digest);
    void finish(std::uint64_t recorded);
    void abandon();

    // The checking side: waits until the state is recorded (or never will
    // be, or `stop` holds); none when it is not there.
    const Sha256* start_of(std::size_t index, const std::atomic<bool>* stop) const;
    const Sha256Digest* end_of(std::size_t index, const std::atomic<bool>* stop) const;
    // Waits until `ready` holds or the recording ended or `stop` holds.
    template <class Ready>
    bool wait(Ready ready, const std::atomic<bool>* stop) const;

    std::uint64_t segment_bytes_ = 0;
    std::vector<Segment> segments_;  // laid out when the recording begins
    std::uint64_t recorded_ = 0;     // set before the recording is finished
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    // Published under `mutex_` once what they count is written.
    std::atomic<std::size_t> starts_{0};
    std::atomic<std::size_t> ends_{0};
    std::atomic<Recording> recording_{Recording::Not};
};

namespace digest_detail {

// The whole digest of one stream, in order, keeping the proof's states (when
// there is one) at the segment boundaries as they pass.
struct Recorder {
    Recorder() = default;
    Recorder(ArchiveProof& proof, std::uint64_t expected_size);
    // A recording handed from one side to the other goes on there.
    Recorder(Recorder&& other) noexcept
        : whole(std::move(other.whole)), recording(std::exchange(other.recording, nullptr)), hashed(other.hashed) {}
    Recorder& operator=(Recorder&& other) noexcept;
    // A recording dropped before it finished abandons its proof, so that no
    // check waits for it.
    ~Recorder() { abandon(); }
    void absorb(std::span<const std::uint8_t> bytes);
    // The digest; the proof, if any, then covers every byte absorbed.
    std::string finish();
    void abandon();

    Sha256 whole;
    ArchiveProof* recording = nullptr;
    std::uint64_t hashed = 0;
};

// The segment length of a stream of about `expected_size` bytes: 1 MiB, or
// more so that there are at most a few thousand segments.
std::uint64_t segment_bytes_for(std::uint64_t expected_size);

// Whether a processor is idle for a hashing thread: fewer threads runnable
// on the machine (the asking one among them) than processors this process
// may run on, less one for the host's side of the exchange. No when it cannot
// be told.
bool processor_to_spare();
// The count of runnable threads in a line of /proc/loadavg
// ("0.52 0.58 0.59 3/467 1234" gives 3); none when the line is not one.
std::optional<std::size_t> runnable_threads(std::string_view loadavg);
// Asked before a trial run on the hashing threads (processor_to_spare, or a
// test's stand-in); none: a trial may start whenever the replies say so.
using SpareProcessor = bool (*)();

// Where the segments of a stream of small blocks are hashed: on the reader's
// thread while each next request is out (which costs nothing while the host
// takes longer to answer than the hashing takes), or on hashing threads.
// When most replies of a segment hashed by the reader were already waiting
// once it had hashed the block before, the reader may set the pace: if a
// processor is idle to run them (`spare`; with every processor busy a thread
// only takes turns with the reader and the host, and a trial's hand-overs
// cost more than the hashing it takes over), the next segments go to the
// threads for a trial run, whose time per segment (up to
// the end of the reader's first segment after it, which takes the work
// back) is compared with the reader's in its stay before. Clearly faster on
// the threads: the next run doubles, after a short stay on the reader that
// measures it again. Not (the reader's receive into memory the threads have
// just read, and the threads' own processors on a busy machine, can cost
// more than the hashing they take over): the reader keeps the segments for a
// stay that grows fourfold with each trial that lost.
class SegmentPace {
public:
    using Clock = std::chrono::steady_clock;
    enum class Turn { Stay, ToThreads, ToReader };
    explicit SegmentPace(SpareProcessor spare = nullptr);
    bool on_threads() const { return on_threads_; }
    // A block hashed by the reader; `found_waiting`: its reply was there
    // once the reader had hashed the block before it.
    void block(bool found_waiting) {
        ++blocks_;
        if (found_waiting) ++found_waiting_;
    }
    // A segment ended at `at`: where the next one is hashed.
    Turn segment_end(Clock::time_point at);

private:
    SpareProcessor spare_;
    bool on_threads_ = false;
    std::optional<Clock::time_point> last_end_;
    std::size_t run_;        // the segments of the next or current run on the threads
    std::size_t run_done_ = 0;
    Clock::duration run_time_{};
    std::size_t stay_;       // the reader's segments before the next trial
    std::size_t stayed_ = 0;
    bool after_run_ = false;  // the reader's first segment after a run (it takes the work back)
    Clock::duration reader_time_{};
    std::size_t reader_measured_ = 0;
    std::size_t blocks_ = 0;
    std::size_t found_waiting_ = 0;
};

}  // namespace digest_detail

// The check of a second read against a recorded proof (as SegmentCheck) on
// the reader's own thread, block by block while each next request is out,
// as SplitSha256's reader hashes: a stream of small blocks is a ping-pong of
// requests in which the reader would otherwise only wait for the host, and
// each block is checked while it is still in this processor's cache.
class InlineSegmentCheck {
public:
    // Checks a stream of `size` bytes, by default the one recorded (a proof
    // whose digest has finished); given a size, the digest may still be
    // recording: each segment's check then waits for its states.
    explicit InlineSegmentCheck(const ArchiveProof& proof, std::optional<std::uint64_t> size = std::nullopt);
    void update(std::span<const std::uint8_t> bytes);
    // Goes on at `offset`, a segment boundary (or the recorded end) at or
    // past the bytes added so far: the segments between are checked
    // elsewhere (a SegmentCheck).
    void skip_to(std::uint64_t offset);
    // Whether exactly the recorded bytes were added, segment for segment.
    bool finish();

private:
    const ArchiveProof& proof_;
    std::uint64_t total_ = 0;
    std::optional<Sha256> segment_;  // the segment in progress, from its recorded start
    std::uint64_t added_ = 0;
    bool differs_ = false;
};

// SHA-256 computed behind the reader, on a thread of its own: blocks handed
// over (gathered into batches of 1 MiB) are hashed while the next ones are
// read. At most four batches wait (or as many as it is made for); handing
// over more waits until the oldest is being hashed.
class PipelinedSha256 {
public:
    PipelinedSha256();
    // With at most `batches_waiting` batches waiting.
    explicit PipelinedSha256(std::size_t batches_waiting);
    // Also records `proof` for a stream of about `expected_size` bytes (which
    // sets the segment length: at most a few thousand segments), with at
    // most `batches_waiting` batches waiting.
    PipelinedSha256(ArchiveProof& proof, std::uint64_t expected_size, std::size_t batches_waiting = 4);
    ~PipelinedSha256();
    PipelinedSha256(const PipelinedSha256&) = delete;
    PipelinedSha256& operator=(const PipelinedSha256&) = delete;
    // An empty buffer to receive chunks into, one a hashed batch gave back
    // when there is one.
    ChunkBuffer buffer();
    // Hands `buffer` over once it holds a whole batch, leaving an empty one.
    void pass(ChunkBuffer& buffer);
    void add(ChunkBuffer block);
    void add(std::span<const std::uint8_t> block) { add(ChunkBuffer(block)); }
    // Nothing more is added: the thread finishes the digest (and the proof)
    // once it has hashed what waits, without the reader waiting for it.
    void finish_behind();
    // Waits for the last block; the digest of every block added, in order.
    std::string finish();

private:
    std::unique_ptr<digest_detail::Lanes> lanes_;
    bool finishing_ = false;
};

// SHA-256 of a stream of small blocks read one exchange at a time, in order,
// each segment hashed where SegmentPace puts it: on the reader's thread,
// each block while the request for the next is out (ifs::read::read_at_into's
// `sent`), or on a hashing thread, the reader then only receiving. The one
// running digest goes to the thread where a run of segments starts and comes
// back where it ends, once the thread has hashed the run: every byte is
// hashed once, in order, by one side at a time. Records the proof too, given
// one. Segments are split only when chunks end where segments do; otherwise
// the reader hashes every block.
class SplitSha256 {
public:
    // `expected_size` sets the segment length (as for a proof); `spare` is
    // asked before a trial run on the thread (SegmentPace).
    SplitSha256(std::uint32_t chunk, std::uint64_t expected_size, digest_detail::SpareProcessor spare = nullptr);
    SplitSha256(ArchiveProof& proof, std::uint32_t chunk, std::uint64_t expected_size,
                digest_detail::SpareProcessor spare = nullptr);
    ~SplitSha256();
    SplitSha256(const SplitSha256&) = delete;
    SplitSha256& operator=(const SplitSha256&) = delete;

    // Where the next chunk is received.
    ChunkBuffer& buffer();
    // Hashes the chunk received last when the reader hashes it, and hands the
    // digest over between the reader and the thread: to run once the next
    // request is out.
    void hash_waiting();
    // The chunk received into buffer() is done with (a download's: written
    // whole) at `at`; `found_waiting`: its reply was there once the reader had
    // hashed the block before it.
    void received(bool found_waiting, digest_detail::SegmentPace::Clock::time_point at);
    // The same with no time passing (every segment as fast as the others).
    void received(bool found_waiting) { received(found_waiting, {}); }
    // Nothing more is received: the digest is finished (and the proof with
    // it) on the reader's thread if the reader holds it (one block is left
    // there at most), else on the thread once it has hashed what it was
    // given, without the reader waiting for it.
    void finish_behind();
    // The digest of every chunk received, in order.
    std::string finish();
    // How many segments the thread hashed so far.
    std::size_t thread_segments() const { return thread_segments_; }

private:
    digest_detail::Lanes& lanes();
    // Takes the digest back from the thread once it has hashed all it was given.
    void take_back();
    // Finishes on the reader's thread.
    std::string finish_here();

    digest_detail::Recorder recorder_;  // while the reader holds the digest
    std::unique_ptr<digest_detail::Lanes> lanes_;
    digest_detail::SegmentPace pace_;
    ChunkBuffer block_;
    ChunkBuffer gathered_;  // blocks received for the thread, handed over by the batch
    std::uint64_t segment_bytes_;
    bool splits_;
    bool on_thread_ = false;  // the thread holds the digest
    std::uint64_t offset_ = 0;
    std::size_t gathered_before_ = 0;
    std::size_t thread_segments_ = 0;
    std::span<const std::uint8_t> waiting_;
    bool finishing_ = false;
    std::optional<std::string> finished_;  // finished on the reader
};

// The check of a second read against a recorded proof: the bytes added are
// hashed segment by segment on two threads.
class SegmentCheck {
public:
    // As InlineSegmentCheck: a stream of `size` bytes, by default the one
    // recorded; each segment's check waits for its recorded states.
    explicit SegmentCheck(const ArchiveProof& proof, std::optional<std::uint64_t> size = std::nullopt);
    ~SegmentCheck();
    SegmentCheck(const SegmentCheck&) = delete;
    SegmentCheck& operator=(const SegmentCheck&) = delete;
    ChunkBuffer buffer();
    void pass(ChunkBuffer& buffer);
    void add(ChunkBuffer block);
    void add(std::span<const std::uint8_t> block) { add(ChunkBuffer(block)); }
    // Whole segments from `offset` (a segment boundary) on, the segments
    // before it checked elsewhere (an InlineSegmentCheck); nothing may wait
    // in a buffer handed over with pass().
    void add_at(std::uint64_t offset, ChunkBuffer block);
    // Waits for the last segment: whether exactly the recorded bytes were
    // added, segment for segment.
    bool finish();
    // Waits for the last segment: whether every segment added matched (for
    // a check that had only some of them).
    bool finish_part();

private:
    std::unique_ptr<digest_detail::Lanes> lanes_;
};

// The check of a second read of small blocks against a recorded proof, each
// segment where SegmentPace puts it: on the reader's thread
// (InlineSegmentCheck: a block checked while the next block's request is
// out) or on the checking threads (SegmentCheck). Any mix proves the same,
// each segment being checked from its recorded start.
class SplitSegmentCheck {
public:
    // `size` as for SegmentCheck.
    SplitSegmentCheck(const ArchiveProof& proof, std::uint32_t chunk, digest_detail::SpareProcessor spare = nullptr,
                      std::optional<std::uint64_t> size = std::nullopt);
    ~SplitSegmentCheck();
    SplitSegmentCheck(const SplitSegmentCheck&) = delete;
    SplitSegmentCheck& operator=(const SplitSegmentCheck&) = delete;

    // Where the next chunk is received.
    ChunkBuffer& buffer();
    // Checks the chunk received last when the reader checks it: to run once
    // the next request is out.
    void hash_waiting();
    // The chunk received into buffer() is complete at `at`; `found_waiting`:
    // its reply was there when the reader's check before it ended.
    void received(bool found_waiting, digest_detail::SegmentPace::Clock::time_point at);
    // The same with no time passing (every segment as fast as the others).
    void received(bool found_waiting) { received(found_waiting, {}); }
    // Whether exactly the recorded bytes were added, segment for segment.
    bool finish();

private:
    SegmentCheck& behind();

    const ArchiveProof& proof_;
    std::optional<std::uint64_t> size_;
    InlineSegmentCheck on_reader_;
    std::unique_ptr<SegmentCheck> behind_;
    ChunkBuffer block_;
    ChunkBuffer segment_;  // a segment being received for the threads
    bool splits_;
    std::uint64_t offset_ = 0;
    std::uint64_t segment_start_ = 0;
    digest_detail::SegmentPace pace_;
    std::span<const std::uint8_t> waiting_;
};

}  // namespace rudiv::transfer::stream
