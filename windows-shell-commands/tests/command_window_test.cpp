// quovanta-command's window as a user meets it: the program started as its
// own process on an X server of the test's own (Xvfb -displayfd) for a
// member of a stand-in drive, with the workbench's theme file in its data
// folder. The action needs no review, so the window loads it, runs it at
// once and shows its output; the test looks at the window (a screenshot
// kept beside the test program), checks the theme's colour, and pages the
// output down with a click on the window's own scroll bar.

#include "program_child.hpp"
#include "stand_in_mount.hpp"

#include "base/testing/build_path.hpp"

#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <fstream>
#include <mutex>
#include <sstream>


namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The standard output of a short command.
std::string capture(const std::string& command) {
    std::string out;
    // A popen that fails gives an empty string, the same as a command that printed nothing, so
    // callers can't tell the two apart. Only standard output is read.
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char chunk[512];
        // Appends by the count fread returned, as a chunk has no terminating zero. A count of 0,
        // at the end or on an error, stops the loop.
        for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, p)) > 0;) out.append(chunk, n);
        ::pclose(p);
    }
    return out;
}

// Each test gets a fresh X server and its own drive. SetUp has to learn the display number before
// it sets the environment, because the xdotool commands name no display and take it from DISPLAY.
// The helpers then work in screen coordinates: window_named finds the rectangle, settled_shot
// reads it, and the clicks are computed from it.
class CommandWindow : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        // Close-on-exec keeps both ends of the pipe out of unrelated programs. Xvfb is told to
        // report on descriptor 3, which is where the child needs to find the write end passed as
        // report_fd.
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        xvfb_ = std::make_unique<program_child::Child>(
            std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", "1280x900x24", "-nolisten", "tcp"},
            program_child::Options{.report_fd = fds[1], .capture_err = false});
        ::close(fds[1]);
        // The parent's write end is closed before this read. If Xvfb exits without reporting, the
        // read therefore ends with an empty line instead of waiting forever. A report of "7" and a
        // newline gives the display name ":7".
        std::string line;
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        ::close(fds[0]);
        ASSERT_FALSE(line.empty()) << "Xvfb did not start (scripts/setup.sh installs it)";
        display_name_ = ":" + line;
        drive_.save_env("DISPLAY", display_name_);
        // Makes GTK use X11 even when the tests are run from a Wayland session, where it could
        // otherwise open its window on the real desktop. NO_AT_BRIDGE keeps the accessibility
        // bridge from being loaded.
        drive_.save_env("GDK_BACKEND", "x11");
        drive_.save_env("NO_AT_BRIDGE", "1");
        // This is the test's own connection, used for the screenshots; the program under test
        // opens another.
        display_ = gdk_display_open(display_name_.c_str());
        ASSERT_NE(display_, nullptr);
    }
    void TearDown() override {
        // The display stays open to the end of the process, as a toolkit's
        // does: closing it unloads modules whose caches then show as leaks.
        xvfb_.reset();
    }

    // The window's geometry (x, y, width, height) once a window of that
    // name is mapped.
    std::array<int, 4> window_named(const std::string& name) {
        for (;;) {
            // xdotool reads the name as a regular expression and the shell sees it in single
            // quotes, so it must hold no quote and no unescaped pattern characters. Of several
            // matches the first is taken.
            const auto id = capture("xdotool search --onlyvisible --name '" + name + "' 2>/dev/null | head -1");
            if (!id.empty()) {
                std::istringstream shell(capture("xdotool getwindowgeometry --shell " + id));
                // The output is lines such as X=100 and WIDTH=800; keys other than the four below
                // are passed over. If the window went away between the two commands, the width
                // stays 0 and the search starts again.
                std::array<int, 4> g{};
                for (std::string entry; shell >> entry;) {
                    const auto eq = entry.find('=');
                    const auto key = entry.substr(0, eq);
                    const int value = std::atoi(entry.c_str() + eq + 1);
                    if (key == "X") g[0] = value;
                    if (key == "Y") g[1] = value;
                    if (key == "WIDTH") g[2] = value;
                    if (key == "HEIGHT") g[3] = value;
                }
                if (g[2] > 0) return g;
            }
            std::this_thread::sleep_for(50ms);
        }
    }

    // The screen's pixels in `g`, taken again until two takes agree (the
    // window has finished drawing).
    GdkPixbuf* settled_shot(const std::array<int, 4>& g) {
        // Reads from the root window because xdotool reports positions relative to the screen.
        // Whatever lies over the rectangle is therefore in the picture too.
        GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display_));
        GdkPixbuf* previous = nullptr;
        for (;;) {
            // Waits until the server has handled this connection's requests. The program draws
            // over its own connection, so this alone doesn't show that it has finished; the
            // comparison of two takes 300 ms apart does that.
            gdk_display_sync(display_);
            GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, g[0], g[1], g[2], g[3]);
            if (previous != nullptr && same(previous, shot)) {
                g_object_unref(previous);
                // The caller owns the returned picture and must unref it; each earlier take is
                // released here.
                return shot;
            }
            if (previous != nullptr) g_object_unref(previous);
            previous = shot;
            std::this_thread::sleep_for(300ms);
        }
    }
    static bool same(GdkPixbuf* a, GdkPixbuf* b) {
        const auto size = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(a)) * gdk_pixbuf_get_height(a);
        // The sizes are compared first, so memcmp runs only on pictures of equal width and height,
        // and the byte count taken from the first fits the second.
        return gdk_pixbuf_get_width(a) == gdk_pixbuf_get_width(b) && gdk_pixbuf_get_height(a) == gdk_pixbuf_get_height(b) &&
               std::memcmp(gdk_pixbuf_read_pixels(a), gdk_pixbuf_read_pixels(b), size) == 0;
    }
    static std::uint32_t pixel(GdkPixbuf* shot, int x, int y) {
        // Rows may be padded, so y steps by the rowstride and not by width times channels. The
        // result is 0xRRGGBB without alpha: bytes 20, 30 and 40 (hex) give 0x203040.
        const guint8* p = gdk_pixbuf_read_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) + x * gdk_pixbuf_get_n_channels(shot);
        return (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
    }

    // Declared first and so destroyed last, after the X server.
    stand_in::Drive drive_;
    std::unique_ptr<program_child::Child> xvfb_;
    std::string display_name_;
    GdkDisplay* display_ = nullptr;
};

