/*
 * Builds the command window with GTK 3 and runs the main loop that keeps it alive until it is
 * closed. One Window struct, on the stack of show_command_window, holds the model, the widgets and
 * the theme, and the signal, timer and idle callbacks reach it by pointer. Handlers change the
 * model and then call refresh, which copies the model's state into the widgets. Loading the
 * action, running it and saving its output happen on worker threads that never touch a widget:
 * their messages come back through a shared slot to take_worker_result on the GTK thread. The load
 * starts once the widgets exist, and its result creates the form and may start the first run.
 */
#include "windows-shell-commands/command/window_gtk.hpp"

#include "windows-shell-commands/viewer/theme.hpp"
#include "windows-shell-commands/viewer/window_model.hpp"

#include "base/json/writer.hpp"
#include "base/unique_fd.hpp"

#include <gtk/gtk.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

namespace quovanta_command {

namespace {

using viewer::CommandWindowModel;
using viewer::ScrollState;

// One of the two scroll bars beside the output view.
struct Bar {
    GtkWidget* area = nullptr;
    // The scrolled window's own adjustment. The bar keeps no scroll position of its own, so wheel,
    // keyboard and drag all meet in this one value.
    GtkAdjustment* adjustment = nullptr;
    bool vertical = true;
    // Set by pointer motion and cleared on leave; it only picks the thumb's colour.
    bool hovered = false;
    bool dragging = false;
    // Pointer place along the bar and scroll position at the press that began the drag. Motion is
    // worked out from these two, so they mean something only while dragging is set.
    int drag_start_at = 0;
    int drag_start_position = 0;
};

// State of the one window. Its address goes to GTK as callback data, so the struct must stay in
// place for as long as the main loop runs.
struct Window {
    std::uint32_t mount_id = 0;
    std::string action_id, revision, path;
    CommandWindowModel model;
    // Shared with the worker threads: each holds its own reference, so a worker that ends after
    // the window is gone still has a slot to write to.
    std::shared_ptr<viewer::ResultSlot> slot = std::make_shared<viewer::ResultSlot>();
    // Must stay declared before theme, whose initialiser reads it.
    std::optional<std::string> theme_path = viewer::theme_file_path();
    viewer::Theme theme = viewer::initial_theme(theme_path);
    // Set by run_now when a run begins; read only while the model says it is running.
    std::chrono::steady_clock::time_point run_start;
    // GLib source id of the status timer, 0 while there is none. GLib never gives out 0 as an id.
    guint running_timer = 0;

    GtkWidget* window = nullptr;
    GtkWidget* title = nullptr;
    GtkWidget* preview = nullptr;
    GtkWidget* advanced = nullptr;
    GtkWidget* form = nullptr;
    GtkWidget* status = nullptr;
    GtkWidget* spinner = nullptr;
    GtkWidget* output = nullptr;
    GtkWidget* scrolled = nullptr;
    GtkWidget* copy = nullptr;
    GtkWidget* download = nullptr;
    GtkWidget* close = nullptr;
    GtkWidget* run = nullptr;
    GtkCssProvider* css = nullptr;
    // One entry per argument of the model, in the same order: input_values finds an input's
    // options by this shared index. Empty until the action has loaded.
    std::vector<GtkWidget*> inputs;
    Bar vertical, horizontal;

