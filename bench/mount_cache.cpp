// A read served from the drive's ordinary content cache next to a plain memcpy
// of the same bytes, for small IFS files of 4 KiB and 64 KiB.
//   ContentCacheRead/<bytes>: what a Windows read of a cached small file costs
//     once its metadata is known: fill_or_join finds the file (a hit) and the
//     read copies the whole file into the caller's buffer. Reports
//     `host_requests` (0: the file was filled once before the timing).
//   ContentCacheLookup/<bytes>: the synchronous part alone (lock, validated
//     hit, copy), without the coroutine and its executor.
//   PlainMemcpy/<bytes>: the copy alone.

#include "base/async/clock.hpp"
#include "mount/src/filesystem/cache/content_cache.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstring>
#include <memory>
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

BENCHMARK(ContentCacheRead)->Arg(4096)->Arg(65536);
BENCHMARK(ContentCacheLookup)->Arg(4096)->Arg(65536);
BENCHMARK(PlainMemcpy)->Arg(4096)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
