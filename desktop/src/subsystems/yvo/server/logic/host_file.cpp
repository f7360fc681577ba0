// Host stream files through the host web application: fetched with the
// page's session cookie (only from an allowed origin: the cookie is never
// sent anywhere else, redirects to another origin go without it), kept in
// the local download folder and opened, or in the edit flow opened, watched
// until the copy is saved (closed after a write, or renamed over), and
// uploaded back once. The download route saves one to a local path.
//
// Downloads land in a ".partial" file beside their target and are renamed
// over it once complete, so a failure leaves the target as it was.
#include "desktop/src/subsystems/yvo/server/http/admission.hpp"
#include "desktop/src/subsystems/yvo/server/logic/files.hpp"
#include "desktop/src/subsystems/yvo/server/logic/logic.hpp"

#include "platform/src/folders/folders.hpp"

#include "base/async/deadline.hpp"
#include "base/async/notify.hpp"
#include "base/async/runtime.hpp"
#include "base/async/select.hpp"
#include "base/unique_fd.hpp"
#include "product-mcp/src/json/text.hpp"
#include "product-mcp/src/tools/shared/http.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace quovanta::yvo::logic {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace web = mcp::http;

namespace {

constexpr std::string_view kReadPath = "/ip2-services/webBios.aspx?func=readstmf&file=";
constexpr std::string_view kMovePath = "/ip2-services/webbios.aspx?action=movestmf";

// What a URL cannot hold as it stands is percent-encoded; "&", "=", "#"
// and "?" keep their meaning.
std::string url_text(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        const bool encode = c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
                            c == '`' || c == '{' || c == '|' || c == '}' || c == '[' || c == ']';
        if (!encode) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        out.push_back('%');
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return out;
}

// The host base may take the page's cookie only when it is an allowed origin.
std::optional<std::string> refuse_host(const server::ServerState& state, const std::string& base) {
    auto origin = web::origin_of(base);
    if (origin && http::origin_allowed(*origin, state.config.allowed_origins)) return std::nullopt;
    return "the host " + base + " is not an allowed origin";
}

// The exchanges run on the blocking pool, whose threads live until the
// process ends; the TLS library's per-thread state (error queue, random
// generators) is given back after each one instead of lingering past the
// library's own cleanup.
void release_thread_crypto_state() { OPENSSL_thread_stop(); }

struct Fetched {
    unsigned status = 0;
    std::optional<std::string> send_error;    // the exchange failed
    std::optional<std::string> write_error;   // the local file could not be written
};

// GET `url` with the cookie; a 2xx body goes into `target` through a
// partial file renamed over it. Blocking.
Fetched fetch_to_file(const std::string& url, const std::string& cookie, const std::string& target,
                      const server::Limits& limits) {
    Fetched f;
    const std::string partial = target + "." + base::uuid::new_v4().value_or(base::uuid::Uuid{}).simple().substr(0, 12) + ".partial";
    int fd = -1;
    web::Request request{"GET", url, {{"Accept", "*/*"}, {"Cookie", cookie}}, std::nullopt};
    web::Options options;
    options.max_redirects = 10;
    options.max_body_bytes = limits.download;
    options.io_timeout = limits.http_io;
    options.body_sink = [&](std::string_view chunk) {
        // The body of a refusal is not kept.
        if (f.status < 200 || f.status > 299) return true;
        if (fd < 0) return false;
        std::size_t at = 0;
        while (at < chunk.size()) {
            const ssize_t n = ::write(fd, chunk.data() + at, chunk.size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                f.write_error = os_text(n < 0 ? errno : EIO);
                return false;
            }
            at += static_cast<std::size_t>(n);
        }
        return true;
    };
    auto on_head = [&](const web::ResponseHead& head) {
        f.status = head.status;
        if (!head.success()) return;
        fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) f.write_error = os_text(errno);
    };
    auto response = web::fetch(request, on_head, options);
    release_thread_crypto_state();
    if (!response && !f.write_error) f.send_error = response.error().message;
    if (fd >= 0) {
        if (!f.write_error && !f.send_error && ::fsync(fd) != 0) f.write_error = os_text(errno);
        ::close(fd);
        if (!f.write_error && !f.send_error && f.status >= 200 && f.status < 300 && ::rename(partial.c_str(), target.c_str()) != 0)
            f.write_error = os_text(errno);
        if (f.write_error || f.send_error) ::unlink(partial.c_str());
    }
    return f;
}

// Watches the download folder for the copy's save: closed after a write,
// or another file renamed over it.
class SaveWatch {
public:
    static std::optional<SaveWatch> open(const std::string& folder, std::string name) {
        const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0) return std::nullopt;
        if (::inotify_add_watch(fd, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
            ::close(fd);
            return std::nullopt;
        }
        return SaveWatch(fd, std::move(name));
    }

    // Completes at the first save of the watched name.
    Awaitable<bool> saved() {
        auto ex = co_await asio::this_coro::executor;
        asio::posix::stream_descriptor d(ex, fd_.release());
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            auto [ec, n] = co_await d.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
            if (ec == asio::error::operation_aborted) base::async::throw_aborted();
            if (ec) co_return false;
            for (std::size_t at = 0; at + sizeof(inotify_event) <= n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                if (e->len > 0 && name_ == e->name) co_return true;
                at += sizeof(inotify_event) + e->len;
            }
        }
    }

private:
    SaveWatch(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
    base::UniqueFd fd_;
    std::string name_;
};

// Ends once the server drains for its stop.
Awaitable<void> until_draining(server::ServerState& state) {
    for (;;) {
        auto waiter = state.draining_changed.register_waiter();
        if (state.draining) co_return;
        co_await waiter.wait();
    }
}

}  // namespace

