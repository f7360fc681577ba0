/*
 * Maps pipe names to Unix domain sockets in a private directory of the user and accepts or opens
 * connections on them. PipeListener::bind and connect_pipe derive the socket path through the same
 * two functions, so both ends meet without exchanging it. A listener binds, narrows the file's
 * mode, listens, and then hands out just the connections whose kernel-reported credentials pass
 * its check. The awaitable accept rides out shortages with pauses, while the immediate one reports
 * them to its caller. Listeners made by also_on share the listening socket but leave the socket
 * file to the one that bound it.
 */
#include "platform/src/local_pipe/local_pipe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/evp.h>

#include "base/log/log.hpp"
#include "base/random.hpp"
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform::local_pipe {

namespace {

using stream = asio::local::stream_protocol;

constexpr std::string_view kLogTarget = "platform::local_pipe";

base::BoxedError errno_error(int code, std::string context) {
    auto base_error = base::IoError::from_errno(code);
    return base::box<base::IoError>(base_error.kind(), std::move(context) + ": " + base_error.message(), code);
}

// The slash is not in the set, so a name of these characters stays inside its directory, apart
// from "." and "..", which socket_path_for_pipe rules out itself. Plain ASCII ranges keep the
// answer independent of the locale.
bool safe_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

std::string sha256_hex32(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // Half of the 32-byte digest is used, two digits a byte with the high half first, which makes
    // 32 characters.
    for (unsigned i = 0; i < 16 && i < length; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0xF]);
    }
    return out;
}

// Makes `path` (mode 0700) unless it exists, then checks it is a private
// directory of this user.
base::Result<void> ensure_private_directory(const std::string& path) {
    // Whatever already exists at the path passes here, and the checks below decide whether it will
    // do. Just the last component is made, so a missing parent is an error.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(errno_error(errno, "cannot create the pipe directory " + path));
    struct stat st {};
    // lstat looks at the entry itself; stat would follow a symbolic link and report on its target
    // instead.
    if (::lstat(path.c_str(), &st) != 0)
        return std::unexpected(errno_error(errno, "cannot look at the pipe directory " + path));
    if (S_ISLNK(st.st_mode))
        return std::unexpected(base::io_error(base::IoErrorKind::PermissionDenied,
                                              "the pipe directory " + path + " is a symbolic link"));
    if (!S_ISDIR(st.st_mode))
        return std::unexpected(
            base::io_error(base::IoErrorKind::NotADirectory, "the pipe directory " + path + " is not a directory"));
    // Under /tmp another user can create the expected name first, so being a directory is not
    // enough.
    if (st.st_uid != ::geteuid())
        return std::unexpected(base::io_error(base::IoErrorKind::PermissionDenied,
                                              "the pipe directory " + path + " belongs to another user"));
    // The mask covers the group's and the others' bits: 0750 leaves 050 and is refused, 0700
    // leaves 0.
    if ((st.st_mode & 077) != 0)
        return std::unexpected(base::io_error(base::IoErrorKind::PermissionDenied,
                                              "the pipe directory " + path + " is open to other users (mode must be 0700)"));
    return {};
}

}  // namespace

base::Result<std::string> runtime_directory() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    std::string path;
    // An unset, empty or relative value falls back to /tmp, where the user id in the name keeps
    // users apart.
    if (xdg && xdg[0] == '/') {
        std::string base_dir(xdg);
        while (base_dir.size() > 1 && base_dir.back() == '/') base_dir.pop_back();
        path = base_dir + "/voduzo";
    } else {
        path = "/tmp/voduzo-" + std::to_string(::geteuid());
    }
    if (auto made = ensure_private_directory(path); !made) return std::unexpected(made.error());
    return path;
}

// Works on the strings alone and gives the same path for the same input, which is what lets server
// and client find each other. A plain name that fits is used as it is; others get a shortened
// readable head and a hash.
base::Result<std::string> socket_path_for_pipe(std::string_view directory, std::string_view pipe_name) {
    std::string_view part = pipe_name;
    if (part.starts_with(kPipePrefix)) part.remove_prefix(kPipePrefix.size());
    std::string dir(directory);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // An empty part, "." or ".." would name a directory instead of a file in it, so these take the
    // hashed form.
    bool safe = !part.empty() && part != "." && part != "..";
    for (char c : part) safe = safe && safe_char(c);
    if (safe && dir.size() + 1 + part.size() <= kMaxSocketPath) return dir + "/" + std::string(part);
    // The short form: the first two fields, then a hash of the whole name.
    std::string head;
    int dots = 0;
    for (char c : part) {
        // Stops before the second dot, so "a.b.c" gives "a.b"; a name with fewer dots is cut at 32
        // characters instead.
        if (c == '.' && ++dots == 2) break;
        if (head.size() == 32) break;
        head.push_back(safe_char(c) ? c : '_');
    }
    // Different names can share a head, and the hash tells them apart. It covers the name as
    // given, prefix included, so both ends need the same spelling. The file name is at most 32 + 1
    // + 32 = 65 bytes.
    std::string file = head + "." + sha256_hex32(pipe_name);
    if (dir.size() + 1 + file.size() > kMaxSocketPath)
        return std::unexpected(base::io_error(
            base::IoErrorKind::InvalidInput,
            "the pipe directory " + dir + " is too long for socket paths (" + std::to_string(dir.size()) +
                " bytes; a socket path holds at most " + std::to_string(kMaxSocketPath) + " bytes, so at most " +
                std::to_string(kMaxSocketPath - 1 - file.size()) + " bytes remain for the directory)"));
    return dir + "/" + file;
}

