/*
 * Remembers the changes of a unit of work whose statements SQLite has already made lasting, so
 * that they can still be taken back. The pre-update hook hands row changes to the thread's
 * recording log, which keeps them as entries in order; undo() plays them backwards in one
 * transaction and commit() forgets them. persist() copies entries to the unit_undo table, from
 * which a restarted host undoes units left open. One process-wide structure under a mutex tells
 * logs which rows, data files and locks the others hold. Scope objects switch recording and lock
 * checking per thread, and both need install_undo_hook on the connection.
 */
#include "host-sim/src/state/undo_log.hpp"

#include "base/bytes.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>

// The pre-update hook of SQLite (in the library the distribution ships); its
// header declares it only when asked to before its first inclusion.
extern "C" {
// C linkage leaves these signatures unchecked at link time, so they must match SQLite's own. The
// library has to be built with SQLITE_ENABLE_PREUPDATE_HOOK, or linking fails.
void* sqlite3_preupdate_hook(sqlite3*,
                             void (*)(void*, sqlite3*, int, const char*, const char*, sqlite3_int64, sqlite3_int64),
                             void*);
int sqlite3_preupdate_old(sqlite3*, int, sqlite3_value**);
int sqlite3_preupdate_count(sqlite3*);
int sqlite3_preupdate_new(sqlite3*, int, sqlite3_value**);
}

