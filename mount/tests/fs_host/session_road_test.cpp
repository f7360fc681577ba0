// The road of a content-session request against host-sim: admission and its
// limit, the connection taken in arrival order, time bounds on a manual
// clock, keeping or discarding the connection, the one lost-connection report
// of a mount, the health probe and shutdown; and whole-file reads from a slow
// host, bounded by the time without progress.

#include "mount/src/filesystem/content_session/session.hpp"

#include "mount/tests/fs_host/support.hpp"

#include <atomic>
#include <chrono>
#include <mutex>

namespace drive_test {
namespace {

using namespace voduzo::filesystem::content_session;
using namespace std::chrono_literals;
namespace status = voduzo::filesystem::errors;
using Answer = std::expected<ContentResponse, status::NtStatus>;

// Polls (real time) until `done` holds; false after a generous while.
template <class F>
bool eventually(F done) {
    for (int i = 0; i < 20000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// The first bytes of each read, in the order the reads ended.
struct Finished {
    std::mutex mutex;
    std::vector<std::string> texts;
};

boost::asio::awaitable<void> read_and_note(std::shared_ptr<ContentSession> session, std::string path,
                                           Finished& finished) {
    auto read = submit_request(std::move(session), ContentRequest{RangeRequest{std::move(path), 0, 400}});
    auto answer = co_await std::move(read);
    std::lock_guard lock(finished.mutex);
    finished.texts.push_back(answer ? text_of(*answer).substr(0, 5) : "failed");
}

class SessionRoadTest : public HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        environment_.clock = &clock_;
    }

    std::shared_ptr<ContentSession> file_session() {
        auto p = pair();
        return ContentSession::with_file_session(std::move(p->files), environment_);
    }
    std::shared_ptr<ContentSession> pair_session() {
        auto p = pair();
        return ContentSession::with_session_pair(std::move(p->command), std::move(p->files), environment_);
    }
    // Makes the next request of `point` on the file server go unanswered.
    static void hang_next(std::string_view point, std::string server = "file") {
        ASSERT_TRUE(sim_->set_fault({.name = "hang", .server = server, .request = std::string(point), .once = true}));
    }

    // Waits until `server` has read one request more than `sent_before`: the
    // client's timer runs from the moment it sent a request, and a host on a
    // loaded machine may read it only later, after a count meant to come after
    // it was taken.
    static bool host_received(const std::string& server, std::int64_t sent_before) {
        return eventually([&] { return counts().server_total(server) > sent_before; });
    }

    // The file server's replies at `rate` bytes a second while it lives.
    struct Throttle {
        explicit Throttle(std::int64_t rate) { set(rate); }
        ~Throttle() { set(0); }
        void lift() { set(0); }
        static void set(std::int64_t rate) {
            auto answer =
                sim_->control(boost::json::object{{"throttle", {{"server", "file"}, {"bytesPerSecond", rate}}}});
            EXPECT_TRUE(answer) << answer.error();
        }
    };

    base::async::ManualClock clock_;
    SessionEnvironment environment_;
};

TEST_F(SessionRoadTest, ReadsThatFindAllPermitsTakenFailAtOnceWhileListingsWaitForOne) {
    auto session = file_session();
    std::vector<std::future<Answer>> admitted;
    std::future<Answer> waiting_listing;
    {
        BackgroundIo io(1);
        hang_next("list-attributes");
        const auto sent = counts().server_total("file");
        admitted.push_back(io.start(run_request(session, ContentRequest{DirectoryRequest{"/docs"}})));
        ASSERT_TRUE(eventually([&] { return clock_.sleepers() == 1; }));
        ASSERT_TRUE(host_received("file", sent)) << "the first listing never reached the host";
        for (std::size_t i = 1; i < kAdmissionPermits; ++i)
            admitted.push_back(io.start(run_request(session, ContentRequest{RangeRequest{"/docs/a.txt", 0, 4}})));
        ASSERT_TRUE(eventually([&] { return session->admitted() == kAdmissionPermits; }));

        const auto before = counts();
        auto refused = io.start(run_request(session, ContentRequest{RangeRequest{"/docs/a.txt", 0, 4}})).get();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), status::STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(counts().server_total("file"), before.server_total("file"));

        waiting_listing = io.start(run_request(session, ContentRequest{DirectoryRequest{"/docs"}}));
        EXPECT_FALSE(is_ready(waiting_listing));

        // The hung listing runs out of time; everything queued behind it finds
        // the connection gone, and the waiting listing is admitted after them.
        clock_.advance(kRequestTimeout);
        for (auto& f : admitted) {
            auto answer = f.get();
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error(), status::STATUS_UNEXPECTED_NETWORK_ERROR);
        }
        auto late = waiting_listing.get();
        ASSERT_FALSE(late);
        EXPECT_EQ(late.error(), status::STATUS_UNEXPECTED_NETWORK_ERROR);
    }
    EXPECT_EQ(session->admitted(), 0u);
}

