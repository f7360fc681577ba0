/*
 * Plays the drive's side of the command pipe and the SQL-MCP pipe for tests, inside the test
 * process. One thread runs the `io_context`: the accept loops start a coroutine per client,
 * `State::handle` decides what each SQL line gets, and `write_out` sends the queued lines.
 * `options.fault` selects one departure from normal behaviour, and the code for each fault sits
 * where the normal answer is made. Connection state belongs to that thread, so other threads reach
 * it by posting; request counts are under a mutex and the connection counters are atomic.
 */
#include "mount-sql/testing/stand_in_drive.hpp"

#include "platform/src/local_pipe/local_pipe.hpp"
#include "windows-shell-common/library_copy.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <unistd.h>

#include <deque>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace mount_sql_testing {

namespace asio = boost::asio;
namespace bj = boost::json;
using Socket = platform::local_pipe::Socket;

namespace {

// One process may hold several drives in one table file.
std::mutex& table_lock() {
    // Guards appending to and rewriting the mount table file. It works only between drives of this
    // process, not against another process using the same file.
    static std::mutex lock;
    return lock;
}

// A missing member and one that is not a string both give an empty text, so callers need no
// separate type check.
std::string text_of(const bj::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// `line` (its LF included) padded with blanks after its first brace to
// `bytes` bytes.
std::string padded(std::string line, std::size_t bytes) {
    // JSON allows blanks there, so the line still parses and only its length is out of bounds. An
    // 8-byte line {"a":1} with its LF, padded to 12, gets four blanks after the brace.
    if (line.size() < bytes) line.insert(1, bytes - line.size(), ' ');
    return line;
}

}  // namespace

// One SQL-MCP connection: what the drive has said and holds back.
struct SqlConnection : std::enable_shared_from_this<SqlConnection> {
    // `wake` takes its executor from the member `socket`, not from the moved-from parameter; this
    // relies on `socket` being declared first.
    explicit SqlConnection(Socket s) : socket(std::move(s)), wake(socket.get_executor()) {}
    Socket socket;
    // Used as a signal and not as a clock: `write_out` waits on it without a time limit, and
    // cancelling it wakes the writer.
    asio::steady_timer wake;
    std::deque<std::string> out;
    // Replies kept back by the "late" fault until `release` queues them.
    std::vector<std::string> held;
    // Asks the writer to close once `out` is empty, so lines queued earlier still reach the
    // broker.
    bool close_after = false;
    // Set when reading has ended; it makes the writer finish in the same way as `close_after`.
    bool done = false;
    // Until this is set, a line is taken as the hello, whatever type it states.
    bool greeted = false;
    bool opened = false;
    // Requests are still counted but get no answer.
    bool silent = false;
    // The id announced in the greeting and repeated in later lines of this connection.
    std::string owner;
    std::string mode = "normal";
    bool pending_changes = false;
    struct Run {
        std::string runId;
        std::int64_t seq = 0;
    };
    // The one statement left running, which only a "SLOW" text creates. A cancel request has to
    // match both its id and its sequence number.
    std::optional<Run> run;

    // If the writer is in the middle of a write, the cancel wakes nobody, but the writer looks at
    // `out` again before it waits, so no line is left behind. Call it on the io thread only.
    void send(std::string line) {
        out.push_back(std::move(line));
        wake.cancel();
    }
};

struct StandInDrive::State {
    // Declared first and so destroyed last, after the listeners that were made with its executor.
    asio::io_context io;
    std::unique_ptr<platform::local_pipe::PipeListener> sql;
    std::unique_ptr<platform::local_pipe::PipeListener> command;
    DriveOptions options;
    std::uint32_t pid = 0;
    // Needed because tests read `counts` and `last` from their own threads while the io thread
    // updates them.
    mutable std::mutex counts_lock;
    std::map<std::string, std::size_t> counts;
    std::map<std::string, bj::value> last;
    // Weak, so that this list does not keep a finished connection and its socket alive.
    std::vector<std::weak_ptr<SqlConnection>> connections;
    // Both pointers lead to members of the `StandInDrive`, which stay valid because its destructor
    // joins the thread first.
    std::atomic<std::size_t>* accepted = nullptr;
    std::atomic<std::size_t>* open = nullptr;

    // Compares the whole name, so one drive shows one fault; only "open-versions=" carries a value
    // and is matched by prefix elsewhere.
    bool fault(std::string_view name) const { return options.fault == name; }