namespace hostsim::state {
namespace {

// Both are per thread because the hook runs on the thread that executes the statement. Null
// switches that half of the hook off; the scope classes at the end of the file set and restore
// them.
thread_local UndoLog* recording_log = nullptr;
thread_local CheckingLocks* checking_locks = nullptr;

// What the logs hold, and a signal when one lets go: whole data files
// (made or dropped in a unit of work) and rows (added, changed or deleted),
// a row with its committed values when it had any (changed or deleted).
struct HeldRow {
    std::map<const UndoLog*, std::size_t> holders;  // log -> its entries naming the row
    // Stays empty for a row the holder added, or moved to a new id: there is no committed version
    // that others could read.
    std::optional<std::vector<UndoLog::Cell>> committed;
};

// Shared by the logs of all threads; the mutex guards every map in it.
struct HeldTables {
    std::mutex mutex;
    std::condition_variable released;
    std::map<std::string, std::set<const UndoLog*>> by_table;
    // The transparent comparison lets a string_view search the map without building a string
    // first.
    std::map<std::string, std::map<std::int64_t, HeldRow>, std::less<>> rows;
    // Row locks: table -> row -> holder -> the kinds it holds (bits).
    std::map<std::string, std::map<std::int64_t, std::map<const UndoLog*, int>>, std::less<>> locks;
    // Who holds a lock on a whole data file, either asked for or taken in place of too many row
    // locks.
    std::map<std::string, std::set<const UndoLog*>, std::less<>> locked_tables;
    // Lets release_read_locks find a holder's rows without walking `locks`, and gives lock_row the
    // number it compares with its bound.
    std::map<const UndoLog*, std::set<std::pair<std::string, std::int64_t>>> read_locks;  // by holder
};

HeldTables& held_tables() {
    static HeldTables h;
    return h;
}

// Ids key the rows of unit_undo. The count starts over with each process, so rows of an earlier
// run could share an id with a new log until undo_left_by_ended_host has cleared them.
std::atomic<std::uint64_t> next_log_id{0};

// An entry as unit_undo keeps it.
void put_text(std::vector<std::uint8_t>& out, std::string_view text) {
    base::append_u32(out, static_cast<std::uint32_t>(text.size()));
    base::append_bytes(out, base::as_bytes(text));
}

// The order of fields must match decode_entry, as nothing in the bytes names them. An insert of
// one integer into T:A takes 67 bytes: 4 for op, 7 for the table, 16 for the keys, 8 for the two
// cell counts, 24 for the cell, 4 for the empty kept name and 4 for the schema count.
std::vector<std::uint8_t> encode_entry(const UndoLog::Entry& e) {
    std::vector<std::uint8_t> out;
    base::append_i32(out, e.op);
    put_text(out, e.table);
    base::append_i64(out, e.old_key);
    base::append_i64(out, e.new_key);
    for (const auto* cells : {&e.old_values, &e.new_values}) {
        base::append_u32(out, static_cast<std::uint32_t>(cells->size()));
        for (const auto& c : *cells) {
            base::append_i32(out, c.type);
            base::append_i64(out, c.integer);
            // Stored as raw bits, so the double comes back exactly as it was.
            base::append_u64(out, std::bit_cast<std::uint64_t>(c.real));
            put_text(out, c.bytes);
        }
    }
    put_text(out, e.kept);
    base::append_u32(out, static_cast<std::uint32_t>(e.schema.size()));
    for (const auto& sql : e.schema) put_text(out, sql);
    return out;
}

// Walks the bytes field by field. A number that cannot be loaded gives nothing and leaves the
// position alone, so callers need only test the optional.
class EntryReader {
public:
    explicit EntryReader(base::ByteSpan bytes) : bytes_(bytes) {}
    std::optional<std::int64_t> i64() { return take(base::load_i64_at(bytes_, at_), 8); }
    std::optional<std::int32_t> i32() { return take(base::load_i32_at(bytes_, at_), 4); }
    std::optional<std::uint32_t> u32() { return take(base::load_u32_at(bytes_, at_), 4); }
    std::optional<std::uint64_t> u64() { return take(base::load_u64_at(bytes_, at_), 8); }
    std::optional<std::string> text() {
        auto n = u32();
        if (!n) return std::nullopt;
        auto piece = base::slice_at(bytes_, at_, *n);
        if (!piece) return std::nullopt;
        at_ += *n;
        return std::string(base::as_chars(*piece));
    }
    bool done() const { return at_ == bytes_.size(); }

private:
    template <typename T>
    std::optional<T> take(std::optional<T> v, std::size_t n) {
        if (v) at_ += n;
        return v;
    }
    base::ByteSpan bytes_;
    std::size_t at_ = 0;
};

// Reverse of encode_entry. Bytes that are cut short, left over or carry an impossible count give
// nothing, so a damaged entry is refused whole instead of being undone in part.
std::optional<UndoLog::Entry> decode_entry(base::ByteSpan bytes) {
    EntryReader r(bytes);
    UndoLog::Entry e;
    auto op = r.i32();
    auto table = r.text();
    auto old_key = r.i64();
    auto new_key = r.i64();
    if (!op || !table || !old_key || !new_key) return std::nullopt;
    e.op = *op;
    e.table = std::move(*table);
    e.old_key = *old_key;
    e.new_key = *new_key;
    for (auto* cells : {&e.old_values, &e.new_values}) {
        auto n = r.u32();
        // A cell takes 24 bytes or more, so a count above the size of the whole entry can only be
        // damage.
        if (!n || *n > bytes.size()) return std::nullopt;
        for (std::uint32_t i = 0; i < *n; ++i) {
            UndoLog::Cell c;
            auto type = r.i32();
            auto integer = r.i64();
            auto real = r.u64();
            auto text = r.text();
            if (!type || !integer || !real || !text) return std::nullopt;
            c.type = *type;
            c.integer = *integer;
            c.real = std::bit_cast<double>(*real);
            c.bytes = std::move(*text);
            cells->push_back(std::move(c));
        }
    }
    auto kept = r.text();
    auto parts = r.u32();
    if (!kept || !parts || *parts > bytes.size()) return std::nullopt;
    e.kept = std::move(*kept);
    for (std::uint32_t i = 0; i < *parts; ++i) {
        auto sql = r.text();
        if (!sql) return std::nullopt;
        e.schema.push_back(std::move(*sql));
    }
    if (!r.done()) return std::nullopt;
    return e;
}

// Copies the value out, because SQLite's pointers are good only during the hook call.
UndoLog::Cell undo_cell(sqlite3_value* v) {
    UndoLog::Cell c;
    if (!v) return c;
    c.type = sqlite3_value_type(v);
    switch (c.type) {
        case SQLITE_INTEGER:
            c.integer = sqlite3_value_int64(v);
            break;
        case SQLITE_FLOAT:
            c.real = sqlite3_value_double(v);
            break;
        case SQLITE_TEXT:
        case SQLITE_BLOB: {
            // The pointer is fetched before the length: sqlite3_value_text may convert the value
            // to UTF-8, and sqlite3_value_bytes then counts the converted form.
            const void* p = c.type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(v)) : sqlite3_value_blob(v);
            const auto n = static_cast<std::size_t>(sqlite3_value_bytes(v));
            if (p && n) c.bytes.assign(static_cast<const char*>(p), n);
            break;
        }
        default:
            break;
    }
    return c;
}

// SQLite calls this just before it changes a row; it first checks locks, then records. Both parts
// look at the main database only, so temporary tables such as the committed images pass unseen.
// The lock check also wants a T: name, which the recording does not ask for here.
void undo_hook(void*, sqlite3* db, int op, const char* database, const char* table, sqlite3_int64 old_key,
          sqlite3_int64 new_key) {
    if (checking_locks && database && std::strcmp(database, "main") == 0 && table &&
        std::string_view(table).starts_with("T:")) {
        const bool insert = op == SQLITE_INSERT;
        // An insert is checked by the id the row will get, an update or delete by the id it has.
        const auto key = insert ? new_key : old_key;
        if (UndoLog::change_blocked(checking_locks->own(), table, key, insert)) {
            note_blocked_change(*checking_locks, {table, key, insert});
            // The hook has no result with which to refuse a change, so the interrupt ends the
            // statement and SQLite takes its work back. Returning here also keeps the blocked
            // change out of the log.
            sqlite3_interrupt(db);
            return;
        }
    }
    if (!recording_log || !database || std::strcmp(database, "main") != 0 || !table) return;
    UndoLog::Entry e;
    e.op = op;
    e.table = table;
    e.old_key = old_key;
    e.new_key = new_key;
    const int n = sqlite3_preupdate_count(db);
    // An update fills both lists, an insert only new_values and a delete only old_values;
    // undo_entry compares their lengths with the table's columns.
    for (int i = 0; i < n; ++i) {
        sqlite3_value* v = nullptr;
        if (op != SQLITE_INSERT && sqlite3_preupdate_old(db, i, &v) == SQLITE_OK) e.old_values.push_back(undo_cell(v));
        v = nullptr;
        if (op != SQLITE_DELETE && sqlite3_preupdate_new(db, i, &v) == SQLITE_OK) e.new_values.push_back(undo_cell(v));
    }
    recording_log->add(std::move(e), db);
}

// Quotes an identifier for SQL and doubles quotes inside it. Searches for a table in a statement's
// text look for exactly this form, so both sides must keep using it.
std::string undo_name(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// SQLITE_STATIC makes no copy, so the cell must stay alive and unchanged until the statement has
// run. An empty text is bound as empty and not as NULL, because std::string's data() is never
// null.
void undo_bind(sqlite3_stmt* s, int at, const UndoLog::Cell& c) {
    switch (c.type) {
        case SQLITE_INTEGER:
            sqlite3_bind_int64(s, at, c.integer);
            break;
        case SQLITE_FLOAT:
            sqlite3_bind_double(s, at, c.real);
            break;
        case SQLITE_TEXT:
            sqlite3_bind_text(s, at, c.bytes.data(), static_cast<int>(c.bytes.size()), SQLITE_STATIC);
            break;
        case SQLITE_BLOB:
            sqlite3_bind_blob(s, at, c.bytes.data(), static_cast<int>(c.bytes.size()), SQLITE_STATIC);
            break;
        default:
            sqlite3_bind_null(s, at);
    }
}

// What undoing a row of a table needs to know of it.
struct TableShape {
    std::vector<std::string> columns;
    std::vector<int> key;      // the primary key's column positions (tables without rowid)
    int rowid_alias = -1;      // the INTEGER PRIMARY KEY column of a rowid table
    bool without_rowid = false;
};

// Collects the columns in table order, which is the order of the values in an entry. A table that
// does not exist has no columns and gives nothing.
std::optional<TableShape> undo_shape(sqlite3* db, const std::string& table) {
    TableShape shape;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name, type, pk FROM pragma_table_info(?) ORDER BY cid", -1, &s, nullptr) !=
        SQLITE_OK)
        return std::nullopt;
    sqlite3_bind_text(s, 1, table.data(), static_cast<int>(table.size()), SQLITE_STATIC);
    std::vector<std::pair<int, int>> keys;  // (pk order, position)
    std::string first_key_type;
    while (sqlite3_step(s) == SQLITE_ROW) {
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
        const int pk = sqlite3_column_int(s, 2);
        // pk is the 1-based place in the primary key, and 0 for other columns. For columns a, b
        // with PRIMARY KEY(b, a) this collects (2, 0) and (1, 1), which sort into key positions 1,
        // 0.
        if (pk > 0) {
            keys.emplace_back(pk, static_cast<int>(shape.columns.size()));
            if (pk == 1) first_key_type = type ? type : "";
        }
        shape.columns.emplace_back(name ? name : "");
    }
    sqlite3_finalize(s);
    if (shape.columns.empty()) return std::nullopt;
    s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT wr FROM pragma_table_list WHERE schema = 'main' AND name = ?", -1, &s,
                           nullptr) == SQLITE_OK) {
        sqlite3_bind_text(s, 1, table.data(), static_cast<int>(table.size()), SQLITE_STATIC);
        if (sqlite3_step(s) == SQLITE_ROW) shape.without_rowid = sqlite3_column_int(s, 0) != 0;
    }
    sqlite3_finalize(s);
    std::sort(keys.begin(), keys.end());
    for (const auto& [order, at] : keys) shape.key.push_back(at);
    for (auto& ch : first_key_type) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Only a single key column declared as INTEGER in a rowid table is another name for the rowid;
    // INT or a key of two columns is not. SQLite takes the type in any letter case, hence the
    // upper-casing above.
    if (!shape.without_rowid && keys.size() == 1 && first_key_type == "INTEGER") shape.rowid_alias = keys[0].second;
    return shape;
}

