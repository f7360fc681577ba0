// The size a process is shown for a source member that changed on the host
// since the process read it.

#include "mount/src/filesystem/entry_refresh.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace voduzo::filesystem {
namespace {

constexpr std::string_view kMember = "/QSYS/DRVLIB/QRPGLESRC/HELLO.rpgle";

EntryMetadata member_at(std::uint64_t seconds, std::uint64_t size = 100) {
    return EntryMetadata{.change_token = std::vector<std::uint8_t>{'t', static_cast<std::uint8_t>(seconds)},
                         .size = size,
                         .modified_seconds = seconds,
                         .buffered = true};
}

std::uint64_t reported_size(SourceBaselineTable& table, std::uint32_t process_id, const EntryMetadata& metadata) {
    auto reported = refresh_entry_metadata(table, process_id, kMember, metadata);
    EXPECT_TRUE(reported);
    return reported ? reported->size : 0;
}

TEST(EntryRefresh, AProcessWhoseReadIsOutdatedSeesAMarkedSize) {
    SourceBaselineTable table;
    ASSERT_TRUE(retain_source_read_baseline(table, 100, kMember, cache::stamp_of(member_at(1))));

    // Unchanged since the read: the true size.
    EXPECT_EQ(reported_size(table, 100, member_at(1)), 100u);
    // Changed on the host: a raised size, the same on every query.
    const std::uint64_t first = reported_size(table, 100, member_at(2));
    EXPECT_GT(first, 100u);
    EXPECT_EQ(reported_size(table, 100, member_at(2)), first);
    // Changed again: another size.
    const std::uint64_t second = reported_size(table, 100, member_at(3));
    EXPECT_GT(second, 100u);
    EXPECT_NE(second, first);
    // Case and separators of the path do not matter to the table.
    auto other_spelling = refresh_entry_metadata(table, 100, "/qsys/drvlib/qrpglesrc/hello.RPGLE", member_at(3));
    ASSERT_TRUE(other_spelling);
    EXPECT_EQ(other_spelling->size, second);

    // A process that never read it, the unknown process, and entries that
    // are not buffered views see the true size.
    EXPECT_EQ(reported_size(table, 200, member_at(3)), 100u);
    EXPECT_EQ(reported_size(table, 0, member_at(3)), 100u);
    auto plain = member_at(3);
    plain.buffered = false;
    EXPECT_EQ(reported_size(table, 100, plain), 100u);

    // Reading it again ends the marking.
    ASSERT_TRUE(retain_source_read_baseline(table, 100, kMember, cache::stamp_of(member_at(3))));
    EXPECT_EQ(reported_size(table, 100, member_at(3)), 100u);
}

TEST(EntryRefresh, TheRaisedSizeSaturates) {
    SourceBaselineTable table;
    ASSERT_TRUE(retain_source_read_baseline(table, 7, kMember, cache::stamp_of(member_at(1))));
    constexpr auto kLargest = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(reported_size(table, 7, member_at(2, kLargest - 1)), kLargest);
}

TEST(EntryRefresh, AnUnusableTableFailsTheQuery) {
    SourceBaselineTable table;
    try {
        auto held = table.lock();
        throw std::runtime_error("failed holder");
    } catch (const std::runtime_error&) {
    }
    auto reported = refresh_entry_metadata(table, 100, kMember, member_at(1));
    ASSERT_FALSE(reported);
    EXPECT_EQ(reported.error(), errors::STATUS_UNEXPECTED_NETWORK_ERROR);
    // The unknown process never asks the table.
    EXPECT_TRUE(refresh_entry_metadata(table, 0, kMember, member_at(1)));
}

}  // namespace
}  // namespace voduzo::filesystem
