// The debuggable interface of host programs as the command pipe describes
// them: the debugger library's discovery on the settings a debug session of
// the mount gets, with the mount's own providers, against host-sim's program
// model (PCML, free-form RPG source, an ILE CL header, an ambiguous PCML, a
// program without parameters).

#include "mount/src/debug_pipe/settings.hpp"
#include "mount/tests/debug_pipe/program_model.hpp"

#include "zoredidaruv/src/debugger/dap/interface/description.hpp"
#include "zoredidaruv/src/debugger/dap/interface/discovery.hpp"
#include "zoredidaruv/src/debugger/dap/native/preparation/custody.hpp"

#include "rudiv/tests/support/host_client.hpp"
#include "rudiv/tests/support/request_counts.hpp"

#include "ZEZUZ/tests/support/manual_time.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/json/writer.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

namespace program_description_test {
namespace {

namespace json = boost::json;
namespace dp = voduzo::debug_pipe;
namespace di = zoredidaruv::debugger::dap::interface;
using rudiv::testing::run;

struct Host : rudiv::testing::SignedOnHost {};

// Starts a signed-on host-sim for each test, so request counts and faults do not carry over from
// one test to the next. SetUp puts the connection and ports into source_, and describe builds its
// settings from that on each call.
class ProgramDescription : public ::testing::Test {
protected:
    void SetUp() override {
        host_ = rudiv::testing::start_signed_on<Host>(debug_program_model::model());
        // The skip returns from this function only. A derived SetUp goes on after it and has to
        // look at host_ itself.
        if (!host_) GTEST_SKIP() << "host-sim did not start";
        source_.connection = host_->context;
        source_.command_port = host_->ports.command_port;
        source_.file_port = host_->ports.file_port;
    }
    zezuz::Result<json::object> describe(std::string_view program) {
        auto settings = dp::build_debugger_settings(source_);
        if (!settings) return std::unexpected(settings.error());
        // The library is given in lower case while the expected answers name DBGLIB, so the
        // description must report the upper-case name.
        return run(di::describe_debug_program(
            *settings, {.library = "dbglib", .name = std::string(program), .kind = "PGM"}, base::async::steady_clock()));
    }
    // Taken before and after a run of descriptions: a session that was not ended shows up as a
    // higher number.
    std::size_t jobs() {
        auto jobs = host_->sim->jobs();
        return jobs ? jobs->size() : 0;
    }

