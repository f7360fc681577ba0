#pragma once
// The database files the host APIs describe, whatever kind they are: source
// physical files (members with records), data physical files (one member over
// a SQL table) and logical files (members over a physical file).

#include "host-sim/src/state/state.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hostsim::programs {

enum class FileKind { Source, Data, Logical };

struct DbFile {
    std::string library;  // library key
    std::string name;
    FileKind kind = FileKind::Source;
    int record_length = 0;
    std::uint32_t ccsid = 37;
    std::string text;
    std::int64_t created = 0;
    std::string based_on_library;  // logical files only
    std::string based_on_file;
};

std::optional<DbFile> find_db_file(state::State& state, const std::string& library, const std::string& name);
std::vector<state::MemberInfo> db_members(state::State& state, const DbFile& file);
std::optional<state::MemberInfo> db_member(state::State& state, const DbFile& file, const std::string& member);
// Records of a member: source records, the rows of a data file, or those of
// the physical file under a logical file.
std::int64_t db_record_count(state::State& state, const DbFile& file, const std::string& member);

// Generic names: "*ALL", "ABC*" (prefix) or an exact name.
bool name_matches(const std::string& pattern, const std::string& name);

}  // namespace hostsim::programs