// Binds the cells first and the keys after them, so the SQL must have its marks in that order. It
// steps once and expects no rows: anything but SQLITE_DONE is an error.
std::expected<void, std::string> undo_run(sqlite3* db, const std::string& sql, const std::vector<const UndoLog::Cell*>& cells,
                                     const std::vector<std::int64_t>& keys) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
        std::string e = sqlite3_errmsg(db);
        sqlite3_finalize(s);
        return std::unexpected(e);
    }
    int at = 1;
    for (const auto* c : cells) undo_bind(s, at++, *c);
    for (auto k : keys) sqlite3_bind_int64(s, at++, k);
    const int rc = sqlite3_step(s);
    sqlite3_finalize(s);
    if (rc != SQLITE_DONE) return std::unexpected(std::string(sqlite3_errmsg(db)));
    return {};
}

// Runs the opposite of the entry: an insert becomes a DELETE, a delete an INSERT of the old
// values, an update an UPDATE back to them. The row is looked for as this change left it, so later
// changes of it must have been undone before.
std::expected<void, std::string> undo_entry(sqlite3* db, const UndoLog::Entry& e, const TableShape& shape) {
    const auto table = undo_name(e.table);
    const auto& values = e.op == SQLITE_INSERT ? e.new_values : e.old_values;
    // Values belong to columns by position alone, so an entry whose count differs from the table's
    // columns cannot be used.
    if (values.size() != shape.columns.size() ||
        (e.op == SQLITE_UPDATE && e.new_values.size() != shape.columns.size()))
        return std::unexpected("the table has changed");
    // The row as it is now, found by its key.
    std::string where;
    std::vector<const UndoLog::Cell*> where_cells;
    std::vector<std::int64_t> where_keys;
    if (shape.without_rowid) {
        // The key comes from the new values, because an update may have changed it. IS is used
        // since it also matches NULL, which = does not. A deleted row has no present key, and its
        // INSERT needs no WHERE.
        const auto& now = e.new_values;
        for (int k : shape.key) {
            where += (where.empty() ? "" : " AND ") + undo_name(shape.columns[static_cast<std::size_t>(k)]) + " IS ?";
            if (e.op != SQLITE_DELETE) where_cells.push_back(&now[static_cast<std::size_t>(k)]);
        }
    } else {
        where = "rowid = ?";
        where_keys.push_back(e.new_key);
    }
    // The alias column is left out, as its value is the rowid, which is set under the name rowid
    // instead.
    std::vector<std::size_t> settable;
    for (std::size_t i = 0; i < shape.columns.size(); ++i)
        if (static_cast<int>(i) != shape.rowid_alias) settable.push_back(i);
    if (e.op == SQLITE_INSERT) return undo_run(db, fmt::format("DELETE FROM {} WHERE {}", table, where), where_cells, where_keys);
    if (e.op == SQLITE_DELETE) {
        std::string names, marks;
        std::vector<const UndoLog::Cell*> cells;
        std::vector<std::int64_t> keys;
        for (auto i : settable) {
            names += (names.empty() ? "" : ", ") + undo_name(shape.columns[i]);
            marks += marks.empty() ? "?" : ", ?";
            cells.push_back(&e.old_values[i]);
        }
        // The row gets its old id back; under a fresh one, older entries that name the id would no
        // longer find it.
        if (!shape.without_rowid) {
            names += std::string(names.empty() ? "" : ", ") + "rowid";
            marks += marks.empty() ? "?" : ", ?";
            keys.push_back(e.old_key);
        }
        return undo_run(db, fmt::format("INSERT INTO {} ({}) VALUES ({})", table, names, marks), cells, keys);
    }
    std::string sets;
    std::vector<const UndoLog::Cell*> cells;
    for (auto i : settable) {
        sets += (sets.empty() ? "" : ", ") + undo_name(shape.columns[i]) + " = ?";
        cells.push_back(&e.old_values[i]);
    }
    std::vector<std::int64_t> keys;
    if (!shape.without_rowid) {
        // The id is written as a number rather than a mark, which keeps the marks in undo_run's
        // order: columns first, then the WHERE part.
        sets += std::string(sets.empty() ? "" : ", ") + "rowid = " + std::to_string(e.old_key);
    }
    for (const auto* c : where_cells) cells.push_back(c);
    return undo_run(db, fmt::format("UPDATE {} SET {} WHERE {}", table, sets, where), cells, where_keys);
}

