// The host's web application, as far as the workstation's environment
// manager uses it: stream files read (readstmf) and moved in (movestmf) over
// HTTP and HTTPS, behind the session cookie sys_sesid; and the pages the
// browser checks load, one per origin the server is reached by.
//
//   GET  /ip2-services/webBios.aspx?func=readstmf&file=<IFS path>
//   POST /ip2-services/webbios.aspx?action=movestmf   (multipart: one file part,
//        its name the IFS path, its content the file)
//   GET  /pages/probe.html                            (the browser probe)
//   GET  /pages/wait?ms=N                             (an answer after N ms, at most 1000)
//   GET  /pages/bytes?size=N                          (a body of N bytes, at most 64 MiB)
//   POST [/<session>]/tavrik/tavrik.aspx              (the web terminal service, terminal_service.hpp)
//
// Paths are matched without regard to case, as the host's server does.
// Sessions come from the control request {"webSession":{"user":...}}; every
// request is logged with its raw target and multipart parts ({"webLog":true});
// knobs change the answers ({"webKnob":{...}}, see host-sim/README.md).

#include "host-sim/src/control/control.hpp"
#include "host-sim/src/net/host.hpp"
#include "host-sim/src/web/probe_page.hpp"
#include "host-sim/src/web/terminal_service.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

