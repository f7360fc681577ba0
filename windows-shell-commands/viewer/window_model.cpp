#include "windows-shell-commands/viewer/window_model.hpp"

#include "base/json/writer.hpp"

#include <algorithm>
#include <cctype>

namespace viewer {

void ResultSlot::put(WorkerMessage message) {
    std::lock_guard lock(mutex_);
    message_ = std::move(message);
}

std::optional<WorkerMessage> ResultSlot::take() {
    std::lock_guard lock(mutex_);
    auto out = std::move(message_);
    message_.reset();
    return out;
}

std::string file_name_of(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "/" || name == "." || name == "..") return {};
    // A file name is bytes; the window shows text.
    return base::json::to_valid_utf8(name);
}

std::string default_output_name(std::string_view path) {
    std::string name = file_name_of(path);
    const auto dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0) name.resize(dot);
    return name + "-output.txt";
}

CommandWindowModel::CommandWindowModel(std::string selected_path)
    : path_(std::move(selected_path)), caption_(std::string(kCaptionPrefix) + file_name_of(path_)) {}

void CommandWindowModel::loaded(actions::ConfiguredAction action) {
    const bool complete = command_form::is_complete(action.action.prompt, action.action.args);
    caption_ = std::string(kCaptionPrefix) + action.action.title;
    title_ = action.action.title;
    command_text_ = action.cmd;
    arguments_ = action.action.args;
    form_shown_ = action.action.prompt;
    auto parsed = command_form::parse_command_template(action.cmd);
    form_ = parsed ? std::optional(std::move(*parsed)) : std::nullopt;
    can_run_ = form_.has_value();
    status_ = can_run_ ? "Review the fields, then click Run." : "Command preview unavailable. Reopen the action.";
    auto_run_pending_ = complete && can_run_;
    output_view_.clear();
}

void CommandWindowModel::load_failed(std::string text) {
    status_ = "Could not load the action.";
    command_text_ = "Command unavailable";
    output_view_ = std::move(text);
}

void CommandWindowModel::set_running(bool on) {
    busy_ = on;
    running_ = on;
    close_enabled_ = !on;
    copy_enabled_ = download_enabled_ = !on && !output_text_.empty();
}

std::optional<RunRequest> CommandWindowModel::run(const std::vector<InputValue>& inputs) {
    auto_run_pending_ = false;
    if (!can_run_ || busy_) return std::nullopt;
    RunRequest request;
    for (std::size_t i = 0; i < arguments_.size(); ++i) {
        const auto& argument = arguments_[i];
        std::string value = i < inputs.size() && inputs[i] ? *inputs[i] : std::string();
        if (argument.required && command_form::trim_unicode_space(value).empty()) {
            output_view_ = argument.title + " is required";
            return std::nullopt;
        }
        request.values[argument.name] = std::move(value);
    }
    set_running(true);
    output_view_ = "Running\u2026 Closing the window does not cancel an accepted remote command.";
    return request;
}

void CommandWindowModel::run_finished(actions::RunResult result) {
    // A failed command never reads as finished well, whether it failed on its
    // way or on the host.
    status_ = result.failed || result.host_failed ? "Command failed. Output is ready to copy or download."
                            : "Finished. Output is ready to copy or download.";
    output_text_ = result.failed ? "Command failed: " + result.text : std::move(result.text);
    set_running(false);
    output_view_ = output_text_;
}

bool CommandWindowModel::take_auto_run() {
    const bool pending = auto_run_pending_;
    auto_run_pending_ = false;
    return pending;
}

bool CommandWindowModel::close() {
    if (busy_) return false;
    auto_run_pending_ = false;
    return true;
}

bool CommandWindowModel::start_save() {
    if (busy_ || output_text_.empty()) return false;
    busy_ = true;
    download_enabled_ = false;
    close_enabled_ = false;
    status_ = "Saving output\u2026";
    return true;
}

void CommandWindowModel::saved(std::optional<std::string> failure) {
    busy_ = false;
    download_enabled_ = true;
    close_enabled_ = true;
    status_ = failure ? "Could not save output: " + *failure : std::string("Output saved.");
}

std::string CommandWindowModel::preview(const std::vector<InputValue>& inputs) const {
    if (!form_) return "Preview unavailable: Command preview unavailable";
    command_form::Values values;
    for (std::size_t i = 0; i < arguments_.size() && i < inputs.size(); ++i)
        if (inputs[i]) values[arguments_[i].name] = *inputs[i];
    auto rendered = command_form::render_command(form_->cmd, {}, values);
    if (!rendered) return "Preview unavailable: " + rendered.error();
    return *rendered;
}

std::string CommandWindowModel::running_status(std::chrono::steady_clock::duration elapsed) {
    const auto seconds = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    return "Waiting for ZID i\u2026 (" + std::to_string(seconds) + " s)";
}

namespace {

// The P of a title shaped P(x...): a letter after the first "(", ")" last.
std::optional<std::string_view> group_of(std::string_view title) {
    const auto open = title.find('(');
    if (open == std::string_view::npos || open == 0 || open + 1 >= title.size()) return std::nullopt;
    if (std::isalpha(static_cast<unsigned char>(title[open + 1])) == 0 || title.back() != ')') return std::nullopt;
    return title.substr(0, open);
}

bool pair_up(const std::string& a, const std::string& b) {
    const auto ga = group_of(a), gb = group_of(b);
    return ga && gb && *ga == *gb;
}

}  // namespace

