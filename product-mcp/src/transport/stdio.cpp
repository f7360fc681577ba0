#include "product-mcp/src/transport/stdio.hpp"

#include "base/json/writer.hpp"

#include <unistd.h>

#include <cctype>
#include <cerrno>

namespace mcp::transport {

namespace {
constexpr std::size_t kChunk = 8192;

TransportError invalid(std::string message) { return TransportError{ErrorKind::InvalidData, std::move(message)}; }
TransportError os(const std::error_code& ec) { return TransportError{ErrorKind::Os, ec.message()}; }
}  // namespace

std::string TransportError::display() const {
    switch (kind) {
        case ErrorKind::InvalidData: return "invalid data: " + message;
        case ErrorKind::UnexpectedEof: return "unexpected end of file: " + message;
        case ErrorKind::Os: return message;
    }
    return message;
}

std::expected<std::size_t, std::error_code> FdSource::read(char* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(fd_, buffer, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        return std::unexpected(std::error_code(errno, std::system_category()));
    }
}

std::expected<void, std::error_code> FdSink::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::error_code(errno, std::system_category()));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

StdioTransport::StdioTransport(ByteSource& in, ByteSink& out, Log log, std::size_t max_message_bytes)
    : in_(in), out_(out), log_(std::move(log)), max_bytes_(max_message_bytes) {}

std::expected<bool, TransportError> StdioTransport::fill() {
    if (pos_ > 0) {
        buffer_.erase(0, pos_);
        pos_ = 0;
    }
    const std::size_t old = buffer_.size();
    buffer_.resize(old + kChunk);
    auto n = in_.read(buffer_.data() + old, kChunk);
    if (!n) {
        buffer_.resize(old);
        return std::unexpected(os(n.error()));
    }
    buffer_.resize(old + *n);
    return *n > 0;
}

std::expected<StdioTransport::LineResult, TransportError> StdioTransport::read_line(std::string& line) {
    if (held_line_) {
        line = std::move(*held_line_);
        held_line_.reset();
        return LineResult::Line;
    }
    line.clear();
    std::size_t scanned = pos_;
    for (;;) {
        const auto nl = buffer_.find('\n', scanned);
        if (nl != std::string::npos) {
            if (nl + 1 - pos_ > max_bytes_) break;
            line.assign(buffer_, pos_, nl + 1 - pos_);
            pos_ = nl + 1;
            return LineResult::Line;
        }
        if (buffer_.size() - pos_ > max_bytes_) break;
        scanned = buffer_.size();
        const std::size_t before = pos_;
        auto more = fill();
        if (!more) return std::unexpected(more.error());
        scanned -= before;  // fill() moved the unread bytes to the front
        if (!*more) {
            if (buffer_.size() == pos_) return LineResult::End;
            line.assign(buffer_, pos_, std::string::npos);
            pos_ = buffer_.size();
            return LineResult::Line;
        }
    }
    return std::unexpected(invalid("MCP message line exceeds the limit of " + std::to_string(max_bytes_) + " bytes"));
}

std::expected<void, TransportError> StdioTransport::read_exact(std::string& out, std::size_t n) {
    out.clear();
    out.reserve(n);
    while (out.size() < n) {
        if (pos_ < buffer_.size()) {
            const std::size_t take = std::min(n - out.size(), buffer_.size() - pos_);
            out.append(buffer_, pos_, take);
            pos_ += take;
            continue;
        }
        auto more = fill();
        if (!more) return std::unexpected(more.error());
        if (!*more) return std::unexpected(TransportError{ErrorKind::UnexpectedEof, "failed to fill whole buffer"});
    }
    return {};
}

Incoming StdioTransport::parse(std::string_view text) const {
    if (!base::json::is_valid_utf8(text))
        return Incoming{std::string("invalid JSON payload: stream did not contain valid UTF-8"), mode_};
    auto value = json::read(text, json::ReadOptions{.max_bytes = max_bytes_, .max_depth = 127});
    if (!value) return Incoming{"invalid JSON payload: " + value.error(), mode_};
    return Incoming{std::move(*value), mode_};
}

