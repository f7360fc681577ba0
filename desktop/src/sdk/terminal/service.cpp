/*
 * Runs programs in pseudo terminals and carries their output, exit and input between them and the
 * event sink. start_terminal opens the terminal, spawns the program, registers a session and
 * starts two detached threads: one forwards output, the other waits for the program, publishes its
 * end through a watch channel and unregisters the session. Writes and resizes act on a session
 * obtained from owned_session. The stop functions ask or force the program to end, then wait on
 * that channel and leave the reaping to the monitor thread. Dropping the last reference to a
 * session signals its output reader to finish.
 */
#include "desktop/src/sdk/terminal/service.hpp"

#include "desktop/src/main/commands.hpp"
#include "desktop/src/sdk/process.hpp"

#include "base/async/deadline.hpp"
#include "base/async/runtime.hpp"
#include "base/json/writer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace quovanta::sdk::terminal {

// Held by shared pointer because the output reader may still be using the descriptors after the
// session is gone; closing them with the session could leave the thread on a reused descriptor
// number.
struct Pty {
    base::UniqueFd master;
    // Written once the session is released: the reader takes what is left
    // and ends, closing the controlling side (the terminal hangs up).
    base::UniqueFd released;
    void release() const {
        // An eventfd takes writes of exactly eight bytes. The reader polls the counter without
        // reading it, so once written it stays readable and the signal cannot be missed, even when
        // it comes before the poll.
        const std::uint64_t one = 1;
        (void)!::write(released.get(), &one, sizeof one);
    }
};

TerminalSession::~TerminalSession() {
    // `pty` is null in a session that was constructed but not yet filled in.
    if (pty) pty->release();
}

namespace {

using ExitKind = TerminalExitState::Kind;

std::string os_text(int error) { return std::strerror(error); }

// The regular file test is needed because a folder's search permission also satisfies X_OK.
bool is_executable_file(const std::string& path) {
    struct stat st{};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The desktop's environment with the terminal's names set and NO_COLOR left
// out (names compared as the system does, exactly).
std::vector<std::string> terminal_environment() {
    // Existing entries for the terminal's names are dropped before the new ones are added, so the
    // program does not see two values for one name. An entry without "=" is compared whole, since
    // substr then takes all of it.
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const auto name = entry.substr(0, entry.find('='));
        if (name == "TERM" || name == "COLORTERM" || name == "NO_COLOR") continue;
        out.emplace_back(entry);
    }
    out.emplace_back("TERM=xterm-256color");
    out.emplace_back("COLORTERM=truecolor");
    return out;
}

// Starts `program` as the leader of a new session whose controlling
// terminal is the pty's other side, in `directory`, with every signal's
// disposition at its default.
std::expected<pid_t, std::string> spawn_in_terminal(const std::string& slave_name, const std::string& program,
                                                    const std::vector<std::string>& args, const std::string& directory) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // File actions run in the child in this order, after the new session is made. The session
    // leader has no controlling terminal yet, so opening the other side without O_NOCTTY makes it
    // one. It lands on descriptor 0 and is then copied to 1 and 2.
    posix_spawn_file_actions_addopen(&actions, 0, slave_name.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, 0, 1);
    posix_spawn_file_actions_adddup2(&actions, 0, 2);
    // The folder changes in the child only; the desktop's own working folder is shared by its
    // threads and must stay as it is.
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // Blocked and ignored signals both survive exec. Without the empty mask and the defaults, the
    // program could inherit the desktop's settings and fail to react to Ctrl+C, for example.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> environment = terminal_environment();
    // The arrays point into the strings of `environment` and `argv_text`, so those vectors must be
    // complete before the pointers are taken and must outlive the spawn call.
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    // By convention the first argument is the program itself; the request's arguments follow it.
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn returns the error number itself and need not set errno.
    const int error = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error) return std::unexpected("could not start terminal process: " + os_text(error));
    return pid;
}

// Writes all of `bytes` to the non-blocking descriptor, waiting for room.
std::expected<void, int> write_all(int fd, std::string_view bytes) {
    // A write may take only part: of 10 bytes with room for 4, the first pass removes 4 and the
    // next one offers the remaining 6.
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(std::size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            // The wait has no time limit, so a program that does not read its input holds the
            // caller here. An interrupted poll just leads to another write attempt.
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) return std::unexpected(errno);
            continue;
        }
        // A write of 0 bytes sets no errno, so EIO stands in for it; retrying could loop without
        // end.
        return std::unexpected(n < 0 ? errno : EIO);
    }
    return {};
}

