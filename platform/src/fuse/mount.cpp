#include "platform/src/fuse/mount.hpp"

#include "platform/src/fuse/adapter.hpp"

#include "base/async/task.hpp"
#include "base/log/log.hpp"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace platform::fuse {

namespace {

constexpr std::string_view kMountLogTarget = "platform::fuse";
constexpr std::string_view kSubtype = "voduzo";
// /proc/self/mountinfo is read line by line up to this many bytes.
constexpr std::size_t kMountInfoLimit = 4u << 20;

std::string without_option_separators(std::string text) {
    for (char& c : text) {
        if (c == ',' || c == '\\' || c == '=' || static_cast<unsigned char>(c) < 0x20) c = '_';
    }
    return text;
}

// The kernel's id of the FUSE connection mounted at `mount_point` (the minor
// number of the mount's device), from /proc/self/mountinfo.
std::optional<unsigned> connection_of(const std::filesystem::path& mount_point) {
    std::ifstream info("/proc/self/mountinfo");
    std::string line;
    std::size_t read = 0;
    std::optional<unsigned> found;
    while (read < kMountInfoLimit && std::getline(info, line)) {
        read += line.size() + 1;
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        if (point != mount_point.string()) continue;
        const auto colon = device.find(':');
        if (colon == device.npos) continue;
        found = static_cast<unsigned>(std::strtoul(device.c_str() + colon + 1, nullptr, 10));
    }
    return found;
}

class FuseMount final : public Mount {
public:
    FuseMount(volume::FileSystem& file_system, MountOptions options, Owner owner)
        : file_system_(file_system),
          options_(std::move(options)),
          adapter_(file_system, AdapterSettings{.ttl_seconds = std::chrono::duration<double>(options_.ttl).count(),
                                                .owner = owner}) {}

    ~FuseMount() override { stop(); }

    base::Result<void> start() {
        const std::string mount_options = "fsname=" + without_option_separators(options_.source_name) +
                                          ",subtype=" + std::string(kSubtype) + ",default_permissions" +
                                          (options_.read_only ? ",ro" : "");
        std::vector<std::string> words{"voduzo", "-o", mount_options};
        if (options_.debug) words.emplace_back("-d");
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
        session_ = fuse_session_new(&args, &Adapter::operations(), sizeof(fuse_lowlevel_ops), &adapter_);
        fuse_opt_free_args(&args);
        if (!session_) return std::unexpected(base::text_error("could not create the FUSE session"));
        if (fuse_session_mount(session_, options_.mount_point.c_str()) != 0) {
            fuse_session_destroy(session_);
            session_ = nullptr;
            return std::unexpected(
                base::text_error("the kernel refused to mount the drive at " + options_.mount_point.string()));
        }
        connection_ = connection_of(options_.mount_point);
        adapter_.set_session(session_);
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
            // A handle on the mount's root, taken while it is still attached:
            // it keeps the connection alive past the unmount until the loop
            // has been woken.
            const int root = ::open(options_.mount_point.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            fuse_session_exit(session_);
            fuse_session_unmount(session_);
            abort_connection();
            if (root >= 0) {
                if (!loop_ended_.load()) wake_loop(root);
                ::close(root);
            }
            // Called from the loop's own thread (from dispatcher_stopped), the
            // loop has already returned.
            if (loop_.joinable()) {
                if (loop_.get_id() == std::this_thread::get_id()) loop_.detach();
                else loop_.join();
            }
            adapter_.answers_in_flight().wait_idle();
            adapter_.release_remaining();
            fuse_session_destroy(session_);
            session_ = nullptr;
        });
    }

    bool ended() const override { return loop_ended_.load(); }
    const std::filesystem::path& mount_point() const override { return options_.mount_point; }
    void deliver_notifications() override { adapter_.deliver_notifications(); }

private:
    void run_loop() {
        fuse_loop_config* config = fuse_loop_cfg_create();
        fuse_loop_cfg_set_max_threads(config, std::max(1u, options_.max_threads));
        fuse_loop_cfg_set_clone_fd(config, 0);
        const int result = fuse_session_loop_mt(session_, config);
        fuse_loop_cfg_destroy(config);
        adapter_.set_session(nullptr);
        loop_ended_.store(true);
        const bool normally = stop_requested_.load();
        QV_DEBUG(kMountLogTarget, "session loop ended", {"result", result}, {"normally", normally});
        file_system_.dispatcher_stopped(normally);
    }

    // Delivery of change notifications on a thread of its own, so the kernel
    // is never told from inside one of its requests.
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

    // The loop's threads wait for the kernel's next request and only then see
    // that the session is to end; files still open on the mount (a shell's
    // working folder) would keep them waiting past the unmount. A request that
    // is always sent on (a statfs is never cached) wakes one of them; the loop
    // then ends the others.
    static void wake_loop(int root) {
        struct statfs ignored {};
        ::fstatfs(root, &ignored);
    }

    // A mount whose files are still open ends only when the last is closed;
    // where the kernel offers it, the connection is cut instead, so a stop
    // never waits on a program that keeps a file open.
    void abort_connection() {
        if (!connection_) return;
        const std::string control = "/sys/fs/fuse/connections/" + std::to_string(*connection_) + "/abort";
        std::ofstream abort(control);
        if (abort) abort << "1";
    }

    volume::FileSystem& file_system_;
    MountOptions options_;
    Adapter adapter_;
    fuse_session* session_ = nullptr;
    std::optional<unsigned> connection_;
    std::thread loop_;
    std::atomic<bool> stop_requested_{false};
    std::atomic<bool> loop_ended_{false};
    std::once_flag stop_once_;
    boost::asio::io_context timer_io_;
    base::async::JoinHandle<void> timer_;
    std::thread timer_thread_;
};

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

base::Result<std::unique_ptr<Mount>> start_mount(volume::FileSystem& file_system, MountOptions options) {
    if (auto available = check_driver(); !available) return std::unexpected(available.error());
    std::error_code error;
    if (!std::filesystem::is_directory(options.mount_point, error)) {
        return std::unexpected(
            base::text_error("the mount point " + options.mount_point.string() + " is not an existing directory"));
    }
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
