// The host-to-host stream of a native copy between two host-sim processes:
// every byte arrives in order, the digest of the stream equals both read-backs,
// a destination file that already holds bytes is refused, and the copy of a
// whole native transfer is driven where host-sim has the commands.

#include "endpoints.hpp"

#include "rudiv/src/transfer/copy.hpp"
#include "rudiv/src/transfer/destination_library.hpp"
#include "rudiv/src/transfer/native/commands.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

using namespace rudiv::transfer;
using rudiv::testing::run;
using rudiv::testing::sha256_hex;

// Runs copies between two simulated hosts, from the plain archive stream up to whole native
// copies, previews and their refusals. The inherited host is sim_ and the suite adds second_; most
// tests open one endpoint on each, and an OperationRecord passed through the calls holds the
// state, warnings and commands that are checked afterwards. A preview made by
// check_copy_destinations yields a plan that run_copy_plan accepts for the same endpoint pair,
// while execute_native_copy is called directly with a request. Both hosts live as long as the
// suite, so what one test leaves on them is there for the next.
class HostToHost : public rudiv::testing::SimSuite<HostToHost> {
public:
    // DESTLIB starts empty and receives the object of the owner test. The second host has neither
    // SRCLIB nor NEWLIB, which the library copy relies on.
    static boost::json::object host_config() {
        return boost::json::parse(R"({
          "ifsRoot": "ifs",
          "libraries": [{"name": "SRCLIB", "text": "sources", "sourceFiles": [
            {"name": "QRPGLESRC", "recordLength": 92, "ccsid": 37, "members": [
              {"name": "HELLO", "type": "RPGLE", "lines": ["**FREE", "dsply 'hello';", "return;"]},
              {"name": "RUN", "type": "RPGLE", "lines": ["**FREE", "return;"]}]}]},
            {"name": "DESTLIB", "text": "destination"}]
        })")
            .as_object();
    }
    // This hides the base class's function of the same name, so the base version must be called
    // here or sim_ would never be started.
    static void SetUpTestSuite() {
        rudiv::testing::SimSuite<HostToHost>::SetUpTestSuite();
        // The second host has a profile the first lacks, and a library of its own.
        auto other = hostsim::testing::HostSim::start(
            {.password_level = 2,
             .users = {{"TESTUSER", "Secret1"}, {"OWNERX", "Secret2"}},
             .tls = hostsim::testing::TlsIdentity::None,
             .extra = boost::json::parse(R"({
               "ifsRoot": "ifs",
               "libraries": [{"name": "OWNLIB", "text": "owned", "sourceFiles": [
                 {"name": "QCLSRC", "recordLength": 92, "ccsid": 37, "members": [
                   {"name": "RUN", "type": "CLP", "lines": ["PGM", "ENDPGM"]}]}]}]
             })")
                          .as_object()});
        // A failed start leaves the pointer empty without an error here, which is why tests that
        // need the second host assert it first.
        if (other) second_ = std::move(*other);
    }
    static void TearDownTestSuite() {
        // The hosts are stopped in the reverse order of their start.
        second_.reset();
        rudiv::testing::SimSuite<HostToHost>::TearDownTestSuite();
    }
    // GoogleTest makes a new fixture object for every test, so the host has to be static to
    // outlive them. The inline keyword lets it be defined inside the class.
    static inline std::unique_ptr<hostsim::testing::HostSim> second_;
};