    std::unique_ptr<Host> host_;
    dp::DebugSettingsSource source_;
};

// Keys are written in sorted order, so the text does not depend on the order in which an object
// was filled.
std::string text(const json::value& v) { return base::json::write_sorted(v).value(); }

// The members of the parameter definitions that say what each argument is.
std::string shapes(const json::object& interface) {
    // Each parameter becomes type/byteLength/ccsid, with a "!" behind it when it is not supported,
    // and a blank between two of them. A ten-byte char in CCSID 37 gives "char/10/37"; an
    // unsupported one without a CCSID gives "char/10/null!". An empty array gives the empty
    // string, but the "parameters" key has to be there, because at() throws without it.
    std::string out;
    for (const auto& p : interface.at("parameters").as_array()) {
        const auto& d = p.as_object();
        if (!out.empty()) out += " ";
        out += std::string(d.at("type").as_string()) + "/" + text(d.at("byteLength")) + "/" + text(d.at("ccsid")) +
               (d.at("supported").as_bool() ? "" : "!");
    }
    return out;
}

// One row for each way the interface can be found: PCML, RPG source, CL source and the program
// information alone. The rows run one after the other against the same host, each description with
// a metadata session of its own.
TEST_F(ProgramDescription, FromPcmlSourcesAndHeaders) {
    struct Case {
        std::string_view program;
        std::string_view state;
        std::string_view provenance;
        std::string_view shapes;
        bool value_only;
        std::string_view source_path;
    };
    // ILECL shows that finding the parameters is not enough: both are listed from its source, yet
    // they are unsupported and the state is unavailable. NOPARMS is settled by the program
    // information, so it has neither shapes nor a source path.
    const Case cases[] = {
        {"PCMLPGM", "knownParameters", "pcml", "char/10/37 packedDecimal/4/null", true, ""},
        {"FREERPG", "knownParameters", "source", "packedDecimal/4/null char/4/37", true,
         "/QSYS.LIB/DBGLIB.LIB/QRPGLESRC.FILE/FREERPG.MBR"},
        {"ILECL", "unavailable", "source", "char/10/null! char/5/null!", true,
         "/QSYS.LIB/DBGLIB.LIB/QCLSRC.FILE/ILECL.MBR"},
        {"NOPARMS", "knownZero", "programInfo", "", false, ""},
    };
    if (!host_) return;
    const std::size_t before = jobs();
    for (const auto& c : cases) {
        auto described = describe(c.program);
        ASSERT_TRUE(described) << c.program << ": " << described.error().display();
        const auto& i = *described;
        EXPECT_EQ(i.at("state"), json::value(json::string(c.state))) << c.program << " " << text(i);
        EXPECT_EQ(i.at("provenance"), json::value(json::string(c.provenance))) << c.program;
        EXPECT_EQ(shapes(i), c.shapes) << c.program;
        EXPECT_EQ(i.at("valueOnlyArguments"), json::value(c.value_only)) << c.program;
        // sourcePath may be missing from the answer. That reads as the empty string here, which is
        // what the rows without a source expect.
        const auto* path = i.if_contains("sourcePath");
        EXPECT_EQ(path ? std::string(path->as_string()) : std::string(), c.source_path) << c.program;
        // These sizes do not depend on the program: even NOPARMS, which takes no arguments, lists
        // the supported types and CCSIDs.
        EXPECT_EQ(i.at("supportedParameterTypes").as_array().size(), 6u);
        EXPECT_EQ(i.at("supportedCharacterCcsids").as_array().size(), 24u);
        EXPECT_EQ(i.at("snapshotRevision").as_string().size(), 64u);
        EXPECT_EQ(i.at("program"), json::parse(R"({"library":"DBGLIB","name":")" + std::string(c.program) +
                                               R"(","kind":"PGM"})"));
    }
    // Every description ended the server job of its metadata session.
    EXPECT_EQ(jobs(), before);
}

// Each failure comes from a different stage: ambiguous PCML in the discovery, a program the host
// does not have, a name refused for its form, and settings without a provider.
TEST_F(ProgramDescription, FailuresAreTheHostsOrTheDiscoverys) {
    if (!host_) return;
    auto ambiguous = describe("TWOPCML");
    ASSERT_FALSE(ambiguous);
    EXPECT_EQ(ambiguous.error().display(), "ambiguous embedded entry PCML");
    EXPECT_EQ(ambiguous.error().category(), zezuz::ErrorCategory::Protocol);
    auto missing = describe("NOSUCH");
    ASSERT_FALSE(missing);
    // Only the part of the text that names the failed step is looked for, so the rest of the
    // message may vary.
    EXPECT_NE(missing.error().display().find("inspect debugger program metadata"), std::string::npos)
        << missing.error().display();
    auto bad = describe("1BAD");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "invalid explicit debugger program/library name");
    // No metadata provider: refused before any connection.
    auto settings = dp::build_debugger_settings(source_).value();
    // Changes this local copy only; source_ stays as it was.
    settings.metadata_provider = nullptr;
    auto unavailable = run(di::describe_debug_program(settings, {.library = "DBGLIB", .name = "PCMLPGM", .kind = "PGM"},
                                                      base::async::steady_clock()));
    ASSERT_FALSE(unavailable);
    EXPECT_EQ(unavailable.error().display(), "debugger metadata provider is unavailable");
}

