#include "host-sim/src/state/object_model.hpp"

#include "host-sim/src/state/sql.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace hostsim::state {
namespace {

const char* kObjectSchema = R"sql(
CREATE TABLE IF NOT EXISTS logical_files (
  library TEXT NOT NULL REFERENCES libraries(name) ON DELETE CASCADE,
  name TEXT NOT NULL, based_on_library TEXT NOT NULL, based_on_file TEXT NOT NULL,
  PRIMARY KEY (library, name));
CREATE TABLE IF NOT EXISTS logical_members (
  library TEXT NOT NULL, file TEXT NOT NULL, name TEXT NOT NULL,
  text TEXT NOT NULL DEFAULT '', created INTEGER NOT NULL, changed INTEGER NOT NULL,
  PRIMARY KEY (library, file, name),
  FOREIGN KEY (library, file) REFERENCES logical_files(library, name) ON DELETE CASCADE);
CREATE TABLE IF NOT EXISTS data_areas (
  library TEXT NOT NULL REFERENCES libraries(name) ON DELETE CASCADE,
  name TEXT NOT NULL, type TEXT NOT NULL, length INTEGER NOT NULL, decimals INTEGER NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY (library, name));
CREATE TABLE IF NOT EXISTS user_spaces (
  library TEXT NOT NULL REFERENCES libraries(name) ON DELETE CASCADE,
  name TEXT NOT NULL, size INTEGER NOT NULL, initial INTEGER NOT NULL, data BLOB NOT NULL,
  PRIMARY KEY (library, name));
)sql";

Status done_status(int rc) {
    if (rc == SQLITE_DONE) return Status::Ok;
    if (rc == SQLITE_CONSTRAINT) return Status::AlreadyExists;
    return Status::Failed;
}

// Runs `body` inside a savepoint; rolls back when it does not return Ok.
template <typename F>
Status atomically(State& state, F&& body) {
    (void)state.exec("SAVEPOINT object_model");
    auto status = body();
    if (status != Status::Ok) (void)state.exec("ROLLBACK TO object_model");
    (void)state.exec("RELEASE object_model");
    return status;
}

}  // namespace