// Runs statements host-sim itself wrote (names quoted with undo_name).
std::expected<void, std::string> undo_exec(sqlite3* db, const std::string& sql) {
    // sqlite3_exec takes several statements separated by semicolons and stops at the first that
    // fails. The message is SQLite's memory and has to be freed with sqlite3_free, which accepts
    // null.
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return {};
    std::string e = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return std::unexpected(e);
}

// A name for a table kept out of the way: none of the host's (they all start
// "T:"), and no table's yet.
std::string undo_kept_name(sqlite3* db) {
    // The counter begins again with the process, while a kept table can outlive it, so a number
    // alone does not prove the name free. The lookup ignores case because SQLite's table names do.
    static std::atomic<std::uint64_t> next{0};
    for (;;) {
        auto name = fmt::format("U:kept:{}", ++next);
        sqlite3_stmt* s = nullptr;
        bool taken = true;
        if (sqlite3_prepare_v2(db, "SELECT 1 FROM main.sqlite_master WHERE name = ? COLLATE NOCASE", -1, &s,
                               nullptr) == SQLITE_OK) {
            sqlite3_bind_text(s, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
            taken = sqlite3_step(s) == SQLITE_ROW;
        }
        sqlite3_finalize(s);
        if (!taken) return name;
    }
}

// Takes a table the unit of work made away again; one that cannot be dropped
// now (a statement of the connection still reads it) is put out of the way.
void undo_created_table(sqlite3* db, const std::string& table) {
    if (auto dropped = undo_exec(db, "DROP TABLE IF EXISTS " + undo_name(table)); !dropped) {
        // Moving the table away frees its name for older entries, such as one that brings back a
        // table dropped earlier under the same name.
        const auto kept = undo_kept_name(db);
        if (auto moved = undo_exec(db, fmt::format("ALTER TABLE {} RENAME TO {}", undo_name(table), undo_name(kept)));
            !moved)
            spdlog::warn("the table {} made in a unit of work could not be taken back: {}", table, dropped.error());
    }
}

// Gives a table the unit of work dropped back its name, indexes and triggers.
void undo_dropped_table(sqlite3* db, const UndoLog::Entry& e) {
    if (auto back = undo_exec(db, fmt::format("ALTER TABLE {} RENAME TO {}", undo_name(e.kept), undo_name(e.table)));
        !back) {
        spdlog::warn("the table {} dropped in a unit of work could not be given back: {}", e.table, back.error());
        (void)undo_exec(db, "DROP TABLE IF EXISTS " + undo_name(e.kept));
        return;
    }
    // This has to follow the rename, since the stored SQL names the table by its original name.
    // One piece that fails is logged and the others still run.
    for (const auto& sql : e.schema)
        if (auto made = undo_exec(db, sql); !made)
            spdlog::warn("a part of the table {} could not be given back: {}", e.table, made.error());
}

// An estimate of memory for the log's limit, not the length encode_entry writes. An insert of one
// ten-byte text into T:A counts 64 + 3 + 32 + 10 = 109.
std::int64_t undo_entry_size(const UndoLog::Entry& e) {
    std::int64_t n = 64 + static_cast<std::int64_t>(e.table.size() + e.kept.size());
    for (const auto& sql : e.schema) n += 32 + static_cast<std::int64_t>(sql.size());
    for (const auto& c : e.old_values) n += 32 + static_cast<std::int64_t>(c.bytes.size());
    for (const auto& c : e.new_values) n += 32 + static_cast<std::int64_t>(c.bytes.size());
    return n;
}

}  // namespace

UndoLog::UndoLog(std::int64_t limit_bytes) : id_(++next_log_id), limit_(limit_bytes) {}

// Writes only the entries not yet in unit_undo. The index of an entry is its seq, so persisted_ is
// both the number written and the next seq. A failure stops the loop without a gap, and the next
// call starts again at that entry.
void UndoLog::persist(sqlite3* db) {
    if (persisted_ >= entries_.size()) return;
    // The log's own bookkeeping is no row change of the unit's.
    UndoLog* paused = recording_log;
    recording_log = nullptr;
    sqlite3_stmt* s = nullptr;
    // REPLACE allows a seq to be written again after truncate() has lowered persisted_.
    if (sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO unit_undo(log, seq, entry) VALUES (?, ?, ?)", -1, &s,
                           nullptr) == SQLITE_OK) {
        for (; persisted_ < entries_.size(); ++persisted_) {
            const auto bytes = encode_entry(entries_[persisted_]);
            sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(id_));
            sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(persisted_));
            sqlite3_bind_blob(s, 3, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
            const int rc = sqlite3_step(s);
            sqlite3_reset(s);
            if (rc != SQLITE_DONE) {
                spdlog::warn("a unit of work's change could not be kept for a restart: {}", sqlite3_errmsg(db));
                break;
            }
        }
    }
    sqlite3_finalize(s);
    recording_log = paused;
}

// Has to run before any log of this process persists entries, as it ends by emptying unit_undo
// whole. It rebuilds one log per stored id, with the entries in seq order, and undoes each. An
// unreadable entry is passed over and the rest of its unit is still undone. The result counts the
// units found, including those whose undo failed.
std::size_t UndoLog::undo_left_by_ended_host(sqlite3* db) {
    std::map<std::uint64_t, std::vector<Entry>> logs;
    {
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT log, entry FROM unit_undo ORDER BY log, seq", -1, &s, nullptr) != SQLITE_OK)
            return 0;
        while (sqlite3_step(s) == SQLITE_ROW) {
            const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, 1));
            const auto n = static_cast<std::size_t>(sqlite3_column_bytes(s, 1));
            auto& entries = logs[static_cast<std::uint64_t>(sqlite3_column_int64(s, 0))];
            if (auto e = decode_entry(base::ByteSpan(p, p ? n : 0))) entries.push_back(std::move(*e));
            else spdlog::warn("a kept change of a unit of work could not be read; passed over");
        }
        sqlite3_finalize(s);
    }
    for (auto& [id, entries] : logs) {
        // The entries go in directly and not through add(), so no limit applies and no holds are
        // taken. truncate() still calls let_go() for them, which puts up with holds that are not
        // there.
        UndoLog log(std::numeric_limits<std::int64_t>::max());
        // undo() deletes from unit_undo by id, so the log must carry the id its rows were stored
        // under.
        log.id_ = id;
        for (auto& e : entries) {
            if (e.op == kCreatedTable) ++log.created_[e.table];
            log.sizes_.push_back(0);
            log.entries_.push_back(std::move(e));
        }
        log.persisted_ = log.entries_.size();
        if (auto undone = log.undo(db); !undone)
            spdlog::warn("a unit of work the earlier run left open could not be undone: {}", undone.error());
    }
    (void)undo_exec(db, "DELETE FROM unit_undo");
    if (!logs.empty()) spdlog::info("{} unit(s) of work a stopped host left open undone", logs.size());
    return logs.size();
}

