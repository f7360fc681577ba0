// The remote-command server (0xE008): seed exchange and start-server
// authentication, then one server job per connection that runs CL commands
// and calls programs until the end-job request or a disconnect.

#include "host-sim/src/auth/substitute.hpp"
#include "host-sim/src/cl/allocation_wait.hpp"
#include "host-sim/src/cl/job_resources.hpp"
#include "host-sim/src/cl/registry.hpp"
#include "host-sim/src/control/request_counts.hpp"
#include "host-sim/src/faults/faults.hpp"
#include "host-sim/src/faults/member_knobs.hpp"
#include "host-sim/src/net/host.hpp"
#include "host-sim/src/programs/registry.hpp"
#include "host-sim/src/rmtcmd/messages.hpp"
#include "host-sim/src/rmtcmd/rle.hpp"
#include "host-sim/src/sql/unit_of_work.hpp"
#include "host-sim/src/wire/ccsid.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace hostsim::rmtcmd {
namespace asio = boost::asio;
namespace {

constexpr std::string_view kServer = "command";
constexpr std::uint16_t kExchangeSeeds = 0x7001;
constexpr std::uint16_t kStartServer = 0x7002;
constexpr std::uint16_t kExchangeAttributes = 0x1001;
constexpr std::uint16_t kRunCommand = 0x1002;
constexpr std::uint16_t kCallProgram = 0x1003;
constexpr std::uint16_t kEndJob = 0x1004;
// The farewell every host server takes, as the sign-on server does: no
// reply; the job ends, then the connection.
constexpr std::uint16_t kEndServerJob = 0x7006;

// Return codes of the command server's 16-bit replies.
constexpr std::uint16_t kRcRequestDataError = 0x0002;
constexpr std::uint16_t kRcCommandFailed = 0x0400;
constexpr std::uint16_t kRcProgramFailed = 0x0500;
constexpr std::uint16_t kRcProgramNotFound = 0x0501;

const faults::FaultRegistrar fail_command_fault{
    {"fail-command",
     "remote command: the CL command named by `request` (e.g. RMVLNK) fails with CPF9898 without running"}};
const faults::FaultRegistrar job_lost_fault{
    {"job-lost",
     "command: the job ends as a run-command request arrives (every one, or the CL command named by request): the "
     "command does not run and the connection closes without a reply"}};


constexpr std::uint32_t kServerVersion = 0x00070500;
constexpr std::size_t kMaxParameters = 65535;
// Receivers of one call together; each is allocated at its full length.
constexpr std::uint64_t kMaxReceiverTotal = 64ull * 1024 * 1024;

struct Session {
    std::optional<auth::Seed> client_seed;
    std::optional<auth::Seed> server_seed;
    std::shared_ptr<state::Job> job;
    // The last command never ends: nothing more is answered on the connection.
    bool hanging = false;
    // The name of the last command run (empty when it did not parse).
    std::string last_command;
};

// The reply points of commands inside a unit of work under commitment
// control: "runsql-in-unit" for a RUNSQL that leaves the job's unit of work
// open with changes, "commit" for COMMIT (after it ran: a lost reply).
std::optional<std::string_view> unit_of_work_point(const Session& s) {
    if (s.last_command == "COMMIT") return "commit";
    if (s.last_command == "RUNSQL" && s.job && sql::unit_of_work_pending(s.job->number)) return "runsql-in-unit";
    return std::nullopt;
}


std::uint16_t fault_rc16(Host& host, std::string_view point, std::uint16_t rc) {
    if (auto f = host.faults.take(kServer, point, "return-code"))
        return static_cast<std::uint16_t>(f->value.value_or(1));
    return rc;
}

wire::Bytes seeds_reply(Host& host, const wire::Request& req, Session& s) {
    std::uint32_t rc = 0;
    auto seed = wire::Reader(req.templ()).bytes(0, 8);
    if (!seed) {
        rc = rc::kRequestDataError;
    } else {
        auth::Seed cs{};
        std::copy(seed->begin(), seed->end(), cs.begin());
        s.client_seed = cs;
        s.server_seed = host.new_seed();
    }
    if (auto f = host.faults.take(kServer, "exchange-seeds", "return-code"))
        rc = static_cast<std::uint32_t>(f->value.value_or(1));
    wire::ReplyBuilder b(wire::kServerCommand, 0xF001, &req.header);
    // Header byte 5 carries the server attributes: the password level.
    std::uint8_t level = static_cast<std::uint8_t>(host.config.password_level);
    if (auto f = host.faults.take(kServer, "exchange-seeds", "password-level"))
        level = static_cast<std::uint8_t>(f->value.value_or(4));
    b.set_header_id(level);
    b.templ().u32(rc);
    if (s.server_seed) b.templ().bytes(*s.server_seed);
    else b.templ().u64(0);
    return b.finish();
}

std::uint32_t start_server(Host& host, const wire::Request& req, Session& s) {
    if (!s.client_seed || !s.server_seed) return rc::kRequestNotValid;
    if (req.header.template_length < 2) return rc::kRequestDataError;
    std::uint8_t encryption = req.frame[wire::kHeaderSize];
    auto items = wire::parse_items(req.frame, wire::kHeaderSize + req.header.template_length);
    if (!items) return rc::kRequestDataError;
    std::optional<wire::ByteView> substitute;
    std::optional<std::string> user;
    for (const auto& item : *items) {
        if (item.cp == 0x1105) substitute = item.data;
        if (item.cp == 0x1104 && item.data.size() == 10) user = wire::name_from_field(item.data, 37);
    }
    if (!substitute || !user || user->empty()) return rc::kRequestDataError;
    int level = host.config.password_level;
    bool des = level <= 1;
    if ((des && (encryption != 1 || substitute->size() != 8)) ||
        (!des && (encryption != 3 || substitute->size() != 20))) {
        return rc::kPasswordIncorrect;
    }
    auto check = host.users.check(*user, level, *s.client_seed, *s.server_seed, *substitute);
    // Seeds serve one authentication only.
    s.server_seed.reset();
    if (check.return_code != 0) return check.return_code;
    const auto* u = host.users.find(*user);
    auto state_lock = host.state->lock();
    auto job = host.jobs.start(*user);
    job->ccsid = u && u->job_ccsid ? *u->job_ccsid : host.config.job_ccsid;
    job->system_library_list = host.config.system_library_list;
    job->current_library = u ? u->current_library : std::string();
    job->library_list.push_back("QTEMP");
    if (u) {
        for (const auto& l : u->library_list) {
            if (host.state->library_exists(l)) job->library_list.push_back(l);
        }
    }
    host.state->create_library(job->qtemp_key(), "Job temporary library");
    s.job = std::move(job);
    spdlog::info("command: job {} started for {}", s.job->qualified_name(), *user);
    return 0;
}

wire::Bytes start_reply(Host& host, const wire::Request& req, Session& s, std::uint32_t rc) {
    if (auto f = host.faults.take(kServer, "start-server", "return-code"))
        rc = static_cast<std::uint32_t>(f->value.value_or(1));
    wire::ReplyBuilder b(wire::kServerCommand, 0xF002, &req.header);
    b.templ().u32(rc);
    b.end_template();
    if (rc == 0 && s.job) {
        if (!host.faults.take(kServer, "start-server", "omit-job-name")) {
            wire::Writer w;
            w.u32(37);
            auto name = wire::encode(s.job->qualified_name(), 37);
            w.bytes(name ? *name : wire::Bytes{});
            b.item(0x111F, w.buffer());
        }
        b.item(0x1104, auth::user_id_field(s.job->user));
    }
    return b.finish();
}

wire::Bytes attributes_reply(Host& host, const wire::Request& req, Session& s) {
    std::uint16_t rc = 0;
    if (req.header.template_length < 14) rc = kRcRequestDataError;
    rc = fault_rc16(host, "exchange-attributes", rc);
    std::uint16_t level = host.config.command_datastream_level;
    if (auto f = host.faults.take(kServer, "exchange-attributes", "datastream-level"))
        level = static_cast<std::uint16_t>(f->value.value_or(0));
    wire::ReplyBuilder b(wire::kServerCommand, 0x8001, &req.header);
    b.templ().u16(rc);
    b.templ().u32(s.job->ccsid);
    b.templ().bytes(wire::encode("2924", 37).value_or(wire::Bytes(4, 0xF0)));
    b.templ().u32(kServerVersion);
    b.templ().u16(level);
    return b.finish();
}

wire::Bytes messages_reply(Host& host, const wire::Request& req, std::uint16_t reply_id, std::uint16_t rc,
                           const std::vector<HostMessage>& messages, std::uint8_t option, std::uint32_t ccsid,
                           std::string_view point) {
    auto cp = message_code_point(option);
    if (auto f = host.faults.take(kServer, point, "message-code-point"))
        cp = static_cast<std::uint16_t>(f->value.value_or(0x1108));
    wire::ReplyBuilder b(wire::kServerCommand, reply_id, &req.header);
    b.templ().u16(rc);
    b.templ().u16(static_cast<std::uint16_t>(messages.size()));
    b.end_template();
    for (const auto& m : messages) {
        auto item = message_item(m, cp, ccsid);
        if (cp != message_code_point(option)) {
            item[4] = static_cast<std::uint8_t>(cp >> 8);
            item[5] = static_cast<std::uint8_t>(cp);
        }
        b.templ().bytes(item);
    }
    return b.finish();
}

// The command text of a run-command request, in its CCSID (0: the job's).
std::optional<std::string> command_text(const wire::Request& req, const Session& s) {
    std::optional<std::string> text;
    auto items = wire::parse_items(req.frame, wire::kHeaderSize + req.header.template_length);
    if (!items) return text;
    for (const auto& item : *items) {
        if (item.cp != 0x1104 || item.data.size() < 4) continue;
        std::uint32_t ccsid = *wire::Reader(item.data).u32(0);
        if (ccsid == 0) ccsid = s.job->ccsid;
        auto decoded = wire::decode(item.data.subspan(4), ccsid);
        if (decoded) text = std::move(*decoded);
    }
    return text;
}

// The name of the CL command in a command text, for the faults that name a
// command (running the command parses the text again).
std::optional<std::string> command_name(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto parsed = cl::parse(*text);
    if (!parsed) return std::nullopt;
    return std::move(parsed->name);
}

// Whether a job-lost knob takes this run-command request: for every command,
// or for the CL command it names.
bool job_lost(Host& host, const std::optional<std::string>& name) {
    if (host.faults.take(kServer, "run-command", "job-lost")) return true;
    return name && host.faults.take(kServer, *name, "job-lost").has_value();
}

// Runs the command `text` of a run-command request (none when it could not
// be decoded); `name` is its CL command's name when the text parses.
asio::awaitable<wire::Bytes> run_command(Host& host, const wire::Request& req, Session& s, net::Connection& conn,
                                         const std::optional<std::string>& text, std::optional<std::string> name) {
    std::uint8_t option = req.header.template_length >= 1 ? req.frame[wire::kHeaderSize] : 0;
    std::uint16_t rc = 0;
    std::vector<HostMessage> messages;
    if (!text) {
        rc = kRcRequestDataError;
        messages.push_back(escape("CPF0001", "Error found on command request."));
    } else {
        spdlog::debug("command: job {} runs: {}", s.job->number, *text);
        // A fail-command fault names a CL command that then fails without
        // running, as when the host refuses it (an object in use, say).
        if (name && host.faults.take(kServer, *name, "fail-command")) {
            spdlog::info("command: job {}: {} fails by a fault", s.job->number, *name);
            messages.push_back(escape("CPF9898", fmt::format("Command {} ended in error.", *name)));
            rc = kRcCommandFailed;
        } else {
            // A command waiting for another job's lock ends when this connection does.
            std::function<bool()> peer_gone = [&conn] { return conn.peer_gone(); };
            auto running = cl::run_command_waiting(host, *s.job, *text, std::move(peer_gone));
            auto outcome = co_await std::move(running);
            messages = std::move(outcome.messages);
            if (!outcome.ok) rc = kRcCommandFailed;
            s.hanging = outcome.hang;
        }
    }
    rc = fault_rc16(host, "run-command", rc);
    // A return-code fault may name the command to hit only its runs.
    s.last_command.clear();
    if (name) {
        rc = fault_rc16(host, *name, rc);
        s.last_command = std::move(*name);
    }
    co_return messages_reply(host, req, 0x8002, rc, messages, option, s.job->ccsid, "run-command");
}

// Output compression as configured: auto when it saves bytes.
bool compress(const Host& host, std::size_t raw, std::size_t packed) {
    if (host.config.rle == "always") return true;
    if (host.config.rle == "never") return false;
    return packed < raw;
}

wire::Bytes call_program(Host& host, const wire::Request& req, Session& s) {
    auto fail = [&](std::uint16_t rc, std::vector<HostMessage> messages, std::uint8_t option) {
        rc = fault_rc16(host, "call-program", rc);
        return messages_reply(host, req, 0x8003, rc, messages, option, s.job->ccsid, "call-program");
    };
    auto t = req.templ();
    if (t.size() < 23) return fail(kRcRequestDataError, {escape("CPF0001", "Error found on program call request.")}, 0);
    auto program = wire::name_from_field(t.subspan(0, 10), 37);
    auto library = wire::name_from_field(t.subspan(10, 10), 37);
    std::uint8_t option = t[20];
    std::size_t count = (std::size_t{t[21]} << 8) | t[22];
    auto items = wire::parse_items(req.frame, wire::kHeaderSize + req.header.template_length);
    std::vector<programs::Parameter> params;
    bool malformed = !items || items->size() != count || count > kMaxParameters;
    std::uint64_t total = 0;
    if (!malformed) {
        for (const auto& item : *items) {
            wire::Reader r(item.data);
            auto max_length = r.u32(0);
            auto usage = r.u16(4);
            if (item.cp != 0x1103 || !max_length || !usage || *max_length > wire::kMaxFrame ||
                item.data.size() - 6 > *max_length ||
                (*usage != programs::kInput && *usage != programs::kOutput && *usage != programs::kInOut)) {
                malformed = true;
                break;
            }
            total += *max_length;
            if (total > kMaxReceiverTotal) {
                malformed = true;
                break;
            }
            programs::Parameter p;
            p.max_length = *max_length;
            p.usage = *usage;
            p.data.assign(item.data.begin() + 6, item.data.end());
            p.data.resize(p.max_length, 0);
            params.push_back(std::move(p));
        }
    }
    if (malformed)
        return fail(kRcRequestDataError, {escape("CPF0001", "Error found on program call request.")}, option);

    const programs::ProgramDef* def = nullptr;
    if (library.empty() || library == "*LIBL") {
        for (const auto& lib : s.job->search_order()) {
            if ((def = programs::find_program(lib, program))) break;
        }
    } else {
        def = programs::find_program(library, program);
    }
    if (!def) {
        auto lib = library.empty() ? std::string("*LIBL") : library;
        return fail(kRcProgramNotFound,
                    {escape("CPF9811", fmt::format("Program {} in library {} not found.", program, lib))}, option);
    }
    if (params.size() < def->min_params || params.size() > def->max_params) {
        return fail(
            kRcProgramFailed,
            {escape("CPD0172", fmt::format("Parameters passed on CALL do not match those required by {}.", program))},
            option);
    }
    programs::ProgramCall call(host, *s.job, params);
    spdlog::debug("command: job {} calls {}/{}", s.job->number, def->library, def->name);
    bool ran = false;
    {
        auto state_lock = host.state->lock();
        ran = def->run(call);
    }
    if (!ran) return fail(kRcProgramFailed, std::move(call.messages), option);

    // Every output and in/out parameter, in request order; each compressed
    // when that is configured, else without its trailing zeros (the client
    // refills them).
    struct Output {
        const programs::Parameter* parameter;
        wire::Bytes packed;
        bool compressed = false;
        std::size_t size = 0;  // of the data on the wire
    };
    std::vector<Output> outputs;
    std::size_t reply_size = wire::kHeaderSize + 4;
    for (const auto& p : params) {
        if (p.usage == programs::kInput) continue;
        Output o{&p, {}, false, p.data.size()};
        while (o.size > 0 && p.data[o.size - 1] == 0) --o.size;
        if (host.config.rle != "never") {
            o.packed = rle_compress(p.data);
            o.compressed = compress(host, o.size, o.packed.size());
            if (o.compressed) o.size = o.packed.size();
        }
        reply_size += 12 + o.size;
        outputs.push_back(std::move(o));
    }
    if (reply_size > wire::kMaxFrame) {
        return fail(kRcProgramFailed,
                    {escape("CPF0001", "Output parameters exceed the largest datastream the server sends.")}, option);
    }
    std::uint16_t rc = fault_rc16(host, "call-program", 0);
    wire::ReplyBuilder b(wire::kServerCommand, 0x8003, &req.header);
    b.reserve(reply_size);
    b.templ().u16(rc);
    b.templ().u16(static_cast<std::uint16_t>(outputs.size()));
    b.end_template();
    for (const auto& o : outputs) {
        const auto& p = *o.parameter;
        bool inout = p.usage == programs::kInOut;
        b.item_header(0x1103, 6 + o.size);
        auto& w = b.templ();
        w.u32(p.max_length);
        w.u16(o.compressed ? (inout ? 23 : 22) : (inout ? 13 : 12));
        w.bytes(o.compressed ? wire::ByteView(o.packed) : wire::ByteView(p.data).first(o.size));
    }
    return b.finish();
}

void end_job(Host& host, Session& s) {
    if (!s.job) return;
    spdlog::info("command: job {} ended", s.job->qualified_name());
    auto state_lock = host.state->lock();
    cl::end_job_resources(host, *s.job);
    host.state->delete_library(s.job->qtemp_key());
    host.jobs.end(s.job->number);
    s.job.reset();
}

asio::awaitable<void> serve_connection(Host& host, net::Connection& conn, Session& session) {
    for (;;) {
        if (session.job) conn.admit();
        auto req = co_await conn.next_request(wire::kServerCommand, "command",
                                              session.job ? wire::kMaxFrame : wire::kMaxHandshakeFrame);
        if (!req) co_return;
        auto id = req->header.request_id;
        wire::Bytes reply;
        std::string_view point;
        std::string_view counted;  // the reply point the request is counted under, when not `point`
        std::string program;
        if (session.job && (id == kRunCommand || id == kCallProgram || id == kExchangeAttributes)) {
            const std::string_view arriving = id == kRunCommand    ? "run-command"
                                              : id == kCallProgram ? "call-program"
                                                                   : "exchange-attributes";
            if (host.faults.cuts(kServer, arriving, req->frame.size())) {
                // Only a part of the request arrived: it never runs, and the
                // job goes with its connection (its unit of work undone).
                control::count_request(kServer, arriving);
                spdlog::info("command: job {}: connection cut by a fault while a {} request arrived",
                             session.job->number, arriving);
                end_job(host, session);
                conn.close();
                co_return;
            }
        }
        if (session.job && (id == kRunCommand || id == kCallProgram))
            faults::fire_scheduled_changes(*host.state, kServer, id == kRunCommand ? "run-command" : "call-program");
        if (id == kExchangeSeeds && !session.job) {
            point = "exchange-seeds";
            reply = seeds_reply(host, *req, session);
        } else if (id == kStartServer && !session.job) {
            point = "start-server";
            auto rc = start_server(host, *req, session);
            if (req->header.template_length >= 2 && req->frame[21] == 0 && rc == 0) continue;  // no reply wanted
            reply = start_reply(host, *req, session, rc);
        } else if (session.job && id == kExchangeAttributes) {
            point = "exchange-attributes";
            reply = attributes_reply(host, *req, session);
        } else if (session.job && id == kRunCommand) {
            point = "run-command";
            const auto text = command_text(*req, session);
            auto name = command_name(text);
            if (name) control::count_command(*name);
            if (job_lost(host, name)) {
                // The command arrived; its job is gone before it ran.
                control::count_request(kServer, point);
                spdlog::info("command: job {} lost by a fault before its command ran", session.job->number);
                end_job(host, session);
                conn.close();
                co_return;
            }
            reply = co_await run_command(host, *req, session, conn, text, std::move(name));
            if (session.hanging) {
                // Named apart from the co_await (g++ 12 destroys an aggregate
                // temporary there twice).
                faults::Delivery hang{.hang = true};
                co_await conn.deliver(std::move(hang));
                co_return;
            }
            if (auto unit = unit_of_work_point(session); unit && host.faults.shapes(kServer, *unit)) point = *unit;
            // Reply faults may name a CL command to hit only its runs: the
            // command has run when its reply is lost.
            else if (!session.last_command.empty() && host.faults.shapes(kServer, session.last_command))
                point = session.last_command;
            counted = "run-command";
        } else if (session.job && id == kCallProgram) {
            point = "call-program";
            reply = call_program(host, *req, session);
            // Reply faults may name the called program to hit only its calls.
            if (const auto t = req->templ(); t.size() >= 10) {
                program = wire::name_from_field(t.subspan(0, 10), 37);
                control::count_program_call(program);
                if (host.faults.shapes(kServer, program)) point = program;
            }
        } else if ((session.job && id == kEndJob) || id == kEndServerJob) {
            spdlog::info("command: {} ends its job", conn.peer());
            end_job(host, session);
            conn.close();
            co_return;
        } else {
            spdlog::info("command: dropping {}: request {:04X} not valid {}", conn.peer(), id,
                         session.job ? "in a job" : "before authentication");
            conn.close();
            co_return;
        }
        control::count_request(kServer, !counted.empty()   ? counted
                                         : program.empty() ? point
                                                           : std::string_view("call-program"));
        if (auto wait = host.faults.delay(kServer, point)) {
            asio::steady_timer timer(co_await asio::this_coro::executor, *wait);
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        auto delivery = host.faults.shape(kServer, point, std::move(reply), 24);
        // A connection the host closes ends its job first: by the time the
        // client sees the connection go, the job's uncommitted work is undone
        // and its locks are released.
        if (delivery.close || delivery.close_after) end_job(host, session);
        if (!co_await conn.deliver(std::move(delivery))) co_return;
    }
}

asio::awaitable<void> serve(Host& host, net::Connection& conn) {
    Session session;
    // A disconnect ends the job like the end-job request does; so does a
    // connection ended from outside (killConnections, the host stopping),
    // whose coroutine is destroyed without resuming.
    struct JobEnd {
        Host& host;
        Session& session;
        ~JobEnd() { end_job(host, session); }
    } job_end{host, session};
    co_await serve_connection(host, conn, session);
}

const ServerRegistrar registrar{ServerDef{"command", serve}};

}  // namespace
}  // namespace hostsim::rmtcmd
