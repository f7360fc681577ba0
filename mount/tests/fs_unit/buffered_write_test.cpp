// The bookkeeping of writes into an open entry's buffered text: where a
// request lands, how written ranges merge, when a rewrite is complete, and
// what a new version does to the handle.

#include "mount/src/filesystem/operations/write.hpp"
#include "mount/src/filesystem/source/write/buffered.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace buffered_write_test {
namespace {

namespace fs = voduzo::filesystem;
namespace volume = platform::volume;
using fs::WrittenRange;
using fs::source::write::add_written_range;
using fs::source::write::rewrite_complete;
using fs::source::write::write_into_buffer;

// Checks the write bookkeeping on plain values and hand-built OpenFileState objects, without a
// host or a session. The tests follow a write through its stages: effective_range turns a request
// into a range, add_written_range and rewrite_complete track how much of a rewrite has arrived,
// write_into_buffer changes the text and says whether to write back, and set_content_stamp settles
// the handle on a new version. Most of them run a table of named cases, and SCOPED_TRACE puts the
// name of the failing case into the message.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }
std::string text_of(const fs::cache::SharedBytes& shared) {
    return shared ? std::string(shared->begin(), shared->end()) : std::string("<none>");
}

TEST(WriteRange, FollowsTheSizeForAppendsAndPagingIo) {
    // Each case writes these four bytes, so a length below 4 in an expected range means the write
    // was cut short.
    const std::vector<std::uint8_t> four(4, 'x');
    const struct {
        const char* name;
        std::uint64_t size;
        std::uint64_t offset;
        bool to_end;
        bool constrained;
        // Start, length and end of the write. For size 10 and offset 8, a plain write gives {8, 4,
        // 12}, while a constrained one has room for 2 bytes and gives {8, 2, 10}. A constrained
        // write past the end keeps its offset as the start, {20, 0, 20}, and is not moved back to
        // the size.
        fs::operations::WriteRange expected;
    } cases[] = {
        {"inside", 10, 2, false, false, {2, 4, 6}},
        {"past the end extends", 10, 8, false, false, {8, 4, 12}},
        {"to end ignores the offset", 10, 2, true, false, {10, 4, 14}},
        {"constrained stops at the size", 10, 8, false, true, {8, 2, 10}},
        {"constrained inside writes all", 10, 2, false, true, {2, 4, 6}},
        {"constrained at the end writes nothing", 10, 10, false, true, {10, 0, 10}},
        {"constrained past the end writes nothing", 10, 20, false, true, {20, 0, 20}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        volume::WriteRequest request{
            .buffer = four, .offset = c.offset, .write_to_end_of_file = c.to_end, .constrained_io = c.constrained};
        auto range = fs::operations::effective_range(c.size, request);
        ASSERT_TRUE(range);
        EXPECT_EQ(*range, c.expected);
    }
    // Four bytes from UINT64_MAX - 2 would end beyond the 64-bit range and wrap round to 1. The
    // request must be refused, not turned into a range whose end lies before its start.
    volume::WriteRequest overflowing{.buffer = four, .offset = UINT64_MAX - 2};
    auto overflow = fs::operations::effective_range(0, overflowing);
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error(), fs::errors::STATUS_DISK_FULL);
}

TEST(WrittenRanges, StaySortedAndMergeWhatTouches) {
    const struct {
        const char* name;
        std::vector<WrittenRange> before;
        WrittenRange added;
        // Ranges are half-open, so {0, 4} and {4, 8} share no byte but leave no gap either, and
        // become {0, 8}. Adding {3, 7} to {0, 4} and {6, 8} overlaps both and joins all three into
        // one.
        std::vector<WrittenRange> expected;
    } cases[] = {
        {"first", {}, {0, 4}, {{0, 4}}},
        {"empty range not recorded", {{0, 4}}, {9, 9}, {{0, 4}}},
        {"gap kept apart", {{0, 4}}, {6, 8}, {{0, 4}, {6, 8}}},
        {"touching merges", {{0, 4}}, {4, 8}, {{0, 8}}},
        {"earlier sorts first", {{6, 8}}, {0, 2}, {{0, 2}, {6, 8}}},
        {"bridging closes the gap", {{0, 4}, {6, 8}}, {3, 7}, {{0, 8}}},
        {"inside changes nothing", {{0, 8}}, {2, 3}, {{0, 8}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // add_written_range edits the list in place, so it gets a copy of the constant case.
        auto ranges = c.before;
        add_written_range(ranges, c.added.start, c.added.end);
        EXPECT_EQ(ranges, c.expected);
    }
}

TEST(WrittenRanges, ARewriteIsCompleteWhenItCoversTheSizeFromZero) {
    const struct {
        const char* name;
        bool tracking;
        std::uint64_t size;
        std::vector<WrittenRange> ranges;
        // Without tracking the answer is true whatever the ranges say, and a size of 0 needs no
        // ranges. Otherwise each byte from 0 to the size must be covered: {0, 4} with {5, 10}
        // fails for size 10 because byte 4 was never written.
        bool complete;
    } cases[] = {
        {"not tracking", false, 10, {}, true},
        {"truncated to nothing", true, 0, {}, true},
        {"nothing written yet", true, 10, {}, false},
        {"covers", true, 10, {{0, 10}}, true},
        {"starts late", true, 10, {{1, 10}}, false},
        {"ends early", true, 10, {{0, 9}}, false},
        {"gap in between", true, 10, {{0, 4}, {5, 10}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::OpenFileState state;
        state.range_tracking = c.tracking;
        state.metadata.size = c.size;
        state.written_ranges = c.ranges;
        EXPECT_EQ(rewrite_complete(state), c.complete);
    }
}

TEST(BufferedText, WritesSpliceAndPadAndSayWhenToWriteBack) {
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    const struct {
        const char* name;
        std::string text;
        bool tracking;
        std::uint64_t start;
        std::string data;
        // A write that starts past the end fills the gap with spaces: "abc" with "X" at 5 gets two
        // of them and becomes "abc  X". An empty write there still pads, yet leaves the handle
        // neither dirty nor due for a write-back.
        std::string expected_text;
        bool dirty;
        // While a rewrite is tracked this stays false, even if one write covers the whole text.
        // The handle is only marked dirty.
        bool write_back;
    } cases[] = {
        {"overwrite inside", "hello world", false, 6, "there", "hello there", true, true},
        {"extend at the end", "abc", false, 3, "def", "abcdef", true, true},
        {"gap padded with spaces", "abc", false, 5, "X", "abc  X", true, true},
        {"empty write past the end still pads", "abc", false, 5, "", "abc  ", false, false},
        {"new text with a gap waits", "", true, 4, "tail", "    tail", true, false},
        {"new text from zero to the end waits for the flush", "", true, 0, "whole", "whole", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::OpenFileState state;
        state.metadata.buffered = true;
        state.metadata.size = c.text.size();
        state.range_tracking = c.tracking;
        auto shared = fs::cache::share_bytes(bytes(c.text));
        // The test keeps its own reference to the buffer so that it can look at the old text after
        // the write.
        state.buffered_content = shared;
        // The limit of 1 << 20 bytes is far above every case here, so it plays no part. The next
        // test covers it.
        auto written = write_into_buffer(state, c.start, bytes(c.data), 1 << 20, now);
        ASSERT_TRUE(written);
        EXPECT_EQ(text_of(state.buffered_content), c.expected_text);
        EXPECT_EQ(text_of(shared), c.text) << "the shared text is never changed in place";
        EXPECT_EQ(state.metadata.size, c.expected_text.size());
        EXPECT_EQ(state.dirty, c.dirty);
        EXPECT_EQ(written->write_back_now, c.write_back);
        EXPECT_EQ(state.metadata.modified_seconds, 0u) << "a buffered view keeps the host's time";
    }
}

TEST(BufferedText, TheMaximumSizeIsAHardEdge) {
    const auto now = std::chrono::system_clock::now();
    fs::OpenFileState state;
    state.metadata.buffered = true;
    state.buffered_content = fs::cache::share_bytes(bytes("abc"));
    // Three bytes plus two reach the maximum of 5 exactly, which is still allowed. One more byte
    // at 5 would make 6 and is refused.
    ASSERT_TRUE(write_into_buffer(state, 3, bytes("de"), 5, now));
    EXPECT_EQ(text_of(state.buffered_content), "abcde");
    auto over = write_into_buffer(state, 5, bytes("f"), 5, now);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), fs::errors::STATUS_DISK_FULL);
    // A refused write must leave text and size as they were, with no part of it applied.
    EXPECT_EQ(text_of(state.buffered_content), "abcde");
    EXPECT_EQ(state.metadata.size, 5u);
}

TEST(BufferedText, ANewVersionCleansTheHandleAndTakesTheHostsText) {
    for (const bool normalized : {false, true}) {
        SCOPED_TRACE(normalized ? "normalized by the host" : "stored as written");
        fs::OpenFileState state;
        state.metadata.buffered = true;
        state.buffered_content = fs::cache::share_bytes(bytes("\tx\n"));
        state.metadata.size = 3;
        // Flags and ranges all start out set, so the checks below prove that the new version
        // clears them.
        state.dirty = state.validated_for_write = state.range_tracking = true;
        state.written_ranges = {{0, 3}};
        fs::cache::ContentStamp stamp{bytes("1261217120000"), 1'700'000'001, 500};
        std::optional<std::string> host_text;
        if (normalized) host_text = "        x\n";
        // The return value tells whether the buffer was replaced, which happens only when the
        // host's text comes along with the stamp.
        const bool replaced = fs::source::write::set_content_stamp(state, 3, {stamp, host_text});
        EXPECT_EQ(replaced, normalized);
        EXPECT_EQ(text_of(state.buffered_content), normalized ? "        x\n" : "\tx\n");
        // The host's text is eight spaces, "x" and a line end, 10 bytes in all. The size must
        // follow that text even though the call passes 3.
        EXPECT_EQ(state.metadata.size, normalized ? 10u : 3u);
        EXPECT_FALSE(state.dirty || state.validated_for_write || state.range_tracking);
        EXPECT_TRUE(state.written_ranges.empty());
        EXPECT_EQ(state.content_stamp, stamp);
        // The stamp has to arrive in the metadata too. If only content_stamp changed, the two
        // would describe different versions of the same text.
        EXPECT_EQ(fs::cache::stamp_of(state.metadata), stamp);
    }
}

}  // namespace
}  // namespace buffered_write_test
