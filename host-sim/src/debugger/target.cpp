// The target of a debug session: starting a program in a new job or
// attaching to a running one, its views, stack and thread, running and
// stopping it, ending it and ending the debug session.

#include "host-sim/src/cl/parser.hpp"
#include "host-sim/src/debugger/knobs.hpp"
#include "host-sim/src/debugger/parm.hpp"
#include "host-sim/src/debugger/session.hpp"
#include "host-sim/src/net/host.hpp"
#include "host-sim/src/wire/ccsid.hpp"

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace hostsim::debugger {
namespace {

// Room for a stop's stack or threads receipt (a few hundred bytes).
constexpr std::size_t kAnswerRoom = 512;

// Start requests carry six text slots after the program.
constexpr std::size_t kStartSlots = 6;
// The second text slot holds either this word, for a launch, or the qualified name of the job to
// attach to.
constexpr std::string_view kSubmit = "*SUBMIT";
// Data versions above this one carry an empty text in the views request.
constexpr double kViewsTextVersion = 7.20001;

// One to ten characters, upper case only. A special value such as *LIBL fails on its asterisk, and
// an empty part of a job name fails as well.
bool name_like(std::string_view s) {
    if (s.empty() || s.size() > 10) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#' || c == '$' || c == '@' || c == '_';
    });
}

}  // namespace

EventMessage DebugSession::message(const std::string& id, const std::string& text, std::uint32_t severity,
                                   std::uint32_t type) const {
    EventMessage m;
    m.id = id;
    m.replacement = text;
    m.severity = severity;
    m.type = type;
    // Before a target is set there is no execution to take the CCSID from, so messages of a
    // refused start carry 37, as do those of a job whose CCSID is not supported.
    m.ccsid = exec_ && wire::ccsid_supported(exec_->ccsid()) ? exec_->ccsid() : 37;
    return m;
}

std::string DebugSession::object_path(const Program& p) const {
    // Built by appends: every stop's context event names its program.
    const std::string_view type = p.service_program ? ".SRVPGM" : ".PGM";
    std::string path;
    // 10 is the length of "/QSYS.LIB/" and 5 that of ".LIB/". Library MYLIB and program PAY give
    // /QSYS.LIB/MYLIB.LIB/PAY.PGM.
    path.reserve(10 + p.library.size() + 5 + p.name.size() + type.size());
    path.append("/QSYS.LIB/").append(p.library).append(".LIB/").append(p.name).append(type);
    return path;
}

bool DebugSession::cl_program(const Program& p) const { return p.attribute == "CLP" || p.attribute == "CLLE"; }

bool DebugSession::c_program(const Program& p) const {
    return p.attribute == "CLE" || p.attribute == "C" || p.attribute == "CPPLE";
}

const View& DebugSession::shown_view(const Activation& a) const {
    // Asked for every frame of a stack and every node of a Locals receipt:
    // the key is only built when some module has a view chosen.
    if (preferred_view_.empty()) return a.view();
    if (auto it = preferred_view_.find(a.module); it != preferred_view_.end()) {
        for (const auto& v : a.module->views) {
            if (v.id == it->second && v.lines.size() >= a.line()) return v;
        }
    }
    return a.view();
}

// Searches the whole model and returns the first view with the id. The results point into the
// model, and `program` and `module` are left untouched when nothing is found.
const View* DebugSession::view_by_id(const std::string& id, const Program** program, const Module** module) const {
    for (const auto& p : world_.model().programs) {
        for (const auto& m : p->modules) {
            for (const auto& v : m.views) {
                if (v.id == id) {
                    if (program) *program = p.get();
                    if (module) *module = &m;
                    return &v;
                }
            }
        }
    }
    return nullptr;
}

// Compares with shown_view, the same choice the stack and stop events are written from, so a
// client can name a frame by what it was sent. In a recursion with equal lines the innermost frame
// wins. The result points into the execution's stack, so don't keep it across a run.
const Activation* DebugSession::frame(const std::string& view, std::uint32_t line) const {
    if (!exec_) return nullptr;
    const auto& stack = exec_->stack();
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        if (shown_view(*it).id == view && it->line() == line) return &*it;
    }
    return nullptr;
}

