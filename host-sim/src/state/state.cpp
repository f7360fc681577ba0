/*
 * Keeps libraries, objects, source members and their records in one SQLite database that several
 * threads use at once. Each thread gets a connection of its own when it first asks the state for
 * one; both the thread and the state hold it, so either can end first. The methods run fixed SQL
 * through Stmt, which borrows a statement kept prepared on that connection and returns it when it
 * goes out of scope. While SQL runs or waits for a lock, SQLite calls progress() and busy(), which
 * consult the thread's watch, the stopping flag and the limits.
 */
#include "host-sim/src/state/state.hpp"

#include "host-sim/src/state/sql.hpp"

#include <fmt/format.h>

#include "host-sim/src/state/statement_memory.hpp"
#include "host-sim/src/state/undo_log.hpp"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

namespace hostsim::state {
namespace {

// Objects, source files, members and records hang on their library through ON DELETE CASCADE, so
// deleting one libraries row takes them all. SQLite obeys this only on a connection with
// foreign_keys on, which connection() sets whenever it opens one. A source file is two rows, one
// in objects (type '*FILE') and one in source_files; no key ties the two together, so code that
// makes one must make the other. The unit_ tables and allocations have no foreign key, and the
// cascade does not reach them.
const char* kStateSchema = R"sql(
CREATE TABLE IF NOT EXISTS libraries (
  name TEXT PRIMARY KEY, text TEXT NOT NULL DEFAULT '', created INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS objects (
  library TEXT NOT NULL REFERENCES libraries(name) ON DELETE CASCADE,
  name TEXT NOT NULL, type TEXT NOT NULL, attribute TEXT NOT NULL DEFAULT '',
  text TEXT NOT NULL DEFAULT '', created INTEGER NOT NULL,
  PRIMARY KEY (library, name, type));
CREATE TABLE IF NOT EXISTS source_files (
  library TEXT NOT NULL, name TEXT NOT NULL, record_length INTEGER NOT NULL, ccsid INTEGER NOT NULL,
  PRIMARY KEY (library, name),
  FOREIGN KEY (library) REFERENCES libraries(name) ON DELETE CASCADE);
CREATE TABLE IF NOT EXISTS members (
  library TEXT NOT NULL, file TEXT NOT NULL, name TEXT NOT NULL,
  type TEXT NOT NULL DEFAULT '', text TEXT NOT NULL DEFAULT '',
  created INTEGER NOT NULL, changed INTEGER NOT NULL, changed_usec INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (library, file, name),
  FOREIGN KEY (library, file) REFERENCES source_files(library, name) ON DELETE CASCADE);
CREATE TABLE IF NOT EXISTS source_records (
  library TEXT NOT NULL, file TEXT NOT NULL, member TEXT NOT NULL, rrn INTEGER NOT NULL,
  srcseq REAL NOT NULL, srcdat INTEGER NOT NULL, srcdta TEXT NOT NULL,
  PRIMARY KEY (library, file, member, rrn),
  FOREIGN KEY (library, file, member) REFERENCES members(library, file, name) ON DELETE CASCADE) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS user_messages (
  user TEXT NOT NULL, sender TEXT NOT NULL, text TEXT NOT NULL, sent INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS unit_members (
  job INTEGER NOT NULL, library TEXT NOT NULL, file TEXT NOT NULL, member TEXT NOT NULL,
  changed INTEGER NOT NULL, changed_usec INTEGER NOT NULL,
  PRIMARY KEY (job, library, file, member)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS unit_records (
  job INTEGER NOT NULL, library TEXT NOT NULL, file TEXT NOT NULL, member TEXT NOT NULL, rrn INTEGER NOT NULL,
  srcseq REAL NOT NULL, srcdat INTEGER NOT NULL, srcdta TEXT NOT NULL,
  PRIMARY KEY (job, library, file, member, rrn)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS unit_undo (
  log INTEGER NOT NULL, seq INTEGER NOT NULL, entry BLOB NOT NULL,
  PRIMARY KEY (log, seq)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS user_signons (
  user TEXT PRIMARY KEY, password_changed INTEGER NOT NULL, last_signon INTEGER);
CREATE TABLE IF NOT EXISTS allocations (
  job INTEGER NOT NULL, library TEXT NOT NULL, object TEXT NOT NULL, type TEXT NOT NULL,
  member TEXT NOT NULL, lock TEXT NOT NULL, count INTEGER NOT NULL,
  PRIMARY KEY (job, library, object, type, member, lock));
)sql";

// A prepared statement of a fixed text with positional binding: the state
// keeps it prepared on the thread's connection (reset and unbound after each
// use), since the drive's work asks for the same few statements again and
// again: parsing them anew was about two fifths of host-sim's processor
// time while a member was saved over and over.
class Stmt {
public:
    // Each distinct text stays prepared as long as the connection lives, so values belong in
    // bind(); a text built from values would add a kept statement for every value.
    Stmt(State& state, const char* sql) : s_(state, sql) {}
    Stmt& bind(int i, const std::string& v) {
        s_.bind(i, v);
        return *this;
    }
    Stmt& bind(int i, std::int64_t v) {
        s_.bind(i, v);
        return *this;
    }
    Stmt& bind(int i, double v) {
        s_.bind(i, v);
        return *this;
    }
    // Gives SQLITE_ERROR when the text could not be prepared, so callers that check this result
    // need no separate check of the preparation.
    int step() { return s_.step(); }
    // Makes the statement ready to run again with new bindings.
    void reset() { sqlite3_reset(s_.get()); }
    bool row() { return s_.row(); }
    std::string text(int col) { return s_.text(col); }
    std::int64_t integer(int col) { return s_.integer(col); }
    double real(int col) { return s_.real(col); }

private:
    Statement s_;
};

// Every broken constraint becomes AlreadyExists, not just a duplicate key. A caller that inserts
// below a parent row therefore checks for the parent first, as add_member does, or a missing
// parent would be reported as a duplicate.
Status insert_status(int rc) {
    if (rc == SQLITE_DONE) return Status::Ok;
    if (rc == SQLITE_CONSTRAINT) return Status::AlreadyExists;
    return Status::Failed;
}

}  // namespace

std::int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Wall-clock time, which can be set back; touch_member therefore compares it with the stored time
// before using it.
std::int64_t now_micros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool State::column_exists(const std::string& table, const std::string& column) {
    // The text differs from table to table, so it is prepared for this call alone and not kept.
    Statement s(db(), "SELECT 1 FROM pragma_table_info('" + table + "') WHERE name = ?");
    s.bind(1, column);
    return s.row();
}

namespace {

// Guards live_states(). An ending thread holds it while forget() takes connections_mutex_, so code
// that needs both must take them in this order or risk a deadlock.
std::mutex& live_states_mutex() {
    static std::mutex m;
    return m;
}
// Tells an ending thread which states still exist. The key is a number that is not reused, because
// a new State may lie at the address of a destroyed one.
std::map<std::uint64_t, State*>& live_states() {
    static std::map<std::uint64_t, State*> states;
    return states;
}
std::atomic<std::uint64_t> next_state_id{1};

// The watch over the statements of this thread, null when there is none. SQLite calls its handlers
// on the thread that runs the statement, so progress() and busy() find the right watch here.
thread_local StatementWatch* statement_watch = nullptr;

constexpr std::string_view kPrivatePrefix = "host-sim-db.";

// Private state folders "host-sim-db.<pid>.<random>" whose process is gone
// (killed before it could remove its own).
void remove_leftovers(const std::filesystem::path& base) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
        const auto name = entry.path().filename().string();
        if (!name.starts_with(kPrivatePrefix)) continue;
        const auto rest = std::string_view(name).substr(kPrivatePrefix.size());
        // For "host-sim-db.4711.aB3xYz" the rest is "4711.aB3xYz", the dot is at 4 and the pid is
        // 4711. A name without the second dot, or with anything but digits before it, is left
        // alone.
        const auto dot = rest.find('.');
        if (dot == std::string_view::npos || dot == 0) continue;
        long pid = 0;
        auto [end, err] = std::from_chars(rest.data(), rest.data() + dot, pid);
        if (err != std::errc() || end != rest.data() + dot || pid <= 0) continue;
        // Signal 0 only asks whether the process exists. Just ESRCH means it is gone; EPERM means
        // it runs under another user, and its folder must stay.
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        std::error_code remove_ec;
        std::filesystem::remove_all(entry.path(), remove_ec);
    }
}

// Ends a user's statement (one that runs under a watch) as interrupted once
// the host ends or the watch says stop. The host's own statements are short
// and run to their end, so that a job's end still rolls its work back.
int progress(void* state) {
    if (!statement_watch) return 0;
    return static_cast<State*>(state)->stopping() || statement_watch->stop() ? 1 : 0;
}

// Waits for another connection's write in short steps, for as long as the
// limits allow and the running statement is not to stop.
int busy(void* state, int count) {
    auto* st = static_cast<State*>(state);
    if (st->stopping() || (statement_watch && statement_watch->stop())) return 0;
    // The first ten waits last 1 ms and later ones 5 ms, and the time waited is worked out from
    // the count. With a lock_wait of 30 ms, count 13 has waited 25 ms and sleeps 5 more; count 14
    // would reach 35 ms, so 0 is returned and the statement ends with SQLITE_BUSY.
    const auto step = std::chrono::milliseconds(count < 10 ? 1 : 5);
    const auto waited = std::chrono::milliseconds(count < 10 ? count : 10 + 5 * (count - 10));
    if (waited + step > st->limits().lock_wait) return 0;
    std::this_thread::sleep_for(step);
    return 1;
}

}  // namespace

void HostMutex::lock() {
    const auto me = std::this_thread::get_id();
    // Reading the owner without holding the mutex works because only this thread ever stores its
    // own id: the two are equal only while this thread holds the lock. depth_ is touched only by
    // the holder, so it needs no atomic.
    if (owner_.load() == me) {
        ++depth_;
        return;
    }
    mutex_.lock();
    owner_.store(me);
    depth_ = 1;
}

bool HostMutex::try_lock() {
    const auto me = std::this_thread::get_id();
    if (owner_.load() == me) {
        ++depth_;
        return true;
    }
    if (!mutex_.try_lock()) return false;
    owner_.store(me);
    depth_ = 1;
    return true;
}

void HostMutex::unlock() {
    // After two lock() calls the first unlock() only lowers the depth to 1. On the last one the
    // owner is cleared before the mutex is let go; the other way round, this store could wipe out
    // the id of the next holder.
    if (--depth_ > 0) return;
    owner_.store(std::thread::id{});
    mutex_.unlock();
}

// Lets go of the lock however deeply it is nested and returns the depth for reacquire(). A thread
// that does not hold it gets 0, which reacquire() takes as nothing to do, so the pair can also be
// used without the lock.
int HostMutex::release_all() {
    if (owner_.load() != std::this_thread::get_id()) return 0;
    const int depth = depth_;
    depth_ = 0;
    owner_.store(std::thread::id{});
    mutex_.unlock();
    return depth;
}

void HostMutex::reacquire(int depth) {
    if (depth <= 0) return;
    mutex_.lock();
    owner_.store(std::this_thread::get_id());
    depth_ = depth;
}

// Opens the state to other threads for the length of a scope and then restores the same depth.
// Anything read from the state before that scope may have changed after it.
StateUnlocked::StateUnlocked(State& state) : state_(state), depth_(state.mutex_.release_all()) {}
StateUnlocked::~StateUnlocked() { state_.mutex_.reacquire(depth_); }

namespace {
std::atomic<int> watched_count{0};
}  // namespace

// Watches nest: the former one is put back at the end of the scope, so these objects must be
// destroyed on the thread that made them and in reverse order. The watch itself must outlive the
// scope. The count covers all threads.
WatchedStatements::WatchedStatements(StatementWatch& watch) : previous_(statement_watch) {
    statement_watch = &watch;
    ++watched_count;
}
WatchedStatements::~WatchedStatements() {
    statement_watch = previous_;
    --watched_count;
}
int WatchedStatements::running() { return watched_count.load(); }

struct State::Connection {
    sqlite3* db = nullptr;
    // A Statement holds a pointer to its entry while it runs, and a map keeps entries in place
    // when others are added. std::less<> lets a string_view be looked up without building a
    // string.
    std::map<std::string, KeptStatement, std::less<>> kept;

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { close(); }
    // Statements go before the connection they belong to, since sqlite3_close_v2 puts off the real
    // close while one is left. A second call finds nothing to do, which matters because ~State may
    // close a connection whose destructor closes it again.
    void close() {
        for (auto& [text, statement] : kept) sqlite3_finalize(statement.statement);
        kept.clear();
        if (db) sqlite3_close_v2(db);
        db = nullptr;
    }
};

// The connections this thread opened, one per state; closed when the thread ends.
struct ThreadConnections {
    std::vector<std::pair<std::uint64_t, std::shared_ptr<State::Connection>>> open;
    ~ThreadConnections() {
        for (auto& [id, connection] : open) {
            // Holding this lock during forget() keeps the state alive: ~State must take it to
            // remove its id before it can go on. When the id is already gone, the state is not
            // touched.
            std::lock_guard lock(live_states_mutex());
            if (auto it = live_states().find(id); it != live_states().end()) it->second->forget(connection.get());
        }
    }
};

namespace {
thread_local ThreadConnections thread_connections;
}  // namespace

State::State(std::string path, std::filesystem::path private_dir)
    : id_(next_state_id++), path_(std::move(path)), private_dir_(std::move(private_dir)) {
    std::lock_guard lock(live_states_mutex());
    live_states()[id_] = this;
}

std::expected<std::unique_ptr<State>, std::string> State::open(const std::string& database) {
    install_statement_memory_accounting();
    std::string path = database;
    std::filesystem::path private_dir;
    // SQLite gives every ":memory:" connection a database of its own, so threads with separate
    // connections would not see each other's data. A file in a private folder stands in for it,
    // and ~State removes that folder.
    if (path.empty() || path == ":memory:") {
        std::error_code ec;
        auto base = std::filesystem::temp_directory_path(ec);
        if (ec) base = "/tmp";
        remove_leftovers(base);
        auto pattern = (base / fmt::format("{}{}.XXXXXX", kPrivatePrefix, ::getpid())).string();
        if (!::mkdtemp(pattern.data()))
            return std::unexpected(fmt::format("cannot create a state folder in {}: {}", base.string(),
                                               std::strerror(errno)));
        private_dir = pattern;
        path = (private_dir / "state.db").string();
    }
    // From here on each early return destroys s, and ~State closes the connection and removes a
    // private folder. Closing also rolls back a transaction that was not committed.
    std::unique_ptr<State> s(new State(path, private_dir));
    sqlite3* db = s->db();
    // SQLite usually returns a handle even when opening fails, and the handle then carries the
    // error; it is null only when memory ran out.
    if (!db || sqlite3_errcode(db) != SQLITE_OK) {
        std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
        return std::unexpected(fmt::format("cannot open state database \"{}\": {}", database, msg));
    }
    // Readers and one writer at a time on separate connections, none waiting
    // for another's reads.
    if (auto r = s->exec("PRAGMA journal_mode = WAL"); !r) return std::unexpected(r.error());
    // The schema and the system libraries in one transaction: each statement
    // on its own was a commit of its own (its log frames and locks).
    if (auto r = s->exec("BEGIN"); !r) return std::unexpected(r.error());
    if (auto r = s->exec(kStateSchema); !r) return std::unexpected(r.error());
    // A database kept from before the change time had microseconds.
    if (!s->column_exists("members", "changed_usec"))
        if (auto r = s->exec("ALTER TABLE members ADD COLUMN changed_usec INTEGER NOT NULL DEFAULT 0"); !r)
            return std::unexpected(r.error());
    // QTEMP copies of ended jobs and the locks of jobs never outlive a restart.
    (void)s->exec("DELETE FROM libraries WHERE name LIKE 'QTEMP#%'; DELETE FROM allocations");
    // QSYS stands for all five: a database that has it is taken as set up, and the other four are
    // not looked for.
    if (!s->library_exists("QSYS")) {
        s->create_library("QSYS", "System library");
        s->create_library("QSYS2", "System library for CPI's");
        s->create_library("QHLPSYS", "Help library");
        s->create_library("QUSRSYS", "System user library");
        s->create_library("QGPL", "General purpose library");
    }
    if (auto r = s->exec("COMMIT"); !r) return std::unexpected(r.error());
    return s;
}

State::~State() {
    {
        // The id goes first, so that a thread ending from now on no longer calls forget() on this
        // object.
        std::lock_guard lock(live_states_mutex());
        live_states().erase(id_);
    }
    // Every thread that served the state has ended by now but this one.
    {
        std::lock_guard lock(connections_mutex_);
        for (auto& c : connections_) c->close();
        connections_.clear();
    }
    // Drops this thread's own reference as well. The connections were closed above, before the
    // folder with their database file is removed.
    std::erase_if(thread_connections.open, [this](const auto& entry) { return entry.first == id_; });
    if (!private_dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(private_dir_, ec);
    }
}

State::Connection& State::connection() {
    // Found by id and not by address, so an entry left from a destroyed state cannot match a new
    // one.
    for (auto& [id, c] : thread_connections.open)
        if (id == id_) return *c;
    auto c = std::make_shared<Connection>();
    // Without the connection's mutex: the connection is this thread's alone
    // (statements, values and the kept statements too). Other threads only
    // interrupt it (stop_statements, which SQLite allows from any thread)
    // and set its limits, neither of which takes the mutex; it is closed
    // when its thread has ended.
    constexpr int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    // A connection that failed to open is still recorded below, with SQLite's handle and its
    // error, which open() reads. The settings inside this block belong to one connection and are
    // not stored in the database, so every new connection needs them again.
    if (sqlite3_open_v2(path_.c_str(), &c->db, flags, nullptr) == SQLITE_OK) {
        const auto limits = this->limits();
        // The clamp keeps the 64-bit limit within an int and above zero: a value_bytes of 0 gives
        // 1024. SQLite takes a negative limit as a question and would change nothing.
        sqlite3_limit(c->db, SQLITE_LIMIT_LENGTH,
                      static_cast<int>(std::clamp<std::int64_t>(limits.value_bytes, 1024, 1'000'000'000)));
        // Calls progress() about every 1000 steps of SQLite's virtual machine, which bounds how
        // long a watched statement runs on after a stop.
        sqlite3_progress_handler(c->db, 1000, progress, this);
        sqlite3_busy_handler(c->db, busy, this);
        install_undo_hook(c->db);
        // Sorts and temporary tables of a statement stay in memory, where the
        // statement's memory bound holds them.
        sqlite3_exec(c->db, "PRAGMA foreign_keys = ON; PRAGMA synchronous = OFF; PRAGMA temp_store = MEMORY",
                     nullptr, nullptr, nullptr);
    }
    {
        std::lock_guard lock(connections_mutex_);
        connections_.push_back(c);
    }
    // The second reference, beside the one in connections_: the state's list lets other threads
    // interrupt the connection or set its limits, while this one lets its own thread find it
    // without a lock.
    thread_connections.open.emplace_back(id_, c);
    return *c;
}

void State::forget(const Connection* connection) {
    std::lock_guard lock(connections_mutex_);
    std::erase_if(connections_, [connection](const auto& c) { return c.get() == connection; });
}

sqlite3* State::db() { return connection().db; }

// Reaches the connections already open; those opened later read limits_ in connection(). The lock
// wait needs no update per connection, because busy() asks limits() each time.
void State::set_limits(const StatementLimits& limits) {
    std::lock_guard lock(connections_mutex_);
    limits_ = limits;
    const int length = static_cast<int>(std::clamp<std::int64_t>(limits.value_bytes, 1024, 1'000'000'000));
    for (auto& c : connections_)
        if (c->db) sqlite3_limit(c->db, SQLITE_LIMIT_LENGTH, length);
}

StatementLimits State::limits() const {
    std::lock_guard lock(connections_mutex_);
    return limits_;
}

void State::stop_statements() {
    // The flag comes before the interrupts, as sqlite3_interrupt only ends what is running at that
    // moment. A watched statement that starts later is ended by progress(), and busy() stops
    // waiting for locks.
    stopping_.store(true);
    std::lock_guard lock(connections_mutex_);
    for (auto& c : connections_)
        if (c->db) sqlite3_interrupt(c->db);
}

// Lends out the statement for this text on the calling thread's connection, preparing it on first
// use. Null means that it cannot be prepared or is lent already; Statement then prepares one of
// its own.
KeptStatement* State::take_kept(std::string_view sql) {
    auto& kept = connection().kept;
    auto it = kept.find(sql);
    if (it == kept.end()) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db(), sql.data(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK ||
            !statement) {
            sqlite3_finalize(statement);
            return nullptr;
        }
        // The key is a copy, because the caller's text may be gone before the connection is.
        it = kept.emplace(std::string(sql), KeptStatement{statement, false}).first;
    }
    // Happens when the same text is asked for while an earlier use still reads its rows. Sharing
    // it would reset or rebind the statement under that reader.
    if (it->second.in_use) return nullptr;
    it->second.in_use = true;
    return &it->second;
}

void State::give_back(KeptStatement& kept) {
    // The reset ends the statement and with it any read it held open, which callers that take one
    // row and stop rely on. It leaves the bindings in place, so these are cleared separately; that
    // also frees the copied texts.
    sqlite3_reset(kept.statement);
    sqlite3_clear_bindings(kept.statement);
    kept.in_use = false;
}

Statement::Statement(State& state, std::string_view sql) {
    // kept_by_ is set only for a borrowed statement, and the destructor goes by it: a borrowed one
    // is given back, an own one is finalized. Finalizing a borrowed one would leave a dead pointer
    // in the connection's map.
    if (auto* kept = state.take_kept(sql)) {
        s_ = kept->statement;
        kept_by_ = &state;
        kept_ = kept;
    } else {
        sqlite3_prepare_v2(state.db(), sql.data(), static_cast<int>(sql.size()), &s_, nullptr);
    }
}

Statement::~Statement() {
    if (kept_by_) kept_by_->give_back(*kept_);
    else sqlite3_finalize(s_);
}

// Runs one or more statements separated by semicolons and stops at the first that fails; those
// before it keep their effect unless a transaction or savepoint is rolled back.
std::expected<void, std::string> State::exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db(), sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : "unknown error";
        sqlite3_free(err);
        return std::unexpected(msg);
    }
    return {};
}

bool State::library_exists(const std::string& library) {
    return Stmt(*this, "SELECT 1 FROM libraries WHERE name = ?").bind(1, library).row();
}

Status State::create_library(const std::string& library, const std::string& text) {
    return insert_status(Stmt(*this, "INSERT INTO libraries(name, text, created) VALUES (?, ?, ?)")
                             .bind(1, library)
                             .bind(2, text)
                             .bind(3, now_seconds())
                             .step());
}

Status State::delete_library(const std::string& library) {
    // A DELETE that matches no row also succeeds, so absence has to be found out beforehand.
    if (!library_exists(library)) return Status::LibraryNotFound;
    Stmt(*this, "DELETE FROM libraries WHERE name = ?").bind(1, library).step();
    return Status::Ok;
}

std::optional<ObjectInfo> State::object(const std::string& library, const std::string& name, const std::string& type) {
    // Libraries have a table of their own and no row in objects. They are reported as lying in
    // QSYS with the attribute PROD, whatever library was passed.
    if (type == "*LIB") {
        Stmt s(*this, "SELECT text, created FROM libraries WHERE name = ?");
        s.bind(1, name);
        if (!s.row()) return std::nullopt;
        return ObjectInfo{"QSYS", name, "*LIB", "PROD", s.text(0), s.integer(1)};
    }
    Stmt s(*this, "SELECT attribute, text, created FROM objects WHERE library = ? AND name = ? AND type = ?");
    s.bind(1, library).bind(2, name).bind(3, type);
    if (!s.row()) return std::nullopt;
    return ObjectInfo{library, name, type, s.text(0), s.text(1), s.integer(2)};
}

std::optional<SourceFileInfo> State::source_file(const std::string& library, const std::string& file) {
    // The text is stored only in objects, hence the join. A '*FILE' object without a source_files
    // row, such as a file that is not a source file, gives nullopt.
    Stmt s(*this,
           "SELECT f.record_length, f.ccsid, o.text FROM source_files f JOIN objects o "
           "ON o.library = f.library AND o.name = f.name AND o.type = '*FILE' WHERE f.library = ? AND f.name = ?");
    s.bind(1, library).bind(2, file);
    if (!s.row()) return std::nullopt;
    return SourceFileInfo{static_cast<int>(s.integer(0)), static_cast<std::uint32_t>(s.integer(1)), s.text(2)};
}

Status State::create_source_file(const std::string& library, const std::string& file, int record_length,
                                 std::uint32_t ccsid, const std::string& text) {
    if (!library_exists(library)) return Status::LibraryNotFound;
    // Looks at every '*FILE' object and not just source files, since they share one name space
    // within the library.
    if (object(library, file, "*FILE")) return Status::AlreadyExists;
    // A savepoint works inside a transaction that the caller has open, where BEGIN would fail.
    // Both rows appear together or not at all.
    exec("SAVEPOINT crtsrcpf");
    auto a =
        Stmt(*this,
             "INSERT INTO objects(library, name, type, attribute, text, created) VALUES (?, ?, '*FILE', 'PF', ?, ?)")
            .bind(1, library)
            .bind(2, file)
            .bind(3, text)
            .bind(4, now_seconds())
            .step();
    auto b = Stmt(*this, "INSERT INTO source_files(library, name, record_length, ccsid) VALUES (?, ?, ?, ?)")
                 .bind(1, library)
                 .bind(2, file)
                 .bind(3, std::int64_t{record_length})
                 .bind(4, std::int64_t{ccsid})
                 .step();
    if (a != SQLITE_DONE || b != SQLITE_DONE) {
        // ROLLBACK TO undoes the work but leaves the savepoint open; without the RELEASE it would
        // stay on the connection, along with the transaction it may have started.
        exec("ROLLBACK TO crtsrcpf; RELEASE crtsrcpf");
        return Status::Failed;
    }
    exec("RELEASE crtsrcpf");
    return Status::Ok;
}

bool State::set_object_attribute(const std::string& library, const std::string& name, const std::string& type,
                                 const std::string& attribute) {
    if (Stmt(*this, "UPDATE objects SET attribute = ? WHERE library = ? AND name = ? AND type = ?")
            .bind(1, attribute)
            .bind(2, library)
            .bind(3, name)
            .bind(4, type)
            .step() != SQLITE_DONE) {
        return false;
    }
    // The three columns are the primary key, so the count is 1 or, when no such object exists, 0.
    // It belongs to the connection's latest change and must be read before another write on this
    // thread.
    return sqlite3_changes(db()) == 1;
}

bool State::member_exists(const std::string& library, const std::string& file, const std::string& member) {
    return Stmt(*this, "SELECT 1 FROM members WHERE library = ? AND file = ? AND name = ?")
        .bind(1, library)
        .bind(2, file)
        .bind(3, member)
        .row();
}

std::optional<MemberInfo> State::member(const std::string& library, const std::string& file, const std::string& name) {
    Stmt s(*this,
           "SELECT name, type, text, created, changed, changed_usec FROM members WHERE library = ? AND file = ? AND "
           "name = ?");
    s.bind(1, library).bind(2, file).bind(3, name);
    if (!s.row()) return std::nullopt;
    return MemberInfo{s.text(0), s.text(1), s.text(2), s.integer(3), s.integer(4), s.integer(5)};
}

std::vector<MemberInfo> State::members(const std::string& library, const std::string& file) {
    Stmt s(*this,
           "SELECT name, type, text, created, changed, changed_usec FROM members WHERE library = ? AND file = ? ORDER "
           "BY name");
    s.bind(1, library).bind(2, file);
    std::vector<MemberInfo> out;
    while (s.row())
        out.push_back(MemberInfo{s.text(0), s.text(1), s.text(2), s.integer(3), s.integer(4), s.integer(5)});
    return out;
}

std::vector<MemberRecordCount> State::members_with_record_counts(const std::string& library, const std::string& file) {
    // The highest record number serves as the count, as in record_count(). COALESCE gives 0 for a
    // member without records, where MAX alone would be NULL.
    Stmt s(*this,
           "SELECT m.name, m.type, m.text, m.created, m.changed, m.changed_usec, (SELECT COALESCE(MAX(r.rrn), 0) "
           "FROM source_records r WHERE r.library = m.library AND r.file = m.file AND r.member = m.name) "
           "FROM members m WHERE m.library = ? AND m.file = ? ORDER BY m.name");
    s.bind(1, library).bind(2, file);
    std::vector<MemberRecordCount> out;
    while (s.row()) {
        out.push_back(MemberRecordCount{
            MemberInfo{s.text(0), s.text(1), s.text(2), s.integer(3), s.integer(4), s.integer(5)}, s.integer(6)});
    }
    return out;
}

Status State::add_member(const std::string& library, const std::string& file, const std::string& member,
                         const std::string& type, const std::string& text) {
    // The checks only pick the exact status. A member that exists already is found by the primary
    // key at the insert.
    if (!library_exists(library)) return Status::LibraryNotFound;
    if (!source_file(library, file)) return Status::FileNotFound;
    // Read once, so that created and changed are equal. changed_usec keeps its default of 0: a
    // member added at 100.7 s starts as 100 s and 0 µs.
    auto now = now_seconds();
    return insert_status(
        Stmt(*this, "INSERT INTO members(library, file, name, type, text, created, changed) VALUES (?, ?, ?, ?, ?, ?, ?)")
            .bind(1, library)
            .bind(2, file)
            .bind(3, member)
            .bind(4, type)
            .bind(5, text)
            .bind(6, now)
            .bind(7, now)
            .step());
}

Status State::remove_member(const std::string& library, const std::string& file, const std::string& member) {
    if (!library_exists(library)) return Status::LibraryNotFound;
    if (!source_file(library, file)) return Status::FileNotFound;
    if (!member_exists(library, file, member)) return Status::MemberNotFound;
    Stmt(*this, "DELETE FROM members WHERE library = ? AND file = ? AND name = ?")
        .bind(1, library)
        .bind(2, file)
        .bind(3, member)
        .step();
    return Status::Ok;
}

Status State::write_records(const std::string& library, const std::string& file, const std::string& member,
                            const std::vector<SourceRecord>& records) {
    // With keep set to the number of records, the member ends up holding exactly these. Two
    // records over five replace 1 and 2 and drop 3 to 5; an empty vector drops all of them.
    return replace_records(library, file, member, 1, records, static_cast<std::int64_t>(records.size()));
}

// Both assignments see the old values, so they split the same number. With 100 s and 999999 µs
// stored and the clock at that same microsecond, MAX picks 101000000, which becomes 101 s and 0
// µs. If the clock was set back, the stored time plus one wins, so the version still grows.
void State::touch_member(const std::string& library, const std::string& file, const std::string& member) {
    // The change time is the member's version: the clock's time to the
    // microsecond, so that it never runs ahead of the clock yet tells two
    // writes within one second apart; two writes within one microsecond move
    // it on by one.
    Stmt(*this,
         "UPDATE members SET changed = MAX(?1, changed * 1000000 + changed_usec + 1) / 1000000, "
         "changed_usec = MAX(?1, changed * 1000000 + changed_usec + 1) % 1000000 "
         "WHERE library = ?2 AND file = ?3 AND name = ?4")
        .bind(1, now_micros())
        .bind(2, library)
        .bind(3, file)
        .bind(4, member)
        .step();
}

// Writes records from number first on. keep, when given, is the highest number the member may hold
// afterwards. stored is what the caller knows to lie at the same positions, starting at first;
// equal records are skipped, so an outdated stored would leave old data in place.
Status State::replace_records(const std::string& library, const std::string& file, const std::string& member,
                              std::int64_t first, const std::vector<SourceRecord>& records,
                              std::optional<std::int64_t> keep, std::span<const SourceRecord> stored) {
    if (!member_exists(library, file, member)) return Status::MemberNotFound;
    // Starting at most one past the end keeps the numbers free of gaps, on which record_count()
    // depends. With 5 records, first may be 1 to 6.
    if (first < 1 || first > record_count(library, file, member) + 1) return Status::Failed;
    exec("SAVEPOINT records");
    auto rollback = [&] {
        exec("ROLLBACK TO records; RELEASE records");
        return Status::Failed;
    };
    if (keep) {
        auto dropped = Stmt(*this, "DELETE FROM source_records WHERE library = ? AND file = ? AND member = ? AND rrn > ?")
                           .bind(1, library)
                           .bind(2, file)
                           .bind(3, member)
                           .bind(4, *keep)
                           .step();
        if (dropped != SQLITE_DONE) return rollback();
    }
    // One statement for every record: a record that exists is replaced.
    Stmt put(*this,
             "INSERT OR REPLACE INTO source_records(library, file, member, rrn, srcseq, srcdat, srcdta) "
             "VALUES (?, ?, ?, ?, ?, ?, ?)");
    put.bind(1, library).bind(2, file).bind(3, member);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        const auto rrn = first + static_cast<std::int64_t>(i);
        // With first 4, keep 5 and three records, numbers 4 and 5 are written and 6 is not.
        // Without keep all three would be.
        if (keep && rrn > *keep) break;
        if (i < stored.size() && stored[i] == r) continue;
        put.bind(4, rrn).bind(5, r.srcseq).bind(6, r.srcdat).bind(7, r.srcdta);
        const auto stepped = put.step();
        // SQLite refuses new bindings on a statement that was stepped and not reset. The reset
        // keeps the library, file and member bound before the loop.
        put.reset();
        if (stepped != SQLITE_DONE) return rollback();
    }
    // Within the savepoint, so that other connections see the new records and the new change time
    // together. It runs even when every record was equal and skipped.
    touch_member(library, file, member);
    exec("RELEASE records");
    return Status::Ok;
}

std::vector<SourceRecord> State::read_records(const std::string& library, const std::string& file,
                                              const std::string& member) {
    // The maximum less 1, because the range ends at first + count: 1 + (max - 1) is just the
    // maximum, and one more would overflow.
    return read_records(library, file, member, 1, std::numeric_limits<std::int64_t>::max() - 1);
}

std::vector<SourceRecord> State::read_records(const std::string& library, const std::string& file,
                                              const std::string& member, std::int64_t first, std::int64_t count) {
    Stmt s(*this,
           "SELECT srcseq, srcdat, srcdta FROM source_records WHERE library = ? AND file = ? AND member = ? "
           "AND rrn >= ? AND rrn < ? ORDER BY rrn");
    // The end is exclusive: first 3 and count 2 read records 3 and 4. A negative count is taken as
    // 0 and reads nothing.
    s.bind(1, library).bind(2, file).bind(3, member).bind(4, first).bind(5, first + std::max<std::int64_t>(0, count));
    std::vector<SourceRecord> out;
    while (s.row()) out.push_back(SourceRecord{s.real(0), s.integer(1), s.text(2)});
    return out;
}

std::int64_t State::record_count(const std::string& library, const std::string& file, const std::string& member) {
    // Records are numbered 1 to the count without gaps, so the highest
    // number is the count (found in the key, not by counting).
    Stmt s(*this, "SELECT COALESCE(MAX(rrn), 0) FROM source_records WHERE library = ? AND file = ? AND member = ?");
    s.bind(1, library).bind(2, file).bind(3, member);
    // The aggregate gives a row even for a member without records, so the 0 here is for a
    // statement that could not run.
    return s.row() ? s.integer(0) : 0;
}

Status State::send_user_message(const std::string& user, const std::string& sender, const std::string& text) {
    // The table has no key, so the same message sent twice is kept twice, and the user's name is
    // not looked up.
    return insert_status(Stmt(*this, "INSERT INTO user_messages(user, sender, text, sent) VALUES (?, ?, ?, ?)")
                             .bind(1, user)
                             .bind(2, sender)
                             .bind(3, text)
                             .bind(4, now_seconds())
                             .step());
}

}  // namespace hostsim::state
