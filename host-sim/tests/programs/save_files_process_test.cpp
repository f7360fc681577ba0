// Saves and their listing through the running server: SAVOBJ and SAVLIB
// write a save file that QSRLSAVF lists at the save, object and member levels,
// page by page behind continuation handles. The pages are read with this
// test's own reader of the list layout.

#include "base/testing/read_file.hpp"
#include "host-sim/src/rmtcmd/rle.hpp"
#include "host-sim/src/wire/ccsid.hpp"
#include "host-sim/src/wire/datastream.hpp"
#include "host-sim/testing/host_sim.hpp"
#include "host-sim/tests/process/raw_client.hpp"
#include "host-sim/tests/programs/call_wire.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace save_files_test {
namespace {

using hostsim::testing::HostSim;
using hostsim::wire::Bytes;
using namespace hostsim_test;
using Param = CommandClient::Param;
using namespace hostsim_call_test;

// The size given to QUSCRTUS for the user space that receives each list page. It is much larger
// than any list these tests make, so page() asks how much of it is used before it reads the
// content.
constexpr std::uint32_t kSpaceSize = 1'000'000;

// Name first, then library, ten bytes each: the 20-byte qualified name that the system APIs take
// as one parameter. The order is the reverse of the LIB/NAME form used in the commands.
Bytes qualified(const std::string& name, const std::string& library) {
    auto a = field(name, 10);
    auto b = field(library, 10);
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The message ids of a command reply (detailed form: severity, then id).
std::vector<std::string> message_ids(const Bytes& reply) {
    std::vector<std::string> ids;
    // The items of a reply start at byte 24, after the 16-bit return code that run() and page()
    // read at byte 20. A reply whose items don't parse gives an empty list, which is why callers
    // assert on emptiness before they use back().
    auto items = hostsim::wire::parse_items(reply, 24);
    if (!items) return ids;
    for (const auto& it : *items) {
        // Each part of a message carries a four-byte length. The severity takes bytes 0 to 7
        // (length and value), the length of the id stands at 8 and its characters start at 12, so
        // an item under 12 bytes has no id to read.
        if (it.data.size() < 12) continue;
        auto n = u32(Bytes(it.data.begin(), it.data.end()), 8);
        // An id that doesn't decode is kept as "?" so the list still holds an element for that
        // message and comparisons of whole lists fail visibly.
        ids.push_back(hostsim::wire::decode(it.data.subspan(12, n), 37).value_or("?"));
    }
    return ids;
}

// Reads a fixed-width CCSID 37 field and drops its padding, so expected values can be written
// without trailing blanks; a field of blanks comes back empty. A range beyond the buffer gives
// "<short>" instead of throwing, which then shows up in the failed comparison.
std::string text(const Bytes& b, std::size_t at, std::size_t n) {
    if (at + n > b.size()) return "<short>";
    auto t = hostsim::wire::decode(hostsim::wire::ByteView(b).subspan(at, n), 37).value_or("<undecodable>");
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return t;
}

// One page of a save-file list as the generic list layout gives it.
struct Page {
    // The value before anything is read; read_page replaces it with the character at byte 103,
    // where the tests expect C for a complete list and P for a partial one.
    char status = '?';
    std::string format, file, library;
    Bytes handle;
    std::vector<Bytes> entries;
};

// Takes the used part of the space, starting at its first byte, and follows the offsets in the
// generic header: input parameters at 108, the API's own header at 116, the list at 124, with
// entry count and entry size at 132 and 136. The checks are EXPECT because gtest's ASSERT macros
// work only in functions that return void.
Page read_page(const Bytes& space) {
    Page p;
    // text() trims blanks, so a blank status arrives as an empty string and is turned back into
    // one blank here.
    p.status = text(space, 103, 1).empty() ? ' ' : text(space, 103, 1)[0];
    const auto used = u32(space, 104);
    EXPECT_LE(used, space.size());
    const auto input = u32(space, 108), header = u32(space, 116), list = u32(space, 124);
    const auto count = u32(space, 132), size = u32(space, 136);
    // The header states the list size separately from count and entry size, and the three must
    // agree: four entries of 214 bytes, for example, need a list size of 856.
    EXPECT_EQ(u32(space, 128), count * size);
    // The list has to be the last section of the space, ending exactly at the used size. page()
    // fetches just that many bytes, so anything beyond it would be cut off.
    EXPECT_EQ(list + count * size, used);
    // The input section repeats the call's parameters in order, so the format name follows the
    // 20-byte qualified name of the user space.
    p.format = text(space, input + 20, 8);
    p.file = text(space, header + 20, 10);
    p.library = text(space, header + 30, 10);
    // Bytes 40 to 75 of the header section, 36 in all, the same width as the blank handle that
    // starts a listing. The bytes are kept undecoded because they go back to the host as they
    // came.
    p.handle.assign(space.begin() + header + 40, space.begin() + header + 76);
    for (std::uint32_t i = 0; i < count; ++i)
        p.entries.emplace_back(space.begin() + list + i * size, space.begin() + list + (i + 1) * size);
    return p;
}

// gtest builds a new fixture for each test, so each one has its own host, connection and user
// space, and a save file or fault left by one test can't reach the next. The space LISTS is shared
// by the page() calls within a test and is overwritten by each, which is why page() returns
// copies.
class SaveFiles : public ::testing::Test {
protected:
    void SetUp() override {
        hostsim::testing::Options o;
        o.tls = hostsim::testing::TlsIdentity::None;
        // The counts expected in the tests come from this library: two source files and a data
        // area make three objects, or four with the library itself, and the files hold three
        // members together.
        o.extra["libraries"] = boost::json::parse(R"([{"name": "DEMO", "text": "Demo", "sourceFiles": [
            {"name": "QRPGLESRC", "recordLength": 112, "ccsid": 37, "text": "RPG sources", "members": [
              {"name": "ORDERS", "type": "RPGLE", "text": "Order entry", "lines": ["dcl-s x int(10);", "return;"]},
              {"name": "CUSTOMERS", "type": "RPGLE", "text": "Customers", "lines": ["// none"]}]},
            {"name": "QCLSRC", "text": "CL sources", "members": [
              {"name": "START", "type": "CLLE", "lines": ["PGM", "ENDPGM"]}]}],
            "dataAreas": [{"name": "SETTINGS", "type": "*CHAR", "length": 10, "value": "blue"}]}])");
        auto sim = HostSim::start(o);
        ASSERT_TRUE(sim) << sim.error();
        sim_ = std::move(*sim);
        c_ = std::make_unique<CommandClient>(sim_->port("command"), 2, "TESTUSER", "Secret1");
        ASSERT_EQ(c_->start_rc, 0u);
        // Created once, with replace *YES, and reused by each later listing in the same
        // connection. The initial value 0x40 is the EBCDIC blank. The last parameter is the API
        // error code, as in the other calls here.
        auto created = c_->call("QSYS", "QUSCRTUS",
                                {input(qualified("LISTS", "QTEMP")), input(field("LIST", 10)), input(be32(kSpaceSize)),
                                 input(Bytes{0x40}), input(field("*CHANGE", 10)), input(field("", 50)),
                                 input(field("*YES", 10)), Param{{}, 8, 33}});
        ASSERT_EQ(u16(created, 20), 0);
    }

    // Runs a command; its message ids, and whether it completed.
    std::pair<bool, std::vector<std::string>> run(const std::string& command) {
        auto reply = c_->run(command);
        // The first value means just that the return code is zero. Messages are returned in either
        // case, since a completed command also reports itself with an id such as CPC3722.
        return {u16(reply, 20) == 0, message_ids(reply)};
    }

    // One QSRLSAVF call and the page it leaves in the space.
    std::expected<Page, std::vector<std::string>> page(const std::string& format, const std::string& file,
                                                       const Bytes& handle) {
        // The two *ALL values are the filters for object name and object type, so nothing is left
        // out. The handle is the sixth parameter: 36 blanks ask for the first page, a handle from
        // an earlier page asks for what follows it.
        auto reply = c_->call("QSYS", "QSRLSAVF",
                              {input(qualified("LISTS", "QTEMP")), input(field(format, 8)),
                               input(qualified(file, "QTEMP")), input(field("*ALL", 10)), input(field("*ALL", 10)),
                               input(handle), Param{{}, 8, 33}});
        // A refused call returns the message ids in place of a page, which lets a test compare the
        // reason, as with the forged handle and CPF3C1D.
        if (u16(reply, 20) != 0) return std::unexpected(message_ids(reply));
        // The space is read in two steps: first the 192 bytes of its header to learn the used
        // size, then exactly that much. QUSRTVUS counts positions from 1, so starting at 1 leaves
        // the zero-based offsets in the header valid for the returned buffer.
        auto head = outputs(c_->call("QSYS", "QUSRTVUS",
                                     {input(qualified("LISTS", "QTEMP")), input(be32(1)), input(be32(192)),
                                      Param{{}, 192, 22}, Param{{}, 8, 33}}));
        // Checked before the used size is read at byte 104, so a short answer becomes an error
        // value and not a read past the buffer.
        if (head.empty() || head[0].size() < 192) return std::unexpected(std::vector<std::string>{"no header"});
        const auto used = u32(head[0], 104);
        auto whole = outputs(c_->call("QSYS", "QUSRTVUS",
                                      {input(qualified("LISTS", "QTEMP")), input(be32(1)), input(be32(used)),
                                       Param{{}, used, 22}, Param{{}, 8, 33}}));
        if (whole.empty()) return std::unexpected(std::vector<std::string>{"no space"});
        return read_page(whole[0]);
    }

    // Every entry of a format, following continuation handles; the pages' statuses.
    std::vector<Bytes> all_entries(const std::string& format, const std::string& file, std::string* statuses = nullptr) {
        // Walks the listing as a client does, feeding each page's handle into the next call, and
        // checks the paging rules on the way. If a call fails, the entries gathered so far are
        // returned and the failure is already recorded.
        std::vector<Bytes> out;
        Bytes handle(36, 0x40);
        // A list, not a set: g++ 12 at link time warns of the set's byte
        // comparison (an unbounded memcmp on a path no handle takes).
        std::vector<Bytes> seen;
        // The bound ends the walk even if a host keeps answering with partial pages. It also
        // limits a listing to 100 pages, which matters if a test sets a small page size over a
        // large save.
        for (int i = 0; i < 100; ++i) {
            auto p = page(format, file, handle);
            EXPECT_TRUE(p) << format;
            if (!p) break;
            EXPECT_EQ(p->format, format);
            EXPECT_EQ(p->file, file);
            EXPECT_EQ(p->library, "QTEMP");
            if (statuses) statuses->push_back(p->status);
            out.insert(out.end(), p->entries.begin(), p->entries.end());
            // A complete page must carry a blank handle, since a client that sent another one on
            // would ask for entries that don't exist.
            if (p->status == 'C') {
                EXPECT_EQ(p->handle, Bytes(36, 0x40));
                break;
            }
            EXPECT_EQ(p->status, 'P');
            // A partial page with no entries would make no progress, and a blank or repeated
            // handle would send the walk back to entries it already has. These three checks
            // together are what makes the joined result free of gaps and repeats.
            EXPECT_FALSE(p->entries.empty());
            EXPECT_NE(p->handle, Bytes(36, 0x40));
            EXPECT_TRUE(std::ranges::find(seen, p->handle) == seen.end()) << "a handle came twice";
            seen.push_back(p->handle);
            handle = p->handle;
        }
        return out;
    }

    // Members are destroyed in reverse order, so the connection declared below closes before the
    // host it talks to is taken down. Swapping the two declarations would reverse that.
    std::unique_ptr<HostSim> sim_;
    std::unique_ptr<CommandClient> c_;
};

