// QSYS/QUSLMBR (list database file members, MBRL0100/MBRL0200),
// QSYS/QUSLOBJ (list objects, OBJL0100/OBJL0200) and QSYS/QSRLSAVF (list
// save-file contents, SAVF0100/0200/0300): each writes its list into a user
// space of the caller's choosing.

#include "host-sim/src/cl/job_resources.hpp"
#include "host-sim/src/cl/objects.hpp"
#include "host-sim/src/faults/faults.hpp"
#include "host-sim/src/net/host.hpp"
#include "host-sim/src/programs/api_support.hpp"
#include "host-sim/src/programs/db_files.hpp"
#include "host-sim/src/programs/list_space.hpp"
#include "host-sim/src/state/object_model.hpp"
#include "host-sim/src/state/save_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

namespace hostsim::programs {
namespace {

const faults::FaultRegistrar list_status_fault{
    {"list-status",
     "list APIs (request QUSLMBR/QUSLOBJ) report information status `value` as an "
     "ASCII code (default 'I'; 'P' = 80)"}};
const faults::FaultRegistrar list_used_size_fault{
    {"list-used-size", "list APIs report the used size `value` (default 16000001) in the space header"}};
const faults::FaultRegistrar list_entry_size_fault{
    {"list-entry-size", "list APIs report the entry size `value` (default one less than the format's)"}};
const faults::FaultRegistrar lf_identity_fault{
    {"lf-identity",
     "QUSLMBR on a logical file echoes a wrong identity: value 1 (default) file type PF, "
     "2 another file name, 3 member count + 1, 4 a duplicate member, 5 override '1', "
     "6 source-file indicator '1'"}};
const faults::FaultRegistrar api_exception_fault{
    {"api-exception",
     "the program named by `request` fails with message CPF<value as 4 hex digits> "
     "(default: the program's usual not-found message) in its error code"}};
const faults::FaultRegistrar list_omit_fault{
    {"list-omit",
     "QUSLMBR leaves member number `value` (1-based, default 1) out of its list, as if "
     "it had been added after the list was made"}};

// The space a list call names, resolved for the job.
struct Space {
    std::string library;  // key
    std::string name;
    state::UserSpaceInfo info;
};

std::optional<Space> find_space(ProgramCall& call, std::optional<std::size_t> error, std::size_t param, bool& failed) {
    auto name = name_param(call, param, 0, 10);
    auto library = name_param(call, param, 10, 10);
    auto key = locate_object(call, library, name, "*USRSPC");
    std::optional<state::UserSpaceInfo> info;
    if (key) info = state::user_space(*call.host.state, *key, name);
    if (!info) {
        failed = api_error(call, error, "CPF9801", fmt::format("Object {} in library {} not found.", name, library),
                           name + library);
        return std::nullopt;
    }
    return Space{*key, name, *info};
}

// A list image of `api` in `format`, made now, and its input parameter
// section of `input_size` bytes begun as every list API begins it: the
// qualified user space name as the caller gave it, then the format.
std::pair<ListImage, Structure> start_list(ProgramCall& call, std::string api, const std::string& format,
                                           const Space& space, std::size_t space_param, std::size_t input_size) {
    ListImage image;
    image.api = std::move(api);
    image.format = format;
    image.ccsid = call.job.ccsid;
    image.created = state::now_seconds();
    Structure input(input_size, call.job.ccsid);
    input.name(0, 10, space.name);
    input.name(10, 10, name_param(call, space_param, 10, 10));
    input.name(20, 8, format);
    return {std::move(image), std::move(input)};
}

// Applies the list knobs of `api` to an image.
void apply_list_faults(ProgramCall& call, std::string_view api, ListImage& image, std::size_t minimum_entry) {
    if (auto v = api_fault(call, api, "list-status")) image.status = *v < 0 ? 'I' : static_cast<char>(*v);
    if (auto v = api_fault(call, api, "list-used-size"))
        image.reported_used = *v < 0 ? 16000001u : static_cast<std::uint32_t>(*v);
    if (auto v = api_fault(call, api, "list-entry-size")) {
        image.reported_entry_size =
            *v < 0 ? static_cast<std::uint32_t>(minimum_entry - 1) : static_cast<std::uint32_t>(*v);
    }
}

bool write_list(ProgramCall& call, std::optional<std::size_t> error, const Space& space, ListImage image) {
    if (kGenericHeaderSize + image.input.size() + image.header.size() > space.info.size) {
        return api_error(call, error, "CPF3CAA", fmt::format("List is too large for user space {}.", space.name));
    }
    auto bytes = build_list(std::move(image), space.info.size);
    if (state::write_user_space(*call.host.state, space.library, space.name, 0, bytes) != state::Status::Ok) {
        return api_error(call, error, "CPF3CAA", fmt::format("List is too large for user space {}.", space.name));
    }
    return succeed(call, error);
}

bool quslmbr(ProgramCall& call) {
    constexpr std::size_t kSpace = 0, kFormat = 1, kFile = 2, kMember = 3, kOverride = 4;
    auto error = error_param(call, 5);
    if (auto id = api_exception(call, "QUSLMBR", "CPF9812")) return api_error(call, error, *id, "QUSLMBR failed.");
    bool failed = false;
    auto space = find_space(call, error, kSpace, failed);
    if (!space) return failed;
    auto format = name_param(call, kFormat, 0, 8);
    if (format != "MBRL0100" && format != "MBRL0200") {
        return api_error(call, error, "CPF3C21", fmt::format("Format name {} is not valid.", format), format);
    }
    auto file_name = name_param(call, kFile, 0, 10);
    auto library = name_param(call, kFile, 10, 10);
    auto member_pattern = name_param(call, kMember, 0, 10);
    auto override_byte = name_param(call, kOverride, 0, 1);
    if (override_byte != "0" && override_byte != "1") {
        return api_error(call, error, "CPF3C90", fmt::format("Override processing value {} not valid.", override_byte));
    }
    std::string used_name = file_name, used_library = library;
    if (override_byte == "1") {
        if (auto o = cl::find_override(call.job, file_name)) {
            used_name = o->to_file;
            used_library = o->library;
        }
    }
    if (used_library != "*LIBL" && used_library != "*CURLIB" &&
        !call.host.state->library_exists(call.job.resolve_library(used_library))) {
        return api_error(call, error, "CPF9810", fmt::format("Library {} not found.", used_library), used_library);
    }
    auto key = locate_object(call, used_library, used_name, "*FILE");
    std::optional<DbFile> file;
    if (key) file = find_db_file(*call.host.state, *key, used_name);
    if (!file) {
        return api_error(call, error, "CPF9812",
                         fmt::format("File {} in library {} not found.", used_name, used_library),
                         used_name + used_library);
    }
    if (locked_by_other_job(call, file->library, file->name, "*FILE")) {
        return api_error(
            call, error, "CPF9803",
            fmt::format("Cannot allocate object {} in library {}.", file->name, shown_library(file->library)));
    }

    auto members = db_members(*call.host.state, *file);
    std::erase_if(members, [&](const auto& m) { return !name_matches(member_pattern, m.name); });
    if (auto v = api_fault(call, "QUSLMBR", "list-omit")) {
        const auto at = *v < 1 ? std::size_t{0} : static_cast<std::size_t>(*v - 1);
        if (at < members.size()) members.erase(members.begin() + static_cast<std::ptrdiff_t>(at));
    }
    std::string file_type = file->kind == FileKind::Logical ? "LF" : "PF";
    std::string source = file->kind == FileKind::Source ? "1" : "0";
    std::uint32_t member_count = static_cast<std::uint32_t>(members.size());
    std::string echo_file = file_name;
    std::string echo_override = override_byte;
    if (file->kind == FileKind::Logical) {
        if (auto v = api_fault(call, "QUSLMBR", "lf-identity")) {
            switch (*v < 0 ? 1 : *v) {
                case 1:
                    file_type = "PF";
                    break;
                case 2:
                    echo_file = file_name == "OTHERFILE" ? "ANOTHER" : "OTHERFILE";
                    break;
                case 3:
                    ++member_count;
                    break;
                case 4:
                    if (!members.empty()) members.push_back(members.front());
                    break;
                case 5:
                    echo_override = "1";
                    break;
                default:
                    source = "1";
                    break;
            }
        }
    }

    const auto ccsid = call.job.ccsid;
    auto [image, input] = start_list(call, "QUSLMBR", format, *space, kSpace, 60);
    input.name(28, 10, echo_file);
    input.name(38, 10, library);
    input.name(48, 10, member_pattern);
    input.name(58, 1, echo_override);
    input.blanks(59, 1);
    image.input = std::move(input.data());
    Structure header(92, ccsid);
    header.name(0, 10, echo_file == file_name ? file->name : echo_file);
    header.name(10, 10, shown_library(file->library));
    header.name(20, 10, file_type);
    header.text(30, 50, file->text);
    header.u32(80, member_count);
    header.name(84, 1, source);
    header.blanks(85, 7);
    image.header = std::move(header.data());
    image.entry_size = format == "MBRL0100" ? 10 : 100;
    for (const auto& m : members) {
        Structure e(image.entry_size, ccsid);
        e.name(0, 10, m.name);
        if (image.entry_size == 100) {
            e.name(10, 10, m.type);
            e.name(20, 13, host_timestamp(m.created));
            e.name(33, 13, host_timestamp(m.changed));
            e.text(46, 50, m.text);
            e.u32(96, file->ccsid);
        }
        image.entries.push_back(std::move(e.data()));
    }
    apply_list_faults(call, "QUSLMBR", image, format == "MBRL0100" ? 10 : 100);
    return write_list(call, error, *space, std::move(image));
}

// The library keys an object list searches for a library value.
std::optional<std::vector<std::string>> list_libraries(ProgramCall& call, const std::string& library) {
    std::vector<std::string> out;
    auto add = [&](const std::string& key) {
        if (std::find(out.begin(), out.end(), key) == out.end() && call.host.state->library_exists(key))
            out.push_back(key);
    };
    if (library == "*LIBL") {
        for (const auto& l : call.job.search_order()) add(call.job.resolve_library(l));
    } else if (library == "*CURLIB") {
        add(cl::target_library(call.job, "*CURLIB"));
    } else if (library == "*USRLIBL") {
        if (!call.job.current_library.empty()) add(call.job.current_library);
        for (const auto& l : call.job.library_list) add(call.job.resolve_library(l));
    } else if (library == "*ALL" || library == "*ALLUSR") {
        for (const auto& l : state::libraries(*call.host.state)) {
            if (library == "*ALLUSR" && l.name.starts_with("Q")) continue;
            add(l.name);
        }
        add(call.job.qtemp_key());
    } else {
        auto key = call.job.resolve_library(library);
        if (!call.host.state->library_exists(key)) return std::nullopt;
        out.push_back(key);
    }
    return out;
}

bool quslobj(ProgramCall& call) {
    constexpr std::size_t kSpace = 0, kFormat = 1, kObject = 2, kType = 3;
    auto error = error_param(call, 4);
    if (auto id = api_exception(call, "QUSLOBJ", "CPF9810")) return api_error(call, error, *id, "QUSLOBJ failed.");
    bool failed = false;
    auto space = find_space(call, error, kSpace, failed);
    if (!space) return failed;
    auto format = name_param(call, kFormat, 0, 8);
    if (format != "OBJL0100" && format != "OBJL0200") {
        return api_error(call, error, "CPF3C21", fmt::format("Format name {} is not valid.", format), format);
    }
    auto object_pattern = name_param(call, kObject, 0, 10);
    auto library = name_param(call, kObject, 10, 10);
    auto type = name_param(call, kType, 0, 10);
    if (type.empty() || type[0] != '*') {
        return api_error(call, error, "CPF3C31", fmt::format("Object type {} is not valid.", type), type);
    }
    auto keys = list_libraries(call, library);
    if (!keys) return api_error(call, error, "CPF9810", fmt::format("Library {} not found.", library), library);

    std::vector<state::ObjectInfo> objects;
    for (const auto& key : *keys) {
        auto in_library = state::library_objects(*call.host.state, key);
        if (key == "QSYS") {
            for (auto& l : state::libraries(*call.host.state)) {
                if (l.name != "QSYS") in_library.push_back(std::move(l));
            }
            std::stable_sort(in_library.begin(), in_library.end(),
                             [](const auto& a, const auto& b) { return a.name < b.name; });
        }
        for (auto& o : in_library) {
            if (!name_matches(object_pattern, o.name) || (type != "*ALL" && type != o.type)) continue;
            objects.push_back(std::move(o));
        }
    }

    const auto ccsid = call.job.ccsid;
    auto [image, input] = start_list(call, "QUSLOBJ", format, *space, kSpace, 60);
    input.name(28, 10, object_pattern);
    input.name(38, 10, library);
    input.name(48, 10, type);
    input.blanks(58, 2);
    image.input = std::move(input.data());
    Structure header(10, ccsid);
    header.name(0, 10, keys->size() == 1 ? shown_library(keys->front()) : library);
    image.header = std::move(header.data());
    image.entry_size = format == "OBJL0100" ? 30 : 108;
    for (const auto& o : objects) {
        Structure e(image.entry_size, ccsid);
        e.name(0, 10, o.name);
        e.name(10, 10, shown_library(o.library));
        e.name(20, 10, o.type);
        if (image.entry_size == 108) {
            bool locked = locked_by_other_job(call, o.library, o.name, o.type);
            e.name(30, 1, locked ? "L" : " ");
            e.name(31, 10, locked ? "" : o.attribute);
            e.text(41, 50, locked ? "" : o.text);
            e.blanks(91, 10);
        }
        image.entries.push_back(std::move(e.data()));
    }
    apply_list_faults(call, "QUSLOBJ", image, format == "OBJL0100" ? 30 : 108);
    return write_list(call, error, *space, std::move(image));
}

// QSRLSAVF: what a save file holds, at the level the format asks for:
// SAVF0100 one entry per saved object, SAVF0200 one per saved library,
// SAVF0300 one per member of the saved database files. Every list fits one
// user space here, so the continuation handle it reports is blank.
bool qsrlsavf(ProgramCall& call) {
    constexpr std::size_t kSpace = 0, kFormat = 1, kSaveFile = 2, kObject = 3, kType = 4, kHandle = 5;
    auto error = error_param(call, 6);
    if (auto id = api_exception(call, "QSRLSAVF", "CPF9812")) return api_error(call, error, *id, "QSRLSAVF failed.");
    bool failed = false;
    auto space = find_space(call, error, kSpace, failed);
    if (!space) return failed;
    auto format = name_param(call, kFormat, 0, 8);
    if (format != "SAVF0100" && format != "SAVF0200" && format != "SAVF0300")
        return api_error(call, error, "CPF3C21", fmt::format("Format name {} is not valid.", format), format);
    auto file = name_param(call, kSaveFile, 0, 10);
    auto library = name_param(call, kSaveFile, 10, 10);
    auto key = locate_object(call, library, file, "*FILE");
    if (!key)
        return api_error(call, error, "CPF9812", fmt::format("File {} in library {} not found.", file, library),
                         file + library);
    auto content = state::save_file_content(*call.host.state, *key, file);
    if (!content)
        return api_error(call, error, "CPF3782",
                         fmt::format("File {} in {} not a save file.", file, shown_library(*key)));
    if (locked_by_other_job(call, *key, file, "*FILE"))
        return api_error(call, error, "CPF9803",
                         fmt::format("Cannot allocate object {} in library {}.", file, shown_library(*key)));
    auto object_filter = name_param(call, kObject, 0, 10);
    auto type_filter = name_param(call, kType, 0, 10);
    const auto handle = call.params[kHandle].data;

    const auto ccsid = call.job.ccsid;
    auto [image, input] = start_list(call, "QSRLSAVF", format, *space, kSpace, 104);
    input.name(28, 10, file);
    input.name(38, 10, library);
    input.name(48, 10, object_filter);
    input.name(58, 10, type_filter);
    input.bytes(68, wire::ByteView(handle).first(std::min<std::size_t>(36, handle.size())));
    image.input = std::move(input.data());
    Structure header(76, ccsid);
    header.name(0, 10, space->name);
    header.name(10, 10, shown_library(space->library));
    header.name(20, 10, file);
    header.name(30, 10, shown_library(*key));
    header.blanks(40, 36);
    image.header = std::move(header.data());

    auto put_saved = [&](Structure& e) {
        e.u32(40, static_cast<std::uint32_t>(static_cast<std::uint64_t>(content->saved) >> 32));
        e.u32(44, static_cast<std::uint32_t>(content->saved));
    };
    std::vector<const state::SavedObject*> objects;
    for (const auto& o : content->objects) {
        if (!name_matches(object_filter.empty() ? "*ALL" : object_filter, o.object)) continue;
        if (!type_filter.empty() && type_filter != "*ALL" && type_filter != o.type) continue;
        objects.push_back(&o);
    }
    if (format == "SAVF0100") {
        image.entry_size = 216;
        for (const auto* o : objects) {
            Structure e(image.entry_size, ccsid);
            e.name(0, 10, o->object);
            e.name(10, 10, o->library);
            e.name(20, 10, o->type);
            e.name(30, 10, o->attribute);
            put_saved(e);
            e.u32(48, static_cast<std::uint32_t>(o->size));
            e.u32(52, 1);
            e.u32(56, 1);
            e.name(60, 1, "1");
            e.name(61, 10, o->owner);
            e.blanks(71, 83);
            e.text(154, 50, o->text);
            e.name(204, 10, "*SYSBAS");
            e.blanks(214, 2);
            image.entries.push_back(std::move(e.data()));
        }
    } else if (format == "SAVF0200") {
        image.entry_size = 80;
        std::map<std::string, std::uint32_t> libraries;
        for (const auto* o : objects) ++libraries[o->library];
        for (const auto& [name, count] : libraries) {
            Structure e(image.entry_size, ccsid);
            e.name(0, 10, name);
            e.name(10, 10, content->command);
            e.u32(20, static_cast<std::uint32_t>(static_cast<std::uint64_t>(content->saved) >> 32));
            e.u32(24, static_cast<std::uint32_t>(content->saved));
            e.name(28, 10, "*NO");
            e.blanks(38, 2);
            e.u32(40, count);
            e.u32(44, 0);
            e.u32(48, count * 8);
            e.name(52, 6, "V7R5M0");
            e.name(58, 1, "0");
            e.name(59, 8, "HOSTSIM1");
            e.name(67, 1, "0");
            e.name(68, 10, "*SYSBAS");
            e.blanks(78, 2);
            image.entries.push_back(std::move(e.data()));
        }
    } else {
        image.entry_size = 120;
        for (const auto* o : objects) {
            for (const auto& m : o->members) {
                Structure e(image.entry_size, ccsid);
                e.name(0, 10, o->object);
                e.name(10, 10, o->library);
                e.name(20, 10, o->type);
                e.name(30, 10, o->attribute);
                put_saved(e);
                e.name(48, 10, m.name);
                e.name(58, 10, m.type);
                e.text(68, 50, m.text);
                e.blanks(118, 2);
                image.entries.push_back(std::move(e.data()));
            }
        }
    }
    apply_list_faults(call, "QSRLSAVF", image, image.entry_size);
    return write_list(call, error, *space, std::move(image));
}

const ProgramRegistrar quslmbr_program{{"QSYS", "QUSLMBR", 5, 6, quslmbr}};
const ProgramRegistrar qsrlsavf_program{{"QSYS", "QSRLSAVF", 6, 7, qsrlsavf}};
const ProgramRegistrar quslobj_program{{"QSYS", "QUSLOBJ", 4, 8, quslobj}};

}  // namespace
}  // namespace hostsim::programs