// The output reader: batches of what the terminal holds, up to
// kTerminalBatch bytes, one event each, until the output ends, an emit
// fails or the session is released (then what is left is taken first).
void forward_terminal_output(std::shared_ptr<EventSink> events, std::string application_id, std::string key,
                             std::uint64_t id, std::shared_ptr<Pty> pty) {
    std::string batch;
    batch.reserve(kTerminalBatch);
    pollfd fds[2] = {{pty->master.get(), POLLIN, 0}, {pty->released.get(), POLLIN, 0}};
    bool released = false;
    for (;;) {
        // After a release the poll is skipped: the eventfd stays readable, so waiting would no
        // longer tell anything.
        if (!released) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Both descriptors are looked at in one poll, so a release also wakes a reader whose
            // terminal is silent.
            released = fds[1].revents != 0;
        }
        bool at_end = false;
        // Reads are gathered until the terminal has nothing more at hand or the batch is full,
        // which turns many small writes of the program into fewer events.
        while (batch.size() < kTerminalBatch) {
            const std::size_t before = batch.size();
            // The buffer is grown to full size for the read and then cut to what arrived: with
            // 1000 bytes held and 24 read, it ends at 1024. A failed read adds 0 and so keeps the
            // earlier bytes.
            batch.resize(kTerminalBatch);
            const ssize_t got = ::read(pty->master.get(), batch.data() + before, kTerminalBatch - before);
            batch.resize(before + (got > 0 ? std::size_t(got) : 0));
            if (got > 0) continue;
            if (got < 0 && errno == EINTR) continue;
            // Nothing to read for now is not the end: the batch goes out and the loop returns to
            // polling.
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            at_end = true;  // EIO once no one holds the other side, or 0
            break;
        }
        // Sent before the end is acted on, so bytes gathered ahead of a hang-up still go out.
        if (!batch.empty()) {
            if (!events->emit("application://terminal",
                              terminal_event_payload(application_id, id, key, "data", batch, std::nullopt, std::nullopt)))
                return;
            batch.clear();
        }
        if (at_end || (released && batch.empty())) return;
    }
}

// What the exit monitor owns for its whole run. It holds no pointer to the service, because the
// detached thread may outlive it.
struct MonitorArgs {
    std::shared_ptr<EventSink> events;
    std::string application_id;
    std::string key;
    std::uint64_t id;
    pid_t pid;
    base::async::WatchSender<TerminalExitState> state;
};

}  // namespace

std::string default_shell() {
    // An unset, empty or unusable $SHELL falls through to the password database.
    if (const char* shell = std::getenv("SHELL"); shell && is_executable_file(shell)) return shell;
    // The strings of `entry` point into this buffer, so the result is copied into a std::string
    // before the buffer goes.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_shell &&
        is_executable_file(found->pw_shell))
        return found->pw_shell;
    // Returned without a check; if it cannot be run, the spawn reports the error.
    return "/bin/sh";
}

// The user's home folder, where the user's own shell starts: $HOME when it
// is an absolute path to a folder, else the account's; none without either.
std::optional<std::string> home_folder() {
    struct stat st {};
    // A relative $HOME is passed over, since it would depend on the desktop's working folder.
    if (const char* home = std::getenv("HOME"); home && home[0] == '/' && ::stat(home, &st) == 0 && S_ISDIR(st.st_mode))
        return std::string(home);
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/' && ::stat(found->pw_dir, &st) == 0 && S_ISDIR(st.st_mode))
        return std::string(found->pw_dir);
    return std::nullopt;
}

