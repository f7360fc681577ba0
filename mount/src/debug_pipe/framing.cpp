#include "mount/src/debug_pipe/framing.hpp"

#include "base/async/deadline.hpp"
#include "base/json/writer.hpp"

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

// The size of a body's rest from which it is read without the buffer.
constexpr std::size_t kDirectReadThreshold = 8192;

bool ends_with_terminator(const std::string& header) {
    return header.size() >= 4 && std::memcmp(header.data() + header.size() - 4, "\r\n\r\n", 4) == 0;
}

// The rest of a frame whose first byte is in `header`, its body into `body`.
Awaitable<base::Result<void>> complete_frame(FrameReader& reader, std::string header, std::uint64_t body_limit,
                                             std::string& body) {
    // Header: one byte at a time from the buffer, so nothing of the next
    // frame is taken.
    while (!ends_with_terminator(header)) {
        if (header.size() >= kHeaderLimit) co_return std::unexpected(invalid("DAP header exceeds the limit"));
        if (reader.buffered().empty()) {
            auto more = co_await reader.fill();
            if (!more) co_return std::unexpected(more.error());
            if (!*more) co_return std::unexpected(base::io_error(base::IoErrorKind::UnexpectedEof, ""));
        }
        header.push_back(reader.buffered().front());
        reader.consume(1);
    }
    auto length = parse_header(header, body_limit);
    if (!length) co_return std::unexpected(length.error());
    body.resize(static_cast<std::size_t>(*length));
    std::size_t filled = 0;
    while (filled < body.size()) {
        if (reader.buffered().empty() && body.size() - filled >= kDirectReadThreshold) {
            // A large rest goes straight into the body, not through the buffer.
            auto n = co_await reader.pipe().read_some(body.data() + filled, body.size() - filled);
            if (!n) co_return std::unexpected(n.error());
            if (*n == 0) co_return std::unexpected(base::io_error(base::IoErrorKind::UnexpectedEof, "early eof"));
            filled += *n;
            continue;
        }
        if (reader.buffered().empty()) {
            auto more = co_await reader.fill();
            if (!more) co_return std::unexpected(more.error());
            if (!*more) co_return std::unexpected(base::io_error(base::IoErrorKind::UnexpectedEof, "early eof"));
        }
        const auto buffered = reader.buffered();
        const std::size_t take = std::min(buffered.size(), body.size() - filled);
        std::memcpy(body.data() + filled, buffered.data(), take);
        reader.consume(take);
        filled += take;
    }
    co_return base::Result<void>();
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
    std::string header(1, reader.buffered().front());
    reader.consume(1);
    auto completing = complete_frame(reader, std::move(header), body_limit, body);
    auto completed = co_await base::async::timeout(clock, kFrameDeadline, std::move(completing));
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

Awaitable<base::Result<void>> write_all(PipeHandle& pipe, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto n = co_await pipe.write_some(bytes.data() + done, bytes.size() - done);
        if (!n) co_return std::unexpected(n.error());
        if (*n == 0) co_return std::unexpected(base::io_error(base::IoErrorKind::WriteZero, "failed to write whole buffer"));
        done += *n;
    }
    co_return base::Result<void>();
}

namespace {

Awaitable<base::Result<void>> write_header_and_body(PipeHandle& pipe, std::string header, std::string_view body) {
    if (auto head = co_await write_all(pipe, header); !head) co_return head;
    co_return co_await write_all(pipe, body);
}

}  // namespace

Awaitable<base::Result<void>> write_frame(PipeHandle& pipe, base::async::Clock& clock, std::string_view body) {
    if (body.empty() || body.size() > kWriteBodyLimit)
        co_return std::unexpected(invalid("Outgoing DAP body exceeds the limit"));
    std::string header = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    auto writing = write_header_and_body(pipe, std::move(header), body);
    auto written = co_await base::async::timeout(clock, kWriteDeadline, std::move(writing));
    if (!written) co_return std::unexpected(base::io_error(base::IoErrorKind::TimedOut, "DAP write timed out"));
    co_return std::move(*written);
}

}  // namespace voduzo::debug_pipe::framing
