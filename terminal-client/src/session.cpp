#include "terminal-client/src/session.hpp"

#include "terminal-client/src/clipboard.hpp"
#include "terminal-client/src/editing.hpp"
#include "terminal-client/src/protocol.hpp"

#include "product-mcp/src/tools/shared/http.hpp"
#include "product-mcp/src/tools/shared/tool.hpp"

#include "base/async/runtime.hpp"
#include "base/async/select.hpp"
#include "base/json/reader.hpp"
#include "base/log/log.hpp"

#include <boost/asio/post.hpp>
#include <boost/json.hpp>

#include <openssl/crypto.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace brenvik {

namespace async = base::async;
namespace json = boost::json;
namespace http = mcp::http;

namespace {

constexpr std::string_view kTarget = "brenvik::api";
// Largest screen reply read, and its deepest nesting.
constexpr std::size_t kMaxReplyBytes = std::size_t(8) << 20;
constexpr std::size_t kMaxReplyDepth = 64;
// The longest error text of a reply shown on the message line.
constexpr std::size_t kMaxErrorText = 200;

std::string local_time() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d-%H-%M-%S", &tm);
    return text;
}

// ---- Signals into the reader ----

int signal_pipe_write = -1;

void on_signal(int signal) {
    const char byte = signal == SIGWINCH ? 'W' : 'T';
    const int saved = errno;
    if (signal_pipe_write >= 0) (void)!::write(signal_pipe_write, &byte, 1);
    errno = saved;
}

void send_blocking(async::Sender<ReaderEvent>& sender, ReaderEvent event) {
    // The reader is no runtime thread: a full queue holds it back.
    for (;;) {
        auto sent = sender.try_send(event);
        if (sent || sent.error() == async::TrySendError::Closed) return;
        ::usleep(1000);
    }
}

}  // namespace

TerminalReader::TerminalReader(int fd, async::Sender<ReaderEvent> sender) : fd_(fd), sender_(std::move(sender)) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    signal_pipe_write = wake_[1];
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int s : {SIGWINCH, SIGTERM, SIGHUP, SIGINT}) ::sigaction(s, &action, nullptr);
    thread_ = std::thread([this] { run(); });
}

TerminalReader::~TerminalReader() {
    stop();
    if (thread_.joinable()) thread_.join();
    signal_pipe_write = -1;
    for (int fd : wake_)
        if (fd >= 0) ::close(fd);
}

void TerminalReader::stop() {
    const char byte = 'S';
    if (wake_[1] >= 0) (void)!::write(wake_[1], &byte, 1);
}

void TerminalReader::run() {
    InputDecoder decoder;
    char buffer[4096];
    for (;;) {
        std::array<pollfd, 2> fds{pollfd{fd_, POLLIN, 0}, pollfd{wake_[0], POLLIN, 0}};
        // A lone ESC is the Esc key when nothing follows it at once.
        const int wait = decoder.waiting() ? 30 : -1;
        const int ready = ::poll(fds.data(), fds.size(), wait);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (ready == 0) {
            for (auto& input : decoder.flush_pending()) send_blocking(sender_, ReaderEvent{ReaderEvent::Kind::Input, input});
            continue;
        }
        if (fds[1].revents & POLLIN) {
            char signals[64];
            const ssize_t n = ::read(wake_[0], signals, sizeof signals);
            for (ssize_t i = 0; i < n; ++i) {
                if (signals[i] == 'S') return;
                send_blocking(sender_, ReaderEvent{signals[i] == 'W' ? ReaderEvent::Kind::Resize : ReaderEvent::Kind::Terminate});
            }
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) {
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                // The terminal is gone: the session ends as on SIGHUP.
                send_blocking(sender_, ReaderEvent{ReaderEvent::Kind::Terminate});
                return;
            }
            for (auto& input : decoder.feed(std::string_view(buffer, static_cast<std::size_t>(n))))
                send_blocking(sender_, ReaderEvent{ReaderEvent::Kind::Input, std::move(input)});
        }
    }
}

// ---- The event task ----

