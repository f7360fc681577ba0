#pragma once
// The QSYS objects beyond libraries and source files that the host APIs
// answer about: logical files and their members, data areas, user spaces and
// plain objects (*PGM, *CMD, *MODULE, ...). Each keeps an `objects` row for
// lookups and object lists, and its own table for its content; every table
// cascades from `libraries`, so a job's QTEMP takes its objects with it.

#include "host-sim/src/config/config.hpp"
#include "host-sim/src/state/state.hpp"

#include <expected>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace hostsim::state {

// Creates the tables once per database (cheap to call again).
void ensure_object_model(State& state);

// A plain object without content of its own: a row of `objects`.
Status create_object(State& state, const std::string& library, const std::string& name, const std::string& type,
                     const std::string& attribute, const std::string& text);
Status delete_object(State& state, const std::string& library, const std::string& name, const std::string& type);
// Objects of one library key in name order (every type but *LIB).
std::vector<ObjectInfo> library_objects(State& state, const std::string& library);
// Libraries as *LIB objects of QSYS (ended jobs' and live jobs' QTEMP keys excluded).
std::vector<ObjectInfo> libraries(State& state);

// Logical files: a *FILE object with attribute LF over a physical file.
struct LogicalFileInfo {
    std::string based_on_library;
    std::string based_on_file;
    std::string text;
};
Status create_logical_file(State& state, const std::string& library, const std::string& name,
                           const std::string& based_on_library, const std::string& based_on_file,
                           const std::string& text);
std::optional<LogicalFileInfo> logical_file(State& state, const std::string& library, const std::string& name);
Status add_logical_member(State& state, const std::string& library, const std::string& file, const std::string& member,
                          const std::string& text);
std::vector<MemberInfo> logical_members(State& state, const std::string& library, const std::string& file);

// Data areas: *DTAARA objects with a type (*CHAR, *DEC, *LGL), a length and a value.
struct DataAreaInfo {
    std::string type = "*CHAR";
    int length = 0;
    int decimals = 0;
    std::string value;  // *CHAR: the text (UTF-8); *DEC: the decimal digits; *LGL: "0"/"1"
    std::string text;
};
Status create_data_area(State& state, const std::string& library, const std::string& name, const DataAreaInfo& info);
std::optional<DataAreaInfo> data_area(State& state, const std::string& library, const std::string& name);
Status change_data_area(State& state, const std::string& library, const std::string& name, const std::string& value);

// User spaces: *USRSPC objects of a fixed size whose bytes beyond what was
// written read as the initial value (so a 16,000,000-byte space costs only
// the bytes written).
struct UserSpaceInfo {
    std::string attribute;
    std::string text;
    std::uint32_t size = 0;
    std::uint8_t initial = 0;
};
// Creates the space, or replaces an existing one of that name when `replace`.
Status create_user_space(State& state, const std::string& library, const std::string& name, const UserSpaceInfo& info,
                         bool replace);
std::optional<UserSpaceInfo> user_space(State& state, const std::string& library, const std::string& name);
// Writes `data` at the 0-based `offset` (the space's written part grows; the
// gap reads as the initial value). Fails when it would pass the space's size.
Status write_user_space(State& state, const std::string& library, const std::string& name, std::uint32_t offset,
                        const std::vector<std::uint8_t>& data);
// Fills `out` with the space's bytes from the 0-based `offset`; false when
// the space is missing or the range passes its size.
bool read_user_space(State& state, const std::string& library, const std::string& name, std::uint32_t offset,
                     std::span<std::uint8_t> out);

// Puts a configured library's logical files, data areas and other objects
// into the state; existing ones are kept.
std::expected<void, std::string> seed_objects(State& state, const config::Library& library);

}  // namespace hostsim::state
