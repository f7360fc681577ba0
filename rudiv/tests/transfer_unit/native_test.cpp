// The save command of a selection, command outcomes, restore completeness and
// partition identities.

#include "rudiv/src/transfer/native.hpp"
#include "rudiv/src/transfer/stream.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace rudiv::transfer;
using zezuz::error::ErrorCategory;
using Message = zezuz::remote_command::protocol::CommandMessage;

constexpr std::string_view kSaveTail =
    " DEV(*SAVF) SAVF(QTEMP/SAVF1) TGTRLS(V7R4M0) DTACPR(*YES) UPDHST(*NO) STG(*KEEP) SAVACT(*LIB) SAVACTWAIT(30) "
    "PRECHK(*YES) PVTAUT(*NO) OUTPUT(*OUTFILE) OUTFILE(QTEMP/OUT1) INFTYPE(*MBR)";

TEST(TransferNative, SaveCommandForEachSelection) {
    const MemberItems members{"QRPGLESRC", "QRPGLESRC", {{"QRPGLESRC", "*FILE", "A"}, {"QRPGLESRC", "*FILE", "B"}},
                              CreationPolicy::ExistingOnly};
    EXPECT_EQ(native::savobj_select_command("SRC", "V7R4M0", members, "SAVF1", "OUT1"),
              "QSYS/SAVOBJ OBJ(*ALL) LIB(*SELECT) SELECT((*INCLUDE SRC/QRPGLESRC *FILE *ALL A) (*INCLUDE "
              "SRC/QRPGLESRC *FILE *ALL B))" +
                  std::string(kSaveTail));
    const ObjectItems objects{{{"A.B", "*PGM", ""}}};
    EXPECT_EQ(native::savobj_select_command("SRC", "V7R4M0", objects, "SAVF1", "OUT1"),
              "QSYS/SAVOBJ OBJ(*ALL) LIB(*SELECT) SELECT((*INCLUDE SRC/A.B *PGM *ALL *ALL))" + std::string(kSaveTail));
    EXPECT_EQ(native::savobj_select_command("SRC", "V7R4M0", LibrarySelection{}, "SAVF1", "OUT1"),
              "QSYS/SAVLIB LIB(SRC)" + std::string(kSaveTail));
}

struct OutcomeCase {
    std::uint16_t return_code;
    std::vector<Message> messages;
    std::optional<ErrorCategory> category;  // absent: success
    std::string text;
};

TEST(TransferNative, FailedCommandsAreClassifiedByTheirFirstKnownMessage) {
    const Message unknown{"CPF9898", "escape", 40, 15};
    const Message missing{"CPF9801", "not found", 40, 15};
    const Message denied{"CPF2182", "not authorized", 40, 15};
    const Message in_use{"CPF3202", "in use", 40, 15};
    const std::vector<OutcomeCase> cases = {
        {2, {unknown, missing}, ErrorCategory::RemotePath,
         "native library-copy command failed with return code 2: CPF9898: escape; CPF9801: not found"},
        {2, {missing, denied}, ErrorCategory::RemotePath, ""},
        {2, {denied}, ErrorCategory::Permission, ""},
        {2, {in_use}, ErrorCategory::Conflict, ""},
        {2, {unknown}, ErrorCategory::Unknown, ""},
        {2, {Message{"CPF98011", "long id", 40, 15}}, ErrorCategory::Unknown, ""},
        {7, {}, ErrorCategory::Unknown, "native library-copy command failed with return code 7: "},
        {0, {missing}, std::nullopt, ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const auto checked = native::check_command_return_code({cases[i].return_code, cases[i].messages});
        if (!cases[i].category) {
            EXPECT_TRUE(checked);
            continue;
        }
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().category(), *cases[i].category);
        if (!cases[i].text.empty()) {
            EXPECT_EQ(checked.error().display(), cases[i].text);
        }
    }
}

struct RestoreCase {
    std::uint16_t return_code;
    std::vector<Message> messages;
    bool complete;
};

