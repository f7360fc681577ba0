/*
 * Gives tests a running simulated host and lets them drive it from two sides: through connections,
 * as a client would, and directly, through files on its disk and faults set in it. One host serves
 * a whole suite, so what a test changes in members or files is still there for the next. The suite
 * set-up must run first, since the helpers use the host without checking for it. Tests hand the
 * clock to the code under test to check its delays without waiting.
 */
#pragma once
// Shared set-up of the file-service tests: host-sim as its own process with an
// IFS tree on disk and one source library, a sign-on, and a clock that records
// the waits asked of it and lets them pass at once.

#include "rudiv/src/ifs/session.hpp"
#include "rudiv/tests/support/host_client.hpp"

#include "ZEZUZ/src/authentication/authentication.hpp"
#include "ZEZUZ/src/connection/tls.hpp"
#include "ZEZUZ/src/remote_command/channel.hpp"
#include "base/async/clock.hpp"
#include "base/testing/read_file.hpp"

#include "host-sim/testing/host_sim.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace rudiv::testing {

namespace fs = std::filesystem;

// Sleeps end at once; each requested duration is recorded, and `on_sleep`
// (when set) runs inside the sleep, before it ends.
class InstantClock final : public base::async::Clock {
public:
    // Time moves only through sleep_until, so a slow test run does not alter the recorded
    // durations.
    base::async::TimePoint now() const override { return now_; }
    base::async::Awaitable<void> sleep_until(base::async::TimePoint when) override {
        // Must come before now_ is moved, or the duration would be zero. A deadline 50 ms ahead
        // records 50 and moves now_ by as much; one already past does not turn the clock back.
        sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(when - now_));
        if (when > now_) now_ = when;
        // Goes through the executor once, so the sleeping coroutine really suspends and work
        // already queued can run.
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        // The duration is already stored, so the first sleep passes 1, not 0.
        if (on_sleep) co_await on_sleep(sleeps.size());
    }
    std::vector<std::chrono::milliseconds> sleeps;
    std::function<base::async::Awaitable<void>(std::size_t)> on_sleep;

private:
    base::async::TimePoint now_{std::chrono::hours(1)};
};

// Tests compare against these lines and CCSIDs, so a change here has to be made there too. The
// "ifsRoot" name must match ifs_root(), or files written to disk would not be the ones the host
// serves.
inline boost::json::object default_host_config() {
    return boost::json::parse(R"({
      "ifsRoot": "ifs",
      "libraries": [{"name": "SRCLIB", "text": "sources", "sourceFiles": [
        {"name": "QRPGLESRC", "recordLength": 92, "ccsid": 37, "members": [
          {"name": "HELLO", "type": "RPGLE", "lines": ["**FREE", "dsply 'hello';", "return;"]},
          {"name": "TEN", "type": "RPGLE", "lines": ["L0", "L1", "L2", "L3", "L4", "L5", "L6", "L7", "L8", "L9"]}]},
        {"name": "QCSRC", "recordLength": 92, "ccsid": 277, "members": [
          {"name": "MAIN", "type": "C", "lines": ["int main(void) {", "  return 0;", "}"]}]}]},
        {"name": "EMPTYLIB", "text": "nothing"}]
    })")
        .as_object();
}

class HostFixture : public ::testing::Test {
protected:
    // A failed start is only noted here and reported by SetUp for each test. The tmp folder comes
    // last because ifs_root() needs sim_. A suite that wants other options can define its own
    // SetUpTestSuite and call this.
    static void start_host(hostsim::testing::Options options) {
        auto sim = hostsim::testing::HostSim::start(std::move(options));
        if (!sim) {
            start_error_ = sim.error();
            return;
        }
        sim_ = std::move(*sim);
        fs::create_directories(ifs_root() / "tmp");
    }
    static void SetUpTestSuite() {
        hostsim::testing::Options options;
        options.password_level = 2;
        options.tls = hostsim::testing::TlsIdentity::None;
        options.extra = default_host_config();
        start_host(std::move(options));
    }
    static void TearDownTestSuite() { sim_.reset(); }
    // A fatal failure here keeps the test body from running, so the helpers can rely on sim_.
    void SetUp() override { ASSERT_TRUE(sim_) << start_error_; }

    static fs::path ifs_root() { return sim_->dir() / "ifs"; }
    // The path must have no leading slash, as an absolute path would replace the root when joined:
    // "doc.txt" here is "/doc.txt" on the host. Binary mode keeps line ends as given, and an
    // existing file is overwritten.
    static void write_disk(const fs::path& relative, std::string_view content) {
        fs::create_directories((ifs_root() / relative).parent_path());
        std::ofstream out(ifs_root() / relative, std::ios::binary);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    static std::string read_disk(const fs::path& relative) {
        return base::testing::read_file(ifs_root() / relative);
    }

    static zezuz::SignedOnContext sign_on() {
        // The qualified name reaches the free function; a plain sign_on would find this member
        // instead.
        auto ctx = rudiv::testing::sign_on(*sim_);
        EXPECT_TRUE(ctx) << (ctx ? "" : ctx.error().display());
        return *ctx;
    }
    // Returns null after recording the failure, so callers have to assert the pointer before using
    // it. Each call signs on and connects anew.
    static std::unique_ptr<ifs::FileServiceSession> session() {
        auto s = run(ifs::connect(sign_on(), sim_->port("file")));
        EXPECT_TRUE(s) << (s ? "" : s.error().display());
        if (!s) return nullptr;
        return std::make_unique<ifs::FileServiceSession>(std::move(*s));
    }
    static std::unique_ptr<zezuz::remote_command::RemoteCommandChannel> channel() {
        auto c = run(zezuz::remote_command::channel::connect(sign_on(), sim_->port("command")));
        EXPECT_TRUE(c) << (c ? "" : c.error().display());
        if (!c) return nullptr;
        return std::make_unique<zezuz::remote_command::RemoteCommandChannel>(std::move(*c));
    }
    // Applies to the file server only. The assertion leaves just this helper, so the test itself
    // runs on after a fault that could not be set.
    static void fault(std::string name, std::string request, std::optional<std::int64_t> value = std::nullopt,
                      bool once = true) {
        auto ok = sim_->set_fault(
            {.name = std::move(name), .server = "file", .request = std::move(request), .once = once, .value = value});
        ASSERT_TRUE(ok) << ok.error();
    }

    // Shared by all fixtures derived from this class, which is why the suite tear-down clears it
    // before another suite starts its own host.
    static inline std::unique_ptr<hostsim::testing::HostSim> sim_;
    static inline std::string start_error_;
};

// Accepts an empty error, so a comparison with an expected message fails readably when there was
// no error.
inline std::string text_of(const base::BoxedError& e) { return e ? e->display() : "<none>"; }
inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
inline std::string string_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

}  // namespace rudiv::testing