TEST_F(HostToHost, TheArchiveIsStreamedBetweenHostsAndProvenOnBothSides) {
    ASSERT_TRUE(second_);
    // Seventy records of 528 bytes make 36960 bytes, well under the limit of 1048576 passed to the
    // transfer.
    std::string content(528 * 70, '\0');
    // 7919 is odd, so the pattern passes through all 256 byte values before it repeats: 0, 239,
    // 222 and so on. Because 10000 leaves 16 when divided by 256, neighbouring chunks start at
    // different points of the pattern, and swapped chunks would change the content.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) % 256);
    write_disk("tmp/out.savf", content);
    const auto second_root = second_->dir() / "ifs";
    // The transfer creates the file but is not relied on to create its directory.
    std::filesystem::create_directories(second_root / "tmp");

    auto source = rudiv::testing::open_endpoint(*sim_, "source", base::async::steady_clock());
    auto destination = rudiv::testing::open_endpoint(*second_, "destination", base::async::steady_clock());
    // 10000 bytes are 18 whole records and 496 bytes of the next one, so a chunk of this size ends
    // inside a record.
    source.chunk_size = 10'000;  // chunks across record boundaries
    OperationRecord record;
    const auto digest = run(stream::transfer_archive(source, destination, "/tmp/out.savf", "/tmp/in.savf", 1 << 20,
                                                     new_cancel_flag(), record, nullptr));
    ASSERT_TRUE(digest) << digest.error().display();
    EXPECT_EQ(*digest, sha256_hex(content));
    EXPECT_EQ(record.archive_sha256, *digest);
    EXPECT_EQ(record.bytes_copied, content.size());
    // The file is read from the second host's own directory, so the comparison does not depend on
    // the client code that wrote it.
    std::ifstream in(second_root / "tmp/in.savf", std::ios::binary);
    const std::string arrived{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(arrived, content);
    // The endpoint remembers the stream file that the transfer made on it.
    EXPECT_EQ(destination.stream_files, std::vector<std::string>{"/tmp/in.savf"});
    EXPECT_TRUE(record.cleanup_warnings.empty());

    // The destination file exists now: it is never overwritten.
    OperationRecord again;
    const auto refused = run(stream::transfer_archive(source, destination, "/tmp/out.savf", "/tmp/in.savf", 1 << 20,
                                                      new_cancel_flag(), again, nullptr));
    ASSERT_FALSE(refused);
    // Refusing the copy is an ordinary answer, so the source's file connection remains fit for
    // further requests.
    EXPECT_TRUE(source.file_transport_usable);
}

// A request that one host never answers ends the stream at its limit: that
// side's file transport is unusable and its connection gone, while the other
// side, whose requests all ended, stays usable.
TEST_F(HostToHost, AStalledRequestOnEitherSideEndsTheStreamAtItsLimit) {
    ASSERT_TRUE(second_);
    // Eight records, sent with a chunk size of one record, give the stream several requests on
    // each side, of which the fault stops one.
    write_disk("tmp/stall-out.savf", std::string(528 * 8, 'S'));
    std::filesystem::create_directories(second_->dir() / "ifs" / "tmp");
    struct Case {
        std::string what;
        bool source_stalls;
        std::string point;
    };
    for (const Case& c : {Case{"source read", true, "read-file"}, Case{"destination write", false, "write-file"}}) {
        SCOPED_TRACE(c.what);
        // The first round may leave a partly written file behind. The transfer refuses a
        // destination that already exists, so without this the second round would fail for the
        // wrong reason.
        std::filesystem::remove(second_->dir() / "ifs" / "tmp/stall-in.savf");
        // Both endpoints share this clock, so time passes for both sides at once and no real
        // waiting is needed.
        base::async::ManualClock clock;
        auto source = rudiv::testing::open_endpoint(*sim_, "source", clock);
        auto destination = rudiv::testing::open_endpoint(*second_, "destination", clock);
        source.chunk_size = 528;
        auto& host = c.source_stalls ? *sim_ : *second_;
        auto& stalled = c.source_stalls ? source : destination;
        auto& other = c.source_stalls ? destination : source;
        // The count is taken after the endpoints are open and before the fault is set, so a higher
        // value later means that the stream itself has sent the request.
        const auto before = rudiv::testing::request_counts(host).request("file", c.point);
        // With once set, a single request hangs and later ones of the same kind are answered
        // normally.
        ASSERT_TRUE(host.set_fault({.name = "hang", .server = "file", .request = c.point, .once = true}));
        OperationRecord record;
        const auto result = zezuz::testing::run_advancing(
            stream::transfer_archive(source, destination, "/tmp/stall-out.savf", "/tmp/stall-in.savf", 1 << 20,
                                     new_cancel_flag(), record, nullptr),
            clock,
            [&] {
                // The clock may move when the stalled request has reached its host and the other
                // side's transport is usable. Moving it earlier could time out a request of the
                // healthy side and blur which side failed.
                return rudiv::testing::request_counts(host).request("file", c.point) > before &&
                       other.file_transport_usable;
            },
            std::chrono::seconds(60));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(), "library-copy file-service request timed out");
        EXPECT_FALSE(stalled.file_transport_usable);
        // The connection is dropped as well as marked, because a late answer to the abandoned
        // request could otherwise be taken for the answer to a new one.
        EXPECT_FALSE(stalled.files.has_value());
        EXPECT_TRUE(other.file_transport_usable);
        (void)host.clear_faults();
    }
}

