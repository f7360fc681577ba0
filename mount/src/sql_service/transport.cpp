/*
 * Carries newline-delimited JSON frames over a local stream socket. Incoming bytes go from
 * PipeHandle into FrameReader's buffer, and the frame functions take them out with fill, buffered
 * and consume, in that order; a response is serialised first and then written straight to the
 * pipe. One mutex guards the socket object while an operation is started or tried, so a waiting
 * read does not block a write. Failures come back as values, except that an aborted awaited
 * operation throws. The probe at the end works on frame text alone and touches no pipe.
 */
#include "mount/src/sql_service/transport.hpp"

#include "mount/src/sql_service/race.hpp"

#include "DEVORO/src/text/json_cursor.hpp"

#include "base/async/deadline.hpp"
#include "base/json/writer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>

#include <cstring>

namespace voduzo::sql_service {

namespace asio = boost::asio;
using base::async::Awaitable;

namespace {

base::BoxedError other_error(std::string text) { return base::io_error(base::IoErrorKind::Other, std::move(text)); }

base::BoxedError from_code(const boost::system::error_code& ec) {
    return base::box<base::IoError>(base::IoError::from_error_code(ec));
}

}  // namespace

PipeHandle::PipeHandle(Socket socket) : socket_(std::move(socket)) {
    // The tries below must not wait; the awaited operations wait as before.
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
}

namespace {

// Sorts the result of a non-waiting call into three cases: an empty optional for "not now", a
// count, or an error. The would-block codes must be tested before the general error test, or an
// idle pipe would look broken. End of input becomes a count of 0, the same signal the awaited read
// gives.
base::Result<std::optional<std::size_t>> tried(const boost::system::error_code& ec, std::size_t n) {
    if (ec == asio::error::would_block || ec == asio::error::try_again) return std::optional<std::size_t>();
    if (ec == asio::error::eof) return std::optional<std::size_t>(0);
    if (ec) return std::unexpected(from_code(ec));
    return std::optional<std::size_t>(n);
}

}  // namespace

base::Result<std::optional<std::size_t>> PipeHandle::try_read_some(char* data, std::size_t size) {
    std::lock_guard lock(mutex_);
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(asio::buffer(data, size), ec);
    return tried(ec, n);
}

base::Result<std::optional<std::size_t>> PipeHandle::try_write_some(const char* data, std::size_t size) {
    std::lock_guard lock(mutex_);
    boost::system::error_code ec;
    const std::size_t n = socket_.write_some(asio::buffer(data, size), ec);
    return tried(ec, n);
}

base::Result<std::optional<std::size_t>> PipeHandle::try_write_some(std::string_view first, std::string_view second) {
    // The array holds views, not copies, so both pieces must stay valid during the call. The count
    // covers them together: with pieces of 20 and 100 bytes, a result of 50 means the first is out
    // and 30 bytes of the second are.
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(first), asio::buffer(second)};
    std::lock_guard lock(mutex_);
    boost::system::error_code ec;
    const std::size_t n = socket_.write_some(pieces, ec);
    return tried(ec, n);
}

void PipeHandle::widen_send_buffer(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    boost::system::error_code ignored;
    asio::socket_base::send_buffer_size current;
    socket_.get_option(current, ignored);
    // A buffer that is already large enough is left alone, so this call never shrinks it. Errors
    // are ignored because the size affects only how many writes a frame takes, not whether it can
    // be sent.
    if (!ignored && current.value() >= 0 && static_cast<std::size_t>(current.value()) >= bytes) return;
    socket_.set_option(asio::socket_base::send_buffer_size(static_cast<int>(bytes)), ignored);
}

Awaitable<base::Result<std::size_t>> PipeHandle::read_some(char* data, std::size_t size) {
    const auto token = asio::as_tuple(asio::use_awaitable);
    // The operation is started through async_initiate so that the lock can be taken around the
    // start itself and released before the coroutine waits. The caller's buffer must stay valid
    // until the await ends.
    auto op = asio::async_initiate<decltype(token), void(boost::system::error_code, std::size_t)>(
        [this, data, size](auto handler) {
            std::lock_guard lock(mutex_);
            socket_.async_read_some(asio::buffer(data, size), std::move(handler));
        },
        token);
    auto [ec, n] = co_await std::move(op);
    // End of input is an ordinary result here and must be picked out before the general error
    // test. An abort is thrown instead of returned, so cancellation unwinds the calling coroutines
    // and is not mistaken for a pipe error.
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec == asio::error::operation_aborted) base::async::throw_aborted();
    if (ec) co_return std::unexpected(from_code(ec));
    co_return n;
}

