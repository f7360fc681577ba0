/*
 * Forks a child that opens the clients, and talks to it over two pipes: the child writes its count
 * once into `report`, then blocks on `release` until the parent closes its end. connected() reads
 * the count and end() closes the pipe and reaps the child. Apart from that, LoweredOpenFileLimit
 * sets the soft limit from a count of the entries in /proc/self/fd and restores it later.
 */
#include "base/testing/client_burst.hpp"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace base::testing {

namespace {

// The child's part: plain system calls only (the parent may run threads).
[[noreturn]] void burst_child(const sockaddr_un& address, std::size_t count, int report, int release) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::size_t connected = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // Non-blocking, so a connect that finds the listening queue full fails at once instead of
        // stalling the burst.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            // The descriptor is stored nowhere: it stays open until _exit closes it with the
            // others.
            ++connected;
        } else {
            ::close(fd);
        }
    }
    const unsigned long long n = connected;
    (void)!::write(report, &n, sizeof n);
    // No byte is ever sent: the read returns 0 once the write end of `release` is closed.
    char byte;
    while (::read(release, &byte, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
}

}  // namespace

ClientBurst::ClientBurst(const std::string& path, std::size_t count) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    int report[2], release[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    if (::pipe2(release, O_CLOEXEC) != 0) {
        ::close(report[0]);
        ::close(report[1]);
        return;
    }
    child_ = ::fork();
    // The child gives up its own copy of the write end of `release`; while it held one, its read
    // would never see end of file and end() would wait forever.
    if (child_ == 0) {
        ::close(report[0]);
        ::close(release[1]);
        burst_child(address, count, report[1], release[0]);
    }
    ::close(report[1]);
    ::close(release[0]);
    report_ = report[0];
    release_ = release[1];
    // The fork failed: end() closes both pipes and, with no child, skips the wait.
    if (child_ < 0) end();
}

ClientBurst::~ClientBurst() { end(); }

std::size_t ClientBurst::connected() {
    // The count is read from the pipe once and kept, so later calls, even after end(), return the
    // same number. A child that died before reporting leaves it at 0.
    if (!counted_ && report_ >= 0) {
        unsigned long long n = 0;
        ssize_t got;
        while ((got = ::read(report_, &n, sizeof n)) < 0 && errno == EINTR) {
        }
        if (got == sizeof n) connected_ = static_cast<std::size_t>(n);
        counted_ = true;
    }
    return connected_;
}

void ClientBurst::end() {
    // Closing comes before waitpid, since the child exits only after this. The fields are reset to
    // -1, so the destructor may call end() again.
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (child_ > 0) {
        int status = 0;
        while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    child_ = -1;
    if (report_ >= 0) ::close(report_);
    report_ = -1;
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

LoweredOpenFileLimit::LoweredOpenFileLimit(std::size_t room) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    before_ = limit.rlim_cur;
    // With 12 descriptors counted and a `room` of 3 the soft limit becomes 15; the hard limit is
    // left as it was, so the old value can be put back without privilege.
    limit.rlim_cur = static_cast<rlim_t>(open_descriptors() + room);
    lowered_ = ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

void LoweredOpenFileLimit::restore() {
    // Does nothing when the limit was never changed or is already restored, so an early call and
    // the destructor's don't clash.
    if (!lowered_) return;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    limit.rlim_cur = static_cast<rlim_t>(before_);
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
    lowered_ = false;
}

}  // namespace base::testing
