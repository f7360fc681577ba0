/*
 * Classifies a *FILE object as source, logical or data, and gives its record length, CCSID,
 * members and record counts in one shape. find_db_file comes first: the DbFile it returns carries
 * the kind, and the member and count functions branch on that kind. Nothing is cached here, so
 * members and counts are read from the State on each call and may be newer than the DbFile passed
 * in.
 */
#include "host-sim/src/programs/db_files.hpp"

#include "host-sim/src/sql/data_files.hpp"
#include "host-sim/src/state/object_model.hpp"
#include "host-sim/src/state/sql.hpp"

namespace hostsim::programs {
namespace {
// SQL tables have no fixed record length of their own; they report this one.
constexpr int kTableRecordLength = 128;
}  // namespace

// The order of the tests decides the kind: source first, then logical, and a *FILE object that is
// neither ends as Data. Without the object itself the result is nullopt.
std::optional<DbFile> find_db_file(state::State& state, const std::string& library, const std::string& name) {
    auto object = state.object(library, name, "*FILE");
    if (!object) return std::nullopt;
    DbFile f;
    f.library = library;
    f.name = name;
    f.text = object->text;
    f.created = object->created;
    if (auto src = state.source_file(library, name)) {
        f.kind = FileKind::Source;
        f.record_length = src->record_length;
        f.ccsid = src->ccsid;
        return f;
    }
    if (auto lf = state::logical_file(state, library, name)) {
        f.kind = FileKind::Logical;
        f.based_on_library = lf->based_on_library;
        f.based_on_file = lf->based_on_file;
        // A logical file borrows length and CCSID from its physical file. If that file is missing
        // or is itself logical, the length is 128 and the CCSID keeps its default of 37.
        if (auto base = find_db_file(state, lf->based_on_library, lf->based_on_file);
            base && base->kind != FileKind::Logical) {
            f.record_length = base->record_length;
            f.ccsid = base->ccsid;
        } else {
            f.record_length = kTableRecordLength;
        }
        return f;
    }
    f.kind = FileKind::Data;
    auto df = sql::find_data_file(state, library, name);
    f.record_length = df && df->record_length > 0 ? df->record_length : kTableRecordLength;
    return f;
}

std::vector<state::MemberInfo> db_members(state::State& state, const DbFile& file) {
    switch (file.kind) {
        case FileKind::Source:
            return state.members(file.library, file.name);
        case FileKind::Logical:
            return state::logical_members(state, file.library, file.name);
        case FileKind::Data: {
            auto df = sql::find_data_file(state, file.library, file.name);
            // A Data file without a table behind it has no members, which callers see as an empty
            // list and not as an error.
            if (!df) return {};
            return {state::MemberInfo{df->member, "", "", file.created, file.created}};
        }
    }
    return {};
}

std::optional<state::MemberInfo> db_member(state::State& state, const DbFile& file, const std::string& member) {
    for (auto& m : db_members(state, file)) {
        if (m.name == member) return m;
    }
    return std::nullopt;
}

std::int64_t db_record_count(state::State& state, const DbFile& file, const std::string& member) {
    if (file.kind == FileKind::Source) return state.record_count(file.library, file.name, member);
    const DbFile* data = &file;
    // Declared outside the branch because `data` may point into it until the end of the function.
    std::optional<DbFile> base;
    if (file.kind == FileKind::Logical) {
        base = find_db_file(state, file.based_on_library, file.based_on_file);
        if (!base) return 0;
        if (base->kind == FileKind::Source) {
            auto members = state.members(base->library, base->name);
            return members.empty() ? 0 : state.record_count(base->library, base->name, members.front().name);
        }
        data = &*base;
    }
    if (!sql::find_data_file(state, data->library, data->name)) return 0;
    state::Statement s(state.db(), "SELECT COUNT(*) FROM " + sql::table_identifier(data->library, data->name));
    return s.row() ? s.integer(0) : 0;
}

// A lone "*" leaves an empty prefix and so matches every name, while an empty pattern matches only
// an empty name. The comparison is case-sensitive.
bool name_matches(const std::string& pattern, const std::string& name) {
    if (pattern == "*ALL") return true;
    if (!pattern.empty() && pattern.back() == '*') return name.rfind(pattern.substr(0, pattern.size() - 1), 0) == 0;
    return pattern == name;
}

}  // namespace hostsim::programs