TEST(TransferNative, RestoreCompleteness) {
    const Message restored{"CPC3703", "restored", 0, 4};
    const Message done{"CPF3723", "done", 0, 4};
    const std::vector<RestoreCase> cases = {
        {0, {restored, done}, true},
        {0, {restored, done, {"CPF3782", "escape", 40, 15}}, false},
        {0, {restored}, false},
        {1024, {{"CPF3773", "partial", 40, 15}, {"CPF3723", "x", 20, 2}}, true},
        {1024, {{"CPF3773", "partial", 40, 4}, {"CPF3723", "x", 20, 2}}, false},
        {0, {done, {"CPF3281", "info", 10, 4}}, true},
        {0, {done, {"CPF3281", "info", 20, 4}}, false},
        {0, {done, {"CPF3291", "info", 10, 2}}, false},
        {0, {{"CPF370B", "lib", 30, 2}, {"CPF3848", "x", 30, 2}, {"CPF3292", "x", 30, 2}, {"CPF3851", "x", 30, 2}}, true},
        {0, {done, {"CPF3999", "ignored", 0, 2}}, true},
        {0, {done, {"CPF38", "short", 10, 2}}, false},
        {2, {done}, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(restore_messages_complete({cases[i].return_code, cases[i].messages}), cases[i].complete);
    }
}

TEST(TransferNative, PartitionIdentities) {
    const auto parsed = native::endpoint_partition_identity("  S1234567/12 \n");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, (native::PartitionIdentity{"S1234567", 12}));
    EXPECT_EQ(native::endpoint_partition_identity("AB-12/4294967295")->partition, 4294967295u);
    for (const std::string text : {"S1234567/", "/12", "S12/3/4", "S 12/3", "S12", "S12/-1", ""}) {
        SCOPED_TRACE(text);
        const auto refused = native::endpoint_partition_identity(text);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().display(), "copy endpoint partition identity is unavailable");
        EXPECT_EQ(refused.error().category(), ErrorCategory::Data);
    }
    EXPECT_EQ(native::endpoint_partition_identity("S1/4294967296").error().display(),
              "invalid copy endpoint partition number");
    EXPECT_EQ(native::endpoint_partition_identity("S1/\xFF").error().display(),
              "invalid copy endpoint partition identity");
}

// The test's own digest: OpenSSL's one-shot form.
std::string one_shot_sha256(const std::vector<std::uint8_t>& bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), out, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        static constexpr char kDigits[] = "0123456789abcdef";
        hex.push_back(kDigits[out[i] >> 4]);
        hex.push_back(kDigits[out[i] & 0xF]);
    }
    return hex;
}

TEST(TransferDigest, BlocksHashedBehindTheReaderGiveTheDigestOfAllTheirBytesInOrder) {
    for (const std::vector<std::size_t>& sizes :
         {std::vector<std::size_t>{},
          {0},
          {1},
          {528, 0, 1048576, 3},
          {65536, 65536, 65536, 65536, 17},
          // small blocks gathered across batch boundaries, more batches than may wait
          std::vector<std::size_t>(300, 32768),
          {1048575, 2, 1048576, 1048577, 5, 3145728}}) {
        std::vector<std::uint8_t> all;
        stream::PipelinedSha256 digest;
        std::uint8_t next = 1;
        for (const auto size : sizes) {
            std::vector<std::uint8_t> block(size);
            for (auto& b : block) b = next = static_cast<std::uint8_t>(next * 31 + 7);
            all.insert(all.end(), block.begin(), block.end());
            digest.add(std::move(block));
        }
        EXPECT_EQ(digest.finish(), one_shot_sha256(all)) << sizes.size() << " blocks";
    }
    // Dropped with a block still waiting: no hang, nothing leaks.
    stream::PipelinedSha256 dropped;
    dropped.add(std::vector<std::uint8_t>(4 << 20, 0x5A));
}


// Bytes handed over as a reader does it: chunks of `chunk` bytes appended to
// the digest's buffers, each handed over once it holds a batch.
template <class Digest>
void read_through(Digest& digest, const std::vector<std::uint8_t>& bytes, std::size_t chunk) {
    auto buffer = digest.buffer();
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        const std::size_t n = std::min(chunk, bytes.size() - at);
        buffer.append(std::span(bytes).subspan(at, n));
        digest.pass(buffer);
    }
    digest.add(std::move(buffer));
}

std::vector<std::uint8_t> patterned(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t x = 12345;
    // Through the pointer: the vector's iterators are calls of their own in
    // this -O0 build, and the tests make tens of mebibytes so.
    std::uint8_t* const out = bytes.data();
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
    return bytes;
}