// Takes the log out of the held tables and rows and wakes whoever waits for them. It does not
// touch the database: taking back or keeping the changes is the work of undo() and commit().
UndoLog::~UndoLog() {
    auto& h = held_tables();
    {
        std::lock_guard lock(h.mutex);
        for (const auto& [table, n] : held_) {
            auto it = h.by_table.find(table);
            if (it == h.by_table.end()) continue;
            it->second.erase(this);
            if (it->second.empty()) h.by_table.erase(it);
        }
        for (auto table = h.rows.begin(); table != h.rows.end();) {
            for (auto row = table->second.begin(); row != table->second.end();) {
                row->second.holders.erase(this);
                row = row->second.holders.empty() ? table->second.erase(row) : std::next(row);
            }
            table = table->second.empty() ? h.rows.erase(table) : std::next(table);
        }
    }
    h.released.notify_all();
}

// The rows an entry names: the row added, or the row changed or deleted
// with its values before (and the row it moved to, when its id changed).
template <typename F>
void entry_rows(const UndoLog::Entry& e, F&& row) {
    // Only the old id comes with values. An added row, and the id an update moved a row to, had no
    // committed values under that id.
    if (e.op == SQLITE_INSERT) return row(e.new_key, nullptr);
    row(e.old_key, &e.old_values);
    if (e.op == SQLITE_UPDATE && e.new_key != e.old_key) row(e.new_key, nullptr);
}

// Counts entries per row and log, so a row changed twice is free only after two let_go() calls. An
// op below 0 concerns the table as a whole and goes to the other overload; names without T: are
// not tracked.
void UndoLog::hold(const Entry& e) {
    if (!e.table.starts_with("T:")) return;
    if (e.op < 0) return hold(e.table);
    auto& h = held_tables();
    std::lock_guard lock(h.mutex);
    entry_rows(e, [&](std::int64_t key, const std::vector<Cell>* before) {
        auto& r = h.rows[e.table][key];
        // The first change of a row holds the values it had committed.
        if (r.holders.empty() && before) r.committed = *before;
        ++r.holders[this];
    });
}

// Counterpart of hold(). When the last holder goes, the row goes with its committed values, and a
// table without rows goes too. A row or holder that is not found is passed over.
void UndoLog::let_go(const Entry& e) {
    if (!e.table.starts_with("T:")) return;
    if (e.op < 0) return let_go(e.table);
    auto& h = held_tables();
    {
        std::lock_guard lock(h.mutex);
        auto table = h.rows.find(e.table);
        if (table == h.rows.end()) return;
        entry_rows(e, [&](std::int64_t key, const std::vector<Cell>*) {
            auto row = table->second.find(key);
            if (row == table->second.end()) return;
            auto mine = row->second.holders.find(this);
            if (mine != row->second.holders.end() && --mine->second == 0) row->second.holders.erase(mine);
            if (row->second.holders.empty()) table->second.erase(row);
        });
        if (table->second.empty()) h.rows.erase(table);
    }
    // Signalled after the mutex is free, so that a woken thread does not run straight into it.
    h.released.notify_all();
}

// held_ counts this log's own uses, and by_table hears only of the first and the last. A table
// dropped and made again in one unit counts 2, yet the log is entered once and leaves when both
// are gone.
void UndoLog::hold(const std::string& table) {
    if (!table.starts_with("T:")) return;
    if (held_[table]++ > 0) return;
    auto& h = held_tables();
    std::lock_guard lock(h.mutex);
    h.by_table[table].insert(this);
}

void UndoLog::let_go(const std::string& table) {
    auto mine = held_.find(table);
    if (mine == held_.end() || --mine->second > 0) return;
    held_.erase(mine);
    auto& h = held_tables();
    {
        std::lock_guard lock(h.mutex);
        if (auto it = h.by_table.find(table); it != h.by_table.end()) {
            it->second.erase(this);
            if (it->second.empty()) h.by_table.erase(it);
        }
    }
    h.released.notify_all();
}

// The count of holders is compared with 1 when `own` is among them and with 0 otherwise: {own} is
// not held elsewhere (1 > 1 fails), {own, other} is (2 > 1). With a null `own` any holder counts.
// The same test recurs in the functions below.
bool UndoLog::row_held_elsewhere(const UndoLog* own, std::string_view table, std::int64_t row) {
    auto& h = held_tables();
    std::lock_guard lock(h.mutex);
    auto t = h.rows.find(table);
    if (t == h.rows.end()) return false;
    auto r = t->second.find(row);
    return r != t->second.end() && r->second.holders.size() > (r->second.holders.contains(own) ? 1u : 0u);
}

// Gives the values from before the change for rows that other logs changed or deleted, in tables
// the SQL names. Rows others merely added have no committed values and are left out. The result is
// a copy made under the mutex, so it can be read while the logs go on.
std::map<std::string, std::vector<UndoLog::CommittedRow>> UndoLog::committed_rows_elsewhere(const UndoLog* own,
                                                                                           std::string_view sql) {
    std::map<std::string, std::vector<CommittedRow>> out;
    auto& h = held_tables();
    std::lock_guard lock(h.mutex);
    for (const auto& [table, rows] : h.rows) {
        // The quotes belong to the search, so T:A is not found in a statement that names only
        // T:AB.
        if (sql.find(undo_name(table)) == std::string_view::npos) continue;
        for (const auto& [key, row] : rows)
            if (row.committed && row.holders.size() > (row.holders.contains(own) ? 1u : 0u))
                out[table].push_back({key, *row.committed});
    }
    return out;
}

