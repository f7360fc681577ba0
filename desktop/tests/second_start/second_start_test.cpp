// Second starts as a user makes them: the probe program started twice with
// a private runtime folder, the second handing its arguments and folder to
// the first; a first start that died (its socket left behind); a socket that
// another user serves; the command a user starts, which hands over itself
// or becomes the desktop program beside it.

#include "desktop/src/deep_link/second_start.hpp"
#include "desktop/tests/program.hpp"

#include "base/testing/build_path.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using quovanta_test::Program;

std::string shell_quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

class SecondStart : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/qv-second-start-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root_ = dir;
        fs::create_directories(root_ / "runtime");
        fs::permissions(root_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        fs::create_directories(root_ / "work folder");
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // The probe (or `program`) started in `folder` with `args`.
    std::unique_ptr<Program> start(const std::vector<std::string>& args, const fs::path& folder,
                                   const std::string& program = {}) {
        std::string command =
            "cd " + shell_quoted(folder.string()) + " && exec " + shell_quoted(program.empty() ? probe_ : program);
        for (const auto& arg : args) command += " " + shell_quoted(arg);
        return std::make_unique<Program>(
            "/bin/sh", std::vector<std::string>{"-c", command},
            std::vector<std::pair<std::string, std::string>>{{"XDG_RUNTIME_DIR", (root_ / "runtime").string()}});
    }
    fs::path socket_path() const { return root_ / "runtime/voduzo/com.quovanta.desktop"; }

    fs::path root_;
    std::string probe_ = fs::absolute(base::testing::build_path(SECOND_START_PROBE)).string();
};

struct HandoverCase {
    std::vector<std::string> args;
    std::string link;  // the link dispatched, as JSON ("null": none)
    bool present;
};