// resume records the depth a run starts at. From depth 3, a frame at depth 2 can stop the step
// even if its program's views never went out.
bool DebugSession::stoppable(const Activation& a) const {
    // A step ends in the programs the session debugs, or in a caller it
    // returns into; calls of other programs are stepped over.
    return announced_programs_.contains(a.program.get()) || exec_->stack().size() < step_depth_;
}

// Runs after the session has its job and execution, so the knobs change only what the client
// reads; the target stays as it is.
void DebugSession::send_started(StartedEvent e) {
    if (knob(host_, "started", "started-console-first")) {
        auto w = event_writer(event::kConsole);
        write_console(w, "Debug session is being started.", message("CPI1920", "", 0, 4));
        emit(event::kConsole, std::move(w));
    }
    if (knob(host_, "started", "started-none")) {
        // Makes send_startup_halt keep quiet too, so the client does not see a halt for a start it
        // got no receipt for.
        started_withheld_ = true;
        return;
    }
    if (knob(host_, "started", "started-not-affirmative")) e.affirmative = false;
    if (knob(host_, "started", "started-wrong-job")) e.job = "999999/QUSER/QZDFOTHER";
    if (auto v = knob(host_, "started", "started-refusal", 1)) {
        e.affirmative = false;
        e.message = message("CPF1999", "Errors occurred on command.", 40);
        // Value 2 refuses the start and names another job as well; other values keep the real job.
        if (*v == 2) e.job = "999999/QUSER/QZDFOTHER";
    }
    auto w = event_writer(event::kStarted);
    write_started(w, e);
    emit(event::kStarted, std::move(w));
}

// Callers use it before they set job_, exec_ and target_, so a refused start leaves the session
// without a target. The receipt is the ordinary Started event, marked not affirmative and with a
// message.
void DebugSession::refuse_start(const std::string& library, const std::string& program, std::uint32_t kind,
                                const std::string& job, const std::string& id, const std::string& text) {
    spdlog::info("debug server: session {}: start of {}/{} refused: {} {}", link_.session, library, program, id, text);
    StartedEvent e;
    e.library = library;
    e.program = program;
    e.kind = kind;
    e.job = job;
    e.affirmative = false;
    e.message = message(id, text);
    auto w = event_writer(event::kStarted);
    write_started(w, e);
    emit(event::kStarted, std::move(w));
}

// Needs target_, and follows send_started so that the receipt comes first. This halt names the
// program but no view.
void DebugSession::send_startup_halt() {
    if (started_withheld_) return;
    ContextEvent c;
    c.view.clear();
    c.line = 0xFFFFFFFF;
    c.mask = reason::kHalt;
    c.program_type = target_->kind();
    c.program = object_path(*target_);
    auto w = event_writer(event::kContext);
    write_context(w, c);
    emit(event::kContext, std::move(w));
}

void DebugSession::start(wire::ByteView payload) {
    RequestFields r(payload);
    const auto library = r.text();
    const auto program = r.text();
    const auto kind = r.u32();
    std::vector<std::string> slots;
    // All fields are read before any check, so a refusal can repeat the library, program and kind
    // as far as they were read. Slot 0 is the arguments, 1 the job or *SUBMIT, 5 the library list
    // command; 2 to 4 must be empty.
    for (std::size_t i = 0; i < kStartSlots; ++i) slots.push_back(r.text());
    const auto end = r.u32();
    if (!r.complete() || end != 0) {
        violation(request::kStart, "malformed start request" + (r.error().empty() ? std::string() : ": " + r.error()));
        refuse_start(library, program, kind, "", "CPF9898", "The start request is not valid.");
        return;
    }
    // Names that cannot exist get the same answer as an object that is not found. Only kinds 0 and
    // 1 pass.
    if (!name_like(library) || !name_like(program) || kind > 1) {
        refuse_start(library, program, kind, "", "CPF9801",
                     fmt::format("Object {} in library {} not found.", program, library));
        return;
    }
    // In both branches, text in the wrong slot is reported as a violation, but the start still
    // goes on.
    if (slots[1] == kSubmit) {
        if (!slots[2].empty() || !slots[3].empty() || !slots[4].empty()) {
            violation(request::kStart, "start request with text in the reserved slots");
        }
        launch(library, program, kind, slots[0], slots[5]);
    } else {
        if (!slots[0].empty() || !slots[2].empty() || !slots[3].empty() || !slots[4].empty() || !slots[5].empty()) {
            violation(request::kStart, "attach request with text beside the job");
        }
        attach(library, program, kind, slots[1]);
    }
}

