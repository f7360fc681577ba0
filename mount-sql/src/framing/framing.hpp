#pragma once
// Line framing of every conversation the broker holds on a pipe, and of its
// control input: one compact JSON value a line, ended by LF.
//
// Reading cuts a byte stream into frames through one buffered reader per
// stream (8 KiB), with a byte limit per line that counts the LF and a CR
// before it and is checked before each chunk is taken, so an over-long line is
// refused before its LF arrives. Once a line has outgrown the buffer, the
// reader reads in chunks of 1 MiB: every read is a round through the
// runtime, and a line of megabytes in 8 KiB reads took a thousand of them. A frame is handed over as bytes; callers parse
// it themselves. Writing turns a JSON value into its compact text (members in
// byte order of their names, numbers as read) and one LF, written whole.
//
// The framing knows nothing of time: a caller that needs a deadline bounds
// one read or one write itself, and ends the conversation when it gives up.

#include "base/async/core.hpp"
#include "base/async/mutex.hpp"
#include "base/error.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mount_sql::framing {

namespace asio = boost::asio;

// The frame limit of the broker pipe and the default of `read_frame`: the raw
// line with its LF (and a CR before it).
inline constexpr std::size_t MAX_FRAME_BYTES = 8'388'608;
// The longest JSON text a writer puts out, so that text + LF passes a reader
// with the default limit.
inline constexpr std::size_t MAX_WRITTEN_TEXT_BYTES = MAX_FRAME_BYTES - 1;
inline constexpr std::size_t READER_BUFFER_BYTES = 8'192;
inline constexpr std::size_t LONG_LINE_READ_BYTES = 1'048'576;

// One frame, or none at the end of the stream (nothing of a frame read).
using Frame = std::optional<std::string>;

base::BoxedError incomplete_frame_error();
base::BoxedError frame_too_long_error();
base::BoxedError text_too_long_error();

// The read side of one stream, wrapped once: bytes after a frame's LF stay
// here for the next frame. The stream must outlive the reader.
template <class Stream>
class BufferedReader {
public:
    explicit BufferedReader(Stream& stream) : stream_(&stream) {}
    BufferedReader(const BufferedReader&) = delete;
    BufferedReader& operator=(const BufferedReader&) = delete;

    Stream& stream() { return *stream_; }
    // Bytes already read from the stream and not yet taken by a frame.
    std::string_view unread() const { return std::string_view(buffer_.data() + begin_, end_ - begin_); }

    template <class S>
    friend base::async::Awaitable<base::Result<Frame>> read_frame_with_limit(BufferedReader<S>& reader,
                                                                            std::size_t limit);

private:
    Stream* stream_;
    std::vector<char> buffer_ = std::vector<char>(READER_BUFFER_BYTES);
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// Removes the LF that ends `line` and one CR directly before it.
void strip_line_end(std::string& line);

// One frame of at most `limit` raw bytes, end of stream, or an I/O error:
// "Incomplete protocol frame" (UnexpectedEof) when the stream ends inside a
// frame, "Protocol frame exceeds limit" (InvalidData) for a longer line, the
// stream's own error otherwise. A read abandoned part-way loses what it took.
template <class Stream>
base::async::Awaitable<base::Result<Frame>> read_frame_with_limit(BufferedReader<Stream>& reader, std::size_t limit) {
    std::string frame;
    for (;;) {
        if (reader.begin_ == reader.end_) {
            if (frame.size() >= READER_BUFFER_BYTES && reader.buffer_.size() < LONG_LINE_READ_BYTES)
                reader.buffer_.resize(LONG_LINE_READ_BYTES);
            boost::system::error_code ec;
            const std::size_t n = co_await reader.stream_->async_read_some(
                asio::buffer(reader.buffer_), asio::redirect_error(asio::use_awaitable, ec));
            if (ec == asio::error::eof || (!ec && n == 0)) {
                if (frame.empty()) co_return Frame{};
                co_return std::unexpected(incomplete_frame_error());
            }
            if (ec) co_return std::unexpected(base::box<base::IoError>(base::IoError::from_error_code(ec)));
            reader.begin_ = 0;
            reader.end_ = n;
        }
        const std::string_view chunk(reader.buffer_.data() + reader.begin_, reader.end_ - reader.begin_);
        const std::size_t lf = chunk.find('\n');
        const std::size_t take = lf == std::string_view::npos ? chunk.size() : lf + 1;
        if (take > limit || frame.size() > limit - take) co_return std::unexpected(frame_too_long_error());
        frame.append(chunk.substr(0, take));
        reader.begin_ += take;
        if (lf != std::string_view::npos) {
            strip_line_end(frame);
            co_return Frame(std::move(frame));
        }
    }
}

// `read_frame_with_limit` with the limit MAX_FRAME_BYTES.
template <class Stream>
base::async::Awaitable<base::Result<Frame>> read_frame(BufferedReader<Stream>& reader) {
    return read_frame_with_limit(reader, MAX_FRAME_BYTES);
}

// The broker pipe's server side: `read_frame`; the caller bounds it in time.
template <class Stream>
base::async::Awaitable<base::Result<Frame>> read_client_frame(BufferedReader<Stream>& reader) {
    return read_frame(reader);
}

// The compact text of `value` and its LF, checked against the writer limit:
// "Protocol response exceeds limit" (InvalidData), or the JSON writer's
// refusal (InvalidData); nothing is written then.
base::Result<std::string> frame_line(const boost::json::value& value);

// Writes every byte of `line` (short writes continue; an interrupted write is
// repeated; a write of zero bytes fails WriteZero).
template <class Stream>
base::async::Awaitable<base::Result<void>> write_line(Stream& stream, std::string_view line) {
    boost::system::error_code ec;
    co_await asio::async_write(stream, asio::buffer(line.data(), line.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(base::box<base::IoError>(base::IoError::from_error_code(ec)));
    co_return base::Result<void>{};
}

template <class Stream>
base::async::Awaitable<base::Result<void>> write_frame(Stream& stream, const boost::json::value& value) {
    auto line = frame_line(value);
    if (!line) co_return std::unexpected(line.error());
    co_return co_await write_line(stream, *line);
}

// The same writer where it serves the mount's streams.
template <class Stream>
base::async::Awaitable<base::Result<void>> write_value_frame(Stream& stream, const boost::json::value& value) {
    return write_frame(stream, value);
}
template <class Stream>
base::async::Awaitable<base::Result<void>> write_request_frame(Stream& stream, const boost::json::value& value) {
    return write_frame(stream, value);
}

// The write half of a native SQL channel behind its writer lock; the slot is
// emptied when the channel is shut down.
template <class Stream>
struct WriterSlot {
    base::async::Mutex lock;
    Stream* stream = nullptr;
};

base::BoxedError channel_closed_error();

// `write_frame` under the channel's writer lock, held through the whole line:
// "SQL channel closed" (Other) once the slot is empty.
template <class Stream>
base::async::Awaitable<base::Result<void>> write_channel_frame(WriterSlot<Stream>& slot,
                                                               const boost::json::value& value) {
    auto guard = co_await slot.lock.lock();
    if (slot.stream == nullptr) co_return std::unexpected(channel_closed_error());
    co_return co_await write_frame(*slot.stream, value);
}

}  // namespace mount_sql::framing