    void count(const std::string& type, const bj::value& request) {
        std::lock_guard lock(counts_lock);
        ++counts[type];
        last[type] = request;
    }

    // Leaves the object open: the caller adds its own members, the closing brace and the LF.
    std::string identity_head(const SqlConnection& c) const {
        return "{\"version\":1,\"zizirUr\":\"" + options.zizirUr + "\",\"instanceId\":\"" + options.instanceId +
               "\",\"ownerId\":\"" + c.owner + "\"";
    }

    bj::object transaction(const SqlConnection& c) const {
        return bj::object{{"mode", c.mode}, {"pendingChanges", c.pending_changes}};
    }

    // A reply of the drive, with the faults that concern replies after the
    // open one.
    void reply(SqlConnection& c, std::string_view type, std::int64_t seq, bj::object result, bool open_reply = false) {
        // The open reply is exempt, so the session is set up properly and the fault first shows on
        // a later request.
        bool faulty = !open_reply;
        std::string version = "1", seq_text = std::to_string(seq), owner = c.owner, type_text(type);
        // Falls back to another letter if the real owner happens to be all F, so the owner sent is
        // always a wrong one.
        if (faulty && fault("reply-owner")) owner = std::string(32, 'F') == owner ? std::string(32, 'E') : std::string(32, 'F');
        // For request 3 these send 1003, then "3" as a string, then a number one above the signed
        // 32-bit maximum.
        if (faulty && fault("reply-seq")) seq_text = std::to_string(seq + 1000);
        if (faulty && fault("reply-seq-text")) seq_text = "\"" + std::to_string(seq) + "\"";
        if (faulty && fault("reply-seq-wide")) seq_text = "2147483648";
        // The line is put together as text for cases like this one: the spelling 1.0 must reach
        // the broker exactly.
        if (faulty && fault("reply-version-fraction")) version = "1.0";
        if (faulty && fault("reply-ok-text")) result["ok"] = "true";
        if (faulty && fault("reply-no-ok")) result.erase("ok");
        if (faulty && fault("reply-type")) type_text = "other";
        std::string line = "{\"version\":" + version + ",\"zizirUr\":\"" + options.zizirUr + "\",\"instanceId\":\"" +
                           options.instanceId + "\",\"ownerId\":\"" + owner + "\",\"seq\":" + seq_text +
                           ",\"type\":\"" + type_text + "\",\"result\":" + bj::serialize(result) + "}\n";
        // One byte over the advertised limit, counting the LF.
        if (faulty && fault("reply-too-long")) line = padded(std::move(line), options.maxMessageBytes + 1);
        if (faulty && fault("late")) {
            c.held.push_back(std::move(line));
            return;
        }
        c.send(std::move(line));
    }

    // The run id comes from the request and may hold characters that need escaping, so it is
    // serialized; `event` is inserted as it is and must need no escaping.
    void run_event(SqlConnection& c, const std::string& run_id, std::int64_t run_seq, std::string_view event) {
        c.send(identity_head(c) + ",\"type\":\"runEvent\",\"runId\":" + bj::serialize(bj::value(run_id)) +
               ",\"runSeq\":" + std::to_string(run_seq) + ",\"event\":\"" + std::string(event) + "\"}\n");
    }

    // A finished run returns one row with one cell that repeats the SQL text, so a test can see
    // which statement was answered. A cancelled run has a code in place of results. The revision
    // follows the sequence number: request 7 gives "r7".
    bj::object run_result(const SqlConnection& c, const std::string& text, std::int64_t seq, bool cancelled) {
        bj::object context{{"contextId", "C1"}, {"contextRevision", "r" + std::to_string(seq)}};
        if (fault("context-invalid")) context["contextId"] = "";
        bj::object out{{"ok", !cancelled}, {"context", std::move(context)}, {"transaction", transaction(c)}};
        if (cancelled) {
            out["code"] = "cancelled";
        } else {
            out["results"] = bj::array{bj::object{
                {"columns", bj::array{bj::object{{"name", "TEXT"}, {"type", "VARCHAR"}}}},
                // An array in an array spelled as a value: clang reads
                // `array{array{...}}` as a copy of the inner one.
                {"rows", bj::array{bj::value(bj::array{bj::value(text)})}},
                {"limits", bj::object{{"maxRows", 1000}, {"truncated", false}}}}};
        }
        return out;
    }