// Every check comes before the job is added to the world, so a refusal leaves nothing to undo.
void DebugSession::launch(const std::string& library, const std::string& program, std::uint32_t kind,
                          const std::string& arguments, const std::string& library_list) {
    auto p = world_.model().find(library, program);
    // A service program cannot be called as the entry of a new job, so it is refused here; attach
    // does not make this check.
    if (!p || p->kind() != kind || p->service_program) {
        refuse_start(library, program, kind, "", "CPF9801",
                     fmt::format("Object {} in library {} not found.", program, library));
        return;
    }
    const auto* user = host_.users.find(link_.user);
    // The user's own job CCSID goes before the configured one, and the knob below goes before
    // both. The parameters are then built in the CCSID that remains.
    std::uint32_t ccsid = user && user->job_ccsid ? *user->job_ccsid : host_.config.job_ccsid;
    if (auto v = knob(host_, "started", "debug-job-ccsid", 65535)) ccsid = static_cast<std::uint32_t>(*v);
    auto parm_text = undouble_quotes(arguments);
    if (!parm_text) {
        refuse_start(library, program, kind, "", parm_text.error().id, parm_text.error().text);
        return;
    }
    auto params = entry_parameters(*parm_text, ccsid);
    if (!params) {
        refuse_start(library, program, kind, "", params.error().id, params.error().text);
        return;
    }
    // Each bound counts only when the model sets it. With a minimum of 1 and a maximum of 2, calls
    // with 0 or 3 parameters are refused.
    if ((p->min_parameters && params->size() < *p->min_parameters) ||
        (p->max_parameters && params->size() > *p->max_parameters)) {
        refuse_start(library, program, kind, "", "CPD0172",
                     fmt::format("Parameters passed on CALL do not match those required by {}.", program));
        return;
    }
    // The command only has to parse as a CHGLIBL here; its text is stored with the job. An empty
    // one means no command.
    if (!library_list.empty()) {
        auto cmd = cl::parse(library_list);
        if (!cmd || cmd->name != "CHGLIBL") {
            refuse_start(library, program, kind, "", "CPF2110", "Library list command not valid.");
            return;
        }
    }
    // Started before a job number is drawn, so a failed start uses up none.
    auto exec = Execution::start(world_.model(), p, ccsid, *params);
    if (!exec) {
        refuse_start(library, program, kind, "", "CPF9898", exec.error());
        return;
    }
    DebugJob job;
    // Always six digits, as attach demands of a job name: 42 becomes 000042, and 1000042 wraps
    // round to the same.
    job.number = fmt::format("{:06}", host_.jobs.next_number() % 1000000);
    job.user = link_.user;
    job.name = program;
    job.ccsid = ccsid;
    job.program = p;
    job.submitted = true;
    job.entry_parameters = *params;
    job.library_list_command = library_list;
    job.session = link_.session;
    job.execution = *exec;
    // The local job is moved from here on; job_ is the world's shared entry. That entry and exec_
    // refer to the same execution.
    job_ = world_.add_job(std::move(job));
    exec_ = *exec;
    target_ = p;
    // Counts the target as announced from the start, so steps can stop in it, and a stop there
    // does not send its views unasked.
    announced_programs_.insert(p.get());
    spdlog::info("debug server: session {}: {} submitted as job {}", link_.session, p->qualified(), job_->qualified());
    StartedEvent e;
    e.library = p->library;
    e.program = p->name;
    e.kind = p->kind();
    e.attribute = p->attribute;
    e.job = job_->qualified();
    e.ccsid = ccsid;
    e.parameters = static_cast<std::uint32_t>(params->size());
    send_started(std::move(e));
    send_startup_halt();
}

