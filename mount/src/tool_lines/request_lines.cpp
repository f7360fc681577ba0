#include "mount/src/tool_lines/request_lines.hpp"

#include "base/json/writer.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace voduzo::tool_lines {

namespace {

// Buffered reads of a descriptor, line by line.
class LineSource {
public:
    explicit LineSource(int fd) : fd_(fd), buffer_(kMaxLineBytes + 1) {}

    enum class Got { Line, TooLong, Unterminated, End };

    // Bytes through the next line feed, at most kMaxLineBytes of them; a
    // longer line is TooLong.
    Got next(std::string& line) {
        line.clear();
        for (;;) {
            if (start_ == end_ && !fill()) return line.empty() ? Got::End : Got::Unterminated;
            const char* from = buffer_.data() + start_;
            const std::size_t available = end_ - start_;
            const void* lf = std::memchr(from, '\n', available);
            const std::size_t take = lf != nullptr ? static_cast<const char*>(lf) - from + 1 : available;
            if (line.size() + take > kMaxLineBytes) {
                // Over the limit: what is at hand of this line is consumed;
                // the rest, up to its line feed, is left to discard_line.
                start_ += take;
                rest_pending_ = lf == nullptr;
                return Got::TooLong;
            }
            line.append(from, take);
            start_ += take;
            if (lf != nullptr) return Got::Line;
        }
    }

    // Skips the rest of an over-long line through its line feed; false at
    // the end of input.
    bool discard_line() {
        if (!rest_pending_) return true;
        rest_pending_ = false;
        for (;;) {
            if (start_ == end_ && !fill()) return false;
            const char* from = buffer_.data() + start_;
            const void* lf = std::memchr(from, '\n', end_ - start_);
            if (lf != nullptr) {
                start_ += static_cast<const char*>(lf) - from + 1;
                return true;
            }
            start_ = end_;
        }
    }

private:
    // False at the end of input or on a read error (which ends reading too).
    bool fill() {
        for (;;) {
            const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            start_ = 0;
            end_ = static_cast<std::size_t>(n);
            return true;
        }
    }

    int fd_;
    std::vector<char> buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    bool rest_pending_ = false;
};

}  // namespace

void read_lines(int fd, const LineRules& rules, const std::function<bool(std::string_view)>& on_line,
                const std::function<bool(std::string_view)>& on_limit) {
    LineSource source(fd);
    std::string line;
    for (;;) {
        switch (source.next(line)) {
        case LineSource::Got::End: return;
        case LineSource::Got::Line:
            if (!on_line(line)) return;
            break;
        case LineSource::Got::Unterminated:
            on_limit(rules.limit_text);
            return;
        case LineSource::Got::TooLong:
            if (!on_limit(rules.limit_text) || rules.after_limit == AfterLimit::Stop) return;
            // The rest of the over-long line is no request of its own.
            if (!source.discard_line()) return;
            break;
        }
    }
}

base::Result<void> MessageWriter::write(const boost::json::value& message) {
    auto text = base::json::write_sorted(message);
    if (!text) return std::unexpected(base::text_error(text.error().display()));
    text->push_back('\n');
    std::lock_guard lock(mutex_);
    std::size_t done = 0;
    while (done < text->size()) {
        const ssize_t n = ::write(fd_, text->data() + done, text->size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(base::box<base::IoError>(base::IoError::from_errno(errno)));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<std::uint32_t, std::string> parse_source_mount_id(std::string_view text) {
    if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    if (text.front() == '+') {
        text.remove_prefix(1);
        // A sign without digits is no number.
        if (text.empty()) return std::unexpected(std::string("invalid digit found in string"));
    }
    std::uint64_t value = 0;
    for (char c : text) {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) return std::unexpected(std::string("invalid digit found in string"));
        value = value * 16 + static_cast<std::uint64_t>(digit);
        if (value > 0xFFFFFFFFu) return std::unexpected(std::string("number too large to fit in target type"));
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace voduzo::tool_lines