// Looks at whole tables made or dropped by another log, not at rows, and answers with the first
// one in name order that the SQL names.
std::optional<std::string> UndoLog::held_elsewhere(const UndoLog* own, std::string_view sql) {
    auto& h = held_tables();
    std::lock_guard lock(h.mutex);
    for (const auto& [table, logs] : h.by_table) {
        if (logs.size() == (logs.contains(own) ? 1u : 0u)) continue;
        if (sql.find(undo_name(table)) != std::string_view::npos) return table;
    }
    return std::nullopt;
}

// For each table with such rows, builds a temporary image holding their committed values and
// points the SQL at it. With no such rows it answers nothing and leaves the database alone. `made`
// receives the names of the images, for drop_committed_images once the query is finished.
std::optional<std::string> UndoLog::committed_image_query(sqlite3* db, const UndoLog* own, std::string sql,
                                                         std::vector<std::string>& made) {
    const auto images = committed_rows_elsewhere(own, sql);
    if (images.empty()) return std::nullopt;
    for (const auto& [table, rows] : images) {
        const auto image = "committed:" + table;
        // WHERE 0 copies the columns and no rows. An image of an earlier query has the same name,
        // so it is dropped first.
        if (!undo_exec(db, fmt::format("DROP TABLE IF EXISTS temp.{0}; CREATE TEMP TABLE {0} AS SELECT * FROM main.{1} "
                                       "WHERE 0",
                                       undo_name(image), undo_name(table))))
            continue;
        // Noted as soon as the image exists, so that it is dropped later even if filling it fails.
        made.push_back(image);
        std::vector<std::string> columns;
        {
            sqlite3_stmt* info = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_info(?, 'temp') ORDER BY cid", -1, &info,
                                   nullptr) == SQLITE_OK &&
                sqlite3_bind_text(info, 1, image.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK)
                while (sqlite3_step(info) == SQLITE_ROW)
                    columns.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(info, 0)));
            sqlite3_finalize(info);
        }
        // The rowid is written explicitly, so a copied row keeps the id it has in the real table.
        std::string names = "rowid", marks = "?";
        for (const auto& c : columns) {
            names += ", " + undo_name(c);
            marks += ", ?";
        }
        sqlite3_stmt* insert = nullptr;
        const auto q = fmt::format("INSERT INTO temp.{} ({}) VALUES ({})", undo_name(image), names, marks);
        if (sqlite3_prepare_v2(db, q.c_str(), -1, &insert, nullptr) != SQLITE_OK) {
            sqlite3_finalize(insert);
            continue;
        }
        for (const auto& r : rows) {
            if (r.values.size() != columns.size()) continue;
            // A statement that has been stepped accepts new values only after a reset.
            sqlite3_reset(insert);
            sqlite3_bind_int64(insert, 1, r.row);
            // Mark 1 is the rowid, so the value at index 0 goes to mark 2.
            for (std::size_t i = 0; i < r.values.size(); ++i) undo_bind(insert, static_cast<int>(i + 2), r.values[i]);
            (void)sqlite3_step(insert);
        }
        sqlite3_finalize(insert);
        // The query reads the committed rows where it read the table.
        const auto from = undo_name(table), to = "temp." + undo_name(image);
        // Replaces every occurrence and goes on behind the new text, so a replacement is not
        // searched again.
        for (auto at = sql.find(from); at != std::string::npos; at = sql.find(from, at + to.size()))
            sql.replace(at, from.size(), to);
    }
    return sql;
}

void UndoLog::drop_committed_images(sqlite3* db, const std::vector<std::string>& made) {
    for (const auto& image : made) (void)undo_exec(db, "DROP TABLE IF EXISTS temp." + undo_name(image));
}

// Tests no condition: it returns on any log's release, on a spurious wake-up or after `most`, and
// the caller has to check again whether what it wants is free. A release just before the wait
// begins goes unnoticed, so `most` is also the longest such delay.
void UndoLog::wait_for_release(std::chrono::milliseconds most) {
    auto& h = held_tables();
    std::unique_lock lock(h.mutex);
    h.released.wait_for(lock, most);
}

// Row read locks one unit of work holds at most; past them it locks the
// data file whole, so that a reader of a large table holds a bounded set.
constexpr std::size_t kMaxRowReadLocks = 100'000;

// Kinds are bits, so one holder can have both on a row and give them back separately. Other
// holders are not looked at here; conflicts show in update_locked_elsewhere and change_blocked.
void UndoLog::lock_row(const UndoLog* holder, std::string_view table, std::int64_t row, RowLock kind) {
    auto& h = held_tables();
    std::lock_guard lock(h.mutex);
    if (kind == RowLock::Read) {
        // A lock on the whole data file already covers the row.
        if (auto t = h.locked_tables.find(table); t != h.locked_tables.end() && t->second.contains(holder)) return;
        // With 100,000 rows noted for the holder, the next read locks the data file whole and adds
        // no row. The row locks taken before stay until they are released.
        if (auto mine = h.read_locks.find(holder);
            mine != h.read_locks.end() && mine->second.size() >= kMaxRowReadLocks) {
            auto t = h.locked_tables.find(table);
            if (t == h.locked_tables.end())
                t = h.locked_tables.emplace(std::string(table), std::set<const UndoLog*>{}).first;
            t->second.insert(holder);
            return;
        }
    }
    auto t = h.locks.find(table);
    if (t == h.locks.end()) t = h.locks.emplace(std::string(table), decltype(t->second){}).first;
    t->second[row][holder] |= static_cast<int>(kind);
    if (kind == RowLock::Read) h.read_locks[holder].emplace(std::string(table), row);
}

// Clears one kind and removes holder, row and table once each is empty. The removal matters:
// change_blocked counts holders, so one left without any bits would still block. A lock that is
// not there is ignored.
void UndoLog::unlock_row(const UndoLog* holder, std::string_view table, std::int64_t row, RowLock kind) {
    auto& h = held_tables();
    {
        std::lock_guard lock(h.mutex);
        auto t = h.locks.find(table);
        if (t == h.locks.end()) return;
        auto r = t->second.find(row);
        if (r == t->second.end()) return;
        auto mine = r->second.find(holder);
        if (mine == r->second.end()) return;
        mine->second &= ~static_cast<int>(kind);
        if (mine->second == 0) r->second.erase(mine);
        if (r->second.empty()) t->second.erase(r);
        if (t->second.empty()) h.locks.erase(t);
    }
    h.released.notify_all();
}