TEST(TransferDigest, ASecondReadIsProvenTheSameSegmentBySegment) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    const std::size_t size = 3 * kMiB + 528 * 3;
    const auto first = patterned(size);
    struct Case {
        std::string name;
        std::uint64_t expected_size;  // sets the segment length (1 MiB, or 2 MiB for 8 GiB)
        std::size_t first_chunk, second_chunk;
        std::function<void(std::vector<std::uint8_t>&)> change;
        bool same;
    };
    const auto flip = [](std::size_t at) { return [at](std::vector<std::uint8_t>& b) { b[at] ^= 0x01; }; };
    const std::vector<Case> cases = {
        {"the same bytes, read in other chunks", size, 32768, 1000, nullptr, true},
        {"the same bytes, 2 MiB segments", 8ull << 30, kMiB, 7, nullptr, true},
        {"a byte changed in the first segment", size, 32768, 32768, flip(5), false},
        {"a byte changed at a segment's last byte", size, kMiB, kMiB, flip(kMiB - 1), false},
        {"a byte changed in the short last segment", 8ull << 30, 32768, 65536, flip(size - 1), false},
        {"one byte short", size, 32768, 32768, [](auto& b) { b.pop_back(); }, false},
        {"one byte more", size, 32768, 32768, [](auto& b) { b.push_back(0); }, false},
        {"nothing", size, 32768, 32768, [](auto& b) { b.clear(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stream::ArchiveProof proof;
        stream::PipelinedSha256 digest(proof, c.expected_size);
        read_through(digest, first, c.first_chunk);
        // Recording the proof leaves the digest what it is.
        EXPECT_EQ(digest.finish(), one_shot_sha256(first));
        EXPECT_TRUE(proof.covers(size));
        auto second = first;
        if (c.change) c.change(second);
        stream::SegmentCheck check(proof);
        read_through(check, second, c.second_chunk);
        EXPECT_EQ(check.finish(), c.same);
        // The same check block by block on the reader's thread.
        stream::InlineSegmentCheck inline_check(proof);
        for (std::size_t at = 0; at < second.size(); at += c.second_chunk)
            inline_check.update(std::span(second).subspan(at, std::min(c.second_chunk, second.size() - at)));
        EXPECT_EQ(inline_check.finish(), c.same);
        // Split between the reader and the threads as the replies come: all
        // on the reader, the reader and then runs on the threads, or each
        // segment's choice flipping.
        for (const int waiting : {0, 1, 2}) {
            SCOPED_TRACE(waiting);
            stream::SplitSegmentCheck split(proof, static_cast<std::uint32_t>(c.second_chunk));
            std::size_t block = 0;
            for (std::size_t at = 0; at < second.size(); at += c.second_chunk, ++block) {
                auto& into = split.buffer();
                split.hash_waiting();
                into.append(std::span(second).subspan(at, std::min(c.second_chunk, second.size() - at)));
                split.received(waiting == 1 || (waiting == 2 && block % 2 == 0));
            }
            EXPECT_EQ(split.finish(), c.same);
        }
    }
    // A proof nothing was recorded in proves nothing, not even no bytes,
    // whether the check expects the bytes it gets or none.
    const stream::ArchiveProof empty;
    stream::SegmentCheck check(empty);
    EXPECT_FALSE(check.finish());
    stream::SegmentCheck sized(empty, first.size());
    read_through(sized, first, 32768);
    EXPECT_FALSE(sized.finish());
    stream::InlineSegmentCheck inline_check(empty);
    inline_check.update(first);
    EXPECT_FALSE(inline_check.finish());
    stream::SplitSegmentCheck split(empty, 32768);
    split.buffer().append(first);
    split.received(true);
    EXPECT_FALSE(split.finish());
}

// A reader's buffer receives into room() past what it was made for: it grows
// keeping every byte before, and one moved from (handed over) has no room
// left to receive into.
TEST(TransferDigest, ABufferKeepsItsBytesAsItGrowsAndOneHandedOverIsEmpty) {
    const auto bytes = patterned(5000);
    for (const std::size_t made_for : {std::size_t{0}, std::size_t{1}, std::size_t{4096}}) {
        SCOPED_TRACE(made_for);
        stream::ChunkBuffer buffer(made_for);
        for (std::size_t at = 0; at < bytes.size(); at += 700) {
            const std::size_t n = std::min<std::size_t>(700, bytes.size() - at);
            const auto room = buffer.room(n);
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), n, room.begin());
            buffer.grow(n);
        }
        EXPECT_TRUE(std::ranges::equal(buffer.data(), bytes));
        EXPECT_GE(buffer.capacity(), bytes.size());
        stream::ChunkBuffer taken = std::move(buffer);
        EXPECT_TRUE(std::ranges::equal(taken.data(), bytes));
        EXPECT_TRUE(buffer.empty());  // NOLINT(bugprone-use-after-move)
        EXPECT_EQ(buffer.capacity(), 0u);
    }
    EXPECT_TRUE(std::ranges::equal(stream::ChunkBuffer(std::span(bytes)).data(), bytes));
}