// Starts with a blank because it is appended directly to a SAVOBJ or SAVLIB command. It fixes the
// save file as QTEMP/S1, which a test has to create beforehand.
constexpr const char* kSaveTail =
    " DEV(*SAVF) SAVF(QTEMP/S1) TGTRLS(V7R4M0) DTACPR(*YES) UPDHST(*NO) STG(*KEEP) SAVACT(*LIB) SAVACTWAIT(30) "
    "PRECHK(*YES) PVTAUT(*NO) OUTPUT(*OUTFILE) OUTFILE(QTEMP/OUT1) INFTYPE(*MBR)";

// Saves a selection that leaves out the member CUSTOMERS, then checks that each of the three list
// formats shows exactly that selection.
TEST_F(SaveFiles, ASelectionIsListedAtTheSaveObjectAndMemberLevels) {
    ASSERT_TRUE(run("QSYS/CRTSAVF FILE(QTEMP/S1)").first);
    auto saved = run(std::string("QSYS/SAVOBJ OBJ(*ALL) LIB(*SELECT) SELECT((*INCLUDE DEMO/QRPGLESRC *FILE *ALL "
                                 "ORDERS) (*INCLUDE DEMO/QCLSRC *FILE *ALL *ALL) (*INCLUDE DEMO/SETTINGS *DTAARA "
                                 "*ALL *ALL))") +
                     kSaveTail);
    ASSERT_TRUE(saved.first) << ::testing::PrintToString(saved.second);
    // The whole list is compared, so a completed save may add no other message beside its
    // completion.
    EXPECT_EQ(saved.second, std::vector<std::string>{"CPC3722"});

    auto save = all_entries("SAVF0100", "S1");
    ASSERT_EQ(save.size(), 1u);
    EXPECT_EQ(text(save[0], 0, 10), "DEMO");
    EXPECT_EQ(text(save[0], 10, 10), "SAVOBJ");
    EXPECT_EQ(u32(save[0], 28), 1u);
    // The two files and the data area. The library isn't counted in a SAVOBJ; the SAVLIB test
    // expects 4 in the same field for the same library.
    EXPECT_EQ(u32(save[0], 36), 3u);
    EXPECT_EQ(text(save[0], 54, 6), "V7R4M0");
    EXPECT_EQ(u32(save[0], 84), 2u) << "ORDERS and START";
    EXPECT_EQ(u32(save[0], 88), 0u);

    auto objects = all_entries("SAVF0200", "S1");
    std::vector<std::string> rows;
    for (const auto& e : objects) {
        ASSERT_GE(e.size(), 214u);
        // The fields are joined into one string per entry so that a mismatch prints the complete
        // row. The furthest one ends at byte 204, within the size asserted above.
        rows.push_back(text(e, 0, 10) + "|" + text(e, 10, 10) + "|" + text(e, 20, 10) + "|" + text(e, 30, 10) + "|" +
                       std::to_string(u32(e, 56)) + "|" + text(e, 60, 1) + "|" + text(e, 61, 10) + "|" +
                       text(e, 154, 50));
    }
    // The order is part of the check: QCLSRC comes first although both the selection and the
    // library definition name QRPGLESRC first. The data area has no attribute, hence the empty
    // fourth field.
    EXPECT_EQ(rows, (std::vector<std::string>{"QCLSRC|DEMO|*FILE|PF|1|1|QSECOFR|CL sources",
                                              "QRPGLESRC|DEMO|*FILE|PF|1|1|QSECOFR|RPG sources",
                                              "SETTINGS|DEMO|*DTAARA||1|1|QSECOFR|"}));

    auto members = all_entries("SAVF0300", "S1");
    rows.clear();
    for (const auto& e : members) {
        ASSERT_GE(e.size(), 52u);
        rows.push_back(text(e, 0, 10) + "|" + text(e, 10, 10) + "|" + text(e, 20, 10) + "|" + text(e, 30, 10) + "|" +
                       std::to_string(u32(e, 48)));
    }
    // The data area has no members and so no row, and CUSTOMERS is missing because the selection
    // named ORDERS alone for that file.
    EXPECT_EQ(rows, (std::vector<std::string>{"QCLSRC|DEMO|START|PF|1", "QRPGLESRC|DEMO|ORDERS|PF|1"}));

    // Saving again into a save file that holds a save needs CLEAR.
    EXPECT_EQ(run(std::string("QSYS/SAVLIB LIB(DEMO)") + kSaveTail).second, std::vector<std::string>{"CPF3782"});
}

// Lists the same save twice, once in a single walk with the default page size and once with one
// entry a page, and requires identical entries. It then has the host break the handle rules one at
// a time.
TEST_F(SaveFiles, ALibrarySaveListsTheLibraryFirstAndPagesFollowTheirHandles) {
    ASSERT_TRUE(run("QSYS/CRTSAVF FILE(QTEMP/S1)").first);
    auto saved = run(std::string("QSYS/SAVLIB LIB(DEMO)") + kSaveTail);
    ASSERT_TRUE(saved.first) << ::testing::PrintToString(saved.second);
    auto save = all_entries("SAVF0100", "S1");
    ASSERT_EQ(save.size(), 1u);
    EXPECT_EQ(text(save[0], 10, 10), "SAVLIB");
    EXPECT_EQ(u32(save[0], 36), 4u);
    EXPECT_EQ(u32(save[0], 84), 3u);
    auto whole = all_entries("SAVF0200", "S1");
    ASSERT_EQ(whole.size(), 4u);
    // Three trimmed fields joined without separators: name DEMO, type *LIB and attribute PROD. The
    // library is defined without a type, and PROD is what it is listed with.
    EXPECT_EQ(text(whole[0], 0, 10) + text(whole[0], 20, 10) + text(whole[0], 30, 10), "DEMO*LIBPROD");

    // One entry a page: the same entries behind three handles.
    ASSERT_TRUE(sim_->set_fault({.name = "savf-page-entries", .server = "command", .request = "QSRLSAVF", .value = 1}));
    std::string statuses;
    auto paged = all_entries("SAVF0200", "S1", &statuses);
    EXPECT_EQ(paged, whole);
    // Four entries give three partial pages and a complete one. The last entry arrives on the page
    // marked C itself; no empty page follows it.
    EXPECT_EQ(statuses, "PPPC");

    // A handle this host never gave out is refused.
    Bytes forged = field("QHSCONT0000000099", 36);
    auto refused = page("SAVF0200", "S1", forged);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), std::vector<std::string>{"CPF3C1D"});

    // A host that repeats a handle, gives a blank one on a partial page, or
    // one on a complete page, as the knob makes it.
    struct Case {
        std::int64_t value;
        std::string what;
    };
    // The walk is written out here because all_entries would itself fail on each of these handles.
    // The number selects the misbehaviour and the text names it in failure output.
    for (const auto& c : {Case{1, "repeated"}, Case{2, "blank on P"}, Case{3, "handle on C"}}) {
        ASSERT_TRUE(sim_->set_fault({.name = "savf-handle", .server = "command", .request = "QSRLSAVF", .value = c.value}));
        Bytes handle(36, 0x40);
        std::vector<Bytes> handles;
        std::string seen;
        // Four rounds are enough for four entries at one a page, and they end the case in which a
        // repeated handle would otherwise go on without reaching C.
        for (int i = 0; i < 4; ++i) {
            auto p = page("SAVF0200", "S1", handle);
            ASSERT_TRUE(p) << c.what;
            seen.push_back(p->status);
            handles.push_back(p->handle);
            // A blank handle has to stop the loop too, because sending it would start the listing
            // again from the first page.
            if (p->status == 'C' || p->handle == Bytes(36, 0x40)) break;
            handle = p->handle;
        }
        // The first handle leads to the second page as usual; the repeat shows between the second
        // and third answers, so at least three pages must have been read.
        if (c.value == 1) { EXPECT_EQ(handles[1], handles[2]) << c.what; }
        if (c.value == 2) { EXPECT_EQ(handles[0], Bytes(36, 0x40)) << c.what; }
        // The blank handle on the very first partial page ends the loop at once, which leaves a
        // single status.
        if (c.value == 2) { EXPECT_EQ(seen, "P") << c.what; }
        if (c.value == 3) { EXPECT_NE(handles.back(), Bytes(36, 0x40)) << c.what; }
        if (c.value == 3) { EXPECT_EQ(seen.back(), 'C') << c.what; }
        ASSERT_TRUE(sim_->clear_faults());
        // clear_faults removes the page size along with the handle fault, so it is set again for
        // the next case, which needs more than one page.
        ASSERT_TRUE(
            sim_->set_fault({.name = "savf-page-entries", .server = "command", .request = "QSRLSAVF", .value = 1}));
    }
}

