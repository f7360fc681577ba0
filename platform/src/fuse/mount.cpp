#include "platform/src/fuse/mount.hpp"

#include "platform/src/fuse/adapter.hpp"
#include "platform/src/fuse/session_loop.hpp"
#include "platform/src/process/child.hpp"

#include "base/async/task.hpp"
#include "base/log/log.hpp"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <array>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

extern char** environ;

namespace platform::fuse {

namespace {

constexpr std::string_view kMountLogTarget = "platform::fuse";
constexpr std::string_view kSubtype = "voduzo";

std::string without_option_separators(std::string text) {
    for (char& c : text) {
        if (c == ',' || c == '\\' || c == '=' || static_cast<unsigned char>(c) < 0x20) c = '_';
    }
    return text;
}

// The device an entry is on, from what the kernel already knows (no request
// reaches the file system); `path` empty for `folder` itself.
std::optional<dev_t> device_of(int folder, const char* path) {
    struct statx figures {};
    const int flags = AT_STATX_DONT_SYNC | AT_SYMLINK_NOFOLLOW | (*path == '\0' ? AT_EMPTY_PATH : 0);
    if (::statx(folder, path, flags, STATX_TYPE, &figures) != 0) return std::nullopt;
    return makedev(figures.stx_dev_major, figures.stx_dev_minor);
}

// The kernel reads ahead on a FUSE mount in windows of 128 KiB at most, so a
// sequential read reaches the drive as one 128 KiB request after another, each
// with host round trips of its own. The window of this mount's own device is
// widened to kReadAheadBytes before the session answers the kernel's opening
// request (which keeps the smaller of the device's window and the one the
// adapter asks for), so that the kernel asks for up to 1 MiB at a time. Page
// cache and mmap work as before. Setting it needs the right to write the
// device's sysfs entry; without it the kernel's window stays.
void widen_read_ahead(dev_t device) {
    const std::string path =
        "/sys/class/bdi/" + std::to_string(major(device)) + ":" + std::to_string(minor(device)) + "/read_ahead_kb";
    const std::string wanted = std::to_string(kReadAheadBytes / 1024);
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        QV_DEBUG(kMountLogTarget, "read-ahead window left as the kernel set it", {"reason", std::strerror(errno)});
        return;
    }
    char current[32] = {};
    const ssize_t got = ::read(fd, current, sizeof(current) - 1);
    if (got > 0 && std::strtoull(current, nullptr, 10) >= kReadAheadBytes / 1024) {
        ::close(fd);
        return;
    }
    const ssize_t written = ::pwrite(fd, wanted.data(), wanted.size(), 0);
    const int error = errno;
    ::close(fd);
    if (written != static_cast<ssize_t>(wanted.size()))
        QV_DEBUG(kMountLogTarget, "read-ahead window left as the kernel set it", {"reason", std::strerror(error)});
}

std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view search_path) {
    std::size_t at = 0;
    while (at <= search_path.size()) {
        std::size_t end = search_path.find(':', at);
        if (end == search_path.npos) end = search_path.size();
        std::string folder(search_path.substr(at, end - at));
        at = end + 1;
        if (folder.empty()) folder = ".";
        const auto candidate = std::filesystem::path(folder) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// The kernel's side of a mount made by fusermount3 (the mount needs its
// rights for an ordinary user).
struct KernelMount {
    // The FUSE device of the mount, handed to the session.
    int device = -1;
};

std::string search_path_or_default() {
    const char* from_environment = std::getenv("PATH");
    return from_environment && *from_environment ? from_environment : "/usr/bin:/bin";
}

// A child forked from a process with other threads may only make calls that
// are safe after fork until it runs another program; libfuse's own mount
// sets an environment variable there, which allocates, and the child of a
// process whose allocator lock another thread held at the fork waits for
// ever (sanitizer builds show it most). fusermount3 is therefore started
// with posix_spawn, whose child does nothing but set up descriptors and run
// it, from whatever thread calls, with the socket it expects in
// _FUSE_COMMFD; it mounts and sends back the device. Its standard error is
// kept for the message when it refuses.
base::Result<KernelMount> mount_through_helper(const std::filesystem::path& program, const std::string& options,
                                               const std::filesystem::path& mount_point) {
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
        return std::unexpected(base::text_error(std::string("could not make the mount's socket: ") + std::strerror(errno)));
    int said[2];
    if (::pipe2(said, O_CLOEXEC) != 0) {
        const int code = errno;
        ::close(channel[0]);
        ::close(channel[1]);
        return std::unexpected(base::text_error(std::string("could not make the mount's pipe: ") + std::strerror(code)));
    }
    std::vector<std::string> environment_text;
    for (char** entry = environ; entry && *entry; ++entry) {
        if (std::string_view(*entry).starts_with("_FUSE_COMMFD=")) continue;
        environment_text.emplace_back(*entry);
    }
    environment_text.push_back("_FUSE_COMMFD=" + std::to_string(channel[1]));
    std::vector<char*> environment;
    for (auto& entry : environment_text) environment.push_back(entry.data());
    environment.push_back(nullptr);
    std::string name = "fusermount3", option_flag = "-o", option_text = options, end_of_options = "--",
                point = mount_point.string();
    std::array<char*, 6> argv{name.data(), option_flag.data(), option_text.data(), end_of_options.data(),
                              point.data(), nullptr};
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    // The same number on both sides clears close-on-exec in the child only.
    ::posix_spawn_file_actions_adddup2(&actions, channel[1], channel[1]);
    ::posix_spawn_file_actions_adddup2(&actions, said[1], STDERR_FILENO);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t helper = -1;
    const int spawned = ::posix_spawn(&helper, program.c_str(), &actions, nullptr, argv.data(), environment.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(channel[1]);
    ::close(said[1]);
    if (spawned != 0) {
        ::close(channel[0]);
        ::close(said[0]);
        return std::unexpected(
            base::text_error("could not start " + program.string() + ": " + std::strerror(spawned)));
    }
    // One byte with the device as an SCM_RIGHTS message, or the end of the
    // stream when fusermount3 refused.
    int device = -1;
    for (;;) {
        char byte = 0;
        iovec part{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = ::recvmsg(channel[0], &message, MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR) continue;
        if (got > 0) {
            for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
                if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
                    header->cmsg_len >= CMSG_LEN(sizeof(int)))
                    std::memcpy(&device, CMSG_DATA(header), sizeof(int));
            }
        }
        break;
    }
    // fusermount3 ends once it has handed the device over (or refused).
    ::close(channel[0]);
    if (device >= 0) {
        ::close(said[0]);
        while (::waitpid(helper, nullptr, 0) < 0 && errno == EINTR) {
        }
        return KernelMount{.device = device};
    }
    // Refused: what fusermount3 said (its first 2 KiB), once it has ended.
    std::string text;
    char buffer[512];
    for (;;) {
        const ssize_t got = ::read(said[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (text.size() < 2048) text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(said[0]);
    while (::waitpid(helper, nullptr, 0) < 0 && errno == EINTR) {
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    std::string message = "the kernel refused to mount the drive at " + mount_point.string();
    if (!text.empty()) message += " (" + text.substr(0, 2048) + ")";
    return std::unexpected(base::text_error(message));
}

// Ends the kernel's connection of a mount by closing its device, keeping the
// descriptor's number taken (by /dev/null) for its owner to close.
void end_connection(int device) {
    if (device < 0) return;
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup3(null, device, O_CLOEXEC);
        ::close(null);
    }
}

// Waits for a child of this process to end; its exit code, or -1 when a
// signal ended it.
int wait_for_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Unmounts the drive lazily (files still open on it answer ENOTCONN, as the
// ended connection already makes them). Root unmounts it itself; an ordinary
// user asks fusermount3, which lets a user unmount the FUSE mounts they made.
// A mount point that is no longer a mount (an outside unmount came first)
// counts as done.
base::Result<void> unmount_lazily(const std::filesystem::path& mount_point, const std::filesystem::path& fusermount) {
    if (::geteuid() == 0) {
        if (::umount2(mount_point.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0 || errno == EINVAL) return {};
        return std::unexpected(base::text_error("could not unmount the drive at " + mount_point.string() + ": " +
                                                std::strerror(errno)));
    }
    auto child = process::spawn({.program = fusermount.string(),
                                 .arguments = {"-u", "-z", "-q", "--", mount_point.string()},
                                 .stdin_mode = process::StreamMode::Null,
                                 .stdout_mode = process::StreamMode::Null,
                                 .stderr_mode = process::StreamMode::Null,
                                 .die_with_parent = false});
    if (!child) return std::unexpected(child.error());
    if (wait_for_child(child->pid) == 0) return {};
    // fusermount3 also fails on a mount point that is no longer a mount.
    if (!check_mount_point(mount_point)) {
        return std::unexpected(base::text_error("could not unmount the drive at " + mount_point.string() +
                                                " (fusermount3 -u failed)"));
    }
    return {};
}

// A process that outlives this one to unmount the drive when this process
// ends without doing it (killed, or ended by a fault): a shell in a process
// group of its own (a terminal's Ctrl+C or a signal to this process's group
// does not reach it) that reads a pipe only this process holds the writing
// end of. The end of that pipe, which comes however this process ends, has
// the watcher run fusermount3's lazy unmount, which both root and the user
// who mounted may ask for, and then remove the files it was told of on the
// pipe, one "device:inode path" line each: a file is removed only while the
// one at its path is still the one it was told of. An orderly stop unmounts
// itself and then ends the watcher.
class UnmountWatcher {
public:
    static base::Result<UnmountWatcher> start(const std::filesystem::path& mount_point,
                                              const std::filesystem::path& fusermount) {
        static constexpr std::string_view kScript =
            "files=''\n"
            "while IFS= read -r line; do files=\"$files$line\n\"; done\n"
            "\"$1\" -u -z -q -- \"$2\"\n"
            "printf '%s' \"$files\" | while IFS=' ' read -r id file; do\n"
            "  [ \"$(stat -c %d:%i -- \"$file\" 2>/dev/null)\" = \"$id\" ] && rm -f -- \"$file\"\n"
            "done\n"
            "exit 0\n";
        auto child = process::spawn({.program = "/bin/sh",
                                     .arguments = {"-c", std::string(kScript), "voduzo-unmount-watch",
                                                   fusermount.string(), mount_point.string()},
                                     .stdin_mode = process::StreamMode::Pipe,
                                     .stdout_mode = process::StreamMode::Null,
                                     .stderr_mode = process::StreamMode::Null,
                                     .die_with_parent = false});
        if (!child)
            return std::unexpected(base::text_error("could not start the drive's unmount watcher: " +
                                                    child.error()->display()));
        UnmountWatcher watcher;
        watcher.child_ = std::move(*child);
        return watcher;
    }

    UnmountWatcher() = default;
    UnmountWatcher(UnmountWatcher&& other) noexcept : child_(std::exchange(other.child_, process::Child())) {}
    UnmountWatcher& operator=(UnmountWatcher&& other) noexcept {
        if (this != &other) {
            dismiss();
            std::lock_guard lock(mutex_);
            child_ = std::exchange(other.child_, process::Child());
        }
        return *this;
    }
    ~UnmountWatcher() { dismiss(); }

    // Tells the watcher of a file to remove after its unmount.
    base::Result<void> remove_after_unmount(const std::filesystem::path& file) {
        const std::string path = file.string();
        if (path.find('\n') != std::string::npos)
            return std::unexpected(base::text_error("its path holds a line feed"));
        struct stat figures {};
        if (::lstat(path.c_str(), &figures) != 0)
            return std::unexpected(base::text_error(std::string("it cannot be looked at: ") + std::strerror(errno)));
        // One write of one line, far below the pipe's atomic size: the
        // watcher never reads half a line, even from a process killed during
        // the write.
        const std::string line = std::to_string(figures.st_dev) + ":" + std::to_string(figures.st_ino) + " " +
                                 path + "\n";
        std::lock_guard lock(mutex_);
        if (child_.stdin_fd.get() < 0) return std::unexpected(base::text_error("the drive has no watcher"));
        for (;;) {
            const ssize_t written = ::write(child_.stdin_fd.get(), line.data(), line.size());
            if (written == static_cast<ssize_t>(line.size())) return {};
            if (written < 0 && errno == EINTR) continue;
            return std::unexpected(base::text_error(std::string("the watcher was not told: ") +
                                                    (written < 0 ? std::strerror(errno) : "a short write")));
        }
    }

    // Ends the watcher without its unmount (this process has unmounted, or
    // never mounted).
    void dismiss() {
        std::lock_guard lock(mutex_);
        if (child_.pid <= 0) return;
        process::signal_group(child_.pid, SIGKILL);
        wait_for_child(child_.pid);
        child_ = process::Child();
    }

private:
    std::mutex mutex_;
    process::Child child_;
};

class FuseMount final : public Mount {
public:
    FuseMount(volume::FileSystem& file_system, MountOptions options, Owner owner)
        : file_system_(file_system),
          options_(std::move(options)),
          adapter_(file_system, AdapterSettings{.ttl_seconds = std::chrono::duration<double>(options_.ttl).count(),
                                                .owner = owner}) {}

    ~FuseMount() override { stop(); }

    base::Result<void> start() {
        std::vector<std::string> words{"voduzo"};
        if (options_.debug) words.emplace_back("-d");
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
        session_ = fuse_session_new(&args, &Adapter::operations(), sizeof(fuse_lowlevel_ops), &adapter_);
        fuse_opt_free_args(&args);
        if (!session_) return std::unexpected(base::text_error("could not create the FUSE session"));
        const std::string mount_options = "fsname=" + without_option_separators(options_.source_name) +
                                          ",subtype=" + std::string(kSubtype) + ",default_permissions" +
                                          (options_.read_only ? ",ro" : "");
        const auto program = find_program("fusermount3", search_path_or_default());
        if (!program) {
            fuse_session_destroy(session_);
            session_ = nullptr;
            return std::unexpected(base::text_error(
                "FUSE is not available: fusermount3 was not found on the search path (install the fuse3 package)"));
        }
        fusermount_ = *program;
        // The kernel's mount goes with the process however it ends: the
        // watcher is there before the mount is.
        auto watcher = UnmountWatcher::start(options_.mount_point, fusermount_);
        if (!watcher) {
            fuse_session_destroy(session_);
            session_ = nullptr;
            return std::unexpected(watcher.error());
        }
        watcher_ = std::move(*watcher);
        auto kernel = mount_through_helper(fusermount_, mount_options, options_.mount_point);
        if (!kernel) {
            watcher_.dismiss();
            fuse_session_destroy(session_);
            session_ = nullptr;
            return std::unexpected(kernel.error());
        }
        kernel_ = *kernel;
        // The session takes the device as it is; it mounts nothing itself.
        const std::string device_path = "/dev/fd/" + std::to_string(kernel_.device);
        if (fuse_session_mount(session_, device_path.c_str()) != 0) {
            ::close(kernel_.device);
            kernel_.device = -1;
            unmount();
            fuse_session_destroy(session_);
            session_ = nullptr;
            return std::unexpected(base::text_error("the FUSE session did not take the device of the drive at " +
                                                    options_.mount_point.string()));
        }
        device_ = device_of(AT_FDCWD, options_.mount_point.c_str());
        if (device_) widen_read_ahead(*device_);
        adapter_.set_session(session_);
        session_loop_.emplace(session_, SessionLoop::Settings{.max_threads = options_.max_threads,
                                                              .max_idle_threads = options_.max_idle_threads});
        loop_ = std::thread([this] { run_loop(); });
        start_timer();
        QV_DEBUG(kMountLogTarget, "drive mounted", {"mount_point", options_.mount_point.string()});
        return {};
    }

    void stop() override {
        std::call_once(stop_once_, [this] {
            stop_requested_.store(true);
            stop_timer();
            adapter_.set_session(nullptr);
            if (!session_) return;
            // What the kernel asks from now on fails as an I/O error, and
            // the drive is unmounted while the loop still answers: a program
            // that looks at it by path from then on finds the folder beneath,
            // so that no such request is left for the connection's end below
            // (which fails it with ECONNABORTED).
            adapter_.end_requests();
            unmount();
            fuse_session_exit(session_);
            if (session_loop_) session_loop_->stop();
            // Called from the loop's own thread (from dispatcher_stopped), the
            // loop has already returned.
            if (loop_.joinable()) {
                if (loop_.get_id() == std::this_thread::get_id()) loop_.detach();
                else loop_.join();
            }
            // Reads and writes the file system is still answering get their
            // answers before the connection goes: ended first, the kernel would
            // fail them with ENOTCONN, and a read the host could not serve (the
            // very failure that stops a drive whose connection was lost) would
            // reach its program as a gone drive instead of an I/O error.
            adapter_.answers_in_flight().wait_idle();
            answer_queued_requests();
            // Closing the device ends the kernel's connection: a request still
            // waiting fails, and files still open on the detached mount answer
            // ENOTCONN. The session's descriptor number is kept (now on
            // /dev/null) until the session is destroyed, so that no other
            // file opened meanwhile is closed in its place.
            end_connection(kernel_.device);
            adapter_.release_remaining();
            fuse_session_destroy(session_);
            session_ = nullptr;
        });
    }

    bool ended() const override { return loop_ended_.load(); }
    const std::filesystem::path& mount_point() const override { return options_.mount_point; }

    void remove_if_killed(const std::filesystem::path& file) override {
        if (auto told = watcher_.remove_after_unmount(file); !told)
            QV_WARN(kMountLogTarget, "a file of the drive is left to a later start if this process is killed",
                    {"file", file.string()}, {"reason", told.error()->display()});
    }

private:
    void run_loop() {
        const int result = session_loop_->run();
        adapter_.set_session(nullptr);
        loop_ended_.store(true);
        const bool normally = stop_requested_.load();
        QV_DEBUG(kMountLogTarget, "session loop ended", {"result", result}, {"normally", normally});
        file_system_.dispatcher_stopped(normally);
    }

    // The requests the kernel queued once the loop had stopped reading, each
    // answered EIO (see end_requests) before the connection ends: the end
    // would fail them with ECONNABORTED, which a program meets as "Software
    // caused connection abort" from a drive whose host was lost.
    void answer_queued_requests() {
        const int device = fuse_session_fd(session_);
        const int flags = ::fcntl(device, F_GETFL);
        if (flags < 0 || ((flags & O_NONBLOCK) == 0 && ::fcntl(device, F_SETFL, flags | O_NONBLOCK) != 0)) return;
        // An exited session reads nothing.
        fuse_session_reset(session_);
        fuse_buf buffer{};
        for (;;) {
            const int got = fuse_session_receive_buf(session_, &buffer);
            if (got == -EINTR) continue;
            if (got <= 0) break;
            fuse_session_process_buf(session_, &buffer);
        }
        std::free(buffer.mem);
        fuse_session_exit(session_);
    }

    // Delivery of change notifications on a thread of its own, so the kernel
    // is never told from inside one of its requests (an invalidation of
    // cached pages waits for the pages a request may hold; only an open's
    // drop of attributes, which never waits, is sent from its request).
    void start_timer() {
        auto& clock = options_.clock ? *options_.clock : base::async::steady_clock();
        const auto interval = std::chrono::duration_cast<base::async::Duration>(options_.notification_interval);
        timer_ = base::async::spawn(timer_io_.get_executor(), notification_loop(clock, interval));
        timer_thread_ = std::thread([this] { timer_io_.run(); });
    }

    base::async::Awaitable<void> notification_loop(base::async::Clock& clock, base::async::Duration interval) {
        for (;;) {
            co_await clock.sleep_for(interval);
            adapter_.deliver_notifications();
        }
    }

    void stop_timer() {
        if (!timer_thread_.joinable()) return;
        timer_.abort();
        timer_thread_.join();
    }

    // The mount goes before a stop returns; the watcher, no longer needed,
    // goes after it (a process killed in between leaves it to unmount a
    // mount point that is no longer mounted, which does nothing).
    void unmount() {
        if (auto unmounted = unmount_lazily(options_.mount_point, fusermount_); !unmounted)
            QV_WARN(kMountLogTarget, "the drive was not unmounted", {"reason", unmounted.error()->display()});
        watcher_.dismiss();
    }

    volume::FileSystem& file_system_;
    MountOptions options_;
    Adapter adapter_;
    // The device of the mounted drive, told apart from the folder beneath.
    std::optional<dev_t> device_;
    fuse_session* session_ = nullptr;
    std::optional<SessionLoop> session_loop_;
    KernelMount kernel_;
    std::filesystem::path fusermount_;
    UnmountWatcher watcher_;
    std::thread loop_;
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> loop_ended_{false};
    std::once_flag stop_once_;
    boost::asio::io_context timer_io_;
    base::async::JoinHandle<void> timer_;
    std::thread timer_thread_;
};

}  // namespace

base::Result<void> check_driver(const DriverLocations& locations) {
    std::error_code ignored;
    if (!std::filesystem::exists(locations.device, ignored)) {
        return std::unexpected(base::text_error("FUSE is not available: " + locations.device.string() +
                                                " does not exist (load the fuse kernel module)"));
    }
    if (::access(locations.device.c_str(), R_OK | W_OK) != 0) {
        return std::unexpected(base::text_error("FUSE is not available: " + locations.device.string() +
                                                " cannot be opened: " + std::strerror(errno)));
    }
    std::string search_path = locations.search_path;
    if (search_path.empty()) {
        const char* from_environment = std::getenv("PATH");
        search_path = from_environment ? from_environment : "/usr/bin:/bin";
    }
    if (!find_program("fusermount3", search_path)) {
        return std::unexpected(base::text_error(
            "FUSE is not available: fusermount3 was not found on the search path (install the fuse3 package)"));
    }
    return {};
}

base::Result<void> check_mount_point(const std::filesystem::path& mount_point) {
    const std::string shown = mount_point.string();
    struct statx figures {};
    if (::statx(AT_FDCWD, mount_point.c_str(), 0, STATX_TYPE | STATX_MODE, &figures) != 0) {
        const int code = errno;
        if (code == ENOTCONN)
            return std::unexpected(base::text_error(
                "the mount point " + shown +
                " is a mount whose file system no longer answers (transport endpoint is not connected); unmount it "
                "first with fusermount3 -u " + shown));
        return std::unexpected(base::text_error("the mount point " + shown + " is not an existing directory (" +
                                                std::strerror(code) + ")"));
    }
    if (!S_ISDIR(figures.stx_mode))
        return std::unexpected(base::text_error("the mount point " + shown + " is not an existing directory"));
    bool mounted = false;
    if ((figures.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
        mounted = (figures.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    } else {
        // Older kernels: a folder on another device than the one above it.
        const auto own = device_of(AT_FDCWD, mount_point.c_str());
        const auto above = device_of(AT_FDCWD, (mount_point / "..").c_str());
        mounted = own && above && *own != *above;
    }
    if (mounted)
        return std::unexpected(base::text_error("the mount point " + shown +
                                                " is already a mount point; unmount it first or choose another folder"));
    DIR* folder = ::opendir(mount_point.c_str());
    if (!folder) {
        return std::unexpected(
            base::text_error("the mount point " + shown + " cannot be read (" + std::strerror(errno) + ")"));
    }
    bool empty = true;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            empty = false;
            break;
        }
    }
    ::closedir(folder);
    if (!empty)
        return std::unexpected(base::text_error(
            "the mount point " + shown + " is not empty; the drive would hide what it holds: choose an empty folder"));
    return {};
}

base::Result<std::unique_ptr<Mount>> start_mount(volume::FileSystem& file_system, MountOptions options) {
    if (auto available = check_driver(); !available) return std::unexpected(available.error());
    if (auto usable = check_mount_point(options.mount_point); !usable) return std::unexpected(usable.error());
    std::error_code error;
    options.mount_point = std::filesystem::absolute(options.mount_point, error).lexically_normal();
    if (!options.mount_point.empty() && options.mount_point.string().size() > 1 &&
        options.mount_point.string().back() == '/') {
        options.mount_point = options.mount_point.parent_path();
    }
    const Owner owner{.uid = static_cast<std::uint32_t>(::getuid()), .gid = static_cast<std::uint32_t>(::getgid())};
    auto mount = std::make_unique<FuseMount>(file_system, std::move(options), owner);
    if (auto started = mount->start(); !started) return std::unexpected(started.error());
    return std::unique_ptr<Mount>(std::move(mount));
}

}  // namespace platform::fuse
