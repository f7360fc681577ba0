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
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

inline std::span<const std::uint8_t> as_bytes(const std::uint8_t* data, std::size_t size) { return {data, size}; }

// Text in a heap block of exactly its own length, nothing after it: a read
// past its end is one the address sanitizer sees (a std::string has room
// and a terminator after its text, a piece of a larger input has the rest
// of the input).
class ExactText {
public:
    explicit ExactText(std::string_view text) : bytes_(new char[text.size() == 0 ? 1 : text.size()]), size_(text.size()) {
        if (size_ != 0) std::memcpy(bytes_.get(), text.data(), size_);
    }
    // `before`, then `text`, then `after`, as one exact block.
    ExactText(std::string_view before, std::string_view text, std::string_view after)
        : ExactText(std::string(before).append(text).append(after)) {}
    std::string_view view() const { return {bytes_.get(), size_}; }

private:
    std::unique_ptr<char[]> bytes_;
    std::size_t size_;
};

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