namespace hostsim::web {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace bj = boost::json;
namespace fs = std::filesystem;

// A header over this bound makes the parser report an error, which serve answers with a 400 before
// it ends the connection.
constexpr std::size_t kMaxHead = 64 * 1024;
// The bound for ordinary pages, 256 MiB. For the terminal page, serve lowers it to
// terminal::kMaxFormBytes once the header is in.
constexpr std::size_t kMaxBody = 256u << 20;
// The log keeps the latest requests only.
constexpr std::size_t kMaxLogged = 10000;

// One part of a multipart form. The filename is optional so that a part sent with filename=""
// still counts as a file part, while a plain field has none.
struct Part {
    std::string name;
    std::optional<std::string> filename;
    std::string content_type;
    std::string content;
};

// One entry of the webLog answer. The cookie flag says that a Cookie header came, not that it
// named a known session; for an unknown one session_user stays empty.
struct LoggedRequest {
    std::string method;
    std::string target;
    bool cookie = false;
    std::string session_user;
    // Before an entry is stored, serve replaces each content with its length in decimal text, and
    // web_log parses that text back into a number. A new path that stores entries must do the
    // same.
    std::vector<Part> parts;  // contents kept for the log's sizes only
};

// A standing change to the answers. The list is searched in the order the knobs were added and the
// first match wins, so an earlier "*" knob hides a later one for a single route.
struct Knob {
    std::string route = "*";  // readstmf, movestmf, probe, terminal, *
    // Routes other than terminal are looked up with an empty request kind, so a knob that names a
    // request cannot match them.
    std::string request;      // terminal: start, screen, keep-alive, close; empty: any
    std::optional<unsigned> status;
    bool empty_body = false;
    std::optional<std::string> redirect;
    bool drop = false;
    unsigned slow_ms = 0;  // the body in pieces, this long apart
    bool once = false;
    terminal::Shaping terminal;  // what it does to the terminal service's answers
};

// State shared by the connections and the control requests, guarded by the one mutex. In serve the
// lock is held in short blocks without a co_await, so that a suspended connection cannot keep the
// others out.
struct WebState {
    std::mutex mutex;
    // Entries are added by web_session and not removed here, so an id stays valid for the life of
    // the process.
    std::map<std::string, std::string> sessions;  // sys_sesid -> user
    std::vector<LoggedRequest> log;
    std::vector<Knob> knobs;
};

// One state for the process, not one per Host. The local static is built at its first use, and the
// language makes that first use thread-safe.
WebState& web_state() {
    static WebState s;
    return s;
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 127 become where char is signed.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The host's own reading of a query: percent-escapes and "+" decoded.
std::map<std::string, std::string> query_of(std::string_view target) {
    // emplace keeps the first value of a repeated key: "a=1&a=2" gives a = "1". Keys keep their
    // case, so "Func=" is not found as "func".
    std::map<std::string, std::string> out;
    const auto q = target.find('?');
    if (q == std::string_view::npos) return out;
    std::string_view rest = target.substr(q + 1);
    const auto decode = terminal::decode_component;
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view piece = rest.substr(0, amp);
        // A piece without "=" becomes a key with an empty value, so a bare "octets" in
        // "size=10&octets" still answers contains(). With no "&" left, amp is npos and substr
        // takes the whole rest.
        const auto eq = piece.find('=');
        out.emplace(decode(piece.substr(0, eq)), eq == std::string_view::npos ? "" : decode(piece.substr(eq + 1)));
        if (amp == std::string_view::npos) break;
        rest = rest.substr(amp + 1);
    }
    return out;
}

// multipart/form-data from the host's side: the boundary of the
// Content-Type, each part's Content-Disposition name and filename, its own
// Content-Type and its bytes.
std::expected<std::vector<Part>, std::string> parse_multipart(const std::string& content_type, const std::string& body) {
    // The search runs on a lower-case copy, but the boundary is cut from the original text because
    // boundaries are case-sensitive. Lowering keeps the length, so the offset fits both; 9 is the
    // length of "boundary=".
    const auto b = lower(content_type).find("boundary=");
    if (lower(content_type).rfind("multipart/form-data", 0) != 0 || b == std::string::npos)
        return std::unexpected(std::string("not a multipart form"));
    std::string boundary = content_type.substr(b + 9);
    if (auto semi = boundary.find(';'); semi != std::string::npos) boundary.resize(semi);
    if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"') boundary = boundary.substr(1, boundary.size() - 2);
    if (boundary.empty()) return std::unexpected(std::string("empty boundary"));
    const std::string delimiter = "--" + boundary;
    std::vector<Part> parts;
    std::size_t at = body.find(delimiter);
    if (at == std::string::npos) return std::unexpected(std::string("no boundary in the body"));
    // At the top of each turn, at stands on the first byte of a delimiter. After it comes either
    // "--", which ends the form, or a line break and a further part. The position cannot pass the
    // end of the body, so compare does not throw.
    for (;;) {
        at += delimiter.size();
        if (body.compare(at, 2, "--") == 0) break;
        if (body.compare(at, 2, "\r\n") != 0) return std::unexpected(std::string("malformed boundary line"));
        at += 2;
        const auto head_end = body.find("\r\n\r\n", at);
        if (head_end == std::string::npos) return std::unexpected(std::string("part without a blank line"));
        Part part;
        // The view stops before the blank line's own breaks, so the last header line has no line
        // break after it; that is what ends the loop below.
        std::string_view head(body.data() + at, head_end - at);
        while (!head.empty()) {
            const auto nl = head.find("\r\n");
            const std::string_view line = head.substr(0, nl);
            const auto colon = line.find(':');
            if (colon != std::string_view::npos) {
                const std::string name = lower(line.substr(0, colon));
                std::string value(line.substr(colon + 1));
                while (!value.empty() && value.front() == ' ') value.erase(value.begin());
                if (name == "content-type") part.content_type = value;
                if (name == "content-disposition") {
                    // Returns the quoted text after key=" and nothing when either quote is
                    // missing. The 2 counts the equals sign and the opening quote: for name="abc"
                    // found at k, the value starts at k + 6 and its closing quote is at k + 9,
                    // which leaves 3 characters.
                    auto param = [&](const std::string& key) -> std::optional<std::string> {
                        const auto k = value.find(key + "=\"");
                        if (k == std::string::npos) return std::nullopt;
                        const auto end = value.find('"', k + key.size() + 2);
                        if (end == std::string::npos) return std::nullopt;
                        return value.substr(k + key.size() + 2, end - k - key.size() - 2);
                    };
                    part.name = param("name").value_or("");
                    // " filename=" and not the name's own tail.
                    const auto f = value.find("filename=\"");
                    // The 10 is the length of filename=" with its quote. An empty name still sets
                    // the optional, which marks the part as a file.
                    if (f != std::string::npos) {
                        const auto end = value.find('"', f + 10);
                        if (end != std::string::npos) part.filename = value.substr(f + 10, end - f - 10);
                    }
                }
            }
            if (nl == std::string_view::npos) break;
            head = head.substr(nl + 2);
        }
        const std::size_t content_start = head_end + 4;
        // The line break before a delimiter belongs to the delimiter, not to the content, so it is
        // searched for together with it and left out of the part. A file that ends in a line break
        // of its own keeps that one.
        const auto next = body.find("\r\n" + delimiter, content_start);
        if (next == std::string::npos) return std::unexpected(std::string("part without its closing boundary"));
        part.content = body.substr(content_start, next - content_start);
        parts.push_back(std::move(part));
        // Skips the line break, so that the next turn starts on the delimiter itself.
        at = next + 2;
    }
    return parts;
}

// What a route hands to send. There is no length field: send takes Content-Length from the body,
// so a knob that clears the body still gives a consistent answer.
struct Reply {
    unsigned status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Finds the first knob that fits and returns a copy, because the caller uses it after the lock is
// released and, for a once knob, after it has left the list. A call can use up a once knob, so
// look up one time per request.
std::optional<Knob> knob_for(const std::string& route, std::string_view request = {}) {
    auto& s = web_state();
    std::lock_guard lock(s.mutex);
    for (auto it = s.knobs.begin(); it != s.knobs.end(); ++it) {
        if (it->route != "*" && it->route != route) continue;
        if (!it->request.empty() && it->request != request) continue;
        // Copied before the erase, which invalidates the iterator.
        Knob k = *it;
        if (k.once) s.knobs.erase(it);
        return k;
    }
    return std::nullopt;
}

std::string reason(unsigned status) {
    auto r = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    return r.empty() ? std::string("Unknown") : std::string(r);
}

// relative_path drops the leading slash; without that, joining an absolute path would replace the
// root instead of extending it. "/home/a.txt" becomes home/a.txt below ifs_root. Both callers
// refuse names with ".." before they come here.
fs::path ifs_path(Host& host, const std::string& path) {
    fs::path rel = fs::path(path).relative_path();
    return host.state->ifs_root() / rel;
}

// The largest body /pages/bytes sends.
constexpr std::size_t kMaxSizedBody = std::size_t(64) << 20;

// `size` bytes of a repeating alphabet, so that a cut or shifted body shows
// (with `octets`, every byte value in turn from 0 to 255, for clients that
// must carry any byte); a size that is not a plain decimal number or is
// over the bound is a 400.
Reply sized_body(std::string_view size, bool octets) {
    std::size_t n = 0;
    // from_chars takes no sign, blank or prefix for an unsigned number, and the end check refuses
    // a tail, so "+5", " 5" and "5x" are all a 400. A number too large for size_t is reported
    // through ec.
    const auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), n);
    if (size.empty() || ec != std::errc() || end != size.data() + size.size() || n > kMaxSizedBody)
        return {400, "text/plain; charset=utf-8", "size must be a number of bytes up to " + std::to_string(kMaxSizedBody)};
    std::string body;
    body.reserve(n);
    // The seed is one whole period, or fewer bytes if n is smaller. For n = 60 without octets the
    // body grows from 26 to 52, then takes the first 8 bytes again; 52 is two full alphabets, so
    // the sequence runs on unbroken.
    const std::size_t period = octets ? 256 : 26;
    for (std::size_t i = 0; i < std::min(n, period); ++i) body.push_back(static_cast<char>(octets ? i : 'a' + i));
    // Doubled by copying (a whole number of alphabets each time), then cut.
    while (body.size() < n) body.append(body, 0, std::min(body.size(), n - body.size()));
    return {200, "application/octet-stream", std::move(body)};
}

