#pragma once
// The SHA-256 of a save archive as it streams past, and the proof that a
// later read of the host's copy gave the same bytes.
//
// A transfer hashes every byte once, on a thread of its own behind the reader
// (PipelinedSha256). Given an ArchiveProof it also keeps the digest's state at
// every segment boundary. The read that checks the host's copy afterwards
// (SegmentCheck) then hashes each segment from the state before it, several
// segments at once on several threads, and compares the result with the
// digest recorded at the segment's end. Equal at every boundary means the
// same bytes, as a second digest of the whole copy would prove, but without
// that digest's one thread setting the pace of the read.
//
// Readers append their chunks to buffers that the hashing threads hand back
// (buffer()), so that a long stream allocates nothing per chunk; a buffer is
// handed over once it holds a batch of 1 MiB, and only a few batches wait.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace rudiv::transfer::stream {

using Sha256Digest = std::array<std::uint8_t, 32>;

// 64 lower-case hexadecimal digits.
std::string digest_hex(const Sha256Digest& digest);

namespace digest_detail {
struct Lanes;
}

// SHA-256 as 64 lower-case hexadecimal digits.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    // The same state: both go on from what was added so far.
    Sha256(const Sha256& other);
    Sha256(Sha256&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}
    Sha256& operator=(const Sha256&) = delete;
    void update(std::span<const std::uint8_t> bytes);
    std::string finish();
    // The digest of what was added so far; the state itself goes on.
    Sha256Digest peek() const;

private:
    void* context_;
};

// The digest's states at the segment boundaries of one stream: written by the
// PipelinedSha256 that records it, read by SegmentChecks once that digest has
// finished.
class ArchiveProof {
public:
    // Whether a whole stream of exactly `size` bytes was recorded.
    bool covers(std::uint64_t size) const { return finished_ && recorded_ == size; }

private:
    friend class PipelinedSha256;
    friend class SegmentCheck;
    friend struct digest_detail::Lanes;
    struct Segment {
        Sha256 start;  // the state where the segment begins
        Sha256Digest end{};
    };
    std::uint64_t segment_bytes_ = 0;
    std::vector<Segment> segments_;
    std::uint64_t recorded_ = 0;
    bool finished_ = false;
};

// SHA-256 computed behind the reader, on a thread of its own: blocks handed
// over (gathered into batches of 1 MiB) are hashed while the next ones are
// read. At most four batches wait; handing over more waits until the oldest
// is being hashed.
class PipelinedSha256 {
public:
    PipelinedSha256();
    // Also records `proof` for a stream of about `expected_size` bytes (which
    // sets the segment length: at most a few thousand segments).
    PipelinedSha256(ArchiveProof& proof, std::uint64_t expected_size);
    ~PipelinedSha256();
    PipelinedSha256(const PipelinedSha256&) = delete;
    PipelinedSha256& operator=(const PipelinedSha256&) = delete;
    // An empty buffer to append chunks to, one a hashed batch gave back when
    // there is one.
    std::vector<std::uint8_t> buffer();
    // Hands `buffer` over once it holds a whole batch, leaving an empty one.
    void pass(std::vector<std::uint8_t>& buffer);
    void add(std::vector<std::uint8_t> block);
    // Waits for the last block; the digest of every block added, in order.
    std::string finish();

private:
    std::unique_ptr<digest_detail::Lanes> lanes_;
};

// The check of a second read against a recorded proof: the bytes added are
// hashed segment by segment on two threads.
class SegmentCheck {
public:
    explicit SegmentCheck(const ArchiveProof& proof);
    ~SegmentCheck();
    SegmentCheck(const SegmentCheck&) = delete;
    SegmentCheck& operator=(const SegmentCheck&) = delete;
    std::vector<std::uint8_t> buffer();
    void pass(std::vector<std::uint8_t>& buffer);
    void add(std::vector<std::uint8_t> block);
    // Waits for the last segment: whether exactly the recorded bytes were
    // added, segment for segment.
    bool finish();

private:
    std::unique_ptr<digest_detail::Lanes> lanes_;
};

}  // namespace rudiv::transfer::stream