void DebugSession::attach(const std::string& library, const std::string& program, std::uint32_t kind,
                          const std::string& job_text) {
    auto parts = std::vector<std::string>{};
    std::size_t from = 0;
    for (;;) {
        auto slash = job_text.find('/', from);
        // At the last part `slash` is npos and the length runs far past the end, which substr cuts
        // to what is left. 000123/QUSER/JOB1 gives three parts; an empty text gives one empty part
        // and is refused below.
        parts.push_back(job_text.substr(from, slash - from));
        if (slash == std::string::npos) break;
        from = slash + 1;
    }
    if (parts.size() != 3 || parts[0].size() != 6 ||
        parts[0].find_first_not_of("0123456789") != std::string::npos || !name_like(parts[1]) ||
        !name_like(parts[2])) {
        refuse_start(library, program, kind, job_text, "CPF1343", fmt::format("Job {} not valid job type for function.", job_text));
        return;
    }
    auto p = world_.model().find(library, program);
    if (!p || p->kind() != kind) {
        refuse_start(library, program, kind, job_text, "CPF9801",
                     fmt::format("Object {} in library {} not found.", program, library));
        return;
    }
    auto job = world_.find_job(job_text);
    if (!job || !world_.job_active(job_text)) {
        refuse_start(library, program, kind, job_text, "CPF1321",
                     fmt::format("Job {} user {} job number {} not found.", parts[2], parts[1], parts[0]));
        return;
    }
    // Claims the job for this session, and fails when another one holds it. It comes after the
    // other checks because each failure from here on has to give the job back.
    if (!world_.bind(job_text, link_.session)) {
        refuse_start(library, program, kind, job_text, "CPF3936",
                     fmt::format("Job {} is being serviced or debugged by another job.", job_text));
        return;
    }
    std::shared_ptr<Execution> exec;
    {
        // The world's mutex guards the job's execution, so the pointer is copied under the lock
        // and used outside it.
        std::lock_guard lock(world_.mutex());
        exec = job->execution;
    }
    // What is started anew is the job's own program with its stored parameters, which need not be
    // the program named in the request.
    if (!exec || exec->ended()) {
        // The job calls its program anew: attaching finds it at the start.
        auto fresh = Execution::start(world_.model(), job->program, job->ccsid, job->entry_parameters);
        if (!fresh) {
            // Without this the job would stay bound to a session that never attached, and later
            // attaches would be refused with CPF3936.
            world_.unbind(job_text, link_.session);
            refuse_start(library, program, kind, job_text, "CPF9898", fresh.error());
            return;
        }
        exec = *fresh;
        // Taken only after Execution::start has returned, so the world is not locked while the
        // program is set up.
        std::lock_guard lock(world_.mutex());
        job->execution = exec;
    }
    job_ = job;
    exec_ = exec;
    target_ = p;
    // Changes the rules from here on: continue works without an entry step, terminate is a
    // violation, and the job stays in the world when its program ends.
    attached_ = true;
    announced_programs_.insert(p.get());
    spdlog::info("debug server: session {}: attached to {} for {}", link_.session, job_text, p->qualified());
    StartedEvent e;
    e.library = p->library;
    e.program = p->name;
    e.kind = p->kind();
    e.attribute = p->attribute;
    e.job = job_text;
    e.ccsid = job->ccsid;
    e.parameters = static_cast<std::uint32_t>(job->entry_parameters.size());
    send_started(std::move(e));
    send_startup_halt();
}

// Ends the debugging, not the job: a launched job is neither terminated nor taken out of the world
// here.
void DebugSession::end_debug(wire::ByteView payload) {
    if (!payload.empty()) {
        violation(request::kEndDebug, "end request with a payload");
        return;
    }
    running_ = false;
    pause_requested_ = false;
    // Wakes a runner that is in a wait. running_ is cleared first, so it finds the run already
    // called off.
    wait_cancel_.emit(boost::asio::cancellation_type::all);
    debug_ended_ = true;
    // Lets another session attach to the job. A session that never got a target has no job_ to
    // release.
    if (job_) world_.unbind(job_->qualified(), link_.session);
    auto w = event_writer(event::kEnded);
    write_ended(w, 1);
    emit(event::kEnded, std::move(w));
}

