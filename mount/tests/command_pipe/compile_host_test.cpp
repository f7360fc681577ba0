// A compile that never ends, through the command pipe on its own runtime
// (real sockets) and the mount's command queue against host-sim as its own
// process: the compile's time limit runs out on the queue's injected clock,
// the reply says the outcome is unknown and not to retry, and the compile
// reached the host once.

#include "mount/src/command_jobs/command_jobs.hpp"
#include "mount/src/command_pipe/server.hpp"
#include "mount/src/metadata_pipe/metadata_pipe.hpp"

#include "rudiv/src/ifs/protocol.hpp"
#include "mount/src/commands_config/commands_config.hpp"
#include "mount/tests/metadata_pipe/pipe_client.hpp"

#include "rudiv/tests/support/host_client.hpp"

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace command_pipe_test {
namespace {

namespace cp = voduzo::command_pipe;
namespace mp = voduzo::metadata_pipe;
namespace json = boost::json;

// The placeholders take their values from the selected member, so for HELLO the host receives
// CRTBNDRPG PGM(SRCLIB/HELLO) SRCFILE(SRCLIB/QRPGLESRC) SRCMBR(HELLO) OPTION(*EVENTF). The compile
// mark is what lets an executeCompileAction request use this command.
const char* kCompileCatalogue = R"json({"version":1,"commands":[
 {"id":"rpg","type":"cmd","title":"Compile RPG","compile":true,"objectType":"*MBR",
  "cmd":"CRTBNDRPG PGM(&LIB/&MEMBER) SRCFILE(&LIB/&SOURCEFILE) SRCMBR(&MEMBER) OPTION(*EVENTF)"}]})json";

// SetUp provides the host and a private directory, but the pipe itself starts only when a test
// calls start(). Everything runs in real time except the two manual clocks, which stand still
// until a test advances them.
class CompileOnHost : public ::testing::Test {
protected:
    void SetUp() override {
        host_ = rudiv::testing::start_signed_on(json::parse(R"({
          "ifsRoot": "ifs",
          "libraries": [{"name": "SRCLIB", "text": "sources", "sourceFiles": [
            {"name": "QRPGLESRC", "recordLength": 92, "ccsid": 277, "members": [
              {"name": "HELLO", "type": "RPGLE", "lines": ["**FREE", "dsply 'hello';", "return;"]}]}]}]
        })").as_object(),
                                                277);
        ASSERT_TRUE(host_);
        std::filesystem::create_directories(host_->sim->dir() / "ifs" / "tmp");
        std::string pattern = (std::filesystem::temp_directory_path() / "compile-pipe-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs the string's writable buffer,
        // and the real directory name can be read from the pattern only afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        directory_ = pattern;
    }
    // The server goes first because its socket lives in the directory that is then deleted.
    void TearDown() override {
        pipe_.reset();
        std::filesystem::remove_all(directory_);
    }

    // Asks the host process how often it has run a command. A failed control call and a command
    // absent from the table both give 0, so callers compare a count with an earlier one and do not
    // rely on a single value.
    std::uint64_t runs_of(const std::string& command) {
        auto counts = host_->sim->control({{"commandCounts", true}});
        if (!counts) return 0;
        const auto& table = counts->at("commands").as_object();
        auto it = table.find(command);
        return it == table.end() ? 0 : it->value().to_number<std::uint64_t>();
    }

