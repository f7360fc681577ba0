#pragma once
// The command window without a toolkit: its states and the texts and
// enabled controls of each (loading, load failed, ready, not runnable,
// running, finished, saving, saved), the values a run sends, the command
// preview, the layout at 96 DPI with its form rows, and the slot through
// which the load, run and save workers hand their one result back to the
// window's thread. The GTK view draws what this says and feeds it events.

#include "windows-shell-common/actions.hpp"
#include "windows-shell-common/command_form.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace viewer {

inline constexpr std::string_view kCaptionPrefix = "ZID i by Quovanta \u2014 ";
inline constexpr std::size_t kMaxOutputCharacters = 33554432;
inline constexpr std::size_t kMaxPreviewCharacters = 1048576;
inline constexpr std::size_t kMaxInputCharacters = 16000;

// What a worker hands back.
struct Loaded {
    actions::ConfiguredAction action;
};
struct LoadFailed {
    std::string text;
};
struct RunFinished {
    actions::RunResult result;
};
struct Saved {
    std::optional<std::string> failure;
};
using WorkerMessage = std::variant<Loaded, LoadFailed, RunFinished, Saved>;

// One message at a time, shared by the window and its workers: a new one
// replaces one not yet taken. The lock is held only to put or take.
class ResultSlot {
public:
    void put(WorkerMessage message);
    std::optional<WorkerMessage> take();

private:
    std::mutex mutex_;
    std::optional<WorkerMessage> message_;
};

// The last component of a path as text, invalid UTF-8 replaced (empty when
// there is none).
std::string file_name_of(std::string_view path);
// The file stem of the selected path followed by "-output.txt".
std::string default_output_name(std::string_view path);

// The value of one form input: a drop-down with nothing (or something out
// of range) selected has none.
using InputValue = std::optional<std::string>;

// A run to start: the values by argument name (a later argument of one name
// replaces an earlier one).
struct RunRequest {
    command_form::Values values;
};

class CommandWindowModel {
public:
    explicit CommandWindowModel(std::string selected_path);

    // Worker results. On Loaded, `auto_run` tells whether the window posts
    // the auto-run now.
    void loaded(actions::ConfiguredAction action);
    void load_failed(std::string text);
    void run_finished(actions::RunResult result);
    void saved(std::optional<std::string> failure);

    // Run (button or auto-run): the request to hand the run worker, or none
    // (cannot run, busy, or a required value missing, which the output view
    // then says). Clears a pending auto-run.
    std::optional<RunRequest> run(const std::vector<InputValue>& inputs);
    // Whether an auto-run is pending; taking it clears it.
    bool take_auto_run();
    // Close button: whether the window closes now (not while busy).
    bool close();
    // Download with a chosen path: whether the save worker starts.
    bool start_save();
    void toggle_form() { form_shown_ = !form_shown_; }

    // The preview for the current input values.
    std::string preview(const std::vector<InputValue>& inputs) const;

    const std::string& caption() const { return caption_; }
    const std::string& title() const { return title_; }
    const std::string& status() const { return status_; }
    // The command preview's text until the first input change.
    const std::string& command_text() const { return command_text_; }
    const std::string& output_view() const { return output_view_; }
    const std::string& output_text() const { return output_text_; }
    const std::vector<command_form::Argument>& arguments() const { return arguments_; }

    bool form_shown() const { return form_shown_; }
    bool running() const { return running_; }
    bool busy() const { return busy_; }
    bool can_run() const { return can_run_; }
    bool run_enabled() const { return can_run_ && !busy_; }
    bool copy_enabled() const { return copy_enabled_; }
    bool download_enabled() const { return download_enabled_; }
    bool close_enabled() const { return close_enabled_; }
    bool inputs_enabled() const { return !running_; }
    const char* run_label() const { return running_ ? "Running\u2026" : "Run"; }
    // "Waiting for ZID i… (N s)" for `elapsed` of a run.
    static std::string running_status(std::chrono::steady_clock::duration elapsed);

private:
    void set_running(bool on);

    std::string path_;
    std::string caption_;
    std::string title_ = "ZID i by Quovanta";
    std::string status_ = "Loading action\u2026";
    std::string command_text_ = "Loading command\u2026";
    std::string output_view_ =
        "Loading configured action\u2026\r\n\r\nClosing this window does not cancel an accepted remote command.";
    std::string output_text_;
    std::vector<command_form::Argument> arguments_;
    std::optional<command_form::CommandForm> form_;
    bool form_shown_ = false;
    bool busy_ = false;
    bool running_ = false;
    bool can_run_ = false;
    bool auto_run_pending_ = false;
    bool copy_enabled_ = false;
    bool download_enabled_ = false;
    bool close_enabled_ = true;
};

// Layout of the window at 96 DPI.
struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const Rect&, const Rect&) = default;
};

// The row of each form control: two titled P(...) with the same P share a
// row; otherwise controls fill rows two by two, a control alone on its row
// when it does not pair with the next while the next pairs with the one
// after it.
std::vector<int> form_rows(const std::vector<std::string>& titles);

struct WindowLayout {
    Rect title, preview_frame, advanced, copy, download, close, run, status, output_frame, card, progress;
    std::vector<Rect> labels, frames;  // per form control, while the form is shown
};
WindowLayout layout_window(int client_width, int client_height, bool form_shown, bool running,
                           const std::vector<std::string>& titles);

inline constexpr int kMinWidth = 860;
int min_height(bool form_shown, std::size_t controls);

// The output view's scroll state in one direction (pixels), as the bars
// mirror it: the top position is maximum - page + 1.
struct ScrollState {
    int minimum = 0, maximum = 0, page = 0, position = 0;
};
struct Thumb {
    int length = 0, offset = 0;
    friend bool operator==(const Thumb&, const Thumb&) = default;
};
// The thumb on a bar `bar_length` long: at least 28 pixels unless the bar is
// shorter.
Thumb thumb_geometry(int bar_length, const ScrollState& state);
// A press at `at` along the bar: a page back or forward outside the thumb,
// nothing inside it (a drag starts there).
std::optional<int> track_click_position(int bar_length, const ScrollState& state, int at);
// The position a drag from (`start_at`, `start_position`) to `at` reaches.
int drag_position(int bar_length, const ScrollState& state, int start_at, int start_position, int at);
// Whether a direction needs a bar: text, a page, and more than a page.
bool needs_bar(bool has_text, const ScrollState& state);

// The viewport and bars inside an output frame of `width` x `height`.
struct OutputLayout {
    Rect viewport, vertical_bar, horizontal_bar;
    bool vertical = false, horizontal = false;
};
OutputLayout layout_output(int width, int height, bool vertical, bool horizontal);

}  // namespace viewer