base::Result<std::string> random_id() {
    auto id = base::random_hex(16, true);
    if (!id) return std::unexpected(errno_error(errno, "cannot take random bytes from the system"));
    return *id;
}

PeerCheck same_user_only() {
    // Read once, when the check is made: a later change of the process's user id does not alter
    // whom the check admits.
    const uid_t own = ::geteuid();
    return [own](const PeerCredentials& peer) { return peer.uid == own; };
}

base::Result<PeerCredentials> peer_credentials(const Socket& socket) {
    struct ucred cred {};
    socklen_t length = sizeof cred;
    // native_handle() is not const in Asio; reading a socket option changes nothing in the socket.
    auto& s = const_cast<Socket&>(socket);
    // The kernel recorded these when the connection was made, so they do not depend on anything
    // the peer sends.
    if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0)
        return std::unexpected(errno_error(errno, "cannot read the peer's credentials"));
    return PeerCredentials{.pid = cred.pid, .uid = cred.uid, .gid = cred.gid};
}

// An empty check becomes same_user_only(), so the accept paths can call check_ without testing it.
// Device and inode identify the socket file for close().
PipeListener::PipeListener(stream::acceptor acceptor, std::string pipe_name, std::string path, dev_t device,
                           ino_t inode, PeerCheck check)
    : acceptor_(std::move(acceptor)),
      pipe_name_(std::move(pipe_name)),
      path_(std::move(path)),
      device_(device),
      inode_(inode),
      check_(check ? std::move(check) : same_user_only()) {}

PipeListener::~PipeListener() { close(); }

base::Result<std::unique_ptr<PipeListener>> PipeListener::bind(const asio::any_io_executor& executor,
                                                               std::string_view pipe_name, PeerCheck check) {
    auto dir = runtime_directory();
    if (!dir) return std::unexpected(dir.error());
    return bind_in(executor, *dir, pipe_name, std::move(check));
}

// Takes the directory as it is: creating it and checking that it is private is done by
// runtime_directory(), which bind() calls first.
base::Result<std::unique_ptr<PipeListener>> PipeListener::bind_in(const asio::any_io_executor& executor,
                                                                  std::string_view directory,
                                                                  std::string_view pipe_name, PeerCheck check) {
    auto path = socket_path_for_pipe(directory, pipe_name);
    if (!path) return std::unexpected(path.error());
    const std::string name(pipe_name);
    stream::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(stream(), ec);
    if (ec) return std::unexpected(base::box<base::IoError>(base::IoError::from_error_code(ec)));
    // Two tries at most. The first "address in use" leads to the probe below and perhaps to
    // removing a leftover; a second one means that somebody else took the path meanwhile, and is
    // returned.
    for (int attempt = 0;; ++attempt) {
        acceptor.bind(stream::endpoint(*path), ec);
        if (!ec) break;
        if (ec != boost::system::errc::address_in_use || attempt > 0)
            return std::unexpected(errno_error(ec.value(), "cannot bind pipe " + name + " at " + *path));
        // Something is at the path: a live server keeps it, a leftover socket
        // file is replaced, anything else is refused.
        struct stat st {};
        if (::lstat(path->c_str(), &st) == 0 && !S_ISSOCK(st.st_mode))
            return std::unexpected(base::io_error(base::IoErrorKind::AlreadyExists,
                                                  "cannot bind pipe " + name + ": " + *path + " is not a socket"));
        stream::socket probe(executor);
        boost::system::error_code probe_ec;
        // Connecting tells a live server from a leftover: success means that somebody listens, a
        // refusal means a socket file without a listener, and a missing file means that it went
        // away since the bind. A live server sees this as a short connection.
        probe.connect(stream::endpoint(*path), probe_ec);
        if (!probe_ec)
            return std::unexpected(base::io_error(base::IoErrorKind::AlreadyExists,
                                                  "pipe " + name + " is already served (" + *path + ")"));
        if (probe_ec != boost::system::errc::connection_refused && probe_ec != boost::system::errc::no_such_file_or_directory)
            return std::unexpected(errno_error(probe_ec.value(), "cannot probe pipe " + name + " at " + *path));
        // A file that is already gone is what the next bind needs, so ENOENT counts as success.
        if (::unlink(path->c_str()) != 0 && errno != ENOENT)
            return std::unexpected(errno_error(errno, "cannot remove the stale pipe " + *path));
    }
    // Comes before listen(): bind() made the file with a mode set by the umask, and until the
    // socket listens connections are refused, so no client gets in under the wider mode.
    if (::chmod(path->c_str(), 0600) != 0) {
        // Saved because unlink may overwrite errno.
        const int code = errno;
        ::unlink(path->c_str());
        return std::unexpected(errno_error(code, "cannot restrict pipe " + *path));
    }
    // Records which file this listener made, so that close() can recognize it later.
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0) return std::unexpected(errno_error(errno, "cannot look at pipe " + *path));
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        ::unlink(path->c_str());
        return std::unexpected(errno_error(ec.value(), "cannot listen on pipe " + *path));
    }
    return std::unique_ptr<PipeListener>(
        new PipeListener(std::move(acceptor), name, std::move(*path), st.st_dev, st.st_ino, std::move(check)));
}

