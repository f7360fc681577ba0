// Archive downloads and verify reads against host-sim's file server: every
// byte arrives once and in order with its digest, the size rules hold, a file
// that shrinks or grows while it is read is refused, and a request the host
// never answers ends with its limit and leaves the file transport unusable.
// The host file is changed behind the client's back through host-sim's IFS
// directory on disk.

#include "endpoints.hpp"

#include "rudiv/src/transfer/stream.hpp"

#include "base/testing/read_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <sys/uio.h>

namespace {

using namespace rudiv::transfer;
using namespace std::chrono_literals;
using rudiv::testing::run;
using rudiv::testing::sha256_hex;
using zezuz::testing::run_advancing;

// A save file in the temporary folder named for this process: the test
// runs of other trees on the machine share the folder.
std::filesystem::path own_temp_file(const std::string& stem) {
    return std::filesystem::path(::testing::TempDir()) / (stem + "-" + std::to_string(::getpid()) + ".savf");
}

class ArchiveStreams : public rudiv::testing::SimSuite<ArchiveStreams> {
public:
    static boost::json::object host_config() { return {{"ifsRoot", "ifs"}}; }
};

std::string bytes_of(std::size_t n, unsigned seed) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<char>((i * 131 + seed) % 251);
    }
    return out;
}


// Keeps what it is given, at most `take` bytes per write, and calls `after`
// after each write. With `held` it gives its bytes back (as a local file
// does), so that a verify read compares with them; `read_back_fails` makes
// every read-back an I/O error.
class MemoryOutput final : public stream::ArchiveOutput {
public:
    explicit MemoryOutput(std::size_t take = SIZE_MAX, std::function<void(std::size_t)> after = {})
        : take_(take), after_(std::move(after)) {}
    base::async::Awaitable<zezuz::Result<std::size_t>> write(std::span<const std::uint8_t> bytes) override {
        const std::size_t n = std::min(take_, bytes.size());
        data.append(reinterpret_cast<const char*>(bytes.data()), n);
        ++writes;
        if (after_) after_(data.size());
        co_return n;
    }
    base::async::Awaitable<zezuz::Result<void>> flush() override { co_return zezuz::Result<void>{}; }
    bool writes_at_once() const override { return at_once; }
    std::optional<std::uint64_t> bytes_held() const override {
        return held ? std::optional<std::uint64_t>(data.size()) : std::nullopt;
    }
    zezuz::Result<std::size_t> read_back(std::uint64_t offset, std::span<std::uint8_t> into) override {
        ++read_backs;
        if (read_back_fails) return std::unexpected(zezuz::error::from_io_error(base::IoError::from_errno(EIO)));
        if (offset >= data.size()) return 0;
        const auto n = std::min<std::size_t>(into.size(), data.size() - static_cast<std::size_t>(offset));
        std::memcpy(into.data(), data.data() + offset, n);
        return n;
    }
    std::string data;
    std::size_t writes = 0;
    bool at_once = false;  // as a local file's writes are
    bool held = false;
    bool read_back_fails = false;
    std::size_t read_backs = 0;

private:
    std::size_t take_;
    std::function<void(std::size_t)> after_;
};

std::string text(const zezuz::Result<std::string>& r) { return r ? *r : "error: " + r.error().display(); }

struct DownloadCase {
    std::string what;
    std::size_t size;
    std::uint64_t budget;
    std::uint32_t chunk;
    std::size_t take;
    bool ok;
};

