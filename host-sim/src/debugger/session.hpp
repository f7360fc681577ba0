#pragma once
// One debug session of the debug server: the requests it reads, the rules
// of their order (a start request once, inspections after it, control
// after the configuration release), the target it starts or attaches to,
// and the events it answers with. Everything runs on the connection's own
// thread; the frame reader, the writer and the program runner are
// coroutines of that thread sharing the session.

#include "host-sim/src/debugger/debug_server.hpp"
#include "host-sim/src/debugger/events.hpp"
#include "host-sim/src/debugger/execution.hpp"
#include "host-sim/src/debugger/world.hpp"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

namespace hostsim::debugger {

namespace request {
inline constexpr std::uint32_t kStart = 501;
inline constexpr std::uint32_t kEndDebug = 502;
inline constexpr std::uint32_t kViews = 503;
inline constexpr std::uint32_t kSourcePage = 505;
inline constexpr std::uint32_t kBreakpoint = 506;
inline constexpr std::uint32_t kStep = 507;
inline constexpr std::uint32_t kContinue = 509;
inline constexpr std::uint32_t kLocals = 511;
inline constexpr std::uint32_t kStack = 512;
inline constexpr std::uint32_t kThreads = 513;
inline constexpr std::uint32_t kMonitor = 514;
inline constexpr std::uint32_t kChange = 515;
inline constexpr std::uint32_t kWindow = 516;
inline constexpr std::uint32_t kPause = 518;
inline constexpr std::uint32_t kTerminate = 520;
inline constexpr std::uint32_t kHeartbeat = 541;
}  // namespace request

// A payload a client may send at most.
inline constexpr std::uint32_t kMaxRequestPayload = 1048576;

struct Breakpoint {
    std::string condition;
    std::uint64_t hits = 0;
};

class DebugSession : public std::enable_shared_from_this<DebugSession> {
public:
    DebugSession(Host& host, net::Connection& conn, DebugLink link);
    boost::asio::awaitable<void> serve();

    // Hits of the breakpoints of this session, for the control endpoint.
    boost::json::object breakpoint_report() const;

private:
    // Frames.
    boost::asio::awaitable<void> read_frames();
    void dispatch(std::uint32_t kind, wire::ByteView payload);
    void violation(std::uint32_t kind, std::string reason);
    // A payload writer for an event of `kind`, with the knobs that change
    // how its fields are written.
    PayloadWriter event_writer(std::uint32_t kind);
    // Frames an event and queues it, as the knobs of its kind shape it.
    void emit(std::uint32_t kind, PayloadWriter w);
    void queue(wire::Bytes frame, bool close_after = false);
    // The same for a frame no reply cut keeps back.
    void queue_now(wire::Bytes frame, bool close_after);
    // Sends a frame given as its header and payload (or holds it, see hold).
    void send(wire::ByteView header, wire::Bytes payload);
    // Whether the next request has arrived whole behind the one being read.
    bool next_frame_buffered() const;
    // Keeps a frame for release_held while requests read together are
    // dispatched; false when it must go its usual way.
    bool hold(wire::ByteView first, wire::ByteView second);
    void release_held();
    void queue_later(wire::Bytes frame, std::uint32_t ms);
    void queue_when_released(wire::Bytes frame, std::string point);
    boost::asio::awaitable<void> drain();
    void heartbeat(wire::ByteView payload);
    // Cuts the connection the way a fault asks: what is queued and held
    // goes out first, then `last` (a part of an answer, or nothing), then
    // the connection closes; no request is served after it.
    void cut_connection(wire::Bytes last = {});
    // Takes a reply cut ("close", "truncate") set for the request at
    // `point`: the request is served, its answer kept back and then cut.
    bool take_reply_cut(std::string_view point, bool run);
    void finish_reply_cut();

    // The target.
    void start(wire::ByteView payload);
    void launch(const std::string& library, const std::string& program, std::uint32_t kind,
                const std::string& arguments, const std::string& library_list);
    void attach(const std::string& library, const std::string& program, std::uint32_t kind, const std::string& job);
    void refuse_start(const std::string& library, const std::string& program, std::uint32_t kind,
                      const std::string& job, const std::string& id, const std::string& text);
    void send_started(StartedEvent e);
    void send_startup_halt();
    void end_debug(wire::ByteView payload);
    void views(wire::ByteView payload);
    void send_views(const Program& p, std::uint32_t number);
    void control(std::uint32_t kind, wire::ByteView payload);
    void terminate(wire::ByteView payload);
    void stack(wire::ByteView payload);
    void threads(wire::ByteView payload);
    std::vector<StackRow> stack_rows() const;
    std::vector<ThreadRow> thread_rows() const;
    // Writes the stop's stack and threads receipts (see stop_answers_).
    void keep_stop_answers();
    void send_kept(std::uint32_t kind, wire::Bytes& kept);

