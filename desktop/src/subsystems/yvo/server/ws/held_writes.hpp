#pragma once
// The connection under a WebSocket stream, with writes that can be held
// back: while held, what the WebSocket layer writes (its messages, and the
// pongs and close answers it sends from inside its reads) is collected in
// order and its writes complete at once; the collection leaves in one write
// at the release, or as soon as it passes kHeldBytes. So a run of small
// messages costs one system call instead of one each, and every frame stays
// whole, whoever wrote it.
//
// Bounds: at most kHeldBytes collected (plus the one write that passes it,
// which then completes only once it is on its way); a write made while the
// collection is on its way, without a hold, completes once it is written, so
// a slow page holds up its writer as before. The first failed write fails
// every later one.
//
// While held, a write the collection takes whole (takes_at_once) may also be
// made synchronously (the WebSocket layer's own synchronous write): it is
// collected in the call, with no trip through the scheduler. A synchronous
// write the collection would not take at once fails with would_block and
// writes nothing.
//
// Used from one strand at a time (the connection body's), which the holder
// names (bind) before its first hold.

#include "desktop/src/subsystems/protocol/text_frame_header.hpp"
#include "desktop/src/subsystems/yvo/server/ws/frame_arrival.hpp"

#include "base/async/clock.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quovanta::yvo::ws {

// A connection dropped at a deadline (a closing handshake whose peer never
// answers, a frame that does not arrive whole): `drop` (which closes the
// connection, ending every operation on it) runs on `strand` once `budget`
// has passed on `clock`, unless cancel() came first. Armed and cancelled on
// `strand`. None for a budget of Duration::max().
class CloseDeadline {
public:
    static std::shared_ptr<CloseDeadline> arm(base::async::Clock& clock, base::async::Duration budget,
                                              boost::asio::any_io_executor strand, std::function<void()> drop);
    void cancel();

private:
    boost::asio::cancellation_signal signal_;
    std::function<void()> drop_;
};

class HeldWrites {
public:
    using executor_type = boost::beast::tcp_stream::executor_type;
    static constexpr std::size_t kHeldBytes = std::size_t(256) << 10;

    explicit HeldWrites(boost::beast::tcp_stream&& stream) : next_(std::move(stream)), state_(std::make_shared<State>()) {
        state_->owner = this;
    }
    ~HeldWrites() { state_->owner = nullptr; }
    HeldWrites(const HeldWrites&) = delete;
    HeldWrites& operator=(const HeldWrites&) = delete;

    executor_type get_executor() noexcept { return next_.get_executor(); }
    boost::beast::tcp_stream& next_layer() { return next_; }
    const boost::beast::tcp_stream& next_layer() const { return next_; }

    // How long the lingering close after the closing handshake (or after the
    // layer failed the connection) waits for the peer to end its side before
    // the connection is closed all the same. Without it, it waits for the
    // peer (the server sets it for every connection).
    void close_budget(base::async::Clock& clock, base::async::Duration budget) {
        close_clock_ = &clock;
        close_budget_ = budget;
    }
    base::async::Clock* close_clock() const { return close_clock_; }
    base::async::Duration close_budget() const { return close_budget_; }

    // How long a frame of the peer's that has begun to arrive may take to
    // arrive whole, counted from the first read that waits for its rest: a
    // peer that sends part of a frame (its header without its payload) and
    // stops holds the connection, and its place, no longer. The connection
    // is then closed under the layer, which ends its read. Between frames a
    // connection may stay idle as long as it likes. Without it (or with
    // Duration::max()) a frame may take any time. Set before the first read.
    void frame_budget(base::async::Clock& clock, base::async::Duration budget) {
        state_->frame_clock = budget == base::async::Duration::max() ? nullptr : &clock;
        state_->frame_budget = budget;
    }
    // No frame is read any more: the layer closes the connection, which has
    // its own budget then.
    void end_frame_budget() {
        end_frame_deadline(*state_);
        state_->frame_clock = nullptr;
    }

