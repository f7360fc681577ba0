// The command runner as a user meets it, each beside what the same signal
// costs without it:
//  - RunnerClickToForm: from starting quovanta-command for a configured
//    action (what the file manager's entry does on a click) to its window
//    mapped and titled with the action: the runner has asked the drive's
//    command pipe for the action and its template and built the form.
//    Beside it CommandPipeRoundTrip: one getActions round trip to the same
//    pipe, made as bench_mount_command_pipe makes it (connect, send, read).
//    The pipe is the mount's own, served in this process for a drive that
//    VODUZO_TEST_MOUNT_TABLE names; the runner runs on an X server of the
//    benchmark's own (Xvfb), watched through X for its window.
//  - OutputSetAndScrolled32MiB: 32 MiB of output (as many characters as the
//    command window's view holds) set into a monospaced text view in a
//    scrolled window with external scroll bars, as the command window holds
//    its output, scrolled to the end and painted. Beside it
//    OutputBufferOnly32MiB: the same text set into a text buffer no view
//    shows. (A run's reply is bounded at 16 MiB by the pipe client, so the
//    view's bound is met here in process, not through a run.)

#include "bench/bench_programs.hpp"
#include "bench/command_pipe_drive.hpp"
#include "bench/unix_socket.hpp"
#include "windows-shell-common/actions.hpp"
#include "windows-shell-common/library_copy.hpp"

#include "base/async/runtime.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <poll.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace {

namespace cp = voduzo::command_pipe;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quovanta_bench::Program;

constexpr std::uint32_t kMountId = 0x1A2B;
constexpr std::string_view kActionTitle = "Display object";

std::string catalogue_text() {
    return R"x({"version":1,"commands":[{"id":"dspobjd","type":"cmd","title":"Display object","prompt":true,)x"
           R"x("objectType":"*MBR","cmd":"DSPOBJD OBJ(&SELECTED.LIB/&SELECTED.OBJ) OBJTYPE(*ALL) DETAIL(*FULL)"}]})x";
}

// The display, a private runtime folder (the pipe's socket), the drive's
// folder and mount table, and the mount's command pipe, for the whole run.
struct World {
    fs::path root;
    std::optional<Program> xvfb;
    std::string display;
    base::async::Runtime runtime;
    std::unique_ptr<voduzo::line_pipe::LineServer> pipe;
    std::string member;  // the selected member, on the drive
    std::string actions_line;
    std::string revision;
    std::string error;

