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
#include "host-sim/src/state/save_image.hpp"
#include "host-sim/src/wire/ccsid.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace hostsim::programs {
namespace {

// For this knob and the two after it a negative value means the default named in the text. They
// are applied together in apply_list_faults once a list is otherwise finished.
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
    // The resolved key and not the caller's spelling. write_list stores through it, so a special
    // value such as *LIBL is not resolved a second time.
    std::string library;  // key
    std::string name;
    state::UserSpaceInfo info;
};

// Works like a resolver with two results: the space, or nullopt with `failed` set to what the
// handler must return. The handlers call it before they look at the format, so a missing space is
// reported ahead of a bad format name.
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
    // The caller goes on to fill the header, entry size and entries of the image, and the rest of
    // the input section from offset 28. The input section must then be moved into image.input,
    // since the image returned here does not contain it yet.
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
    // Runs after the handler has filled the image, because it replaces values set there. A
    // list-status of 80 turns the status into 'P'. The default for the entry size is one less than
    // `minimum_entry`, for example 9 for MBRL0100 with its 10-byte entries. Only reported values
    // change; the entries themselves stay as they are.
    if (auto v = api_fault(call, api, "list-status")) image.status = *v < 0 ? 'I' : static_cast<char>(*v);
    if (auto v = api_fault(call, api, "list-used-size"))
        image.reported_used = *v < 0 ? 16000001u : static_cast<std::uint32_t>(*v);
    if (auto v = api_fault(call, api, "list-entry-size")) {
        image.reported_entry_size =
            *v < 0 ? static_cast<std::uint32_t>(minimum_entry - 1) : static_cast<std::uint32_t>(*v);
    }
}

// Last step of each list handler. The image is taken by value so that callers can hand over their
// entries by move.
bool write_list(ProgramCall& call, std::optional<std::size_t> error, const Space& space, ListImage image) {
    // Only the fixed parts are measured here, the generic header, the input section and the list
    // header. They must fit whole or nothing is written. The entries are not counted; build_list
    // gets the size of the space along with them.
    if (kGenericHeaderSize + image.input.size() + image.header.size() > space.info.size) {
        return api_error(call, error, "CPF3CAA", fmt::format("List is too large for user space {}.", space.name));
    }
    auto bytes = build_list(std::move(image), space.info.size);
    if (state::write_user_space(*call.host.state, space.library, space.name, 0, bytes) != state::Status::Ok) {
        return api_error(call, error, "CPF3CAA", fmt::format("List is too large for user space {}.", space.name));
    }
    return succeed(call, error);
}