TEST_F(HostToHost, ALibraryIsCopiedBetweenHosts) {
    ASSERT_TRUE(second_);
    auto source = rudiv::testing::open_endpoint(*sim_, "source", base::async::steady_clock());
    auto destination = rudiv::testing::open_endpoint(*second_, "destination", base::async::steady_clock());
    auto request = validate_copy_request("SRCLIB", "NEWLIB", 1 << 24);
    ASSERT_TRUE(request);
    // NEWLIB does not exist on the second host, so the copy has to be allowed to create it.
    request->library_creation_policy = CreationPolicy::CreateIfMissing;
    OperationRecord record;
    // The test calls execute_native_copy directly, so it supplies the operation id itself. With
    // run_copy_plan the record takes the id of the endpoint pair, as the preview test shows.
    record.operation_id = "00112233445566778899aabbccddeeff";
    const auto copied = run(execute_native_copy(source, destination, *request, new_cancel_flag(), record, nullptr));
    ASSERT_TRUE(copied) << copied.error().display();
    // Verified is the state after the restored content was checked, a step beyond the Reserved
    // state of a library that was just created. With the copy complete, no path is left for
    // recovery.
    EXPECT_EQ(record.destination_state, DestinationState::Verified);
    EXPECT_TRUE(record.recovery_paths.empty());
    EXPECT_TRUE(record.cleanup_warnings.empty());
    EXPECT_FALSE(record.remote_outcome_unknown);
    ASSERT_TRUE(record.archive_sha256.has_value());
}

TEST_F(HostToHost, APreviewRecordsWhatItSawAndBindsThePlanToItsSessions) {
    ASSERT_TRUE(second_);
    // The third member is the id of the pair, and it is what a plan is later matched against.
    EndpointPair pair{rudiv::testing::open_endpoint(*sim_, "source", base::async::steady_clock()),
                      rudiv::testing::open_endpoint(*second_, "destination", base::async::steady_clock()), "pair-1"};
    pair.source.save_file_name = "QRPGLESRC";  // the saved source file's own name
    OperationRecord record;
    // The target file holds a member RUN but no HELLO, so this first preview finds nothing in the
    // way.
    auto request = member_copy_request({"/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE/HELLO.MBR"},
                                       "/QSYS.LIB/OWNLIB.LIB/QCLSRC.FILE", 1 << 20);
    ASSERT_TRUE(request);
    const auto plan = run(check_copy_destinations(*request, pair, record));
    ASSERT_TRUE(plan) << plan.error().display();
    EXPECT_TRUE(pair.source.save_file_name.starts_with("IA"));
    // Ten characters is the longest name that a native object can have, so the generated name uses
    // the full length.
    EXPECT_EQ(pair.source.save_file_name.size(), 10u);
    EXPECT_EQ(plan->request.library_at_preview, PreviewExistence::Existing);
    // The library must be found for the next check to dereference its snapshot, so this one stops
    // the test on failure.
    ASSERT_TRUE(plan->request.library_snapshot);
    EXPECT_EQ(plan->request.library_snapshot->name, "OWNLIB");
    EXPECT_EQ(plan->request.member_container_at_preview, PreviewExistence::Existing);

    // A member that exists at the destination (RUN, beside the source's RUN) is
    // refused unless the request overwrites.
    auto existing = member_copy_request({"/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE/HELLO.MBR"},
                                        "/QSYS.LIB/OWNLIB.LIB/QCLSRC.FILE", 1 << 20);
    ASSERT_TRUE(existing);
    // This is a reference into the request, so the line below changes the request's own item from
    // HELLO to RUN.
    auto& items = std::get<MemberItems>(existing->selection).items;
    items[0].member = "RUN";
    const auto refused = run(check_copy_destinations(*existing, pair, record));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "a requested copy destination already exists");

    // The hosts, roles and library are the same as before. New sessions and another id are enough
    // to make the plan unusable.
    EndpointPair other{rudiv::testing::open_endpoint(*sim_, "source", base::async::steady_clock()),
                       rudiv::testing::open_endpoint(*second_, "destination", base::async::steady_clock()), "pair-2"};
    const auto refused_plan = run(run_copy_plan(other, *plan, new_cancel_flag(), nullptr));
    EXPECT_EQ(rudiv::testing::outcome(refused_plan.result), "copy plan belongs to different endpoint sessions");
    EXPECT_TRUE(refused_plan.record.commands.empty());
    // The record is filed under the pair that tried to run the plan, not under the pair that made
    // it.
    EXPECT_EQ(refused_plan.record.operation_id, "pair-2");
    ASSERT_EQ(refused_plan.record.items.size(), 1u);  // the request's item, never attempted
    EXPECT_FALSE(refused_plan.record.items[0].attempted);
    EXPECT_FALSE(refused_plan.record.remote_outcome_unknown);
}

