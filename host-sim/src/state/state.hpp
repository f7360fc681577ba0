#pragma once
// The host's QSYS object model in SQLite, so that later servers (RUNSQL, the
// database server) evaluate real SQL over the same data:
//   libraries(name, text, created)
//   objects(library, name, type, attribute, text, created)      -- *FILE, ...
//   source_files(library, name, record_length, ccsid)
//   members(library, file, name, type, text, created, changed)
//   source_records(library, file, member, rrn, srcseq, srcdat, srcdta)  -- rrn 1..count, no gaps
//   user_messages(user, sender, text, sent)
//   allocations(job, library, object, type, member, lock, count)
// A job's QTEMP is stored under the library key Job::qtemp_key().

#include "host-sim/src/state/sql.hpp"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace hostsim::state {

enum class Status { Ok, LibraryNotFound, FileNotFound, MemberNotFound, ObjectNotFound, AlreadyExists, Failed };

struct SourceRecord {
    double srcseq = 0;
    std::int64_t srcdat = 0;
    std::string srcdta;
    friend bool operator==(const SourceRecord&, const SourceRecord&) = default;
};

struct SourceFileInfo {
    int record_length = 92;
    std::uint32_t ccsid = 37;
    std::string text;
};

struct ObjectInfo {
    std::string library;
    std::string name;
    std::string type;  // *LIB, *FILE, ...
    std::string attribute;
    std::string text;
    std::int64_t created = 0;  // seconds since the epoch
};

struct MemberInfo {
    std::string name;
    std::string type;
    std::string text;
    std::int64_t created = 0;
    std::int64_t changed = 0;       // seconds since the epoch
    std::int64_t changed_usec = 0;  // and the microseconds within that second
};

struct MemberRecordCount {
    MemberInfo member;
    std::int64_t records = 0;
};

// Bounds of what one SQL statement of a user may take.
struct StatementLimits {
    // The longest string or blob value a statement may make.
    std::int64_t value_bytes = std::int64_t{64} * 1024 * 1024;
    // How long a statement waits for another connection's write to end
    // before it fails as a lock that could not be had.
    std::chrono::milliseconds lock_wait{10000};
};

// Checked while a statement runs on this thread: whether it must end now (a
// cancel request, its job's connection gone).
class StatementWatch {
public:
    virtual ~StatementWatch() = default;
    virtual bool stop() = 0;
};

// While alive, statements on this thread end as interrupted once `watch`
// says stop.
class WatchedStatements {
public:
    explicit WatchedStatements(StatementWatch& watch);
    ~WatchedStatements();
    // How many are alive on all threads: requests that may run a user's
    // statement right now (for tests that act while one runs).
    static int running();
    WatchedStatements(const WatchedStatements&) = delete;
    WatchedStatements& operator=(const WatchedStatements&) = delete;

private:
    StatementWatch* previous_;
};

// The state's re-entrant lock, which a thread can let go of whole for a
// while (StateUnlocked) however often it holds it.
class HostMutex {
public:
    void lock();
    bool try_lock();
    void unlock();
    // Lets go of every hold of the calling thread; answers how many there were.
    int release_all();
    // Takes the lock again `depth` times over (nothing for 0).
    void reacquire(int depth);

private:
    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
    int depth_ = 0;
};

class State;

// While alive, the calling thread does not hold the state's lock, whatever it
// held before: for a user's SQL statement run from inside a command.
class StateUnlocked {
public:
    explicit StateUnlocked(State& state);
    ~StateUnlocked();
    StateUnlocked(const StateUnlocked&) = delete;
    StateUnlocked& operator=(const StateUnlocked&) = delete;

private:
    State& state_;
    int depth_;
};

class State {
public:
    // ":memory:" (or empty) keeps the state in a private file of the temporary
    // directory that goes with the State (every thread has a connection of its
    // own to it, so it cannot be a memory database); leftovers of host
    // processes that were killed are removed first.
    static std::expected<std::unique_ptr<State>, std::string> open(const std::string& database);
    ~State();
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // Connections are served on threads of their own and share this state;
    // each thread has its own SQLite connection (db()), so a statement that
    // runs long holds up its own connection only. The lock orders operations
    // that must see and leave the state consistent over several statements (a
    // command, a program call, a file-server step on QSYS objects, a control
    // request, a job's start and end). It is never held while a user's SQL
    // statement runs, and nobody who holds an SQLite write transaction open
    // waits for it. Re-entrant. Never held across a co_await, nor while a
    // request waits for anything outside the host state.
    [[nodiscard]] std::unique_lock<HostMutex> lock() { return std::unique_lock(mutex_); }

