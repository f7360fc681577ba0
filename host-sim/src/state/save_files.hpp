#pragma once
// Save files: *FILE objects with attribute SAVF whose content is the list of
// what a save command put into them (objects, and the members of the
// database files among them), as the save-file list API reports it.

#include "host-sim/src/state/state.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hostsim::state {

struct SavedMember {
    std::string name;
    std::string type;  // source type, may be empty
    std::string text;
};

struct SavedObject {
    std::string object;
    std::string library;  // the library it was saved from (as users see it)
    std::string type;     // *FILE, *PGM, ...
    std::string attribute;
    std::string text;
    std::string owner;
    std::int64_t size = 0;
    std::vector<SavedMember> members;
};

struct SaveFileContent {
    std::string command;     // SAVOBJ, ... (empty while the file is empty)
    std::int64_t saved = 0;  // seconds since the epoch
    std::vector<SavedObject> objects;
};

// Creates the tables once per database (cheap to call again).
void ensure_save_files(State& state);

// A new, empty save file; AlreadyExists or LibraryNotFound otherwise.
Status create_save_file(State& state, const std::string& library, const std::string& name, const std::string& text);
bool is_save_file(State& state, const std::string& library, const std::string& name);
// Replaces the content of an existing save file.
Status store_save_file(State& state, const std::string& library, const std::string& name,
                       const SaveFileContent& content);
std::optional<SaveFileContent> save_file_content(State& state, const std::string& library, const std::string& name);

}  // namespace hostsim::state