void ensure_object_model(State& state) {
    // Asked of the database itself: a process may open several in turn.
    if (Statement(state, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'user_spaces'").row())
        return;
    (void)state.exec(kObjectSchema);
}

Status create_object(State& state, const std::string& library, const std::string& name, const std::string& type,
                     const std::string& attribute, const std::string& text) {
    if (!state.library_exists(library)) return Status::LibraryNotFound;
    return done_status(
        Statement(state,
                  "INSERT INTO objects(library, name, type, attribute, text, created) VALUES (?, ?, ?, ?, ?, ?)")
            .bind(1, library)
            .bind(2, name)
            .bind(3, type)
            .bind(4, attribute)
            .bind(5, text)
            .bind(6, now_seconds())
            .step());
}

Status delete_object(State& state, const std::string& library, const std::string& name, const std::string& type) {
    ensure_object_model(state);
    if (!state.object(library, name, type)) return Status::ObjectNotFound;
    return atomically(state, [&] {
        if (type == "*FILE") {
            Statement(state, "DELETE FROM logical_files WHERE library = ? AND name = ?")
                .bind(1, library)
                .bind(2, name)
                .step();
        } else if (type == "*DTAARA") {
            Statement(state, "DELETE FROM data_areas WHERE library = ? AND name = ?")
                .bind(1, library)
                .bind(2, name)
                .step();
        } else if (type == "*USRSPC") {
            Statement(state, "DELETE FROM user_spaces WHERE library = ? AND name = ?")
                .bind(1, library)
                .bind(2, name)
                .step();
        }
        return Statement(state, "DELETE FROM objects WHERE library = ? AND name = ? AND type = ?")
                       .bind(1, library)
                       .bind(2, name)
                       .bind(3, type)
                       .done()
                   ? Status::Ok
                   : Status::Failed;
    });
}

std::vector<ObjectInfo> library_objects(State& state, const std::string& library) {
    Statement s(state,
                "SELECT name, type, attribute, text, created FROM objects WHERE library = ? ORDER BY name, type");
    s.bind(1, library);
    std::vector<ObjectInfo> out;
    while (s.row()) out.push_back(ObjectInfo{library, s.text(0), s.text(1), s.text(2), s.text(3), s.integer(4)});
    return out;
}

std::vector<ObjectInfo> libraries(State& state) {
    Statement s(state, "SELECT name, text, created FROM libraries WHERE name NOT LIKE 'QTEMP#%' ORDER BY name");
    std::vector<ObjectInfo> out;
    while (s.row()) out.push_back(ObjectInfo{"QSYS", s.text(0), "*LIB", "PROD", s.text(1), s.integer(2)});
    return out;
}

Status create_logical_file(State& state, const std::string& library, const std::string& name,
                           const std::string& based_on_library, const std::string& based_on_file,
                           const std::string& text) {
    ensure_object_model(state);
    if (!state.library_exists(library)) return Status::LibraryNotFound;
    if (state.object(library, name, "*FILE")) return Status::AlreadyExists;
    return atomically(state, [&] {
        auto status = create_object(state, library, name, "*FILE", "LF", text);
        if (status != Status::Ok) return status;
        return done_status(
            Statement(state,
                      "INSERT INTO logical_files(library, name, based_on_library, based_on_file) VALUES (?, ?, ?, ?)")
                .bind(1, library)
                .bind(2, name)
                .bind(3, based_on_library)
                .bind(4, based_on_file)
                .step());
    });
}

std::optional<LogicalFileInfo> logical_file(State& state, const std::string& library, const std::string& name) {
    ensure_object_model(state);
    Statement s(state,
                "SELECT l.based_on_library, l.based_on_file, o.text FROM logical_files l JOIN objects o "
                "ON o.library = l.library AND o.name = l.name AND o.type = '*FILE' WHERE l.library = ? AND l.name = ?");
    s.bind(1, library).bind(2, name);
    if (!s.row()) return std::nullopt;
    return LogicalFileInfo{s.text(0), s.text(1), s.text(2)};
}

Status add_logical_member(State& state, const std::string& library, const std::string& file, const std::string& member,
                          const std::string& text) {
    if (!logical_file(state, library, file)) return Status::FileNotFound;
    auto now = now_seconds();
    return done_status(
        Statement(state,
                  "INSERT INTO logical_members(library, file, name, text, created, changed) VALUES (?, ?, ?, ?, ?, ?)")
            .bind(1, library)
            .bind(2, file)
            .bind(3, member)
            .bind(4, text)
            .bind(5, now)
            .bind(6, now)
            .step());
}

std::vector<MemberInfo> logical_members(State& state, const std::string& library, const std::string& file) {
    ensure_object_model(state);
    Statement s(
        state,
        "SELECT name, text, created, changed FROM logical_members WHERE library = ? AND file = ? ORDER BY name");
    s.bind(1, library).bind(2, file);
    std::vector<MemberInfo> out;
    while (s.row()) out.push_back(MemberInfo{s.text(0), "", s.text(1), s.integer(2), s.integer(3)});
    return out;
}

Status create_data_area(State& state, const std::string& library, const std::string& name, const DataAreaInfo& info) {
    ensure_object_model(state);
    if (!state.library_exists(library)) return Status::LibraryNotFound;
    return atomically(state, [&] {
        auto status = create_object(state, library, name, "*DTAARA", "", info.text);
        if (status != Status::Ok) return status;
        return done_status(
            Statement(state,
                      "INSERT INTO data_areas(library, name, type, length, decimals, value) VALUES (?, ?, ?, ?, ?, ?)")
                .bind(1, library)
                .bind(2, name)
                .bind(3, info.type)
                .bind(4, std::int64_t{info.length})
                .bind(5, std::int64_t{info.decimals})
                .bind(6, info.value)
                .step());
    });
}

std::optional<DataAreaInfo> data_area(State& state, const std::string& library, const std::string& name) {
    ensure_object_model(state);
    Statement s(
        state,
        "SELECT d.type, d.length, d.decimals, d.value, o.text FROM data_areas d JOIN objects o "
        "ON o.library = d.library AND o.name = d.name AND o.type = '*DTAARA' WHERE d.library = ? AND d.name = ?");
    s.bind(1, library).bind(2, name);
    if (!s.row()) return std::nullopt;
    return DataAreaInfo{s.text(0), static_cast<int>(s.integer(1)), static_cast<int>(s.integer(2)), s.text(3),
                        s.text(4)};
}

Status change_data_area(State& state, const std::string& library, const std::string& name, const std::string& value) {
    if (!data_area(state, library, name)) return Status::ObjectNotFound;
    return Statement(state, "UPDATE data_areas SET value = ? WHERE library = ? AND name = ?")
                   .bind(1, value)
                   .bind(2, library)
                   .bind(3, name)
                   .done()
               ? Status::Ok
               : Status::Failed;
}

Status create_user_space(State& state, const std::string& library, const std::string& name, const UserSpaceInfo& info,
                         bool replace) {
    ensure_object_model(state);
    if (!state.library_exists(library)) return Status::LibraryNotFound;
    if (state.object(library, name, "*USRSPC")) {
        if (!replace) return Status::AlreadyExists;
        if (auto s = delete_object(state, library, name, "*USRSPC"); s != Status::Ok) return s;
    }
    return atomically(state, [&] {
        auto status = create_object(state, library, name, "*USRSPC", info.attribute, info.text);
        if (status != Status::Ok) return status;
        return done_status(
            Statement(state,
                      "INSERT INTO user_spaces(library, name, size, initial, data) VALUES (?, ?, ?, ?, x'')")
                .bind(1, library)
                .bind(2, name)
                .bind(3, std::int64_t{info.size})
                .bind(4, std::int64_t{info.initial})
                .step());
    });
}

std::optional<UserSpaceInfo> user_space(State& state, const std::string& library, const std::string& name) {
    ensure_object_model(state);
    Statement s(
        state,
        "SELECT o.attribute, o.text, u.size, u.initial FROM user_spaces u JOIN objects o "
        "ON o.library = u.library AND o.name = u.name AND o.type = '*USRSPC' WHERE u.library = ? AND u.name = ?");
    s.bind(1, library).bind(2, name);
    if (!s.row()) return std::nullopt;
    return UserSpaceInfo{s.text(0), s.text(1), static_cast<std::uint32_t>(s.integer(2)),
                         static_cast<std::uint8_t>(s.integer(3))};
}

namespace {
std::optional<std::vector<std::uint8_t>> written_part(State& state, const std::string& library,
                                                      const std::string& name) {
    Statement s(state, "SELECT data FROM user_spaces WHERE library = ? AND name = ?");
    s.bind(1, library).bind(2, name);
    if (!s.row()) return std::nullopt;
    auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s.get(), 0));
    auto n = static_cast<std::size_t>(sqlite3_column_bytes(s.get(), 0));
    return p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>();
}
}  // namespace

