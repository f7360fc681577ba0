// Sign-on against host-sim running as a separate process on loopback.

#include "ZEZUZ/src/authentication/authentication.hpp"
#include "ZEZUZ/src/connection/tls.hpp"
#include "ZEZUZ/tests/support/files.hpp"
#include "ZEZUZ/tests/support/manual_time.hpp"
#include "ZEZUZ/tests/support/run.hpp"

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

std::unique_ptr<HostSim> start(hostsim::testing::Options options) {
    auto sim = HostSim::start(std::move(options));
    if (!sim) ADD_FAILURE() << sim.error();
    return sim ? std::move(*sim) : nullptr;
}

conn::ServicePorts plain_ports(const HostSim& sim) {
    return *conn::service_ports(nullptr, sim.port("signon"), sim.port("command") ? sim.port("command") : 1,
                                sim.port("file") ? sim.port("file") : 1);
}

conn::ServicePorts tls_ports(const HostSim& sim, const std::filesystem::path& ca) {
    auto tls = conn::tls::build_client_config(read_file(ca));
    EXPECT_TRUE(tls) << (tls ? "" : tls.error().display());
    auto ports =
        *conn::service_ports(*tls, sim.tls_port("signon"), sim.tls_port("command") ? sim.tls_port("command") : 1,
                             sim.tls_port("file") ? sim.tls_port("file") : 1);
    return ports;
}

zezuz::Result<zezuz::SignedOnContext> sign_on(const conn::ServicePorts& ports, std::string user = "testuser",
                                              std::string password = "Secret1", std::string host = "localhost",
                                              std::chrono::milliseconds budget = zezuz::authentication::kSignonBudget) {
    return run(zezuz::authentication::connect_signon(host, user, base::SecureString(std::string_view(password)), ports,
                                                     budget));
}

TEST(SignonHost, EveryPasswordLevelOverTcpAndTls) {
    for (int level = 0; level <= 3; ++level) {
        auto sim = start({.password_level = level});
        ASSERT_TRUE(sim);
        for (bool tls : {false, true}) {
            const auto ports = tls ? tls_ports(*sim, sim->ca_bundle()) : plain_ports(*sim);
            auto ctx = sign_on(ports);
            ASSERT_TRUE(ctx) << "level " << level << (tls ? " TLS: " : " TCP: ") << ctx.error().display();
            EXPECT_EQ(ctx->signon->password_level, level);
            EXPECT_EQ(ctx->signon->user_profile, "testuser");
            EXPECT_EQ(*ctx->host, "localhost");
            EXPECT_EQ(static_cast<bool>(ctx->tls), tls);
        }
    }
}

// Levels 0 and 1 substitute the password from its EBCDIC bytes: every
// character the old levels take, national ones and lower-case letters
// upper-cased, signs on to the host.
TEST(SignonHost, OldLevelPasswordsOfEveryCharacterSignOn) {
    const std::vector<std::string> passwords = {"A!\"%&'()*+", ",-./:;<=>?", "_#$@\u00A3\u00A5\u00A7012",
                                                "\u00C0\u00C4\u00C5\u00C6\u00D0\u00D1\u00D6\u00D8",
                                                "\u0130\u015E\u00e4\u00f1zy9"};
    for (int level = 0; level <= 1; ++level) {
        std::vector<hostsim::testing::TestUser> users;
        for (std::size_t i = 0; i < passwords.size(); ++i) users.push_back({"USER" + std::to_string(i), passwords[i]});
        auto sim = start({.password_level = level, .users = users});
        ASSERT_TRUE(sim);
        for (std::size_t i = 0; i < passwords.size(); ++i) {
            SCOPED_TRACE(std::to_string(level) + " " + passwords[i]);
            auto ctx = sign_on(plain_ports(*sim), "user" + std::to_string(i), passwords[i]);
            EXPECT_TRUE(ctx) << ctx.error().display();
            // The password sent upper-cased is the same password.
            if (i == passwords.size() - 1) {
                auto upper = sign_on(plain_ports(*sim), "user" + std::to_string(i), "\u0130\u015E\u00C4\u00D1ZY9");
                EXPECT_TRUE(upper) << upper.error().display();
            }
        }
        auto wrong = sign_on(plain_ports(*sim), "user0", "A!\"%&'()*-");
        ASSERT_FALSE(wrong);
        EXPECT_EQ(wrong.error().display(), "password or passphrase is incorrect (0x0003000B)");
    }
}