async::Awaitable<void> run_event_sources(async::Sender<AppEvent> sender, async::Receiver<ReaderEvent> reader,
                                         std::shared_ptr<Shared> shared, SessionOptions options) {
    async::ReceiverSource<ReaderEvent> input(reader);
    async::IntervalSource render_tick(*options.clock, options.render_period);
    async::IntervalSource ping_tick(*options.clock, options.ping_period);
    std::array<async::SelectSource*, 3> sources{&input, &ping_tick, &render_tick};
    const auto picker = async::random_start_picker();
    while (!shared->exit_requested.load()) {
        const std::size_t which = co_await async::select_random_start(sources, 0, picker);
        if (which == 2) {
            // Ticks while a frame is still queued are one frame: they coalesce.
            if (!shared->render_queued.exchange(true) && !sender.try_send(AppEvent{AppEvent::Render{}})) {
                shared->render_queued = false;
            }
        } else if (which == 1) {
            if (shared->keep_alive.load()) (void)sender.try_send(AppEvent{AppEvent::Ping{}});
        } else if (auto event = input.take()) {
            AppEvent app_event;
            if (event->kind == ReaderEvent::Kind::Resize) {
                app_event.value = AppEvent::Resize{};
            } else if (event->kind == ReaderEvent::Kind::Terminate) {
                app_event.value = AppEvent::Quit{};
            } else if (auto* key = std::get_if<TerminalKey>(&event->input)) {
                if (key->key.kind != AppKeyEventKind::Press) continue;
                app_event.value = AppEvent::Input{key->key};
            } else if (auto* mouse = std::get_if<TerminalMouse>(&event->input)) {
                app_event.value = AppEvent::MouseEvent{mouse->mouse};
            } else {
                app_event.value = AppEvent::PastEvent{std::get<TerminalPaste>(event->input).text};
            }
            // Keys are never dropped: wait for room.
            auto permit = co_await sender.reserve();
            if (!permit) co_return;
            std::move(*permit).send(std::move(app_event));
        } else {
            co_return;  // the reader has gone
        }
    }
}

// ---- Requests ----