// Decides how the accept paths go on after an errno: Passing is a shortage of descriptors or
// memory that ends when others release some, Again concerns one connection or one interrupted
// call, and Lasting would just fail again.
AcceptFailure classify_accept_failure(int code) {
    switch (code) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return AcceptFailure::Passing;
        case ECONNABORTED:
        case EPROTO:
        case EINTR:
        case EAGAIN:
            return AcceptFailure::Again;
        default:
            return AcceptFailure::Lasting;
    }
}

// A spell of failures ends once pace_.max has gone by since the last one, not at the first
// success, so failures mixed with successes keep their growing pauses. With a max of 5 s and a
// failure at 10 s, a call at 12 s changes nothing and one at 15 s ends the spell. The saturating
// sum keeps a very large max from overflowing.
void PipeListener::end_quiet_spell() {
    if (!last_failure_ || pace_.clock->now() < base::async::saturating_add(*last_failure_, pace_.max)) return;
    QV_WARN(kLogTarget, "pipe accept failures ended", {"name", pipe_name_}, {"failures", spell_failures_});
    backoff_.reset();
    last_failure_.reset();
    spell_failures_ = 0;
}

// Loops until a client passes the check or a lasting error occurs. Closing the listener ends the
// wait by throwing the abort, not by returning an error.
base::async::Awaitable<base::Result<Socket>> PipeListener::accept() {
    for (;;) {
        // When set, fault_ supplies an errno to act on in place of a real accept; 0 lets the real
        // one run.
        int failure = fault_ ? fault_() : 0;
        std::optional<Socket> accepted;
        if (failure != 0) {
            // As the system's accept fails: when a client is waiting, which
            // stays in the queue.
            auto [ready] = co_await acceptor_.async_wait(stream::acceptor::wait_read,
                                                         asio::as_tuple(asio::use_awaitable));
            if (ready == asio::error::operation_aborted) base::async::throw_aborted();
        } else {
            auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec == asio::error::operation_aborted) base::async::throw_aborted();
            if (ec) failure = ec.value();
            else accepted.emplace(std::move(socket));
        }
        if (failure != 0) {
            const auto kind = classify_accept_failure(failure);
            if (kind == AcceptFailure::Lasting)
                co_return std::unexpected(errno_error(failure, "cannot accept on pipe " + pipe_name_));
            if (kind == AcceptFailure::Again) continue;
            // Comes before backoff_.next(), so a failure after a long quiet time starts again from
            // the first pause.
            end_quiet_spell();
            // In a shortage the client stays queued and the socket stays readable, so retrying
            // without a pause would spin.
            const auto pause = backoff_.next();
            // Only the first failure of a spell is logged here; later ones are counted for the
            // line that ends the spell.
            if (!last_failure_)
                QV_WARN(kLogTarget, "pipe accept failed; retrying with growing pauses", {"name", pipe_name_},
                        {"error", errno_error(failure, "cannot accept on pipe " + pipe_name_)->display()},
                        {"retry_ms", std::chrono::duration_cast<std::chrono::milliseconds>(pause).count()});
            ++spell_failures_;
            last_failure_ = pace_.clock->now();
            co_await pace_.clock->sleep_for(pause);
            // Closed during the pause: the wait ends as a waiting accept does.
            if (!acceptor_.is_open()) base::async::throw_aborted();
            continue;
        }
        end_quiet_spell();
        auto peer = peer_credentials(*accepted);
        // Credentials that cannot be read count as a refusal. A refused client is closed and the
        // loop waits for the next one, so the caller does not hear of it.
        if (peer && check_(*peer)) co_return std::move(*accepted);
        boost::system::error_code ignored;
        accepted->close(ignored);
    }
}

