/*
 * Keeps the debugger's state for the whole process: the sessions with the frames and violations
 * counted for them, and the jobs they can bind to. load_world builds a World from the
 * configuration, starts an execution for each configured job and only then puts it in the shared
 * slot, where world() finds it. Two locks divide the work: world_mutex() guards the slot, while
 * mutex_ guards the tables inside a World and is taken by each member function here. Old closed
 * sessions and ended submitted jobs are evicted, with the sessions' counts folded into running
 * totals so that reports still add up.
 */
#include "host-sim/src/debugger/world.hpp"

#include "host-sim/src/debugger/execution.hpp"
#include "host-sim/src/net/host.hpp"
#include "host-sim/src/state/object_model.hpp"

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace hostsim::debugger {
namespace {

// Frames of one session kept in order for the log; later ones are only counted.
constexpr std::size_t kLoggedFrames = 100000;

std::mutex& world_mutex() {
    static std::mutex m;
    return m;
}
// To be touched only with world_mutex() held, as world() and load_world do; the slot is null until
// one of them fills it.
std::unique_ptr<World>& world_slot() {
    static std::unique_ptr<World> w;
    return w;
}

std::string hex(wire::ByteView b) {
    std::string out;
    out.reserve(b.size() * 2);
    for (auto x : b) out += fmt::format("{:02X}", x);
    return out;
}

// Takes digits of either case, two to a byte. An empty string gives an empty byte string, which
// differs from the nullopt returned for an odd length or a character that is not a hex digit.
std::optional<wire::Bytes> from_hex(std::string_view s) {
    if (s.size() % 2) return std::nullopt;
    wire::Bytes out;
    for (std::size_t i = 0; i < s.size(); i += 2) {
        unsigned v = 0;
        for (int k = 0; k < 2; ++k) {
            char c = s[i + k];
            // The first digit moves up to the high half before the second is added: "4f" gives 4,
            // then 4 * 16 + 15 = 79.
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
            else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
            else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
            else return std::nullopt;
        }
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

}  // namespace

std::uint32_t World::open_session(const std::string& peer) {
    std::lock_guard lock(mutex_);
    const auto id = next_session_++;
    sessions_[id].peer = peer;
    return id;
}

// A session that is not in the table, for example one already evicted, still has its frame
// counted, under dropped_counts_. The size argument is ignored.
void World::frame(std::uint32_t session, std::uint32_t kind, std::size_t) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session);
    if (it == sessions_.end()) {
        ++dropped_counts_[kind];
        return;
    }
    auto& s = it->second;
    ++s.counts[kind];
    // Kind 541 is counted above like the others but left out of the ordered list, so the list can
    // be shorter than the sum of the counts even below the limit.
    if (kind != 541 && s.kinds.size() < kLoggedFrames) s.kinds.push_back(kind);
}

// For a session no longer in the table only the number of violations grows; the reason is
// discarded.
void World::violation(std::uint32_t session, std::uint32_t kind, std::string reason) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session);
    if (it == sessions_.end()) {
        ++dropped_violations_;
        return;
    }
    it->second.violations.emplace_back(kind, std::move(reason));
}

void World::close_session(std::uint32_t session) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(session);
    // A second close must stop here: otherwise the id would enter closed_ twice and take up two of
    // the places for kept sessions.
    if (it == sessions_.end() || it->second.closed) return;
    it->second.closed = true;
    closed_.push_back(session);
    while (closed_.size() > kClosedSessionsKept) {
        auto gone = sessions_.find(closed_.front());
        closed_.pop_front();
        if (gone == sessions_.end()) continue;
        // The counts move to the dropped totals before the erase, since frames_report starts from
        // those. Eviction goes by order of closing, not of opening.
        for (const auto& [kind, n] : gone->second.counts) dropped_counts_[kind] += n;
        dropped_violations_ += gone->second.violations.size();
        ++dropped_sessions_;
        sessions_.erase(gone);
    }
}

