// The transfer engine's work on large listings and reports, and its archive
// streams against host-sim:
//   ReportParse/<rows>: a save report of <rows> saved objects (H/R/T rows with
//     hex-encoded columns) read by the strict report reader.
//   SaveReportCheck/<rows>: its objects checked against an object selection
//     of the same objects.
//   InventoryCheck/<rows>: the declared evidence of an export of a library of
//     <rows> objects (inventory and owner rows) through the manifest rules
//     (at 100,000 rows it ends refused by the 7 MiB estimate, after every
//     row was checked).
//   ListingAcceptance/<rows>: one save of <rows> objects (SAVF0100 and
//     SAVF0200 rows in CCSID 37) through the acceptance rules.
//   HostListing/<rows>: a save file of a library with <rows> - 1 objects
//     (<rows> saved objects with the library) made by host-sim's SAVLIB,
//     listed through QSRLSAVF (every level, every page) and accepted.
//   DownloadAndVerify/<chunk>: a 256 MiB save archive on host-sim streamed to
//     the workstation with its SHA-256, then read again on the host and
//     checked against the download's proof (the verify read, starting once
//     the download's last request has ended, while its digest finishes), as
//     the export does it, at data blocks of 32 KiB and 1 MiB.
//   DownloadAndVerifyTwoDigests/<chunk>: the same with a whole SHA-256 of
//     each of the two reads, compared (what the proof saves).
//   Download/<chunk>, VerifyRead/<chunk>: each of the two alone.
//   DownloadToFile/<chunk>: the download written into a file on the
//     workstation's disk (one write a block into the page cache, no sync, as
//     the archive export's staging output writes); the other cases discard
//     what they download.
//   VerifyReadCompared/<chunk>: the verify read compared with the bytes of
//     one download held in a local file (what the paired case does at blocks
//     over 128 KiB; measured at 32 KiB too).
//   Digest/<chunk>: 256 MiB handed block by block to the digest thread, each
//     block written into the buffers it gives back, as a reader does.
//   PlainRead/<chunk>: the same file read once through the file service at
//     the same block size, without digest (what bench_rudiv_ifs measures).
//   DownloadToFileAndVerifyOverPlainRead/<chunk>/<into>: the same with the
//     download written into a local file as the export's staging output
//     writes it, the file giving its bytes back (<into> 1: at blocks over
//     128 KiB the download's digest is read back from it behind the writes,
//     each block written while the next is read, and the verify read
//     compares the host's bytes with it) or not (2: checked against the
//     proof).
//   DownloadAndVerifyOverPlainRead/<chunk>: a plain read and a download with
//     its verify read back to back in each iteration; "ratio" is the second's
//     time over the first's, "worst_pair" the highest of one iteration
//     ("worst_*_ms" its plain read, download and download with verify);
//     "download_ms" the download's share of "verified_ms" (up to its last
//     request); "*_cpu_ms" the
//     client's CPU (every thread) and "*_sim_ms" host-sim's for each kind of
//     turn, per iteration.
//   HostToHost/<chunk>: the same file streamed from one host-sim to another
//     with its digest, then read back on both (the engine's copy step).
//   RawHostCopy/<chunk>: the same bytes read from one host-sim and written to
//     the other, block by block, without gate or digest.
//   Upload: an archive import's upload of the same 256 MiB from the
//     workstation to the second host-sim: written with its SHA-256 in the
//     file server's write blocks, then read back and checked.
//   RawWrite: the file server's raw write of the same bytes (open, writes,
//     close), without gate, digest or read-back.
//   Sha256sum: `sha256sum` of the same file on the workstation's disk.
// The host-sim benchmarks report host-sim's CPU time as "hostsim_cpu" (both
// instances together for the copies); the CPU column is the client's thread.

#include "rudiv/src/ifs/files.hpp"
#include "rudiv/src/ifs/read.hpp"
#include "rudiv/src/ifs/write.hpp"
#include "rudiv/src/qsys/session/command_session.hpp"
#include "rudiv/src/transfer/copy.hpp"
#include "rudiv/src/transfer/import/evidence.hpp"
#include "rudiv/src/transfer/import/inspection.hpp"
#include "rudiv/src/transfer/native.hpp"
#include "rudiv/src/transfer/native/commands.hpp"
#include "rudiv/src/transfer/reports.hpp"
#include "rudiv/src/transfer/stream.hpp"

