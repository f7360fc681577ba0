// A read served from the drive's ordinary content cache next to a plain memcpy
// of the same bytes, for small IFS files of 4 KiB and 64 KiB.
//   ContentCacheRead/<bytes>: what a Windows read of a cached small file costs
//     once its metadata is known: fill_or_join finds the file (a hit) and the
//     read copies the whole file into the caller's buffer. Reports
//     `host_requests` (0: the file was filled once before the timing).
//   ContentCacheLookup/<bytes>: the synchronous part alone (lock, validated
//     hit, copy), without the coroutine and its executor.
//   HeldMemberRead/<bytes>: a read of a source member whose text the drive
//     holds: the member is read from host-sim once, then every open takes the
//     text from the buffered content cache (read side of the consistency
//     gate, cache lock, version check) and the read copies it. Reports
//     `host_requests` during the timing (0 expected).
//   PlainMemcpy/<bytes>: the copy alone.

#include "bench_run.hpp"
#include "hostsim_requests.hpp"

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "mount/src/filesystem/cache/content_cache.hpp"
#include "mount/src/filesystem/source/read/member_content.hpp"

#include "rudiv/src/ifs/session.hpp"
#include "rudiv/src/qsys/session/command_session.hpp"

#include "host-sim/testing/host_sim.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace cache = voduzo::filesystem::cache;
using voduzo::filesystem::EntryMetadata;

constexpr const char* kPath = "/home/user/small.txt";

EntryMetadata file_of(std::size_t size) {
    EntryMetadata m;
    m.size = size;
    m.modified_seconds = 1'700'000'000;
    return m;
}

// A cache holding one file, filled once.
std::shared_ptr<cache::ContentCache> filled_cache(std::size_t size) {
    static base::async::ManualClock clock;
    auto holder = std::make_shared<cache::ContentCache>(clock, std::chrono::seconds(30), true);
    auto locked = holder->content.lock();
    (void)cache::insert_ordinary_content(**locked, kPath, file_of(size), std::vector<std::uint8_t>(size, 0x5A));
    return holder;
}

void ContentCacheRead(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    auto holder = filled_cache(size);
    const auto metadata = file_of(size);
    std::vector<std::uint8_t> out(size);
    boost::asio::io_context io;
    std::int64_t host_requests = 0;
    for (auto _ : state) {
        boost::asio::co_spawn(
            io,
            [](std::shared_ptr<cache::ContentCache> holder, EntryMetadata metadata, std::vector<std::uint8_t>& out,
               std::int64_t& host_requests) -> base::async::Awaitable<void> {
                auto outcome = co_await cache::fill_or_join(holder, kPath, metadata);
                if (!outcome || outcome->kind != cache::FillOutcome::Kind::Hit) {
                    ++host_requests;
                    co_return;
                }
                std::memcpy(out.data(), outcome->content->data(), out.size());
            }(holder, metadata, out, host_requests),
            boost::asio::detached);
        io.run();
        io.restart();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["host_requests"] = static_cast<double>(host_requests);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void ContentCacheLookup(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    auto holder = filled_cache(size);
    const auto metadata = file_of(size);
    std::vector<std::uint8_t> out(size);
    for (auto _ : state) {
        cache::SharedBytes content;
        {
            auto locked = holder->content.lock();
            content = cache::content::validated_entry(**locked, kPath, metadata);
        }
        std::memcpy(out.data(), content->data(), size);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void PlainMemcpy(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::vector<std::uint8_t> in(size, 0x5A);
    std::vector<std::uint8_t> out(size);
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), size);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// host-sim with one member of `lines` lines of 64 bytes of text each.
std::unique_ptr<hostsim::testing::HostSim> host_with_member(std::size_t lines) {
    boost::json::array text;
    for (std::size_t i = 0; i < lines; ++i) text.emplace_back(std::string(63, static_cast<char>('a' + i % 26)));
    boost::json::object member{{"name", "HELD"}, {"type", "RPGLE"}, {"text", "Held"}, {"lines", std::move(text)}};
    boost::json::object file{{"name", "QRPGLESRC"},
                             {"recordLength", 92},
                             {"ccsid", 37},
                             {"text", "RPG"},
                             {"members", boost::json::array{member}}};
    boost::json::object library{{"name", "BENCHLIB"}, {"text", "Bench"}, {"sourceFiles", boost::json::array{file}}};
    auto sim =
        hostsim::testing::HostSim::start({.password_level = 2,
                                          .tls = hostsim::testing::TlsIdentity::None,
                                          .extra = boost::json::object{{"libraries", boost::json::array{library}}}});
    return sim ? std::move(*sim) : nullptr;
}

void HeldMemberRead(benchmark::State& state) {
    namespace fs = voduzo::filesystem;
    const auto lines = static_cast<std::size_t>(state.range(0)) / 64;
    auto sim = host_with_member(lines);
    if (!sim) return state.SkipWithError("host-sim did not start");
    base::async::Runtime runtime({.worker_threads = 1});
    auto signed_on = bench_support::sign_on(bench_support::io(), *sim);
    if (!signed_on) return state.SkipWithError("sign-on failed");
    auto command = runtime.block_on(rudiv::qsys::session::connect_command_session(*signed_on, sim->port("command")));
    auto files = runtime.block_on(rudiv::ifs::connect(*signed_on, sim->port("file")));
    if (!command || !files) return state.SkipWithError("sessions did not open");
    {
        fs::sessions::MetadataPair pair(std::move(*command), std::move(*files));
        base::async::ManualClock clock;
        fs::errors::ConnectionLossReport loss;
        fs::content_session::ConsistencyGate gate(true, clock);
        auto caches = std::make_shared<cache::ContentCache>(clock, std::chrono::seconds(30), true);
        fs::source::read::SourceReadContext reads{nullptr, pair, 64ull << 20, loss, clock, caches, gate, runtime};
        const std::string path = "/QSYS/BENCHLIB/QRPGLESRC/HELD.rpgle";
        EntryMetadata version;
        version.buffered = true;
        version.change_token = std::vector<std::uint8_t>{1};
        auto first = fs::source::read::buffered_remote_content(reads, path, version);
        if (!first) return state.SkipWithError("the member could not be read");
        std::vector<std::uint8_t> out((*first)->size());
        const double before = bench::host_request_total(*sim);
        for (auto _ : state) {
            auto text = fs::source::read::buffered_remote_content(reads, path, version);
            std::memcpy(out.data(), (*text)->data(), out.size());
            benchmark::DoNotOptimize(out.data());
        }
        state.counters["host_requests"] = bench::host_request_total(*sim) - before;
        state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
    }
}

BENCHMARK(ContentCacheRead)->Arg(4096)->Arg(65536);
BENCHMARK(ContentCacheLookup)->Arg(4096)->Arg(65536);
BENCHMARK(HeldMemberRead)->Arg(4096)->Arg(65536);
BENCHMARK(PlainMemcpy)->Arg(4096)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
