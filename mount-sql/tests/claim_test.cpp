// The runtime folder's claim and the private checks it rests on: a real
// folder in a private temporary directory, with the socket directory of the
// test's own XDG_RUNTIME_DIR.

#include "mount-sql/src/ipc/windows/private_access.hpp"
#include "mount-sql/src/runtime/lifecycle/claim.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
namespace lc = mount_sql::runtime::lifecycle;
namespace ipc = mount_sql::ipc::windows;

// Tests the private-folder check, the pipe peer check, the runtime folder's claim and its listener
// against real folders and sockets. The fixture builds a fresh root under /tmp and points
// XDG_RUNTIME_DIR into it, so that socket files land there too. The claim tests hold a claim in an
// inner scope: leaving the scope is the release, and what it left on disk is read back afterwards.
// The peer check needs no folder and works on credentials built by hand. Of the tests on the
// shared io_context, only the listener test runs it.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class PrivateTemp : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mount-sql-claim-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        fs::create_directory(root_ / "xdg");
        // Replaces the mode outright, so the folder is 0700 whatever the umask made of it.
        fs::permissions(root_ / "xdg", fs::perms::owner_all, fs::perm_options::replace);
        // The old value is copied into a string before setenv, which may invalidate the pointer
        // that getenv returned.
        if (const char* old = std::getenv("XDG_RUNTIME_DIR")) old_xdg_ = old;
        ::setenv("XDG_RUNTIME_DIR", (root_ / "xdg").c_str(), 1);
    }
    void TearDown() override {
        // A variable that was not set before is removed again, not left behind as an empty string.
        if (old_xdg_) ::setenv("XDG_RUNTIME_DIR", old_xdg_->c_str(), 1);
        else ::unsetenv("XDG_RUNTIME_DIR");
        fs::remove_all(root_);
    }
    // Maps success to the empty string, so one EXPECT_EQ can check either outcome and prints the
    // message when they differ.
    static std::string error_of(const base::Result<void>& r) { return r ? "" : r.error()->display(); }

    fs::path root_;
    // Empty when XDG_RUNTIME_DIR was not set before the test.
    std::optional<std::string> old_xdg_;
    // Claims and listeners made on its executor are locals of the test bodies, so they are gone
    // before the fixture destroys it.
    boost::asio::io_context io_;
};

TEST_F(PrivateTemp, PrivateFolderChecks) {
    // Created with its parents; only the last folder is made private.
    const fs::path made = root_ / "a" / "b" / "runtime";
    EXPECT_EQ(error_of(ipc::check_private_dir(made, true)), "");
    // The mask keeps the set-id and sticky bits as well, so equality means exactly 0700.
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all);
    // A name written with trailing slashes is the same folder: made private,
    // not made with its parents' mode and then refused.
    const fs::path slashed = root_ / "c" / "runtime";
    EXPECT_EQ(error_of(ipc::check_private_dir(slashed.string() + "//", true)), "");
    EXPECT_EQ(fs::status(slashed).permissions() & fs::perms::all, fs::perms::owner_all);
    // Without creation a missing folder is the system's error.
    EXPECT_NE(error_of(ipc::check_private_dir(root_ / "missing", false)).find("os error"), std::string::npos);
    EXPECT_FALSE(fs::exists(root_ / "missing"));

    fs::create_directory(root_ / "open");
    // Mode 0750: one group bit is enough to make the folder not private.
    fs::permissions(root_ / "open", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                    fs::perm_options::replace);
    // The link leads to a folder that passes the check by itself, so a refusal can only be about
    // the link.
    fs::create_directory_symlink(made, root_ / "link");
    std::ofstream(root_ / "file") << "x";
    const struct {
        const char* name;
        bool create;
        const char* error;
    } cases[] = {
        {"open", true, "Runtime directory permits another identity"},  // existing folders are never changed
        {"link", true, "Expected private runtime directory"},
        {"link/", true, "Expected private runtime directory"},  // the slash does not follow the link
        {"file", false, "Expected private runtime directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(ipc::check_private_dir(root_ / c.name, c.create)), c.error);
    }
    // This folder was checked with create set; its group bit still being there shows that it was
    // refused and not tightened.
    EXPECT_NE(fs::status(root_ / "open").permissions() & fs::perms::group_read, fs::perms::none);
}

