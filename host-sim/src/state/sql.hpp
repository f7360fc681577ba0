#pragma once
// A prepared SQLite statement with positional binding and column reads, for
// state code outside state.cpp.

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace hostsim::state {

class State;

// A statement the state keeps prepared for one fixed text, lent to one user at a time.
struct KeptStatement {
    sqlite3_stmt* statement = nullptr;
    bool in_use = false;
};

class Statement {
public:
    Statement(sqlite3* db, std::string_view sql) {
        sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s_, nullptr);
    }
    // The statement that `state` keeps prepared for this fixed text, for SQL
    // run on every request: parsed once, reset and unbound after each use.
    Statement(State& state, std::string_view sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool prepared() const { return s_ != nullptr; }
    Statement& bind(int i, std::string_view v) {
        sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
    Statement& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
    Statement& bind(int i, std::int64_t v) {
        sqlite3_bind_int64(s_, i, v);
        return *this;
    }
    Statement& bind(int i, double v) {
        sqlite3_bind_double(s_, i, v);
        return *this;
    }
    int step() { return s_ ? sqlite3_step(s_) : SQLITE_ERROR; }
    bool row() { return step() == SQLITE_ROW; }
    bool done() { return step() == SQLITE_DONE; }
    std::string text(int col) {
        auto* p = sqlite3_column_text(s_, col);
        return p ? std::string(reinterpret_cast<const char*>(p),
                               static_cast<std::size_t>(sqlite3_column_bytes(s_, col)))
                 : std::string();
    }
    std::int64_t integer(int col) { return sqlite3_column_int64(s_, col); }
    double real(int col) { return sqlite3_column_double(s_, col); }
    sqlite3_stmt* get() { return s_; }

private:
    sqlite3_stmt* s_ = nullptr;
    State* kept_by_ = nullptr;
    KeptStatement* kept_ = nullptr;
};

}  // namespace hostsim::state
