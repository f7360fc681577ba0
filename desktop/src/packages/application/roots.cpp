#include "desktop/src/packages/application/roots.hpp"

#include "desktop/src/packages/application/file_checks.hpp"
#include "desktop/src/packages/application/manifest.hpp"
#include "desktop/src/packages/application/discovery.hpp"
#include "desktop/src/packages/application/registry.hpp"
#include "desktop/src/system/subsystem/discovery.hpp"
#include "platform/src/folders/folders.hpp"

#include "base/unique_fd.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace quovanta::application {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> local_applications_dir() {
    auto dir = platform::folders::quovanta_data_subdir("applications");
    if (!dir)
        return std::unexpected(std::string("the operating system did not provide a local application data directory"));
    return fs::path(*dir);
}

}  // namespace quovanta::application

namespace quovanta::application::discovery {

std::expected<std::vector<fs::path>, std::string> application_roots(
    const std::expected<fs::path, std::string>& executable, const std::expected<fs::path, std::string>& local_root) {
    if (!executable) return std::unexpected("could not resolve the Quovanta executable: " + executable.error());
    if (!local_root) return std::unexpected(local_root.error());
    const fs::path parent = executable->parent_path();
    if (parent.empty() || parent == *executable)
        return std::unexpected(std::string("the Quovanta executable has no parent directory"));
    std::vector<fs::path> roots{parent / "applications"};
    if (!same_path(roots.front(), *local_root)) roots.push_back(*local_root);
    return roots;
}

std::expected<std::vector<fs::path>, std::string> application_roots() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    std::expected<fs::path, std::string> executable =
        ec ? std::expected<fs::path, std::string>(std::unexpected(system_text(ec))) : exe;
    return application_roots(executable, local_applications_dir());
}

}  // namespace quovanta::application::discovery

namespace quovanta_lib {

namespace fs = std::filesystem;
using quovanta::application::errno_text;
using quovanta::application::system_text;

namespace {

constexpr std::string_view kTargetPlatform =
#if defined(__x86_64__)
    "x86_64-unknown-linux-gnu";
#elif defined(__aarch64__)
    "aarch64-unknown-linux-gnu";
#else
    "unknown-linux-gnu";
#endif

// Starts the program open as `program` (its checked descriptor, never a
// path looked up again) in a session of its own with /dev/null as its
// standard streams, through a short-lived middle process that is reaped
// here; the program itself is then the init process's child. The exec's
// failure comes back through a close-on-exec pipe.
std::expected<void, int> spawn_detached(int program, const std::string& name, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(name.c_str()));
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
    base::UniqueFd read_end(report[0]), write_end(report[1]);
    const pid_t middle = ::fork();
    if (middle < 0) return std::unexpected(errno);
    if (middle == 0) {
        ::setsid();
        const pid_t child = ::fork();
        if (child != 0) ::_exit(child < 0 ? 1 : 0);
        // Nothing of the desktop's own descriptors reaches the client.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            if (null > 2) ::close(null);
        }
        ::syscall(SYS_execveat, program, "", argv.data(), environ, AT_EMPTY_PATH);
        // A script: its interpreter reopens it through the descriptor, which
        // must then stay open across the exec.
        if (errno == ENOENT && ::fcntl(program, F_SETFD, 0) == 0)
            ::syscall(SYS_execveat, program, "", argv.data(), environ, AT_EMPTY_PATH);
        const int error = errno;
        [[maybe_unused]] auto written = ::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    write_end = base::UniqueFd();
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(EAGAIN);
    int error = 0;
    ssize_t n = 0;
    do {
        n = ::read(read_end.get(), &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof error)) return std::unexpected(error);
    return {};
}

}  // namespace

std::vector<std::string> platform_client_candidates() {
    return {"quovanta-client", "quovanta-client-" + std::string(kTargetPlatform)};
}

std::expected<void, std::string> launch_platform_client(const quovanta::application::ApplicationPackageRegistry& registry,
                                                        std::string_view server, std::string_view title) {
    namespace registry_of = quovanta::application::registry;
    // Only a package that discovery loaded under the Platform application's
    // id, and whose manifest asks to run programs, is started: the one the
    // registry holds, or, when it holds none (before the workbench's first
    // discovery, as for a link given to the first start), the one a
    // discovery of the roots finds now.
    std::optional<fs::path> root;
    bool may_run = false;
    if (auto registered = registry_of::package_root(registry, kPlatformApplicationId)) {
        root = std::move(*registered);
        auto allowed = registry_of::has_permission(registry, kPlatformApplicationId, "process:run");
        may_run = allowed && *allowed;
    } else {
        if (auto roots = quovanta::application::discovery::application_roots()) {
            auto scan = quovanta::application::discovery::scan_application_directories(*roots);
            if (auto found = scan.packages.find(std::string(kPlatformApplicationId)); found != scan.packages.end()) {
                root = found->second.root;
                may_run = std::ranges::find(found->second.permissions, "process:run") != found->second.permissions.end();
            }
        }
    }
    if (!root) return std::unexpected(std::string("the Platform application is not installed"));
    if (!may_run) return std::unexpected(std::string("the Platform application does not ask for process:run"));
    base::UniqueFd package(::open(root->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (package.get() < 0) return std::unexpected("could not open " + root->string() + ": " + errno_text(errno));
    if (auto unsafe = quovanta::system::unsafe_node(package.get(), *root)) return std::unexpected(*unsafe);
    for (const auto& name : platform_client_candidates()) {
        const fs::path relative = fs::path("bin") / name;
        struct stat st {};
        if (::fstatat(package.get(), relative.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        // The supervisor's checks of its programs: the owner and the mode of
        // every folder on the way and of the program, on the descriptors.
        auto checked = quovanta::system::check_program(package.get(), *root, relative);
        if (!checked) return std::unexpected(checked.error());
        auto started = spawn_detached(checked->file->get(), checked->path.string(),
                                      {"-s", std::string(server), "-t", std::string(title), "-r",
                                       std::string(quovanta::application::kDesktopVersion), "-m"});
        if (!started)
            return std::unexpected("could not start " + checked->path.string() + ": " + errno_text(started.error()));
        return {};
    }
    return std::unexpected(std::string("the Platform application client executable is not installed"));
}

}  // namespace quovanta_lib