    // Inspections.
    void source_page(wire::ByteView payload);
    void breakpoint(wire::ByteView payload);
    void locals(wire::ByteView payload);
    void monitor(wire::ByteView payload);
    void change(wire::ByteView payload);
    void window(wire::ByteView payload);

    // Running.
    void run_program();
    boost::asio::awaitable<void> continue_program(RunOutcome outcome);
    void report(const RunOutcome& outcome);
    // Starts the runner unless it is already there.
    void wake_runner();
    void resume(RunMode mode);
    void stopped(std::uint32_t reason, const std::optional<EventMessage>& message);
    void program_ended(bool failed);
    bool breakpoint_holds(const Activation& a);
    bool stoppable(const Activation& a) const;

    // Where a frame is shown: the view the client uses for its module.
    const View& shown_view(const Activation& a) const;
    const View* view_by_id(const std::string& id, const Program** program = nullptr, const Module** module = nullptr) const;
    // The activation of a frame named by its view and line, innermost first.
    const Activation* frame(const std::string& view, std::uint32_t line) const;
    std::string object_path(const Program& p) const;
    bool cl_program(const Program& p) const;
    bool c_program(const Program& p) const;
    // A variable as the debug server shows it, with its evaluation name.
    NodeRow node_of(const Activation& a, const Place& place, const std::string& shown_name,
                    const std::string& expression) const;
    // The same with the frame's view id (`descriptor`) looked up once for many nodes.
    NodeRow node_of(const Activation& a, const std::string& descriptor, const Place& place,
                    const std::string& shown_name, const std::string& expression) const;
    EventMessage message(const std::string& id, const std::string& text, std::uint32_t severity = 40,
                         std::uint32_t type = 15) const;

    Host& host_;
    net::Connection& conn_;
    boost::asio::any_io_executor conn_executor_;
    DebugLink link_;
    World& world_;

    // The target and the session's phase.
    std::shared_ptr<DebugJob> job_;
    std::shared_ptr<Execution> exec_;
    std::shared_ptr<const Program> target_;
    bool start_seen_ = false;
    bool attached_ = false;      // the target is a job that ran before the session
    bool released_ = false;      // configuration released (first continue or entry step)
    bool debug_ended_ = false;   // ENDDBG received
    bool target_ended_ = false;  // the launched target ended or was terminated
    // The programs whose views went out, by their model entry (the model is
    // fixed and names each program once).
    std::unordered_set<const Program*> announced_programs_;
    std::map<std::string, std::map<std::uint32_t, Breakpoint>> breakpoints_;  // view id -> line
    std::map<const Module*, std::string> preferred_view_;  // module -> view id
    std::uint32_t locals_receipts_ = 0;
    bool started_withheld_ = false;  // a knob kept the Started receipt (and the halt) back
    // The stack and threads receipts of the last stop, written when it was
    // reported (none while any knob is set, whose receipts are written when
    // asked for) and sent, each once, when the debugger asks for them; a
    // resume or the program's end drops them.
    struct StopAnswers {
        wire::Bytes stack;
        wire::Bytes threads;
    };
    std::optional<StopAnswers> stop_answers_;

    // The runner.
    bool running_ = false;
    bool pause_requested_ = false;
    bool waiting_ = false;
    std::size_t step_depth_ = 0;
    bool runner_active_ = false;  // a runner is on its way or running
    boost::asio::cancellation_signal wait_cancel_;

    // The writer.
    std::deque<std::pair<wire::Bytes, bool>> out_;
    bool writing_ = false;
    // Frames kept while requests that arrived together are dispatched; only
    // ever filled while nothing is being written.
    bool holding_ = false;
    wire::Bytes held_;
    // Woken when the writer ends, for a session that ends while a write is on its way.
    std::unique_ptr<boost::asio::steady_timer> written_;
    bool closed_ = false;
    // The answer of a request whose reply a fault cuts: what it sends is
    // kept here, then `bytes` of it (all but nothing for "close"; negative:
    // half) go out before the connection closes. A step's or continue's
    // answer is the run's stop or end.
    struct ReplyCut {
        std::int64_t bytes = 0;
        bool run = false;
        wire::Bytes kept;
    };
    std::optional<ReplyCut> reply_cut_;
    // A fault cut the connection: nothing more is served or sent.
    bool cutting_ = false;
    // The payload of the request being read.
    wire::Bytes request_payload_;
    // The storage of an event sent in full, for the next event's writer.
    wire::Bytes spare_payload_;
};

// The breakpoints of every live session, by session number.
boost::json::object debug_breakpoints_report();
// The breakpoints each ended session held when its connection went.
boost::json::object ended_breakpoints_report();

}  // namespace hostsim::debugger
