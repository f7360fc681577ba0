#include "host-sim/src/state/save_files.hpp"

#include "host-sim/src/state/object_model.hpp"
#include "host-sim/src/state/sql.hpp"

namespace hostsim::state {
namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS save_files (
  library TEXT NOT NULL REFERENCES libraries(name) ON DELETE CASCADE,
  name TEXT NOT NULL, command TEXT NOT NULL DEFAULT '', saved INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (library, name));
CREATE TABLE IF NOT EXISTS save_file_objects (
  library TEXT NOT NULL, file TEXT NOT NULL, seq INTEGER NOT NULL,
  object TEXT NOT NULL, saved_library TEXT NOT NULL, type TEXT NOT NULL, attribute TEXT NOT NULL,
  text TEXT NOT NULL, owner TEXT NOT NULL, size INTEGER NOT NULL,
  PRIMARY KEY (library, file, seq),
  FOREIGN KEY (library, file) REFERENCES save_files(library, name) ON DELETE CASCADE);
CREATE TABLE IF NOT EXISTS save_file_members (
  library TEXT NOT NULL, file TEXT NOT NULL, seq INTEGER NOT NULL, position INTEGER NOT NULL,
  name TEXT NOT NULL, type TEXT NOT NULL, text TEXT NOT NULL,
  PRIMARY KEY (library, file, seq, position),
  FOREIGN KEY (library, file, seq) REFERENCES save_file_objects(library, file, seq) ON DELETE CASCADE);
)sql";

}  // namespace

void ensure_save_files(State& state) {
    auto lock = state.lock();
    (void)state.exec(kSchema);
}

Status create_save_file(State& state, const std::string& library, const std::string& name, const std::string& text) {
    auto lock = state.lock();
    ensure_save_files(state);
    auto created = create_object(state, library, name, "*FILE", "SAVF", text);
    if (created != Status::Ok) return created;
    // A save file of this name deleted earlier may have left its content.
    Statement clear(state.db(), "DELETE FROM save_files WHERE library = ? AND name = ?");
    clear.bind(1, library).bind(2, name);
    (void)clear.done();
    Statement insert(state.db(), "INSERT INTO save_files(library, name) VALUES (?, ?)");
    insert.bind(1, library).bind(2, name);
    return insert.done() ? Status::Ok : Status::Failed;
}

bool is_save_file(State& state, const std::string& library, const std::string& name) {
    auto lock = state.lock();
    auto object = state.object(library, name, "*FILE");
    return object && object->attribute == "SAVF";
}

Status store_save_file(State& state, const std::string& library, const std::string& name,
                       const SaveFileContent& content) {
    auto lock = state.lock();
    ensure_save_files(state);
    if (!is_save_file(state, library, name)) return Status::FileNotFound;
    if (!state.exec("SAVEPOINT store_save_file")) return Status::Failed;
    auto undo = [&] {
        (void)state.exec("ROLLBACK TO store_save_file; RELEASE store_save_file");
        return Status::Failed;
    };
    Statement header(state.db(),
                     "INSERT INTO save_files(library, name, command, saved) VALUES (?, ?, ?, ?) "
                     "ON CONFLICT(library, name) DO UPDATE SET command = excluded.command, saved = excluded.saved");
    header.bind(1, library).bind(2, name).bind(3, content.command).bind(4, content.saved);
    if (!header.done()) return undo();
    Statement clear(state.db(), "DELETE FROM save_file_objects WHERE library = ? AND file = ?");
    clear.bind(1, library).bind(2, name);
    if (!clear.done()) return undo();
    std::int64_t seq = 0;
    for (const auto& o : content.objects) {
        ++seq;
        Statement row(state.db(),
                      "INSERT INTO save_file_objects(library, file, seq, object, saved_library, type, attribute, "
                      "text, owner, size) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        row.bind(1, library).bind(2, name).bind(3, seq).bind(4, o.object).bind(5, o.library).bind(6, o.type);
        row.bind(7, o.attribute).bind(8, o.text).bind(9, o.owner).bind(10, o.size);
        if (!row.done()) return undo();
        std::int64_t position = 0;
        for (const auto& m : o.members) {
            Statement member(state.db(),
                             "INSERT INTO save_file_members(library, file, seq, position, name, type, text) "
                             "VALUES (?, ?, ?, ?, ?, ?, ?)");
            member.bind(1, library).bind(2, name).bind(3, seq).bind(4, ++position).bind(5, m.name);
            member.bind(6, m.type).bind(7, m.text);
            if (!member.done()) return undo();
        }
    }
    if (!state.exec("RELEASE store_save_file")) return undo();
    return Status::Ok;
}

std::optional<SaveFileContent> save_file_content(State& state, const std::string& library, const std::string& name) {
    auto lock = state.lock();
    ensure_save_files(state);
    if (!is_save_file(state, library, name)) return std::nullopt;
    SaveFileContent content;
    Statement header(state.db(), "SELECT command, saved FROM save_files WHERE library = ? AND name = ?");
    header.bind(1, library).bind(2, name);
    if (header.row()) {
        content.command = header.text(0);
        content.saved = header.integer(1);
    }
    Statement objects(state.db(),
                      "SELECT seq, object, saved_library, type, attribute, text, owner, size FROM save_file_objects "
                      "WHERE library = ? AND file = ? ORDER BY seq");
    objects.bind(1, library).bind(2, name);
    while (objects.row()) {
        SavedObject o{objects.text(1), objects.text(2), objects.text(3),    objects.text(4),
                      objects.text(5), objects.text(6), objects.integer(7), {}};
        Statement members(state.db(),
                          "SELECT name, type, text FROM save_file_members WHERE library = ? AND file = ? AND seq = ? "
                          "ORDER BY position");
        members.bind(1, library).bind(2, name).bind(3, objects.integer(0));
        while (members.row()) o.members.push_back({members.text(0), members.text(1), members.text(2)});
        content.objects.push_back(std::move(o));
    }
    return content;
}

}  // namespace hostsim::state