TEST(SignonHost, RefusalsAreClassified) {
    auto sim = start({.password_level = 2,
                      .users = {{"TESTUSER", "Secret1"},
                                {"OLDUSER", "Secret1", "revoked"},
                                {"EXPUSER", "Secret1", "expired"},
                                {"NOPWD", "Secret1", "passwordNone"}}});
    ASSERT_TRUE(sim);
    const auto ports = plain_ports(*sim);
    struct Case {
        const char* user;
        const char* password;
        ErrorCategory category;
        const char* text;
    };
    const Case cases[] = {
        {"testuser", "wrong", ErrorCategory::Authentication, "password or passphrase is incorrect (0x0003000B)"},
        {"nobody", "Secret1", ErrorCategory::Authentication, "user profile is unknown (0x00020001)"},
        {"olduser", "Secret1", ErrorCategory::Authentication, "user profile is revoked (0x00020002)"},
        {"expuser", "Secret1", ErrorCategory::Authentication,
         "password or passphrase is correct but expired (0x0003000D)"},
        {"nopwd", "Secret1", ErrorCategory::Authentication, "password is *NONE (0x00030010)"},
        {"a-b", "Secret1", ErrorCategory::Unsupported, "ZID i user profile contains an unsupported character"},
    };
    for (const auto& c : cases) {
        auto ctx = sign_on(ports, c.user, c.password);
        ASSERT_FALSE(ctx) << c.user;
        EXPECT_EQ(ctx.error().category(), c.category) << ctx.error().display();
        EXPECT_EQ(ctx.error().display(), c.text);
    }
}

