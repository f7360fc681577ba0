// The located-compile preparation against host-sim: compiler resolution, the
// job CCSID rule, the member allocation and what is left for the caller.

#include "rudiv/tests/ifs_host/support.hpp"

#include "rudiv/src/ifs/write.hpp"
#include "rudiv/src/one_shot/diagnostics/prepare.hpp"
#include "rudiv/src/qsys/commands.hpp"
#include "rudiv/src/qsys/objects.hpp"

namespace ifs_host_test {
namespace {

using namespace rudiv;
using namespace rudiv::testing;
using compile_diagnostics::CompileCommandKind;
using compile_diagnostics::MemberIdentity;
namespace dx = rudiv::one_shot::diagnostics;

// Prepares located compiles of one source member on the simulated host and checks both the outcome
// and what the caller must undo afterwards. The preparation reports through two flags passed by
// reference: held for the member allocation and installed for the file override. One suite uses
// the default host and stops at the CCSID rule, before anything is taken; the other starts a host
// whose command job has CCSID 277 and so reaches allocation, snapshot and a prepared result. Fixed
// tokens make the private output names predictable, and each successful preparation needs a name
// not yet in use.
const MemberIdentity kMain{"SRCLIB", "QCSRC", "MAIN"};

// Folds the three possible results into one string for comparison. The "error: " prefix keeps a
// hard failure apart from an Unavailable result, which is an ordinary value with a reason.
std::string outcome(const zezuz::Result<dx::LocatedCompilePreparation>& r) {
    if (!r) return "error: " + r.error().display();
    if (auto u = std::get_if<dx::Unavailable>(&*r)) return u->reason;
    return "prepared";
}

class IfsLocatedCompile : public HostFixture {};

TEST_F(IfsLocatedCompile, ResolvesTheCompilerThenNeedsCcsid277) {
    auto channel = this->channel();
    auto files = session();
    ASSERT_TRUE(channel && files);
    // The reason tells how far each command got. The first fails at compiler resolution; the other
    // two, in lower case, with tabs or with a library qualifier, get past it and are stopped by
    // the CCSID rule.
    const std::pair<const char*, const char*> cases[] = {
        {"CRTFOO SRCFILE(SRCLIB/QCSRC) SRCMBR(MAIN)",
         "The compile command did not resolve to the supported QSYS compiler."},
        {" \tcrtcmod\tMODULE(X) SRCFILE(SRCLIB/QCSRC) SRCMBR(MAIN)",
         "Located compiler diagnostics currently require command-job CCSID 277."},
        {"qsys/crtcmod MODULE(X) SRCFILE(SRCLIB/QCSRC) SRCMBR(MAIN)",
         "Located compiler diagnostics currently require command-job CCSID 277."},
    };
    for (auto [command, reason] : cases) {
        bool held = false, installed = false;
        InstantClock clock;
        auto r = run(dx::prepare_located_compile(command, compile_diagnostics::classify_compile_command(command),
                                                 *channel, *files, kMain, held, installed, clock));
        EXPECT_EQ(outcome(r), reason) << command;
        // Both refusals come before the allocation and the override, so the caller has nothing to
        // release.
        EXPECT_FALSE(held || installed);
    }
}

class LocatedCompile277 : public HostFixture {
protected:
    // Starts the host for this suite itself, because the job CCSID is one of the options the host
    // is started with. The default configuration has to be passed along explicitly here.
    static void SetUpTestSuite() {
        hostsim::testing::Options options;
        options.tls = hostsim::testing::TlsIdentity::None;
        options.job_ccsid = 277;
        options.extra = default_host_config();
        start_host(std::move(options));
    }
};

TEST_F(LocatedCompile277, AllocationAndSnapshotOutcomesLeaveTheFlagsRight) {
    auto channel = this->channel();
    auto files = session();
    auto other = session();
    ASSERT_TRUE(channel && files && other);
    // With another CCSID the calls below would stop at the CCSID rule and not reach the
    // allocation.
    ASSERT_EQ(channel->job_ccsid(), 277u);
    const std::string command = "CRTBNDC PGM(SRCLIB/MAIN) SRCFILE(SRCLIB/QCSRC) SRCMBR(MAIN)";

    // Another job holds the member for update: ALCOBJ *EXCLRD WAIT(0) fails at once.
    ifs::FileServerRequest open =
        ifs::protocol::OpenFileForWrite{"/QSYS.LIB/SRCLIB.LIB/QCSRC.FILE/MAIN.MBR", 1200, other->datastream_level, 8};
    ASSERT_TRUE(run(ifs::send_packet(*other, std::move(open))));
    auto reply = run(ifs::receive_packet(*other));
    ASSERT_TRUE(reply);
    // The handle is kept because closing it is what later frees the member.
    auto handle = ifs::protocol::parse_open_reply(*reply, other->datastream_level, "MAIN");
    ASSERT_TRUE(handle) << handle.error().text;
    {
        bool held = false, installed = false;
        InstantClock clock;
        auto r = run(dx::prepare_located_compile(command, CompileCommandKind::CrtBndC, *channel, *files, kMain, held,
                                                 installed, clock));
        EXPECT_EQ(outcome(r), "The selected compiler input could not be protected against concurrent changes.");
        EXPECT_FALSE(held || installed);
    }
    // Until this close the member stays in use, and the next preparation would fail at the
    // allocation again instead of reaching the snapshot.
    ASSERT_TRUE(run(ifs::close_file(*other, "MAIN", handle->handle)));

    // The allocation succeeds; the snapshot read is refused: the allocation stays
    // with the caller, who releases it.
    fault("return-code", "open-file", 5, false);
    bool held = false, installed = false;
    InstantClock clock;
    auto r = run(dx::prepare_located_compile(command, CompileCommandKind::CrtBndC, *channel, *files, kMain, held,
                                             installed, clock));
    ASSERT_TRUE(sim_->clear_faults());
    EXPECT_EQ(outcome(r), "The protected compiler input snapshot was unavailable.");
    // One flag set without the other is the halfway state: the failure came after the allocation
    // and before the override. A caller has to test each flag by itself and cannot conclude from
    // an unavailable outcome that nothing is held.
    EXPECT_TRUE(held);
    EXPECT_FALSE(installed);
    auto other_channel = this->channel();
    ASSERT_TRUE(other_channel);
    // *EXCL conflicts with a lock held by another job, so its refusal shows that the allocation
    // exists on the host and not just in the flag. WAIT(0) makes it fail at once instead of
    // waiting.
    const std::string exclusive = "QSYS/ALCOBJ OBJ((SRCLIB/QCSRC *FILE *EXCL MAIN)) WAIT(0)";
    auto blocked = run(qsys::session::run_cl_command(*other_channel, exclusive));
    ASSERT_TRUE(blocked);
    EXPECT_NE(blocked->return_code, 0);
    // The lock belongs to the job behind this channel, so the release must run there and name the
    // same lock state, *EXCLRD.
    auto released = run(qsys::session::run_cl_command(*channel, "QSYS/DLCOBJ OBJ((SRCLIB/QCSRC *FILE *EXCLRD MAIN))"));
    ASSERT_TRUE(released);
    EXPECT_EQ(released->return_code, 0) << released->debug();
    auto free_now = run(qsys::session::run_cl_command(*other_channel, exclusive));
    ASSERT_TRUE(free_now);
    EXPECT_EQ(free_now->return_code, 0) << free_now->debug();
}

TEST_F(LocatedCompile277, PreparesAndLeavesFileOverrideAndAllocationToTheCaller) {
    auto channel = this->channel();
    auto files = session();
    ASSERT_TRUE(channel && files);
    const std::string command = "CRTBNDC PGM(SRCLIB/MAIN) SRCFILE(SRCLIB/QCSRC) SRCMBR(MAIN)";
    auto metadata = run(qsys::session::source_physical_file_metadata(*channel, "SRCLIB", "QCSRC"));
    ASSERT_TRUE(metadata) << metadata.error().display();
    // The usual source record: 6 bytes of sequence number, 6 of date and 80 of text.
    EXPECT_EQ(metadata->record_length, 92);
    std::array<std::uint8_t, 16> token{};
    token[0] = 0x5A;
    bool held = false, installed = false;
    InstantClock clock;
    // The member is allocated by the command job but read through the file session. *EXCLRD allows
    // that, since it still lets other jobs read.
    auto r = run(dx::prepare_located_compile_with_token(command, CompileCommandKind::CrtBndC, *channel, *files, kMain,
                                                        held, installed, clock, token));
    ASSERT_EQ(outcome(r), "prepared");
    const auto& prepared = std::get<dx::Prepared>(*r);
    // The name is IC plus the first four token bytes in hex, here 5A 00 00 00.
    EXPECT_EQ(prepared.output_file, "IC5A000000");
    EXPECT_EQ(prepared.source_text, "int main(void) {\n  return 0;\n}\n");
    // The newline after the closing brace ends the third line and does not start a fourth.
    EXPECT_EQ(prepared.physical_line_count, 3u);
    EXPECT_EQ(prepared.source_lines.size(), 3u);
    EXPECT_TRUE(prepared.command_names_member);
    EXPECT_FALSE(prepared.generated_sql_private);
    EXPECT_TRUE(held && installed);
    // The output file is in QTEMP, so it can be seen only over the channel that prepared it.
    auto exists = run(qsys::session::run_cl_command(*channel, "CHKOBJ OBJ(QTEMP/IC5A000000) OBJTYPE(*FILE)"));
    ASSERT_TRUE(exists);
    EXPECT_EQ(exists->return_code, 0) << exists->debug();

    // The same name again: already in use.
    bool held2 = false, installed2 = false;
    auto again = run(dx::prepare_located_compile_with_token(command, CompileCommandKind::CrtBndC, *channel, *files,
                                                            kMain, held2, installed2, clock, token));
    EXPECT_EQ(outcome(again), "The private compiler output name was already in use.");

    // The caller's cleanup.
    for (const char* undo : {"DLTOVR FILE(EVFEVENT) LVL(*JOB)", "DLCOBJ OBJ((SRCLIB/QCSRC *FILE *EXCLRD MAIN))",
                             "DLCOBJ OBJ((SRCLIB/QCSRC *FILE *EXCLRD MAIN))", "DLTF FILE(QTEMP/IC5A000000)"}) {
        // The list releases the allocation twice because both calls took it; the second had
        // already done so when it found the name in use. Each command must return 0, so there has
        // to be something to undo for each one.
        auto done = run(qsys::session::run_cl_command(*channel, undo));
        ASSERT_TRUE(done);
        EXPECT_EQ(done->return_code, 0) << undo << ": " << done->debug();
    }

    // An SQL C precompile notes whether QTEMP holds precompiler work files.
    bool h3 = false, i3 = false;
    // A new first byte gives a fresh output name, IC5B000000.
    token[0] = 0x5B;
    auto sql = run(dx::prepare_located_compile_with_token(
        "CRTSQLCI OBJ(SRCLIB/MAIN) SRCFILE(SRCLIB/QCSRC) SRCMBR(MAIN)", CompileCommandKind::CrtSqlCI, *channel, *files,
        kMain, h3, i3, clock, token));
    ASSERT_EQ(outcome(sql), "prepared");
    // Both flags are the reverse of what CRTBNDC gave above.
    EXPECT_TRUE(std::get<dx::Prepared>(*sql).generated_sql_private);
    EXPECT_FALSE(std::get<dx::Prepared>(*sql).command_names_member);

    // The snapshot read is retried while the member is reported in use.
    for (int i = 0; i < 3; ++i) fault("return-code", "open-file", 1);
    bool h4 = false, i4 = false;
    token[0] = 0x5C;
    // A clock of its own, so that the recorded sleeps belong to this call alone.
    InstantClock waits;
    auto retried = run(dx::prepare_located_compile_with_token(
        "CRTBNDRPG PGM(SRCLIB/MAIN) SRCFILE(SRCLIB/QCSRC) SRCMBR(MAIN)", CompileCommandKind::CrtBndRpg, *channel,
        *files, kMain, h4, i4, waits, token));
    ASSERT_EQ(outcome(retried), "prepared");
    // Three opens report the member in use, so there are three waits, each 50 ms longer than the
    // last, and the fourth open succeeds.
    EXPECT_EQ(waits.sleeps,
              (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(50), std::chrono::milliseconds(100),
                                                      std::chrono::milliseconds(150)}));
}

TEST(LocatedCompileRules, NamesAndClassification) {
    std::array<std::uint8_t, 16> token{};
    // Sixteen different bytes, A0 to AF, show which ones each name uses and in what order: the
    // output file takes the first four in upper case, the path all sixteen in lower case.
    for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(0xA0 + i);
    const auto names = dx::private_names(token);
    EXPECT_EQ(names.output_file, "ICA0A1A2A3");
    EXPECT_EQ(names.event_stream_path, "/tmp/rudiv-compile-a0a1a2a3a4a5a6a7a8a9aaabacadaeaf.txt");
    EXPECT_EQ(dx::physical_line_count(""), 0u);
    // A last line without a newline still counts, so one newline plus the remaining "b" makes two
    // lines, as do two newlines with nothing after them.
    EXPECT_EQ(dx::physical_line_count("a\nb"), 2u);
    EXPECT_EQ(dx::physical_line_count("a\nb\n"), 2u);
}

}  // namespace
}  // namespace ifs_host_test