Status write_user_space(State& state, const std::string& library, const std::string& name, std::uint32_t offset,
                        const std::vector<std::uint8_t>& data) {
    auto info = user_space(state, library, name);
    if (!info) return Status::ObjectNotFound;
    if (std::uint64_t{offset} + data.size() > info->size) return Status::Failed;
    if (offset == 0) {
        // Data that covers the whole written part replaces it without reading it.
        std::uint64_t written = 0;
        {
            Statement length(state, "SELECT length(data) FROM user_spaces WHERE library = ? AND name = ?");
            length.bind(1, library).bind(2, name);
            if (!length.row()) return Status::ObjectNotFound;
            written = static_cast<std::uint64_t>(sqlite3_column_int64(length.get(), 0));
        }
        if (written <= data.size()) {
            Statement s(state, "UPDATE user_spaces SET data = ? WHERE library = ? AND name = ?");
            sqlite3_bind_blob(s.get(), 1, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
            s.bind(2, library).bind(3, name);
            return s.done() ? Status::Ok : Status::Failed;
        }
    }
    auto current = written_part(state, library, name);
    if (!current) return Status::ObjectNotFound;
    if (current->size() < offset + data.size()) current->resize(offset + data.size(), info->initial);
    std::copy(data.begin(), data.end(), current->begin() + offset);
    Statement s(state, "UPDATE user_spaces SET data = ? WHERE library = ? AND name = ?");
    sqlite3_bind_blob(s.get(), 1, current->data(), static_cast<int>(current->size()), SQLITE_TRANSIENT);
    s.bind(2, library).bind(3, name);
    return s.done() ? Status::Ok : Status::Failed;
}

bool read_user_space(State& state, const std::string& library, const std::string& name, std::uint32_t offset,
                     std::span<std::uint8_t> out) {
    auto info = user_space(state, library, name);
    if (!info || std::uint64_t{offset} + out.size() > info->size) return false;
    // Only the asked range of the written part is read; the rest of the range
    // reads as the initial value.
    Statement s(state, "SELECT substr(data, ?, ?) FROM user_spaces WHERE library = ? AND name = ?");
    s.bind(1, std::int64_t{offset} + 1).bind(2, static_cast<std::int64_t>(out.size())).bind(3, library).bind(4, name);
    if (!s.row()) return false;
    auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s.get(), 0));
    auto n = std::min(out.size(), static_cast<std::size_t>(sqlite3_column_bytes(s.get(), 0)));
    if (p) std::copy_n(p, n, out.begin());
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), info->initial);
    return true;
}

