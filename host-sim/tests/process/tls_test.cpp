// The TLS twins present the identity the test chose, issued by the test CA.

#include "host-sim/testing/host_sim.hpp"
#include "host-sim/tests/process/raw_client.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

namespace {
using hostsim::testing::HostSim;
using hostsim::testing::TlsIdentity;

// A seed exchange's request, and the reply id of its 32-byte answer.
constexpr unsigned char kSeedRequest[28] = {0, 0, 0, 28, 3,    0,    0xE0, 0x08, 0, 0, 0, 0, 0, 0,
                                            0, 0, 0, 8,  0x70, 0x01, 1,    2,    3, 4, 5, 6, 7, 8};
constexpr std::size_t kSeedReplySize = 32;
int seed_reply_id(const unsigned char* reply) { return (reply[18] << 8) | reply[19]; }

// Handshakes with host-name check; on success sends a seed exchange and
// returns the reply id of the answer (0 on failure).
int tls_seed_exchange(std::uint16_t port, const std::string& ca, const char* host_name) {
    const int fd = hostsim_test::connect_loopback(port);
    if (fd < 0) return 0;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL* ssl = SSL_new(ctx);
    in_addr ip{};
    if (::inet_pton(AF_INET, host_name, &ip) == 1) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host_name);
    } else {
        SSL_set_tlsext_host_name(ssl, host_name);
        SSL_set1_host(ssl, host_name);
    }
    SSL_set_fd(ssl, fd);
    int result = 0;
    if (SSL_connect(ssl) == 1) {
        unsigned char reply[kSeedReplySize];
        if (SSL_write(ssl, kSeedRequest, sizeof kSeedRequest) == sizeof kSeedRequest) {
            int got = 0;
            while (got < static_cast<int>(sizeof reply)) {
                int n = SSL_read(ssl, reply + got, static_cast<int>(sizeof reply) - got);
                if (n <= 0) break;
                got += n;
            }
            if (got == static_cast<int>(sizeof reply)) result = seed_reply_id(reply);
        }
    }
    ERR_clear_error();
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    return result;
}

// The same seed exchange without TLS; the reply id of the answer (0 on failure).
int plain_seed_exchange(std::uint16_t port) {
    const int fd = hostsim_test::connect_loopback(port);
    if (fd < 0) return 0;
    int result = 0;
    unsigned char reply[kSeedReplySize];
    if (::send(fd, kSeedRequest, sizeof kSeedRequest, MSG_NOSIGNAL) == sizeof kSeedRequest) {
        std::size_t got = 0;
        while (got < sizeof reply) {
            auto n = ::recv(fd, reply + got, sizeof reply - got, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got == sizeof reply) result = seed_reply_id(reply);
    }
    ::close(fd);
    return result;
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The host reads its identity's files when the first TLS connection comes: a
// path that cannot be read still stops the start, and files it cannot use
// close the TLS connections with the reason in the log while the plain
// servers serve.
TEST(HostSimTls, AnIdentityIsCheckedAtTheStartAndLoadedWithTheFirstTlsConnection) {
    auto pki_dir = std::filesystem::temp_directory_path() / ("hostsim-tls-identity-" + std::to_string(::getpid()));
    auto pki = hostsim::testing::make_test_pki(pki_dir);
    ASSERT_TRUE(pki) << pki.error();
    const auto not_pem = pki_dir / "not-pem.key";
    std::ofstream(not_pem) << "not a key\n";
    struct Case {
        const char* what;
        std::filesystem::path certificate, key;
        const char* start_error;  // empty: the host starts
        const char* log_reason;   // empty: TLS connections are served
    } cases[] = {
        {"no such chain", pki_dir / "missing.pem", pki->server_key, "missing.pem cannot be read", ""},
        {"no such key", pki->server_cert, pki_dir / "missing.key", "missing.key cannot be read", ""},
        {"a key that is no PEM", pki->server_cert, not_pem, "", "TLS private key"},
        {"another identity's key", pki->server_cert, pki->wrong_host_key, "", "TLS private key"},
        {"a chain that is no PEM", not_pem, pki->server_key, "", "TLS certificate"},
        {"the server identity", pki->server_cert, pki->server_key, "", ""},
    };
    // A host that closes a TLS connection unanswered can leave the
    // client's handshake writing to a closed socket.
    struct IgnoredSigpipe {
        void (*previous)(int) = std::signal(SIGPIPE, SIG_IGN);
        ~IgnoredSigpipe() { std::signal(SIGPIPE, previous); }
    } ignored_sigpipe;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        hostsim::testing::Options options{.tls = TlsIdentity::None};
        options.extra["tls"] = {{"certificate", c.certificate.string()}, {"privateKey", c.key.string()}};
        auto sim = HostSim::start(options);
        if (*c.start_error) {
            ASSERT_FALSE(sim);
            EXPECT_NE(sim.error().find(c.start_error), std::string::npos) << sim.error();
            continue;
        }
        ASSERT_TRUE(sim) << sim.error();
        EXPECT_EQ(plain_seed_exchange((*sim)->port("command")), 0xF001);
        // Twice: a refused identity stays refused, a good one is kept.
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(tls_seed_exchange((*sim)->tls_port("command"), pki->ca_cert.string(), "localhost"),
                      *c.log_reason ? 0 : 0xF001)
                << "round " << round;
        }
        const auto log = read_text((*sim)->log_path());
        if (*c.log_reason) {
            EXPECT_NE(log.find(c.log_reason), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("every TLS connection is closed"), std::string::npos) << log;
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(pki_dir, ec);
}

TEST(HostSimTls, PresentsTheChosenIdentity) {
    struct Case {
        TlsIdentity identity;
        const char* name;
        int reply;
    } cases[] = {
        {TlsIdentity::Server, "localhost", 0xF001},
        {TlsIdentity::Server, "127.0.0.1", 0xF001},
        {TlsIdentity::WrongHost, "localhost", 0},
        {TlsIdentity::Untrusted, "localhost", 0},
    };
    for (const auto& c : cases) {
        auto sim = HostSim::start({.tls = c.identity});
        ASSERT_TRUE(sim) << sim.error();
        EXPECT_EQ(tls_seed_exchange((*sim)->tls_port("command"), (*sim)->ca_bundle().string(), c.name), c.reply)
            << c.name << " identity " << static_cast<int>(c.identity);
    }
}

}  // namespace
