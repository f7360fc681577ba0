// bench-bare-webview: the least a GTK 3 + WebKitGTK program does to show one
// of the desktop's pages, the reference of the desktop program's start: one
// frameless, centred window of the splash's size with one web view, the
// page's files read from a folder (the front end's build) through a custom
// scheme registered secure and CORS-enabled as the program registers its
// own, and a website data folder of its own.
//
//   bench-bare-webview FOLDER PAGE WIDTH HEIGHT DATA-FOLDER
//
// It runs until its window is closed or it is ended (SIGTERM).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace {

constexpr const char* kScheme = "quovanta-app";

std::string folder;

const char* mime_of(std::string_view path) {
    struct Type {
        std::string_view extension;
        const char* mime;
    };
    static constexpr Type kTypes[] = {{".html", "text/html"},       {".js", "text/javascript"},
                                      {".css", "text/css"},         {".svg", "image/svg+xml"},
                                      {".ttf", "font/ttf"},         {".woff2", "font/woff2"},
                                      {".json", "application/json"}, {".png", "image/png"}};
    for (const auto& type : kTypes)
        if (path.ends_with(type.extension)) return type.mime;
    return "application/octet-stream";
}

void on_request(WebKitURISchemeRequest* request, gpointer) {
    const std::string path = webkit_uri_scheme_request_get_path(request);
    std::ifstream file(folder + path, std::ios::binary);
    if (path.find("..") != std::string::npos || !file) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto* bytes = new std::string(std::istreambuf_iterator<char>(file), {});
    GInputStream* stream = g_memory_input_stream_new_from_data(
        bytes->data(), static_cast<gssize>(bytes->size()), [](gpointer) {});
    g_object_set_data_full(G_OBJECT(stream), "bytes", bytes, [](gpointer data) { delete static_cast<std::string*>(data); });
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(bytes->size()), mime_of(path));
    g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fputs("usage: bench-bare-webview FOLDER PAGE WIDTH HEIGHT DATA-FOLDER\n", stderr);
        return 2;
    }
    folder = argv[1];
    gtk_init(&argc, &argv);
    const std::string cache = std::string(argv[5]) + "/cache";
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", argv[5], "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    if (geteuid() == 0) {
        // As root WebKit's sandbox cannot start, as in the program.
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        webkit_web_context_set_sandbox_enabled(context, FALSE);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
    webkit_web_context_register_uri_scheme(context, kScheme, on_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_window_set_default_size(GTK_WINDOW(window), std::atoi(argv[3]), std::atoi(argv[4]));
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    const std::string url = std::string(kScheme) + "://localhost/" + argv[2];
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
