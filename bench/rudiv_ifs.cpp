// File-service throughput against host-sim as its own process: a 256 MiB read
// through the file-service session beside a raw loopback TCP transfer of the
// same bytes, a listing of 10,000 entries, a 64 MiB write and source members
// of 4 and 32 MiB written record by record (the two show how the cost grows). Each reports host-sim's own CPU time per
// iteration ("hostsim_cpu") beside the client's (the CPU column).

#include "rudiv/src/ifs/files.hpp"
#include "rudiv/src/ifs/read.hpp"
#include "rudiv/src/ifs/session.hpp"
#include "rudiv/src/ifs/write.hpp"

#include "ZEZUZ/src/authentication/authentication.hpp"
#include "ZEZUZ/src/connection/tls.hpp"

#include "bench/bench_run.hpp"
#include "bench/hostsim_cpu.hpp"
#include "host-sim/testing/host_sim.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

constexpr std::size_t kReadSize = 256u << 20;
constexpr std::uint32_t kSlice = 16u << 20;
// The member: 112-byte records (100 bytes of text) in CCSID 37.
constexpr std::size_t kMemberWidth = 100;
constexpr const char* kMemberPath = "/QSYS.LIB/BENCH.LIB/QRPGLESRC.FILE/BIG.MBR";

using bench_support::run;

struct Host {
    std::unique_ptr<hostsim::testing::HostSim> sim;
    asio::io_context io;
    std::optional<rudiv::ifs::FileServiceSession> session;

    Host() {
        hostsim::testing::Options options;
        options.tls = hostsim::testing::TlsIdentity::None;
        // At the host's default log level (the tests log every request).
        options.extra = boost::json::parse(R"({"ifsRoot": "ifs", "logLevel": "info",
            "libraries": [{"name": "BENCH", "sourceFiles": [{"name": "QRPGLESRC", "recordLength": 112,
                "ccsid": 37, "members": [{"name": "BIG", "lines": []}]}]}]})")
                            .as_object();
        auto started = hostsim::testing::HostSim::start(options);
        if (!started) throw std::runtime_error(started.error());
        sim = std::move(*started);
        const auto root = sim->dir() / "ifs";
        fs::create_directories(root / "many");
        {
            std::ofstream big(root / "big.bin", std::ios::binary);
            std::vector<char> block(1 << 20, 'x');
            for (std::size_t i = 0; i < kReadSize / block.size(); ++i) big.write(block.data(), block.size());
        }
        for (int i = 0; i < 10000; ++i) std::ofstream(root / "many" / ("entry" + std::to_string(i) + ".txt"));
        auto ctx = bench_support::sign_on(io, *sim);
        if (!ctx) throw std::runtime_error(ctx.error().display());
        auto s = run(io, rudiv::ifs::connect(*ctx, sim->port("file")));
        if (!s) throw std::runtime_error(s.error().display());
        session.emplace(std::move(*s));
    }
};

Host& host() {
    static Host h;
    return h;
}

void BM_IfsRead256MiB(benchmark::State& state) {
    auto& h = host();
    const bench::HostSimCpu cpu(*h.sim);
    for (auto _ : state) {
        auto total = run(h.io, [&]() -> asio::awaitable<std::size_t> {
            auto opened = co_await rudiv::ifs::read::open_for_read(*h.session, "/big.bin");
            if (!opened) co_return 0;
            std::size_t got = 0;
            for (std::uint64_t at = 0; at < opened->size; at += kSlice) {
                auto data = co_await rudiv::ifs::read::read_at(*h.session, "/big.bin", at, opened->handle, kSlice);
                if (!data) break;
                got += data->size();
            }
            (void)co_await rudiv::ifs::close_file(*h.session, "/big.bin", opened->handle);
            co_return got;
        }());
        if (total != kReadSize) state.SkipWithError("short read");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kReadSize));
    cpu.report(state);
}

void BM_RawLoopback256MiB(benchmark::State& state) {
    for (auto _ : state) {
        asio::io_context io;
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        std::thread sender([&] {
            asio::io_context sio;
            asio::ip::tcp::socket s(sio);
            s.connect(acceptor.local_endpoint());
            std::vector<char> block(1 << 20, 'x');
            for (std::size_t i = 0; i < kReadSize / block.size(); ++i) asio::write(s, asio::buffer(block));
        });
        asio::ip::tcp::socket peer(io);
        acceptor.accept(peer);
        std::vector<char> buffer(1 << 20);
        std::size_t got = 0;
        boost::system::error_code ec;
        while (got < kReadSize) {
            const auto n = peer.read_some(asio::buffer(buffer), ec);
            if (ec) break;
            got += n;
        }
        sender.join();
        if (got != kReadSize) state.SkipWithError("short transfer");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kReadSize));
}

void BM_IfsList10000(benchmark::State& state) {
    auto& h = host();
    const bench::HostSimCpu cpu(*h.sim);
    for (auto _ : state) {
        auto entries = run(h.io, rudiv::ifs::list_directory(*h.session, "/many"));
        if (!entries || entries->size() != 10000) state.SkipWithError("listing failed");
    }
    cpu.report(state);
}

// One request and one reply per write block, strictly in turn, so each block
// costs a round trip plus the host's own write of it; each iteration also
// replaces the previous iteration's 64 MiB, which the host truncates at open.
void BM_IfsWrite64MiB(benchmark::State& state) {
    auto& h = host();
    const std::vector<std::uint8_t> data(64u << 20, 'w');
    const bench::HostSimCpu cpu(*h.sim);
    for (auto _ : state) {
        auto written = run(h.io, rudiv::ifs::write::replace_file_content(*h.session, "/written.bin", data, true, true));
        if (!written || *written != data.size()) state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
    cpu.report(state);
}

// Every record of a member of `state.range(0)` MiB written (the client sends
// the changed ranges against an empty member, so all of it, in write blocks).
void BM_MemberWriteMiB(benchmark::State& state) {
    auto& h = host();
    const std::size_t lines = (static_cast<std::size_t>(state.range(0)) << 20) / kMemberWidth;  // one record each
    std::string text;
    for (std::size_t line = 0; line < lines; ++line)
        text += "     C                   EVAL      X = Y + " + std::to_string(line) + "\n";
    const bench::HostSimCpu cpu(*h.sim);
    for (auto _ : state) {
        auto written = run(h.io, rudiv::ifs::write::write_source_member(*h.session, kMemberPath, text, "", 112, 37));
        if (!written) state.SkipWithError(written.error()->display().c_str());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * lines * kMemberWidth));
    cpu.report(state);
}

BENCHMARK(BM_IfsRead256MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawLoopback256MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IfsList10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IfsWrite64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemberWriteMiB)->Arg(4)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
