// Object, member, file, storage and data-area descriptions, the path
// conversion and the library list, as a client's program calls read them.

#include "host-sim/tests/programs/program_fixture.hpp"

#include "host-sim/src/state/object_model.hpp"

#include <filesystem>

namespace hostsim_test {
namespace {

namespace fs = std::filesystem;

// Sends program calls and commands to the simulated host and checks the replies byte by byte at
// fixed offsets. A CallResult holds the call's parameters in the order sent, so the helpers below
// fix the indexes the tests use: the receiver is usually the first parameter and the error code
// the last. State built by one call, such as a library list, a QTEMP object or a fault, stays for
// the later calls of the same test, so the order of statements matters. The closing test does
// without the fixture: it parses a configuration and seeds an in-memory state directly.
class Descriptions : public ProgramTest {
protected:
    // The base configuration has to run first, because the additions index into libraries it
    // creates. HELLO goes into both libraries with different attributes, RPGLE and CLLE, so a test
    // can tell from the reply which library a lookup ended in.
    void configure(hostsim::config::Config& config) override {
        ProgramTest::configure(config);
        auto& demo = config.libraries[0];
        demo.logical_files.push_back({"ORDERSL1", "QRPGLESRC", "By date", {"ORDERSL1", "#EXTRA"}});
        demo.objects.push_back({"HELLO", "*PGM", "RPGLE", "Hello program"});
        config.libraries[1].objects.push_back({"HELLO", "*PGM", "CLLE", "Other hello"});
    }

