/*
 * Turns each JSON line read from a control connection into one JSON answer line. The connection
 * loop cuts the stream into lines for handle_line, which answers a fixed set of requests itself
 * and looks up other keys in a table that ControlRegistrar constructors fill. Registered handlers
 * run with the host's state lock held; for the built-in requests this code does not take it. "ok"
 * is added here, so a handler returns just its own fields or an error text.
 */
#include "host-sim/src/control/control.hpp"

#include "base/json/writer.hpp"
#include "host-sim/src/config/strict_json.hpp"
#include "host-sim/src/database/cancel.hpp"

#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace hostsim::control {
namespace json = boost::json;

namespace {
// Built on first use, because registrars in other source files run during static initialization in
// no fixed order and a plain global vector might not exist yet when one appends.
std::vector<std::pair<std::string, ControlHandler>>& handlers() {
    static std::vector<std::pair<std::string, ControlHandler>> table;
    return table;
}

std::string failure(const std::string& message) {
    json::object o;
    o["error"] = message;
    o["ok"] = false;
    return base::json::write(o, {.sort_keys = true, .invalid_utf8 = base::json::InvalidUtf8::Replace}).value_or("{}");
}
}  // namespace

ControlRegistrar::ControlRegistrar(std::string key, ControlHandler handler) {
    handlers().emplace_back(std::move(key), std::move(handler));
}

std::string handle_line(Host& host, std::string_view line) {
    auto doc = config::parse_strict(line, kMaxLine);
    if (!doc) return failure(doc.error());
    if (!doc->is_object()) return failure("control line must be an object");
    const auto& obj = doc->get_object();
    json::object out;
    // A fault carries its settings beside this key, so it is matched without the one-key test. The
    // other built-in requests fall through to the handler table when a second key is present.
    if (obj.contains("fault")) {
        auto f = faults::parse_fault(*doc, "control");
        if (!f) return failure(f.error());
        spdlog::info("control: fault {} on {}/{}", f->name, f->server, f->request);
        host.faults.set(std::move(*f));
    } else if (obj.size() == 1 && obj.contains("clearFaults")) {
        host.faults.clear();
    } else if (obj.size() == 1 && obj.contains("listFaults")) {
        json::array a;
        for (const auto& f : host.faults.list()) {
            json::object o;
            o["fault"] = f.name;
            o["once"] = f.once;
            o["request"] = f.request;
            o["server"] = f.server;
            if (f.value) o["value"] = *f.value;
            a.push_back(std::move(o));
        }
        out["faults"] = std::move(a);
    } else if (obj.size() == 1 && obj.contains("killConnections")) {
        // Not under the state lock: the connections' threads may be waiting
        // for it, and they are joined here.
        out["killed"] = host.connections.kill_all();
    } else if (obj.size() == 1 && obj.contains("connections")) {
        out["limit"] = host.connections.limit();
        out["served"] = host.connections.running();
        out["signingOn"] = host.signing_on.load();
    } else if (obj.size() == 1 && (obj.contains("advanceClock") || obj.contains("clockSleepers"))) {
        if (!host.manual_clock) return failure("the host's clock is real time (set manualClock to move it)");
        // clockSleepers skips this step, so both requests report the sleepers as they are after
        // any advance. The upper limit is one day.
        if (const auto* by = obj.if_contains("advanceClock")) {
            if (!by->is_int64() || by->as_int64() < 0 || by->as_int64() > 86400000)
                return failure("advanceClock must be 0 to 86400000 milliseconds");
            host.manual_clock->advance(std::chrono::milliseconds(by->as_int64()));
        }
        out["sleepers"] = host.manual_clock->sleepers();
    } else if (obj.size() == 1 && obj.contains("jobs")) {
        json::array a;
        for (const auto& j : host.jobs.list()) {
            json::object o;
            o["name"] = j->qualified_name();
            o["number"] = j->number;
            o["user"] = j->user;
            a.push_back(std::move(o));
        }
        out["jobs"] = std::move(a);
    } else if (obj.size() == 1 && obj.contains("requestsRunning")) {
        // Requests (of any server) that may run a user's SQL statement now.
        out["count"] = state::WatchedStatements::running();
    } else if (obj.size() == 1 && obj.contains("slowRequests")) {
        out["count"] = database::slow_requests();
    } else if (obj.size() == 1 && obj.contains("lockWaits")) {
        out["count"] = database::lock_waits();
    } else if (obj.size() == 1 && obj.contains("databaseJobsInRequest")) {
        // Answered without the state lock: the running requests hold it.
        json::array a;
        for (const auto& id : database::jobs_in_request()) a.push_back(json::value(id));
        out["jobs"] = std::move(a);
    } else {
        const ControlHandler* handler = nullptr;
        for (const auto& [key, h] : handlers()) {
            // There is no break, so of two registered keys in one object the one registered last
            // wins. Handlers that must stand alone check the object's size themselves.
            if (obj.contains(key)) handler = &h;
        }
        if (!handler) return failure("unknown control request");
        // Handlers read and change the host state the server jobs share.
        auto state_lock = host.state->lock();
        // The lock is kept for the whole call, so a slow handler holds up whatever waits for it.
        // The answer is turned into text after the release.
        auto answer = (*handler)(host, obj);
        if (!answer) return failure(answer.error());
        out = std::move(*answer);
    }
    out["ok"] = true;
    return base::json::write(out, {.sort_keys = true, .invalid_utf8 = base::json::InvalidUtf8::Replace}).value_or("{}");
}

boost::asio::awaitable<void> serve(Host& host, net::tcp::socket socket) {
    constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    // The extra byte leaves room for the newline after a line of kMaxLine bytes. A longer line
    // fills the buffer without a newline, the read reports an error and the connection ends
    // without an answer.
    boost::asio::streambuf buffer(kMaxLine + 1);
    for (;;) {
        auto [ec, n] = co_await boost::asio::async_read_until(socket, buffer, '\n', use_tuple);
        if (ec) co_return;
        // n includes the newline: for "{}" and a newline it is 3, and 2 bytes are copied. The
        // buffer may already hold the start of the next request, so the line is copied first and
        // then exactly n bytes are dropped.
        std::string line(boost::asio::buffers_begin(buffer.data()), boost::asio::buffers_begin(buffer.data()) + n - 1);
        buffer.consume(n);
        auto answer = handle_line(host, line) + "\n";
        auto [wec, wn] = co_await boost::asio::async_write(socket, boost::asio::buffer(answer), use_tuple);
        if (wec) co_return;
    }
}

}  // namespace hostsim::control