TEST_F(SessionRoadTest, RequestsTakeTheConnectionInArrivalOrder) {
    auto session = file_session();
    write_disk("order/held.txt", std::string(400, 'h'));
    write_disk("order/1.txt", "one");
    write_disk("order/2.txt", "two");
    write_disk("order/3.txt", "three");
    Finished finished;
    {
        // One thread: completions run in the order the connection was handed out.
        BackgroundIo io(1);
        // The first read holds the connection while its reply trickles in.
        Throttle slow(10);
        std::vector<std::future<void>> readers;
        readers.push_back(io.start(read_and_note(session, "/order/held.txt", finished)));
        for (std::string name : {"/order/3.txt", "/order/1.txt", "/order/2.txt"}) {
            const auto expected = readers.size() + 1;
            readers.push_back(io.start(read_and_note(session, name, finished)));
            ASSERT_TRUE(eventually([&] { return session->admitted() == expected; }));
        }
        slow.lift();
        for (auto& r : readers) r.get();
    }
    EXPECT_EQ(finished.texts, (std::vector<std::string>{"hhhhh", "three", "one", "two"}));
}

TEST_F(SessionRoadTest, TimeBoundsDependOnTheKind) {
    struct Case {
        const char* name;
        std::string server;
        std::string point;
        ContentPayload payload;
        base::async::Duration within;  // still running after this much
        base::async::Duration bound;
    };
    const Case cases[] = {
        {"directory", "file", "list-attributes", DirectoryRequest{"/docs"}, 14s, kRequestTimeout},
        {"qsys_directory", "command", "*", QsysDirectoryRequest{"/QSYS.LIB/DRVLIB.LIB"}, 100s, kQsysListingTimeout},
        {"range", "file", "open-file", RangeRequest{"/docs/a.txt", 0, 4}, 14s, kRequestTimeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = pair_session();
        BackgroundIo io;
        const auto started = clock_.now();
        hang_next(c.point, c.server);
        const auto sent = counts().server_total(c.server);
        auto answer = io.start(run_request(session, ContentRequest{c.payload}));
        ASSERT_TRUE(eventually([&] { return clock_.sleepers() == 1; }));
        ASSERT_TRUE(host_received(c.server, sent));
        clock_.advance(c.within);
        EXPECT_FALSE(is_ready(answer));
        clock_.advance(c.bound - (clock_.now() - started));
        auto result = answer.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), status::STATUS_UNEXPECTED_NETWORK_ERROR);

        // The connection is gone for good: nothing reaches the host any more.
        (void)sim_->clear_faults();
        const auto before = counts();
        auto later = io.start(run_request(session, ContentRequest{HealthRequest{}})).get();
        ASSERT_FALSE(later);
        EXPECT_EQ(later.error(), status::STATUS_UNEXPECTED_NETWORK_ERROR);
        EXPECT_EQ(counts().server_total("file"), before.server_total("file"));
        EXPECT_FALSE(io.start(session->has_connection()).get());
    }
}