TEST_F(ArchiveStreams, DownloadsCopyEveryByteWithItsDigestWithinTheSizeRules) {
    const std::string refused =
        "error: save archive is empty, exceeds its byte budget or has an invalid save-file record length";
    const std::vector<DownloadCase> cases = {
        {"one record", 528, 1 << 20, 1 << 20, SIZE_MAX, true},
        {"527 bytes", 527, 1 << 20, 1 << 20, SIZE_MAX, false},
        {"529 bytes", 529, 1 << 20, 1 << 20, SIZE_MAX, false},
        {"empty", 0, 1 << 20, 1 << 20, SIZE_MAX, false},
        {"at the budget", 1056, 1056, 1 << 20, SIZE_MAX, true},
        {"over the budget", 1584, 1056, 1 << 20, SIZE_MAX, false},
        {"chunk 0 reads a byte at a time", 528, 1 << 20, 0, SIZE_MAX, true},
        {"chunks across records, partial writes", 528 * 40, 1 << 20, 1000, 333, true},
        {"chunk above 1 MiB", 528 * 2100, 1 << 21, 1 << 22, SIZE_MAX, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string content = bytes_of(c.size, static_cast<unsigned>(c.size));
        write_disk("tmp/dl.savf", content);
        auto endpoint = rudiv::testing::open_endpoint(*sim_, "source", base::async::steady_clock());
        endpoint.chunk_size = c.chunk;
        OperationRecord record;
        MemoryOutput output(c.take);
        const auto reads_before = counts().request("file", "read-file");
        const auto digest = run(stream::download_archive(endpoint, "/tmp/dl.savf", c.budget, output,
                                                         new_cancel_flag(), record, nullptr));
        const auto reads = counts().request("file", "read-file") - reads_before;
        if (!c.ok) {
            EXPECT_EQ(text(digest), refused);
            EXPECT_EQ(reads, 0);  // refused before any data is read
            continue;
        }
        ASSERT_EQ(text(digest), sha256_hex(content));
        EXPECT_EQ(output.data, content);
        EXPECT_EQ(record.bytes_copied, c.size);
        const std::uint32_t chunk = std::clamp<std::uint32_t>(c.chunk, 1, 1 << 20);
        EXPECT_EQ(reads, static_cast<std::int64_t>((c.size + chunk - 1) / chunk + 1));  // and the probe past the end
        EXPECT_TRUE(record.cleanup_warnings.empty());
        EXPECT_TRUE(endpoint.file_transport_usable);

        const auto again = run(stream::verify_archive(endpoint, "/tmp/dl.savf", c.size, new_cancel_flag(), record));
        EXPECT_EQ(text(again), sha256_hex(content));
    }
}

TEST_F(ArchiveStreams, AFileThatChangesWhileItIsReadIsRefused) {
    const std::string content = bytes_of(528 * 4, 7);
    struct Case {
        std::string what;
        std::function<void(std::size_t)> change;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"shrinks", [&](std::size_t written) {
             if (written == 528) std::filesystem::resize_file(ifs_root() / "tmp/change.savf", 600);
         }, "error: save archive became short during export"},
        {"grows after the last chunk", [&](std::size_t written) {
             if (written == content.size()) write_disk("tmp/change.savf", content + "X");
         }, "error: save archive grew during export"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_disk("tmp/change.savf", content);
        auto endpoint = rudiv::testing::open_endpoint(*sim_, "source", base::async::steady_clock());
        endpoint.chunk_size = 528;
        OperationRecord record;
        MemoryOutput output(SIZE_MAX, c.change);
        EXPECT_EQ(text(run(stream::download_archive(endpoint, "/tmp/change.savf", 1 << 20, output, new_cancel_flag(),
                                                    record, nullptr))),
                  c.error);
        EXPECT_TRUE(record.cleanup_warnings.empty());  // the handle was closed
        EXPECT_TRUE(endpoint.file_transport_usable);
    }
    // A verify read of a file whose size is not the one downloaded.
    write_disk("tmp/change.savf", content);
    auto endpoint = rudiv::testing::open_endpoint(*sim_, "source", base::async::steady_clock());
    OperationRecord record;
    EXPECT_EQ(text(run(stream::verify_archive(endpoint, "/tmp/change.savf", 528 * 3, new_cancel_flag(), record))),
              "error: archive size changed before verification");
}

// The verify read checked against what the download recorded: a host copy
// that still holds the downloaded bytes passes; one byte changed in any
// segment, on disk or as the host reads it, fails it.
TEST_F(ArchiveStreams, AVerifyReadIsCheckedAgainstWhatTheDownloadRecorded) {
    const std::size_t size = 528 * 4000;  // three segments of at most 1 MiB
    const std::string content = bytes_of(size, 11);
    struct Case {
        std::string what;
        std::function<void()> change;
        bool same;
    };
    const std::vector<Case> cases = {
        {"unchanged", [] {}, true},
        {"rewritten with the same bytes", [&] { write_disk("tmp/proof.savf", content); }, true},
        {"a byte changed on disk in the second segment",
         [&] {
             std::string changed = content;
             changed[(1 << 20) + 5] ^= 0x20;
             write_disk("tmp/proof.savf", changed);
         },
         false},
        {"the last byte read differently once", [] { fault("read-flip", "file", "", 528 * 4000 - 1); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_disk("tmp/proof.savf", content);
        auto endpoint = rudiv::testing::open_endpoint(*sim_, "source", base::async::steady_clock());
        endpoint.chunk_size = 32768;
        OperationRecord record;
        MemoryOutput output;
        stream::ArchiveProof proof;
        const auto digest = run(stream::download_archive(endpoint, "/tmp/proof.savf", size, output, new_cancel_flag(),
                                                         record, nullptr, proof));
        ASSERT_EQ(text(digest), sha256_hex(content));
        c.change();
        const auto same =
            run(stream::verify_archive(endpoint, "/tmp/proof.savf", size, new_cancel_flag(), record, proof));
        ASSERT_TRUE(same) << same.error().display();
        EXPECT_EQ(*same, c.same);
        EXPECT_TRUE(endpoint.file_transport_usable);
        (void)sim_->clear_faults();
    }
    // A proof of another size proves nothing about this file.
    write_disk("tmp/proof.savf", content);
    auto endpoint = rudiv::testing::open_endpoint(*sim_, "source", base::async::steady_clock());
    OperationRecord record;
    MemoryOutput output;
    stream::ArchiveProof proof;
    ASSERT_TRUE(run(stream::download_archive(endpoint, "/tmp/proof.savf", size, output, new_cancel_flag(), record,
                                             nullptr, proof)));
    write_disk("tmp/proof.savf", content.substr(0, size - 528));
    const auto shorter =
        run(stream::verify_archive(endpoint, "/tmp/proof.savf", size - 528, new_cancel_flag(), record, proof));
    ASSERT_TRUE(shorter) << shorter.error().display();
    EXPECT_FALSE(*shorter);
}

TEST_F(ArchiveStreams, AStalledReadEndsTheFileTransportAndTheCloseBecomesAWarning) {
    write_disk("tmp/stall.savf", bytes_of(528 * 2, 3));
    base::async::ManualClock clock;
    auto endpoint = rudiv::testing::open_endpoint(*sim_, "source", clock);
    OperationRecord record;
    MemoryOutput output;
    const auto before = counts().request("file", "read-file");
    fault("hang", "file", "read-file");
    const auto stalled = run_advancing(
        stream::download_archive(endpoint, "/tmp/stall.savf", 1 << 20, output, new_cancel_flag(), record, nullptr),
        clock, [&] { return counts().request("file", "read-file") > before; }, 60s);
    EXPECT_EQ(text(stalled), "error: library-copy file-service request timed out");
    EXPECT_FALSE(endpoint.file_transport_usable);
    EXPECT_FALSE(endpoint.files.has_value());
    ASSERT_EQ(record.cleanup_warnings.size(), 1u);
    EXPECT_EQ(record.cleanup_warnings[0],
              "archive handle close failed for /tmp/stall.savf: library-copy file transport is unusable");
    const auto refused = run(stream::verify_archive(endpoint, "/tmp/stall.savf", 1056, new_cancel_flag(), record));
    EXPECT_EQ(text(refused), "error: library-copy file transport is unusable");
}

// Each request of a pass has the whole limit from its own start, however long
// the pass has run: with 50 s passing between requests the download still
// succeeds, and a request that then stalls ends at its limit with its
// connection, after the bytes before it arrived in order.
TEST_F(ArchiveStreams, EachRequestOfAPassHasItsOwnLimit) {
    const std::string content = bytes_of(528 * 6, 5);
    for (const bool stall : {false, true}) {
        SCOPED_TRACE(stall ? "the fourth read stalls" : "no read stalls");
        write_disk("tmp/slow.savf", content);
        base::async::ManualClock clock;
        auto endpoint = rudiv::testing::open_endpoint(*sim_, "source", clock);
        endpoint.chunk_size = 528;
        OperationRecord record;
        MemoryOutput output(SIZE_MAX, [&](std::size_t written) {
            clock.advance(50s);
            if (stall && written == 528 * 3) fault("hang", "file", "read-file");
        });
        // Nothing but the requests waits, so the timer fires while they run.
        output.at_once = true;
        const auto before = counts().request("file", "read-file");
        const auto digest = run_advancing(
            stream::download_archive(endpoint, "/tmp/slow.savf", 1 << 20, output, new_cancel_flag(), record, nullptr),
            clock, [&] { return stall && counts().request("file", "read-file") >= before + 4; }, 60s);
        if (!stall) {
            EXPECT_EQ(text(digest), sha256_hex(content));
            EXPECT_TRUE(output.data == content);
            EXPECT_TRUE(endpoint.file_transport_usable);
            EXPECT_EQ(clock.sleepers(), 0u);  // the pass left no timer behind
            continue;
        }
        EXPECT_EQ(text(digest), "error: library-copy file-service request timed out");
        EXPECT_TRUE(output.data == content.substr(0, 528 * 3));  // in order, up to the stalled read
        EXPECT_EQ(record.bytes_copied, 528u * 3);
        EXPECT_FALSE(endpoint.file_transport_usable);
        EXPECT_FALSE(endpoint.files.has_value());
        ASSERT_EQ(record.cleanup_warnings.size(), 1u);
        EXPECT_EQ(record.cleanup_warnings[0],
                  "archive handle close failed for /tmp/slow.savf: library-copy file transport is unusable");
        (void)sim_->clear_faults();
    }
}

// The download hashes each block once the next block's request is out: a
// connection lost on that request (closed, or its reply cut short) fails the
// download as a loss on its first request does, with exactly the blocks
// before it in the output and no byte of the cut reply.
TEST_F(ArchiveStreams, AConnectionLostWhileABlockWaitsForItsDigestWritesNothingPastIt) {
    const std::string content = bytes_of(528 * 5, 17);
    std::map<std::string, std::string> first_error;
    for (const std::string lost : {"close", "truncate"}) {
        for (const std::size_t before : {0, 2, 4}) {
            SCOPED_TRACE(lost + " after " + std::to_string(before) + " blocks");
            write_disk("tmp/lost.savf", content);
            auto endpoint = rudiv::testing::open_endpoint(*sim_, "source", base::async::steady_clock());
            endpoint.chunk_size = 528;
            OperationRecord record;
            if (before == 0) fault(lost, "file", "read-file");
            MemoryOutput output(SIZE_MAX, [&](std::size_t written) {
                if (written == 528 * before) fault(lost, "file", "read-file");
            });
            const auto digest = run(stream::download_archive(endpoint, "/tmp/lost.savf", 1 << 20, output,
                                                             new_cancel_flag(), record, nullptr));
            ASSERT_FALSE(digest);
            first_error.try_emplace(lost, digest.error().display());
            EXPECT_EQ(digest.error().display(), first_error[lost]);
            EXPECT_TRUE(output.data == content.substr(0, 528 * before));
            EXPECT_EQ(record.bytes_copied, 528u * before);
            EXPECT_FALSE(endpoint.file_transport_usable);
            (void)sim_->clear_faults();
        }
    }
}

// The verify read and the upload's writes run as passes too: a request of
// theirs that the host never answers ends at its limit, the file transport is
// unusable afterwards and its connection is gone.
TEST_F(ArchiveStreams, AStalledRequestOfAVerifyReadOrAnUploadEndsAtItsLimit) {
    const std::string content = bytes_of(528 * 3, 9);
    write_disk("tmp/check.savf", content);
    const auto local = own_temp_file("stream-upload");
    {
        std::ofstream out(local, std::ios::binary | std::ios::trunc);
        out << content;
    }
    const int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto never = new_cancel_flag();
    struct Case {
        std::string what;
        std::string point;
        std::function<base::async::Awaitable<zezuz::Result<void>>(NativeEndpoint&, OperationRecord&)> pass;
    };
    const std::vector<Case> cases = {
        {"verify read", "read-file",
         [](NativeEndpoint& endpoint, OperationRecord& record) -> base::async::Awaitable<zezuz::Result<void>> {
             auto read = co_await stream::verify_archive(endpoint, "/tmp/check.savf", 528 * 3, new_cancel_flag(),
                                                         record);
             if (!read) co_return std::unexpected(std::move(read.error()));
             co_return zezuz::Result<void>{};
         }},
        {"upload", "write-file",
         [&](NativeEndpoint& endpoint, OperationRecord& record) {
             std::filesystem::remove(ifs_root() / "tmp/up.savf");
             return stream::upload_archive(endpoint, "/tmp/up.savf", fd, content.size(), sha256_hex(content), never,
                                           record, nullptr);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        base::async::ManualClock clock;
        auto endpoint = rudiv::testing::open_endpoint(*sim_, "source", clock);
        endpoint.chunk_size = 528;
        OperationRecord record;
        const auto before = counts().request("file", c.point);
        fault("hang", "file", c.point);
        const auto stalled = run_advancing(
            c.pass(endpoint, record), clock, [&] { return counts().request("file", c.point) > before; }, 60s);
        ASSERT_FALSE(stalled);
        EXPECT_EQ(stalled.error().display(), "library-copy file-service request timed out");
        EXPECT_FALSE(endpoint.file_transport_usable);
        EXPECT_FALSE(endpoint.files.has_value());
        (void)sim_->clear_faults();
    }
    ::close(fd);
    std::filesystem::remove(local);
}

// A cancel between two blocks ends the download at the next check with the
// bytes before it in order; no request was cut, so the session stays usable.
TEST_F(ArchiveStreams, ADownloadCancelledMidwayLeavesItsSessionUsable) {
    const std::string content = bytes_of(528 * 5, 13);
    write_disk("tmp/cut.savf", content);
    auto endpoint = rudiv::testing::open_endpoint(*sim_, "source", base::async::steady_clock());
    endpoint.chunk_size = 528;
    const auto cancelled = new_cancel_flag();
    OperationRecord record;
    MemoryOutput output(SIZE_MAX, [&](std::size_t written) {
        if (written == 528 * 2) cancel(cancelled);
    });
    EXPECT_EQ(text(run(stream::download_archive(endpoint, "/tmp/cut.savf", 1 << 20, output, cancelled, record,
                                                nullptr))),
              "error: library copy cancelled");
    EXPECT_TRUE(output.data == content.substr(0, 528 * 2));
    EXPECT_TRUE(record.cleanup_warnings.empty());  // the handle was closed
    EXPECT_TRUE(endpoint.file_transport_usable);
    EXPECT_EQ(text(run(stream::verify_archive(endpoint, "/tmp/cut.savf", content.size(), new_cancel_flag(), record))),
              sha256_hex(content));
}

std::string text(const zezuz::Result<stream::VerifiedDownload>& r) {
    if (!r) return "error: " + r.error().display();
    return (r->same ? "same " : "differs ") + r->sha256;
}

// Where a download with its verify read keeps what it downloaded: in an
// output that cannot give it back (checked against the download's proof), or
// in a local file whose bytes the verify read compares with the host's
// (FileArchiveOutput), wrapped so that a test sees each write.
enum class Kept { Proof, LocalFile };

std::string kept_name(Kept kept) { return kept == Kept::Proof ? "kept for the proof" : "in a local file"; }

class KeptDownload {
public:
    KeptDownload(Kept kept, std::function<void(std::size_t)> after = {}) : memory_(SIZE_MAX, after), after_(after) {
        if (kept == Kept::LocalFile) {
            path_ = own_temp_file("stream-kept");
            auto created = stream::FileArchiveOutput::create(path_.string());
            EXPECT_TRUE(created) << created.error().display();
            if (created) local_.emplace(std::move(*created), after_);
        }
    }
    ~KeptDownload() {
        local_.reset();
        if (!path_.empty()) std::filesystem::remove(path_);
    }
    stream::ArchiveOutput& output() { return local_ ? static_cast<stream::ArchiveOutput&>(*local_) : memory_; }
    // What it holds now.
    std::string bytes() const {
        if (!local_) return memory_.data;
        return base::testing::read_file(path_);
    }
    // Changes what it holds behind the download's back.
    void flip(std::size_t at) {
        if (!local_) {
            memory_.data[at] ^= 0x01;
            return;
        }
        std::string all = bytes();
        all[at] ^= 0x01;
        std::ofstream(path_, std::ios::binary | std::ios::in | std::ios::out)
            .write(all.data(), static_cast<std::streamsize>(all.size()));
    }
    void resize(std::size_t size) {
        if (!local_) memory_.data.resize(size, '\x40');
        else std::filesystem::resize_file(path_, size);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    // The local file, calling `after` with the bytes it holds after each write.
    class Watched final : public stream::ArchiveOutput {
    public:
        Watched(std::unique_ptr<stream::FileArchiveOutput> file, std::function<void(std::size_t)> after)
            : file_(std::move(file)), after_(std::move(after)) {}
        base::async::Awaitable<zezuz::Result<std::size_t>> write(std::span<const std::uint8_t> bytes) override {
            auto n = co_await file_->write(bytes);
            if (n && after_) after_(static_cast<std::size_t>(*file_->bytes_held()));
            co_return n;
        }
        base::async::Awaitable<zezuz::Result<void>> flush() override { co_return co_await file_->flush(); }
        bool writes_at_once() const override { return file_->writes_at_once(); }
        std::optional<std::uint64_t> bytes_held() const override { return file_->bytes_held(); }
        zezuz::Result<std::size_t> read_back(std::uint64_t offset, std::span<std::uint8_t> into) override {
            return file_->read_back(offset, into);
        }

    private:
        std::unique_ptr<stream::FileArchiveOutput> file_;
        std::function<void(std::size_t)> after_;
    };
    MemoryOutput memory_;
    std::function<void(std::size_t)> after_;
    std::filesystem::path path_;
    std::optional<Watched> local_;
};

// The download with its verify read as one pass: the verify read starts once
// the download's last request has ended, while the download's digest still
// finishes (on its thread for blocks over 128 KiB), and proves what the two
// passes one after the other prove: a host file changed after the download's
// last read, on disk or as the host reads it, shows. Into a local file at
// blocks over 128 KiB, the verify read compares the host's bytes with the
// file's, so a local file changed, cut or grown after the download shows as
// well; the proof (an output that cannot give its bytes back, or small
// blocks) is about the bytes written.
TEST_F(ArchiveStreams, AVerifyReadThatStartsWhileTheDigestFinishesCatchesAChangedFile) {
    const std::size_t size = 528 * 8000;  // four segments of 1 MiB and a short one
    const std::string content = bytes_of(size, 23);
    const std::string same = "same " + sha256_hex(content);
    const std::string differs = "differs " + sha256_hex(content);
    const auto changed_at = [&](std::size_t at) {
        return [&content, at](KeptDownload&) {
            std::string changed = content;
            changed[at] ^= 0x10;
            write_disk("tmp/overlap.savf", changed);
        };
    };
    struct Case {
        std::string what;
        std::function<void()> after_last_write;  // once the download's last block is written
        std::function<void(KeptDownload&)> before_verify;
        std::string proved;    // the outcome checked against the proof
        std::string compared;  // compared with the local file
    };
    const std::vector<Case> cases = {
        {"unchanged", nullptr, nullptr, same, same},
        {"changed on disk once the last block was written",
         [&] {
             std::string changed = content;
             changed[size - 1] ^= 0x10;
             write_disk("tmp/overlap.savf", changed);
         },
         nullptr, differs, differs},
        {"changed in the first segment as the verify read starts", nullptr, changed_at(7), differs, differs},
        {"the verify read's view of a middle byte differs", nullptr,
         [](KeptDownload&) { fault("read-flip", "file", "read-file", (2 << 20) + 3); }, differs, differs},
        {"the verify read's view of the last byte differs", nullptr,
         [&](KeptDownload&) { fault("read-flip", "file", "read-file", static_cast<std::int64_t>(size - 1)); }, differs,
         differs},
        {"the kept copy's byte changed after the download", nullptr, [](KeptDownload& kept) { kept.flip(3 << 20); },
         same, differs},
        {"the kept copy cut by a record after the download", nullptr,
         [&](KeptDownload& kept) { kept.resize(size - 528); }, same, differs},
        {"the kept copy grown by a byte after the download", nullptr,
         [&](KeptDownload& kept) { kept.resize(size + 1); }, same, differs},
    };
    for (const Kept kept_in : {Kept::Proof, Kept::LocalFile}) {
        for (const std::uint32_t chunk : {32768u, 262144u}) {
            for (const auto& c : cases) {
                SCOPED_TRACE(c.what + ", blocks of " + std::to_string(chunk) + ", " + kept_name(kept_in));
                write_disk("tmp/overlap.savf", content);
                auto endpoint = rudiv::testing::open_endpoint(*sim_, "source", base::async::steady_clock());
                endpoint.chunk_size = chunk;
                OperationRecord record;
                KeptDownload kept(kept_in, [&](std::size_t written) {
                    if (written == size && c.after_last_write) c.after_last_write();
                });
                const auto reads_before = counts().request("file", "read-file");
                std::int64_t reads_at_verify = -1;
                std::string at_verify;
                const auto verified = run(stream::download_and_verify_archive(
                    endpoint, "/tmp/overlap.savf", size, kept.output(), new_cancel_flag(), record, nullptr,
                    [&](std::uint64_t downloaded) -> zezuz::Result<void> {
                        EXPECT_EQ(downloaded, size);
                        reads_at_verify = counts().request("file", "read-file") - reads_before;
                        at_verify = kept.bytes();
                        if (c.before_verify) c.before_verify(kept);
                        return {};
                    }));
                const bool compares = kept_in == Kept::LocalFile && chunk > 128 * 1024;
                EXPECT_EQ(text(verified), compares ? c.compared : c.proved);
                EXPECT_TRUE(at_verify == content);  // every byte written, in order, before the verify read
                const auto blocks = static_cast<std::int64_t>((size + chunk - 1) / chunk);
                // Every block and the probe past the end before the verify read,
                // the same again in it.
                EXPECT_EQ(reads_at_verify, blocks + 1);
                EXPECT_EQ(counts().request("file", "read-file") - reads_before, 2 * (blocks + 1));
                EXPECT_TRUE(record.cleanup_warnings.empty());  // both handles closed
                EXPECT_TRUE(endpoint.file_transport_usable);
                (void)sim_->clear_faults();
            }
        }
    }
}

// A verify read compared with the kept bytes (blocks over 128 KiB into an
// output that holds them) fails where the one checked against the proof
// fails, with the same message and in the same order: the
// host file's size changed before it, the file shrinking or growing while it
// is read (the host's side reported before any verdict, also when the kept
// copy differs too or cannot be read back), a read-back of the kept copy that
// fails (its error, after the host's side read whole), and a cut connection.
TEST_F(ArchiveStreams, AComparedVerifyReadFailsWhereTheProvedOneFails) {
    const std::size_t size = 528 * 4000;
    const std::string content = bytes_of(size, 41);
    const std::string io_error = zezuz::error::from_io_error(base::IoError::from_errno(EIO)).display();
    enum class Kind { Proof, Compared };
    struct Case {
        std::string what;
        std::function<void(MemoryOutput&)> before_verify;
        std::string proved;  // the outcome checked against the proof ("same": no error)
        std::string compared;
    };
    const std::string ok = "same";
    const std::vector<Case> cases = {
        {"grown before the verify read", [&](MemoryOutput&) { write_disk("tmp/rules.savf", content + "X"); },
         "archive size changed before verification", "archive size changed before verification"},
        {"cut before the verify read", [&](MemoryOutput&) { write_disk("tmp/rules.savf", content.substr(0, 528)); },
         "archive size changed before verification", "archive size changed before verification"},
        {"grows while it is read", [](MemoryOutput&) { fault("file-grows", "file", "read-file"); },
         "archive grew during verification", "archive grew during verification"},
        {"shrinks while it is read", [](MemoryOutput&) { fault("file-shrinks", "file", "read-file"); },
         "short archive read during verification", "short archive read during verification"},
        {"grows while it is read, the kept copy changed",
         [](MemoryOutput& kept) {
             kept.data[5] ^= 0x01;
             fault("file-grows", "file", "read-file");
         },
         "archive grew during verification", "archive grew during verification"},
        {"the kept copy cannot be read back", [](MemoryOutput& kept) { kept.read_back_fails = true; }, ok, io_error},
        {"shrinks while it is read, the kept copy cannot be read back",
         [](MemoryOutput& kept) {
             kept.read_back_fails = true;
             fault("file-shrinks", "file", "read-file");
         },
         "short archive read during verification", "short archive read during verification"},
        {"the connection closes on the verify read's first read",
         [](MemoryOutput&) { fault("close", "file", "read-file"); }, "connection", "connection"},
    };
    for (const Kind kind : {Kind::Proof, Kind::Compared}) {
        for (const std::uint32_t chunk : {32768u, 262144u}) {
            for (const auto& c : cases) {
                SCOPED_TRACE(c.what + ", blocks of " + std::to_string(chunk) +
                             (kind == Kind::Proof ? ", not held" : ", held"));
                write_disk("tmp/rules.savf", content);
                auto endpoint = rudiv::testing::open_endpoint(*sim_, "source", base::async::steady_clock());
                endpoint.chunk_size = chunk;
                OperationRecord record;
                MemoryOutput kept;
                kept.held = kind == Kind::Compared;
                const auto verified = run(stream::download_and_verify_archive(
                    endpoint, "/tmp/rules.savf", size, kept, new_cancel_flag(), record, nullptr,
                    [&](std::uint64_t) -> zezuz::Result<void> {
                        c.before_verify(kept);
                        return {};
                    }));
                const bool compares = kind == Kind::Compared && chunk > 128 * 1024;
                const std::string& expected = compares ? c.compared : c.proved;
                if (expected == ok) {
                    EXPECT_EQ(text(verified), "same " + sha256_hex(content));
                } else if (expected == "connection") {
                    ASSERT_FALSE(verified) << text(verified);
                    EXPECT_FALSE(endpoint.file_transport_usable);
                } else {
                    ASSERT_FALSE(verified) << text(verified);
                    EXPECT_EQ(verified.error().display(), expected);
                    EXPECT_TRUE(endpoint.file_transport_usable);
                }
                // The proof's verify read never reads the kept copy back.
                if (!compares) {
                    EXPECT_EQ(kept.read_backs, 0u);
                }
                (void)sim_->clear_faults();
            }
        }
    }
    // An output that already held bytes before the download: the download's
    // own bytes (in blocks of 1 MiB) are compared where they were written,
    // and only they.
    const std::string before(528, 'P');
    for (const bool flip_own : {false, true}) {
        SCOPED_TRACE(flip_own ? "a byte of the download's own changed" : "a byte held before changed");
        write_disk("tmp/rules.savf", content);
        auto endpoint = rudiv::testing::open_endpoint(*sim_, "source", base::async::steady_clock());
        OperationRecord record;
        MemoryOutput kept;
        kept.held = true;
        kept.data = before;
        const auto verified = run(stream::download_and_verify_archive(
            endpoint, "/tmp/rules.savf", size, kept, new_cancel_flag(), record, nullptr,
            [&](std::uint64_t) -> zezuz::Result<void> {
                kept.data[flip_own ? before.size() + size - 1 : 0] ^= 0x01;
                return {};
            }));
        EXPECT_EQ(text(verified), (flip_own ? "differs " : "same ") + sha256_hex(content));
        EXPECT_EQ(kept.data.size(), before.size() + size);
        EXPECT_TRUE(kept.data.substr(0, 1) == (flip_own ? "P" : "Q"));
    }
}

// Where the overlapped pass fails, it reports the failure as the two passes
// one after the other did, and never a verdict: a write or flush of the
// output failing after the download's last read (the verify read never
// starts), a cancel arriving as the verify read starts (it ends before its
// first read), and a verify read that stalls (its limit ends it and its
// connection).
TEST_F(ArchiveStreams, AFailedOrCancelledDownloadEndsTheOverlappedPassWithItsFailure) {
    const std::size_t size = 528 * 4000;
    const std::string content = bytes_of(size, 29);
    // Takes every write but fails the one that completes the archive, or the
    // flush after it.
    class FailingOutput final : public stream::ArchiveOutput {
    public:
        FailingOutput(std::size_t size, bool at_flush, bool held) : size_(size), at_flush_(at_flush), held_(held) {}
        base::async::Awaitable<zezuz::Result<std::size_t>> write(std::span<const std::uint8_t> bytes) override {
            if (!at_flush_ && written_ + bytes.size() == size_)
                co_return std::unexpected(zezuz::error::from_io_error(base::IoError::from_errno(ENOSPC)));
            written_ += bytes.size();
            co_return bytes.size();
        }
        base::async::Awaitable<zezuz::Result<void>> flush() override {
            if (at_flush_) co_return std::unexpected(zezuz::error::from_io_error(base::IoError::from_errno(EIO)));
            co_return zezuz::Result<void>{};
        }
        // Held or not, nothing is ever read back: the verify read never starts.
        std::optional<std::uint64_t> bytes_held() const override {
            return held_ ? std::optional<std::uint64_t>(written_) : std::nullopt;
        }

    private:
        std::size_t size_, written_ = 0;
        bool at_flush_;
        bool held_;
    };
    const std::string no_space = zezuz::error::from_io_error(base::IoError::from_errno(ENOSPC)).display();
    const std::string io_error = zezuz::error::from_io_error(base::IoError::from_errno(EIO)).display();
    enum class Fails { LastWrite, Flush, CancelAtVerify, CancelledBeforeVerify, VerifyStalls };
    struct Case {
        std::string what;
        Fails fails;
        std::string error;
        bool verify_opened;
        bool usable;
    };
    const std::vector<Case> cases = {
        {"the last write fails", Fails::LastWrite, no_space, false, true},
        {"the flush fails", Fails::Flush, io_error, false, true},
        {"cancelled as the verify read starts", Fails::CancelAtVerify, "library copy cancelled", true, true},
        {"cancelled before the verify read", Fails::CancelledBeforeVerify, "library copy cancelled", false, true},
        {"the verify read stalls", Fails::VerifyStalls, "library-copy file-service request timed out", true, false},
    };
    for (const bool held : {false, true}) {
        for (const std::uint32_t chunk : {32768u, 262144u}) {
            for (const auto& c : cases) {
                SCOPED_TRACE(c.what + ", blocks of " + std::to_string(chunk) + (held ? ", held" : ", not held"));
                write_disk("tmp/failing.savf", content);
                base::async::ManualClock clock;
                auto endpoint = rudiv::testing::open_endpoint(*sim_, "source", clock);
                endpoint.chunk_size = chunk;
                OperationRecord record;
                FailingOutput failing(size, c.fails == Fails::Flush, held);
                MemoryOutput kept;
                kept.held = held;
                const bool fails = c.fails == Fails::LastWrite || c.fails == Fails::Flush;
                stream::ArchiveOutput& output = fails ? static_cast<stream::ArchiveOutput&>(failing) : kept;
                const auto cancelled = new_cancel_flag();
                const auto opens_before = counts().request("file", "open-file");
                const auto reads_before = counts().request("file", "read-file");
                const auto blocks = static_cast<std::int64_t>((size + chunk - 1) / chunk);
                bool verify_started = false;
                const auto verified = run_advancing(
                    stream::download_and_verify_archive(
                        endpoint, "/tmp/failing.savf", size, output, cancelled, record, nullptr,
                        [&](std::uint64_t) -> zezuz::Result<void> {
                            verify_started = true;
                            if (c.fails == Fails::VerifyStalls) fault("hang", "file", "read-file");
                            if (c.fails == Fails::CancelAtVerify) cancel(cancelled);
                            if (c.fails == Fails::CancelledBeforeVerify) {
                                cancel(cancelled);
                                return check_cancelled(cancelled);
                            }
                            return {};
                        }),
                    clock,
                    [&] {
                        return c.fails == Fails::VerifyStalls &&
                               counts().request("file", "read-file") > reads_before + blocks + 1;
                    },
                    60s);
                ASSERT_FALSE(verified) << text(verified);
                EXPECT_EQ(verified.error().display(), c.error);
                EXPECT_EQ(verify_started, c.fails != Fails::LastWrite && c.fails != Fails::Flush);
                EXPECT_EQ(counts().request("file", "open-file") - opens_before, c.verify_opened ? 2 : 1);
                EXPECT_EQ(endpoint.file_transport_usable, c.usable);
                if (c.usable) {
                    EXPECT_TRUE(record.cleanup_warnings.empty());  // every handle closed
                }
                EXPECT_EQ(clock.sleepers(), 0u);  // no pass left a timer behind
                (void)sim_->clear_faults();
            }
        }
    }
}

// A local file written through the descriptor, as the export's staging
// file is (by the download's writer thread, HeldFileOutput::write_now, at
// blocks of up to 128 KiB; by write at larger ones): no write passes
// `midway` (a short write ends there), and the write
// starting at `midway` does what `at_midway` says; `each` takes at most that
// many bytes a write. `after` sees the bytes held after each write. The
// read-backs off the reader's thread (the digest's) work, fail or find the
// file's end past `midway` (`off`). Notes the threads that wrote.
class WrittenFile final : public stream::HeldFileOutput {
public:
    enum class AtMidway { Writes, NoSpace, WritesNothing };
    enum class Off { Works, Fails, Ends };
    WrittenFile(const std::filesystem::path& path, std::uint64_t midway, AtMidway at_midway,
                std::function<void(std::uint64_t)> after, Off off = Off::Works, std::size_t each = SIZE_MAX)
        : HeldFileOutput(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)),
          midway_(midway),
          at_midway_(at_midway),
          after_(std::move(after)),
          off_(off),
          each_(each),
          reader_(std::this_thread::get_id()) {}
    ~WrittenFile() override { ::close(fd_); }
    zezuz::Result<std::size_t> write_now(std::span<const iovec> pieces) override {
        if (std::this_thread::get_id() == reader_) written_on_reader = true;
        const std::uint64_t held = *bytes_held();
        if (held == midway_ && at_midway_ == AtMidway::NoSpace)
            return std::unexpected(zezuz::error::from_io_error(base::IoError::from_errno(ENOSPC)));
        if (held == midway_ && at_midway_ == AtMidway::WritesNothing) return 0;
        std::size_t want = each_;
        if (held < midway_) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, midway_ - held));
        std::vector<iovec> taken;
        for (const auto& piece : pieces) {
            if (want == 0) break;
            taken.push_back(iovec{piece.iov_base, std::min(piece.iov_len, want)});
            want -= taken.back().iov_len;
        }
        auto n = HeldFileOutput::write_now(taken);
        if (n && after_) after_(*bytes_held());
        return n;
    }
    base::async::Awaitable<zezuz::Result<void>> flush() override { co_return zezuz::Result<void>{}; }
    zezuz::Result<std::size_t> read_back(std::uint64_t offset, std::span<std::uint8_t> into) override {
        if (std::this_thread::get_id() != reader_) {
            ++digest_reads;
            if (off_ != Off::Works && offset + into.size() > midway_) {
                if (off_ == Off::Ends) return 0;
                return std::unexpected(zezuz::error::from_io_error(base::IoError::from_errno(EIO)));
            }
        }
        return HeldFileOutput::read_back(offset, into);
    }
    std::atomic<std::size_t> digest_reads{0};
    std::atomic<bool> written_on_reader{false};

private:
    std::uint64_t midway_;
    AtMidway at_midway_;
    std::function<void(std::uint64_t)> after_;
    Off off_;
    std::size_t each_;
    std::thread::id reader_;
};

// What a download into a local file left after `reads` reads: the file
// holds every byte, or, ended at `midway` (a write that failed, a cancel),
// exactly the bytes before it, and no more than the bytes the download may
// have handed to its writer thread and not yet written (its ring, 1 MiB)
// were read past it; the file transport usable, every handle closed.
void expect_left(const std::filesystem::path& path, const std::string& content, std::optional<std::uint64_t> midway,
                 std::uint32_t chunk, std::int64_t reads, const NativeEndpoint& endpoint,
                 const OperationRecord& record) {
    constexpr std::uint64_t ring = 1 << 20;
    EXPECT_TRUE(base::testing::read_file(path) == (midway ? content.substr(0, *midway) : content));
    if (midway) {
        EXPECT_LE(reads, static_cast<std::int64_t>((*midway + ring) / chunk) + 2);
    }
    EXPECT_TRUE(endpoint.file_transport_usable);
    EXPECT_TRUE(record.cleanup_warnings.empty());
}

// A local file that gives its bytes back while it is written, as the
// export's staging file does, has the download's digest (blocks over 128
// KiB) read back from it behind the writes on a thread of its own, the
// blocks written by the download's writer thread: the digest is of exactly
// the bytes written, and a host file changed after the last read still
// shows; a read-back of the digest's that fails or ends short fails the pass
// whatever the verify read found; a write that fails ends the download with
// its failure, the connection left usable; a cancel midway ends the pass
// with its own error, the threads with it.
TEST_F(ArchiveStreams, ADigestReadBackFromALocalFileBehindItsWritesIsOfTheBytesWritten) {
    const std::size_t size = 528 * 8000;  // four segments of 1 MiB and a short one
    const std::string content = bytes_of(size, 37);
    const std::string io_error = zezuz::error::from_io_error(base::IoError::from_errno(EIO)).display();
    const std::string no_space = zezuz::error::from_io_error(base::IoError::from_errno(ENOSPC)).display();
    const std::uint64_t midway = 2 << 20;
    using Off = WrittenFile::Off;
    enum class Then { Nothing, HostChanged, Cancel, WriteFails };
    struct Case {
        std::string what;
        Off off;
        Then then;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"read back whole", Off::Works, Then::Nothing, "same " + sha256_hex(content)},
        {"the host file changed once the last block was written", Off::Works, Then::HostChanged,
         "differs " + sha256_hex(content)},
        {"the digest's read-back fails midway", Off::Fails, Then::Nothing, "error: " + io_error},
        {"the digest's read-back finds the file's end midway", Off::Ends, Then::Nothing,
         "error: archive output ended before its bytes were read back"},
        {"cancelled midway", Off::Works, Then::Cancel, "error: library copy cancelled"},
        {"a write fails midway", Off::Works, Then::WriteFails, "error: " + no_space},
    };
    const auto path = own_temp_file("stream-read-back");
    for (const std::uint32_t chunk : {262144u, 1048576u}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what + ", blocks of " + std::to_string(chunk));
            write_disk("tmp/read-back.savf", content);
            auto endpoint = rudiv::testing::open_endpoint(*sim_, "source", base::async::steady_clock());
            endpoint.chunk_size = chunk;
            OperationRecord record;
            const auto cancelled = new_cancel_flag();
            const auto reads_before = counts().request("file", "read-file");
            std::optional<WrittenFile> file;
            file.emplace(
                path, midway, c.then == Then::WriteFails ? WrittenFile::AtMidway::NoSpace : WrittenFile::AtMidway::Writes,
                [&](std::uint64_t held) {
                    if (c.then == Then::Cancel && held == midway) cancel(cancelled);
                    if (c.then == Then::HostChanged && held == size) {
                        std::string changed = content;
                        changed[size / 2] ^= 0x10;
                        write_disk("tmp/read-back.savf", changed);
                    }
                },
                c.off);
            const auto verified = run(stream::download_and_verify_archive(endpoint, "/tmp/read-back.savf", size, *file,
                                                                          cancelled, record, nullptr));
            EXPECT_EQ(text(verified), c.outcome);
            const bool whole = c.then == Then::Nothing || c.then == Then::HostChanged;
            // The digest was read back from the file, not taken from the blocks.
            if (whole) {
                EXPECT_GT(file->digest_reads.load(), 0u);
            }
            file.reset();
            expect_left(path, content, whole ? std::nullopt : std::optional(midway), chunk,
                        counts().request("file", "read-file") - reads_before, endpoint, record);
        }
    }
    std::filesystem::remove(path);
}