TEST(SignonHost, MalformedRepliesEndTheSignOn) {
    auto sim = start({.password_level = 2});
    ASSERT_TRUE(sim);
    const auto ports = plain_ports(*sim);
    struct Case {
        Fault fault;
        ErrorCategory category;
        std::string text;
    };
    const Case cases[] = {
        {{.name = "omit-password-level", .server = "signon"},
         ErrorCategory::Protocol,
         "sign-on server did not return a password level"},
        {{.name = "omit-seed", .server = "signon"},
         ErrorCategory::Protocol,
         "sign-on server did not return a server seed"},
        {{.name = "short-seed", .server = "signon"},
         ErrorCategory::Protocol,
         "sign-on server did not return a server seed"},
        {{.name = "packet-length", .server = "signon", .value = 7},
         ErrorCategory::Data,
         "invalid ZID i packet length 7"},
        {{.name = "close", .server = "signon"}, ErrorCategory::Connection, "early eof"},
        {{.name = "server-id", .server = "signon", .request = "exchange-attributes"},
         ErrorCategory::Unknown,
         "not a sign-on attribute reply (server E002, reply F003)"},
        {{.name = "item-length", .server = "signon", .request = "exchange-attributes", .value = 5},
         ErrorCategory::Unknown,
         "invalid field length 5 at offset 42"},
        {{.name = "password-level", .server = "signon", .value = 4},
         ErrorCategory::Unsupported,
         "password level 4 is not implemented; levels 0 through 3 are supported"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(sim->clear_faults());
        ASSERT_TRUE(sim->set_fault(c.fault)) << c.fault.name;
        auto ctx = sign_on(ports);
        ASSERT_FALSE(ctx) << c.fault.name;
        EXPECT_EQ(ctx.error().display(), c.text) << c.fault.name;
        EXPECT_EQ(ctx.error().category(), c.category) << c.fault.name << ": " << ctx.error().display();
    }
}

TEST(SignonHost, SilentHostIsBoundedByTheBudget) {
    auto sim = start({.password_level = 2});
    ASSERT_TRUE(sim);
    for (bool tls : {false, true}) {
        // The host accepts the connection and never answers; the budget runs
        // out once it has taken the connection.
        ASSERT_TRUE(sim->set_fault({.name = "hang", .server = "signon", .once = true}));
        const auto ports = tls ? tls_ports(*sim, sim->ca_bundle()) : plain_ports(*sim);
        base::async::ManualClock clock;
        auto ctx = run_advancing(
            zezuz::authentication::connect_signon("localhost", "testuser",
                                                  base::SecureString(std::string_view("Secret1")), ports,
                                                  std::chrono::milliseconds(200), clock),
            clock,
            [&] {
                auto faults = sim->control({{"listFaults", true}});
                return faults && faults->at("faults").as_array().empty();
            },
            std::chrono::milliseconds(200));
        ASSERT_FALSE(ctx);
        EXPECT_EQ(ctx.error().category(), ErrorCategory::Connection);
        EXPECT_EQ(ctx.error().display(),
                  std::string(tls ? "TLS " : "") + "sign-on startup timed out after 200 milliseconds");
        auto io = base::find_io_error(ctx.error());
        ASSERT_NE(io, nullptr);
        EXPECT_EQ(io->kind(), base::IoErrorKind::TimedOut);
    }
}

TEST(SignonHost, TlsVerification) {
    // Each refusal says that the host's certificate was refused, and why.
    const struct {
        hostsim::testing::TlsIdentity identity;
        std::string reason;
    } refusals[] = {
        {hostsim::testing::TlsIdentity::Untrusted,
         "it is not signed by a trusted certificate authority (unknown authority; give the host's authority with "
         "--tls-ca)"},
        {hostsim::testing::TlsIdentity::WrongHost, "it was issued for another host name (name mismatch)"},
        {hostsim::testing::TlsIdentity::Expired, "it has expired"},
        {hostsim::testing::TlsIdentity::NotYetValid,
         "it is not valid yet (check the clocks of this machine and the host)"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.reason);
        auto sim = start({.password_level = 2, .tls = c.identity});
        ASSERT_TRUE(sim);
        auto ctx = sign_on(tls_ports(*sim, sim->ca_bundle()));
        ASSERT_FALSE(ctx);
        EXPECT_EQ(ctx.error().category(), ErrorCategory::Connection);
        EXPECT_TRUE(ctx.error().display().starts_with("TLS handshake failed: the host's certificate was refused: " +
                                                      c.reason))
            << ctx.error().display();
        EXPECT_EQ(zezuz::error::describe_error(ctx.error(), "dev").message,
                  "The certificate of dev was refused: " + c.reason + ".");
    }
    auto sim = start({.password_level = 2});
    ASSERT_TRUE(sim);
    // The trusted server certificate names localhost and 127.0.0.1.
    EXPECT_TRUE(sign_on(tls_ports(*sim, sim->ca_bundle()), "testuser", "Secret1", "127.0.0.1"));
    auto bad_name = sign_on(tls_ports(*sim, sim->ca_bundle()), "testuser", "Secret1", "local host");
    ASSERT_FALSE(bad_name);
    EXPECT_EQ(bad_name.error().display(), "invalid dns name");
    EXPECT_EQ(bad_name.error().category(), ErrorCategory::InvalidInput);
    // TLS against the plain port: the handshake cannot complete.
    auto tls = *conn::tls::build_client_config(read_file(sim->ca_bundle()));
    auto mixed = sign_on(*conn::service_ports(tls, sim->port("signon"), 1, 1));
    ASSERT_FALSE(mixed);
    EXPECT_EQ(mixed.error().category(), ErrorCategory::Connection);
}

TEST(SignonHost, ConnectionFailuresBeforeAnyExchange) {
    auto refused = sign_on(*conn::service_ports(nullptr, 1, 1, 1), "u", "p", "127.0.0.1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().category(), ErrorCategory::Connection);
    EXPECT_EQ(refused.error().os_code(), ECONNREFUSED);

    conn::ServicePorts zero;
    zero.file_port = 0;
    auto rejected = sign_on(zero);
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().display(), "service ports must be between 1 and 65535");
    EXPECT_EQ(rejected.error().category(), ErrorCategory::InvalidInput);
}

}  // namespace