// Never waits for a client: an empty optional means that nobody is queued. Shortages are returned
// at once, without the pauses of accept(), and fault_ is not consulted.
base::Result<std::optional<Socket>> PipeListener::accept_now(const asio::any_io_executor& executor) {
    const int listening = acceptor_.native_handle();
    // Without O_NONBLOCK, accept4 would block on an empty queue. The flag belongs to the open
    // socket, so duplicates made by also_on share it.
    std::call_once(non_blocking_, [listening] {
        if (const int flags = ::fcntl(listening, F_GETFL); flags >= 0) ::fcntl(listening, F_SETFL, flags | O_NONBLOCK);
    });
    for (;;) {
        // Linux does not pass the listening socket's flags on to accepted ones, so they are asked
        // for here; setting close-on-exec in the same call leaves no gap in which another thread's
        // exec could inherit the descriptor.
        const int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // Tested before the classification, which puts EAGAIN under Again and would make this
            // loop spin on an empty queue.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Socket>();
            // The client gave up between its connect and the accept.
            if (classify_accept_failure(errno) == AcceptFailure::Again) continue;
            return std::unexpected(errno_error(errno, "cannot accept on pipe " + pipe_name_));
        }
        Socket socket(executor);
        boost::system::error_code ec;
        // Until assign succeeds the descriptor has no owner, which is why the failure branch
        // closes it by hand; afterwards the socket closes it.
        socket.assign(stream(), fd, ec);
        if (ec) {
            ::close(fd);
            return std::unexpected(errno_error(ec.value(), "cannot accept on pipe " + pipe_name_));
        }
        auto peer = peer_credentials(socket);
        if (peer && check_(*peer)) return std::optional<Socket>(std::move(socket));
        socket.close(ec);
    }
}

// Makes a second listener for another executor over the same queue of clients; each connection
// goes to whichever of them accepts it first. The check, the fault and the pace are carried over,
// the record of past failures is not.
base::Result<std::unique_ptr<PipeListener>> PipeListener::also_on(const asio::any_io_executor& executor) const {
    auto& acceptor = const_cast<stream::acceptor&>(acceptor_);
    // A duplicate has its own lifetime: closing either descriptor leaves the other listening.
    const int fd = ::fcntl(acceptor.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno_error(errno, "cannot share pipe " + pipe_name_));
    stream::acceptor other(executor);
    boost::system::error_code ec;
    other.assign(stream(), fd, ec);
    if (ec) {
        ::close(fd);
        return std::unexpected(errno_error(ec.value(), "cannot share pipe " + pipe_name_));
    }
    std::unique_ptr<PipeListener> shared(
        new PipeListener(std::move(other), pipe_name_, path_, device_, inode_, check_));
    shared->fault_ = fault_;
    shared->set_accept_pace(pace_);
    // Marks the file as dealt with, so closing the shared listener leaves it for the one that
    // bound it. Once that one closes, new clients no longer find the path, even if shared
    // listeners are still open.
    shared->unlinked_ = true;
    return shared;
}

// May be called repeatedly, and the destructor calls it too; unlinked_ lets the file be handled
// once.
void PipeListener::close() {
    boost::system::error_code ignored;
    if (acceptor_.is_open()) acceptor_.close(ignored);
    if (unlinked_) return;
    unlinked_ = true;
    struct stat st {};
    // Device and inode must both match: if another server has replaced the file at this path
    // since, its file stays.
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) ::unlink(path_.c_str());
}

// The coroutine keeps just a view of the name and reads it again after the connect for the error
// text, so the caller's characters must live until it completes.
base::async::Awaitable<base::Result<Socket>> connect_pipe(std::string_view pipe_name) {
    auto dir = runtime_directory();
    if (!dir) co_return std::unexpected(dir.error());
    auto path = socket_path_for_pipe(*dir, pipe_name);
    if (!path) co_return std::unexpected(path.error());
    Socket socket(co_await asio::this_coro::executor);
    auto [ec] = co_await socket.async_connect(stream::endpoint(*path), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(errno_error(ec.value(), "cannot connect to pipe " + std::string(pipe_name)));
    co_return std::move(socket);
}

}  // namespace platform::local_pipe