// `number` is 1 in the answer to a views request and 0 when a stop sends the views of a program
// unasked.
void DebugSession::send_views(const Program& p, std::uint32_t number) {
    ProgramRow row;
    row.program = p.name;
    row.library = p.library;
    row.kind = p.kind();
    // The view a program starts in is its main view, unless the model
    // names another.
    bool any_main = false;
    // Looks through all modules before any row is written, since one marked view anywhere turns
    // off the fallback for the whole program.
    for (const auto& m : p.modules) {
        for (const auto& v : m.views) any_main = any_main || v.has_main;
    }
    auto [entry_module, entry_proc] = p.entry();
    for (const auto& m : p.modules) {
        ModuleRow mr;
        mr.name = p.ile ? m.name : std::string();
        for (std::size_t i = 0; i < m.views.size(); ++i) {
            const auto& v = m.views[i];
            ViewRow vr;
            vr.id = v.id;
            vr.kind = static_cast<std::uint32_t>(v.kind);
            vr.lines = static_cast<std::uint32_t>(v.lines.size());
            // Without a marked view, the main one is the view the entry procedure uses in the
            // entry module: for index 1, that module's second view. The module is compared by
            // address, so `m` must stay a reference.
            vr.main = any_main ? v.has_main : (&m == entry_module && entry_proc && entry_proc->view == i);
            vr.text = v.text;
            vr.compiler = v.compiler;
            mr.views.push_back(std::move(vr));
        }
        row.modules.push_back(std::move(mr));
    }
    auto w = event_writer(event::kProgramViews);
    write_program_views(w, number, {row}, std::nullopt);
    emit(event::kProgramViews, std::move(w));
    // From now on steps may stop in this program, and later stops in it do not send the views
    // again.
    announced_programs_.insert(&p);
}

void DebugSession::views(wire::ByteView payload) {
    RequestFields r(payload);
    const auto number = r.u32();
    const auto library = r.text();
    const auto program = r.text();
    // From data version 7.20001 an empty text stands before the kind.
    const bool empty_text = link_.version < kViewsTextVersion || r.text().empty();
    // Fields are taken in order, so the kind is right only after the optional text. For older data
    // versions the short circuit above skips that read; otherwise it would swallow the kind.
    const auto kind = r.u32();
    const auto end = r.u32();
    if (!r.complete() || !empty_text || number != 1 || end != 0) {
        violation(request::kViews, "malformed views request");
        return;
    }
    auto p = world_.model().find(library, program);
    if (!p || p->kind() != kind) {
        auto w = event_writer(event::kProgramViews);
        // An unknown program is answered with an empty list and a message, under the number of the
        // request.
        write_program_views(w, number, {},
                            message("CPF9801", fmt::format("Object {} in library {} not found.", program, library)));
        emit(event::kProgramViews, std::move(w));
        return;
    }
    send_views(*p, number);
}

// Shared by continue and all steps, and used only while the program stands. The kept receipts go
// first, since they describe a stack that is about to change; the state is complete before the
// runner wakes.
void DebugSession::resume(RunMode mode) {
    stop_answers_.reset();
    exec_->begin(mode);
    // The depth stoppable compares with to notice a return into a caller.
    step_depth_ = exec_->stack().size();
    running_ = true;
    pause_requested_ = false;
    wake_runner();
}

// Needs an execution. The order of the checks carries the rules: nothing after the end, pause only
// while running, everything else only while stopped.
void DebugSession::control(std::uint32_t kind, wire::ByteView payload) {
    if (target_ended_ || exec_->ended()) {
        violation(kind, "control after the program ended");
        return;
    }
    if (kind == request::kPause) {
        if (!payload.empty()) {
            violation(kind, "pause with a payload");
            return;
        }
        if (!running_) {
            violation(kind, "pause while the program does not run");
            return;
        }
        // Only leaves a wish for the runner, which reports the stop itself. A runner in a wait
        // would not see the flag until the wait is over, so the wait is cancelled.
        pause_requested_ = true;
        if (waiting_) wait_cancel_.emit(boost::asio::cancellation_type::all);
        return;
    }
    if (running_) {
        violation(kind, "control while the program runs");
        return;
    }
    if (kind == request::kContinue) {
        if (!payload.empty()) {
            violation(kind, "continue with a payload");
            return;
        }
        // A launched program must first be released by a step into its entry; an attached one may
        // be released by continue itself.
        if (!released_ && !attached_) {
            violation(kind, "continue before the entry release of a launched program");
            return;
        }
        released_ = true;
        resume(RunMode::Continue);
        return;
    }
    RequestFields r(payload);
    const auto step = r.u32();
    const auto view = r.text();
    // 1 steps over, 3 steps into and 4 steps out.
    if (!r.complete() || (step != 1 && step != 3 && step != 4)) {
        violation(kind, "malformed step request");
        return;
    }
    // A step stops within its run, and the debugger asks for the stack and
    // threads of the stop at once: its next request is owed now.
    conn_.expect_request();
    if (!released_) {
        // The releasing step has one form: a launched target, step 3 and an empty view. On an
        // attached job a step before the first continue is refused.
        if (attached_ || step != 3 || !view.empty()) {
            violation(kind, "step before the configuration release");
            return;
        }
        released_ = true;
        resume(RunMode::StepInto);
        return;
    }
    if (step == 1) {
        if (!exec_->stack().empty() && !view.empty()) {
            const auto& top = exec_->stack().back();
            for (const auto& v : top.module->views) {
                // A step over also tells which view the client shows. It is remembered for the top
                // frame's module, where shown_view finds it; an id the module does not have
                // changes nothing.
                if (v.id == view) preferred_view_[top.module] = v.id;
            }
        }
        resume(RunMode::StepOver);
    } else {
        resume(step == 3 ? RunMode::StepInto : RunMode::StepOut);
    }
}

