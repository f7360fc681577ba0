// The package container: the writer's exact bytes, the writer's packages as
// independent ZIP tools see them, and the reader's refusal of every package
// that is not in the one accepted shape.

#include "crafted.hpp"
#include "test_files.hpp"

#include "base/testing/python.hpp"
#include "mount/src/archive_export/package/container_writer.hpp"
#include "mount/src/archive_export/package/format.hpp"
#include "mount/src/archive_import/package/container.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace package_test;
namespace writer = voduzo::archive_export::package;
namespace reader = voduzo::archive_import::package;
using voduzo::package::Fd;

// Turns pairs of hexadecimal digits into bytes, so "504b" becomes the two characters P and K. A
// single digit left over at the end is dropped, and a pair that does not begin with a number makes
// std::stoi throw.
std::string unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}


// Writes a package with the writer and returns its bytes.
std::string write_with_writer(const TempDir& dir, const std::string& archive, const std::string& manifest) {
    // The file names are fixed and the output is opened with O_EXCL, so a second call with the
    // same directory would fail to create out.savfx. Call this once per TempDir.
    write_file(dir.path() / "staging.savf", archive);
    Fd in(::open((dir.path() / "staging.savf").c_str(), O_RDONLY | O_CLOEXEC));
    Fd out(::open((dir.path() / "out.savfx").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    // The writer takes a cancel flag that another thread could set; here it stays false for the
    // whole run.
    std::atomic<bool> cancel{false};
    auto written = writer::write_container(out.get(), in.get(), archive.size(), manifest, cancel);
    EXPECT_TRUE(written.has_value()) << (written ? "" : written.error()->display());
    std::string bytes = read_file(dir.path() / "out.savfx");
    // The result may be read only when it holds a value. After a failure the expectation above has
    // already been recorded, and the function still returns the bytes that reached the file.
    if (written) {
        EXPECT_EQ(written->package_bytes, bytes.size());
    }
    return bytes;
}

// Checks a package's container and reads both entries (CRC-32 included); the
// refusal's text, or "" when the package is accepted.
std::string reader_verdict(const TempDir& dir, const std::string& bytes) {
    // One name serves all calls, so this relies on write_file replacing the previous package.
    const auto path = dir.path() / "checked.savfx";
    write_file(path, bytes);
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    auto container = reader::check_container(fd.get());
    // A package refused by its structure is never read further. The texts from this check and from
    // reading the entries are returned alike, so a case does not tell which of the two steps
    // refused it.
    if (!container) return container.error()->display();
    for (const auto* entry : {&container->archive, &container->manifest}) {
        // The receiver drops the data and reports success, so an error here comes from reading the
        // entry and not from the receiver. Reading to the end is what brings the checksum into
        // play.
        auto read = reader::read_entry(fd.get(), *entry, [](std::span<const char>) -> base::Result<void> { return {}; });
        if (!read) return read.error()->display();
    }
    return "";
}

// A package of a 528-byte save file, its central header of the save file
// with `central_sizes` (16 hex digits: both 32-bit size fields).
std::string small_package(std::string_view central_sizes) {
    // Only the two size fields of the central header depend on the argument; the local header
    // stays the same. Lengths, offsets and checksums are fixed in the hexadecimal text, so the 528
    // data bytes or the manifest cannot be changed without changing those too. An argument of
    // another length would shift the rest of the directory.
    return unhex("504b03042d0000000000000021002cde0e94ffffffffffffffff0c0014006f626a656374732e7361766601001000"
                 "10020000000000001002000000000000") +
           std::string(528, '\x40') +
           unhex("504b03040a000000000000002100afac1b5607000000070000000d0000006d616e69666573742e6a736f6e") +
           R"({"a":1})" + unhex(std::string("504b01022d032d0000000000000021002cde0e94") + std::string(central_sizes) +
                                 "0c0014000000000000000000a48100000000"
                                 "6f626a656374732e736176660100100010020000000000001002000000000000504b01022d030a000000000000"
                                 "002100afac1b5607000000070000000d0000000000000000000000a4814e0200006d616e69666573742e6a736f"
                                 "6e504b0506000000000200020089000000800200000000");
}

// The save file's sizes are in its ZIP64 field, in the local and the
// central header alike, and both headers' 32-bit size fields say so.
TEST(PackageContainer, WriterProducesTheExactLayout) {
    TempDir dir;
    // The comparison covers every byte, so the writer must put nothing in the package that varies
    // between runs, such as the current time.
    EXPECT_EQ(write_with_writer(dir, std::string(528, '\x40'), R"({"a":1})"), small_package("ffffffffffffffff"));
}

// Packages written before the central header said so (its 32-bit sizes
// held the real size beside the ZIP64 field) still import.
TEST(PackageContainer, ReaderAcceptsTheCentralSizesInEitherForm) {
    TempDir dir;
    // The first form marks both 32-bit fields as deferring to the ZIP64 field. The second holds
    // the size itself twice: ZIP stores numbers with the low byte first, so 10 02 00 00 is 0x210,
    // which is 528.
    for (std::string_view sizes : {"ffffffffffffffff", "1002000010020000"}) {
        SCOPED_TRACE(sizes);
        EXPECT_EQ(reader_verdict(dir, small_package(sizes)), "");
        const auto path = dir.path() / "either.savfx";
        write_file(path, small_package(sizes));
        // The verdict gives only a text, so the package is opened again to look at the sizes and
        // offsets that the reader found.
        Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        auto container = reader::check_container(fd.get());
        ASSERT_TRUE(container.has_value());
        EXPECT_EQ(container->archive.size, 528u);
        // The data begins after the 30 fixed bytes of the local header, the 12 characters of
        // objects.savf and a ZIP64 extra field of 20 bytes (4 for its own header and 8 for each of
        // two sizes), which gives 62.
        EXPECT_EQ(container->archive.data_offset, 30u + 12u + 20u);
        // The manifest {"a":1} is 7 bytes long.
        EXPECT_EQ(container->manifest.size, 7u);
    }
}

TEST(PackageContainer, ReaderFindsBothEntriesOfAWrittenPackage) {
    TempDir dir;
    std::string archive;
    // 158,400 bytes that run through all 256 byte values, zero included, because 7 is odd. Lost,
    // repeated or shifted bytes therefore show, as does any handling that stops at a zero byte.
    for (int i = 0; i < 528 * 300; ++i) archive.push_back(static_cast<char>(i * 7));
    const std::string manifest = R"({"archive":{}})";
    const std::string bytes = write_with_writer(dir, archive, manifest);
    write_file(dir.path() / "p.savfx", bytes);
    Fd fd(::open((dir.path() / "p.savfx").c_str(), O_RDONLY | O_CLOEXEC));
    auto container = reader::check_container(fd.get());
    ASSERT_TRUE(container.has_value()) << container.error()->display();
    std::string got_archive;
    std::string got_manifest;
    // Makes a receiver that appends every chunk to the given string, so the result does not depend
    // on how the reader divides the data. The string is held by reference and must outlive the
    // receiver.
    auto collect = [](std::string& into) {
        return [&into](std::span<const char> chunk) -> base::Result<void> {
            into.append(chunk.data(), chunk.size());
            return {};
        };
    };
    ASSERT_TRUE(reader::read_entry(fd.get(), container->archive, collect(got_archive)).has_value());
    ASSERT_TRUE(reader::read_entry(fd.get(), container->manifest, collect(got_manifest)).has_value());
    EXPECT_EQ(got_archive, archive);
    EXPECT_EQ(got_manifest, manifest);
}

// The source file has 528 * 3 = 1,584 bytes. Declared as 1,583, it still has a byte left once the
// declared length is reached; declared as 2,112, it ends 528 bytes too early. The cancelled case
// declares the right length, so the flag alone can be the cause of its failure.
TEST(PackageContainer, WriterStopsOnCancelAndOnAWrongLength) {
    TempDir dir;
    const std::string archive(528 * 3, 'x');
    write_file(dir.path() / "staging.savf", archive);
    Fd in(::open((dir.path() / "staging.savf").c_str(), O_RDONLY | O_CLOEXEC));
    struct Case {
        std::uint64_t declared;
        bool cancelled;
        const char* message;
    };
    const Case cases[] = {
        {archive.size(), true, "Export cancelled"},
        {archive.size() - 1, false, "Archive exceeds its verified length"},
        {archive.size() + 528, false, "Local SAVF read-back failed"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Every case needs a new name because O_EXCL refuses a file that already exists, and the
        // earlier outputs are still in the directory.
        const auto out_path = dir.path() / ("out" + std::to_string(n++));
        Fd out(::open(out_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        std::atomic<bool> cancel{c.cancelled};
        auto written = writer::write_container(out.get(), in.get(), c.declared, "{}", cancel);
        ASSERT_FALSE(written.has_value()) << c.message;
        EXPECT_EQ(written.error()->display(), c.message);
    }
}

// The writer's packages as four independent ZIP tools see them.
class ToolCheck : public ::testing::Test {
protected:
    // Runs before each test with a new directory, as the O_EXCL in write_with_writer requires. The
    // save file has 528 * 5 = 2,640 bytes and the manifest {"k":"v"} has 9; the tests below expect
    // these numbers in the tools' reports. The original bytes are kept in objects.expected, so
    // that extracted data can be compared with them.
    void SetUp() override {
        std::string archive;
        for (int i = 0; i < 528 * 5; ++i) archive.push_back(static_cast<char>(i * 31 + 3));
        write_file(dir_.path() / "objects.expected", archive);
        write_file(dir_.path() / "package.savfx", write_with_writer(dir_, archive, R"({"k":"v"})"));
    }
    // Quoted because the path becomes part of a command line that a shell interprets.
    std::string package() const { return shell_quote((dir_.path() / "package.savfx").string()); }
    TempDir dir_;
};

TEST_F(ToolCheck, UnzipTestsAndZipinfoShowsStoredEntries) {
    if (!have_program("unzip") || !have_program("zipinfo")) GTEST_SKIP() << "unzip/zipinfo not installed";
    auto tested = run_command("unzip -t " + package());
    EXPECT_EQ(tested.status, 0) << tested.output;
    EXPECT_NE(tested.output.find("No errors detected"), std::string::npos) << tested.output;
    // The report is searched as well as the exit code, so that a remark about the package fails
    // the test in either form.
    EXPECT_EQ(tested.output.find("warning"), std::string::npos) << tested.output;
    auto info = run_command("zipinfo -v " + package());
    EXPECT_EQ(info.status, 0) << info.output;
    EXPECT_EQ(info.output.find("deflated"), std::string::npos) << info.output;
    EXPECT_EQ(info.output.find("warning"), std::string::npos) << info.output;
    EXPECT_EQ(info.output.find("error"), std::string::npos) << info.output;
    // Both headers' sizes of the save file, read through the ZIP64 field.
    EXPECT_NE(info.output.find("compressed size:                                2640 bytes"), std::string::npos)
        << info.output;
    // zipinfo aligns the values in one column, so the spaces after the two labels differ in
    // number. This keeps the search for the compressed size from matching inside the line for the
    // uncompressed size, which contains the same words.
    EXPECT_NE(info.output.find("uncompressed size:                              2640 bytes"), std::string::npos)
        << info.output;
    // Both entries stored: "none (stored)" once per entry.
    const auto first = info.output.find("none (stored)");
    // The test has to stop when nothing is found, because adding 1 to npos wraps to 0 and the next
    // search would start from the beginning again.
    ASSERT_NE(first, std::string::npos) << info.output;
    EXPECT_NE(info.output.find("none (stored)", first + 1), std::string::npos) << info.output;
    // The exit status of a pipeline is that of its last command, here cmp. It is 0 only when the
    // extracted bytes equal the original, so an extraction that breaks off shows up as a
    // difference.
    auto extracted = run_command("unzip -p " + package() + " objects.savf | cmp - " +
                                 shell_quote((dir_.path() / "objects.expected").string()));
    EXPECT_EQ(extracted.status, 0) << extracted.output;
}

TEST_F(ToolCheck, PythonZipfileSeesTwoStoredEntriesWithZip64Sizes) {
    if (!have_program(base::testing::python3())) GTEST_SKIP() << "python3 not installed";
    // A failed assert ends the script with a nonzero status and leaves its traceback in the output
    // that the test prints. testzip returns None when all checksums match, and an extra field that
    // starts with the bytes 01 00 is the ZIP64 one. The expected date is the earliest that ZIP can
    // express.
    const std::string script = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    infos = z.infolist()
    assert [i.filename for i in infos] == ["objects.savf", "manifest.json"], infos
    assert all(i.compress_type == zipfile.ZIP_STORED for i in infos)
    assert infos[0].extra[:2] == b"\x01\x00", infos[0].extra
    assert z.read("objects.savf") == open(sys.argv[2], "rb").read()
    assert z.read("manifest.json") == b'{"k":"v"}'
    assert infos[0].date_time == (1980, 1, 1, 0, 0, 0)
print("ok")
)";
    write_file(dir_.path() / "check.py", script);
    auto checked = run_command(base::testing::python3() + " " + shell_quote((dir_.path() / "check.py").string()) + " " +
                               package() + " " + shell_quote((dir_.path() / "objects.expected").string()));
    EXPECT_EQ(checked.status, 0) << checked.output;
}

// 7-Zip's whole report, not only its verdict.
TEST_F(ToolCheck, SevenZipTestsThePackageWithoutAWarning) {
    if (!have_program("7z")) GTEST_SKIP() << "7z (p7zip-full) not installed";
    auto tested = run_command("7z t " + package());
    EXPECT_EQ(seven_zip_findings(tested), "") << tested.output;
    // The line feeds on both sides make this match the whole line, so a count such as 20 does not
    // pass.
    EXPECT_NE(tested.output.find("\nFiles: 2\n"), std::string::npos) << tested.output;
    // The sum of both entries: 2,640 bytes of save file and 9 of manifest.
    EXPECT_NE(tested.output.find("\nSize:       2649\n"), std::string::npos) << tested.output;
}

// One change to a well-formed package and the exact text the reader must answer with. The change
// is applied to a newly built package, so a case describes only what differs from the accepted
// shape.
struct HostileCase {
    const char* what;
    std::function<void(CraftedPackage&)> change;
    const char* message;  // "" when the package is accepted
};

TEST(PackageContainer, RefusesEveryPackageOutsideTheAcceptedShape) {
    const std::string archive(528, 'A');
    const std::string manifest = R"({"m":1})";
    // Gives the central and the local header the same new name: emplace returns a reference to the
    // stored local name, which is then assigned to the other. Otherwise the case could be refused
    // because the two headers disagree. The inner lambda copies its values, since it is called
    // long after rename_entry has returned.
    auto rename_entry = [](std::size_t i, std::string name) {
        return [i, name](CraftedPackage& p) { p.entries[i].name = p.entries[i].local_name.emplace(name); };
    };
    // More than 64 KiB (65,536 bytes), so a directory declared over this data exceeds the limit.
    const std::string unbounded(66000, 'B');
    // The first four cases are accepted and show which variations the shape allows. For the
    // overlaps, a size of 540 on the 528-byte save file claims 12 bytes of what follows it, and
    // 500 on the 7-byte manifest runs past its end into the directory. The symbolic link is a Unix
    // file mode, which ZIP keeps in the upper 16 bits of the external attributes.
    const std::vector<HostileCase> cases = {
        {"well formed", [](CraftedPackage&) {}, ""},
        {"ZIP64 end records", [](CraftedPackage& p) { p.zip64_end = true; }, ""},
        {"comment declared", [](CraftedPackage& p) { p.comment = "c"; }, ""},
        {"classic sizes on objects.savf", [](CraftedPackage& p) { p.entries[0].zip64_sizes = false; }, ""},
        {"trailing byte", [](CraftedPackage& p) { p.trailing = "c"; }, "Missing ZIP end record or trailing package data"},
        {"comment length too long", [](CraftedPackage& p) { p.comment = "c", p.comment_length = 2; },
         "Missing ZIP end record or trailing package data"},
        {"comment length too short", [](CraftedPackage& p) { p.comment = "cc", p.comment_length = 1; },
         "Missing ZIP end record or trailing package data"},
        {"split", [](CraftedPackage& p) { p.disk = 1; }, "Split ZIP packages are unsupported"},
        {"entry counts differ", [](CraftedPackage& p) { p.entries_here = 1; }, "Invalid ZIP entry count"},
        {"ZIP64 locator signature", [](CraftedPackage& p) { p.zip64_end = true, p.locator_signature = 0x07064b51; },
         "Invalid ZIP64 locator"},
        {"ZIP64 record misplaced", [](CraftedPackage& p) { p.zip64_end = true, p.locator_offset_delta = -1; },
         "Unsupported ZIP64 end-record extent"},
        {"ZIP64 record offset at the top", [](CraftedPackage& p) { p.zip64_end = true, p.locator_offset_delta = -1'000'000'000'000'000'000; },
         "Unsupported ZIP64 end-record extent"},
        {"ZIP64 record with extensible data", [](CraftedPackage& p) { p.zip64_end = true, p.zip64_record_size = 45; },
         "Invalid ZIP64 end record"},
        {"ZIP64 entry counts differ", [](CraftedPackage& p) { p.zip64_end = true, p.entries_here = 1; },
         "Invalid ZIP64 end record"},
        {"third entry",
         [](CraftedPackage& p) { p.entries.push_back(CraftedEntry{.name = "extra.txt", .data = "x"}); },
         "Package requires exactly two bounded ZIP entries"},
        {"one entry", [](CraftedPackage& p) { p.entries.pop_back(); }, "Package requires exactly two bounded ZIP entries"},
        {"directory not before the end record", [](CraftedPackage& p) { p.directory_offset = 1; },
         "Package requires exactly two bounded ZIP entries"},
        {"directory over 64 KiB",
         [&](CraftedPackage& p) {
             p.entries[0].data = unbounded;
             p.directory_offset = 0;
             p.directory_size = 66000 + 200;  // replaced below to reach the end record exactly
         },
         "Package requires exactly two bounded ZIP entries"},
        {"prefixed stub",
         [](CraftedPackage& p) {
             // The length is given because the literal contains a zero byte, at which the string
             // would otherwise end. With the 60 zeros added below, the prefix is 64 bytes long.
             p.prefix = std::string("MZ\x90\0", 4);
             p.prefix.append(60, '\0');
         },
         "Package cannot contain a prefixed executable"},
        {"parent-relative name", rename_entry(0, "../objects.savf"),
         "Unexpected ZIP name, encryption, compression or entry type"},
        {"absolute name", rename_entry(0, "/objects.savf"), "Unexpected ZIP name, encryption, compression or entry type"},
        {"backslashed name", rename_entry(1, "dir\\manifest.json"),
         "Unexpected ZIP name, encryption, compression or entry type"},
        {"name with NUL", rename_entry(1, std::string("manifest.json\0", 14)),
         "Unexpected ZIP name, encryption, compression or entry type"},
        {"overlong name", rename_entry(1, std::string(1000, 'm')),
         "Unexpected ZIP name, encryption, compression or entry type"},
        {"directory entry", rename_entry(1, "manifest.json/"),
         "Unexpected ZIP name, encryption, compression or entry type"},
        {"duplicate names", rename_entry(1, "objects.savf"), "Invalid package directory"},
        {"deflated", [](CraftedPackage& p) { p.entries[1].method = 8; },
         "Unexpected ZIP name, encryption, compression or entry type"},
        {"encrypted", [](CraftedPackage& p) { p.entries[1].flags = 1; },
         "Unexpected ZIP name, encryption, compression or entry type"},
        {"symbolic link", [](CraftedPackage& p) { p.entries[0].external = 0120777u << 16; },
         "Unexpected ZIP name, encryption, compression or entry type"},
        {"sizes differ", [](CraftedPackage& p) { p.entries[1].compressed = 3; },
         "Unexpected ZIP name, encryption, compression or entry type"},
        {"local name differs", [](CraftedPackage& p) { p.entries[1].local_name = "manifest.jsoo"; },
         "Invalid package directory"},
        {"offset not at a local header", [](CraftedPackage& p) { p.entries[1].central_offset = 5; },
         "Invalid package directory"},
        {"extent overflow",
         [](CraftedPackage& p) { p.entries[0].size = 0xFFFFFFFFFFFFFFF0ull, p.entries[0].zip64_sizes = true; },
         "ZIP extent overflow"},
        {"entry reaches into the directory", [](CraftedPackage& p) { p.entries[1].size = 500; },
         "ZIP entry overlaps the directory"},
        {"overlapping entries", [](CraftedPackage& p) { p.entries[0].size = 540; },
         "Duplicate or overlapping package entries"},
        {"wrong CRC-32", [](CraftedPackage& p) { p.entries[0].crc = 1; }, "Invalid checksum"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        // Built anew for each case, so that no change carries over into the next.
        auto crafted = two_entries(archive, manifest);
        c.change(crafted);
        std::string bytes = encode(crafted);
        // The case is recognised by its text, so renaming it in the table without renaming it here
        // would leave its directory size unadjusted.
        if (std::string_view(c.what) == "directory over 64 KiB") {
            // The directory "starts" at 0 and reaches exactly to the end record.
            crafted.directory_size = bytes.size() - 22;
            bytes = encode(crafted);
        }
        EXPECT_EQ(reader_verdict(dir, bytes), c.message) << c.what;
    }
    EXPECT_EQ(reader_verdict(dir, ""), "Missing ZIP end record or trailing package data");
    // One byte less than the smallest possible end record, which has 22 bytes.
    EXPECT_EQ(reader_verdict(dir, std::string(21, '\0')), "Missing ZIP end record or trailing package data");
    // An end record at the very start that defers to ZIP64 records cannot have them.
    EXPECT_EQ(reader_verdict(dir, unhex("504b0506000000000000ffff000000000000000000")+std::string(1, '\0')),
              "Missing ZIP64 locator");
}

// Packages made by another ZIP writer: compression, duplicates, links and
// directories as that writer records them.
TEST(PackageContainer, RefusesHostilePackagesMadeByPythonZipfile) {
    if (!have_program(base::testing::python3())) GTEST_SKIP() << "python3 not installed";
    TempDir dir;
    // Every package comes from the same helper, so the plain one, which must be accepted, shows
    // that the others are refused for what sets them apart. Python warns about the duplicate name,
    // hence the filter. writestr takes the compression from the entry's own ZipInfo, so it is set
    // there as well. create_system 3 marks the attributes as Unix ones, which makes the upper 16
    // bits a file mode.
    const std::string script = R"(
import sys, zipfile, warnings
warnings.simplefilter("ignore")
out = sys.argv[1]
def make(name, entries, comp=zipfile.ZIP_STORED):
    with zipfile.ZipFile(f"{out}/{name}.savfx", "w", compression=comp) as z:
        for entry in entries:
            info = zipfile.ZipInfo(entry[0], date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = comp
            if len(entry) > 2:
                info.external_attr = entry[2] << 16
                info.create_system = 3
            z.writestr(info, entry[1])
make("plain", [("objects.savf", b"A" * 528), ("manifest.json", b"{}")])
make("deflated", [("objects.savf", b"A" * 528), ("manifest.json", b"{}")], zipfile.ZIP_DEFLATED)
make("duplicate", [("objects.savf", b"A" * 528), ("objects.savf", b"{}")])
make("link", [("objects.savf", b"target", 0o120777), ("manifest.json", b"{}")])
make("directory", [("objects.savf/", b""), ("manifest.json", b"{}")])
make("third", [("objects.savf", b"A"), ("manifest.json", b"{}"), ("x", b"")])
make("foreign", [("../objects.savf", b"A"), ("manifest.json", b"{}")])
)";
    write_file(dir.path() / "make.py", script);
    auto made = run_command(base::testing::python3() + " " + shell_quote((dir.path() / "make.py").string()) + " " +
                            shell_quote(dir.path().string()));
    // Stops here if the script failed, because the loop below would then judge packages that were
    // not written.
    ASSERT_EQ(made.status, 0) << made.output;
    // The names must match those in the script, as they form the file names that are read back. In
    // the duplicate package each name is allowed by itself, so the refusal concerns the pair and
    // carries the directory's message instead of the one for names.
    const std::pair<const char*, const char*> cases[] = {
        {"plain", ""},
        {"deflated", "Unexpected ZIP name, encryption, compression or entry type"},
        {"duplicate", "Invalid package directory"},
        {"link", "Unexpected ZIP name, encryption, compression or entry type"},
        {"directory", "Unexpected ZIP name, encryption, compression or entry type"},
        {"third", "Package requires exactly two bounded ZIP entries"},
        {"foreign", "Unexpected ZIP name, encryption, compression or entry type"},
    };
    for (const auto& [name, message] : cases) {
        EXPECT_EQ(reader_verdict(dir, read_file(dir.path() / (std::string(name) + ".savfx"))), message) << name;
    }
}

}  // namespace