    World() {
        std::string pattern = (fs::temp_directory_path() / "bench-runner-XXXXXX").string();
        root = ::mkdtemp(pattern.data());
        fs::create_directories(root / "runtime");
        fs::permissions(root / "runtime", fs::perms::owner_all);
        fs::create_directories(root / "drive/lib/QRPGLESRC");
        member = (root / "drive/lib/QRPGLESRC/HELLO.rpgle").string();
        std::ofstream(member) << "**free\n";
        std::ofstream(root / "mountinfo") << "36 25 0:99 / " << (root / "drive").string()
                                          << " rw,nosuid,nodev - fuse.voduzo "
                                          << windows_shell_common::library_copy::drive_source_name(kMountId, "host")
                                          << " rw,user_id=" << ::geteuid() << ",group_id=0\n";
        ::setenv("XDG_RUNTIME_DIR", (root / "runtime").c_str(), 1);
        ::setenv("VODUZO_TEST_MOUNT_TABLE", (root / "mountinfo").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);

        auto drive = bench::command_pipe_drive(kMountId, catalogue_text());
        if (!drive) {
            error = drive.error();
            return;
        }
        auto started = cp::start_command_pipe(runtime, drive->context, std::nullopt);
        if (!started) {
            error = started.error()->display();
            return;
        }
        pipe = std::move(*started);

        // The runner's own first request, and the revision the runner is
        // started with.
        actions_line = R"({"version":1,"zizirUr":"00001A2B","id":"b","type":"getActions","path":"lib\\QRPGLESRC\\HELLO.rpgle"})"
                       "\n";
        auto list = actions::request_actions(member);
        if (!list || list->actions.empty() || list->actions[0].kind != actions::ActionKind::Command) {
            error = list ? "the pipe offered no configured action" : list.error();
            return;
        }
        revision = list->actions[0].revision;

        // Another X server that takes the same free display at the same
        // moment leaves this one without a display: it is started again.
        for (int attempt = 0; attempt < 3 && display.empty(); ++attempt) {
            xvfb.emplace("/usr/bin/Xvfb",
                         std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp"});
            if (auto number = xvfb->lines->next(); number && !number->empty()) display = ":" + *number;
        }
        if (display.empty()) error = "Xvfb did not start";
    }
    ~World() {
        pipe.reset();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

World& world() {
    static World w;
    return w;
}

// An X client that hears every top-level window made on the display and
// tells when one is mapped with a title that holds `title`.
// One connection for the whole run (the server never sees its last client
// go, so it never resets between two cases); a watch made anew drops the
// events of the windows before it.
class TitleWatch {
public:
    explicit TitleWatch(const std::string& display) : x_(connection(display)) {
        if (x_ == nullptr) return;
        net_wm_name_ = XInternAtom(x_, "_NET_WM_NAME", False);
        utf8_ = XInternAtom(x_, "UTF8_STRING", False);
        XSelectInput(x_, DefaultRootWindow(x_), SubstructureNotifyMask);
        XSync(x_, True);
    }
    bool ok() const { return x_ != nullptr; }

    // Waits (at most `limit`) for a mapped top-level window titled with `title`.
    bool wait_for(std::string_view title, std::chrono::milliseconds limit) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            while (XPending(x_) > 0) {
                XEvent event;
                XNextEvent(x_, &event);
                Window w = 0;
                if (event.type == CreateNotify) {
                    w = event.xcreatewindow.window;
                    XSelectInput(x_, w, PropertyChangeMask | StructureNotifyMask);
                } else if (event.type == MapNotify) {
                    w = event.xmap.window;
                } else if (event.type == PropertyNotify && event.xproperty.atom == net_wm_name_) {
                    w = event.xproperty.window;
                }
                if (w != 0 && shown_with(w, title)) return true;
            }
            pollfd p{.fd = ConnectionNumber(x_), .events = POLLIN, .revents = 0};
            (void)::poll(&p, 1, 20);
        }
        return false;
    }

private:
    static Display* connection(const std::string& display) {
        static Display* x = [&] {
            Display* opened = nullptr;
            for (int attempt = 0; attempt < 50 && opened == nullptr; ++attempt) {
                opened = XOpenDisplay(display.c_str());
                if (opened == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            return opened;
        }();
        return x;
    }

    bool shown_with(Window w, std::string_view title) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(x_, w, &attributes) == 0 || attributes.map_state != IsViewable) return false;
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(x_, w, net_wm_name_, 0, 1024, False, utf8_, &type, &format, &count, &after, &data) !=
                Success ||
            data == nullptr)
            return false;
        const bool found = std::string_view(reinterpret_cast<char*>(data), count).find(title) != std::string_view::npos;
        XFree(data);
        return found;
    }

    Display* x_;
    Atom net_wm_name_ = 0, utf8_ = 0;
};

void RunnerClickToForm(benchmark::State& state) {
    World& w = world();
    if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
    for (auto _ : state) {
        TitleWatch watch(w.display);
        if (!watch.ok()) return state.SkipWithError(("no X display " + w.display).c_str());
        const auto start = Clock::now();
        Program runner(QUOVANTA_COMMAND_BINARY,
                       {"--action", "dspobjd", "--mount-id", "1A2B", "--revision", w.revision, "--path", w.member},
                       {{"DISPLAY", w.display},
                        {"GDK_BACKEND", "x11"},
                        {"NO_AT_BRIDGE", "1"},
                        {"XDG_RUNTIME_DIR", (w.root / "runtime").string()},
                        {"XDG_DATA_HOME", (w.root / "data").string()},
                        {"VODUZO_TEST_MOUNT_TABLE", (w.root / "mountinfo").string()}});
        const bool shown = watch.wait_for(kActionTitle, std::chrono::seconds(20));
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        if (!shown) return state.SkipWithError("the runner's form was not shown");
    }
}

void CommandPipeRoundTrip(benchmark::State& state) {
    World& w = world();
    if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto got = bench::request_once(w.pipe->socket_path(), w.actions_line);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        if (got == 0) return state.SkipWithError("no reply");
    }
}

// ------------------------------------------------------ the output view