// Covers an unusable target release, a missing save file, a missing library, a selection in which
// one of two objects can't be saved, and an object that doesn't exist. Each case uses the same
// empty save file, so a save that wrote anything would show at the end.
TEST_F(SaveFiles, SavesThatCannotBeMadeAreRefused) {
    ASSERT_TRUE(run("QSYS/CRTSAVF FILE(QTEMP/S1)").first);
    struct Case {
        std::string command;
        std::string id;
    };
    const Case cases[] = {
        {"QSYS/SAVLIB LIB(DEMO) DEV(*SAVF) SAVF(QTEMP/S1) TGTRLS(V9R9M9)", "CPF3772"},
        {"QSYS/SAVLIB LIB(DEMO) DEV(*SAVF) SAVF(QTEMP/NOSAVF)", "CPF9812"},
        {"QSYS/SAVLIB LIB(NOSUCHLIB) DEV(*SAVF) SAVF(QTEMP/S1)", "CPF3781"},
        {"QSYS/SAVOBJ OBJ(*ALL) LIB(*SELECT) SELECT((*INCLUDE DEMO/QRPGLESRC *FILE *ALL *ALL) (*INCLUDE "
         "QGPL/QCLSRC *FILE *ALL *ALL)) DEV(*SAVF) SAVF(QTEMP/S1)",
         "CPF3738"},
        {"QSYS/SAVOBJ OBJ(NOSUCH) LIB(DEMO) DEV(*SAVF) SAVF(QTEMP/S1)", "CPF3770"},
    };
    for (const auto& c : cases) {
        auto r = run(c.command);
        EXPECT_FALSE(r.first) << c.command;
        ASSERT_FALSE(r.second.empty()) << c.command;
        // The last message is the one that tells why the command ended; diagnostics may stand
        // before it, so earlier ids aren't compared.
        EXPECT_EQ(r.second.back(), c.id) << c.command;
    }
    // Nothing was written: the save file lists as empty.
    auto objects = all_entries("SAVF0200", "S1");
    // An empty listing is one complete page without entries. all_entries accepts no entries just
    // on a page with status C, so this also shows the listing itself worked.
    EXPECT_TRUE(objects.empty());
}

}  // namespace
}  // namespace save_files_test

namespace save_files_test {
namespace {

// Binary mode keeps the bytes as they are, which a save file image needs, and truncation means
// that no tail of an older, longer file survives.
void spill(const std::filesystem::path& p, const std::string& data) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A host of its own: its serial number, release, users and IFS root.
struct Host {
    // The directory on this machine that the host serves as its IFS root, so a path such as
    // /tmp/S1.savf in a command is root/tmp/S1.savf for the test.
    std::filesystem::path root;
    std::unique_ptr<HostSim> sim;
    std::unique_ptr<CommandClient> client;

    // Returns null when the host doesn't start, so a test must assert on the pointer before it
    // uses it. A failed sign-on is recorded as a test failure, but the host is still returned.
    static std::unique_ptr<Host> start(const std::string& serial, const std::string& release,
                                       std::vector<hostsim::testing::TestUser> users, const char* libraries) {
        auto h = std::make_unique<Host>();
        // The serial number and process id keep apart the roots of two hosts in one test and of
        // test processes running side by side. Two live hosts with the same serial number in one
        // process would share, and delete, the same directory.
        h->root = std::filesystem::path(::testing::TempDir()) /
                  ("savf-" + serial + "-" + std::to_string(::getpid()));
        // Clears what an earlier run with the same process id may have left, then creates tmp,
        // which the commands below write to without creating it themselves.
        std::filesystem::remove_all(h->root);
        std::filesystem::create_directories(h->root / "tmp");
        hostsim::testing::Options o;
        o.tls = hostsim::testing::TlsIdentity::None;
        o.users = std::move(users);
        o.extra["serialNumber"] = serial;
        o.extra["ifsRoot"] = h->root.string();
        o.extra["databaseServer"] = boost::json::object{{"release", release}};
        o.extra["libraries"] = boost::json::parse(libraries);
        auto sim = HostSim::start(o);
        EXPECT_TRUE(sim) << sim.error();
        if (!sim) return nullptr;
        h->sim = std::move(*sim);
        h->client = std::make_unique<CommandClient>(h->sim->port("command"), 2, "TESTUSER", "Secret1");
        EXPECT_EQ(h->client->start_rc, 0u);
        return h;
    }
    // The connection goes first, then the host, and the directory last, when nothing serves it any
    // more. The error_code overload keeps a failed removal from throwing out of the destructor.
    // Both resets do nothing on a host that never started.
    ~Host() {
        client.reset();
        sim.reset();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    // Returns the raw return code, unlike the fixture's run(), because a restore may end with 1024
    // and the tests tell that apart from 0.
    std::pair<std::uint16_t, std::vector<std::string>> run(const std::string& command) {
        auto reply = client->run(command);
        return {u16(reply, 20), message_ids(reply)};
    }
    // The text of a source member as CPYTOSTMF writes it.
    std::string member(const std::string& library, const std::string& file, const std::string& name) {
        // Each call replaces the same stream file and returns its content, so two members can be
        // compared in one expression. CCSID 1208 is UTF-8, which makes members stored in different
        // EBCDIC code pages comparable as plain strings.
        auto r = run(fmt::format("CPYTOSTMF FROMMBR('/QSYS.LIB/{}.LIB/{}.FILE/{}.MBR') TOSTMF('/tmp/member.txt') "
                                 "STMFOPT(*REPLACE) STMFCCSID(1208)",
                                 library, file, name));
        EXPECT_EQ(r.first, 0) << ::testing::PrintToString(r.second);
        return base::testing::read_file(root / "tmp" / "member.txt");
    }
};

// ORDERS has a line with blanks at both ends and an empty line, so the member comparisons after a
// restore also cover indentation and records without text.
constexpr const char* kSourceLibrary = R"([{"name": "DEMO", "text": "Demo", "sourceFiles": [
    {"name": "QRPGLESRC", "recordLength": 112, "ccsid": 37, "text": "RPG sources", "members": [
      {"name": "ORDERS", "type": "RPGLE", "text": "Order entry",
       "lines": ["dcl-s x int(10);", "  x = 1;  ", "", "return;"]},
      {"name": "CUSTOMERS", "type": "RPGLE", "text": "Customers", "lines": ["// none"]}]},
    {"name": "QCLSRC", "text": "CL sources", "members": [
      {"name": "START", "type": "CLLE", "lines": ["PGM", "ENDPGM"]}]}],
    "dataAreas": [{"name": "SETTINGS", "type": "*CHAR", "length": 10, "value": "blue"}]}])";

