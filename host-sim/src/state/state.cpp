#include "host-sim/src/state/state.hpp"

#include "host-sim/src/state/sql.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

namespace hostsim::state {
namespace {

const char* kStateSchema = R"sql(
PRAGMA foreign_keys = ON;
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
  created INTEGER NOT NULL, changed INTEGER NOT NULL,
  PRIMARY KEY (library, file, name),
  FOREIGN KEY (library, file) REFERENCES source_files(library, name) ON DELETE CASCADE);
CREATE TABLE IF NOT EXISTS source_records (
  library TEXT NOT NULL, file TEXT NOT NULL, member TEXT NOT NULL, rrn INTEGER NOT NULL,
  srcseq REAL NOT NULL, srcdat INTEGER NOT NULL, srcdta TEXT NOT NULL,
  PRIMARY KEY (library, file, member, rrn),
  FOREIGN KEY (library, file, member) REFERENCES members(library, file, name) ON DELETE CASCADE) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS user_messages (
  user TEXT NOT NULL, sender TEXT NOT NULL, text TEXT NOT NULL, sent INTEGER NOT NULL);
)sql";

// A prepared statement with positional text/integer binding.
class Stmt {
public:
    Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
    ~Stmt() { sqlite3_finalize(s_); }
    Stmt& bind(int i, const std::string& v) {
        sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& bind(int i, std::int64_t v) {
        sqlite3_bind_int64(s_, i, v);
        return *this;
    }
    Stmt& bind(int i, double v) {
        sqlite3_bind_double(s_, i, v);
        return *this;
    }
    int step() { return s_ ? sqlite3_step(s_) : SQLITE_ERROR; }
    // Makes the statement ready to run again with new bindings.
    void reset() { sqlite3_reset(s_); }
    bool row() { return step() == SQLITE_ROW; }
    std::string text(int col) {
        auto* p = sqlite3_column_text(s_, col);
        return p ? std::string(reinterpret_cast<const char*>(p),
                               static_cast<std::size_t>(sqlite3_column_bytes(s_, col)))
                 : std::string();
    }
    std::int64_t integer(int col) { return sqlite3_column_int64(s_, col); }
    double real(int col) { return sqlite3_column_double(s_, col); }

private:
    sqlite3_stmt* s_ = nullptr;
};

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

std::expected<std::unique_ptr<State>, std::string> State::open(const std::string& database) {
    sqlite3* db = nullptr;
    // Serialized mode: the connection is shared by the threads that serve
    // connections (their operations are ordered by State::lock besides).
    constexpr int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(database.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return std::unexpected(fmt::format("cannot open state database \"{}\": {}", database, msg));
    }
    std::unique_ptr<State> s(new State(db));
    if (auto r = s->exec(kStateSchema); !r) return std::unexpected(r.error());
    // QTEMP copies of ended jobs never outlive a restart.
    (void)s->exec("DELETE FROM libraries WHERE name LIKE 'QTEMP#%'");
    if (!s->library_exists("QSYS")) {
        s->create_library("QSYS", "System library");
        s->create_library("QSYS2", "System library for CPI's");
        s->create_library("QHLPSYS", "Help library");
        s->create_library("QUSRSYS", "System user library");
        s->create_library("QGPL", "General purpose library");
    }
    return s;
}

State::~State() {
    for (auto& [text, kept] : kept_) sqlite3_finalize(kept.statement);
    sqlite3_close(db_);
}

KeptStatement* State::take_kept(std::string_view sql) {
    auto lock = this->lock();
    auto it = kept_.find(sql);
    if (it == kept_.end()) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK ||
            !statement) {
            sqlite3_finalize(statement);
            return nullptr;
        }
        it = kept_.emplace(std::string(sql), KeptStatement{statement, false}).first;
    }
    if (it->second.in_use) return nullptr;
    it->second.in_use = true;
    return &it->second;
}

void State::give_back(KeptStatement& kept) {
    auto lock = this->lock();
    sqlite3_reset(kept.statement);
    sqlite3_clear_bindings(kept.statement);
    kept.in_use = false;
}

Statement::Statement(State& state, std::string_view sql) {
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

std::expected<void, std::string> State::exec(const std::string& sql) {
    auto lock = this->lock();
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : "unknown error";
        sqlite3_free(err);
        return std::unexpected(msg);
    }
    return {};
}

bool State::library_exists(const std::string& library) {
    auto lock = this->lock();
    return Stmt(db_, "SELECT 1 FROM libraries WHERE name = ?").bind(1, library).row();
}

Status State::create_library(const std::string& library, const std::string& text) {
    auto lock = this->lock();
    return insert_status(Stmt(db_, "INSERT INTO libraries(name, text, created) VALUES (?, ?, ?)")
                             .bind(1, library)
                             .bind(2, text)
                             .bind(3, now_seconds())
                             .step());
}

Status State::delete_library(const std::string& library) {
    auto lock = this->lock();
    if (!library_exists(library)) return Status::LibraryNotFound;
    Stmt(db_, "DELETE FROM libraries WHERE name = ?").bind(1, library).step();
    return Status::Ok;
}