TEST_F(HostToHost, ThePreflightRefusesBeforeAnyHostRequestWhatItCannotConvert) {
    ASSERT_TRUE(second_);
    auto request = object_copy_request({"/QSYS.LIB/SRCLIB.LIB/QRPGLESRC.FILE"}, "OWNLIB", 1 << 20);
    ASSERT_TRUE(request);
    // The last field tells whether the exact message is checked. For the third case just the error
    // category is.
    struct Case {
        std::uint32_t source_ccsid;
        std::uint32_t destination_ccsid;
        bool refused_for_range;
    };
    // 65536 is one more than a 16-bit CCSID can hold, so it is out of range on either side. 9999
    // fits the range and is refused because no conversion can be made for it, which shows that the
    // range check alone does not decide.
    for (const Case c : {Case{65536, 37, true}, Case{37, 65536, true}, Case{37, 9999, false}}) {
        auto source = rudiv::testing::open_endpoint(*sim_, "source", base::async::steady_clock());
        auto destination = rudiv::testing::open_endpoint(*second_, "destination", base::async::steady_clock());
        // The values are overwritten after the endpoints are open, so the sessions start normally
        // and the preflight is the first to see them.
        source.command_ccsid = c.source_ccsid;
        destination.command_ccsid = c.destination_ccsid;
        OperationRecord record;
        const auto before = counts().request("command", "run-command");
        const auto prepared = run(native::preflight_copy_source(source, destination, *request, record));
        ASSERT_FALSE(prepared);
        if (c.refused_for_range) {
            EXPECT_EQ(prepared.error().display(), "endpoint reported an invalid command CCSID");
        }
        EXPECT_EQ(prepared.error().category(), zezuz::error::ErrorCategory::Data);
        EXPECT_EQ(counts().request("command", "run-command"), before);
        // The record covers both endpoints, so it must stay empty for the destination too.
        EXPECT_TRUE(record.commands.empty());
    }
    // Convertible on both sides: the destination decisions come back.
    auto source = rudiv::testing::open_endpoint(*sim_, "source", base::async::steady_clock());
    auto destination = rudiv::testing::open_endpoint(*second_, "destination", base::async::steady_clock());
    OperationRecord record;
    // The CCSIDs are left as the hosts reported them, and the request is the one refused three
    // times above, so it was not the request that failed.
    const auto prepared = run(native::preflight_copy_source(source, destination, *request, record));
    ASSERT_TRUE(prepared) << prepared.error().display();
    EXPECT_TRUE(prepared->library.exists);
    ASSERT_EQ(prepared->items.size(), 1u);
    // OWNLIB exists and does not yet hold QRPGLESRC, so the item is reported as absent together
    // with the path it would get. A test that restored this file into OWNLIB would upset the
    // check.
    EXPECT_FALSE(prepared->items[0].exists);
    EXPECT_EQ(prepared->items[0].destination, "/QSYS.LIB/OWNLIB.LIB/QRPGLESRC.FILE");
}

