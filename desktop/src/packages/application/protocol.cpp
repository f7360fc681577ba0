#include "desktop/src/packages/application/protocol.hpp"

#include "base/json/writer.hpp"
#include "desktop/src/context/context.hpp"
#include "desktop/src/net/web_url.hpp"
#include "desktop/src/packages/application/asset_paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>

namespace quovanta::application::protocol {

namespace {

using platform::webview::Asset;
using platform::webview::AssetRequest;

constexpr std::string_view kTextType = "text/plain; charset=utf-8";

std::vector<std::pair<std::string, std::string>> common_headers() {
    return {{"cache-control", "no-store"}, {"x-content-type-options", "nosniff"}};
}

// Every answer is for the application's own origin alone: its worker runs
// in that origin (see the worker host below), so no other origin, and so no
// other application and not the program's pages, is granted a read.
Asset ok_response(std::string body, std::string content_type) {
    return {.bytes = std::move(body), .mime = std::move(content_type), .status = 200, .headers = common_headers()};
}

std::string_view sdk_content_type(std::string_view path) {
    if (path.ends_with(".css")) return "text/css; charset=utf-8";
    if (path.ends_with(".ttf")) return "font/ttf";
    return "text/javascript; charset=utf-8";
}

// The whole of an open file, read in blocks; nothing on a failure.
std::optional<std::string> read_whole(int fd) {
    std::string out;
    char block[65536];
    for (;;) {
        const ssize_t got = ::read(fd, block, sizeof block);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        out.append(block, static_cast<std::size_t>(got));
    }
    return out;
}

// The URI's host, percent-decoded: the text between "://" and the path.
std::string uri_host(std::string_view uri) {
    const auto scheme_end = uri.find("://");
    if (scheme_end == std::string_view::npos) return {};
    auto rest = uri.substr(scheme_end + 3);
    rest = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
    return net::percent_decode(rest);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

Asset text_response(int status, std::string_view message) {
    return {.bytes = std::string(message), .mime = std::string(kTextType), .status = status, .headers = common_headers()};
}

std::string inject_theme(std::string body) {
    if (!base::json::is_valid_utf8(body)) return body;
    std::size_t at = body.size();
    constexpr std::string_view close_head = "</head>";
    for (std::size_t i = 0; i + close_head.size() <= body.size(); ++i) {
        if (ascii_iequal(std::string_view(body).substr(i, close_head.size()), close_head)) {
            at = i;
            break;
        }
    }
    if (at == body.size()) at = 0;
    body.insert(at, kThemeBlock);
    return body;
}

std::string application_origin(std::string_view application_id) {
    return std::string(kScheme) + "://" + std::string(application_id);
}

std::string worker_host_page() {
    std::string page = R"html(<!doctype html><html><head><meta charset="utf-8"><title>worker</title><script>
(() => {
  const programOrigin = )html";
    base::json::append_string(page, context::kPageOrigin);
    page += R"html(;
  let started = false;
  addEventListener('message', (event) => {
    const data = event.data;
    const port = event.ports && event.ports[0];
    if (started || event.source !== window.parent || event.origin !== programOrigin || !port ||
        !data || data.type !== 'quovanta.runtime.start' || typeof data.code !== 'string') return;
    started = true;
    const url = URL.createObjectURL(new Blob([data.code], {type: 'text/javascript'}));
    const worker = new Worker(url, {type: 'module', name: String(data.name)});
    worker.addEventListener('message', (message) => port.postMessage({kind: 'message', data: message.data}));
    worker.addEventListener('messageerror', () => port.postMessage({kind: 'messageerror'}));
    worker.addEventListener('error', (error) => {
      error.preventDefault();
      port.postMessage({kind: 'error', message: String(error.message || '')});
    });
    port.onmessage = (message) => worker.postMessage(message.data);
  });
})();
</script></head><body></body></html>
)html";
    return page;
}

Asset serve_application_asset(const ApplicationPackageRegistry& registry, const SdkModules& sdk,
                              const AssetRequest& request) {
    const bool head = request.method == "HEAD";
    if (!head && request.method != "GET") return text_response(405, "method not allowed");

    std::string_view raw = request.path;
    while (raw.starts_with('/')) raw.remove_prefix(1);
    const std::string path = net::percent_decode(raw);
    if (!base::json::is_valid_utf8(path)) return text_response(400, "invalid asset URL");

    if (path == kWorkerHostPath) return ok_response(head ? std::string() : worker_host_page(), "text/html; charset=utf-8");
    // The host names the application; the whole path is the file's place
    // in its package, so an encoded slash is a separator like any other and
    // the resolver's rules hold for every segment. A package's own file is
    // served as it is, under "sdk/" too: the SDK's module of a name answers
    // only where the package has no file of it.
    const std::string application_id = uri_host(request.uri);
    auto resolved = sdk::window::resolve_asset_path(registry, application_id, path);
    if (!resolved && path.size() > 3 && path.starts_with("sdk/")) {
        const auto module = sdk.find(path);
        if (module == sdk.end()) return text_response(404, "application SDK module not found");
        return ok_response(head ? std::string() : module->second, std::string(sdk_content_type(path)));
    }
    if (!resolved) return text_response(404, "application asset not found");

    std::string body;
    if (!head) {
        auto read = read_whole(resolved->file.get());
        if (!read) return text_response(500, "asset read failed");
        body = std::move(*read);
        if (resolved->content_type == "text/html") body = inject_theme(std::move(body));
    }
    return ok_response(std::move(body), std::move(resolved->content_type));
}

Asset serve_local_asset(const LocalFileGrants& grants, const std::optional<std::string>& calling_application,
                        const AssetRequest& request) {
    const bool head = request.method == "HEAD";
    if (!head && request.method != "GET") return text_response(405, "method not allowed");
    const auto refused = [] { return text_response(403, "local file is not allowed"); };
    // The one form: the host "localhost", the whole path one encoded segment.
    const std::string prefix = std::string(kLocalFileScheme) + "://localhost/";
    if (!calling_application || !request.uri.starts_with(prefix) || !request.path.starts_with('/')) return refused();
    auto resolved =
        sdk::window::resolve_local_asset(grants, *calling_application, std::string_view(request.path).substr(1));
    if (!resolved) return refused();
    std::string body;
    if (!head) {
        auto read = read_whole(resolved->file.get());
        if (!read) return text_response(500, "asset read failed");
        body = std::move(*read);
    }
    return ok_response(std::move(body), std::move(resolved->content_type));
}

}  // namespace quovanta::application::protocol