    // The strand the holder runs on: the collection's write completes there.
    void bind(boost::asio::any_io_executor strand) { state_->strand = std::move(strand); }
    // Writes from now on are collected.
    void hold() { state_->holding = true; }
    // What was collected leaves; later writes go straight out again.
    void release() {
        state_->holding = false;
        maybe_flush();
    }
    bool holding() const { return state_->holding; }
    // Whether a write of `bytes` made now would be collected in the call.
    bool takes_at_once(std::size_t bytes) const {
        const auto& st = *state_;
        return st.holding && !st.failed && !st.waiting && st.pending.size() + bytes <= kHeldBytes;
    }

    // A whole text message as one unmasked frame, the bytes the WebSocket
    // layer writes for it on a server's stream without compression or
    // fragmentation, collected in the call when the collection takes the
    // frame at once; false, with nothing written, otherwise. For a holder
    // that writes between the layer's messages, where the layer's own write
    // would have made the same bytes (its frame header built here instead
    // of by its general write).
    bool write_text_frame_at_once(std::string_view text) {
        unsigned char header[kMaxFrameHeader];
        const std::size_t header_size = text_frame_header(text.size(), header);
        if (!takes_at_once(header_size + text.size())) return false;
        auto& pending = state_->pending;
        pending.append(reinterpret_cast<const char*>(header), header_size);
        pending.append(text);
        return true;
    }

    // The header of a final, unmasked text frame of `size` bytes, into
    // `out`; its length.
    static constexpr std::size_t kMaxFrameHeader = subsystems::protocol::kMaxTextFrameHeader;
    static std::size_t text_frame_header(std::size_t size, unsigned char (&out)[kMaxFrameHeader]) {
        return subsystems::protocol::text_frame_header(size, out);
    }

    // Whole text frames made beforehand as write_text_frame_at_once makes
    // them (text_frame_header, then the text), one after another: collected
    // in the call when the collection takes them at once; false, with
    // nothing written, otherwise.
    bool write_frames_at_once(std::string_view frames) {
        if (!takes_at_once(frames.size())) return false;
        state_->pending.append(frames);
        return true;
    }

    // The synchronous stream: writes only what is collected at once (see
    // above); reads are the connection's.
    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
        const std::size_t n = boost::asio::buffer_size(buffers);
        if (!takes_at_once(n)) {
            ec = boost::asio::error::would_block;
            return 0;
        }
        ec = {};
        for (auto b : boost::beast::buffers_range_ref(buffers)) state_->pending.append(static_cast<const char*>(b.data()), b.size());
        return n;
    }
    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers) {
        boost::system::error_code ec;
        const std::size_t n = write_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
        return next_.socket().read_some(buffers, ec);
    }
    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers) {
        return next_.socket().read_some(buffers);
    }

    // Every read goes through one function (read_direct), whatever handler
    // and buffer type the WebSocket layer reads with: the frame budget is
    // kept there.
    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& b) {
                std::vector<boost::asio::mutable_buffer> pieces;
                for (auto piece : boost::beast::buffers_range_ref(b)) pieces.emplace_back(piece);
                boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler, next_.get_executor());
                read_direct(Handler(std::move(handler)), std::move(ex), std::move(pieces));
            },
            token, buffers);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& b) { start_write(std::move(handler), b); }, token, buffers);
    }

