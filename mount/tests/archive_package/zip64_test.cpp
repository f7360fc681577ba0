// Packages whose save file passes 4 GiB: the ZIP64 end records. The test job
// proves the layout without writing gigabytes: another ZIP reader reads a
// package whose save-file bytes are a run of zeros it is handed virtually.
// The long form writes a real package above 4 GiB with the writer and has it
// tested by the ZIP tools: QV_SAVFX_LONG_DIR=<directory with 5 GiB free>.

#include "test_files.hpp"

#include "base/testing/python.hpp"
#include "mount/src/archive_export/package/container_writer.hpp"
#include "mount/src/archive_export/package/format.hpp"
#include "mount/src/archive_export/package/writer.hpp"
#include "mount/src/archive_import/package/container.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace package_test;
namespace fs = std::filesystem;
namespace fmt = voduzo::package;
namespace writer = voduzo::archive_export::package;
namespace reader = voduzo::archive_import::package;

// Just above 4 GiB, whole save-file records.
constexpr std::uint64_t kLargeArchive = 528ull * 8134660;

// Finds the CRC of a long run of zeros without hashing all of it: one 1 MiB block is hashed once
// and then combined by length. For kLargeArchive, 4,295,100,480 bytes, that is 4,096 whole blocks
// and a rest of 133,184 bytes.
std::uint32_t crc_of_zeros(std::uint64_t count) {
    const std::vector<unsigned char> block(1 << 20, 0);
    const uLong block_crc = crc32_z(0, block.data(), block.size());
    uLong crc = 0;
    std::uint64_t done = 0;
    // done never passes count, so the unsigned difference cannot wrap. Comparing the difference
    // also avoids a sum that could overflow.
    while (count - done >= block.size()) {
        crc = crc32_combine(crc, block_crc, static_cast<z_off_t>(block.size()));
        done += block.size();
    }
    // The rest is shorter than a block and may be 0, in which case the combination leaves the CRC
    // as it was.
    crc = crc32_combine(crc, crc32_z(0, block.data(), count - done), static_cast<z_off_t>(count - done));
    return static_cast<std::uint32_t>(crc);
}

TEST(PackageZip64, AnotherReaderReadsTheEndRecordsOfAPackageAbove4GiB) {
    if (!have_program(base::testing::python3())) GTEST_SKIP() << "python3 not installed";
    // The plain ZIP size and offset fields hold 32 bits. The test means something only while the
    // archive is larger than they can express.
    ASSERT_GT(kLargeArchive, 0xFFFFFFFFull);
    TempDir dir;
    const std::string manifest = R"({"large":true})";
    const std::uint32_t crc = crc_of_zeros(kLargeArchive);
    // The head and the tail are the writer's own bytes; only the zeros between them are simulated.
    // Both get the same size and CRC, as the local header and the end records have to agree.
    const std::string head = writer::archive_local_header(kLargeArchive, crc);
    const std::string tail = writer::container_tail(kLargeArchive, crc, manifest);
    // These signatures mark the ZIP64 end record and, below, its locator, by which a reader finds
    // that record from the end of the file.
    EXPECT_NE(tail.find(std::string("PK\x06\x06", 4)), std::string::npos);
    EXPECT_NE(tail.find(std::string("PK\x06\x07", 4)), std::string::npos);
    // A small package has the classic end record only.
    EXPECT_EQ(writer::container_tail(528, 0, manifest).find(std::string("PK\x06\x06", 4)), std::string::npos);
    write_file(dir.path() / "head", head);
    write_file(dir.path() / "tail", tail);
    // Virtual acts as one file of head, n zeros and tail. Its read loops because one request may
    // cross a border between the three. Unpacking infolist into two names also fails on a third
    // entry. Only the manifest's content is read, so the zeros are never walked through; its
    // header offset, len(head) + n, no longer fits in 32 bits.
    const std::string script = R"(
import io, sys, zipfile
head = open(sys.argv[1], "rb").read(); tail = open(sys.argv[2], "rb").read(); n = int(sys.argv[3])
class Virtual(io.RawIOBase):
    def __init__(self): self.pos = 0; self.size = len(head) + n + len(tail)
    def readable(self): return True
    def seekable(self): return True
    def tell(self): return self.pos
    def seek(self, off, whence=0):
        self.pos = off if whence == 0 else self.pos + off if whence == 1 else self.size + off
        return self.pos
    def read(self, k=-1):
        if k is None or k < 0: k = self.size - self.pos
        k = max(0, min(k, self.size - self.pos)); out = bytearray()
        while k > 0:
            p = self.pos; h = len(head)
            if p < h: chunk = head[p:p + k]
            elif p < h + n: chunk = bytes(min(k, h + n - p))
            else: chunk = tail[p - h - n:p - h - n + k]
            out += chunk; self.pos += len(chunk); k -= len(chunk)
        return bytes(out)
    def readinto(self, b):
        data = self.read(len(b)); b[:len(data)] = data; return len(data)
with zipfile.ZipFile(Virtual()) as z:
    a, m = z.infolist()
    assert (a.filename, a.file_size, a.compress_size, a.header_offset) == ("objects.savf", n, n, 0), a
    assert m.filename == "manifest.json" and m.header_offset == len(head) + n, m
    assert a.compress_type == m.compress_type == zipfile.ZIP_STORED
    assert z.read("manifest.json") == b'{"large":true}'
print("ok")
)";
    write_file(dir.path() / "check.py", script);
    // A failed assert or an exception in the script ends Python with a status other than 0, and
    // the traceback lands in the output shown on failure.
    auto checked = run_command(base::testing::python3() + " " + shell_quote((dir.path() / "check.py").string()) + " " +
                               shell_quote((dir.path() / "head").string()) + " " +
                               shell_quote((dir.path() / "tail").string()) + " " + std::to_string(kLargeArchive));
    EXPECT_EQ(checked.status, 0) << checked.output;
}