// Finds the space, then the file, filters its members by the generic name and writes one entry for
// each that is left. Two sets of names run side by side: the input section echoes what the caller
// asked for, and the header section shows the file that was found. A pattern that matches nothing
// is not an error and gives a list with no entries.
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
    // The caller's names must survive for the echo in the input section, so an override changes
    // these copies and leaves file_name and library alone.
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
    // Comes after the file is found, as the lock is looked up under its resolved library.
    if (locked_by_other_job(call, file->library, file->name, "*FILE")) {
        return api_error(
            call, error, "CPF9803",
            fmt::format("Cannot allocate object {} in library {}.", file->name, shown_library(file->library)));
    }

    auto members = db_members(*call.host.state, *file);
    std::erase_if(members, [&](const auto& m) { return !name_matches(member_pattern, m.name); });
    if (auto v = api_fault(call, "QUSLMBR", "list-omit")) {
        // The value counts from 1 in the filtered list: 2 removes the element at index 1, anything
        // below 1 removes the first, and a number past the end removes nothing. Because this
        // happens before member_count is taken, the header and the entries still agree with each
        // other.
        const auto at = *v < 1 ? std::size_t{0} : static_cast<std::size_t>(*v - 1);
        if (at < members.size()) members.erase(members.begin() + static_cast<std::ptrdiff_t>(at));
    }
    std::string file_type = file->kind == FileKind::Logical ? "LF" : "PF";
    std::string source = file->kind == FileKind::Source ? "1" : "0";
    // Fixed before the knob below is applied. Its values 3 and 4 rely on that, as each makes this
    // count and the number of entries differ, one by raising the count and the other by adding an
    // entry.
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
                // Takes value 6 and also values that have no case of their own, such as 0.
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
    // When the name is not altered by the knob, the header gives the file that was found, which
    // after an override is not the name the caller passed. An altered name appears in both
    // sections.
    header.name(0, 10, echo_file == file_name ? file->name : echo_file);
    header.name(10, 10, shown_library(file->library));
    header.name(20, 10, file_type);
    header.text(30, 50, file->text);
    header.u32(80, member_count);
    header.name(84, 1, source);
    header.blanks(85, 7);
    image.header = std::move(header.data());
    // The size also selects the layout in the loop below. The long entry is name 10, type 10, two
    // timestamps of 13, text 50 and CCSID 4, which adds up to 100.
    image.entry_size = format == "MBRL0100" ? 10 : 100;
    for (const auto& m : members) {
        Structure e(image.entry_size, ccsid);
        e.name(0, 10, m.name);
        if (image.entry_size == 100) {
            e.name(10, 10, m.type);
            e.name(20, 13, host_timestamp(m.created));
            e.name(33, 13, host_timestamp(m.changed));
            e.text(46, 50, m.text);
            // The CCSID belongs to the file and so is the same in all entries of the list.
            e.u32(96, file->ccsid);
        }
        image.entries.push_back(std::move(e.data()));
    }
    apply_list_faults(call, "QUSLMBR", image, format == "MBRL0100" ? 10 : 100);
    return write_list(call, error, *space, std::move(image));
}

// The library keys an object list searches for a library value.
std::optional<std::vector<std::string>> list_libraries(ProgramCall& call, const std::string& library) {
    // A vector and not a set, because the order in which libraries are searched is the order in
    // which their objects are listed.
    std::vector<std::string> out;
    auto add = [&](const std::string& key) {
        // Libraries that occur twice are searched once, and libraries that do not exist are
        // skipped silently. A library list with a missing library therefore still works; only a
        // library asked for by name leads to nullopt.
        if (std::find(out.begin(), out.end(), key) == out.end() && call.host.state->library_exists(key))
            out.push_back(key);
    };
    if (library == "*LIBL") {
        for (const auto& l : call.job.search_order()) add(call.job.resolve_library(l));
    } else if (library == "*CURLIB") {
        add(cl::target_library(call.job, "*CURLIB"));
    } else if (library == "*USRLIBL") {
        // The current library comes before the user part of the library list. If it also stands in
        // that list, its second occurrence is dropped by `add`.
        if (!call.job.current_library.empty()) add(call.job.current_library);
        for (const auto& l : call.job.library_list) add(call.job.resolve_library(l));
    } else if (library == "*ALL" || library == "*ALLUSR") {
        for (const auto& l : state::libraries(*call.host.state)) {
            // *ALLUSR leaves out each library whose name starts with "Q".
            if (library == "*ALLUSR" && l.name.starts_with("Q")) continue;
            add(l.name);
        }
        // The job's QTEMP is added by its own key, after the loop, so the filter on "Q" does not
        // remove it. If the key was already added, or no such library exists, nothing changes.
        add(call.job.qtemp_key());
    } else {
        auto key = call.job.resolve_library(library);
        // Told apart from an empty result: nullopt makes quslobj report CPF9810, while an empty
        // vector produces an empty list.
        if (!call.host.state->library_exists(key)) return std::nullopt;
        out.push_back(key);
    }
    return out;
}