void UndoLog::lock_table(const UndoLog* holder, std::string_view table) {
    auto& h = held_tables();
    std::lock_guard lock(h.mutex);
    auto t = h.locked_tables.find(table);
    if (t == h.locked_tables.end()) t = h.locked_tables.emplace(std::string(table), std::set<const UndoLog*>{}).first;
    t->second.insert(holder);
}

// Ends all of the holder's locks on whole data files and the Read kind of its row locks; an Update
// lock on the same row stays.
void UndoLog::release_read_locks(const UndoLog* holder) {
    auto& h = held_tables();
    std::set<std::pair<std::string, std::int64_t>> rows;
    {
        std::lock_guard lock(h.mutex);
        for (auto t = h.locked_tables.begin(); t != h.locked_tables.end();) {
            t->second.erase(holder);
            t = t->second.empty() ? h.locked_tables.erase(t) : std::next(t);
        }
        if (auto mine = h.read_locks.find(holder); mine != h.read_locks.end()) {
            // The set is moved out because unlock_row takes the same mutex, which is not
            // recursive; calling it from inside this block would deadlock.
            rows = std::move(mine->second);
            h.read_locks.erase(mine);
        }
    }
    for (const auto& [table, row] : rows) unlock_row(holder, table, row, RowLock::Read);
    h.released.notify_all();
}

// Only another holder's Update lock counts; read locks do not matter here.
bool UndoLog::update_locked_elsewhere(const UndoLog* own, std::string_view table, std::int64_t row) {
    auto& h = held_tables();
    std::lock_guard lock(h.mutex);
    auto t = h.locks.find(table);
    if (t == h.locks.end()) return false;
    auto r = t->second.find(row);
    if (r == t->second.end()) return false;
    return std::ranges::any_of(r->second, [&](const auto& held) {
        return held.first != own && (held.second & static_cast<int>(RowLock::Update));
    });
}

// Another holder's lock on the whole data file blocks every change, inserts included. Otherwise an
// insert passes, and a change or delete is blocked by another holder's lock of either kind on that
// row.
bool UndoLog::change_blocked(const UndoLog* own, std::string_view table, std::int64_t row, bool insert) {
    auto& h = held_tables();
    std::lock_guard lock(h.mutex);
    if (auto t = h.locked_tables.find(table);
        t != h.locked_tables.end() && t->second.size() > (t->second.contains(own) ? 1u : 0u))
        return true;
    if (insert) return false;
    auto t = h.locks.find(table);
    if (t == h.locks.end()) return false;
    auto r = t->second.find(row);
    return r != t->second.end() && r->second.size() > (r->second.contains(own) ? 1u : 0u);
}

// The hook calls this for each row before it changes. Once the limit is hit, the remaining rows of
// the ending statement are ignored until truncate() clears the flag.
void UndoLog::add(Entry entry, sqlite3* db) {
    if (exceeded_) return;
    // Undoing the creation drops the table with its rows, so these need no entries of their own.
    if (created_.contains(entry.table)) return;
    const auto n = undo_entry_size(entry);
    // With a limit of 1000 and 950 used, an entry of 50 still fits and one of 109 does not.
    if (used_ + n > limit_) {
        // The statement cannot be undone whole: it ends, and SQLite takes its
        // changes back.
        exceeded_ = true;
        sqlite3_interrupt(db);
        return;
    }
    used_ += n;
    sizes_.push_back(n);
    entries_.push_back(std::move(entry));
    // Reads the stored entry, since `entry` has been moved from.
    hold(entries_.back());
}

// Forgets the entries from index `n` on and releases their holds, without touching the database.
// It also clears exceeded_, even when there is nothing to remove.
void UndoLog::truncate(std::size_t n) {
    while (entries_.size() > n) {
        if (const auto& e = entries_.back(); e.op == kCreatedTable) {
            // When the last creation entry for a name goes, add() records rows of a table with
            // that name again.
            if (auto it = created_.find(e.table); it != created_.end() && --it->second == 0) created_.erase(it);
        }
        used_ -= sizes_.back();
        sizes_.pop_back();
        // Comes before the pop because it reads the entry.
        let_go(entries_.back());
        entries_.pop_back();
    }
    if (n == 0) used_ = 0;
    // The rows past `n` in unit_undo went with them: SQLite took the
    // statement back, or undo() and commit() removed them.
    persisted_ = std::min(persisted_, n);
    exceeded_ = false;
}

// Takes back the entries from index `from` on, newest first: with five entries and `from` 3 it
// undoes 4, then 3, and keeps 0 to 2. The result tells only whether the transaction began and
// committed; a single entry that fails is logged and the rest go on.
std::expected<void, std::string> UndoLog::undo(sqlite3* db, std::size_t from) {
    if (entries_.size() <= from) {
        truncate(from);
        return {};
    }
    UndoLog* paused = recording_log;
    // The undoing statements go through the same hook, and recording them would add to the very
    // log being walked.
    recording_log = nullptr;
    std::expected<void, std::string> result;
    // IMMEDIATE takes the write lock at the start instead of midway. Foreign keys wait until
    // COMMIT, because a row may come back before the one it refers to.
    if (sqlite3_exec(db, "BEGIN IMMEDIATE; PRAGMA defer_foreign_keys = ON", nullptr, nullptr, nullptr) != SQLITE_OK) {
        result = std::unexpected(std::string(sqlite3_errmsg(db)));
    } else {
        std::map<std::string, std::optional<TableShape>> shapes;
        for (std::size_t i = entries_.size(); i-- > from;) {
            const auto& e = entries_[i];
            if (e.op < 0) {
                if (e.op == kCreatedTable) undo_created_table(db, e.table);
                if (e.op == kDroppedTable) undo_dropped_table(db, e);
                // The tables older entries name are not the ones seen so far.
                shapes.clear();
                continue;
            }
            auto it = shapes.find(e.table);
            if (it == shapes.end()) it = shapes.emplace(e.table, undo_shape(db, e.table)).first;
            if (!it->second) continue;
            if (auto r = undo_entry(db, e, *it->second); !r)
                spdlog::warn("a change of {} could not be undone: {}", e.table, r.error());
        }
        // The kept entries go in the same transaction as what they undid.
        (void)undo_exec(db, fmt::format("DELETE FROM unit_undo WHERE log = {} AND seq >= {}", id_, from));
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
            result = std::unexpected(std::string(sqlite3_errmsg(db)));
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }
    recording_log = paused;
    truncate(from);
    return result;
}

