// Random ids from the system (the UUIDs have their tests with the mount-SQL
// broker, their first user).

#include "base/random.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Random, HexIdsHaveTheirLengthCaseAndDiffer) {
    auto lower = base::random_hex(32);
    auto upper = base::random_hex(16, true);
    ASSERT_TRUE(lower && upper);
    EXPECT_EQ(lower->size(), 64u);
    EXPECT_EQ(lower->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(upper->size(), 32u);
    EXPECT_EQ(upper->find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_NE(*lower, *base::random_hex(32));
    EXPECT_EQ(base::random_hex(0), "");
}

}  // namespace