std::vector<int> form_rows(const std::vector<std::string>& titles) {
    std::vector<int> rows(titles.size());
    int row = 0;
    for (std::size_t i = 0; i < titles.size(); ++row) {
        rows[i] = row;
        const bool last = i + 1 == titles.size();
        const bool alone =
            last || (!pair_up(titles[i], titles[i + 1]) && i + 2 < titles.size() && pair_up(titles[i + 1], titles[i + 2]));
        if (alone) {
            i += 1;
        } else {
            rows[i + 1] = row;
            i += 2;
        }
    }
    return rows;
}

WindowLayout layout_window(int cw, int ch, bool form_shown, bool running, const std::vector<std::string>& titles) {
    WindowLayout l;
    const int w = std::max(100, cw - 56);
    l.title = {28, 22, w, 28};
    l.preview_frame = {28, 68, w, 36};
    l.advanced = {33, 123, w - 10, 34};
    const int by = ch - 48;
    l.copy = {24, by, 82, 34};
    l.download = {116, by, 106, 34};
    l.close = {cw - 216, by, 82, 34};
    l.run = {cw - 124, by, 100, 34};
    int rows = 0;
    if (form_shown && !titles.empty()) {
        const auto row_of = form_rows(titles);
        const int c = (w - 50) / 2;
        int previous_row = -1, column = 0;
        for (std::size_t i = 0; i < titles.size(); ++i) {
            column = row_of[i] == previous_row ? column + 1 : 0;
            previous_row = row_of[i];
            const int x = 46 + column * (c + 14);
            l.labels.push_back({x, 174 + 76 * row_of[i], c, 20});
            l.frames.push_back({x, 198 + 76 * row_of[i], std::max(50, c), 34});
        }
        rows = row_of.back() + 1;
    }
    const int b = rows > 0 ? 174 + 76 * rows : 158;
    l.card = {28, 122, cw - 56, b - 122};
    l.progress = {28, b + 48, cw - 56, 6};
    l.status = running ? Rect{54, b + 18, w - 26, 22} : Rect{28, b + 18, w, 22};
    l.output_frame = {28, b + 70, w, std::max(50, ch - b - 156)};
    return l;
}

int min_height(bool form_shown, std::size_t controls) {
    if (!form_shown) return 480;
    return std::max<int>(480, 48 * static_cast<int>(controls) + 330);
}

namespace {

struct Range {
    std::int64_t minimum, top, page;
};

Range range_of(const ScrollState& s) {
    const std::int64_t p = std::max(1, s.page);
    return {s.minimum, std::max<std::int64_t>(s.minimum, std::int64_t(s.maximum) - p + 1), p};
}

}  // namespace

Thumb thumb_geometry(int bar_length, const ScrollState& s) {
    const std::int64_t e = std::max(1, bar_length);
    const std::int64_t range = s.minimum < s.maximum ? std::int64_t(s.maximum) - s.minimum + 1 : 1;
    const auto r = range_of(s);
    const std::int64_t t = std::min<std::int64_t>(e, std::max<std::int64_t>(28, e * s.page / range));
    std::int64_t o = 0;
    if (r.top != r.minimum) o = (e - t) * (std::clamp<std::int64_t>(s.position, r.minimum, r.top) - r.minimum) / (r.top - r.minimum);
    return {static_cast<int>(t), static_cast<int>(o)};
}

std::optional<int> track_click_position(int bar_length, const ScrollState& s, int at) {
    const auto thumb = thumb_geometry(bar_length, s);
    const auto r = range_of(s);
    if (at < thumb.offset) return static_cast<int>(std::clamp<std::int64_t>(s.position - r.page, r.minimum, r.top));
    if (at >= thumb.offset + thumb.length)
        return static_cast<int>(std::clamp<std::int64_t>(s.position + r.page, r.minimum, r.top));
    return std::nullopt;
}

int drag_position(int bar_length, const ScrollState& s, int start_at, int start_position, int at) {
    const auto thumb = thumb_geometry(bar_length, s);
    const auto r = range_of(s);
    const std::int64_t moved = std::int64_t(at - start_at) * (r.top - r.minimum) / std::max(1, bar_length - thumb.length);
    return static_cast<int>(std::clamp<std::int64_t>(start_position + moved, r.minimum, r.top));
}

bool needs_bar(bool has_text, const ScrollState& s) {
    return has_text && s.page != 0 && s.minimum < std::max(s.minimum, s.maximum - s.page + 1);
}

OutputLayout layout_output(int width, int height, bool vertical, bool horizontal) {
    const int w0 = std::max(20, width - 20), h0 = std::max(20, height - 20);
    const int w = std::max(1, vertical ? w0 - 12 : w0), h = std::max(1, horizontal ? h0 - 12 : h0);
    return {{10, 10, w, h}, {w + 10, 10, 12, h}, {10, h + 10, w, 12}, vertical, horizontal};
}

}  // namespace viewer