// The changes are in the database already, so committing means giving up the means to undo them.
// The kept entries go before the dropped tables do: in the other order, a stop in between would
// leave entries asking for tables that are gone.
void UndoLog::commit(sqlite3* db) {
    // Dropping the kept entries is the commit: from here on a restart keeps
    // the unit's changes.
    if (persisted_ > 0) {
        if (auto dropped = undo_exec(db, fmt::format("DELETE FROM unit_undo WHERE log = {}", id_)); !dropped)
            spdlog::warn("a committed unit of work's kept changes stay: {}", dropped.error());
    }
    for (const auto& e : entries_) {
        if (e.op != kDroppedTable) continue;
        if (auto dropped = undo_exec(db, "DROP TABLE IF EXISTS " + undo_name(e.kept)); !dropped)
            spdlog::warn("the table {} dropped in a unit of work stays as {}: {}", e.table, e.kept, dropped.error());
    }
    // Only here do the holds end, so until now other logs still find the rows and tables held.
    truncate(0);
}

// Counts toward the limit but is not tested against it. With the name in created_, add() passes
// over the rows put into this table from now on.
void UndoLog::created_table(const std::string& table) {
    Entry e;
    e.op = kCreatedTable;
    e.table = table;
    const auto n = undo_entry_size(e);
    used_ += n;
    sizes_.push_back(n);
    entries_.push_back(std::move(e));
    ++created_[table];
    hold(table);
}

// A table the unit made itself is dropped at once. Any other is only renamed to a kept name, from
// which undo() can bring it back with its rows; commit() drops it for good.
std::expected<void, std::string> UndoLog::drop_table(sqlite3* db, const std::string& table) {
    if (auto made = created_.find(table); made != created_.end()) {
        // The entry is blanked instead of erased, so the indexes of later entries and sizes_ keep
        // matching.
        for (auto& e : entries_)
            if (e.op == kCreatedTable && e.table == table) e.op = kNothing;
        created_.erase(made);
        return undo_exec(db, "DROP TABLE IF EXISTS " + undo_name(table));
    }
    Entry e;
    e.op = kDroppedTable;
    e.table = table;
    e.kept = undo_kept_name(db);
    // The indexes and triggers carry the table's name in theirs: they go now
    // (a table made under the same name gets its own) and come back with it.
    std::vector<std::pair<std::string, std::string>> parts;
    {
        sqlite3_stmt* s = nullptr;
        // sql is NULL for the indexes SQLite makes itself for PRIMARY KEY and UNIQUE; they cannot
        // be dropped and move along with the table. Sorting by type puts indexes before triggers
        // when they are made again.
        if (sqlite3_prepare_v2(db,
                               "SELECT type, name, sql FROM main.sqlite_master WHERE tbl_name = ? AND type IN "
                               "('index', 'trigger') AND sql IS NOT NULL ORDER BY type, rowid",
                               -1, &s, nullptr) != SQLITE_OK) {
            std::string error = sqlite3_errmsg(db);
            sqlite3_finalize(s);
            return std::unexpected(error);
        }
        sqlite3_bind_text(s, 1, table.data(), static_cast<int>(table.size()), SQLITE_STATIC);
        while (sqlite3_step(s) == SQLITE_ROW) {
            const auto text = [&](int i) {
                const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
                return std::string(p ? p : "");
            };
            parts.emplace_back(text(0) == "index" ? "INDEX" : "TRIGGER", text(1));
            e.schema.push_back(text(2));
        }
        sqlite3_finalize(s);
    }
    // Makes the drops and the rename one step: if a later one fails, the indexes already dropped
    // come back. A savepoint also works inside an open transaction, where BEGIN would fail.
    if (auto r = undo_exec(db, "SAVEPOINT undo_drop"); !r) return r;
    std::expected<void, std::string> done;
    for (const auto& [type, name] : parts)
        if (done) done = undo_exec(db, fmt::format("DROP {} {}", type, undo_name(name)));
    if (done) done = undo_exec(db, fmt::format("ALTER TABLE {} RENAME TO {}", undo_name(table), undo_name(e.kept)));
    if (!done) {
        (void)undo_exec(db, "ROLLBACK TO undo_drop; RELEASE undo_drop");
        return done;
    }
    (void)undo_exec(db, "RELEASE undo_drop");
    // Entered only once the rename stands, so a failed drop leaves no entry behind.
    const auto n = undo_entry_size(e);
    used_ += n;
    sizes_.push_back(n);
    entries_.push_back(std::move(e));
    hold(table);
    return {};
}

// This scope and the two below remember the pointer they replace and put it back. They can nest,
// but must end in reverse order and on the thread that made them.
CheckingLocks::CheckingLocks(const UndoLog& own) : own_(&own), previous_(checking_locks) { checking_locks = this; }
CheckingLocks::~CheckingLocks() { checking_locks = previous_; }

// Keeps the first blocked row; any noted later does not replace it.
void note_blocked_change(CheckingLocks& checking, CheckingLocks::Row row) {
    if (!checking.blocked_) checking.blocked_ = std::move(row);
}

// The log is kept by pointer, so it must outlive the scope.
RecordingChanges::RecordingChanges(UndoLog& log) : previous_(recording_log) { recording_log = &log; }
RecordingChanges::~RecordingChanges() { recording_log = previous_; }

// With no recording log the hook stores nothing, but it goes on checking locks if a CheckingLocks
// is alive.
PausedRecording::PausedRecording() : previous_(recording_log) { recording_log = nullptr; }
PausedRecording::~PausedRecording() { recording_log = previous_; }

UndoLog* current_undo_log() { return recording_log; }

// Has to be called for each connection whose changes should be seen. No context is passed, because
// the hook finds its log through the thread's own pointers.
void install_undo_hook(sqlite3* db) { sqlite3_preupdate_hook(db, undo_hook, nullptr); }

}  // namespace hostsim::state
