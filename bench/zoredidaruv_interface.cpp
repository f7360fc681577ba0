// The debugger's program interface discovery: reading a 1 MiB RPII0100
// record of 1,024 module entries and a 1 MiB PCML document, and the whole
// description of a program whose RPII0100 is that large, through host-sim
// (the first read of 64 KiB, the second of the full size, the session's
// close). The host benchmark reports host-sim's CPU time ("hostsim_cpu").

#include "bench/bench_run.hpp"
#include "bench/hostsim_cpu.hpp"

#include "mount/src/debug_pipe/settings.hpp"

#include "zoredidaruv/src/debugger/dap/interface/description.hpp"
#include "zoredidaruv/src/debugger/dap/interface/metadata_records.hpp"
#include "zoredidaruv/src/debugger/dap/interface/pcml.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"

#include "host-sim/testing/host_sim.hpp"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <string>
#include <vector>

namespace {

namespace di = zoredidaruv::debugger::dap::interface;
using Bytes = std::vector<std::uint8_t>;

// The last module, index 1,023, is the entry module; the builders below compare against kModules
// to pick it out, and the benchmarks name it M1023.
constexpr std::size_t kModules = 1024;
// A target, not the exact length: module_pcml returns 965 bytes for 975. With the 44-byte entry
// head that is 1,009 bytes a module, so the record comes to 48 + 1,024 * 1,009 = 1,033,264 bytes,
// just under 1 MiB.
constexpr std::size_t kPcmlPerModule = 975;

// Writes v most significant byte first, whatever the byte order of the machine: 48 becomes 00 00
// 00 30. The four bytes must already exist in b, since nothing here grows it.
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// Fills a fixed field of 10 bytes in CCSID 37. Shorter text is padded with 0x40, the EBCDIC blank,
// so BIGPGM takes six bytes and four blanks; bytes past the tenth are dropped.
void put_name(Bytes& b, std::size_t at, std::string_view text) {
    auto e = zezuz::ccsid::encode(text, 37).value();
    for (std::size_t i = 0; i < 10; ++i) b[at + i] = i < e.size() ? e[i] : 0x40;
}

// M0000, M0001, ...: the leading 1 of 10000 + i turned into the M.
std::string module_name(std::size_t i) {
    // Adding 10000 keeps the leading zeros: 7 gives 10007 and then M0007. Names stay distinct only
    // for i below 10000, as 20000 would give M0000 again.
    auto name = std::to_string(10000 + i);
    name[0] = 'M';
    return name;
}

// A module's PCML of about `size` bytes; the entry module's describes the program.
std::string module_pcml(std::size_t i, std::size_t size) {
    // Only the last module's PCML carries the BIGPGM path, so a reader that picks another module's
    // text finds no description of the program.
    std::string text = i + 1 == kModules
                           ? R"(<pcml version="6.0"><program name="BIGPGM" path="/QSYS.LIB/BIGLIB.LIB/BIGPGM.PGM">)"
                             R"(<data name="PNAME" type="char" length="10" usage="input" ccsid="37"/>)"
                             R"(<data name="PQTY" type="packed" length="7" precision="2" usage="input"/></program>)"
                           : R"(<pcml version="6.0"><program name="PROC" entrypoint="PROC">)"
                             R"(<data name="A" type="int" length="4" usage="input"/></program>)";
    // The filler sits in an XML comment and is made of x, because a double hyphen may not occur
    // inside one. 20 bytes are held back and the closing text uses 10, so the result is 10 bytes
    // short of size. When size is too small for the text, the filler is empty and the result is
    // longer than asked.
    text += "<!--";
    text.append(size > text.size() + 20 ? size - text.size() - 20 : 0, 'x');
    return text + "--></pcml>";
}

// An RPII0100 record of BIGLIB/BIGPGM with its 1,024 module entries.
Bytes module_interfaces() {
    // Lays the record out as a 48-byte header followed by a chain of entries, each a 44-byte head
    // with its PCML right behind it. All offsets count from the start of the record.
    Bytes b(48, 0);
    put_name(b, 8, "BIGPGM");
    put_name(b, 18, "BIGLIB");
    put_name(b, 28, "*PGM");
    put32(b, 40, 48);
    put32(b, 44, kModules);
    for (std::size_t i = 0; i < kModules; ++i) {
        // Kept as an offset rather than a pointer, since the resize below may move the buffer. The
        // first entry starts at 48, its PCML at 92 and the second entry at 1,057.
        const std::size_t at = b.size();
        const std::string pcml = module_pcml(i, kPcmlPerModule);
        b.resize(at + 44 + pcml.size(), 0);
        // Each entry holds the offset of the next, and 0 in the last one ends the chain.
        put32(b, at, i + 1 == kModules ? 0 : static_cast<std::uint32_t>(at + 44 + pcml.size()));
        put_name(b, at + 4, module_name(i));
        put_name(b, at + 14, "BIGLIB");
        put32(b, at + 24, 1208);
        put32(b, at + 28, 1);
        put32(b, at + 32, static_cast<std::uint32_t>(at + 44));
        put32(b, at + 36, static_cast<std::uint32_t>(pcml.size()));
        put32(b, at + 40, static_cast<std::uint32_t>(pcml.size()));
        // The PCML bytes go in unconverted, unlike the names, which are written in CCSID 37.
        std::copy(pcml.begin(), pcml.end(), b.begin() + static_cast<std::ptrdiff_t>(at + 44));
    }
    // The total length is known only after the last entry is appended, so both length fields are
    // filled in here.
    put32(b, 0, static_cast<std::uint32_t>(b.size()));
    put32(b, 4, static_cast<std::uint32_t>(b.size()));
    return b;
}

void ReadModuleInterfaces1MiB(benchmark::State& state) {
    const Bytes record = module_interfaces();
    // Asking for the last module puts the wanted entry at the far end of the chain.
    const std::string entry_module = module_name(kModules - 1);
    const di::discovery::ExpectedProgram expected{
        .library = "BIGLIB", .program = "BIGPGM", .module = entry_module, .module_library = "BIGLIB"};
    for (auto _ : state) {
        auto texts = di::discovery::parse_interface_metadata(record, 37, expected);
        // SkipWithError does not leave the loop by itself, so each failure also returns.
        if (!texts) return state.SkipWithError(texts.error().display().c_str());
        if (texts->size() != 1) return state.SkipWithError("the entry module's PCML was not found");
        auto entry = di::discovery::parse_pcml(texts->front(), "BIGLIB", "BIGPGM");
        // Two separate outcomes are checked: the parse failed, or it succeeded without finding the
        // program.
        if (!entry || !*entry) return state.SkipWithError("the entry PCML was not read");
        benchmark::DoNotOptimize(entry);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record.size()));
    state.counters["record_bytes"] = static_cast<double>(record.size());
}
BENCHMARK(ReadModuleInterfaces1MiB)->Unit(benchmark::kMillisecond);