    // The path is copied before the parameter is moved into the model. This holds because path is
    // declared before model, and members are initialised in declaration order.
    explicit Window(std::string selected) : path(selected), model(std::move(selected)) {}
};

// GTK text as a string of valid UTF-8; a null pointer gives an empty string.
std::string lossy(const char* text) { return base::json::to_valid_utf8(text == nullptr ? "" : text); }

// How the edit's text reads: an entry's text, a drop-down's chosen option.
std::vector<viewer::InputValue> input_values(const Window& w) {
    std::vector<viewer::InputValue> out;
    for (std::size_t i = 0; i < w.inputs.size(); ++i) {
        GtkWidget* input = w.inputs[i];
        if (GTK_IS_ENTRY(input)) {
            out.emplace_back(lossy(gtk_entry_get_text(GTK_ENTRY(input))));
            continue;
        }
        const int active = gtk_combo_box_get_active(GTK_COMBO_BOX(input));
        const auto& options = w.model.arguments()[i].options;
        // GTK reports -1 when no option is chosen. That becomes an empty optional, which stays
        // distinct from an option or entry whose text is empty.
        if (active < 0 || static_cast<std::size_t>(active) >= options.size()) {
            out.emplace_back(std::nullopt);
        } else {
            out.emplace_back(options[static_cast<std::size_t>(active)]);
        }
    }
    return out;
}

// Turns the theme's colours into one style sheet and loads it into the window's provider. Loading
// replaces what the provider held before, so the same call serves the first build and later theme
// changes. The provider and the window must exist already.
void apply_theme(Window& w) {
    const auto& t = w.theme;
    using viewer::css_colour;
    // Rule order matters here. The disabled rule follows the hover and Run rule with at least
    // equal specificity, so a disabled Run button loses the accent colour. The Advanced rule
    // follows the general button rule with equal specificity and so removes its border and
    // background.
    const std::string css =
        "window.qv, .qv-card { background-color: " + css_colour(t.background) + "; color: " + css_colour(t.foreground) +
        "; }\n"
        ".qv label { color: " + css_colour(t.foreground) + "; }\n"
        ".qv label.qv-title { font-size: 15pt; font-weight: bold; }\n"
        ".qv label.qv-status { color: " + css_colour(t.muted) + "; }\n"
        ".qv label.qv-status.qv-running { color: " + css_colour(t.foreground) + "; }\n"
        ".qv entry, .qv textview, .qv textview text, .qv combobox button { background-color: " +
        css_colour(t.surface) + "; background-image: none; color: " + css_colour(t.foreground) +
        "; border-color: " + css_colour(t.border) + "; border-radius: 5px; }\n"
        ".qv entry:focus { border-color: " + css_colour(t.accent) + "; }\n"
        ".qv .qv-frame { border: 1px solid " + css_colour(t.border) + "; border-radius: 5px; background-color: " +
        css_colour(t.surface) + "; padding: 8px 10px; }\n"
        ".qv .qv-frame:focus-within { border-color: " + css_colour(t.accent) + "; }\n"
        ".qv .qv-monospace { font-family: monospace; font-size: 11pt; }\n"
        ".qv button.qv-button { background-image: none; background-color: " + css_colour(t.surface) + "; color: " +
        css_colour(t.foreground) + "; border: 1px solid " + css_colour(t.border) +
        "; border-radius: 5px; box-shadow: none; text-shadow: none; }\n"
        ".qv button.qv-button:hover, .qv button.qv-button:active, .qv button.qv-run { background-color: " +
        css_colour(t.accent) + "; border-color: " + css_colour(t.accent) + "; color: #ffffff; }\n"
        ".qv button.qv-button:disabled { background-color: " + css_colour(t.surface) + "; border-color: " +
        css_colour(t.border) + "; color: " + css_colour(t.muted) + "; }\n"
        ".qv button.qv-advanced { background: none; border: none; box-shadow: none; color: " +
        css_colour(t.foreground) + "; }\n"
        ".qv separator { background-color: " + css_colour(t.border) + "; }\n";
    gtk_css_provider_load_from_data(w.css, css.c_str(), -1, nullptr);
    gtk_widget_queue_draw(w.window);
}

// Replaces the whole text of the output view. The new text size changes the scroll adjustments,
// and through them on_adjustment_changed shows or hides the bars.
void set_output(Window& w, const std::string& text) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(w.output));
    // The limit counts characters, the size counts bytes. A UTF-8 character takes at most four
    // bytes, so a text within the character limit is never shortened here.
    const std::string shown = text.size() > viewer::kMaxOutputCharacters * 4 ? text.substr(0, viewer::kMaxOutputCharacters * 4) : text;
    gtk_text_buffer_set_text(buffer, shown.c_str(), static_cast<gint>(shown.size()));
}

// Writes the time since run_start into the status label. It does nothing unless a run is on, so
// the idle status set by refresh is not overwritten.
void update_running_status(Window& w) {
    if (!w.model.running()) return;
    gtk_label_set_text(GTK_LABEL(w.status),
                       CommandWindowModel::running_status(std::chrono::steady_clock::now() - w.run_start).c_str());
}

// Keeps itself going; refresh is what removes the timer once the run is over.
gboolean on_running_tick(gpointer data) {
    update_running_status(*static_cast<Window*>(data));
    return G_SOURCE_CONTINUE;
}

// Shows what the model says: texts, enabled controls, the form, the spinner.
void refresh(Window& w) {
    gtk_window_set_title(GTK_WINDOW(w.window), w.model.caption().c_str());
    gtk_label_set_text(GTK_LABEL(w.title), w.model.title().c_str());
    gtk_label_set_text(GTK_LABEL(w.status), w.model.status().c_str());
    GtkStyleContext* status_style = gtk_widget_get_style_context(w.status);
    if (w.model.running()) {
        gtk_style_context_add_class(status_style, "qv-running");
        gtk_widget_show(w.spinner);
        gtk_spinner_start(GTK_SPINNER(w.spinner));
        // Replaces the model's status text set above, so the elapsed time shows at once and not
        // only after the first tick.
        update_running_status(w);
        // Refresh may be called several times during one run; the check for 0 keeps that to a
        // single timer. 125 ms gives eight updates a second.
        if (w.running_timer == 0) w.running_timer = g_timeout_add(125, on_running_tick, &w);
    } else {
        gtk_style_context_remove_class(status_style, "qv-running");
        gtk_spinner_stop(GTK_SPINNER(w.spinner));
        gtk_widget_hide(w.spinner);
        if (w.running_timer != 0) g_source_remove(w.running_timer);
        // Cleared together with the removal, so a later refresh does not remove the same id twice
        // and the next run can start a new timer.
        w.running_timer = 0;
    }
    gtk_widget_set_sensitive(w.run, w.model.run_enabled());
    gtk_button_set_label(GTK_BUTTON(w.run), w.model.run_label());
    gtk_widget_set_sensitive(w.copy, w.model.copy_enabled());
    gtk_widget_set_sensitive(w.download, w.model.download_enabled());
    gtk_widget_set_sensitive(w.close, w.model.close_enabled());
    gtk_widget_set_sensitive(w.advanced, w.model.inputs_enabled());
    for (auto* input : w.inputs) gtk_widget_set_sensitive(input, w.model.inputs_enabled());
    gtk_button_set_label(GTK_BUTTON(w.advanced), w.model.form_shown() ? "\u25BE  Advanced" : "\u25B8  Advanced");
    // An action without arguments has no inputs, so its form area stays hidden even when the model
    // has the form open.
    gtk_widget_set_visible(w.form, w.model.form_shown() && !w.inputs.empty());
    GdkGeometry hints{};
    hints.min_width = viewer::kMinWidth;
    // The least height depends on whether the form is open and on how many inputs it has, so the
    // hints are set again on each refresh.
    hints.min_height = viewer::min_height(w.model.form_shown(), w.inputs.size());
    gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    set_output(w, w.model.output_view());
}

