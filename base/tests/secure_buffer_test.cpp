#include "base/secure_buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

// Upstream allocator that checks, at the moment a block is returned, that
// every byte of it is zero, and records how many bytes it saw returned.
struct Stats {
    std::size_t blocks_freed = 0;
    std::size_t bytes_freed = 0;
    std::size_t dirty_blocks = 0;
};
Stats g_stats;

template <class T>
struct CheckingAllocator {
    using value_type = T;
    CheckingAllocator() = default;
    template <class U>
    CheckingAllocator(const CheckingAllocator<U>&) {}
    T* allocate(std::size_t n) {
        auto* p = static_cast<T*>(std::malloc(n * sizeof(T)));
        std::fill_n(reinterpret_cast<unsigned char*>(p), n * sizeof(T), 0xCD);  // visible garbage
        return p;
    }
    void deallocate(T* p, std::size_t n) {
        auto* bytes = reinterpret_cast<unsigned char*>(p);
        ++g_stats.blocks_freed;
        g_stats.bytes_freed += n * sizeof(T);
        if (!std::all_of(bytes, bytes + n * sizeof(T), [](unsigned char b) { return b == 0; })) ++g_stats.dirty_blocks;
        std::free(p);
    }
    friend bool operator==(const CheckingAllocator&, const CheckingAllocator&) { return true; }
};

using CheckedBuffer = base::BasicSecureBuffer<std::uint8_t, CheckingAllocator<std::uint8_t>>;
using CheckedString = base::BasicSecureBuffer<char, CheckingAllocator<char>>;

class SecureBufferWipe : public ::testing::Test {
protected:
    void SetUp() override { g_stats = {}; }
};

TEST_F(SecureBufferWipe, EveryReleasedBlockIsZeroOverItsWholeCapacity) {
    {
        CheckedBuffer buf;
        buf.reserve(4);
        for (int i = 0; i < 100; ++i) buf.push_back(static_cast<std::uint8_t>(0xA0 + i));  // several regrowths
        EXPECT_GE(g_stats.blocks_freed, 2u);
        buf.resize(10);  // shrink: tail wiped while the block stays
        EXPECT_TRUE(std::all_of(buf.data() + 10, buf.data() + 100, [](std::uint8_t b) { return b == 0; }));
    }
    EXPECT_GE(g_stats.blocks_freed, 3u);
    EXPECT_EQ(g_stats.dirty_blocks, 0u);
}

TEST_F(SecureBufferWipe, MovesAndReassignmentWipeTheOldValue) {
    {
        CheckedString a(std::string_view("password-one"));
        CheckedString b(std::string_view("password-two-longer"));
        CheckedString c(std::move(a));  // steals the block
        EXPECT_EQ(c.view(), "password-one");
        EXPECT_TRUE(a.empty());
        c = std::move(b);  // old block of c is freed
        EXPECT_EQ(c.view(), "password-two-longer");
        EXPECT_EQ(g_stats.blocks_freed, 1u);
        auto d = c.clone();
        EXPECT_EQ(d.view(), c.view());
        EXPECT_NE(d.data(), c.data());
    }
    EXPECT_EQ(g_stats.blocks_freed, 3u);
    EXPECT_EQ(g_stats.dirty_blocks, 0u);
}

TEST_F(SecureBufferWipe, ClearWipesContentsNow) {
    CheckedBuffer buf(std::span<const std::uint8_t>(std::vector<std::uint8_t>{9, 9, 9, 9}));
    const std::uint8_t* p = buf.data();
    buf.clear();
    EXPECT_TRUE(buf.empty());
    EXPECT_EQ(buf.data(), p);
    EXPECT_TRUE(std::all_of(p, p + 4, [](std::uint8_t b) { return b == 0; }));
}

TEST(SecureBuffer, BasicOperations) {
    base::SecureString s(std::string_view("abc"));
    // Room for all seven first: g++ 12 optimising across sources otherwise
    // warns of the push_back's write past a full block, a path it cannot take.
    s.reserve(8);
    s.append(std::string_view("def"));
    s.push_back('!');
    EXPECT_EQ(s.view(), "abcdef!");
    EXPECT_EQ(s.bytes().size(), 7u);
    base::SecureBuffer zeros(3);
    EXPECT_EQ(zeros.size(), 3u);
    EXPECT_EQ(zeros[2], 0);
    static_assert(!std::is_copy_constructible_v<base::SecureBuffer>);
    static_assert(std::is_nothrow_move_constructible_v<base::SecureBuffer>);
}

}  // namespace