    // The size 180 is given twice, as the receiver's real length and as the number the program is
    // told; the two must agree. The receiver comes back as params[0] and the error code as the
    // last parameter.
    CallResult object_description(const std::string& object, const std::string& library, const std::string& type) {
        return call("QUSROBJD", {out(180), in(be32(180)), in(name("OBJD0200", 8)), in(qualified(object, library)),
                                 in(name(type, 10)), errc()});
    }
    // The receiver must reach past the furthest offset read: 400 bytes cover the record length at
    // 304 of FILD0100, and 256 cover the one at 66 of FILD0200. The record format name is blank
    // for FILD0100 and *FIRST otherwise. The third parameter, params[2], returns the qualified
    // name of the file that was found.
    CallResult file_description(const std::string& format, const std::string& file, const std::string& library) {
        std::uint32_t size = format == "FILD0100" ? 400 : 256;
        return call("QDBRTVFD", {out(size), in(be32(size)), out(20), in(name(format, 8)), in(qualified(file, library)),
                                 in(name(format == "FILD0100" ? "" : "*FIRST", 10)), in(Bytes{0xF0}),
                                 in(name("*LCL", 10)), in(name("*INT", 10)), errc()});
    }
    // Asks for 400 characters from position 1. The reply puts a 36-byte header before the value,
    // hence 36 + 400 = 436 bytes; a shorter receiver could not hold the whole value.
    CallResult data_area(const std::string& area, const std::string& library) {
        return call("QWCRDTAA",
                    {out(436), in(be32(436)), in(qualified(area, library)), in(be32(1)), in(be32(400)), errc()});
    }
    // The thirteen parameters of the path conversion for `path`.
    CallResult convert_path(const std::string& path, hostsim::state::Job* job = nullptr) {
        // Builds the path structure: CCSID at 0, path type at 12, path length at 16, delimiter at
        // 20, and the path itself from 32. The two resize calls fill the gaps with zeros, so these
        // steps must stay in this order for the offsets to hold.
        Bytes header = be32(1200);
        header.resize(12, 0);
        auto utf16 = *hostsim::wire::encode(path, 1200);
        // The length counts bytes of UTF-16, not characters: "/tmp" is sent as 8.
        auto type = be32(2), length = be32(static_cast<std::uint32_t>(utf16.size()));
        header.insert(header.end(), type.begin(), type.end());
        header.insert(header.end(), length.begin(), length.end());
        // These two bytes are the delimiter "/" as one big-endian UTF-16 unit, 0x002F, matching
        // the CCSID 1200 of the path.
        header.push_back(0);
        header.push_back('/');
        header.resize(32, 0);
        header.insert(header.end(), utf16.begin(), utf16.end());
        // The export name is a C string in EBCDIC, so it needs its own terminating zero after the
        // conversion.
        auto export_name = *hostsim::wire::encode("Qp0lCvtPathToQSYSObjName", 37);
        export_name.push_back(0);
        Bytes formats;
        // One entry for each of the procedure's six arguments, which are the last six parameters
        // of the call: 1 passes by value, 2 by reference. Only the receiver length 184 and the
        // CCSID 1208 go by value. Adding an argument means changing this list and the count 6
        // together.
        for (std::uint32_t f : {2, 2, 2, 1, 1, 2}) {
            auto b = be32(f);
            formats.insert(formats.end(), b.begin(), b.end());
        }
        // Two error codes travel in this call: params[5] belongs to QZRUCLSP itself and params[12]
        // to the procedure it runs. The converted names come back in params[8].
        return call("QZRUCLSP",
                    {in(qualified("QP0LLIB2", "QSYS")), in(export_name), in(be32(0)), in(formats), in(be32(6)), errc(),
                     out(4), in(header), out(184), in(name("QSYS0100", 8)), in(be32(184)), in(be32(1208)), errc()},
                    job);
    }
};

// Moves the current library to and fro to show which HELLO a search finds, then checks the errors
// for a missing object, a missing library and an object in another job's QTEMP.
TEST_F(Descriptions, ObjectDescriptionsResolveThroughTheLibraryList) {
    auto pgm = object_description("HELLO", "*LIBL", "*PGM");
    ASSERT_TRUE(pgm.ok);
    const auto& r = pgm.params[0].data;
    EXPECT_EQ(u32_at(r, 0), 180u);
    EXPECT_EQ(text_at(r, 8, 10), "HELLO");
    EXPECT_EQ(text_at(r, 28, 10), "*PGM");
    EXPECT_EQ(text_at(r, 38, 10), "DEMO");
    EXPECT_EQ(text_at(r, 90, 10), "RPGLE");
    EXPECT_EQ(text_at(r, 100, 50), "Hello program");
    // Only the width is checked here: the 13 positions must be filled, whatever they hold.
    EXPECT_EQ(text_at(r, 64, 13).size(), 13u);

    // The current library comes before the user part of the list.
    EXPECT_TRUE(run("CHGLIBL LIBL(QTEMP DEMO) CURLIB(OTHER)"));
    // DEMO is in the list and has a HELLO too, so the answer OTHER can come only from the current
    // library being searched earlier.
    EXPECT_EQ(text_at(object_description("HELLO", "*LIBL", "*PGM").params[0].data, 38, 10), "OTHER");
    EXPECT_EQ(text_at(object_description("HELLO", "*CURLIB", "*PGM").params[0].data, 90, 10), "CLLE");
    // *CRTDFT takes the current library away again, and the same search falls back to DEMO.
    EXPECT_TRUE(run("CHGLIBL CURLIB(*CRTDFT)"));
    EXPECT_EQ(text_at(object_description("HELLO", "*LIBL", "*PGM").params[0].data, 38, 10), "DEMO");

    // Commands are objects of QSYS; libraries are found by name.
    EXPECT_EQ(text_at(object_description("CHGLIBL", "*LIBL", "*CMD").params[0].data, 38, 10), "QSYS");
    EXPECT_EQ(text_at(object_description("DEMO", "QSYS", "*LIB").params[0].data, 100, 50), "Demo library");
    // The job's QTEMP shows as QTEMP.
    ASSERT_TRUE(run("CRTDTAARA DTAARA(QTEMP/RETURNCODE) TYPE(*CHAR) LEN(400)"));
    EXPECT_EQ(text_at(object_description("RETURNCODE", "*LIBL", "*DTAARA").params[0].data, 38, 10), "QTEMP");

    struct Case {
        std::string object, library, type, id;
    } cases[] = {{"NOPGM", "*LIBL", "*PGM", "CPF9801"},
                 {"HELLO", "NOLIB", "*PGM", "CPF9810"},
                 {"RETURNCODE", "QTEMP", "*DTAARA", ""}};
    // An empty id stands for success. The RETURNCODE row depends on the data area created above in
    // this job's QTEMP.
    for (const auto& c : cases) {
        EXPECT_EQ(error_id(object_description(c.object, c.library, c.type).params.back()), c.id) << c.object;
    }
    // The same qualified name asked by the second job must fail, since QTEMP/RETURNCODE exists
    // only in the first job.
    EXPECT_EQ(error_id(call("QUSROBJD",
                            {out(180), in(be32(180)), in(name("OBJD0200", 8)), in(qualified("RETURNCODE", "QTEMP")),
                             in(name("*DTAARA", 10)), errc()},
                            other_.get())
                           .params.back()),
              "CPF9801");  // another job's QTEMP
}

// Reads the job's fields directly rather than through a description call, so a half-applied change
// would show.
TEST_F(Descriptions, ChglibReplacesAllOrNothing) {
    // DEMO and OTHER exist but NOLIB does not. The refused command must leave both the list and
    // the current library as they were, not just the part that failed.
    EXPECT_FALSE(run("CHGLIBL LIBL(DEMO NOLIB) CURLIB(OTHER)"));
    EXPECT_EQ(job_->library_list, (std::vector<std::string>{"QTEMP", "DEMO"}));
    EXPECT_EQ(job_->current_library, "");
    // A library named twice is refused as well.
    EXPECT_FALSE(run("CHGLIBL LIBL(DEMO DEMO)"));
    // With the list emptied, the next unqualified CHGLIBL must still be found, so commands do not
    // depend on the user part of the list.
    EXPECT_TRUE(run("QSYS/CHGLIBL LIBL(*NONE)"));
    EXPECT_TRUE(job_->library_list.empty());
    EXPECT_TRUE(run("CHGLIBL LIBL(OTHER QTEMP) CURLIB(DEMO)"));
    EXPECT_EQ(job_->library_list, (std::vector<std::string>{"OTHER", "QTEMP"}));
    EXPECT_EQ(job_->current_library, "DEMO");
    EXPECT_TRUE(other_->current_library.empty());  // per job
}

TEST_F(Descriptions, MemberAndFileDescriptions) {
    auto member =
        call("QUSRMBRD", {out(332), in(be32(332)), in(name("MBRD0100", 8)), in(qualified("QRPGLESRC", "DEMO")),
                          in(name("ORDERS", 10)), in(Bytes{0xF0}), errc()});
    ASSERT_TRUE(member.ok);
    const auto& m = member.params[0].data;
    // The text read below starts at 84 and is 50 long, so at least 134 bytes must have been
    // returned.
    EXPECT_GE(u32_at(m, 0), 134u);
    EXPECT_EQ(text_at(m, 28, 10), "ORDERS");
    EXPECT_EQ(text_at(m, 48, 10), "RPGLE");
    EXPECT_EQ(text_at(m, 84, 50), "Order entry");
    auto missing =
        call("QUSRMBRD", {out(332), in(be32(332)), in(name("MBRD0100", 8)), in(qualified("QRPGLESRC", "DEMO")),
                          in(name("NOPE", 10)), in(Bytes{0xF0}), errc()});
    EXPECT_EQ(error_id(missing.params.back()), "CPF9815");

    // The logical file ORDERSL1 has no record length or CCSID of its own in the configuration; the
    // row expects those of QRPGLESRC, the file it is based on.
    struct Case {
        std::string file;
        bool source, logical;
        std::uint16_t record_length;
        std::uint16_t ccsid;
    } cases[] = {
        {"QRPGLESRC", true, false, 112, 37}, {"QCLSRC", true, false, 92, 277}, {"ORDERSL1", false, true, 112, 37}};
    for (const auto& c : cases) {
        auto header = file_description("FILD0100", c.file, "DEMO");
        ASSERT_TRUE(header.ok) << c.file;
        const auto& h = header.params[0].data;
        // Two flag bits in byte 8 tell the kinds apart: 0x08 marks a source file and 0x20 a
        // logical one. The logical file over a source file must not carry the source bit.
        EXPECT_EQ((h[8] & 0x08) != 0, c.source) << c.file;
        EXPECT_EQ((h[8] & 0x20) != 0, c.logical) << c.file;
        // Two big-endian bytes: 112 arrives as 0x00 0x70.
        EXPECT_EQ((h[304] << 8) | h[305], c.record_length) << c.file;
        EXPECT_EQ(text_at(header.params[2].data, 0, 10), c.file);
        // The same file is now looked up through *LIBL, which works because DEMO is in the job's
        // starting library list.
        auto format = file_description("FILD0200", c.file, "*LIBL");
        const auto& f = format.params[0].data;
        EXPECT_GE(u32_at(f, 0), 70u);
        EXPECT_EQ(f[61] & 0x04, 0x04);
        // CCSID 277 arrives as 0x01 0x15; the field sits at the odd offset 45, so it is put
        // together byte by byte.
        EXPECT_EQ((f[45] << 8) | f[46], c.ccsid) << c.file;
        EXPECT_EQ(u32_at(f, 66), c.record_length) << c.file;
    }
    EXPECT_EQ(error_id(file_description("FILD0100", "NOFILE", "DEMO").params.back()), "CPF9812");
}

// Lists members into a user space and reads them back by the offsets the space itself gives, then
// repeats the listing under each setting of the lf-identity fault.
TEST_F(Descriptions, LogicalFileMembersListWithTheirIdentity) {
    // The space must exist before the listing program can fill it, and it lies in QTEMP, so both
    // calls have to run in the same job.
    auto created =
        call("QUSCRTUS", {in(qualified("REZOZEVE", "QTEMP")), in(name("ZEZUZ", 10)), in(be32(16000000)), in(Bytes{0}),
                          in(name("*CHANGE", 10)), in(name("", 50)), in(name("*YES", 10)), errc(0)});
    ASSERT_TRUE(created.ok);
    // Every use fills the space anew and fetches its first 2000 bytes, so a fault set in between
    // shows in the next result. The start position 1 is one-based, which makes offsets within the
    // returned data zero-based.
    auto list = [&] {
        EXPECT_TRUE(call("QUSLMBR", {in(qualified("REZOZEVE", "QTEMP")), in(name("MBRL0200", 8)),
                                     in(qualified("ORDERSL1", "DEMO")), in(name("*ALL", 10)), in(Bytes{0xF0}), errc()})
                        .ok);
        auto r = call("QUSRTVUS", {in(qualified("REZOZEVE", "QTEMP")), in(be32(1)), in(be32(2000)), out(2000)});
        return r.params[3].data;
    };
    auto space = list();
    // Offsets and sizes of the three sections come in pairs: input at 108 and 112, header at 116
    // and 120, entries at 124 and 128.
    const auto input = u32_at(space, 108), header = u32_at(space, 116), entries = u32_at(space, 124);
    // The layout a strict reader checks: sections in order inside the used size.
    const auto used = u32_at(space, 104), count = u32_at(space, 132), size = u32_at(space, 136);
    EXPECT_GE(input, 192u);
    // The last input field read below is one byte at 58, so the section needs at least 59.
    EXPECT_GE(u32_at(space, 112), 59u);
    EXPECT_GE(header, input + u32_at(space, 112));
    EXPECT_GE(u32_at(space, 120), 92u);
    EXPECT_GE(entries, header + u32_at(space, 120));
    // With two entries of 100 bytes the list section must claim at least 200.
    EXPECT_GE(u32_at(space, 128), count * size);
    EXPECT_LE(entries + u32_at(space, 128), used);
    EXPECT_EQ(text_at(space, input, 10), "REZOZEVE");
    EXPECT_EQ(text_at(space, input + 20, 8), "MBRL0200");
    EXPECT_EQ(text_at(space, input + 28, 10), "ORDERSL1");
    EXPECT_EQ(text_at(space, input + 38, 10), "DEMO");
    EXPECT_EQ(text_at(space, input + 48, 10), "*ALL");
    EXPECT_EQ(text_at(space, input + 58, 1), "0");
    EXPECT_EQ(text_at(space, header, 10), "ORDERSL1");
    EXPECT_EQ(text_at(space, header + 10, 10), "DEMO");
    EXPECT_EQ(text_at(space, header + 20, 2), "LF");
    EXPECT_EQ(text_at(space, header + 84, 1), "0");
    EXPECT_EQ(u32_at(space, header + 80), 2u);
    // The configuration names ORDERSL1 first, yet #EXTRA is listed first: the listing does not
    // keep the configured order. The second entry at +100 also fixes the entry size.
    EXPECT_EQ(text_at(space, entries, 10), "#EXTRA");
    EXPECT_EQ(text_at(space, entries + 100, 10), "ORDERSL1");

    // Without a value the fault changes the reported file type from LF to PF. The header offset
    // from the first listing is reused, so the fault must not move the sections.
    host_->faults.set({"lf-identity", "command", "QUSLMBR", true, std::nullopt});
    EXPECT_EQ(text_at(list(), header + 20, 2), "PF");
    // The value 3 makes the header section report 3 members although the file has two.
    host_->faults.set({"lf-identity", "command", "QUSLMBR", true, 3});
    EXPECT_EQ(u32_at(list(), header + 80), 3u);
    // The value 4 lengthens the list itself: the entry count becomes 3 and the third entry, at 2 *
    // 100, repeats the name of the first.
    host_->faults.set({"lf-identity", "command", "QUSLMBR", true, 4});
    space = list();
    EXPECT_EQ(u32_at(space, 132), 3u);
    EXPECT_EQ(text_at(space, entries + 200, 10), text_at(space, entries, 10));
}

TEST_F(Descriptions, StorageFiguresAndTheirKnob) {
    // Asks afresh on each use, so the same request can be compared before and after the fault is
    // set.
    auto status = [&] {
        return call("QWCRSSTS", {out(144), in(be32(144)), in(name("SSTS0200", 8)), in(name("*NO", 10)), errc()});
    };
    auto s = status();
    ASSERT_TRUE(s.ok);
    const auto& r = s.params[0].data;
    EXPECT_GE(u32_at(r, 4), 60u);
    EXPECT_GT(u32_at(r, 48), 0u);
    // The figure is a percentage with four decimals, so 1000000 means 100.0000 and is the highest
    // sensible value.
    EXPECT_LE(u32_at(r, 52), 1000000u);
    host_->faults.set({"asp-usage", "command", "QWCRSSTS", true, std::nullopt});
    // The fault reports one step above full, 100.0001 percent, which a client must recognise as
    // impossible.
    EXPECT_EQ(u32_at(status().params[0].data, 52), 1000001u);
}

TEST_F(Descriptions, ReturnCodeDataAreaOfTheJob) {
    // Reading a data area that does not exist still counts as a completed call; the failure is
    // reported in the error code parameter, so checking ok alone would miss it.
    auto missing = data_area("RETURNCODE", "QTEMP");
    EXPECT_TRUE(missing.ok);
    EXPECT_EQ(u32_at(missing.params.back().data, 0), 16u);
    EXPECT_EQ(error_id(missing.params.back()), "CPF1015");

    ASSERT_TRUE(run("CRTDTAARA DTAARA(QTEMP/RETURNCODE) TYPE(*CHAR) LEN(400) VALUE('RNS9304 00')"));
    // Replaces two characters from one-based position 9: "RNS9304 00" becomes "RNS9304 30", and
    // the rest stays.
    ASSERT_TRUE(run("CHGDTAARA DTAARA(QTEMP/RETURNCODE (9 2)) VALUE('30')"));
    auto area = data_area("RETURNCODE", "QTEMP");
    ASSERT_TRUE(area.ok);
    const auto& r = area.params[0].data;
    EXPECT_EQ(u32_at(r, 0), 436u);
    EXPECT_EQ(u32_at(r, 4), 436u);
    EXPECT_EQ(text_at(r, 8, 10), "*CHAR");
    EXPECT_EQ(text_at(r, 18, 10), "QTEMP");
    EXPECT_EQ(u32_at(r, 28), 400u);
    EXPECT_EQ(text_at(r, 36, 400), "RNS9304 30");
    EXPECT_EQ(error_id(area.params.back()), "");
    // A second read succeeds too, so retrieving the value does not use it up.
    EXPECT_EQ(error_id(data_area("RETURNCODE", "QTEMP").params.back()), "");
    // A decimal data area comes back packed, its digits as the value length.
    ASSERT_TRUE(run("CRTDTAARA DTAARA(QTEMP/COUNT) TYPE(*DEC) LEN(7 2) VALUE(-12.5)"));
    // The start 0xFFFFFFFF is -1 as a signed number and asks for the whole data area instead of a
    // part.
    auto count = call("QWCRDTAA", {out(100), in(be32(100)), in(qualified("COUNT", "*LIBL")), in(be32(0xFFFFFFFF)),
                                   in(be32(7)), errc()});
    ASSERT_TRUE(count.ok);
    EXPECT_EQ(error_id(count.params.back()), "");
    EXPECT_EQ(text_at(count.params[0].data, 8, 10), "*DEC");
    EXPECT_EQ(u32_at(count.params[0].data, 28), 7u);
    EXPECT_EQ(u32_at(count.params[0].data, 32), 2u);
    // With seven digits and two decimals, -12.5 is 0001250; packed with the sign nibble D that
    // gives 00 01 25 0D. The fifth byte lies behind the value and must still be zero.
    EXPECT_EQ(Bytes(count.params[0].data.begin() + 36, count.params[0].data.begin() + 41),
              (Bytes{0x00, 0x01, 0x25, 0x0D, 0x00}));
    // The fault's number is read as the hexadecimal digits of the message id: 0x1016 becomes
    // CPF1016.
    host_->faults.set({"api-exception", "command", "QWCRDTAA", true, 0x1016});
    EXPECT_EQ(error_id(data_area("RETURNCODE", "QTEMP").params.back()), "CPF1016");
}

TEST_F(Descriptions, PathsConvertToQsysNamesThroughLinks) {
    // The process number keeps test processes that run at the same time out of each other's
    // folder.
    auto root = fs::path(::testing::TempDir()) / ("qzruclsp-" + std::to_string(::getpid()));
    // A folder an earlier process of this number left (a failed check ends
    // the test before it removes it) holds the links already.
    fs::remove_all(root);
    fs::create_directories(root / "tmp");
    // From here on the host looks up paths such as /tmp/hello below this folder, so the links must
    // be created under its tmp.
    host_->state->set_ifs_root(root);
    // The targets exist only inside the simulated host. A symbolic link may point at nothing in
    // the real file system, so creating it works, and the host has to interpret the target text
    // itself.
    fs::create_symlink("/QSYS.LIB/DEMO.LIB/QRPGLESRC.FILE/ORDERS.MBR", root / "tmp/orders.rpgle");
    fs::create_symlink("/QSYS.LIB/DEMO.LIB/HELLO.PGM", root / "tmp/hello");

    // Joins the zero-terminated fields for library, object, object type, member, member type and
    // storage pool. An empty field shows as neighbouring bars, so a program without a member reads
    // "*PGM|||*SYSBAS".
    auto names = [](const CallResult& r) {
        const auto& q = r.params[8].data;
        auto field = [&](std::size_t at) { return std::string(reinterpret_cast<const char*>(q.data() + at)); };
        return field(12) + "|" + field(60) + "|" + field(88) + "|" + field(108) + "|" + field(136) + "|" + field(156);
    };
    struct Case {
        std::string path, names;
    } cases[] = {
        {"/QSYS.LIB/DEMO.LIB/QRPGLESRC.FILE/ORDERS.MBR", "DEMO|QRPGLESRC|*FILE|ORDERS|*MBR|*SYSBAS"},
        {"/tmp/orders.rpgle", "DEMO|QRPGLESRC|*FILE|ORDERS|*MBR|*SYSBAS"},
        {"/tmp/hello", "DEMO|HELLO|*PGM|||*SYSBAS"},
        {"/qsys.lib/demo.lib", "DEMO|||||*SYSBAS"},
    };
    // The lower-case row shows that QSYS paths are matched without regard to case and come back in
    // upper case.
    for (const auto& c : cases) {
        auto r = convert_path(c.path);
        ASSERT_TRUE(r.ok) << c.path;
        EXPECT_EQ(error_id(r.params[5]), "") << c.path;
        EXPECT_EQ(error_id(r.params[12]), "") << c.path;
        EXPECT_EQ(u32_at(r.params[8].data, 0), 184u);
        EXPECT_EQ(u32_at(r.params[8].data, 8), 1208u);
        EXPECT_EQ(names(r), c.names) << c.path;
    }
    // A CCSID 277 job writes and reads the member #NATION as ÆNATION.
    auto danish = start_job(277);
    // The byte 0x7B is # in CCSID 37 and Æ in CCSID 277, so both names mean the same stored
    // member. The path is given as UTF-8, where Æ is C3 86.
    auto national = convert_path("/QSYS.LIB/DEMO.LIB/QRPGLESRC.FILE/\xC3\x86NATION.MBR", danish.get());
    EXPECT_EQ(names(national), "DEMO|QRPGLESRC|*FILE|\xC3\x86NATION|*MBR|*SYSBAS");
    // The fixture's default job must still see the # spelling, so the translation follows the job
    // that calls.
    EXPECT_EQ(names(convert_path("/QSYS.LIB/DEMO.LIB/QRPGLESRC.FILE/#NATION.MBR")),
              "DEMO|QRPGLESRC|*FILE|#NATION|*MBR|*SYSBAS");
    // Outside QSYS, or nowhere: the procedure's error code says so.
    EXPECT_EQ(error_id(convert_path("/tmp").params[12]), "CPFA0DB");
    EXPECT_EQ(error_id(convert_path("/QSYS.LIB/DEMO.LIB/NOPE.FILE").params[12]), "CPFA0A7");
    EXPECT_EQ(error_id(convert_path("/tmp/missing").params[12]), "CPFA0A7");
    // Letters in the hexadecimal number carry over as well: 0xA09E gives CPFA09E.
    host_->faults.set({"api-exception", "command", "QZRUCLSP", true, 0xA09E});
    EXPECT_EQ(error_id(convert_path("/tmp/hello").params[12]), "CPFA09E");
    fs::remove_all(root);
}

}  // namespace
}  // namespace hostsim_test

