#pragma once
// The terminals of installed applications: a program of the application's
// package, or the user's login shell, in a pseudo terminal of its own
// (openpty, a new session whose controlling terminal it is). What it writes
// reaches the main web view as "application://terminal" events, in batches
// of at most kTerminalBatch bytes; keystrokes, size changes and a stop come
// back through the service.
//
// Each session has two threads of its own, never joined: the output reader
// (ends at the end of the output or once the session is released) and the
// exit monitor (reaps the program, records its end, unregisters the session
// and reports the exit). The sessions map lock is held only for a lookup,
// an insert, a removal or a collection. A stop ends the program's whole
// process group with SIGKILL, so a program that ignores SIGHUP is ended too.

#include "desktop/src/packages/application/registry.hpp"
#include "desktop/src/sdk/events.hpp"

#include "base/async/clock.hpp"
#include "base/async/core.hpp"
#include "base/async/mutex.hpp"
#include "base/async/watch.hpp"
#include "base/unique_fd.hpp"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quovanta::sdk::terminal {

// The most output bytes one "data" event carries.
inline constexpr std::size_t kTerminalBatch = std::size_t(64) << 10;
// How long a stop waits for the default shell to obey its exit input.
inline constexpr base::async::Duration kStopGrace = std::chrono::seconds(10);

struct TerminalExitState {
    enum class Kind { Running, Exited, Failed };
    Kind kind = Kind::Running;
    std::uint32_t code = 0;  // Exited
    std::string failure;     // Failed: the system's text
    friend bool operator==(const TerminalExitState&, const TerminalExitState&) = default;
};

// The pseudo terminal's controlling side, shared by the session and its
// output reader; its descriptor closes with the last of them.
struct Pty;

struct TerminalSession {
    TerminalSession() = default;
    TerminalSession(const TerminalSession&) = delete;
    TerminalSession& operator=(const TerminalSession&) = delete;
    // Releasing the session lets its output reader take what is left and
    // close the pseudo terminal.
    ~TerminalSession();

    std::string application_id;
    // "exit" and a carriage return for the default shell.
    std::optional<std::string> exit_input;
    std::shared_ptr<Pty> pty;
    std::mutex input;  // one write at a time reaches the terminal whole
    pid_t group = -1;  // the program, leader of its session and group
    base::async::WatchReceiver<TerminalExitState> exit_state;
    base::async::Mutex stop_lock;
};

struct StartRequest {
    std::string command;
    std::vector<std::string> args;
    std::string terminal_key;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
};

// The program of a session without a command: $SHELL, else the user's
// entry in the password database, else /bin/sh (the first that is an
// executable file).
std::string default_shell();

// The "application://terminal" payload.
std::string terminal_event_payload(std::string_view application_id, std::uint64_t terminal_id,
                                   std::string_view terminal_key, std::string_view kind,
                                   std::optional<std::string_view> data, std::optional<std::uint32_t> code,
                                   std::optional<std::string_view> message);

class ApplicationTerminalService {
public:
    ApplicationTerminalService(const application::ApplicationPackageRegistry& registry, std::shared_ptr<EventSink> events,
                               base::async::Clock& clock = base::async::steady_clock(),
                               base::async::Duration stop_grace = kStopGrace);
    ApplicationTerminalService(const ApplicationTerminalService&) = delete;
    ApplicationTerminalService& operator=(const ApplicationTerminalService&) = delete;

    // Blocking (a job of the blocking pool): the permission check, the
    // request's checks, the pseudo terminal and the program; the terminal id.
    std::expected<std::uint64_t, std::string> start_terminal(std::string_view application_id, StartRequest request);
    std::expected<std::shared_ptr<TerminalSession>, std::string> owned_session(std::string_view application_id,
                                                                               std::uint64_t terminal_id);
    // Blocking.
    static std::expected<void, std::string> write_terminal(TerminalSession& session, std::string_view bytes);
    static std::expected<void, std::string> resize_terminal(TerminalSession& session, std::uint16_t cols,
                                                            std::uint16_t rows);
    base::async::Awaitable<std::expected<void, std::string>> stop_session(std::shared_ptr<TerminalSession> session);
    base::async::Awaitable<std::expected<void, std::string>> stop_application_terminals(std::string application_id);
    base::async::Awaitable<void> stop_all_terminals();

    std::size_t session_count() const;

private:
    using Sessions = std::map<std::uint64_t, std::shared_ptr<TerminalSession>>;
    struct Shared {
        std::mutex mutex;
        Sessions sessions;
    };

    const application::ApplicationPackageRegistry& registry_;
    std::shared_ptr<EventSink> events_;
    base::async::Clock& clock_;
    base::async::Duration stop_grace_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::atomic<std::uint64_t> next_id_{1};
    std::atomic<bool> shutting_down_{false};
};

}  // namespace quovanta::sdk::terminal
