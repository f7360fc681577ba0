// Deflate64 streams of skill archives: any bytes, handed over in pieces of a
// size the first byte picks. The output stays within its bound, comes in
// pieces no larger than the window, and the count returned is what was put
// out.

#include "desktop/src/subsystems/ai/agent/session/files/deflate64.hpp"
#include "fuzz/support/check.hpp"

#include <algorithm>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace files = quovanta::subsystems::ai::agent::session::files;
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 97;
    std::span<const std::uint8_t> input(data + 1, size - 1);
    const files::Deflate64Read read = [&](std::span<std::uint8_t> buffer) -> base::Result<std::size_t> {
        const std::size_t n = std::min({piece, buffer.size(), input.size()});
        std::memcpy(buffer.data(), input.data(), n);
        input = input.subspan(n);
        return n;
    };
    constexpr std::uint64_t kBound = 1 << 20;
    std::uint64_t written = 0;
    const files::Deflate64Write write = [&](std::span<const std::uint8_t> out) -> base::Result<void> {
        FUZZ_CHECK(!out.empty() && out.size() <= files::kDeflate64Window, "an output piece larger than the window");
        written += out.size();
        return {};
    };
    auto total = files::inflate_deflate64(read, write, kBound);
    FUZZ_CHECK(written <= kBound, "output past the bound");
    if (total) FUZZ_CHECK(*total == written, "the count returned is not what was put out");
    return 0;
}