TEST_F(CommandWindow, RunsAnActionThatNeedsNoReviewAndShowsItsOutputInTheTheme) {
    // The same revision goes into the action below and onto the program's command line, so both
    // sides name the same one.
    const std::string revision(64, 'f');
    std::string output;
    for (int i = 0; i < 60000; ++i)
        output += "Line " + std::to_string(i) + (i % 7 == 0 ? std::string(300, '=') : std::string()) + "\n";
    // Atomic because the handler sets it while the test's thread polls it.
    std::atomic<bool> ran{false};
    // Any request that is neither of the two named types counts as the run. The handler holds
    // references to the test's locals, so the program is stopped before they go out of scope.
    drive_.serve([&](const json::object& request) -> std::optional<std::string> {
        const auto type = request.at("type").as_string();
        if (type == "getActions") {
            auto arg = [](const char* name, const char* value, const char* kind, json::array options) {
                return json::object{{"name", name}, {"title", name}, {"required", true}, {"value", value},
                                    {"readOnly", false}, {"type", kind}, {"options", std::move(options)}};
            };
            json::array args{arg("LIB", "MYLIB", "text", {}), arg("OBJ", "ORDERS", "text", {}),
                             arg("TYPE", "*PGM", "select", {"*PGM", "*FILE"})};
            json::object action{{"id", "dspobjd"}, {"revision", revision}, {"title", "Display object description"},
                                {"prompt", false}, {"args", args}};
            return stand_in::reply_to(request, "actionsResult", {{"ok", true}, {"actions", json::array{action}}});
        }
        if (type == "getCommandsConfig") {
            // The names after & are those of the arguments above. With their values filled in, the
            // command reads DSPOBJD OBJ(MYLIB/ORDERS) OBJTYPE(*PGM).
            json::object command{{"id", "dspobjd"}, {"cmd", "DSPOBJD OBJ(&LIB/&OBJ) OBJTYPE(&TYPE)"}};
            return stand_in::reply_to(request, "commandsConfigResult",
                                      {{"ok", true}, {"config", json::object{{"version", 1}, {"commands", json::array{command}}}}});
        }
        ran = true;
        return stand_in::reply_to(request, "captureResult",
                                  {{"ok", true}, {"output", output}, {"returnCode", 0}, {"messages", json::array{}}});
    });
    const auto data = drive_.root() / "data";
    std::filesystem::create_directories(data / "Quovanta/application-data/dev.quovanta.mount");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the program starts.
    std::ofstream(data / "Quovanta/application-data/dev.quovanta.mount/command-window-theme.json")
        << R"({"version":1,"mode":"dark","variables":{"--quovanta-background":"#203040","--quovanta-accent":"#E07020"}})";
    const auto member = drive_.path("MYLIB/QRPGLESRC/ORDERS.RPGLE");
    program_child::Child program({base::testing::build_path(QUOVANTA_COMMAND_BINARY), "--action", "dspobjd", "--mount-id",
                                  "1A2B", "--revision", revision, "--path", member},
                                 {.add_env = {"XDG_DATA_HOME=" + data.string()}, .capture_err = false});
    ASSERT_GT(program.pid(), 0);
    while (!ran) std::this_thread::sleep_for(20ms);

    // The action's title serves as the window's name here.
    const auto g = window_named("Display object description");
    GdkPixbuf* shot = settled_shot(g);
    const auto kept = base::testing::build_path("command-window.png");
    gdk_pixbuf_save(shot, kept.c_str(), "png", nullptr, nullptr);
    EXPECT_EQ(pixel(shot, 4, 4), 0x203040u) << "the window's background is the theme's";

    // A click low on the vertical bar pages the output down.
    const int bar_x = g[0] + g[2] - 28 - 10 - 6;
    // Both positions are counted from the window's right and bottom edges: 44 pixels in and 110
    // up. A window at x 100 that is 800 wide gets its click at x 856. A change to the window's
    // margins or bar width has to be followed here.
    const int bar_y = g[1] + g[3] - 110;
    ASSERT_EQ(std::system(("xdotool mousemove " + std::to_string(bar_x) + " " + std::to_string(bar_y) + " click 1").c_str()), 0);
    GdkPixbuf* paged = settled_shot(g);
    gdk_pixbuf_save(paged, base::testing::build_path("command-window-paged.png").c_str(), "png", nullptr, nullptr);
    EXPECT_FALSE(same(shot, paged)) << "the output moved";
    g_object_unref(shot);
    g_object_unref(paged);
    program.stop();
}