// Follows a library through the whole transfer: save on one host, export to a stream file, carry
// the bytes over, import, restore under a new name, then check contents, owners and output file.
// DEVOWNER exists on the first host alone, which is what triggers the owner rule.
TEST(SaveFilesBetweenHosts, ALibrarySavedOnOneHostIsRestoredOnAnotherWithTheOwnerRule) {
    auto a = Host::start("A100000", "V7R5M0", {{"TESTUSER", "Secret1"}, {"DEVOWNER", "Secret2"}}, kSourceLibrary);
    auto b = Host::start("B200000", "V7R4M0", {{"TESTUSER", "Secret1"}}, "[]");
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->run("QSYS/CHGOBJOWN OBJ(DEMO/QRPGLESRC) OBJTYPE(*FILE) NEWOWN(DEVOWNER)").first, 0);
    // A change to an unknown profile is refused and leaves the owner as it was, so QCLSRC still
    // belongs to QSECOFR in the owners compared at the end.
    EXPECT_EQ(a->run("QSYS/CHGOBJOWN OBJ(DEMO/QCLSRC) OBJTYPE(*FILE) NEWOWN(NOBODY)").second.back(), "CPF2204");
    ASSERT_EQ(a->run("QSYS/CRTSAVF FILE(QTEMP/S1)").first, 0);
    ASSERT_EQ(a->run("QSYS/CRTSAVF FILE(QTEMP/LATER)").first, 0);
    // Saved for V7R4M0, the release of the receiving host. The second save, LATER, names no target
    // release and is refused there with CPF3743.
    auto saved = a->run("QSYS/SAVLIB LIB(DEMO) DEV(*SAVF) SAVF(QTEMP/S1) TGTRLS(V7R4M0) OUTPUT(*OUTFILE) "
                        "OUTFILE(QTEMP/OUT1) INFTYPE(*MBR)");
    ASSERT_EQ(saved.first, 0) << ::testing::PrintToString(saved.second);
    ASSERT_EQ(a->run("QSYS/SAVLIB LIB(DEMO) DEV(*SAVF) SAVF(QTEMP/LATER)").first, 0);
    for (const auto* name : {"S1", "LATER"}) {
        auto copied = a->run(fmt::format("QSYS/CPYTOSTMF FROMMBR('/QSYS.LIB/QTEMP.LIB/{}.FILE') "
                                         "TOSTMF('/tmp/{}.savf') STMFOPT(*REPLACE) CVTDTA(*NONE)",
                                         name, name));
        ASSERT_EQ(copied.first, 0) << ::testing::PrintToString(copied.second);
    }
    // Moved to the other host as a client would: the stream file's bytes.
    auto image = base::testing::read_file(a->root / "tmp" / "S1.savf");
    ASSERT_FALSE(image.empty());
    // A save file consists of 528-byte records, so an exported image must be a whole number of
    // them.
    EXPECT_EQ(image.size() % 528, 0u);
    spill(b->root / "tmp" / "S1.savf", image);
    spill(b->root / "tmp" / "LATER.savf", base::testing::read_file(a->root / "tmp" / "LATER.savf"));
    auto damaged = image;
    // Flips one bit a third of the way in and leaves the length alone, so the copy is still
    // accepted as a stream of whole records and the damage is found when the restore reads it.
    damaged[damaged.size() / 3] = static_cast<char>(damaged[damaged.size() / 3] ^ 0x10);
    spill(b->root / "tmp" / "DAMAGED.savf", damaged);

    // The save files are created on the receiving host before the import, and CVTDTA(*NONE) keeps
    // the bytes free of any text conversion on both ways.
    for (const auto* name : {"S1", "LATER", "DAMAGED"}) {
        ASSERT_EQ(b->run(fmt::format("QSYS/CRTSAVF FILE(QTEMP/{})", name)).first, 0);
        auto copied = b->run(fmt::format("QSYS/CPYFRMSTMF FROMSTMF('/tmp/{0}.savf') "
                                         "TOMBR('/QSYS.LIB/QTEMP.LIB/{0}.FILE') MBROPT(*REPLACE) CVTDTA(*NONE)",
                                         name));
        ASSERT_EQ(copied.first, 0) << ::testing::PrintToString(copied.second);
    }
    // A save for a later release, and bytes that are no longer a save, restore nothing.
    EXPECT_EQ(b->run("QSYS/RSTLIB SAVLIB(DEMO) DEV(*SAVF) SAVF(QTEMP/LATER)").second.back(), "CPF3743");
    auto refused = b->run("QSYS/RSTLIB SAVLIB(DEMO) DEV(*SAVF) SAVF(QTEMP/DAMAGED)");
    EXPECT_EQ(refused.second, (std::vector<std::string>{"CPF3782", "CPF3780"}));
    // Shows that neither refused restore left a library DEMO behind; the successful one below
    // restores into NEWDEMO.
    EXPECT_EQ(b->run("QSYS/CHKOBJ OBJ(QSYS/DEMO) OBJTYPE(*LIB)").second.back(), "CPF9801");

    // Duplicates the system's model output file without data, so RST1 has the model's columns
    // before the restore writes to it.
    ASSERT_EQ(b->run("QSYS/CRTDUPOBJ OBJ(QASRRSTO) FROMLIB(QSYS) OBJTYPE(*FILE) TOLIB(QTEMP) NEWOBJ(RST1) DATA(*NO)")
                  .first,
              0);
    const std::string restore =
        " DEV(*SAVF) SAVF(QTEMP/S1) RSTLIB(NEWDEMO) MBROPT(*ALL) ALWOBJDIF(*COMPATIBLE) PVTAUT(*NO) STRJRN(*NO) "
        "DFRID(*NONE) OUTPUT(*OUTFILE) OUTFILE(QTEMP/RST1) INFTYPE(*MBR)";
    auto restored = b->run("QSYS/RSTLIB SAVLIB(DEMO) OPTION(*NEW)" + restore);
    // The file owned by DEVOWNER, who is not known here, is owned by QDFTOWN:
    // a security change, so the restore reports itself partial (1024).
    EXPECT_EQ(restored.first, 1024);
    ASSERT_FALSE(restored.second.empty());
    EXPECT_EQ(restored.second.back(), "CPF3773");
    // Three messages, although QRPGLESRC is the one object whose owner changes here, so the number
    // of messages must not be read as a number of objects.
    EXPECT_EQ(std::count(restored.second.begin(), restored.second.end(), "CPF3723"), 3);

    // Record for record what was saved.
    for (const auto& [file, member] : std::vector<std::pair<std::string, std::string>>{
             {"QRPGLESRC", "ORDERS"}, {"QRPGLESRC", "CUSTOMERS"}, {"QCLSRC", "START"}}) {
        auto there = b->member("NEWDEMO", file, member);
        EXPECT_EQ(there, a->member("DEMO", file, member)) << file << "/" << member;
        // Without this, two empty exports would count as equal and the comparison above would
        // prove nothing.
        EXPECT_FALSE(there.empty());
    }
    // The object description tells the owner too.
    auto described = b->client->call(
        "QSYS", "QUSROBJD",
        {Param{{}, 90, 22}, input(be32(90)), input(field("OBJD0100", 8)), input(qualified("QRPGLESRC", "NEWDEMO")),
         input(field("*FILE", 10)), Param{{}, 8, 33}});
    ASSERT_EQ(u16(described, 20), 0);
    auto description = outputs(described);
    ASSERT_FALSE(description.empty());
    EXPECT_EQ(text(description[0], 52, 10), "QDFTOWN");
    // The machine behind the host, through RUNSQL as a client reads it.
    ASSERT_EQ(b->run("QSYS/RUNSQL SQL('CREATE TABLE QTEMP.ID AS (SELECT CAST(TRIM(SERIAL_NUMBER) CONCAT ''/'' CONCAT "
                     "TRIM(CHAR(PARTITION_ID)) AS VARCHAR(128) CCSID 1208) L FROM QSYS2.SYSTEM_STATUS_INFO) WITH "
                     "DATA') COMMIT(*NONE)")
                  .first,
              0);
    ASSERT_EQ(b->run("QSYS/CPYTOIMPF FROMFILE(QTEMP/ID) TOSTMF('/tmp/id.txt') MBROPT(*REPLACE) STMFCCSID(1208) "
                     "RCDDLM(*LF) STRDLM(*NONE)")
                  .first,
              0);
    // The serial number given to Host::start, then partition 1, with a single line feed as
    // RCDDLM(*LF) asks.
    EXPECT_EQ(base::testing::read_file(b->root / "tmp" / "id.txt"), "B200000/1\n");

    // The owners as a save of the restored library reports them: the saved
    // owner where the profile exists here, QDFTOWN where it does not.
    ASSERT_EQ(b->run("QSYS/CRTSAVF FILE(QTEMP/AGAIN)").first, 0);
    // Saved without INFTYPE(*MBR), and the map expected below holds one row for each object and
    // one for the library.
    ASSERT_EQ(b->run("QSYS/SAVLIB LIB(NEWDEMO) DEV(*SAVF) SAVF(QTEMP/AGAIN) OUTPUT(*OUTFILE) OUTFILE(QTEMP/OUT2)").first,
              0);
    ASSERT_EQ(b->run("QSYS/CPYTOIMPF FROMFILE(QTEMP/OUT2) TOSTMF('/tmp/out2.csv') MBROPT(*REPLACE) STMFCCSID(1208) "
                     "RCDDLM(*LF) STRDLM(*NONE) FLDDLM('|')")
                  .first,
              0);
    std::map<std::string, std::string> owners;
    {
        std::istringstream lines(base::testing::read_file(b->root / "tmp" / "out2.csv"));
        for (std::string line; std::getline(lines, line);) {
            std::vector<std::string> fields;
            std::istringstream cells(line);
            for (std::string f; std::getline(cells, f, '|');) fields.push_back(f);
            // For a string of blanks find_last_not_of returns npos, and npos + 1 wraps to 0, so
            // the whole string is erased. A value without trailing blanks is left as it is.
            auto trim = [](std::string t) { return t.erase(t.find_last_not_of(' ') + 1); };
            // Columns are taken by position: name at 5, type at 6, owner at 14. Shorter lines are
            // skipped, so a change in the column order would show as a wrong map.
            if (fields.size() > 14) owners[trim(fields[5]) + " " + trim(fields[6])] = trim(fields[14]);
        }
    }
    EXPECT_EQ(owners, (std::map<std::string, std::string>{{"NEWDEMO *LIB", "QSECOFR"},
                                                          {"QCLSRC *FILE", "QSECOFR"},
                                                          {"QRPGLESRC *FILE", "QDFTOWN"},
                                                          {"SETTINGS *DTAARA", "QSECOFR"}}));

    // The output file: one row per object and member and the library summary.
    auto exported = b->run("QSYS/CPYTOIMPF FROMFILE(QTEMP/RST1) TOSTMF('/tmp/rst1.csv') MBROPT(*REPLACE) "
                           "STMFCCSID(1208) RCDDLM(*LF) STRDLM(*NONE) FLDDLM('|')");
    ASSERT_EQ(exported.first, 0) << ::testing::PrintToString(exported.second);
    auto rows = base::testing::read_file(b->root / "tmp" / "rst1.csv");
    // Fragments are searched because the rows also hold values such as times. The member row names
    // ORDERS; in the file's own row the member is empty and CPF3723 stands beside it for the
    // changed owner.
    EXPECT_NE(rows.find("|QRPGLESRC|*FILE|PF|ORDERS|1|"), std::string::npos) << rows;
    EXPECT_NE(rows.find("|QRPGLESRC|*FILE|PF||1|CPF3723|1|"), std::string::npos) << rows;
    EXPECT_NE(rows.find("|2|"), std::string::npos) << rows;
    EXPECT_NE(rows.find("CPF3773"), std::string::npos) << rows;

    // Everything exists now: OPTION(*NEW) restores nothing.
    auto none = b->run("QSYS/RSTLIB SAVLIB(DEMO) OPTION(*NEW)" + restore);
    EXPECT_EQ(none.first, 1024);
    EXPECT_EQ(none.second.back(), "CPF3773");
    // The return code and the last message are the same as after the first, partial restore.
    // CPF3756 is what tells that existing objects were not restored.
    EXPECT_NE(std::find(none.second.begin(), none.second.end(), "CPF3756"), none.second.end());
}

}  // namespace
}  // namespace save_files_test