// Asks the model for the command text that the present inputs would give and shows it in the
// read-only entry. It needs the complete form, since the model gets one value per input created so
// far.
void rebuild_preview(Window& w) {
    const auto text = w.model.preview(input_values(w));
    gtk_entry_set_text(GTK_ENTRY(w.preview), text.c_str());
}

// Shared by entries and drop-downs: both have a "changed" signal with this signature.
void on_input_changed(GtkWidget*, gpointer data) { rebuild_preview(*static_cast<Window*>(data)); }

// Puts a widget into a box with the qv-frame style, which draws the border and turns it to the
// accent colour while something inside has the focus. The frame takes over the widget; the caller
// packs the frame.
GtkWidget* framed(GtkWidget* inner) {
    GtkWidget* frame = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_style_context_add_class(gtk_widget_get_style_context(frame), "qv-frame");
    gtk_box_pack_start(GTK_BOX(frame), inner, TRUE, TRUE, 0);
    return frame;
}

// Creates a label and an input for each argument and places them in the grid rows that form_rows
// picks from the titles. It appends to w.inputs without clearing it, so it runs once, after the
// model has its arguments.
void create_form(Window& w) {
    const auto& args = w.model.arguments();
    std::vector<std::string> titles;
    for (const auto& a : args) titles.push_back(a.title);
    const auto rows = viewer::form_rows(titles);
    int previous_row = -1, column = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& a = args[i];
        // An argument in the same row as the one before goes one column to the right, otherwise
        // the column starts again at 0. Rows 0, 0, 1 give columns 0, 1, 0.
        column = rows[i] == previous_row ? column + 1 : 0;
        previous_row = rows[i];
        GtkWidget* label = gtk_label_new((a.title + (a.required ? " *" : "")).c_str());
        gtk_label_set_xalign(GTK_LABEL(label), 0);
        GtkWidget* input = nullptr;
        if (a.type == command_form::ArgumentType::Onoff || a.type == command_form::ArgumentType::Select) {
            input = gtk_combo_box_text_new();
            // Stays -1 when the argument's value matches none of the options, which leaves the
            // drop-down without a choice. If an option occurs twice, the last match is selected.
            int selected = -1;
            for (std::size_t k = 0; k < a.options.size(); ++k) {
                gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(input), a.options[k].c_str());
                if (a.options[k] == a.value) selected = static_cast<int>(k);
            }
            gtk_combo_box_set_active(GTK_COMBO_BOX(input), selected);
            // Connected after the first value is set, here and for entries below, so filling the
            // form does not call rebuild_preview while inputs are still missing. The caller
            // rebuilds the preview once at the end.
            g_signal_connect(input, "changed", G_CALLBACK(on_input_changed), &w);
        } else {
            input = gtk_entry_new();
            // The limit is set before the text, so GTK applies it to the argument's starting value
            // as well as to typing.
            gtk_entry_set_max_length(GTK_ENTRY(input), static_cast<gint>(viewer::kMaxInputCharacters));
            gtk_entry_set_text(GTK_ENTRY(input), a.value.c_str());
            g_signal_connect(input, "changed", G_CALLBACK(on_input_changed), &w);
        }
        gtk_widget_set_hexpand(input, TRUE);
        GtkWidget* cell = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
        gtk_box_pack_start(GTK_BOX(cell), label, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(cell), input, FALSE, FALSE, 0);
        gtk_grid_attach(GTK_GRID(w.form), cell, column, rows[i], 1, 1);
        // The grid itself shows and hides with the form (refresh).
        gtk_widget_show_all(cell);
        w.inputs.push_back(input);
    }
}

// Declared ahead because on_worker_result needs it, while its own body needs run_now and
// start_worker, which come later.
void take_worker_result(Window& w, viewer::WorkerMessage message);

// Runs on the GTK thread, queued by start_worker after the message is in the slot. An empty slot
// is passed over, and the source removes itself after one call.
gboolean on_worker_result(gpointer data) {
    auto& window = *static_cast<Window*>(data);
    if (auto message = window.slot->take()) take_worker_result(window, std::move(*message));
    return G_SOURCE_REMOVE;
}