void DebugSession::stopped(std::uint32_t why, const std::optional<EventMessage>& msg) {
    running_ = false;
    pause_requested_ = false;
    // An ended program has no frame to show; its end is reported by program_ended.
    if (exec_->ended()) return;
    const auto& top = exec_->stack().back();
    // The views go out before the stop, because the stop names one of them by its id.
    if (!announced_programs_.contains(top.program.get())) send_views(*top.program, 0);
    ContextEvent c;
    c.view = shown_view(top).id;
    c.line = top.line();
    c.mask = why;
    c.program_type = top.program->kind();
    c.program = object_path(*top.program);
    if (top.program->ile) c.module = top.module->name;
    c.message = msg;
    auto w = event_writer(event::kContext);
    write_context(w, c);
    emit(event::kContext, std::move(w));
    // The debugger asks for the stop's stack and threads as soon as it has
    // read the stop: their receipts are written now, while it reads it, and
    // leave at once when asked for.
    keep_stop_answers();
    // Must stay last: the stop is the answer of a step or continue, so a cut set for it can only
    // be made once the stop has been emitted.
    if (reply_cut_ && reply_cut_->run) finish_reply_cut();
}

void DebugSession::program_ended(bool) {
    stop_answers_.reset();
    running_ = false;
    pause_requested_ = false;
    // The result is taken from the execution; the argument is not used.
    const bool failed = exec_->failed();
    if (!attached_) {
        target_ended_ = true;
        // Only a job this session launched leaves the world. A job attached to stays active, and
        // its completion is not marked as failed even if the program failed.
        world_.end_job(job_->qualified());
    }
    auto w = event_writer(event::kCompleted);
    write_completed(w, !attached_ && failed);
    emit(event::kCompleted, std::move(w));
    if (reply_cut_ && reply_cut_->run) finish_reply_cut();
}

void DebugSession::terminate(wire::ByteView payload) {
    if (!payload.empty()) {
        violation(request::kTerminate, "terminate with a payload");
        return;
    }
    if (attached_) {
        violation(request::kTerminate, "terminate of a job the session attached to");
        return;
    }
    running_ = false;
    pause_requested_ = false;
    stop_answers_.reset();
    // A runner in a wait is woken before the execution is ended under it; running_ is already
    // false by then.
    wait_cancel_.emit(boost::asio::cancellation_type::all);
    exec_->terminate();
    target_ended_ = true;
    world_.end_job(job_->qualified());
    auto w = event_writer(event::kCompleted);
    // A terminated program is always reported as failed, unlike one that ended by itself.
    write_completed(w, true);
    emit(event::kCompleted, std::move(w));
}

