#pragma once
// One web terminal session: the event sources, the session loop that serves
// one event at a time, the screen requests, keep-alives and PC commands,
// and the one way out that tells the service and gives the terminal back.

#include "terminal-client/src/keys.hpp"
#include "terminal-client/src/screen.hpp"
#include "terminal-client/src/terminal.hpp"

#include "base/async/channel.hpp"
#include "base/async/clock.hpp"
#include "base/async/core.hpp"
#include "base/async/task.hpp"
#include "base/error.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>

namespace brenvik {

using namespace std::chrono_literals;

// Time budgets and bounds of a session, all replaceable in tests.
struct SessionOptions {
    base::async::Clock* clock = &base::async::steady_clock();
    // The longest wait for one reply of the service.
    base::async::Duration request_timeout = 30s;
    // The close request at the end waits less: the user has asked to go.
    base::async::Duration close_timeout = 3s;
    // The pause between two rounds of in-progress replies, and the longest
    // time a screen may stay in progress (the host's command runs on).
    base::async::Duration status_pause = 200ms;
    base::async::Duration status_wait = std::chrono::minutes(30);
    base::async::Duration render_period = std::chrono::nanoseconds(16'666'667);
    base::async::Duration ping_period = 60s;
    // Events waiting for the session loop at most; a full queue holds the
    // terminal reader back instead of losing keys.
    std::size_t queue_capacity = 4096;
    // Keys typed while a request or a PC command waits, kept in order for
    // the next screen; one more is refused with the terminal's bell.
    std::size_t type_ahead = 256;
    // A PC command ended by Quit: the time its process group has between
    // SIGTERM and SIGKILL.
    base::async::Duration command_stop_grace = 2s;
};

// What the terminal reader thread hands to the event task.
struct ReaderEvent {
    enum class Kind { Input, Resize, Terminate } kind = Kind::Input;
    TerminalInput input = TerminalKey{};
};

// Reads the terminal on a thread of its own (the runtime's threads never
// block on it) and turns SIGWINCH, SIGTERM, SIGHUP and SIGINT into reader
// events: a resize, or the end of the session with the terminal given back.
class TerminalReader {
public:
    TerminalReader(int fd, base::async::Sender<ReaderEvent> sender);
    ~TerminalReader();
    TerminalReader(const TerminalReader&) = delete;
    TerminalReader& operator=(const TerminalReader&) = delete;
    void stop();

private:
    void run();
    int fd_;
    base::async::Sender<ReaderEvent> sender_;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

struct Shared {
    std::atomic<bool> keep_alive{false};
    std::atomic<bool> exit_requested{false};
    // A Render is queued and not yet served: ticks meanwhile are dropped.
    std::atomic<bool> render_queued{false};
};

// The event task: terminal input, the render tick and the keep-alive tick
// into the session's channel, until the exit request flag is set.
base::async::Awaitable<void> run_event_sources(base::async::Sender<AppEvent> sender,
                                               base::async::Receiver<ReaderEvent> reader,
                                               std::shared_ptr<Shared> shared, SessionOptions options);

// The terminal the session draws on.
struct Surface {
    Console console;
    FrameWriter writer;
    int output_fd;
    Grid grid;
    Surface(int input_fd, int output_fd, ColourDepth depth, std::uint16_t columns, std::uint16_t rows)
        : console(input_fd, output_fd), writer(depth), output_fd(output_fd), grid(columns, rows) {}
};

struct App {
    ScreenState state;
    std::string base_url;
    bool debug = false;
    base::async::Sender<AppEvent> sender;
    base::async::Receiver<AppEvent> receiver;
    std::shared_ptr<Shared> shared;
    base::async::JoinHandle<void> event_task;
    SessionOptions options;
    // Events taken from the channel while a request waited, and the
    // session's own events, served before the channel. The session's own
    // events take their place where the event that caused them stood:
    // before everything typed after it (`own_at` counts those already put
    // in front since that event was taken).
    std::deque<AppEvent> queued;
    std::size_t own_at = 0;
    // Keys typed before a PC command's question was shown: never its
    // answer, they wait for the screen after it.
    std::deque<AppEvent> held;
    // The host ended the session: Enter signs on again, F3 or Ctrl+Q quits.
    bool session_ended = false;
    // The terminal drawn on while a request waits (keys waiting shown).
    Surface* surface = nullptr;
    // Something may have changed since the last frame: a frame of an
    // unchanged state is the same frame, so it is not drawn again.
    bool changed = true;
    // The reply that asked for the last PC command came over https.
    bool reply_encrypted = false;
};

base::async::Awaitable<base::Result<void>> run_app(App& app, Surface& surface);
base::async::Awaitable<base::Result<void>> exit_app(App& app, Surface& surface);

// Draws a frame and writes what changed (and a copy request's clipboard text).
base::Result<void> render(App& app, Surface& surface);

}  // namespace brenvik
