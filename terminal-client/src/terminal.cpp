#include "terminal-client/src/terminal.hpp"

#include "base/utf8.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>

namespace brenvik {

namespace {

// Alternate screen, hidden cursor, SGR mouse (buttons and drags), bracketed paste.
constexpr std::string_view kEnter = "\x1b[?1049h\x1b[?25l\x1b[?1000h\x1b[?1002h\x1b[?1006h\x1b[?2004h";
constexpr std::string_view kLeave = "\x1b[0m\x1b[?2004l\x1b[?1006l\x1b[?1002l\x1b[?1000l\x1b[?25h\x1b[?1049l";

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// What the crash path needs, set before the handlers can run.
struct CrashRestore {
    volatile sig_atomic_t armed = 0;
    int input = -1;
    int output = -1;
    termios saved{};
};
CrashRestore crash_restore;

void restore_on_signal(int signal) {
    if (crash_restore.armed) {
        crash_restore.armed = 0;
        (void)!::write(crash_restore.output, kLeave.data(), kLeave.size());
        ::tcsetattr(crash_restore.input, TCSANOW, &crash_restore.saved);
    }
    // SA_RESETHAND put the default action back: the signal ends the process as it would have.
    ::raise(signal);
}

// The watcher's life, in the child of fork: async-signal-safe calls only
// (the parent has threads). It waits on the pipe whose writing end only the
// client holds; a byte says the client gave the terminal back itself, the
// end of the pipe without one that it was killed.
[[noreturn]] void watch_terminal(int pipe_read, int pipe_write, int input, int output, const termios& saved) {
    ::close(pipe_write);
    // Nothing else the client holds is kept open by the watcher.
    std::array<int, 3> kept{pipe_read, input, output};
    std::sort(kept.begin(), kept.end());
    unsigned from = 0;
    for (int fd : kept) {
        if (fd < 0) continue;
        if (static_cast<unsigned>(fd) > from) ::close_range(from, static_cast<unsigned>(fd) - 1, 0);
        from = static_cast<unsigned>(fd) + 1;
    }
    ::close_range(from, ~0U, 0);
    // The shell takes the terminal back when the client has ended: the
    // watcher, then in a background group, still restores it.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int s : {SIGTTOU, SIGINT, SIGQUIT, SIGTERM}) ::sigaction(s, &ignore, nullptr);
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    for (int s : {SIGWINCH, SIGHUP, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(s, &plain, nullptr);
    char byte = 0;
    ssize_t n = 0;
    do n = ::read(pipe_read, &byte, 1);
    while (n < 0 && errno == EINTR);
    if (n != 1) {
        (void)!::write(output, kLeave.data(), kLeave.size());
        ::tcsetattr(input, TCSANOW, &saved);
    }
    ::_exit(0);
}

}  // namespace

std::string_view restore_sequence() { return kLeave; }
std::string_view take_over_sequence() { return kEnter; }

ColourDepth colour_depth_from_environment() {
    const char* v = std::getenv("COLORTERM");
    if (v && (std::string_view(v) == "truecolor" || std::string_view(v) == "24bit")) return ColourDepth::TrueColour;
    return ColourDepth::Palette256;
}

std::uint8_t palette_index(Rgb c) {
    static constexpr int levels[] = {0, 95, 135, 175, 215, 255};
    auto nearest_level = [](int v) {
        int best = 0;
        for (int i = 1; i < 6; ++i)
            if (std::abs(levels[i] - v) < std::abs(levels[best] - v)) best = i;
        return best;
    };
    const int r = nearest_level(c.r), g = nearest_level(c.g), b = nearest_level(c.b);
    auto distance = [&](int R, int G, int B) {
        return (R - c.r) * (R - c.r) + (G - c.g) * (G - c.g) + (B - c.b) * (B - c.b);
    };
    const int cube = 16 + 36 * r + 6 * g + b;
    const int cube_distance = distance(levels[r], levels[g], levels[b]);
    const int average = (c.r + c.g + c.b) / 3;
    const int grey_step = std::clamp((average - 8 + 5) / 10, 0, 23);
    const int grey = 8 + 10 * grey_step;
    return static_cast<std::uint8_t>(distance(grey, grey, grey) < cube_distance ? 232 + grey_step : cube);
}

void FrameWriter::pen(std::string& out, const Cell& cell) {
    if (pen_ && pen_->fg == cell.fg && pen_->bg == cell.bg && pen_->style == cell.style) return;
    out += "\x1b[0";
    if (cell.style & cell_style::kBold) out += ";1";
    if (cell.style & cell_style::kUnderlined) out += ";4";
    if (cell.style & cell_style::kSlowBlink) out += ";5";
    auto colour = [&](const std::optional<Rgb>& c, int base) {
        if (!c) return;
        if (depth_ == ColourDepth::TrueColour) out += fmt::format(";{};2;{};{};{}", base, c->r, c->g, c->b);
        else out += fmt::format(";{};5;{}", base, palette_index(*c));
    };
    colour(cell.fg, 38);
    colour(cell.bg, 48);
    out += "m";
    Cell kept = cell;
    kept.symbol = U' ';
    pen_ = kept;
}

std::string FrameWriter::frame(const Grid& grid) {
    std::string out;
    const bool whole = !previous_ || previous_->columns() != grid.columns() || previous_->rows() != grid.rows();
    if (whole) {
        pen_.reset();
        out += "\x1b[0m\x1b[2J";
    }
    int cursor_x = -1, cursor_y = -1;
    for (int y = 0; y < grid.rows(); ++y) {
        for (int x = 0; x < grid.columns(); ++x) {
            const Cell& cell = *grid.at(x, y);
            if (!whole && *previous_->at(x, y) == cell) continue;
            if (whole && cell == Cell{}) continue;  // the cleared screen shows it already
            if (cursor_x != x || cursor_y != y) out += fmt::format("\x1b[{};{}H", y + 1, x + 1);
            pen(out, cell);
            const char32_t symbol = cell.symbol < 0x20 || cell.symbol == 0x7F ? U' ' : cell.symbol;
            base::append_utf8(out, static_cast<std::uint32_t>(symbol));
            cursor_x = x + 1;
            cursor_y = y;
        }
    }
    previous_ = grid;
    return out;
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> terminal_size(int fd) {
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return std::nullopt;
    return std::pair<std::uint16_t, std::uint16_t>{ws.ws_col, ws.ws_row};
}

void Console::install_crash_restore() {
    struct sigaction action {};
    action.sa_handler = restore_on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGQUIT}) ::sigaction(s, &action, nullptr);
}

std::optional<std::string> Console::take_over() {
    termios mode{};
    if (::tcgetattr(input_, &mode) != 0) return fmt::format("Failed to read the terminal modes: {}", std::strerror(errno));
    if (!saved_) saved_ = mode;
    crash_restore.input = input_;
    crash_restore.output = output_;
    crash_restore.saved = *saved_;
    crash_restore.armed = 1;
    install_crash_restore();
    start_watcher();
    taken_ = true;
    termios raw = mode;
    raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_cflag |= CS8;
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(input_, TCSAFLUSH, &raw) != 0)
        return fmt::format("Failed to switch the terminal to raw mode: {}", std::strerror(errno));
    if (!write_all(output_, kEnter)) return fmt::format("Failed to write to the terminal: {}", std::strerror(errno));
    return std::nullopt;
}

std::optional<std::string> Console::restore() {
    if (!taken_) return std::nullopt;
    std::optional<std::string> failure;
    if (!write_all(output_, kLeave)) failure = fmt::format("Failed to write to the terminal: {}", std::strerror(errno));
    if (saved_ && ::tcsetattr(input_, TCSAFLUSH, &*saved_) != 0 && !failure)
        failure = fmt::format("Failed to restore the terminal modes: {}", std::strerror(errno));
    crash_restore.armed = 0;
    taken_ = false;
    dismiss_watcher();
    return failure;
}

void Console::start_watcher() {
    if (watcher_ > 0 || !saved_) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;  // no watcher: the orderly ways out still restore
    const pid_t child = ::fork();
    if (child == 0) watch_terminal(fds[0], fds[1], input_, output_, *saved_);
    ::close(fds[0]);
    if (child < 0) {
        ::close(fds[1]);
        return;
    }
    watcher_ = child;
    watcher_pipe_ = fds[1];
}

void Console::dismiss_watcher() {
    if (watcher_ <= 0) return;
    const char done = 'd';
    (void)!::write(watcher_pipe_, &done, 1);
    ::close(watcher_pipe_);
    watcher_pipe_ = -1;
    while (::waitpid(watcher_, nullptr, 0) < 0 && errno == EINTR) {
    }
    watcher_ = -1;
}

}  // namespace brenvik