// Runs `work` on a thread of its own; its result reaches the window's thread
// through the slot and an idle call (queued only while the window's loop
// runs, so a window already closed is never touched). A thread the system
// refuses gives `refused` with the system's text as the result instead.
void start_worker(Window& w, std::function<viewer::WorkerMessage()> work,
                  std::function<viewer::WorkerMessage(std::string)> refused) {
    // A copy of the shared pointer, not a reference to the window's member: the thread is detached
    // and may outlive the Window.
    auto slot = w.slot;
    auto* target = &w;
    try {
        std::thread([slot, target, work = std::move(work)] {
            // The message goes in before the idle call is queued, otherwise the GTK thread could
            // look into a slot that is still empty.
            slot->put(work());
            g_idle_add(on_worker_result, target);
        }).detach();
    } catch (const std::system_error& error) {
        slot->put(refused(error.what()));
        // The refusal also goes through an idle call and not straight to the handler. The caller
        // thus finishes its own steps, such as the refresh at the end of run_now, before the
        // result is handled.
        g_idle_add(on_worker_result, target);
    }
}

// Starts a run with the present inputs, for the Run button and the automatic first run alike. The
// model decides: without a request from it no worker starts, and only the refresh follows, to show
// what the model has to say.
void run_now(Window& w) {
    auto request = w.model.run(input_values(w));
    if (request) {
        // Set before the refresh below, which already shows the elapsed time.
        w.run_start = std::chrono::steady_clock::now();
        // Copies for the worker's closure. The thread must not read the Window, which belongs to
        // the GTK thread and may be gone before the action returns.
        auto mount_id = w.mount_id;
        auto action_id = w.action_id, revision = w.revision, path = w.path;
        start_worker(
            w,
            [=, values = std::move(request->values)] {
                return viewer::WorkerMessage(
                    viewer::RunFinished{actions::run_configured_action(mount_id, action_id, revision, path, values)});
            },
            [](std::string text) { return viewer::WorkerMessage(viewer::RunFinished{{true, std::move(text)}}); });
    }
    refresh(w);
}

// Asks the model at the moment the idle call runs, not when it was queued, so an auto-run that is
// no longer pending starts nothing.
gboolean on_auto_run(gpointer data) {
    auto& w = *static_cast<Window*>(data);
    if (w.model.take_auto_run()) run_now(w);
    return G_SOURCE_REMOVE;
}

// Hands a worker's message to the model and then refreshes the widgets. The message holds exactly
// one of the four kinds, so one branch runs.
void take_worker_result(Window& w, viewer::WorkerMessage message) {
    if (auto* loaded = std::get_if<viewer::Loaded>(&message)) {
        // First, because create_form and rebuild_preview read the arguments that this call puts
        // into the model.
        w.model.loaded(std::move(loaded->action));
        gtk_entry_set_text(GTK_ENTRY(w.preview), w.model.command_text().c_str());
        create_form(w);
        rebuild_preview(w);
        refresh(w);
        // After this result's handling: the run starts when the auto-run
        // the model set is still pending then.
        g_idle_add(on_auto_run, &w);
    } else if (auto* failed = std::get_if<viewer::LoadFailed>(&message)) {
        w.model.load_failed(std::move(failed->text));
        gtk_entry_set_text(GTK_ENTRY(w.preview), w.model.command_text().c_str());
        refresh(w);
    } else if (auto* finished = std::get_if<viewer::RunFinished>(&message)) {
        w.model.run_finished(std::move(finished->result));
        refresh(w);
    } else if (auto* saved = std::get_if<viewer::Saved>(&message)) {
        // An empty failure means the file was written; otherwise it holds the error text.
        w.model.saved(std::move(saved->failure));
        refresh(w);
    }
}

// Writes the text to the path, replacing an existing file's content. Returns nothing on success
// and the system's error text on failure. Called on a worker thread, so a slow disk does not hold
// up the window.
std::optional<std::string> write_output_file(const std::string& path, const std::string& text) {
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) return std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")";
    std::size_t done = 0;
    // One write may take only part of the text. Of 10000 bytes, a first write of 4096 leaves 5904,
    // and the next starts at offset 4096. A call interrupted by a signal is repeated from the same
    // offset.
    while (done < text.size()) {
        const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")";
        // Without this case a write that takes nothing would repeat for ever.
        if (n == 0) return std::string("failed to write whole buffer");
        done += static_cast<std::size_t>(n);
    }
    // Closed by hand because some file systems report a failed write only here. release() gives up
    // ownership first, so the destructor does not close the descriptor a second time.
    if (::close(fd.release()) != 0) return std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")";
    return std::nullopt;
}

void on_run(GtkWidget*, gpointer data) { run_now(*static_cast<Window*>(data)); }

// Copies the model's output_text, not what the view shows, which set_output may have shortened.
// Does nothing during a run or without output.
void on_copy(GtkWidget*, gpointer data) {
    auto& w = *static_cast<Window*>(data);
    if (w.model.running() || w.model.output_text().empty()) return;
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), w.model.output_text().c_str(),
                           static_cast<gint>(w.model.output_text().size()));
}