// 32 Mi characters of a run's output: numbered lines, a long one every
// seventh.
const std::string& output_text() {
    static const std::string text = [] {
        std::string out;
        constexpr std::size_t kSize = 32u << 20;
        out.reserve(kSize + 512);
        for (int i = 0; out.size() < kSize; ++i) {
            out += "CPF9898 Line ";
            out += std::to_string(i);
            out += i % 7 == 0 ? std::string(300, '=') : std::string(60, '.');
            out += '\n';
        }
        out.resize(kSize);
        return out;
    }();
    return text;
}

bool gtk_ready() {
    static const bool ready = [] {
        World& w = world();
        ::setenv("DISPLAY", w.display.c_str(), 1);
        ::setenv("GDK_BACKEND", "x11", 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        return gtk_init_check(nullptr, nullptr) != FALSE;
    }();
    return ready;
}

// Runs the loop until a frame has been painted after this call.
void until_painted(GtkWidget* window) {
    bool painted = false;
    GdkFrameClock* clock = gtk_widget_get_frame_clock(window);
    const gulong id = g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer p) {
                                           *static_cast<bool*>(p) = true;
                                       }),
                                       &painted);
    gtk_widget_queue_draw(window);
    while (!painted) g_main_context_iteration(nullptr, TRUE);
    g_signal_handler_disconnect(clock, id);
}

void OutputSetAndScrolled32MiB(benchmark::State& state) {
    if (!world().error.empty()) return state.SkipWithError(world().error.c_str());
    if (!gtk_ready()) return state.SkipWithError("no display for GTK");
    const std::string& text = output_text();
    double set_seconds = 0, end_seconds = 0;
    for (auto _ : state) {
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 900, 700);
        GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_EXTERNAL, GTK_POLICY_EXTERNAL);
        gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(scrolled), FALSE);
        GtkWidget* view = gtk_text_view_new();
        gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
        gtk_text_view_set_monospace(GTK_TEXT_VIEW(view), TRUE);
        gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_NONE);
        gtk_container_add(GTK_CONTAINER(scrolled), view);
        gtk_container_add(GTK_CONTAINER(window), scrolled);
        gtk_widget_show_all(window);
        until_painted(window);

        const auto start = Clock::now();
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
        gtk_text_buffer_set_text(buffer, text.data(), static_cast<gint>(text.size()));
        until_painted(window);
        const auto set = Clock::now();
        // The user takes the thumb to the bottom and holds it there: each
        // frame the view has laid out more lines, until the last one shows.
        GtkAdjustment* vertical = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scrolled));
        GtkTextIter end;
        gtk_text_buffer_get_end_iter(buffer, &end);
        for (;;) {
            gtk_adjustment_set_value(vertical, gtk_adjustment_get_upper(vertical) - gtk_adjustment_get_page_size(vertical));
            until_painted(window);
            GdkRectangle visible, last;
            gtk_text_view_get_visible_rect(GTK_TEXT_VIEW(view), &visible);
            gtk_text_view_get_iter_location(GTK_TEXT_VIEW(view), &end, &last);
            if (last.y >= visible.y && last.y + last.height <= visible.y + visible.height) break;
            if (Clock::now() - set > std::chrono::minutes(2)) break;
        }
        const auto scrolled_at = Clock::now();
        set_seconds += std::chrono::duration<double>(set - start).count();
        end_seconds += std::chrono::duration<double>(scrolled_at - set).count();
        state.SetIterationTime(std::chrono::duration<double>(scrolled_at - start).count());
        gtk_widget_destroy(window);
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }
    // The text shown at the top, then the last line shown.
    state.counters["set_ms"] = set_seconds * 1e3 / static_cast<double>(state.iterations());
    state.counters["to_end_ms"] = end_seconds * 1e3 / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void OutputBufferOnly32MiB(benchmark::State& state) {
    const std::string& text = output_text();
    for (auto _ : state) {
        GtkTextBuffer* buffer = gtk_text_buffer_new(nullptr);
        const auto start = Clock::now();
        gtk_text_buffer_set_text(buffer, text.data(), static_cast<gint>(text.size()));
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        g_object_unref(buffer);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(CommandPipeRoundTrip)->Unit(benchmark::kMicrosecond)->Iterations(200)->UseManualTime();
BENCHMARK(RunnerClickToForm)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();
BENCHMARK(OutputBufferOnly32MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(OutputSetAndScrolled32MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK_MAIN();