TEST_F(SessionRoadTest, HostRefusalsKeepTheConnectionAndOtherFailuresDiscardIt) {
    struct Case {
        const char* name;
        ContentPayload payload;
        bool with_command;
        status::NtStatus status;
        bool kept;
    };
    const Case cases[] = {
        {"missing file", RangeRequest{"/docs/missing.txt", 0, 4}, false, status::STATUS_OBJECT_NAME_NOT_FOUND, true},
        {"QSYS object through a range", RangeRequest{"/QSYS.LIB/DRVLIB.LIB/QRPGLESRC.FILE/HELLO.MBR", 0, 4}, false,
         status::STATUS_NOT_SUPPORTED, true},
        {"buffered read without a command session", BufferedReadRequest{"/docs/a.txt", kNoLimit}, false,
         status::STATUS_INVALID_PARAMETER, true},
        {"missing member", BufferedReadRequest{"/QSYS/DRVLIB/QRPGLESRC/NOPE.rpgle", kNoLimit}, true,
         status::STATUS_OBJECT_NAME_NOT_FOUND, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = c.with_command ? pair_session() : file_session();
        BackgroundIo io;
        auto answer = io.start(run_request(session, ContentRequest{c.payload})).get();
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.status);
        EXPECT_EQ(io.start(session->has_connection()).get(), c.kept);
        EXPECT_TRUE(io.start(submit_request(session, ContentRequest{RangeRequest{"/docs/a.txt", 0, 3}})).get());
    }

    // A reply the client cannot take ends the exchange out of step: discarded.
    auto session = file_session();
    BackgroundIo io;
    ASSERT_TRUE(sim_->set_fault({.name = "close", .server = "file", .request = "open-file", .once = true}));
    auto broken = io.start(run_request(session, ContentRequest{RangeRequest{"/docs/a.txt", 0, 4}})).get();
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), status::STATUS_UNEXPECTED_NETWORK_ERROR);
    EXPECT_FALSE(io.start(session->has_connection()).get());
}

TEST_F(SessionRoadTest, OnlyTheFirstDiscardOfAMountReportsTheLostConnection) {
    std::atomic<int> reports{0};
    auto first = file_session();
    auto second = file_session();
    for (auto& s : {first, second}) s->set_connection_notifier([&] { ++reports; });
    // A session of a mount without a control channel.
    SessionEnvironment quiet;
    quiet.clock = &clock_;
    auto alone = ContentSession::with_file_session(std::move(pair()->files), quiet);

    BackgroundIo io;
    for (auto& s : {first, second}) {
        hang_next("list-attributes");
        auto answer = io.start(run_request(s, ContentRequest{DirectoryRequest{"/docs"}}));
        ASSERT_TRUE(eventually([&] { return clock_.sleepers() == 1; }));
        clock_.advance(kRequestTimeout);
        EXPECT_FALSE(answer.get());
    }
    EXPECT_EQ(reports.load(), 1);
    EXPECT_TRUE(environment_.connection_lost->load());

    // Without a control channel a discard says nothing and leaves the flag alone.
    hang_next("list-attributes");
    auto answer = io.start(run_request(alone, ContentRequest{DirectoryRequest{"/docs"}}));
    ASSERT_TRUE(eventually([&] { return clock_.sleepers() == 1; }));
    clock_.advance(kRequestTimeout);
    EXPECT_FALSE(answer.get());
    EXPECT_FALSE(quiet.connection_lost->load());
}

TEST_F(SessionRoadTest, HealthProbeSkipsABusySessionAndFailsOnceTheConnectionIsGone) {
    auto session = pair_session();
    BackgroundIo io;
    auto before = counts();
    EXPECT_TRUE(io.start(check_health(session)).get());
    EXPECT_EQ(counts().program("QWCRSSTS") - before.program("QWCRSSTS"), 1);

    hang_next("list-attributes");
    auto busy = io.start(run_request(session, ContentRequest{DirectoryRequest{"/docs"}}));
    ASSERT_TRUE(eventually([&] { return clock_.sleepers() == 1; }));
    before = counts();
    EXPECT_TRUE(io.start(check_health(session)).get());
    EXPECT_EQ(counts().program("QWCRSSTS"), before.program("QWCRSSTS"));

    clock_.advance(kRequestTimeout);
    EXPECT_FALSE(busy.get());
    EXPECT_FALSE(io.start(check_health(session)).get());
}