// Turns the library value into keys, gathers the objects of those libraries and keeps the ones
// that match both name pattern and type. Objects come out library by library in the order of the
// keys, not sorted over the whole list.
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
    // Only the leading asterisk is checked. A type that is well formed but unknown passes and
    // simply matches no object.
    if (type.empty() || type[0] != '*') {
        return api_error(call, error, "CPF3C31", fmt::format("Object type {} is not valid.", type), type);
    }
    auto keys = list_libraries(call, library);
    if (!keys) return api_error(call, error, "CPF9810", fmt::format("Library {} not found.", library), library);

    std::vector<state::ObjectInfo> objects;
    for (const auto& key : *keys) {
        auto in_library = state::library_objects(*call.host.state, key);
        // Libraries are themselves objects in QSYS, so they are added to its contents, except for
        // QSYS itself.
        if (key == "QSYS") {
            for (auto& l : state::libraries(*call.host.state)) {
                if (l.name != "QSYS") in_library.push_back(std::move(l));
            }
            // Puts the appended libraries in their place by name. The sort is stable, so when a
            // library and another object share a name, the other object stays ahead.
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
    // With exactly one library searched its resolved name is shown. With several, or with none,
    // there is no single name to give and the caller's value, such as *LIBL, is repeated.
    header.name(0, 10, keys->size() == 1 ? shown_library(keys->front()) : library);
    image.header = std::move(header.data());
    // This size also decides in the loop whether the extended part of the entry is written, so the
    // two formats must keep different sizes.
    image.entry_size = format == "OBJL0100" ? 30 : 108;
    for (const auto& o : objects) {
        Structure e(image.entry_size, ccsid);
        e.name(0, 10, o.name);
        e.name(10, 10, shown_library(o.library));
        e.name(20, 10, o.type);
        if (image.entry_size == 108) {
            // An object locked by another job stays in the list with status "L", and its attribute
            // and text are left empty. The lock is only queried for the long format, which is the
            // one that can show it.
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

// Lowers the page size in qsrlsavf but cannot raise it above what fits the user space, which makes
// it possible to get several pages from a small save.
const faults::FaultRegistrar savf_page_entries_fault{
    {"savf-page-entries", "QSRLSAVF puts at most `value` (default 1) entries into one page, the rest behind a "
                          "continuation handle"}};
// The copies count as entries of their own for paging, so continuation handles and totals refer to
// the multiplied list.
const faults::FaultRegistrar savf_entry_copies_fault{
    {"savf-entry-copies", "QSRLSAVF lists every entry `value` times (default 2)"}};
const faults::FaultRegistrar savf_handle_fault{
    {"savf-handle", "QSRLSAVF answers a wrong continuation handle: value 1 (default) a partial page repeats the "
                    "handle it was called with, 2 a partial page with a blank handle, 3 a complete page with a "
                    "handle"}};
const faults::FaultRegistrar savf_identity_fault{
    {"savf-identity", "QSRLSAVF echoes another request: value 1 (default) another save file name, 2 library QGPL "
                      "as the save file's, 3 another format name"}};
const faults::FaultRegistrar list_ccsid_fault{
    {"list-ccsid", "QSRLSAVF reports `value` (default 65536) as the CCSID of its entries"}};

// The continuation handle of a page that ends before entry `next`:
// "QHSCONT" and the entry number in ten digits, blank-padded to 36 bytes.
wire::Bytes continuation_handle(std::size_t next) {
    // For example, entry 25 gives "QHSCONT0000000025" followed by 19 blanks. resume_at depends on
    // these exact widths, so the two must be changed together.
    return name_bytes(fmt::format("QHSCONT{:010}", next), 36);
}

// The entry a continuation handle resumes at: 0 for the blank handle of a
// first call, nullopt when the handle is not one this API gave out.
std::optional<std::size_t> resume_at(wire::ByteView handle) {
    // A caller's handle shorter than 36 bytes is refused here. qsrlsavf relies on this later when
    // it takes 36 bytes from the handle.
    if (handle.size() != 36) return std::nullopt;
    // 0x40 is the EBCDIC blank. The raw bytes are compared, before any decoding.
    if (std::all_of(handle.begin(), handle.end(), [](std::uint8_t b) { return b == 0x40; })) return 0;
    auto text = wire::decode(handle, 37);
    // The length is checked again after decoding, since the fixed positions used below only hold
    // if each byte became one character.
    if (!text || !text->starts_with("QHSCONT") || text->size() != 36) return std::nullopt;
    std::size_t n = 0;
    // The number occupies positions 7 to 16, after the seven letters of the prefix.
    for (std::size_t i = 7; i < 17; ++i) {
        if ((*text)[i] < '0' || (*text)[i] > '9') return std::nullopt;
        n = n * 10 + static_cast<std::size_t>((*text)[i] - '0');
    }
    // Whatever follows the number must be blank, so a handle with extra characters behind the
    // digits is refused and not read in part.
    if (text->find_first_not_of(' ', 17) != std::string::npos) return std::nullopt;
    return n;
}

// The entry length of a QSRLSAVF format.
std::size_t save_entry_size(const std::string& format) {
    // Must equal the kSize constants in save_file_entries, because the page size is computed from
    // this value before any entry is built. SAVF0300 is the fallthrough; qsrlsavf has already
    // refused other format names.
    return format == "SAVF0100" ? 104 : format == "SAVF0200" ? 216 : 56;
}

// The save's entries at the level of `format`: SAVF0100 one entry for the
// save, SAVF0200 one per saved object, SAVF0300 one per saved member of a
// database file. Everything is read from the decoded save image. Only the
// entries [first, first + count) are built (a page of a long list); the
// second value is how many entries the level has.
std::pair<std::size_t, std::vector<wire::Bytes>> save_file_entries(const state::SaveImage& image,
                                                                   std::size_t save_blocks, const std::string& format,
                                                                   const std::string& object_filter,
                                                                   const std::string& type_filter, std::uint32_t ccsid,
                                                                   std::size_t first, std::size_t count) {
    std::vector<wire::Bytes> out;
    std::size_t at = 0;  // the number of the next entry of the level
    // Tests the lower bound first because the numbers are unsigned and at - first would wrap below
    // it. With first 2 and count 3, entries 2, 3 and 4 are built.
    const auto wanted = [&] { return at >= first && at - first < count; };
    auto put_saved = [&](Structure& e, std::size_t at) {
        // A 64-bit time in two 32-bit halves, the high half first. The offset parameter hides the
        // outer entry counter of the same name.
        e.u32(at, static_cast<std::uint32_t>(static_cast<std::uint64_t>(image.saved) >> 32));
        e.u32(at + 4, static_cast<std::uint32_t>(image.saved));
    };
    std::vector<const state::ImageObject*> objects;
    for (const auto& o : image.objects) {
        // An empty filter counts as *ALL, for the object name as well as for the type.
        if (!name_matches(object_filter.empty() ? "*ALL" : object_filter, o.name)) continue;
        if (!type_filter.empty() && type_filter != "*ALL" && type_filter != o.type) continue;
        objects.push_back(&o);
    }
    if (format == "SAVF0100") {
        // The level has a single entry. A page that does not include it still reports 1, so that
        // the caller can tell a finished list from an invalid handle.
        if (!(first == 0 && count > 0)) return {1, std::move(out)};
        constexpr std::size_t kSize = 104;
        Structure e(kSize, ccsid);
        e.name(0, 10, image.library);
        e.name(10, 10, image.command);
        put_saved(e, 20);
        e.u32(28, 1);
        e.u32(32, static_cast<std::uint32_t>(save_blocks));
        // Counts the objects of the entire save. The object and type filters have no influence on
        // the SAVF0100 entry.
        e.u32(36, static_cast<std::uint32_t>(image.objects.size()));
        e.u32(40, 0);
        e.name(44, 10, "*NO");
        e.name(54, 6, image.release);
        e.name(60, 1, "1");
        e.name(61, 8, image.serial.substr(0, 8));
        e.name(69, 1, "0");
        e.blanks(70, 2);
        e.name(72, 10, "*SYSBAS");
        e.blanks(82, 2);
        e.u32(84, image.member_total());
        e.u32(88, 0);
        e.blanks(92, 12);
        out.push_back(std::move(e.data()));
        return {1, std::move(out)};
    }
    if (format == "SAVF0200") {
        constexpr std::size_t kSize = 216;
        for (const auto* o : objects) {
            // Skipped entries are still counted, since the returned total has to cover the whole
            // level and not just the page.
            if (!wanted()) {
                ++at;
                continue;
            }
            ++at;
            Structure e(kSize, ccsid);
            e.name(0, 10, o->name);
            e.name(10, 10, image.library);
            e.name(20, 10, o->type);
            e.name(30, 10, o->attribute);
            put_saved(e, 40);
            e.u32(48, 4096);
            e.u32(52, 1);
            e.u32(56, 1);
            e.name(60, 1, "1");
            e.name(61, 10, o->owner);
            e.blanks(71, 83);
            e.text(154, 50, o->text);
            e.name(204, 10, "*SYSBAS");
            e.blanks(214, 2);
            out.push_back(std::move(e.data()));
        }
        return {at, std::move(out)};
    }
    constexpr std::size_t kSize = 56;
    for (const auto* o : objects) {
        // Shared by the physical members and the logical ones, so both draw from the same running
        // number and a page boundary can fall between them.
        auto member = [&](const std::string& name) {
            if (!wanted()) {
                ++at;
                return;
            }
            ++at;
            Structure e(kSize, ccsid);
            e.name(0, 10, o->name);
            e.name(10, 10, image.library);
            e.text(20, 10, name);
            e.name(30, 10, o->attribute);
            put_saved(e, 40);
            e.u32(48, static_cast<std::uint32_t>(o->member_count()));
            e.blanks(52, 4);
            out.push_back(std::move(e.data()));
        };
        // Order within an object: its members first, then its logical members. An object that has
        // neither adds no entry at this level.
        for (const auto& m : o->members) member(m.name);
        for (const auto& m : o->logical_members) member(m);
    }
    return {at, std::move(out)};
}

// The decoded image of the save file listed last, kept with the bytes it was
// decoded from: the pages of one listing decode it once. Any changed byte
// decodes again.
struct DecodedSave {
    // Guards the two fields below, which must always change together, as the image is valid only
    // for the bytes stored beside it.
    std::mutex mutex;
    std::vector<std::uint8_t> bytes;
    // Shared ownership lets a caller go on using its image after another save file has taken this
    // place.
    std::shared_ptr<const state::SaveImage> image;
};

std::expected<std::shared_ptr<const state::SaveImage>, std::string> decoded_save(
    const std::vector<std::uint8_t>& bytes) {
    // One entry for the whole process, created on the first call. Two listings that alternate
    // between different save files displace each other and decode each time.
    static DecodedSave last;
    {
        std::lock_guard lock(last.mutex);
        // The pointer is tested first because a fresh cache holds empty bytes, which would
        // otherwise equal an empty input. The comparison is by content, so no file name or change
        // date is needed.
        if (last.image && last.bytes == bytes) return last.image;
    }
    // Decoding runs without the lock, so a long decode does not hold up other callers. Two callers
    // may then decode the same bytes at once; each gets a usable image and the later one stays in
    // the cache. A failed decode is returned and not remembered.
    auto decoded = state::decode_save_image(bytes);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    auto image = std::make_shared<const state::SaveImage>(std::move(*decoded));
    std::lock_guard lock(last.mutex);
    last.bytes = bytes;
    last.image = image;
    return image;
}

// QSRLSAVF: what a save file holds, read from its bytes at the level the
// format asks for. A list larger than the user space ends with status "P"
// and a continuation handle that the next call passes back.
bool qsrlsavf(ProgramCall& call) {
    // The order of work matters: check the request, decode the save, compute how many entries fit,
    // build only those, and then choose status and handle from the total. No listing state is held
    // between calls, so the handle alone says where to go on, and filters and format must stay the
    // same from page to page for its number to mean the same entry.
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
    // Tells a file that exists but is no save file (no result) from one with nothing in it (empty
    // bytes). The first is an error, the second is listed below as an empty list.
    auto bytes = state::save_file_bytes(*call.host.state, *key, file);
    if (!bytes)
        return api_error(call, error, "CPF3782",
                         fmt::format("File {} in {} not a save file.", file, shown_library(*key)));
    if (locked_by_other_job(call, *key, file, "*FILE"))
        return api_error(call, error, "CPF9803",
                         fmt::format("Cannot allocate object {} in library {}.", file, shown_library(*key)));
    const auto handle = call.params[kHandle].data;
    auto start = resume_at(wire::ByteView(handle).first(std::min<std::size_t>(36, handle.size())));
    if (!start) return api_error(call, error, "CPF3C1D", "Continuation handle not valid.");
    std::shared_ptr<const state::SaveImage> image;
    // With no bytes there is nothing to decode: `image` stays null, the total stays 0, and the
    // list is complete without entries in each of the formats, SAVF0100 included.
    if (!bytes->empty()) {
        auto decoded = decoded_save(*bytes);
        if (!decoded)
            return api_error(call, error, "CPF3782",
                             fmt::format("File {} in {} does not hold a usable save: {}.", file, shown_library(*key),
                                         decoded.error()));
        image = std::move(*decoded);
    }
    auto object_filter = name_param(call, kObject, 0, 10);
    auto type_filter = name_param(call, kType, 0, 10);

    const auto ccsid = call.job.ccsid;
    auto [list, input] = start_list(call, "QSRLSAVF", format, *space, kSpace, 104);
    auto echo_file = file, echo_library = library, echo_format = format;
    if (auto v = api_fault(call, "QSRLSAVF", "savf-identity")) {
        switch (*v < 0 ? 1 : *v) {
            case 1:
                echo_file = file == "OTHERSAVF" ? "ANOTHER" : "OTHERSAVF";
                break;
            case 2:
                echo_library = "QGPL";
                break;
            default:
                echo_format = format == "SAVF0200" ? "SAVF0100" : "SAVF0200";
                break;
        }
    }
    // Writes over the format that start_list put at the same offset, so that the knob can change
    // the echo while `format` goes on deciding the layout of the entries.
    input.name(20, 8, echo_format);
    input.name(28, 10, echo_file);
    input.name(38, 10, library);
    input.name(48, 10, object_filter);
    input.name(58, 10, type_filter);
    input.bytes(68, wire::ByteView(handle).first(std::min<std::size_t>(36, handle.size())));
    list.input = std::move(input.data());

    list.entry_size = save_entry_size(format);
    std::size_t copies = 1;
    // At least 1 and at most 1000. The lower bound matters because the paging below divides by
    // this number.
    if (auto v = api_fault(call, "QSRLSAVF", "savf-entry-copies"))
        copies = static_cast<std::size_t>(std::clamp<std::int64_t>(*v < 0 ? 2 : *v, 1, 1000));
    // The entries from the resumed one that fit the space (and the knob's page size).
    const std::size_t fixed = kGenericHeaderSize + list.input.size() + 76;
    // Whole entries only: 1000 bytes left with entries of 216 give 4. A space smaller than the
    // fixed parts gives 0 and not a wrapped unsigned number.
    std::size_t fit = space->info.size > fixed ? (space->info.size - fixed) / list.entry_size : 0;
    if (auto v = api_fault(call, "QSRLSAVF", "savf-page-entries"))
        fit = std::min(fit, static_cast<std::size_t>(std::max<std::int64_t>(1, *v < 0 ? 1 : *v)));
    // Only the page's entries are built: those of the level from the resumed
    // one on, each listed `copies` times.
    std::size_t total = 0;
    std::vector<wire::Bytes> page;
    if (image) {
        // Translates positions in the multiplied list into real entries. With 2 copies, start 3
        // and fit 4, the page is positions 3 to 6, which come from entries 1 to 3.
        const std::size_t first = *start / copies;
        // A fit of 0 is handled apart, because *start + fit - 1 would wrap for a start of 0.
        const std::size_t last = fit == 0 ? first : (*start + fit - 1) / copies;
        auto [count, built] = save_file_entries(*image, bytes->size() / state::kSaveBlock, format, object_filter,
                                                type_filter, ccsid, first, last - first + 1);
        total = count * copies;
        for (std::size_t i = 0; i < built.size(); ++i)
            for (std::size_t c = 0; c < copies; ++c) {
                // Entries at the edges of the page may belong to it with only some of their
                // copies. In the example above entries 1 to 3 cover positions 2 to 7, and the test
                // below drops 2 and 7.
                const std::size_t listed = (first + i) * copies + c;
                if (listed >= *start && listed - *start < fit) page.push_back(built[i]);
            }
    }
    // Possible only now, as the total is not known earlier. A start equal to the total is accepted
    // and gives an empty, complete page.
    if (*start > total) return api_error(call, error, "CPF3C1D", "Continuation handle not valid.");
    // If entries remain but not even one fits, a partial page would hand out the same position
    // again and the caller would never get further, so this is an error.
    if (fit == 0 && *start < total)
        return api_error(call, error, "CPF3CAA", fmt::format("List is too large for user space {}.", space->name));
    const std::size_t end = std::min(total, *start + fit);
    const bool partial = end < total;
    list.status = partial ? 'P' : 'C';
    list.entries = std::move(page);

    // Points at the first entry not on this page. A complete page carries 36 blanks, the same form
    // a first call passes in.
    wire::Bytes next = partial ? continuation_handle(end) : name_bytes("", 36);
    if (auto v = api_fault(call, "QSRLSAVF", "savf-handle")) {
        switch (*v < 0 ? 1 : *v) {
            case 1:
                // On the first page the handle passed in was not a continuation, so there is
                // nothing to repeat and the correct handle stays. Taking 36 bytes is within bounds
                // because resume_at has refused any shorter handle.
                if (partial && *start > 0) next.assign(handle.begin(), handle.begin() + 36);
                break;
            case 2:
                if (partial) next = name_bytes("", 36);
                break;
            default:
                // This handle is well formed and points just past the end, so a caller that
                // follows it gets an empty complete page, provided the save has not changed.
                if (!partial) next = continuation_handle(total);
                break;
        }
    }
    Structure header(76, ccsid);
    header.name(0, 10, space->name);
    header.name(10, 10, shown_library(space->library));
    header.name(20, 10, echo_file == file ? file : echo_file);
    header.name(30, 10, echo_library == library ? shown_library(*key) : echo_library);
    header.bytes(40, next);
    list.header = std::move(header.data());
    // The entries and sections above were already encoded in the job's CCSID and are not
    // converted; only the value stated for the list changes.
    if (auto v = api_fault(call, "QSRLSAVF", "list-ccsid")) list.ccsid = *v < 0 ? 65536u : static_cast<std::uint32_t>(*v);
    // Comes after the status was chosen from the paging, so list-status can override 'P' or 'C'
    // without altering the handle or the entries.
    apply_list_faults(call, "QSRLSAVF", list, list.entry_size);
    return write_list(call, error, *space, std::move(list));
}

// As with any such registration, the numbers must match the handlers' indexes. The error code is
// the parameter after the required ones: index 5 for QUSLMBR, 6 for QSRLSAVF and 4 for QUSLOBJ.
const ProgramRegistrar quslmbr_program{{"QSYS", "QUSLMBR", 5, 6, quslmbr}};
const ProgramRegistrar qsrlsavf_program{{"QSYS", "QSRLSAVF", 6, 7, qsrlsavf}};
const ProgramRegistrar quslobj_program{{"QSYS", "QUSLOBJ", 4, 8, quslobj}};

}  // namespace
}  // namespace hostsim::programs
