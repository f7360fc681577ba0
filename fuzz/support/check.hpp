#pragma once
// What the fuzz targets share: the input as text, bytes or a file in memory,
// and the check that turns a broken promise of the code under test into a
// crash the fuzzer keeps.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

namespace fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

inline std::span<const std::uint8_t> as_bytes(const std::uint8_t* data, std::size_t size) { return {data, size}; }

// The input as the content of an anonymous file in memory, for readers that
// take a descriptor; the descriptor is positioned at the end, or -1 when no
// such file can be made.
inline int as_memory_file(const std::uint8_t* data, std::size_t size, const char* name) {
    const int fd = ::memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) return -1;
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return fd;
}

[[noreturn]] inline void fail(const char* condition, std::string_view detail, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n  %.*s\n", file, line, condition,
                 static_cast<int>(detail.size()), detail.data());
    std::abort();
}

}  // namespace fuzz

// Aborts with the condition and a detail text (any expression convertible to
// std::string_view) when the condition does not hold.
#define FUZZ_CHECK(condition, detail)                                             \
    do {                                                                          \
        if (!(condition)) ::fuzz::fail(#condition, (detail), __FILE__, __LINE__); \
    } while (false)