// More segments than the checking lanes' queues hold, handed over as fast as
// the reader can: the reader waits for room and for the lanes to finish, and
// a wake-up lost on either side would hang the check or end it early.
TEST(TransferDigest, ACheckOfMoreSegmentsThanMayWaitEndsWithEverySegmentChecked) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    const auto first = patterned(24 * kMiB + 528);
    stream::ArchiveProof proof;
    stream::PipelinedSha256 digest(proof, first.size());
    read_through(digest, first, kMiB);
    ASSERT_EQ(digest.finish(), one_shot_sha256(first));
    for (const std::size_t changed : {std::size_t{0}, 23 * kMiB + 5, first.size() - 1}) {
        SCOPED_TRACE(changed);
        for (const bool change : {false, true}) {
            auto second = first;
            if (change) second[changed] ^= 0x80;
            stream::SegmentCheck check(proof);
            read_through(check, second, kMiB);
            EXPECT_EQ(check.finish(), !change);
        }
    }
}

// A verify read may start while the download's digest still records the
// proof: each check waits for the states of its segments as they are
// recorded, whichever comes first, and proves what a check of a finished
// proof proves. Here every verify byte is handed over before the digest has
// any (the check faster than the digest), or after the digest finished.
TEST(TransferDigest, ACheckWaitsForStatesTheDigestRecordsLater) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    const auto first = patterned(3 * kMiB + 528);  // three segments and a short one
    struct Case {
        std::string name;
        std::size_t changed;  // the byte changed in the second read, or none
        std::size_t second_size;
        bool check_first;  // the check's bytes handed over before the digest's
    };
    const std::vector<Case> cases = {
        {"unchanged, checked before it is recorded", SIZE_MAX, first.size(), true},
        {"unchanged, checked once it is recorded", SIZE_MAX, first.size(), false},
        {"a byte changed in the first segment", 5, first.size(), true},
        {"a byte changed in the short last segment", first.size() - 1, first.size(), true},
        {"a segment short", SIZE_MAX, first.size() - 528, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto second = first;
        second.resize(c.second_size);
        if (c.changed != SIZE_MAX) second[c.changed] ^= 0x08;
        const bool same = c.changed == SIZE_MAX && c.second_size == first.size();
        stream::ArchiveProof proof;
        stream::PipelinedSha256 digest(proof, first.size(), 64);
        // Laid out for the size the verify read expects, as the download's.
        stream::SegmentCheck check(proof, first.size());
        if (c.check_first) read_through(check, second, kMiB);
        read_through(digest, first, 32768);
        digest.finish_behind();
        if (!c.check_first) {
            EXPECT_EQ(digest.finish(), one_shot_sha256(first));
            read_through(check, second, kMiB);
        }
        EXPECT_EQ(check.finish(), same);
        EXPECT_EQ(digest.finish(), one_shot_sha256(first));
        EXPECT_TRUE(proof.covers(first.size()));
        // On the reader's own thread, the digest recording on its thread
        // meanwhile.
        stream::ArchiveProof again;
        stream::PipelinedSha256 recording(again, first.size(), 64);
        std::optional<bool> inline_same;
        std::thread reader([&] {
            stream::InlineSegmentCheck inline_check(again, first.size());
            for (std::size_t at = 0; at < second.size(); at += 32768)
                inline_check.update(std::span(second).subspan(at, std::min<std::size_t>(32768, second.size() - at)));
            inline_same = inline_check.finish();
        });
        read_through(recording, first, kMiB);
        recording.finish_behind();
        reader.join();
        EXPECT_EQ(inline_same, same);
        EXPECT_EQ(recording.finish(), one_shot_sha256(first));
    }
}