TEST_F(PrivateTemp, AnAccessEntryForAnotherUserIsRefused) {
    const fs::path dir = root_ / "acl";
    ASSERT_TRUE(ipc::check_private_dir(dir, true));
    // user::rwx, user:<other>:rwx, group::---, mask::---, other::--- keeps
    // the mode at 0700 while naming another user.
    const std::uint32_t other = ::geteuid() + 4242;
    // The length is given because the literal holds zero bytes: without it the string would end
    // after the first byte.
    std::string acl = std::string("\x02\x00\x00\x00", 4);
    // Appends one entry of 8 bytes: tag (2), permissions (2) and id (4), in the machine's byte
    // order. With the 4 bytes in front, the five entries make a value of 44 bytes.
    const auto entry = [&](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
        char b[8];
        std::memcpy(b, &tag, 2);
        std::memcpy(b + 2, &perm, 2);
        std::memcpy(b + 4, &id, 4);
        acl.append(b, 8);
    };
    entry(0x01, 7, 0xFFFFFFFF);
    entry(0x02, 7, other);
    entry(0x04, 0, 0xFFFFFFFF);
    // With an access list present, the group bits of the mode show the mask. An empty mask
    // therefore gives 0700 even though the other user's entry says 7.
    entry(0x10, 0, 0xFFFFFFFF);
    entry(0x20, 0, 0xFFFFFFFF);
    // Some file systems keep no access lists; the case cannot be set up there, so it is skipped
    // and not failed.
    if (::setxattr(dir.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
        GTEST_SKIP() << "access lists not supported here: " << std::strerror(errno);
    // Establishes that the mode alone looks private, so the refusal below has to come from reading
    // the access list.
    ASSERT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(error_of(ipc::check_private_dir(dir, true)), "Runtime directory permits another identity");
}

TEST(PipePeer, IdentityChecks) {
    // The check is given no user id of its own, so the peers are built around this process's
    // effective one.
    const uid_t me = ::geteuid();
    const struct {
        const char* name;
        platform::local_pipe::PeerCredentials peer;
        // Without a value the process id is not compared; only the user counts.
        std::optional<pid_t> expected;
        const char* error;
    } cases[] = {
        {"same user, no pid expected", {.pid = 10, .uid = me}, std::nullopt, ""},
        {"same user, expected pid", {.pid = 10, .uid = me}, 10, ""},
        {"other pid of the same user", {.pid = 11, .uid = me}, 10, "Pipe process identity mismatch"},
        {"other user", {.pid = 10, .uid = me + 1}, std::nullopt, "Pipe peer belongs to another user"},
        {"other pid is told first", {.pid = 11, .uid = me + 1}, 10, "Pipe process identity mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = ipc::verify_pipe_peer(c.peer, c.expected);
        EXPECT_EQ(r ? "" : r.error()->display(), c.error);
    }
}

TEST_F(PrivateTemp, ClaimPublishesAndReleaseWithdraws) {
    // None of the parents exist yet, so the claim has to create the whole chain.
    const fs::path folder = root_ / "data" / "Quovanta" / "MountSql";
    // Lives outside the scope, since it is compared with the next claim's descriptor after this
    // claim is gone.
    std::string first_json;
    {
        auto claim = lc::claim_runtime_dir(io_.get_executor(), folder);
        ASSERT_TRUE(claim) << claim.error()->display();
        EXPECT_TRUE(fs::is_regular_file(folder / "broker.lock"));
        first_json = slurp(folder / "broker.json");
        auto read = lc::read_descriptor(first_json);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->instanceId, (*claim)->instance().hyphenated());
        // The claim is made in this process, so the descriptor names the test program itself.
        EXPECT_EQ(read->processId, static_cast<std::uint32_t>(::getpid()));
        EXPECT_EQ(read->endpoint, lc::broker_endpoint((*claim)->instance()).value());
        EXPECT_TRUE(fs::exists(read->endpoint));  // the listener is bound before broker.json appears
        for (const auto& e : fs::directory_iterator(folder)) EXPECT_NE(e.path().extension(), ".tmp");

        // A second broker on the same folder is refused and changes nothing.
        auto second = lc::claim_runtime_dir(io_.get_executor(), folder);
        // Both claims come from one process. A lock owned by the process as a whole, as classic
        // fcntl record locks are, would not be enough to refuse the second.
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error()->display(), "cannot use the runtime folder " + folder.string() +
                                                 ": A broker already owns this runtime directory (it holds " +
                                                 (folder / "broker.lock").string() + ")");
        EXPECT_EQ(slurp(folder / "broker.json"), first_json);
    }
    // The end of the scope destroyed the claim, and with it the published descriptor.
    EXPECT_FALSE(fs::exists(folder / "broker.json"));
    // The lock was freed: a new claim succeeds with a new instance.
    auto again = lc::claim_runtime_dir(io_.get_executor(), folder);
    ASSERT_TRUE(again);
    EXPECT_NE(slurp(folder / "broker.json"), first_json);
}

TEST_F(PrivateTemp, WithdrawalKeepsWhatIsNotItsOwn) {
    const fs::path folder = root_ / "rt";
    const struct {
        const char* name;
        std::string replacement;  // broker.json written while the claim is held
    } cases[] = {
        {"a newer broker's descriptor",
         "{\"version\":1,\"instanceId\":\"00112233-4455-4677-8899-aabbccddeeff\",\"processId\":1,\"endpoint\":\"e\"}"},
        {"an invalid descriptor", "{\"version\":1}"},
    };
    // The cases share one folder on purpose: the second claim starts with the first case's foreign
    // descriptor still in place and must succeed over it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto claim = lc::claim_runtime_dir(io_.get_executor(), folder);
            ASSERT_TRUE(claim) << claim.error()->display();
            // The temporary stream is flushed and closed at the end of this statement, so the
            // replacement is on disk before the claim is released.
            std::ofstream(folder / "broker.json", std::ios::trunc) << c.replacement;
        }
        EXPECT_EQ(slurp(folder / "broker.json"), c.replacement);
    }
    // A stale descriptor is replaced by the next claim.
    auto claim = lc::claim_runtime_dir(io_.get_executor(), folder);
    ASSERT_TRUE(claim);
    EXPECT_EQ(lc::read_descriptor(slurp(folder / "broker.json"))->instanceId, (*claim)->instance().hyphenated());
}

