/*
 * Lets one instance per key run and passes the arguments of later starts to it over a Unix socket.
 * claim either binds the socket and returns an Instance, or sends its Handover to whoever listens
 * there; hand_over_to_running can do the sending but does not bind. Instance::serve starts
 * accept_loop, which gives each connection its own take_handover task, and that task calls the
 * callback and answers with one byte. Both ends share one frame: four length bytes, then the JSON
 * of encode_handover. Claiming, handing over and an instance's teardown take the same ClaimLock,
 * so these steps do not overlap between processes.
 */
#include "desktop/src/deep_link/second_start.hpp"

#include "desktop/src/deep_link/dispatch.hpp"

#include "desktop/src/net/web_url.hpp"

#include "base/async/deadline.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "base/unique_fd.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/value.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace quovanta_lib::second_start {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLog = "quovanta::second_start";

// claim and hand_over_to_running both build the name here; starts meet at one socket only if their
// keys and folders agree.
std::string pipe_name_of(std::string_view key) {
    return std::string(platform::local_pipe::kPipePrefix) + std::string(key);
}

// For ECONNREFUSED on Linux this reads "Connection refused (os error 111)".
std::string os_text(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

base::BoxedError failure(std::string text) { return base::text_error(std::move(text)); }

// Holds the claim's lock file locked until it goes. The running instance
// removes the file as it ends, under the lock: a start that opened the
// file before and locks it after finds its name gone (or another file's)
// and takes the lock again by name, so two starts never hold two files.
class ClaimLock {
public:
    static base::Result<ClaimLock> take(const std::string& path) {
        for (;;) {
            // Opened anew on each round, because the file locked in the last one may no longer be
            // the file of that name. O_NOFOLLOW makes a symbolic link at the path an error.
            base::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
            if (fd.get() < 0)
                return std::unexpected(failure("could not open the instance lock " + path + ": " + os_text(errno)));
            // Blocks until the present holder lets go; a signal merely restarts the wait.
            while (::flock(fd.get(), LOCK_EX) != 0) {
                if (errno != EINTR) return std::unexpected(failure("could not lock " + path + ": " + os_text(errno)));
            }
            struct stat held {}, named {};
            if (::fstat(fd.get(), &held) != 0)
                return std::unexpected(failure("could not read the instance lock " + path + ": " + os_text(errno)));
            // Device and inode together identify a file. If the name is gone or leads to another
            // file, this lock guards nothing a later start would see, so the loop opens the name
            // again.
            if (::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
                return ClaimLock(std::move(fd));
        }
    }

private:
    explicit ClaimLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
    base::UniqueFd fd_;
};

// The outcomes that are not errors: the listener confirmed the frame, or nobody was there to
// connect to and the caller may try to bind.
enum class HandOff { Taken, NobodyListens };

std::expected<HandOff, std::string> hand_over(const std::string& path, const std::string& frame,
                                              base::async::Duration budget) {
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::unexpected("could not open a socket: " + os_text(errno));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a fixed array that must also hold the closing NUL, hence ">=" here and the "+ 1"
    // in the copy.
    if (path.size() >= sizeof address.sun_path) return std::unexpected("the instance socket path is too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Refused means that the socket file is there without a listener; ENOENT means that the
        // file itself has gone. Other errors do not show that the place is free, so they are
        // reported.
        if (errno == ECONNREFUSED || errno == ENOENT) return HandOff::NobodyListens;
        return std::unexpected("could not reach the running instance at " + path + ": " + os_text(errno));
    }
    // The folder is the user's own, yet whoever listens there must be too:
    // another user's process is never handed this start's arguments.
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        return std::unexpected("could not check the running instance at " + path + ": " + os_text(errno));
    }
    // Compared before the first byte is sent, since the frame carries this start's arguments and
    // working folder.
    if (peer.uid != ::geteuid()) {
        return std::unexpected("the instance socket " + path + " is served by another user (uid " +
                               std::to_string(peer.uid) + "); nothing was handed over");
    }
    std::string_view rest = frame;
    while (!rest.empty()) {
        // send may take part of the frame, so the loop goes on with the rest. MSG_NOSIGNAL turns a
        // closed peer into an error return where SIGPIPE would otherwise end the process.
        const ssize_t sent = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return std::unexpected("could not hand over to the running instance: " + os_text(errno));
        }
        rest.remove_prefix(static_cast<std::size_t>(sent));
    }
    // Counted from the moment the whole frame is sent. The end is fixed once, so interrupted waits
    // do not prolong it.
    const auto until = std::chrono::steady_clock::now() + budget;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd wait{fd.get(), POLLIN, 0};
        // poll treats a negative timeout as endless, so a spent budget skips the call and counts
        // as a timeout.
        const int ready = left.count() > 0 ? ::poll(&wait, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::unexpected(std::string("the running instance did not take the hand-over in time"));
        char answer = 0;
        const ssize_t got = ::recv(fd.get(), &answer, 1, 0);
        if (got < 0 && errno == EINTR) continue;
        // The byte '1' is what take_handover writes. A recv of 0 means the other side closed
        // without it, as happens when it could not read the frame.
        if (got == 1 && answer == '1') return HandOff::Taken;
        return std::unexpected(std::string("the running instance closed the hand-over without taking it"));
    }
}

