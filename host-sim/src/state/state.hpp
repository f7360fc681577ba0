#pragma once
// The host's QSYS object model in SQLite, so that later servers (RUNSQL, the
// database server) evaluate real SQL over the same data:
//   libraries(name, text, created)
//   objects(library, name, type, attribute, text, created)      -- *FILE, ...
//   source_files(library, name, record_length, ccsid)
//   members(library, file, name, type, text, created, changed)
//   source_records(library, file, member, rrn, srcseq, srcdat, srcdta)  -- rrn 1..count, no gaps
//   user_messages(user, sender, text, sent)
// A job's QTEMP is stored under the library key Job::qtemp_key().

#include "host-sim/src/state/sql.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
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
    std::int64_t changed = 0;
};

struct MemberRecordCount {
    MemberInfo member;
    std::int64_t records = 0;
};

class State {
public:
    static std::expected<std::unique_ptr<State>, std::string> open(const std::string& database);
    ~State();
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // Connections are served on threads of their own and share this state.
    // Each method of State takes the lock itself; code that uses db()
    // directly, and a server for as long as one of its operations must see
    // and leave the state consistent (a command, a program call, a
    // file-server step on QSYS objects, a control request), hold it too.
    // Re-entrant. Never held across a co_await, nor while a request waits
    // for anything outside the host state.
    [[nodiscard]] std::unique_lock<std::recursive_mutex> lock() { return std::unique_lock(mutex_); }

    sqlite3* db() { return db_; }
    // Runs SQL without results; for schema work and later servers.
    std::expected<void, std::string> exec(const std::string& sql);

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

private:
    explicit State(sqlite3* db) : db_(db) {}
    std::recursive_mutex mutex_;
    sqlite3* db_;
    std::map<std::string, KeptStatement, std::less<>> kept_;
    std::filesystem::path ifs_root_;
};

std::int64_t now_seconds();

}  // namespace hostsim::state