#include "bench/bench_run.hpp"
#include "bench/hostsim_cpu.hpp"
#include "host-sim/testing/host_sim.hpp"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace rudiv::transfer;

std::string hex(std::string_view text) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 0xF]);
    }
    return out;
}

std::string object_name(std::size_t i) { return "O" + std::to_string(i); }

std::string save_report(std::size_t rows) {
    std::string text = "H|" + std::to_string(rows) + "\n";
    const std::string count = std::to_string(rows);
    const std::string padded = std::string(10 - count.size(), '0') + count;
    for (std::size_t i = 0; i < rows; ++i) {
        const std::string columns[] = {"*MBR", "SRC", object_name(i), "*PGM", "", "1", "", padded, "000000", "0",
                                       "RPGLE", "QPGMR"};
        text += "R";
        for (const auto& column : columns) text += "|" + hex(column);
        text += "\n";
    }
    return text + "T|" + std::to_string(rows) + "\n";
}

void ReportParse(benchmark::State& state) {
    const auto rows = static_cast<std::size_t>(state.range(0));
    const std::string text = save_report(rows);
    for (auto _ : state) {
        auto parsed = reports::parse_export_report(text, "SRC", false);
        if (!parsed) state.SkipWithError(parsed.error().display().c_str());
        benchmark::DoNotOptimize(parsed);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}

void SaveReportCheck(benchmark::State& state) {
    const auto rows = static_cast<std::size_t>(state.range(0));
    const auto parsed = reports::parse_export_report(save_report(rows), "SRC", false);
    ObjectItems selection;
    for (std::size_t i = 0; i < rows; ++i) selection.items.push_back({object_name(i), "*PGM", ""});
    const TransferSelection selected = selection;
    for (auto _ : state) {
        auto checked = reports::check_save_report(parsed->objects, selected);
        if (!checked) state.SkipWithError(checked.error().display().c_str());
        benchmark::DoNotOptimize(checked);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}

void InventoryCheck(benchmark::State& state) {
    const auto rows = static_cast<std::size_t>(state.range(0));
    import::ArchiveEvidence evidence;
    evidence.source_library = "SRC";
    evidence.selection = LibrarySelection{};
    for (std::size_t i = 0; i < rows; ++i) {
        evidence.inventory.push_back({object_name(i), "*PGM", "", "RPGLE"});
        evidence.owners.push_back({object_name(i), "*PGM", "QPGMR"});
    }
    evidence.archive_length = 528ull * 1024;
    evidence.archive_sha256 = std::string(64, 'a');
    // Every row is checked before the size estimate, which refuses evidence
    // of 100,000 objects (more than 7 MiB); that refusal is the outcome here.
    const std::string over_budget = "portable archive evidence exceeds the 7 MiB metadata budget";
    for (auto _ : state) {
        auto valid = import::validate_manifest(evidence, evidence.archive_length);
        if (!valid && valid.error().display() != over_budget) state.SkipWithError(valid.error().display().c_str());
        benchmark::DoNotOptimize(valid);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}

// CCSID 37 of upper-case letters, digits, '*' and blanks.
void put_text(std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t width, std::string_view text) {
    for (std::size_t i = 0; i < width; ++i) {
        const char c = i < text.size() ? text[i] : ' ';
        std::uint8_t e = 0x40;
        if (c >= 'A' && c <= 'I') e = static_cast<std::uint8_t>(0xC1 + (c - 'A'));
        else if (c >= 'J' && c <= 'R') e = static_cast<std::uint8_t>(0xD1 + (c - 'J'));
        else if (c >= 'S' && c <= 'Z') e = static_cast<std::uint8_t>(0xE2 + (c - 'S'));
        else if (c >= '0' && c <= '9') e = static_cast<std::uint8_t>(0xF0 + (c - '0'));
        else if (c == '*') e = 0x5C;
        bytes[at + i] = e;
    }
}

void put_u32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

void ListingAcceptance(benchmark::State& state) {
    const auto rows = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> save(102, 0);
    put_text(save, 0, 10, "SRC");
    put_text(save, 10, 10, "SAVOBJ");
    put_u32(save, 28, 1);
    put_u32(save, 36, static_cast<std::uint32_t>(rows));
    put_text(save, 54, 6, "V7R4M0");
    const std::vector<inspection::SaveFileRow> saves = {{save, 37}};
    std::vector<inspection::SaveFileRow> objects;
    for (std::size_t i = 0; i < rows; ++i) {
        std::vector<std::uint8_t> b(214, 0);
        put_text(b, 0, 10, object_name(i));
        put_text(b, 10, 10, "SRC");
        put_text(b, 20, 10, "*PGM");
        put_text(b, 30, 10, "RPGLE");
        put_u32(b, 56, 1);
        put_text(b, 60, 1, "1");
        put_text(b, 61, 10, "QPGMR");
        put_text(b, 154, 50, "TEXT");
        objects.push_back({std::move(b), 37});
    }
    for (auto _ : state) {
        auto accepted = inspection::check_native_save(saves, objects, {});
        if (!accepted) state.SkipWithError(accepted.error().display().c_str());
        benchmark::DoNotOptimize(accepted);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
}

// 508,400 records of 528 bytes: just under 256 MiB.
constexpr std::uint64_t kArchiveSize = 528ull * 508'400;

struct ArchiveHost {
    std::unique_ptr<hostsim::testing::HostSim> sim;
    std::optional<zezuz::SignedOnContext> context;

    // With `archive` the 256 MiB file /tmp/archive.savf, else an empty /tmp.
    explicit ArchiveHost(bool archive) {
        hostsim::testing::Options options;
        options.tls = hostsim::testing::TlsIdentity::None;
        options.extra = boost::json::parse(R"({"ifsRoot": "ifs", "logLevel": "info"})").as_object();
        auto started = hostsim::testing::HostSim::start(options);
        if (!started) throw std::runtime_error(started.error());
        sim = std::move(*started);
        std::filesystem::create_directories(sim->dir() / "ifs" / "tmp");
        if (archive) {
            std::ofstream out(file("archive.savf"), std::ios::binary);
            std::vector<char> record(528);
            for (std::uint64_t i = 0; i < kArchiveSize / 528; ++i) {
                record[0] = static_cast<char>(i);
                out.write(record.data(), static_cast<std::streamsize>(record.size()));
            }
        }
        auto signed_on = bench_support::sign_on(bench_support::io(), *sim);
        if (!signed_on) throw std::runtime_error(signed_on.error().display());
        context = *signed_on;
    }

    std::filesystem::path file(std::string_view name) const { return sim->dir() / "ifs" / "tmp" / name; }

    rudiv::ifs::FileServiceSession files() {
        auto files = bench_support::run(rudiv::ifs::connect(*context, sim->port("file")));
        if (!files) throw std::runtime_error(files.error().display());
        return std::move(*files);
    }

    NativeEndpoint endpoint(std::uint32_t chunk, std::string role = "source") {
        NativeEndpoint endpoint;
        endpoint.role = std::move(role);
        endpoint.files.emplace(files());
        endpoint.chunk_size = chunk;
        return endpoint;
    }
};

ArchiveHost& archive_host() {
    static ArchiveHost host(true);
    return host;
}

// The second host of the copies.
ArchiveHost& copy_destination() {
    static ArchiveHost host(false);
    return host;
}

// host-sim's CPU seconds of both hosts, per iteration.
class BothHostsCpu {
public:
    BothHostsCpu(const hostsim::testing::HostSim& a, const hostsim::testing::HostSim& b) : a_(a), b_(b) {}
    void report(benchmark::State& state) const {
        auto x = a_.seconds();
        auto y = b_.seconds();
        if (x && y) state.counters["hostsim_cpu"] = benchmark::Counter(*x + *y, benchmark::Counter::kAvgIterations);
    }

private:
    bench::HostSimCpu a_;
    bench::HostSimCpu b_;
};

class DiscardingOutput final : public stream::ArchiveOutput {
public:
    base::async::Awaitable<zezuz::Result<std::size_t>> write(std::span<const std::uint8_t> bytes) override {
        co_return bytes.size();
    }
    base::async::Awaitable<zezuz::Result<void>> flush() override { co_return zezuz::Result<void>{}; }
    bool writes_at_once() const override { return true; }
};

// Runs `read` on a fresh endpoint of the archive's host per iteration, at the
// block size of the benchmark's argument; `read` answers an error text,
// empty when it did its work.
template <class Read>
void archive_reads(benchmark::State& state, Read read) {
    auto& host = archive_host();
    const bench::HostSimCpu cpu(*host.sim);
    const auto chunk = static_cast<std::uint32_t>(state.range(0));
    for (auto _ : state) {
        auto endpoint = host.endpoint(chunk);
        if (const std::string error = read(endpoint); !error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArchiveSize));
    cpu.report(state);
}

// The download, recording its proof; an error text or empty.
std::string download(NativeEndpoint& endpoint, OperationRecord& record, stream::ArchiveProof& proof) {
    DiscardingOutput output;
    auto digest = bench_support::run(stream::download_archive(endpoint, "/tmp/archive.savf", kArchiveSize, output,
                                                              new_cancel_flag(), record, nullptr, proof));
    return digest ? std::string() : digest.error().display();
}

// Writes a download into a file on the workstation as the archive export's
// staging output does: each block at once into the page cache, no sync. With
// `held`, it gives its bytes back, as the export's staging output does, and
// the verify read compares the host's bytes with them; without, the verify
// read checks them against the download's proof.
class LocalFileOutput final : public stream::HeldFileOutput {
public:
    explicit LocalFileOutput(const std::filesystem::path& path, bool held = false)
        : HeldFileOutput(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)), gives_back_(held) {}
    ~LocalFileOutput() override {
        if (fd_ >= 0) ::close(fd_);
    }
    LocalFileOutput(const LocalFileOutput&) = delete;
    LocalFileOutput& operator=(const LocalFileOutput&) = delete;
    base::async::Awaitable<zezuz::Result<void>> flush() override { co_return zezuz::Result<void>{}; }
    std::optional<std::uint64_t> bytes_held() const override {
        return gives_back_ ? HeldFileOutput::bytes_held() : std::nullopt;
    }

private:
    bool gives_back_;
};

// The file the cases that write their download write it into.
std::filesystem::path download_path();

// Where the paired case's download goes: discarded (the verify read checks
// the proof), or written to a local file that the verify read compares with
// (`Compared`) or checks against the proof (`Proved`).
enum class Into : std::int64_t { Discarded = 0, Compared = 1, Proved = 2 };

// As the export does it: the download records its proof, the verify read
// checks the host copy against it, starting once the download's last request
// has ended while its digest finishes (into an output that holds its bytes:
// compares with them). `download_seconds`, when given, gets the download's
// share of the time (up to its last request).
std::string download_and_verify(NativeEndpoint& endpoint, double* download_seconds = nullptr,
                                stream::ArchiveOutput* into = nullptr) {
    OperationRecord record;
    DiscardingOutput discarded;
    stream::ArchiveOutput& output = into ? *into : discarded;
    const auto start = std::chrono::steady_clock::now();
    auto verified = bench_support::run(stream::download_and_verify_archive(
        endpoint, "/tmp/archive.savf", kArchiveSize, output, new_cancel_flag(), record, nullptr,
        [&](std::uint64_t) -> zezuz::Result<void> {
            if (download_seconds)
                *download_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            return {};
        }));
    if (!verified) return verified.error().display();
    return verified->same ? std::string() : std::string("verify read differs");
}

// A new local file for a download, the last one removed first. Outside the
// timed part: removing (or truncating) a file of 256 MiB frees its pages in
// the page cache, 40-100 ms here, which an export's new staging file never
// pays.
void new_download_file(std::optional<LocalFileOutput>& file, bool held) {
    file.reset();
    std::filesystem::remove(download_path());
    file.emplace(download_path(), held);
}

void DownloadAndVerify(benchmark::State& state) {
    archive_reads(state, [](NativeEndpoint& endpoint) { return download_and_verify(endpoint); });
}

// The same download and verify read with a whole digest of each, compared:
// what the proof saves.
void DownloadAndVerifyTwoDigests(benchmark::State& state) {
    archive_reads(state, [](NativeEndpoint& endpoint) {
        OperationRecord record;
        DiscardingOutput output;
        const auto cancel = new_cancel_flag();
        auto digest = bench_support::run(stream::download_archive(endpoint, "/tmp/archive.savf", kArchiveSize, output,
                                                                  cancel, record, nullptr));
        auto again =
            bench_support::run(stream::verify_archive(endpoint, "/tmp/archive.savf", kArchiveSize, cancel, record));
        return digest && again && *again == *digest ? std::string() : std::string("verify read differs");
    });
}

// The download alone, recording its proof.
void Download(benchmark::State& state) {
    archive_reads(state, [](NativeEndpoint& endpoint) {
        OperationRecord record;
        stream::ArchiveProof proof;
        return download(endpoint, record, proof);
    });
}

// The download into a local file, recording its proof: what the archive
// export's download costs with its writes.
std::filesystem::path download_path() { return archive_host().sim->dir() / "download.savf"; }

void DownloadToFile(benchmark::State& state) {
    archive_reads(state, [&](NativeEndpoint& endpoint) {
        OperationRecord record;
        stream::ArchiveProof proof;
        state.PauseTiming();
        std::optional<LocalFileOutput> output;
        new_download_file(output, false);
        state.ResumeTiming();
        auto digest = bench_support::run(stream::download_archive(endpoint, "/tmp/archive.savf", kArchiveSize, *output,
                                                                  new_cancel_flag(), record, nullptr, proof));
        return digest ? std::string() : digest.error().display();
    });
    std::filesystem::remove(download_path());
}

// The verify read alone, checked against the proof of one download.
void VerifyRead(benchmark::State& state) {
    stream::ArchiveProof proof;
    {
        auto endpoint = archive_host().endpoint(static_cast<std::uint32_t>(state.range(0)));
        OperationRecord record;
        if (auto failed = download(endpoint, record, proof); !failed.empty()) {
            state.SkipWithError(failed.c_str());
            return;
        }
    }
    archive_reads(state, [&](NativeEndpoint& endpoint) {
        OperationRecord record;
        auto same = bench_support::run(
            stream::verify_archive(endpoint, "/tmp/archive.savf", kArchiveSize, new_cancel_flag(), record, proof));
        return same && *same ? std::string() : std::string("verify read differs");
    });
}

// The verify read alone, compared with the bytes of one download held in a
// local file.
void VerifyReadCompared(benchmark::State& state) {
    LocalFileOutput file(download_path(), true);
    {
        auto endpoint = archive_host().endpoint(static_cast<std::uint32_t>(state.range(0)));
        OperationRecord record;
        auto digest = bench_support::run(stream::download_archive(endpoint, "/tmp/archive.savf", kArchiveSize, file,
                                                                  new_cancel_flag(), record, nullptr));
        if (!digest) {
            state.SkipWithError(digest.error().display().c_str());
            return;
        }
    }
    archive_reads(state, [&](NativeEndpoint& endpoint) {
        OperationRecord record;
        auto same = bench_support::run(stream::verify_archive(endpoint, "/tmp/archive.savf", kArchiveSize,
                                                              new_cancel_flag(), record, file, 0));
        return same && *same ? std::string() : std::string("verify read differs");
    });
    std::filesystem::remove(download_path());
}

void Digest(benchmark::State& state) {
    const auto chunk = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        // As a reader hands its blocks over: received (here zero-filled) into
        // the buffers the digest gives back.
        stream::PipelinedSha256 digest;
        auto buffer = digest.buffer();
        for (std::uint64_t at = 0; at < kArchiveSize; at += chunk) {
            const auto room = buffer.room(chunk);
            std::fill(room.begin(), room.end(), std::uint8_t{0});
            buffer.grow(chunk);
            digest.pass(buffer);
        }
        digest.add(std::move(buffer));
        benchmark::DoNotOptimize(digest.finish());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArchiveSize));
}

// The file read once through the file service in blocks of `chunk`, without
// gate or digest; an error text or empty.
std::string plain_read(NativeEndpoint& endpoint, std::uint32_t chunk) {
    auto& files = *endpoint.files;
    auto total = bench_support::run([&]() -> boost::asio::awaitable<std::uint64_t> {
        auto opened = co_await rudiv::ifs::read::open_for_read(files, "/tmp/archive.savf");
        if (!opened) co_return 0;
        std::uint64_t got = 0;
        for (std::uint64_t at = 0; at < opened->size; at += chunk) {
            auto data = co_await rudiv::ifs::read::read_at(files, "/tmp/archive.savf", at, opened->handle, chunk);
            if (!data) break;
            got += data->size();
        }
        (void)co_await rudiv::ifs::close_file(files, "/tmp/archive.savf", opened->handle);
        co_return got;
    }());
    return total == kArchiveSize ? std::string() : std::string("short read");
}

void PlainRead(benchmark::State& state) {
    const auto chunk = static_cast<std::uint32_t>(state.range(0));
    archive_reads(state, [&](NativeEndpoint& endpoint) { return plain_read(endpoint, chunk); });
}

// This process's CPU seconds, every thread's.
double process_cpu_seconds() {
    timespec used{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

// Each iteration a plain read and the download with its verify read back to
// back (in turn first), each on its own endpoint: the time is the pair's;
// "ratio" is the download with verify over the plain read of the same
// iterations, so that a machine whose load moves within seconds moves both.
// DownloadToFileAndVerifyOverPlainRead/<chunk>/<into>: the same with the
// download written into a local file (Into), as the export's staging output
// writes it.
void paired_with_plain_read(benchmark::State& state, Into into) {
    auto& host = archive_host();
    const bench::HostSimCpu cpu(*host.sim);
    const auto chunk = static_cast<std::uint32_t>(state.range(0));
    std::chrono::duration<double> plain{}, verified{};
    // CPU seconds of this process (all threads) and of host-sim, per kind of turn.
    double plain_cpu = 0, verified_cpu = 0, plain_sim = 0, verified_sim = 0;
    double downloads = 0;  // the downloads' share of `verified`
    std::vector<double> ratios;
    // The iteration of the highest ratio: its plain read, download and whole
    // download with verify (where a bad pair's time went).
    double worst_plain = 0, worst_download = 0, worst_verified = 0;
    for (auto _ : state) {
        std::string error;
        std::chrono::duration<double> p{}, v{};
        double d = 0;
        for (int turn = 0; turn < 2 && error.empty(); ++turn) {
            const bool plain_turn = (turn == 0) == (ratios.size() % 2 == 0);
            auto endpoint = host.endpoint(chunk);
            std::optional<LocalFileOutput> file;
            if (!plain_turn && into != Into::Discarded) new_download_file(file, into == Into::Compared);
            const double cpu_before = process_cpu_seconds();
            const auto sim_before = host.sim->cpu_time();
            const auto start = std::chrono::steady_clock::now();
            error = plain_turn ? plain_read(endpoint, chunk) : download_and_verify(endpoint, &d, file ? &*file : nullptr);
            (plain_turn ? p : v) = std::chrono::steady_clock::now() - start;
            (plain_turn ? plain_cpu : verified_cpu) += process_cpu_seconds() - cpu_before;
            if (const auto sim_after = host.sim->cpu_time(); sim_before && sim_after)
                (plain_turn ? plain_sim : verified_sim) += (*sim_after - *sim_before).count();
        }
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
        plain += p;
        verified += v;
        downloads += d;
        if (ratios.empty() || v / p > *std::max_element(ratios.begin(), ratios.end())) {
            worst_plain = p.count();
            worst_download = d;
            worst_verified = v.count();
        }
        ratios.push_back(v / p);
    }
    if (plain.count() > 0) state.counters["ratio"] = verified / plain;
    if (!ratios.empty()) state.counters["worst_pair"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["plain_ms"] = benchmark::Counter(plain.count() * 1e3, benchmark::Counter::kAvgIterations);
    const auto per_iteration_ms = [](double seconds) {
        return benchmark::Counter(seconds * 1e3, benchmark::Counter::kAvgIterations);
    };
    state.counters["verified_ms"] = per_iteration_ms(verified.count());
    state.counters["download_ms"] = per_iteration_ms(downloads);
    state.counters["worst_plain_ms"] = worst_plain * 1e3;
    state.counters["worst_download_ms"] = worst_download * 1e3;
    state.counters["worst_verified_ms"] = worst_verified * 1e3;
    state.counters["plain_cpu_ms"] = per_iteration_ms(plain_cpu);
    state.counters["verified_cpu_ms"] = per_iteration_ms(verified_cpu);
    state.counters["plain_sim_ms"] = per_iteration_ms(plain_sim);
    state.counters["verified_sim_ms"] = per_iteration_ms(verified_sim);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArchiveSize * 2));
    cpu.report(state);
    if (into != Into::Discarded) std::filesystem::remove(download_path());
}

void DownloadAndVerifyOverPlainRead(benchmark::State& state) { paired_with_plain_read(state, Into::Discarded); }

void DownloadToFileAndVerifyOverPlainRead(benchmark::State& state) {
    paired_with_plain_read(state, static_cast<Into>(state.range(1)));
}

void HostToHost(benchmark::State& state) {
    auto& from = archive_host();
    auto& to = copy_destination();
    const BothHostsCpu cpu(*from.sim, *to.sim);
    const auto chunk = static_cast<std::uint32_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(to.file("copy.savf"));
        auto source = from.endpoint(chunk, "source");
        auto destination = to.endpoint(chunk, "destination");
        state.ResumeTiming();
        OperationRecord record;
        const auto cancel = new_cancel_flag();
        auto digest = bench_support::run(stream::transfer_archive(
            source, destination, "/tmp/archive.savf", "/tmp/copy.savf", kArchiveSize, cancel, record, nullptr));
        if (!digest) {
            state.SkipWithError(digest.error().display().c_str());
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArchiveSize));
    cpu.report(state);
}

void RawHostCopy(benchmark::State& state) {
    auto& from = archive_host();
    auto& to = copy_destination();
    const BothHostsCpu cpu(*from.sim, *to.sim);
    const auto chunk = static_cast<std::uint32_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(to.file("raw.savf"));
        auto source = from.files();
        auto destination = to.files();
        state.ResumeTiming();
        auto total = bench_support::run([&]() -> boost::asio::awaitable<std::uint64_t> {
            namespace ifs = rudiv::ifs;
            auto in = co_await ifs::read::open_for_read(source, "/tmp/archive.savf");
            if (!in) co_return 0;
            auto out = co_await ifs::write::open_for_write(destination, "/tmp/raw.savf", true, false);
            if (!out) co_return 0;
            std::uint64_t copied = 0;
            for (std::uint64_t at = 0; at < in->size; at += chunk) {
                auto data = co_await ifs::read::read_at(source, "/tmp/archive.savf", at, in->handle, chunk);
                if (!data) break;
                auto written = co_await ifs::write::write_file(destination, *data, "/tmp/raw.savf", at, out->handle);
                if (!written) break;
                copied += *written;
            }
            (void)co_await ifs::close_file(source, "/tmp/archive.savf", in->handle);
            (void)co_await ifs::close_file(destination, "/tmp/raw.savf", out->handle);
            co_return copied;
        }());
        if (total != kArchiveSize) {
            state.SkipWithError("short copy");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArchiveSize));
    cpu.report(state);
}

