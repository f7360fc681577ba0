#pragma once
// The row changes of a unit of work that is not committed yet, kept so that
// a rollback (or the end of the job) can undo them. Every statement commits
// in SQLite at its end, so another job's write never waits for this job's
// commit; the connection's pre-update hook writes each row change of the
// main database into the log of the thread's RecordingChanges. The tables a
// unit of work makes and drops are logged too (their catalog rows are row
// changes like any other): a rollback drops the tables it made and gives
// back the ones it dropped, which are kept under names of their own until
// the commit.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hostsim::state {

class UndoLog {
public:
    // `limit_bytes`: the most the logged values may take; past it the
    // statement that logs is interrupted and exceeded() is true.
    explicit UndoLog(std::int64_t limit_bytes);
    ~UndoLog();
    UndoLog(const UndoLog&) = delete;
    UndoLog& operator=(const UndoLog&) = delete;

    // What the logged entries change is held by the log until its entries
    // go (commit, rollback, a statement taken back), for another job's
    // reader at cursor stability to wait for: the rows of data files
    // (tables "T:...") they add, change or delete, and whole the data files
    // the unit made or dropped.
    // The first data file held whole that `sql` names (its quoted
    // identifier, as translated statements name tables) and a log other than
    // `own` holds, if any.
    static std::optional<std::string> held_elsewhere(const UndoLog* own, std::string_view sql);
    // Whether a log other than `own` holds row `row` of `table`.
    static bool row_held_elsewhere(const UndoLog* own, std::string_view table, std::int64_t row);
    // The rows of the data files `sql` names that logs other than `own`
    // changed or deleted, with the values they had committed (rows added
    // have none).
    struct Cell;
    struct CommittedRow;
    static std::map<std::string, std::vector<CommittedRow>> committed_rows_elsewhere(const UndoLog* own,
                                                                                    std::string_view sql);
    // `sql` over the committed values of those rows instead of the data
    // files it names (nothing when no log holds such rows): on `db`, a
    // temporary table per data file ("committed:T:..." in `made`) holds the
    // rows under their row ids, for a reader to learn which committed rows
    // its query reaches. drop_committed_images drops the tables again.
    static std::optional<std::string> committed_image_query(sqlite3* db, const UndoLog* own, std::string sql,
                                                            std::vector<std::string>& made);
    static void drop_committed_images(sqlite3* db, const std::vector<std::string>& made);
    // Waits until a log lets go of a table or a row, or `most` passes.
    static void wait_for_release(std::chrono::milliseconds most);

    // Locks a unit of work takes beside its changes, in the log's name:
    // Read on each row a reader at repeatable read or serializable reads
    // (and, serializable, on the data file whole: lock_table), held until
    // the unit ends (release_read_locks); Update on the row a FOR UPDATE
    // cursor is on, held while it is there. Another job's change of such a
    // row (any change of such a data file) waits for them: change_blocked.
    enum class RowLock { Read = 1, Update = 2 };
    static void lock_row(const UndoLog* holder, std::string_view table, std::int64_t row, RowLock kind);
    static void unlock_row(const UndoLog* holder, std::string_view table, std::int64_t row, RowLock kind);
    static void lock_table(const UndoLog* holder, std::string_view table);
    static void release_read_locks(const UndoLog* holder);
    // Whether a log other than `own` holds an Update lock on the row.
    static bool update_locked_elsewhere(const UndoLog* own, std::string_view table, std::int64_t row);
    // Whether a log other than `own` locks row `row` of `table` (either
    // kind) or, for any change (`insert` too), the data file whole.
    static bool change_blocked(const UndoLog* own, std::string_view table, std::int64_t row, bool insert);

    // The entries go into the state too (unit_undo), each within the
    // transaction of the statement that made it: a host killed while a unit
    // of work is open undoes it at its next start. Writes the entries not
    // written yet; called by the statement's runner before it commits in
    // SQLite (after it read sqlite3_changes, which these writes move).
    void persist(sqlite3* db);
    // At the start, before any job: undoes every unit of work the earlier
    // run left open (no job outlives a restart). Answers how many.
    static std::size_t undo_left_by_ended_host(sqlite3* db);

