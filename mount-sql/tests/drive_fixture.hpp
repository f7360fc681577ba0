/*
 * Carries a test from an empty directory to a working SQL channel. serve() puts up a drive and a
 * backend over the same socket directory and mount table, mount() discovers that drive, and open()
 * or opened() makes a channel that submit() sends requests through. These steps go through run(),
 * which spawns an operation on io_ and polls until its result is in. Discovery and channel limits
 * follow clock_, so they pass only when a test moves it. serve() has to come first, because the
 * later steps dereference backend_.
 */
#pragma once
// A stand-in drive in a mount-table file of its own, a native backend that
// finds it on an injected clock, and a single-threaded context that the
// test turns until what it waits for has happened.

#include "mount-sql/src/native/backend.hpp"
#include "mount-sql/src/native/open.hpp"
#include "mount-sql/testing/stand_in_drive.hpp"

#include "base/async/clock.hpp"
#include "base/async/watch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace drive_test {

namespace fs = std::filesystem;
namespace native = mount_sql::native;
using mount_sql_testing::DriveOptions;
using mount_sql_testing::StandInDrive;
using Channel = std::unique_ptr<native::NativeSqlChannel>;
using native::NativeRequest;
namespace bj = boost::json;

// "code: message" of a tool error.
inline std::string text(const mount_sql::mcp::server::ToolErrorData& e) { return e.code + ": " + e.message; }

class DriveFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mount-sql-channel-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        fs::create_directory(root_ / "sockets");
        fs::permissions(root_ / "sockets", fs::perms::owner_all, fs::perm_options::replace);
        // Leaves an empty table behind, so the path in the environment names a real file even
        // before serve() is called.
        std::ofstream(root_ / "mountinfo").flush();
        if (const char* old = std::getenv("VODUZO_TEST_MOUNT_TABLE")) old_table_ = old;
        ::setenv("VODUZO_TEST_MOUNT_TABLE", (root_ / "mountinfo").c_str(), 1);
    }
    void TearDown() override {
        // The backend goes before the drive it talks to, and both go before their directory is
        // removed.
        backend_.reset();
        drive_.reset();
        if (old_table_) ::setenv("VODUZO_TEST_MOUNT_TABLE", old_table_->c_str(), 1);
        else ::unsetenv("VODUZO_TEST_MOUNT_TABLE");
        fs::remove_all(root_);
    }

    // A drive with `fault`, and a backend that finds it.
    void serve(std::string fault, std::vector<std::uint32_t> profiles = {5}) {
        DriveOptions options;
        options.fault = std::move(fault);
        options.valueProfiles = std::move(profiles);
        serve(std::move(options));
    }
    void serve(DriveOptions options) {
        // Ends the old drive before the new one is built on the same directory and table. The
        // assignment alone would destroy it only after the new one had been constructed.
        drive_.reset();
        drive_ = std::make_unique<StandInDrive>((root_ / "sockets").string(), options, (root_ / "mountinfo").string(),
                                                (root_ / "drive").string());
        native::NativeBackend::Limits limits;
        // Both limits share one clock, so a single advance counts for discovery and channels
        // alike.
        limits.discovery.clock = &clock_;
        limits.channel.clock = &clock_;
        backend_ = std::make_unique<native::NativeBackend>((root_ / "sockets").string(), limits);
        backend_->set_stop_signal(stop_rx_);
    }

    // Runs `op` to its end, turning the wheel of the test's context.
    template <class T>
    T run(base::async::Awaitable<T> op) {
        auto out = start(std::move(op));
        return finish(*out);
    }
    // Only queues the operation; it makes progress when until(), finish() or another run() polls
    // io_. The coroutine shares ownership of the result slot, so it can still store its result if
    // the test has dropped the pointer.
    template <class T>
    std::shared_ptr<std::optional<T>> start(base::async::Awaitable<T> op) {
        auto out = std::make_shared<std::optional<T>>();
        boost::asio::co_spawn(
            io_, [out, op = std::move(op)]() mutable -> boost::asio::awaitable<void> { *out = co_await std::move(op); },
            boost::asio::detached);
        return out;
    }
    // Moves the result out, so call it once for each started operation.
    template <class T>
    T finish(std::optional<T>& out) {
        until([&] { return out.has_value(); });
        return std::move(*out);
    }
    template <class F>
    void until(F done) {
        while (!done()) {
            if (io_.stopped()) io_.restart();
            io_.poll();
            std::this_thread::yield();
        }
    }
    // Waits until `n` waits sleep on the clock, then moves it by `d`.
    void advance_when_asleep(std::size_t n, base::async::Duration d) {
        // Time moved before a wait has begun would not count towards it, so the sleepers have to
        // be there first.
        until([&] { return clock_.sleepers() >= n; });
        clock_.advance(d);
    }

    // A failed discovery fails the test and gives a default descriptor, so the caller goes on
    // without a real mount.
    native::discovery::MountDescriptor mount() {
        auto found = run(backend_->discover_mounts("call list_mounts again"));
        EXPECT_TRUE(found);
        EXPECT_EQ(found ? found->size() : 0u, 1u);
        return found && !found->empty() ? found->front() : native::discovery::MountDescriptor{};
    }
    native::Outcome<Channel> open(mount_sql::tools::Mode mode = mount_sql::tools::Mode::Normal) {
        return run(native::open::open_connection(*backend_, mount(), mode));
    }
    // Returns null after recording the failure; check the channel before using it.
    Channel opened(mount_sql::tools::Mode mode = mount_sql::tools::Mode::Normal) {
        auto channel = open(mode);
        EXPECT_TRUE(channel) << (channel ? "" : channel.error().code + ": " + channel.error().message);
        return channel ? std::move(*channel) : nullptr;
    }
    native::Outcome<bj::value> submit(native::NativeSqlChannel& c, NativeRequest r) {
        return run(native::connection::submit(c, std::move(r)));
    }
    // Calls that leave out the id all send the same request id; pass another where two requests
    // must be told apart.
    static NativeRequest sql(std::string text, std::string id = "11111111-2222-4333-8444-555555555555") {
        return NativeRequest{.kind = NativeRequest::Kind::Run, .sql = std::move(text), .request_id = std::move(id)};
    }

    fs::path root_;
    std::optional<std::string> old_table_;
    base::async::ManualClock clock_;
    boost::asio::io_context io_;
    // Starts at false and stays owned by the fixture, so a test can signal a stop through it. It
    // has to be declared before stop_rx_, which subscribes to it.
    base::async::WatchSender<bool> stop_tx_ = std::move(base::async::watch<bool>(false).first);
    base::async::WatchReceiver<bool> stop_rx_ = stop_tx_.subscribe();
    std::unique_ptr<StandInDrive> drive_;
    // Declared last and so destroyed first, before the clock its limits point to.
    std::unique_ptr<native::NativeBackend> backend_;
};

}  // namespace drive_test
