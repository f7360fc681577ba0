#pragma once
// Named local pipes on this platform: Unix stream sockets in a per-user
// runtime directory.
//
// A pipe keeps its name (for example "\\.\pipe\VODUZO.Sql.0000ABCD.<id>") in
// every record and message; only the socket file it listens on is derived from
// it, by `socket_path_for_pipe`, which every server and client uses.
//
// Access is the user's alone: the directory is 0700, owned by the user and not
// a symbolic link; every socket file is 0600; and every accepted peer's uid
// (SO_PEERCRED) is checked, so a connection of another user is closed before
// anything is read or written.
//
// First instance: binding fails while a live server holds the path; a socket
// file nobody listens on any more (connect refused) is a leftover and is
// replaced.

#include "base/async/clock.hpp"
#include "base/async/core.hpp"
#include "base/error.hpp"

#include <boost/asio/local/stream_protocol.hpp>

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::local_pipe {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

// The prefix every pipe name carries.
inline constexpr std::string_view kPipePrefix = "\\\\.\\pipe\\";

// The longest socket path, without its terminating NUL (sun_path is 108 bytes).
inline constexpr std::size_t kMaxSocketPath = 107;

// The runtime directory of this user's pipes, created when missing:
// "$XDG_RUNTIME_DIR/voduzo" when XDG_RUNTIME_DIR is set (an absolute path),
// else "/tmp/voduzo-<uid>". Created 0700; an existing one must be a real
// directory (not a symbolic link) owned by the user with no access for group or
// others, else the error says which check failed.
base::Result<std::string> runtime_directory();

// The socket file of a pipe name in `directory` (the name-to-path rule):
// 1. The pipe's own part is the name without the "\\.\pipe\" prefix.
// 2. When that part holds only A-Z, a-z, 0-9, '.', '_' and '-' and
//    `directory` + "/" + part fits in 107 bytes, the file is that part.
// 3. Otherwise the file is the part's first two dot-separated fields (the
//    first 32 characters at most, unsafe characters as '_'), ".", and the first
//    32 lower-case hexadecimal digits of the SHA-256 of the whole pipe name
//    (prefix included, UTF-8); e.g. "VODUZO.SqlLsp.3f0c...".
// A directory so long that even the short form does not fit is refused with an
// InvalidInput error naming the directory and the limit.
base::Result<std::string> socket_path_for_pipe(std::string_view directory, std::string_view pipe_name);

// 16 random bytes from the system, as 32 upper-case hexadecimal digits: the
// instance, owner and token ids of the pipes.
base::Result<std::string> random_id();

// What the peer of an accepted connection is.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Decides whether a peer may use the pipe. The default admits the process's
// own effective uid only.
using PeerCheck = std::function<bool(const PeerCredentials&)>;
PeerCheck same_user_only();

// The credentials of a connected socket's peer.
base::Result<PeerCredentials> peer_credentials(const Socket& socket);

// How an accept failure is met. The system runs out of descriptors, buffers
// or memory for a while (EMFILE, ENFILE, ENOBUFS, ENOMEM): the listener waits
// and tries again. A client that left between its connect and the accept
// (ECONNABORTED, EPROTO) or an interrupted call: tried again at once. Anything
// else means the listening socket itself is broken.
enum class AcceptFailure { Passing, Again, Lasting };
AcceptFailure classify_accept_failure(int code);

// The pause after failed accepts: `first`, doubled after each failure in a
// row up to `max`, back to `first` once a client is taken; on `clock`.
struct AcceptPace {
    base::async::Duration first = std::chrono::milliseconds(50);
    base::async::Duration max = std::chrono::seconds(1);
    base::async::Clock* clock = &base::async::steady_clock();
};

// The pauses of one accept loop under an AcceptPace.
class AcceptBackoff {
public:
    explicit AcceptBackoff(const AcceptPace& pace) : first_(pace.first), max_(pace.max), next_(pace.first) {}
    // The pause due now; the one after it is twice as long (at most `max`).
    base::async::Duration next() {
        const auto pause = next_;
        next_ = std::min(next_ * 2, max_);
        return pause;
    }
    void reset() { next_ = first_; }

private:
    base::async::Duration first_;
    base::async::Duration max_;
    base::async::Duration next_;
};

// Stands in for the system's accept in tests: called before each accept, a
// non-zero errno (EMFILE, ENFILE, ...) makes that accept fail as the system's
// would when it runs out of descriptors: once a client is waiting, with the
// client left waiting. Zero accepts as usual.
using AcceptFault = std::function<int()>;

// One pipe a server listens on. The socket file is removed when the listener
// is closed or destroyed (only when the file there is still this listener's).
class PipeListener {
public:
    // Binds the pipe's socket in the runtime directory (first-instance rule).
    // A live server on the path: AlreadyExists "pipe <name> is already served".
    static base::Result<std::unique_ptr<PipeListener>> bind(const asio::any_io_executor& executor,
                                                            std::string_view pipe_name, PeerCheck check = {});
    // The same in an explicit directory (which must already be private).
    static base::Result<std::unique_ptr<PipeListener>> bind_in(const asio::any_io_executor& executor,
                                                               std::string_view directory, std::string_view pipe_name,
                                                               PeerCheck check = {});
    ~PipeListener();
    PipeListener(const PipeListener&) = delete;
    PipeListener& operator=(const PipeListener&) = delete;

    const std::string& pipe_name() const { return pipe_name_; }
    const std::string& socket_path() const { return path_; }

    // Waits for the next client whose credentials pass the check; clients that
    // fail it are closed at once (nothing is read or written) and the wait
    // goes on. Cancellable. The accept loop of every listener: a passing
    // failure (out of descriptors and the like) is tried again after the
    // pace's pause, a client gone before it was taken is skipped, so a burst
    // of clients slows the listener down but never ends it. The pauses grow
    // across accepts while the failures go on (a client taken between two
    // of them does not start them again from the first), and start again
    // from it once the pace's longest pause has passed without a failure;
    // such a spell is logged once when it begins and once, with its count of
    // failures, when it ends. Only closing the listener ends the wait
    // (operation_aborted, also during a pause); a failure of the listening
    // socket itself is returned. One accept loop at a time.
    base::async::Awaitable<base::Result<Socket>> accept();

    // The pauses after failed accepts (default: 50 ms doubling up to 1 s on
    // the steady clock). Before the listener's first accept.
    void set_accept_pace(AcceptPace pace) {
        pace_ = pace;
        backoff_ = AcceptBackoff(pace);
    }

    // Takes a client that is waiting now, without waiting for one: its socket
    // on the event loop of `executor`, or none when no client is waiting.
    // Clients that fail the check are closed at once and the next waiting one
    // is taken. An accept failure is returned. Safe from several threads at
    // once (each takes a different client); the stand-in failure is not
    // consulted (a caller that waits for clients itself calls it). The
    // listening socket is non-blocking from the first call on.
    base::Result<std::optional<Socket>> accept_now(const asio::any_io_executor& executor);

    // The listening socket's descriptor, for a caller that waits for clients
    // on it itself (closed with the listener).
    int native_handle() { return acceptor_.native_handle(); }

    // Installs (or, empty, removes) the accept's stand-in failure, which
    // `accept` meets as the system's own. Before the listener's first accept.
    void set_accept_fault(AcceptFault fault) { fault_ = std::move(fault); }

    // Another listener on the same socket whose accepts wait on the event
    // loop of `executor`, so that several threads can each wait for the next
    // client (the one the system wakes first takes it). It has this one's
    // check, stand-in failure and pace; the socket file stays this one's to remove.
    base::Result<std::unique_ptr<PipeListener>> also_on(const asio::any_io_executor& executor) const;

    // Stops listening and removes the socket file; later connects fail.
    // Idempotent; a waiting accept ends with operation_aborted.
    void close();

private:
    PipeListener(asio::local::stream_protocol::acceptor acceptor, std::string pipe_name, std::string path,
                 dev_t device, ino_t inode, PeerCheck check);

    asio::local::stream_protocol::acceptor acceptor_;
    std::string pipe_name_;
    std::string path_;
    dev_t device_;
    ino_t inode_;
    PeerCheck check_;
    AcceptFault fault_;
    AcceptPace pace_;
    // The spell of failed accepts `accept` is in: its pauses, when its last
    // failure was, and how many failures it has had.
    AcceptBackoff backoff_{pace_};
    std::optional<base::async::TimePoint> last_failure_;
    std::uint64_t spell_failures_ = 0;
    // A spell whose last failure is the pace's longest pause ago has ended:
    // logged with its count, and the pauses start again from the first.
    void end_quiet_spell();
    std::once_flag non_blocking_;
    bool unlinked_ = false;
};

// Connects to a pipe by name (client side), through the same rule.
base::async::Awaitable<base::Result<Socket>> connect_pipe(std::string_view pipe_name);

}  // namespace platform::local_pipe