// Absent values are written as null, so the members are the same for every kind. The exit of
// terminal 7 with code 0 gives "terminalId":7,"kind":"exit","data":null,"code":0,"message":null
// besides the application id and key.
std::string terminal_event_payload(std::string_view application_id, std::uint64_t terminal_id,
                                   std::string_view terminal_key, std::string_view kind,
                                   std::optional<std::string_view> data, std::optional<std::uint32_t> code,
                                   std::optional<std::string_view> message) {
    std::string out = "{\"applicationId\":";
    base::json::append_string(out, application_id, base::json::InvalidUtf8::Replace);
    out += ",\"terminalId\":" + std::to_string(terminal_id) + ",\"terminalKey\":";
    base::json::append_string(out, terminal_key, base::json::InvalidUtf8::Replace);
    out += ",\"kind\":";
    base::json::append_string(out, kind);
    out += ",\"data\":";
    // Output is passed as bytes, not as a string: a program may write anything, and a batch can
    // end in the middle of a UTF-8 character.
    if (data)
        append_byte_array(out, *data);
    else
        out += "null";
    out += ",\"code\":" + (code ? std::to_string(*code) : std::string("null"));
    out += ",\"message\":";
    if (message)
        base::json::append_string(out, *message, base::json::InvalidUtf8::Replace);
    else
        out += "null";
    out += "}";
    return out;
}

ApplicationTerminalService::ApplicationTerminalService(const application::ApplicationPackageRegistry& registry,
                                                       std::shared_ptr<EventSink> events, base::async::Clock& clock,
                                                       base::async::Duration stop_grace)
    : registry_(registry), events_(std::move(events)), clock_(clock), stop_grace_(stop_grace) {}

std::expected<std::uint64_t, std::string> ApplicationTerminalService::start_terminal(std::string_view application_id,
                                                                                     StartRequest request) {
    // A failed lookup and a refused permission are separate outcomes: the first returns the
    // registry's error, the second the message for the missing permission.
    auto allowed = application::registry::has_permission(registry_, application_id, "terminal:open");
    if (!allowed) return std::unexpected(allowed.error());
    if (!*allowed) return std::unexpected(application::registry::missing_permission_message(application_id, "terminal:open"));
    if (commands::trim_unicode_space(request.terminal_key).empty()) return std::unexpected(std::string("terminal key cannot be empty"));
    // A command of white space alone also means the default shell. Arguments are then refused, as
    // the shell would be started without them.
    const bool default_program = commands::trim_unicode_space(request.command).empty();
    if (default_program && !request.args.empty())
        return std::unexpected(std::string("terminal arguments require a command"));

    winsize size{};
    // A zero dimension becomes 1, so a request of 0 by 0 opens a terminal of one cell.
    size.ws_row = request.rows == 0 ? 1 : request.rows;
    size.ws_col = request.cols == 0 ? 1 : request.cols;
    int master = -1, slave = -1;
    char slave_name[256] = {};
    if (::openpty(&master, &slave, slave_name, nullptr, &size) != 0)
        return std::unexpected("could not create terminal: " + os_text(errno));
    // Both descriptors get an owner at once, so the error returns below close them.
    auto pty = std::make_shared<Pty>();
    pty->master = base::UniqueFd(master);
    base::UniqueFd slave_fd(slave);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    // Non-blocking, so that the write in release() cannot hold up the destructor that calls it.
    pty->released = base::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (pty->released.get() < 0) return std::unexpected("could not open terminal output: " + os_text(errno));

    std::string program;
    std::vector<std::string> args;
    if (default_program) {
        program = default_shell();
    } else {
        auto resolved = programs::resolve_executable(registry_, application_id, request.command);
        if (!resolved) return std::unexpected(resolved.error());
        program = resolved->string();
        args = std::move(request.args);
    }
    // The user's shell starts at home, as a terminal does; an application's
    // own program in its package folder.
    auto directory = application::registry::package_folder(registry_, application_id);
    if (!directory) return std::unexpected(directory.error());
    std::string start_in = directory->string();
    if (default_program)
        if (auto home = home_folder()) start_in = std::move(*home);

    auto pid = spawn_in_terminal(slave_name, program, args, start_in);
    if (!pid) return std::unexpected(pid.error());
    // The program holds its side now; this one would keep the terminal from
    // ever reporting the end of its output.
    slave_fd = base::UniqueFd();

    // The counter is atomic, so starts running at the same time get different ids without taking
    // the map lock.
    const std::uint64_t id = next_id_.fetch_add(1);
    auto [state_tx, state_rx] = base::async::watch<TerminalExitState>(TerminalExitState{});
    auto session = std::make_shared<TerminalSession>();
    session->application_id = std::string(application_id);
    if (default_program) session->exit_input = std::string("exit\r");
    session->pty = pty;
    // The new session made the program leader of its own process group, so its pid is also the
    // group id that stop_session signals.
    session->group = *pid;
    session->exit_state = state_rx;
    {
        // stop_all_terminals sets the flag and collects the sessions under this same lock. A start
        // therefore either registers in time to be collected or sees the flag here and ends its
        // program itself.
        std::unique_lock lock(shared_->mutex);
        if (shutting_down_.load()) {
            lock.unlock();
            ::kill(-*pid, SIGKILL);
            int status;
            // No monitor thread exists yet, so the killed program is reaped here; otherwise it
            // would remain a zombie.
            while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
            }
            return std::unexpected(std::string("application is shutting down"));
        }
        // Registered before the monitor starts: a program that ends at once would otherwise be
        // erased before it was inserted and stay in the map for good.
        shared_->sessions.emplace(id, session);
    }
    // Gives up this function's reference, so that the session's lifetime rests with the map and
    // with callers that looked it up.
    session.reset();

    // The reader gets the Pty and not the session. Holding the session would keep its destructor,
    // and with it the release signal, from running.
    std::thread(forward_terminal_output, events_, std::string(application_id), request.terminal_key, id, pty).detach();
    std::thread([shared = shared_, args = MonitorArgs{events_, std::string(application_id), request.terminal_key, id,
                                                       *pid, std::move(state_tx)}]() mutable {
        int status = 0;
        pid_t waited;
        // This thread alone reaps a registered program; a second waitpid elsewhere could take the
        // status and make this one fail.
        do waited = ::waitpid(args.pid, &status, 0);
        while (waited < 0 && errno == EINTR);
        std::string payload;
        if (waited < 0) {
            const std::string text = os_text(errno);
            args.state.send(TerminalExitState{ExitKind::Failed, 0, text});
            payload = terminal_event_payload(args.application_id, args.id, args.key, "error", std::nullopt, std::nullopt,
                                             "could not wait for terminal process: " + text);
        } else {
            // A signal is reported as shells do, 128 plus its number: a program ended by SIGKILL,
            // signal 9, gives 137.
            const std::uint32_t code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // The order matters: a waiting stop learns the end first, then the session leaves the
            // map, then the event goes out. A listener that reacts to the exit event thus finds
            // the session already unregistered.
            args.state.send(TerminalExitState{ExitKind::Exited, code, {}});
            payload = terminal_event_payload(args.application_id, args.id, args.key, "exit", std::nullopt, code,
                                             std::nullopt);
        }
        {
            std::lock_guard lock(shared->mutex);
            shared->sessions.erase(args.id);
        }
        (void)args.events->emit("application://terminal", std::move(payload));
    }).detach();
    return id;
}

