#pragma once
// Reads at cursor stability: a query of a job whose reads are under
// commitment control (*CS and above) asks, for each row of a data file it
// reaches, HS_ROW_READ('T:LIB.NAME', rowid), evaluated after the query's
// own conditions (so a row the query does not select is never asked for).
// A row another job's unit of work holds (added, changed or deleted and
// not committed) makes the reader wait for its release: released, the
// statement reads again from its start (its snapshot may show the values
// before the release), which the reader sees as the error text
// kReadAgain; not released within the reader's lock wait, the statement
// fails with SQL0913 / 57033. A thread with no reader (jobs without
// commitment control of reads, RUNSQL) reads every row at once. Each row
// read is told to the reader (for the locks its level takes) and noted by
// a NotingRows on the thread (a cursor learns which row it is on).

#include "host-sim/src/state/undo_log.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hostsim::sql {

inline constexpr std::string_view kReadAgain = "HS_READ_AGAIN";

class RowReader {
public:
    virtual ~RowReader() = default;
    // The reader's own unit of work (its rows it reads as they are).
    virtual const state::UndoLog* own() const = 0;
    // Waits until no other unit holds the row: false when the reader gives up.
    virtual bool wait_for_release(const std::string& table, std::int64_t row) = 0;
    // A row the query reads.
    virtual void read_row(const std::string& table, std::int64_t row) = 0;
};

// While alive, the rows queries on this thread read are noted, in order.
class NotingRows {
public:
    NotingRows();
    ~NotingRows();
    NotingRows(const NotingRows&) = delete;
    NotingRows& operator=(const NotingRows&) = delete;

    struct Row {
        std::string table;
        std::int64_t row = 0;
    };
    const std::vector<Row>& rows() const { return rows_; }
    void clear() { rows_.clear(); }
    void add(Row row) {
        // (a query that reads many rows for one step names no row of its own)
        if (rows_.size() < 2) rows_.push_back(std::move(row));
    }

private:
    NotingRows* previous_;
    std::vector<Row> rows_;
};

// While alive, queries on this thread read as `reader` says.
class ReadingRows {
public:
    explicit ReadingRows(RowReader* reader);
    ~ReadingRows();
    ReadingRows(const ReadingRows&) = delete;
    ReadingRows& operator=(const ReadingRows&) = delete;

private:
    RowReader* previous_;
};

void register_row_reads(sqlite3* db);

// The host's text of SQL0913 for a row of data file `table` ("T:LIB.NAME")
// that stayed locked: "Row or object NAME in LIB type *FILE in use.".
std::string row_in_use_text(std::string_view table);

}  // namespace hostsim::sql