    // The calling thread's connection, opened on its first use.
    sqlite3* db();

    void set_limits(const StatementLimits& limits);
    StatementLimits limits() const;

    // Interrupts every statement running now and makes every later one end
    // at once: the host is ending.
    void stop_statements();
    bool stopping() const { return stopping_.load(); }
    // Runs SQL without results; for schema work and later servers.
    std::expected<void, std::string> exec(const std::string& sql);
    bool column_exists(const std::string& table, const std::string& column);
    // Moves the member's change time (its version) to now; see state.cpp.
    void touch_member(const std::string& library, const std::string& file, const std::string& member);

    // The kept prepared statement for a fixed text (state::Statement's kept
    // form), or null when it does not prepare or is in use already; then the
    // caller prepares one of its own. Given back reset and unbound.
    KeptStatement* take_kept(std::string_view sql);
    void give_back(KeptStatement& kept);

    void set_ifs_root(std::filesystem::path root) { ifs_root_ = std::move(root); }
    const std::filesystem::path& ifs_root() const { return ifs_root_; }

    bool library_exists(const std::string& library);
    Status create_library(const std::string& library, const std::string& text);
    Status delete_library(const std::string& library);

    std::optional<ObjectInfo> object(const std::string& library, const std::string& name, const std::string& type);
    std::optional<SourceFileInfo> source_file(const std::string& library, const std::string& file);
    Status create_source_file(const std::string& library, const std::string& file, int record_length,
                              std::uint32_t ccsid, const std::string& text);
    // Changes the extended attribute the object lists show; false when there is no such object.
    bool set_object_attribute(const std::string& library, const std::string& name, const std::string& type,
                              const std::string& attribute);

    bool member_exists(const std::string& library, const std::string& file, const std::string& member);
    std::optional<MemberInfo> member(const std::string& library, const std::string& file, const std::string& member);
    std::vector<MemberInfo> members(const std::string& library, const std::string& file);
    // The members in name order with their record counts, in one query.
    std::vector<MemberRecordCount> members_with_record_counts(const std::string& library, const std::string& file);
    Status add_member(const std::string& library, const std::string& file, const std::string& member,
                      const std::string& type, const std::string& text);
    Status remove_member(const std::string& library, const std::string& file, const std::string& member);
    // Replaces every record of the member.
    Status write_records(const std::string& library, const std::string& file, const std::string& member,
                         const std::vector<SourceRecord>& records);
    std::vector<SourceRecord> read_records(const std::string& library, const std::string& file,
                                           const std::string& member);
    // The records numbered `first` (1-based) to `first + count - 1` that exist.
    std::vector<SourceRecord> read_records(const std::string& library, const std::string& file,
                                           const std::string& member, std::int64_t first, std::int64_t count);
    std::int64_t record_count(const std::string& library, const std::string& file, const std::string& member);
    // Replaces the records from number `first` on with `records` (records
    // past the last one are added; `first` is at most the count + 1), leaving
    // alone each one equal to the record at its position in `stored` (what
    // the caller read there), and drops every record numbered above `keep`
    // when given. One transaction.
    Status replace_records(const std::string& library, const std::string& file, const std::string& member,
                           std::int64_t first, const std::vector<SourceRecord>& records,
                           std::optional<std::int64_t> keep = std::nullopt, std::span<const SourceRecord> stored = {});

    Status send_user_message(const std::string& user, const std::string& sender, const std::string& text);

    struct Connection;

private:
    State(std::string path, std::filesystem::path private_dir);
    Connection& connection();
    Connection open_connection();
    void forget(const Connection* connection);
    friend struct ThreadConnections;

    friend class StateUnlocked;
    HostMutex mutex_;
    const std::uint64_t id_;
    std::string path_;
    std::filesystem::path private_dir_;  // removed with the state
    std::atomic<bool> stopping_{false};
    mutable std::mutex connections_mutex_;  // guards connections_ and limits_
    std::vector<std::shared_ptr<Connection>> connections_;
    StatementLimits limits_;
    std::filesystem::path ifs_root_;
};

std::int64_t now_seconds();
std::int64_t now_micros();

}  // namespace hostsim::state