namespace {

struct Interrupted {};

// The outcome of one exchange: the reply, a failure, or the user's Quit
// that ended the wait.
using Exchange = std::variant<http::Response, std::string, Interrupted>;

bool is_quit(const AppEvent& e) { return std::holds_alternative<AppEvent::Quit>(e.value); }

// Ctrl+Q, which quits even while a request waits.
bool is_quit_key(const AppEvent& e) {
    const auto* input = std::get_if<AppEvent::Input>(&e.value);
    return input && input->key.code.kind == AppKeyCode::Kind::Char && input->key.code.character == U'q' &&
           input->key.modifiers.has(AppKeyModifiers::CONTROL);
}

// Takes what waits in the channel into the session's queue, so that an
// event the session sends itself comes after them.
void take_waiting(App& app) {
    while (auto e = app.receiver.try_recv()) {
        if (std::holds_alternative<AppEvent::Render>(e->value)) {
            app.shared->render_queued = false;
            continue;
        }
        app.queued.push_back(std::move(*e));
    }
}

// The session's own event goes where the event that caused it stood: after
// the others that event caused, before anything typed after it.
void send_own(App& app, AppEvent event) {
    const std::size_t at = std::min(app.own_at, app.queued.size());
    app.queued.insert(app.queued.begin() + static_cast<std::ptrdiff_t>(at), std::move(event));
    app.own_at = at + 1;
}

bool is_typed(const AppEvent& e) {
    return std::holds_alternative<AppEvent::Input>(e.value) || std::holds_alternative<AppEvent::PastEvent>(e.value) ||
           std::holds_alternative<AppEvent::MouseEvent>(e.value) || std::holds_alternative<AppEvent::MoveCursor>(e.value);
}

std::size_t keys_waiting(const App& app) {
    return static_cast<std::size_t>(std::count_if(app.queued.begin(), app.queued.end(), is_typed));
}

void ring_bell(const Surface* surface) {
    if (surface) (void)!::write(surface->output_fd, "\a", 1);
}

// The indicator while keys wait for the screen they were typed for.
void show_keys_waiting(App& app) {
    const std::size_t waiting = keys_waiting(app);
    if (waiting == app.state.keys_waiting) return;
    app.state.keys_waiting = waiting;
    app.changed = true;
}

// Waits for `done` or `deadline` while keeping the channel moving: a
// render tick draws (the keys waiting are shown), Quit ends the wait, keys
// wait in the session's queue in the order they came, as many as the
// type-ahead holds; one more is refused with the bell. True when Quit came.
template <class Done>
async::Awaitable<bool> wait_serving(App& app, async::ReceiverSource<Done>* done, std::optional<async::TimePoint> deadline) {
    async::ReceiverSource<AppEvent> events(app.receiver);
    async::DeadlineSource timer(*app.options.clock, deadline);
    async::NeverSource never;
    std::array<async::SelectSource*, 3> sources{done ? static_cast<async::SelectSource*>(done) : &never, &events,
                                                &timer};
    for (;;) {
        const std::size_t which = co_await async::select_in_order(sources);
        if (which == 0) co_return false;  // the result is in the receiver
        if (which == 2) co_return false;
        auto e = events.take();
        if (!e) co_return false;
        if (std::holds_alternative<AppEvent::Render>(e->value)) {
            app.shared->render_queued = false;
            if (app.surface) {
                if (auto drawn = render(app, *app.surface); !drawn) QV_WARN(kTarget, drawn.error()->display());
            }
            continue;
        }
        if (is_quit(*e) || is_quit_key(*e)) {
            app.queued.push_front(AppEvent{AppEvent::Quit{}});
            co_return true;
        }
        if (is_typed(*e) && keys_waiting(app) >= app.options.type_ahead) {
            ++app.state.keys_refused;
            app.changed = true;
            ring_bell(app.surface);
        } else {
            app.queued.push_back(std::move(*e));
        }
        show_keys_waiting(app);
    }
}

// One request on the blocking pool, its wait bounded by the session's
// request time-out and ended by the user's Quit when `serve_quit`.
async::Awaitable<Exchange> exchange(App& app, http::Request request, bool serve_quit,
                                    std::optional<async::Duration> budget = std::nullopt) {
    auto cancellation = std::make_shared<mcp::tools::CallCancellation>();
    auto [tx, rx] = async::channel<Exchange>(1);
    boost::asio::post(async::blocking_pool(), [cancellation, request = std::move(request), tx = std::move(tx)]() mutable {
        mcp::tools::ScopedCancellation scope(cancellation.get());
        http::Options options;
        options.max_redirects = 10;
        options.max_body_bytes = kMaxReplyBytes;
        auto r = http::fetch(request, nullptr, options);
        // The pool thread lives until the process ends: the TLS library's
        // per-thread state goes back after each exchange.
        OPENSSL_thread_stop();
        if (r) (void)tx.try_send(Exchange{std::move(*r)});
        else (void)tx.try_send(Exchange{r.error().message});
    });
    const auto timeout = budget.value_or(app.options.request_timeout);
    const auto deadline = app.options.clock->now() + timeout;
    async::ReceiverSource<Exchange> done(rx);
    if (serve_quit) {
        const bool quit = co_await wait_serving(app, &done, std::optional<async::TimePoint>(deadline));
        app.state.keys_waiting = 0;  // served next, on what the reply brings
        if (quit) {
            cancellation->request();
            co_return Interrupted{};
        }
    } else {
        async::DeadlineSource timer(*app.options.clock, deadline);
        std::array<async::SelectSource*, 2> sources{&done, &timer};
        (void)co_await async::select_in_order(sources);
    }
    if (auto r = done.take()) co_return std::move(*r);
    cancellation->request();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    co_return fmt::format("The web terminal service did not answer within {} seconds", seconds);
}

http::Request post(std::string url, std::optional<std::string> body, bool cookie, std::string_view session) {
    http::Request r;
    r.method = "POST";
    r.url = std::move(url);
    r.headers.emplace_back("Accept", "*/*");
    if (body) r.headers.emplace_back("Content-Type", std::string(http::kFormContentType));
    if (cookie) r.headers.push_back(http::cookie_header(kSessionCookie, session));
    r.body = std::move(body);
    return r;
}

std::string response_text(const http::Response& r, std::string_view session) {
    return mask_session(fmt::format("Response {{ url: {}, status: {}, headers: {} }}", r.url, r.head.status,
                                    http::header_listing(r.head.headers)),
                        session);
}

base::Result<json::value> read_reply(const std::string& body) {
    auto value = base::json::read(body, base::json::ReadOptions{kMaxReplyBytes, kMaxReplyDepth,
                                                                 base::json::DuplicateKeys::KeepLast});
    if (!value) return std::unexpected(base::text_error("The web terminal service's reply is not JSON: " + value.error().display()));
    return std::move(*value);
}

bool is_https(std::string_view url) {
    return url.size() >= 8 && (url.substr(0, 8) == "https://" || url.substr(0, 8) == "HTTPS://");
}

// What a reply that is no screen says: the service's own `error` text when
// its body holds one, else the HTTP status.
std::string failure_text(const http::Response& r) {
    std::string text = fmt::format("HTTP {}", r.head.status);
    if (auto body = base::json::read(r.text, base::json::ReadOptions{kMaxReplyBytes, kMaxReplyDepth,
                                                                    base::json::DuplicateKeys::KeepLast})) {
        const auto* o = body->if_object();
        const auto* error = o ? o->if_contains("error") : nullptr;
        if (error && error->is_string() && !error->get_string().empty()) {
            // At most a line's worth, cut between two characters.
            std::string_view said = error->get_string();
            if (said.size() > kMaxErrorText) {
                std::size_t end = kMaxErrorText;
                while (end > 0 && (static_cast<unsigned char>(said[end]) & 0xC0) == 0x80) --end;
                said = said.substr(0, end);
            }
            text += ": " + std::string(said);
        }
    }
    return text;
}

// A reply with a status that is no success: the screen stays as it was and
// the message line says why; a session the service no longer knows has
// ended, and the user may sign on again or quit.
void show_failure(App& app, const http::Response& r) {
    const std::string text = failure_text(r);
    if (r.head.status == 404) {
        app.session_ended = true;
        app.state.notice = text + ". The session has ended: Enter signs on again, F3 or Ctrl+Q quits";
    } else {
        app.state.notice = "The web terminal service answered " + text;
    }
    if (app.debug) QV_WARN(kTarget, "Reply that is no screen", {"status", std::to_string(r.head.status)});
    app.changed = true;
}

std::string minutes_text(async::Duration d) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

// The screen request and its reply, with repeats while the service says
// the screen is in progress: waited for as long as the session's setting
// allows, by the session's clock, the time waited shown.
async::Awaitable<base::Result<void>> fetch_screen(App& app, Surface& surface, const FormMap& form) {
    app.state.keys_refused = 0;
    std::optional<async::TimePoint> in_progress_since;
    for (;;) {
        app.shared->keep_alive = false;
        if (app.debug) QV_DEBUG(kTarget, fmt::format("Fetching data start: {}", local_time()));
        auto url = request_url(RequestKind::Screen, app.base_url, app.state.session_id);
        if (!url) co_return std::unexpected(base::text_error(url.error()));
        if (app.debug)
            QV_DEBUG(kTarget, "Fetch data request", {"url", mask_session(*url, app.state.session_id)},
                     {"form", masked_form(form, app.state)});
        std::vector<std::pair<std::string, std::string>> fields(form.begin(), form.end());
        auto outcome = co_await exchange(app, post(*url, http::form_body(fields), true, app.state.session_id), true);
        if (std::holds_alternative<Interrupted>(outcome)) co_return base::Result<void>{};
        if (auto* failure = std::get_if<std::string>(&outcome)) co_return std::unexpected(base::text_error(*failure));
        auto& response = std::get<http::Response>(outcome);
        if (app.debug) {
            QV_DEBUG(kTarget, "Fetch data response", {"response", response_text(response, app.state.session_id)});
            QV_DEBUG(kTarget, fmt::format("Fetching data end: {}", local_time()));
        }
        app.state.indicator.clear();
        if (!response.head.success()) {
            show_failure(app, response);
            if (!app.session_ended) app.shared->keep_alive = true;
            co_return base::Result<void>{};
        }
        auto reply = read_reply(response.text);
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        if (app.debug) QV_DEBUG(kTarget, "Fetch data payload", {"response", masked_reply(*reply, app.state.session_id)});
        app.state.screen = std::move(*reply);
        app.changed = true;
        const auto* o = app.state.screen.if_object();
        if (o && o->contains("close") && o->at("close").is_bool()) {
            if (app.debug) QV_DEBUG(kTarget, "", {"result", masked_reply(app.state.screen, app.state.session_id)});
            send_own(app, AppEvent{AppEvent::Quit{}});
            co_return base::Result<void>{};
        }
        if (o && o->contains("cmd") && o->at("cmd").is_string()) {
            // A reply that came back over plain http (a redirect on the way)
            // is as open to a man in the middle as a plain http address.
            app.reply_encrypted = is_https(response.url);
            const auto* wait = o->if_contains("cmdWait");
            const bool waits = wait && wait->is_string() && wait->get_string() == "1";
            send_own(app, AppEvent{AppEvent::Pco{std::string(o->at("cmd").get_string()), waits}});
            co_return base::Result<void>{};
        }
        if (auto lin = integer_member(app.state.screen, "csrLin"); lin && *lin >= 0)
            app.state.cursor_line = static_cast<std::uint16_t>(*lin);
        if (auto col = integer_member(app.state.screen, "csrCol"); col && *col >= 0)
            app.state.cursor_column = static_cast<std::uint16_t>(*col);
        // The new screen's fields at once: keys typed ahead edit them.
        apply_screen(app.state);
        const auto* status = o ? o->if_contains("status") : nullptr;
        if (status && status->is_string() && status->get_string() == "-1") {
            const auto now = app.options.clock->now();
            if (!in_progress_since) in_progress_since = now;
            const auto waited = now - *in_progress_since;
            if (waited >= app.options.status_wait)
                co_return std::unexpected(base::text_error(fmt::format(
                    "The web terminal service kept the screen in progress for {}; the session ends",
                    minutes_text(app.options.status_wait))));
            app.state.indicator = "In progress " + minutes_text(waited);
            if (auto drawn = render(app, surface); !drawn) co_return std::unexpected(std::move(drawn.error()));
            const bool quit = co_await wait_serving<Exchange>(app, nullptr, now + app.options.status_pause);
            if (quit) co_return base::Result<void>{};
            continue;
        }
        app.shared->keep_alive = true;
        co_return base::Result<void>{};
    }
}

async::Awaitable<base::Result<void>> start_session(App& app) {
    auto url = request_url(RequestKind::Start, app.base_url, {});
    if (!url) co_return std::unexpected(base::text_error(url.error()));
    if (app.debug) QV_DEBUG(kTarget, fmt::format("Initializing start: {}", local_time()));
    auto outcome = co_await exchange(app, post(*url, std::string(), false, {}), true);
    if (std::holds_alternative<Interrupted>(outcome)) co_return base::Result<void>{};
    if (auto* failure = std::get_if<std::string>(&outcome)) co_return std::unexpected(base::text_error(*failure));
    auto& response = std::get<http::Response>(outcome);
    if (!response.head.success())
        co_return std::unexpected(base::text_error("The web terminal service answered " + failure_text(response)));
    auto reply = read_reply(response.text);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    const auto* o = reply->if_object();
    const auto* session = o ? o->if_contains("session") : nullptr;
    if (!session || !session->is_string())
        co_return std::unexpected(base::text_error("The web terminal service's start reply holds no session"));
    app.state.session_id = std::string(session->get_string());
    if (app.debug) {
        QV_DEBUG(kTarget, "Initializing response", {"response", response_text(response, app.state.session_id)});
        QV_DEBUG(kTarget, fmt::format("Initializing end: {}", local_time()));
    }
    co_return base::Result<void>{};
}

async::Awaitable<base::Result<void>> keep_alive(App& app) {
    auto url = request_url(RequestKind::KeepAlive, app.base_url, app.state.session_id);
    if (!url) co_return std::unexpected(base::text_error(url.error()));
    if (app.debug) QV_DEBUG(kTarget, fmt::format("Ping start: {}", local_time()));
    auto outcome = co_await exchange(app, post(*url, std::nullopt, true, app.state.session_id), true);
    if (std::holds_alternative<Interrupted>(outcome)) co_return base::Result<void>{};
    if (auto* failure = std::get_if<std::string>(&outcome)) co_return std::unexpected(base::text_error(*failure));
    const auto& response = std::get<http::Response>(outcome);
    if (app.debug) {
        QV_DEBUG(kTarget, "Ping response", {"response", response_text(response, app.state.session_id)});
        QV_DEBUG(kTarget, fmt::format("Ping end: {}", local_time()));
    }
    if (response.head.status == 404) {
        show_failure(app, response);
        app.shared->keep_alive = false;
    }
    co_return base::Result<void>{};
}

// ---- PC commands ----

std::string without_long_path_prefix(std::string text) {
    static constexpr std::string_view prefix = "\\\\?\\";
    for (auto at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at)) text.erase(at, prefix.size());
    return text;
}

