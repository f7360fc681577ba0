/*
 * Stores a save file as two parts: an object row of type *FILE with attribute SAVF, and a blob row
 * in save_file_data. The object row decides whether the save file exists, so storing and reading
 * both check it before they touch the blob. Functions here call one another while holding the
 * state lock, so that lock has to allow the same thread to take it again.
 */
#include "host-sim/src/state/save_files.hpp"

#include "host-sim/src/state/object_model.hpp"
#include "host-sim/src/state/sql.hpp"

namespace hostsim::state {
namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS save_file_data (
  library TEXT NOT NULL REFERENCES libraries(name) ON DELETE CASCADE,
  name TEXT NOT NULL, image BLOB NOT NULL,
  PRIMARY KEY (library, name));
)sql";

}  // namespace

void ensure_save_files(State& state) {
    auto lock = state.lock();
    (void)state.exec(kSchema);
}

Status create_save_file(State& state, const std::string& library, const std::string& name, const std::string& text) {
    auto lock = state.lock();
    ensure_save_files(state);
    // Creating the object comes first: if the name is taken, the early return leaves the existing
    // file's bytes untouched.
    auto created = create_object(state, library, name, "*FILE", "SAVF", text);
    if (created != Status::Ok) return created;
    // A save file of this name deleted earlier may have left its content.
    Statement clear(state.db(), "DELETE FROM save_file_data WHERE library = ? AND name = ?");
    clear.bind(1, library).bind(2, name);
    return clear.done() ? Status::Ok : Status::Failed;
}

bool is_save_file(State& state, const std::string& library, const std::string& name) {
    auto lock = state.lock();
    auto object = state.object(library, name, "*FILE");
    return object && object->attribute == "SAVF";
}

Status store_save_file(State& state, const std::string& library, const std::string& name,
                       std::span<const std::uint8_t> bytes) {
    auto lock = state.lock();
    ensure_save_files(state);
    // A *FILE with another attribute is refused as well, so no blob is attached to it.
    if (!is_save_file(state, library, name)) return Status::FileNotFound;
    Statement row(state.db(),
                  "INSERT INTO save_file_data(library, name, image) VALUES (?, ?, ?) "
                  "ON CONFLICT(library, name) DO UPDATE SET image = excluded.image");
    row.bind(1, library).bind(2, name);
    // An empty save file is a zero-length blob, never NULL.
    static const std::uint8_t none = 0;
    // SQLite binds NULL for a null pointer whatever the length, and the NOT NULL column would
    // refuse it. SQLITE_TRANSIENT makes SQLite copy the bytes.
    sqlite3_bind_blob64(row.get(), 3, bytes.empty() ? &none : bytes.data(), bytes.size(), SQLITE_TRANSIENT);
    return row.done() ? Status::Ok : Status::Failed;
}

std::optional<std::vector<std::uint8_t>> save_file_bytes(State& state, const std::string& library,
                                                         const std::string& name) {
    auto lock = state.lock();
    ensure_save_files(state);
    if (!is_save_file(state, library, name)) return std::nullopt;
    Statement row(state.db(), "SELECT image FROM save_file_data WHERE library = ? AND name = ?");
    row.bind(1, library).bind(2, name);
    std::vector<std::uint8_t> out;
    // Without a row the result stays empty. A zero-length blob comes back as a null pointer with
    // length 0, which also assigns nothing.
    if (row.row()) {
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(row.get(), 0));
        out.assign(p, p + sqlite3_column_bytes(row.get(), 0));
    }
    return out;
}

}  // namespace hostsim::state