std::expected<std::shared_ptr<TerminalSession>, std::string> ApplicationTerminalService::owned_session(
    std::string_view application_id, std::uint64_t terminal_id) {
    // The returned reference keeps the session usable even if the monitor unregisters it
    // meanwhile. The owner is compared outside the lock, since it does not change after
    // registration.
    std::shared_ptr<TerminalSession> session;
    {
        std::lock_guard lock(shared_->mutex);
        auto found = shared_->sessions.find(terminal_id);
        if (found == shared_->sessions.end())
            return std::unexpected("terminal session is no longer running: " + std::to_string(terminal_id));
        session = found->second;
    }
    if (session->application_id != application_id)
        return std::unexpected("application does not own terminal " + std::to_string(terminal_id));
    return session;
}

std::expected<void, std::string> ApplicationTerminalService::write_terminal(TerminalSession& session,
                                                                            std::string_view bytes) {
    // Long input may need several writes; the lock keeps another caller's bytes from landing
    // between them.
    std::lock_guard lock(session.input);
    if (auto written = write_all(session.pty->master.get(), bytes); !written)
        return std::unexpected("could not write to terminal: " + os_text(written.error()));
    return {};
}

std::expected<void, std::string> ApplicationTerminalService::resize_terminal(TerminalSession& session,
                                                                             std::uint16_t cols, std::uint16_t rows) {
    winsize size{};
    size.ws_col = cols == 0 ? 1 : cols;
    size.ws_row = rows == 0 ? 1 : rows;
    // Setting the size on the controlling side also makes the kernel send SIGWINCH to the
    // foreground process group, so the program can redraw.
    if (::ioctl(session.pty->master.get(), TIOCSWINSZ, &size) != 0)
        return std::unexpected("could not resize terminal: " + os_text(errno));
    return {};
}

