/*
 * Exchanges one request line for one reply line with a mount over a Unix stream socket. The mount
 * id becomes a pipe name and then a socket path; the socket is connected, its peer checked, the
 * line sent and the reply read up to its first line feed. Polls before each send and receive share
 * one absolute deadline, so time spent sending shortens the time left for the reply.
 */
#include "windows-shell-common/pipe.hpp"

#include "platform/src/local_pipe/local_pipe.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>

namespace windows_shell_common::pipe {

namespace {

using Clock = std::chrono::steady_clock;

base::BoxedError os_error(int code) { return base::box<base::IoError>(base::IoError::from_errno(code)); }

// Closes the descriptor on every way out; a failed close is ignored.
struct Descriptor {
    // -1 marks a failed socket call, which leaves nothing to close. Copying this struct would
    // close the same number twice, so keep one object per descriptor.
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// What is left of the time limit in whole milliseconds (rounded down), or
// nothing when the deadline has passed.
std::optional<int> remaining_ms(Clock::time_point deadline) {
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    // The cast cuts fractions off: 0.9 ms left becomes 0 and counts as passed, so poll is not
    // called over and over with a zero timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    if (left <= 0) return std::nullopt;
    // poll takes an int, so longer limits are clamped; wait_ready then loops and waits out the
    // rest.
    return static_cast<int>(std::min<long long>(left, INT_MAX));
}

// Waits until `fd` is ready for `events` or the deadline passes.
base::Result<void> wait_ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = remaining_ms(deadline);
        if (!left) return std::unexpected(os_error(ETIMEDOUT));
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, *left);
        if (ready < 0) {
            // A signal only restarts the wait, with the time left computed afresh, so repeated
            // signals cannot stretch the limit.
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        if (ready == 0) continue;  // the deadline is checked again above
        // A hang-up or socket error also makes poll return a positive count; the send or recv that
        // follows reports what happened.
        return {};
    }
}

// The connected socket of a pipe whose server runs as this user.
base::Result<void> connect_checked(int fd, const std::string& socket_path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The test is >= because the zeroed address must keep one byte after the path as its
    // terminator.
    if (socket_path.size() >= sizeof address.sun_path) return std::unexpected(os_error(ENAMETOOLONG));
    std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
    for (;;) {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
        if (errno == EINTR) continue;
        // EAGAIN: every instance busy (the listener's backlog is full).
        return std::unexpected(os_error(errno));
    }
    // The kernel supplies these credentials, so the check does not rest on anything the server
    // writes.
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return std::unexpected(os_error(errno));
    if (peer.uid != ::geteuid()) {
        return std::unexpected(base::box<base::IoError>(
            base::IoErrorKind::PermissionDenied,
            "the command pipe is served by another user (uid " + std::to_string(peer.uid) + ")", EACCES));
    }
    return {};
}

}  // namespace

std::string mount_identity(std::uint32_t mount_id) {
    // Eight digits and the terminating zero; a 32-bit id never needs more. Id 26 gives "0000001A".
    char text[9];
    std::snprintf(text, sizeof text, "%08X", mount_id);
    return text;
}

std::string command_pipe_name(std::uint32_t mount_id) {
    return std::string(platform::local_pipe::kPipePrefix) + "VODUZO.Command." + mount_identity(mount_id);
}

base::Result<std::string> send_request_on_socket(const std::string& socket_path, std::string_view request,
                                                 std::chrono::milliseconds time_limit) {
    // Taken before the socket is made, so setup time counts against the limit too.
    const auto deadline = Clock::now() + time_limit;
    Descriptor socket{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (socket.fd < 0) return std::unexpected(os_error(errno));
    if (auto connected = connect_checked(socket.fd, socket_path); !connected) return std::unexpected(connected.error());

    std::string line(request);
    line.push_back('\n');
    std::size_t written = 0;
    while (written < line.size()) {
        if (auto ready = wait_ready(socket.fd, POLLOUT, deadline); !ready) return std::unexpected(ready.error());
        // MSG_NOSIGNAL turns a closed peer into EPIPE; without it SIGPIPE could end the whole
        // process. The socket may take only part of the line, hence the offset.
        const ssize_t n = ::send(socket.fd, line.data() + written, line.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            // Readiness is only a hint, so EAGAIN goes back to the wait, which the deadline
            // bounds.
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::unexpected(os_error(errno));
        }
        if (n == 0) return std::unexpected(os_error(EBADMSG));
        written += static_cast<std::size_t>(n);
    }

    std::string reply;
    char buffer[kReadChunkBytes];
    for (;;) {
        std::memset(buffer, 0, sizeof buffer);
        if (auto ready = wait_ready(socket.fd, POLLIN, deadline); !ready) return std::unexpected(ready.error());
        const ssize_t n = ::recv(socket.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::unexpected(os_error(errno));
        }
        // The server closed the connection before its line end.
        if (n == 0) return std::unexpected(os_error(EBADMSG));
        const auto* end = static_cast<const char*>(std::memchr(buffer, '\n', static_cast<std::size_t>(n)));
        const std::size_t keep = end != nullptr ? static_cast<std::size_t>(end - buffer) : static_cast<std::size_t>(n);
        // Checked before the append, so the reply never grows past the limit. The line feed is not
        // counted: exactly 16 MiB still passes.
        if (reply.size() + keep > kMaxReplyBytes) return std::unexpected(os_error(EBADMSG));
        reply.append(buffer, keep);
        if (end != nullptr) return reply;
    }
}

base::Result<std::string> send_pipe_request(std::uint32_t mount_id, std::string_view request,
                                            std::chrono::milliseconds time_limit) {
    auto directory = platform::local_pipe::runtime_directory();
    if (!directory) return std::unexpected(std::move(directory.error()));
    auto path = platform::local_pipe::socket_path_for_pipe(*directory, command_pipe_name(mount_id));
    if (!path) return std::unexpected(std::move(path.error()));
    auto reply = send_request_on_socket(*path, request, time_limit);
    if (reply) return reply;
    // No socket, or one no mount listens on any more: the mount asked for
    // is not running, which the system's text alone does not say.
    const auto* io = base::find_io_error(*reply.error());
    // Just these two codes get the longer text. Kind and code stay as they were, so callers that
    // test them see no difference.
    if (io && (io->os_code() == ENOENT || io->os_code() == ECONNREFUSED))
        return std::unexpected(base::box<base::IoError>(
            io->kind(),
            std::string(std::strerror(*io->os_code())) + ": no mount with id " + mount_identity(mount_id) +
                " is running (command pipe " + *path + ")",
            io->os_code()));
    return reply;
}

}  // namespace windows_shell_common::pipe
