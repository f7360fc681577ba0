/*
 * Runs the client from start to exit code. run_client builds the page table, the shell and a
 * Client, shows the splash window, lets Client::set_up make the main window and choose the server,
 * then stays in the shell's loop until something quits it. A known server is opened at once,
 * another only after the user agrees; meanwhile a thread waits for readiness and its result swaps
 * the splash for the main window. Window work belongs to the UI thread: the ready thread reaches
 * it only by posting through UiLink, which is cut before the Client goes.
 */
#include "desktop-client/src/main/app.hpp"

#include "desktop-client/src/api/authority.hpp"
#include "desktop-client/src/api/commands.hpp"
#include "desktop-client/src/api/config.hpp"
#include "desktop-client/src/main/pages.hpp"
#include "desktop-client/src/main/setup.hpp"
#include "desktop-client/src/main/test_hooks.hpp"
#include "desktop-client/src/web_api/ready.hpp"

#include "base/async/runtime.hpp"
#include "base/json/writer.hpp"
#include "desktop/src/system/process/opener.hpp"
#include "desktop/src/tray/sni/status_notifier.hpp"
#include "platform/src/folders/folders.hpp"
#include "platform/src/webview/gtk_shell.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace quovanta_client {

namespace {

namespace webview = platform::webview;

// The same text as kGrantedWindow in the authority; if the two differed, the main window would
// lose its plugin commands.
constexpr std::string_view kMainLabel = "main";
constexpr std::string_view kSplashLabel = "splash";
constexpr std::string_view kWindowTitle = "Quovanta Client";
constexpr std::size_t kContextStack = std::size_t{8} << 20;
// Returned when the start fails before the loop runs. A user who closes the main window or
// declines the server ends with 0.
constexpr int kFatalExit = 101;

// Builds the asset table on a thread with an 8 MiB stack.
std::expected<quovanta::EmbeddedAssetTable, std::string> build_context() {
    // Lives on this function's stack and is filled by the thread through a pointer, so the
    // function must not return or read it before the join.
    struct Work {
        quovanta::EmbeddedAssetTable table;
        bool built = false;
    } work;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kContextStack);
    pthread_t thread;
    // The lambda captures nothing, which lets it convert to the plain function pointer
    // pthread_create takes; its data comes in through the void pointer. The error is the return
    // value, not errno, hence strerror(failed) below.
    int failed = pthread_create(
        &thread, &attributes,
        [](void* data) -> void* {
            auto* w = static_cast<Work*>(data);
            // Linux allows a thread name 15 characters; this one has 14.
            pthread_setname_np(pthread_self(), "client-context");
            w->table = client_pages();
            // A table without entries counts as a failure, since no window would have a page to
            // show.
            w->built = !w->table.entries().empty();
            return nullptr;
        },
        &work);
    // The attributes are read only while the thread is created, so they can go before it ends.
    pthread_attr_destroy(&attributes);
    if (failed != 0) {
        return std::unexpected("unable to create thread with 8MiB stack: " + std::string(std::strerror(failed)));
    }
    pthread_join(thread, nullptr);
    if (!work.built) {
        return std::unexpected(std::string("creating the generated context failed"));
    }
    return std::move(work.table);
}

// Hands an address to the desktop's opener (its arguments are the
// coroutine's own: no closure outlives its caller).
base::async::Awaitable<void> open_outside(base::async::Executor executor, Output& output, std::string address) {
    // The address is a by-value parameter and so lives in the coroutine's frame across this wait.
    // A set `failed` holds the reason; an empty one means success.
    auto failed = co_await quovanta::process::open_with_desktop(executor, base::async::steady_clock(),
                                                                std::chrono::seconds(5), address);
    if (failed) output.line("could not open " + address + ": " + *failed);
    output.event("opened-outside", {{"address", address}, {"ok", !failed}});
}

