#pragma once
// Save files: *FILE objects with attribute SAVF whose content is the bytes a
// save wrote into them (a save image, save_image.hpp) or a stream file copied
// into them; empty until then. The bytes are the only record of what a save
// file holds: every reader decodes them again.

#include "host-sim/src/state/state.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace hostsim::state {

// Creates the table once per database (cheap to call again).
void ensure_save_files(State& state);

// A new, empty save file; AlreadyExists or LibraryNotFound otherwise.
Status create_save_file(State& state, const std::string& library, const std::string& name, const std::string& text);
bool is_save_file(State& state, const std::string& library, const std::string& name);
// Replaces the bytes of an existing save file.
Status store_save_file(State& state, const std::string& library, const std::string& name,
                       std::span<const std::uint8_t> bytes);
// The bytes of a save file (empty when nothing was saved into it); nullopt
// when there is no such save file.
std::optional<std::vector<std::uint8_t>> save_file_bytes(State& state, const std::string& library,
                                                         const std::string& name);

}  // namespace hostsim::state
