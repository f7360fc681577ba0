/*
 * Trims and converts short texts and writes diagnostic lines to a descriptor without blocking.
 * Both trims step over whole UTF-8 characters and return views into the caller's text, which must
 * outlive them. LineSink asks poll for room before each write and keeps a count of lost lines
 * under its mutex, to be reported ahead of the next line that fits. stderr_log hands out functions
 * that all share one such sink.
 */
#include "product-mcp/src/json/text.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace mcp {

namespace {

// Length of the white-space character at `i` (0 if none).
std::size_t space_at(std::string_view t, std::size_t i) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    // The length is tested before each following byte is read, so a sequence cut off at the end of
    // the text counts as no space.
    if (c == 0xC2 && i + 1 < t.size()) {
        unsigned char d = static_cast<unsigned char>(t[i + 1]);
        if (d == 0x85 || d == 0xA0) return 2;
    }
    if (c == 0xE1 && i + 2 < t.size() && t.substr(i, 3) == "\xE1\x9A\x80") return 3;
    if (c == 0xE2 && i + 2 < t.size()) {
        unsigned char d = static_cast<unsigned char>(t[i + 1]), e = static_cast<unsigned char>(t[i + 2]);
        // E2 80 80 to E2 80 8A are U+2000 to U+200A; the next one, the zero width space U+200B, is
        // not White_Space and stays.
        if (d == 0x80 && ((e >= 0x80 && e <= 0x8A) || e == 0xA8 || e == 0xA9 || e == 0xAF)) return 3;
        if (d == 0x81 && e == 0x9F) return 3;
    }
    if (c == 0xE3 && i + 2 < t.size() && t.substr(i, 3) == "\xE3\x80\x80") return 3;
    return 0;
}

// Start of the character that ends at `end` (exclusive).
std::size_t char_start_before(std::string_view t, std::size_t end) {
    // Needs end > 0, which both callers' loops ensure. It goes back over at most three
    // continuation bytes, the most a UTF-8 character has.
    std::size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(t[i]) & 0xC0) == 0x80 && end - i < 4) --i;
    return i;
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
    std::size_t b = 0;
    while (b < text.size()) {
        std::size_t n = space_at(text, b);
        if (n == 0) break;
        b += n;
    }
    std::size_t e = text.size();
    while (e > b) {
        std::size_t s = char_start_before(text, e);
        // The space must reach exactly to e. In "x", space, stray 0x80, the step back lands on the
        // space, whose length 1 is not 2, so nothing is cut. The test against b keeps the scan out
        // of what the front loop removed.
        if (s < b || space_at(text, s) != e - s) break;
        e = s;
    }
    return text.substr(b, e - b);
}

std::string_view trim_unicode_end(std::string_view text) {
    std::size_t e = text.size();
    while (e > 0) {
        std::size_t s = char_start_before(text, e);
        if (space_at(text, s) != e - s) break;
        e = s;
    }
    return text.substr(0, e);
}

std::expected<std::uint64_t, std::string> parse_u64(std::string_view text) {
    if (text.empty()) return std::unexpected("cannot parse integer from empty string");
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected("invalid digit found in string");
    std::uint64_t value = 0;
    // Only noted, so that a bad digit further on still wins: a number too long that ends in "x" is
    // an invalid digit, not an overflow.
    bool overflow = false;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tested before the multiplication can wrap. After 1844674407370955161 a final 5 fits, as
        // the bound is that same number, while a 6 lowers the bound by one and overflows.
        if (value > (UINT64_MAX - d) / 10) overflow = true;
        value = value * 10 + d;
    }
    if (overflow) return std::unexpected("number too large to fit in target type");
    return value;
}

LineSink::LineSink(int fd) : fd_(fd) {}

bool LineSink::room() const {
    pollfd p{fd_, POLLOUT, 0};
    for (;;) {
        // A timeout of 0 makes poll answer at once. An interrupted call is repeated, and any other
        // failure counts as no room.
        const int n = ::poll(&p, 1, 0);
        if (n >= 0) return n == 1 && (p.revents & POLLOUT) != 0 && (p.revents & (POLLERR | POLLNVAL)) == 0;
        if (errno != EINTR) return false;
    }
}

// Continues after a partial write, so false can mean that part of the bytes is already out.
bool LineSink::write_whole(std::string_view bytes) const {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void LineSink::write(std::string_view line) {
    std::string out;
    if (line.size() > kMaxLineBytes) {
        // The byte at the cut is the first one left out. If it continues a character, the cut
        // moves back to that character's start: a three-byte one at 1023 cuts at 1023. With dots
        // and line feed the result is at most 1028 bytes.
        std::size_t cut = kMaxLineBytes;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
        out.assign(line.substr(0, cut));
        out += "...";
    } else {
        out.assign(line);
    }
    out.push_back('\n');
    // Held across the note and the line, so that lines of other threads sharing this sink cannot
    // come between them.
    std::lock_guard lock(mutex_);
    // A line of at most PIPE_BUF bytes goes into a pipe that has room for
    // it whole, so the write never waits.
    if (dropped_ > 0) {
        if (!room()) {
            ++dropped_;
            return;
        }
        const std::string note =
            "mcp server: " + std::to_string(dropped_) + " diagnostic lines dropped while standard error was full\n";
        if (!write_whole(note)) {
            // The count was not reset, so the next note covers the older losses and this line too.
            ++dropped_;
            return;
        }
        dropped_ = 0;
    }
    // Room is asked for again because the note may have used it up. A line lost here starts a new
    // count at 1.
    if (!room() || !write_whole(out)) ++dropped_;
}

std::uint64_t LineSink::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

Log stderr_log() {
    // One sink for every writer of the process, kept to its end.
    static auto* sink = new LineSink(STDERR_FILENO);
    return [](std::string_view line) { sink->write(line); };
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    // The bytes of multi-byte UTF-8 characters lie outside A to Z, so they pass through unchanged.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

}  // namespace mcp