Awaitable<base::Result<std::size_t>> PipeHandle::write_some(const char* data, std::size_t size) {
    const auto token = asio::as_tuple(asio::use_awaitable);
    auto op = asio::async_initiate<decltype(token), void(boost::system::error_code, std::size_t)>(
        [this, data, size](auto handler) {
            std::lock_guard lock(mutex_);
            socket_.async_write_some(asio::buffer(data, size), std::move(handler));
        },
        token);
    auto [ec, n] = co_await std::move(op);
    if (ec == asio::error::operation_aborted) base::async::throw_aborted();
    if (ec) co_return std::unexpected(from_code(ec));
    co_return n;
}

Awaitable<base::Result<std::size_t>> PipeHandle::write_some(std::string_view first, std::string_view second) {
    const std::array<asio::const_buffer, 2> pieces{asio::buffer(first), asio::buffer(second)};
    const auto token = asio::as_tuple(asio::use_awaitable);
    auto op = asio::async_initiate<decltype(token), void(boost::system::error_code, std::size_t)>(
        [this, pieces](auto handler) {
            std::lock_guard lock(mutex_);
            socket_.async_write_some(pieces, std::move(handler));
        },
        token);
    auto [ec, n] = co_await std::move(op);
    if (ec == asio::error::operation_aborted) base::async::throw_aborted();
    if (ec) co_return std::unexpected(from_code(ec));
    co_return n;
}

void PipeHandle::close() {
    std::lock_guard lock(mutex_);
    boost::system::error_code ignored;
    // Errors are ignored, so closing a pipe that the peer has dropped, or closing it twice, does
    // no harm. Operations still waiting on the socket are ended by this.
    socket_.shutdown(Socket::shutdown_both, ignored);
    socket_.close(ignored);
}

base::Result<std::optional<bool>> FrameReader::try_fill() {
    if (begin_ < end_) return std::optional<bool>(true);
    // Both positions are reset before the read, so the buffer counts as empty if the read finds
    // nothing or fails. A refill overwrites the array, so a view from buffered() must not be used
    // after it.
    begin_ = end_ = 0;
    auto n = pipe_->try_read_some(buffer_.data(), buffer_.size());
    if (!n) return std::unexpected(n.error());
    if (!*n) return std::optional<bool>();
    end_ = **n;
    return std::optional<bool>(**n > 0);
}

Awaitable<base::Result<bool>> FrameReader::fill() {
    // Unread bytes are served first without touching the pipe. This is how several frames that
    // arrive in one read are handed out one after another.
    if (begin_ < end_) co_return true;
    begin_ = end_ = 0;
    auto n = co_await pipe_->read_some(buffer_.data(), buffer_.size());
    if (!n) co_return std::unexpected(n.error());
    end_ = *n;
    co_return *n > 0;
}

namespace {

// The rest of a frame whose first byte is already in `frame`.
Awaitable<FrameOutcome> complete_frame(FrameReader& reader, std::string frame) {
    for (;;) {
        // `frame` is never empty here, so back() is valid. The line feed is tested before the size
        // because it does not count towards the budget: a frame of exactly the budget plus its
        // line feed is accepted. A line feed alone is an error, not an empty frame.
        if (frame.back() == '\n') {
            frame.pop_back();
            if (frame.empty()) co_return other_error("Empty SQL frame");
            co_return std::move(frame);
        }
        if (frame.size() > kSqlFrameBudget) co_return other_error("SQL frame exceeds budget");
        auto more = co_await reader.fill();
        if (!more) co_return more.error();
        if (!*more) co_return base::io_error(base::IoErrorKind::UnexpectedEof, "end of input inside an SQL frame");
        // Take up to the line feed, never beyond the budget's next byte.
        const std::string_view buffered = reader.buffered();
        // The size test above guarantees room for at least one byte. Were the budget 10 with 4
        // bytes held, room would be 7, enough for 6 more bytes and the line feed. Bytes behind the
        // line feed stay in the reader for the next frame.
        const std::size_t room = kSqlFrameBudget + 1 - frame.size();
        const std::size_t window = std::min(buffered.size(), room);
        const void* lf = std::memchr(buffered.data(), '\n', window);
        const std::size_t take = lf ? static_cast<const char*>(lf) - buffered.data() + 1 : window;
        frame.append(buffered.data(), take);
        reader.consume(take);
    }
}

}  // namespace

Awaitable<FrameOutcome> transport::read_sql_frame(FrameReader& reader, base::async::Clock& clock) {
    // An idle connection may wait here for as long as it likes, since the time limit starts with
    // the first byte. End of input at this point falls between frames and is a normal close;
    // inside a frame it is an error.
    auto first = co_await reader.fill();
    if (!first) co_return first.error();
    if (!*first) co_return EndOfInput{};
    std::string frame(1, reader.buffered().front());
    reader.consume(1);
    // The string is moved into the timed coroutine, which owns the partial frame. If time runs
    // out, the bytes taken so far are gone and the reader stands inside a frame, so reading cannot
    // resume at a frame boundary.
    auto completed = co_await base::async::timeout(clock, kFrameCompletionLimit, complete_frame(reader, std::move(frame)));
    if (!completed) co_return other_error("Incomplete SQL frame timed out");
    co_return std::move(*completed);
}

