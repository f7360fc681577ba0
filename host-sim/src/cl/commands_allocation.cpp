// Allocation and override commands: ALCOBJ, DLCOBJ, OVRDBF and DLTOVR.

#include "host-sim/src/cl/job_resources.hpp"
#include "host-sim/src/cl/objects.hpp"
#include "host-sim/src/cl/registry.hpp"
#include "host-sim/src/sql/data_files.hpp"
#include "host-sim/src/state/allocations.hpp"

#include <fmt/format.h>

namespace hostsim::cl {
namespace {

constexpr std::size_t kMaxObjects = 50;

// One element of OBJ((LIB/OBJ TYPE STATE [MEMBER]) ...).
struct LockRequest {
    QualifiedName name;
    std::string type;
    state::LockState lock = state::LockState::SharedRead;
    std::string member;
};

// Reads the whole OBJ value before anything is locked or released, so a malformed element leaves
// the job's locks untouched. An empty optional means the failure is already recorded on ctx.
std::optional<std::vector<LockRequest>> lock_requests(CommandContext& ctx) {
    const Value* v = ctx.value("OBJ");
    if (!v || v->kind != Value::Kind::List || v->items.empty() || v->items.size() > kMaxObjects) {
        ctx.fail("CPD0084", "Value for parameter OBJ not valid.");
        return std::nullopt;
    }
    std::vector<LockRequest> out;
    for (const auto& element : v->items) {
        std::vector<std::string> parts;
        if (element.kind == Value::Kind::List) {
            for (const auto& i : element.items) parts.push_back(value_text(i));
        } else {
            // A lone word gives one part, which the count check below refuses.
            parts.push_back(element.text);
        }
        if (parts.size() < 3 || parts.size() > 4) {
            ctx.fail("CPD0084", "Value for parameter OBJ not valid.");
            return std::nullopt;
        }
        LockRequest r;
        // ORDERS gives *LIBL and ORDERS; MYLIB/ORDERS gives MYLIB and ORDERS. Only the object name
        // is checked below, and the library is left to lock_target.
        auto slash = parts[0].find('/');
        r.name = slash == std::string::npos ? QualifiedName{"*LIBL", parts[0]}
                                            : QualifiedName{parts[0].substr(0, slash), parts[0].substr(slash + 1)};
        r.type = parts[1];
        auto lock = state::parse_lock_state(parts[2]);
        if (!valid_name(r.name.name) || r.type.empty() || r.type[0] != '*' || !lock) {
            ctx.fail("CPD0084", fmt::format("Value '{}' for parameter OBJ not valid.", parts[0]));
            return std::nullopt;
        }
        r.lock = *lock;
        // *FIRST and a missing member both leave the field empty, and lock_target then skips the
        // member lookup.
        if (parts.size() == 4 && parts[3] != "*FIRST") r.member = parts[3];
        out.push_back(std::move(r));
    }
    return out;
}

// The lock target of a request, or a diagnostic recorded on `ctx`.
std::optional<state::LockTarget> lock_target(CommandContext& ctx, const LockRequest& r) {
    auto& st = *ctx.host.state;
    std::optional<std::string> lib;
    // A library is itself an object in QSYS, so its lock is placed there whatever qualifier was
    // given.
    if (r.type == "*LIB") {
        if (st.library_exists(ctx.job.resolve_library(r.name.name))) lib = "QSYS";
    } else {
        lib = locate(ctx.host, ctx.job, r.name.library, r.name.name, r.type);
    }
    if (!lib) {
        auto shown_lib = r.name.library.rfind('*', 0) == 0 ? r.name.library : r.name.library;
        ctx.messages.push_back(rmtcmd::diagnostic(
            "CPF1085", fmt::format("Object {} in library {} type {} not found.", r.name.name, shown_lib, r.type)));
        return std::nullopt;
    }
    if (!r.member.empty()) {
        // A member may be known to the state or come from a data file, so both are tried before it
        // is reported as not found.
        bool exists = st.member_exists(*lib, r.name.name, r.member);
        if (!exists) {
            auto data = sql::find_data_file(st, *lib, r.name.name);
            exists = data && data->member == r.member;
        }
        if (r.type != "*FILE" || !exists) {
            ctx.messages.push_back(rmtcmd::diagnostic(
                "CPF1085",
                fmt::format("Member {} file {} in library {} not found.", r.member, r.name.name, shown(*lib))));
            return std::nullopt;
        }
    }
    // Uses the same resolved name as the existence check above. alcobj and dlcobj both get their
    // targets here, so they name an object in the same way.
    auto object = r.type == "*LIB" ? ctx.job.resolve_library(r.name.name) : r.name.name;
    return state::LockTarget{*lib, object, r.type, r.member};
}

// WAIT(n): seconds (0 to 32767) to wait for a conflicting lock to go;
// *CLS is the class default of 30 seconds. Without WAIT host-sim does not
// wait at all.
std::optional<int> wait_seconds(CommandContext& ctx) {
    // Zero, the default, means a single attempt. An empty optional means the value was refused,
    // with the failure on ctx.
    auto text = ctx.text("WAIT", "0");
    if (text == "*CLS") return 30;
    auto n = whole_number(text);
    if (!n || *n < 0 || *n > 32767) {
        ctx.fail("CPD0084", fmt::format("Value '{}' for parameter WAIT not valid.", text));
        return std::nullopt;
    }
    return static_cast<int>(*n);
}

// Tries the locks in order, once, and never waits itself. A conflict with WAIT above zero leaves
// the seconds on ctx, and run_command_waiting then runs the command again from the first object.
bool alcobj(CommandContext& ctx) {
    auto wait = wait_seconds(ctx);
    if (!wait) return false;
    auto requests = lock_requests(ctx);
    if (!requests) return false;
    // All or nothing: the locks granted so far are given back on a failure.
    std::vector<std::pair<state::LockTarget, state::LockState>> granted;
    auto undo = [&] {
        for (const auto& [t, l] : granted) state::deallocate(*ctx.host.state, ctx.job.number, t, l);
    };
    for (const auto& r : *requests) {
        auto target = lock_target(ctx, r);
        if (!target) {
            // No wait time is set on this path, so a missing object fails the command at once,
            // even with WAIT.
            undo();
            return ctx.fail("CPF1002", fmt::format("Cannot allocate object {}.", r.name.name));
        }
        if (!state::allocate(*ctx.host.state, ctx.job.number, *target, r.lock)) {
            // Runs before any wait, so the job does not sit on part of the list. With A granted, B
            // held elsewhere and WAIT(5), A is given back, 5 is recorded, and the next run asks
            // for A again.
            undo();
            if (*wait > 0) ctx.allocation_wait_seconds = *wait;
            ctx.messages.push_back(rmtcmd::diagnostic(
                "CPF1040", fmt::format("Maximum wait time exceeded for allocation of object {}.", r.name.name)));
            return ctx.fail("CPF1002", fmt::format("Cannot allocate object {}.", r.name.name));
        }
        // Recorded only after the grant, so undo does not try to release the lock that was
        // refused.
        granted.emplace_back(*target, r.lock);
    }
    return true;
}

// Unlike alcobj, goes on after a failure and does not take back what it released. Of three objects
// with the second not held, the first and third are freed and the command still fails with
// CPF1005.
bool dlcobj(CommandContext& ctx) {
    auto requests = lock_requests(ctx);
    if (!requests) return false;
    bool all = true;
    for (const auto& r : *requests) {
        auto target = lock_target(ctx, r);
        if (!target || !state::deallocate(*ctx.host.state, ctx.job.number, *target, r.lock)) {
            ctx.messages.push_back(rmtcmd::diagnostic(
                "CPF1005", fmt::format("Object {} type {} not deallocated.", r.name.name, r.type), 20));
            all = false;
        }
    }
    if (!all) return ctx.fail("CPF1005", "Objects not deallocated.");
    return true;
}

// Builds the override from the operands and hands it to the job only after the last check, so a
// refused command leaves earlier overrides as they were. Whether the target file exists is not
// looked up here.
bool ovrdbf(CommandContext& ctx) {
    auto file = ctx.text("FILE");
    if (!valid_name(file))
        return ctx.fail("CPD0078", fmt::format("Value '{}' for parameter FILE not a valid name.", file));
    FileOverride o;
    o.file = file;
    auto to = ctx.qualified("TOFILE");
    if (to && to->name != "*FILE") {
        if (!valid_name(to->name)) return ctx.fail("CPD0078", "Value for parameter TOFILE not a valid name.");
        o.to_file = to->name;
        // *LIBL is kept as a symbol, while another library value goes through target_library now.
        o.library = to->library == "*LIBL" ? "*LIBL" : target_library(ctx.job, to->library);
    } else {
        o.to_file = file;
        o.library = "*LIBL";
    }
    auto mbr = ctx.text("MBR", "*FIRST");
    if (mbr != "*FIRST") {
        if (!valid_name(mbr)) return ctx.fail("CPD0078", "Value for parameter MBR not a valid name.");
        o.member = mbr;
    }
    // The value is checked but not stored, so the accepted scopes give the same override.
    auto scope = ctx.text("OVRSCOPE", "*ACTGRPDFN");
    if (scope != "*ACTGRPDFN" && scope != "*CALLLVL" && scope != "*JOB") {
        return ctx.fail("CPD0084", "Value for parameter OVRSCOPE not valid.");
    }
    set_override(ctx.job, std::move(o));
    return true;
}

bool dltovr(CommandContext& ctx) {
    auto file = ctx.text("FILE");
    auto lvl = ctx.text("LVL", "*");
    if (lvl != "*" && lvl != "*JOB" && lvl != "*ACTGRPDFN")
        return ctx.fail("CPD0084", "Value for parameter LVL not valid.");
    // Only the file name is passed on, so the accepted LVL values act alike. A false result means
    // there was no override to delete, which fails the command.
    if (!delete_override(ctx.job, file)) {
        return ctx.fail("CPF9841", fmt::format("Override not found at specified level for file {}.", file));
    }
    return true;
}

const CommandRegistrar alcobj_command{{"ALCOBJ", {{"OBJ", true}, {"WAIT"}, {"SCOPE"}, {"CONFLICT"}}, alcobj}};
const CommandRegistrar dlcobj_command{{"DLCOBJ", {{"OBJ", true}, {"SCOPE"}, {"LCKSPCID"}}, dlcobj}};
// The handler reads FILE, TOFILE, MBR and OVRSCOPE; the other keywords do not change the override
// it builds.
const CommandRegistrar ovrdbf_command{
    {"OVRDBF",
     {{"FILE", true}, {"TOFILE"},  {"MBR"},      {"POSITION"}, {"RCDFMTLCK"}, {"FRCRATIO"}, {"FMTSLR"},
      {"WAITFILE"},   {"WAITRCD"}, {"REUSEDLT"}, {"NBRRCDS"},  {"EOFDLY"},    {"LVLCHK"},   {"EXPCHK"},
      {"INHWRT"},     {"SECURE"},  {"OVRSCOPE"}, {"SHARE"},    {"OPNSCOPE"},  {"SEQONLY"},  {"DSTDTA"}},
     ovrdbf}};
const CommandRegistrar dltovr_command{{"DLTOVR", {{"FILE", true}, {"LVL"}}, dltovr}};

}  // namespace
}  // namespace hostsim::cl