Reply read_stream_file(Host& host, const std::string& file) {
    // Refuses two dots anywhere in the name, so a plain file name such as "a..b" is a 403 too.
    if (file.find("..") != std::string::npos) return {403, "text/plain; charset=utf-8", "path not allowed"};
    const fs::path p = ifs_path(host, file);
    std::ifstream in(p, std::ios::binary);
    // The directory test is needed because on Linux a folder can be opened for reading like a
    // file. An empty file parameter ends here as well, since it resolves to the root folder.
    if (!in || fs::is_directory(p)) return {404, "text/plain; charset=utf-8", "stream file not found: " + file};
    std::ostringstream s;
    // For an empty file this sets the failbit of s, but str() still returns an empty text, so the
    // answer is a 200 with an empty body.
    s << in.rdbuf();
    return {200, "application/octet-stream", s.str()};
}

// Checks the form, the name and the folder in turn, and opens the target after all of them pass,
// so a refused move leaves an existing file untouched.
Reply move_stream_file(Host& host, const bhttp::request<bhttp::string_body>& req, LoggedRequest& logged) {
    const auto type = req.find(bhttp::field::content_type);
    auto parts = parse_multipart(type == req.end() ? "" : std::string(type->value()), req.body());
    if (!parts) return {400, "text/plain; charset=utf-8", "bad form: " + parts.error()};
    // Stored before the checks, so that a form that is refused still shows its parts in the log.
    // It is a copy: reducing the logged contents to sizes does not touch the bytes to be written.
    logged.parts = *parts;
    // Points into parts, which must outlive it. When several parts carry a filename the last one
    // is taken, and the others are ignored.
    const Part* file = nullptr;
    for (const auto& p : *parts)
        if (p.filename) file = &p;
    if (!file || file->name.empty()) return {400, "text/plain; charset=utf-8", "no file part"};
    if (file->name.find("..") != std::string::npos) return {403, "text/plain; charset=utf-8", "path not allowed"};
    const fs::path target = ifs_path(host, file->name);
    // Folders are not created here: a missing parent is a 404.
    if (!fs::is_directory(target.parent_path())) return {404, "text/plain; charset=utf-8", "folder not found: " + file->name};
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(file->content.data(), static_cast<std::streamsize>(file->content.size()));
    // This also catches a target that could not be opened, since a stream that failed to open
    // stays failed through the write.
    if (!out) return {500, "text/plain; charset=utf-8", "write failed"};
    return {200, "text/plain; charset=utf-8", "File " + file->name + " saved"};
}