// The 256 MiB save file on the workstation (the first host's copy on disk)
// and its SHA-256.
struct LocalArchive {
    int fd = -1;
    std::string sha256;
    LocalArchive() {
        fd = ::open(archive_host().file("archive.savf").c_str(), O_RDONLY | O_CLOEXEC);
        stream::PipelinedSha256 digest;
        std::vector<std::uint8_t> block(1 << 20);
        for (std::uint64_t at = 0; at < kArchiveSize; at += block.size()) {
            const auto n = ::pread(fd, block.data(), block.size(), static_cast<off_t>(at));
            if (n <= 0) break;
            digest.add(std::span(block).first(static_cast<std::size_t>(n)));
        }
        sha256 = digest.finish();
    }
};

LocalArchive& local_archive() {
    static LocalArchive archive;
    return archive;
}

// An archive import's upload: the local save file written to a new host
// stream file with its SHA-256, then read back and checked.
void Upload(benchmark::State& state) {
    auto& local = local_archive();
    auto& to = copy_destination();
    const bench::HostSimCpu cpu(*to.sim);
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(to.file("up.savf"));
        auto endpoint = to.endpoint(1 << 20, "destination");
        state.ResumeTiming();
        OperationRecord record;
        auto uploaded = bench_support::run(stream::upload_archive(endpoint, "/tmp/up.savf", local.fd, kArchiveSize,
                                                                  local.sha256, new_cancel_flag(), record, nullptr));
        if (!uploaded) {
            state.SkipWithError(uploaded.error().display().c_str());
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArchiveSize));
    cpu.report(state);
}

