// The table of range reads in progress: joining, publishing, abandoning and
// its bound.

#include "mount/src/filesystem/range_reads/in_flight.hpp"

#include <gtest/gtest.h>

namespace voduzo::filesystem::range_reads {
namespace {

// Reads the slot that the leader's result arrives in. The tests call it after the leader has
// published or been destroyed, so they expect a value to be there already.
SharedSlot value_of(const JoinedRead& joined) { return joined.receiver.borrow(); }

// `first` stays in scope for the whole test, which keeps its key registered. Each of the other
// keys differs from it in one field: a length of 11, a path in upper case or an offset of 1.
TEST(InFlightRangeReadsTest, OnlyAnEqualKeyJoins) {
    InFlightRangeReads table;
    auto first = join_or_register(table, {"/a", 0, 10});
    ASSERT_TRUE(std::holds_alternative<RangeReadLeader>(first));
    EXPECT_TRUE(std::holds_alternative<JoinedRead>(join_or_register(table, {"/a", 0, 10})));
    for (const RangeKey& other : {RangeKey{"/a", 0, 11}, RangeKey{"/A", 0, 10}, RangeKey{"/a", 1, 10}}) {
        auto join = join_or_register(table, other);
        EXPECT_TRUE(std::holds_alternative<RangeReadLeader>(join)) << other.path << other.offset << other.length;
    }
}

TEST(InFlightRangeReadsTest, PublishedBytesReachJoinedReadersAndTheKeyStartsAfresh) {
    InFlightRangeReads table;
    auto leader = join_or_register(table, {"/a", 0, 3});
    auto joined = std::get<JoinedRead>(join_or_register(table, {"/a", 0, 3}));
    publish_result(std::get<RangeReadLeader>(leader), Bytes{1, 2, 3});
    const auto value = value_of(joined);
    ASSERT_TRUE(value);
    EXPECT_EQ(*std::get<std::shared_ptr<const Bytes>>(*value), (Bytes{1, 2, 3}));
    // The leader object is still alive here, so it is publishing that takes the entry out of the
    // table, not the leader's destruction.
    EXPECT_EQ(table.size(), 0u);
    EXPECT_TRUE(std::holds_alternative<RangeReadLeader>(join_or_register(table, {"/a", 0, 3})));
}

TEST(InFlightRangeReadsTest, FailureAndAbandonReachJoinedReaders) {
    InFlightRangeReads table;
    {
        auto leader = join_or_register(table, {"/f", 0, 1});
        auto joined = std::get<JoinedRead>(join_or_register(table, {"/f", 0, 1}));
        publish_result(std::get<RangeReadLeader>(leader), std::unexpected(errors::STATUS_ACCESS_DENIED));
        EXPECT_EQ(std::get<NtStatus>(*value_of(joined)), errors::STATUS_ACCESS_DENIED);
    }
    // Declared outside the inner scope so that the joined reader outlives the leader.
    std::optional<JoinedRead> joined;
    {
        auto leader = join_or_register(table, {"/g", 0, 1});
        joined = std::get<JoinedRead>(join_or_register(table, {"/g", 0, 1}));
    }  // the leader is dropped before it published
    // A reader whose leader went away gets an error status instead of an empty slot.
    EXPECT_EQ(std::get<NtStatus>(*value_of(*joined)), errors::STATUS_UNEXPECTED_NETWORK_ERROR);
    EXPECT_EQ(table.size(), 0u);
}

TEST(InFlightRangeReadsTest, BeyondTheBoundReadsRunUntracked) {
    InFlightRangeReads table;
    // Holding the leaders keeps their entries in the table. Dropping one frees its key, and the
    // bound would never be reached.
    std::vector<RangeJoin> leaders;
    for (std::uint64_t i = 0; i < kMaxInFlight; ++i) leaders.push_back(join_or_register(table, {"/a", i, 1}));
    EXPECT_EQ(table.size(), kMaxInFlight);
    // The loop used offsets 0 to kMaxInFlight - 1, so this key is new. The second request is
    // untracked as well, since the first left nothing behind to join.
    EXPECT_TRUE(std::holds_alternative<UntrackedRead>(join_or_register(table, {"/a", kMaxInFlight, 1})));
    EXPECT_TRUE(std::holds_alternative<UntrackedRead>(join_or_register(table, {"/a", kMaxInFlight, 1})));
    // A full table still lets a reader join a key it already holds.
    EXPECT_TRUE(std::holds_alternative<JoinedRead>(join_or_register(table, {"/a", 0, 1})));
}

}  // namespace
}  // namespace voduzo::filesystem::range_reads
