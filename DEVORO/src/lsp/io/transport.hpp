#pragma once
// One language-server session over one connected stream: framed messages are
// read one at a time and handed to the message loop, answers ready at once are
// written before the next message is read, and answers that need more time
// wait in a set of at most 16 and are written as they finish (in the order
// they finish). The session ends when the client closes the stream between
// messages, after the exit notification, or at the first transport error; the
// server is then closed and every unfinished answer dropped unanswered.
// What the server sends unasked (notifications it queued while handling a
// message) is written after that message's answer. A client that cannot pull
// diagnostics gets them pushed once a document has stayed unchanged for the
// debounce delay, measured on the session's clock.

#include <chrono>
#include <optional>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/async/clock.hpp"
#include "base/async/core.hpp"
#include "base/error.hpp"

#include "DEVORO/src/lsp/server/server.hpp"

namespace devoro::lsp::io {

inline constexpr std::size_t kMaxPendingAnswers = 16;

// The session's times on one clock. A client may stay quiet between
// messages for as long as it likes, but a message it has begun must be
// whole within `unfinished_message` of its first byte ("LSP message timed
// out" ends the session): a client that never finishes one cannot hold the
// connection. Pushed diagnostics go out `push_delay` after the document's
// last change.
struct TransportTiming {
    base::async::Clock* clock = &base::async::steady_clock();
    base::async::Duration unfinished_message = std::chrono::seconds(5);
    base::async::Duration push_delay = std::chrono::milliseconds(250);
};

// Polls every pending answer once, in list order, and removes and yields the
// first that has finished (the last entry takes its place, so the order is not
// kept); nothing while every answer is still working.
std::optional<AnswerPoll> take_finished_answer(std::vector<LspAnswer>& pending, const LspWaker& waker);

// Runs the session to its end; success for a clean close or exit, else the
// error that ended it ("LSP pending response limit" for a 17th unfinished
// answer). The two halves may be the same descriptor's duplicates; the input
// half is the session's own, kept until its reading has ended.
base::async::Awaitable<base::Result<void>> serve_lsp_transport(boost::asio::posix::stream_descriptor input,
                                                              boost::asio::posix::stream_descriptor& output,
                                                              LspServer& server, TransportTiming timing = {});

// The one entry point for a mount's listener: takes a connected stream socket
// (or a pair of descriptors) over, builds the server on the listener's owner
// table and runs the session. The descriptors are closed when it ends.
base::async::Awaitable<base::Result<void>> serve_lsp_connection(int input_fd, int output_fd,
                                                               std::shared_ptr<DocumentOwnerTable> owners,
                                                               TransportTiming timing = {});

}  // namespace devoro::lsp::io