TEST_F(SecondStart, ArgumentsAndFolderReachTheRunningInstance) {
    auto first = start({}, root_);
    ASSERT_EQ(first->line(), "first") << first->errors();
    const std::vector<HandoverCase> cases = {
        {{}, "null", true},
        {{"quovanta://mount-import/?file=%2Ftmp%2Fa.savfx"},
         R"("quovanta://mount-import/?file=%2Ftmp%2Fa.savfx")",
         false},
        {{"quovanta://mount-copy/lib/obj"}, R"("quovanta://mount-copy/lib/obj")", false},
        {{"quovanta://mount-command/run?x=1"}, R"("quovanta://mount-command/run?x=1")", true},
        {{"quovanta://mount-native-copy/a"}, R"("quovanta://mount-native-copy/a")", true},
        // Two arguments: nothing dispatched; the only link of the scheme is a mount link.
        {{"quovanta://mount-import/x", "--extra"}, "null", false},
        // The scheme and kind in any letter case, the link as it was given
        // (as a first start reads it).
        {{"QUOVANTA://mount-import/x"}, R"("QUOVANTA://mount-import/x")", false},
        {{"https://example.com/"}, "null", true},
        {{"quovanta://server.example:8443/with space \"quote\""},
         R"("quovanta://server.example:8443/with space \"quote\"")",
         true},
    };
    for (const auto& c : cases) {
        auto second = start(c.args, root_ / "work folder");
        EXPECT_EQ(second->line(), "handed-over") << second->errors();
        EXPECT_EQ(second->exit_code(), 0);
        std::vector<std::string> args{probe_};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string want = quovanta_lib::second_start::encode_handover({args, (root_ / "work folder").string()});
        want.pop_back();
        want += ",\"link\":" + c.link + ",\"present\":" + (c.present ? "true" : "false") + "}";
        EXPECT_EQ(first->line(), want);
    }
}

// An instance that ends leaves neither its socket nor its lock file in the
// runtime folder, and the next start is a first one again.
TEST_F(SecondStart, AnInstanceThatEndsTakesItsSocketAndLockAlong) {
    for (int round = 0; round < 2; ++round) {
        auto first = start({}, root_);
        ASSERT_EQ(first->line(), "first") << first->errors();
        EXPECT_TRUE(fs::exists(socket_path()));
        first->close_input();
        EXPECT_EQ(first->line(), "ended") << first->errors();
        EXPECT_EQ(first->exit_code(), 0);
        EXPECT_FALSE(fs::exists(socket_path())) << round;
        EXPECT_FALSE(fs::exists(socket_path().string() + ".lock")) << round;
    }
}

TEST_F(SecondStart, AFirstInstanceThatDiedLeavesItsSocketToTheNext) {
    auto first = start({}, root_);
    ASSERT_EQ(first->line(), "first") << first->errors();
    ::kill(first->pid(), SIGKILL);
    EXPECT_EQ(first->exit_code(), 128 + SIGKILL);
    ASSERT_TRUE(fs::is_socket(socket_path()));

    auto next = start({"quovanta://mount-copy/a"}, root_);
    ASSERT_EQ(next->line(), "first") << next->errors();
    auto second = start({}, root_);
    EXPECT_EQ(second->line(), "handed-over") << second->errors();
    EXPECT_NE(next->line()->find("\"present\":true"), std::string::npos);
}

// The command a user starts, beside a stand-in for the desktop program that
// prints the arguments it was started with: a second start is handed over
// by the command alone (the running instance gets the command's arguments,
// a refused link is said so); the program is started with the same
// arguments for every option, and whenever no running instance took the
// hand-over: none there, a stale socket, or one that ends during the
// hand-over (it reads the frame and closes without an answer).
TEST_F(SecondStart, TheCommandHandsOverItselfOrBecomesTheProgram) {
#ifndef QUOVANTA_COMMAND
    GTEST_SKIP() << "the build has no desktop program (GTK 3 and WebKitGTK 4.1)";
#else
    const fs::path bin = root_ / "bin";
    fs::create_directories(bin);
    const std::string command = (bin / "quovanta").string();
    fs::copy_file(base::testing::build_path(QUOVANTA_COMMAND), command);
    std::ofstream(bin / "quovanta-desktop")
        << "#!/bin/sh\nprintf program\nfor a in \"$@\"; do printf ' %s' \"$a\"; done\necho\n";
    fs::permissions(bin / "quovanta-desktop", fs::perms::owner_all);

    enum class Listener { None, Stale, Ending, Running };
    struct CommandCase {
        Listener listener;
        std::vector<std::string> args;
        std::string program;  // the stand-in's line; empty: not started
        int exit_code;
    };
    constexpr const char* kLink = "quovanta://mount-copy/00000001/4d594c4942/2f612f62";
    const std::vector<CommandCase> cases = {
        {Listener::None, {}, "program", 0},
        {Listener::None, {kLink}, std::string("program ") + kLink, 0},
        {Listener::Stale, {kLink}, std::string("program ") + kLink, 0},
        {Listener::Ending, {kLink}, std::string("program ") + kLink, 0},
        {Listener::Running, {kLink}, "", 0},
        {Listener::Running, {}, "", 0},
        {Listener::Running, {"quovanta://mount-copy/abc"}, "", 1},
        {Listener::Running, {"--help"}, "program --help", 0},
        {Listener::Running, {"--extract-application", "a b", "c"}, "program --extract-application a b c", 0},
        {Listener::Running, {kLink, "-x"}, std::string("program ") + kLink + " -x", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("listener " + std::to_string(static_cast<int>(c.listener)) + ", arguments " +
                     ::testing::PrintToString(c.args));
        std::unique_ptr<Program> first;
        std::thread ending;
        int listening = -1;
        if (c.listener == Listener::Stale || c.listener == Listener::Running) {
            first = start({}, root_);
            ASSERT_EQ(first->line(), "first") << first->errors();
            if (c.listener == Listener::Stale) {
                ::kill(first->pid(), SIGKILL);
                EXPECT_EQ(first->exit_code(), 128 + SIGKILL);
                first.reset();
            }
        } else if (c.listener == Listener::Ending) {
            fs::create_directories(socket_path().parent_path());
            fs::permissions(socket_path().parent_path(), fs::perms::owner_all, fs::perm_options::replace);
            listening = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, socket_path().c_str(), sizeof address.sun_path - 1);
            ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            ASSERT_EQ(listen(listening, 4), 0);
            ending = std::thread([listening] {
                const int client = accept(listening, nullptr, nullptr);
                if (client < 0) return;
                char head[4];
                (void)read(client, head, sizeof head);
                close(client);
            });
        }
        auto second = start(c.args, root_ / "work folder", command);
        const int code = second->exit_code();
        const auto printed = second->line();
        EXPECT_EQ(code, c.exit_code) << second->errors();
        if (c.program.empty()) {
            EXPECT_EQ(printed, std::nullopt);
            std::vector<std::string> args{command};
            args.insert(args.end(), c.args.begin(), c.args.end());
            const auto line = first->line();
            ASSERT_TRUE(line) << first->errors();
            std::string want = quovanta_lib::second_start::encode_handover({args, (root_ / "work folder").string()});
            want.pop_back();
            EXPECT_TRUE(line->starts_with(want)) << *line;
            if (c.exit_code == 1) {
                EXPECT_NE(second->errors().find("quovanta: the link was refused"), std::string::npos)
                    << second->errors();
            }
        } else {
            EXPECT_EQ(printed, c.program) << second->errors();
        }
        // The listener goes (an accept still waiting, had nobody come, ends).
        if (listening >= 0) shutdown(listening, SHUT_RDWR);
        if (ending.joinable()) ending.join();
        if (listening >= 0) close(listening);
        if (first) {
            // Nothing else was handed to it: its next line is its end's.
            first->close_input();
            EXPECT_EQ(first->line(), "ended") << first->errors();
            EXPECT_EQ(first->exit_code(), 0);
        }
        std::error_code ignored;
        fs::remove(socket_path(), ignored);
    }
#endif
}

// A listener whose socket (in this user's folder) was made listening by
// another user: it counts what it is sent.
class ForeignListener {
public:
    ForeignListener(const fs::path& path, uid_t uid, gid_t gid) {
        int report[2];
        if (pipe(report) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(report[0]);
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
            // The credentials a connecting peer sees are those of listen().
            if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                chmod(path.c_str(), 0666) != 0 || setgid(gid) != 0 || setuid(uid) != 0 || listen(fd, 4) != 0) {
                _exit(2);
            }
            (void)write(report[1], "L", 1);
            std::size_t received = 0;
            for (;;) {
                int client = accept(fd, nullptr, nullptr);
                if (client < 0) _exit(3);
                char buffer[4096];
                pollfd wait{client, POLLIN, 0};
                while (poll(&wait, 1, 2000) > 0) {
                    ssize_t n = read(client, buffer, sizeof buffer);
                    if (n <= 0) break;
                    received += static_cast<std::size_t>(n);
                }
                close(client);
                char line[32];
                int length = snprintf(line, sizeof line, "%zu\n", received);
                (void)write(report[1], line, static_cast<std::size_t>(length));
            }
        }
        close(report[1]);
        report_ = report[0];
        char ready = 0;
        ready_ = read(report_, &ready, 1) == 1 && ready == 'L';
    }
    ~ForeignListener() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (report_ >= 0) close(report_);
    }
    bool ready() const { return ready_; }
    // The bytes received by the end of the latest connection.
    std::string received() {
        std::string line;
        char c = 0;
        pollfd wait{report_, POLLIN, 0};
        while (poll(&wait, 1, 30'000) > 0 && read(report_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

private:
    pid_t pid_ = -1;
    int report_ = -1;
    bool ready_ = false;
};

TEST_F(SecondStart, AnotherUsersSocketIsNeverHandedAnything) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can make a socket listen as another user";
    const passwd* other = getpwnam("qvtest");
    ASSERT_NE(other, nullptr) << "the test account qvtest (scripts/setup.sh creates it)";
    fs::create_directories(socket_path().parent_path());
    fs::permissions(socket_path().parent_path(), fs::perms::owner_all, fs::perm_options::replace);
    ForeignListener foreign(socket_path(), other->pw_uid, other->pw_gid);
    ASSERT_TRUE(foreign.ready());

    auto second = start({"quovanta://mount-command/run?secret=1"}, root_);
    EXPECT_EQ(second->exit_code(), 1);
    EXPECT_NE(second->errors().find("is served by another user (uid " + std::to_string(other->pw_uid) + ")"),
              std::string::npos)
        << second->errors();
    // The bind's own look at the socket connects too; neither sends a byte.
    EXPECT_EQ(foreign.received(), "0");
    EXPECT_EQ(foreign.received(), "0");
}

}  // namespace
