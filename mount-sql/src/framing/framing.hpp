#pragma once
// Line framing of every conversation the broker holds on a pipe, and of its
// control input: one compact JSON value a line, ended by LF.
//
// Reading cuts a byte stream into frames through one buffered reader per
// stream (8 KiB), with a byte limit per line that counts the LF and a CR
// before it and is checked before each chunk is taken, so an over-long line is
// refused before its LF arrives. Once a line has outgrown the buffer, the
// reader reads in chunks of 1 MiB: every read is a round through the
// runtime, and a line of megabytes in 8 KiB reads took a thousand of them. A
// frame is handed over as bytes, whole or piece by piece as it arrives (so a
// long line can be parsed while the rest of it is still coming); callers
// parse it themselves. Writing turns a JSON value into its compact text
// (members in byte order of their names, numbers as read) and one LF, written
// whole.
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

#include <algorithm>
#include <array>
#include <cstring>
#include <cstddef>
#include <optional>
#include <span>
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
// What reading a frame piece by piece came to.
enum class FrameEnd { Frame, EndOfStream };

// Kernel buffers of a stream that carries long lines: a pipe's capacity and
// a socket's send buffer. With the defaults (64 KiB, 208 KiB) a line of
// megabytes crossed in a hundred rounds of wake-ups between the two ends.
inline constexpr int PIPE_CAPACITY_BYTES = 1'048'576;  // what a user may set without privilege
inline constexpr int SOCKET_SEND_BUFFER_BYTES = 4'194'304;
// Widens `fd`'s kernel buffer to the above, whichever of the two it is; a
// refusal (another kind of file, a limit of the system) leaves it as it was.
void widen_stream_buffer(int fd);

base::BoxedError incomplete_frame_error();
base::BoxedError frame_too_long_error();
base::BoxedError text_too_long_error();

// The memory of a reader: a small buffer that grows once for long lines, or,
// once the reader keeps its frames in place, one mapping with room for the
// largest frame, whose pages are taken as frames need them and given back
// when a short frame follows a long one.
class ReadMemory {
public:
    ReadMemory();
    ~ReadMemory();
    ReadMemory(const ReadMemory&) = delete;
    ReadMemory& operator=(const ReadMemory&) = delete;

    char* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool in_place() const { return mapping_ != nullptr; }
    // At least `bytes` of buffer, when nothing in it is kept.
    void grow(std::size_t bytes);
    // One place with room for `bytes`, the first `keep` bytes kept in front;
    // the system's error when the room cannot be had.
    base::Result<void> reserve_in_place(std::size_t bytes, std::size_t keep);
    // Notes that bytes up to `end` were read into the place, and gives back
    // the pages past `keep` when much more than that was used before.
    void note_used(std::size_t end) { used_ = end > used_ ? end : used_; }
    void release_beyond(std::size_t keep);

private:
    std::vector<char> small_;
    char* mapping_ = nullptr;
    std::size_t mapping_size_ = 0;
    std::size_t used_ = 0;  // the furthest byte of the mapping read into
    char* data_;
    std::size_t size_;
};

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
    std::string_view unread() const { return std::string_view(memory_.data() + begin_, end_ - begin_); }

    // From the next frame on, every frame is read into one place of the
    // reader's memory and stays there until the next read: the pieces
    // `read_frame_pieces` hands over stay valid that long, and
    // `read_frame_in_place` hands over the whole frame without a copy.
    void keep_frames_in_place() { keep_in_place_ = true; }
    // In place: the last frame read whole, without its line end (valid until
    // the next read).
    std::string_view last_frame() const { return std::string_view(memory_.data() + frame_begin_, frame_size_); }

    template <class S>
    friend base::async::Awaitable<base::Result<bool>> wait_for_bytes(BufferedReader<S>& reader);
    template <class S, class Sink>
    friend base::async::Awaitable<base::Result<FrameEnd>> read_frame_pieces(BufferedReader<S>& reader,
                                                                           std::size_t limit, Sink& sink);
    template <class S>
    friend base::async::Awaitable<base::Result<std::optional<std::string_view>>> read_frame_in_place(
        BufferedReader<S>& reader, std::size_t limit);

