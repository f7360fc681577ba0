// CCSID conversion of 1 MiB: this client's table codec next to ICU's converter
// on the same bytes, both directions, and EBCDIC straight to UTF-16.
//   ...37: EBCDIC 37 text in which every byte value appears, weighted toward
//     letters (about one character in ten outside ASCII, at random places).
//   ...37Source: EBCDIC 37 source lines as members hold them (letters, digits,
//     blanks and punctuation: ASCII characters only once decoded).
//   ...Mixed: UTF-8 text of the 37 text above with some characters from
//     beyond Latin-1 (CJK, one in 64; above U+FFFF, one in 256), for the
//     Unicode forms 1200 and 1208; the 37 text itself for 37 and 277.
//   ...Asian: CCSID 1200 text of CJK ideographs with a digit now and then.
// ICU's converters on the Unicode pairs are opened once, outside the loop.

#include "ZEZUZ/src/ccsid/ccsid.hpp"

#include <benchmark/benchmark.h>
#include <unicode/ucnv.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Size in bytes of the EBCDIC inputs. Code page 37 holds one character per byte, so this is also
// their length in characters, which several output buffers below rely on.
constexpr std::size_t kSize = 1 << 20;
constexpr const char* kIcu37 = "ibm-37_P100-1995";

const std::vector<std::uint8_t>& ebcdic_bytes() {
    // A function-local static is built on the first call and keeps its address until exit. utf8_of
    // uses that address as its key.
    static const std::vector<std::uint8_t> bytes = [] {
        std::vector<std::uint8_t> out(kSize);
        std::uint32_t x = 12345;
        for (auto& b : out) {
            // The seed is fixed and unsigned arithmetic wraps, so a run sees the same bytes as the
            // last. Bits 16 to 23 are taken because the low bits of such a generator repeat after
            // short cycles.
            x = x * 1103515245 + 12345;
            const std::uint32_t r = (x >> 16) & 0xFF;
            // Three quarters of the draws become the letters A to I (0xC1 to 0xC9): r = 10 gives
            // 0xC1 + 1 = 0xC2. A draw of 192 or more is kept as the byte itself, so 0xE9 stays
            // 0xE9.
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
        // The loop may run past kSize by part of a line. Cutting here can split the last line but
        // gives the exact length.
        text.resize(kSize);
        return *zezuz::ccsid::encode(text, 37);
    }();
    return bytes;
}

const std::string& utf8_of(const std::vector<std::uint8_t>& bytes) {
    // Keyed by the vector's address, not its contents, so a caller must pass a vector that
    // outlives the benchmarks, as the static inputs here do. A temporary's address could be reused
    // and return the wrong text.
    static std::map<const void*, std::string> texts;
    // try_emplace leaves an existing entry alone, so an input is decoded on its first use and
    // looked up afterwards. References into a std::map survive later insertions, so callers can
    // hold the returned string.
    auto [it, inserted] = texts.try_emplace(&bytes);
    if (inserted) it->second = *zezuz::ccsid::decode(bytes, 37);
    return it->second;
}

const std::string& mixed_utf8() {
    static const std::string text = [] {
        const std::string& latin = utf8_of(ebcdic_bytes());
        std::string out;
        // In 256 counted characters three grow by two bytes and one by three, 9 bytes in all. The
        // sixteenth held in reserve gives 16 bytes per 256, so the string does not reallocate.
        out.reserve(latin.size() + latin.size() / 16);
        std::size_t k = 0;
        for (std::size_t i = 0; i < latin.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(latin[i]);
            // Bytes from 0x80 up belong to multi-byte sequences and are copied untouched, since
            // replacing one would leave broken UTF-8. They and the control characters do not
            // advance k.
            if (c >= 0x80 || c < 0x20) {
                out += latin[i];
                continue;
            }
            ++k;
            // The test for 256 must come first, because a multiple of 256 is also a multiple of
            // 64. With k at 64, 128 and 192 the three-byte character goes in, and at 256 the
            // four-byte one, which needs a surrogate pair in UTF-16.
            if (k % 256 == 0) out += "\xF0\x9D\x84\x9E";
            else if (k % 64 == 0) out += "\xE6\x97\xA5";
            else out += latin[i];
        }
        return out;
    }();
    return text;
}

const std::vector<std::uint8_t>& mixed_1208() {
    // The same UTF-8 as mixed_utf8, copied into a byte vector because the decoding side takes
    // bytes. Both calls return the one static string, so the two iterators belong together.
    static const std::vector<std::uint8_t> bytes(mixed_utf8().begin(), mixed_utf8().end());
    return bytes;
}

const std::vector<std::uint8_t>& mixed_1200() {
    static const std::vector<std::uint8_t> bytes = *zezuz::ccsid::encode(mixed_utf8(), 1200);
    return bytes;
}

// Text beyond Latin as Asian members hold it: CJK ideographs (three UTF-8
// bytes each) with an ASCII blank or digit now and then, as CCSID 1200.
const std::vector<std::uint8_t>& asian_1200() {
    static const std::vector<std::uint8_t> bytes = [] {
        std::string text;
        std::uint32_t x = 777;
        // The size tested is that of the UTF-8 text. An ideograph takes three bytes there and two
        // in CCSID 1200, so the returned vector is about two thirds of kSize.
        while (text.size() < kSize) {
            x = x * 1103515245 + 12345;
            const std::uint32_t r = (x >> 8) & 0xFFFF;
            // For r = 24 the test holds and '4' is added; for r = 25 the character is 0x4E00 + 25
            // = 0x4E19. The ideographs end at 0x9DFF, below the surrogates, so one takes a single
            // UTF-16 unit.
            if (r % 12 == 0) text += static_cast<char>('0' + r % 10);
            else zezuz::ccsid::append_utf8(text, static_cast<char32_t>(0x4E00 + r % 0x5000));
        }
        return *zezuz::ccsid::encode(text, 1200);
    }();
    return bytes;
}

UConverter* icu_open(const char* name) {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* conv = ucnv_open(name, &status);
    // With the STOP callbacks a malformed or unmappable character ends the conversion with an
    // error instead of being replaced. If the open failed, status already holds the error and both
    // calls return without touching the null converter.
    ucnv_setToUCallBack(conv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    ucnv_setFromUCallBack(conv, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    return conv;
}

UConverter* icu37() {
    // Opened once and kept for the life of the process. Unlike icu_open, this leaves ICU's default
    // callbacks in place, which substitute.
    static UConverter* conv = [] {
        UErrorCode status = U_ZERO_ERROR;
        return ucnv_open(kIcu37, &status);
    }();
    return conv;
}

void ZezuzDecode(benchmark::State& state, const std::vector<std::uint8_t>& (*input)()) {
    // Calling input before the loop keeps the building of the test data out of the timing.
    const auto& in = input();
    for (auto _ : state) {
        auto text = zezuz::ccsid::decode(in, 37);
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void IcuDecode(benchmark::State& state, const std::vector<std::uint8_t>& (*input)()) {
    const auto& in = input();
    // A byte of code page 37 becomes at most one character of the basic plane, and that needs no
    // more than three UTF-8 bytes.
    std::string out(in.size() * 3, '\0');
    for (auto _ : state) {
        // Must be fresh in each iteration: ICU functions return at once when handed a failed
        // status, so one error would turn the remaining iterations into empty calls.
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
    // Counts the EBCDIC bytes produced, not the UTF-8 bytes read, so encoding and decoding rates
    // share one base. IcuEncode does the same.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input().size()));
}

void IcuEncode(benchmark::State& state, const std::vector<std::uint8_t>& (*input)()) {
    const auto& text = utf8_of(input());
    // The text was decoded from this input, so encoding it again needs as many bytes. There is no
    // room for a terminating zero, which ICU reports as a warning and not as an error.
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
    // One UTF-16 unit per EBCDIC byte is enough, since code page 37 has no characters above
    // U+FFFF.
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

void Zezuz1208ToUtf16Mixed(benchmark::State& state) {
    const auto& in = mixed_1208();
    for (auto _ : state) {
        auto units = zezuz::ccsid::decode_utf16(in, 1208);
        benchmark::DoNotOptimize(units);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void Icu1208ToUtf16Mixed(benchmark::State& state) {
    const auto& in = mixed_1208();
    // Static because the library calls a benchmark function several times while it settles the
    // iteration count; the converter is opened in the first call.
    static UConverter* conv = icu_open("UTF-8");
    // UTF-16 needs no more units than UTF-8 has bytes: one byte gives one unit, three give one,
    // and four give two.
    std::vector<UChar> out(in.size());
    for (auto _ : state) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t n =
            ucnv_toUChars(conv, out.data(), static_cast<int32_t>(out.size()),
                          reinterpret_cast<const char*>(in.data()), static_cast<int32_t>(in.size()), &status);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

// UTF-8 to and from CCSID 1200 (UTF-16 big-endian bytes).
void ZezuzEncode1200Mixed(benchmark::State& state) {
    const auto& text = mixed_utf8();
    for (auto _ : state) {
        auto bytes = zezuz::ccsid::encode(text, 1200);
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Converts in from one named charset to another through a UTF-16 pivot. room is the output size in
// bytes and must cover the worst growth, because one call is made per iteration and nothing drains
// a full buffer.
void IcuConvert(benchmark::State& state, const char* to, const char* from, const std::vector<std::uint8_t>& in,
                std::size_t room) {
    static std::map<std::string, UConverter*> opened;
    auto conv = [&](const char* name) {
        // One converter per name, kept across calls. Source and target names must differ, or both
        // roles would share one converter and its state.
        auto [it, inserted] = opened.try_emplace(name, nullptr);
        if (inserted) it->second = icu_open(name);
        return it->second;
    };
    UConverter* target = conv(to);
    UConverter* source = conv(from);
    std::vector<char> out(room);
    // 16,384 units, far less than the whole text, so the data passes through in pieces within a
    // single ucnv_convertEx call.
    std::vector<UChar> pivot(1 << 14);
    for (auto _ : state) {
        UErrorCode status = U_ZERO_ERROR;
        char* w = out.data();
        const char* r = reinterpret_cast<const char*>(in.data());
        // Equal read and write positions mean an empty pivot. ucnv_convertEx advances these two as
        // well as w and r, so all four are set again for each iteration.
        UChar* ps = pivot.data();
        UChar* pt = pivot.data();
        // The two true arguments reset both converters first and mark the input as complete, so
        // nothing carries over from one iteration to the next.
        ucnv_convertEx(target, source, &w, out.data() + out.size(), &r, r + in.size(), pivot.data(),
                       &ps, &pt, pivot.data() + pivot.size(), true, true, &status);
        benchmark::DoNotOptimize(w);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void IcuEncode1200Mixed(benchmark::State& state) {
    // Doubling covers the worst case: an ASCII byte becomes two, while three bytes become two and
    // four stay four.
    IcuConvert(state, "UTF-16BE", "UTF-8", mixed_1208(), mixed_1208().size() * 2);
}

void ZezuzDecode1200Mixed(benchmark::State& state) {
    const auto& in = mixed_1200();
    for (auto _ : state) {
        auto text = zezuz::ccsid::decode(in, 1200);
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void IcuDecode1200Mixed(benchmark::State& state) {
    // UTF-8 takes at most three bytes for a two-byte unit, so twice the input leaves room to
    // spare.
    IcuConvert(state, "UTF-8", "UTF-16BE", mixed_1200(), mixed_1200().size() * 2);
}

void ZezuzDecode1200Asian(benchmark::State& state) {
    const auto& in = asian_1200();
    for (auto _ : state) {
        auto text = zezuz::ccsid::decode(in, 1200);
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void IcuDecode1200Asian(benchmark::State& state) {
    IcuConvert(state, "UTF-8", "UTF-16BE", asian_1200(), asian_1200().size() * 2);
}

// Mixed UTF-8 (the 37 text) into CCSID 277, beside ICU's 277 converter opened once.
void ZezuzEncode277Mixed(benchmark::State& state) {
    const auto& text = utf8_of(ebcdic_bytes());
    for (auto _ : state) {
        auto bytes = zezuz::ccsid::encode(text, 277);
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void IcuEncode277Mixed(benchmark::State& state) {
    static const std::vector<std::uint8_t> in(utf8_of(ebcdic_bytes()).begin(), utf8_of(ebcdic_bytes()).end());
    IcuConvert(state, "ibm-277_P100-1995", "UTF-8", in, kSize);
    // Replaces the figure set inside IcuConvert, which counted the UTF-8 input. With kSize the
    // rate compares with that of ZezuzEncode277Mixed.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// BENCHMARK_CAPTURE would name this ZezuzDecode/37; Name sets the plain form. The last argument is
// the function that supplies the input, passed uncalled.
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
BENCHMARK(Zezuz1208ToUtf16Mixed);
BENCHMARK(Icu1208ToUtf16Mixed);
BENCHMARK(ZezuzEncode1200Mixed);
BENCHMARK(IcuEncode1200Mixed);
BENCHMARK(ZezuzDecode1200Mixed);
BENCHMARK(IcuDecode1200Mixed);
BENCHMARK(ZezuzDecode1200Asian);
BENCHMARK(IcuDecode1200Asian);
BENCHMARK(ZezuzEncode277Mixed);
BENCHMARK(IcuEncode277Mixed);

}  // namespace

BENCHMARK_MAIN();