// A manual clock that remembers the latest instant anything sleeps until.
class WatchedClock final : public base::async::Clock {
public:
    base::async::TimePoint now() const override { return clock_.now(); }
    // This is a plain function and not a coroutine, so the instant is recorded at the call itself,
    // before anyone awaits the sleep it passes on.
    base::async::Awaitable<void> sleep_until(base::async::TimePoint when) override {
        // The maximum is kept, so a later, shorter sleep does not hide that a long deadline was
        // set.
        latest_ = std::max(latest_.load(), when);
        return clock_.sleep_until(when);
    }
    base::async::ManualClock& manual() { return clock_; }
    base::async::TimePoint latest() const { return latest_.load(); }

private:
    base::async::ManualClock clock_;
    std::atomic<base::async::TimePoint> latest_{base::async::TimePoint{}};
};

TEST_F(ProgramDescription, DeadlinesOfTheConnectionAndTheProgramInformation) {
    if (!host_) return;
    const auto settings = dp::build_debugger_settings(source_).value();
    // The description on a watched clock moved on by `step` whenever
    // something sleeps until `step` from the start or later (a deadline of
    // that length is running), and after that whenever something sleeps.
    const auto describe_advancing = [&](std::string_view program, base::async::Duration step) {
        WatchedClock clock;
        const auto start = clock.now();
        bool done = false;
        bool reached = false;
        boost::asio::co_spawn(
            rudiv::testing::test_io(),
            [&]() -> boost::asio::awaitable<void> {
                while (!done) {
                    // reached stays true once set. The closing of the session may sleep on this
                    // clock too, and those waits must also run out or the description would never
                    // return.
                    reached = reached || clock.latest() >= start + step;
                    // Time moves only while something sleeps, so a step is not spent before there
                    // is a timer for it to fire.
                    if (reached && clock.manual().sleepers() > 0) clock.manual().advance(step);
                    // Gives other work on the executor its turn; without it this loop would keep
                    // the thread to itself.
                    co_await base::async::yield_now();
                }
            },
            boost::asio::detached);
        return run([&]() -> boost::asio::awaitable<zezuz::Result<json::object>> {
            di::DebugProgramRequest request{.library = "DBGLIB", .name = std::string(program), .kind = "PGM"};
            auto describing = di::describe_debug_program(settings, std::move(request), clock);
            auto result = co_await std::move(describing);
            // Set as soon as the result is there, which ends the advancing loop at its next check.
            done = true;
            co_return result;
        }());
    };
    // A program information call that never answers: given up after 15 s;
    // the session, left in the middle of that exchange, cannot be ended
    // verifiably, and that is the answer.
    ASSERT_TRUE(host_->sim->set_fault({.name = "hang", .server = "command", .request = "QCLRPGMI", .once = true}));
    auto silent = describe_advancing("PCMLPGM", std::chrono::seconds(15));
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().display(), "debug interface metadata session close unverified");
    EXPECT_EQ(silent.error().category(), zezuz::ErrorCategory::Connection);
    // A host that takes the connection but never finishes the sign-on.
    ASSERT_TRUE(host_->sim->set_fault({.name = "hang", .server = "command", .request = "start-server", .once = true}));
    // A step of 10 s is enough here, since the hang comes while the connection is still being
    // made. The answer is then the missed deadline itself and not a failed close as above.
    auto unsigned_on = describe_advancing("PCMLPGM", std::chrono::seconds(10));
    ASSERT_FALSE(unsigned_on);
    EXPECT_EQ(unsigned_on.error().display(), "debug interface connection deadline exceeded");
    EXPECT_EQ(unsigned_on.error().category(), zezuz::ErrorCategory::Protocol);
}

