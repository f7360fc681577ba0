#pragma once
// Small text operations the MCP servers share: Unicode white-space trimming,
// the strict decimal reader of lengths and settings, and the stderr line sink.

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace mcp {

// Removes Unicode White_Space characters at both ends (valid UTF-8 assumed;
// other bytes are kept).
std::string_view trim_unicode(std::string_view text);
// Only at the end.
std::string_view trim_unicode_end(std::string_view text);

// An unsigned 64-bit decimal: optional "+", then one or more digits, nothing
// else. Errors: "cannot parse integer from empty string", "invalid digit found
// in string", "number too large to fit in target type".
std::expected<std::uint64_t, std::string> parse_u64(std::string_view text);

// One diagnostic line (without its line feed).
using Log = std::function<void(std::string_view line)>;

// Writes diagnostic lines to a descriptor without ever waiting on it: a line
// (cut to kMaxLineBytes) goes out whole when there is room for it at once
// and is dropped and counted when there is none, as when standard error is
// a pipe nobody reads; the next line written says how many were dropped.
class LineSink {
public:
    static constexpr std::size_t kMaxLineBytes = 1024;
    explicit LineSink(int fd);
    void write(std::string_view line);
    // Lines dropped since the last note of them.
    std::uint64_t dropped() const;

private:
    bool room() const;
    bool write_whole(std::string_view bytes) const;

    int fd_;
    mutable std::mutex mutex_;
    std::uint64_t dropped_ = 0;
};

// Each line to standard error, with a line feed, through the process's one
// LineSink of it.
Log stderr_log();

// Lower-cases ASCII letters only.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

}  // namespace mcp