// Writes one answer and returns false when a write fails, which tells serve to give up the
// connection. The reply is held by reference across the awaits, so the caller keeps it alive until
// send has finished.
asio::awaitable<bool> send(net::Connection& c, const Reply& r, bool head_only, const std::optional<Knob>& knob) {
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
    head += "Content-Type: " + r.content_type + "\r\n";
    head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
    head += "\r\n";
    auto bytes = [](std::string_view s) { return wire::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
    if (!co_await c.write(bytes(head))) co_return false;
    // An answer to HEAD carries the Content-Length of the full body but no body bytes.
    if (head_only) co_return true;
    if (knob && knob->slow_ms > 0) {
        // An eighth of the body, at least one byte. A body of 100 bytes goes out as eight pieces
        // of 12 and one of 4, a body of 5 as five single bytes. The pause comes before each piece,
        // the first included, so the header arrives ahead of the body.
        const std::size_t piece = std::max<std::size_t>(1, r.body.size() / 8);
        for (std::size_t at = 0; at < r.body.size(); at += piece) {
            // On the connection's timer, not its thread asleep: a host that
            // ends does not wait for the pieces still to come.
            asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(knob->slow_ms));
            // as_tuple turns a timer error into a return value, which is ignored here; the write
            // that follows decides whether to go on.
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            if (!co_await c.write(bytes(std::string_view(r.body).substr(at, piece)))) co_return false;
        }
        co_return true;
    }
    co_return co_await c.write(bytes(r.body));
}

// Each request's header is due signOnTimeoutMs after the accept or the last
// reply, so that a client that sends nothing, or its header a byte at a time,
// cannot hold one of the host's connections (a request whose header came is
// read and served as it comes). The watch runs on the connection's thread.
struct HeaderDeadline {
    // While this is empty the watch does not close the connection.
    std::optional<base::async::TimePoint> due;
    // Checked by the watch before it touches the connection again, since serve may be gone by
    // then.
    bool ended = false;
    // Wakes the watch out of its sleep when serve ends, instead of leaving it until the sleep runs
    // out.
    asio::cancellation_signal stop;
};