Awaitable<FrameOrStop> transport::read_sql_frame_or_stop(FrameReader& reader, base::async::Clock& clock,
                                                         base::async::WatchReceiver<bool>& stop) {
    // A stop that is already pending wins even when a whole frame is buffered.
    if (stop.has_changed()) co_return Stopped{};
    auto race = first_of(signal_changed(stop), read_sql_frame(reader, clock));
    auto outcome = co_await std::move(race);
    // Index 0 is the stop signal and index 1 the frame. The second test catches a change that
    // arrived together with a frame; that frame is dropped.
    if (outcome.index() == 0 || stop.has_changed()) {
        (void)stop.borrow_and_update();
        co_return Stopped{};
    }
    auto frame = std::get<1>(std::move(outcome));
    // The case numbers follow the order of alternatives in FrameOutcome, so a change of that order
    // must be repeated here.
    switch (frame.index()) {
        case 0: co_return std::get<0>(std::move(frame));
        case 1: co_return EndOfInput{};
        default: co_return std::get<2>(std::move(frame));
    }
}

Awaitable<base::Result<void>> transport::write_sql_response(PipeHandle& pipe, base::async::Clock& clock,
                                                            boost::json::value value) {
    auto text = base::json::write_sorted(value);
    if (!text) co_return std::unexpected(base::box<base::json::JsonError>(text.error()));
    // Checked before the line feed is added, so the budget means the same for writing as for
    // reading.
    if (text->size() > kSqlFrameBudget) co_return std::unexpected(other_error("SQL response exceeds budget"));
    text->push_back('\n');
    // The lambda is a coroutine and reaches `pipe` through its closure, so it must be a named
    // local that outlives the await below. The text is passed by value so that the coroutine owns
    // it.
    auto write_all = [&pipe](std::string bytes) -> Awaitable<base::Result<void>> {
        std::size_t done = 0;
        while (done < bytes.size()) {
            auto n = co_await pipe.write_some(bytes.data() + done, bytes.size() - done);
            if (!n) co_return std::unexpected(n.error());
            // A count of 0 would leave `done` unchanged and repeat the loop without end, so it is
            // treated as a failure.
            if (*n == 0) co_return std::unexpected(base::io_error(base::IoErrorKind::WriteZero, "failed to write whole buffer"));
            done += *n;
        }
        co_return base::Result<void>();
    };
    auto writing = write_all(std::move(*text));
    auto written = co_await base::async::timeout(clock, kWriteLimit, std::move(writing));
    // Part of the frame may already be on the pipe when the time runs out.
    if (!written) co_return std::unexpected(other_error("SQL write timed out"));
    co_return std::move(*written);
}

bool request_id_is_valid(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    for (char c : text) {
        // The ranges are spelled out so that the result does not depend on the locale. Bytes of
        // non-ASCII characters match none of them.
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// --- the frame probe ---------------------------------------------------------

SqlFrameProbe probe_sql_frame(std::string_view frame) {
    // The top-level object is the first of the 128 levels a frame may nest.
    constexpr std::size_t kValueDepth = 127;
    // Members are noted as the scan meets them, and wherever the text stops making sense, what was
    // found so far is returned. A broken frame can therefore still yield its request id if that
    // came early enough.
    SqlFrameProbe probe;
    devoro::text::JsonCursor scan(frame);
    if (!scan.eat('{')) return probe;
    if (scan.eat('}')) return probe;
    for (;;) {
        auto key = scan.read_string();
        if (!key || !scan.eat(':')) return probe;
        // When one of these keys has a value that is not a string, it is skipped like any other
        // member.
        if ((*key == "requestId" || *key == "type") && scan.peek() == '"') {
            auto value = scan.read_string();
            if (!value) return probe;
            if (*key == "requestId") {
                // The first valid id wins: after "a b", which has a space, a later "r1" is still
                // taken, but nothing replaces "r1".
                if (!probe.request_id && request_id_is_valid(*value)) probe.request_id = std::move(*value);
            } else if (*value == "lspControl") {
                probe.lsp_control = true;
            } else if (*value == "close") {
                probe.close = true;
            }
        } else if (!scan.skip_value(kValueDepth)) {
            return probe;
        }
        if (scan.eat(',')) continue;
        return probe;
    }
}

}  // namespace voduzo::sql_service
