// quovanta-desktop: the desktop program, which the command a user starts
// (`quovanta`, desktop/src/bin/quovanta) becomes whenever it did not hand a
// second start over itself. The command line is first offered to the
// installer operations; only when it names none is the desktop assembled on
// the GTK web-view shell and run until it exits.
//
// Exit codes: 0 after a handled installer operation, the usage text, the
// version or Quit, 1 after a failed installer operation or a closed
// start-up failure, 2 after an option the program does not know, 101 after a
// fatal stop before the windows exist, otherwise the code of the exit
// request that started the shutdown. SIGINT and SIGTERM ask to exit as
// Quit does: the subsystems are drained and stopped first.

#include "desktop/src/context/context.hpp"
#include "desktop/src/deep_link/dispatch.hpp"
#include "desktop/src/deep_link/second_start.hpp"
#include "desktop/src/installer/entry.hpp"
#include "desktop/src/main/assembly.hpp"
#include "desktop/src/main/command_line.hpp"
#include "desktop/src/main/embedded_assets.hpp"
#include "desktop/src/notifications/desktop_notifier.hpp"
#include "desktop/src/packages/application/protocol.hpp"
#include "desktop/src/sdk/storage.hpp"
#include "desktop/src/sdk/window_views.hpp"
#include "desktop/src/subsystems/protocol/stream_memory.hpp"
#include "desktop/src/subsystems/yvo/server/server.hpp"
#include "desktop/src/tray/manager.hpp"
#include "desktop/src/tray/sni/status_notifier.hpp"

#include "platform/src/folders/folders.hpp"
#include "platform/src/webview/gtk_shell.hpp"

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"

#include <boost/asio/signal_set.hpp>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

namespace {

using namespace quovanta;

constexpr std::size_t kContextStack = std::size_t{8} << 20;

#if defined(QV_WEBVIEW_AUTOMATION)
constexpr bool kWebViewAutomation = true;
#else
constexpr bool kWebViewAutomation = false;
#endif

// The context is made on a thread with an 8 MiB stack, and the main thread
// waits for it.
std::optional<context::ApplicationContext> create_context_on_own_thread(int& failure) {
    struct Job {
        std::optional<context::ApplicationContext> context;
    } job;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kContextStack);
    pthread_t thread;
    const int started = pthread_create(
        &thread, &attributes,
        [](void* raw) -> void* {
            static_cast<Job*>(raw)->context = context::create_context(embedded_asset_table());
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attributes);
    if (started != 0) {
        failure = fatal_stop("unable to create thread with 8MiB stack", std::strerror(started));
        return std::nullopt;
    }
    pthread_join(thread, nullptr);
    if (!job.context) {
        std::fputs("quovanta: the generated application context failed during its creation\n", stderr);
        failure = 101;
    }
    return std::move(job.context);
}

// The program's resource folder: the one the executable lies in (its
// subsystem packages are in resources/subsystems there).
std::filesystem::path resource_folder() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path{} : exe.parent_path();
}