// A digest dropped before it finished (a download that failed or was
// cancelled) abandons its proof: a check waiting for one of its states ends
// as differing instead of waiting for ever; a check dropped while it waits
// ends at once too.
TEST(TransferDigest, ADroppedRecordingEndsTheChecksWaitingForIt) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    const auto bytes = patterned(4 * kMiB);
    for (const std::size_t recorded : {std::size_t{0}, 2 * kMiB + 100}) {
        SCOPED_TRACE(recorded);
        stream::ArchiveProof proof;
        std::optional<stream::PipelinedSha256> digest(std::in_place, proof, bytes.size(), 64);
        stream::SegmentCheck check(proof, bytes.size());
        read_through(check, bytes, kMiB);
        std::optional<bool> inline_same;
        std::thread reader([&] {
            stream::InlineSegmentCheck inline_check(proof, bytes.size());
            inline_check.update(bytes);
            inline_same = inline_check.finish();
        });
        if (recorded != 0) {
            std::vector<std::uint8_t> part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(recorded));
            read_through(*digest, part, kMiB);
        }
        digest.reset();
        EXPECT_FALSE(check.finish());
        reader.join();
        EXPECT_EQ(inline_same, false);
        EXPECT_FALSE(proof.covers(bytes.size()));
    }
    // The recording goes on, but the check waiting for it is dropped.
    stream::ArchiveProof proof;
    stream::PipelinedSha256 digest(proof, bytes.size());
    {
        stream::SegmentCheck check(proof, bytes.size());
        read_through(check, bytes, kMiB);
    }
    read_through(digest, bytes, kMiB);
    EXPECT_EQ(digest.finish(), one_shot_sha256(bytes));
    EXPECT_TRUE(proof.covers(bytes.size()));
}

// The time a split's blocks take as the test has it: `reader` for a block
// the reader hashes (received into a buffer of one chunk), `threads` for one
// received for the threads (a larger buffer).
struct BlockTimes {
    std::chrono::microseconds reader{0}, threads{0};
    std::chrono::steady_clock::time_point now{};
    std::chrono::steady_clock::time_point after(const stream::ChunkBuffer& into, std::size_t chunk) {
        return now += into.capacity() > chunk ? threads : reader;
    }
};

TEST(TransferDigest, ASplitCheckFindsAChangeWhereverEachSegmentWasChecked) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    constexpr std::size_t kChunk = 32768;
    const auto first = patterned(12 * kMiB + 528);
    stream::ArchiveProof proof;
    stream::PipelinedSha256 digest(proof, first.size());
    read_through(digest, first, kChunk);
    ASSERT_EQ(digest.finish(), one_shot_sha256(first));
    // Every reply found waiting, the threads' blocks taking half the
    // reader's time: segments 0-3 on the reader, 4-7 on the threads, 8 and 9
    // on the reader again, 10 to the end on the threads.
    struct Case {
        std::string name;
        std::size_t changed;  // the byte changed, or none
        bool waiting;
    };
    const std::vector<Case> cases = {
        {"unchanged, every reply waiting", SIZE_MAX, true},
        {"unchanged, no reply waiting", SIZE_MAX, false},
        {"a byte of the first segment (the reader's)", 7, true},
        {"a byte of the third (the reader's)", 2 * kMiB + 100, true},
        {"a byte of the fifth (the threads')", 4 * kMiB + 100, true},
        {"a byte of the sixth (the threads')", 5 * kMiB + 4096, true},
        {"a byte of the ninth (the reader's again)", 8 * kMiB + 4096, true},
        {"the last byte (the threads')", 12 * kMiB + 527, true},
        {"the last byte (the reader's)", 12 * kMiB + 527, false},
    };
    // Chunks that do not end where segments do stay on the reader (96 KiB
    // chunks meet a boundary every 3 MiB: a segment for the threads would
    // be received into one buffer until the next).
    {
        constexpr std::size_t kOdd = 98304;
        stream::SplitSegmentCheck split(proof, kOdd);
        for (std::size_t at = 0; at < first.size(); at += kOdd) {
            auto& into = split.buffer();
            split.hash_waiting();
            into.append(std::span(first).subspan(at, std::min(kOdd, first.size() - at)));
            EXPECT_LE(into.capacity(), kOdd);
            split.received(true);
        }
        EXPECT_TRUE(split.finish());
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto second = first;
        if (c.changed != SIZE_MAX) second[c.changed] ^= 0x80;
        stream::SplitSegmentCheck split(proof, kChunk);
        BlockTimes times{std::chrono::microseconds(40), std::chrono::microseconds(20)};
        for (std::size_t at = 0; at < second.size(); at += kChunk) {
            auto& into = split.buffer();
            split.hash_waiting();
            into.append(std::span(second).subspan(at, std::min(kChunk, second.size() - at)));
            split.received(c.waiting, times.after(into, kChunk));
        }
        EXPECT_EQ(split.finish(), c.changed == SIZE_MAX);
    }
}

