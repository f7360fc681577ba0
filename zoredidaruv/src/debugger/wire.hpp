#pragma once
// The debugger's connection and native frames. One TCP connection per
// session, under TLS when the connection context has TLS settings, carries
// first the hub exchange and then, after the handover, native frames: an
// 8-byte big-endian header (kind, payload length with its top bit clear) and
// exactly that many payload bytes.
//
// After the handover the connection is split into a read half and a write
// half. Both halves share the one stream, so the tasks that use them must
// run on one strand (base::async::spawn_on): one read and one write may then
// be in progress at the same time, as a TLS stream allows.
//
// Every buffer that held a frame is wiped before it is freed (SecureBuffer).

#include "zoredidaruv/src/debugger/mod.hpp"

#include "ZEZUZ/src/connection/context.hpp"
#include "ZEZUZ/src/connection/transport.hpp"

#include "base/async/clock.hpp"
#include "base/bytes.hpp"
#include "base/secure_buffer.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zoredidaruv::debugger::wire {

using zezuz::connection::HostTransport;
using Payload = base::SecureBuffer;

inline constexpr std::size_t kHeaderBytes = 8;
// The kind of the one bulk-locals reply that may exceed the per-read limit.
inline constexpr std::uint32_t kBulkLocalsKind = 1508;
inline constexpr std::uint64_t kBulkLocalsLimit = 4 * 1024 * 1024;
inline constexpr std::uint64_t kMaxReadLimit = 16 * 1024 * 1024;
inline constexpr WaitDuration kMaxReadDeadline = seconds(120);

struct NativeFrameHeader {
    std::uint32_t kind = 0;
    std::uint32_t payload_length = 0;
    friend bool operator==(const NativeFrameHeader&, const NativeFrameHeader&) = default;
};

struct NativeFrame {
    std::uint32_t kind = 0;
    Payload payload;
};

// A frame as a read gives it to a decoder that reads it at once: its payload
// viewed where it lies, in the read half's read-ahead when it came whole
// with an earlier read (then valid until the half's next read, and wiped
// with the read-ahead), or else in `owned`, read into a buffer of its own.
// Nothing is copied out of the read-ahead for a frame that is decoded there.
struct FrameInPlace {
    std::uint32_t kind = 0;
    // Empty when the payload is in the read-ahead.
    Payload owned;
    // The payload: in the read-ahead or in `owned` (a move of `owned` keeps
    // its bytes where they are).
    base::ByteSpan payload;
    bool in_read_ahead = false;

    // The frame with a payload of its own (copied out of the read-ahead
    // when it lies there).
    NativeFrame to_owned() &&;
};

// ---- connecting ---------------------------------------------------------------

// Connects to `host` and `port` (an address literal as it stands, a name
// through the system resolver off the runtime's threads; addresses tried in
// order, the last failure returned, "could not resolve to any address" when
// there are none) and, with TLS settings in `connection`, runs a verified TLS
// handshake with the context's host text as server name.
base::async::Awaitable<Result<HostTransport>> connect_transport(const zezuz::SignedOnContext& connection,
                                                                std::string host, std::uint16_t port);

// The local socket address of the connection as the handshake sends it:
// "a.b.c.d:port" or "[v6]:port".
Result<std::string> local_address_text(const HostTransport& transport);

// ---- halves -------------------------------------------------------------------

// The two halves of one split connection. The stream closes once both are gone.
// The read half keeps what a read brought beyond the frame it needed (the
// next frame's header, often its whole payload), so that a small frame
// costs one read instead of two. It holds a window of variables (about 20
// KiB for 256 elements) whole: one read instead of a second one whose
// data is there already (and whose completion takes a turn of the event
// loop).
class ReadHalf {
public:
    static constexpr std::size_t kReadAhead = 64 * 1024;

    explicit ReadHalf(std::shared_ptr<HostTransport> transport) : transport_(std::move(transport)) {}
    HostTransport& transport() { return *transport_; }

