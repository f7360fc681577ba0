// CCSID conversion of 1 MiB: this client's table codec next to ICU's converter
// on the same bytes, both directions, and EBCDIC straight to UTF-16.
//   ...37: EBCDIC 37 text in which every byte value appears, weighted toward
//     letters (about one character in ten outside ASCII, at random places).
//   ...37Source: EBCDIC 37 source lines as members hold them (letters, digits,
//     blanks and punctuation: ASCII characters only once decoded).

#include "ZEZUZ/src/ccsid/ccsid.hpp"

#include <benchmark/benchmark.h>
#include <unicode/ucnv.h>

#include <map>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kSize = 1 << 20;
constexpr const char* kIcu37 = "ibm-37_P100-1995";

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

const std::vector<std::uint8_t>& ebcdic_source() {
    static const std::vector<std::uint8_t> bytes = [] {
        const char* lines[] = {
            "     C                   EVAL      TOTAL = TOTAL + AMOUNT(I)                   ",
            "     C                   IF        %EOF(CUSTFILE) OR COUNT > 999               ",
            "     D CUSTNAME        S             35A   INZ('UNKNOWN CUSTOMER')             ",
            "      * Compute the invoice total for each open order line                     ",
        };
        std::string text;
        for (std::size_t k = 0; text.size() < kSize; ++k) text += lines[k % 4];
        text.resize(kSize);
        return *zezuz::ccsid::encode(text, 37);
    }();
    return bytes;
}

const std::string& utf8_of(const std::vector<std::uint8_t>& bytes) {
    static std::map<const void*, std::string> texts;
    auto [it, inserted] = texts.try_emplace(&bytes);
    if (inserted) it->second = *zezuz::ccsid::decode(bytes, 37);
    return it->second;
}

UConverter* icu37() {
    static UConverter* conv = [] {
        UErrorCode status = U_ZERO_ERROR;
        return ucnv_open(kIcu37, &status);
    }();
    return conv;
}

void ZezuzDecode(benchmark::State& state, const std::vector<std::uint8_t>& (*input)()) {
    const auto& in = input();
    for (auto _ : state) {
        auto text = zezuz::ccsid::decode(in, 37);
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void IcuDecode(benchmark::State& state, const std::vector<std::uint8_t>& (*input)()) {
    const auto& in = input();
    std::string out(in.size() * 3, '\0');
    for (auto _ : state) {
        UErrorCode status = U_ZERO_ERROR;
        // EBCDIC to UTF-8 through ICU's pivot.
        const int32_t n =
            ucnv_convert("UTF-8", kIcu37, out.data(), static_cast<int32_t>(out.size()),
                         reinterpret_cast<const char*>(in.data()), static_cast<int32_t>(in.size()), &status);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void ZezuzEncode(benchmark::State& state, const std::vector<std::uint8_t>& (*input)()) {
    const auto& text = utf8_of(input());
    for (auto _ : state) {
        auto bytes = zezuz::ccsid::encode(text, 37);
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input().size()));
}

void IcuEncode(benchmark::State& state, const std::vector<std::uint8_t>& (*input)()) {
    const auto& text = utf8_of(input());
    std::string out(input().size(), '\0');
    for (auto _ : state) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t n = ucnv_convert(kIcu37, "UTF-8", out.data(), static_cast<int32_t>(out.size()), text.data(),
                                       static_cast<int32_t>(text.size()), &status);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input().size()));
}

void ZezuzDecode37Utf16(benchmark::State& state) {
    // EBCDIC straight to UTF-16, beside ICU's converter opened once.
    for (auto _ : state) {
        auto text = zezuz::ccsid::decode_utf16(ebcdic_bytes(), 37);
        benchmark::DoNotOptimize(text);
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

BENCHMARK_CAPTURE(ZezuzDecode, 37, ebcdic_bytes)->Name("ZezuzDecode37");
BENCHMARK_CAPTURE(IcuDecode, 37, ebcdic_bytes)->Name("IcuDecode37");
BENCHMARK(ZezuzDecode37Utf16);
BENCHMARK(IcuDecode37Converter);
BENCHMARK_CAPTURE(ZezuzEncode, 37, ebcdic_bytes)->Name("ZezuzEncode37");
BENCHMARK_CAPTURE(IcuEncode, 37, ebcdic_bytes)->Name("IcuEncode37");
BENCHMARK_CAPTURE(ZezuzDecode, 37Source, ebcdic_source)->Name("ZezuzDecode37Source");
BENCHMARK_CAPTURE(IcuDecode, 37Source, ebcdic_source)->Name("IcuDecode37Source");
BENCHMARK_CAPTURE(ZezuzEncode, 37Source, ebcdic_source)->Name("ZezuzEncode37Source");
BENCHMARK_CAPTURE(IcuEncode, 37Source, ebcdic_source)->Name("IcuEncode37Source");

}  // namespace

BENCHMARK_MAIN();
