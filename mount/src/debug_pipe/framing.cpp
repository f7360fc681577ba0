#include "mount/src/debug_pipe/framing.hpp"

#include "base/async/deadline.hpp"
#include "base/json/writer.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace voduzo::debug_pipe::framing {

using base::async::Awaitable;

namespace {

base::BoxedError invalid(std::string_view message) {
    return base::io_error(base::IoErrorKind::InvalidData, std::string(message));
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string_view trim(std::string_view text) {
    // Unicode White_Space within ASCII and the common wider ones a header
    // may carry are not expected; ASCII white space is what is removed.
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

// Drops `n` written bytes from the front of the two pieces of a frame.
void drop_written(std::string_view (&parts)[2], std::size_t n) {
    const std::size_t first = std::min(n, parts[0].size());
    parts[0].remove_prefix(first);
    parts[1].remove_prefix(n - first);
}

// The size of a body's rest from which it is read without the buffer.
constexpr std::size_t kDirectReadThreshold = 8192;

bool ends_with_terminator(const std::string& header) {
    return header.size() >= 4 && std::memcmp(header.data() + header.size() - 4, "\r\n\r\n", 4) == 0;
}

// A frame being read: its header so far, then its body (in `body`).
struct FrameProgress {
    std::string header;
    bool has_length = false;  // the header is complete and checked
    std::size_t filled = 0;   // body bytes in place
};

// Takes header bytes from the buffer, one at a time so that nothing of the
// next frame is taken: true once the header is complete and checked (the body
// then has its room), false when the buffer ran out first.
base::Result<bool> take_header(FrameReader& reader, FrameProgress& frame, std::uint64_t body_limit, std::string& body) {
    while (!frame.has_length) {
        if (ends_with_terminator(frame.header)) {
            auto length = parse_header(frame.header, body_limit);
            if (!length) return std::unexpected(length.error());
            // Every byte of the body is read over before it is used: its
            // room is not filled first.
            const auto size = static_cast<std::size_t>(*length);
            body.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
            frame.has_length = true;
            break;
        }
        if (frame.header.size() >= kHeaderLimit) return std::unexpected(invalid("DAP header exceeds the limit"));
        if (reader.buffered().empty()) return false;
        frame.header.push_back(reader.buffered().front());
        reader.consume(1);
    }
    return true;
}

void take_buffered_body(FrameReader& reader, FrameProgress& frame, std::string& body) {
    const auto buffered = reader.buffered();
    const std::size_t take = std::min(buffered.size(), body.size() - frame.filled);
    std::memcpy(body.data() + frame.filled, buffered.data(), take);
    reader.consume(take);
    frame.filled += take;
}

base::BoxedError ended_early(const FrameProgress& frame) {
    return base::io_error(base::IoErrorKind::UnexpectedEof, frame.has_length ? "early eof" : "");
}

// Moves the frame on with what has arrived, without waiting: true when it is
// complete, false when the rest has to be awaited.
base::Result<bool> advance_now(FrameReader& reader, FrameProgress& frame, std::uint64_t body_limit,
                               std::string& body) {
    for (;;) {
        auto header = take_header(reader, frame, body_limit, body);
        if (!header) return std::unexpected(header.error());
        if (*header && frame.filled == body.size()) return true;
        if (*header && !reader.buffered().empty()) {
            take_buffered_body(reader, frame, body);
            continue;
        }
        if (*header && body.size() - frame.filled >= kDirectReadThreshold) {
            // A large rest goes straight into the body, not through the buffer.
            auto n = reader.pipe().try_read_some(body.data() + frame.filled, body.size() - frame.filled);
            if (!n) return std::unexpected(n.error());
            if (!*n) return false;
            if (**n == 0) return std::unexpected(ended_early(frame));
            frame.filled += **n;
            continue;
        }
        auto more = reader.try_fill();
        if (!more) return std::unexpected(more.error());
        if (!*more) return false;
        if (!**more) return std::unexpected(ended_early(frame));
    }
}

// The rest of the frame, awaited.
Awaitable<base::Result<void>> complete_frame(FrameReader& reader, FrameProgress& frame, std::uint64_t body_limit,
                                             std::string& body) {
    for (;;) {
        auto header = take_header(reader, frame, body_limit, body);
        if (!header) co_return std::unexpected(header.error());
        if (*header && frame.filled == body.size()) co_return base::Result<void>();
        if (*header && !reader.buffered().empty()) {
            take_buffered_body(reader, frame, body);
            continue;
        }
        if (*header && body.size() - frame.filled >= kDirectReadThreshold) {
            auto n = co_await reader.pipe().read_some(body.data() + frame.filled, body.size() - frame.filled);
            if (!n) co_return std::unexpected(n.error());
            if (*n == 0) co_return std::unexpected(ended_early(frame));
            frame.filled += *n;
            continue;
        }
        auto more = co_await reader.fill();
        if (!more) co_return std::unexpected(more.error());
        if (!*more) co_return std::unexpected(ended_early(frame));
    }
}

}  // namespace

base::Result<std::uint64_t> parse_header(std::string_view header, std::uint64_t body_limit) {
    if (!base::json::is_valid_utf8(header)) return std::unexpected(invalid("Invalid DAP header encoding"));
    header.remove_suffix(4);
    std::optional<std::uint64_t> length;
    for (;;) {
        const auto end = header.find("\r\n");
        const std::string_view line = header.substr(0, end);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return std::unexpected(invalid("Invalid DAP header"));
        const std::string_view name = line.substr(0, colon);
        if (equals_ignoring_ascii_case(name, "Content-Type")) {
            // accepted, whatever its value
        } else if (equals_ignoring_ascii_case(name, "Content-Length")) {
            if (length) return std::unexpected(invalid("Invalid DAP content length"));
            const std::string_view digits = trim(line.substr(colon + 1));
            if (digits.empty()) return std::unexpected(invalid("Invalid DAP content length"));
            std::uint64_t value = 0;
            for (char c : digits) {
                if (c < '0' || c > '9') return std::unexpected(invalid("Invalid DAP content length"));
                const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
                if (value > (UINT64_MAX - digit) / 10) return std::unexpected(invalid("Invalid DAP content length"));
                value = value * 10 + digit;
            }
            if (value == 0 || value > body_limit) return std::unexpected(invalid("DAP body exceeds the limit"));
            length = value;
        } else {
            return std::unexpected(invalid("Unsupported DAP header"));
        }
        if (end == std::string_view::npos) break;
        header.remove_prefix(end + 2);
    }
    if (!length) return std::unexpected(invalid("Missing DAP content length"));
    return *length;
}

Awaitable<FrameReadInto> read_frame_into(FrameReader& reader, base::async::Clock& clock, std::uint64_t body_limit,
                                         std::string& body) {
    auto first = co_await reader.fill();
    if (!first) co_return first.error();
    if (!*first) co_return NoFrame{};
    const auto due = base::async::saturating_add(clock.now(), kFrameDeadline);
    FrameProgress frame;
    frame.header.push_back(reader.buffered().front());
    reader.consume(1);
    // What has arrived with the first byte is taken at once; only a frame
    // whose rest is still on its way waits, within the frame's deadline.
    auto now = advance_now(reader, frame, body_limit, body);
    if (!now) co_return std::move(now).error();
    if (*now) co_return Framed{};
    auto completing = complete_frame(reader, frame, body_limit, body);
    const auto left = std::max(base::async::Duration::zero(), due - clock.now());
    auto completed = co_await base::async::timeout(clock, left, std::move(completing));
    if (!completed) co_return base::io_error(base::IoErrorKind::TimedOut, "Incomplete DAP frame timed out");
    if (!*completed) co_return std::move(*completed).error();
    co_return Framed{};
}

Awaitable<FrameRead> read_frame(FrameReader& reader, base::async::Clock& clock, std::uint64_t body_limit) {
    std::string body;
    auto read = co_await read_frame_into(reader, clock, body_limit, body);
    if (auto* error = std::get_if<base::BoxedError>(&read)) co_return std::move(*error);
    if (std::holds_alternative<NoFrame>(read)) co_return NoFrame{};
    co_return std::move(body);
}

namespace {

// Writes both pieces whole, one after the other, in gathered writes.
Awaitable<base::Result<void>> write_rest(PipeHandle& pipe, std::string_view first, std::string_view second) {
    std::string_view parts[2] = {first, second};
    while (!parts[0].empty() || !parts[1].empty()) {
        auto n = co_await pipe.write_some(parts[0], parts[1]);
        if (!n) co_return std::unexpected(n.error());
        if (*n == 0) co_return std::unexpected(base::io_error(base::IoErrorKind::WriteZero, "failed to write whole buffer"));
        drop_written(parts, *n);
    }
    co_return base::Result<void>();
}

}  // namespace

Awaitable<base::Result<void>> write_all(PipeHandle& pipe, std::string_view bytes) {
    auto writing = write_rest(pipe, bytes, {});
    co_return co_await std::move(writing);
}

namespace {

std::string frame_header(std::size_t body_size) {
    return "Content-Length: " + std::to_string(body_size) + "\r\n\r\n";
}

}  // namespace

bool append_frame_header(std::uint64_t body_size, std::string& frames) {
    if (body_size == 0 || body_size > kWriteBodyLimit) return false;
    frames.append("Content-Length: ");
    char digits[24];
    frames.append(digits, std::to_chars(digits, digits + sizeof digits, body_size).ptr);
    frames.append("\r\n\r\n");
    return true;
}

base::Result<std::size_t> write_at_once(PipeHandle& pipe, std::string_view bytes) {
    return write_at_once(pipe, bytes, {});
}

base::Result<std::size_t> write_at_once(PipeHandle& pipe, std::string_view first, std::string_view second) {
    std::string_view parts[2] = {first, second};
    std::size_t done = 0;
    while (!parts[0].empty() || !parts[1].empty()) {
        auto n = pipe.try_write_some(parts[0], parts[1]);
        if (!n) {
            if (done == 0) return std::unexpected(n.error());
            break;
        }
        if (!*n) break;
        if (**n == 0) {
            if (done == 0)
                return std::unexpected(base::io_error(base::IoErrorKind::WriteZero, "failed to write whole buffer"));
            break;
        }
        done += **n;
        drop_written(parts, **n);
    }
    return done;
}

Awaitable<base::Result<void>> write_frame(PipeHandle& pipe, base::async::Clock& clock, std::string_view body) {
    if (body.empty() || body.size() > kWriteBodyLimit)
        co_return std::unexpected(invalid("Outgoing DAP body exceeds the limit"));
    const std::string header = frame_header(body.size());
    std::string_view parts[2] = {header, body};
    // Header and body leave together (the client is woken once for the
    // frame, not for its header first). What the pipe takes at once is
    // written now; only a rest waits for the client, within the frame's
    // deadline.
    auto taken = write_at_once(pipe, parts[0], parts[1]);
    if (!taken) co_return std::unexpected(taken.error());
    drop_written(parts, *taken);
    if (parts[0].empty() && parts[1].empty()) co_return base::Result<void>();
    auto writing = write_rest(pipe, parts[0], parts[1]);
    auto written = co_await base::async::timeout(clock, kWriteDeadline, std::move(writing));
    if (!written) co_return std::unexpected(base::io_error(base::IoErrorKind::TimedOut, "DAP write timed out"));
    co_return std::move(*written);
}

}  // namespace voduzo::debug_pipe::framing