// Asks for a file name and then has a worker write the output there. The button state alone is not
// relied on: the model is asked before the dialog and again after it.
void on_download(GtkWidget*, gpointer data) {
    auto& w = *static_cast<Window*>(data);
    if (w.model.busy() || w.model.output_text().empty()) return;
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new("Download command output", GTK_WINDOW(w.window),
                                                                GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* file_chooser = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_do_overwrite_confirmation(file_chooser, TRUE);
    gtk_file_chooser_set_current_name(file_chooser, viewer::default_output_name(w.path).c_str());
    GtkFileFilter* text_files = gtk_file_filter_new();
    gtk_file_filter_set_name(text_files, "Text files (*.txt)");
    gtk_file_filter_add_pattern(text_files, "*.txt");
    gtk_file_chooser_add_filter(file_chooser, text_files);
    GtkFileFilter* all_files = gtk_file_filter_new();
    gtk_file_filter_set_name(all_files, "All files (*.*)");
    gtk_file_filter_add_pattern(all_files, "*");
    gtk_file_chooser_add_filter(file_chooser, all_files);
    // Blocks in a main loop of its own, so timers and worker results are still handled while the
    // dialog is open and the model may have changed when it returns.
    const gint answer = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser));
    // The name is read before the chooser is released and is a separate allocation, freed below.
    // It is null on cancel, and also when the choice has no local file name.
    char* chosen = answer == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_filename(file_chooser) : nullptr;
    g_object_unref(chooser);
    if (chosen == nullptr) return;
    const std::string path = chosen;
    g_free(chosen);
    // Asks the model again after the dialog; if it declines, nothing is written.
    if (!w.model.start_save()) return;
    // The closure takes its own copy of the output, so later changes in the model do not reach the
    // file being written.
    start_worker(
        w, [path, text = w.model.output_text()] { return viewer::WorkerMessage(viewer::Saved{write_output_file(path, text)}); },
        [](std::string text) { return viewer::WorkerMessage(viewer::Saved{std::move(text)}); });
    refresh(w);
}

// The model decides whether the window may close now. If so, GTK's default handling destroys the
// window, and its "destroy" signal ends gtk_main.
void on_close(GtkWidget*, gpointer data) {
    auto& w = *static_cast<Window*>(data);
    if (w.model.close()) gtk_window_close(GTK_WINDOW(w.window));
}

void on_advanced(GtkWidget*, gpointer data) {
    auto& w = *static_cast<Window*>(data);
    // A form input about to be hidden hands the focus to Advanced.
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(w.window));
    // Has to come before the toggle, while form_shown still tells the old state. The ancestor test
    // also catches focus on a part inside an input, such as the button of a drop-down.
    if (w.model.form_shown() && focus != nullptr && gtk_widget_is_ancestor(focus, w.form)) gtk_widget_grab_focus(w.advanced);
    w.model.toggle_form();
    refresh(w);
}

// Looks for a changed theme once a second and restyles the window only when there is one.
gboolean on_theme_tick(gpointer data) {
    auto& w = *static_cast<Window*>(data);
    if (viewer::reload_theme_if_changed(w.theme, w.theme_path)) {
        apply_theme(w);
        // The bars are painted by hand from w.theme, so the style sheet does not reach them and
        // they need a redraw.
        gtk_widget_queue_draw(w.vertical.area);
        gtk_widget_queue_draw(w.horizontal.area);
    }
    return G_SOURCE_CONTINUE;
}

// The bar's direction of the output's scroll state, in pixels.
ScrollState scroll_state(const Bar& bar) {
    const double lower = gtk_adjustment_get_lower(bar.adjustment), upper = gtk_adjustment_get_upper(bar.adjustment);
    // The second number is the last pixel, not the end just past it. A text 500 pixels high in a
    // 100 pixel page gives 0, 499, 100 and the present value. The max keeps an empty range from
    // ending before it starts.
    return {static_cast<int>(lower), static_cast<int>(std::max(lower, upper - 1)),
            static_cast<int>(gtk_adjustment_get_page_size(bar.adjustment)),
            static_cast<int>(gtk_adjustment_get_value(bar.adjustment))};
}

// Length of the track in pixels along the scroll direction, in the same measure that along() gives
// for the pointer.
int bar_length(const Bar& bar) {
    return bar.vertical ? gtk_widget_get_allocated_height(bar.area) : gtk_widget_get_allocated_width(bar.area);
}

// Splits a 0xRRGGBB colour into cairo's range of 0 to 1: 0x336699 gives 0.2, 0.4 and 0.6.
void set_cairo_colour(cairo_t* cr, viewer::Colour c) {
    cairo_set_source_rgb(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0);
}