std::expected<void, std::string> seed_objects(State& state, const config::Library& lib) {
    for (const auto& lf : lib.logical_files) {
        if (!state.object(lib.name, lf.name, "*FILE")) {
            auto slash = lf.based_on.find('/');
            auto base_library = slash == std::string::npos ? lib.name : lf.based_on.substr(0, slash);
            auto base_file = slash == std::string::npos ? lf.based_on : lf.based_on.substr(slash + 1);
            if (create_logical_file(state, lib.name, lf.name, base_library, base_file, lf.text) != Status::Ok) {
                return std::unexpected(fmt::format("cannot create logical file {}/{}", lib.name, lf.name));
            }
        }
        for (const auto& m : lf.members) {
            auto status = add_logical_member(state, lib.name, lf.name, m, "");
            if (status != Status::Ok && status != Status::AlreadyExists) {
                return std::unexpected(fmt::format("cannot add member {}/{}({})", lib.name, lf.name, m));
            }
        }
    }
    for (const auto& a : lib.data_areas) {
        if (state.object(lib.name, a.name, "*DTAARA")) continue;
        DataAreaInfo info{a.type, a.type == "*LGL" ? 1 : a.length, a.decimals, a.value, a.text};
        if (create_data_area(state, lib.name, a.name, info) != Status::Ok) {
            return std::unexpected(fmt::format("cannot create data area {}/{}", lib.name, a.name));
        }
    }
    for (const auto& o : lib.objects) {
        if (state.object(lib.name, o.name, o.type)) continue;
        if (create_object(state, lib.name, o.name, o.type, o.attribute, o.text) != Status::Ok) {
            return std::unexpected(fmt::format("cannot create object {}/{} {}", lib.name, o.name, o.type));
        }
    }
    return {};
}

}  // namespace hostsim::state
