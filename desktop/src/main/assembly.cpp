#include "desktop/src/main/assembly.hpp"

#include "desktop/src/boot/coordinator.hpp"
#include "desktop/src/main/links.hpp"
#include "desktop/src/main/shutdown.hpp"

#include "base/log/log.hpp"

#include <cstdio>

namespace quovanta {

platform::webview::WindowOptions window_options(const context::WindowDefinition& window) {
    platform::webview::WindowOptions options;
    options.label = window.label;
    options.title = window.title;
    options.size = {window.size.width, window.size.height};
    if (window.min_size) options.min_size = platform::webview::Size{window.min_size->width, window.min_size->height};
    options.frameless = !window.decorations;
    options.centred = window.centred;
    options.resizable = window.resizable;
    options.keep_above = window.always_on_top;
    options.url = std::string(context::kPageOrigin) + "/" + window.page;
    options.background = window.background;
    return options;
}

platform::webview::OperationGate operation_gate(context::PermissionTables tables) {
    return [tables = std::move(tables)](std::string_view operation, const platform::webview::Caller& caller) {
        // The program's own pages are the local ones; an installed
        // application's page is a page from elsewhere.
        const bool local = caller.page_uri == context::kPageOrigin ||
                           caller.page_uri.starts_with(std::string(context::kPageOrigin) + "/");
        return tables
            .allows(operation, context::OperationCaller{.window_label = caller.window_label,
                                                        .webview_label = caller.webview_label,
                                                        .local_page = local,
                                                        .page_uri = caller.page_uri})
            .has_value();
    };
}

void present_main_window(platform::webview::Shell& shell) {
    if (!shell.has_window("main")) return;
    // A window that cannot be shown is not restored or focused either.
    if (!shell.show("main")) return;
    (void)shell.unminimise("main");
    (void)shell.focus("main");
}

int fatal_stop(std::string_view message, std::string_view error) {
    std::fprintf(stderr, "quovanta: %.*s: %.*s\n", static_cast<int>(message.size()), message.data(),
                 static_cast<int>(error.size()), error.data());
    std::fflush(stderr);
    return 101;
}

std::expected<void, std::string> assemble(app::Application& app, const context::ApplicationContext& context,
                                          commands::Wiring wiring) {
    auto& shell = app.shell();
    for (const auto& window : context.configuration.windows)
        if (auto created = shell.create_window(window_options(window)); !created)
            return std::unexpected(created.error()->display());
    // The two windows are never closed by the user: they hide, and the tray
    // or the boot brings them back. Closing the splash window after a failed
    // start ends the program as its Close button does (exit code 1). Without
    // a tray host nothing could bring a hidden window back: closing either
    // quits as the tray's Quit does (exit code 0).
    shell.set_close_handler([&app](std::string_view label) {
        if (label != "main" && label != "splash") return platform::webview::CloseDecision::Close;
        (void)app.shell().hide(label);
        if (auto boot = app.boot(); label == "splash" && boot && boot->start_failed.load()) app.request_exit(1);
        else if (!app.tray_host()) app.request_exit(0);
        return platform::webview::CloseDecision::KeepOpen;
    });
    shell.set_operation_gate(operation_gate(context.permissions));
    links::install_link_handlers(app, context.permissions);
    commands::watch_application_windows(app);
    auto dispatcher = std::make_shared<commands::Dispatcher>(app, std::move(wiring));
    shell.set_command_handler([dispatcher](platform::webview::Invocation invocation, platform::webview::Reply reply) {
        dispatcher->dispatch(std::move(invocation), std::move(reply));
    });
    app.set_exit_handler([&app](std::optional<int> code) { return on_exit_requested(app, code); });
    return {};
}

int run_application(app::Application& app, const context::ApplicationContext& context, SetupParts parts,
                    commands::Wiring wiring) {
    if (auto assembled = assemble(app, context, std::move(wiring)); !assembled)
        return fatal_stop("the application could not be built", assembled.error());
    auto& shell = app.shell();
    // The set-up runs as the loop's first task, before any event of it. Its
    // failure is shown on the splash window; closing it exits with 1.
    shell.post([&] {
        if (auto ready = setup_application(app, parts); !ready) show_setup_failure(app, ready.error());
    });
    shell.run();
    shell.set_command_handler({});
    shell.set_destroyed_handler({});
    shell.set_operation_gate({});
    shell.set_navigation_handler({});
    shell.set_new_window_handler({});
    return app.exit_code();
}

}  // namespace quovanta