std::optional<ObjectInfo> State::object(const std::string& library, const std::string& name, const std::string& type) {
    auto lock = this->lock();
    if (type == "*LIB") {
        Stmt s(db_, "SELECT text, created FROM libraries WHERE name = ?");
        s.bind(1, name);
        if (!s.row()) return std::nullopt;
        return ObjectInfo{"QSYS", name, "*LIB", "PROD", s.text(0), s.integer(1)};
    }
    Stmt s(db_, "SELECT attribute, text, created FROM objects WHERE library = ? AND name = ? AND type = ?");
    s.bind(1, library).bind(2, name).bind(3, type);
    if (!s.row()) return std::nullopt;
    return ObjectInfo{library, name, type, s.text(0), s.text(1), s.integer(2)};
}

std::optional<SourceFileInfo> State::source_file(const std::string& library, const std::string& file) {
    auto lock = this->lock();
    Stmt s(db_,
           "SELECT f.record_length, f.ccsid, o.text FROM source_files f JOIN objects o "
           "ON o.library = f.library AND o.name = f.name AND o.type = '*FILE' WHERE f.library = ? AND f.name = ?");
    s.bind(1, library).bind(2, file);
    if (!s.row()) return std::nullopt;
    return SourceFileInfo{static_cast<int>(s.integer(0)), static_cast<std::uint32_t>(s.integer(1)), s.text(2)};
}

Status State::create_source_file(const std::string& library, const std::string& file, int record_length,
                                 std::uint32_t ccsid, const std::string& text) {
    auto lock = this->lock();
    if (!library_exists(library)) return Status::LibraryNotFound;
    if (object(library, file, "*FILE")) return Status::AlreadyExists;
    exec("SAVEPOINT crtsrcpf");
    auto a =
        Stmt(db_,
             "INSERT INTO objects(library, name, type, attribute, text, created) VALUES (?, ?, '*FILE', 'PF', ?, ?)")
            .bind(1, library)
            .bind(2, file)
            .bind(3, text)
            .bind(4, now_seconds())
            .step();
    auto b = Stmt(db_, "INSERT INTO source_files(library, name, record_length, ccsid) VALUES (?, ?, ?, ?)")
                 .bind(1, library)
                 .bind(2, file)
                 .bind(3, std::int64_t{record_length})
                 .bind(4, std::int64_t{ccsid})
                 .step();
    if (a != SQLITE_DONE || b != SQLITE_DONE) {
        exec("ROLLBACK TO crtsrcpf; RELEASE crtsrcpf");
        return Status::Failed;
    }
    exec("RELEASE crtsrcpf");
    return Status::Ok;
}

bool State::set_object_attribute(const std::string& library, const std::string& name, const std::string& type,
                                 const std::string& attribute) {
    auto lock = this->lock();
    if (Stmt(db_, "UPDATE objects SET attribute = ? WHERE library = ? AND name = ? AND type = ?")
            .bind(1, attribute)
            .bind(2, library)
            .bind(3, name)
            .bind(4, type)
            .step() != SQLITE_DONE) {
        return false;
    }
    return sqlite3_changes(db_) == 1;
}

bool State::member_exists(const std::string& library, const std::string& file, const std::string& member) {
    auto lock = this->lock();
    return Stmt(db_, "SELECT 1 FROM members WHERE library = ? AND file = ? AND name = ?")
        .bind(1, library)
        .bind(2, file)
        .bind(3, member)
        .row();
}

std::optional<MemberInfo> State::member(const std::string& library, const std::string& file, const std::string& name) {
    auto lock = this->lock();
    Stmt s(db_, "SELECT name, type, text, created, changed FROM members WHERE library = ? AND file = ? AND name = ?");
    s.bind(1, library).bind(2, file).bind(3, name);
    if (!s.row()) return std::nullopt;
    return MemberInfo{s.text(0), s.text(1), s.text(2), s.integer(3), s.integer(4)};
}

std::vector<MemberInfo> State::members(const std::string& library, const std::string& file) {
    auto lock = this->lock();
    Stmt s(db_, "SELECT name, type, text, created, changed FROM members WHERE library = ? AND file = ? ORDER BY name");
    s.bind(1, library).bind(2, file);
    std::vector<MemberInfo> out;
    while (s.row()) out.push_back(MemberInfo{s.text(0), s.text(1), s.text(2), s.integer(3), s.integer(4)});
    return out;
}

std::vector<MemberRecordCount> State::members_with_record_counts(const std::string& library, const std::string& file) {
    auto lock = this->lock();
    Stmt s(db_,
           "SELECT m.name, m.type, m.text, m.created, m.changed, (SELECT COALESCE(MAX(r.rrn), 0) FROM source_records r "
           "WHERE r.library = m.library AND r.file = m.file AND r.member = m.name) "
           "FROM members m WHERE m.library = ? AND m.file = ? ORDER BY m.name");
    s.bind(1, library).bind(2, file);
    std::vector<MemberRecordCount> out;
    while (s.row()) {
        out.push_back(
            MemberRecordCount{MemberInfo{s.text(0), s.text(1), s.text(2), s.integer(3), s.integer(4)}, s.integer(5)});
    }
    return out;
}