// Sleeps until the due time and then looks again, because serve may have moved it meanwhile. With
// a budget of 30 s, a reply finished at 12 s moves the due time to 42 s; the watch wakes at 30 s,
// sees that and sleeps 12 s more. With nothing due it looks again after one budget, which is no
// later than a due time set during that sleep.
asio::awaitable<void> watch_header(Host& host, net::Connection& connection, std::shared_ptr<HeaderDeadline> deadline) {
    const auto budget = std::chrono::milliseconds(host.config.sign_on_timeout_ms);
    for (;;) {
        if (deadline->ended) co_return;
        const auto now = host.clock().now();
        if (deadline->due && now >= *deadline->due) {
            spdlog::info("web: closing a connection whose request header did not come within {} ms",
                         host.config.sign_on_timeout_ms);
            connection.close();
            co_return;
        }
        try {
            co_await host.clock().sleep_until(deadline->due ? *deadline->due : base::async::saturating_add(now, budget));
        } catch (const boost::system::system_error&) {
            co_return;  // the connection ended first
        }
    }
}

// Serves one connection, one request per turn of the outer loop: read and parse, choose the route,
// log, apply the knob, send. It ends when the client stops sending, a write fails, a knob or the
// deadline closes the connection, or the request does not ask to keep it open.
asio::awaitable<void> serve(Host& host, net::Connection& connection) {
    // No sign-on here: the session cookie is the web application's login.
    connection.admit();
    auto deadline = std::make_shared<HeaderDeadline>();
    // The watch gets its own shared_ptr, because it may still have to wake and finish after this
    // coroutine's frame is gone. The bound slot is what carries stop to its sleep.
    asio::co_spawn(co_await asio::this_coro::executor, watch_header(host, connection, deadline),
                   asio::bind_cancellation_slot(deadline->stop.slot(), asio::detached));
    // A destructor, so that the watch is ended on each way out of serve, exceptions included. The
    // flag is set before the signal, so the watch sees it even if the signal finds no sleep to
    // cancel.
    struct EndWatch {
        HeaderDeadline& deadline;
        ~EndWatch() {
            deadline.ended = true;
            deadline.stop.emit(asio::cancellation_type::all);
        }
    } end_watch{*deadline};
    std::vector<std::uint8_t> chunk(65536);
    // Bytes received but not yet taken by a parser. It lives outside the loop because one receive
    // can bring the end of a request together with the start of the next.
    std::string pending;
    for (;;) {
        // Set anew for each request, so time spent on the previous answer does not count against
        // the next header.
        deadline->due = base::async::saturating_add(host.clock().now(),
                                                    std::chrono::milliseconds(host.config.sign_on_timeout_ms));
        // A parser handles a single message, so each request gets a fresh one with its limits set
        // again.
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(kMaxHead);
        parser.body_limit(kMaxBody);
        // The header first: the terminal service's form bound is checked
        // before its body is read.
        parser.eager(false);
        bool header_checked = false;
        boost::beast::error_code ec;
        while (!parser.is_done()) {
            if (!header_checked && parser.is_header_done()) {
                header_checked = true;
                // From here the body may take as long as it needs.
                deadline->due.reset();
                parser.eager(true);
                const std::string head_target(parser.get().target());
                if (terminal::page_session(head_target.substr(0, head_target.find('?')))) {
                    parser.body_limit(terminal::kMaxFormBytes);
                    // A chunked body has no Content-Length to test; for it the lowered parser
                    // limit counts, and passing that ends in the 400 below instead of a 413.
                    if (parser.content_length() && *parser.content_length() > terminal::kMaxFormBytes) {
                        const Reply refused{413, "application/json; charset=utf-8", R"({"error":"Form too large"})"};
                        co_await send(connection, refused, false, std::nullopt);
                        // The connection has to end here: the unread body would otherwise be
                        // parsed as the next request.
                        co_return;
                    }
                }
            }
            // Bytes left over from the last turn are parsed first. Waiting for more at this point
            // could hang on a client that has already sent its whole request.
            if (pending.empty()) {
                const std::size_t n = co_await connection.receive(chunk.data(), chunk.size());
                if (n == 0) co_return;
                pending.assign(reinterpret_cast<const char*>(chunk.data()), n);
            }
            const std::size_t used = parser.put(boost::asio::buffer(pending), ec);
            pending.erase(0, used);
            // Not a failure: the parser has used what it could. The code is cleared so that the
            // next turn starts without an error.
            if (ec == bhttp::error::need_more) {
                ec = {};
                // The parser takes header text in whole units and leaves an incomplete one in
                // pending. The new bytes are appended to it; feeding the same bytes again without
                // a receive would loop forever.
                if (used == 0 && !pending.empty()) {
                    // The parser wants more than is buffered.
                    const std::size_t n = co_await connection.receive(chunk.data(), chunk.size());
                    if (n == 0) co_return;
                    pending.append(reinterpret_cast<const char*>(chunk.data()), n);
                }
                continue;
            }
            if (ec) {
                // Named, not built inside the co_await: g++ 12 destroys an
                // aggregate temporary of a co_await expression twice.
                const Reply refused{400, "text/plain; charset=utf-8", "bad request: " + ec.message()};
                co_await send(connection, refused, false, std::nullopt);
                co_return;
            }
        }
        // Refers into the parser, as do the header views taken below, so they are good until the
        // end of this turn.
        const auto& req = parser.get();
        const std::string target(req.target());
        // Lowered for matching routes only. The target keeps its case for the query values and for
        // the terminal's session id.
        const std::string path = lower(target.substr(0, target.find('?')));
        const auto query = query_of(target);
        const bool terminal_page = terminal::page_session(target.substr(0, target.find('?'))).has_value();
        // The terminal's session id is in its path and query: never logged as sent.
        const std::string logged_target = terminal_page ? terminal::masked_target(target) : target;
        LoggedRequest logged{
            std::string(req.method_string()), logged_target, req.find(bhttp::field::cookie) != req.end(), {}, {}};
        // Stays empty without a cookie, without a session id in it or with an unknown id; the
        // stream file routes answer all three with the same 401.
        std::optional<std::string> user;
        if (auto c = req.find(bhttp::field::cookie); c != req.end()) {
            if (auto id = terminal::cookie_session(std::string_view(c->value().data(), c->value().size()))) {
                auto& s = web_state();
                std::lock_guard lock(s.mutex);
                if (auto it = s.sessions.find(*id); it != s.sessions.end()) user = it->second;
            }
        }
        logged.session_user = user.value_or("");
        std::string route;
        Reply reply;
        std::optional<Knob> knob;
        // Terminal knobs are looked up by request kind inside the answer. This flag keeps the
        // general lookup below from running as well, which could use up a second once knob for the
        // same request.
        bool knob_taken = false;
        if (terminal_page) {
            route = "terminal";
            knob_taken = true;
            auto header = [&](bhttp::field f) -> std::optional<std::string_view> {
                const auto it = req.find(f);
                if (it == req.end()) return std::nullopt;
                return std::string_view(it->value().data(), it->value().size());
            };
            const terminal::RawRequest raw{req.method_string(), target, header(bhttp::field::cookie),
                                           header(bhttp::field::content_type), req.body()};
            const terminal::ShapingFor shaping_for =
                [&](terminal::RequestKind kind) -> std::optional<terminal::Shaping> {
                // Kept in the outer variable, so that the knob's drop, redirect, status and slow
                // settings apply to the terminal's answer further down, besides the shaping
                // returned here.
                knob = knob_for("terminal", terminal::kind_name(kind));
                if (!knob) return std::nullopt;
                return knob->terminal;
            };
            auto answered = terminal::answer(host, raw, shaping_for);
            // Leaves before the block that fills the web log, so a silent answer has no entry in
            // webLog.
            if (answered.silent) {
                spdlog::debug("web: {} {} -> no answer", req.method_string(), logged_target);
                co_await connection.hang();
                co_return;
            }
            reply = {answered.status, std::move(answered.content_type), std::move(answered.body)};
        } else if (path == "/pages/probe.html") {
            route = "probe";
            reply = {200, "text/html; charset=utf-8", std::string(kProbePage)};
        } else if (path == "/pages/wait") {
            // A slow answer for the probe page (at most a second).
            route = "probe";
            // Text that is not a number reads as 0 and gives no wait; ms=5000 is cut to 1000
            // below.
            const unsigned long ms = query.contains("ms") ? std::strtoul(query.at("ms").c_str(), nullptr, 10) : 0;
            asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(std::min(ms, 1000ul)));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            reply = {200, "text/plain; charset=utf-8", "waited"};
        } else if (path == "/pages/bytes") {
            // A body of a given size, for the clients' transfer checks.
            route = "probe";
            // The presence of octets counts, not its value: "octets=0" turns it on too.
            reply = sized_body(query.contains("size") ? query.at("size") : "", query.contains("octets"));
        } else if (path == "/ip2-services/webbios.aspx" && query.contains("func") && lower(query.at("func")) == "readstmf") {
            route = "readstmf";
            reply = user ? read_stream_file(host, query.contains("file") ? query.at("file") : "")
                         : Reply{401, "text/plain; charset=utf-8", "session expired"};
        } else if (path == "/ip2-services/webbios.aspx" && query.contains("action") && lower(query.at("action")) == "movestmf" &&
                   req.method() == bhttp::verb::post) {
            route = "movestmf";
            reply = user ? move_stream_file(host, req, logged) : Reply{401, "text/plain; charset=utf-8", "session expired"};
            // Without a session nothing is written, but the form is parsed so that the log shows
            // what was sent. A form that does not parse leaves the parts empty.
            if (!user) {
                const auto type = req.find(bhttp::field::content_type);
                if (auto parts = parse_multipart(type == req.end() ? "" : std::string(type->value()), req.body())) logged.parts = *parts;
            }
        } else {
            route = "other";
            reply = {404, "text/plain; charset=utf-8", "not found: " + path};
        }
        {
            // Logged before the knob is applied, so a request whose answer is dropped or
            // redirected still shows up.
            auto& s = web_state();
            std::lock_guard lock(s.mutex);
            for (auto& p : logged.parts) p.content = std::to_string(p.content.size());  // the size only
            if (s.log.size() >= kMaxLogged) s.log.erase(s.log.begin());
            s.log.push_back(std::move(logged));
        }
        // By now the route has done its work: a move under a drop or status knob has already
        // written its file, and the knob changes what the client gets to see.
        if (!knob_taken) knob = knob_for(route);
        if (knob) {
            // Drop goes before redirect, and redirect before status and emptyBody, which have no
            // effect on a redirected answer.
            if (knob->drop) {
                connection.close();
                co_return;
            }
            if (knob->redirect) {
                reply = {302, "text/plain; charset=utf-8", "moved", {{"Location", *knob->redirect}}};
            } else {
                if (knob->status) reply.status = *knob->status;
                if (knob->empty_body) reply.body.clear();
            }
        }
        spdlog::debug("web: {} {} -> {}", req.method_string(), logged_target, reply.status);
        if (!co_await send(connection, reply, req.method() == bhttp::verb::head, knob)) co_return;
        // False for "Connection: close", and for HTTP/1.0 unless the client asks to keep the
        // connection.
        if (!req.keep_alive()) {
            connection.close();
            co_return;
        }
    }
}