// The discovery's own steps on one metadata session of the mount's settings.
class Discovery : public ProgramDescription {
protected:
    // Opens one metadata session that all discoveries of a test share. This is what lets the tests
    // see what is kept between two discoveries.
    void SetUp() override {
        ProgramDescription::SetUp();
        if (!host_) return;
        settings_ = dp::build_debugger_settings(source_).value();
        auto session = run(zoredidaruv::debugger::metadata::connect_metadata_session(settings_.connection,
                                                                                     settings_.command_port));
        ASSERT_TRUE(session) << session.error().display();
        // The descriptor takes the session over and holds it until TearDown. The name "X" is not
        // what gets discovered: discover passes the program's name itself.
        descriptor_.emplace(zoredidaruv::debugger::dap::native::target_descriptor_default(std::move(*session),
                                                                                          "DBGLIB", "X"));
        ASSERT_TRUE(zoredidaruv::debugger::dap::native::normalize_target_names(*descriptor_, settings_.metadata_provider));
    }
    // Expects a clean end of the session. A test that has already tried to close it must reset
    // descriptor_ first, and after a skip there is none to close.
    void TearDown() override {
        if (descriptor_) {
            EXPECT_TRUE(run(zoredidaruv::debugger::dap::native::preparation::close_metadata_session(
                *descriptor_, base::async::steady_clock())));
        }
    }
    // The launch interface of `program` and its discovery, on `clock`.
    zezuz::Result<di::LaunchInterface> discover(std::string program, base::async::Clock& clock) {
        // The first step fills this buffer and the second reads from it, so it has to live,
        // unchanged, until discover_program is done.
        std::vector<std::uint8_t> receiver;
        auto launch = run(di::read_launch_interface(*descriptor_->session, "DBGLIB", program, receiver, clock));
        // A failed first step is returned as it is, and the discovery is not started.
        if (!launch) return launch;
        return run(di::discovery::discover_program(std::move(*launch), receiver, "DBGLIB", program, *descriptor_,
                                                   settings_, clock));
    }
    // Counts since the host started. A test can use the plain number, as its host is new, or the
    // difference from an earlier reading.
    std::int64_t calls(std::string_view program) {
        return rudiv::testing::request_counts(*host_->sim).program(program);
    }

    zoredidaruv::debugger::DebuggerConnectionSettings settings_;
    std::optional<zoredidaruv::debugger::dap::native::TargetDescriptor> descriptor_;
};

TEST_F(Discovery, ModuleInterfacesAreReadAgainOnceWhenTheHostHasMore) {
    if (!host_) return;
    // The host's first answer claims 70000 available, more than was fetched, so the discovery asks
    // once more. once makes the second answer a normal one, and the count goes up by two.
    ASSERT_TRUE(host_->sim->set_fault({.name = "rpii-available", .server = "command", .request = "QBNRPII",
                                        .once = true, .value = 70000}));
    const auto before = calls("QBNRPII");
    auto found = discover("PCMLPGM", base::async::steady_clock());
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(found->interface.at("provenance"), json::value("pcml"));
    EXPECT_EQ(calls("QBNRPII") - before, 2);
    // 1048577 is 1024 * 1024 + 1. At this size the discovery gives up with the budget error
    // instead of reading again.
    ASSERT_TRUE(host_->sim->set_fault({.name = "rpii-available", .server = "command", .request = "QBNRPII",
                                        .once = true, .value = 1048577}));
    auto over = discover("PCMLPGM", base::async::steady_clock());
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().display(), "PCML exceeds discovery budget");
}

TEST_F(Discovery, TheWorkspaceIsCreatedOncePerSessionAndCeeProgramsAskNothing) {
    if (!host_) return;
    ASSERT_TRUE(discover("NOPARMS", base::async::steady_clock()));
    ASSERT_TRUE(discover("NOPARMS", base::async::steady_clock()));
    // Two discoveries, one creation: the workspace is kept with the session. The module list is
    // asked for each time, which makes the two QBNLPGMI calls.
    EXPECT_EQ(calls("QUSCRTUS"), 1);
    EXPECT_EQ(calls("QBNLPGMI"), 2);
    const auto rpii = calls("QBNRPII");
    auto c = discover("CPGM", base::async::steady_clock());
    ASSERT_TRUE(c);
    // For CPGM no module interface is requested, and the answer rests on the program information
    // alone.
    EXPECT_EQ(calls("QBNRPII"), rpii);
    EXPECT_EQ(c->interface.at("supportedParameterTypes").as_array().size(), 6u);
    EXPECT_EQ(c->interface.at("provenance"), json::value("programInfo"));
}