// The socket's folder: the one given, else the user's pipe folder with its
// checks (local_pipe::runtime_directory).
base::Result<std::string> socket_directory(const Options& options) {
    if (!options.directory.empty()) return options.directory;
    return platform::local_pipe::runtime_directory();
}

std::string frame_of(const Handover& handover) {
    const std::string body = encode_handover(handover);
    std::string frame(4, '\0');
    const auto size = static_cast<std::uint32_t>(body.size());
    // Highest byte first, whatever the machine's order: a body of 300 bytes is headed by 0, 0, 1,
    // 44, which read_handover turns back into 1 * 256 + 44.
    for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = static_cast<char>((size >> (24 - 8 * i)) & 0xff);
    return frame + body;
}

// Works on the caller's socket by reference; take_handover owns it and awaits this to the end, so
// it outlives the reads.
base::async::Awaitable<base::Result<Handover>> read_handover(platform::local_pipe::Socket& socket) {
    std::array<unsigned char, 4> head{};
    auto [head_ec, head_n] = co_await asio::async_read(socket, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    if (head_ec) co_return std::unexpected(failure("no hand-over frame: " + head_ec.message()));
    const std::size_t size =
        (std::size_t{head[0]} << 24) | (std::size_t{head[1]} << 16) | (std::size_t{head[2]} << 8) | head[3];
    // Checked before the body is allocated: the length comes from the other side and could claim
    // up to 4 GiB.
    if (size > kMaxHandoverBytes)
        co_return std::unexpected(failure("a hand-over frame of " + std::to_string(size) + " bytes"));
    std::string body(size, '\0');
    auto [body_ec, body_n] = co_await asio::async_read(socket, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
    if (body_ec) co_return std::unexpected(failure("a hand-over frame cut short: " + body_ec.message()));
    auto handover = decode_handover(body);
    if (!handover) co_return std::unexpected(failure(handover.error()));
    co_return std::move(*handover);
}

// Takes its arguments by value because it runs as a task of its own, after the accept_loop round
// that spawned it has moved on.
base::async::Awaitable<void> take_handover(platform::local_pipe::Socket socket, OnSecondStart on_second_start,
                                           Options options) {
    auto handover = co_await base::async::with_deadline(*options.clock, options.budget, read_handover(socket),
                                                        "the second start sent no hand-over in time");
    if (!handover) {
        QV_DEBUG(kLog, "second start not taken", {"error", handover.error()->display()});
        // Leaving without an answer closes the socket, which the waiting start reports as a
        // hand-over that was not taken.
        co_return;
    }
    // Runs before the answer, so a start that reads '1' knows the callback has returned. A failed
    // write is ignored, as the arguments are already delivered.
    on_second_start(std::move(*handover));
    const char taken = '1';
    (void)co_await asio::async_write(socket, asio::buffer(&taken, 1), asio::as_tuple(asio::use_awaitable));
}

base::async::Awaitable<void> accept_loop(std::shared_ptr<platform::local_pipe::PipeListener> listener,
                                         base::async::Executor executor, OnSecondStart on_second_start,
                                         Options options) {
    for (;;) {
        auto socket = co_await listener->accept();
        if (!socket) {
            // A failed accept ends the loop for good; the instance goes on running without taking
            // further starts.
            QV_WARN(kLog, "second starts are no longer taken", {"error", socket.error()->display()});
            co_return;
        }
        // Each start on its own task, so that one that never sends holds up
        // only itself, for its budget.
        base::async::spawn(executor, take_handover(std::move(*socket), on_second_start, options));
    }
}

bool is_mount_link(std::string_view arg) {
    // Kinds for which read_link leaves the main window alone. A mount-command link is absent
    // because read_link brings the window forward for it.
    constexpr std::array<std::string_view, 4> prefixes{"quovanta://mount-import", "quovanta://mount-copy/",
                                                       "quovanta://mount-copy-selection/",
                                                       "quovanta://mount-export-selection/"};
    // The scheme and kind in any letter case, as the links are read.
    std::string kind(arg.substr(0, 40));
    for (auto& c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto prefix : prefixes) {
        if (kind.starts_with(prefix)) return true;
    }
    return false;
}

}  // namespace

std::string encode_handover(const Handover& handover) {
    std::string out = "{\"args\":[";
    for (std::size_t i = 0; i < handover.args.size(); ++i) {
        if (i > 0) out += ',';
        // Arguments may hold any bytes, while the JSON must be valid UTF-8: bad sequences are
        // replaced, so such an argument arrives altered.
        base::json::append_string(out, handover.args[i], base::json::InvalidUtf8::Replace);
    }
    out += "],\"cwd\":";
    base::json::append_string(out, handover.cwd, base::json::InvalidUtf8::Replace);
    out += '}';
    return out;
}

std::expected<Handover, std::string> decode_handover(std::string_view json) {
    auto value = base::json::read(json, base::json::ReadLimits{.max_bytes = kMaxHandoverBytes, .max_depth = 3});
    if (!value) return std::unexpected(value.error().display());
    const auto* object = value->if_object();
    const auto* args = object ? object->if_contains("args") : nullptr;
    const auto* cwd = object ? object->if_contains("cwd") : nullptr;
    // if_object and if_contains give null for a wrong type or an absent name, so this one test
    // covers both. Other members are ignored.
    if (args == nullptr || !args->is_array() || cwd == nullptr || !cwd->is_string()) {
        return std::unexpected(std::string("a hand-over is an object with the array \"args\" and the text \"cwd\""));
    }
    Handover handover;
    handover.cwd = std::string(cwd->get_string());
    for (const auto& arg : args->get_array()) {
        // One argument of another type refuses the whole hand-over; nothing is delivered in part.
        if (!arg.is_string()) return std::unexpected(std::string("a hand-over's arguments are texts"));
        handover.args.emplace_back(arg.get_string());
    }
    return handover;
}

Instance::~Instance() {
    // First, so that no new start is accepted during the teardown.
    if (accepting_) accepting_->abort();
    // The socket and the lock file leave the runtime folder with the
    // instance; the lock is held meanwhile (see ClaimLock).
    const std::string lock_path = listener_->socket_path() + ".lock";
    // Waits while another start is inside claim or hand_over_to_running. It is held until the end
    // of this body, past both the close and the unlink.
    auto lock = ClaimLock::take(lock_path);
    listener_->close();
    // Without the lock the file stays: removing it could take the name from under a start that
    // holds it.
    if (lock) ::unlink(lock_path.c_str());
}

void Instance::serve(const base::async::Executor& executor, OnSecondStart on_second_start) {
    // A second call does nothing, and its callback is dropped: the first one stays in force.
    if (accepting_) return;
    accepting_ = base::async::spawn(executor, accept_loop(listener_, executor, std::move(on_second_start), options_));
}

// Three outcomes: an Instance when this start is the one to run, a null pointer when a running one
// took `mine`, or an error. The lock is held through every round and released on return; a running
// instance does not keep it.
base::Result<std::unique_ptr<Instance>> claim(const base::async::Executor& executor, const Handover& mine,
                                              const Options& options) {
    auto directory = socket_directory(options);
    if (!directory) return std::unexpected(directory.error());
    const std::string pipe_name = pipe_name_of(options.key);
    auto path = platform::local_pipe::socket_path_for_pipe(*directory, pipe_name);
    if (!path) return std::unexpected(path.error());
    auto lock = ClaimLock::take(*path + ".lock");
    if (!lock) return std::unexpected(lock.error());
    const std::string frame = frame_of(mine);
    // A listener that ends between the bind's look and the connect gives its
    // socket up: the next round binds it.
    for (int round = 0; round < 3; ++round) {
        auto listener = platform::local_pipe::PipeListener::bind_in(executor, *directory, pipe_name);
        if (listener) return std::unique_ptr<Instance>(new Instance(std::move(*listener), options));
        struct stat st {};
        const auto* io = base::find_io_error(*listener.error());
        // Handing over makes sense only if the bind failed because a socket is already there. An
        // ordinary file at the path, or any other bind error, goes back to the caller.
        if (io == nullptr || io->kind() != base::IoErrorKind::AlreadyExists || ::lstat(path->c_str(), &st) != 0 ||
            !S_ISSOCK(st.st_mode)) {
            return std::unexpected(listener.error());
        }
        auto handed = hand_over(*path, frame, options.budget);
        if (!handed) return std::unexpected(failure(handed.error()));
        // NobodyListens falls through to the next round, which tries the bind again.
        if (*handed == HandOff::Taken) return nullptr;
    }
    return std::unexpected(failure("the instance socket " + *path + " neither answers nor can be taken over"));
}

base::Result<bool> hand_over_to_running(const Handover& mine, const Options& options) {
    auto directory = socket_directory(options);
    if (!directory) return std::unexpected(directory.error());
    auto path = platform::local_pipe::socket_path_for_pipe(*directory, pipe_name_of(options.key));
    if (!path) return std::unexpected(path.error());
    auto lock = ClaimLock::take(*path + ".lock");
    if (!lock) return std::unexpected(lock.error());
    // Only a socket is connected to, as the bind's own look does.
    struct stat st {};
    // lstat does not follow a symbolic link, so a link to a socket counts as no socket. False
    // means that nobody is running, which is not an error.
    if (::lstat(path->c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    auto handed = hand_over(*path, frame_of(mine), options.budget);
    if (!handed) return std::unexpected(failure(handed.error()));
    return *handed == HandOff::Taken;
}

std::optional<std::string> running_instance_link(const std::vector<std::string>& args) {
    // The program's name and exactly one argument: a start with further arguments gives no link
    // here, even if one of them is a link.
    if (args.size() != 2) return std::nullopt;
    return quovanta::deep_link::link_argument(args[1]);
}

void on_second_instance(const std::vector<std::string>& args, std::string_view cwd,
                        const std::function<void()>& present_main_window) {
    (void)cwd;
    // `any` tells a start without links, which presents the window, from one whose links are all
    // mount links, which does not. One other link among mount links is enough to present it. The
    // links themselves are not dispatched here.
    bool any = false, all_mount = true;
    for (const auto& arg : args) {
        const auto link = quovanta::deep_link::link_argument(arg);
        if (!link) continue;
        any = true;
        all_mount = all_mount && is_mount_link(*link);
    }
    if (!(any && all_mount)) present_main_window();
}

}  // namespace quovanta_lib::second_start