// Owns the windows' behaviour between set_up and the end of the loop. The handlers it gives the
// shell capture `this`, so it has to outlive the loop. Three threads meet here: the UI thread, the
// runtime's one worker, which runs the user name lookup and the browser openings, and the ready
// thread. Of the state they could share, config_ has its own lock and opened_ is atomic; the rest
// is left to the UI thread.
class Client {
public:
    Client(webview::GtkShell& shell, std::shared_ptr<UiLink> link, Output& output, std::vector<std::string> arguments)
        : shell_(shell),
          link_(std::move(link)),
          output_(output),
          arguments_(std::move(arguments)),
          runtime_(base::async::Runtime::Options{.worker_threads = 1}) {}

    ~Client() {
        // Destroying a joinable std::thread ends the process, and joining could hold up the exit
        // for as long as the wait lasts. The runtime is then shut down while the other members
        // still exist.
        if (ready_thread_.joinable()) ready_thread_.detach();
        runtime_.shutdown();
    }

    // The closures and the config pointer refer to this object, so the context must not be used
    // after it is gone.
    CommandContext commands() {
        return CommandContext{
            .config = &config_,
            .resource_folder = [] { return resource_folder(); },
            .open = [this](std::string address) { open_in_browser(std::move(address)); },
            .main_title =
                [this] {
                    // Worked out from the record, not asked of the window. It matches because
                    // set_up gives the window the configured title, and otherwise the window keeps
                    // kWindowTitle.
                    std::string title = config_.copy().title;
                    return title.empty() ? std::string(kWindowTitle) : title;
                },
            .run_async =
                [this](std::function<void()> work) { boost::asio::post(runtime_.executor(), std::move(work)); },
        };
    }

    // The order carries meaning: the command line fills the record before the title and address
    // are read from it, and the main window exists before it is placed, titled or navigated. An
    // error returned here ends the client before its loop starts.
    base::Result<void> set_up() {
        // The icon in the desktop's notification area, without a menu.
        tray_ = tray::sni::StatusNotifierItem::start(
            tray::sni::ItemOptions{.id = "quovanta-client",
                                   .title = std::string(kProductName),
                                   .tooltip = {},
                                   .icon_name = {},
                                   .icon = tray::Picture{.width = 32, .height = 32, .rgba = default_window_icon()}},
            {});
        // The command line; a line the definitions do not fit leaves the
        // default record.
        if (auto line = match_command_line(arguments_)) {
            config_.update([&](Config& config) { apply_command_line(config, *line); });
        }
        if (auto made = make_main_window(); !made) return made;
        // Fits the zoom itself, as the handler that follows size changes is set only afterwards.
        place_main_window();
        shell_.set_resize_handler([this](std::string_view label, webview::Size inner) {
            if (label == kMainLabel) follow_size(inner);
        });
        // Every window may close, but only the main one ends the client; closing the splash leaves
        // the ready wait running.
        shell_.set_close_handler([this](std::string_view label) {
            if (label == kMainLabel) quit(0);
            return webview::CloseDecision::Close;
        });
        // One copy serves the title and the address, so the lock is not held during the window
        // calls.
        const Config config = config_.copy();
        if (!config.title.empty()) {
            if (auto titled = shell_.set_title(kMainLabel, config.title); !titled) return titled;
            tray_->set_tooltip(config.title);
        }
        const std::string url = final_server_address(config.url);
        // An address that is no web address is neither asked about nor
        // opened.
        if (auto usable = usable_server_address(url); !usable) return std::unexpected(base::text_error(usable.error()));
        // From here on get_win_url answers with this address from the record and no longer falls
        // back to the file.
        config_.update([&](Config& c) { c.url = url; });
        // Both ways return at once. When the user is asked, start or quit comes later from the
        // dialog's answer, so success here does not mean that a server was chosen.
        if (server_is_known(url)) {
            start(url);
        } else {
            ask_for(url);
        }
        return {};
    }