private:
    Stream* stream_;
    ReadMemory memory_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool keep_in_place_ = false;
    bool ended_ = false;  // wait_for_bytes met the end of the stream
    std::size_t frame_begin_ = 0;  // in place: where the last frame started
    std::size_t frame_size_ = 0;   // in place: its bytes without the line end
};

// Waits until bytes no frame has taken yet are in the reader (read from the
// stream when none are): false at the end of the stream, which the next
// frame's read then finds again. A caller bounds a frame in time from here.
template <class Stream>
base::async::Awaitable<base::Result<bool>> wait_for_bytes(BufferedReader<Stream>& reader) {
    if (reader.begin_ < reader.end_) co_return true;
    ReadMemory& memory = reader.memory_;
    reader.begin_ = reader.end_ = 0;
    const std::size_t room = std::min(memory.size(), LONG_LINE_READ_BYTES);
    boost::system::error_code ec;
    const std::size_t n = co_await reader.stream_->async_read_some(asio::buffer(memory.data(), room),
                                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof || (!ec && n == 0)) {
        reader.ended_ = true;
        co_return false;
    }
    if (ec) co_return std::unexpected(base::box<base::IoError>(base::IoError::from_error_code(ec)));
    reader.end_ = n;
    if (memory.in_place()) memory.note_used(n);
    co_return true;
}

// Reads one frame of at most `limit` raw bytes and hands its bytes to
// `sink(std::string_view)` piece by piece as they arrive, without the LF and
// a CR directly before it, so that a caller can work on a long line while
// the rest of it is still coming. Ends with the frame, the end of the stream
// (nothing of a frame read), or an I/O error: "Incomplete protocol frame"
// (UnexpectedEof) when the stream ends inside a frame, "Protocol frame
// exceeds limit" (InvalidData) for a longer line, the stream's own error
// otherwise. A read abandoned part-way loses what it took.
template <class Stream, class Sink>
base::async::Awaitable<base::Result<FrameEnd>> read_frame_pieces(BufferedReader<Stream>& reader, std::size_t limit,
                                                                Sink& sink) {
    static constexpr std::string_view kCr = "\r";
    ReadMemory& memory = reader.memory_;
    if (reader.keep_in_place_) {
        // The frame starts at the front of the place: what is left of the
        // last read moves there, and the room for a whole frame is made.
        const std::size_t left = reader.end_ - reader.begin_;
        if (reader.begin_ != 0 && left != 0) std::memmove(memory.data(), memory.data() + reader.begin_, left);
        reader.begin_ = 0;
        reader.end_ = left;
        if (!memory.in_place() || memory.size() < limit + 1) {
            if (auto room = memory.reserve_in_place(limit + 1, left); !room) co_return std::unexpected(room.error());
        }
        // A short frame after long ones: the long ones' pages go back.
        if (reader.frame_size_ < LONG_LINE_READ_BYTES) memory.release_beyond(std::max(left, LONG_LINE_READ_BYTES));
        reader.frame_begin_ = 0;
        reader.frame_size_ = 0;
    }
    std::size_t taken = 0;  // raw bytes of the frame so far
    bool held_cr = false;   // a CR at the end of what was taken, not handed on yet
    for (;;) {
        if (reader.begin_ == reader.end_) {
            const std::size_t want = taken >= READER_BUFFER_BYTES ? LONG_LINE_READ_BYTES : READER_BUFFER_BYTES;
            std::size_t at = 0, room = 0;
            if (memory.in_place()) {
                // After what the frame holds so far, which stays where it is
                // (there is room: a frame that filled the place is too long).
                at = reader.end_;
                room = std::min(LONG_LINE_READ_BYTES, memory.size() - at);
            } else {
                if (memory.size() < want) memory.grow(want);
                room = memory.size();
            }
            boost::system::error_code ec = asio::error::eof;
            std::size_t n = 0;
            // The end already seen is not read again (a read after it may
            // wait for an event that has passed).
            if (!reader.ended_)
                n = co_await reader.stream_->async_read_some(asio::buffer(memory.data() + at, room),
                                                            asio::redirect_error(asio::use_awaitable, ec));
            if (ec == asio::error::eof || (!ec && n == 0)) {
                if (taken == 0) co_return FrameEnd::EndOfStream;
                co_return std::unexpected(incomplete_frame_error());
            }
            if (ec) co_return std::unexpected(base::box<base::IoError>(base::IoError::from_error_code(ec)));
            reader.begin_ = at;
            reader.end_ = at + n;
            if (memory.in_place()) memory.note_used(reader.end_);
        }
        const std::string_view chunk(memory.data() + reader.begin_, reader.end_ - reader.begin_);
        const std::size_t lf = chunk.find('\n');
        const std::size_t take = lf == std::string_view::npos ? chunk.size() : lf + 1;
        if (take > limit || taken > limit - take) co_return std::unexpected(frame_too_long_error());
        taken += take;
        reader.begin_ += take;
        std::string_view piece = chunk.substr(0, lf == std::string_view::npos ? take : lf);
        const bool cr_before_lf = lf != std::string_view::npos && (lf == 0 ? held_cr : chunk[lf - 1] == '\r');
        // A CR held back is part of the frame unless the LF follows it at once.
        if (held_cr && lf != 0) sink(kCr);
        held_cr = !piece.empty() && piece.back() == '\r';
        if (held_cr) piece.remove_suffix(1);
        if (!piece.empty()) sink(piece);
        if (lf != std::string_view::npos) {
            reader.frame_size_ = taken - 1 - (cr_before_lf ? 1 : 0);
            co_return FrameEnd::Frame;
        }
    }
}