private:
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
    struct Waiting {
        Handler handler;
        std::size_t bytes = 0;
        std::uint64_t flush = 0;  // done once this flush has been written
    };
    struct State {
        HeldWrites* owner = nullptr;
        boost::asio::any_io_executor strand;
        std::string pending;
        std::string inflight;
        bool holding = false;
        bool flushing = false;
        bool direct = false;  // a write straight to the connection is under way
        std::uint64_t started = 0;
        std::optional<Waiting> waiting;
        boost::system::error_code failed;
        // The frame budget (frame_budget): the peer's frames followed
        // through what each read gave, and the deadline of the frame under
        // way, armed while its rest is waited for.
        base::async::Clock* frame_clock = nullptr;
        base::async::Duration frame_budget = base::async::Duration::max();
        FrameArrival arrival;
        std::vector<boost::asio::mutable_buffer> reading;
        std::shared_ptr<CloseDeadline> frame_deadline;
        std::uint64_t deadline_frame = 0;  // arrival.whole() when it was armed
    };

    template <class H>
    void complete(H&& handler, boost::system::error_code ec, std::size_t n) {
        auto ex = boost::asio::get_associated_executor(handler, next_.get_executor());
        boost::asio::post(ex, boost::beast::bind_front_handler(std::forward<H>(handler), ec, n));
    }

    template <class H, class ConstBuffers>
    void start_write(H handler, const ConstBuffers& buffers) {
        auto& st = *state_;
        const std::size_t n = boost::asio::buffer_size(buffers);
        if (st.failed) return complete(std::move(handler), st.failed, 0);
        // The WebSocket layer makes one write at a time (its own pongs wait
        // for its messages); a second one while one waits is refused rather
        // than lost.
        if (st.waiting) return complete(std::move(handler), boost::asio::error::in_progress, 0);
        if (!st.holding && !st.flushing && !st.direct && st.pending.empty()) {
            std::vector<boost::asio::const_buffer> pieces;
            for (auto b : boost::beast::buffers_range_ref(buffers)) pieces.emplace_back(b);
            boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler, next_.get_executor());
            return write_direct(Handler(std::move(handler)), std::move(ex), std::move(pieces));
        }
        for (auto b : boost::beast::buffers_range_ref(buffers)) st.pending.append(static_cast<const char*>(b.data()), b.size());
        if (st.holding && st.pending.size() <= kHeldBytes) {
            complete(std::move(handler), {}, n);
        } else {
            // Done once its bytes are written (they leave with the next flush).
            st.waiting = Waiting{Handler(std::move(handler)), n, st.started + 1};
        }
        maybe_flush();
    }

    // A write straight to the connection. One function for every handler
    // and buffer type the WebSocket and HTTP layers write with: the
    // connection's write operation is compiled once, not for each of them.
    // `ex` is the handler's own executor, where the write completes.
    void write_direct(Handler handler, boost::asio::any_io_executor ex, std::vector<boost::asio::const_buffer> pieces) {
        state_->direct = true;
        next_.async_write_some(pieces, boost::asio::bind_executor(ex, [state = state_, h = std::move(handler)](
                                                                           boost::system::error_code ec, std::size_t written) mutable {
            state->direct = false;
            if (ec && !state->failed) state->failed = ec;
            std::move(h)(ec, written);
            if (state->owner) state->owner->maybe_flush();
        }));
    }

    // A read from the connection: its operation is compiled once, not for
    // each reading operation of the WebSocket layer. `ex` is the handler's
    // own executor (the connection body's strand), where the read completes.
    // The layer makes one read at a time.
    void read_direct(Handler handler, boost::asio::any_io_executor ex, std::vector<boost::asio::mutable_buffer> pieces) {
        auto& st = *state_;
        if (!st.frame_clock) {
            next_.async_read_some(pieces, boost::asio::bind_executor(std::move(ex), std::move(handler)));
            return;
        }
        // A read that waits for the rest of a begun frame starts that
        // frame's deadline, unless an earlier read of it did.
        if (st.arrival.within_frame() && !st.frame_deadline) {
            st.deadline_frame = st.arrival.whole();
            st.frame_deadline =
                CloseDeadline::arm(*st.frame_clock, st.frame_budget, ex, [weak = std::weak_ptr<State>(state_)] {
                    auto state = weak.lock();
                    if (!state || !state->owner) return;
                    boost::system::error_code ignored;
                    state->owner->next_.socket().close(ignored);
                });
        }
        st.reading = std::move(pieces);
        // The layer's cancellation of its read still reaches the connection.
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto arrived = [state = state_, h = std::move(handler)](boost::system::error_code ec, std::size_t n) mutable {
            read_arrived(*state, ec, n);
            std::move(h)(ec, n);
        };
        next_.async_read_some(st.reading, boost::asio::bind_cancellation_slot(
                                              slot, boost::asio::bind_executor(std::move(ex), std::move(arrived))));
    }

    // What a read gave, followed; the frame's deadline ends once the frame
    // is whole, or with the read's failure.
    static void read_arrived(State& st, const boost::system::error_code& ec, std::size_t n) {
        for (const auto& piece : st.reading) {
            if (n == 0) break;
            const std::size_t take = std::min(n, piece.size());
            st.arrival.arrived(std::string_view(static_cast<const char*>(piece.data()), take));
            n -= take;
        }
        st.reading.clear();
        if (st.frame_deadline && (ec || st.arrival.whole() > st.deadline_frame)) end_frame_deadline(st);
    }

    static void end_frame_deadline(State& st) {
        if (!st.frame_deadline) return;
        st.frame_deadline->cancel();
        st.frame_deadline.reset();
    }

    void maybe_flush() {
        auto& st = *state_;
        if (st.flushing || st.direct || st.pending.empty()) return;
        if (st.holding && st.pending.size() <= kHeldBytes && !st.waiting) return;
        st.inflight.swap(st.pending);
        st.pending.clear();
        st.flushing = true;
        const std::uint64_t number = ++st.started;
        auto done = [state = state_, number](boost::system::error_code ec, std::size_t) { flushed(state, number, ec); };
        if (st.strand) boost::asio::async_write(next_, boost::asio::buffer(st.inflight), boost::asio::bind_executor(st.strand, std::move(done)));
        else boost::asio::async_write(next_, boost::asio::buffer(st.inflight), std::move(done));
    }

    static void flushed(const std::shared_ptr<State>& state, std::uint64_t number, boost::system::error_code ec) {
        auto& st = *state;
        st.flushing = false;
        st.inflight.clear();
        if (ec && !st.failed) st.failed = ec;
        if (st.failed) {
            st.pending.clear();
            if (st.waiting) finish(st, st.failed, 0);
            return;
        }
        if (st.waiting && st.waiting->flush <= number) finish(st, {}, st.waiting->bytes);
        if (st.owner) st.owner->maybe_flush();
    }

    static void finish(State& st, boost::system::error_code ec, std::size_t n) {
        Waiting w = std::move(*st.waiting);
        st.waiting.reset();
        auto ex = boost::asio::get_associated_executor(w.handler);
        boost::asio::dispatch(ex, boost::beast::bind_front_handler(std::move(w.handler), ec, n));
    }

    boost::beast::tcp_stream next_;
    std::shared_ptr<State> state_;
    base::async::Clock* close_clock_ = nullptr;
    base::async::Duration close_budget_ = base::async::Duration::max();
};