namespace {

// Tells whether the end could be observed, not how the program fared: an exit code of 1 is still a
// successful stop.
std::expected<void, std::string> outcome(const TerminalExitState& state) {
    if (state.kind == ExitKind::Failed) return std::unexpected(state.failure);
    return {};
}

bool ended(const TerminalExitState& state) { return state.kind != ExitKind::Running; }

}  // namespace

base::async::Awaitable<std::expected<void, std::string>> ApplicationTerminalService::stop_session(
    std::shared_ptr<TerminalSession> session) {
    // Stops of one session take turns. A second caller waits here, then finds the program ended
    // and returns the same outcome without sending the exit input again.
    auto guard = co_await session->stop_lock.lock();
    auto state = session->exit_state;
    if (auto now = state.borrow(); ended(now)) co_return outcome(now);
    if (session->exit_input) {
        {
            // One attempt: a shell that does not read its input is ended below.
            std::lock_guard lock(session->input);
            (void)!::write(session->pty->master.get(), session->exit_input->data(), session->exit_input->size());
        }
        // Two layers come back: an empty outer result means the grace period ran out, an empty
        // inner one that the monitor's sender is gone. Only the first goes on to SIGKILL.
        auto waited = co_await base::async::timeout(clock_, stop_grace_, state.wait_for(ended));
        if (waited) {
            if (!*waited) co_return std::unexpected(std::string("terminal exit monitor stopped"));
            co_return outcome(**waited);
        }
    }
    // The whole group, so that a program ignoring SIGHUP or SIGTERM ends too.
    if (::kill(-session->group, SIGKILL) != 0 && errno != ESRCH)
        co_return std::unexpected("could not stop terminal: " + os_text(errno));
    // The signal only starts the end, so the monitor's report is awaited. ESRCH, meaning no such
    // group is left, comes here too, because the monitor may not have published the end yet.
    auto last = co_await state.wait_for(ended);
    if (!last) co_return std::unexpected(std::string("terminal exit monitor stopped"));
    co_return outcome(*last);
}

base::async::Awaitable<std::expected<void, std::string>> ApplicationTerminalService::stop_application_terminals(
    std::string application_id) {
    // References are collected first because the monitor needs the map lock to unregister a
    // session; holding it across the waits would block that thread, and iterating without it would
    // race with the erase.
    std::vector<std::shared_ptr<TerminalSession>> owned;
    {
        std::lock_guard lock(shared_->mutex);
        for (const auto& [id, session] : shared_->sessions)
            if (session->application_id == application_id) owned.push_back(session);
    }
    // One session after another; the first failure ends the loop and is returned.
    for (auto& session : owned) {
        auto stopped = co_await stop_session(std::move(session));
        if (!stopped) co_return stopped;
    }
    co_return std::expected<void, std::string>{};
}

base::async::Awaitable<void> ApplicationTerminalService::stop_all_terminals() {
    std::vector<std::shared_ptr<TerminalSession>> all;
    {
        std::lock_guard lock(shared_->mutex);
        // Set under the map lock, so no session can be registered between the flag and the
        // collection below.
        shutting_down_ = true;
        for (const auto& [id, session] : shared_->sessions) all.push_back(session);
    }
    // The shells are given their exit input together; each stop then waits
    // for its own.
    std::vector<base::async::JoinHandle<std::expected<void, std::string>>> stops;
    auto executor = co_await boost::asio::this_coro::executor;
    // Each stop runs as its own task, so the grace periods overlap: three unresponsive shells
    // share about 10 seconds by default instead of taking 30.
    for (auto& session : all) stops.push_back(base::async::spawn(executor, stop_session(std::move(session))));
    // Results are dropped, so one failed stop does not keep the others from being awaited.
    for (auto& stop : stops) (void)co_await stop.join();
}

// A program that has ended still counts until its monitor has removed the session.
std::size_t ApplicationTerminalService::session_count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->sessions.size();
}

}  // namespace quovanta::sdk::terminal
