#pragma once
// SQL pipe framing: newline-delimited JSON within the frame budget and time
// limits. Knows nothing of the editor protocol; the connection
// (connection.hpp) and the reader task (reader.hpp) use it.
//
// A pipe handle is shared by one reading and one writing task; its lock is
// held only while one read or write call is started, never for a frame.

#include "mount/src/sql_service/settings.hpp"

#include "DEVORO/src/lsp/params/params.hpp"
#include "DEVORO/src/lsp/request_checks.hpp"

#include "base/async/clock.hpp"
#include "base/async/watch.hpp"
#include "base/error.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace voduzo::sql_service {

inline constexpr auto kFrameCompletionLimit = std::chrono::seconds(5);
inline constexpr auto kWriteLimit = std::chrono::seconds(5);

class PipeHandle {
public:
    using Socket = boost::asio::local::stream_protocol::socket;
    explicit PipeHandle(Socket socket);

    // One read of up to `size` bytes: the count (0: end of input) or the error.
    base::async::Awaitable<base::Result<std::size_t>> read_some(char* data, std::size_t size);
    // One write call: the count or the error.
    base::async::Awaitable<base::Result<std::size_t>> write_some(const char* data, std::size_t size);
    // The same without waiting: none when the pipe has nothing to read, or
    // no room to write, now.
    base::Result<std::optional<std::size_t>> try_read_some(char* data, std::size_t size);
    base::Result<std::optional<std::size_t>> try_write_some(const char* data, std::size_t size);
    // One write call of two pieces one after the other (a frame's header and
    // its body), as one gathered write: the count taken of both together.
    base::async::Awaitable<base::Result<std::size_t>> write_some(std::string_view first, std::string_view second);
    base::Result<std::optional<std::size_t>> try_write_some(std::string_view first, std::string_view second);
    // Lets the socket hold up to `bytes` written and not yet read (the
    // system's own maximum bounds it), so that a large frame goes in one
    // write instead of one per buffer's worth the client has read.
    void widen_send_buffer(std::size_t bytes);
    void close();

private:
    std::mutex mutex_;
    Socket socket_;
};

// The 8 KiB buffered reader in front of a pipe handle's reading side.
class FrameReader {
public:
    explicit FrameReader(std::shared_ptr<PipeHandle> pipe) : pipe_(std::move(pipe)) {}
    PipeHandle& pipe() { return *pipe_; }

    // Refills the buffer when it is empty: false at the end of input.
    base::async::Awaitable<base::Result<bool>> fill();
    // The same without waiting: none when nothing has arrived.
    base::Result<std::optional<bool>> try_fill();
    // The buffered bytes not yet taken.
    std::string_view buffered() const { return {buffer_.data() + begin_, end_ - begin_}; }
    void consume(std::size_t n) { begin_ += n; }

private:
    std::shared_ptr<PipeHandle> pipe_;
    std::array<char, 8192> buffer_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

struct EndOfInput {};
struct Stopped {};
// A frame (its bytes without the line feed), the end of input, or the error.
using FrameOutcome = std::variant<std::string, EndOfInput, base::BoxedError>;
using FrameOrStop = std::variant<std::string, EndOfInput, base::BoxedError, Stopped>;

namespace transport {

// Reads one frame; waits for its first byte without a limit, then gives it
// kFrameCompletionLimit on `clock`.
base::async::Awaitable<FrameOutcome> read_sql_frame(FrameReader& reader, base::async::Clock& clock);

// read_sql_frame while watching `stop`: a change of it wins.
base::async::Awaitable<FrameOrStop> read_sql_frame_or_stop(FrameReader& reader, base::async::Clock& clock,
                                                          base::async::WatchReceiver<bool>& stop);

// Writes one response frame: compact JSON with sorted keys and a line feed,
// refused over the budget, within kWriteLimit.
base::async::Awaitable<base::Result<void>> write_sql_response(PipeHandle& pipe, base::async::Clock& clock,
                                                              boost::json::value value);

}  // namespace transport

// What a lenient look at a frame's top-level members finds.
struct SqlFrameProbe {
    std::optional<std::string> request_id;
    bool lsp_control = false;
    bool close = false;
};
SqlFrameProbe probe_sql_frame(std::string_view frame);

// A requestId: 1 to 64 of A-Z, a-z, 0-9, '_' and '-'.
bool request_id_is_valid(std::string_view text);
// Context ids, revisions and document URIs are checked as the language
// server checks them: 1 to 256 bytes without NUL; 1 to 4,096 bytes without a
// character below U+0020 nor from U+007F to U+009F.
using devoro::lsp::document_uri_is_valid;
using devoro::lsp::identity_text_is_valid;

}  // namespace voduzo::sql_service