TEST_F(PrivateTemp, LinksAndFoldersInPlaceOfFilesFailTheClaim) {
    const struct {
        const char* name;
        // A plain function pointer suffices because the lambdas below capture nothing; the root is
        // passed for link targets that lie outside the folder.
        void (*prepare)(const fs::path& folder, const fs::path& root);
    } cases[] = {
        {"folder named broker.json", [](const fs::path& f, const fs::path&) { fs::create_directory(f / "broker.json"); }},
        {"link named broker.lock",
         [](const fs::path& f, const fs::path& r) {
             // The target is a regular file, so a claim that followed the link would find nothing
             // wrong with it.
             std::ofstream(r / "target") << "";
             fs::create_symlink(r / "target", f / "broker.lock");
         }},
        {"link named broker.json",
         [](const fs::path& f, const fs::path& r) {
             std::ofstream(r / "target2") << "{}";
             fs::create_symlink(r / "target2", f / "broker.json");
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case (f0, f1, f2), because what one case plants would make the
        // next fail for the wrong reason.
        const fs::path folder = root_ / ("f" + std::to_string(n++));
        // The claim could create the folder itself, but the obstacle must be inside it beforehand.
        ASSERT_TRUE(ipc::check_private_dir(folder, true));
        c.prepare(folder, root_);
        auto claim = lc::claim_runtime_dir(io_.get_executor(), folder);
        ASSERT_FALSE(claim);
        EXPECT_EQ(claim.error()->display(),
                  "cannot use the runtime folder " + folder.string() + ": Expected a regular local file");
    }
}

TEST_F(PrivateTemp, ListenerClosesClientsOfAnotherUserUnanswered) {
    const std::string dir = (root_ / "xdg").string();
    // The listener admits only a user id this test does not run as.
    auto listener = lc::bind_listener(io_.get_executor(), dir, "\\\\.\\pipe\\Quovanta.MountSql.test", ::geteuid() + 1);
    ASSERT_TRUE(listener) << listener.error()->display();
    bool accepted = false;
    boost::asio::co_spawn(
        io_,
        [&]() -> boost::asio::awaitable<void> {
            auto client = co_await lc::listen_pipe(*listener);
            accepted = client.has_value();
        },
        boost::asio::detached);
    std::string got;
    boost::system::error_code read_error;
    boost::asio::co_spawn(
        io_,
        [&]() -> boost::asio::awaitable<void> {
            platform::local_pipe::Socket s(io_);
            co_await s.async_connect(listener->pipe->socket_path(), boost::asio::use_awaitable);
            char buf[16];
            // The end of the stream goes into read_error instead of being thrown, so the lines
            // after the read still run.
            const std::size_t n = co_await s.async_read_some(
                boost::asio::buffer(buf), boost::asio::redirect_error(boost::asio::use_awaitable, read_error));
            got.assign(buf, n);
            // Closing the listener ends a listen_pipe that is still waiting for a client, so
            // io_.run() can return.
            listener->pipe->close();
        },
        boost::asio::detached);
    io_.run();
    EXPECT_FALSE(accepted);
    EXPECT_EQ(got, "");
    // An orderly close: the client sees the end of the stream without a byte, not a reset.
    EXPECT_EQ(read_error, boost::asio::error::eof);
    // Uses an io_context of its own, since io_ has run out of work and would need a restart before
    // it ran anything again.
    auto closed = [&] {
        // Starts as an error with another text, so a coroutine that never ran cannot pass for a
        // closed listener.
        base::Result<platform::local_pipe::Socket> r = std::unexpected(base::text_error("not run"));
        boost::asio::io_context io;
        lc::PipeListener none;
        boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> { r = co_await lc::listen_pipe(none); },
                              boost::asio::detached);
        io.run();
        return r;
    }();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error()->display(), "Listener closed");
}

}  // namespace