// Runs the command through /bin/sh -c in a process group of its own (so
// that a Quit meanwhile ends all it started), its standard streams on
// /dev/null (the terminal belongs to the session); the process id, or none.
std::optional<pid_t> start_command(const std::string& command) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, "/bin/sh", &actions, &attributes, const_cast<char* const*>(argv), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::nullopt;
    return pid;
}

// Waits for a waited command while serving the session: keys wait for the
// next screen, Quit (Ctrl+Q, SIGTERM, SIGHUP) ends the command's process
// group, SIGTERM first, SIGKILL after the grace time. True when Quit came.
async::Awaitable<bool> wait_for_command(App& app, pid_t child) {
    auto [tx, rx] = async::channel<int>(1);
    boost::asio::post(async::blocking_pool(), [child, tx = std::move(tx)]() mutable {
        int status = 0;
        pid_t waited = -1;
        do waited = ::waitpid(child, &status, 0);
        while (waited < 0 && errno == EINTR);
        (void)tx.try_send(waited == child ? status : -1);
    });
    async::ReceiverSource<int> done(rx);
    const bool quit = co_await wait_serving(app, &done, std::nullopt);
    app.state.keys_waiting = 0;
    if (!quit) {
        if (auto status = done.take(); status && *status >= 0 && app.debug)
            QV_INFO(kTarget, fmt::format("Status: {}", WIFEXITED(*status) ? WEXITSTATUS(*status) : -1));
        co_return false;
    }
    if (app.debug) QV_INFO(kTarget, "PCO ended by the session's end");
    ::kill(-child, SIGTERM);
    async::DeadlineSource grace(*app.options.clock, app.options.clock->now() + app.options.command_stop_grace);
    std::array<async::SelectSource*, 2> sources{&done, &grace};
    if (co_await async::select_in_order(sources) != 0) {
        ::kill(-child, SIGKILL);
        (void)co_await rx.recv();  // a killed process is reaped at once
    }
    co_return true;
}