    int exit_code() const { return exit_code_; }

private:
    base::Result<void> make_main_window() {
        // Set before the main window is created, like the navigation handler. Labels count up from
        // "opened-window-0", so none equals "main": such windows get no plugin commands, and the
        // resize and close handlers pass them over.
        shell_.set_new_window_handler([this](const webview::NewWindowRequest& request) {
            std::optional<webview::WindowOptions> options = webview::WindowOptions{
                .label = "opened-window-" + std::to_string(opened_.fetch_add(1)),
                .webview_label = {},
                .title = request.uri,
                .size = {800, 600},
                .min_size = std::nullopt,
                .frameless = false,
                .centred = false,
                .resizable = true,
                .url = request.uri,
            };
            output_.event("window-opened", {{"label", options->label}, {"address", request.uri}});
            return options;
        });
        shell_.set_navigation_handler([this](const webview::NavigationRequest& request) {
            // Only the Window route loads in place. For Browser the address goes outside and the
            // load here is denied, so the window keeps its page. The return after the switch
            // denies any value that is not one of the three.
            switch (route_navigation(request)) {
                case LinkRoute::Window:
                    return webview::NavigationDecision::Allow;
                case LinkRoute::Browser:
                    open_in_browser(request.uri);
                    return webview::NavigationDecision::Deny;
                case LinkRoute::Nowhere:
                    return webview::NavigationDecision::Deny;
            }
            return webview::NavigationDecision::Deny;
        });
        return shell_.create_window(webview::WindowOptions{
            .label = std::string(kMainLabel),
            .webview_label = {},
            .title = std::string(kWindowTitle),
            .size = {1920, 1080},
            .min_size = std::nullopt,
            .frameless = false,
            .centred = false,
            .resizable = true,
            .url = std::string(kLocalOrigin) + "/index.html",
        });
    }

    void place_main_window() {
        auto monitor = shell_.monitor_size(kMainLabel);
        auto scale = shell_.scale_factor(kMainLabel);
        // An unknown scale counts as 1.0, here and in follow_size.
        const double s = scale ? *scale : 1.0;
        // Two cases fold into nullopt: the question failed, or it was answered without a monitor.
        Placement placement = initial_placement(monitor ? *monitor : std::nullopt, s);
        (void)shell_.set_inner_size(kMainLabel, placement.inner);
        // Asked again after setting, since a window manager may grant another size than the one
        // requested; the zoom has to fit the real one.
        if (auto inner = shell_.inner_size(kMainLabel)) {
            (void)shell_.set_zoom(kMainLabel, fit_zoom(inner->width, inner->height, s));
        }
        // Comes after the size, because a centred position depends on it.
        if (placement.centred) {
            (void)shell_.centre(kMainLabel);
        } else {
            (void)shell_.move(kMainLabel, kOffsetX, kOffsetY);
        }
    }

    // Every new size of the main window, in order: the zoom fitted anew (a
    // minimised window's zero size changes nothing).
    void follow_size(webview::Size inner) {
        auto scale = shell_.scale_factor(kMainLabel);
        double zoom = fit_zoom(inner.width, inner.height, scale ? *scale : 1.0);
        if (zoom > 0) {
            (void)shell_.set_zoom(kMainLabel, zoom);
            output_.event("zoom", {{"value", zoom}, {"width", inner.width}, {"height", inner.height}});
        }
    }

    bool server_is_known(const std::string& url) {
        std::optional<Config> file;
        if (auto folder = resource_folder()) {
            // A missing or faulty file is no error here: `file` stays empty and the decision rests
            // on the environment variable alone.
            if (auto loaded = load_config_file(*folder)) file = std::move(*loaded);
        }
        // getenv gives null for an unset variable, which must not be turned into a string; unset
        // and empty are treated alike.
        const char* allowed = std::getenv("YVO_ALLOWED_ORIGINS");
        return server_configured(url, configured_origins(allowed ? allowed : "", file));
    }

    // A server the user has not set up is shown only once the user says so.
    void ask_for(const std::string& url) {
        // The user sees the origin, without path or query, or the whole address when no origin can
        // be taken from it.
        const std::string shown = web_origin(url).value_or(url);
        output_.event("confirm-asked", {{"server", shown}});
        // The answer comes after this function has returned, so the lambda holds its own copy of
        // the address. The dialog belongs to the splash window, the only one shown so far.
        shell_.confirm(kSplashLabel, std::string(kWindowTitle),
                       "Open the web interface of the server " + shown +
                           "?\n\nThis server is not one of the servers you have set up.",
                       [this, url](bool yes) {
                           if (yes) {
                               start(url);
                           } else {
                               quit(0);
                           }
                       });
    }

