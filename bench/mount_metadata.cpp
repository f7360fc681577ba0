// Metadata lookups of one folder's entries after one listing of the folder.
//   LookupsAfterListing: the drive lists /bench (200 files) once and stores
//     the listing in its metadata cache; each iteration then looks up the 200
//     entries 50 times over (10,000 lookups), as Explorer and editors do when
//     they ask about every file of a folder they show. The listing answers
//     them all: "host_requests" (file and command server requests per
//     iteration, from host-sim's counters) stays 0; the time is that of
//     10,000 cache answers.

#include "bench/bench_run.hpp"
#include "bench/hostsim_cpu.hpp"
#include "host-sim/testing/host_sim.hpp"
#include "mount/src/filesystem/context.hpp"
#include "mount/src/filesystem/main_pair.hpp"
#include "mount/src/filesystem/metadata_lookup.hpp"

#include "rudiv/src/filesystem/remote_versions.hpp"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace filesystem = voduzo::filesystem;

constexpr int kEntries = 200;
constexpr int kLookups = 10000;

double host_requests(hostsim::testing::HostSim& sim) {
    auto answer = sim.control(boost::json::object{{"requestCounts", true}});
    if (!answer) return 0;
    double total = 0;
    if (auto* requests = answer->if_contains("requests"); requests && requests->is_object()) {
        for (const char* server : {"file", "command"}) {
            auto* points = requests->as_object().if_contains(server);
            if (!points || !points->is_object()) continue;
            for (const auto& [point, n] : points->as_object())
                total += n.is_int64() ? static_cast<double>(n.as_int64()) : static_cast<double>(n.as_uint64());
        }
    }
    return total;
}

// Lists the folder on the main pair and stores the listing as the drive's
// listing step does.
bool store_listing(filesystem::MountFileSystem& context, const std::string& folder) {
    auto listed = context.runtime().block_on(
        [](filesystem::MountFileSystem& c,
           std::string path) -> boost::asio::awaitable<zezuz::Result<rudiv::enrichment::ListingResult>> {
            auto hold = co_await filesystem::hold_main_pair(c);
            co_return co_await filesystem::bounded_main_pair_request(
                c, rudiv::filesystem::list_with_member_metadata(path, hold.pair(), c.configuration().listing_filters,
                                                                false));
        }(context, folder));
    if (!listed) return false;
    filesystem::cache::DirectoryListing listing;
    for (const auto& item : listed->first)
        listing.entries.push_back({item.display_name, filesystem::metadata_of(item)});
    return context.caches()->metadata.store_listing(folder, std::move(listing)).has_value();
}

void LookupsAfterListing(benchmark::State& state) {
    hostsim::testing::Options options;
    options.tls = hostsim::testing::TlsIdentity::None;
    options.extra = boost::json::object{{"ifsRoot", "ifs"}, {"logLevel", "info"}};
    auto sim = hostsim::testing::HostSim::start(std::move(options));
    if (!sim) return state.SkipWithError(sim.error().c_str());
    std::vector<std::string> paths;
    for (int i = 0; i < kEntries; ++i) {
        const std::string name = "file" + std::to_string(i) + ".txt";
        std::filesystem::create_directories((*sim)->dir() / "ifs" / "bench");
        std::ofstream((*sim)->dir() / "ifs" / "bench" / name) << "entry " << i;
        paths.push_back("/bench/" + name);
    }
    auto created =
        filesystem::create_context({.host = "127.0.0.1",
                                    .user = "testuser",
                                    .password = base::SecureString(std::string_view("Secret1")),
                                    .layout = std::make_shared<const voduzo::mount_layout::MountLayout>(
                                        voduzo::mount_layout::MountLayout{{.path = "/bench", .mount_at = "/bench"}}),
                                    .configuration = {.cache_ttl = std::chrono::hours(1)},
                                    .ports = bench_support::ports_of(**sim)});
    if (!created) return state.SkipWithError(created.error()->display().c_str());
    auto& context = **created;
    if (!store_listing(context, "/bench")) return state.SkipWithError("listing /bench failed");

    const bench::HostSimCpu cpu(**sim);
    const double before = host_requests(**sim);
    for (auto _ : state) {
        for (int i = 0; i < kLookups; ++i) {
            auto metadata = filesystem::lookup_entry(context, paths[static_cast<std::size_t>(i % kEntries)]);
            if (!metadata) return state.SkipWithError("a lookup failed");
            benchmark::DoNotOptimize(metadata->size);
        }
    }
    state.counters["host_requests"] = (host_requests(**sim) - before) / static_cast<double>(state.iterations());
    state.counters["lookups"] = kLookups;
    cpu.report(state);
}
BENCHMARK(LookupsAfterListing)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