void ReadPcml1MiB(benchmark::State& state) {
    // The entry program, then other program elements and comments up to 1 MiB
    // (within the reader's 4,096 nodes).
    std::string text = R"(<pcml version="6.0"><program name="BIGPGM" path="/QSYS.LIB/BIGLIB.LIB/BIGPGM.PGM">)";
    // Sixteen parameters, P0 to P15; the loop below checks for this count, so the two must change
    // together.
    for (int i = 0; i < 16; ++i)
        text += R"(<data name="P)" + std::to_string(i) + R"(" type="char" length="10" usage="input" ccsid="37"/>)";
    text += "</program>";
    // The size limit ends this loop after about 990 elements, before the count of 1,000 does. The
    // 2,000 bytes held back leave room for the last element, about 1,057 bytes, and the closing
    // tag.
    for (int i = 0; i < 1000 && text.size() < 1048576 - 2000; ++i)
        text += "<program name=\"OTHER" + std::to_string(i) + "\" entrypoint=\"E\"><!--" + std::string(1000, 'c') +
                "--></program>";
    text += "</pcml>";
    for (auto _ : state) {
        auto entry = di::discovery::parse_pcml(text, "BIGLIB", "BIGPGM");
        if (!entry || !*entry || (*entry)->size() != 16) return state.SkipWithError("the entry PCML was not read");
        benchmark::DoNotOptimize(entry);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["document_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(ReadPcml1MiB)->Unit(benchmark::kMillisecond);

// host-sim with BIGLIB/BIGPGM of 1,024 modules, each with its PCML.
bench_support::SignedOnHost& big_program_host() {
    // Built on the first call and shared by later ones, so the start and sign-on are paid once. A
    // failed start is kept too, which is why callers test the context before using the host.
    static bench_support::SignedOnHost host = [] {
        boost::json::array modules;
        for (std::size_t i = 0; i < kModules; ++i)
            modules.push_back(boost::json::object{
                {"name", module_name(i)},
                {"pcml", module_pcml(i, kPcmlPerModule)},
                {"views", boost::json::array{boost::json::object{{"kind", "SOURCE"},
                                                                  {"lines", boost::json::array{"x"}}}}}});
        // The two parameters here match the two data elements in the entry module's PCML, and
        // entryModule must name the module that carries it.
        boost::json::object extra{
            {"libraries", boost::json::array{boost::json::object{{"name", "BIGLIB"}}}},
            {"programs", boost::json::array{boost::json::object{{"library", "BIGLIB"},
                                                                {"name", "BIGPGM"},
                                                                {"attribute", "RPGLE"},
                                                                {"minParameters", 2},
                                                                {"maxParameters", 2},
                                                                {"entryModule", module_name(kModules - 1)},
                                                                {"modules", modules}}}},
            {"logLevel", "info"}};
        return bench_support::start_signed_on(std::move(extra));
    }();
    return host;
}

void DescribeProgramWith1MiBModuleInterfaces(benchmark::State& state) {
    auto& host = big_program_host();
    if (!host.context) return state.SkipWithError(host.error.c_str());
    voduzo::debug_pipe::DebugSettingsSource source{.connection = *host.context,
                                                   .command_port = host.sim->port("command"),
                                                   .file_port = host.sim->port("file")};
    auto settings = voduzo::debug_pipe::build_debugger_settings(source);
    if (!settings) return state.SkipWithError(settings.error().display().c_str());
    // Created after the sign-on and the settings, and reported after the loop, to keep the set-up
    // apart from the measured descriptions.
    const bench::HostSimCpu cpu(*host.sim);
    for (auto _ : state) {
        auto described = bench_support::run(di::describe_debug_program(
            *settings, {.library = "BIGLIB", .name = "BIGPGM", .kind = "PGM"}, base::async::steady_clock()));
        if (!described) return state.SkipWithError(described.error().display().c_str());
        // A description that came from elsewhere would also count as a success, and the benchmark
        // would then time a path that does not read the PCML.
        if (described->at("provenance") != "pcml") return state.SkipWithError("the PCML was not found");
    }
    cpu.report(state);
}
// The count is fixed at 10 iterations instead of being chosen by the library from the run time.
BENCHMARK(DescribeProgramWith1MiBModuleInterfaces)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