namespace hostsim_test {
namespace {

// Names, types and attributes are written in lower case in the configuration and looked up in
// upper case, so the test also covers the folding.
TEST(ObjectConfiguration, LogicalFilesDataAreasAndObjectsAreSeededAndCheckedStrictly) {
    auto config = hostsim::config::parse_config(R"({"libraries": [{"name": "app", "sourceFiles": [{"name": "qsrc"},
        {"name": "qsrc2", "attribute": "pf-src"}],
        "logicalFiles": [{"name": "srcl1", "basedOn": "qsrc", "members": ["m1"]}],
        "dataAreas": [{"name": "counter", "type": "*DEC", "length": 7, "decimals": 2, "value": "12.5"}],
        "objects": [{"name": "run", "type": "*pgm", "attribute": "clle", "text": "Runs it"}]}]})");
    ASSERT_TRUE(config) << config.error();
    auto state = hostsim::state::State::open(":memory:");
    ASSERT_TRUE(state);
    ASSERT_TRUE(hostsim::state::seed(**state, *config));
    ASSERT_TRUE(hostsim::state::seed(**state, *config));  // again: existing objects stay
    auto lf = hostsim::state::logical_file(**state, "APP", "SRCL1");
    ASSERT_TRUE(lf);
    EXPECT_EQ(lf->based_on_file, "QSRC");
    EXPECT_EQ(hostsim::state::logical_members(**state, "APP", "SRCL1").size(), 1u);
    auto area = hostsim::state::data_area(**state, "APP", "COUNTER");
    ASSERT_TRUE(area);
    EXPECT_EQ(area->type, "*DEC");
    EXPECT_EQ(area->decimals, 2);
    auto pgm = (*state)->object("APP", "RUN", "*PGM");
    ASSERT_TRUE(pgm);
    EXPECT_EQ(pgm->attribute, "CLLE");
    // QSRC gives no attribute and gets PF; only an explicit pf-src yields PF-SRC.
    EXPECT_EQ((*state)->object("APP", "QSRC", "*FILE")->attribute, "PF");
    EXPECT_EQ((*state)->object("APP", "QSRC2", "*FILE")->attribute, "PF-SRC");

    // Rejected are, in order, an unknown data area type, a *FILE listed among the plain objects, a
    // logical file without basedOn, a source file with the attribute LF, and an entry with an
    // extra key. The refusal must come from parsing, before any state is seeded.
    for (const char* bad :
         {R"({"libraries": [{"name": "A", "dataAreas": [{"name": "X", "type": "*BIN"}]}]})",
          R"({"libraries": [{"name": "A", "objects": [{"name": "X", "type": "*FILE"}]}]})",
          R"({"libraries": [{"name": "A", "logicalFiles": [{"name": "X"}]}]})",
          R"({"libraries": [{"name": "A", "sourceFiles": [{"name": "X", "attribute": "LF"}]}]})",
          R"({"libraries": [{"name": "A", "logicalFiles": [{"name": "X", "basedOn": "Y", "extra": 1}]}]})"}) {
        EXPECT_FALSE(hostsim::config::parse_config(bad)) << bad;
    }
}

}  // namespace
}  // namespace hostsim_test