// The download's digest split between the reader and its hashing thread: one
// running digest handed over at segment ends must give the SHA-256 of every
// byte in order, whichever side hashed each segment, and a byte changed in a
// segment of either side, or at a hand-over, must change it. The proof it
// records must check the same bytes and refuse a changed one.
TEST(TransferDigest, ASplitDigestIsTheWholeDigestWhereverEachSegmentWasHashed) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    constexpr std::size_t size = 12 * kMiB + 528;
    struct Pattern {
        std::string name;
        std::uint64_t expected_size;  // sets the segment length (1 MiB, or 2 MiB for 8 GiB)
        std::size_t chunk;
        std::function<bool(std::size_t)> waiting;  // by block
        BlockTimes times;
        std::size_t thread_segments;
        std::size_t stream = size;
    };
    using std::chrono::microseconds;
    const auto always = [](std::size_t) { return true; };
    const BlockTimes faster{microseconds(40), microseconds(20)};
    const BlockTimes slower{microseconds(20), microseconds(40)};
    // Every reply found waiting, the thread's blocks taking half the
    // reader's time: segments 0-3 on the reader, 4-7 on the thread, 8 and 9
    // on the reader again, 10 to the end on the thread (the short last one
    // taken back by finish()). The thread slower, or no time passing: 4-7 on
    // the thread, the rest on the reader.
    const std::vector<Pattern> patterns = {
        {"every reply waiting, the thread faster", size, 32768, always, faster, 6},
        {"every reply waiting, the thread slower", size, 32768, always, slower, 4},
        {"every reply waiting, no time passing", size, 32768, always, {}, 4},
        {"no reply waiting", size, 32768, [](std::size_t) { return false; }, faster, 0},
        {"waiting in every other segment", size, 65536, [](std::size_t b) { return (b / 16) % 2 == 0; }, faster, 5},
        {"every reply waiting, 2 MiB segments", 8ull << 30, 32768, always, faster, 2},
        {"chunks that do not end where segments do", size, 98304, always, faster, 0},
        {"one short segment", 528 * 7, 528, always, faster, 0, 528 * 7},
    };
    const auto original = patterned(size);
    // The expected digests, by stream length and by changed place: the
    // patterns change the same bytes at the same places, and hashing the
    // copy anew for each was a third of the test's hashing.
    std::map<std::size_t, std::string> whole_digests, changed_digests;
    const auto digest_of = [](const Pattern& p, const std::vector<std::uint8_t>& bytes,
                              stream::ArchiveProof* proof) {
        std::optional<stream::SplitSha256> split;
        if (proof) split.emplace(*proof, static_cast<std::uint32_t>(p.chunk), p.expected_size);
        else split.emplace(static_cast<std::uint32_t>(p.chunk), p.expected_size);
        BlockTimes times = p.times;
        std::size_t block = 0;
        for (std::size_t at = 0; at < bytes.size(); at += p.chunk, ++block) {
            auto& into = split->buffer();
            split->hash_waiting();  // the next request is out
            EXPECT_LE(into.size() + p.chunk, into.capacity());  // received in place, never grown
            into.append(std::span(bytes).subspan(at, std::min(p.chunk, bytes.size() - at)));
            split->received(p.waiting(block), times.after(into, p.chunk));
        }
        split->hash_waiting();  // the probe past the end
        const auto threads = split->thread_segments();
        if (!proof) return std::pair(split->finish(), threads);
        // Finished behind the reader, as a download the verify read follows
        // at once: a check started now waits for the proof to be final.
        split->finish_behind();
        stream::SegmentCheck early(*proof, bytes.size());
        read_through(early, bytes, 32768);
        EXPECT_TRUE(early.finish());
        return std::pair(split->finish(), threads);
    };
    for (const auto& p : patterns) {
        SCOPED_TRACE(p.name);
        const std::size_t n = p.stream;
        const std::vector<std::uint8_t> bytes(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(n));
        stream::ArchiveProof proof;
        const auto [whole, threads] = digest_of(p, bytes, &proof);
        if (!whole_digests.contains(n)) whole_digests[n] = one_shot_sha256(bytes);
        EXPECT_EQ(whole, whole_digests[n]);
        EXPECT_EQ(threads, p.thread_segments);
        EXPECT_EQ(digest_of(p, bytes, nullptr).first, whole);  // recording the proof changes nothing
        // The recorded proof checks the same bytes on the checking threads.
        ASSERT_TRUE(proof.covers(n));
        stream::SegmentCheck check(proof);
        read_through(check, bytes, 32768);
        EXPECT_TRUE(check.finish());
        if (n != size) continue;
        // In the reader's first segments, at the hand-over to the thread
        // (the reader's last block goes into the digest first), in the
        // thread's run, at the hand-back and in the last, short segment.
        const std::size_t seg = p.expected_size == size ? kMiB : 2 * kMiB;
        // One copy, its byte changed at each place and changed back after.
        auto changed = bytes;
        for (const std::size_t at : {std::size_t{7}, seg - 1, 4 * seg - 1, 4 * seg, 5 * seg + 100, 8 * seg - 1,
                                     8 * seg, 9 * seg + 4096, 10 * seg, size - 1}) {
            if (at >= n) continue;
            SCOPED_TRACE(at);
            changed[at] ^= 0x40;
            const auto digest = digest_of(p, changed, nullptr).first;
            EXPECT_NE(digest, whole);
            if (!changed_digests.contains(at)) changed_digests[at] = one_shot_sha256(changed);
            EXPECT_EQ(digest, changed_digests[at]);
            stream::SegmentCheck against(proof);
            read_through(against, changed, 32768);
            EXPECT_FALSE(against.finish());
            changed[at] ^= 0x40;
        }
    }
    // Dropped while the thread holds the digest: no hang, nothing leaks.
    stream::SplitSha256 dropped(32768, size);
    for (std::size_t at = 0; at < 6 * kMiB; at += 32768) {
        auto& into = dropped.buffer();
        dropped.hash_waiting();
        into.append(std::span(original).subspan(at, 32768));
        dropped.received(true);
    }
    EXPECT_GT(dropped.thread_segments(), 0u);
}