    // Runs at most once, either from set_up or from the dialog's answer. A second run would assign
    // to a ready_thread_ that is still joinable, and that ends the process.
    void start(const std::string& url) {
        // The wait runs beside the navigation: the main window loads its page while still hidden,
        // and the swap comes whenever the wait ends.
        start_ready_task(config_.copy().maximized);
        const std::string script = navigation_script(url);
        output_.line(script);
        // Run once the main window's first page has come (its load ends in
        // the missing page's answer): a script run before would go with the
        // page it ran in.
        shell_.when_loaded(kMainLabel, [this, script, url](base::Result<void>) {
            // A server that cannot be reached leaves the window on a page of
            // the client's own that says so, never on the missing page.
            shell_.when_loaded(kMainLabel, [this, url](base::Result<void> loaded) {
                if (loaded) return;
                std::string page = "document.title='Quovanta Client';document.body.textContent=";
                // append_string adds the message as a quoted, escaped string, which is also a
                // JavaScript literal, so a quote in the address or the error cannot end it early.
                // textContent shows it as text, not as markup.
                base::json::append_string(page, "The web interface of " + url + " could not be opened: " +
                                                    loaded.error()->display(),
                                          base::json::InvalidUtf8::Replace);
                page += ";";
                output_.event("server-unreachable", {{"server", url}});
                shell_.evaluate(kMainLabel, page, [](webview::Answer) {});
            });
            // Evaluated only after the inner when_loaded is in place, so the load that this script
            // starts finds its handler waiting.
            shell_.evaluate(kMainLabel, script, [](webview::Answer) {});
        });
    }

    void start_ready_task(bool maximized) {
        ReadyWaitOptions options;
        options.address = ready_address(std::getenv("YVO_BIND_ADDRESS"));
        // The thread may outlive this object (it is left to the process's
        // end when the client closes during a wait): it holds only the
        // process-long output and the link, and its result reaches this
        // object only through the link, which is cut before it goes.
        ready_thread_ = std::thread([this, &output = output_, link = link_, options, maximized]() mutable {
            auto path = access_token_path();
            // A failed path lookup is carried on as the token's error, so one branch below reports
            // both.
            auto token = path ? read_access_token(*path) : std::unexpected(path.error());
            bool ready = false;
            if (!token) {
                output.line("the environment manager's access token cannot be read (" + token.error() +
                            "): the main window is shown without waiting");
            } else {
                options.token = *token;
                options.on_waiting = [&output] { output.event("ready-waiting"); };
                // Blocks this thread for as long as the wait lasts. Any outcome other than Ready
                // leads to fallback_swap, just as an unreadable token does.
                ready = wait_for_ready(options, [&output](std::string_view line) { output.line(line); }) ==
                        ReadyOutcome::Ready;
            }
            // `this` is only carried along here; the members are touched when the posted work
            // runs.
            link->post([this, ready, maximized] { ready ? ready_swap(maximized) : fallback_swap(); });
        });
    }

    // The splash goes first here and last in fallback_swap. Maximising follows show, and the event
    // reports what was asked for, not whether the window calls succeeded.
    void ready_swap(bool maximized) {
        (void)shell_.destroy(kSplashLabel);
        (void)shell_.show(kMainLabel);
        if (maximized) (void)shell_.maximise(kMainLabel);
        output_.event("main-shown", {{"ready", true}, {"maximized", maximized}});
    }

    // Leaves the window at its placed size even when the configuration asks for a maximised one.
    void fallback_swap() {
        (void)shell_.show(kMainLabel);
        (void)shell_.destroy(kSplashLabel);
        output_.event("main-shown", {{"ready", false}, {"maximized", false}});
    }