// A local file's writes are made behind the reads, at small blocks by the
// download's writer thread (the verify read checking the proof), at large
// ones each beside the next block's read (compared): the file holds exactly
// the bytes received, in order, however the writes split them; a write
// that fails or reports nothing ends the download with its own failure
// before the verify read, a cancel midway writes nothing more; the record
// counts only what was written, no more than the writer's ring was read
// past the write that ended it, and the thread is gone when the download
// returns (the file is closed right after).
TEST_F(ArchiveStreams, ALocalFileWrittenBehindTheReadsHoldsExactlyTheBytesReceived) {
    const std::size_t size = 528 * 8000;
    const std::string content = bytes_of(size, 41);
    const std::uint64_t midway = 3 << 20;  // past the ring, so that the reader waits for room
    using AtMidway = WrittenFile::AtMidway;
    struct Case {
        std::string what;
        AtMidway at_midway;
        bool cancels;  // cancelled once the file holds `midway` bytes
        std::size_t each;
        std::string outcome;
    };
    const std::string no_space = zezuz::error::from_io_error(base::IoError::from_errno(ENOSPC)).display();
    const std::vector<Case> cases = {
        {"written whole", AtMidway::Writes, false, SIZE_MAX, "same " + sha256_hex(content)},
        {"written 1000 bytes a write", AtMidway::Writes, false, 1000, "same " + sha256_hex(content)},
        {"a write fails midway", AtMidway::NoSpace, false, SIZE_MAX, "error: " + no_space},
        {"a write takes nothing midway", AtMidway::WritesNothing, false, SIZE_MAX,
         "error: archive output reported an invalid write length"},
        {"cancelled midway", AtMidway::Writes, true, SIZE_MAX, "error: library copy cancelled"},
    };
    const auto path = own_temp_file("stream-written-behind");
    write_disk("tmp/behind.savf", content);
    for (const std::uint32_t chunk : {32768u, 1048576u}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what + ", blocks of " + std::to_string(chunk));
            auto endpoint = rudiv::testing::open_endpoint(*sim_, "source", base::async::steady_clock());
            endpoint.chunk_size = chunk;
            OperationRecord record;
            const auto cancelled = new_cancel_flag();
            const auto reads_before = counts().request("file", "read-file");
            bool verify_started = false;
            std::optional<WrittenFile> file;
            file.emplace(
                path, midway, c.at_midway,
                [&](std::uint64_t held) {
                    if (c.cancels && held == midway) cancel(cancelled);
                },
                WrittenFile::Off::Works, c.each);
            const auto verified = run(stream::download_and_verify_archive(
                endpoint, "/tmp/behind.savf", size, *file, cancelled, record, nullptr,
                [&](std::uint64_t) -> zezuz::Result<void> {
                    verify_started = true;
                    return {};
                }));
            EXPECT_EQ(text(verified), c.outcome);
            if (chunk <= 131072) {
                EXPECT_FALSE(file->written_on_reader.load());
            }
            const bool whole = c.at_midway == AtMidway::Writes && !c.cancels;
            EXPECT_EQ(verify_started, whole);
            EXPECT_EQ(record.bytes_copied, whole ? size : midway);
            file.reset();
            expect_left(path, content, whole ? std::nullopt : std::optional(midway), chunk,
                        counts().request("file", "read-file") - reads_before, endpoint, record);
        }
    }
    std::filesystem::remove(path);
}

