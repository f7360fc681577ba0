#pragma once
// The standard-stream transport of the MCP servers: reads one message at a
// time in either framing (one JSON text per line, or a header block with
// Content-Length and that many bytes), recognised anew for every message, and
// writes each reply in the framing of the message read last.
//
// Knows nothing of JSON-RPC: a message is a JSON value, or the parse error of
// text that is not one (the server answers that with -32700 and goes on):
// a line that is neither JSON nor a header, invalid UTF-8, a header block
// without a readable Content-Length. Lines and bodies are bounded before
// anything is allocated for them; a line or body over the bound, or input
// that ends inside a body, is an error that ends the server.

#include "product-mcp/src/json/text.hpp"
#include "product-mcp/src/json/value.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace mcp::transport {

enum class FramingMode : std::uint8_t { Undetected = 0, NewlineDelimited = 1, ContentLength = 2 };

enum class ErrorKind { InvalidData, UnexpectedEof, Os };

struct TransportError {
    ErrorKind kind;
    std::string message;
    // "<kind>: <message>" as the entry writes it after "Error: ".
    std::string display() const;
};

// Longest line and longest body a message may have.
inline constexpr std::size_t kMaxMessageBytes = std::size_t(8) << 20;

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Bytes read (0 at end of input) or the error.
    virtual std::expected<std::size_t, std::error_code> read(char* buffer, std::size_t size) = 0;
};

class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual std::expected<void, std::error_code> write_all(std::string_view bytes) = 0;
};

class FdSource final : public ByteSource {
public:
    explicit FdSource(int fd) : fd_(fd) {}
    std::expected<std::size_t, std::error_code> read(char* buffer, std::size_t size) override;

private:
    int fd_;
};

class FdSink final : public ByteSink {
public:
    explicit FdSink(int fd) : fd_(fd) {}
    std::expected<void, std::error_code> write_all(std::string_view bytes) override;

private:
    int fd_;
};

// One message read: a JSON value, or text that did not parse (with the
// reader's description, "invalid JSON payload: ...").
struct Incoming {
    std::variant<json::Value, std::string> content;
    // The framing it came in, which its reply takes.
    FramingMode mode = FramingMode::Undetected;
    bool parsed() const { return content.index() == 0; }
};

class StdioTransport {
public:
    StdioTransport(ByteSource& in, ByteSink& out, Log log, std::size_t max_message_bytes = kMaxMessageBytes);

    // A message, nothing at end of input, or an error that ends the server.
    std::expected<std::optional<Incoming>, TransportError> read_message();
    // Writes one reply (compact JSON text) in the current framing and flushes it.
    std::expected<void, TransportError> write_message(std::string_view json_text);
    // The same in the given framing. Reading and writing may then run on two
    // threads: the reading side touches nothing the writing side uses.
    std::expected<void, TransportError> write_message(std::string_view json_text, FramingMode mode);

    FramingMode mode() const { return mode_; }
    // Replaces the sink of the reading side's diagnostic lines (the end of
    // input); gives the old one. Only while no read is under way.
    Log exchange_read_log(Log log) {
        std::swap(log, log_);
        return log;
    }

private:
    enum class LineResult { Line, End };
    std::expected<LineResult, TransportError> read_line(std::string& line);
    std::expected<void, TransportError> read_exact(std::string& out, std::size_t n);
    std::expected<bool, TransportError> fill();
    Incoming parse(std::string_view text) const;
    Incoming refuse_line(std::string text);

    ByteSource& in_;
    ByteSink& out_;
    Log log_;
    std::size_t max_bytes_;
    FramingMode mode_ = FramingMode::Undetected;
    std::string buffer_;
    std::size_t pos_ = 0;
    // A line read past the end of a broken header block, read again first.
    std::optional<std::string> held_line_;
};

}  // namespace mcp::transport