const ServerRegistrar web_server{ServerDef{"web", serve}};

// Creates a session without a sign-on and returns its id, which the client sends back as its
// cookie. Each call makes a new id, so one user can hold several sessions at once.
std::expected<bj::object, std::string> web_session(Host& host, const bj::object& request) {
    const auto* spec = request.at("webSession").if_object();
    if (!spec || !spec->contains("user") || !spec->at("user").is_string())
        return std::unexpected(std::string("webSession needs {\"user\": name}"));
    unsigned char bytes[16];
    RAND_bytes(bytes, sizeof bytes);
    static constexpr char hex[] = "0123456789abcdef";
    std::string id;
    // Two hex digits per byte, high half first: 0xa7 becomes "a7", and the 16 bytes give 32
    // characters that need no escaping in a cookie.
    for (unsigned char b : bytes) {
        id.push_back(hex[b >> 4]);
        id.push_back(hex[b & 15]);
    }
    auto& s = web_state();
    std::lock_guard lock(s.mutex);
    s.sessions[id] = std::string(spec->at("user").as_string());
    return bj::object{{"sesid", id}};
}

// Lists the requests from oldest to newest; reading does not clear them.
std::expected<bj::object, std::string> web_log(Host&, const bj::object&) {
    bj::array out;
    auto& s = web_state();
    std::lock_guard lock(s.mutex);
    for (const auto& r : s.log) {
        bj::array parts;
        for (const auto& p : r.parts) {
            // Relies on serve having put the decimal size in place of the content; other text
            // would make stoull throw.
            bj::object po{{"name", p.name}, {"contentType", p.content_type}, {"size", std::stoull(p.content)}};
            if (p.filename) po["filename"] = *p.filename;
            parts.push_back(std::move(po));
        }
        out.push_back(bj::object{{"method", r.method}, {"target", r.target}, {"cookie", r.cookie},
                                 {"user", r.session_user}, {"parts", std::move(parts)}});
    }
    return bj::object{{"requests", std::move(out)}};
}

