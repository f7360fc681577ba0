#include "platform/src/local_pipe/local_pipe.hpp"

#include "base/async/task.hpp"
#include "base/log/log.hpp"
#include "base/testing/client_burst.hpp"
#include "base/testing/regex.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <set>

namespace lp = platform::local_pipe;
namespace asio = boost::asio;

namespace {

// A private directory for one test, removed at its end.
class PrivateDir {
public:
    PrivateDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "lp-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~PrivateDir() { std::filesystem::remove_all(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Runs an awaitable to its end on `io`.
template <class T>
T run(asio::io_context& io, base::async::Awaitable<T> body) {
    // A completion handler rather than use_future: clang rejects use_future's
    // executor for a result of an expected holding a socket.
    std::exception_ptr failure;
    std::optional<T> result;
    asio::co_spawn(io, base::async::detail::carry(std::move(body)), [&](std::exception_ptr e, auto value) {
        failure = e;
        if (!e) result.emplace(std::move(*value));
    });
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

// A raw client socket on a path.
int raw_connect(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

const std::string kLspPipe = "\\\\.\\pipe\\VODUZO.SqlLsp.0000ABCD.0123456789ABCDEF0123456789ABCDEF."
                             "FEDCBA9876543210FEDCBA9876543210.00112233445566778899AABBCCDDEEFF";

}  // namespace

TEST(LocalPipeNames, NameToPathRule) {
    const std::string sql = "\\\\.\\pipe\\VODUZO.Sql.0000ABCD.0123456789ABCDEF0123456789ABCDEF";
    ASSERT_EQ(kLspPipe.size() - lp::kPipePrefix.size(), 121u);
    struct Case {
        std::string dir;
        std::string pipe;
        std::string expect;  // a regex of the path; empty: refused
    };
    const std::string dir60(60, 'd');
    const std::vector<Case> cases = {
        {"/run/user/1000/voduzo", sql, "/run/user/1000/voduzo/VODUZO\\.Sql\\.0000ABCD\\.0123456789ABCDEF0123456789ABCDEF"},
        {"/run/user/1000/voduzo/", sql, "/run/user/1000/voduzo/VODUZO\\.Sql\\..*"},
        {"/run/user/1000/voduzo", kLspPipe, "/run/user/1000/voduzo/VODUZO\\.SqlLsp\\.[0-9a-f]{32}"},
        // Characters a file name should not carry take the hashed form too.
        {"/r", "\\\\.\\pipe\\a/b", "/r/a_b\\.[0-9a-f]{32}"},
        {"/r", "\\\\.\\pipe\\..", "/r/\\.\\.[0-9a-f]{32}"},
        // The longest directory the short form still fits in, and one more byte.
        {"/" + std::string(106 - 47, 'd'), kLspPipe, "/d+/VODUZO\\.SqlLsp\\.[0-9a-f]{32}"},
        {"/" + std::string(107 - 47, 'd'), kLspPipe, ""},
    };
    for (const auto& c : cases) {
        auto path = lp::socket_path_for_pipe(c.dir, c.pipe);
        if (c.expect.empty()) {
            ASSERT_FALSE(path) << c.dir;
            EXPECT_NE(path.error()->display().find("too long for socket paths"), std::string::npos);
            EXPECT_EQ(base::find_io_error(*path.error())->kind(), base::IoErrorKind::InvalidInput);
            continue;
        }
        ASSERT_TRUE(path) << c.dir << " " << path.error()->display();
        EXPECT_TRUE(base::testing::regex_matches(*path, c.expect)) << *path;
        EXPECT_LE(path->size(), lp::kMaxSocketPath);
    }
    // The hash is the SHA-256 of the whole name: a fixed vector, so that
    // clients in other languages can check their own mapping against it.
    auto fixed = lp::socket_path_for_pipe("/r", "\\\\.\\pipe\\x/y");
    ASSERT_TRUE(fixed);
    // sha256("\\.\pipe\x/y") computed independently (Python hashlib).
    EXPECT_EQ(*fixed, "/r/x_y.a6d9b0c21758b83a43ef37f2a2d13af3");
}

TEST(LocalPipeNames, RandomIdsAre32UpperHexDigits) {
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        auto id = lp::random_id();
        ASSERT_TRUE(id);
        EXPECT_TRUE(base::testing::regex_matches(*id, "[0-9A-F]{32}")) << *id;
        seen.insert(*id);
    }
    EXPECT_EQ(seen.size(), 8u);
}

TEST(LocalPipeDirectory, CreatedPrivateAndCheckedOnReuse) {
    PrivateDir root;
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved = old ? old : "";
    ::setenv("XDG_RUNTIME_DIR", root.path().c_str(), 1);
    const std::string expected = root.path() + "/voduzo";
    auto dir = lp::runtime_directory();
    ASSERT_TRUE(dir) << dir.error()->display();
    EXPECT_EQ(*dir, expected);
    struct stat st {};
    ASSERT_EQ(::lstat(expected.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Opened up to others: refused.
    ::chmod(expected.c_str(), 0755);
    auto open = lp::runtime_directory();
    ASSERT_FALSE(open);
    EXPECT_NE(open.error()->display().find("open to other users"), std::string::npos);
    // A symbolic link in its place: refused, also when it leads to a private directory.
    std::filesystem::remove(expected);
    const std::string elsewhere = root.path() + "/elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    std::filesystem::create_directory_symlink(elsewhere, expected);
    auto linked = lp::runtime_directory();
    ASSERT_FALSE(linked);
    EXPECT_NE(linked.error()->display().find("symbolic link"), std::string::npos);
    std::filesystem::remove(expected);
    // A file in its place: refused.
    { std::FILE* f = std::fopen(expected.c_str(), "w"); std::fclose(f); }
    EXPECT_FALSE(lp::runtime_directory());
    if (old) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(LocalPipeListener, FirstInstanceRuleModeAndRemoval) {
    PrivateDir dir;
    asio::io_context io;
    const std::string pipe = "\\\\.\\pipe\\VODUZO.Sql.0000ABCD.X";
    auto first = lp::PipeListener::bind_in(io.get_executor(), dir.path(), pipe);
    ASSERT_TRUE(first) << first.error()->display();
    const std::string path = (*first)->socket_path();
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A live server holds the name.
    auto second = lp::PipeListener::bind_in(io.get_executor(), dir.path(), pipe);
    ASSERT_FALSE(second);
    EXPECT_EQ(base::find_io_error(*second.error())->kind(), base::IoErrorKind::AlreadyExists);
    EXPECT_NE(second.error()->display().find("already served"), std::string::npos);
    // Closing removes the file; a client then finds nothing.
    (*first)->close();
    EXPECT_NE(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(raw_connect(path), -1);

    // A leftover socket file (its server died without removing it) is replaced.
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);  // bound, never listened: connect is refused
    }
    auto replaced = lp::PipeListener::bind_in(io.get_executor(), dir.path(), pipe);
    ASSERT_TRUE(replaced) << replaced.error()->display();
    int client = raw_connect(path);
    EXPECT_GE(client, 0);
    if (client >= 0) ::close(client);
    replaced->reset();

    // Something that is not a socket is never removed.
    { std::FILE* f = std::fopen(path.c_str(), "w"); std::fclose(f); }
    auto refused = lp::PipeListener::bind_in(io.get_executor(), dir.path(), pipe);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

TEST(LocalPipeListener, PeersFailingTheCheckAreClosedUnheard) {
    PrivateDir dir;
    asio::io_context io;
    const std::string pipe = "\\\\.\\pipe\\VODUZO.Sql.0000ABCD.Y";
    // The first peer is "another user"; the second passes.
    int calls = 0;
    std::vector<lp::PeerCredentials> seen;
    auto listener = lp::PipeListener::bind_in(io.get_executor(), dir.path(), pipe, [&](const lp::PeerCredentials& p) {
        seen.push_back(p);
        return ++calls > 1;
    });
    ASSERT_TRUE(listener);
    const std::string path = (*listener)->socket_path();
    int stranger = raw_connect(path);
    int friendly = raw_connect(path);
    ASSERT_GE(stranger, 0);
    ASSERT_GE(friendly, 0);
    ASSERT_EQ(::write(friendly, "hi\n", 3), 3);
    auto accepted = run(io, (*listener)->accept());
    ASSERT_TRUE(accepted) << accepted.error()->display();
    // The accepted one is the second client: its bytes arrive.
    char buffer[3];
    auto [ec, n] = run(io, [&]() -> base::async::Awaitable<std::tuple<boost::system::error_code, std::size_t>> {
        co_return co_await asio::async_read(*accepted, asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    }());
    EXPECT_FALSE(ec);
    EXPECT_EQ(std::string(buffer, n), "hi\n");
    // The refused one was closed without a byte.
    char byte;
    EXPECT_EQ(::read(stranger, &byte, 1), 0);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].uid, ::geteuid());
    EXPECT_EQ(seen[0].pid, ::getpid());
    ::close(stranger);
    ::close(friendly);
}

TEST(LocalPipeListener, AViewOnAnotherEventLoopSharesTheSocketAndItsCheck) {
    PrivateDir dir;
    asio::io_context io;
    asio::io_context other;
    const std::string pipe = "\\\\.\\pipe\\VODUZO.Sql.0000ABCD.Z";
    int checks = 0;
    auto first = lp::PipeListener::bind_in(io.get_executor(), dir.path(), pipe, [&](const lp::PeerCredentials&) {
        return ++checks > 0;
    });
    ASSERT_TRUE(first);
    const std::string path = (*first)->socket_path();
    auto view = (*first)->also_on(other.get_executor());
    ASSERT_TRUE(view) << view.error()->display();
    EXPECT_EQ((*view)->socket_path(), path);
    // Either takes the next client, each passing it through the check.
    const int one = raw_connect(path);
    ASSERT_GE(one, 0);
    auto by_view = run(other, (*view)->accept());
    ASSERT_TRUE(by_view) << by_view.error()->display();
    EXPECT_EQ(checks, 1);
    // The view's end leaves the pipe served and its file in place.
    view->reset();
    const int two = raw_connect(path);
    ASSERT_GE(two, 0);
    auto by_first = run(io, (*first)->accept());
    ASSERT_TRUE(by_first) << by_first.error()->display();
    EXPECT_EQ(checks, 2);
    (*first)->close();
    struct stat st {};
    EXPECT_NE(::lstat(path.c_str(), &st), 0);
    ::close(one);
    ::close(two);
}

// Taking a client without waiting: none at once when no client waits, a
// client failing the check closed unheard and the next one taken, its socket
// on the loop asked for, and none again once the queue is empty.
TEST(LocalPipeListener, AcceptNowTakesAWaitingClientOrNoneWithoutWaiting) {
    PrivateDir dir;
    asio::io_context io;
    asio::io_context other;
    const std::string pipe = "\\\\.\\pipe\\VODUZO.Sql.0000ABCD.W";
    int checks = 0;
    auto listener = lp::PipeListener::bind_in(io.get_executor(), dir.path(), pipe, [&](const lp::PeerCredentials&) {
        return ++checks > 1;
    });
    ASSERT_TRUE(listener);
    const std::string path = (*listener)->socket_path();
    auto none = (*listener)->accept_now(other.get_executor());
    ASSERT_TRUE(none) << none.error()->display();
    EXPECT_FALSE(*none);
    const int stranger = raw_connect(path);
    const int friendly = raw_connect(path);
    ASSERT_GE(stranger, 0);
    ASSERT_GE(friendly, 0);
    ASSERT_EQ(::write(friendly, "hi\n", 3), 3);
    auto taken = (*listener)->accept_now(other.get_executor());
    ASSERT_TRUE(taken) << taken.error()->display();
    ASSERT_TRUE(*taken);
    EXPECT_EQ(checks, 2);
    EXPECT_TRUE((*taken)->get_executor() == other.get_executor());
    char buffer[3];
    boost::system::error_code ec;
    const std::size_t n = asio::read(**taken, asio::buffer(buffer), ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(std::string(buffer, n), "hi\n");
    char byte;
    EXPECT_EQ(::read(stranger, &byte, 1), 0);
    auto after = (*listener)->accept_now(other.get_executor());
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after);
    ::close(stranger);
    ::close(friendly);
}

// A thousand clients at once against a server that runs out of descriptors
// after a few dozen: the accept loop pauses (the pace doubling on the
// injected clock) instead of ending, a client taken before the burst is
// served throughout, and once descriptors are free again every client of the
// burst is taken.
TEST(LocalPipeListener, ABurstBeyondTheDescriptorLimitPausesTheAcceptLoopAndNeverEndsIt) {
    constexpr std::size_t kBurst = 1000;
    PrivateDir dir;
    asio::io_context io;
    base::async::ManualClock clock;
    base::log::Capture log;
    const std::string pipe = "\\\\.\\pipe\\VODUZO.Sql.0000ABCD.B";
    auto listener = lp::PipeListener::bind_in(io.get_executor(), dir.path(), pipe);
    ASSERT_TRUE(listener);
    (*listener)->set_accept_pace({.first = std::chrono::milliseconds(50), .max = std::chrono::seconds(1), .clock = &clock});
    const int session = raw_connect((*listener)->socket_path());
    ASSERT_GE(session, 0);
    auto kept = run(io, (*listener)->accept());
    ASSERT_TRUE(kept);

    base::testing::ClientBurst burst((*listener)->socket_path(), kBurst);
    ASSERT_EQ(burst.connected(), kBurst);
    std::vector<lp::Socket> taken;
    std::optional<base::Result<void>> ended;
    auto accepting = [&]() -> base::async::Awaitable<void> {
        while (taken.size() < kBurst) {
            auto client = co_await (*listener)->accept();
            if (!client) {
                ended = std::unexpected(client.error());
                co_return;
            }
            taken.push_back(std::move(*client));
        }
        ended = base::Result<void>();
    };
    asio::co_spawn(io, accepting(), asio::detached);
    const auto settle = [&] {
        io.restart();
        for (int i = 0; i < 1000 && io.poll() > 0;) ++i;
    };
    {
        base::testing::LoweredOpenFileLimit lowered(32);
        ASSERT_TRUE(lowered.lowered());
        settle();
        EXPECT_LT(taken.size(), std::size_t{40});
        EXPECT_EQ(clock.sleepers(), 1u) << "paused after running out of descriptors";
        // Still short of descriptors: each try pauses again, twice as long.
        for (auto pause : {50, 100, 200}) {
            clock.advance(std::chrono::milliseconds(pause));
            settle();
            EXPECT_EQ(clock.sleepers(), 1u);
        }
        EXPECT_FALSE(ended);
        // The session taken before the burst is served meanwhile.
        ASSERT_EQ(::write(session, "ping", 4), 4);
        char bytes[4];
        boost::system::error_code ec;
        EXPECT_EQ(asio::read(*kept, asio::buffer(bytes), ec), 4u);
        EXPECT_EQ(std::string(bytes, 4), "ping");
    }
    // Descriptors to spare again: the next try takes the whole burst.
    clock.advance(std::chrono::milliseconds(400));
    settle();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(*ended);
    EXPECT_EQ(taken.size(), kBurst);
    EXPECT_TRUE(base::testing::regex_finds(log.text(), "pipe accept failed; retrying.*Too many open files"))
        << log.text();
    taken.clear();
    burst.end();
    ::close(session);
}

TEST(LocalPipeListener, AcceptFailuresBySystemError) {
    struct Case {
        int code;
        lp::AcceptFailure expected;
    };
    for (const auto& c : std::vector<Case>{{EMFILE, lp::AcceptFailure::Passing},
                                           {ENFILE, lp::AcceptFailure::Passing},
                                           {ENOBUFS, lp::AcceptFailure::Passing},
                                           {ENOMEM, lp::AcceptFailure::Passing},
                                           {ECONNABORTED, lp::AcceptFailure::Again},
                                           {EPROTO, lp::AcceptFailure::Again},
                                           {EINTR, lp::AcceptFailure::Again},
                                           {EBADF, lp::AcceptFailure::Lasting},
                                           {EINVAL, lp::AcceptFailure::Lasting}}) {
        SCOPED_TRACE(std::strerror(c.code));
        EXPECT_EQ(lp::classify_accept_failure(c.code), c.expected);
    }
}

// A listener in a private folder whose pauses after failed accepts (50 ms
// doubling up to 1 s) run on a manual clock.
struct PacedListener {
    explicit PacedListener(std::string_view name) {
        if (auto bound = lp::PipeListener::bind_in(io.get_executor(), dir.path(), name)) {
            listener = std::move(*bound);
            listener->set_accept_pace(
                {.first = std::chrono::milliseconds(50), .max = std::chrono::seconds(1), .clock = &clock});
        }
    }
    PrivateDir dir;
    asio::io_context io;
    base::async::ManualClock clock;
    std::unique_ptr<lp::PipeListener> listener;
};

// Out of descriptors in a burst, each accept fails once before its client
// comes: the pauses grow from one accept to the next (a client taken between
// two failures does not start them again), and start again from the first
// once the longest pause has passed without a failure.
TEST(LocalPipeListener, PausesGrowAcrossAcceptsWhileFailuresGoOn) {
    PacedListener paced("\\\\.\\pipe\\VODUZO.Sql.0000ABCD.G");
    ASSERT_TRUE(paced.listener);
    auto& io = paced.io;
    auto& clock = paced.clock;
    auto& listener = paced.listener;
    bool fail_next = true;
    listener->set_accept_fault([&] { return std::exchange(fail_next, !fail_next) ? EMFILE : 0; });
    std::vector<int> clients;
    // The pause the accept waited out before its client.
    const auto accepted_after = [&](std::chrono::milliseconds pause) {
        fail_next = true;
        clients.push_back(raw_connect(listener->socket_path()));
        std::optional<base::Result<lp::Socket>> got;
        asio::co_spawn(io, [&]() -> base::async::Awaitable<void> { got = co_await listener->accept(); },
                       asio::detached);
        io.restart();
        io.poll();
        EXPECT_EQ(clock.sleepers(), 1u);
        clock.advance(pause - std::chrono::milliseconds(1));
        io.restart();
        io.poll();
        const bool early = got.has_value();
        clock.advance(std::chrono::milliseconds(1));
        io.restart();
        io.poll();
        return !early && got && *got;
    };
    using std::chrono::milliseconds;
    EXPECT_TRUE(accepted_after(milliseconds(50)));
    EXPECT_TRUE(accepted_after(milliseconds(100)));
    EXPECT_TRUE(accepted_after(milliseconds(200)));
    EXPECT_TRUE(accepted_after(milliseconds(400)));
    // A longest pause without a failure ends the spell.
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(accepted_after(milliseconds(50)));
    EXPECT_TRUE(accepted_after(milliseconds(100)));
    for (const int c : clients)
        if (c >= 0) ::close(c);
}

// A stand-in failure is met as the system's: paused and tried again; a
// listener closed during the pause ends the wait as a closed one does.
TEST(LocalPipeListener, ClosingDuringAPauseEndsTheAcceptLoop) {
    PacedListener paced("\\\\.\\pipe\\VODUZO.Sql.0000ABCD.C");
    ASSERT_TRUE(paced.listener);
    auto& io = paced.io;
    auto& clock = paced.clock;
    auto& listener = paced.listener;
    int tries = 0;
    listener->set_accept_fault([&] { return ++tries <= 2 ? EMFILE : 0; });
    const int client = raw_connect(listener->socket_path());
    ASSERT_GE(client, 0);
    // Two failed tries, then the client.
    std::optional<base::Result<lp::Socket>> got;
    asio::co_spawn(io, [&]() -> base::async::Awaitable<void> { got = co_await listener->accept(); }, asio::detached);
    io.poll();
    EXPECT_EQ(clock.sleepers(), 1u);
    clock.advance(std::chrono::milliseconds(50));
    io.poll();
    clock.advance(std::chrono::milliseconds(100));
    io.restart();
    io.poll();
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got);
    EXPECT_EQ(tries, 3);
    // Failing for good: closed during its pause, the wait ends aborted.
    tries = -1000;
    bool aborted = false;
    asio::co_spawn(io, [&]() -> base::async::Awaitable<void> {
        try {
            (void)co_await listener->accept();
        } catch (const boost::system::system_error& e) {
            aborted = e.code() == asio::error::operation_aborted;
        }
    }, asio::detached);
    const int second = raw_connect(listener->socket_path());
    io.restart();
    io.poll();
    EXPECT_EQ(clock.sleepers(), 1u);
    listener->close();
    clock.advance(std::chrono::seconds(1));
    io.restart();
    io.poll();
    EXPECT_TRUE(aborted);
    ::close(client);
    if (second >= 0) ::close(second);
}