// Adds a rounded rectangle to the current path without painting it; the caller fills.
void rounded(cairo_t* cr, double x0, double y0, double x1, double y1, double r) {
    // A box smaller than two radii gets a smaller radius, so the corners do not overlap: 4 pixels
    // across with a radius of 3 uses 2. A box with no extent ends at 0, never at a negative
    // radius.
    if (x1 - x0 < 2 * r || y1 - y0 < 2 * r) r = std::max(0.0, std::min(x1 - x0, y1 - y0) / 2);
    cairo_new_sub_path(cr);
    // Four quarter circles, clockwise from the top right corner. Cairo joins the end of one arc to
    // the start of the next, which draws the straight sides.
    cairo_arc(cr, x1 - r, y0 + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x1 - r, y1 - r, r, 0, M_PI / 2);
    cairo_arc(cr, x0 + r, y1 - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x0 + r, y0 + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

// What a bar's callbacks need, since GTK passes only one pointer. It points into the Window and
// owns neither part; the bar's widget owns the context itself.
struct BarContext {
    Window* window;
    Bar* bar;
};

// Paints the track and then the thumb, whose place is worked out anew from the adjustment on each
// draw.
gboolean on_bar_draw(GtkWidget*, cairo_t* cr, gpointer data) {
    auto& [w, bar] = *static_cast<BarContext*>(data);
    const int width = gtk_widget_get_allocated_width(bar->area), height = gtk_widget_get_allocated_height(bar->area);
    set_cairo_colour(cr, w->theme.surface);
    cairo_paint(cr);
    const auto thumb = viewer::thumb_geometry(bar_length(*bar), scroll_state(*bar));
    // A drag keeps the highlight even when the pointer has left the bar and hovered is already
    // false.
    set_cairo_colour(cr, bar->hovered || bar->dragging ? w->theme.scrollbar_thumb_hover : w->theme.scrollbar_thumb);
    if (bar->vertical) {
        // Across a bar 12 pixels wide the thumb runs from 3 to 9. Lengthwise it keeps 2 pixels
        // free at each end: offset 40 and length 50 are drawn from 42 to 88.
        rounded(cr, 3, thumb.offset + 2, std::min(9, width), thumb.offset + thumb.length - 2, 3);
    } else {
        rounded(cr, thumb.offset + 2, 3, thumb.offset + thumb.length - 2, std::min(9, height), 3);
    }
    cairo_fill(cr);
    return TRUE;
}

// The pointer's coordinate in the bar's direction, cut down to whole pixels.
int along(const Bar& bar, double x, double y) { return static_cast<int>(bar.vertical ? y : x); }

// With the primary button, a position from track_click_position is jumped to at once; without one,
// the press begins a drag. Other buttons are left to GTK.
gboolean on_bar_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto& [w, bar] = *static_cast<BarContext*>(data);
    if (event->button != 1) return FALSE;
    const auto state = scroll_state(*bar);
    const int at = along(*bar, event->x, event->y);
    if (auto target = viewer::track_click_position(bar_length(*bar), state, at)) {
        gtk_adjustment_set_value(bar->adjustment, *target);
    } else {
        bar->dragging = true;
        bar->drag_start_at = at;
        bar->drag_start_position = state.position;
    }
    gtk_widget_queue_draw(bar->area);
    return TRUE;
}

// Also the place where hovering begins, as no enter event is asked for.
gboolean on_bar_motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
    auto& [w, bar] = *static_cast<BarContext*>(data);
    bar->hovered = true;
    if (bar->dragging) {
        // Reckoned from the start of the drag and not from the last motion, so rounding does not
        // add up. Setting the value scrolls the text, since the view uses the same adjustment.
        gtk_adjustment_set_value(bar->adjustment,
                                 viewer::drag_position(bar_length(*bar), scroll_state(*bar), bar->drag_start_at,
                                                       bar->drag_start_position, along(*bar, event->x, event->y)));
    }
    gtk_widget_queue_draw(bar->area);
    return TRUE;
}

// Ends a drag. GTK keeps sending pointer events to the widget where the button went down, so this
// arrives even when the release is outside the bar.
gboolean on_bar_release(GtkWidget*, GdkEventButton*, gpointer data) {
    auto& [w, bar] = *static_cast<BarContext*>(data);
    bar->dragging = false;
    gtk_widget_queue_draw(bar->area);
    return TRUE;
}

// Leaves dragging alone: a drag goes on while the pointer is beside the bar.
gboolean on_bar_leave(GtkWidget*, GdkEventCrossing*, gpointer data) {
    auto& [w, bar] = *static_cast<BarContext*>(data);
    bar->hovered = false;
    gtk_widget_queue_draw(bar->area);
    return FALSE;
}

gboolean on_bar_scroll(GtkWidget*, GdkEventScroll* event, gpointer data) {
    auto& [w, bar] = *static_cast<BarContext*>(data);
    // The wheel over a bar scrolls the output as over the text.
    gtk_widget_event(w->scrolled, reinterpret_cast<GdkEvent*>(event));
    return TRUE;
}

// A bar shows exactly while its direction has more than a page.
void on_adjustment_changed(GtkAdjustment*, gpointer data) {
    auto& [w, bar] = *static_cast<BarContext*>(data);
    // needs_bar is also told whether there is text at all, as an empty view still has a page and a
    // range.
    const bool has_text = gtk_text_buffer_get_char_count(gtk_text_view_get_buffer(GTK_TEXT_VIEW(w->output))) > 0;
    gtk_widget_set_visible(bar->area, viewer::needs_bar(has_text, scroll_state(*bar)));
    gtk_widget_queue_draw(bar->area);
}