Awaitable<std::expected<Outcome, std::string>> open_host_file(server::ServerState& state, models::FileQuery query,
                                                              HostHeaders headers) {
    std::string base = query.host ? *query.host : headers.referer ? *headers.referer : headers.host.value_or("");
    if (!base.empty() && base.back() == '/') base.pop_back();
    const std::string cookie = query.cookie ? *query.cookie : headers.cookie.value_or("");
    auto downloads = state.data_subdir("Downloads");
    if (!downloads) co_return std::unexpected(std::string("Could not find local data dir"));
    if (!query.file) co_return Outcome{false, ""};
    const std::string& file = *query.file;
    const std::string name = file.substr(file.rfind('/') == std::string::npos ? 0 : file.rfind('/') + 1);
    if (name.empty() || name == "." || name == ".." || name.find_first_of("\\:") != std::string::npos ||
        name.find('\0') != std::string::npos)
        co_return std::unexpected(std::string("Invalid file path"));
    if (auto refused = refuse_host(state, base)) co_return Outcome{false, "Request error: " + *refused};
    const std::string local = *downloads + "/" + name;
    const std::string folder = *downloads;
    // Private whatever the umask: the copy is opened by its name after its
    // check, so nobody else may put a file in its place.
    (void)platform::folders::create_directories(folder, 0700);
    const std::string url = base + std::string(kReadPath) + url_text(file);
    const server::Limits limits = state.config.limits;
    auto blocking1 = base::async::spawn_blocking([=] { return fetch_to_file(url, cookie, local, limits); });
    auto fetched = co_await std::move(blocking1);
    if (fetched.send_error) co_return Outcome{false, "Request error: " + *fetched.send_error};
    if (fetched.status < 200 || fetched.status > 299) co_return Outcome{false, "Server error: " + web::status_text(fetched.status)};
    if (fetched.write_error) co_return Outcome{false, "File error: " + *fetched.write_error};
    auto blocking2 = base::async::spawn_blocking([local] { return refuse_executable(local); });
    if (auto refused = co_await std::move(blocking2))
        co_return Outcome{false, *refused};
    auto opener = state.config.opener ? state.config.opener : default_opener(state);

    if (!query.edit.value_or(false)) {
        if (auto failed = co_await opener(local)) co_return Outcome{false, "Open error: " + *failed};
        co_return Outcome{true, ""};
    }

    // The edit flow: the opened program cannot be waited for (an editor may
    // hand the file to a running instance), so the copy's save is.
    auto watch = SaveWatch::open(folder, name);
    if (!watch) co_return Outcome{false, "Open error: the copy cannot be watched for its save"};
    if (auto failed = co_await opener(local)) co_return Outcome{false, "Open error: " + *failed};
    // A stop does not wait for the user's editor: the exchange ends, and the
    // program with it, instead of holding the stop for the rest of the hour.
    auto saved_op = base::async::timeout(state.clock(), limits.edit_wait, watch->saved());
    auto raced = co_await base::async::first_of(std::move(saved_op), until_draining(state));
    if (raced.index() == 1) co_return Outcome{false, "The program stopped before the file was saved; nothing was uploaded"};
    auto& saved = std::get<0>(raced);
    if (!saved || !*saved)
        co_return Outcome{false, "The file was not saved within " +
                                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits.edit_wait).count()) +
                                     " seconds; nothing was uploaded"};
    auto blocking3 = base::async::spawn_blocking([local, limits] { return read_whole_file(local, limits.download); });
    auto content = co_await std::move(blocking3);
    if (!content) co_return Outcome{false, "Error on upload: " + content.error().message};
    const std::string part_name(mcp::trim_unicode(file));
    auto [body, content_type] = web::multipart_form({web::FormPart{part_name, name, web::media_type_for_name(name), std::move(*content)}});
    const std::string move_url = base + std::string(kMovePath);
    web::Request upload{"POST", move_url, {{"Accept", "*/*"}, {"Cookie", cookie}, {"Content-Type", content_type}}, std::move(body)};
    auto blocking4 = base::async::spawn_blocking([upload, limits]() {
        web::Options options;
        options.max_redirects = 10;
        options.io_timeout = limits.http_io;
        options.max_body_bytes = 16u << 20;
        auto reply = web::fetch(upload, nullptr, options);
        release_thread_crypto_state();
        return reply;
    });
    auto reply = co_await std::move(blocking4);
    if (!reply) co_return Outcome{false, "Error on upload"};
    if (reply->head.status != 200)
        co_return Outcome{false, "URL: " + reply->url + "\nStatus: " + web::status_text(reply->head.status) +
                                     "\nHeaders: " + web::header_listing(reply->head.headers)};
    auto blocking5 = base::async::spawn_blocking([local] { return ::unlink(local.c_str()); });
    (void)co_await std::move(blocking5);
    co_return Outcome{true, reply->text};
}

Awaitable<Failure> read_stream_file(server::ServerState& state, models::IfsDownload download) {
    if (auto refused = refuse_host(state, download.host)) co_return *refused;
    const std::string url = download.host + std::string(kReadPath) + url_text(download.path);
    const std::string local = decode_local_path(download.file);
    if (has_nul(local)) co_return std::string(kNulInPath);
    const server::Limits limits = state.config.limits;
    auto blocking6 = base::async::spawn_blocking([=] { return fetch_to_file(url, download.cookie, local, limits); });
    auto fetched = co_await std::move(blocking6);
    if (fetched.send_error) co_return *fetched.send_error;
    if (fetched.status < 200 || fetched.status > 299) co_return "Download failed: " + web::status_text(fetched.status);
    if (fetched.write_error) co_return *fetched.write_error;
    co_return std::nullopt;
}

}  // namespace quovanta::yvo::logic