namespace {

// A header line: a field name (RFC 9110 token characters), a colon, a value.
bool is_header_line(std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    constexpr std::string_view kTokenMarks = "!#$%&'*+-.^_`|~";
    for (const char c : line.substr(0, colon)) {
        const auto u = static_cast<unsigned char>(c);
        if (!(std::isalnum(u) && u < 0x80) && kTokenMarks.find(c) == std::string_view::npos) return false;
    }
    return base::json::is_valid_utf8(line);
}

}  // namespace

Incoming StdioTransport::refuse_line(std::string text) {
    // A line that is neither a JSON text nor a header is answered as a line.
    if (mode_ == FramingMode::Undetected) mode_ = FramingMode::NewlineDelimited;
    return Incoming{std::move(text), mode_};
}

std::expected<std::optional<Incoming>, TransportError> StdioTransport::read_message() {
    std::string line;
    std::string_view trimmed;
    for (;;) {
        auto r = read_line(line);
        if (!r) return std::unexpected(r.error());
        if (*r == LineResult::End) {
            log_("mcp transport: stdin closed");
            return std::nullopt;
        }
        trimmed = trim_unicode(line);
        if (!trimmed.empty()) break;
    }
    // One JSON text on the line: an object, or an array (a batch or a
    // positional request), which the server answers itself.
    if (trimmed.front() == '{' || trimmed.front() == '[') {
        mode_ = FramingMode::NewlineDelimited;
        return parse(trimmed);
    }
    // Anything else starts a header block only when it is a header: a line
    // of other bytes is answered as unreadable, and the next line is read
    // as the start of a message again.
    if (!is_header_line(line))
        return refuse_line("invalid JSON payload: the line is neither JSON nor a message header");
    std::optional<std::uint64_t> length;
    std::optional<std::string> bad_length;
    for (;;) {
        const auto colon = line.find(':');
        if (colon == 14 && ascii_lower(std::string_view(line).substr(0, 14)) == "content-length") {
            auto value = parse_u64(trim_unicode(std::string_view(line).substr(colon + 1)));
            if (value) {
                length = *value;
                bad_length.reset();
            } else {
                bad_length = value.error();
            }
        }
        auto r = read_line(line);
        if (!r) return std::unexpected(r.error());
        if (*r == LineResult::End) {
            log_("mcp transport: stdin closed while reading headers");
            return std::nullopt;
        }
        if (trim_unicode(line).empty()) break;
        if (!is_header_line(line)) {
            // The block ended without its blank line: it is answered as
            // unreadable, and this line starts the next message.
            held_line_ = std::move(line);
            return refuse_line("invalid JSON payload: the header block ended without its blank line");
        }
    }
    mode_ = FramingMode::ContentLength;
    if (bad_length) return refuse_line("invalid JSON payload: invalid Content-Length header: " + *bad_length);
    if (!length) return refuse_line("invalid JSON payload: missing Content-Length header in MCP message");
    if (*length > max_bytes_) {
        return std::unexpected(invalid("Content-Length " + std::to_string(*length) + " exceeds the limit of " +
                                       std::to_string(max_bytes_) + " bytes"));
    }
    std::string body;
    if (auto r = read_exact(body, static_cast<std::size_t>(*length)); !r) return std::unexpected(r.error());
    return parse(body);
}

std::expected<void, TransportError> StdioTransport::write_message(std::string_view json_text) {
    return write_message(json_text, mode_);
}

std::expected<void, TransportError> StdioTransport::write_message(std::string_view json_text, FramingMode mode) {
    std::string frame;
    if (mode == FramingMode::NewlineDelimited) {
        frame.reserve(json_text.size() + 1);
        frame.append(json_text);
        frame.push_back('\n');
    } else {
        frame = "Content-Length: " + std::to_string(json_text.size()) + "\r\n\r\n";
        frame.append(json_text);
    }
    if (auto r = out_.write_all(frame); !r) return std::unexpected(os(r.error()));
    return {};
}

}  // namespace mcp::transport