// True when the session's end (Quit) came while the command ran.
async::Awaitable<bool> run_command(App& app, const PendingCommand& pc) {
    const std::string command = without_long_path_prefix(pc.command);
    bool quit = false;
    if (app.debug) QV_INFO(kTarget, fmt::format("PCO started: {} {}", pc.command, pc.wait));
    if (auto pid = start_command(command)) {
        const pid_t child = *pid;
        if (pc.wait) {
            quit = co_await wait_for_command(app, child);
        } else {
            // Not waited for, but reaped when it ends.
            boost::asio::post(async::blocking_pool(), [child] { ::waitpid(child, nullptr, 0); });
        }
    }
    if (app.debug) QV_INFO(kTarget, fmt::format("PCO ended: {} {}", pc.command, pc.wait));
    co_return quit;
}

// The Enter that tells the host a PC command has ended (or was not run):
// the screen's fields are not sent again.
AppEvent command_end() { return AppEvent{AppEvent::Fetch{key_press(AppKeyCode::plain(AppKeyCode::Kind::Enter)), false}}; }

// Keys typed before the question of a PC command was shown are held: no
// key typed ahead answers it.
void hold_typed(App& app) {
    take_waiting(app);
    for (auto it = app.queued.begin(); it != app.queued.end();) {
        if (is_typed(*it)) {
            app.held.push_back(std::move(*it));
            it = app.queued.erase(it);
        } else {
            ++it;
        }
    }
}