    // The pipe with the mount's queue (its one-shot budgets on `queue_clock_`)
    // and a drive whose lib folder shows SRCLIB.
    void start() {
        voduzo::command_jobs::QueueSettings settings{.host = "localhost", .user = "TESTUSER",
                                                     .connection = host_->context};
        settings.ports = rudiv::one_shot::OneShotPorts{0, host_->sim->port("command"), host_->sim->port("file")};
        // The queue gets its own clock so that a test can use up a compile's time budget without
        // also moving the time seen by the pipe, its copy tickets and its property store.
        settings.clock = &queue_clock_;
        cp::CommandPipeContext c;
        c.mount_id = 0x2D;
        // With this layout the drive path lib/QRPGLESRC/HELLO.rpgle stands for
        // /QSYS/SRCLIB/QRPGLESRC/HELLO.rpgle, the one path the enrichment callback below answers.
        c.layout = std::make_shared<const voduzo::mount_layout::MountLayout>(
            voduzo::mount_layout::MountLayout{{.path = "/QSYS/SRCLIB", .mount_at = "/lib"}});
        c.host = "localhost";
        c.user = "TESTUSER";
        c.clock = &pipe_clock_;
        c.tickets = std::make_shared<cp::CopyTickets>(pipe_clock_);
        c.jobs = voduzo::command_jobs::start_command_queue(runtime_.executor(), settings);
        auto parsed = voduzo::commands_config::parse_catalogue(kCompileCatalogue);
        ASSERT_TRUE(parsed) << parsed.error()->display();
        c.catalogue = std::make_shared<const voduzo::commands_config::CommandsConfig>(std::move(*parsed));
        // Kept for the request, which has to name the revision of the catalogue it was made from.
        // It must be read here because the context is moved into the pipe below.
        revision_ = c.catalogue->revision;
        c.items = std::make_shared<const mp::MetadataPipeContext>(mp::MetadataPipeContext{
            .layout = c.layout,
            .store = std::make_shared<voduzo::filesystem::PathPropertiesStore>(pipe_clock_, std::chrono::seconds(30)),
            .host_enrichment = [](std::string path) -> base::async::Awaitable<mp::EnrichedEntry> {
                if (path != "/QSYS/SRCLIB/QRPGLESRC/HELLO.rpgle") co_return std::unexpected(mp::Unobtainable{});
                rudiv::enrichment::ListingItem item;
                item.display_name = "HELLO.rpgle";
                rudiv::ifs::set_entry_enrichment(item.entry, {"SRCLIB", "QRPGLESRC"}, "HELLO", "RPGLE", "", 277, 92);
                co_return item;
            },
            .clock = &pipe_clock_,
            .host_gate = std::make_shared<base::async::Semaphore>(2)});
        auto started = cp::start_command_pipe(runtime_, std::make_shared<const cp::CommandPipeContext>(std::move(c)),
                                              directory_);
        ASSERT_TRUE(started) << started.error()->display();
        pipe_ = std::move(*started);
    }

    std::unique_ptr<rudiv::testing::SignedOnHost> host_;
    // The clocks outlive the runtime whose tasks sleep on them.
    base::async::ManualClock pipe_clock_;
    base::async::ManualClock queue_clock_;
    base::async::Runtime runtime_;
    std::string directory_;
    std::string revision_;
    // Declared after the runtime and the clocks, so even without TearDown's reset it would be
    // destroyed before them.
    std::unique_ptr<voduzo::line_pipe::LineServer> pipe_;
};

TEST_F(CompileOnHost, ACompileThatNeverEndsRunsOutOfTimeOnceAndIsNotRetried) {
    // A failed ASSERT inside start() only returns from start(); this wrapper makes it end the test
    // as well.
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(host_->sim->control({{"compileScript", {{"command", "CRTBNDRPG"}, {"hang", true}}}}));
    const auto before = runs_of("CRTBNDRPG");
    metadata_pipe_test::PipeClient client(pipe_->socket_path());
    ASSERT_TRUE(client.connected());
    // The zizirUr value is the mount id 0x2D written as eight hexadecimal digits.
    ASSERT_TRUE(client.send(R"({"version":1,"zizirUr":"0000002D","id":"h","type":"executeCompileAction",)"
                            R"("path":"lib/QRPGLESRC/HELLO.rpgle","commandId":"rpg","values":{},"revision":")" +
                            revision_ + R"(","diagnosticsVersion":1,"runId":"123e4567-e89b-42d3-a456-426614174000"})" "\n"));
    client.end_sending();
    // The compile runs on the host and never answers; nothing comes back
    // until its time limit has passed on the queue's clock.
    ASSERT_TRUE(metadata_pipe_test::eventually([&] { return runs_of("CRTBNDRPG") == before + 1; }));
    EXPECT_FALSE(client.readable_now());
    // Advancing has to wait until the host has counted the command. If the clock moved earlier,
    // the budget could start from the later time and, with the clock then standing still, never
    // run out. The step is exactly the command budget, the 600000 ms named in the reply.
    queue_clock_.advance(rudiv::one_shot::OneShotBudgets{}.command);
    const auto answer = client.read_to_end();
    ASSERT_TRUE(answer);
    boost::system::error_code ec;
    auto reply = json::parse(*answer, ec);
    ASSERT_FALSE(ec) << *answer;
    const auto& execution = reply.at("execution").as_object();
    EXPECT_EQ(execution.at("status"), "unavailable");
    EXPECT_EQ(execution.at("error"), "compile command did not finish within 600000 ms; its outcome on the host is unknown")
        << *answer;
    EXPECT_EQ(reply.at("locations").at("status"), "unavailable");
    EXPECT_EQ(reply.at("locations").at("reason"),
              "No complete compiler result was observed; do not retry automatically.");
    EXPECT_EQ(reply.at("rpgEvidence").at("error"), "No completed command result was observed.");
    // Read after the whole reply has arrived, so a second submission made while handling the
    // timeout would show here as before + 2.
    EXPECT_EQ(runs_of("CRTBNDRPG"), before + 1) << "the compile was sent again";
}

}  // namespace
}  // namespace command_pipe_test
