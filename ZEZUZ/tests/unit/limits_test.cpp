#include "ZEZUZ/src/limits/limits.hpp"

#include <gtest/gtest.h>

namespace {

using zezuz::limits::parse_max_file_size_mib;

TEST(FileSizeLimit, ParsesTheSetting) {
    const std::string range_error =
        "invalid ZEZUZ_MAX_FILE_SIZE_MIB: expected a positive integer from 1 to 4095 (within platform allocation "
        "limits)";
    EXPECT_EQ(*parse_max_file_size_mib(std::nullopt), 67108864u);
    struct Case {
        const char* value;
        std::uint64_t bytes;
    };
    for (const Case& c : {Case{"1", 1048576}, Case{" 4095 ", 4293918720ull}, Case{"+64", 67108864},
                          Case{"0064", 67108864}, Case{"000000000000000000000064", 67108864},
                          Case{"\xE3\x80\x80"
                               "8\t",
                               8388608}})
        EXPECT_EQ(parse_max_file_size_mib(c.value).value_or(0), c.bytes) << c.value;
    for (const char* bad : {"0", "4096", "-1", "64MiB", "", "+", "999999999999999999999", "+-1", "6 4"})
        EXPECT_EQ(parse_max_file_size_mib(bad).error(), range_error) << bad;
    EXPECT_EQ(parse_max_file_size_mib(std::string_view("\xFF"
                                                       "64",
                                                       3))
                  .error(),
              "invalid ZEZUZ_MAX_FILE_SIZE_MIB: expected a positive integer");
}

TEST(FileSizeLimit, ReadOnceFromTheEnvironment) {
    ::setenv("ZEZUZ_MAX_FILE_SIZE_MIB", "2", 1);
    const auto first = zezuz::limits::max_file_size_bytes();
    ::setenv("ZEZUZ_MAX_FILE_SIZE_MIB", "3", 1);
    EXPECT_EQ(zezuz::limits::max_file_size_bytes(), first);
    EXPECT_EQ(first.value_or(0), 2u * 1048576u);
    ::unsetenv("ZEZUZ_MAX_FILE_SIZE_MIB");
}

}  // namespace
