/*
 * Answers HS_ROW_READ for each row from two per-thread pointers, the current reader and the
 * current noting list. ReadingRows and NotingRows set them for their lifetime and put the previous
 * one back, so they nest and must end on the same thread in reverse order.
 */
#include "host-sim/src/sql/row_reads.hpp"

#include "host-sim/src/sql/functions.hpp"

#include <fmt/format.h>

namespace hostsim::sql {
namespace {

thread_local RowReader* current_reader = nullptr;
thread_local NotingRows* noting_rows = nullptr;

void row_read(sqlite3_context* ctx, int, sqlite3_value** argv) {
    RowReader* reader = current_reader;
    // A NULL row number, as an outer join gives for a missing match, counts as read and is neither
    // locked nor noted.
    if ((!reader && !noting_rows) || sqlite3_value_type(argv[1]) == SQLITE_NULL) return sqlite3_result_int(ctx, 1);
    const std::string table(reinterpret_cast<const char*>(sqlite3_value_text(argv[0])),
                            static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
    const auto row = sqlite3_value_int64(argv[1]);
    // Without a reader no holder is looked up; past this block `reader` is therefore not null.
    if (!reader || !state::UndoLog::row_held_elsewhere(reader->own(), table, row)) {
        if (reader) reader->read_row(table, row);
        if (noting_rows) noting_rows->add({table, row});
        return sqlite3_result_int(ctx, 1);
    }
    // Even a released row ends the statement with an error, which tells the caller to run it
    // again.
    if (reader->wait_for_release(table, row))
        return sqlite3_result_error(ctx, kReadAgain.data(), static_cast<int>(kReadAgain.size()));
    const auto e = host_error_text("SQL0913", "57033", row_in_use_text(table));
    sqlite3_result_error(ctx, e.c_str(), static_cast<int>(e.size()));
}

}  // namespace

ReadingRows::ReadingRows(RowReader* reader) : previous_(current_reader) { current_reader = reader; }
ReadingRows::~ReadingRows() { current_reader = previous_; }

NotingRows::NotingRows() : previous_(noting_rows) { noting_rows = this; }
NotingRows::~NotingRows() { noting_rows = previous_; }

std::string row_in_use_text(std::string_view table) {
    // "T:LIB.NAME" as the host names it.
    std::string library = "*LIBL", name(table.substr(table.starts_with("T:") ? 2 : 0));
    // "T:QTEMP#7.ORD" gives ORD in QTEMP, hiding the job's key; "T:ORD" has no dot and stays in
    // *LIBL.
    if (auto dot = name.find('.'); dot != std::string::npos) {
        library = name.substr(0, dot);
        if (library.starts_with("QTEMP#")) library = "QTEMP";
        name = name.substr(dot + 1);
    }
    return fmt::format("Row or object {} in {} type *FILE in use.", name, library);
}

void register_row_reads(sqlite3* db) {
    // (not deterministic: its answer depends on the other jobs' units)
    sqlite3_create_function(db, "HS_ROW_READ", 2, SQLITE_UTF8, nullptr, row_read, nullptr, nullptr);
}

}  // namespace hostsim::sql