    // Accepts a hello only with integer version 1, this drive's two ids and an idle timeout from 1
    // to 1440; otherwise the connection closes without an answer. A line that was not JSON arrives
    // as null and takes the same way out.
    void greet(SqlConnection& c, const bj::value& hello) {
        const auto* o = hello.if_object();
        const auto* v = o ? o->if_contains("version") : nullptr;
        const auto* minutes = o ? o->if_contains("idleTimeoutMinutes") : nullptr;
        if (o == nullptr || !v || !v->is_int64() || v->get_int64() != 1 || text_of(*o, "zizirUr") != options.zizirUr ||
            text_of(*o, "instanceId") != options.instanceId || !minutes || !minutes->is_int64() ||
            minutes->get_int64() < 1 || minutes->get_int64() > 1440) {
            c.close_after = true;
            c.wake.cancel();
            return;
        }
        auto id = platform::local_pipe::random_id();
        c.owner = id ? *id : std::string(32, '0');
        // Set before the greeting faults, so whatever the broker sends next is counted under its
        // own type and not as another hello.
        c.greeted = true;
        if (fault("greeting-silent")) {
            c.silent = true;
            return;
        }
        if (fault("greeting-close")) {
            c.close_after = true;
            c.wake.cancel();
            return;
        }
        // The line is complete but the JSON value in it is not, which tests parsing and not
        // framing.
        if (fault("greeting-not-json")) {
            c.send("{\"version\":1,\n");
            return;
        }
        std::string version = "1", zz = options.zizirUr, ok = "true", access = "mcp", owner = c.owner;
        if (fault("greeting-version-fraction")) version = "1.0";
        if (fault("greeting-zizirur")) zz = "0000FFFF";
        if (fault("greeting-ok-text")) ok = "\"true\"";
        if (fault("greeting-ok-false")) ok = "false";
        if (fault("greeting-access")) access = "editor";
        // The cast matters: `std::tolower` is undefined for a negative `char`.
        if (fault("greeting-owner-lower"))
            for (auto& ch : owner) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (fault("greeting-owner-short")) owner.pop_back();
        // The timeout always differs from the requested one: 30 is answered with 45, and anything
        // else with 30. A test can thus tell whether the broker uses its own figure or the
        // drive's.
        std::string line = "{\"version\":" + version + ",\"zizirUr\":\"" + zz + "\",\"instanceId\":\"" +
                           options.instanceId + "\",\"ownerId\":\"" + owner + "\",\"type\":\"hello\",\"ok\":" + ok +
                           ",\"access\":\"" + access + "\",\"idleTimeoutMinutes\":" +
                           std::to_string(minutes->get_int64() == 30 ? 45 : 30) + "}\n";
        if (fault("greeting-too-long")) line = padded(std::move(line), options.maxMessageBytes + 1);
        c.send(std::move(line));
    }

    void open_session(SqlConnection& c, const bj::object& request, std::int64_t seq) {
        // Returns before `opened` and `mode` are touched, so the session stays unopened.
        if (fault("open-silent")) return;
        c.mode = text_of(request, "mode") == "manual" ? "manual" : "normal";
        bj::object ack{{"ok", true},
                       {"execution", !fault("open-not-executing")},
                       {"contextId", fault("open-long-context") ? std::string(257, 'c') : std::string("C1")},
                       {"contextRevision", "r1"},
                       {"naming", "sql"},
                       {"transaction", transaction(c)},
                       {"executionVersions", bj::array{1, 2, 3, 4, 5}}};
        // The prefix is 14 characters long and the rest is read as JSON: "open-versions=[1,2]"
        // advertises [1,2]. Text that does not parse puts null in the reply.
        if (options.fault.starts_with("open-versions=")) {
            boost::system::error_code ec;
            ack["executionVersions"] = bj::parse(options.fault.substr(14), ec);
        }
        if (request.contains("valueProfile")) ack["valueProfile"] = 5;
        reply(c, "open", seq, std::move(ack), true);
        // Read by `serve_sql` after this request is handled, so "stop-reading" lets the open
        // request through first.
        c.opened = true;
    }