Status State::add_member(const std::string& library, const std::string& file, const std::string& member,
                         const std::string& type, const std::string& text) {
    auto lock = this->lock();
    if (!library_exists(library)) return Status::LibraryNotFound;
    if (!source_file(library, file)) return Status::FileNotFound;
    auto now = now_seconds();
    return insert_status(
        Stmt(db_, "INSERT INTO members(library, file, name, type, text, created, changed) VALUES (?, ?, ?, ?, ?, ?, ?)")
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
    auto lock = this->lock();
    if (!library_exists(library)) return Status::LibraryNotFound;
    if (!source_file(library, file)) return Status::FileNotFound;
    if (!member_exists(library, file, member)) return Status::MemberNotFound;
    Stmt(db_, "DELETE FROM members WHERE library = ? AND file = ? AND name = ?")
        .bind(1, library)
        .bind(2, file)
        .bind(3, member)
        .step();
    return Status::Ok;
}

Status State::write_records(const std::string& library, const std::string& file, const std::string& member,
                            const std::vector<SourceRecord>& records) {
    return replace_records(library, file, member, 1, records, static_cast<std::int64_t>(records.size()));
}

Status State::replace_records(const std::string& library, const std::string& file, const std::string& member,
                              std::int64_t first, const std::vector<SourceRecord>& records,
                              std::optional<std::int64_t> keep, std::span<const SourceRecord> stored) {
    auto lock = this->lock();
    if (!member_exists(library, file, member)) return Status::MemberNotFound;
    if (first < 1 || first > record_count(library, file, member) + 1) return Status::Failed;
    exec("SAVEPOINT records");
    auto rollback = [&] {
        exec("ROLLBACK TO records; RELEASE records");
        return Status::Failed;
    };
    if (keep) {
        auto dropped = Stmt(db_, "DELETE FROM source_records WHERE library = ? AND file = ? AND member = ? AND rrn > ?")
                           .bind(1, library)
                           .bind(2, file)
                           .bind(3, member)
                           .bind(4, *keep)
                           .step();
        if (dropped != SQLITE_DONE) return rollback();
    }
    // One statement for every record: a record that exists is replaced.
    Stmt put(db_,
             "INSERT OR REPLACE INTO source_records(library, file, member, rrn, srcseq, srcdat, srcdta) "
             "VALUES (?, ?, ?, ?, ?, ?, ?)");
    put.bind(1, library).bind(2, file).bind(3, member);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i];
        const auto rrn = first + static_cast<std::int64_t>(i);
        if (keep && rrn > *keep) break;
        if (i < stored.size() && stored[i] == r) continue;
        put.bind(4, rrn).bind(5, r.srcseq).bind(6, r.srcdat).bind(7, r.srcdta);
        const auto stepped = put.step();
        put.reset();
        if (stepped != SQLITE_DONE) return rollback();
    }
    // The change time is the member's version: it moves on every write, also
    // on two writes within one second.
    Stmt(db_, "UPDATE members SET changed = MAX(?, changed + 1) WHERE library = ? AND file = ? AND name = ?")
        .bind(1, now_seconds())
        .bind(2, library)
        .bind(3, file)
        .bind(4, member)
        .step();
    exec("RELEASE records");
    return Status::Ok;
}

std::vector<SourceRecord> State::read_records(const std::string& library, const std::string& file,
                                              const std::string& member) {
    return read_records(library, file, member, 1, std::numeric_limits<std::int64_t>::max() - 1);
}

std::vector<SourceRecord> State::read_records(const std::string& library, const std::string& file,
                                              const std::string& member, std::int64_t first, std::int64_t count) {
    auto lock = this->lock();
    Stmt s(db_,
           "SELECT srcseq, srcdat, srcdta FROM source_records WHERE library = ? AND file = ? AND member = ? "
           "AND rrn >= ? AND rrn < ? ORDER BY rrn");
    s.bind(1, library).bind(2, file).bind(3, member).bind(4, first).bind(5, first + std::max<std::int64_t>(0, count));
    std::vector<SourceRecord> out;
    while (s.row()) out.push_back(SourceRecord{s.real(0), s.integer(1), s.text(2)});
    return out;
}

std::int64_t State::record_count(const std::string& library, const std::string& file, const std::string& member) {
    auto lock = this->lock();
    // Records are numbered 1 to the count without gaps, so the highest
    // number is the count (found in the key, not by counting).
    Stmt s(db_, "SELECT COALESCE(MAX(rrn), 0) FROM source_records WHERE library = ? AND file = ? AND member = ?");
    s.bind(1, library).bind(2, file).bind(3, member);
    return s.row() ? s.integer(0) : 0;
}

Status State::send_user_message(const std::string& user, const std::string& sender, const std::string& text) {
    auto lock = this->lock();
    return insert_status(Stmt(db_, "INSERT INTO user_messages(user, sender, text, sent) VALUES (?, ?, ?, ?)")
                             .bind(1, user)
                             .bind(2, sender)
                             .bind(3, text)
                             .bind(4, now_seconds())
                             .step());
}

}  // namespace hostsim::state