TEST_F(CommandWindow, AnActionThatPromptsOpensItsFormAndRunsOnlyWhenAsked) {
    const std::string revision(64, '1');
    std::atomic<int> runs{0};
    // Written by the handler and read by the test, both under the mutex.
    std::string sent_values;
    std::mutex mutex;
    drive_.serve([&](const json::object& request) -> std::optional<std::string> {
        const auto type = request.at("type").as_string();
        if (type == "getActions") {
            auto arg = [](const char* name, const char* title, const char* value) {
                return json::object{{"name", name}, {"title", title}, {"required", true}, {"value", value},
                                    {"readOnly", false}, {"type", "text"}, {"options", json::array{}}};
            };
            json::array args{arg("LIB", "LIB", "MYLIB"), arg("PGM", "PGM", "ORDERS"),
                             arg("TEXT", "Text", "Orders and invoices")};
            json::object action{{"id", "crtbndrpg"}, {"revision", revision}, {"title", "Compile program"},
                                {"prompt", true}, {"args", args}};
            return stand_in::reply_to(request, "actionsResult", {{"ok", true}, {"actions", json::array{action}}});
        }
        if (type == "getCommandsConfig") {
            json::object command{{"id", "crtbndrpg"}, {"cmd", "CRTBNDRPG PGM(&LIB/&PGM) TEXT(&TEXT)"}};
            return stand_in::reply_to(request, "commandsConfigResult",
                                      {{"ok", true}, {"config", json::object{{"version", 1}, {"commands", json::array{command}}}}});
        }
        {
            std::lock_guard lock(mutex);
            // Stored before runs goes up, so once the test sees a run, the values are there. The
            // order of the two steps matters.
            sent_values = json::serialize(request.at("values"));
        }
        ++runs;
        return stand_in::reply_to(request, "captureResult", {{"ok", true}, {"output", "Program ORDERS created."}});
    });
    // The data folder named here is never created, so the program finds no theme in it.
    program_child::Child program({base::testing::build_path(QUOVANTA_COMMAND_BINARY), "--action", "crtbndrpg",
                                  "--mount-id", "1A2B", "--revision", revision, "--path",
                                  drive_.path("MYLIB/QRPGLESRC/ORDERS.RPGLE")},
                                 {.add_env = {"XDG_DATA_HOME=" + (drive_.root() / "no-data").string()},
                                  .capture_err = false});
    ASSERT_GT(program.pid(), 0);
    const auto g = window_named("Compile program");
    GdkPixbuf* form = settled_shot(g);
    gdk_pixbuf_save(form, base::testing::build_path("command-window-form.png").c_str(), "png", nullptr, nullptr);
    EXPECT_EQ(pixel(form, 4, 4), 0x26292Cu) << "no theme file: the built-in dark colours";
    // settled_shot needed two equal takes 300 ms apart, so an action that ran without being asked
    // had at least that long to show up in the count.
    EXPECT_EQ(runs.load(), 0) << "an action that prompts waits for Run";
    g_object_unref(form);
    // The user edits the third field (alone on the form's second row)...
    const std::string at = std::to_string(g[0] + 300) + " " + std::to_string(g[1] + 266);
    ASSERT_EQ(std::system(("xdotool mousemove " + at + " click 1 key End type ' 2026'").c_str()), 0);
    // ...and clicks Run, at the right of the button row.
    const int run_x = g[0] + g[2] - 24 - 50, run_y = g[1] + g[3] - 14 - 17;
    ASSERT_EQ(std::system(("xdotool mousemove " + std::to_string(run_x) + " " + std::to_string(run_y) + " click 1").c_str()), 0);
    while (runs.load() == 0) std::this_thread::sleep_for(20ms);
    {
        std::lock_guard lock(mutex);
        // Compared as text, so this also checks the order of the keys, which Boost.JSON keeps as
        // they were inserted.
        EXPECT_EQ(sent_values, R"({"LIB":"MYLIB","PGM":"ORDERS","TEXT":"Orders and invoices 2026"})");
    }
    program.stop();
}

}  // namespace