// Creates the drawing area for one direction and connects it to the scrolled window's adjustment.
// The output view must exist already, because the adjustment handler reads its buffer.
GtkWidget* make_bar(Window& w, Bar& bar, bool vertical, GtkAdjustment* adjustment) {
    bar.vertical = vertical;
    bar.adjustment = adjustment;
    bar.area = gtk_drawing_area_new();
    if (vertical) {
        // Fixes only the thickness; -1 leaves the length to the grid cell.
        gtk_widget_set_size_request(bar.area, 12, -1);
    } else {
        gtk_widget_set_size_request(bar.area, -1, 12);
    }
    // A drawing area gets none of these pointer events unless they are asked for.
    gtk_widget_add_events(bar.area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                        GDK_LEAVE_NOTIFY_MASK | GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK);
    auto* context = new BarContext{&w, &bar};
    // Ties the context's life to the widget: GTK calls the deleter when the area is finalised.
    g_object_set_data_full(G_OBJECT(bar.area), "qv-bar", context, [](gpointer p) { delete static_cast<BarContext*>(p); });
    g_signal_connect(bar.area, "draw", G_CALLBACK(on_bar_draw), context);
    g_signal_connect(bar.area, "button-press-event", G_CALLBACK(on_bar_press), context);
    g_signal_connect(bar.area, "button-release-event", G_CALLBACK(on_bar_release), context);
    g_signal_connect(bar.area, "motion-notify-event", G_CALLBACK(on_bar_motion), context);
    g_signal_connect(bar.area, "leave-notify-event", G_CALLBACK(on_bar_leave), context);
    g_signal_connect(bar.area, "scroll-event", G_CALLBACK(on_bar_scroll), context);
    // "changed" covers a new text or page size, "value-changed" covers scrolling; the thumb has to
    // follow both.
    g_signal_connect(adjustment, "changed", G_CALLBACK(on_adjustment_changed), context);
    g_signal_connect(adjustment, "value-changed", G_CALLBACK(on_adjustment_changed), context);
    // Keeps show_all on the window from revealing a bar that has nothing to scroll. From then on
    // on_adjustment_changed alone decides.
    gtk_widget_set_no_show_all(bar.area, TRUE);
    return bar.area;
}

// Creates a button in the window's common style whose click handler gets the Window as its data. A
// null style adds no further class.
GtkWidget* button(const char* label, const char* style, GCallback handler, Window& w) {
    GtkWidget* b = gtk_button_new_with_label(label);
    GtkStyleContext* context = gtk_widget_get_style_context(b);
    gtk_style_context_add_class(context, "qv-button");
    if (style != nullptr) gtk_style_context_add_class(context, style);
    g_signal_connect(b, "clicked", handler, &w);
    return b;
}

