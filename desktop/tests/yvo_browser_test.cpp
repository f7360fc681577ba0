// The origin rules in a real browser (Debian's chromium, headless): a page
// of the allowed origin reads replies, runs a PC command with the token and
// opens /ws; the same page served from another origin can do none of it,
// and an image tag runs nothing; nor do an image, a no-cors fetch or a GET
// form with the token in their query, from either origin. Skipped where chromium is missing.
#include "yvo_support.hpp"

#include "host-sim/testing/host_sim.hpp"
#include "platform/src/process/child.hpp"

#include <unistd.h>

namespace yvo_browser_test {
namespace {

using namespace quovanta_test;
namespace fs = std::filesystem;

std::optional<std::string> find_chromium() {
    for (const char* name : {"chromium", "chromium-browser", "google-chrome"}) {
        const std::string probe = std::string("command -v ") + name + " >/dev/null 2>&1";
        if (std::system(probe.c_str()) == 0) return std::string(name);
    }
    return std::nullopt;
}

// The page's result line after the browser ran it.
std::string run_page(const std::string& chromium, const std::string& url, const fs::path& profile) {
    std::string command = chromium +
                          " --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking"
                          " --disable-component-update --disable-sync --virtual-time-budget=15000 --timeout=30000"
                          " --user-data-dir=" + platform::process::shell_single_quote(profile.string());
    // The browser refuses to start as root without this; a user's run keeps the sandbox.
    if (::geteuid() == 0) command += " --no-sandbox";
    command += " --dump-dom " + platform::process::shell_single_quote(url) + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    std::size_t n;
    while (pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    if (pipe) ::pclose(pipe);
    const auto at = out.find("RESULT {");
    if (at == std::string::npos) return out.substr(0, 400);
    return out.substr(at + 7, out.find('<', at) - at - 7);
}

TEST(YvoBrowser, OnlyTheAllowedOriginsPagesUseTheServer) {
    auto chromium = find_chromium();
    if (!chromium) GTEST_SKIP() << "chromium is not installed (Debian's package chromium)";
    TempDir dir;
    auto sim = hostsim::testing::HostSim::start({});
    ASSERT_TRUE(sim) << sim.error();
    const unsigned short web = (*sim)->port("web");
    quovanta::yvo::server::Config config;
    config.allowed_origins = {"http://127.0.0.1:" + std::to_string(web)};
    auto yvo = YvoServer::start(config);
    ASSERT_TRUE(yvo);
    auto page = [&](const std::string& host, const std::string& marker) {
        return "http://" + host + ":" + std::to_string(web) + "/pages/probe.html#yvo=" + std::to_string(yvo->port()) +
               "&token=" + kToken + "&marker=" + (dir.path() / marker).string();
    };
    const std::string allowed = run_page(*chromium, page("127.0.0.1", "allowed"), dir.path() / "profile-a");
    EXPECT_NE(allowed.find("\"ping\":\"200:{\\\"ok\\\":true"), std::string::npos) << allowed;
    EXPECT_NE(allowed.find("\"pco\":\"200:callback("), std::string::npos) << allowed;
    EXPECT_NE(allowed.find("\"ws\":\"message:{\\\"type\\\":\\\"init\\\""), std::string::npos) << allowed;
    EXPECT_TRUE(fs::exists(dir.path() / "allowed-fetch"));
    // The image tag carries no token: nothing ran.
    EXPECT_FALSE(fs::exists(dir.path() / "allowed-img"));
    // Requests without an Origin act on no token in their query, this
    // origin's or another's.
    for (const char* what : {"allowed-img-token", "allowed-nocors", "allowed-form"})
        EXPECT_FALSE(fs::exists(dir.path() / what)) << what;

    // The same page from another origin, even handed the token.
    const std::string foreign = run_page(*chromium, page("localhost", "foreign"), dir.path() / "profile-f");
    EXPECT_NE(foreign.find("\"ping\":\"blocked\""), std::string::npos) << foreign;
    EXPECT_NE(foreign.find("\"pco\":\"blocked\""), std::string::npos) << foreign;
    EXPECT_NE(foreign.find("\"ws\":\"error\""), std::string::npos) << foreign;
    EXPECT_FALSE(fs::exists(dir.path() / "foreign-fetch"));
    EXPECT_FALSE(fs::exists(dir.path() / "foreign-img"));
    // A leaked token in the query of an image, a no-cors fetch or a GET form runs nothing.
    for (const char* what : {"foreign-img-token", "foreign-nocors", "foreign-form"})
        EXPECT_FALSE(fs::exists(dir.path() / what)) << what;
}

}  // namespace
}  // namespace yvo_browser_test