namespace save_files_test {
namespace {

// The report SQL a client runs over a save or restore output file: the
// columns as hexadecimal UTF-8, framed by header and trailer rows.
std::string report_sql(bool restore, const std::string& table) {
    // Both lists have twelve columns, in the order the expected rows use. The numeric counts of
    // the save file go through DIGITS, which keeps leading zeros, so 2 appears as 000002.
    const std::vector<std::string> columns =
        restore ? std::vector<std::string>{"RSRECR", "RSOLIB", "RSNAME", "RSTYPE", "RSMNAM", "RSOSTA", "RSOMSG",
                                           "RSOSEC", "RSODFR", "RSOPRT", "RSATTR", "RSONLB"}
                : std::vector<std::string>{"SROINF", "SROLIB", "SRONAM",         "SROTYP",         "SROMNM", "SROSTA",
                                           "SROMSG", "DIGITS(SROSAV)", "DIGITS(SROERR)", "SROMIT", "SROATT", "SROOWN"};
    std::string joined;
    for (const auto& c : columns) {
        if (!joined.empty()) joined += " CONCAT '|' CONCAT ";
        // The inner cast reads the column as CCSID 37, the outer one converts it to UTF-8, and HEX
        // leaves digits and letters A to F. A bar, quote or line break inside a value therefore
        // can't be mistaken for a separator.
        joined += "HEX(CAST(CAST(" + c + " AS VARCHAR(256) CCSID 37) AS VARCHAR(1024) CCSID 1208))";
    }
    // K orders the parts: 0 for the header, 1 for data, 2 for the trailer, since UNION ALL
    // promises no order by itself. The row count stands in both header and trailer, so a reader
    // can tell a report that was cut off. Data rows share K = 1 and have no fixed order among
    // themselves.
    return "SELECT L FROM (SELECT 0 K, CAST('H|' CONCAT VARCHAR(COUNT(*)) AS VARCHAR(2048) CCSID 1208) AS L FROM QTEMP." +
           table + " UNION ALL SELECT 1, CAST('R|' CONCAT " + joined + " AS VARCHAR(2048) CCSID 1208) FROM QTEMP." +
           table + " UNION ALL SELECT 2, CAST('T|' CONCAT VARCHAR(COUNT(*)) AS VARCHAR(2048) CCSID 1208) FROM QTEMP." +
           table + ") X ORDER BY K";
}

// Prepares a statement for a CL string in quotes, so 'H|' becomes ''H|'' and is read back as 'H|'
// by the command. Quotes already doubled for SQL are doubled again, which is what the nesting
// needs.
std::string doubled_quotes(const std::string& s) {
    std::string out;
    for (char c : s) {
        out.push_back(c);
        if (c == '\'') out.push_back('\'');
    }
    return out;
}

// The rows of the report text with their hexadecimal fields decoded and
// trailing blanks dropped.
std::vector<std::string> decoded_report(const std::string& text) {
    std::vector<std::string> rows;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream cells(line);
        std::string row;
        std::string kind;
        // The first cell, H, R or T, is plain text and decides how the others are read:
        // hexadecimal in R rows, as they stand in the header and trailer.
        std::getline(cells, kind, '|');
        row = kind;
        for (std::string f; std::getline(cells, f, '|');) {
            std::string value;
            if (kind == "R") {
                // Takes two digits at a time, so 4F5554 becomes OUT; a single digit at the end
                // would be ignored.
                for (std::size_t i = 0; i + 1 < f.size(); i += 2) value.push_back(static_cast<char>(std::stoi(f.substr(i, 2), nullptr, 16)));
                value.erase(value.find_last_not_of(' ') + 1);
            } else {
                value = f;
            }
            row += "|" + value;
        }
        rows.push_back(row);
    }
    return rows;
}

// Runs the report over both kinds of output file and compares complete rows, so the column lists
// in report_sql and the values the host writes are checked together.
TEST(SaveFilesBetweenHosts, TheReportSqlReadsTheSaveAndRestoreOutputFiles) {
    auto a = Host::start("A300000", "V7R5M0", {{"TESTUSER", "Secret1"}}, kSourceLibrary);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->run("QSYS/CRTSAVF FILE(QTEMP/S1)").first, 0);
    ASSERT_EQ(a->run("QSYS/CRTDUPOBJ OBJ(QASAVOBJ) FROMLIB(QSYS) OBJTYPE(*FILE) TOLIB(QTEMP) NEWOBJ(OUT1) DATA(*NO)").first,
              0);
    auto saved = a->run(std::string("QSYS/SAVOBJ OBJ(*ALL) LIB(*SELECT) SELECT((*INCLUDE DEMO/QRPGLESRC *FILE *ALL "
                                    "ORDERS) (*INCLUDE DEMO/SETTINGS *DTAARA *ALL *ALL)) DEV(*SAVF) SAVF(QTEMP/S1) "
                                    "OUTPUT(*OUTFILE) OUTFILE(QTEMP/OUT1) INFTYPE(*MBR)"));
    ASSERT_EQ(saved.first, 0) << ::testing::PrintToString(saved.second);
    // RST1 isn't created beforehand, unlike OUT1; the restore makes its own output file. It
    // restores into QTEMP, the library that then appears in the last column.
    ASSERT_EQ(a->run("QSYS/RSTOBJ OBJ(*ALL) SAVLIB(DEMO) DEV(*SAVF) SAVF(QTEMP/S1) RSTLIB(QTEMP) OPTION(*NEW) "
                     "OUTPUT(*OUTFILE) OUTFILE(QTEMP/RST1) INFTYPE(*MBR)")
                  .first,
              0);
    struct Case {
        bool restore;
        std::string table;
        std::vector<std::string> rows;
    };
    // Header and trailer count the data rows. The save gives three: the file, its member and the
    // data area. The restore gives the same three with record type 1 and a summary row with type 2
    // and the completion id, so its count is 4.
    const Case cases[] = {
        {false,
         "OUT1",
         {"H|3", "R|*MBR|DEMO|QRPGLESRC|*FILE||1||000002|000000|0|PF|QSECOFR",
          "R|*MBR|DEMO|QRPGLESRC|*FILE|ORDERS|1||000002|000000|0|PF|QSECOFR",
          "R|*MBR|DEMO|SETTINGS|*DTAARA||1||000002|000000|0||QSECOFR", "T|3"}},
        {true,
         "RST1",
         {"H|4", "R|1|DEMO|QRPGLESRC|*FILE||1||0|0|0|PF|QTEMP", "R|1|DEMO|QRPGLESRC|*FILE|ORDERS|1||0|0|0|PF|QTEMP",
          "R|1|DEMO|SETTINGS|*DTAARA||1||0|0|0||QTEMP", "R|2|DEMO|||||CPC3703||0|0||QTEMP", "T|4"}},
    };
    for (const auto& c : cases) {
        auto made = a->run("QSYS/RUNSQL SQL('CREATE TABLE QTEMP.RPT AS (" + doubled_quotes(report_sql(c.restore, c.table)) +
                           ") WITH DATA') COMMIT(*NONE)");
        ASSERT_EQ(made.first, 0) << ::testing::PrintToString(made.second);
        ASSERT_EQ(a->run("QSYS/CPYTOIMPF FROMFILE(QTEMP/RPT) TOSTMF('/tmp/rpt.txt') MBROPT(*REPLACE) STMFCCSID(1208) "
                         "RCDDLM(*LF) STRDLM(*NONE) FLDDLM(*TAB)")
                      .first,
                  0);
        auto rows = decoded_report(base::testing::read_file(a->root / "tmp" / "rpt.txt"));
        // Row order within the data rows is the table's.
        if (rows.size() > 2) std::sort(rows.begin() + 1, rows.end() - 1);
        auto expected = c.rows;
        std::sort(expected.begin() + 1, expected.end() - 1);
        EXPECT_EQ(rows, expected) << c.table;
        // The next case creates a table of the same name, which fails while this one exists.
        ASSERT_EQ(a->run("QSYS/RUNSQL SQL('DROP TABLE QTEMP.RPT') COMMIT(*NONE)").first, 0);
    }
}

}  // namespace
}  // namespace save_files_test