// The answers of a stand-in for the idle-processor probe, in turn (then no),
// and how often it was asked.
std::vector<bool> idle_processor_answers;
std::size_t idle_processor_asked = 0;
bool scripted_idle_processor() {
    const std::size_t ask = idle_processor_asked++;
    return ask < idle_processor_answers.size() && idle_processor_answers[ask];
}

// A trial run on the hashing threads starts only once a processor is idle
// to run it: asked at the end of each of the reader's stays, the reader
// keeps hashing while the answer is no. Whatever the answers, the digest is
// the whole SHA-256 and the proof and the split check refuse a byte changed
// in any segment.
TEST(TransferDigest, TrialRunsOnTheThreadsWaitForAnIdleProcessor) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    constexpr std::size_t kChunk = 32768;
    constexpr std::size_t size = 12 * kMiB + 528;  // 12 segments and a short one
    using std::chrono::microseconds;
    // Every reply found waiting, the threads' blocks taking half the
    // reader's time (a trial wins): asked after the reader's 4th segment,
    // again after every 4 more while the answer is no, and after the stay
    // of 2 that follows a run.
    struct Case {
        std::string name;
        std::vector<bool> answers;
        std::size_t asked;            // by the digest
        std::size_t thread_segments;  // ended on the digest's thread
    };
    const std::vector<Case> cases = {
        {"never idle", {}, 3, 0},
        {"always idle", {true, true, true, true}, 2, 6},  // segments 4-7 and 10-11
        {"idle only at the first ask", {true}, 3, 4},     // segments 4-7
        {"idle at the second ask", {false, true}, 2, 4},  // segments 8-11
        // Only the short last segment on the thread, taken back by finish().
        {"idle at the third ask", {false, false, true}, 3, 0},
    };
    const auto bytes = patterned(size);
    // The expected digests, hashed once for all the cases: the whole stream,
    // then with the byte changed in each segment.
    const auto whole_digest = one_shot_sha256(bytes);
    std::vector<std::string> changed_digests;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto digest_of = [&](const std::vector<std::uint8_t>& in, stream::ArchiveProof* proof) {
            idle_processor_answers = c.answers;
            idle_processor_asked = 0;
            std::optional<stream::SplitSha256> split;
            if (proof) split.emplace(*proof, kChunk, size, scripted_idle_processor);
            else split.emplace(kChunk, size, scripted_idle_processor);
            BlockTimes times{microseconds(40), microseconds(20)};
            for (std::size_t at = 0; at < in.size(); at += kChunk) {
                auto& into = split->buffer();
                split->hash_waiting();
                into.append(std::span(in).subspan(at, std::min(kChunk, in.size() - at)));
                split->received(true, times.after(into, kChunk));
            }
            split->hash_waiting();
            const auto threads = split->thread_segments();
            return std::pair(split->finish(), threads);
        };
        const auto check_of = [&](const std::vector<std::uint8_t>& in, const stream::ArchiveProof& proof) {
            idle_processor_answers = c.answers;
            idle_processor_asked = 0;
            stream::SplitSegmentCheck split(proof, kChunk, scripted_idle_processor);
            BlockTimes times{microseconds(40), microseconds(20)};
            for (std::size_t at = 0; at < in.size(); at += kChunk) {
                auto& into = split.buffer();
                split.hash_waiting();
                into.append(std::span(in).subspan(at, std::min(kChunk, in.size() - at)));
                split.received(true, times.after(into, kChunk));
            }
            return split.finish();
        };
        stream::ArchiveProof proof;
        const auto [whole, threads] = digest_of(bytes, &proof);
        EXPECT_EQ(whole, whole_digest);
        EXPECT_EQ(threads, c.thread_segments);
        EXPECT_EQ(idle_processor_asked, c.asked);
        ASSERT_TRUE(proof.covers(size));
        EXPECT_TRUE(check_of(bytes, proof));
        EXPECT_EQ(idle_processor_asked, c.asked);  // the check's pace asks alike
        // One copy, its byte changed in each segment and changed back after.
        auto changed = bytes;
        for (std::size_t segment = 0; segment <= size / kMiB; ++segment) {
            const std::size_t at = std::min(segment * kMiB + 4099, size - 1);
            SCOPED_TRACE(at);
            changed[at] ^= 0x10;
            if (changed_digests.size() == segment) changed_digests.push_back(one_shot_sha256(changed));
            EXPECT_EQ(digest_of(changed, nullptr).first, changed_digests[segment]);
            EXPECT_FALSE(check_of(changed, proof));
            changed[at] ^= 0x10;
        }
    }
}

TEST(TransferDigest, RunnableThreadsAreReadFromTheLoadLine) {
    const std::vector<std::pair<std::string_view, std::optional<std::size_t>>> cases = {
        {"0.52 0.58 0.59 3/467 1234\n", 3},
        {"12.31 8.25 5.91 14/1320 99", 14},
        {"0.00 0.00 0.00 1/80", 1},
        {"0.52 0.58 0.59 /467 1234", std::nullopt},
        {"0.52 0.58 0.59 3 1234", std::nullopt},
        {"0.52 0.58 0.59 x3/467 1234", std::nullopt},
        {"0.52 0.58 0.59 3x/467 1234", std::nullopt},
        {"0.52 0.58 3/467", std::nullopt},
        {"0.52 0.58 0.59 99999999999999999999999/467 1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [line, runnable] : cases) EXPECT_EQ(stream::digest_detail::runnable_threads(line), runnable) << line;
}

}  // namespace