// The file server's raw write of the same bytes: the local file read and
// written in 1 MiB blocks (each sent as the server's write blocks), without
// gate, digest or read-back.
void RawWrite(benchmark::State& state) {
    auto& local = local_archive();
    auto& to = copy_destination();
    const bench::HostSimCpu cpu(*to.sim);
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove(to.file("raw-up.savf"));
        auto files = to.files();
        state.ResumeTiming();
        auto total = bench_support::run([&]() -> boost::asio::awaitable<std::uint64_t> {
            namespace ifs = rudiv::ifs;
            auto out = co_await ifs::write::open_for_write(files, "/tmp/raw-up.savf", true, false);
            if (!out) co_return 0;
            std::vector<std::uint8_t> block(1 << 20);
            std::uint64_t written = 0;
            while (written < kArchiveSize) {
                const auto n = ::pread(local.fd, block.data(), std::min<std::uint64_t>(block.size(), kArchiveSize - written),
                                       static_cast<off_t>(written));
                if (n <= 0) break;
                auto sent = co_await ifs::write::write_file(
                    files, std::span<const std::uint8_t>(block.data(), static_cast<std::size_t>(n)), "/tmp/raw-up.savf",
                    written, out->handle);
                if (!sent) break;
                written += *sent;
            }
            (void)co_await ifs::close_file(files, "/tmp/raw-up.savf", out->handle);
            co_return written;
        }());
        if (total != kArchiveSize) {
            state.SkipWithError("short write");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArchiveSize));
    cpu.report(state);
}