namespace save_files_test {
namespace {

// The QTEMP objects (as NAME TYPE) and /tmp directories the host reports left.
std::pair<std::set<std::string>, std::set<std::string>> leftovers(HostSim& sim) {
    // Asked through the simulator's control interface rather than by a command, so looking doesn't
    // itself add anything to QTEMP.
    auto answer = sim.control(boost::json::object{{"leftovers", true}});
    EXPECT_TRUE(answer) << answer.error();
    std::set<std::string> objects, directories;
    // An empty answer looks like a clean host, so the failure is recorded before this return.
    if (!answer) return {};
    for (const auto& o : answer->at("qtemp").as_array())
        objects.insert(std::string(o.at("name").as_string()) + " " + std::string(o.at("type").as_string()));
    for (const auto& d : answer->at("directories").as_array()) directories.insert(std::string(d.as_string()));
    return {objects, directories};
}

TEST(SaveFilesBetweenHosts, MembersAreCopiedIntoOtherFilesAndStagingIsCleanedUp) {
    // A record length includes 12 bytes for sequence number and date. The source therefore has 100
    // data bytes and the target 80, and the 90-digit line has to lose its last ten digits.
    auto h = Host::start("C400000", "V7R5M0", {{"TESTUSER", "Secret1"}}, R"([
        {"name": "DEMO", "sourceFiles": [{"name": "QRPGLESRC", "recordLength": 112, "ccsid": 37, "members": [
          {"name": "ORDERS", "type": "RPGLE", "text": "Order entry",
           "lines": ["mail@host [x]", "123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890"]}]}]},
        {"name": "DEST", "sourceFiles": [{"name": "QRPGLESRC", "recordLength": 92, "ccsid": 273}]}])");
    ASSERT_TRUE(h);
    // Staging directory and save file in QTEMP, then gone again.
    ASSERT_EQ(h->run("QSYS/CRTDIR DIR('/tmp/stage-1') DTAAUT(*EXCLUDE) OBJAUT(*NONE)").first, 0);
    EXPECT_EQ(h->run("QSYS/CRTDIR DIR('/tmp/stage-1') DTAAUT(*EXCLUDE) OBJAUT(*NONE)").second.back(), "CPFA0A0");
    ASSERT_EQ(h->run("QSYS/CRTSAVF FILE(QTEMP/STAGED)").first, 0);
    EXPECT_EQ(leftovers(*h->sim), (std::pair<std::set<std::string>, std::set<std::string>>{{"STAGED *FILE"},
                                                                                            {"/tmp/stage-1"}}));
    ASSERT_EQ(h->run("QSYS/RMVDIR DIR('/tmp/stage-1') SUBTREE(*NONE)").first, 0);
    EXPECT_EQ(h->run("QSYS/RMVDIR DIR('/tmp/stage-1') SUBTREE(*NONE)").second.back(), "CPFA0A9");
    ASSERT_EQ(h->run("QSYS/DLTF FILE(QTEMP/STAGED)").first, 0);
    EXPECT_EQ(h->run("QSYS/DLTF FILE(QTEMP/STAGED)").second.back(), "CPF2105");
    // Both refused deletions above concern things already gone, and the report is now empty for
    // objects and directories alike.
    EXPECT_EQ(leftovers(*h->sim), (std::pair<std::set<std::string>, std::set<std::string>>{}));

    // CPYSRCF converts 37 to 273 and cuts at the 80 bytes of the target;
    // CPYF FMTOPT(*NOCHK) copies the bytes, which read differently in 273.
    auto copied = h->run("QSYS/CPYSRCF FROMFILE(DEMO/QRPGLESRC) TOFILE(DEST/QRPGLESRC) FROMMBR(ORDERS) TOMBR(CAND1) "
                         "MBROPT(*REPLACE) SRCOPT(*SAME) SRCCHGDATE(*FROMMBR) TEXT(*FROMMBR) SRCTYPE(*FROMMBR)");
    ASSERT_EQ(copied.first, 0) << ::testing::PrintToString(copied.second);
    auto bytes = h->run("QSYS/CPYF FROMFILE(DEMO/QRPGLESRC) TOFILE(DEST/QRPGLESRC) FROMMBR(ORDERS) TOMBR(CAND2) "
                        "MBROPT(*REPLACE) FMTOPT(*NOCHK) SRCOPT(*SAME) ERRLVL(0)");
    ASSERT_EQ(bytes.first, 0) << ::testing::PrintToString(bytes.second);
    const std::string cut = "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
    EXPECT_EQ(h->member("DEST", "QRPGLESRC", "CAND1"), "mail@host [x]\r\n" + cut + "\r\n");
    // The same bytes read in another code page: 0x7C is @ in 37 and § in 273, 0xBA is [ and ¬,
    // 0xBB is ] and |. Letters, digits and blanks have the same codes in both, so the rest of the
    // line is unchanged.
    EXPECT_EQ(h->member("DEST", "QRPGLESRC", "CAND2"), "mail§host ¬x|\r\n" + cut + "\r\n");
    EXPECT_EQ(h->run("QSYS/CPYSRCF FROMFILE(DEMO/QRPGLESRC) TOFILE(DEST/QRPGLESRC) FROMMBR(NOSUCH) TOMBR(CAND3)")
                  .second,
              (std::vector<std::string>{"CPF9815", "CPF2817"}));

    // A file staged in QTEMP moves into the library under its new name, never over another.
    ASSERT_EQ(h->run("QSYS/CRTSRCPF FILE(QTEMP/STAGE) RCDLEN(92)").first, 0);
    ASSERT_EQ(h->run("QSYS/CPYSRCF FROMFILE(DEMO/QRPGLESRC) TOFILE(QTEMP/STAGE) FROMMBR(ORDERS) TOMBR(ORDERS)").first,
              0);
    // The program takes fixed-width values, so the blanks count: object and library are padded to
    // ten each, the type to ten. The '0' asks that an existing object not be replaced, and the
    // eight zero bytes are the error code parameter.
    const std::string rename = "QSYS/CALL PGM(QSYS/QLIRNMO) PARM('STAGE     QTEMP     ' '*FILE     ' "
                               "'MOVED     DEST      ' '0' X'0000000000000000')";
    auto moved = h->run(rename);
    ASSERT_EQ(moved.first, 0) << ::testing::PrintToString(moved.second);
    // The member keeps its name when its file is renamed. Its long line was already cut when it
    // was copied into the 92-byte file.
    EXPECT_EQ(h->member("DEST", "MOVED", "ORDERS"), "mail@host [x]\r\n" + cut + "\r\n");
    EXPECT_EQ(leftovers(*h->sim).first, std::set<std::string>{});
    // The name STAGE is free again because the file was moved, not copied. The second rename then
    // meets the existing DEST/MOVED and is refused.
    ASSERT_EQ(h->run("QSYS/CRTSRCPF FILE(QTEMP/STAGE) RCDLEN(92)").first, 0);
    EXPECT_EQ(h->run(rename).second.back(), "CPF2112");

    // Profiles are objects of QSYS; a library's type is kept.
    EXPECT_EQ(h->run("QSYS/CHKOBJ OBJ(QSYS/TESTUSER) OBJTYPE(*USRPRF)").first, 0);
    EXPECT_EQ(h->run("QSYS/CHKOBJ OBJ(QSYS/DEVOWNER) OBJTYPE(*USRPRF)").second.back(), "CPF9801");
    EXPECT_EQ(h->run("QSYS/CHGJOB INQMSGRPY(*DFT)").first, 0);
    ASSERT_EQ(h->run("QSYS/CRTLIB LIB(TESTLIB) TYPE(*TEST) TEXT(*BLANK) ASP(1) AUT(*EXCLUDE) CRTAUT(*EXCLUDE)").first,
              0);
    ASSERT_EQ(h->run("QSYS/CRTSAVF FILE(QTEMP/S1)").first, 0);
    ASSERT_EQ(h->run("QSYS/CRTDTAARA DTAARA(TESTLIB/FLAG) TYPE(*LGL)").first, 0);
    ASSERT_EQ(h->run("QSYS/SAVLIB LIB(TESTLIB) DEV(*SAVF) SAVF(QTEMP/S1) OUTPUT(*OUTFILE) OUTFILE(QTEMP/OUT1)").first,
              0);
    ASSERT_EQ(h->run("QSYS/CPYTOIMPF FROMFILE(QTEMP/OUT1) TOSTMF('/tmp/out1.csv') MBROPT(*REPLACE) STMFCCSID(1208) "
                     "RCDDLM(*LF) STRDLM(*NONE) FLDDLM('|')")
                  .first,
              0);
    auto rows = base::testing::read_file(h->root / "tmp" / "out1.csv");
    // TYPE(*TEST) given at creation appears as the attribute TEST in the output file; the library
    // defined without a type is listed as PROD.
    EXPECT_NE(rows.find("|TESTLIB|*LIB|TEST|"), std::string::npos) << rows;
}

}  // namespace
}  // namespace save_files_test