TEST_F(Discovery, AStepThatNeverEndsIsGivenUpAtItsDeadline) {
    if (!host_) return;
    // Without once the fault stays in force, so another attempt at QBNRPII would hang as well.
    ASSERT_TRUE(host_->sim->set_fault({.name = "hang", .server = "command", .request = "QBNRPII"}));
    base::async::ManualClock clock;
    std::vector<std::uint8_t> receiver;
    // The launch interface is read while the clock stands still. It does not use QBNRPII, so the
    // fault leaves it alone.
    auto launch = run(di::read_launch_interface(*descriptor_->session, "DBGLIB", "PCMLPGM", receiver, clock));
    ASSERT_TRUE(launch);
    const auto before = calls("QBNRPII");
    // The condition holds once the host has counted the QBNRPII call. The 15 s therefore run out
    // in the middle of that exchange and not before it was sent.
    auto found = zezuz::testing::run_advancing(
        di::discovery::discover_program(std::move(*launch), receiver, "DBGLIB", "PCMLPGM", *descriptor_, settings_,
                                        clock),
        clock, [&] { return calls("QBNRPII") > before; }, std::chrono::seconds(15));
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().display(), "PCML read deadline exceeded");
    EXPECT_EQ(found.error().category(), zezuz::ErrorCategory::Protocol);
    // The session was left in the middle of an exchange: its end cannot be confirmed.
    EXPECT_EQ(run(zoredidaruv::debugger::dap::native::preparation::close_metadata_session(*descriptor_, clock))
                  .error()
                  .display(),
              "metadata session close remains unverified");
    // The close has been tried and has failed as expected; without the reset TearDown would try
    // again and report a failure.
    descriptor_.reset();
}

TEST_F(Discovery, OpmClPreviewOnlyWhenTheClassificationIsTrusted) {
    if (!host_) return;
    // The settings as built do not trust the classification, so the program is unsupported and no
    // preview is made.
    auto untrusted = discover("OPMCL", base::async::steady_clock());
    ASSERT_TRUE(untrusted);
    EXPECT_EQ(untrusted->interface.at("state"), json::value("unsupported"));
    EXPECT_FALSE(untrusted->preview_unverified);
    // discover hands settings_ over anew on each call, so this takes effect from the next
    // discovery on the session already open.
    settings_.trusted_classification = true;
    const auto described = calls("QUSROBJD");
    auto zero = discover("OPMZERO", base::async::steady_clock());
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->interface.at("state"), json::value("knownZero"));
    // Even a result of no parameters carries the issue code and the flag, so a client can tell it
    // from a verified knownZero such as that of NOPARMS.
    EXPECT_EQ(text(zero->interface.at("issueCodes")), R"(["opm_clp_preview_unverified"])");
    EXPECT_EQ(zero->interface.at("previewUnverified"), json::value(true));
    // The count has not moved since the setting was changed, so OPMZERO was settled without asking
    // for an object description.
    EXPECT_EQ(calls("QUSROBJD"), described);
    auto preview = discover("OPMCL", base::async::steady_clock());
    ASSERT_TRUE(preview) << preview.error().display();
    EXPECT_TRUE(preview->preview_unverified);
    EXPECT_TRUE(di::is_clp_attribute(*preview));
    EXPECT_EQ(preview->interface.at("state"), json::value("unavailable"));
    EXPECT_EQ(preview->interface.at("sourcePath"), json::value("/QSYS.LIB/DBGLIB.LIB/QCLSRC.FILE/ILECL.MBR"));
    // The preview reads the same source member as ILECL and gives the same two unsupported
    // parameters, hence the state unavailable.
    EXPECT_EQ(shapes(preview->interface), "char/10/null! char/5/null!");
}

}  // namespace
}  // namespace program_description_test