    void open_in_browser(std::string address) {
        // Nobody waits for the result: the caller goes on at once, and a failure appears only in
        // the output.
        boost::asio::co_spawn(runtime_.executor(), open_outside(runtime_.executor(), output_, std::move(address)),
                              boost::asio::detached);
    }

    void quit(int code) {
        // Stored before the loop is told to end, because run_client reads it once run returns.
        exit_code_ = code;
        shell_.quit();
    }

    // Borrowed, like output_: run_client keeps both alive for longer than this object.
    webview::GtkShell& shell_;
    // Shared with the ready thread, which may still hold it after this object is gone.
    std::shared_ptr<UiLink> link_;
    Output& output_;
    std::vector<std::string> arguments_;
    SharedConfig config_;
    base::async::Runtime runtime_;
    std::atomic<std::uint64_t> opened_{0};
    std::thread ready_thread_;
    // Null until set_up starts it; from then on the icon lives as long as the Client.
    std::unique_ptr<tray::sni::StatusNotifierItem> tray_;
    int exit_code_ = 0;
};

}  // namespace

// Everything that can fail is tried before the loop, and each failure writes one line to stderr
// and returns kFatalExit. The shell is made outside the inner block and the Client inside it, so
// the Client goes first and its reference stays valid.
int run_client(std::vector<std::string> arguments) {
    // Kept for the life of the process: the ready wait's thread may still
    // write to it while the process ends.
    static Output& output = *new Output;
    auto table = build_context();
    if (!table) {
        std::fprintf(stderr, "%s\n", table.error().c_str());
        return kFatalExit;
    }
    auto data = platform::folders::quovanta_data_subdir("client-web");
    if (!data) {
        std::fprintf(stderr, "no data folder for the web views: %s\n", data.error()->display().c_str());
        return kFatalExit;
    }
    auto shell = webview::GtkShell::create(webview::GtkShellOptions{
        .data_folder = *data,
        .schemes = {webview::Scheme{
            .name = std::string(kLocalScheme),
            .assets = [table = std::move(*table)](
                          const webview::AssetRequest& request) { return serve_page(table, request.uri); },
        }},
        // The desktop's icon, as its install puts it in the icon theme.
        .icon_name = "quovanta",
    });
    if (!shell) {
        std::fprintf(stderr, "the application could not be built: %s\n", shell.error()->display().c_str());
        return kFatalExit;
    }
    auto link = std::make_shared<UiLink>();
    link->shell = shell->get();
    int code = 0;
    {
        Client client(**shell, link, output, std::move(arguments));
        (*shell)->set_command_handler(
            [&client, context = client.commands()](webview::Invocation call, webview::Reply reply) {
                handle_command(context, std::move(call), std::move(reply));
            });
        auto splash = (*shell)->create_window(webview::WindowOptions{
            .label = std::string(kSplashLabel),
            .webview_label = {},
            .title = std::string(kWindowTitle),
            .size = {540, 350},
            .min_size = std::nullopt,
            .frameless = true,
            .centred = true,
            .resizable = false,
            .url = std::string(kLocalOrigin) + "/splash.html",
            // The splash page's ground (styles.css), until it paints.
            .background = "#2490ff",
        });
        // Reuses the variable, so one check below covers both making and showing the window.
        if (splash) splash = (*shell)->show(kSplashLabel);
        if (!splash) {
            std::fprintf(stderr, "the splash window could not be made: %s\n", splash.error()->display().c_str());
            return kFatalExit;
        }
        TestHooks hooks(**shell, link, output);
        if (auto set_up = client.set_up(); !set_up) {
            std::fprintf(stderr, "the start-up step failed: %s\n", set_up.error()->display().c_str());
            return kFatalExit;
        }
        (*shell)->run();
        code = client.exit_code();
        // Cut under the link's mutex, against a post from the ready thread at the same moment. As
        // the last local of the block, the lock is released first, before the hooks and the Client
        // are destroyed.
        std::lock_guard lock(link->mutex);
        link->shell = nullptr;
    }
    return code;
}

}  // namespace quovanta_client
