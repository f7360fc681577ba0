// Save-file contents lists against host-sim: a save file in QTEMP filled by
// SAVOBJ, listed at the three levels, the list space created once per
// session, and the packet-size checks.

#include "rudiv/tests/member_host/support.hpp"

#include "rudiv/src/qsys/session/save_file/save_file.hpp"

#include "ZEZUZ/src/ccsid/ccsid.hpp"

#include "base/bytes.hpp"

namespace {

using namespace rudiv;
using member_test::MemberHost;
using member_test::run;
namespace savf = qsys::session::save_file;

// Fills a save file, asks for its contents and decodes the raw packet that comes back. QTEMP
// belongs to a single job, so each session has to run save_devlib before it can list anything. The
// session state remembers whether the list space exists, and the second test follows that flag
// through refusal, failure, success and reuse.
class SaveFileList : public MemberHost {
protected:
    // A save file QTEMP/SAVED holding the source files of DEVLIB.
    static void save_devlib(qsys::CommandSession& session) {
        must_run(session, "CRTSAVF FILE(QTEMP/SAVED)");
        // Q* picks up both source files of DEVLIB, QCLSRC and QRPGLESRC.
        must_run(session, "SAVOBJ OBJ(Q*) LIB(DEVLIB) DEV(*SAVF) OBJTYPE(*FILE) SAVF(QTEMP/SAVED)");
    }
};

struct Packet {
    std::uint32_t count = 0;
    std::uint32_t entry_size = 0;
    std::vector<std::string> first_names;  // the first 10 bytes of each entry
    std::vector<std::uint8_t> handle;      // echoed in the input section
};

// Takes the counts and offsets from the packet's header and uses them to find the input section
// and the entries. A header field that cannot be read becomes 0.
Packet read_packet(const std::vector<std::uint8_t>& bytes) {
    Packet p;
    // The returned buffer must be cut to exactly the used size, with no unused space behind it.
    const auto used = base::load_u32_at(bytes, 104).value_or(0);
    EXPECT_EQ(used, bytes.size());
    const auto input = base::load_u32_at(bytes, 108).value_or(0);
    const auto offset = base::load_u32_at(bytes, 124).value_or(0);
    p.count = base::load_u32_at(bytes, 132).value_or(0);
    p.entry_size = base::load_u32_at(bytes, 136).value_or(0);
    p.handle.assign(bytes.begin() + input + 68, bytes.begin() + input + 104);
    for (std::uint32_t i = 0; i < p.count; ++i) {
        // Names arrive in EBCDIC, padded with blanks. For an all-blank name the search finds
        // nothing and adding 1 wraps to 0, giving an empty string; a name that fails to decode
        // becomes "?" and so breaks the comparison.
        auto name = zezuz::ccsid::decode(std::span(bytes).subspan(offset + i * p.entry_size, 10), 37);
        p.first_names.push_back(name ? std::string(name->substr(0, name->find_last_not_of(' ') + 1)) : "?");
    }
    return p;
}

TEST_F(SaveFileList, ListsWhatTheSaveFileHolds) {
    auto p = pair();
    ASSERT_TRUE(p);
    save_devlib(p->command);
    struct Case {
        std::string format;
        std::vector<std::string> names;
    };
    // At the third level there is one entry per member, each starting with its file's name:
    // QRPGLESRC appears twice for its two members and QCLSRC once for START.
    const Case cases[] = {
        {"SAVF0100", {"DEVLIB"}},
        {"SAVF0200", {"QCLSRC", "QRPGLESRC"}},
        {"SAVF0300", {"QCLSRC", "QRPGLESRC", "QRPGLESRC"}},
    };
    for (const auto& c : cases) {
        auto packet = run(savf::list_save_file(p->command, "SAVED", c.format, savf::first_continuation_handle()));
        ASSERT_TRUE(packet) << c.format << ": " << packet.error().display();
        auto read = read_packet(*packet);
        EXPECT_EQ(read.first_names, c.names) << c.format;
        // 0x40 is the EBCDIC blank, so the first handle is 36 blanks.
        EXPECT_EQ(read.handle, std::vector<std::uint8_t>(36, 0x40)) << "the handle reached the host as given";
    }
}

TEST_F(SaveFileList, TheListSpaceIsMadeOncePerSession) {
    auto p = pair();
    ASSERT_TRUE(p);
    save_devlib(p->command);
    // The format must match exactly: lower case, an unknown number and an extra digit are all
    // refused.
    for (const auto* format : {"savf0100", "SAVF0400", "SAVF01000"}) {
        auto refused = run(savf::list_save_file(p->command, "SAVED", format, savf::first_continuation_handle()));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().display(), "unsupported save-file list format");
    }
    EXPECT_FALSE(p->command.state.list_space_ready) << "nothing was sent";

    // Set to hit once, so the failed call uses it up and the next listing can create the space.
    knob("api-exception", "QUSCRTUS", true);
    auto failed = run(savf::list_save_file(p->command, "SAVED", "SAVF0100", savf::first_continuation_handle()));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().display().starts_with("create save-file list space")) << failed.error().display();
    // The flag must stay false after a failed creation, or the next call would go on without a
    // space.
    EXPECT_FALSE(p->command.state.list_space_ready);

    auto listed = run(savf::list_save_file(p->command, "SAVED", "SAVF0100", savf::first_continuation_handle()));
    ASSERT_TRUE(listed) << listed.error().display();
    EXPECT_TRUE(p->command.state.list_space_ready);
    // A refusing QUSCRTUS no longer matters: the space is not made again.
    knob("api-exception", "QUSCRTUS");
    auto again = run(savf::list_save_file(p->command, "SAVED", "SAVF0200", savf::first_continuation_handle()));
    EXPECT_TRUE(again) << again.error().display();

    // A member list made the space on another session first.
    auto other = pair();
    ASSERT_TRUE(other);
    save_devlib(other->command);
    // The lasting QUSCRTUS fault from above has to go first, because list_members needs to create
    // the space on this new session.
    ASSERT_TRUE(sim().clear_faults());
    ASSERT_TRUE(run(qsys::session::list_members(other->command, "DEVLIB", "QRPGLESRC")));
    knob("api-exception", "QUSCRTUS");
    auto after_members = run(savf::list_save_file(other->command, "SAVED", "SAVF0100", savf::first_continuation_handle()));
    EXPECT_TRUE(after_members) << after_members.error().display();
}

TEST_F(SaveFileList, PacketSizesAreChecked) {
    auto p = pair();
    ASSERT_TRUE(p);
    save_devlib(p->command);
    struct Case {
        std::int64_t used;
        std::string error;
    };
    // Tries a used size too large for the user space and one too small to be valid.
    const Case cases[] = {
        {16'000'001, "QSRLSAVF packet exceeds user-space capacity"},
        {191, "QSRLSAVF reported invalid used size 191"},
    };
    for (const auto& c : cases) {
        // Each fault hits once, so none is left to affect the missing save file below.
        knob("list-used-size", "QSRLSAVF", true, c.used);
        auto packet = run(savf::list_save_file(p->command, "SAVED", "SAVF0100", savf::first_continuation_handle()));
        ASSERT_FALSE(packet);
        EXPECT_EQ(packet.error().display(), c.error);
    }
    auto missing = run(savf::list_save_file(p->command, "NOSUCH", "SAVF0100", savf::first_continuation_handle()));
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().display().find("list save-file contents"), std::string::npos)
        << missing.error().display();
}

}  // namespace