// The held keys go after the command's end, before anything typed later.
void release_held(App& app) {
    while (!app.held.empty()) {
        send_own(app, std::move(app.held.front()));
        app.held.pop_front();
    }
}

}  // namespace

// ---- Drawing ----

base::Result<void> render(App& app, Surface& surface) {
    if (auto size = terminal_size(surface.output_fd);
        size && (size->first != surface.grid.columns() || size->second != surface.grid.rows())) {
        surface.grid = Grid(size->first, size->second);
        app.changed = true;
    }
    if (!app.changed) return {};
    app.changed = false;
    std::string out;
    if (auto copied = draw_screen(app.state, surface.grid)) {
        out += osc52_copy(*copied);
        copy_with_tools(*copied);
    }
    out += surface.writer.frame(surface.grid);
    std::string_view rest(out);
    while (!rest.empty()) {
        const ssize_t n = ::write(surface.output_fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(base::text_error(fmt::format("Failed to write to the terminal: {}", std::strerror(errno))));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// ---- The loop ----

async::Awaitable<base::Result<void>> exit_app(App& app, Surface& surface) {
    if (app.debug) QV_INFO(kTarget, "Exting application");
    if (!app.state.session_id.empty()) {
        if (auto url = request_url(RequestKind::Close, app.base_url, app.state.session_id))
            (void)co_await exchange(app, post(*url, std::string(), false, {}), false, app.options.close_timeout);
    }
    app.shared->exit_requested = true;
    // The event task ends at its next pass; one that does not is aborted.
    for (int pause = 1; pause <= 101 && !app.event_task.is_finished(); ++pause) {
        co_await app.options.clock->sleep_for(1ms);
        if (pause >= 51) app.event_task.abort();
    }
    if (auto failure = surface.console.restore()) co_return std::unexpected(base::text_error(*failure));
    co_return base::Result<void>{};
}

namespace {

// The host has ended the session: Enter starts a new one at its sign-on,
// F3, Esc or Ctrl+Q quit; any other key only rings the bell.
async::Awaitable<base::Result<void>> serve_ended(App& app, Surface& surface, const AppKeyEvent& key) {
    const auto& code = key.code;
    const bool ctrl = key.modifiers.has(AppKeyModifiers::CONTROL);
    if ((ctrl && code.kind == AppKeyCode::Kind::Char && code.character == U'q') || code.kind == AppKeyCode::Kind::Esc ||
        (code.kind == AppKeyCode::Kind::F && code.number == 3)) {
        app.state.session_id.clear();  // nothing to close
        send_own(app, AppEvent{AppEvent::Quit{}});
        co_return base::Result<void>{};
    }
    if (code.kind != AppKeyCode::Kind::Enter || ctrl) {
        ring_bell(&surface);
        co_return base::Result<void>{};
    }
    app.session_ended = false;
    app.state.notice.clear();
    app.state.session_id.clear();
    app.state.pending_command.reset();
    if (auto started = co_await start_session(app); !started) co_return started;
    if (app.state.session_id.empty()) co_return base::Result<void>{};
    co_return co_await fetch_screen(app, surface, FormMap{});
}

}  // namespace

async::Awaitable<base::Result<void>> run_app(App& app, Surface& surface) {
    if (app.debug) QV_INFO(kTarget, "Starting application");
    app.surface = &surface;
    if (auto failure = surface.console.take_over()) co_return std::unexpected(base::text_error(*failure));
    if (auto started = co_await start_session(app); !started) co_return started;
    if (!app.state.session_id.empty()) {
        if (auto first = co_await fetch_screen(app, surface, FormMap{}); !first) co_return first;
    }
    for (;;) {
        AppEvent event;
        if (!app.queued.empty()) {
            event = std::move(app.queued.front());
            app.queued.pop_front();
        } else {
            auto next = co_await app.receiver.recv();
            if (!next) co_return std::unexpected(base::text_error("The session's event channel closed"));
            event = std::move(*next);
        }
        app.own_at = 0;
        if (is_quit(event)) co_return co_await exit_app(app, surface);
        if (!std::holds_alternative<AppEvent::Render>(event.value)) app.changed = true;
        if (auto* input = std::get_if<AppEvent::Input>(&event.value)) {
            if (app.session_ended) {
                if (auto r = co_await serve_ended(app, surface, input->key); !r) co_return r;
                continue;
            }
            // The client's own line stays until the user's next key.
            if (!app.state.pending_command) app.state.notice.clear();
            if (app.state.pending_command) {
                // The command waits for yes or no; other keys do nothing.
                const auto& code = input->key.code;
                const bool ctrl = input->key.modifiers.has(AppKeyModifiers::CONTROL);
                if (ctrl && code.kind == AppKeyCode::Kind::Char && code.character == U'q') {
                    send_own(app, AppEvent{AppEvent::Quit{}});
                } else if (code.kind == AppKeyCode::Kind::Char && (code.character == U'y' || code.character == U'Y')) {
                    PendingCommand pc = *app.state.pending_command;
                    app.state.pending_command.reset();
                    app.changed = true;
                    if (co_await run_command(app, pc)) continue;  // Quit is first in the queue
                    send_own(app, command_end());
                    release_held(app);
                } else if (code.kind == AppKeyCode::Kind::Esc ||
                           (code.kind == AppKeyCode::Kind::Char && (code.character == U'n' || code.character == U'N'))) {
                    app.state.pending_command.reset();
                    app.state.notice = "The PC command was not run";
                    send_own(app, command_end());
                    release_held(app);
                } else {
                    ring_bell(&surface);
                }
                continue;
            }
            KeyEffects effects = handle_input(app.state, input->key);
            for (auto& e : effects.sends) send_own(app, std::move(e));
            if (effects.read_clipboard) {
                auto text = co_await async::spawn_blocking([] { return read_clipboard(kMaxPasteBytes); });
                if (text) send_own(app, AppEvent{AppEvent::PastEvent{std::move(*text)}});
            }
        } else if (auto* move = std::get_if<AppEvent::MoveCursor>(&event.value)) {
            move_cursor(app.state, move->dx, move->dy, move->key);
        } else if (auto* mouse = std::get_if<AppEvent::MouseEvent>(&event.value)) {
            handle_mouse(app.state, mouse->mouse);
        } else if (auto* pasted = std::get_if<AppEvent::PastEvent>(&event.value)) {
            paste_text(app.state, pasted->text);
        } else if (auto* fetch = std::get_if<AppEvent::Fetch>(&event.value)) {
            app.state.insert_mode = false;
            if (app.debug) QV_INFO(kTarget, fmt::format("Fetch Event start: {} - {}", debug_text(event), local_time()));
            FormMap form = key_form(app.state, fetch->key, fetch->fields);
            // Masked while the fields it was made from are still the screen's.
            const std::string logged_form = app.debug ? masked_form(form, app.state) : std::string();
            if (auto r = co_await fetch_screen(app, surface, form); !r) co_return r;
            if (app.debug) {
                QV_INFO(kTarget, fmt::format("Fetch params: {} - {}", logged_form, local_time()));
                QV_INFO(kTarget, fmt::format("Fetch Event end: {} - {}", debug_text(event), local_time()));
            }
        } else if (auto* pco = std::get_if<AppEvent::Pco>(&event.value)) {
            if (!is_https(app.base_url) || !app.reply_encrypted) {
                // Anyone on the way could have asked: never over plain http.
                app.state.notice = "PC command refused: the connection is not encrypted (https)";
                if (app.debug) QV_WARN(kTarget, "PC command refused over http");
                send_own(app, command_end());
            } else {
                app.state.pending_command = PendingCommand{pco->command, pco->wait};
                hold_typed(app);
            }
        } else if (std::holds_alternative<AppEvent::Ping>(event.value)) {
            if (auto r = co_await keep_alive(app); !r) co_return r;
        } else if (std::holds_alternative<AppEvent::Render>(event.value)) {
            app.shared->render_queued = false;
            if (auto r = render(app, surface); !r) co_return r;
        } else if (std::holds_alternative<AppEvent::Resize>(event.value)) {
            if (auto size = terminal_size(surface.output_fd)) {
                surface.grid = Grid(size->first, size->second);
                surface.writer.invalidate();
            }
        }
    }
}

}  // namespace brenvik