void Sha256sum(benchmark::State& state) {
    const std::string command = "sha256sum '" + archive_host().file("archive.savf").string() + "' >/dev/null";
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("sha256sum failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArchiveSize));
}

// A host whose library BIGLIB holds `rows` - 1 programs, saved whole into
// the job's QTEMP/IRARCHIVE by host-sim's own SAVLIB: `rows` saved objects
// with the library itself.
struct ListingHost {
    std::unique_ptr<hostsim::testing::HostSim> sim;
    NativeEndpoint endpoint;

    explicit ListingHost(std::size_t rows) {
        boost::json::array objects;
        for (std::size_t i = 0; i + 1 < rows; ++i) {
            // Name and type only: the configuration file stays within host-sim's 4 MiB.
            objects.push_back(boost::json::object{{"name", object_name(i)}, {"type", "*PGM"}});
        }
        hostsim::testing::Options options;
        options.tls = hostsim::testing::TlsIdentity::None;
        options.extra = boost::json::object{
            {"logLevel", "info"},
            {"libraries", boost::json::array{boost::json::object{
                              {"name", "BIGLIB"}, {"text", "many objects"}, {"objects", std::move(objects)}}}}};
        auto started = hostsim::testing::HostSim::start(options);
        if (!started) throw std::runtime_error(started.error());
        sim = std::move(*started);
        auto context = bench_support::sign_on(bench_support::io(), *sim);
        if (!context) throw std::runtime_error(context.error().display());
        auto command =
            bench_support::run(rudiv::qsys::session::connect_command_session(*context, sim->port("command")));
        if (!command) throw std::runtime_error(command.error().display());
        endpoint.role = "destination";
        endpoint.command.emplace(std::move(*command));
        endpoint.save_file_name = "IRARCHIVE";
        endpoint.outfile_name = "SAVEOUT";
        OperationRecord record;
        for (const auto& step :
             {std::string("QSYS/CRTSAVF FILE(QTEMP/IRARCHIVE)"),
              native::savobj_select_command("BIGLIB", "*CURRENT", LibrarySelection{}, "IRARCHIVE", "SAVEOUT")}) {
            auto done = bench_support::run(native::run_copy_command(endpoint, step, record));
            if (!done) throw std::runtime_error(done.error().display());
        }
    }
};

void HostListing(benchmark::State& state) {
    const auto rows = static_cast<std::size_t>(state.range(0));
    static ListingHost host(rows);
    const bench::HostSimCpu cpu(*host.sim);
    for (auto _ : state) {
        auto inspected = bench_support::run(inspection::list_save_file(host.endpoint, new_cancel_flag()));
        if (!inspected || inspected->objects.size() + 1 < rows) {
            state.SkipWithError(inspected ? "objects missing from the listing" : inspected.error().display().c_str());
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
    cpu.report(state);
}


BENCHMARK(DownloadAndVerify)->Arg(32 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DownloadAndVerifyTwoDigests)->Arg(32 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Download)->Arg(32 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DownloadToFile)->Arg(32 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(VerifyRead)->Arg(32 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(VerifyReadCompared)->Arg(32 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Digest)->Arg(32 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PlainRead)->Arg(32 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DownloadAndVerifyOverPlainRead)
    ->Arg(32 << 10)
    ->Arg(1 << 20)
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(DownloadToFileAndVerifyOverPlainRead)
    ->ArgsProduct({{32 << 10, 1 << 20},
                   {static_cast<std::int64_t>(Into::Compared), static_cast<std::int64_t>(Into::Proved)}})
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(HostToHost)->Arg(32 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RawHostCopy)->Arg(32 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Upload)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RawWrite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ReportParse)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(SaveReportCheck)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(InventoryCheck)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(ListingAcceptance)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(HostListing)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