// The connection cut at points of the overlapped pass drawn from a fixed
// seed, in the download or in its verify read (the reply of the n-th read
// never sent), the verify read checking the proof or comparing with the kept
// bytes: never a verdict, the file transport left unusable.
TEST_F(ArchiveStreams, AConnectionCutAnywhereInTheOverlappedPassIsNeverASuccess) {
    const std::size_t size = 528 * 8000;
    const std::string content = bytes_of(size, 31);
    write_disk("tmp/cut-pair.savf", content);
    for (const bool held : {false, true}) {
        for (const std::uint32_t chunk : {32768u, 262144u}) {
            const auto reads = static_cast<std::int64_t>(2 * ((size + chunk - 1) / chunk + 1));
            std::mt19937 draw(20261221);
            std::set<std::int64_t> points{reads / 2 - 1, reads / 2};  // the download's probe, the verify's first read
            while (points.size() < 8) points.insert(std::uniform_int_distribution<std::int64_t>(0, reads - 1)(draw));
            for (const auto n : points) {
                SCOPED_TRACE("cut after " + std::to_string(n) + " of " + std::to_string(reads) + " reads, blocks of " +
                             std::to_string(chunk) + (held ? ", held" : ", not held"));
                auto endpoint = rudiv::testing::open_endpoint(*sim_, "source", base::async::steady_clock());
                endpoint.chunk_size = chunk;
                OperationRecord record;
                MemoryOutput output;
                output.held = held;
                fault("close", "file", "read-file", n);
                const auto verified = run(stream::download_and_verify_archive(
                    endpoint, "/tmp/cut-pair.savf", size, output, new_cancel_flag(), record, nullptr));
                EXPECT_FALSE(verified) << text(verified);
                EXPECT_FALSE(endpoint.file_transport_usable);
                EXPECT_LE(output.data.size(), size);
                (void)sim_->clear_faults();
            }
        }
    }
}