// Creates all widgets from top to bottom and stores those that later calls need in the Window. The
// form stays empty, since the arguments are not loaded yet.
void build(Window& w) {
    w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_style_context_add_class(gtk_widget_get_style_context(w.window), "qv");
    gtk_window_set_default_size(GTK_WINDOW(w.window), 1100, 860);
    gtk_window_set_icon_name(GTK_WINDOW(w.window), "quovanta");
    w.css = gtk_css_provider_new();
    // The provider applies to the whole screen object, not just this window, so
    // show_command_window has to take it off again.
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(w.css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(w.window), page);
    GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    g_object_set(content, "margin-start", 28, "margin-end", 28, "margin-top", 22, "margin-bottom", 14, nullptr);
    gtk_box_pack_start(GTK_BOX(page), content, TRUE, TRUE, 0);

    w.title = gtk_label_new("ZID i by Quovanta");
    gtk_label_set_xalign(GTK_LABEL(w.title), 0);
    // An ellipsized label asks for little width, so a long title is shortened and does not force
    // the window wider.
    gtk_label_set_ellipsize(GTK_LABEL(w.title), PANGO_ELLIPSIZE_END);
    gtk_style_context_add_class(gtk_widget_get_style_context(w.title), "qv-title");
    gtk_box_pack_start(GTK_BOX(content), w.title, FALSE, FALSE, 0);

    w.preview = gtk_entry_new();
    gtk_editable_set_editable(GTK_EDITABLE(w.preview), FALSE);
    gtk_entry_set_has_frame(GTK_ENTRY(w.preview), FALSE);
    gtk_entry_set_max_length(GTK_ENTRY(w.preview), static_cast<gint>(viewer::kMaxPreviewCharacters));
    gtk_entry_set_text(GTK_ENTRY(w.preview), w.model.command_text().c_str());
    gtk_style_context_add_class(gtk_widget_get_style_context(w.preview), "qv-monospace");
    gtk_box_pack_start(GTK_BOX(content), framed(w.preview), FALSE, FALSE, 0);

    GtkWidget* card = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_style_context_add_class(gtk_widget_get_style_context(card), "qv-card");
    w.advanced = button("\u25B8  Advanced", "qv-advanced", G_CALLBACK(on_advanced), w);
    gtk_widget_set_halign(w.advanced, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(card), w.advanced, FALSE, FALSE, 0);
    w.form = gtk_grid_new();
    gtk_grid_set_column_spacing(GTK_GRID(w.form), 14);
    gtk_grid_set_row_spacing(GTK_GRID(w.form), 22);
    gtk_grid_set_column_homogeneous(GTK_GRID(w.form), TRUE);
    g_object_set(w.form, "margin-start", 18, "margin-end", 18, nullptr);
    // The form's visibility belongs to refresh; without this, show_all on the window would open it
    // at the start.
    gtk_widget_set_no_show_all(w.form, TRUE);
    gtk_box_pack_start(GTK_BOX(card), w.form, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(content), card, FALSE, FALSE, 0);

    GtkWidget* status_row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    w.spinner = gtk_spinner_new();
    gtk_widget_set_no_show_all(w.spinner, TRUE);
    w.status = gtk_label_new(w.model.status().c_str());
    gtk_label_set_xalign(GTK_LABEL(w.status), 0);
    gtk_label_set_ellipsize(GTK_LABEL(w.status), PANGO_ELLIPSIZE_END);
    gtk_style_context_add_class(gtk_widget_get_style_context(w.status), "qv-status");
    gtk_box_pack_start(GTK_BOX(status_row), w.spinner, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(status_row), w.status, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(content), status_row, FALSE, FALSE, 0);

    w.output = gtk_text_view_new();
    gtk_text_view_set_editable(GTK_TEXT_VIEW(w.output), FALSE);
    gtk_text_view_set_monospace(GTK_TEXT_VIEW(w.output), TRUE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(w.output), GTK_WRAP_NONE);
    gtk_style_context_add_class(gtk_widget_get_style_context(w.output), "qv-monospace");
    GtkWidget* scrolled = w.scrolled = gtk_scrolled_window_new(nullptr, nullptr);
    // The window's own bars stand beside the view; the view's are never seen.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_EXTERNAL, GTK_POLICY_EXTERNAL);
    gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(scrolled), FALSE);
    gtk_container_add(GTK_CONTAINER(scrolled), w.output);
    gtk_widget_set_hexpand(scrolled, TRUE);
    gtk_widget_set_vexpand(scrolled, TRUE);
    GtkWidget* output_grid = gtk_grid_new();
    gtk_grid_attach(GTK_GRID(output_grid), scrolled, 0, 0, 1, 1);
    gtk_grid_attach(GTK_GRID(output_grid),
                    make_bar(w, w.vertical, true, gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scrolled))),
                    1, 0, 1, 1);
    gtk_grid_attach(GTK_GRID(output_grid),
                    make_bar(w, w.horizontal, false,
                             gtk_scrolled_window_get_hadjustment(GTK_SCROLLED_WINDOW(scrolled))),
                    0, 1, 1, 1);
    GtkWidget* output_frame = framed(output_grid);
    gtk_box_pack_start(GTK_BOX(content), output_frame, TRUE, TRUE, 0);

    gtk_box_pack_start(GTK_BOX(page), gtk_separator_new(GTK_ORIENTATION_HORIZONTAL), FALSE, FALSE, 0);
    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    g_object_set(buttons, "margin-start", 24, "margin-end", 24, "margin-top", 14, "margin-bottom", 14, nullptr);
    w.copy = button("Copy", nullptr, G_CALLBACK(on_copy), w);
    w.download = button("Download", nullptr, G_CALLBACK(on_download), w);
    w.close = button("Close", nullptr, G_CALLBACK(on_close), w);
    w.run = button("Run", "qv-run", G_CALLBACK(on_run), w);
    gtk_widget_set_size_request(w.copy, 82, 34);
    gtk_widget_set_size_request(w.download, 106, 34);
    gtk_widget_set_size_request(w.close, 82, 34);
    gtk_widget_set_size_request(w.run, 100, 34);
    gtk_box_pack_start(GTK_BOX(buttons), w.copy, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(buttons), w.download, FALSE, FALSE, 0);
    // Widgets packed at the end fill from the right edge inwards, so Run stands outermost and
    // Close to its left.
    gtk_box_pack_end(GTK_BOX(buttons), w.run, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(buttons), w.close, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(page), buttons, FALSE, FALSE, 0);

    g_signal_connect(w.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    // Both come last: apply_theme needs the provider and the window, and refresh touches nearly
    // every widget created above.
    apply_theme(w);
    refresh(w);
}

}  // namespace

// Builds and shows the window, starts loading the action and returns once the window is closed.
// GTK must have been initialised with a display. A failed load or run is shown in the window
// itself, so the result here is a success either way.
std::expected<void, std::string> show_command_window(std::uint32_t mount_id, const std::string& action_id,
                                                     const std::string& revision, const std::string& path) {
    Window w(path);
    w.mount_id = mount_id;
    w.action_id = action_id;
    w.revision = revision;
    build(w);
    gtk_widget_show_all(w.window);
    // Goes on for as long as gtk_main dispatches events.
    g_timeout_add(1000, on_theme_tick, &w);
    // Started after build, because the result's handler fills widgets that must exist by then. The
    // closure holds copies of the arguments, as the thread may outlast this call.
    start_worker(
        w,
        [mount_id, action_id, revision, path] {
            auto loaded = actions::load_configured_action(mount_id, action_id, revision, path);
            if (!loaded) return viewer::WorkerMessage(viewer::LoadFailed{loaded.error()});
            return viewer::WorkerMessage(viewer::Loaded{std::move(*loaded)});
        },
        [](std::string text) { return viewer::WorkerMessage(viewer::LoadFailed{std::move(text)}); });
    gtk_main();
    // The screen and the Window each hold a reference to the provider; both are given up here.
    gtk_style_context_remove_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(w.css));
    g_object_unref(w.css);
    return {};
}

// Shows the text in a modal error dialog and waits for the answer. gtk_dialog_run brings its own
// main loop, so this works without a command window. Needs an initialised display. The text goes
// through "%s", so percent signs in it are shown and not read as a format.
void show_error_box(const std::string& text) {
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Quovanta");
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

}  // namespace quovanta_command