    // What some faults send in place of the answer to the first request
    // after the open one; false when the request is to be answered.
    bool instead_of_answer(SqlConnection& c, std::int64_t seq) {
        if (fault("run-event-unsolicited")) {
            // No run has this id, while the sequence number is that of the real request.
            run_event(c, "nobody", seq, "queryActive");
            return true;
        }
        // The three faults differ only in `cleanupVerified`: true, false or left out. All of them
        // then close the connection, after the line has been written.
        if (fault("connection-state") || fault("connection-state-unverified") || fault("connection-state-no-flag")) {
            std::string line = identity_head(c) + ",\"type\":\"connectionState\",\"state\":\"disconnected\"";
            if (!fault("connection-state-no-flag"))
                line += std::string(",\"cleanupVerified\":") + (fault("connection-state") ? "true" : "false");
            c.send(line + "}\n");
            c.close_after = true;
            c.wake.cancel();
            return true;
        }
        return false;
    }

    void run_sql(SqlConnection& c, const bj::object& request, std::int64_t seq) {
        const auto* snapshot = request.if_contains("snapshot");
        std::string text, run_id;
        // The SQL is in `snapshot.text` and the run id in `snapshot.stamp.requestId`; if either is
        // missing, its text stays empty and the run goes on.
        if (snapshot && snapshot->is_object()) {
            text = text_of(snapshot->as_object(), "text");
            if (const auto* stamp = snapshot->as_object().if_contains("stamp"); stamp && stamp->is_object())
                run_id = text_of(stamp->as_object(), "requestId");
        }
        // Only the beginning of the text is compared, with case: in manual mode "UPDATE T" and
        // even "select 1" count as changes, "SELECT 1" does not.
        if (c.mode == "manual" && !text.starts_with("SELECT") && !text.starts_with("SLOW")) c.pending_changes = true;
        // Reports an event and no result, leaving the run open until a matching cancel. The faults
        // change the sequence number or the kind of event.
        if (text.starts_with("SLOW")) {
            c.run = SqlConnection::Run{run_id, seq};
            if (fault("run-event-other-seq")) {
                run_event(c, run_id, seq + 1, "queryActive");
            } else if (fault("run-event-parameters")) {
                run_event(c, run_id, seq, "parametersRequired");
            } else {
                run_event(c, run_id, seq, "queryActive");
            }
            return;
        }
        // Comes after the "SLOW" branch, so these two faults affect ordinary statements only.
        if (fault("run-silent")) return;
        if (fault("run-drops")) {
            c.close_after = true;
            c.wake.cancel();
            return;
        }
        reply(c, "run", seq, run_result(c, text, seq, false));
    }

    void handle(SqlConnection& c, const std::string& line) {
        boost::system::error_code ec;
        bj::value request = bj::parse(line, ec);
        // A line that is not JSON goes on as null, so it is still counted: as "hello" before the
        // greeting and as "invalid" after it.
        if (ec) request = nullptr;
        if (!c.greeted) {
            count("hello", request);
            greet(c, request);
            return;
        }
        const auto* o = request.if_object();
        const std::string type = o ? text_of(*o, "type") : std::string();
        // Counted before the test for silence, so that tests can see requests that never get an
        // answer.
        count(type.empty() ? "invalid" : type, request);
        if (c.silent || o == nullptr) return;
        const auto* seq_value = o->if_contains("seq");
        // A missing or non-integer sequence number is treated as 0, and the reply carries that 0.
        const std::int64_t seq = seq_value && seq_value->is_int64() ? seq_value->get_int64() : 0;
        // Tested before `instead_of_answer`, so those faults cannot spoil the opening of the
        // session.
        if (type == "open") {
            open_session(c, *o, seq);
        } else if (instead_of_answer(c, seq)) {
            return;
        } else if (type == "run") {
            run_sql(c, *o, seq);
        } else if (type == "cancel") {
            if (fault("cancel-silent")) return;
            const auto* run_seq = o->if_contains("runSeq");
            if (c.run && text_of(*o, "runId") == c.run->runId && run_seq && run_seq->is_int64() &&
                run_seq->get_int64() == c.run->seq) {
                // Copied because `reset` destroys the original while its sequence number is still
                // needed below.
                const auto run = *c.run;
                c.run.reset();
                // Two replies go out: the cancel's own, then the one the run still owed. A cancel
                // numbered 5 for run 4 gives a line with seq 5, then one with seq 4.
                reply(c, "cancel", seq, bj::object{{"ok", true}});
                reply(c, "run", run.seq, run_result(c, "", run.seq, true));
            } else {
                reply(c, "cancel", seq, bj::object{{"ok", false}, {"code", "notRunning"}});
            }
        } else if (type == "commit" || type == "rollback") {
            // Commit and rollback have the same effect here, in either mode: the pending mark goes
            // and the new state is reported.
            c.pending_changes = false;
            reply(c, type, seq, bj::object{{"ok", true}, {"transaction", transaction(c)}});
        } else if (type == "transaction_state") {
            reply(c, type, seq, bj::object{{"ok", true}, {"transaction", transaction(c)}});
        } else if (type == "close") {
            if (fault("close-silent")) return;
            const bool verified = !fault("close-unverified");
            reply(c, "close", seq,
                  bj::object{{"ok", verified}, {"cleanup", bj::object{{"verified", verified}, {"session", "ended"}}}});
            // The answer has been queued, but the connection is left open for the broker to deal
            // with.
            if (fault("close-lingers")) return;
            c.close_after = true;
            c.wake.cancel();
        }
    }

