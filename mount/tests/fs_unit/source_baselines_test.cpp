/*
 * Checks the table that remembers, for each process and path, which version of a source the
 * process last worked from. A process's first read sets the baseline, and later reads leave it
 * alone until a refused write or a stale report marks the key; a write-back moves it directly.
 * stale_source_marker compares the baseline with the host's current stamp and numbers each newly
 * seen difference. Baselines, marks, reported versions and the counter share one lock and one
 * bound, and going past the bound empties all but the counter.
 */
#include "mount/src/filesystem/source_baselines.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace source_baselines_test {
namespace {

namespace fs = voduzo::filesystem;
using fs::cache::ContentStamp;

// The three stamps differ in every field, so no two of them compare equal.
const ContentStamp kFirst{std::vector<std::uint8_t>{1}, 100, 1};
const ContentStamp kSecond{std::vector<std::uint8_t>{2}, 200, 2};
const ContentStamp kThird{std::vector<std::uint8_t>{3}, 300, 3};
constexpr std::string_view kMember = "/QSYS/LIB/QRPGLESRC/HELLO.rpgle";

// A failed lookup is recorded as a test failure before it becomes nullopt, so it can't pass for a
// missing baseline where a test expects none.
std::optional<ContentStamp> baseline(fs::SourceBaselineTable& table, std::uint32_t process, std::string_view path) {
    auto found = fs::source_baseline_for_process(table, process, path);
    EXPECT_TRUE(found);
    return found ? *found : std::nullopt;
}

// Only a to z are raised. The UTF-8 bytes of an accented letter stay as they are, so its lower and
// upper case forms give different keys.
TEST(SourceBaselines, PathKeyFoldsSeparatorsAndAsciiCaseOnly) {
    EXPECT_EQ(fs::operations::path_key("\\qsys\\Lib/src/a.rpgle"), "/QSYS/LIB/SRC/A.RPGLE");
    EXPECT_EQ(fs::operations::path_key("/d\xC3\xA9j\xC3\xA0"), "/D\xC3\xA9J\xC3\xA0");
}

TEST(SourceBaselines, FirstReadWinsUntilTheKeyIsMarked) {
    fs::SourceBaselineTable table;
    ASSERT_TRUE(fs::retain_source_read_baseline(table, 7, kMember, kFirst));
    // The call succeeds but changes nothing, because the key already has a baseline and no mark.
    ASSERT_TRUE(fs::retain_source_read_baseline(table, 7, kMember, kSecond));
    EXPECT_EQ(baseline(table, 7, kMember), kFirst);
    // Another spelling of the path is the same key.
    EXPECT_EQ(baseline(table, 7, "\\qsys\\lib\\qrpglesrc\\hello.RPGLE"), kFirst);
    // Baselines belong to one process: process 8 sees nothing of what process 7 read.
    EXPECT_EQ(baseline(table, 8, kMember), std::nullopt);

    // A refused write marks the key: the next read replaces the baseline once.
    ASSERT_TRUE(fs::mark_source_baseline_stale(table, 7, kMember));
    // Marking alone keeps the old baseline, which is replaced only when the next read arrives.
    EXPECT_EQ(baseline(table, 7, kMember), kFirst);
    ASSERT_TRUE(fs::retain_source_read_baseline(table, 7, kMember, kSecond));
    // The read before this one used up the mark, so kThird is ignored.
    ASSERT_TRUE(fs::retain_source_read_baseline(table, 7, kMember, kThird));
    EXPECT_EQ(baseline(table, 7, kMember), kSecond);

    // A write-back moves it and clears a mark.
    ASSERT_TRUE(fs::mark_source_baseline_stale(table, 7, kMember));
    ASSERT_TRUE(fs::advance_source_baseline(table, 7, kMember, kThird));
    // Had the mark outlived the write-back, this read would have put kFirst in place of kThird.
    ASSERT_TRUE(fs::retain_source_read_baseline(table, 7, kMember, kFirst));
    EXPECT_EQ(baseline(table, 7, kMember), kThird);
}

// Process 0 stands for an unknown process. The calls report success, so callers need no special
// case, but neither a baseline nor a mark is stored.
TEST(SourceBaselines, UnknownProcessNeverGetsOrFindsAnything) {
    fs::SourceBaselineTable table;
    ASSERT_TRUE(fs::retain_source_read_baseline(table, 0, kMember, kFirst));
    ASSERT_TRUE(fs::advance_source_baseline(table, 0, kMember, kFirst));
    ASSERT_TRUE(fs::mark_source_baseline_stale(table, 0, kMember));
    auto marker = fs::stale_source_marker(table, 0, kMember, kSecond);
    ASSERT_TRUE(marker);
    EXPECT_EQ(*marker, std::nullopt);
    auto locked = table.lock();
    ASSERT_TRUE(locked);
    EXPECT_TRUE((*locked)->baselines.empty());
    EXPECT_TRUE((*locked)->refresh_marks.empty());
}

TEST(SourceBaselines, ClearingMarksTakesThePathAndItsSubtreeButNoSibling) {
    fs::SourceBaselineTable table;
    // The last two paths begin with the same characters as "/lib/src" but are not below it, so the
    // match has to end at a separator.
    const std::string paths[] = {"/lib/src", "/lib/src/a.rpgle", "/lib/src2", "/lib/srcx/b"};
    for (std::uint32_t process : {1u, 2u})
        for (const auto& path : paths) ASSERT_TRUE(fs::mark_source_baseline_stale(table, process, path));
    // Takes no process, so the marks of both processes go. The different spelling shows that the
    // path is folded before the comparison.
    ASSERT_TRUE(fs::clear_source_baseline_marks(table, "\\LIB\\SRC"));
    auto locked = table.lock();
    ASSERT_TRUE(locked);
    const std::set<fs::BaselineKey> left = {{1, "/LIB/SRC2"}, {1, "/LIB/SRCX/B"}, {2, "/LIB/SRC2"}, {2, "/LIB/SRCX/B"}};
    EXPECT_EQ((*locked)->refresh_marks, left);
}

TEST(SourceBaselines, ANewKeyPastTheBoundEmptiesTheTableButKeepsTheMarkerCounter) {
    fs::SourceBaselineTable table;
    // Fills the table exactly to its bound, which must not reset it yet.
    for (std::size_t i = 0; i < fs::kMaxSourceBaselines; ++i)
        ASSERT_TRUE(fs::retain_source_read_baseline(table, 1, "/m/" + std::to_string(i), kFirst));
    // A stale report leaves a mark, reported metadata and a counter behind.
    auto marker = fs::stale_source_marker(table, 1, "/m/0", kSecond);
    ASSERT_TRUE(marker && *marker == 1u);
    // A key already held does not reset.
    ASSERT_TRUE(fs::retain_source_read_baseline(table, 1, "/m/5", kSecond));
    {
        auto locked = table.lock();
        ASSERT_TRUE(locked);
        EXPECT_EQ((*locked)->baselines.size(), fs::kMaxSourceBaselines);
    }
    // A new key in a full table: everything is emptied first and then this key is stored, which
    // leaves one baseline.
    ASSERT_TRUE(fs::retain_source_read_baseline(table, 2, "/new", kThird));
    {
        auto locked = table.lock();
        ASSERT_TRUE(locked);
        EXPECT_EQ((*locked)->baselines.size(), 1u);
        EXPECT_TRUE((*locked)->refresh_marks.empty());
        EXPECT_TRUE((*locked)->reported.empty());
    }
    EXPECT_EQ(baseline(table, 2, "/new"), kThird);
    // The reset dropped this baseline, and without one there would be nothing to compare and no
    // marker.
    ASSERT_TRUE(fs::retain_source_read_baseline(table, 1, "/m/0", kFirst));
    marker = fs::stale_source_marker(table, 1, "/m/0", kSecond);
    ASSERT_TRUE(marker);
    // 2 and not 1: the counter outlives the reset, so a marker already handed out is not used
    // again for a different state.
    EXPECT_EQ(*marker, 2u);
}

// Write-backs and refused writes add keys too, and meet the same bound: a
// build whose processes each write members grew the table without end.
TEST(SourceBaselines, WriteBacksAndRefusedWritesMeetTheBoundAsReadsDo) {
    using Add = std::function<bool(fs::SourceBaselineTable&, std::uint32_t, const std::string&)>;
    const struct {
        const char* what;
        Add add;
    } rows[] = {
        {"a write-back", [](auto& table, std::uint32_t process, const std::string& path) {
             return fs::advance_source_baseline(table, process, path, kSecond).has_value();
         }},
        {"a refused write", [](auto& table, std::uint32_t process, const std::string& path) {
             return fs::mark_source_baseline_stale(table, process, path).has_value();
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fs::SourceBaselineTable table;
        // The path stays the same and the process changes, as each pair is a key of its own.
        // Counting starts at 1 because process 0 stores nothing.
        for (std::uint32_t process = 1; process <= fs::kMaxSourceBaselines; ++process)
            ASSERT_TRUE(row.add(table, process, "/m"));
        // A write-back adds a baseline and a refused write adds a mark, so the sum fits both rows.
        // The lock is released on return, before the next call uses the table.
        const auto held = [&table] {
            auto locked = table.lock();
            return locked ? (*locked)->baselines.size() + (*locked)->refresh_marks.size() : 0;
        };
        EXPECT_EQ(held(), fs::kMaxSourceBaselines);
        ASSERT_TRUE(row.add(table, 1, "/m"));
        EXPECT_EQ(held(), fs::kMaxSourceBaselines) << "a key already held does not reset";
        // One process more than the bound. The table is emptied and holds just this key.
        ASSERT_TRUE(row.add(table, fs::kMaxSourceBaselines + 1, "/m"));
        EXPECT_EQ(held(), 1u);
    }
}

// The steps share one table and depend on their order. Asking again about kSecond repeats marker
// 1, while kThird gets 2. Going back to kFirst gives 3 although it equals the baseline, because
// the key is still marked and the version differs from the one last reported.
TEST(SourceBaselines, StaleMarkerHoldsPerVersionAndEndsWithTheNextRead) {
    fs::SourceBaselineTable table;
    ASSERT_TRUE(fs::retain_source_read_baseline(table, 100, kMember, kFirst));
    const struct {
        const char* name;
        std::uint32_t process;
        ContentStamp current;
        std::optional<std::uint64_t> marker;
    } steps[] = {
        {"unchanged", 100, kFirst, std::nullopt}, {"never read by this process", 200, kSecond, std::nullopt},
        {"changed on the host", 100, kSecond, 1}, {"asked again", 100, kSecond, 1},
        {"changed again", 100, kThird, 2},        {"changed back to the baseline, still marked", 100, kFirst, 3},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        auto marker = fs::stale_source_marker(table, step.process, kMember, step.current);
        ASSERT_TRUE(marker);
        EXPECT_EQ(*marker, step.marker);
    }
    // The next read replaces the baseline and the marker is gone.
    ASSERT_TRUE(fs::retain_source_read_baseline(table, 100, kMember, kThird));
    auto marker = fs::stale_source_marker(table, 100, kMember, kThird);
    ASSERT_TRUE(marker);
    EXPECT_EQ(*marker, std::nullopt);
}

}  // namespace
}  // namespace source_baselines_test
