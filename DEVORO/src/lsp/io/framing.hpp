#pragma once
// Language Server Protocol framing on a byte stream: a header of
// "Name: value" lines ended by an empty line, then exactly Content-Length
// bytes of body. Headers are bounded at 8 KiB and bodies at 1 MiB, both
// checked before memory is committed (a longer body is read and dropped).
// Every error here ends the connection: the message boundary is lost, so
// nothing is answered.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/json/value.hpp>

#include "base/async/core.hpp"
#include "base/error.hpp"

namespace devoro::lsp::io {

inline constexpr std::size_t kMaxHeaderBytes = 8'192;
inline constexpr std::size_t kMaxBodyBytes = 1'048'576;

// The value of a Content-Type line: "application/vscode-jsonrpc" (any case)
// with optional parameters; one charset at most, utf-8 or utf8 (quoted or not).
bool content_type_is_supported(std::string_view value);

// Collects header bytes up to the empty line that ends the header.
class HeaderScanner {
public:
    enum class Step : std::uint8_t { More, Complete, Invalid };
    Step feed(char byte);
    // The Content-Length of a complete header, or the error text: "invalid LSP
    // header", "invalid LSP length", "LSP message limit", "unsupported LSP
    // content type" or "missing LSP length".
    std::expected<std::uint64_t, std::string_view> content_length() const;
    bool empty() const { return header_.empty(); }
    void reset() { header_.clear(); }

private:
    std::string header_;
};

// The read half of a connection, with a small buffer whose leftover past a
// header is handed to the body read: the stream is never read ahead of what
// one message needs beyond that buffer, and no message byte is lost.
class LspReader;

// A body over 1 MiB is not kept but read and dropped, so the next message
// is found where it begins: up to 64 MiB, beyond which the connection ends.
inline constexpr std::uint64_t kMaxDroppedBodyBytes = 64ull * 1'048'576;
struct DroppedBody {
    std::uint64_t length = 0;
};
using LspBody = std::variant<std::string, DroppedBody>;
using DroppedPieces = std::function<void(std::string_view)>;

// One body, or a dropped one whose bytes went to `dropped` piece by piece
// as they were read; nullopt when the stream ended cleanly before a header
// began. (`dropped` is taken by value: the read runs after its caller's
// full expression has ended.)
base::async::Awaitable<base::Result<std::optional<LspBody>>> read_lsp_message(LspReader& reader,
                                                                             DroppedPieces dropped = {});

class LspReader {
public:
    explicit LspReader(boost::asio::posix::stream_descriptor& stream) : stream_(stream) {}
    boost::asio::posix::stream_descriptor& stream() { return stream_; }
    // Waits until bytes no message has taken yet are here (read into the
    // buffer when none are): false at the end of the stream. A message's
    // time limit starts once they are.
    base::async::Awaitable<base::Result<bool>> wait_for_bytes();

private:
    friend base::async::Awaitable<base::Result<std::optional<LspBody>>> read_lsp_message(LspReader& reader,
                                                                                        DroppedPieces dropped);

    // Refills the buffer; false at end of stream.
    base::async::Awaitable<base::Result<bool>> fill();

    boost::asio::posix::stream_descriptor& stream_;
    std::array<char, 4'096> buffer_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    // The end of the stream was met: not read again (a read after it may
    // wait for an event that has passed).
    bool ended_ = false;
};

// Serialises the value compactly with sorted keys and writes one framed message
// ("Content-Length: n\r\n\r\n" and the body); "LSP response limit" past 1 MiB,
// with nothing written.
base::async::Awaitable<base::Result<void>> write_lsp_message(boost::asio::posix::stream_descriptor& stream,
                                                            const boost::json::value& value);

// Writes one framed message whose body is already JSON text (a response the
// server wrote to measure it); the same limit.
base::async::Awaitable<base::Result<void>> write_lsp_text(boost::asio::posix::stream_descriptor& stream,
                                                         std::string_view body);

}  // namespace devoro::lsp::io
