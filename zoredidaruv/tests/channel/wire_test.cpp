// Native frames on a loopback connection: the read limits, the bulk-locals
// allowance, the writer gate and its incomplete-exchange rule.

#include "zoredidaruv/src/debugger/wire.hpp"
#include "zoredidaruv/tests/channel/loopback.hpp"

#include "ZEZUZ/tests/support/run.hpp"
#include "base/testing/regex.hpp"

#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <algorithm>

namespace wire_test {
namespace {

namespace dbg = zoredidaruv::debugger;
namespace wire = zoredidaruv::debugger::wire;
using namespace channel_test;
using namespace std::chrono_literals;

// The rows fill these fields by position, so a new field belongs at the end, with a default that
// suits the existing rows.
struct ReadCase {
    std::string name;
    Bytes sent;  // what the peer writes before it ends its side
    std::uint64_t per_read_limit = 1024 * 1024;
    dbg::WaitDuration deadline = dbg::seconds(15);
    // Whether the read gets a callback to ask for the bulk allowance; without one, kind 1508 has
    // the ordinary limit.
    bool allowance = false;
    // Expected: the error text, or "kind K, N bytes".
    std::string outcome;
    // False when the stream ends inside the eight header bytes. A refused length or limit still
    // leaves the header on record.
    bool header_recorded = true;
    // The limit the payload was held against: the per-read limit, or 4 MiB once the bulk allowance
    // was taken.
    std::uint64_t effective_limit = 1024 * 1024;
    // Tells that the allowance was used, not that the frame was accepted: a bulk frame of 4 MiB +
    // 1 is refused with this set.
    bool admitted_bulk = false;
};

// A read half whose read-ahead holds `bytes` (no connection behind it).
wire::ReadHalf holding(const Bytes& bytes) {
    // With no connection, this half suits just the calls that work on bytes already held.
    wire::ReadHalf half(nullptr);
    // The copy does not check the space, so callers must pass no more than the read-ahead holds.
    // The bytes count as buffered after produced() is told how many there are.
    std::ranges::copy(bytes, half.room().begin());
    half.produced(bytes.size());
    return half;
}

std::string read_outcome(const wire::NativeFrame& f) {
    return "kind " + std::to_string(f.kind) + ", " + std::to_string(f.payload.size()) + " bytes";
}

std::string read_outcome(const dbg::Result<wire::NativeFrame>& r) {
    if (!r) return r.error().display();
    return read_outcome(*r);
}

// Each row is first read from a socket; then, if it fits, the same bytes go through the
// read-ahead, and the two results are compared.
TEST(NativeFrames, ReadLimitsAndLengths) {
    const Bytes eight(8, 0xAB);
    // A header alone is enough here: the length is refused before any payload is waited for.
    Bytes top_bit;
    put_u32(top_bit, 1500);
    put_u32(top_bit, 0x8000'0000u);
    Bytes cut_header = frame(1507, {});
    // Five of the eight header bytes: the kind is complete, the length is not.
    cut_header.resize(5);
    Bytes cut_payload = frame(1507, Bytes(100, 1));
    // The whole header and 40 of the 100 payload bytes it promises.
    cut_payload.resize(8 + 40);
    const std::uint64_t mib4 = 4 * 1024 * 1024;
    // Limits are inclusive: eight bytes pass at a limit of 8 and fail at 7. The per-read limit
    // itself may go up to 16 MiB and the deadline up to 120 s; zero is refused for both. These
    // refusals come after the header has been recorded, as the expected values show. A frame of 2
    // MiB fails for kind 1507 even with the allowance on offer, as that raises the limit for kind
    // 1508.
    const std::vector<ReadCase> cases = {
        {"empty payload", frame(1516, {}), 1024 * 1024, dbg::seconds(15), false, "kind 1516, 0 bytes"},
        {"payload", frame(1507, eight), 1024 * 1024, dbg::seconds(15), false, "kind 1507, 8 bytes"},
        {"payload of exactly the limit", frame(1507, eight), 8, dbg::seconds(15), false, "kind 1507, 8 bytes", true, 8},
        {"payload above the limit", frame(1507, eight), 7, dbg::seconds(15), false, "invalid debugger payload length",
         true, 7},
        {"length with the top bit", top_bit, 1024 * 1024, dbg::seconds(15), false, "invalid debugger payload length"},
        {"bulk locals without the allowance", frame(1508, Bytes(2 * 1024 * 1024, 0)), 1024 * 1024, dbg::seconds(15),
         false, "invalid debugger payload length"},
        {"bulk locals with the allowance", frame(1508, Bytes(mib4, 0)), 1024 * 1024, dbg::seconds(15), true,
         "kind 1508, 4194304 bytes", true, mib4, true},
        {"bulk locals over 4 MiB", frame(1508, Bytes(mib4 + 1, 0)), 1024 * 1024, dbg::seconds(15), true,
         "invalid debugger payload length", true, mib4, true},
        {"another kind ignores the allowance", frame(1507, Bytes(2 * 1024 * 1024, 0)), 1024 * 1024, dbg::seconds(15),
         true, "invalid debugger payload length"},
        {"per-read limit 0", frame(1507, eight), 0, dbg::seconds(15), false, "invalid debugger size/deadline limit",
         true, 0},
        {"per-read limit 16 MiB + 1", frame(1507, eight), 16 * 1024 * 1024 + 1, dbg::seconds(15), false,
         "invalid debugger size/deadline limit", true, 16 * 1024 * 1024 + 1},
        {"per-read limit 16 MiB", frame(1507, eight), 16 * 1024 * 1024, dbg::seconds(15), false, "kind 1507, 8 bytes",
         true, 16 * 1024 * 1024},
        {"deadline 0", frame(1507, eight), 1024 * 1024, dbg::WaitDuration{0, 0}, false,
         "invalid debugger size/deadline limit"},
        {"deadline 120 s", frame(1507, eight), 1024 * 1024, dbg::seconds(120), false, "kind 1507, 8 bytes"},
        {"deadline 120 s + 1 ns", frame(1507, eight), 1024 * 1024, dbg::WaitDuration{120, 1}, false,
         "invalid debugger size/deadline limit"},
        {"stream ends inside the header", cut_header, 1024 * 1024, dbg::seconds(15), false, "early eof", false},
        {"stream ends inside the payload", cut_payload, 1024 * 1024, dbg::seconds(15), false, "early eof"},
    };
    for (const auto& c : cases) {
        int allowance_asked = 0;
        wire::ReadLimits limits{.per_read_limit = c.per_read_limit, .read_deadline = c.deadline};
        // Grants on the first call and refuses afterwards, and the counter shows how often it was
        // asked. It refers to the local above, so the limits must not be used beyond this
        // iteration.
        if (c.allowance) limits.take_bulk_allowance = [&allowance_asked] { return ++allowance_asked == 1; };
        auto got = zezuz::testing::run([&]() -> Awaitable<dbg::Result<wire::NativeFrame>> {
            auto pair = co_await connected_pair();
            // The peer writes beside the read: a large frame does not fit the socket buffers.
            auto send = [](tcp::socket& peer, const Bytes& bytes) -> Awaitable<void> {
                boost::system::error_code ec;
                co_await asio::async_write(peer, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
                peer.shutdown(tcp::socket::shutdown_send, ec);
            };
            // The task refers to the peer socket and to the row's bytes, so it has to be joined
            // before this coroutine returns.
            auto sending = base::async::spawn(co_await asio::this_coro::executor, send(pair.peer, c.sent));
            auto [read_half, write_half] = wire::split(std::move(pair.client));
            auto read = co_await wire::read_frame(read_half, limits);
            // What the client refused is left unread: close it so that the peer stops.
            {
                // Moving both halves into this block destroys them at its end. Without that, the
                // sender of a refused 2 MiB frame would stay blocked on full socket buffers and
                // the join below would not return.
                auto gone = std::move(read_half);
                auto also_gone = std::move(write_half);
            }
            (void)co_await sending.join();
            co_return read;
        }());
        EXPECT_EQ(read_outcome(got), c.outcome) << c.name;
        EXPECT_EQ(limits.last_header.present, c.header_recorded) << c.name;
        if (c.header_recorded) {
            // Expected kind and length are read from the sent bytes, at offsets 0 and 4, so a
            // length of 0x80000000 must come back unchanged as an unsigned number.
            EXPECT_EQ(limits.last_header.header.kind, *base::load_u32_at(c.sent, 0)) << c.name;
            EXPECT_EQ(limits.last_header.header.payload_length, *base::load_u32_at(c.sent, 4)) << c.name;
            EXPECT_EQ(limits.effective_limit, c.effective_limit) << c.name;
        }
        EXPECT_EQ(limits.admitted_bulk, c.admitted_bulk) << c.name;
        EXPECT_LE(allowance_asked, 1) << c.name;

        // The same bytes already in the read-ahead: taken without a wait
        // exactly when the read gives a frame of another kind than the bulk
        // locals, as the read gives it; otherwise nothing taken or asked.
        if (c.sent.size() > wire::ReadHalf::kReadAhead) continue;
        // Separate limits, so that what the socket read recorded can't pass for a result of the
        // buffered one.
        wire::ReadLimits buffered_limits{.per_read_limit = c.per_read_limit, .read_deadline = c.deadline};
        int buffered_asked = 0;
        // Set for each row here, unlike above, so that a buffered take that asks for the allowance
        // is caught even where the row offers none.
        buffered_limits.take_bulk_allowance = [&buffered_asked] { return ++buffered_asked == 1; };
        auto half = holding(c.sent);
        auto taken = wire::take_buffered_frame(half, buffered_limits);
        // A bulk frame is left for the waiting read even when it is whole, because accepting it
        // may spend the allowance.
        const bool expected = got && got->kind != wire::kBulkLocalsKind;
        ASSERT_EQ(taken.has_value(), expected) << c.name;
        EXPECT_EQ(buffered_asked, 0) << c.name;
        if (!taken) {
            // An untaken frame leaves no trace: the bytes stay and no header is recorded, so a
            // later read can start from the beginning and report the error itself.
            EXPECT_EQ(half.buffered().size(), c.sent.size()) << c.name;
            EXPECT_FALSE(buffered_limits.last_header.present) << c.name;
            continue;
        }
        EXPECT_EQ(read_outcome(*taken), c.outcome) << c.name;
        EXPECT_TRUE(std::ranges::equal(taken->payload.bytes(), got->payload.bytes())) << c.name;
        EXPECT_TRUE(half.buffered().empty()) << c.name;
        // Both ways must leave the same record in the limits, or diagnostics would depend on how
        // the bytes happened to arrive.
        EXPECT_EQ(buffered_limits.last_header.header, limits.last_header.header) << c.name;
        EXPECT_EQ(buffered_limits.effective_limit, limits.effective_limit) << c.name;
    }
}

// Three frames of other kinds and sizes (one without a payload), and their
// bytes one after another.
struct ThreeFrames {
    // The frames are 48, 8 and 20 bytes long with their headers, and 76 together.
    Bytes a, b, c, all;
};
ThreeFrames three_frames() {
    ThreeFrames f{frame(1507, Bytes(40, 3)), frame(1516, {}), frame(1510, Bytes(12, 5)), {}};
    for (const auto* one : {&f.a, &f.b, &f.c}) put_bytes(f.all, *one);
    return f;
}

// Frames already in the read-ahead are taken one by one while each is
// whole; a frame cut anywhere is left with its bytes untouched.
TEST(NativeFrames, FramesWholeInTheReadAheadAreTakenWithoutAWait) {
    const auto [a, b, c, all] = three_frames();
    // Tries each prefix, from no bytes to all 76, so the cut falls once at each place in a header,
    // in a payload and between frames.
    for (std::size_t cut = 0; cut <= all.size(); ++cut) {
        auto half = holding(Bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(cut)));
        wire::ReadLimits limits{.per_read_limit = 1024 * 1024, .read_deadline = dbg::seconds(15)};
        std::vector<std::string> seen;
        while (auto taken = wire::take_buffered_frame(half, limits)) seen.push_back(read_outcome(*taken));
        std::vector<std::string> whole;
        // Ends up as the length of the frames that lie whole before the cut. With a cut at 60, the
        // first two make 56; the third would need 76, so two frames are expected and 4 bytes
        // remain.
        std::size_t end = 0;
        for (const auto* f : {&a, &b, &c}) {
            if (end + f->size() > cut) break;
            end += f->size();
            // The size without the eight header bytes is the payload size, 40 for the first frame.
            whole.push_back("kind " + std::to_string(*base::load_u32_at(*f, 0)) + ", " +
                            std::to_string(f->size() - 8) + " bytes");
        }
        EXPECT_EQ(seen, whole) << "cut at " << cut;
        // What is left must be the start of the cut frame, exactly as it came, so that it can be
        // completed by a later read.
        EXPECT_TRUE(std::ranges::equal(half.buffered(), std::span(all).subspan(end, cut - end))) << "cut at " << cut;
    }
}

// A frame whole in the read-ahead is viewed where it lies there (nothing
// copied out), one after another; its own copy is made only when asked
// for. A frame cut anywhere is left untouched, as take_buffered_frame
// leaves it.
TEST(NativeFrames, FramesWholeInTheReadAheadAreViewedWhereTheyLie) {
    const auto [a, b, c, all] = three_frames();
    for (std::size_t cut = 0; cut <= all.size(); ++cut) {
        auto half = holding(Bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(cut)));
        // Taken once before the first view. The later address checks count from here, so they also
        // fail if viewing a frame shifts the bytes behind it.
        const std::uint8_t* const start = half.buffered().data();
        wire::ReadLimits limits{.per_read_limit = 1024 * 1024, .read_deadline = dbg::seconds(15)};
        std::size_t end = 0;
        for (const auto* f : {&a, &b, &c}) {
            // Viewing a frame also consumes it: the next call gives the one after it, and the
            // bytes left at the end are those of the cut frame alone.
            auto viewed = wire::view_buffered_frame(half, limits);
            // The first frame that crosses the cut must give nothing; the loop stops with the
            // offset still at that frame's start.
            if (end + f->size() > cut) {
                EXPECT_FALSE(viewed) << "cut at " << cut;
                break;
            }
            ASSERT_TRUE(viewed) << "cut at " << cut;
            EXPECT_EQ(viewed->kind, *base::load_u32_at(*f, 0)) << "cut at " << cut;
            EXPECT_TRUE(viewed->in_read_ahead);
            // The payload is a view of bytes held elsewhere, so nothing may have been copied into
            // the frame's own buffer.
            EXPECT_TRUE(viewed->owned.empty());
            EXPECT_EQ(viewed->payload.size(), f->size() - 8) << "cut at " << cut;
            // The second frame has no payload, and an empty view's address says nothing.
            if (!viewed->payload.empty()) {
                // Past the earlier frames and this frame's own header: the third payload starts at
                // 48 + 8 + 8 = 64.
                EXPECT_EQ(viewed->payload.data(), start + end + 8) << "cut at " << cut;
            }
            EXPECT_TRUE(std::ranges::equal(viewed->payload, std::span(*f).subspan(8))) << "cut at " << cut;
            end += f->size();
            // Noted before the conversion, since the view is moved from on the next line and must
            // not be read afterwards.
            const auto* viewed_at = viewed->payload.data();
            auto owned = std::move(*viewed).to_owned();
            EXPECT_TRUE(std::ranges::equal(owned.payload.span(), std::span(*f).subspan(8))) << "cut at " << cut;
            if (!owned.payload.empty()) {
                // A different address shows that the bytes were copied out, so the result no
                // longer depends on the read-ahead.
                EXPECT_NE(owned.payload.data(), viewed_at);
            }
        }
        EXPECT_TRUE(std::ranges::equal(half.buffered(), std::span(all).subspan(end, cut - end))) << "cut at " << cut;
    }
}

// Read in place: a payload that came whole with an earlier read is viewed
// in the read-ahead, with the bytes it had when it came; one still
// arriving is read into a buffer of its own, which the frame keeps through
// its moves.
TEST(NativeFrames, FramesReadInPlaceWhereTheyCameWhole) {
    auto got = zezuz::testing::run([&]() -> Awaitable<std::vector<std::string>> {
        auto pair = co_await connected_pair();
        auto [read_half, write_half] = wire::split(std::move(pair.client));
        wire::ReadLimits limits{.per_read_limit = 1024 * 1024, .read_deadline = dbg::seconds(15)};
        const auto describe = [](const dbg::Result<wire::FrameInPlace>& r) {
            if (!r) return r.error().display();
            const auto bytes = r->payload;
            // Each payload is filled with one value of its own, so a stray byte from a
            // neighbouring frame or header makes this false. The test for an empty payload guards
            // the access to the first byte.
            const bool same =
                !bytes.empty() && std::all_of(bytes.begin(), bytes.end(), [&](auto b) { return b == bytes[0]; });
            // After a move the view must still point at the buffer the frame owns; if it kept an
            // address from before, the frame is described as "misplaced".
            const bool owned_view = !r->in_read_ahead && r->owned.span().data() == bytes.data() &&
                                    r->owned.size() == bytes.size();
            return "kind " + std::to_string(r->kind) + ", " + std::to_string(bytes.size()) + " bytes" +
                   (same ? " of " + std::to_string(bytes[0]) : "") +
                   (r->in_read_ahead ? " in the read-ahead" : owned_view ? " of its own" : " misplaced");
        };
        const Bytes a = frame(1500, Bytes(3, 1));
        const Bytes b = frame(1516, Bytes(5, 2));
        const Bytes c = frame(1507, Bytes(40, 3));
        const Bytes d = frame(1504, Bytes(20 * 1024, 4));
        // The first piece is two whole frames and three bytes of the third. The second completes
        // the third and adds the first 100 bytes of the fourth; the last brings its remaining
        // 20,388.
        Bytes first = a;
        put_bytes(first, b);
        first.insert(first.end(), c.begin(), c.begin() + 3);
        Bytes second(c.begin() + 3, c.end());
        second.insert(second.end(), d.begin(), d.begin() + 100);
        const Bytes third(d.begin() + 100, d.end());
        const std::vector<Bytes> sends = {first, second, third};
        std::vector<std::string> seen;
        for (std::size_t i = 0; i < sends.size(); ++i) {
            co_await asio::async_write(pair.peer, asio::buffer(sends[i]), asio::use_awaitable);
            // Reads as many frames as the piece completes, two and then one each time. One read
            // more would wait for bytes that are not sent until the next round.
            for (int n = i == 0 ? 2 : 1; n > 0; --n) {
                auto read = co_await wire::read_frame_in_place(read_half, limits);
                // Moved before it is looked at, as the reader's results are.
                auto moved = std::move(read);
                seen.push_back(describe(moved));
            }
        }
        co_return seen;
    }());
    // The third frame came in two pieces but is still viewed in the read-ahead, as it was whole
    // there when read. The fourth was still arriving, so it has its own buffer.
    EXPECT_EQ(got, (std::vector<std::string>{
                       "kind 1500, 3 bytes of 1 in the read-ahead", "kind 1516, 5 bytes of 2 in the read-ahead",
                       "kind 1507, 40 bytes of 3 in the read-ahead", "kind 1504, 20480 bytes of 4 of its own"}));
}

// Frames that arrive several in one piece, a header cut between two
// pieces, and a payload longer than what a read takes ahead: each frame is
// read whole, in order, with its own bytes.
TEST(NativeFrames, FramesArrivingTogetherAndInPieces) {
    auto got = zezuz::testing::run([&]() -> Awaitable<std::vector<std::string>> {
        auto pair = co_await connected_pair();
        auto [read_half, write_half] = wire::split(std::move(pair.client));
        wire::ReadLimits limits{.per_read_limit = 1024 * 1024, .read_deadline = dbg::seconds(15)};
        const auto describe = [](const dbg::Result<wire::NativeFrame>& r) {
            if (!r) return r.error().display();
            const auto bytes = r->payload.bytes();
            // One value throughout shows that the payload was put together from this frame's bytes
            // alone, though the pieces also held parts of others.
            const bool same = !bytes.empty() && std::all_of(bytes.begin(), bytes.end(), [&](auto b) { return b == bytes[0]; });
            return read_outcome(r) + (same ? " of " + std::to_string(bytes[0]) : "");
        };
        const Bytes c = frame(1507, Bytes(40, 3));
        const Bytes d = frame(1504, Bytes(20 * 1024, 4));
        // Joins slices of frames, each given as a start and an end offset with the end left out,
        // so {0, 3} and {3, size} make up a whole frame.
        auto pieces = [&](std::initializer_list<std::pair<const Bytes*, std::pair<std::size_t, std::size_t>>> parts) {
            Bytes out;
            for (const auto& [bytes, range] : parts)
                out.insert(out.end(), bytes->begin() + static_cast<std::ptrdiff_t>(range.first),
                           bytes->begin() + static_cast<std::ptrdiff_t>(range.second));
            return out;
        };
        const Bytes a = frame(1500, Bytes(3, 1));
        const Bytes b = frame(1516, Bytes(5, 2));
        // The cuts fall after 3 bytes of the third frame, inside its header, and after 100 bytes
        // of the fourth, inside its payload.
        const std::vector<Bytes> sends = {pieces({{&a, {0, a.size()}}, {&b, {0, b.size()}}, {&c, {0, 3}}}),
                                          pieces({{&c, {3, c.size()}}, {&d, {0, 100}}}), pieces({{&d, {100, d.size()}}})};
        std::vector<std::string> seen;
        for (std::size_t i = 0; i < sends.size(); ++i) {
            co_await asio::async_write(pair.peer, asio::buffer(sends[i]), asio::use_awaitable);
            // The limits object is reused for these reads, so what one frame leaves in it must not
            // disturb the next.
            for (int n = i == 0 ? 2 : 1; n > 0; --n) seen.push_back(describe(co_await wire::read_frame(read_half, limits)));
        }
        co_return seen;
    }());
    EXPECT_EQ(got, (std::vector<std::string>{"kind 1500, 3 bytes of 1", "kind 1516, 5 bytes of 2",
                                             "kind 1507, 40 bytes of 3", "kind 1504, 20480 bytes of 4"}));
}

TEST(NativeFrames, WriterGateAndItsIncompleteExchange) {
    base::async::ManualClock clock;
    zezuz::testing::run([&]() -> Awaitable<void> {
        auto pair = co_await connected_pair();
        auto [read_half, write_half] = wire::split(std::move(pair.client));
        auto [stop_tx, stop_rx] = dbg::cancellation_signal();
        // The byte limit applies to the payload without its header: 16 bytes pass although the
        // frame is 24 bytes long.
        wire::WriterGate gate{.open = true, .byte_limit = 16, .write_deadline = dbg::seconds(15)};

        // A payload of exactly the limit is written; one byte more is refused
        // before the gate is touched.
        const Bytes sixteen(16, 7);
        auto written = co_await wire::write_frame(write_half, gate, clock, stop_rx, 511, sixteen);
        EXPECT_TRUE(written);
        const Bytes seventeen(17, 7);
        auto refused = co_await wire::write_frame(write_half, gate, clock, stop_rx, 511, seventeen);
        EXPECT_EQ(refused.error().display(), "debugger frame exceeds writer limit");
        EXPECT_EQ(refused.error().category(), zezuz::ErrorCategory::InvalidInput);
        // The refusal came before a byte was sent, so the stream is still at a frame boundary and
        // later writes may go on.
        EXPECT_TRUE(gate.open);

        // A signal already set: refused, the gate stays open.
        stop_tx.send(true);
        auto cancelled = co_await wire::write_frame(write_half, gate, clock, stop_rx, 541, {});
        EXPECT_EQ(cancelled.error().display(), "debugger operation cancelled");
        EXPECT_TRUE(gate.open);
        stop_tx.send(false);

        Bytes expected = frame(511, sixteen);
        Bytes got(expected.size());
        // Reads exactly the 24 bytes of the accepted frame; bytes from a refused one ahead of or
        // inside them would break the comparison.
        co_await asio::async_read(pair.peer, asio::buffer(got), asio::use_awaitable);
        EXPECT_EQ(got, expected);
    }());

    // A write that cannot finish by its deadline closes the gate for good.
    zezuz::testing::run([&]() -> Awaitable<void> {
        auto pair = co_await connected_pair();
        auto [read_half, write_half] = wire::split(std::move(pair.client));
        auto [stop_tx, stop_rx] = dbg::cancellation_signal();
        const std::size_t big = 64 * 1024 * 1024;  // far more than the socket buffers hold; the peer reads nothing
        wire::WriterGate gate{.open = true, .byte_limit = big, .write_deadline = dbg::seconds(15)};
        const Bytes payload(big, 1);
        auto ex = co_await asio::this_coro::executor;
        // The clock moves just when told to, so a second task has to advance it while the write is
        // blocked. It waits for a sleeper first: advancing before the deadline is set would leave
        // that deadline in the future, and the write would hang.
        asio::co_spawn(
            ex,
            [&]() -> Awaitable<void> {
                while (clock.sleepers() == 0) co_await base::async::yield_now();
                // Exactly the write deadline, so reaching it is enough to end the write.
                clock.advance(15s);
            },
            asio::detached);
        auto timed_out = co_await wire::write_frame(write_half, gate, clock, stop_rx, 515, payload);
        EXPECT_EQ(timed_out.error().display(), "debugger operation timed out");
        EXPECT_EQ(timed_out.error().category(), zezuz::ErrorCategory::Connection);
        // Part of the frame may already be out. The peer would take the start of a new frame for
        // the rest of the old payload, so the connection can't be written to again.
        EXPECT_FALSE(gate.open);
        // Even an empty payload is refused now, and as a protocol error, unlike the invalid input
        // of an oversized frame.
        auto after = co_await wire::write_frame(write_half, gate, clock, stop_rx, 541, {});
        EXPECT_EQ(after.error().display(), "debugger writer has an incomplete exchange");
        EXPECT_EQ(after.error().category(), zezuz::ErrorCategory::Protocol);
    }());
}

TEST(NativeFrames, AFrameTheSocketTakesInPartsArrivesWhole) {
    // What the socket takes at once leaves at once; the rest follows as the
    // peer reads, byte for byte in order, and the gate opens again.
    base::async::ManualClock clock;
    zezuz::testing::run([&]() -> Awaitable<void> {
        auto pair = co_await connected_pair();
        auto [read_half, write_half] = wire::split(std::move(pair.client));
        auto [stop_tx, stop_rx] = dbg::cancellation_signal();
        const std::size_t big = 16 * 1024 * 1024;  // more than the socket buffers hold
        wire::WriterGate gate{.open = true, .byte_limit = big, .write_deadline = dbg::seconds(15)};
        Bytes payload(big);
        // 251 does not divide the usual block sizes, so a swapped or repeated block shows: a shift
        // of 4,096 bytes moves the pattern by 80.
        for (std::size_t i = 0; i < big; ++i) payload[i] = static_cast<std::uint8_t>(i % 251);
        // Sized for the header and the payload, so the peer's read finishes when the whole frame
        // has come and not before.
        auto received = std::make_shared<Bytes>(big + 8);
        auto ex = co_await asio::this_coro::executor;
        // The peer must be reading while the write runs, since the write can't finish until
        // someone empties the socket. The buffer is shared with the task, which keeps its own hold
        // on it.
        auto reading = base::async::spawn(ex, [](tcp::socket& peer, std::shared_ptr<Bytes> into) -> Awaitable<void> {
            co_await asio::async_read(peer, asio::buffer(*into), asio::use_awaitable);
        }(pair.peer, received));
        // Nothing advances the clock in this test, so the deadline can't pass however slow the
        // transfer is.
        auto written = co_await wire::write_frame(write_half, gate, clock, stop_rx, 515, payload);
        EXPECT_TRUE(written) << written.error().display();
        EXPECT_TRUE(gate.open);
        // Joined before the bytes are looked at: a finished write means that the socket took them,
        // not that the peer has read them.
        EXPECT_TRUE(co_await reading.join());
        Bytes header;
        // The header is the kind and then the payload length, four bytes each; the length does not
        // count the header.
        put_u32(header, 515);
        put_u32(header, static_cast<std::uint32_t>(big));
        EXPECT_EQ(Bytes(received->begin(), received->begin() + 8), header);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), received->begin() + 8)) << "the payload in order";
    }());
}

TEST(NativeFrames, LocalAddressText) {
    auto text = zezuz::testing::run([]() -> Awaitable<std::string> {
        auto pair = co_await connected_pair();
        // Asked of the whole socket, before any split into halves.
        auto local = wire::local_address_text(pair.client);
        co_return local ? *local : local.error().display();
    }());
    // The port differs between runs, so the text is matched against a pattern: the loopback
    // address, a colon and one to five digits.
    EXPECT_TRUE(base::testing::regex_matches(text, R"(127\.0\.0\.1:[0-9]{1,5})")) << text;
}

}  // namespace
}  // namespace wire_test
