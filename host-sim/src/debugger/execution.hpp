#pragma once
// A program running in a job of the model: its call stack of activations,
// each a procedure at a statement with its variables. The debug session
// that holds the job runs it statement by statement and stops it where a
// step ends, a breakpoint holds, a message is raised or a pause comes;
// statements that take time (run n ms) hand the wait back to the session.

#include "host-sim/src/debugger/model.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace hostsim::debugger {

struct Activation {
    std::shared_ptr<const Program> program;
    const Module* module = nullptr;
    const Procedure* procedure = nullptr;
    std::size_t pc = 0;  // the statement that runs next
    // Storage of each variable of the procedure; a parameter shares its
    // caller's argument (passed by reference).
    std::vector<std::shared_ptr<wire::Bytes>> variables;
    std::map<std::size_t, std::uint32_t> loops;  // loop statement -> jumps taken
    std::uint32_t invocation = 0;                // numbered per job, for identity

    const Statement& statement() const { return procedure->statements[pc]; }
    std::uint32_t line() const { return procedure->statements[pc].line; }
    const View& view() const { return module->views[procedure->view]; }
};

// A variable (or a part of one) found by its path.
struct Place {
    const VariableDecl* decl = nullptr;
    std::shared_ptr<wire::Bytes> storage;
    std::size_t offset = 0;  // of the part within the variable's bytes
    std::string path;        // normalised: NAME, DS.FIELD, ARR(3)

    wire::ByteView bytes() const { return wire::ByteView(*storage).subspan(offset, decl->size()); }
};

enum class RunMode { Continue, StepInto, StepOver, StepOut };

struct RunOutcome {
    enum class Kind { Stopped, Exception, Ended, Waiting, Yield } kind = Kind::Yield;
    std::uint32_t reason = 0;  // Stopped: step (0x4) or breakpoint (0x2)
    std::uint32_t wait_ms = 0;
    std::string message_id;
    std::string message_text;
};

class Execution {
public:
    // A fresh run of the program's entry procedure, before its first
    // statement, with the entry parameters bound to its parameter variables.
    static std::expected<std::shared_ptr<Execution>, std::string> start(const Model& model,
                                                                       std::shared_ptr<const Program> program,
                                                                       std::uint32_t ccsid,
                                                                       const std::vector<wire::Bytes>& parameters);

    const std::vector<Activation>& stack() const { return stack_; }
    std::vector<Activation>& stack() { return stack_; }
    bool ended() const { return stack_.empty(); }
    bool before_first() const { return before_first_; }
    // The program ended on a raised message nobody handled.
    bool failed() const { return failed_; }
    std::uint32_t ccsid() const { return ccsid_; }

    // Starts running from the current stop: `mode` picks where the step ends.
    void begin(RunMode mode);
    // Runs until a stop; `breakpoint` is asked before each statement whether
    // a breakpoint stops it there. At most `budget` statements run before the
    // answer is Yield (the session then reads its frames and calls again).
    // `stoppable` tells whether a step may end in an activation (programs
    // the session does not debug are stepped over).
    RunOutcome run(const std::function<bool(const Activation&)>& breakpoint,
                   const std::function<bool(const Activation&)>& stoppable, std::size_t budget);
    // The run stops where it stands (a pause): the next run executes the
    // statement at the current position first.
    void halt() { executed_since_stop_ = false; }
    // Ends the run at once (the job ends): stack emptied.
    void terminate() {
        stack_.clear();
        unhandled_ = false;
        publish_where();
    }
    // Where the program stood when its last run returned ("LIB/PGM PROC line
    // 3", its innermost call); none once it has ended. Any thread: the
    // host's control requests report it while the session's thread may be
    // running the program, which changes the stack itself.
    std::optional<std::string> where() const;

    // A variable of an activation by its path (RPG NAME, DS.FIELD, ARR(3),
    // CL &NAME, C member and index paths ds.f, arr[2]).
    std::optional<Place> find(const Activation& a, std::string_view path) const;

private:
    std::expected<void, std::string> push(std::shared_ptr<const Program> program, const Module* module,
                                          const Procedure* procedure,
                                          const std::vector<std::shared_ptr<wire::Bytes>>& arguments);
    // Executes the statement at the top's pc; answers an outcome when the
    // statement itself stops the run (a raise, a wait, the end).
    std::optional<RunOutcome> execute();
    void returned();
    RunOutcome run_statements(const std::function<bool(const Activation&)>& breakpoint,
                              const std::function<bool(const Activation&)>& stoppable, std::size_t budget);
    // Copies the top of the stack into where_ (run by the thread that runs
    // the program, once a run returns).
    void publish_where();

    const Model* model_ = nullptr;
    std::vector<Activation> stack_;
    std::uint32_t ccsid_ = 37;
    std::uint32_t invocations_ = 0;
    bool before_first_ = true;
    // A step started at this depth (StepOver/StepOut) and has run a statement.
    std::size_t step_depth_ = 0;
    RunMode step_mode_ = RunMode::Continue;
    bool executed_since_stop_ = false;
    // The run stopped on a raised message: resuming ends the program.
    bool unhandled_ = false;
    bool failed_ = false;
    mutable std::mutex where_mutex_;
    std::optional<std::string> where_;  // under where_mutex_
};

}  // namespace hostsim::debugger
