// The installed applications' two HTTP clients against a loopback HTTPS
// server whose certificate is the test's own: neither client talks to a
// server it cannot verify, by certificate or by host name.

#include "desktop/src/main/services.hpp"

#include "product-mcp/testing/web_stand_in.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quovanta::testing {
namespace {

// Sends three requests through both HTTP clients of the program: one while the server's
// certificate is unknown, one to a host name it does not cover, and one that must succeed.
// TrustedFile points SSL_CERT_FILE at a file for its lifetime, then restores the earlier value or
// unsets it, so the second client starts without trust again. The variable belongs to the whole
// process.
class TrustedFile {
public:
    explicit TrustedFile(const std::string& file) {
        // Copied before setenv, which may invalidate the pointer getenv returned.
        if (const char* old = std::getenv("SSL_CERT_FILE")) old_ = old;
        setenv("SSL_CERT_FILE", file.c_str(), 1);
    }
    ~TrustedFile() {
        if (old_) setenv("SSL_CERT_FILE", old_->c_str(), 1);
        else unsetenv("SSL_CERT_FILE");
    }

private:
    std::optional<std::string> old_;
};

TEST(HttpClients, BothVerifyTheCertificateAndTheHostName) {
    mcp_testing::WebStandIn server(mcp_testing::WebStandIn::Transport::Https);
    server.route("/probe", [](const mcp_testing::RecordedRequest&) {
        return mcp_testing::Reply{.status = 204, .content_type = "text/plain", .body = {}, .headers = {},
                                  .mode = mcp_testing::BodyMode::Whole};
    });
    auto service = app::build_http_service();
    ASSERT_TRUE(service);
    const std::string by_address = server.base_url() + "/probe";
    // Same server and port as by_address; only the host name differs.
    const std::string by_other_name = "https://localhost:" + std::to_string(server.port()) + "/probe";
    for (const auto* client : {&service->request_client, &service->probe_client}) {
        EXPECT_FALSE(client->fetch({"GET", by_address, {}, {}}, std::chrono::seconds(30)))
            << "a certificate nobody vouches for";
        // Set after the clients were built, so they must pick up the file when they connect.
        TrustedFile trusted(server.certificate_file());
        EXPECT_FALSE(client->fetch({"GET", by_other_name, {}, {}}, std::chrono::seconds(30)))
            << "a certificate for another name";
        auto answered = client->fetch({"GET", by_address, {}, {}}, std::chrono::seconds(30));
        ASSERT_TRUE(answered) << answered.error().message;
        EXPECT_EQ(answered->head.status, 204u);
    }
    const auto requests = server.requests();
    // Of six fetches, one per client gets through.
    ASSERT_EQ(requests.size(), 2u) << "only the verified exchanges reached the server";
    for (const auto& request : requests) EXPECT_EQ(request.header("User-Agent"), "Quovanta/1.1.24");
}

}  // namespace
}  // namespace quovanta::testing
