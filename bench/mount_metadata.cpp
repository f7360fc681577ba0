// Metadata lookups of one folder's entries after one listing of the folder,
// and the listing of a large source file as `ls -l` asks for it.
//   LookupsAfterListing: the drive lists /bench (200 files) once and stores
//     the listing in its metadata cache; each iteration then looks up the 200
//     entries 50 times over (10,000 lookups), as Explorer and editors do when
//     they ask about every file of a folder they show. The listing answers
//     them all: "host_requests" (file and command server requests per
//     iteration, from host-sim's counters) stays 0; the time is that of
//     10,000 cache answers.
//   ListSourceFile/0: one enumeration of a source file of 10,000 members
//     through the volume interface (ReadDirectory into a buffer that takes
//     every entry, with its file information, as `ls -l` receives it), the
//     previous listing being older than the fresh window: the time and host
//     round trips of one host listing with its comparison.
//   ListSourceFile/1: the same enumeration again within the fresh window:
//     "host_requests" stays 0.

#include "bench/bench_run.hpp"
#include "bench/hostsim_cpu.hpp"
#include "bench/hostsim_requests.hpp"
#include "bench/source_file_host.hpp"
#include "host-sim/testing/host_sim.hpp"
#include "mount/src/filesystem/context.hpp"
#include "mount/src/filesystem/directory/listing.hpp"
#include "mount/src/filesystem/main_pair.hpp"
#include "mount/src/filesystem/metadata_lookup.hpp"
#include "mount/src/filesystem/operations/volume.hpp"

#include "rudiv/src/filesystem/remote_versions.hpp"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

namespace {

namespace filesystem = voduzo::filesystem;

constexpr int kEntries = 200;
constexpr int kLookups = 10000;

// Lists the folder through the drive's listing service, which stores it.
bool store_listing(filesystem::MountFileSystem& context, const std::string& folder) {
    return context.runtime().block_on(filesystem::directory::list_directory_async(context, folder)).has_value();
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
    const double before = bench::host_request_total(**sim, {"file", "command"});
    for (auto _ : state) {
        for (int i = 0; i < kLookups; ++i) {
            auto metadata = filesystem::lookup_entry(context, paths[static_cast<std::size_t>(i % kEntries)]);
            if (!metadata) return state.SkipWithError("a lookup failed");
            benchmark::DoNotOptimize(metadata->size);
        }
    }
    state.counters["host_requests"] =
        (bench::host_request_total(**sim, {"file", "command"}) - before) / static_cast<double>(state.iterations());
    state.counters["lookups"] = kLookups;
    cpu.report(state);
}
BENCHMARK(LookupsAfterListing)->Unit(benchmark::kMillisecond);

constexpr int kMembers = 10000;

// Takes every entry, as a kernel buffer large enough for the whole folder.
class WholeFolder final : public platform::volume::DirectoryBuffer {
public:
    bool add(const platform::volume::DirInfo& entry) override {
        benchmark::DoNotOptimize(entry.file_info.file_size);
        ++entries_;
        return true;
    }
    void add_end() override {}
    std::uint32_t bytes_transferred() const override { return entries_; }

private:
    std::uint32_t entries_ = 0;
};

class PromisedReply final : public platform::volume::ReplyTarget<std::uint32_t> {
public:
    void complete(platform::volume::Outcome<std::uint32_t> outcome) override { promise.set_value(outcome); }
    std::promise<platform::volume::Outcome<std::uint32_t>> promise;
};

void ListSourceFile(benchmark::State& state) {
    const bool within_fresh_window = state.range(0) == 1;
    hostsim::testing::Options options;
    options.tls = hostsim::testing::TlsIdentity::None;
    options.extra = bench::source_file_host(kMembers);
    auto sim = hostsim::testing::HostSim::start(std::move(options));
    if (!sim) return state.SkipWithError(sim.error().c_str());
    base::async::ManualClock clock;
    auto created = filesystem::create_context(
        {.host = "127.0.0.1",
         .user = "testuser",
         .password = base::SecureString(std::string_view("Secret1")),
         .layout = std::make_shared<const voduzo::mount_layout::MountLayout>(
             voduzo::mount_layout::MountLayout{{.path = "/QSYS/BENCHLIB/QRPGLESRC", .mount_at = "/src"}}),
         .configuration = {.cache_ttl = std::chrono::hours(1)},
         .ports = bench_support::ports_of(**sim),
         .clock = &clock});
    if (!created) return state.SkipWithError(created.error()->display().c_str());
    filesystem::operations::DriveVolume drive(*created);
    auto folder = drive.open({.file_name = "\\src",
                              .create_options = platform::volume::kFileDirectoryFile,
                              .granted_access = platform::volume::kFileReadData});
    if (!folder) return state.SkipWithError("opening the source file failed");

    const auto enumerate = [&]() -> std::uint32_t {
        auto reply = std::make_shared<PromisedReply>();
        auto answer = reply->promise.get_future();
        WholeFolder buffer;
        drive.read_directory(folder->context, {}, buffer, platform::volume::PendingReply<std::uint32_t>(reply));
        auto outcome = answer.get();
        return outcome ? *outcome : 0;
    };
    if (enumerate() < kMembers) return state.SkipWithError("the first listing failed");

    const bench::HostSimCpu cpu(**sim);
    const double before = bench::host_request_total(**sim, {"file", "command"});
    std::uint32_t entries = 0;
    for (auto _ : state) {
        if (!within_fresh_window) clock.advance(filesystem::directory::kFreshWindow);
        entries = enumerate();
    }
    state.counters["host_requests"] =
        (bench::host_request_total(**sim, {"file", "command"}) - before) / static_cast<double>(state.iterations());
    state.counters["entries"] = entries;
    cpu.report(state);
    drive.cleanup(folder->context, "\\src", {});
    drive.close(std::move(folder->context));
}
BENCHMARK(ListSourceFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