// Rows run from the innermost frame outwards, the reverse of the execution's stack. The extra room
// is for the frame a knob may double.
std::vector<StackRow> DebugSession::stack_rows() const {
    std::vector<StackRow> rows;
    const auto& stack = exec_->stack();
    rows.reserve(stack.size() + 1);
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        StackRow row;
        row.library = it->program->library;
        row.program = it->program->name;
        row.module = it->program->ile ? it->module->name : std::string();
        row.kind = it->program->kind();
        // View id and language come from the same view, so choosing another view changes both.
        const auto& v = shown_view(*it);
        row.view = v.id;
        row.procedure = it->procedure->name;
        row.line = it->line();
        row.language = v.compiler;
        rows.push_back(std::move(row));
    }
    return rows;
}

// The simulated job shows one thread, standing where the top frame stands, so the stack must not
// be empty. Room for two rows is kept for the knob that adds a second.
std::vector<ThreadRow> DebugSession::thread_rows() const {
    const auto& top = exec_->stack().back();
    ThreadRow row;
    row.identity = "0000000000000001";
    row.state = 1;
    row.library = top.program->library;
    row.program = top.program->name;
    row.module = top.program->ile ? top.module->name : std::string();
    row.kind = top.program->kind();
    row.view = shown_view(top).id;
    row.line = top.line();
    row.number = 1;
    std::vector<ThreadRow> rows;
    rows.reserve(2);
    rows.push_back(std::move(row));
    return rows;
}

void DebugSession::keep_stop_answers() {
    stop_answers_.reset();
    // With a fault set, the receipts are built on request, where the knobs can change them. The
    // stack check also protects thread_rows, which reads the top frame.
    if (!host_.faults.empty() || exec_->ended() || exec_->stack().empty()) return;
    StopAnswers kept;
    PayloadWriter s;
    s.reserve(kAnswerRoom);
    write_stack(s, stack_rows());
    kept.stack = s.take();
    PayloadWriter t;
    t.reserve(kAnswerRoom);
    write_threads(t, thread_rows());
    kept.threads = t.take();
    stop_answers_ = std::move(kept);
}

// A receipt kept from the stop, sent as it was written (and only once).
void DebugSession::send_kept(std::uint32_t kind, wire::Bytes& kept) {
    PayloadWriter w;
    w.buffer() = std::move(kept);
    // The empty buffer marks the receipt as sent; if the client asks again at the same stop, the
    // rows are written anew.
    kept = {};
    emit(kind, std::move(w));
}

void DebugSession::stack(wire::ByteView payload) {
    if (!payload.empty()) {
        violation(request::kStack, "stack request with a payload");
        return;
    }
    // The faults are looked at again because one may have been set since the stop; the kept
    // receipt would not show it.
    if (stop_answers_ && !stop_answers_->stack.empty() && host_.faults.empty()) {
        // Written when the stop was reported: nothing about the stack can
        // change before the program runs again.
        send_kept(event::kStack, stop_answers_->stack);
        return;
    }
    auto rows = stack_rows();
    if (auto n = host_.faults.empty() ? std::optional<std::int64_t>{}
                                      : knob(host_, std::to_string(event::kStack), "stack-frames", 2);
        n && !rows.empty()) {
        // 0 drops the innermost frame, any other value doubles it: frames A, B become B or A, A,
        // B.
        if (*n == 0) rows.erase(rows.begin());
        else rows.insert(rows.begin(), rows.front());
    }
    auto w = event_writer(event::kStack);
    write_stack(w, rows);
    emit(event::kStack, std::move(w));
}

void DebugSession::threads(wire::ByteView payload) {
    RequestFields r(payload);
    if (r.u32() != 2 || !r.complete()) {
        violation(request::kThreads, "threads request is not the word 2");
        return;
    }
    if (stop_answers_ && !stop_answers_->threads.empty() && host_.faults.empty()) {
        send_kept(event::kThreads, stop_answers_->threads);
        return;
    }
    auto rows = thread_rows();
    if (!host_.faults.empty()) {
        const auto point = std::to_string(event::kThreads);
        if (knob(host_, point, "threads-two")) {
            auto second = rows.front();
            second.identity = "0000000000000002";
            second.number = 2;
            rows.push_back(std::move(second));
        }
        // Applied after the second row was copied and given its own identity, so only the first
        // thread changes when both knobs are set.
        if (knob(host_, point, "thread-identity")) rows.front().identity = "00000000000000FF";
    }
    auto w = event_writer(event::kThreads);
    write_threads(w, rows);
    emit(event::kThreads, std::move(w));
}

}  // namespace hostsim::debugger