TEST(PackageZip64, LongFormWritesAndTestsARealPackageAbove4GiB) {
    const char* long_dir = std::getenv("QV_SAVFX_LONG_DIR");
    if (long_dir == nullptr) GTEST_SKIP() << "long form: set QV_SAVFX_LONG_DIR to a directory with 5 GiB free";
    TempDir scratch;  // unused; keeps the private-directory habit for the names below
    // Only the unique name of the scratch directory is used. The large files go below the
    // directory from the environment, which may be on another disk than the temporary one.
    const fs::path dir = fs::path(long_dir) / scratch.path().filename();
    fs::create_directories(dir);
    const auto staging = dir / "staging.savf";
    {
        const int fd = ::open(staging.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kLargeArchive)), 0);  // zeros, sparse
        ::close(fd);
    }
    // The digest is taken from zeros in memory rather than from the staging file. It holds for
    // that file because ftruncate extends an empty file with bytes that read as zero, and both use
    // the same length.
    fmt::Sha256 sha;
    {
        const std::vector<char> zeros(1 << 20, 0);
        std::uint64_t left = kLargeArchive;
        while (left > 0) {
            // The last round is shorter than the buffer. The template argument is needed because
            // the two operands may have different integer types.
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
            sha.update(zeros.data(), n);
            left -= n;
        }
    }
    fmt::Manifest manifest;
    manifest.kind = fmt::SelectionKind::Library;
    manifest.source_library = "BIGLIB";
    manifest.requested_target_release = "*CURRENT";
    // The size and the digest must describe the staging file exactly, so both come from the same
    // constant.
    manifest.archive_bytes = kLargeArchive;
    manifest.archive_sha256 = sha.hex();
    const auto destination = dir / "large.savfx";
    std::atomic<bool> cancel{false};
    auto written = writer::write_package(staging, destination, writer::DestinationSnapshot{}, manifest, cancel);
    ASSERT_TRUE(written.has_value()) << written.error()->display();
    // The package holds the whole archive plus its headers and manifest, so it must be larger than
    // the archive alone.
    EXPECT_GT(written->package_bytes, kLargeArchive);

    const int fd = ::open(destination.c_str(), O_RDONLY | O_CLOEXEC);
    auto container = reader::check_container(fd);
    ASSERT_TRUE(container.has_value()) << container.error()->display();
    EXPECT_EQ(container->archive.size, kLargeArchive);
    // The manifest lies behind the archive, so its offset passes 32 bits and can be right only if
    // it was read from the ZIP64 fields.
    EXPECT_GT(container->manifest.header_offset, 0xFFFFFFFFull);
    ::close(fd);
    const std::string quoted = shell_quote(destination.string());
    // Each outside tool is optional: one that is not installed is passed over and does not fail
    // the test.
    if (have_program("7z")) {
        auto tested = run_command("7z t " + quoted);
        EXPECT_EQ(seven_zip_findings(tested), "") << tested.output;
    }
    if (have_program("unzip")) {
        auto tested = run_command("unzip -t " + quoted);
        EXPECT_EQ(tested.status, 0) << tested.output;
    }
    if (have_program(base::testing::python3())) {
        // testzip reads each member to its end and returns the first bad name or None, so this
        // also checks the CRC over the full archive.
        auto tested =
            run_command(base::testing::python3() +
                        " -c 'import sys, zipfile; assert zipfile.ZipFile(sys.argv[1]).testzip() is None' " + quoted);
        EXPECT_EQ(tested.status, 0) << tested.output;
    }
    fs::remove_all(dir);
}

}  // namespace
