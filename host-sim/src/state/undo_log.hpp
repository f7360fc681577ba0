#pragma once
// The row changes of a unit of work that is not committed yet, kept so that
// a rollback (or the end of the job) can undo them. Every statement commits
// in SQLite at its end, so another job's write never waits for this job's
// commit; the connection's pre-update hook writes each row change of the
// main database into the log of the thread's RecordingChanges.

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace hostsim::state {

class UndoLog {
public:
    // `limit_bytes`: the most the logged values may take; past it the
    // statement that logs is interrupted and exceeded() is true.
    explicit UndoLog(std::int64_t limit_bytes) : limit_(limit_bytes) {}

    std::size_t size() const { return entries_.size(); }
    bool exceeded() const { return exceeded_; }
    // Forgets the entries from `n` on (a statement that SQLite rolled back).
    void truncate(std::size_t n);
    void clear() { truncate(0); }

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
    struct Entry {
        int op = 0;  // SQLITE_INSERT, SQLITE_UPDATE, SQLITE_DELETE
        std::string table;
        std::int64_t old_key = 0, new_key = 0;
        std::vector<Cell> old_values, new_values;
    };
    void add(Entry entry, sqlite3* db);

private:
    std::int64_t limit_;
    std::int64_t used_ = 0;
    bool exceeded_ = false;
    std::vector<Entry> entries_;
    std::vector<std::int64_t> sizes_;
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

// Puts the recording hook on a connection (when it is opened).
void install_undo_hook(sqlite3* db);

}  // namespace hostsim::state