namespace save_files_test {
namespace {

// The member export a client reads to prove a member's records: through an
// alias over the member, each record's fields as the host stores them
// (zoned sequence number and date, the data in the file's CCSID padded to
// its width), long records in 4096-byte pieces.
TEST(SaveFilesBetweenHosts, AMemberExportShowsTheRecordsAsTheHostStoresThem) {
    // The field is 4120 - 12 = 4108 bytes wide. This line leaves 8 bytes of padding and crosses
    // the 4096-byte boundary by 4 characters.
    const std::string long_line(4100, 'a');
    const std::string libraries = R"([{"name": "VER", "sourceFiles": [{"name": "QSRC", "recordLength": 4120, )"
                                  R"("ccsid": 37, "members": [{"name": "M", "lines": ["ab 12", ")" +
                                  long_line + R"("]}]}]}])";
    auto h = Host::start("D500000", "V7R5M0", {{"TESTUSER", "Secret1"}}, libraries.c_str());
    ASSERT_TRUE(h);
    auto runsql = [&](const std::string& statement) {
        return h->run("QSYS/RUNSQL SQL('" + doubled_quotes(statement) + "') COMMIT(*NONE)");
    };
    // The alias names one member, so the SQL below reads exactly its records. It is dropped once
    // the result stands in a table of its own.
    ASSERT_EQ(runsql(R"(CREATE ALIAS QTEMP.IMX FOR "VER"."QSRC"("M"))").first, 0);
    // K keeps the pieces in order: record n sorts at n*64 and its second piece at n*64+1, so
    // records 1 and 2 give 64, 65, 128 and 129. The header has 0, and the trailer has
    // 274877906944, which is 64 times 2 to the 32nd, above the key of any smaller record number.
    const std::string select =
        "SELECT L FROM (SELECT BIGINT(0) K, CAST('H|' CONCAT VARCHAR(COUNT(*)) AS VARCHAR(9000) CCSID 1208) L FROM "
        "QTEMP.IMX UNION ALL SELECT BIGINT(RRN(A))*64, CAST('R|' CONCAT VARCHAR(RRN(A)) CONCAT '|' CONCAT HEX(SRCSEQ) "
        "CONCAT '|' CONCAT HEX(SRCDAT) CONCAT '|' CONCAT HEX(SUBSTR(SRCDTA, 1, MIN(4096, LENGTH(SRCDTA)))) AS "
        "VARCHAR(9000) CCSID 1208) FROM QTEMP.IMX A UNION ALL SELECT BIGINT(RRN(A))*64+1, CAST('C|' CONCAT "
        "VARCHAR(RRN(A)) CONCAT '|' CONCAT HEX(SUBSTR(SRCDTA, 4097, MIN(4096, LENGTH(SRCDTA)-4096))) AS VARCHAR(9000) "
        "CCSID 1208) FROM QTEMP.IMX A WHERE LENGTH(SRCDTA)>4096 UNION ALL SELECT BIGINT(274877906944), CAST('T|' "
        "CONCAT VARCHAR(COUNT(*)) AS VARCHAR(9000) CCSID 1208) FROM QTEMP.IMX) X ORDER BY K";
    auto made = runsql("CREATE TABLE QTEMP.VX AS (" + select + ") WITH DATA");
    ASSERT_EQ(made.first, 0) << ::testing::PrintToString(made.second);
    ASSERT_EQ(h->run("QSYS/CPYTOIMPF FROMFILE(QTEMP/VX) TOSTMF('/tmp/vx.txt') MBROPT(*REPLACE) STMFCCSID(1208) "
                     "RCDDLM(*LF) STRDLM(*NONE)")
                  .first,
              0);
    ASSERT_EQ(runsql("DROP ALIAS QTEMP.IMX").first, 0);
    std::vector<std::string> lines;
    {
        std::istringstream in(base::testing::read_file(h->root / "tmp" / "vx.txt"));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
    }
    // CCSID 37 by hand: a 81, b 82, blank 40, 1 F1, 2 F2.
    auto repeat = [](const std::string& hex, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += hex;
        return out;
    };
    // The data field is 4108 bytes wide: every record has a second piece.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "H|2");
    // Sequence number 1.00 is stored as the zoned digits 000100, and the date is zeros. The text
    // "ab 12" takes 5 bytes, so 4091 blanks fill the first piece of 4096.
    EXPECT_EQ(lines[1], "R|1|F0F0F0F1F0F0|F0F0F0F0F0F0|818240F1F2" + repeat("40", 4091));
    // What remains of the 4108 bytes after the first piece: 12 blanks.
    EXPECT_EQ(lines[2], "C|1|" + repeat("40", 12));
    EXPECT_EQ(lines[3], "R|2|F0F0F0F2F0F0|F0F0F0F0F0F0|" + repeat("81", 4096));
    // The 4100 letters leave 4 for the second piece, followed by 8 blanks.
    EXPECT_EQ(lines[4], "C|2|" + repeat("81", 4) + repeat("40", 8));
    EXPECT_EQ(lines[5], "T|2");
}

}  // namespace
}  // namespace save_files_test

namespace save_files_test {
namespace {

// A logical file restored over one of the library has its members left out
// of the restore's output file; restored where it is new, they are listed.
TEST(SaveFilesBetweenHosts, ALogicalFileRestoredOverAnotherIsReportedWithoutItsMembers) {
    auto h = Host::start("E600000", "V7R5M0", {{"TESTUSER", "Secret1"}}, R"([{"name": "DEMO", "sourceFiles": [
        {"name": "QRPGLESRC", "members": [{"name": "ORDERS", "lines": ["x"]}]}],
        "logicalFiles": [{"name": "ORDERSL1", "basedOn": "QRPGLESRC", "members": ["ORDERSL1"]}]}])");
    ASSERT_TRUE(h);
    ASSERT_EQ(h->run("QSYS/CRTSAVF FILE(QTEMP/S1)").first, 0);
    ASSERT_EQ(h->run("QSYS/SAVOBJ OBJ(ORDERSL1) LIB(DEMO) DEV(*SAVF) SAVF(QTEMP/S1)").first, 0);
    struct Case {
        std::string target;
        bool member_row;
    };
    // The same save is restored twice, first over the logical file that exists in DEMO, then into
    // QTEMP, where it is new. With DEMO first, RST1 can't yet hold the member row whose absence is
    // checked.
    for (const auto& c : {Case{"DEMO", false}, Case{"QTEMP", true}}) {
        auto restored = h->run("QSYS/RSTOBJ OBJ(*ALL) SAVLIB(DEMO) DEV(*SAVF) SAVF(QTEMP/S1) RSTLIB(" + c.target +
                               ") OPTION(*ALL) OUTPUT(*OUTFILE) OUTFILE(QTEMP/RST1) INFTYPE(*MBR)");
        ASSERT_EQ(restored.first, 0) << c.target << ::testing::PrintToString(restored.second);
        ASSERT_EQ(h->run("QSYS/CPYTOIMPF FROMFILE(QTEMP/RST1) TOSTMF('/tmp/rst1.csv') MBROPT(*REPLACE) "
                         "STMFCCSID(1208) RCDDLM(*LF) STRDLM(*NONE) FLDDLM('|')")
                      .first,
                  0);
        auto rows = base::testing::read_file(h->root / "tmp" / "rst1.csv");
        EXPECT_NE(rows.find("|ORDERSL1|*FILE|LF||1|"), std::string::npos) << c.target << "\n" << rows;
        // The file's own row, with an empty member name, is required in both cases; the member's
        // row must be present exactly when the case says so.
        EXPECT_EQ(rows.find("|ORDERSL1|*FILE|LF|ORDERSL1|") != std::string::npos, c.member_row) << c.target << "\n"
                                                                                              << rows;
    }
}

}  // namespace
}  // namespace save_files_test

namespace save_files_test {
namespace {

// A file that holds rows goes through a save and a restore row for row, a
// save file byte for byte.
TEST(SaveFilesBetweenHosts, AFileOfRowsIsRestoredRowForRow) {
    auto h = Host::start("F700000", "V7R5M0", {{"TESTUSER", "Secret1"}}, R"([{"name": "DEMO"}])");
    ASSERT_TRUE(h);
    auto runsql = [&](const std::string& statement) {
        return h->run("QSYS/RUNSQL SQL('" + doubled_quotes(statement) + "') COMMIT(*NONE)");
    };
    ASSERT_EQ(runsql("CREATE TABLE DEMO.ORDERS (ID INTEGER, AMOUNT DECIMAL(9, 2), NOTE VARCHAR(20))").first, 0);
    // The rows cover text outside ASCII, a NULL beside an empty string, a negative amount below
    // one and a quote inside a value. The quote is doubled for SQL here and once more by runsql
    // for the command.
    ASSERT_EQ(runsql("INSERT INTO DEMO.ORDERS VALUES (1, 12.50, 'Grüße'), (2, NULL, ''), (3, -0.01, 'x''y')").first,
              0);
    // A save file in the library keeps its bytes too.
    ASSERT_EQ(h->run("QSYS/CRTSAVF FILE(DEMO/INNER)").first, 0);
    // INNER lies in the library that is saved next, so the outer save contains a save file that
    // already holds data.
    ASSERT_EQ(h->run("QSYS/SAVOBJ OBJ(ORDERS) LIB(DEMO) DEV(*SAVF) SAVF(DEMO/INNER)").first, 0);
    ASSERT_EQ(h->run("QSYS/CRTSAVF FILE(QTEMP/S1)").first, 0);
    auto saved = h->run("QSYS/SAVLIB LIB(DEMO) DEV(*SAVF) SAVF(QTEMP/S1)");
    ASSERT_EQ(saved.first, 0) << ::testing::PrintToString(saved.second);
    auto restored = h->run("QSYS/RSTLIB SAVLIB(DEMO) DEV(*SAVF) SAVF(QTEMP/S1) RSTLIB(COPY)");
    ASSERT_EQ(restored.first, 0) << ::testing::PrintToString(restored.second);
    auto rows = [&](const std::string& library) {
        auto r = h->run("QSYS/CPYTOIMPF FROMFILE(" + library + "/ORDERS) TOSTMF('/tmp/rows.csv') MBROPT(*REPLACE) "
                        "STMFCCSID(1208) RCDDLM(*LF)");
        EXPECT_EQ(r.first, 0) << ::testing::PrintToString(r.second);
        return base::testing::read_file(h->root / "tmp" / "rows.csv");
    };
    const auto original = rows("DEMO");
    // Comparing the two exports wouldn't notice text that is wrong in both, so the original is
    // checked for its accented characters first.
    EXPECT_NE(original.find("Grüße"), std::string::npos) << original;
    EXPECT_EQ(rows("COPY"), original);
    auto inner = [&](const std::string& library) {
        auto r = h->run("QSYS/CPYTOSTMF FROMMBR('/QSYS.LIB/" + library + ".LIB/INNER.FILE') TOSTMF('/tmp/inner.savf') "
                        "STMFOPT(*REPLACE) CVTDTA(*NONE)");
        EXPECT_EQ(r.first, 0) << ::testing::PrintToString(r.second);
        return base::testing::read_file(h->root / "tmp" / "inner.savf");
    };
    const auto inner_bytes = inner("DEMO");
    EXPECT_FALSE(inner_bytes.empty());
    EXPECT_EQ(inner("COPY"), inner_bytes);
    // The restored file takes rows as any other.
    EXPECT_EQ(runsql("INSERT INTO COPY.ORDERS VALUES (4, 1, 'new')").first, 0);
}

}  // namespace
}  // namespace save_files_test