// The WebSocket layer's closing of the connection, as for the connection itself.
inline void teardown(boost::beast::role_type role, HeldWrites& stream, boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    stream.end_frame_budget();
    teardown(role, stream.next_layer(), ec);
}

// The asynchronous closing, after the close frames or after the layer failed
// the connection (a message over its bound, bad UTF-8): the server's side is
// shut and the layer's operation completes; what the peer still sends is
// then read and dropped until it ends its side (at most kLingerBytes, at
// most the stream's close budget), and the connection is closed. Beast's
// own asynchronous teardown stops at the first read that returns data, so
// a peer still sending the rest of an oversized message got a reset, which
// could take the close frame from it before it had read it (an abnormal
// closure, 1006, instead of 1009). A peer that keeps its side open without
// sending no longer holds the connection beyond the budget.
inline constexpr std::size_t kLingerBytes = std::size_t(64) << 20;
using TeardownHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
void start_lingering_close(boost::beast::role_type role, boost::asio::ip::tcp::socket& socket, base::async::Clock* clock,
                           base::async::Duration budget, TeardownHandler handler);

template <class Handler>
void async_teardown(boost::beast::role_type role, HeldWrites& stream, Handler&& handler) {
    stream.end_frame_budget();
    start_lingering_close(role, stream.next_layer().socket(), stream.close_clock(), stream.close_budget(),
                          TeardownHandler(std::forward<Handler>(handler)));
}

}  // namespace quovanta::yvo::ws
