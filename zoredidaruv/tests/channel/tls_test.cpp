// The hub connection under TLS: the server name the client announces and the
// certificate it checks, against a TLS peer of the test's own.

#include "zoredidaruv/src/debugger/dap/native/credentials.hpp"
#include "zoredidaruv/src/debugger/hub.hpp"
#include "zoredidaruv/tests/channel/loopback.hpp"

#include "ZEZUZ/src/connection/tls_config.hpp"
#include "ZEZUZ/tests/support/files.hpp"
#include "ZEZUZ/tests/support/run.hpp"
#include "host-sim/testing/host_sim.hpp"

#include <boost/asio/ssl.hpp>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <filesystem>

namespace tls_test {
namespace {

namespace dbg = zoredidaruv::debugger;
namespace hub = zoredidaruv::debugger::hub;
using namespace channel_test;

// OpenSSL calls this during the server's handshake with the pointer registered as its argument,
// which must be a std::string that outlives the handshake. It accepts a hello without a name too:
// the handshake goes on and the string stays empty, so the test sees the absence as a wrong name.
int record_server_name(SSL* ssl, int*, void* arg) {
    if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) *static_cast<std::string*>(arg) = name;
    return SSL_TLSEXT_ERR_OK;
}

// A hub reply that names selector 2, so the exchange stops right after it.
Bytes refusing_reply() {
    Bytes out;
    put_u64(out, hub::kClientDataVersionBits);
    put_bytes(out, field(utf16(u"TLSHOST")));
    put_bytes(out, field(utf16(u"127.0.0.1:4027")));
    put_u32(out, 2);
    put_bytes(out, field(Bytes(8, 1)));
    put_u32(out, 0);
    return out;
}

TEST(HubOverTls, ServerNameAndCertificate) {
    // The process id keeps test runs at the same time from sharing a directory and removing each
    // other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("zoredidaruv-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto pki = hostsim::testing::make_test_pki(dir);
    ASSERT_TRUE(pki) << pki.error();
    base::async::ManualClock clock;

    struct Case {
        std::filesystem::path cert, key;
        std::string outcome;
    };
    // The first row gets through TLS and stops at the hub's own refusal, which shows that the
    // certificate was accepted. The second presents a certificate for another host and must fail
    // earlier, in the handshake.
    const std::vector<Case> cases = {
        {pki->server_cert, pki->server_key,
         "debugger authentication selector is not implemented/verified; no fallback attempted, stage 2"},
        {pki->wrong_host_cert, pki->wrong_host_key, "TLS handshake failed"},
    };
    for (const auto& c : cases) {
        // Lives outside the coroutine because the callback writes through its address, and is new
        // for each case so that a name from the first can't satisfy the second.
        std::string announced;
        auto got = zezuz::testing::run([&]() -> Awaitable<std::string> {
            auto ex = co_await asio::this_coro::executor;
            auto server_ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
            server_ctx->use_certificate_chain_file(c.cert.string());
            server_ctx->use_private_key_file(c.key.string(), asio::ssl::context::pem);
            // Both the callback and its argument must be in place before the handshake, as the
            // name arrives in the client's first message.
            SSL_CTX_set_tlsext_servername_callback(server_ctx->native_handle(), record_server_name);
            SSL_CTX_set_tlsext_servername_arg(server_ctx->native_handle(), &announced);
            // Listening starts before the client is told the port, so the connection can't arrive
            // too early, even if the accept has not run yet.
            auto acceptor = std::make_shared<tcp::acceptor>(listen_loopback(ex));
            const auto port = acceptor->local_endpoint().port();
            // Acceptor and context are passed by value: a coroutine keeps its parameters in its
            // own frame, so both last as long as the spawned task.
            auto serve = [](std::shared_ptr<tcp::acceptor> acceptor,
                            std::shared_ptr<asio::ssl::context> ctx) -> Awaitable<void> {
                auto socket = co_await acceptor->async_accept(asio::use_awaitable);
                asio::ssl::stream<tcp::socket> stream(std::move(socket), *ctx);
                boost::system::error_code ec;
                co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                asio::redirect_error(asio::use_awaitable, ec));
                // A failed handshake is the expected end in the second case; the client's side
                // reports it, so the server just stops.
                if (ec) co_return;
                const Bytes reply = refusing_reply();
                co_await asio::async_write(stream, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
                std::array<std::uint8_t, 4096> sink{};
                // Reads and drops what the client sends until it closes. Closing a socket with
                // unread input can reset the connection, and the client might then lose the reply.
                for (;;) {
                    co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
                    if (ec) co_return;
                }
            };
            auto served = base::async::spawn(ex, serve(acceptor, server_ctx));

            auto ctx = test_context("localhost", "qdev", "secret");
            // The client's trust comes from the test's own CA, so what separates the two cases is
            // the host in the certificate.
            auto config = zezuz::connection::tls::build_client_config(zezuz::testing::read_file(pki->ca_cert));
            EXPECT_TRUE(config);
            ctx.tls = *config;
            auto [cancel_tx, cancel] = dbg::cancellation_signal();
            hub::HubConnectRequest request{*dbg::dap::native::debugger_credentials(ctx), hub::ExchangeLimits{},
                                           *hub::new_hub_endpoint("localhost", port), cancel};
            auto connected = co_await hub::connect_hub(std::move(request), clock);
            co_await served.join();
            if (connected) co_return std::string("connected");
            std::string text = connected.error().error.display();
            // Whatever follows this prefix is cut off, so the comparison does not depend on the
            // details of the handshake error.
            if (text.starts_with("TLS handshake failed")) co_return std::string("TLS handshake failed");
            co_return text + ", stage " + std::to_string(static_cast<int>(connected.error().progress.stage));
        }());
        EXPECT_EQ(got, c.outcome) << c.cert;
        // Holds in the failing case too, since the name is sent before the client has seen a
        // certificate.
        EXPECT_EQ(announced, "localhost") << "the server name goes with the client hello";
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tls_test