// The same cuts with the download going into a local file, as the export's
// is: at 32 KiB written by the download's writer thread, at 1 MiB each block
// beside the next read with the digest read back from the file. Never a
// verdict, and the file holds a prefix of the archive's bytes, nothing
// else: whatever was queued when the connection went is written whole or
// not at all, and the threads are gone when the pass returns.
TEST_F(ArchiveStreams, AConnectionCutAnywhereInADownloadIntoALocalFileLeavesAPrefixOfItsBytes) {
    const std::size_t size = 528 * 8000;
    const std::string content = bytes_of(size, 43);
    write_disk("tmp/cut-file.savf", content);
    const auto path = own_temp_file("stream-cut-file");
    for (const std::uint32_t chunk : {32768u, 1048576u}) {
        const auto reads = static_cast<std::int64_t>(2 * ((size + chunk - 1) / chunk + 1));
        std::mt19937 draw(20261231);
        std::set<std::int64_t> points{reads / 2 - 1, reads / 2};  // the download's probe, the verify's first read
        while (points.size() < 8) points.insert(std::uniform_int_distribution<std::int64_t>(0, reads - 1)(draw));
        for (const auto n : points) {
            SCOPED_TRACE("cut after " + std::to_string(n) + " of " + std::to_string(reads) + " reads, blocks of " +
                         std::to_string(chunk));
            auto endpoint = rudiv::testing::open_endpoint(*sim_, "source", base::async::steady_clock());
            endpoint.chunk_size = chunk;
            OperationRecord record;
            std::optional<WrittenFile> file;
            file.emplace(path, size, WrittenFile::AtMidway::Writes, nullptr);
            fault("close", "file", "read-file", n);
            const auto verified = run(stream::download_and_verify_archive(endpoint, "/tmp/cut-file.savf", size, *file,
                                                                          new_cancel_flag(), record, nullptr));
            EXPECT_FALSE(verified) << text(verified);
            EXPECT_FALSE(endpoint.file_transport_usable);
            const auto held = *file->bytes_held();
            file.reset();
            const std::string left = base::testing::read_file(path);
            EXPECT_EQ(left.size(), held);
            EXPECT_TRUE(left == content.substr(0, left.size()));
            EXPECT_LE(record.bytes_copied, held);
            (void)sim_->clear_faults();
        }
    }
    std::filesystem::remove(path);
}