// Sessions and knobs are kept.
std::expected<bj::object, std::string> clear_web_log(Host&, const bj::object&) {
    auto& s = web_state();
    std::lock_guard lock(s.mutex);
    s.log.clear();
    return bj::object{};
}

// Builds the whole knob first and adds it after the last key has passed, so a refused request
// leaves the list as it was. An empty object is accepted: it matches every route, changes nothing,
// and still hides the knobs added after it.
std::expected<bj::object, std::string> web_knob(Host&, const bj::object& request) {
    const auto* spec = request.at("webKnob").if_object();
    if (!spec) return std::unexpected(std::string("webKnob needs an object"));
    Knob k;
    // The type and range tests are part of the conditions, so a known key with a wrong value falls
    // through to the final error: an inProgress of 1001 is refused like an unknown key.
    for (const auto& [key, value] : *spec) {
        if (key == "route" && value.is_string()) k.route = std::string(value.as_string());
        else if (key == "status" && value.is_int64()) k.status = static_cast<unsigned>(value.as_int64());
        else if (key == "emptyBody" && value.is_bool()) k.empty_body = value.as_bool();
        else if (key == "redirect" && value.is_string()) k.redirect = std::string(value.as_string());
        else if (key == "drop" && value.is_bool()) k.drop = value.as_bool();
        else if (key == "slow" && value.is_int64()) k.slow_ms = static_cast<unsigned>(value.as_int64());
        else if (key == "once" && value.is_bool()) k.once = value.as_bool();
        else if (key == "request" && value.is_string()) k.request = std::string(value.as_string());
        else if (key == "notJson" && value.is_bool()) k.terminal.not_json = value.as_bool();
        else if (key == "silent" && value.is_bool()) k.terminal.silent = value.as_bool();
        else if (key == "inProgress" && value.is_int64() && value.as_int64() >= 0 && value.as_int64() <= 1000)
            k.terminal.in_progress = static_cast<unsigned>(value.as_int64());
        else if (key == "malformed" && value.is_string() && terminal::malformation_named(value.as_string()))
            k.terminal.malformed = *terminal::malformation_named(value.as_string());
        else return std::unexpected("webKnob: unknown or mistyped key " + std::string(key));
    }
    auto& s = web_state();
    std::lock_guard lock(s.mutex);
    // Added at the end, so it does not replace an earlier knob for the same route; clear the list
    // first to change one.
    s.knobs.push_back(std::move(k));
    return bj::object{};
}

std::expected<bj::object, std::string> clear_web_knobs(Host&, const bj::object&) {
    auto& s = web_state();
    std::lock_guard lock(s.mutex);
    s.knobs.clear();
    return bj::object{};
}

// The name given here has to match the key the handler reads from the request: web_session and
// web_knob fetch theirs with at(), which throws when it is absent.
const control::ControlRegistrar session_registrar{"webSession", web_session};
const control::ControlRegistrar log_registrar{"webLog", web_log};
const control::ControlRegistrar clear_log_registrar{"clearWebLog", clear_web_log};
const control::ControlRegistrar knob_registrar{"webKnob", web_knob};
const control::ControlRegistrar clear_knobs_registrar{"clearWebKnobs", clear_web_knobs};

}  // namespace
}  // namespace hostsim::web