TEST_F(SessionRoadTest, ShutdownFailsTheWaitingAndRefusesTheLate) {
    auto session = file_session();
    BackgroundIo io;
    hang_next("list-attributes");
    std::vector<std::future<Answer>> admitted;
    admitted.push_back(io.start(run_request(session, ContentRequest{DirectoryRequest{"/docs"}})));
    ASSERT_TRUE(eventually([&] { return clock_.sleepers() == 1; }));
    for (std::size_t i = 1; i < kAdmissionPermits; ++i)
        admitted.push_back(io.start(run_request(session, ContentRequest{CloseRequest{"/docs/a.txt", 1}})));
    ASSERT_TRUE(eventually([&] { return session->admitted() == kAdmissionPermits; }));
    auto waiting_close = io.start(run_request(session, ContentRequest{CloseRequest{"/docs/a.txt", 1}}));

    auto shut = io.start(session->shutdown());
    auto failed = waiting_close.get();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), status::STATUS_UNEXPECTED_NETWORK_ERROR);
    auto late = io.start(run_request(session, ContentRequest{RangeRequest{"/docs/a.txt", 0, 1}})).get();
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), status::STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(io.start(session->read_admission().acquire_or_closed()).get());

    // Shutdown waits for the request that holds the connection.
    EXPECT_FALSE(is_ready(shut));
    clock_.advance(kRequestTimeout);
    shut.get();
    for (auto& f : admitted) EXPECT_FALSE(f.get());
}

// A whole file of 64 MiB from a host that sends it slowly: the read goes on
// as long as bytes keep arriving, however long it takes in all; a read whose
// bytes stop coming is given up after the idle budget.
TEST_F(SessionRoadTest, WholeFileReadsAreBoundedByTheTimeWithoutProgress) {
    constexpr std::size_t kSize = 64u * 1024 * 1024;
    {
        std::string content(kSize, 'x');
        for (std::size_t i = 0; i < kSize; i += 4096) content[i] = static_cast<char>('a' + (i / 4096) % 26);
        write_disk("big/whole.bin", content);
    }
    Throttle throttle(48ll * 1024 * 1024);

    auto session = pair_session();
    BackgroundIo io;
    const auto started = clock_.now();
    auto answer = io.start(submit_request(session, ContentRequest{BufferedReadRequest{"/big/whole.bin", kNoLimit}}));
    // Each time the idle watcher sleeps and the transfer has moved on since,
    // let more virtual time pass than any bound of the session.
    int passes = 0;
    while (!is_ready(answer)) {
        if (clock_.sleepers() == 0) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        const auto seen = session->bytes_received();
        if (!eventually([&] { return session->bytes_received() > seen || is_ready(answer); })) break;
        if (is_ready(answer)) break;
        clock_.advance(kTransferIdleTimeout + 1s);
        ++passes;
        ASSERT_TRUE(eventually([&] { return clock_.sleepers() > 0 || is_ready(answer); }));
    }
    ASSERT_TRUE(is_ready(answer)) << "the transfer stopped moving";
    auto bytes = answer.get();
    ASSERT_TRUE(bytes) << status::status_name(bytes.error());
    EXPECT_EQ(bytes->size(), kSize);
    EXPECT_EQ((*bytes)[4096], 'b');
    EXPECT_GT(passes, 0);
    EXPECT_GT(clock_.now() - started, kRequestTimeout);
    EXPECT_TRUE(io.start(session->has_connection()).get());
    EXPECT_FALSE(environment_.connection_lost->load());

    // The same read from a host that stops answering.
    hang_next("read-file");
    auto stalled = io.start(submit_request(session, ContentRequest{BufferedReadRequest{"/docs/a.txt", kNoLimit}}));
    // The replies before the stall (open, attributes) may still be arriving
    // while the first budgets pass and count as progress, so a few budgets
    // may go by; once the host is silent, the next whole budget ends it.
    for (int budget = 0; budget < 10 && !is_ready(stalled); ++budget) {
        ASSERT_TRUE(eventually([&] { return clock_.sleepers() == 1 || is_ready(stalled); }));
        if (is_ready(stalled)) break;
        clock_.advance(kTransferIdleTimeout);
        (void)eventually([&] { return is_ready(stalled) || clock_.sleepers() == 1; });
    }
    ASSERT_TRUE(is_ready(stalled)) << "a read from a silent host was never given up";
    auto gave_up = stalled.get();
    ASSERT_FALSE(gave_up);
    EXPECT_EQ(gave_up.error(), status::STATUS_UNEXPECTED_NETWORK_ERROR);
    EXPECT_FALSE(io.start(session->has_connection()).get());
}

}  // namespace
}  // namespace drive_test
