// CCSID conversion of 1 MiB: this client's table codec next to ICU's converter
// on the same bytes, both directions.

#include "ZEZUZ/src/ccsid/ccsid.hpp"

#include <benchmark/benchmark.h>
#include <unicode/ucnv.h>

#include <string>
#include <vector>

namespace {

constexpr std::size_t kSize = 1 << 20;

// 1 MiB of EBCDIC 37 text: every byte value appears, weighted toward letters.
const std::vector<std::uint8_t>& ebcdic_bytes() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> out(kSize);
        std::uint32_t x = 12345;
        for (auto& b : out) {
            x = x * 1103515245 + 12345;
            const std::uint32_t r = (x >> 16) & 0xFF;
            b = static_cast<std::uint8_t>(r < 192 ? 0xC1 + (r % 9) : r);
        }
        return out;
    }();
    return bytes;
}

const std::string& utf8_text() {
    static const std::string text = *zezuz::ccsid::decode(ebcdic_bytes(), 37);
    return text;
}

UConverter* icu37() {
    static UConverter* conv = [] {
        UErrorCode status = U_ZERO_ERROR;
        return ucnv_open("ibm-37_P100-1995", &status);
    }();
    return conv;
}

void ZezuzDecode37(benchmark::State& state) {
    for (auto _ : state) {
        auto text = zezuz::ccsid::decode(ebcdic_bytes(), 37);
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void IcuDecode37(benchmark::State& state) {
    const auto& in = ebcdic_bytes();
    std::string out(kSize * 3, '\0');
    for (auto _ : state) {
        UErrorCode status = U_ZERO_ERROR;
        // EBCDIC to UTF-8 through ICU's pivot.
        const int32_t n =
            ucnv_convert("UTF-8", "ibm-37_P100-1995", out.data(), static_cast<int32_t>(out.size()),
                         reinterpret_cast<const char*>(in.data()), static_cast<int32_t>(in.size()), &status);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void ZezuzEncode37(benchmark::State& state) {
    const auto& text = utf8_text();
    for (auto _ : state) {
        auto bytes = zezuz::ccsid::encode(text, 37);
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void IcuEncode37(benchmark::State& state) {
    const auto& text = utf8_text();
    std::string out(kSize, '\0');
    for (auto _ : state) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t n = ucnv_convert("ibm-37_P100-1995", "UTF-8", out.data(), static_cast<int32_t>(out.size()),
                                       text.data(), static_cast<int32_t>(text.size()), &status);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void IcuDecode37Converter(benchmark::State& state) {
    // The same decode through a converter opened once (no per-call open), to UTF-16.
    const auto& in = ebcdic_bytes();
    std::vector<UChar> out(kSize);
    for (auto _ : state) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t n =
            ucnv_toUChars(icu37(), out.data(), static_cast<int32_t>(out.size()),
                          reinterpret_cast<const char*>(in.data()), static_cast<int32_t>(in.size()), &status);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

BENCHMARK(ZezuzDecode37);
BENCHMARK(IcuDecode37);
BENCHMARK(IcuDecode37Converter);
BENCHMARK(ZezuzEncode37);
BENCHMARK(IcuEncode37);

}  // namespace

BENCHMARK_MAIN();
