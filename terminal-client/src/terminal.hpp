#pragma once
// The POSIX terminal under the session: the modes it takes over (raw input,
// the alternate screen, hidden cursor, SGR mouse reports, bracketed paste)
// and gives back on every way out, a signal path included, and the writer
// that puts frames on it, writing only the cells that changed.

#include "terminal-client/src/screen.hpp"

#include <sys/types.h>
#include <termios.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brenvik {

enum class ColourDepth { TrueColour, Palette256 };

// 24-bit colours where COLORTERM says "truecolor" or "24bit", else the
// 256-colour palette.
ColourDepth colour_depth_from_environment();

// The nearest of xterm's 256 palette colours (its 6x6x6 cube and grey ramp).
std::uint8_t palette_index(Rgb colour);

// Turns frames into terminal output. The first frame (and the first after a
// size change) clears and writes every cell; later frames write only the
// cells that differ from the frame before, so an unchanged frame writes
// nothing.
class FrameWriter {
public:
    explicit FrameWriter(ColourDepth depth) : depth_(depth) {}
    std::string frame(const Grid& grid);
    // The next frame is written whole.
    void invalidate() { previous_.reset(); }

private:
    void pen(std::string& out, const Cell& cell);
    ColourDepth depth_;
    std::optional<Grid> previous_;
    std::optional<Cell> pen_;
};

// Columns and rows of the terminal on `fd`.
std::optional<std::pair<std::uint16_t, std::uint16_t>> terminal_size(int fd);

// The take-over of the terminal and its restoration. Restoring is safe to
// repeat; the crash path restores through async-signal-safe calls only.
class Console {
public:
    Console(int input_fd, int output_fd) : input_(input_fd), output_(output_fd) {}
    ~Console() { restore(); }
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Raw input, the alternate screen, mouse reports, bracketed paste and a
    // hidden cursor; a failure leaves what was done so far to restore().
    std::optional<std::string> take_over();
    // Leaves the alternate screen and gives back every mode. A failure is
    // the first step's that failed (the later steps still run).
    std::optional<std::string> restore();
    bool taken() const { return taken_; }

    // Restores the terminal from a signal handler of a fatal signal, then
    // lets the signal take its course. Installed by take_over.
    static void install_crash_restore();

private:
    // A second process that restores the terminal when this one is killed
    // (SIGKILL leaves no handler to run), ended by an orderly restore.
    void start_watcher();
    void dismiss_watcher();

    int input_;
    int output_;
    bool taken_ = false;
    std::optional<termios> saved_;
    pid_t watcher_ = -1;
    int watcher_pipe_ = -1;
};

// The escape text that leaves every mode take_over entered.
std::string_view restore_sequence();
std::string_view take_over_sequence();

}  // namespace brenvik
