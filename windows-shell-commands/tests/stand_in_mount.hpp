/*
 * Sets up in one temporary folder what code under test needs to find a mounted drive: the
 * constructor builds the folders, writes a one-line mount table and points two environment
 * variables at them. serve then binds a Unix socket and starts an accept thread, which gives each
 * connection a thread that reads one line, records it, asks the handler and replies or waits. One
 * mutex guards the recorded requests and the wake-up of held connections. The destructor ends the
 * threads before it restores the environment and deletes the folder.
 */
#pragma once
// A running drive as the runner and the menu find it where no drive can be
// mounted: a mount table (VODUZO_TEST_MOUNT_TABLE) that names a folder as
// the drive of mount 0x1A2B, and a stand-in of its command pipe on the
// pipe's socket (in a private runtime folder) that answers each request
// line with what the test's handler returns, or holds it unanswered.

#include "windows-shell-common/library_copy.hpp"
#include "windows-shell-common/pipe.hpp"

#include "platform/src/local_pipe/local_pipe.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace stand_in {

inline constexpr std::uint32_t kMountId = 0x1A2B;

// The reply line for a request (without its line feed), or none to hold
// the connection unanswered until the stand-in is released or ends.
using Handler = std::function<std::optional<std::string>(const boost::json::object& request)>;

// A reply of the mount to `request`: the envelope echoed, then `members`.
inline std::string reply_to(const boost::json::object& request, std::string_view type, boost::json::object members) {
    // The envelope is written last, so it replaces members of the same names passed in. The
    // request must hold both echoed names: at() throws when one is absent, as in the empty object
    // that stands for an unreadable line.
    members["version"] = 1;
    members["zizirUr"] = request.at("zizirUr");
    members["id"] = request.at("id");
    members["type"] = type;
    return boost::json::serialize(members);
}

class Drive {
public:
    Drive() {
        char pattern[] = "/tmp/qv-runner-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("no temporary folder");
        root_ = pattern;
        std::filesystem::create_directories(root_ / "runtime");
        std::filesystem::create_directories(root_ / "drive" / "MYLIB" / "QRPGLESRC");
        std::filesystem::create_directories(root_ / "elsewhere");
        ::chmod((root_ / "runtime").c_str(), 0700);
        save_env("XDG_RUNTIME_DIR", (root_ / "runtime").string());
        const auto source = windows_shell_common::library_copy::drive_source_name(kMountId, "host");
        // One line in the layout of /proc/self/mountinfo, with the drive folder as mount point.
        // The stream is a temporary, so the file is flushed and closed before the variable below
        // names it.
        std::ofstream(root_ / "mountinfo") << "36 25 0:99 / " << (root_ / "drive").string()
                                           << " rw,nosuid,nodev - fuse.voduzo " << source << " rw,user_id="
                                           << ::geteuid() << ",group_id=0\n";
        save_env("VODUZO_TEST_MOUNT_TABLE", (root_ / "mountinfo").string());
    }
    ~Drive() {
        stop();
        // Newest first, so a name saved twice ends with its oldest value: with A unset, then set
        // to 1 and to 2, the undo sets 1 and then unsets A.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    std::filesystem::path root() const { return root_; }
    std::string path(std::string_view below_drive) const { return (root_ / "drive" / below_drive).string(); }
    void save_env(const std::string& name, const std::string& value) {
        const char* old = std::getenv(name.c_str());
        // Copied before setenv, which may invalidate the text getenv points to; nullopt keeps
        // unset apart from empty.
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }

    // Serves the command pipe until the drive ends.
    void serve(Handler handler) {
        auto directory = platform::local_pipe::runtime_directory();
        if (!directory) throw std::runtime_error(directory.error()->display());
        auto socket = platform::local_pipe::socket_path_for_pipe(
            *directory, windows_shell_common::pipe::command_pipe_name(kMountId));
        if (!socket) throw std::runtime_error(socket.error()->display());
        socket_ = *socket;
        ::unlink(socket_.c_str());
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socket_.data(), socket_.size());
        // Listening starts before the thread does, so a client may connect as soon as serve
        // returns and waits in the backlog until accepted.
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0)
            throw std::runtime_error("the stand-in pipe cannot listen");
        thread_ = std::thread([this, handler = std::move(handler)] { accept_loop(handler); });
    }

    // The request lines read so far.
    std::vector<boost::json::object> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::size_t connections() const { return connections_.load(); }
    // Answers nothing more to held connections: they are closed.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    void accept_loop(const Handler& handler) {
        std::vector<std::thread> sessions;
        while (!stopping_) {
            // The 50 ms limit lets the loop look at stopping_ again while no client comes.
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            ++connections_;
            sessions.emplace_back([this, client, &handler] { session(client, handler); });
        }
        // The sessions refer to the handler kept in this thread's closure, so they must end before
        // this returns.
        for (auto& s : sessions) s.join();
    }

    void session(int client, const Handler& handler) {
        std::string line;
        char c = 0;
        while (::recv(client, &c, 1, 0) == 1 && c != '\n') line.push_back(c);
        // Stays empty when the line is not a JSON object, and is recorded and handed to the
        // handler all the same.
        boost::json::object request;
        try {
            request = boost::json::parse(line).as_object();
        } catch (...) {
        }
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        // Called without the lock and after the request is recorded: a handler may call
        // requests(), and a client that has its reply finds its request there. Connections run
        // side by side, so handler calls can overlap.
        auto reply = handler(request);
        if (reply) {
            const std::string bytes = *reply + "\n";
            std::size_t done = 0;
            while (done < bytes.size()) {
                // send may take only part of the bytes. MSG_NOSIGNAL turns a client that has gone
                // into an error instead of a SIGPIPE, which would end the test.
                const ssize_t n = ::send(client, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
        } else {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return released_ || stopping_; });
        }
        ::close(client);
    }

    void stop() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            // Set under the mutex although atomic: otherwise a session could test its condition,
            // miss the notify and wait on.
            stopping_ = true;
            changed_.notify_all();
        }
        thread_.join();
        ::close(listener_);
        ::unlink(socket_.c_str());
    }

    std::filesystem::path root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
    std::string socket_;
    int listener_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<boost::json::object> requests_;
    std::atomic<std::size_t> connections_{0};
    std::atomic<bool> stopping_{false};
    bool released_ = false;
};

}  // namespace stand_in