int run_desktop(std::vector<std::string> argv) {
    base::async::Runtime runtime;
    // One desktop per user: a second start hands its arguments and folder
    // to the running one and ends here, before anything else starts.
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    auto instance = quovanta_lib::second_start::claim(runtime.executor(), {argv, ec ? std::string() : cwd.string()});
    if (!instance) return fatal_stop("the running instance could not be reached", instance.error()->display());
    if (!*instance) return deep_link::report_refused_link(argv);

    auto http = app::build_http_service();
    if (!http) return fatal_stop("HTTP client should initialize", http.error());
    int failure = 0;
    auto context = create_context_on_own_thread(failure);
    if (!context) return failure;

    auto data = platform::folders::quovanta_data_subdir("webview");
    if (!data) return fatal_stop("the application could not be built", data.error()->display());
    // The pages' storage and the applications' are the user's alone (0700
    // whatever the umask), also what an earlier version left readable.
    if (auto made = platform::folders::make_private_folder(*data))
        return fatal_stop("the application could not be built",
                          "cannot create the web view's data folder " + *data + ": " + made.message());
    if (auto tightened = quovanta::sdk::storage::tighten_storage())
        QV_WARN("quovanta::setup", "application storage could not be made private", {"error", tightened.message()});
    platform::webview::GtkShellOptions options;
    options.data_folder = *data;
    // The menu entry's icon, which the install puts in the icon theme.
    options.icon_name = "quovanta";
    // A WebDriver may drive the windows of a test build only (QV_WEBVIEW_AUTOMATION).
    options.allow_automation = kWebViewAutomation;
    options.schemes.push_back({std::string(context::kPageScheme), context->assets.source(std::string(context::kPageOrigin))});
    // The installed applications' files, once the registry they are looked
    // up in exists; the scheme must be known before the first web view.
    app::Application* running = nullptr;
    auto unpacked_sdk = quovanta::unpack_table(quovanta::sdk_asset_table());
    if (!unpacked_sdk) return fatal_stop("application SDK should be embedded", unpacked_sdk.error());
    const application::protocol::SdkModules sdk_modules = std::move(*unpacked_sdk);
    options.schemes.push_back(
        {std::string(context::kApplicationAssetScheme),
         [&running, &sdk_modules](const platform::webview::AssetRequest& request) {
             if (running == nullptr) return application::protocol::text_response(404, "application asset not found");
             // The large answers waiting for their application's fetch first.
             auto& services = running->services();
             if (auto body = services.answer_bodies.serve(request)) return std::move(*body);
             return application::protocol::serve_application_asset(services.registry, sdk_modules, request);
         }});
    // Local files of application windows, for the web view's own
    // application only, within the folders granted to it.
    options.schemes.push_back(
        {std::string(application::protocol::kLocalFileScheme),
         [&running](const platform::webview::AssetRequest& request) {
             if (running == nullptr) return application::protocol::text_response(403, "local file is not allowed");
             const auto& services = running->services();
             return application::protocol::serve_local_asset(
                 services.local_file_grants,
                 application::sdk::window::webview_application(services.windows, request.webview_label), request);
         }});
    auto shell = platform::webview::GtkShell::create(std::move(options));
    if (!shell) return fatal_stop("the application could not be built", shell.error()->display());

    app::Application application(**shell, runtime.executor());
    running = &application;
    // The shell outlives the application: requests that still come while it
    // tears its web views down find no registry.
    struct Forget {
        app::Application*& running;
        ~Forget() { running = nullptr; }
    } forget{running};
    application.services().http = std::move(*http);

    boost::asio::signal_set signals(runtime.executor(), SIGINT, SIGTERM);
    std::function<void(boost::system::error_code, int)> on_signal;
    on_signal = [&](boost::system::error_code ec, int) {
        if (ec) return;
        application.request_exit(std::nullopt);
        signals.async_wait(on_signal);
    };
    signals.async_wait(on_signal);

    SetupParts parts;
    // Read as a later start's link is read (one function for both).
    for (std::size_t i = 1; i < argv.size(); ++i)
        if (auto link = deep_link::link_argument(argv[i])) parts.startup_links.push_back(std::move(*link));
    parts.dispatch_deep_link = [&application](const std::string& link) {
        deep_link::dispatch_deep_link(application, link);
    };
    // Later starts' links and folders, taken on the UI thread.
    parts.register_link_handler = [&] {
        (*instance)->serve(runtime.executor(), [&application](quovanta_lib::second_start::Handover handover) {
            application.shell().post([&application, handover = std::move(handover)] {
                if (auto link = quovanta_lib::second_start::running_instance_link(handover.args))
                    deep_link::dispatch_deep_link(application, *link);
                quovanta_lib::second_start::on_second_instance(
                    handover.args, handover.cwd, [&application] { present_main_window(application.shell()); });
            });
        });
    };
    // The tray: a status-notifier item on the session bus carrying the
    // manager's menu. Both live on the UI thread until the loop has ended;
    // without a tray host the item says so once, the menu goes nowhere and
    // nothing hides the program (a tray host that comes later brings the
    // tray's behaviour back).
    std::unique_ptr<tray::sni::StatusNotifierItem> tray_item;
    std::shared_ptr<tray::manager::TrayManager> tray_manager;
    parts.build_tray = [&](app::Application& app) -> std::expected<void, std::string> {
        tray::sni::ItemEvents events;
        events.menu_clicked = [&tray_manager](std::string menu_id) {
            if (tray_manager) tray_manager->on_menu_event(menu_id);
        };
        events.activated = [&tray_manager] {
            if (tray_manager) tray_manager->on_tray_icon_event(tray::manager::TrayIconEvent::LeftClickReleased);
        };
        events.host_changed = [&app](bool present) { app.set_tray_host(present); };
        tray_item = tray::sni::StatusNotifierItem::start(tray::sni::ItemOptions{}, std::move(events));
        app.set_tray_host(tray_item->host_present());
        tray::manager::TrayActions actions;
        actions.focus_main_window = [&app] { tray::manager::focus_main_window(app.shell()); };
        actions.request_exit = [&app](int code) { app.request_exit(code); };
        actions.emit = [&app](std::string_view event, std::string payload) {
            app.emit(platform::webview::EventTarget::all(), std::string(event), std::move(payload));
        };
        auto manager = tray::manager::TrayManager::build(*tray_item, std::move(actions));
        if (!manager) return std::unexpected(manager.error());
        tray_manager = std::move(*manager);
        app.set_tray(tray_manager);
        return {};
    };
    parts.resource_dir = resource_folder();
    if (const char* value = std::getenv("YVO_SUBSYSTEM_RESOURCE_DIR")) parts.resource_dir_override = value;
    // One access token per run for the environment manager and whoever may
    // talk to it.
    const std::string token = yvo::server::new_access_token();
    if (auto file = yvo::server::write_access_token_file(token); !file)
        QV_WARN("quovanta::setup", "access token file not written", {"error", file.error()->display()});
    parts.subsystem_environment.emplace_back("YVO_ACCESS_TOKEN", token);

    // Notifications go to the desktop's notification service on the session
    // bus; without one the command says so.
    commands::Wiring wiring;
    wiring.notify = [notifier = notifications::DesktopNotifier()](const std::string& title, const std::string& body) {
        return notifier.show(title, body);
    };
    const int code = run_application(application, *context, std::move(parts), std::move(wiring));
    application.set_tray(nullptr);
    tray_manager.reset();
    tray_item.reset();
    signals.cancel();
    // The runtime's threads end first: the instance's socket and its accept
    // task are then torn down with nothing running beside them. The access
    // token leaves the runtime folder with the run it was for.
    runtime.shutdown();
    instance->reset();
    if (auto file = yvo::server::access_token_file()) ::unlink(file->c_str());
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    // The routers relay the subsystems' streams in runs of lines.
    quovanta::subsystems::protocol::keep_stream_buffers_in_the_heap();
    ::signal(SIGPIPE, SIG_IGN);
    base::log::init("QUOVANTA_LOG");
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto outcome = installer::run_installer_command(args);
    if (std::holds_alternative<installer::Handled>(outcome)) return 0;
    if (auto* failed = std::get_if<installer::Failed>(&outcome)) {
        std::fprintf(stderr, "Quovanta installer operation failed: %s\n", failed->text.c_str());
        return 1;
    }
    if (auto own = read_command_line(args); own.kind != CommandLineOutcome::Kind::StartDesktop) {
        std::fputs(own.text.c_str(), own.exit_code == 0 ? stdout : stderr);
        return own.exit_code;
    }
    const int code = run_desktop(std::vector<std::string>(argv, argv + argc));
    std::fflush(nullptr);
    std::_Exit(code);
}