boost::json::object World::frames_report() const {
    std::lock_guard lock(mutex_);
    boost::json::object totals;
    boost::json::array sessions;
    for (const auto& [kind, n] : dropped_counts_) totals[std::to_string(kind)] = n;
    std::uint64_t violations = dropped_violations_;
    for (const auto& [id, s] : sessions_) {
        boost::json::object o;
        o["id"] = id;
        o["peer"] = s.peer;
        o["closed"] = s.closed;
        boost::json::object counts;
        for (const auto& [kind, n] : s.counts) {
            counts[std::to_string(kind)] = n;
            auto& t = totals[std::to_string(kind)];
            // A kind seen for the first time has just been created as a JSON null and counts as 0.
            // With 3 dropped frames of a kind and sessions holding 2 and 5, the total goes 3, 5,
            // 10.
            t = (t.is_uint64() ? t.as_uint64() : t.is_int64() ? static_cast<std::uint64_t>(t.as_int64()) : 0) + n;
        }
        o["counts"] = std::move(counts);
        boost::json::array kinds;
        for (auto k : s.kinds) kinds.push_back(k);
        o["frames"] = std::move(kinds);
        boost::json::array v;
        for (const auto& [kind, reason] : s.violations) {
            boost::json::object e;
            e["kind"] = kind;
            e["reason"] = reason;
            v.push_back(std::move(e));
        }
        violations += s.violations.size();
        o["violations"] = std::move(v);
        sessions.push_back(std::move(o));
    }
    boost::json::object out;
    out["frames"] = std::move(totals);
    out["sessions"] = std::move(sessions);
    out["droppedSessions"] = dropped_sessions_;
    out["violations"] = violations;
    return out;
}

// The key is read from the job after its move into the shared pointer. Adding a job under an
// existing qualified name replaces the table's entry, while holders of the earlier pointer keep
// their job.
std::shared_ptr<DebugJob> World::add_job(DebugJob job) {
    std::lock_guard lock(mutex_);
    auto p = std::make_shared<DebugJob>(std::move(job));
    jobs_[p->qualified()] = p;
    return p;
}

std::shared_ptr<DebugJob> World::find_job(const std::string& qualified) const {
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(qualified);
    return it == jobs_.end() ? nullptr : it->second;
}

// The list is a snapshot, but the jobs in it are shared: a later end_job shows in them through
// their active flag.
std::vector<std::shared_ptr<DebugJob>> World::jobs() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<DebugJob>> out;
    for (const auto& [k, j] : jobs_) out.push_back(j);
    return out;
}

bool World::job_active(const std::string& qualified) const {
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(qualified);
    return it != jobs_.end() && it->second->active;
}

std::vector<std::string> World::active_jobs_named(const std::string& name) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [k, j] : jobs_) {
        if (j->active && j->name == name) out.push_back(k);
    }
    return out;
}

// Ending an unknown or already inactive job does nothing, so one ending queues a job once. Jobs
// that were not submitted stay in the table, merely inactive.
void World::end_job(const std::string& qualified) {
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(qualified);
    if (it == jobs_.end() || !it->second->active) return;
    it->second->active = false;
    if (!it->second->submitted) return;
    ended_submitted_.push_back(qualified);
    while (ended_submitted_.size() > kEndedJobsKept) {
        auto gone = jobs_.find(ended_submitted_.front());
        ended_submitted_.pop_front();
        // The name may have been added again since it was queued, so an entry that is active now
        // is kept.
        if (gone != jobs_.end() && !gone->second->active) jobs_.erase(gone);
    }
}

bool World::bind(const std::string& qualified, std::uint32_t session) {
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(qualified);
    // Binding again from the session that already holds the job succeeds; only a different holder
    // is refused.
    if (it == jobs_.end() || (it->second->session && *it->second->session != session)) return false;
    it->second->session = session;
    return true;
}