TEST_F(HostToHost, ALibraryIsNeverCopiedOntoItselfOnOnePartition) {
    auto source = rudiv::testing::open_endpoint(*sim_, "source", base::async::steady_clock());
    // Both endpoints are separate sessions on the first host. Comparing sessions would not reveal
    // that they are one system, so the refusal has to rest on the system itself.
    auto destination = rudiv::testing::open_endpoint(*sim_, "destination", base::async::steady_clock());
    auto request = validate_copy_request("SRCLIB", "SRCLIB", 1 << 24);
    ASSERT_TRUE(request);
    // Overwriting is allowed so that the refusal cannot come from the library already being there.
    request->overwrite = true;
    OperationRecord record;
    record.operation_id = "0f0e0d0c0b0a09080706050403020100";
    const auto copied = run(execute_native_copy(source, destination, *request, new_cancel_flag(), record, nullptr));
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().display(), "source and destination refer to the same native objects or members");
    // Other commands may have run by then, since staging is set up and removed, but nothing may be
    // saved or restored.
    for (const auto& command : record.commands) {
        EXPECT_FALSE(command.command.starts_with("QSYS/SAVLIB") || command.command.starts_with("QSYS/RSTLIB"))
            << command.command;
    }
    EXPECT_TRUE(record.cleanup_warnings.empty());  // both stagings removed
}

TEST_F(HostToHost, AnObjectOfAnOwnerMissingAtTheDestinationIsRestoredForQdftown) {
    ASSERT_TRUE(second_);
    // The direction is reversed because OWNERX exists just on the second host, which therefore has
    // to be the source.
    auto source = rudiv::testing::open_endpoint(*second_, "source", base::async::steady_clock());
    auto destination = rudiv::testing::open_endpoint(*sim_, "destination", base::async::steady_clock());
    OperationRecord record;
    record.operation_id = "ffeeddccbbaa99887766554433221100";
    // The owner must be changed before the copy, because the save stores the owner that the object
    // has at that time.
    ASSERT_EQ(rudiv::testing::outcome(run(native::run_copy_command(
                  source, "QSYS/CHGOBJOWN OBJ(OWNLIB/QCLSRC) OBJTYPE(*FILE) NEWOWN(OWNERX)", record))),
              "<ok>");
    auto request = object_copy_request({"/QSYS.LIB/OWNLIB.LIB/QCLSRC.FILE"}, "DESTLIB", 1 << 24);
    ASSERT_TRUE(request);
    const auto preview = run(restore::object_exists(destination, "QSYS", "DESTLIB", "LIB", record));
    ASSERT_TRUE(preview && *preview);
    // The copy goes into a library that already exists, so the snapshot just read is stored as the
    // preview and the library must still match it.
    destination_library::record_preview_snapshot(*request, *preview);
    const auto copied = run(execute_native_copy(source, destination, *request, new_cancel_flag(), record, nullptr));
    // The text after the assertion is evaluated just when it fails. The lambda then lists each
    // command with its role, its return code and the host's messages, which is what is needed to
    // see where a long copy stopped.
    ASSERT_TRUE(copied) << copied.error().display() << [&] {
        std::string all;
        for (const auto& c : record.commands) {
            all += "\n" + c.role + ": " + c.command.substr(0, 60) + " -> " + std::to_string(c.reply.return_code);
            for (const auto& m : c.reply.messages) all += " " + m.id + "(" + std::to_string(m.severity) + "):" + m.text;
        }
        for (const auto& w : record.restore_warnings) all += "\nwarning: " + w;
        return all;
    }();
    EXPECT_EQ(record.destination_state, DestinationState::Verified);
    const std::string warning = "*FILE QCLSRC saved owner OWNERX; expected native restore owner QDFTOWN";
    // The warning is searched for in the list, so other restore warnings may stand beside it.
    EXPECT_NE(std::find(record.restore_warnings.begin(), record.restore_warnings.end(), warning),
              record.restore_warnings.end());
    // The restore ended with the partial-restore escape that the owner change explains.
    bool partial = false;
    for (const auto& command : record.commands) {
        // Each RSTOBJ command overwrites the flag, so the last restore decides. The copy still
        // counts as verified, because the changed owner was expected and reported as a warning.
        if (command.command.starts_with("QSYS/RSTOBJ ")) partial = command.reply.return_code == 1024;
    }
    EXPECT_TRUE(partial);
    EXPECT_TRUE(record.cleanup_warnings.empty());
}

}  // namespace