// One frame of at most `limit` raw bytes, without its line end, as it lies in
// the reader's memory (valid until the next read), end of stream, or the
// errors of `read_frame_pieces`. The reader keeps its frames in place from
// then on.
template <class Stream>
base::async::Awaitable<base::Result<std::optional<std::string_view>>> read_frame_in_place(BufferedReader<Stream>& reader,
                                                                                        std::size_t limit) {
    reader.keep_frames_in_place();
    auto ignore = [](std::string_view) {};
    auto end = co_await read_frame_pieces(reader, limit, ignore);
    if (!end) co_return std::unexpected(std::move(end.error()));
    if (*end == FrameEnd::EndOfStream) co_return std::optional<std::string_view>{};
    co_return std::string_view(reader.memory_.data() + reader.frame_begin_, reader.frame_size_);
}

// One frame of at most `limit` raw bytes (`read_frame_pieces` gathered into
// one string), end of stream, or an I/O error.
template <class Stream>
base::async::Awaitable<base::Result<Frame>> read_frame_with_limit(BufferedReader<Stream>& reader, std::size_t limit) {
    std::string frame;
    auto gather = [&frame](std::string_view piece) { frame.append(piece); };
    auto end = co_await read_frame_pieces(reader, limit, gather);
    if (!end) co_return std::unexpected(std::move(end.error()));
    if (*end == FrameEnd::EndOfStream) co_return Frame{};
    co_return Frame(std::move(frame));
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

// Writes the text given as spans in order and one LF, in gathered writes.
template <class Stream>
base::async::Awaitable<base::Result<void>> write_spans_line(Stream& stream, std::span<const std::string_view> text) {
    static constexpr std::string_view kLf = "\n";
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(text.size() + 1);
    for (const auto span : text) buffers.emplace_back(span.data(), span.size());
    buffers.emplace_back(kLf.data(), kLf.size());
    boost::system::error_code ec;
    co_await asio::async_write(stream, buffers, asio::redirect_error(asio::use_awaitable, ec));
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
