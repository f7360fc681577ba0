#include "zoredidaruv/src/debugger/wire.hpp"

#include "base/bytes.hpp"

#include <array>

namespace zoredidaruv::debugger::wire {

namespace transport = zezuz::connection::transport;
using base::async::Awaitable;

namespace {

ZezuzError io_failure(base::IoError error) { return zezuz::error::from_io_error(std::move(error)); }

bool limits_are_sane(std::uint64_t limit, WaitDuration deadline) {
    if (limit < 1 || limit > kMaxReadLimit) return false;
    if (deadline.seconds == 0 && deadline.nanoseconds == 0) return false;
    // 120 s exactly is allowed; 120 s and a nanosecond is not.
    if (deadline.seconds > kMaxReadDeadline.seconds) return false;
    return !(deadline.seconds == kMaxReadDeadline.seconds && deadline.nanoseconds > 0) &&
           deadline.nanoseconds < 1'000'000'000;
}

}  // namespace

Awaitable<Result<HostTransport>> connect_transport(const zezuz::SignedOnContext& connection, std::string host,
                                                   std::uint16_t port) {
    // The transport takes "host:port", an IPv6 literal in brackets.
    std::string address = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    address += ":" + std::to_string(port);
    auto connected = co_await transport::connect(std::move(host), std::move(address), connection.tls);
    if (!connected) co_return std::unexpected(io_failure(std::move(connected).error()));
    // Requests and heartbeats are small frames, each awaited: none may wait
    // behind an unacknowledged segment.
    if (auto nodelay = connected->set_nodelay(true); !nodelay)
        co_return std::unexpected(io_failure(std::move(nodelay).error()));
    co_return std::move(*connected);
}

Result<std::string> local_address_text(const HostTransport& transport) {
    auto local = transport.local_endpoint();
    if (!local) return std::unexpected(io_failure(std::move(local).error()));
    const std::string port = std::to_string(local->port);
    return local->ipv6 ? "[" + local->address + "]:" + port : local->address + ":" + port;
}

std::pair<ReadHalf, WriteHalf> split(HostTransport transport) {
    auto shared = std::make_shared<HostTransport>(std::move(transport));
    return {ReadHalf(shared), WriteHalf(shared)};
}

// Reads into the half's buffer until it holds `want` bytes (at most its size).
Awaitable<Result<void>> read_ahead(ReadHalf& half, std::size_t want) {
    while (half.buffered().size() < want) {
        auto n = co_await half.transport().read(half.room());
        if (!n) co_return std::unexpected(io_failure(std::move(n).error()));
        if (*n == 0) co_return std::unexpected(io_failure(base::IoError(base::IoErrorKind::UnexpectedEof, "early eof")));
        half.produced(*n);
    }
    co_return Result<void>{};
}

// Takes `into.size()` bytes: what is buffered first, the rest read straight into place.
Awaitable<Result<void>> take_exact(ReadHalf& half, std::span<std::uint8_t> into) {
    const auto buffered = half.buffered();
    const std::size_t from_buffer = std::min(buffered.size(), into.size());
    std::copy_n(buffered.begin(), from_buffer, into.begin());
    half.consume(from_buffer);
    if (from_buffer == into.size()) co_return Result<void>{};
    // A rest the size of the read-ahead or more is read into place; a
    // smaller one through the buffer, with whatever follows it.
    const auto rest = into.subspan(from_buffer);
    if (rest.size() >= ReadHalf::kReadAhead) {
        if (auto read = co_await transport::read_exact(half.transport(), rest); !read)
            co_return std::unexpected(io_failure(std::move(read).error()));
        co_return Result<void>{};
    }
    if (auto read = co_await read_ahead(half, rest.size()); !read) co_return std::unexpected(std::move(read).error());
    std::copy_n(half.buffered().begin(), rest.size(), rest.begin());
    half.consume(rest.size());
    co_return Result<void>{};
}

NativeFrame FrameInPlace::to_owned() && {
    if (in_read_ahead) return NativeFrame{.kind = kind, .payload = Payload(payload)};
    return NativeFrame{.kind = kind, .payload = std::move(owned)};
}

Awaitable<Result<FrameInPlace>> read_frame_in_place(ReadHalf& half, ReadLimits& limits) {
    std::array<std::uint8_t, kHeaderBytes> header_bytes{};
    if (auto read = co_await take_exact(half, header_bytes); !read) co_return std::unexpected(std::move(read).error());
    const NativeFrameHeader header{.kind = *base::load_u32_at(header_bytes, 0),
                                   .payload_length = *base::load_u32_at(header_bytes, 4)};
    limits.last_header = LastHeader{.present = true, .header = header};

    std::uint64_t limit = limits.per_read_limit;
    if (header.kind == kBulkLocalsKind && limits.take_bulk_allowance && limits.take_bulk_allowance()) {
        limits.admitted_bulk = true;
        limit = kBulkLocalsLimit;
    }
    limits.effective_limit = limit;
    if (!limits_are_sane(limit, limits.read_deadline))
        co_return std::unexpected(invalid_input_error("invalid debugger size/deadline limit"));
    if ((header.payload_length & 0x8000'0000u) != 0 || header.payload_length > limit)
        co_return std::unexpected(protocol_error("invalid debugger payload length"));

    // A payload the read-ahead already holds stays there: taken (the next
    // read may write over it), viewed where it is.
    if (const auto buffered = half.buffered(); buffered.size() >= header.payload_length) {
        FrameInPlace frame{.kind = header.kind,
                           .owned = {},
                           .payload = buffered.first(header.payload_length),
                           .in_read_ahead = true};
        half.consume(header.payload_length);
        co_return frame;
    }
    FrameInPlace frame{.kind = header.kind, .owned = Payload(header.payload_length), .payload = {}, .in_read_ahead = false};
    if (header.payload_length != 0) {
        // A failure drops the buffer, which wipes whatever arrived.
        if (auto read = co_await take_exact(half, frame.owned.mutable_span()); !read)
            co_return std::unexpected(std::move(read).error());
    }
    frame.payload = frame.owned.span();
    co_return frame;
}

Awaitable<Result<NativeFrame>> read_frame(ReadHalf& half, ReadLimits& limits) {
    auto frame = co_await read_frame_in_place(half, limits);
    if (!frame) co_return std::unexpected(std::move(frame).error());
    // A payload in the read-ahead is copied from it once (not into a buffer
    // zeroed first), before anything reads the half again.
    co_return std::move(*frame).to_owned();
}

std::optional<FrameInPlace> view_buffered_frame(ReadHalf& half, ReadLimits& limits) {
    const auto buffered = half.buffered();
    if (buffered.size() < kHeaderBytes) return std::nullopt;
    const NativeFrameHeader header{.kind = *base::load_u32_at(buffered, 0),
                                   .payload_length = *base::load_u32_at(buffered, 4)};
    const std::uint64_t limit = limits.per_read_limit;
    if (header.kind == kBulkLocalsKind || !limits_are_sane(limit, limits.read_deadline) ||
        (header.payload_length & 0x8000'0000u) != 0 || header.payload_length > limit ||
        buffered.size() - kHeaderBytes < header.payload_length)
        return std::nullopt;
    limits.last_header = LastHeader{.present = true, .header = header};
    limits.effective_limit = limit;
    FrameInPlace frame{.kind = header.kind,
                       .owned = {},
                       .payload = buffered.subspan(kHeaderBytes, header.payload_length),
                       .in_read_ahead = true};
    half.consume(kHeaderBytes + header.payload_length);
    return frame;
}

std::optional<NativeFrame> take_buffered_frame(ReadHalf& half, ReadLimits& limits) {
    auto frame = view_buffered_frame(half, limits);
    if (!frame) return std::nullopt;
    return std::move(*frame).to_owned();
}

std::array<std::uint8_t, kHeaderBytes> frame_header(std::uint32_t kind, std::uint32_t payload_length) {
    std::array<std::uint8_t, kHeaderBytes> header{};
    base::detail::encode_be(kind, header.data());
    base::detail::encode_be(payload_length, header.data() + 4);
    return header;
}

void drop_written(std::span<base::ByteSpan> pieces, std::size_t taken) {
    for (auto& piece : pieces) {
        const std::size_t step = std::min(taken, piece.size());
        piece = piece.subspan(step);
        taken -= step;
    }
}

Awaitable<Result<void>> write_frame_bytes(HostTransport& transport, std::span<const base::ByteSpan> pieces) {
    if (auto written = co_await transport::write_all(transport, pieces); !written)
        co_return std::unexpected(io_failure(std::move(written).error()));
    if (auto flushed = co_await transport.flush(); !flushed)
        co_return std::unexpected(io_failure(std::move(flushed).error()));
    co_return Result<void>{};
}

Awaitable<Result<void>> write_frame(WriteHalf& half, WriterGate& gate, base::async::Clock& clock,
                                    CancellationReceiver cancel, std::uint32_t kind, base::ByteSpan payload) {
    if (!gate.open) co_return std::unexpected(protocol_error("debugger writer has an incomplete exchange"));
    if (payload.size() > gate.byte_limit || payload.size() > 0x7FFF'FFFFu)
        co_return std::unexpected(invalid_input_error("debugger frame exceeds writer limit"));
    if (is_cancelled(cancel)) co_return std::unexpected(cancellation_error());
    gate.open = false;
    // The header and the payload leave in one gathering write where the
    // stream allows it; the payload is not copied. The header holds only the
    // kind and the length.
    const auto header = frame_header(kind, static_cast<std::uint32_t>(payload.size()));
    std::array<base::ByteSpan, 2> pieces{base::ByteSpan(header), payload};
    // A frame the socket takes whole at once (a request, a heartbeat) needs
    // neither the deadline nor the signal: only what is left waits, under both.
    auto taken = half.transport().try_write(pieces);
    if (!taken) co_return std::unexpected(io_failure(std::move(taken).error()));
    drop_written(pieces, *taken);
    if (!pieces[0].empty() || !pieces[1].empty()) {
        auto written = co_await bounded_operation(clock, std::move(cancel), gate.write_deadline,
                                                  write_frame_bytes(half.transport(), pieces));
        if (!written) co_return std::unexpected(std::move(written).error());
    } else if (auto flushed = co_await half.transport().flush(); !flushed) {
        co_return std::unexpected(io_failure(std::move(flushed).error()));
    }
    gate.open = true;
    co_return Result<void>{};
}

}  // namespace zoredidaruv::debugger::wire