    // The real id is that of the test process; the fault reports process 1 in its place.
    std::string description_pid() const {
        return std::to_string(fault("another-pid") ? 1u : pid);
    }

    // Returns one complete line, or an empty text when the request gets no answer. It is
    // independent of any SQL connection.
    std::string command_reply(const bj::value& request) {
        const auto* o = request.if_object();
        if (o == nullptr) return {};
        const std::string type = text_of(*o, "type");
        // The prefix keeps these counts apart from SQL requests: a test asks for "command pipe
        // getSqlInfo".
        count("command pipe " + type, request);
        const std::string id = fault("command-wrong-id") ? "another" : text_of(*o, "id");
        const std::string head = "{\"version\":1,\"zizirUr\":\"" + options.zizirUr + "\",\"id\":" +
                                 bj::serialize(bj::value(id)) + ",";
        const std::string suffix = options.zizirUr + "." + options.instanceId;
        if (type == "getSqlInfo") {
            bj::array profiles;
            for (const auto p : options.valueProfiles) profiles.emplace_back(p);
            std::string mcp = "{\"version\":1,\"allowed\":" + std::string(options.mcpAllowed ? "true" : "false");
            // Escaped once for C++ and once for JSON, so the decoded name equals `sql_pipe()`. The
            // member is present only when access is allowed.
            if (options.mcpAllowed) mcp += ",\"pipe\":\"\\\\\\\\.\\\\pipe\\\\VODUZO.SqlMcp." + suffix + "\"";
            mcp += "}";
            // Two pipes are named in this answer, but the constructor listens only on the one
            // inside `mcp`.
            std::string line = head + "\"type\":\"sqlInfoResult\",\"ok\":true,\"sql\":{\"version\":1,\"zizirUr\":\"" +
                               options.zizirUr + "\",\"instanceId\":\"" + options.instanceId +
                               "\",\"pipe\":\"\\\\\\\\.\\\\pipe\\\\VODUZO.Sql." + suffix + "\",\"processId\":" +
                               description_pid() + ",\"maxMessageBytes\":" + std::to_string(options.maxMessageBytes) +
                               ",\"valueProfiles\":" + bj::serialize(profiles) + ",\"mcp\":" + mcp +
                               ",\"access\":\"editor\"}}\n";
            // One byte more than `MAX_JSON_TEXT_BYTES` of the strict reader.
            if (fault("info-too-long")) line = padded(std::move(line), 8'388'609);
            return line;
        }
        if (type == "getCommandInfo") {
            std::string line = head + "\"type\":\"commandInfoResult\",\"ok\":true,\"commands\":{\"version\":1,"
                                      "\"zizirUr\":\"" +
                               options.zizirUr + "\",\"instanceId\":\"" + options.instanceId + "\",\"processId\":" +
                               description_pid() + ",\"allowed\":" + (options.commandsAllowed ? "true" : "false") +
                               ",\"pipe\":\"\\\\\\\\.\\\\pipe\\\\VODUZO.Command." + options.zizirUr + "\"}}\n";
            if (fault("command-info-too-long")) line = padded(std::move(line), 65'537);
            return line;
        }
        // Runs nothing: the command comes back with the output "ran " and its own text, so a test
        // can check that it arrived unchanged.
        if (type == "mcpCapture") {
            const std::string command = text_of(*o, "command");
            return head + "\"type\":\"captureResult\",\"instanceId\":\"" + options.instanceId + "\",\"command\":" +
                   bj::serialize(bj::value(command)) +
                   ",\"returnCode\":0,\"ok\":true,\"outcomeKnown\":true,\"output\":" +
                   bj::serialize(bj::value("ran " + command)) + ",\"messages\":[],\"warnings\":[]}\n";
        }
        return {};
    }
};

namespace {

// The only writer of its connection, so lines never mix. Holding the shared pointer keeps the
// socket alive while a write or wait is pending.
asio::awaitable<void> write_out(std::shared_ptr<SqlConnection> c) {
    for (;;) {
        while (!c->out.empty()) {
            // Moved into a local because the buffer must live until the write ends, while `send`
            // may change the queue meanwhile.
            const std::string line = std::move(c->out.front());
            c->out.pop_front();
            boost::system::error_code ec;
            co_await asio::async_write(c->socket, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
        }
        // Reached only with an empty queue, which is what lets a last reply out before closing.
        // Closing the socket also ends a read still pending in `serve_sql`.
        if (c->close_after || c->done) {
            boost::system::error_code ignored;
            c->socket.shutdown(Socket::shutdown_both, ignored);
            c->socket.close(ignored);
            co_return;
        }
        // Sleeps until somebody cancels the timer. Nothing suspends between the checks above and
        // the wait, so a signal cannot fall in between; the resulting error code is expected and
        // ignored.
        c->wake.expires_at(asio::steady_timer::time_point::max());
        boost::system::error_code ec;
        co_await c->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

asio::awaitable<void> serve_sql(std::shared_ptr<SqlConnection> c, StandInDrive::State* state) {
    // `accepted` only grows, while `open` drops again at the end. The early returns below skip
    // that, so a connection held open by a fault stays counted.
    ++*state->accepted;
    ++*state->open;
    asio::co_spawn(state->io, write_out(c), asio::detached);
    // The size is a limit: a longer line without an LF makes the read fail and ends the loop.
    asio::streambuf buffer(16 * 1024 * 1024);
    for (;;) {
        boost::system::error_code ec;
        const std::size_t n =
            co_await asio::async_read_until(c->socket, buffer, '\n', asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        // `n` includes the LF, which is cut off. The buffer may already hold part of the next
        // line, so just `n` bytes are consumed.
        std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n - 1);
        buffer.consume(n);
        state->handle(*c, line);
        if (c->close_after) break;
        // Reads no more (the broker's writes back up in the socket) but
        // keeps the connection open.
        if (state->fault("stop-reading") && c->opened) co_return;
    }
    // Keeps the connection open after the broker has ended its side.
    if (state->fault("close-lingers") && !c->close_after) co_return;
    // Lets the writer send what is queued and then close; without the cancel it would go on
    // sleeping.
    c->done = true;
    c->wake.cancel();
    --*state->open;
}

// Serves one request per connection; the socket closes when the coroutine ends. A read error, text
// that is not JSON or a request of unknown type closes it without an answer.
asio::awaitable<void> serve_command(Socket socket, StandInDrive::State* state) {
    asio::streambuf buffer(1024 * 1024);
    boost::system::error_code ec;
    const std::size_t n =
        co_await asio::async_read_until(socket, buffer, '\n', asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n - 1);
    boost::system::error_code parse_error;
    const bj::value request = bj::parse(line, parse_error);
    const std::string answer = parse_error ? std::string() : state->command_reply(request);
    if (!answer.empty())
        co_await asio::async_write(socket, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
}

// Runs until `accept` fails, and then takes no further clients.
asio::awaitable<void> accept_sql(StandInDrive::State* state) {
    for (;;) {
        auto client = co_await state->sql->accept();
        if (!client) co_return;
        auto connection = std::make_shared<SqlConnection>(std::move(*client));
        // Registered before the pointer is moved into the coroutine on the next line, so that
        // `release` can find the connection.
        state->connections.push_back(connection);
        asio::co_spawn(state->io, serve_sql(std::move(connection), state), asio::detached);
    }
}

asio::awaitable<void> accept_commands(StandInDrive::State* state) {
    for (;;) {
        auto client = co_await state->command->accept();
        if (!client) co_return;
        asio::co_spawn(state->io, serve_command(std::move(*client), state), asio::detached);
    }
}

}  // namespace

// Binds both pipes before the thread starts, so a client can connect as soon as the constructor
// returns. A bind failure throws before the mount table is touched and before there is a thread to
// join.
StandInDrive::StandInDrive(std::string socket_directory, DriveOptions options, std::string mount_table,
                           std::string mount_point)
    : options_(std::move(options)), mount_table_(std::move(mount_table)), state_(std::make_shared<State>()) {
    state_->options = options_;
    state_->pid = static_cast<std::uint32_t>(::getpid());
    state_->accepted = &accepted_;
    state_->open = &open_;
    auto sql = platform::local_pipe::PipeListener::bind_in(state_->io.get_executor(), socket_directory, sql_pipe());
    auto command =
        platform::local_pipe::PipeListener::bind_in(state_->io.get_executor(), socket_directory, command_pipe());
    if (!sql) throw std::runtime_error("stand-in drive: " + sql.error()->display());
    if (!command) throw std::runtime_error("stand-in drive: " + command.error()->display());
    state_->sql = std::move(*sql);
    state_->command = std::move(*command);
    if (!mount_table_.empty()) {
        // The id is read as hexadecimal, "0000FFFF" being 65535; text that does not start as a
        // hexadecimal number throws. This happens only when a table file is given.
        const auto id = static_cast<std::uint32_t>(std::stoul(options_.zizirUr, nullptr, 16));
        // Laid out like a line of /proc/self/mountinfo, with the file system type and source after
        // the dash. The exact text is kept so that the destructor can find it again.
        table_line_ = "40 22 0:45 / " + mount_point + " rw,nosuid - fuse.voduzo " +
                      windows_shell_common::library_copy::drive_source_name(id, options_.label) +
                      " rw,user_id=" + std::to_string(::geteuid()) + "\n";
        std::lock_guard lock(table_lock());
        // The temporary stream is flushed and closed at the end of this statement, while the lock
        // is still held.
        std::ofstream(mount_table_, std::ios::app) << table_line_;
    }
    // Spawned before `run`, which would return at once if it found no work.
    asio::co_spawn(state_->io, accept_sql(state_.get()), asio::detached);
    asio::co_spawn(state_->io, accept_commands(state_.get()), asio::detached);
    thread_ = std::thread([state = state_.get()] { state->io.run(); });
}

// Closes the listeners on the io thread, which uses them, and then stops the loop without waiting
// for open connections. The join has to come before any member is destroyed, since the thread
// works through plain pointers to them.
StandInDrive::~StandInDrive() {
    asio::post(state_->io, [state = state_.get()] {
        state->sql->close();
        state->command->close();
        state->io.stop();
    });
    thread_.join();
    if (!table_line_.empty()) {
        std::lock_guard lock(table_lock());
        std::ifstream in(mount_table_);
        std::ostringstream kept;
        // Reads the whole file before it is truncated, and keeps every line except those equal to
        // this drive's own.
        for (std::string l; std::getline(in, l);)
            if (l + "\n" != table_line_) kept << l << '\n';
        in.close();
        std::ofstream(mount_table_, std::ios::trunc) << kept.str();
    }
}

// Used for binding; `command_reply` builds the same name separately, so a change here must be made
// there too.
std::string StandInDrive::sql_pipe() const {
    return "\\\\.\\pipe\\VODUZO.SqlMcp." + options_.zizirUr + "." + options_.instanceId;
}

std::string StandInDrive::command_pipe() const { return "\\\\.\\pipe\\VODUZO.Command." + options_.zizirUr; }

// A type that was never received gives 0, not an error.
std::size_t StandInDrive::requests(const std::string& type) const {
    std::lock_guard lock(state_->counts_lock);
    const auto found = state_->counts.find(type);
    return found == state_->counts.end() ? 0 : found->second;
}

std::optional<bj::value> StandInDrive::last_request(const std::string& type) const {
    std::lock_guard lock(state_->counts_lock);
    const auto found = state_->last.find(type);
    if (found == state_->last.end()) return std::nullopt;
    // Copied while the lock is held, so the caller's value does not change when another request
    // arrives.
    return found->second;
}

// Returns at once; the held lines are queued later on the io thread, in their original order. The
// fault stays in force, so replies made afterwards are held until the next call.
void StandInDrive::release() {
    asio::post(state_->io, [state = state_.get()] {
        for (auto& weak : state->connections) {
            if (auto c = weak.lock()) {
                for (auto& line : c->held) c->send(std::move(line));
                c->held.clear();
            }
        }
    });
}

}  // namespace mount_sql_testing