    std::size_t size() const { return entries_.size(); }
    bool exceeded() const { return exceeded_; }
    // Forgets the entries from `n` on (a statement that SQLite rolled back).
    void truncate(std::size_t n);
    // Ends the unit of work with a commit: the tables it dropped go.
    void commit(sqlite3* db);

    // Notes a table the unit of work is about to make: a rollback drops it.
    // The rows written to it are not logged (the drop takes them back).
    void created_table(const std::string& table);
    // Drops `table` in the unit of work: one it made goes at once; any other
    // is kept, without its indexes and triggers, under a name of its own
    // until the commit, and a rollback gives it back with them.
    std::expected<void, std::string> drop_table(sqlite3* db, const std::string& table);

    // Undoes the entries from `from` on, newest first, on `db`, in one
    // transaction; the entries are gone afterwards. An entry that cannot be
    // undone (its table was dropped since) is passed over.
    std::expected<void, std::string> undo(sqlite3* db, std::size_t from = 0);

    struct Cell {
        int type = SQLITE_NULL;
        std::int64_t integer = 0;
        double real = 0;
        std::string bytes;
    };
    struct CommittedRow {
        std::int64_t row = 0;
        std::vector<Cell> values;  // in the table's column order
    };
    // What an entry records beside SQLite's row operations.
    static constexpr int kCreatedTable = -1;
    static constexpr int kDroppedTable = -2;
    static constexpr int kNothing = -3;  // a table made and dropped again
    struct Entry {
        int op = 0;  // SQLITE_INSERT, SQLITE_UPDATE, SQLITE_DELETE, or one of the above
        std::string table;
        std::int64_t old_key = 0, new_key = 0;
        std::vector<Cell> old_values, new_values;
        // A dropped table: where it is kept, and the statements that make
        // its indexes and triggers again.
        std::string kept;
        std::vector<std::string> schema;
    };
    void add(Entry entry, sqlite3* db);

private:
    void hold(const Entry& entry);
    void let_go(const Entry& entry);
    void hold(const std::string& table);
    void let_go(const std::string& table);

    std::map<std::string, std::size_t> held_;  // data file -> entries naming it
    std::uint64_t id_;            // the log's rows in unit_undo
    std::size_t persisted_ = 0;   // entries written there
    std::int64_t limit_;
    std::int64_t used_ = 0;
    bool exceeded_ = false;
    std::vector<Entry> entries_;
    std::vector<std::int64_t> sizes_;
    std::map<std::string, int> created_;  // the tables made, by how many entries
};

// While alive, the row changes of the statements on this thread go to `log`.
class RecordingChanges {
public:
    explicit RecordingChanges(UndoLog& log);
    ~RecordingChanges();
    RecordingChanges(const RecordingChanges&) = delete;
    RecordingChanges& operator=(const RecordingChanges&) = delete;

private:
    UndoLog* previous_;
};

// While alive, nothing on this thread is logged (what the host keeps at once
// even under commitment control).
class PausedRecording {
public:
    PausedRecording();
    ~PausedRecording();
    PausedRecording(const PausedRecording&) = delete;
    PausedRecording& operator=(const PausedRecording&) = delete;

private:
    UndoLog* previous_;
};

// While alive, a change on this thread of a row another unit of work locks
// (UndoLog::change_blocked) interrupts the statement making it, and
// blocked() names that row: the caller takes the statement back, waits for
// the lock to go and runs it again.
class CheckingLocks {
public:
    explicit CheckingLocks(const UndoLog& own);
    ~CheckingLocks();
    CheckingLocks(const CheckingLocks&) = delete;
    CheckingLocks& operator=(const CheckingLocks&) = delete;

    struct Row {
        std::string table;
        std::int64_t row = 0;
        bool insert = false;
    };
    const std::optional<Row>& blocked() const { return blocked_; }
    const UndoLog* own() const { return own_; }

private:
    friend void note_blocked_change(CheckingLocks&, Row);
    const UndoLog* own_;
    CheckingLocks* previous_;
    std::optional<Row> blocked_;
};

// The log of the thread's RecordingChanges, if any.
UndoLog* current_undo_log();

// Puts the recording hook on a connection (when it is opened).
void install_undo_hook(sqlite3* db);

}  // namespace hostsim::state