namespace save_files_test {
namespace {

// One message of a command reply (detailed form: severity, id, type digits).
struct Message {
    std::string id;
    std::uint32_t severity = 0;
    int type = 0;
};

std::vector<Message> messages_of(const Bytes& reply) {
    std::vector<Message> out;
    auto items = hostsim::wire::parse_items(reply, 24);
    if (!items) return out;
    for (const auto& it : *items) {
        const Bytes data(it.data.begin(), it.data.end());
        std::size_t at = 0;
        // Reads the next length-prefixed value and moves on: the severity fills bytes 0 to 7, a
        // seven-character id has its length at 8 and ends before 19, where the length of the type
        // stands. On an overrun the position stays put, so later calls give empty values too.
        // Inside this function the name hides the helper field() used elsewhere.
        const auto field = [&]() -> Bytes {
            if (at + 4 > data.size()) return {};
            const auto n = u32(data, at);
            if (at + 4 + n > data.size()) return {};
            Bytes b(data.begin() + static_cast<std::ptrdiff_t>(at + 4),
                    data.begin() + static_cast<std::ptrdiff_t>(at + 4 + n));
            at += 4 + n;
            return b;
        };
        const auto severity = field();
        const auto id = field();
        const auto type = field();
        Message m;
        // A severity that isn't four bytes long becomes 9999, which fails the upper limits of 10
        // that the tests set, so it can't pass as a harmless 0.
        m.severity = severity.size() == 4 ? u32(severity, 0) : 9999;
        m.id = hostsim::wire::decode(id, 37).value_or("?");
        m.type = std::atoi(hostsim::wire::decode(type, 37).value_or("0").c_str());
        out.push_back(m);
    }
    return out;
}

// Gives the first message with that id, or null. The pointer refers into the vector passed in, so
// the vector must be kept in a variable for as long as the pointer is used, and a temporary must
// not be passed if the result is followed later.
const Message* find_message(const std::vector<Message>& messages, const std::string& id) {
    for (const auto& m : messages)
        if (m.id == id) return &m;
    return nullptr;
}

// A restore over existing objects replaces them only as far as ALWOBJDIF
// allows; RSTOBJ's SELECT restores the members it names and keeps the
// others; STRJRN(*YES) is answered with a diagnostic. Each message the
// restore adds is of the kind a completed restore may carry.
TEST(SaveFilesBetweenHosts, RestoresOverExistingObjectsAndOfSelectedMembers) {
    auto h = Host::start("G800000", "V7R5M0", {{"TESTUSER", "Secret1"}, {"OTHER", "Secret2"}}, kSourceLibrary);
    ASSERT_TRUE(h);
    // Like Host::run, but keeps each message's severity and type, which the checks below need.
    const auto run = [&](const std::string& command) {
        const auto reply = h->client->run(command);
        return std::pair{u16(reply, 20), messages_of(reply)};
    };
    ASSERT_EQ(h->run("QSYS/CRTSAVF FILE(QTEMP/S1)").first, 0);
    ASSERT_EQ(h->run("QSYS/SAVOBJ OBJ(QRPGLESRC) LIB(DEMO) DEV(*SAVF) SAVF(QTEMP/S1)").first, 0);
    const std::string restore = "QSYS/RSTOBJ OBJ(QRPGLESRC) SAVLIB(DEMO) DEV(*SAVF) SAVF(QTEMP/S1) ";

    // Only the selected member arrives; the count of those left out is told.
    ASSERT_EQ(h->run("QSYS/CRTLIB LIB(PART)").first, 0);
    // The selection names the library that was saved, DEMO, and not the one restored into.
    auto selected = run(restore + "RSTLIB(PART) SELECT((*INCLUDE DEMO/QRPGLESRC *FILE *ALL ORDERS))");
    ASSERT_EQ(selected.first, 0);
    const auto* restored = find_message(selected.second, "CPF3281");
    const auto* left_out = find_message(selected.second, "CPF3291");
    ASSERT_TRUE(restored && left_out);
    // In the platform's numbering type 4 is an informational message and type 2 a diagnostic. Both
    // notes must be informational and of low severity, so a client can take the restore as
    // complete.
    EXPECT_EQ(restored->type, 4);
    EXPECT_LE(restored->severity, 10u);
    EXPECT_EQ(left_out->type, 4);
    EXPECT_LE(left_out->severity, 10u);
    EXPECT_EQ(h->member("PART", "QRPGLESRC", "ORDERS"), h->member("DEMO", "QRPGLESRC", "ORDERS"));
    // The export of the unselected member has to fail, which shows that it wasn't created, not
    // even empty.
    EXPECT_NE(h->run("CPYTOSTMF FROMMBR('/QSYS.LIB/PART.LIB/QRPGLESRC.FILE/CUSTOMERS.MBR') "
                     "TOSTMF('/tmp/none.txt') STMFOPT(*REPLACE) STMFCCSID(1208)")
                  .first,
              0);
    // A second selection adds its member beside the first.
    ASSERT_EQ(run(restore + "RSTLIB(PART) OPTION(*ALL) ALWOBJDIF(*ALL) "
                            "SELECT((*INCLUDE DEMO/QRPGLESRC *FILE *ALL CUSTOMERS))")
                  .first,
              0);
    EXPECT_EQ(h->member("PART", "QRPGLESRC", "CUSTOMERS"), h->member("DEMO", "QRPGLESRC", "CUSTOMERS"));
    EXPECT_EQ(h->member("PART", "QRPGLESRC", "ORDERS"), h->member("DEMO", "QRPGLESRC", "ORDERS"));

    // An existing file whose owner is not the saved one.
    ASSERT_EQ(h->run("QSYS/CHGOBJOWN OBJ(PART/QRPGLESRC) OBJTYPE(*FILE) NEWOWN(OTHER)").first, 0);
    struct Case {
        std::string alwobjdif;
        bool restored;
        std::string diagnostic;  // the message the difference gives
    };
    // No value and *FILELVL both refuse a differing owner, while *OWNER and *COMPATIBLE accept it.
    // The cases can follow one another because a successful restore leaves the file with its
    // present owner, so the difference is still there for the next one.
    for (const auto& c : {Case{"", false, "CPF3756"}, Case{"ALWOBJDIF(*FILELVL)", false, "CPF3756"},
                          Case{"ALWOBJDIF(*OWNER)", true, "CPF3848"}, Case{"ALWOBJDIF(*COMPATIBLE)", true, "CPF3848"}}) {
        auto replaced = run(restore + "RSTLIB(PART) OPTION(*ALL) " + c.alwobjdif);
        EXPECT_EQ(replaced.first == 0, c.restored) << c.alwobjdif;
        const auto* message = find_message(replaced.second, c.diagnostic);
        ASSERT_TRUE(message) << c.alwobjdif;
        EXPECT_EQ(message->type, 2) << c.alwobjdif;
        // CPF3773, the message of an incomplete restore, must be there when the file was refused
        // and absent when it was restored. The diagnostic about the owner comes in both outcomes.
        EXPECT_EQ(find_message(replaced.second, "CPF3773") != nullptr, !c.restored) << c.alwobjdif;
    }
    // The file kept its owner: a restore that allows no difference still refuses it.
    EXPECT_NE(run(restore + "RSTLIB(PART) OPTION(*ALL)").first, 0);

    // An existing file of another record length.
    ASSERT_EQ(h->run("QSYS/CRTLIB LIB(LEVEL)").first, 0);
    ASSERT_EQ(h->run("QSYS/CRTSRCPF FILE(LEVEL/QRPGLESRC) RCDLEN(92)").first, 0);
    // The saved file has records of 112 bytes and this one 92. Permission for a different owner
    // doesn't cover that; the next call adds *FILELVL and succeeds with CPF3851 as a diagnostic.
    EXPECT_NE(run(restore + "RSTLIB(LEVEL) OPTION(*ALL) ALWOBJDIF(*OWNER)").first, 0);
    auto level = run(restore + "RSTLIB(LEVEL) OPTION(*ALL) ALWOBJDIF(*OWNER *FILELVL)");
    ASSERT_EQ(level.first, 0);
    ASSERT_TRUE(find_message(level.second, "CPF3851"));
    EXPECT_EQ(find_message(level.second, "CPF3851")->type, 2);
    EXPECT_EQ(h->member("LEVEL", "QRPGLESRC", "ORDERS"), h->member("DEMO", "QRPGLESRC", "ORDERS"));
    EXPECT_NE(run(restore + "RSTLIB(LEVEL) ALWOBJDIF(*ALL *OWNER)").first, 0);  // *ALL stands alone

    // A file of rows restored with journaling asked for.
    ASSERT_EQ(h->run("QSYS/RUNSQL SQL('CREATE TABLE DEMO.ROWS (ID INTEGER)') COMMIT(*NONE)").first, 0);
    // A second save file, because S1 already holds a save and a further save without CLEAR is
    // refused.
    ASSERT_EQ(h->run("QSYS/CRTSAVF FILE(QTEMP/S2)").first, 0);
    ASSERT_EQ(h->run("QSYS/SAVOBJ OBJ(ROWS) LIB(DEMO) DEV(*SAVF) SAVF(QTEMP/S2)").first, 0);
    auto journaled = run("QSYS/RSTOBJ OBJ(ROWS) SAVLIB(DEMO) DEV(*SAVF) SAVF(QTEMP/S2) RSTLIB(LEVEL) STRJRN(*YES)");
    // The request for journaling doesn't make the restore fail: the return code is 0 and CPF3292
    // tells about it with low severity.
    ASSERT_EQ(journaled.first, 0);
    ASSERT_TRUE(find_message(journaled.second, "CPF3292"));
    EXPECT_LE(find_message(journaled.second, "CPF3292")->severity, 10u);
}

}  // namespace
}  // namespace save_files_test
