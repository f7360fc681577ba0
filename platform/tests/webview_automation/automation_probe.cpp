// One window on the GTK web-view shell, for the WebDriver tests: its page is
// titled "Probe" and says "Probe page". With `--automation` the shell allows
// a driver's session, without it the shell is as a release program's.
//
//   webview-automation-probe [--automation] --data DIR

#include "platform/src/webview/gtk_shell.hpp"

#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
    platform::webview::GtkShellOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--automation") options.allow_automation = true;
        else if (arg == "--data" && i + 1 < argc) options.data_folder = argv[++i];
    }
    options.schemes.push_back(
        {"probe", platform::webview::table_source(
                      {{"/index.html",
                        {"<!doctype html><title>Probe</title><p>Probe page</p>", "text/html; charset=utf-8"}}})});
    auto shell = platform::webview::GtkShell::create(std::move(options));
    if (!shell) {
        std::fprintf(stderr, "webview-automation-probe: %s\n", shell.error()->display().c_str());
        return 1;
    }
    auto& gtk = **shell;
    gtk.set_close_handler([&gtk](std::string_view) {
        gtk.quit();
        return platform::webview::CloseDecision::Close;
    });
    platform::webview::WindowOptions window;
    window.label = "probe";
    window.title = "Probe";
    window.url = "probe://localhost/index.html";
    if (auto made = gtk.create_window(window); !made || !gtk.show("probe")) {
        std::fputs("webview-automation-probe: the window could not be shown\n", stderr);
        return 1;
    }
    gtk.run();
    return 0;
}
