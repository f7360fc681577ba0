// The debugger's native frame reader on a loopback connection: the input is
// what a debug server sends (after a first byte choosing the write pieces
// and the per-read limit). Checked: every frame read is the next frame of
// the input, whole, within the limit that applied (4 MiB only for the one
// bulk-locals frame the allowance admits); reading ends with "invalid
// debugger payload length" at a length above that limit or with its top
// bit set, and with an end-of-stream error when the input ends.

#include "fuzz/support/check.hpp"
#include "fuzz/support/debugger_stream.hpp"
#include "zoredidaruv/src/debugger/wire.hpp"

#include "base/bytes.hpp"

#include <array>
#include <string>

namespace {

namespace wire = zoredidaruv::debugger::wire;
constexpr std::array<std::uint64_t, 3> kLimits = {16, 1024, 1024 * 1024};

struct Expected {
    std::vector<std::pair<std::uint32_t, base::ByteSpan>> frames;
    bool invalid_length = false;
};

Expected split(base::ByteSpan stream, std::uint64_t limit) {
    Expected out;
    bool allowance = true;
    for (std::size_t at = 0;;) {
        auto kind = base::load_u32_at(stream, at);
        auto length = base::load_u32_at(stream, at + 4);
        if (!kind || !length) return out;
        std::uint64_t effective = limit;
        if (*kind == wire::kBulkLocalsKind && allowance) {
            allowance = false;
            effective = wire::kBulkLocalsLimit;
        }
        if ((*length & 0x8000'0000u) != 0 || *length > effective) {
            out.invalid_length = true;
            return out;
        }
        if (*length > stream.size() - at - 8) return out;
        out.frames.emplace_back(*kind, stream.subspan(at + 8, *length));
        at += 8 + *length;
    }
}

struct Reading {
    std::uint64_t limit = 0;
    const Expected* expected = nullptr;
    std::size_t read = 0;
    std::string ended;
};

// Reads frames until the reader fails (a named coroutine: g++ 12 emits a
// coroutine lambda of a unity batch twice).
boost::asio::awaitable<void> read_frames(zezuz::connection::HostTransport& transport, Reading& r) {
    auto [read_half, write_half] = wire::split(std::move(transport));
    bool allowance = true;
    for (;;) {
        wire::ReadLimits limits{.per_read_limit = r.limit,
                                .read_deadline = zoredidaruv::debugger::seconds(15),
                                .take_bulk_allowance = [&allowance] { return std::exchange(allowance, false); }};
        auto frame = co_await wire::read_frame(read_half, limits);
        if (!frame) {
            r.ended = frame.error().display();
            FUZZ_CHECK(limits.last_header.present || r.ended == "early eof", r.ended);
            co_return;
        }
        FUZZ_CHECK(r.read < r.expected->frames.size(), "a frame read beyond the input");
        const auto& [kind, payload] = r.expected->frames[r.read++];
        FUZZ_CHECK(frame->kind == kind, "a frame of another kind");
        FUZZ_CHECK(std::equal(frame->payload.begin(), frame->payload.end(), payload.begin(), payload.end()),
                   "a payload differs from the one sent");
        FUZZ_CHECK(frame->payload.size() <= limits.effective_limit, "a payload above the limit that applied");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const base::ByteSpan stream(data + 1, size - 1);
    const std::uint64_t limit = kLimits[(data[0] >> 4) % kLimits.size()];
    const Expected expected = split(stream, limit);
    Reading reading{limit, &expected, 0, {}};
    fuzz::debugger::run_against_stream(stream, fuzz::debugger::kPieceSizes[data[0] % fuzz::debugger::kPieceSizes.size()],
                                       [&reading](zezuz::connection::HostTransport& transport) {
                                           return read_frames(transport, reading);
                                       });
    FUZZ_CHECK(reading.read == expected.frames.size(), "frames sent were not read");
    FUZZ_CHECK(reading.ended == (expected.invalid_length ? "invalid debugger payload length" : "early eof"),
               reading.ended);
    return 0;
}