    // Bytes read and not yet taken.
    std::span<const std::uint8_t> buffered() const { return ahead_.span().subspan(begin_, end_ - begin_); }
    void consume(std::size_t n) {
        begin_ += n;
        if (begin_ == end_) begin_ = end_ = 0;
    }
    // Room for a read after what is buffered (what is buffered moves to the front first).
    std::span<std::uint8_t> room() {
        if (ahead_.empty()) ahead_.resize(kReadAhead);
        auto all = ahead_.mutable_span();
        if (begin_ != 0) {
            std::copy(all.begin() + static_cast<std::ptrdiff_t>(begin_), all.begin() + static_cast<std::ptrdiff_t>(end_),
                      all.begin());
            end_ -= begin_;
            begin_ = 0;
        }
        return all.subspan(end_);
    }
    void produced(std::size_t n) { end_ += n; }

private:
    std::shared_ptr<HostTransport> transport_;
    // Wiped when the half goes, as the frames' own payloads are.
    base::SecureBuffer ahead_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

class WriteHalf {
public:
    explicit WriteHalf(std::shared_ptr<HostTransport> transport) : transport_(std::move(transport)) {}
    HostTransport& transport() { return *transport_; }

private:
    std::shared_ptr<HostTransport> transport_;
};

std::pair<ReadHalf, WriteHalf> split(HostTransport transport);

// ---- reading ------------------------------------------------------------------

// The header the last read got, recorded before any check so that a failure
// can be described.
struct LastHeader {
    bool present = false;
    NativeFrameHeader header;
};

// What the channel supplies for each read, and what the read reports back.
struct ReadLimits {
    std::uint64_t per_read_limit = 0;
    WaitDuration read_deadline;
    // Asked once for a frame of the bulk-locals kind: grants (and consumes)
    // the one-shot allowance of a 4 MiB reply. None: never granted.
    std::function<bool()> take_bulk_allowance;
    // Set when the frame was admitted under that allowance.
    bool admitted_bulk = false;
    // The limit the read applied.
    std::uint64_t effective_limit = 0;
    LastHeader last_header;
};

// Reads one frame. Kinds other than the bulk-locals kind (and that kind
// without the allowance) are held to the per-read limit. The limits must be
// sane (effective limit 1 to 16 MiB, deadline above 0 and at most 120 s),
// else InvalidInput "invalid debugger size/deadline limit"; a length with its
// top bit set or above the limit is Protocol "invalid debugger payload
// length", refused before any payload byte is read. The payload buffer is
// allocated at the announced length only after that check. The deadline is
// the caller's to apply (bounded_operation).
base::async::Awaitable<Result<NativeFrame>> read_frame(ReadHalf& half, ReadLimits& limits);

// read_frame, the payload left in the read-ahead when it is there whole
// (valid until the half's next read: decoded before then), read into a
// buffer of its own otherwise. The same checks, the same report in `limits`.
base::async::Awaitable<Result<FrameInPlace>> read_frame_in_place(ReadHalf& half, ReadLimits& limits);

// The next frame without a wait, when the read-ahead already holds it whole
// and its header passes read_frame's checks: the frame read_frame would
// give, with the same report in `limits`. Nothing, with nothing taken or
// asked, otherwise: part of it still to come, a header read_frame refuses
// (it then refuses it the usual way), or the bulk-locals kind (whose
// allowance only read_frame asks for).
std::optional<NativeFrame> take_buffered_frame(ReadHalf& half, ReadLimits& limits);

// take_buffered_frame with its payload left in the read-ahead, viewed there
// (valid until the half's next read: decoded before then).
std::optional<FrameInPlace> view_buffered_frame(ReadHalf& half, ReadLimits& limits);

// ---- writing ------------------------------------------------------------------

// Shared by everyone who writes frames on one channel. Closed for the
// duration of each write and reopened only on success: after a write that
// did not complete the channel is unusable, since the host may have part of
// a frame.
struct WriterGate {
    bool open = true;
    std::uint64_t byte_limit = 0;
    WaitDuration write_deadline;
};

// Writes one frame (kind, length, payload) in full and flushes it, under the
// gate's deadline and `cancel`. Refused before anything is written: a closed
// gate (Protocol "debugger writer has an incomplete exchange"), a payload
// above the gate's limit (InvalidInput "debugger frame exceeds writer limit"),
// a signal already set ("debugger operation cancelled", the gate stays
// open). Any failure after that leaves the gate closed.
base::async::Awaitable<Result<void>> write_frame(WriteHalf& half, WriterGate& gate, base::async::Clock& clock,
                                                 CancellationReceiver cancel, std::uint32_t kind,
                                                 base::ByteSpan payload);

// The header of a frame of `kind` with a payload of `payload_length` bytes.
std::array<std::uint8_t, kHeaderBytes> frame_header(std::uint32_t kind, std::uint32_t payload_length);

// Drops from the front of `pieces` the `taken` bytes a write took.
void drop_written(std::span<base::ByteSpan> pieces, std::size_t taken);

// Writes all `pieces` in order and flushes (a write that takes nothing is a
// write-zero I/O error).
base::async::Awaitable<Result<void>> write_frame_bytes(HostTransport& transport,
                                                       std::span<const base::ByteSpan> pieces);

}  // namespace zoredidaruv::debugger::wire
