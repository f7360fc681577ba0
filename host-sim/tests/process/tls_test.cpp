// The TLS twins present the identity the test chose, issued by the test CA.

#include "host-sim/testing/host_sim.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
using hostsim::testing::HostSim;
using hostsim::testing::TlsIdentity;

// Handshakes with host-name check; on success sends a seed exchange and
// returns the reply id of the answer (0 on failure).
int tls_seed_exchange(std::uint16_t port, const std::string& ca, const char* host_name) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return 0;
    }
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
        const unsigned char req[28] = {0, 0, 0, 28, 3,    0,    0xE0, 0x08, 0, 0, 0, 0, 0, 0,
                                       0, 0, 0, 8,  0x70, 0x01, 1,    2,    3, 4, 5, 6, 7, 8};
        unsigned char reply[32];
        if (SSL_write(ssl, req, sizeof req) == sizeof req) {
            int got = 0;
            while (got < 32) {
                int n = SSL_read(ssl, reply + got, 32 - got);
                if (n <= 0) break;
                got += n;
            }
            if (got == 32) result = (reply[18] << 8) | reply[19];
        }
    }
    ERR_clear_error();
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    return result;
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
