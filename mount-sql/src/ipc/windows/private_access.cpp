/*
 * Decides whether a runtime folder and the process behind a local socket belong to the effective
 * user, and connects only to such a process. check_private_dir optionally makes the folder, then
 * tests type, owner, mode bits and access list in that order, stopping at the first failure.
 * connect_pipe_checked finds the runtime directory and hands over to connect_pipe_checked_in,
 * which derives the socket path, connects once and passes the peer's credentials to
 * verify_pipe_peer before the caller gets the socket. The two halves share no state: connecting
 * does not check the folder.
 */
#include "mount-sql/src/ipc/windows/private_access.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <vector>

namespace mount_sql::ipc::windows {

namespace {

base::BoxedError os_error(int code) { return base::box<base::IoError>(base::IoError::from_errno(code)); }

base::BoxedError denied(const char* text) { return base::io_error(base::IoErrorKind::PermissionDenied, text); }

// The tags of a POSIX access list's entries as the kernel stores them in
// "system.posix_acl_access": a 4-byte version, then 8-byte entries
// (tag, permissions, id), little-endian.
constexpr std::uint16_t kAclUser = 0x02;
// The tags not named here (owner, owning group, mask, others) are passed over, since the mode bits
// already speak for them.
constexpr std::uint16_t kAclGroup = 0x08;

// An access list beyond the mode bits may only name the owner itself.
base::Result<void> check_access_list(const std::string& path, uid_t own_uid) {
    // Room for the version and 64 entries, 516 bytes, so an ordinary list needs a single call.
    std::vector<unsigned char> acl(4 + 8 * 64);
    ssize_t n = ::lgetxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size());
    // A longer list is measured with an empty buffer and read again. If it grows between those two
    // calls, the second read fails and the folder is refused with the system's error.
    if (n < 0 && errno == ERANGE) {
        const ssize_t size = ::lgetxattr(path.c_str(), "system.posix_acl_access", nullptr, 0);
        if (size < 0) return std::unexpected(os_error(errno));
        acl.resize(static_cast<std::size_t>(size));
        n = ::lgetxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size());
    }
    if (n < 0) {
        // No list on this folder, or a file system without lists: the mode bits are then the whole
        // answer.
        if (errno == ENODATA || errno == ENOTSUP) return {};
        return std::unexpected(os_error(errno));
    }
    // Starts behind the version and stops before a cut-off entry: with n = 44 the entries begin at
    // 4, 12, 20, 28 and 36.
    for (std::size_t at = 4; at + 8 <= static_cast<std::size_t>(n); at += 8) {
        const std::uint16_t tag = static_cast<std::uint16_t>(acl[at] | (acl[at + 1] << 8));
        std::uint32_t id = 0;
        std::memcpy(&id, &acl[at + 4], 4);
        // The permissions field is not looked at, so an entry that grants nothing is refused as
        // well.
        if (tag == kAclGroup || (tag == kAclUser && id != own_uid))
            return std::unexpected(denied("Runtime directory permits another identity"));
    }
    return {};
}

}  // namespace

mode_t private_security_attributes(bool inherit) { return inherit ? 0700 : 0600; }

base::Result<void> check_private_dir(const std::string& given, bool create) {
    // "dir/" names the same folder as "dir", but lstat would follow a link
    // named by it and the parents made below would include the folder
    // itself (with the umask's mode): the check sees the bare name.
    std::string path = given;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    struct stat st {};
    // stat follows links, so a link to an existing folder creates nothing here and is refused by
    // the lstat below.
    if (create && ::stat(path.c_str(), &st) != 0) {
        const std::filesystem::path p(path);
        if (p.has_parent_path()) {
            std::error_code ec;
            std::filesystem::create_directories(p.parent_path(), ec);
            if (ec) return std::unexpected(base::box<base::IoError>(base::IoError::from_error_code(ec)));
        }
        // EEXIST is accepted because another process may have made the folder since the stat, or a
        // dangling link may hold the name. Whatever is there still has to pass the checks below.
        if (::mkdir(path.c_str(), private_security_attributes(true)) != 0 && errno != EEXIST)
            return std::unexpected(os_error(errno));
        // The mode given to mkdir passes through the umask, which only takes
        // bits away; nothing more is needed for privacy.
    }
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(os_error(errno));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(denied("Expected private runtime directory"));
    const uid_t own = ::geteuid();
    if (st.st_uid != own) return std::unexpected(denied("Runtime directory owner/ACL mismatch"));
    // 0700 & 077 is 0 and passes; 0750 & 077 is 050 and fails.
    if ((st.st_mode & 077) != 0) return std::unexpected(denied("Runtime directory permits another identity"));
    return check_access_list(path, own);
}

base::Result<void> verify_pipe_peer(const platform::local_pipe::PeerCredentials& peer,
                                    std::optional<pid_t> expected_pid, uid_t own_uid) {
    if (expected_pid && peer.pid != *expected_pid)
        return std::unexpected(base::io_error(base::IoErrorKind::Other, "Pipe process identity mismatch"));
    if (peer.uid != own_uid) return std::unexpected(denied("Pipe peer belongs to another user"));
    return {};
}

base::async::Awaitable<base::Result<platform::local_pipe::Socket>> connect_pipe_checked(
    std::string pipe_name, std::optional<pid_t> expected_pid) {
    auto directory = platform::local_pipe::runtime_directory();
    if (!directory) co_return std::unexpected(directory.error());
    co_return co_await connect_pipe_checked_in(std::move(*directory), std::move(pipe_name), expected_pid);
}

base::async::Awaitable<base::Result<platform::local_pipe::Socket>> connect_pipe_checked_in(
    std::string socket_directory, std::string pipe_name, std::optional<pid_t> expected_pid) {
    auto path = platform::local_pipe::socket_path_for_pipe(socket_directory, pipe_name);
    if (!path) co_return std::unexpected(path.error());
    platform::local_pipe::Socket connected(co_await boost::asio::this_coro::executor);
    boost::system::error_code ec;
    // redirect_error puts a failed connect into `ec`; without it the await would throw instead of
    // returning a Result.
    co_await connected.async_connect(boost::asio::local::stream_protocol::endpoint(*path),
                                     boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(base::box<base::IoError>(base::IoError::from_error_code(ec)));
    base::Result<platform::local_pipe::Socket> socket(std::move(connected));
    auto peer = platform::local_pipe::peer_credentials(*socket);
    if (!peer) co_return std::unexpected(peer.error());
    // Leaves `own_uid` to its default, the effective uid, the same identity the folder check uses.
    if (auto checked = verify_pipe_peer(*peer, expected_pid); !checked) {
        boost::system::error_code ignored;
        // The overload with an error code keeps a failing close from throwing, so the caller gets
        // the reason for the mismatch.
        socket->close(ignored);
        co_return std::unexpected(checked.error());
    }
    co_return std::move(*socket);
}

}  // namespace mount_sql::ipc::windows