// The upload's read-back starts while the digest of what was sent finishes;
// the sent bytes' digest against the declared one still decides first,
// whatever the read-back found, and a host copy that reads back differently
// fails the upload.
TEST_F(ArchiveStreams, AnUploadIsReadBackWhileItsDigestFinishesAndItsDeclarationDecidesFirst) {
    const std::string content = bytes_of(528 * 4000, 37);  // three segments of at most 1 MiB
    const auto local = own_temp_file("stream-upload-order");
    {
        std::ofstream out(local, std::ios::binary | std::ios::trunc);
        out << content;
    }
    const int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct Case {
        std::string what;
        std::string declared;
        std::optional<std::int64_t> flipped;  // a byte the read-back sees changed
        std::string error;                    // none: uploaded
    };
    const std::string wrong(64, '0');
    const std::vector<Case> cases = {
        {"declared and read back alike", sha256_hex(content), std::nullopt, ""},
        {"declared otherwise", wrong, std::nullopt, "uploaded archive input SHA-256 differs from its declaration"},
        {"declared otherwise, read back changed", wrong, (1 << 20) + 9,
         "uploaded archive input SHA-256 differs from its declaration"},
        {"read back changed", sha256_hex(content), content.size() - 1,
         "uploaded archive destination read-back SHA-256 mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(ifs_root() / "tmp/up-order.savf");
        auto endpoint = rudiv::testing::open_endpoint(*sim_, "source", base::async::steady_clock());
        OperationRecord record;
        if (c.flipped) fault("read-flip", "file", "read-file", *c.flipped);
        const auto uploaded = run(stream::upload_archive(endpoint, "/tmp/up-order.savf", fd, content.size(),
                                                         c.declared, new_cancel_flag(), record, nullptr));
        if (c.error.empty()) {
            EXPECT_TRUE(uploaded) << uploaded.error().display();
            EXPECT_EQ(record.archive_sha256, sha256_hex(content));
            EXPECT_TRUE(read_disk("tmp/up-order.savf") == content);
        } else {
            ASSERT_FALSE(uploaded);
            EXPECT_EQ(uploaded.error().display(), c.error);
            EXPECT_FALSE(record.archive_sha256.has_value());
        }
        EXPECT_TRUE(endpoint.file_transport_usable);
        (void)sim_->clear_faults();
    }
    ::close(fd);
    std::filesystem::remove(local);
}

TEST_F(ArchiveStreams, AMissingArchiveLeavesTheFileTransportUsable) {
    auto endpoint = rudiv::testing::open_endpoint(*sim_, "source", base::async::steady_clock());
    OperationRecord record;
    MemoryOutput output;
    const auto missing = run(
        stream::download_archive(endpoint, "/tmp/none.savf", 1 << 20, output, new_cancel_flag(), record, nullptr));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().category(), zezuz::error::ErrorCategory::RemotePath);
    EXPECT_TRUE(endpoint.file_transport_usable);
    const auto cancelled = new_cancel_flag();
    cancel(cancelled);
    write_disk("tmp/cancel.savf", bytes_of(528, 1));
    EXPECT_EQ(text(run(stream::download_archive(endpoint, "/tmp/cancel.savf", 1 << 20, output, cancelled, record,
                                                nullptr))),
              "error: library copy cancelled");
    EXPECT_TRUE(output.data.empty());
    EXPECT_TRUE(record.cleanup_warnings.empty());
}

}  // namespace
