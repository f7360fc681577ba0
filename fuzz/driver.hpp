#pragma once
// The table of fuzz targets that fuzz-seeds runs by name: each target's entry
// points under names of their own (see CMakeLists.txt), the table generated.

#include <cstddef>
#include <cstdint>

namespace fuzz::driver {

struct Target {
    const char* name;
    int (*test_one_input)(const std::uint8_t* data, std::size_t size);
    int (*initialize)(int* argc, char*** argv);  // null when the target has none
};

extern const Target targets[];
extern const std::size_t target_count;

}  // namespace fuzz::driver
