// The remote-command channel against host-sim running as a separate process.

#include "ZEZUZ/src/authentication/authentication.hpp"
#include "ZEZUZ/src/ccsid/ccsid.hpp"
#include "ZEZUZ/src/connection/tls.hpp"
#include "ZEZUZ/src/remote_command/channel.hpp"
#include "ZEZUZ/tests/support/files.hpp"
#include "ZEZUZ/tests/support/manual_time.hpp"
#include "ZEZUZ/tests/support/run.hpp"

#include "base/async/deadline.hpp"

#include "host-sim/testing/host_sim.hpp"

#include <gtest/gtest.h>

namespace {

using hostsim::testing::Fault;
using hostsim::testing::HostSim;
using zezuz::ErrorCategory;
using zezuz::testing::read_file;
using zezuz::testing::run;
using zezuz::testing::run_advancing;
namespace conn = zezuz::connection;
namespace rc = zezuz::remote_command;
namespace rp = zezuz::remote_command::protocol;
using Channel = rc::RemoteCommandChannel;
using boost::asio::awaitable;

struct Session {
    std::unique_ptr<HostSim> sim;
    zezuz::SignedOnContext context;
    std::uint16_t command_port = 0;
};

// Starts host-sim and signs on; `tls` selects the TLS twins.
std::optional<Session> open_session(hostsim::testing::Options options, bool tls = false) {
    auto sim = HostSim::start(std::move(options));
    if (!sim) {
        ADD_FAILURE() << sim.error();
        return std::nullopt;
    }
    Session s;
    s.sim = std::move(*sim);
    // A host-sim without a remote-command server: the caller skips.
    if (s.sim->port("command") == 0) return std::nullopt;
    conn::TlsConfigPtr config;
    if (tls) config = *conn::tls::build_client_config(read_file(s.sim->ca_bundle()));
    const auto port = [&](const char* name) { return tls ? s.sim->tls_port(name) : s.sim->port(name); };
    auto ports = conn::service_ports(config, port("signon"), port("command"), 1);
    if (!ports) {
        ADD_FAILURE() << ports.error().display();
        return std::nullopt;
    }
    auto ctx = run(zezuz::authentication::connect_signon("localhost", "testuser",
                                                         base::SecureString(std::string_view("Secret1")), *ports));
    if (!ctx) {
        ADD_FAILURE() << ctx.error().display();
        return std::nullopt;
    }
    s.context = *ctx;
    s.command_port = ports->command_port;
    return s;
}

zezuz::Result<Channel> connect(const Session& s) { return run(rc::channel::connect(s.context, s.command_port)); }

zezuz::Result<rp::CommandResult> run_cl(Channel& channel, std::string command) {
    auto frame = run(rc::channel::run_command(channel, command));
    if (!frame) return std::unexpected(frame.error());
    auto result = rp::parse_run_command_reply(*frame, channel.job_ccsid());
    if (!result) return std::unexpected(zezuz::error::from_string(result.error()));
    return *result;
}

zezuz::Result<void> end(Channel channel) { return run(rc::channel::end_job(std::move(channel))); }

TEST(RemoteCommandHost, CommandsProgramsAndEndJobAtEveryLevel) {
    for (int level = 0; level <= 3; ++level) {
        for (bool tls : {false, true}) {
            auto s = open_session({.password_level = level}, tls);
            if (!s) GTEST_SKIP() << "host-sim has no remote-command server";
            auto channel = connect(*s);
            ASSERT_TRUE(channel) << "level " << level << ": " << channel.error().display();
            EXPECT_FALSE(channel->job_name().empty());
            EXPECT_EQ(channel->job_ccsid(), 37u);

            auto created = run_cl(*channel, "CRTLIB LIB(ZZLIB) TEXT('made by a test')");
            ASSERT_TRUE(created) << created.error().display();
            EXPECT_EQ(created->return_code, 0);
            auto again = run_cl(*channel, "CRTLIB LIB(ZZLIB)");
            ASSERT_TRUE(again);
            EXPECT_NE(again->return_code, 0);
            ASSERT_FALSE(again->messages.empty());
            EXPECT_FALSE(again->messages[0].id.empty());
            // The host's own text decides the category of the failure.
            const auto conflict = zezuz::error::from_message(again->messages[0].text);
            EXPECT_EQ(conflict.category(), ErrorCategory::Conflict) << again->debug();
            EXPECT_EQ(conflict.conflict_kind(), zezuz::ConflictKind::AlreadyExists);

            // QUSROBJD of the new library: OBJD0200 names the object and its library.
            std::vector<rp::ProgramParameter> params = {
                {{}, 180, rp::kUsageOutput},
                {{0, 0, 0, 180}, 4, rp::kUsageInput},
                {rp::encode_name_field("OBJD0200", 8), 8, rp::kUsageInput},
                {{}, 20, rp::kUsageInput},
                {rp::encode_name_field("*LIB", 10), 10, rp::kUsageInput},
                {{0, 0, 0, 0}, 8, rp::kUsageInputOutput},
            };
            const auto qualified = rp::encode_qualified_name("ZZLIB", "QSYS");
            params[3].data.assign(qualified.begin(), qualified.end());
            auto frame =
                run(rc::channel::call_program(*channel, "QSYS", "QUSROBJD", params, "retrieve object description"));
            ASSERT_TRUE(frame) << frame.error().display();
            auto receiver = rp::parse_call_program_reply(*frame, "retrieve object description", 180);
            ASSERT_TRUE(receiver) << receiver.error();
            ASSERT_EQ(receiver->size(), 180u);
            auto name = zezuz::ccsid::decode(std::span(*receiver).subspan(8, 10), 37);
            ASSERT_TRUE(name);
            EXPECT_EQ(name->substr(0, 5), "ZZLIB");

            const auto jobs_before = s->sim->jobs();
            ASSERT_TRUE(jobs_before);
            EXPECT_TRUE(end(std::move(*channel)));
        }
    }
}

TEST(RemoteCommandHost, MessageTextsUseTheJobCcsid) {
    // CCSID 273 puts the asterisk of *LIBL at 0x5C like 37 but national letters elsewhere.
    for (std::uint32_t ccsid : {37u, 273u, 500u}) {
        for (std::uint16_t level : {std::uint16_t{4}, std::uint16_t{10}, std::uint16_t{11}}) {
            auto s = open_session({.job_ccsid = ccsid, .command_datastream_level = level});
            if (!s) GTEST_SKIP() << "host-sim has no remote-command server";
            auto channel = connect(*s);
            ASSERT_TRUE(channel) << channel.error().display();
            EXPECT_EQ(channel->job_ccsid(), ccsid);
            auto r = run_cl(*channel, "SNDPGMMSG MSG('*LIBL %x \xC3\xA4\xC3\xB6 done')");
            ASSERT_TRUE(r) << r.error().display();
            ASSERT_FALSE(r->messages.empty());
            bool found = false;
            for (const auto& m : r->messages)
                found = found || m.text.find("*LIBL %x \xC3\xA4\xC3\xB6 done") != std::string::npos;
            EXPECT_TRUE(found) << "CCSID " << ccsid << " level " << level << ": " << r->debug();
        }
    }
}

TEST(RemoteCommandHost, ConnectRefusals) {
    struct Case {
        Fault fault;
        ErrorCategory category;
        std::string text;
    };
    const Case cases[] = {
        {{.name = "return-code", .server = "command", .request = "exchange-seeds", .value = 1},
         ErrorCategory::Protocol,
         "seed exchange failed with 0x00000001"},
        {{.name = "password-level", .server = "command", .value = 3},
         ErrorCategory::Protocol,
         "remote-command password level 3 does not match sign-on level 2"},
        {{.name = "return-code", .server = "command", .request = "start-server", .value = 0x20001},
         ErrorCategory::Authentication,
         "remote-command authentication failed with 0x00020001"},
        {{.name = "omit-job-name", .server = "command"},
         ErrorCategory::Unknown,
         "start-server reply did not include a job name"},
        {{.name = "return-code", .server = "command", .request = "exchange-attributes", .value = 0x0103},
         ErrorCategory::Protocol,
         "command attribute exchange failed with 0x0103"},
        {{.name = "close", .server = "command", .request = "start-server"}, ErrorCategory::Connection, "early eof"},
        {{.name = "packet-length", .server = "command", .request = "exchange-seeds", .value = 19},
         ErrorCategory::Data,
         "invalid ZID i packet length 19"},
    };
    auto s = open_session({.password_level = 2});
    if (!s) GTEST_SKIP() << "host-sim has no remote-command server";
    for (const auto& c : cases) {
        ASSERT_TRUE(s->sim->clear_faults());
        ASSERT_TRUE(s->sim->set_fault(c.fault)) << c.text;
        auto channel = connect(*s);
        ASSERT_FALSE(channel) << c.text;
        EXPECT_EQ(channel.error().display(), c.text);
        EXPECT_EQ(channel.error().category(), c.category) << c.text;
    }
}

TEST(RemoteCommandHost, BrokenExchangesRefuseFurtherRequests) {
    auto s = open_session({.password_level = 2});
    if (!s) GTEST_SKIP() << "host-sim has no remote-command server";
    struct Case {
        Fault fault;
        std::string text;
        bool broken;
    };
    const Case cases[] = {
        {{.name = "truncate", .server = "command", .request = "run-command", .once = true}, "early eof", true},
        {{.name = "packet-length", .server = "command", .request = "run-command", .once = true},
         "invalid ZID i packet length 7",
         true},
        {{.name = "server-id", .server = "command", .request = "run-command", .once = true},
         "unexpected command reply: length=",
         true},
        {{.name = "reply-id", .server = "command", .request = "run-command", .once = true},
         "unexpected command reply: length=",
         true},
        {{.name = "message-code-point", .server = "command", .request = "run-command", .once = true},
         "unsupported message code point 0x1108",
         false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(s->sim->clear_faults());
        auto channel = connect(*s);
        ASSERT_TRUE(channel) << channel.error().display();
        ASSERT_TRUE(s->sim->set_fault(c.fault));
        auto r = run_cl(*channel, "SNDPGMMSG MSG('hello')");
        ASSERT_FALSE(r) << c.text;
        EXPECT_TRUE(r.error().display().starts_with(c.text)) << r.error().display();
        EXPECT_EQ(channel->broken(), c.broken) << c.text;
        auto next = run_cl(*channel, "SNDPGMMSG MSG('again')");
        if (c.broken) {
            ASSERT_FALSE(next);
            EXPECT_EQ(next.error().display(),
                      "session has an incomplete exchange; reconnect before issuing another request");
            EXPECT_EQ(next.error().category(), ErrorCategory::Connection);
            auto ended = end(std::move(*channel));
            ASSERT_FALSE(ended);
            EXPECT_EQ(ended.error().display(),
                      "session has an incomplete exchange; reconnect before issuing another request");
        } else {
            EXPECT_TRUE(next) << next.error().display();
            EXPECT_TRUE(end(std::move(*channel)));
        }
    }
}

TEST(RemoteCommandHost, WrongProgramReplyNamesTheOperation) {
    auto s = open_session({.password_level = 2});
    if (!s) GTEST_SKIP() << "host-sim has no remote-command server";
    auto channel = connect(*s);
    ASSERT_TRUE(channel) << channel.error().display();
    ASSERT_TRUE(
        s->sim->set_fault({.name = "reply-id", .server = "command", .request = "call-program", .value = 0x8002}));
    std::vector<rp::ProgramParameter> params = {{{}, 8, rp::kUsageOutput}};
    auto called = run(rc::channel::call_program(*channel, "QSYS", "QUSCRTUS", params, "create list user space"));
    ASSERT_FALSE(called);
    EXPECT_EQ(called.error().display(), "unexpected create list user space reply 0x8002");
    EXPECT_TRUE(channel->broken());
}

TEST(RemoteCommandHost, AbandonedExchangeBreaksTheChannel) {
    auto s = open_session({.password_level = 2});
    if (!s) GTEST_SKIP() << "host-sim has no remote-command server";
    auto channel = connect(*s);
    ASSERT_TRUE(channel);
    ASSERT_TRUE(s->sim->set_fault({.name = "hang", .server = "command", .request = "run-command", .once = true}));
    // The caller's own deadline abandons the exchange once the host has taken
    // the request; the reply is never waited for again.
    base::async::ManualClock clock;
    auto timed = run_advancing(
        base::async::timeout(clock, std::chrono::milliseconds(200),
                             rc::channel::run_command(*channel, "SNDPGMMSG MSG('lost')")),
        clock,
        [&] {
            auto faults = s->sim->control({{"listFaults", true}});
            return faults && faults->at("faults").as_array().empty();
        },
        std::chrono::milliseconds(200));
    EXPECT_FALSE(timed);
    EXPECT_TRUE(channel->broken());
    auto next = run_cl(*channel, "SNDPGMMSG MSG('next')");
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().display(), "session has an incomplete exchange; reconnect before issuing another request");
}

TEST(RemoteCommandHost, LimitsAreCheckedBeforeSending) {
    auto s = open_session({.password_level = 2});
    if (!s) GTEST_SKIP() << "host-sim has no remote-command server";
    auto channel = connect(*s);
    ASSERT_TRUE(channel);
    auto too_long = run(rc::channel::run_command(*channel, std::string(8388593, 'A')));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().display(), "command request exceeds the frame limit");
    EXPECT_EQ(too_long.error().category(), ErrorCategory::InvalidInput);
    std::vector<rp::ProgramParameter> many(65536, rp::ProgramParameter{{}, 1, rp::kUsageInput});
    auto refused = run(rc::channel::call_program(*channel, "QSYS", "QUSROBJD", many, "retrieve object description"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "program parameters exceed their receiver or frame limits");
    EXPECT_FALSE(channel->broken());
    EXPECT_TRUE(run_cl(*channel, "SNDPGMMSG MSG('still fine')"));
    auto other = connect(*s);
    ASSERT_TRUE(other);
    EXPECT_NE(other->identity().get(), channel->identity().get());
}

TEST(RemoteCommandHost, CommandJobSetupErrorText) {
    rp::CommandResult result{2, {{"CPF0001", "Error", 30, 15}, {"CPF0002", "More", 30, 15}}};
    EXPECT_EQ(rc::channel::CommandJobSetupError(result).display(),
              "one-shot command job setup failed (return code 2); CPF0001: Error; CPF0002: More");
    EXPECT_EQ(rc::channel::CommandJobSetupError(rp::CommandResult{2, {}}).display(),
              "one-shot command job setup failed (return code 2)");
}

}  // namespace