void World::unbind(const std::string& qualified, std::uint32_t session) {
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(qualified);
    // Only the holder can release a job: if session 4 has it, a late unbind from session 3 changes
    // nothing.
    if (it != jobs_.end() && it->second->session == session) it->second->session.reset();
}

boost::json::object World::entry_parameters_report() const {
    std::lock_guard lock(mutex_);
    boost::json::array jobs;
    for (const auto& [k, j] : jobs_) {
        boost::json::object o;
        o["job"] = k;
        o["program"] = j->program ? j->program->qualified() : "";
        o["ccsid"] = j->ccsid;
        o["submitted"] = j->submitted;
        o["active"] = j->active;
        o["libraryList"] = j->library_list_command;
        boost::json::array params;
        for (const auto& p : j->entry_parameters) params.push_back(boost::json::value(hex(p)));
        o["parameters"] = std::move(params);
        jobs.push_back(std::move(o));
    }
    boost::json::object out;
    out["jobs"] = std::move(jobs);
    return out;
}

World& world(Host&) {
    std::lock_guard lock(world_mutex());
    auto& slot = world_slot();
    // Before any load_world has succeeded, callers get a World with an empty model instead of a
    // null.
    if (!slot) slot = std::make_unique<World>(Model{});
    return *slot;
}

std::expected<void, std::string> load_world(Host& host) {
    auto& st = *host.state;
    // The state lock is held to the end and world_mutex() is taken inside it, so code needing both
    // must lock in that order.
    auto state_lock = st.lock();
    auto model = parse_model(host.config.programs.is_null() ? nullptr : &host.config.programs,
                             host.config.debug_jobs.is_null() ? nullptr : &host.config.debug_jobs, st);
    if (!model) return std::unexpected(model.error());
    for (const auto& p : model->programs) {
        if (!st.library_exists(p->library)) {
            return std::unexpected(fmt::format("program {}: library {} is not configured", p->qualified(), p->library));
        }
        // An object that already exists is left as it is; only missing ones are created.
        if (!st.object(p->library, p->name, p->type())) {
            if (state::create_object(st, p->library, p->name, p->type(), p->attribute, p->text) != state::Status::Ok) {
                return std::unexpected(fmt::format("program {}: the object cannot be created", p->qualified()));
            }
        }
    }
    auto w = std::make_unique<World>(*model);
    for (const auto& decl : w->model().jobs) {
        DebugJob job;
        job.number = decl.number;
        job.user = decl.user;
        job.name = decl.name;
        job.ccsid = decl.ccsid;
        // "LIB/PGM" has its slash at 3, giving "LIB" and "PGM".
        auto slash = decl.program.find('/');
        job.program = w->model().find(decl.program.substr(0, slash), decl.program.substr(slash + 1));
        job.active = decl.active;
        for (const auto& h : decl.parameters) {
            auto bytes = from_hex(h);
            if (!bytes) return std::unexpected(fmt::format("debug job {}: parameter {} is not hex", job.qualified(), h));
            job.entry_parameters.push_back(std::move(*bytes));
        }
        // Needs the parameters decoded above. One job that fails to start fails the whole load,
        // and the World published earlier stays in the slot.
        auto exec = Execution::start(w->model(), job.program, job.ccsid, job.entry_parameters);
        if (!exec) return std::unexpected(fmt::format("debug job {}: {}", job.qualified(), exec.error()));
        job.execution = std::move(*exec);
        w->add_job(std::move(job));
    }
    std::lock_guard lock(world_mutex());
    world_slot() = std::move(w);
    return {};
}

std::optional<SourceMember> recorded_source(Host& host, const std::string& library, const std::string& name,
                                            const std::string& type) {
    auto& w = world(host);
    auto p = w.model().find(library, name);
    // A program without recorded source gives the same answer as an unknown program or one of
    // another type.
    if (!p || p->type() != type || p->source.empty()) return std::nullopt;
    return p->source;
}

}  // namespace hostsim::debugger
